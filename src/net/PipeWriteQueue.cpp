#include "net/PipeWriteQueue.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <utility>

namespace {

Memory::ArenaSpan ReferenceAt(Memory::ArenaBlock* block, uint8_t* data) {
  block->AddReferences(1);
  const auto offset = static_cast<uint64_t>(data - reinterpret_cast<uint8_t*>(block));
  return Memory::ArenaSpan(data,
                           Memory::ArenaSpan::MakeWord(Memory::ArenaSpan::kArenaSlice, offset));
}

}  // namespace

PipeWriteQueue::PipeWriteQueue(const char* arenaName, Memory::MemoryLimit* limit, size_t blocks,
                               uint64_t blockSize)
    : arena_(arenaName, limit, blocks, blockSize),
      ring_(kRingEntries),
      preallocatedSize_(std::max<uint64_t>(blockSize, 1)) {}

uint64_t PipeWriteQueue::BlockSizeFor(uint64_t count) const {
  const uint64_t backlog = bytes_ + count;
  return std::max(count, std::clamp(backlog, std::min(preallocatedSize_, kBlockSize), kBlockSize));
}

PipeWriteQueue::~PipeWriteQueue() {
  Clear();
}

void PipeWriteQueue::Clear() {
  bytes_ = 0;
  ReleaseRegion();
  ring_.clear();
  overflow_.clear();
}

void PipeWriteQueue::ReleaseRegion() {
  region_ = PacketSpan();
  cursor_ = nullptr;
  room_ = 0;
}

bool PipeWriteQueue::Append(const uint8_t* bytes, size_t count) {
  if (room_ < count) {
    if (HasOpenRegion() && cursor_ != region_.data) {
      const auto written = static_cast<size_t>(cursor_ - region_.data);
      Enter(PacketSpan{region_.data, written, std::move(region_.owner)});
    }
    // A block sized to the backlog, not the largest there is: a link that
    // queues a few small packets at a time must not come to hold a block of
    // a mebibyte, and thousands of links would hold one each.
    const uint64_t wanted = BlockSizeFor(count);
    Memory::ArenaBlock* block = arena_.FindBestFreeBlock(wanted);
    if (block == nullptr) {
      // Room for as much again, so that a stream of large writes still
      // goes out a few entries at a time.
      block = arena_.AddBlock(std::max(count, std::min(std::bit_ceil(2 * wanted), kBlockSize)));
    }
    if (block == nullptr) return false;
    Memory::ArenaSpan owner = ReferenceAt(block, block->data());
    ReleaseRegion();
    region_ = PacketSpan{block->data(), block->capacity(), std::move(owner)};
    cursor_ = region_.data;
    room_ = region_.length;
  }
  if (count != 0) std::memcpy(cursor_, bytes, count);
  cursor_ += count;
  room_ -= count;
  bytes_ += count;
  return true;
}

void PipeWriteQueue::Push(PacketSpan&& entry) {
  bytes_ += entry.length;
  Enter(std::move(entry));
}

void PipeWriteQueue::Enter(PacketSpan&& entry) {
  if (overflow_.empty() && !ring_.full()) {
    ring_.push_back(std::move(entry));
  } else {
    overflow_.push_back(std::move(entry));
    ++overflowTotal_;
  }
  entry = PacketSpan();
}

bool PipeWriteQueue::Commit() {
  if (!HasOpenRegion() || cursor_ == region_.data) return false;
  const auto written = static_cast<size_t>(cursor_ - region_.data);
  if (room_ != 0) {
    // The rest of the block stays open with a reference of its own.
    PacketSpan rest{cursor_, room_, ReferenceAt(region_.owner.block(), cursor_)};
    Enter(PacketSpan{region_.data, written, std::move(region_.owner)});
    region_ = std::move(rest);
  } else {
    Enter(PacketSpan{region_.data, written, std::move(region_.owner)});
    region_ = PacketSpan();
  }
  cursor_ = region_.data;
  room_ = region_.length;
  return true;
}

PacketSpan* PipeWriteQueue::Front() {
  if (!ring_.empty()) return &ring_.front();
  if (!overflow_.empty()) return &overflow_.front();
  if (!Commit()) return nullptr;
  return Front();
}

void PipeWriteQueue::Consume(size_t count) {
  PacketSpan* front = Front();
  if (front == nullptr) return;
  count = std::min(count, front->length);
  bytes_ -= count;
  front->data += count;
  front->length -= count;
  if (front->length != 0) return;
  if (!ring_.empty()) {
    ring_.pop_front();
  } else {
    overflow_.pop_front();
  }
  // An emptied queue lets go of a block added for a burst, so that the
  // arena's owner can free it; the next write starts on a small one.
  if (IsEmpty() && HasOpenRegion() && region_.owner.block()->capacity() > preallocatedSize_) {
    ReleaseRegion();
  }
}

bool PipeWriteQueue::IsEmpty() const {
  return ring_.empty() && overflow_.empty() && (!HasOpenRegion() || cursor_ == region_.data);
}
