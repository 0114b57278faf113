#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "logging/Log.h"
#include "net/ConnectionPool.h"
#include "net/DataPipeMessageThread.h"
#include "util/ByteVector.h"
#include "util/MemArena.h"

// A received packet held in a byte vector, moved from the frame reader to the
// owner without copying.
class ByteVectorArenaAdapter : public ByteVector {
 public:
  ByteVectorArenaAdapter() = default;
  explicit ByteVectorArenaAdapter(ByteVector&& bytes) : ByteVector(std::move(bytes)) {}

  // The frame was longer than its reader keeps: these are its first bytes.
  bool cut = false;
};

// The top of a chain whose owner lives on the core thread: what the network
// thread receives (packets of type T, and the pipe's state changes) crosses
// to the core thread in the order it was queued, in batches, one posted
// delivery per commit.
//
// Items go into a ring of kRingSlots slots (one stays free) in one arena
// block; what finds no room goes, in order, to the overflow queue, and once
// that holds anything every later batch goes behind it.
//
// Threads: ProcessIncomingData, Commit and the state reports on the pool's
// network thread (the ring's only writer); delivery, the hooks, CloseMT and
// destruction on the config's thread, the core thread (the ring's only
// reader). The overflow
// queue is guarded by overflowLock_, its count is atomic so that the
// network thread sees without the lock that older items wait there.
template <typename T>
class DataPipePktReader : public DataPipeMessageThread, public ConnectionPool::Change {
 public:
  static constexpr size_t kRingSlots = 257;

  DataPipePktReader(ConnectionPool* pool, DataPipeMessageThreadConfig& config)
      : DataPipeMessageThread(pool, config) {
    MakeRing();
  }
  // A pipe with a direction (an accepted connection's or an opened one's).
  DataPipePktReader(ConnectionPool* pool, bool incoming, DataPipeMessageThreadConfig& config)
      : DataPipeMessageThread(pool, incoming, config) {
    MakeRing();
  }

  // On the config's thread, unless the config refused the deletion.
  ~DataPipePktReader() override {
    if (!IsDeletedOffOwnThread() && !GetConfig().IsOwnThread()) ASSERT_FATAL();
    for (size_t i = 0; i < ringSlots_; ++i) ring_[i].~Item();
    if (ringBlock_ != nullptr) Memory::FreeArenaBlock(ringBlock_);
  }

  // Network thread: queues one packet and makes the reader its pool's
  // pending change.
  void ProcessIncomingData(T&& packet) {
    QueueItem(Item{std::move(packet), nullptr});
    GetPool()->NoteArrival(this);
  }

  // Network thread: publishes the batch and posts its delivery.
  void Commit() override {
    if (!batchOpen_) return;
    batchOpen_ = false;
    write_.store(batchWrite_, std::memory_order_release);
    if (!batchOverflow_.empty()) {
      std::lock_guard<std::mutex> hold(overflowLock_);
      for (Item& item : batchOverflow_) overflow_.push_back(std::move(item));
      overflowCount_.fetch_add(batchOverflow_.size());
      batchOverflow_.clear();
    }
    GetConfig().PostFunction([this] { DeliverMT(); });
  }

  // Core thread: the current state is queued behind the waiting packets, so
  // that an owner attached late hears it in order. For a new owner it is
  // delivered even when it equals the last delivered state, which reached
  // no owner; otherwise the current state again is no news.
  void DeliverMTCallbacks(bool forNewOwner = false) {
    RunInNetworkThread([this, forNewOwner] {
      QueueState(GetState(), forNewOwner);
      Commit();
    });
  }

  // Network thread. Closing and closed leave the pool's pending slot; a
  // lower state that rose is queued for the owner.
  State DataPipeOnState(DataPipe* reporter, State state, const DataPipeError& error) override {
    if (state >= kClosing) {
      GetPool()->LeavePendingChange(this);
      return DataPipeMessageThread::DataPipeOnState(reporter, state, error);
    }
    const State old = DataPipeMessageThread::DataPipeOnState(reporter, state, error);
    if (state > old) {
      QueueState(state);
      GetPool()->NoteArrival(this);
    }
    return old;
  }

  // Core thread: nothing is delivered any more.
  void CloseMT(DataPipe* upper) override {
    if (const uint64_t hits = ringHits_.exchange(0); hits != 0) {
      Log("SLOW, ring hit count=" + std::to_string(hits));
    }
    delivered_ = kClosed;
    DataPipeMessageThread::CloseMT(upper);
  }

  uint64_t RingHits() const { return ringHits_.load(); }
  // Core thread.
  State DeliveredState() const { return delivered_; }
  const DataPipeError& DeliveredError() const { return deliveredError_; }

 protected:
  // Core thread. False leaves the packet first in line for the next delivery.
  virtual bool OnPacketMT(T& /*packet*/) { return false; }
  virtual void OnStateMT(State /*state*/, const DataPipeError& /*error*/) {}

 private:
  struct StateRecord {
    State state;
    DataPipeError error;
    // Delivered even when it equals the last delivered state.
    bool replay = false;
  };
  struct Item {
    T packet{};
    std::unique_ptr<StateRecord> state;
  };
  enum class Outcome { kTaken, kKept, kStop };

  void MakeRing() {
    ringBlock_ = Memory::AllocArenaBlock("circularBuffer", nullptr, kRingSlots * sizeof(Item));
    if (ringBlock_ == nullptr) return;  // the overflow queue alone carries the items
    ring_ = reinterpret_cast<Item*>(ringBlock_->data());
    for (size_t i = 0; i < kRingSlots; ++i) new (&ring_[i]) Item();
    ringSlots_ = kRingSlots;
  }

  void QueueState(State state, bool replay = false) {
    QueueItem(Item{T{}, std::make_unique<StateRecord>(StateRecord{state, GetError(), replay})});
  }

  void QueueItem(Item&& item) {
    if (!batchOpen_) {
      batchOpen_ = true;
      overflowMode_ = ringSlots_ == 0 || overflowCount_.load() != 0;
      batchWrite_ = write_.load(std::memory_order_relaxed);
    }
    if (!overflowMode_) {
      const size_t next = (batchWrite_ + 1) % ringSlots_;
      if (next != read_.load(std::memory_order_acquire)) {
        ring_[batchWrite_] = std::move(item);
        batchWrite_ = next;
        return;
      }
      overflowMode_ = true;
    }
    batchOverflow_.push_back(std::move(item));
    ringHits_.fetch_add(1);
  }

  Outcome Deliver(Item& item) {
    if (delivered_ > kReady) return Outcome::kStop;
    if (item.state != nullptr) {
      const StateRecord record = *item.state;
      if (record.state == delivered_ && !record.replay) return Outcome::kTaken;
      delivered_ = record.state;
      deliveredError_.AssignIfUnset(record.error);
      OnStateMT(record.state, deliveredError_);
      return delivered_ > kReady ? Outcome::kStop : Outcome::kTaken;
    }
    return OnPacketMT(item.packet) ? Outcome::kTaken : Outcome::kKept;
  }

  // Core thread: the ring first (its items are always the older), then the
  // overflow queue; once the delivered state is above ready the rest goes.
  // A commit publishes its ring items before its overflow items, so the ring
  // is looked at again after the overflow's count is read.
  void DeliverMT() {
    bool stop = false;
    size_t read = read_.load(std::memory_order_relaxed);
    size_t waiting = 0;
    while (true) {
      const size_t write = write_.load(std::memory_order_acquire);
      while (read != write) {
        Outcome outcome = stop ? Outcome::kTaken : Deliver(ring_[read]);
        if (outcome == Outcome::kKept) {
          read_.store(read, std::memory_order_release);
          return;
        }
        if (outcome == Outcome::kStop) stop = true;
        ring_[read] = Item();
        read = (read + 1) % ringSlots_;
      }
      read_.store(read, std::memory_order_release);
      waiting = overflowCount_.load();
      if (write_.load(std::memory_order_acquire) == read) break;
    }
    for (size_t i = 0; i < waiting; ++i) {
      Item item;
      {
        std::lock_guard<std::mutex> hold(overflowLock_);
        item = std::move(overflow_.front());
        overflow_.pop_front();
      }
      const Outcome outcome = stop ? Outcome::kTaken : Deliver(item);
      if (outcome == Outcome::kKept) {
        std::lock_guard<std::mutex> hold(overflowLock_);
        overflow_.push_front(std::move(item));
        return;
      }
      if (outcome == Outcome::kStop) stop = true;
      item = Item();
      overflowCount_.fetch_sub(1);
    }
  }

  Memory::ArenaBlock* ringBlock_ = nullptr;
  Item* ring_ = nullptr;
  size_t ringSlots_ = 0;
  std::atomic<size_t> read_{0};
  std::atomic<size_t> write_{0};
  // The network thread's batch.
  bool batchOpen_ = false;
  bool overflowMode_ = false;
  size_t batchWrite_ = 0;
  std::vector<Item> batchOverflow_;
  std::mutex overflowLock_;
  std::deque<Item> overflow_;
  std::atomic<size_t> overflowCount_{0};
  std::atomic<uint64_t> ringHits_{0};
  // The core thread's side.
  State delivered_ = kInitial;
  DataPipeError deliveredError_;
};
