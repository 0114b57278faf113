/*
 * Holds the children of one folder in byte order of their names and owns them: removing or
 * clearing releases them. Small folders insert straight into the sorted block; larger ones collect
 * new children in a side block that Merge folds in later. Above a minimum size a hash table over
 * the names answers Find, with binary search as the fallback, and a separate sorted block finds
 * children by disk name. Each call that changes memory must be given the same allocator, and Clear
 * must run before the destructor.
 */
#include "fs/tree/FileEntryArray.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <ctime>
#include <type_traits>

#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncTreeMemAllocator.h"
#include "logging/Log.h"
#include "util/posix/RandomSource.h"

namespace {

// The first word of a block packs the hash length into the top 6 bits and the element count into
// the lower 58. With a 20-byte hash the elements start at byte 32: 8 of header, then 20 rounded up
// to 24.
constexpr unsigned kHashShift = 58;
constexpr uint64_t kCountMask = (uint64_t{1} << kHashShift) - 1;
constexpr size_t kHeaderSize = sizeof(uint64_t);
// With more sorted children than this, a merge waits for a fixed batch
// instead of a sixteenth of the block.
constexpr uint32_t kMaxProportionalMergeCount = 16383;
constexpr uint32_t kMergeBatch = 1023;

// A null block counts as empty, so callers can ask before a block exists.
uint32_t CountOf(const uint64_t* block) {
  return block == nullptr ? 0 : static_cast<uint32_t>(block[0] & kCountMask);
}

// Keeps the hash length in the top bits; writing the count alone would move the start of the
// elements.
void SetCount(uint64_t* block, uint32_t count) {
  block[0] = (block[0] & ~kCountMask) | count;
}

uint32_t HashLengthOf(const uint64_t* block) {
  return block == nullptr ? 0 : static_cast<uint32_t>(block[0] >> kHashShift);
}

// Rounds up to whole 8-byte words so that the pointers behind the hash stay aligned: 20 gives 24,
// 0 gives 0.
size_t HashArea(uint32_t hashLength) {
  return (hashLength + 7u) / 8u * 8u;
}

size_t PrefixOf(const uint64_t* block) {
  return kHeaderSize + HashArea(HashLengthOf(block));
}

// The result points into the block, so it must be taken again after anything that may reallocate
// it, such as Reserve or InsertAt.
template <typename Element>
Element* ElementsOf(const uint64_t* block) {
  return reinterpret_cast<Element*>(const_cast<uint8_t*>(reinterpret_cast<const uint8_t*>(block)) +
                                    PrefixOf(block));
}

// The zeroed block starts with a count of 0 and a hash of zero bytes.
uint64_t* NewBlock(uint32_t hashLength, BaseAllocator& allocator) {
  const size_t size = kHeaderSize + HashArea(hashLength);
  auto* block = static_cast<uint64_t*>(allocator.Alloc(size));
  memset(block, 0, size);
  block[0] = uint64_t{hashLength} << kHashShift;
  return block;
}

// Makes room for count elements, at least doubling a block that is full.
template <typename Element>
void Reserve(uint64_t*& block, uint32_t count, BaseAllocator& allocator) {
  const size_t usable = allocator.GetSize(block);
  const size_t needed = PrefixOf(block) + size_t{count} * sizeof(Element);
  if (usable >= needed) return;
  // Adding the current elements' size once more doubles the room. With a 20-byte hash and 4
  // pointers the block is full at 64 bytes; a fifth needs 72, but 96 are requested, enough for 8.
  // This keeps repeated inserts from reallocating each time.
  const size_t grown = usable + size_t{CountOf(block)} * sizeof(Element);
  block = static_cast<uint64_t*>(
      allocator.Realloc(block, std::max({needed, grown, allocator.GetGranule()})));
}

template <typename Element>
void InsertAt(uint64_t*& block, uint32_t position, const Element& element,
              BaseAllocator& allocator) {
  const uint32_t count = CountOf(block);
  // May move the block, which is why it is passed by reference and the element pointer is taken
  // afterwards. The position must come from a search of this block, or the order breaks.
  Reserve<Element>(block, count + 1, allocator);
  Element* elements = ElementsOf<Element>(block);
  memmove(elements + position + 1, elements + position, (count - position) * sizeof(Element));
  elements[position] = element;
  SetCount(block, count + 1);
}

// Needs position below the count. The memory is kept for later inserts.
template <typename Element>
void EraseAt(uint64_t* block, uint32_t position) {
  const uint32_t count = CountOf(block);
  Element* elements = ElementsOf<Element>(block);
  memmove(elements + position, elements + position + 1, (count - position - 1) * sizeof(Element));
  SetCount(block, count - 1);
}

struct Found {
  bool found;
  uint32_t position;  // of the match, else where the key belongs
};

// Lets one search serve both plain pointer blocks and blocks of Appended records.
template <typename Element>
const SyncFileEntry* EntryOf(const Element& element) {
  if constexpr (std::is_pointer_v<Element>) {
    return element;
  } else {
    return element.entry;
  }
}

// The record and the lines after it, where its extra block usually follows
// (both come from the pool one after the other).
template <typename Element>
void PrefetchEntry(const Element* elements, uint32_t index) {
  const char* record = reinterpret_cast<const char*>(EntryOf(elements[index]));
  __builtin_prefetch(record);
  __builtin_prefetch(record + 64);
  __builtin_prefetch(record + 128);
}

template <typename Element, typename KeyOf>
Found Search(const uint64_t* block, std::string_view key, KeyOf keyOf) {
  const Element* elements = ElementsOf<Element>(block);
  // The key, if present, lies in the half-open range from lo to hi. When the range is empty, lo is
  // where the key belongs.
  uint32_t lo = 0;
  uint32_t hi = CountOf(block);
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    // A lookup in a large folder is a chain of cache misses: fetch both
    // possible next probes while this one compares.
    if (hi - lo > 2) {
      // With 7 children the first probe is 3 and these fetch 1 and 5, exactly the next two
      // candidates. A range of 2 is excluded because the second index would equal hi, which can be
      // one past the last element, and PrefetchEntry reads that element.
      PrefetchEntry(elements, lo + (mid - lo) / 2);
      PrefetchEntry(elements, mid + 1 + (hi - mid - 1) / 2);
    }
    const int order = FileEntryArray::CompareNames(key, keyOf(elements[mid]));
    if (order == 0) return {true, mid};
    if (order < 0) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return {false, lo};
}

// Search, but a key after the last element (children added in name order, as
// a folder database loads them) costs one comparison.
template <typename Element, typename KeyOf>
Found SearchFromTheEnd(const uint64_t* block, std::string_view key, KeyOf keyOf) {
  const uint32_t count = CountOf(block);
  if (count != 0 &&
      FileEntryArray::CompareNames(key, keyOf(ElementsOf<Element>(block)[count - 1])) > 0) {
    return {false, count};
  }
  return Search<Element>(block, key, keyOf);
}

std::string_view NameOf(const SyncFileEntry* entry) {
  return entry->GetNameView();
}
std::string_view DiskNameOf(const SyncFileEntry* entry) {
  return entry->GetDiskNameView();
}

struct AppendedKey {
  std::string_view operator()(const auto& element) const { return element.entry->GetNameView(); }
};

// The flag sets a kept contribution with an own hash of length 0 apart from a dropped one, whose
// word is 0.
constexpr uint64_t kContributionValid = uint64_t{1} << 63;

// 0 until the first name is hashed; then the process's seed, with bit 0 set.
std::atomic<uint64_t> hashSeed{0};

[[gnu::noinline]] uint64_t MakeHashSeed() {
  uint64_t value = 0;
  // Without the kernel's generator the seed still differs from run to run.
  if (ReadRandomBytes(&value, sizeof(value)) != sizeof(value)) {
    value = reinterpret_cast<uintptr_t>(&value) ^ static_cast<uint64_t>(time(nullptr));
  }
  // Zero stands for a seed not made yet, so it must never be stored.
  value |= 1;
  // Every name of the process hashes with one seed: the first to store wins.
  uint64_t expected = 0;
  // On failure expected receives the seed another thread stored, and that one is returned. Relaxed
  // order is enough because no other data is published with it.
  if (!hashSeed.compare_exchange_strong(expected, value, std::memory_order_relaxed)) {
    return expected;
  }
  return value;
}

uint64_t HashSeed() {
  const uint64_t seed = hashSeed.load(std::memory_order_relaxed);
  return seed != 0 ? seed : MakeHashSeed();
}

// Folds the 128-bit product so that its high half is not lost: 2^32 times 2^32 has a low half of 0
// and a high half of 1, giving 1.
uint64_t Multiply(uint64_t a, uint64_t b) {
  const unsigned __int128 product = static_cast<unsigned __int128>(a) * b;
  return static_cast<uint64_t>(product) ^ static_cast<uint64_t>(product >> 64);
}

// memcpy permits any alignment. The value depends on the machine's byte order, so hashes are good
// only within the running process.
uint64_t Read8(const char* bytes) {
  uint64_t value;
  memcpy(&value, bytes, sizeof(value));
  return value;
}

uint64_t Read4(const char* bytes) {
  uint32_t value;
  memcpy(&value, bytes, sizeof(value));
  return value;
}

// 16 bytes per multiplication; the seed keeps names that collide in one run
// from colliding in the next. Every lookup hashes each name of its path, so
// a short name (the usual one) costs fixed reads that may overlap and no
// loop; the length is mixed in, which tells overlapping reads apart.
[[gnu::always_inline]] inline uint64_t SeededNameHash(std::string_view name) {
  constexpr uint64_t kOdd1 = 0xa0761d6478bd642full;
  constexpr uint64_t kOdd2 = 0xe7037ed1a0b428dbull;
  constexpr uint64_t kOdd3 = 0x8ebc6af09c88c6e3ull;
  const char* bytes = name.data();
  const size_t length = name.size();
  uint64_t hash = HashSeed() ^ kOdd1;
  uint64_t a = 0;
  uint64_t b = 0;
  // For 40 bytes the loop consumes 32 and leaves 8; the last two reads then cover bytes 24 to 39.
  // Reaching back is within the name because at least 16 bytes were consumed before.
  if (length > 16) {
    size_t left = length;
    for (; left > 16; left -= 16, bytes += 16) {
      hash = Multiply(Read8(bytes) ^ kOdd2, Read8(bytes + 8) ^ hash);
    }
    a = Read8(bytes + left - 16);
    b = Read8(bytes + left - 8);
  } else if (length >= 8) {
    // For 11 bytes the reads cover 0 to 7 and 3 to 10, so every byte counts. The 4-byte branch
    // below works likewise.
    a = Read8(bytes);
    b = Read8(bytes + length - 8);
  } else if (length >= 4) {
    a = Read4(bytes);
    b = Read4(bytes + length - 4);
  } else if (length > 0) {
    // One to three bytes: length 1 uses its byte three times, length 2 reads bytes 0, 1, 1, and
    // length 3 each byte once. The casts keep bytes above 127 from being sign-extended over the
    // others.
    a = uint64_t{static_cast<uint8_t>(bytes[0])} << 16 |
        uint64_t{static_cast<uint8_t>(bytes[length / 2])} << 8 |
        static_cast<uint8_t>(bytes[length - 1]);
  }
  hash = Multiply(a ^ kOdd2, b ^ hash);
  return Multiply(hash ^ kOdd3, length ^ kOdd2);
}

// Null unless a test swapped the hash; the usual one is called directly.
FileEntryArray::NameHashFunction testNameHash = nullptr;

[[gnu::always_inline]] inline uint64_t HashOfName(std::string_view name) {
  if (testNameHash != nullptr) [[unlikely]] {
    return testNameHash(name);
  }
  return SeededNameHash(name);
}

// The name index's slots: the child's pointer below kTagShift, the top bits
// of its name's hash above. A name's home slot is the top bits of its hash
// as well, so that up to 2^kTagBits slots the tag alone tells where a slot
// belongs: growing the index and closing a gap hash no name again.
constexpr unsigned kTagShift = 48;
constexpr unsigned kTagBits = 64 - kTagShift;
constexpr uint64_t kPointerMask = (uint64_t{1} << kTagShift) - 1;

SyncFileEntry* EntryOfSlot(uint64_t slot) {
  return reinterpret_cast<SyncFileEntry*>(slot & kPointerMask);
}
// An address with bits at or above kTagShift would overwrite the tag. Callers test this before
// storing and give up the index when it fails.
bool FitsInSlot(const SyncFileEntry* entry) {
  return (reinterpret_cast<uintptr_t>(entry) & ~kPointerMask) == 0;
}
// Never 0 for a real child, since its pointer is not null; 0 is what marks an empty slot.
uint64_t SlotFor(const SyncFileEntry* entry, uint64_t hash) {
  return (hash & ~kPointerMask) | reinterpret_cast<uintptr_t>(entry);
}
// bits must be at least 1, since a shift by 64 is undefined.
uint64_t HomeOfHash(uint64_t hash, unsigned bits) {
  return hash >> (64 - bits);
}
// With 10 bits the home is the tag shifted right by 6. Beyond kTagBits the tag is too short and
// the name is hashed again, which needs the child to be alive.
uint64_t HomeOfSlot(uint64_t slot, unsigned bits) {
  if (bits <= kTagBits) return (slot >> kTagShift) >> (kTagBits - bits);
  return HomeOfHash(HashOfName(EntryOfSlot(slot)->GetNameView()), bits);
}

// Files slot in the first free place from home on; answers how far from
// home that is.
uint64_t PlaceSlot(uint64_t* slots, unsigned bits, uint64_t home, uint64_t slot) {
  // The caller must leave a free slot, or the search for one would not end. With 8 slots, home 6
  // and slots 6 and 7 taken, the slot wraps round to 0 and the answer is 2.
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  uint64_t distance = 0;
  uint64_t at = home;
  while (slots[at] != 0) {
    at = (at + 1) & mask;
    ++distance;
  }
  slots[at] = slot;
  return distance;
}

uint64_t* NewSlots(unsigned bits, BaseAllocator& allocator) {
  const size_t bytes = sizeof(uint64_t) << bits;
  auto* slots = static_cast<uint64_t*>(allocator.Alloc(bytes));
  memset(slots, 0, bytes);
  return slots;
}

// Whether the length bytes at a and b are the same; without a library call,
// since a lookup compares a name or two per path component.
[[gnu::always_inline]] inline bool SameBytes(const char* a, const char* b, size_t length) {
  if (length >= 8) {
    // Stops before the last 8 bytes, which the final comparison covers with an overlap if need be:
    // 20 bytes compare at 0, 8 and 12.
    for (size_t at = 0; at + 8 < length; at += 8) {
      if (Read8(a + at) != Read8(b + at)) return false;
    }
    return Read8(a + length - 8) == Read8(b + length - 8);
  }
  if (length >= 4) {
    return ((Read4(a) ^ Read4(b)) | (Read4(a + length - 4) ^ Read4(b + length - 4))) == 0;
  }
  for (size_t at = 0; at < length; ++at) {
    if (a[at] != b[at]) return false;
  }
  return true;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && SameBytes(a.data(), b.data(), a.size());
}

// The slot holding the child named name, or null.
[[gnu::always_inline]] inline uint64_t* FindSlot(uint64_t* slots, unsigned bits,
                                                 std::string_view name) {
  const uint64_t hash = HashOfName(name);
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  for (uint64_t at = HomeOfHash(hash, bits);; at = (at + 1) & mask) {
    const uint64_t slot = slots[at];
    // At most half full: every run ends at an empty slot.
    if (slot == 0) return nullptr;
    // Differing tags rule a child out without touching its memory. Equal tags do not prove equal
    // names, so the names are still compared.
    if (((slot ^ hash) & ~kPointerMask) == 0) {
      const SyncFileEntry* entry = EntryOfSlot(slot);
      // The record and the extra block after it are fetched together.
      __builtin_prefetch(reinterpret_cast<const char*>(entry) + 64);
      __builtin_prefetch(reinterpret_cast<const char*>(entry) + 128);
      if (SameName(entry->GetNameView(), name)) return &slots[at];
    }
  }
}

}  // namespace

uint64_t FileEntryArray::HashName(std::string_view name) {
  return HashOfName(name);
}

// Slots already filed keep the tags of the earlier function, so switch only while no array has a
// name index. The pointer is a plain global without synchronisation.
void FileEntryArray::SetNameHashForTesting(NameHashFunction function) {
  testNameHash = function;
}

// Bytes compare as unsigned values, so Z sorts before a, and a name sorts before longer names it
// begins: a, then a.txt. All searches of the blocks rely on this one order.
int FileEntryArray::CompareNames(std::string_view a, std::string_view b) {
  const int order = memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (order != 0) return order < 0 ? -1 : 1;
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

// The destructor has no allocator to return memory to, so anything still held is fatal.
FileEntryArray::~FileEntryArray() {
  if (sorted_ != nullptr || appended_ != nullptr || diskNames_ != nullptr ||
      nameIndex_ != nullptr || contribution_ != nullptr) {
    ASSERT_FATAL();
  }
}

// Overwrites the fields without freeing, so it belongs on fresh storage or after Clear. The length
// must fit the header's 6 bits. A length of 0 makes no sorted block, and Insert then refuses
// children.
void FileEntryArray::Create(uint32_t hashLength, BaseAllocator& allocator) {
  if (hashLength > kMaxHashLength) ASSERT_FATAL();
  sorted_ = nullptr;
  appended_ = nullptr;
  diskNames_ = nullptr;
  nameIndex_ = nullptr;
  nameIndexBits_ = 0;
  nameIndexFilled_ = 0;
  nameIndexOff_ = false;
  contribution_ = nullptr;
  if (hashLength != 0) sorted_ = NewBlock(hashLength, allocator);
}

uint32_t FileEntryArray::SortedCount() const {
  return CountOf(sorted_);
}
uint32_t FileEntryArray::AppendedCount() const {
  return CountOf(appended_);
}
uint32_t FileEntryArray::Size() const {
  return SortedCount() + AppendedCount();
}

// The index must be below Size. It runs through the sorted block and then the side block, so the
// order is by name only after a merge: with 5000 sorted children, index 5003 is the side block's
// fourth.
SyncFileEntry* FileEntryArray::At(uint32_t index) const {
  const uint32_t sortedCount = SortedCount();
  if (index < sortedCount) return ElementsOf<SyncFileEntry*>(sorted_)[index];
  return ElementsOf<Appended>(appended_)[index - sortedCount].entry;
}

// Unlike At, an index past the end is accepted and does nothing, so a loop may ask ahead freely.
void FileEntryArray::Prefetch(uint32_t index) const {
  const uint32_t sortedCount = SortedCount();
  if (index < sortedCount) {
    PrefetchEntry(ElementsOf<SyncFileEntry*>(sorted_), index);
  } else if (index - sortedCount < AppendedCount()) {
    PrefetchEntry(ElementsOf<Appended>(appended_), index - sortedCount);
  }
}

SyncFileEntry* FileEntryArray::Find(std::string_view name) const {
  if (HasNameIndex()) return FindInNameIndex(name);
  // The side block is used only when the sorted block already has children, so an empty sorted
  // block means there are none at all.
  if (SortedCount() == 0) return nullptr;
  const Found inSorted = Search<SyncFileEntry*>(sorted_, name, NameOf);
  if (inSorted.found) return ElementsOf<SyncFileEntry*>(sorted_)[inSorted.position];
  if (appended_ == nullptr) return nullptr;
  const Found inAppended = Search<Appended>(appended_, name, AppendedKey());
  return inAppended.found ? ElementsOf<Appended>(appended_)[inAppended.position].entry : nullptr;
}

bool FileEntryArray::Insert(SyncFileEntry* entry, BaseAllocator& allocator) {
  // An array made without a hash slot has no block to take children.
  if (sorted_ == nullptr) {
    ASSERT_FAILED();
    return false;
  }
  uint32_t sortedCount = SortedCount();
  const uint32_t appendedCount = AppendedCount();
  // Each insert shifts the elements behind it, which is cheaper in a small side block. With 1600
  // sorted children the merge comes once 100 are waiting, with 20000 once 1024 are.
  if (appended_ != nullptr &&
      ((sortedCount <= kMaxProportionalMergeCount && appendedCount >= sortedCount / 16) ||
       (sortedCount > kMaxProportionalMergeCount && appendedCount > kMergeBatch))) {
    Merge(allocator);
    sortedCount = SortedCount();
  }
  // Searched after the merge, since the position must refer to the merged block. This finds
  // duplicates in the sorted block; Append looks for them in the side block.
  const Found inSorted = SearchFromTheEnd<SyncFileEntry*>(sorted_, entry->GetNameView(), NameOf);
  if (inSorted.found) {
    ASSERT_FAILED();
    return false;
  }
  if (sortedCount <= kMaxDirectInsertCount) {
    InsertAt<SyncFileEntry*>(sorted_, inSorted.position, entry, allocator);
  } else if (!Append(entry, inSorted.position, allocator)) {
    return false;
  }
  // Comes last because building the index for the first time walks all children and must already
  // meet the new one.
  AddToNameIndex(entry, allocator);
  return true;
}

// The recorded position says which sorted child the new one goes before. It stays right because
// the sorted block takes no insert or removal while children wait here; both merge first or go to
// the side block.
bool FileEntryArray::Append(SyncFileEntry* entry, uint32_t sortedPosition,
                            BaseAllocator& allocator) {
  if (appended_ == nullptr) appended_ = NewSideBlock(allocator);
  const Found inAppended =
      SearchFromTheEnd<Appended>(appended_, entry->GetNameView(), AppendedKey());
  if (inAppended.found) {
    ASSERT_FAILED();
    return false;
  }
  InsertAt<Appended>(appended_, inAppended.position, Appended{entry, sortedPosition}, allocator);
  return true;
}

// Uses the sorted block's hash length, so the elements begin at the same offset.
uint64_t* FileEntryArray::NewSideBlock(BaseAllocator& allocator) const {
  return NewBlock(HashLengthOf(sorted_), allocator);
}

void FileEntryArray::Merge(BaseAllocator& allocator) {
  const uint32_t appendedCount = AppendedCount();
  if (appendedCount == 0) return;
  const uint32_t sortedCount = SortedCount();
  // Must come before the element pointers are taken, as it may move the block.
  Reserve<SyncFileEntry*>(sorted_, sortedCount + appendedCount, allocator);
  SyncFileEntry** sorted = ElementsOf<SyncFileEntry*>(sorted_);
  const Appended* appended = ElementsOf<Appended>(appended_);
  // From the back, so that every sorted child moves once.
  uint32_t write = sortedCount + appendedCount;
  uint32_t end = sortedCount;
  // Sorted a, c, e with b at 1 and d at 2: e moves to index 4 and d goes to 3, then c moves to 2
  // and b goes to 1, while a stays. Children sharing a position keep their order because the later
  // one is placed first.
  for (uint32_t i = appendedCount; i-- > 0;) {
    const auto position = static_cast<uint32_t>(appended[i].position);
    const uint32_t moved = end - position;
    write -= moved;
    memmove(sorted + write, sorted + position, moved * sizeof(SyncFileEntry*));
    sorted[--write] = appended[i].entry;
    end = position;
  }
  SetCount(sorted_, sortedCount + appendedCount);
  allocator.Free(appended_);
  appended_ = nullptr;
}

// Releases the child and frees its memory but leaves the sorted block and the name index alone;
// callers must take it out of those.
void FileEntryArray::Destroy(SyncFileEntry* child, BaseAllocator& allocator) {
  // Before the child goes: the index must not keep a pointer to freed memory.
  if (diskNames_ != nullptr) RemoveByDiskName(child, child->GetDiskNameView(), allocator);
  child->Release();
  allocator.Free(child);
}

// Goes by name: the child destroyed is the one held under the entry's name. If that is the entry
// itself, the caller's pointer is dead afterwards. Without such a child nothing is removed.
void FileEntryArray::Remove(SyncFileEntry* entry, BaseAllocator& allocator) {
  Merge(allocator);
  if (sorted_ == nullptr) return;
  const Found inSorted = Search<SyncFileEntry*>(sorted_, entry->GetNameView(), NameOf);
  if (!inSorted.found) return;
  SyncFileEntry* child = ElementsOf<SyncFileEntry*>(sorted_)[inSorted.position];
  // Must precede Destroy, because finding the slot reads the child's name.
  RemoveFromNameIndex(child);
  EraseAt<SyncFileEntry*>(sorted_, inSorted.position);
  Destroy(child, allocator);
}

uint32_t FileEntryArray::RemoveIf(const std::function<bool(SyncFileEntry*)>& predicate,
                                  BaseAllocator& allocator) {
  Merge(allocator);
  if (sorted_ == nullptr) return 0;
  const uint32_t count = SortedCount();
  // The kept children close up in place and stay in order. Until the loop ends the count and the
  // name index still cover destroyed children, so the predicate must not search or change this
  // array.
  SyncFileEntry** children = ElementsOf<SyncFileEntry*>(sorted_);
  uint32_t write = 0;
  for (uint32_t read = 0; read < count; ++read) {
    SyncFileEntry* child = children[read];
    if (predicate(child)) {
      Destroy(child, allocator);
    } else {
      children[write++] = child;
    }
  }
  SetCount(sorted_, write);
  // The slots of the children destroyed above are stale: the index is made
  // again from what is left.
  if (write != count) RebuildNameIndex(allocator);
  return count - write;
}

// Swaps in another entry of the same name without releasing the old one, which stays the caller's
// to dispose of. The old one must still be alive during the call, because the searches read its
// name.
void FileEntryArray::Replace(SyncFileEntry* entry) {
  const std::string_view name = entry->GetNameView();
  if (sorted_ != nullptr) {
    const Found inSorted = Search<SyncFileEntry*>(sorted_, name, NameOf);
    if (inSorted.found) {
      ElementsOf<SyncFileEntry*>(sorted_)[inSorted.position] = entry;
      ReplaceInNameIndex(entry);
      return;
    }
  }
  if (appended_ != nullptr) {
    const Found inAppended = Search<Appended>(appended_, name, AppendedKey());
    if (inAppended.found) {
      ElementsOf<Appended>(appended_)[inAppended.position].entry = entry;
      ReplaceInNameIndex(entry);
      return;
    }
  }
  ASSERT_FAILED();
}

void FileEntryArray::Clear(BaseAllocator& allocator) {
  // The indexes hold the same children: drop them first, they go once below.
  allocator.Free(diskNames_);
  diskNames_ = nullptr;
  FreeNameIndex(allocator);
  // A cleared array may try a name index again, even if collisions had switched it off.
  nameIndexOff_ = false;
  allocator.Free(contribution_);
  contribution_ = nullptr;
  const uint32_t sortedCount = SortedCount();
  for (uint32_t i = 0; i < sortedCount; ++i) {
    SyncFileEntry* child = ElementsOf<SyncFileEntry*>(sorted_)[i];
    if (child == nullptr) continue;
    child->Release();
    allocator.Free(child);
  }
  allocator.Free(sorted_);
  // With no sorted block left, Insert refuses children until Create runs again.
  sorted_ = nullptr;
  const uint32_t appendedCount = AppendedCount();
  for (uint32_t i = 0; i < appendedCount; ++i) {
    SyncFileEntry* child = ElementsOf<Appended>(appended_)[i].entry;
    if (child == nullptr) continue;
    child->Release();
    allocator.Free(child);
  }
  allocator.Free(appended_);
  appended_ = nullptr;
}

// The pointer leads into the sorted block, just past its header, and is dead once an insert or
// merge moves the block.
std::pair<uint8_t*, uint32_t> FileEntryArray::GetHash() const {
  if (sorted_ == nullptr) return {nullptr, 0};
  return {reinterpret_cast<uint8_t*>(sorted_ + 1), HashLengthOf(sorted_)};
}

void FileEntryArray::SetHash(const uint8_t* bytes, size_t length) {
  // The room was fixed by Create, so another length would overwrite elements or leave old bytes.
  // Without a block only length 0 passes.
  if (length != HashLengthOf(sorted_)) ASSERT_FATAL();
  if (length != 0) memcpy(sorted_ + 1, bytes, length);
  // A contribution kept for the old hash must not be answered for the new one.
  DropContribution();
}

// The block holds a word with the flag and own length, a slot for the own hash, and a slot for the
// contribution. The kept bytes are returned only if length and own hash both match; otherwise the
// caller gets null.
const uint8_t* FileEntryArray::FindContribution(const uint8_t* ownHash, size_t ownLength) const {
  if (contribution_ == nullptr || contribution_[0] != (kContributionValid | ownLength)) {
    return nullptr;
  }
  const auto* kept = reinterpret_cast<const uint8_t*>(contribution_ + 1);
  const size_t slot = HashArea(HashLengthOf(sorted_));
  if (ownLength != 0 && memcmp(kept, ownHash, ownLength) != 0) return nullptr;
  return kept + slot;
}

void FileEntryArray::KeepContribution(const uint8_t* ownHash, size_t ownLength,
                                      const uint8_t* contribution, BaseAllocator& allocator) {
  const uint32_t hashLength = HashLengthOf(sorted_);
  const size_t slot = HashArea(hashLength);
  // An own hash longer than the slot cannot be keyed: nothing is kept.
  if (hashLength == 0 || ownLength > slot) return;
  if (contribution_ == nullptr) {
    // Two equal slots: for a 20-byte hash that is 8 + 2 * 24 = 56 bytes. Later calls reuse the
    // block.
    contribution_ = static_cast<uint64_t*>(allocator.Alloc(sizeof(uint64_t) + 2 * slot));
  }
  auto* kept = reinterpret_cast<uint8_t*>(contribution_ + 1);
  if (ownLength != 0) memcpy(kept, ownHash, ownLength);
  memcpy(kept + slot, contribution, hashLength);
  contribution_[0] = kContributionValid | ownLength;
}

void FileEntryArray::DropContribution() {
  // Only marks the content stale; the memory is kept for the next KeepContribution.
  if (contribution_ != nullptr) contribution_[0] = 0;
}

void FileEntryArray::InsertByDiskName(SyncFileEntry* entry, std::string_view diskName,
                                      BaseAllocator& allocator) {
  if (diskNames_ == nullptr) diskNames_ = NewSideBlock(allocator);
  const Found found = Search<SyncFileEntry*>(diskNames_, diskName, DiskNameOf);
  // Two children may share a disk name; the later one takes the place, and the earlier is no
  // longer found by it.
  if (found.found) {
    ElementsOf<SyncFileEntry*>(diskNames_)[found.position] = entry;
    return;
  }
  // Later searches read the disk name from the entry itself, so an entry must be taken out before
  // that name changes, or the order breaks.
  InsertAt<SyncFileEntry*>(diskNames_, found.position, entry, allocator);
}

void FileEntryArray::RemoveByDiskName(SyncFileEntry* entry, std::string_view diskName,
                                      BaseAllocator& allocator) {
  if (diskNames_ == nullptr) return;
  const Found found = Search<SyncFileEntry*>(diskNames_, diskName, DiskNameOf);
  // The place may belong to another child that took over the same disk name; that one must stay.
  if (!found.found || ElementsOf<SyncFileEntry*>(diskNames_)[found.position] != entry) return;
  EraseAt<SyncFileEntry*>(diskNames_, found.position);
  if (CountOf(diskNames_) == 0) {
    allocator.Free(diskNames_);
    diskNames_ = nullptr;
  }
}

SyncFileEntry* FileEntryArray::FindByDiskName(std::string_view diskName) const {
  if (diskNames_ == nullptr) return nullptr;
  const Found found = Search<SyncFileEntry*>(diskNames_, diskName, DiskNameOf);
  return found.found ? ElementsOf<SyncFileEntry*>(diskNames_)[found.position] : nullptr;
}

uint32_t FileEntryArray::NameIndexCapacity() const {
  return HasNameIndex() ? uint32_t{1} << nameIndexBits_ : 0;
}

bool FileEntryArray::IsNameIndexOff() const {
  return nameIndexOff_;
}

// The bits decide, not the pointer: ReplaceInNameIndex can retire the index while its memory is
// still held.
bool FileEntryArray::HasNameIndex() const {
  return nameIndexBits_ != 0;
}

SyncFileEntry* FileEntryArray::FindInNameIndex(std::string_view name) const {
  const uint64_t* slot = FindSlot(nameIndex_, nameIndexBits_, name);
  return slot != nullptr ? EntryOfSlot(*slot) : nullptr;
}

void FileEntryArray::AddToNameIndex(SyncFileEntry* entry, BaseAllocator& allocator) {
  if (nameIndexOff_) return;
  if (!HasNameIndex()) {
    // The rebuild files the new child along with the rest, so nothing remains to be added.
    if (Size() >= kNameIndexMinCount) RebuildNameIndex(allocator);
    return;
  }
  // Keeps the table at most half full, which every lookup needs in order to end: with 1024 slots
  // and 512 filled, one more doubles it first. If growing fails the index is already off.
  if ((uint64_t{nameIndexFilled_} + 1) * 2 > (uint64_t{1} << nameIndexBits_) &&
      !GrowNameIndex(allocator)) {
    return;
  }
  const uint64_t hash = HashOfName(entry->GetNameView());
  // A slot placed too far from home is left where it is, since the whole table is dropped next.
  // The limit bounds the cost of a lookup when many names share a home.
  if (!FitsInSlot(entry) || PlaceSlot(nameIndex_, nameIndexBits_, HomeOfHash(hash, nameIndexBits_),
                                      SlotFor(entry, hash)) > kMaxNameProbe) {
    SwitchNameIndexOff(allocator);
    return;
  }
  ++nameIndexFilled_;
}

bool FileEntryArray::GrowNameIndex(BaseAllocator& allocator) {
  const unsigned bits = nameIndexBits_ + 1;
  // The new table is filled beside the old one. On failure this one is freed here and the old one
  // by SwitchNameIndexOff; children then come from binary search.
  uint64_t* slots = NewSlots(bits, allocator);
  const uint64_t oldCapacity = uint64_t{1} << nameIndexBits_;
  for (uint64_t i = 0; i < oldCapacity; ++i) {
    const uint64_t slot = nameIndex_[i];
    if (slot != 0 && PlaceSlot(slots, bits, HomeOfSlot(slot, bits), slot) > kMaxNameProbe) {
      allocator.Free(slots);
      SwitchNameIndexOff(allocator);
      return false;
    }
  }
  allocator.Free(nameIndex_);
  nameIndex_ = slots;
  nameIndexBits_ = static_cast<uint8_t>(bits);
  return true;
}

void FileEntryArray::RemoveFromNameIndex(const SyncFileEntry* entry) {
  if (!HasNameIndex()) return;
  uint64_t* found = FindSlot(nameIndex_, nameIndexBits_, entry->GetNameView());
  if (found == nullptr || EntryOfSlot(*found) != entry) {
    ASSERT_FAILED();
    return;
  }
  // Linear probing without tombstones: the slots after the gap move back
  // into it unless that would put them before their home.
  const unsigned bits = nameIndexBits_;
  const uint64_t mask = (uint64_t{1} << bits) - 1;
  uint64_t* slots = nameIndex_;
  uint64_t gap = static_cast<uint64_t>(found - slots);
  for (uint64_t at = (gap + 1) & mask; slots[at] != 0; at = (at + 1) & mask) {
    const uint64_t home = HomeOfSlot(slots[at], bits);
    // Both distances are taken modulo the table size, so runs may wrap. With 8 slots and a gap at
    // 7, a slot at 0 with home 7 has distance 1 against 1 and moves; with home 0 it has 0 against
    // 1 and stays.
    if (((at - home) & mask) >= ((at - gap) & mask)) {
      slots[gap] = slots[at];
      gap = at;
    }
  }
  // The last gap becomes the empty slot that ends the run.
  slots[gap] = 0;
  --nameIndexFilled_;
}

void FileEntryArray::ReplaceInNameIndex(SyncFileEntry* entry) {
  if (!HasNameIndex()) return;
  // The slot is found through the old child's name; the same name means the same tag and home, so
  // only the pointer bits change.
  uint64_t* slot = FindSlot(nameIndex_, nameIndexBits_, entry->GetNameView());
  if (slot == nullptr) {
    ASSERT_FAILED();
    return;
  }
  // The slots stay until Clear: Replace has no allocator to give them back to.
  if (!FitsInSlot(entry)) {
    // Zero bits make lookups use binary search at once, and the flag stops later inserts from
    // building the index again.
    nameIndexBits_ = 0;
    nameIndexOff_ = true;
    return;
  }
  *slot = (*slot & ~kPointerMask) | reinterpret_cast<uintptr_t>(entry);
}

void FileEntryArray::RebuildNameIndex(BaseAllocator& allocator) {
  if (nameIndexOff_) return;
  FreeNameIndex(allocator);
  const uint32_t count = Size();
  if (count < kNameIndexMinCount) return;
  // Doubles until at least twice the count fits: 3000 children need 6000 slots, so the table gets
  // 8192.
  unsigned bits = 1;
  while ((uint64_t{1} << bits) < uint64_t{count} * 2) ++bits;
  nameIndex_ = NewSlots(bits, allocator);
  nameIndexBits_ = static_cast<uint8_t>(bits);
  for (uint32_t i = 0; i < count; ++i) {
    SyncFileEntry* child = At(i);
    const uint64_t hash = HashOfName(child->GetNameView());
    if (!FitsInSlot(child) ||
        PlaceSlot(nameIndex_, bits, HomeOfHash(hash, bits), SlotFor(child, hash)) > kMaxNameProbe) {
      SwitchNameIndexOff(allocator);
      return;
    }
  }
  // Set only once every child is filed; the early exits leave it at 0.
  nameIndexFilled_ = count;
}

// Also reached when a child's address does not fit a slot. The flag lasts until Clear or Create,
// so inserts do not retry a table that would fail again.
void FileEntryArray::SwitchNameIndexOff(BaseAllocator& allocator) {
  FreeNameIndex(allocator);
  nameIndexOff_ = true;
  LogDebug(LogCategory::kFiles,
           "FileEntryArray: names of %u children collide, searching them without the name "
           "index",
           Size());
}

void FileEntryArray::FreeNameIndex(BaseAllocator& allocator) {
  allocator.Free(nameIndex_);
  nameIndex_ = nullptr;
  nameIndexBits_ = 0;
  nameIndexFilled_ = 0;
}

// An index of -1 is the end, which a null array or a start beyond the last child gives at once.
// The two counts are remembered for IsChanged.
FileEntryArray::Iterator::Iterator(const FileEntryArray* array, uint32_t start)
    : array_(array),
      index_(array == nullptr || start >= array->Size() ? -1 : int64_t{start}),
      sortedCount_(array == nullptr ? 0 : array->SortedCount()),
      appendedCount_(array == nullptr ? 0 : array->AppendedCount()) {}

void FileEntryArray::Iterator::Next() {
  if (index_ < 0) return;
  ++index_;
  if (index_ >= array_->Size()) index_ = -1;
}

// Leaves this iterator where it is and returns a moved copy; steps beyond the last child give the
// end, and the end stays the end.
FileEntryArray::Iterator FileEntryArray::Iterator::Advance(uint32_t n) const {
  Iterator moved = *this;
  if (moved.index_ < 0) return moved;
  moved.index_ += n;
  if (moved.index_ >= array_->Size()) moved.index_ = -1;
  return moved;
}

// The end counts as Size, so in an array of 5 the end is 3 away from index 2. Both iterators must
// belong to the same array.
int64_t FileEntryArray::Iterator::Distance(const Iterator& other) const {
  const int64_t size = array_ == nullptr ? 0 : array_->Size();
  const int64_t mine = index_ < 0 ? size : index_;
  const int64_t theirs = other.index_ < 0 ? size : other.index_;
  return mine - theirs;
}

// Compares the two counts separately, so a merge shows as a change even though Size stays the
// same; it does move children to other indexes. Replace alters neither count and goes unnoticed.
bool FileEntryArray::Iterator::IsChanged() const {
  return array_ != nullptr &&
         (array_->SortedCount() != sortedCount_ || array_->AppendedCount() != appendedCount_);
}
