#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <utility>

#include "fs/Worker.h"

class WorkerPool;

// A set of jobs given to one worker pool whose owner can wait until every
// one of them is gone, completed or dropped: each job travels in a wrapper
// that counts itself in the group while it exists.
//
// Threads: Add and AddOrdered on the thread that owns the group (for
// AddOrdered the thread that drains the pool's queue); the count is atomic,
// so wrappers may be destroyed on any thread; WaitAll blocks its caller.
class JobGroup {
 public:
  explicit JobGroup(std::shared_ptr<WorkerPool> pool) : pool_(std::move(pool)) {}

  // Wraps the job (moved from) and dispatches it with the given completion
  // queue. False, the job left with the caller, when the group has no pool;
  // a wrapper the pool refuses is destroyed at once.
  bool Add(std::unique_ptr<Worker::Job>& job, uint32_t completionQueueId);
  // The same as an ordered job of the given sequence, with the pool's own
  // completion queue.
  bool AddOrdered(std::unique_ptr<Worker::Job>& job,
                  std::shared_ptr<Worker::OrderedJob::OrderState> order);
  // Returns once every job added through the group has been destroyed,
  // looking every 100 ms.
  void WaitAll() const;

  int64_t GetCount() const { return count_.load(); }

 private:
  std::shared_ptr<WorkerPool> pool_;
  std::atomic<int64_t> count_{0};
};

// What both wrappers hold: the inner job, and the group's count, in which
// the member counts itself while it exists.
class JobGroupMember {
 public:
  JobGroupMember(std::unique_ptr<Worker::Job> inner, std::atomic<int64_t>* counter);
  // Destroys the inner job, then leaves the count, so that a waiter never
  // returns while the inner job still holds what its owner is about to free.
  ~JobGroupMember();
  JobGroupMember(const JobGroupMember&) = delete;
  JobGroupMember& operator=(const JobGroupMember&) = delete;

  Worker::Job& Inner() const { return *inner_; }
  // The inner job's completion; when it returns false the inner job has
  // queued itself again and is let go.
  void Complete();

 private:
  std::unique_ptr<Worker::Job> inner_;
  std::atomic<int64_t>* const counter_;
};

// The wrapper of JobGroup::Add: runs and completes the inner job, and counts
// in its group while it exists.
class RefCountingJob : public Worker::Job {
 public:
  RefCountingJob(std::unique_ptr<Worker::Job> inner, std::atomic<int64_t>* counter)
      : member_(std::move(inner), counter) {}
  bool Execute() override { return member_.Inner().Execute(); }
  bool Complete() override {
    member_.Complete();
    return true;
  }
  int64_t GetWorkerHint() const override { return member_.Inner().GetWorkerHint(); }

 private:
  JobGroupMember member_;
};

// The wrapper of JobGroup::AddOrdered: the same, completing in its
// sequence's order.
class RefCountingOrderedJob : public Worker::OrderedJob {
 public:
  RefCountingOrderedJob(std::unique_ptr<Worker::Job> inner, std::atomic<int64_t>* counter,
                        std::shared_ptr<OrderState> order)
      : OrderedJob(std::move(order)), member_(std::move(inner), counter) {}
  bool Execute() override { return member_.Inner().Execute(); }
  bool Complete() override {
    member_.Complete();
    return true;
  }

 private:
  JobGroupMember member_;
};
