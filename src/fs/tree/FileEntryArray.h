#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>
#include <utility>

class BaseAllocator;
class SyncFileEntry;

// The children of one folder entry (or of a tree's root), by name, in blocks
// of the tree's pool. Names compare as unsigned bytes, shorter first on a
// common prefix: no case folding, no normalisation, so "B" < "a" < "ab".
//
// Three blocks, each a header word (count in bits 0-57, hash length H in bits
// 58-63), an H-byte hash area rounded up to 8 and the elements:
// - the sorted block (entry pointers in name order); its hash area holds the
//   folder's children tree hash;
// - the appended block, only while the sorted block holds more than 1023
//   children: children inserted since the last merge, in name order, each
//   with the sorted-block position it belongs at; merged in batches so that
//   a huge folder is not shifted once per new child;
// - the disk-name index: the children that carry a name on disk, in order of
//   that name; only while it has elements.
// A walk by index sees the sorted block, then the appended block.
//
// From kNameIndexMinCount children on, a name index finds a child by name
// without the binary search's chain of cache misses: open addressing with
// linear probing over every child of both blocks, at most half full. A slot
// holds the child's pointer in its low 48 bits and 16 bits of its name's hash
// above them (0 is an empty slot), so that a probe rarely needs the child's
// name. Names are hashed with a per-process random seed; when a probe run
// grows longer than kMaxNameProbe all the same (colliding names), the index
// is switched off for good and the array searches as before.
//
// The array owns its children: removing one releases it and frees its node.
// Arrays are emptied with Clear before they are freed. Core thread only (or
// under the core lock), like the tree.
class FileEntryArray {
 public:
  static constexpr uint32_t kMaxHashLength = 63;
  // Up to this many sorted children a new child is inserted in place.
  static constexpr uint32_t kMaxDirectInsertCount = 1023;
  // The name index is built once the array holds this many children.
  static constexpr uint32_t kNameIndexMinCount = 32;
  static constexpr uint32_t kMaxNameProbe = 128;

  // 64 bits of a name's hash; tests swap it for one that collides.
  using NameHashFunction = uint64_t (*)(std::string_view name);
  static uint64_t HashName(std::string_view name);
  static void SetNameHashForTesting(NameHashFunction function);

  // A position in an array, with the sizes of its two parts when it was
  // made; index -1 is the end.
  class Iterator {
   public:
    Iterator() = default;
    // The end when array is null or empty.
    Iterator(const FileEntryArray* array, uint32_t start);

    bool IsEnd() const { return index_ < 0; }
    int64_t Index() const { return index_; }
    SyncFileEntry* Get() const { return array_->At(static_cast<uint32_t>(index_)); }
    void Next();
    Iterator Advance(uint32_t n) const;
    // This index minus other's; the end counts as the array's size.
    int64_t Distance(const Iterator& other) const;
    // The array was inserted into or removed from since the iterator was
    // made: a walk over it may have missed or repeated children.
    bool IsChanged() const;

   private:
    const FileEntryArray* array_ = nullptr;
    int64_t index_ = -1;
    uint32_t sortedCount_ = 0;
    uint32_t appendedCount_ = 0;
  };

  FileEntryArray() = default;
  // Fatal while a block is still held: Clear comes first.
  ~FileEntryArray();
  FileEntryArray(const FileEntryArray&) = delete;
  FileEntryArray& operator=(const FileEntryArray&) = delete;

  // An empty array whose sorted block keeps a children hash of hashLength
  // bytes (fatal above kMaxHashLength); hash length 0 makes no block, and
  // such an array takes no children.
  void Create(uint32_t hashLength, BaseAllocator& allocator);

  uint32_t Size() const;
  bool IsEmpty() const { return Size() == 0; }
  // The child at a logical index; no bounds check.
  SyncFileEntry* At(uint32_t index) const;
  // Starts fetching the child at a logical index, with its name, into the
  // cache; nothing past the end.
  void Prefetch(uint32_t index) const;
  SyncFileEntry* Find(std::string_view name) const;
  // False (reported) when a child of that name is already there.
  bool Insert(SyncFileEntry* entry, BaseAllocator& allocator);
  // Moves the appended children into the sorted block.
  void Merge(BaseAllocator& allocator);
  // Takes out and destroys the child of entry's name; entry must be a child.
  void Remove(SyncFileEntry* entry, BaseAllocator& allocator);
  // Takes out and destroys every child predicate holds for; answers how many.
  uint32_t RemoveIf(const std::function<bool(SyncFileEntry*)>& predicate, BaseAllocator& allocator);
  // Puts entry in the slot of the child with its name; no such child is
  // reported and changes nothing.
  void Replace(SyncFileEntry* entry);
  // Destroys every child and frees every block.
  void Clear(BaseAllocator& allocator);

  // The children tree hash slot; {null, 0} without a sorted block.
  std::pair<uint8_t*, uint32_t> GetHash() const;
  // Fatal when length is not the array's hash length. Drops the kept
  // contribution, which was made from the hash before.
  void SetHash(const uint8_t* bytes, size_t length);

  // The folder's contribution to its parent's children hash, the digest of
  // its own hash and its children hash, kept so that a change elsewhere in
  // the parent does not digest it again. Kept with the own hash it was made
  // from: null when none is kept or ownHash differs.
  const uint8_t* FindContribution(const uint8_t* ownHash, size_t ownLength) const;
  // Keeps contribution (of the array's hash length) made from ownHash.
  void KeepContribution(const uint8_t* ownHash, size_t ownLength, const uint8_t* contribution,
                        BaseAllocator& allocator);

  // Files entry under diskName, replacing what was filed under it.
  void InsertByDiskName(SyncFileEntry* entry, std::string_view diskName, BaseAllocator& allocator);
  // Takes out what is filed under diskName when it is entry.
  void RemoveByDiskName(SyncFileEntry* entry, std::string_view diskName, BaseAllocator& allocator);
  SyncFileEntry* FindByDiskName(std::string_view diskName) const;

  // The sizes of the two parts, for iterators and tests.
  uint32_t SortedCount() const;
  uint32_t AppendedCount() const;
  // The name index's state, for tests: its slot count (0 when there is none)
  // and whether colliding names switched it off.
  uint32_t NameIndexCapacity() const;
  bool IsNameIndexOff() const;

  // Unsigned bytes over the common length, then the shorter first: <0, 0, >0.
  static int CompareNames(std::string_view a, std::string_view b);

 private:
  struct Appended {
    SyncFileEntry* entry;
    uint64_t position;
  };

  void InsertDirect(SyncFileEntry* entry, uint32_t position, BaseAllocator& allocator);
  bool Append(SyncFileEntry* entry, uint32_t sortedPosition, BaseAllocator& allocator);
  // Takes child out of the disk-name index, releases it and frees its node.
  void Destroy(SyncFileEntry* child, BaseAllocator& allocator);
  // A new empty block with the sorted block's hash length.
  uint64_t* NewSideBlock(BaseAllocator& allocator) const;

  bool HasNameIndex() const;
  SyncFileEntry* FindInNameIndex(std::string_view name) const;
  // Files a new child in the index; builds the index when the array reaches
  // kNameIndexMinCount children and grows it when it would be over half full.
  void AddToNameIndex(SyncFileEntry* entry, BaseAllocator& allocator);
  void RemoveFromNameIndex(const SyncFileEntry* entry);
  // Points the slot of entry's name at entry.
  void ReplaceInNameIndex(SyncFileEntry* entry);
  // Doubles the slots; false when that switched the index off.
  bool GrowNameIndex(BaseAllocator& allocator);
  // A fresh index of every child at most half full, or none below
  // kNameIndexMinCount; an index switched off stays off.
  void RebuildNameIndex(BaseAllocator& allocator);
  // Frees the slots: the index stays off until the array is cleared.
  void SwitchNameIndexOff(BaseAllocator& allocator);
  void FreeNameIndex(BaseAllocator& allocator);
  void DropContribution();

  uint64_t* sorted_ = nullptr;
  uint64_t* appended_ = nullptr;
  uint64_t* diskNames_ = nullptr;
  // The name index's slots (null below the threshold or when off), their
  // count as a power of two (0 without slots) and how many are filled.
  uint64_t* nameIndex_ = nullptr;
  uint8_t nameIndexBits_ = 0;
  bool nameIndexOff_ = false;
  uint32_t nameIndexFilled_ = 0;
  // The kept contribution: a word {valid in bit 63, own hash length below},
  // the own hash and the contribution, each in a hash-length slot; null
  // until one is kept.
  uint64_t* contribution_ = nullptr;
};
