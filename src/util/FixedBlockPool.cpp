#include "util/FixedBlockPool.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>

namespace {

constexpr size_t kAlignment = alignof(std::max_align_t);

size_t RoundUp(size_t value, size_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

}  // namespace

FixedBlockPool::FixedBlockPool(uint16_t blockSize, uint16_t blocksPerChunk)
    : blockSize_(RoundUp(std::max<size_t>(blockSize, sizeof(Link)), kAlignment)),
      blocksPerChunk_(std::max<size_t>(blocksPerChunk, 1)) {}

FixedBlockPool::~FixedBlockPool() {
  while (chunks_ != nullptr) {
    Link* next = chunks_->next;
    free(chunks_);
    chunks_ = next;
  }
}

void* FixedBlockPool::Allocate() {
  if (freeList_ == nullptr && !AddChunk()) return nullptr;
  Link* block = freeList_;
  freeList_ = block->next;
  return block;
}

void FixedBlockPool::Free(void* block) {
  if (block == nullptr) return;
  Link* link = static_cast<Link*>(block);
  link->next = freeList_;
  freeList_ = link;
}

// A chunk begins with one aligned header slot that links it to the others.
bool FixedBlockPool::AddChunk() {
  char* chunk = static_cast<char*>(malloc(kAlignment + blockSize_ * blocksPerChunk_));
  if (chunk == nullptr) return false;
  Link* header = reinterpret_cast<Link*>(chunk);
  header->next = chunks_;
  chunks_ = header;
  for (size_t i = blocksPerChunk_; i > 0; --i) {
    Free(chunk + kAlignment + (i - 1) * blockSize_);
  }
  return true;
}
