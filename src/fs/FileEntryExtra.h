#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <utility>

#include "fs/FileEntryFSError.h"

class ByteVector;
class SyncFileEntry;

// The numbers of an entry's extra parts: bit n of the presence mask says that
// part n is in the block.
namespace ExtraPart {
enum Index : uint32_t {
  Name = 0,
  NameOnDisk = 1,
  Signature = 2,
  Hash = 3,
  LinkTarget = 4,
  AclIds = 5,
  ETag = 6,
  RenameInfo = 7,
  Reserved8 = 8,
  Reserved14 = 14,
  PvFSMeta = 15,
  LastSeenTime = 16,
  FSErrors = 17,
  DownloadOrderKey = 18,
  PvHeader = 19,
  PvHash = 20,
  PvETag = 21,
  PvAclId = 22,
  PvOTime = 23,
  TreeHash = 24,
  SubtreeChangeTime = 25,
  RemoteMTime = 26,
  RemoteCTime = 27,
  FileId = 28,
  NetMainTail = 29,
  NetExtraTail = 30,
  // This agent's own: the identity of the file an attempt left at the
  // entry's path (see SyncFileEntry::RecordAttemptsLeftover). Never sent or
  // signed, and kept out of the stored record's block.
  AttemptLeftover = 31,
};
constexpr uint32_t kCount = 32;
}  // namespace ExtraPart

// A part's length form; its number is also the count of length bytes in front
// of the payload.
enum class ExtraPartKind : uint8_t { Fixed = 0, Len8 = 1, Len16 = 2, Len32 = 4 };

struct ExtraPartLayout {
  ExtraPartKind kind = ExtraPartKind::Fixed;
  uint32_t fixedSize = 0;
};

// A view of one entry's extra-parts block: the present parts in ascending part
// number, each as its length bytes (little-endian, none for Fixed parts) and
// its payload, with no header, padding or terminator. The database image, the
// network form and the signing form carry this block byte for byte. Texts are
// stored with their terminating zero, which the length counts.
//
// Every change keeps the block exactly as long as its parts and marks the
// entry modified. Core thread or under the core lock, like the entry.
class FileEntryExtra {
 public:
  explicit FileEntryExtra(SyncFileEntry* entry) : entry_(entry) {}

  static ExtraPartLayout GetPartLayout(uint32_t part);
  // The largest payload the kind's length bytes can count.
  static uint64_t MaxPayload(ExtraPartKind kind);

  bool Has(uint32_t part) const;
  // The payload (past the length bytes), or null when absent.
  const uint8_t* Get(uint32_t part) const;
  // (payload, payload length), (null, 0) when absent.
  std::pair<const uint8_t*, size_t> GetView(uint32_t part) const;
  size_t GetTotalSize() const;

  // Stores a payload of payloadLength bytes: the first dataLength from data,
  // the rest zero. False, and nothing changes, for an empty payload or one the
  // length bytes cannot count. A Fixed part takes exactly its fixed size.
  bool Set(uint32_t part, const void* data, size_t dataLength, uint64_t payloadLength);
  // A text with its terminating zero.
  bool SetText(uint32_t part, std::string_view text) {
    return Set(part, text.data(), text.size(), uint64_t{text.size()} + 1);
  }
  void Remove(uint32_t part);

  // Steps over the present parts in ascending order.
  class Iterator {
   public:
    explicit Iterator(const SyncFileEntry& entry);
    bool Valid() const { return part_ < ExtraPart::kCount; }
    uint32_t Part() const { return part_; }
    const uint8_t* Start() const { return position_; }
    // Length bytes plus payload.
    size_t Size() const;
    const uint8_t* Payload() const;
    size_t PayloadLength() const;
    void Next();

   private:
    void SkipAbsent();

    const uint8_t* position_;
    uint32_t mask_;
    uint32_t part_ = 0;
  };

 private:
  // Resizes part's bytes (length bytes and payload) to newSize; returns where
  // they start, null when the block became empty.
  uint8_t* Resize(uint32_t part, size_t newSize);

  SyncFileEntry* entry_;
};

// A whole new set of parts, written into the entry's block at once. Each slot
// keeps (null, any length but -1), removes (null, -1) or sets (payload,
// length); apart from the numbers of SetUInt32 the builder never owns the
// bytes it points to, which must stay valid until Apply and must not lie in
// the target's own block.
class FileEntryExtraBuilder {
 public:
  FileEntryExtraBuilder() = default;
  // Slots may point into the builder's own numbers.
  FileEntryExtraBuilder(const FileEntryExtraBuilder&) = delete;
  FileEntryExtraBuilder& operator=(const FileEntryExtraBuilder&) = delete;

  struct Slot {
    const uint8_t* data = nullptr;
    int64_t length = 0;
  };

  // Slot part becomes "set" to the entry's payload (no appended zero), or
  // "remove" when the entry lacks the part.
  void Load(const SyncFileEntry& entry, uint32_t part);
  void Remove(uint32_t part);
  // An empty text removes; false, with the slot unchanged, when the text and
  // its zero do not fit the part's length bytes.
  bool SetText(uint32_t part, std::string_view text);
  bool SetBytes(uint32_t part, const void* data, size_t length);
  bool SetBytes(uint32_t part, const ByteVector& bytes);
  // A 4-byte number (a time, a key), kept in the builder itself.
  bool SetUInt32(uint32_t part, uint32_t value);
  bool HasData(uint32_t part) const { return slots_[part].data != nullptr; }
  bool IsRemove(uint32_t part) const {
    return slots_[part].data == nullptr && slots_[part].length == -1;
  }
  const Slot& GetSlot(uint32_t part) const { return slots_[part]; }
  // Bytes the parts set so far take (payload, appended zeros, length bytes).
  uint64_t GetTotal() const { return total_; }

  // Rewrites the entry's block from the slots; does nothing (and leaves the
  // entry unmarked) when no slot changes a part.
  void Apply(SyncFileEntry& entry) const;

 private:
  bool SetSlot(uint32_t part, const void* data, size_t length, uint8_t zeros);

  Slot slots_[ExtraPart::kCount];
  uint8_t zeros_[ExtraPart::kCount] = {};
  uint32_t numbers_[ExtraPart::kCount] = {};
  uint64_t total_ = 0;
};
