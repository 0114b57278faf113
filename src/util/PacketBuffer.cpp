#include "util/PacketBuffer.h"

#include <cstring>
#include <limits>
#include <utility>

#include "logging/Log.h"
#include "util/Memory.h"

PacketBuffer::PacketBuffer(size_t capacity, AllocateFunction allocate)
    : allocate_(std::move(allocate)) {
  capacity_ = capacity == 0 ? 1 : capacity;
  PacketArea area = allocate_(capacity_);
  data_ = area.data;
  owner_ = std::move(area.owner);
  room_ = capacity_;
}

void PacketBuffer::EnsureRoom(size_t length) {
  if (length <= room_) return;
  size_t capacity = capacity_ == 0 ? 1 : capacity_;
  while (capacity - position_ < length) {
    if (capacity > std::numeric_limits<size_t>::max() / 2) ASSERT_FATAL();
    capacity *= 2;
  }
  PacketArea area = allocate_(capacity);
  if (position_ != 0) memcpy(area.data, data_, position_);
  owner_ = std::move(area.owner);
  data_ = area.data;
  capacity_ = capacity;
  room_ = capacity - position_;
}

void PacketBuffer::Append(const void* bytes, size_t length) {
  EnsureRoom(length);
  if (length != 0) memcpy(data_ + position_, bytes, length);
  Advance(length);
}

void PacketBuffer::Advance(size_t length) {
  if (length > room_) ASSERT_FATAL();
  position_ += length;
  room_ -= length;
}

PacketSpan PacketBuffer::Finish() {
  PacketSpan span{data_, position_, std::move(owner_)};
  data_ = nullptr;
  capacity_ = 0;
  position_ = 0;
  room_ = 0;
  return span;
}

PacketBuffer::AllocateFunction PacketBuffer::HeapAllocator(size_t headroom) {
  return [headroom](size_t capacity) {
    if (capacity > std::numeric_limits<size_t>::max() - headroom) ASSERT_FATAL();
    const size_t blockSize = headroom + capacity;
    void* block = Memory::Alloc(blockSize);
    if (block == nullptr) ASSERT_FATAL();
    return PacketArea{static_cast<uint8_t*>(block) + headroom,
                      Memory::ArenaSpan::FromHeap(block, blockSize)};
  };
}
