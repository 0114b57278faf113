#include "fs/tree/SyncTreeMemAllocator.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "core/TransferSettings.h"
#include "logging/Log.h"
#include "util/MemArena.h"
#include "util/linux/MemoryAdvice.h"
#include "util/linux/MemoryPopulator.h"

namespace {

constexpr uint64_t kDefaultTreeChunkSize = 1048576;

uint8_t* LoadLink(const uint8_t* block) {
  uint8_t* next;
  memcpy(&next, block, sizeof(next));
  return next;
}

void StoreLink(uint8_t* block, uint8_t* next) {
  memcpy(block, &next, sizeof(next));
}

uint64_t LoadLargeSize(const uint8_t* block) {
  uint64_t size;
  memcpy(&size, block + sizeof(uint8_t*), sizeof(size));
  return size;
}

uint32_t Log2(uint64_t value) {
  return 63 - static_cast<uint32_t>(std::countl_zero(value));
}

}  // namespace

template <uint32_t kSmallLimit, uint32_t kGranule>
MemAllocator<kSmallLimit, kGranule>::MemAllocator(uint64_t chunkSize)
    : chunkSize_(chunkSize), arena_(&Memory::CurrentArenaMemAlloc()) {}

template <uint32_t kSmallLimit, uint32_t kGranule>
MemAllocator<kSmallLimit, kGranule>::~MemAllocator() {
  DropSpare();
  for (size_t i = 0; i < chunks_.size(); ++i) {
    if (FaultedInAhead(i, chunks_[i].size)) {
      MemoryPopulator::Forget(chunks_[i].data, chunks_[i].size);
    }
    arena_->Free(chunks_[i].data, chunks_[i].size);
  }
}

template <uint32_t kSmallLimit, uint32_t kGranule>
uint8_t* MemAllocator<kSmallLimit, kGranule>::CheckedHeader(const void* pointer) {
  uint8_t* header = const_cast<uint8_t*>(static_cast<const uint8_t*>(pointer)) - kHeaderSize;
  uint32_t magic;
  memcpy(&magic, header, sizeof(magic));
  if (magic != kMagic) ASSERT_FATAL();
  return header;
}

template <uint32_t kSmallLimit, uint32_t kGranule>
void* MemAllocator<kSmallLimit, kGranule>::Alloc(size_t size) {
  if (size > kMaxRequest) ASSERT_FATAL();
  const uint64_t blockSize = BlockSize(size);
  uint8_t* block = TakeFree(blockSize);
  if (block == nullptr) block = Cut(blockSize);
  const uint32_t words[2] = {kMagic, static_cast<uint32_t>(size + kHeaderSize)};
  memcpy(block, words, sizeof(words));
  return block + kHeaderSize;
}

template <uint32_t kSmallLimit, uint32_t kGranule>
uint8_t* MemAllocator<kSmallLimit, kGranule>::TakeFree(uint64_t blockSize) {
  if (blockSize < kSmallLimit) {
    uint8_t* block = TakeSmall(blockSize);
    if (block != nullptr) return block;
  }
  return TakeLarge(Log2(blockSize), blockSize);
}

template <uint32_t kSmallLimit, uint32_t kGranule>
uint8_t* MemAllocator<kSmallLimit, kGranule>::TakeSmall(uint64_t blockSize) {
  const auto firstList = static_cast<uint32_t>(blockSize / kGranule - 1);
  for (uint32_t word = firstList / 64; word < kSmallMaskWords; ++word) {
    uint64_t bits = smallMask_[word];
    if (word == firstList / 64) bits &= ~uint64_t{0} << (firstList % 64);
    if (bits == 0) continue;
    const uint32_t index = word * 64 + static_cast<uint32_t>(std::countr_zero(bits));
    FreeList& list = small_[index];
    uint8_t* block = list.head;
    list.head = LoadLink(block);
    if (--list.count == 0) smallMask_[word] &= ~(uint64_t{1} << (index % 64));
    SplitTail(block, uint64_t{kGranule} * (index + 1), blockSize);
    return block;
  }
  return nullptr;
}

template <uint32_t kSmallLimit, uint32_t kGranule>
uint8_t* MemAllocator<kSmallLimit, kGranule>::TakeLarge(uint32_t firstList, uint64_t blockSize) {
  if (firstList >= kLargeListCount) return nullptr;
  uint32_t lists = largeMask_ & (~uint32_t{0} << firstList);
  while (lists != 0) {
    const uint32_t index = static_cast<uint32_t>(std::countr_zero(lists));
    lists &= lists - 1;
    FreeList& list = large_[index];
    uint8_t* previous = nullptr;
    for (uint8_t* block = list.head; block != nullptr; block = LoadLink(block)) {
      const uint64_t size = LoadLargeSize(block);
      if (size < blockSize) {
        previous = block;
        continue;
      }
      if (previous == nullptr) {
        list.head = LoadLink(block);
      } else {
        StoreLink(previous, LoadLink(block));
      }
      if (--list.count == 0) largeMask_ &= ~(uint32_t{1} << index);
      SplitTail(block, size, blockSize);
      return block;
    }
  }
  return nullptr;
}

template <uint32_t kSmallLimit, uint32_t kGranule>
void MemAllocator<kSmallLimit, kGranule>::SplitTail(uint8_t* block, uint64_t size,
                                                    uint64_t blockSize) {
  if (size > blockSize) PutFree(block + blockSize, size - blockSize);
}

template <uint32_t kSmallLimit, uint32_t kGranule>
void MemAllocator<kSmallLimit, kGranule>::PutFree(uint8_t* block, uint64_t size) {
  // Chunk ends need not fall on a granule; the odd bytes are never handed out.
  size -= size % kGranule;
  if (size < kGranule) return;
  FreeList* list;
  if (size <= kSmallLimit) {
    const uint32_t index = static_cast<uint32_t>(size / kGranule - 1);
    list = &small_[index];
    smallMask_[index / 64] |= uint64_t{1} << (index % 64);
  } else {
    const uint32_t index = Log2(size);
    // No list takes blocks this large; their bytes wait for the pool's end.
    if (index >= kLargeListCount) return;
    memcpy(block + sizeof(uint8_t*), &size, sizeof(size));
    list = &large_[index];
    largeMask_ |= uint32_t{1} << index;
  }
  StoreLink(block, list->head);
  list->head = block;
  ++list->count;
}

template <uint32_t kSmallLimit, uint32_t kGranule>
uint8_t* MemAllocator<kSmallLimit, kGranule>::Cut(uint64_t blockSize) {
  if (!chunks_.empty()) {
    const Chunk& current = chunks_.back();
    if (used_ + blockSize < current.size) {
      uint8_t* block = current.data + used_;
      used_ += blockSize;
      if (used_ >= populateMark_) PopulateAhead();
      return block;
    }
    const uint64_t rest = current.size - used_;
    if (rest > 15) PutFree(current.data + used_, rest);
  }
  StartChunk(blockSize);
  used_ = blockSize;
  return chunks_.back().data;
}

template <uint32_t kSmallLimit, uint32_t kGranule>
uint8_t* MemAllocator<kSmallLimit, kGranule>::NewChunkMemory(uint64_t size) {
  auto* data = static_cast<uint8_t*>(arena_->Alloc(size));
  // A large tree is reached in random order (lookups, walks of one folder
  // whose entries were added over time): on small pages nearly every entry
  // reached costs a TLB miss.
  if (data != nullptr) MemoryAdvice::AdviseHugePages(data, size);
  return data;
}

template <uint32_t kSmallLimit, uint32_t kGranule>
bool MemAllocator<kSmallLimit, kGranule>::ChunkSizeDoubles() const {
  return chunks_.size() >= kChunksBeforeDoubling && chunkSize_ <= kMaxDoublingChunkSize &&
         std::all_of(chunks_.end() - kChunksBeforeDoubling, chunks_.end(),
                     [this](const Chunk& chunk) { return chunk.size >= chunkSize_; });
}

template <uint32_t kSmallLimit, uint32_t kGranule>
void MemAllocator<kSmallLimit, kGranule>::StartChunk(uint64_t blockSize) {
  if (ChunkSizeDoubles()) chunkSize_ *= 2;
  const uint64_t size = std::max(chunkSize_, blockSize);
  uint8_t* data = nullptr;
  populatedTo_ = 0;
  if (spare_.data != nullptr && spare_.size == size) {
    data = spare_.data;
    populatedTo_ = spareQueued_;
    spare_ = {};
  } else {
    // Made for a chunk of another size (a block of its own came between).
    DropSpare();
    data = NewChunkMemory(size);
    // Callers cannot survive a failed allocation: the tree would be torn.
    if (data == nullptr) ASSERT_FATAL();
  }
  chunks_.push_back({data, size});
  populateMark_ = UINT64_MAX;
  // A growing tree fills its chunks front to back, stopping at every new
  // page (a huge page costs the kernel milliseconds to clear); the populating
  // thread takes those stops ahead of the cut. The first chunk is left to
  // the pool: most trees are small and never fill it.
  if (FaultedInAhead(chunks_.size() - 1, size)) PopulateAhead();
}

template <uint32_t kSmallLimit, uint32_t kGranule>
void MemAllocator<kSmallLimit, kGranule>::PopulateAhead() {
  const Chunk& chunk = chunks_.back();
  // The first request covers a whole window, each later one half of it.
  const uint64_t step = populatedTo_ == 0 ? kPopulateWindow : kPopulateWindow / 2;
  const uint64_t to = std::min(chunk.size, populatedTo_ + step);
  // A chunk made ahead may come with all of it queued already.
  const bool queued =
      to == populatedTo_ || MemoryPopulator::Populate(chunk.data + populatedTo_, to - populatedTo_);
  populatedTo_ = to;
  populateMark_ = !queued || to == chunk.size ? UINT64_MAX : to - kPopulateWindow / 2;
  // The chunk's end is near: the next one is made now, with its start
  // faulted in, or the cut would wait at its first page, which the
  // populating thread would only reach at the same moment.
  if (queued && to == chunk.size) PrepareSpare();
}

template <uint32_t kSmallLimit, uint32_t kGranule>
void MemAllocator<kSmallLimit, kGranule>::PrepareSpare() {
  if (spare_.data != nullptr) return;
  const uint64_t size = ChunkSizeDoubles() ? chunkSize_ * 2 : chunkSize_;
  // It would be the next chunk: one that is not faulted in is not made ahead.
  if (!FaultedInAhead(chunks_.size(), size)) return;
  uint8_t* data = NewChunkMemory(size);
  // Not fatal here: the chunk is asked for again when it is needed.
  if (data == nullptr) return;
  spare_ = {data, size};
  const uint64_t first = std::min(size, kPopulateWindow / 2);
  spareQueued_ = MemoryPopulator::Populate(data, first) ? first : 0;
}

template <uint32_t kSmallLimit, uint32_t kGranule>
void MemAllocator<kSmallLimit, kGranule>::DropSpare() {
  if (spare_.data == nullptr) return;
  MemoryPopulator::Forget(spare_.data, spare_.size);
  arena_->Free(spare_.data, spare_.size);
  spare_ = {};
}

template <uint32_t kSmallLimit, uint32_t kGranule>
void MemAllocator<kSmallLimit, kGranule>::Free(void* pointer) {
  if (pointer == nullptr || freeingDisabled_) return;
  uint8_t* header = CheckedHeader(pointer);
  uint32_t sizeWord;
  memcpy(&sizeWord, header + sizeof(uint32_t), sizeof(sizeWord));
  PutFree(header, BlockSize(sizeWord - kHeaderSize));
}

template <uint32_t kSmallLimit, uint32_t kGranule>
void* MemAllocator<kSmallLimit, kGranule>::Realloc(void* pointer, size_t size) {
  if (pointer == nullptr) return Alloc(size);
  uint8_t* header = CheckedHeader(pointer);
  const size_t oldSize = GetSize(pointer);
  if (size == oldSize) return pointer;
  if (size <= kMaxRequest && BlockSize(size) == BlockSize(oldSize)) {
    const auto sizeWord = static_cast<uint32_t>(size + kHeaderSize);
    memcpy(header + sizeof(uint32_t), &sizeWord, sizeof(sizeWord));
    return pointer;
  }
  void* moved = nullptr;
  if (size != 0) {
    moved = Alloc(size);
    memcpy(moved, pointer, std::min(oldSize, size));
  }
  Free(pointer);
  return moved;
}

template <uint32_t kSmallLimit, uint32_t kGranule>
size_t MemAllocator<kSmallLimit, kGranule>::GetSize(const void* pointer) const {
  if (pointer == nullptr) return 0;
  const uint8_t* header = CheckedHeader(pointer);
  uint32_t sizeWord;
  memcpy(&sizeWord, header + sizeof(uint32_t), sizeof(sizeWord));
  return sizeWord - kHeaderSize;
}

template <uint32_t kSmallLimit, uint32_t kGranule>
uint64_t MemAllocator<kSmallLimit, kGranule>::GetAllocatedBytes() const {
  uint64_t total = spare_.size;
  for (const Chunk& chunk : chunks_) total += chunk.size;
  return total;
}

template <uint32_t kSmallLimit, uint32_t kGranule>
uint64_t MemAllocator<kSmallLimit, kGranule>::GetFreeBytes() const {
  uint64_t total = 0;
  for (uint32_t i = 0; i < kSmallListCount; ++i) total += small_[i].count * kGranule * (i + 1);
  for (uint32_t i = 0; i < kLargeListCount; ++i) {
    for (uint64_t size : LargeListSizes(i)) total += size;
  }
  return total;
}

template <uint32_t kSmallLimit, uint32_t kGranule>
std::vector<uint64_t> MemAllocator<kSmallLimit, kGranule>::LargeListSizes(uint32_t index) const {
  std::vector<uint64_t> sizes;
  for (const uint8_t* block = large_[index].head; block != nullptr; block = LoadLink(block)) {
    sizes.push_back(LoadLargeSize(block));
  }
  return sizes;
}

template class MemAllocator<1024u, 8u>;

uint64_t SyncTreeChunkSize(const TransferSettings& settings) {
  const int32_t value = settings.GetInt(TransferSettings::kFsTreePageSize);
  return value > 0 ? static_cast<uint64_t>(value) : kDefaultTreeChunkSize;
}
