#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>

#include "util/ExclusiveSpinGuard.h"
#include "util/MemArena.h"
#include "util/PacketBuffer.h"

class DataPipe;

// A packet that a core-thread pipe hands to the network thread for target
// (the sender's lower pipe). Moved, never copied.
struct WriteEntry {
  DataPipe* target = nullptr;
  PacketSpan data;
};

// The queue through which core-thread pipes write to their pool's network
// thread: a ring of 4,096 entries in one arena block, with an unbounded
// overflow list behind it for the moments when the network thread falls
// behind. Once an entry has spilled, later ones follow it into the overflow
// list until that is empty again, so entries never overtake each other.
//
// Threads: producers on any thread (Push: the core and message threads, and
// the network thread itself for results it hands down, such as compressed
// frames), one at a time under pushLock_; one consumer (the pool's network
// thread: everything else), lock-free against the producers on the ring; the
// overflow list is guarded by its lock. Readers register on readers_, which
// keeps a change of the ring's storage away from them.
class PoolWriteQueue {
 public:
  static constexpr uint64_t kCapacity = 4096;

  // The ring block is asked for once; without it every entry goes through
  // the overflow list.
  PoolWriteQueue();
  // Releases every entry still queued.
  ~PoolWriteQueue();
  PoolWriteQueue(const PoolWriteQueue&) = delete;
  PoolWriteQueue& operator=(const PoolWriteQueue&) = delete;

  // Producer, any thread. The caller then sets the data flag and wakes the
  // pool.
  void Push(WriteEntry&& entry);
  // Producer: after a push. Consumer: true when it was set (and clears it).
  void SetDataFlag() { dataFlag_.store(true); }
  bool TakeDataFlag();

  // Consumer: one read transaction. Hands each entry present at its start
  // to take, in push order, then consumes them.
  void TakeAll(const std::function<void(WriteEntry& entry)>& take);
  // Consumer: whether an entry for target is queued; takes nothing.
  bool Scan(const DataPipe* target);
  // Consumer: releases every entry for target; the others keep their order.
  void DropFor(const DataPipe* target);

  // The spills since the last call.
  int64_t TakeSlowWrites() { return slowWrites_.exchange(0); }
  // For tests: entries in the ring and in the overflow list.
  uint64_t RingCount() const;
  int64_t OverflowCount() const { return overflowSize_.load(); }
  uint64_t Capacity() const { return capacity_; }

 private:
  uint64_t Next(uint64_t index) const { return index + 1 == slotCount_ ? 0 : index + 1; }
  uint64_t Previous(uint64_t index) const { return index == 0 ? slotCount_ - 1 : index - 1; }
  void AppendOverflow(WriteEntry&& entry);
  // The snapshot of a reader: the ring's indexes and the overflow size.
  struct Snapshot {
    uint64_t read;
    uint64_t write;
    int64_t overflow;
  };
  Snapshot TakeSnapshot();

  std::atomic<uint64_t> readIndex_{0};
  std::atomic<uint64_t> writeIndex_{0};
  uint64_t slotCount_ = 1;
  uint64_t capacity_ = 0;
  WriteEntry* ring_ = nullptr;
  Memory::ArenaBlock* ringBlock_ = nullptr;
  SharedSpinFlags readers_;
  // Two producers at once would fill the same slot: each would release what
  // the other put there and leave it half of each entry.
  std::mutex pushLock_;
  std::atomic<int64_t> overflowSize_{0};
  std::mutex overflowLock_;
  std::deque<WriteEntry> overflow_;
  std::atomic<int64_t> slowWrites_{0};
  std::atomic<bool> dataFlag_{false};
};
