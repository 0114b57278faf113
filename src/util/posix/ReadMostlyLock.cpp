#include "util/posix/ReadMostlyLock.h"

#include <atomic>

size_t ReadMostlyLock::SlotOfThisThread() {
  static std::atomic<size_t> nextSlot{0};
  thread_local const size_t slot = nextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return slot;
}

void ReadMostlyLock::lock() {
  for (Slot& slot : slots_) slot.lock.lock();
}

void ReadMostlyLock::unlock() {
  for (size_t i = kSlots; i-- > 0;) slots_[i].lock.unlock();
}

void ReadMostlyLock::lock_shared() {
  slots_[SlotOfThisThread()].lock.lock_shared();
}

void ReadMostlyLock::unlock_shared() {
  slots_[SlotOfThisThread()].lock.unlock_shared();
}
