/*
 * Carries write entries in order from pushing threads to a reader, through a fixed ring with an
 * overflow list behind it. Push uses the ring only while the overflow count is zero, so that a new
 * entry cannot overtake older ones in the list. TakeAll, Scan and DropFor go through the ring
 * between its two indices first, then through the list if the count says it holds something.
 */
#include "net/PoolWriteQueue.h"

#include <new>
#include <utility>

namespace {

// One slot more than the capacity stays free, so that equal indices mean an empty ring and a full
// one looks different.
constexpr uint64_t kSlotCount = PoolWriteQueue::kCapacity + 1;

}  // namespace

PoolWriteQueue::PoolWriteQueue() {
  ringBlock_ = Memory::AllocArenaBlock("circularBuffer", nullptr, kSlotCount * sizeof(WriteEntry));
  if (ringBlock_ == nullptr) return;
  ringBlock_->AddReferences(1);
  ring_ = reinterpret_cast<WriteEntry*>(ringBlock_->data());
  for (uint64_t i = 0; i < kSlotCount; ++i) new (&ring_[i]) WriteEntry();
  slotCount_ = kSlotCount;
  capacity_ = kCapacity;
}

PoolWriteQueue::~PoolWriteQueue() {
  TakeAll([](WriteEntry& entry) { entry.data.owner.Release(); });
  std::deque<WriteEntry>().swap(overflow_);
  if (ringBlock_ == nullptr) return;
  for (uint64_t i = 0; i < slotCount_; ++i) ring_[i].~WriteEntry();
  ringBlock_->DropReferences(1);
  Memory::FreeArenaBlock(ringBlock_);
}

uint64_t PoolWriteQueue::RingCount() const {
  const uint64_t read = readIndex_.load();
  const uint64_t write = writeIndex_.load();
  // Adding slotCount_ keeps the unsigned difference from wrapping: with 11 slots, read at 9 and
  // write at 2, (2 + 11 - 9) % 11 gives 4 entries.
  return (write + slotCount_ - read) % slotCount_;
}

void PoolWriteQueue::Push(WriteEntry&& entry) {
  std::lock_guard<std::mutex> hold(pushLock_);
  if (overflowSize_.load() == 0 && capacity_ != 0) {
    const uint64_t write = writeIndex_.load(std::memory_order_relaxed);
    // Pairs with the release stores of the read index, so that a slot counted as free here has
    // already been emptied by the reader.
    const uint64_t read = readIndex_.load(std::memory_order_acquire);
    if ((write + slotCount_ - read) % slotCount_ < capacity_) {
      ring_[write] = std::move(entry);
      writeIndex_.store(Next(write), std::memory_order_release);
      return;
    }
  }
  AppendOverflow(std::move(entry));
}

void PoolWriteQueue::AppendOverflow(WriteEntry&& entry) {
  {
    std::lock_guard<std::mutex> hold(overflowLock_);
    overflow_.push_back(std::move(entry));
  }
  overflowSize_.fetch_add(1);
  slowWrites_.fetch_add(1);
}

bool PoolWriteQueue::TakeDataFlag() {
  bool expected = true;
  return dataFlag_.compare_exchange_strong(expected, false);
}

PoolWriteQueue::Snapshot PoolWriteQueue::TakeSnapshot() {
  Snapshot snapshot;
  // Read before the indices, so that the write index read below covers the ring entries older than
  // those counted here. The other way round, overflow entries could be taken ahead of them.
  snapshot.overflow = overflowSize_.load();
  std::unique_lock<std::mutex> hold(overflowLock_, std::defer_lock);
  if (snapshot.overflow != 0) hold.lock();
  snapshot.read = readIndex_.load(std::memory_order_relaxed);
  snapshot.write = writeIndex_.load(std::memory_order_acquire);
  return snapshot;
}

void PoolWriteQueue::TakeAll(const std::function<void(WriteEntry& entry)>& take) {
  SharedSpinGuard reader(&readers_);
  const Snapshot snapshot = TakeSnapshot();
  for (uint64_t i = snapshot.read; i != snapshot.write; i = Next(i)) {
    WriteEntry entry = std::move(ring_[i]);
    take(entry);
  }
  for (int64_t i = 0; i < snapshot.overflow; ++i) {
    WriteEntry entry;
    {
      std::lock_guard<std::mutex> hold(overflowLock_);
      entry = std::move(overflow_[static_cast<size_t>(i)]);
    }
    take(entry);
  }
  // Moves only after the callbacks have run, so that Push cannot reuse a slot still being read.
  readIndex_.store(snapshot.write, std::memory_order_release);
  if (snapshot.overflow == 0) return;
  {
    std::lock_guard<std::mutex> hold(overflowLock_);
    overflow_.erase(overflow_.begin(), overflow_.begin() + snapshot.overflow);
  }
  overflowSize_.fetch_sub(snapshot.overflow);
}

bool PoolWriteQueue::Scan(const DataPipe* target) {
  SharedSpinGuard reader(&readers_);
  const Snapshot snapshot = TakeSnapshot();
  for (uint64_t i = snapshot.read; i != snapshot.write; i = Next(i)) {
    if (ring_[i].target == target) return true;
  }
  for (int64_t i = 0; i < snapshot.overflow; ++i) {
    std::lock_guard<std::mutex> hold(overflowLock_);
    if (overflow_[static_cast<size_t>(i)].target == target) return true;
  }
  return false;
}

void PoolWriteQueue::DropFor(const DataPipe* target) {
  {
    SharedSpinGuard reader(&readers_);
    const uint64_t read = readIndex_.load(std::memory_order_relaxed);
    const uint64_t write = writeIndex_.load(std::memory_order_acquire);
    // From the newest end: survivors move up into the slots freed below
    // them, keeping their order; the freed run ends at the new read index.
    uint64_t keep = write;
    // Packing towards the write index leaves the end that Push advances untouched. With A, B, A, C
    // in slots 2 to 5 and A dropped, C stays in 5, B moves to 4 and the read index becomes 4.
    for (uint64_t i = write; i != read;) {
      i = Previous(i);
      if (ring_[i].target == target) {
        ring_[i].data.owner.Release();
        ring_[i].target = nullptr;
        continue;
      }
      keep = Previous(keep);
      if (keep != i) ring_[keep] = std::move(ring_[i]);
    }
    readIndex_.store(keep, std::memory_order_release);
  }
  if (overflowSize_.load() == 0) return;
  int64_t removed = 0;
  {
    std::lock_guard<std::mutex> hold(overflowLock_);
    for (auto it = overflow_.begin(); it != overflow_.end();) {
      if (it->target == target) {
        it = overflow_.erase(it);
        ++removed;
      } else {
        ++it;
      }
    }
  }
  overflowSize_.fetch_sub(removed);
}
