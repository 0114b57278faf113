#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "logging/Log.h"

// Spreads a stream of work items over the threads of a worker pool and hands
// the results back in submission order. There is one queue per worker
// thread; items go into one queue until the weight waiting there reaches the
// switch threshold, then into the next. The owner's job for queue i always
// runs on worker thread i, takes batches of consecutive items, writes each
// item's output in place and then counts the batch done; the reader takes
// finished items in sequence order, from queue to queue.
//
// The owner supplies two operations: start processing of a queue (create a
// job bound to it and give it to the pool) and post a read pass to its
// network thread, which then calls ReadPass.
//
// Threads: Push, ReadPass and the cursors, sequences and read-scheduled flag
// belong to the owner's network thread and are not locked; a queue's
// TakeBatch and AddDone to the worker thread of its index. Each queue's
// mutex guards its deque, taken count and pending weight and is held only for
// bookkeeping; done is atomic, raised by the worker after the outputs are
// written and lowered by the reader after it handled them.
template <typename In, typename Out>
class WorkerQueues {
 public:
  static constexpr uint64_t kSwitchThreshold = 524288;

  struct Item {
    uint64_t sequence = 0;
    uint64_t weight = 0;
    In input;
    Out output;
  };

  // Results of Queue::Read.
  enum ReadResult : int {
    kNothingDone = 0,
    kRead = 1,
    kMoreToSweep = 2,
    kOtherQueueFirst = 3,
  };

  class Queue {
   public:
    static constexpr size_t kSweepItems = 32;

    struct Batch {
      std::vector<Item*> items;
      bool reachedEnd = true;
    };

    explicit Queue(uint64_t index) : index_(index) {}
    Queue(const Queue&) = delete;
    Queue& operator=(const Queue&) = delete;
    // Workers hold items and the queue by address: a queue never moves. The
    // vector of queues is reserved at its final size, so this never runs.
    Queue(Queue&&) noexcept : index_(0) { ASSERT_FATAL(); }

    uint64_t GetIndex() const { return index_; }

    // Worker thread: the next run of consecutive untaken items, up to the
    // item whose weight brings the sum to limit. Empty only when nothing is
    // left to take; reachedEnd when no untaken item follows the batch.
    Batch TakeBatch(uint64_t limit) {
      Batch batch;
      std::lock_guard<std::mutex> hold(mutex_);
      uint64_t sum = 0;
      size_t next = static_cast<size_t>(taken_);
      while (next < items_.size()) {
        Item& item = items_[next];
        batch.items.push_back(&item);
        sum += item.weight;
        ++next;
        if (sum >= limit || next == items_.size()) break;
        if (items_[next].sequence != item.sequence + 1) break;
      }
      taken_ += batch.items.size();
      batch.reachedEnd = next == items_.size();
      return batch;
    }

    // Worker thread, after the outputs of count taken items are written.
    void AddDone(uint64_t count) { done_.fetch_add(count, std::memory_order_release); }

    // Network thread: reads finished items whose sequences continue from
    // sequence, in sweeps of at most kSweepItems items and budget weight,
    // giving each to handler(Item&). kRead when an item was read and the walk
    // stopped at an item of another sequence or at the end of the finished
    // items; kOtherQueueFirst when the first finished item is not the one
    // wanted; kNothingDone when a sweep finds no finished item.
    template <typename Handler>
    ReadResult Read(uint64_t& sequence, uint64_t budget, Handler&& handler) {
      bool readAny = false;
      for (;;) {
        Item* sweep[kSweepItems];
        size_t count = 0;
        uint64_t sum = 0;
        ReadResult result = kRead;
        {
          std::lock_guard<std::mutex> hold(mutex_);
          const uint64_t done = done_.load(std::memory_order_acquire);
          if (done == 0) return kNothingDone;
          for (;;) {
            if (count == done) break;
            // A sweep takes at least one item, whatever the budget.
            if (count == kSweepItems || (count > 0 && sum >= budget)) {
              result = kMoreToSweep;
              break;
            }
            Item& item = items_[count];
            if (item.sequence != sequence) {
              result = readAny || count > 0 ? kRead : kOtherQueueFirst;
              break;
            }
            sweep[count++] = &item;
            ++sequence;
            sum += item.weight;
          }
        }
        for (size_t i = 0; i < count; ++i) handler(*sweep[i]);
        done_.fetch_sub(count, std::memory_order_relaxed);
        {
          std::lock_guard<std::mutex> hold(mutex_);
          items_.erase(items_.begin(), items_.begin() + static_cast<std::ptrdiff_t>(count));
          pendingWeight_ -= std::min(pendingWeight_, sum);
          taken_ -= count;
        }
        readAny = readAny || count > 0;
        if (result != kMoreToSweep) return result;
      }
    }

   private:
    friend class WorkerQueues;

    // Appends under the mutex: whether no job had anything left to take
    // before, and the pending weight after.
    std::pair<bool, uint64_t> Append(Item&& item) {
      std::lock_guard<std::mutex> hold(mutex_);
      const bool idle = taken_ == items_.size();
      pendingWeight_ += item.weight;
      items_.push_back(std::move(item));
      return {idle, pendingWeight_};
    }

    const uint64_t index_;
    uint64_t pendingWeight_ = 0;
    std::mutex mutex_;
    // Appended at the back and erased at the front only: an item keeps its
    // address while a worker processes it without the mutex.
    std::deque<Item> items_;
    uint64_t taken_ = 0;
    std::atomic<uint64_t> done_{0};
  };

  using StartProcessing = std::function<void(uint64_t index, Queue& queue)>;
  using PostRead = std::function<void()>;

  // threadCount queues (at least one), both cursors on startQueue (reduced
  // modulo the count).
  WorkerQueues(size_t threadCount, size_t startQueue, StartProcessing startProcessing,
               PostRead postRead)
      : startProcessing_(std::move(startProcessing)), postRead_(std::move(postRead)) {
    const size_t count = threadCount == 0 ? 1 : threadCount;
    queues_.reserve(count);
    for (size_t i = 0; i < count; ++i) queues_.emplace_back(i);
    writeCursor_ = readCursor_ = startQueue % count;
  }
  WorkerQueues(const WorkerQueues&) = delete;
  WorkerQueues& operator=(const WorkerQueues&) = delete;

  // Submits one item: starts processing of its queue when no job there has
  // anything left to take, and posts a read pass unless one is scheduled.
  void Push(In&& input, uint64_t weight) {
    Queue& queue = queues_[writeCursor_];
    const auto [idle, pending] =
        queue.Append(Item{writeSequence_++, weight, std::move(input), Out{}});
    if (idle) startProcessing_(queue.GetIndex(), queue);
    if (pending >= kSwitchThreshold) writeCursor_ = Next(writeCursor_);
    if (!readScheduled_) {
      readScheduled_ = true;
      postRead_();
    }
  }

  // The body of a posted read pass: reads what is finished, in sequence
  // order. True when everything submitted has been read (the read-scheduled
  // flag is then clear); otherwise another pass has been posted.
  template <typename Handler>
  bool ReadPass(uint64_t budget, Handler&& handler) {
    size_t queue = readCursor_;
    for (;;) {
      const ReadResult result = queues_[queue].Read(readSequence_, budget, handler);
      if (result == kRead) {
        readCursor_ = queue;
        queue = Next(queue);
        continue;
      }
      if (result == kNothingDone && readSequence_ == writeSequence_) {
        readScheduled_ = false;
        readCursor_ = writeCursor_;
        return true;
      }
      if (result == kMoreToSweep) ASSERT_FAILED();
      if (result == kMoreToSweep || queue != readCursor_ || queues_.size() == 1) {
        postRead_();
        return false;
      }
      queue = Next(queue);
    }
  }

  // Whether an item is submitted and not read, or a read pass is scheduled.
  bool IsBusy() const { return readSequence_ != writeSequence_ || readScheduled_; }
  size_t QueueCount() const { return queues_.size(); }
  uint64_t GetWriteSequence() const { return writeSequence_; }
  uint64_t GetReadSequence() const { return readSequence_; }
  size_t GetWriteCursor() const { return writeCursor_; }
  size_t GetReadCursor() const { return readCursor_; }

 private:
  size_t Next(size_t queue) const { return queue + 1 == queues_.size() ? 0 : queue + 1; }

  StartProcessing startProcessing_;
  PostRead postRead_;
  std::vector<Queue> queues_;
  size_t writeCursor_ = 0;
  size_t readCursor_ = 0;
  bool readScheduled_ = false;
  uint64_t writeSequence_ = 0;
  uint64_t readSequence_ = 0;
};
