#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <utility>

// A first-in-first-out queue of a ring of fixed capacity, allocated once,
// and an unbounded overflow queue behind it: while the overflow queue holds
// anything, new items go behind it even when the ring has room, so items
// always leave in the order they came. Queueing allocates nothing until the
// ring is full. The worker queues and the completion queues use it.
//
// Threads: none of its own; its owner guards it with a mutex.
template <class T, size_t kCapacity>
class JobFifo {
 public:
  JobFifo() : ring_(std::make_unique<std::array<T, kCapacity>>()) {}
  JobFifo(const JobFifo&) = delete;
  JobFifo& operator=(const JobFifo&) = delete;

  // True when the item had to go to the overflow queue.
  bool Push(T&& item) {
    if (overflow_.empty() && ringSize_ < kCapacity) {
      (*ring_)[(head_ + ringSize_) % kCapacity] = std::move(item);
      ++ringSize_;
      return false;
    }
    overflow_.push_back(std::move(item));
    return true;
  }

  bool Empty() const { return ringSize_ == 0; }
  size_t Size() const { return ringSize_ + overflow_.size(); }
  size_t RingSize() const { return ringSize_; }
  size_t OverflowSize() const { return overflow_.size(); }

  // The oldest item, moved out. Not to be called on an empty queue. The ring
  // refills from the overflow queue so that it stays ahead of it.
  T Pop() {
    T item = std::move((*ring_)[head_]);
    head_ = (head_ + 1) % kCapacity;
    --ringSize_;
    Refill();
    return item;
  }

  // Moves up to room items, oldest first, for which take(item) is true, to
  // out[0..]; the others stay, in their order. Returns how many moved.
  template <class Take>
  size_t TakeIf(T* out, size_t room, Take&& take) {
    size_t moved = 0;
    size_t kept = 0;
    const size_t ringCount = ringSize_;
    for (size_t i = 0; i < ringCount; ++i) {
      T& item = (*ring_)[(head_ + i) % kCapacity];
      if (moved < room && take(item)) {
        out[moved++] = std::move(item);
      } else {
        if (kept != i) (*ring_)[(head_ + kept) % kCapacity] = std::move(item);
        ++kept;
      }
    }
    ringSize_ = kept;
    for (auto it = overflow_.begin(); it != overflow_.end() && moved < room;) {
      if (take(*it)) {
        out[moved++] = std::move(*it);
        it = overflow_.erase(it);
      } else {
        ++it;
      }
    }
    Refill();
    return moved;
  }

  // Every item, oldest first, moved out to fn; the queue ends empty.
  template <class Fn>
  void DrainAll(Fn&& fn) {
    while (ringSize_ != 0 || !overflow_.empty()) fn(Pop());
  }

 private:
  void Refill() {
    while (ringSize_ < kCapacity && !overflow_.empty()) {
      (*ring_)[(head_ + ringSize_) % kCapacity] = std::move(overflow_.front());
      overflow_.pop_front();
      ++ringSize_;
    }
  }

  std::unique_ptr<std::array<T, kCapacity>> ring_;
  size_t head_ = 0;
  size_t ringSize_ = 0;
  std::deque<T> overflow_;
};
