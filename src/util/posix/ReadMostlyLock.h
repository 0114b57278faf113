#pragma once

#include <array>
#include <cstddef>

#include "util/posix/ReadWriteLock.h"

// A reader/writer lock for data read from many threads at once and changed
// rarely: one ReadWriteLock per reader slot, each on a cache line of its own.
// A reader takes only its thread's slot, so readers on different threads
// write no shared memory (one lock word would bounce between their cores on
// every read); a writer takes every slot, in slot order. A thread always uses
// the same slot, so a thread that holds the lock for reading may take it for
// reading again even while a writer waits, as with ReadWriteLock; a writer in
// progress may hold up new readers of slots it already took. Not recursive
// for writing. The thread that locks unlocks. Meets the Lockable and
// SharedLockable requirements.
class ReadMostlyLock {
 public:
  // Threads beyond this many share slots.
  static constexpr size_t kSlots = 16;

  ReadMostlyLock() = default;
  ReadMostlyLock(const ReadMostlyLock&) = delete;
  ReadMostlyLock& operator=(const ReadMostlyLock&) = delete;

  void lock();
  void unlock();
  void lock_shared();
  void unlock_shared();

 private:
  struct alignas(64) Slot {
    ReadWriteLock lock;
  };

  // The calling thread's slot: handed out in turn at a thread's first use.
  static size_t SlotOfThisThread();

  std::array<Slot, kSlots> slots_;
};
