#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

#include <boost/circular_buffer.hpp>

#include "util/MemArena.h"
#include "util/PacketBuffer.h"

// The bytes a socket end has accepted from the pipes above it and not yet
// handed on, first in first out: a fixed ring of entries, an overflow list
// behind it, and an open block region that small writes are copied into
// without an entry each. The queue's bytes in order are the ring, the
// overflow list, then the written part of the open region. Every entry and
// the region hold a reference on their block, which goes back to the arena
// only when nothing covers it.
//
// Threads: the network thread of the pool that owns the end; no lock.
class PipeWriteQueue {
 public:
  static constexpr size_t kRingEntries = 330;
  static constexpr uint64_t kBlockSize = 1048576;

  // The arena's name must outlive the queue.
  PipeWriteQueue(const char* arenaName, Memory::MemoryLimit* limit, size_t blocks,
                 uint64_t blockSize);
  // Releases the region and every entry before the arena.
  ~PipeWriteQueue();
  PipeWriteQueue(const PipeWriteQueue&) = delete;
  PipeWriteQueue& operator=(const PipeWriteQueue&) = delete;

  // Copies count bytes in; false (nothing queued) when no block can be had.
  bool Append(const uint8_t* bytes, size_t count);
  // After every other entry; the source is left empty.
  void Push(PacketSpan&& entry);
  // Makes the written part of the open region an entry; true when it queued
  // something.
  bool Commit();

  // Consumption, in queue order. The oldest entry (committing the open
  // region when no entry is left), or null when the queue holds nothing.
  PacketSpan* Front();
  // Takes count bytes off the oldest entry, releasing it once used up.
  void Consume(size_t count);
  // Releases every entry and the open region.
  void Clear();
  // Neither entries nor written bytes in the open region.
  bool IsEmpty() const;

  // The bytes queued and not yet consumed.
  uint64_t Bytes() const { return bytes_; }
  size_t RingCount() const { return ring_.size(); }
  size_t OverflowCount() const { return overflow_.size(); }
  // Entries ever placed in the overflow list.
  uint64_t OverflowTotal() const { return overflowTotal_; }
  uint64_t Room() const { return room_; }
  bool HasOpenRegion() const { return !region_.owner.empty(); }
  const uint8_t* OpenRegionStart() const { return region_.data; }
  Memory::Arena& GetArena() { return arena_; }

 private:
  void ReleaseRegion();
  // The least capacity of a block for an append of count bytes: the bytes
  // queued with it, between the preallocated blocks' size and kBlockSize,
  // and never below count. A block added for it has room for twice that.
  uint64_t BlockSizeFor(uint64_t count) const;
  // Queues an entry whose bytes are counted already.
  void Enter(PacketSpan&& entry);

  Memory::Arena arena_;
  boost::circular_buffer<PacketSpan> ring_;
  uint8_t* cursor_ = nullptr;
  uint64_t room_ = 0;
  // From the first unqueued byte of the current block to the block's end.
  PacketSpan region_;
  std::deque<PacketSpan> overflow_;
  uint64_t overflowTotal_ = 0;
  uint64_t bytes_ = 0;
  const uint64_t preallocatedSize_;
};
