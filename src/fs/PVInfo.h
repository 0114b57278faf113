#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "fs/FSMeta.h"
#include "util/ByteVector.h"
#include "util/StringSerializable.h"

class FSAclBase;
class SyncFileEntry;
class SyncFileInfo;
struct ShareContext;

// One version of a file as the storage holds it: type, size, times, content
// hash (a symlink: the SHA-1 of its target), entity tag, storage metadata,
// ACL and event id. Built from what the storage reports for a path and from
// what an entry says, and compared to tell whether the file on disk is the
// version the entry describes. An entry keeps the last version it saw on disk
// in its extra parts 15 and 19 to 23. A value; the thread that built it.
class PVInfo {
 public:
  static constexpr uint32_t kNoTime = 0xFFFFFFFF;
  static constexpr uint64_t kUnknownSize = UINT64_MAX;
  // Flag bits.
  static constexpr uint32_t kOwnCopy = 0x1;
  static constexpr uint32_t kTimesSettable = 0x2;
  static constexpr uint32_t kPlaceholder = 0x4;
  static constexpr uint32_t kPartlyPopulated = 0x8;
  static constexpr unsigned kFolderStateShift = 30;
  // The head as extra part 19 stores it.
  static constexpr size_t kHeaderSize = 24;

  // Time modes of IsSameVersion.
  struct CompareOptions {
    uint32_t mtimeMode = 0;
    uint32_t ctimeMode = 0;
    bool compareFolderState = false;
    bool compareFSMeta = false;
  };

  static PVInfo FromFileInfo(const SyncFileInfo& info, const ShareContext& share);
  static PVInfo FromEntry(const SyncFileEntry& entry, const ShareContext& share, bool force,
                          std::optional<bool> placeholderOverride = std::nullopt);

  bool IsSameVersion(const PVInfo& other, const ShareContext& share,
                     const CompareOptions& options) const;
  // IsSameVersion with the folder's modes (lenient: only "not compared"
  // survives, and neither switch is on).
  bool IsSame(const PVInfo& other, const ShareContext& share, bool lenient) const;
  // This version as the agent recorded it from a store that gives every
  // write of an object a new entity tag, other as the store shows the object
  // now: another tag is another version, whatever the size and times say (a
  // store whose times cannot be set shows an overwrite of the same size as
  // nothing else). False where either side carries no tag of the store.
  bool IsOtherStoreVersion(const PVInfo& other, const ShareContext& share) const;
  // Lets the stored metadata's times and hash stand for the storage's own.
  void ApplyFSMeta(CompareOptions& options);
  // Field equality, as SetPVInfo compares: flag bits 0 and 1 and ot are left
  // out.
  bool operator==(const PVInfo& other) const;
  // The own hash, or the metadata's when the own one is empty.
  const ByteVector& GetHash() const;
  void SetAclId(const FSAclBase& acl, const ShareContext& share);
  void ResetAclId() { aclId = -1; }
  // Resets a version that is not complete enough to keep; false then.
  bool Validate(bool hashOnlyAllowed);
  uint32_t GetFolderState() const { return flags >> kFolderStateShift; }
  void SetFolderState(uint32_t state) {
    flags = (flags & ~(3u << kFolderStateShift)) | ((state & 3u) << kFolderStateShift);
  }
  void ToHeader(uint8_t* header) const;
  void FromHeader(const uint8_t* header);
  std::string ToString(const ShareContext& share) const;

  // A log argument for "%O" that prints the text form.
  class FormatArg : public StringSerializable {
   public:
    FormatArg(const PVInfo& info, const ShareContext& share) : info_(info), share_(share) {}
    std::string ToString() const override { return info_.ToString(share_); }

   private:
    const PVInfo& info_;
    const ShareContext& share_;
  };

  uint32_t mtime = kNoTime;
  uint32_t ctime = kNoTime;
  uint64_t size = kUnknownSize;
  uint32_t type = 0;
  uint32_t flags = kTimesSettable;
  ByteVector hash;
  std::string text;
  // The storage's metadata record; none where the storage keeps none.
  std::optional<FSMetaImplBase::Attributes> fsMeta;
  uint64_t ot = 0;
  int32_t aclId = -1;
};
