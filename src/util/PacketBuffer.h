#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

#include "util/MemArena.h"

// A finished packet: its bytes and the span that owns the block holding them.
// The block may begin before data: that headroom is the sender's, for the
// framing it writes in front without copying the body.
struct PacketSpan {
  uint8_t* data = nullptr;
  size_t length = 0;
  Memory::ArenaSpan owner;
};

// A data area handed to a PacketBuffer, with the span that owns its block.
struct PacketArea {
  uint8_t* data = nullptr;
  Memory::ArenaSpan owner;
};

// Collects a packet in one block, doubling its data capacity when a write
// does not fit: the bytes written so far move to the start of the new area
// and the old block is released. Used by one thread; the finished span may
// then go to any thread.
class PacketBuffer {
 public:
  // Returns an area of at least the requested capacity; a failure to allocate
  // ends the process.
  using AllocateFunction = std::function<PacketArea(size_t capacity)>;

  // Allocates the first area, of capacity bytes (1 when 0 is asked).
  PacketBuffer(size_t capacity, AllocateFunction allocate);
  PacketBuffer(const PacketBuffer&) = delete;
  PacketBuffer& operator=(const PacketBuffer&) = delete;

  void Append(const void* bytes, size_t length);
  // Grows, when needed, until at least length bytes of room are left.
  void EnsureRoom(size_t length);
  // Direct writes: up to Room() bytes at WritePosition(), then Advance.
  uint8_t* WritePosition() const { return data_ + position_; }
  size_t Room() const { return room_; }
  void Advance(size_t length);

  size_t Size() const { return position_; }
  size_t Capacity() const { return capacity_; }
  // Hands over what was written with the block holding it; the buffer is
  // left without an area and must not be written to again.
  PacketSpan Finish();

  // Areas on Memory::Alloc blocks of headroom + capacity bytes, the data
  // after the headroom; the owning span is a heap span over the whole block.
  static AllocateFunction HeapAllocator(size_t headroom);

 private:
  uint8_t* data_ = nullptr;
  size_t capacity_ = 0;
  Memory::ArenaSpan owner_;
  size_t position_ = 0;
  size_t room_ = 0;
  AllocateFunction allocate_;
};
