#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <new>
#include <utility>

#include "util/ExclusiveSpinGuard.h"
#include "util/MemArena.h"

namespace Utp3 {

// The rings of the uTP3 queues: entries in one "circularBuffer" arena block,
// one slot always free, head and tail atomics. The producer that reallocates
// moves the entries in order into the new block under the exclusive side of
// the guard; the other side reads under the shared side.
//
// Threads: as the owning queue says; Resize only on the reallocating side.
template <typename Entry>
class ArenaRing {
 public:
  ArenaRing(Memory::MemoryLimit* limit, size_t maxSlots) : limit_(limit), maxSlots_(maxSlots) {}
  ~ArenaRing() { Free(); }
  ArenaRing(const ArenaRing&) = delete;
  ArenaRing& operator=(const ArenaRing&) = delete;

  // Storage of exactly slots entries, the queued ones moved over in order;
  // false, the ring unchanged, when the block is refused or too small.
  bool Resize(size_t slots) {
    const size_t count = Count();
    if (slots <= count) return false;
    Memory::ArenaBlock* storage =
        Memory::AllocArenaBlock("circularBuffer", limit_, slots * sizeof(Entry));
    if (storage == nullptr) return false;
    auto* entries = reinterpret_cast<Entry*>(storage->data());
    for (size_t i = 0; i < slots; ++i) new (&entries[i]) Entry();
    SharedSpinGuard shared(&guard_);
    ExclusiveSpinGuard exclusive(&guard_);
    size_t moved = 0;
    if (entries_ != nullptr) {
      const size_t tail = tail_.load(std::memory_order_relaxed);
      for (size_t i = head_.load(std::memory_order_relaxed); i != tail; i = Next(i))
        entries[moved++] = std::move(entries_[i]);
      DestroyStorage();
    }
    entries_ = entries;
    storage_ = storage;
    slots_ = slots;
    head_.store(0, std::memory_order_release);
    tail_.store(moved, std::memory_order_release);
    return true;
  }
  // Room for needed entries: doubling up to the largest size (a ring
  // without storage gets exactly what is asked).
  bool Grow(size_t needed) {
    if (needed < slots_) return true;
    if (entries_ == nullptr) return needed < maxSlots_ && Resize(needed + 1);
    size_t slots = slots_;
    while (slots - 1 < needed && slots < maxSlots_) slots = std::min(slots * 2, maxSlots_);
    return slots - 1 >= needed && Resize(slots);
  }
  void Free() {
    if (entries_ == nullptr) return;
    DestroyStorage();
    entries_ = nullptr;
    storage_ = nullptr;
    slots_ = 1;
    head_.store(0, std::memory_order_release);
    tail_.store(0, std::memory_order_release);
  }

  size_t Count() const {
    return Between(head_.load(std::memory_order_acquire), tail_.load(std::memory_order_acquire));
  }
  size_t Between(size_t from, size_t to) const { return (to + slots_ - from) % slots_; }
  size_t Next(size_t index) const { return index + 1 == slots_ ? 0 : index + 1; }
  bool Full() const { return entries_ == nullptr || Count() + 1 >= slots_; }

  Entry& operator[](size_t index) { return entries_[index]; }
  const Entry& operator[](size_t index) const { return entries_[index]; }
  std::atomic<size_t>& Head() { return head_; }
  std::atomic<size_t>& Tail() { return tail_; }
  const std::atomic<size_t>& Head() const { return head_; }
  const std::atomic<size_t>& Tail() const { return tail_; }
  size_t Slots() const { return slots_; }
  SharedSpinFlags* Guard() const { return &guard_; }

 private:
  void DestroyStorage() {
    for (size_t i = 0; i < slots_; ++i) entries_[i].~Entry();
    Memory::FreeArenaBlock(storage_);
  }

  Memory::MemoryLimit* limit_;
  size_t maxSlots_;
  std::atomic<size_t> head_{0};
  std::atomic<size_t> tail_{0};
  size_t slots_ = 1;
  Entry* entries_ = nullptr;
  Memory::ArenaBlock* storage_ = nullptr;
  mutable SharedSpinFlags guard_;
};

}  // namespace Utp3
