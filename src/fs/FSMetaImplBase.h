#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/ByteVector.h"
#include "util/StringSerializable.h"

struct ShareContext;

// The metadata an object storage keeps beside each object (mode, times,
// owner, ACLs, content hash) as a map of keys to text values. Each cloud
// back-end has its mapper with its own keys; this is their common interface,
// and Attributes the record every mapper makes of them. A mapper is used by
// one thread at a time.
class FSMetaImplBase : public StringSerializable {
 public:
  static constexpr uint32_t kNoTime = 0xFFFFFFFF;
  // The count field of the binary form holds four bits.
  static constexpr size_t kMaxAclIds = 15;
  static constexpr size_t kMaxHashLength = 128;

  // A file's metadata as the entry keeps it (its binary form is the entry's
  // metadata part in the folder database). A value.
  struct Attributes {
    uint32_t mode = 0;
    uint32_t pieceCount = 0;
    uint32_t ctime = kNoTime;
    uint32_t mtime = kNoTime;
    ByteVector hash;
    std::vector<uint32_t> aclIds;

    // Field by field, ACL ids in order.
    bool operator==(const Attributes& other) const = default;
    // Any execute bit.
    bool IsExecutable() const { return (mode & 0111) != 0; }
    // mode, ctime, mtime, pieceCount (32-bit little-endian), the ACL id count
    // in the high four bits of byte 16, three zero bytes, the ids, the hash.
    // More than 15 ids or a hash over 128 bytes cannot be written: logged,
    // and the answer is empty.
    ByteVector Serialize() const;
    // The record of Serialize's bytes; damaged bytes are reported and give
    // the initial record.
    static Attributes Deserialize(const uint8_t* bytes, size_t length);
    // Equal fields and ACL ids as multisets; a non-strict comparison lets an
    // empty hash on either side match any hash.
    bool Equals(const Attributes& other, bool strict) const;
    // "x-t:%u x-md:%u x-mt:%u x-ct:%u", then " x-h:%O x-np:%u" with a hash,
    // then " x-acl: %s" with each ACL's text from the folder's storage.
    std::string ToString(const ShareContext& share) const;

    // Prints the record with %O in log lines; holds pointers only, so it
    // must not outlive the record or the share.
    class Serializer : public StringSerializable {
     public:
      Serializer(const Attributes& attributes, const ShareContext& share)
          : attributes_(&attributes), share_(&share) {}
      std::string ToString() const override { return attributes_->ToString(*share_); }

     private:
      const Attributes* attributes_;
      const ShareContext* share_;
    };
    Serializer GetFmt(const ShareContext& share) const { return Serializer(*this, share); }
  };

  // The text of ToDebugString.
  std::string ToString() const override { return ToDebugString(); }
  // The whole metadata map as text.
  std::string ToDebugString() const override = 0;

  // The value under key, percent-decoded with decode; none when absent.
  virtual std::optional<std::string> GetString(const std::string& key, bool decode) const = 0;
  // The value as an unsigned decimal number (a fractional part dropped);
  // none when absent or not a number.
  virtual std::optional<uint64_t> GetNumber(const std::string& key) const = 0;
  virtual ByteVector GetHexBytes(const std::string& key) const = 0;
  // Stores FSMeta::FormatHashValue under "vqzhash", unencoded.
  virtual bool SetHash(const ByteVector& hash, uint32_t pieceCount);
  // Stores value under key, percent-encoded first with encode.
  virtual bool SetString(const std::string& key, const std::string& value, bool encode) = 0;
  // False when the key was absent.
  virtual bool Remove(const std::string& key) = 0;
  virtual const std::map<std::string, std::string>& GetValues() const = 0;
  virtual Attributes GetAttributes(const ShareContext& share) const = 0;
  // The stored mode's file-type bits, plus 1 for a symbolic link; 0 without
  // a stored mode.
  virtual uint32_t GetFileTypeBits() const = 0;

  // File-type bits of entryType (1 file, 2 folder, 3 symlink, 4 empty) and
  // permission bits: the "perm" of the first POSIX ACL among aclIds, else
  // 0755 for a folder or an executable entry and 0644 otherwise.
  static uint32_t ModeFromAcl(const ShareContext& share, uint32_t entryType, bool executable,
                              const std::vector<uint32_t>& aclIds);
};

// What an entry hands its storage to keep beside a file.
using FSMetaFields = FSMetaImplBase::Attributes;
