#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>

#include "fs/JobFifo.h"
#include "util/CoTask.h"
#include "util/LargeBlockAlloc.h"
#include "util/posix/PosixThread.h"

class JobActivityMonitor;
class StuckJobDetector;

// One thread with a first-in-first-out queue of jobs ("mw %04x"). It runs its
// jobs in batches of up to 32 and hands each finished job to its Completer,
// which carries it back to the thread that completes it. The worker pool, the
// DNS resolver and the disk threads (a subclass with its own body) use it.
//
// Threads: AddJob, Wake and the counts from any thread; the ring, the
// overflow queue and the pending-wake count only under mutex_. Start, Stop
// and the destructor belong to the owner. The thread body owns its batch.
class Worker {
 public:
  class Job;
  class Completer;
  class InstantCompleteJob;
  class OrderedJob;
  class CoJob;

  // One queued job and its weight: 1 when it was queued with the wake flag.
  struct Entry {
    std::unique_ptr<Job> job;
    uint32_t wake = 0;
  };

  static constexpr size_t kRingSize = 256;
  static constexpr size_t kBatchSize = 32;

  // name (not owned) is the owner's, printed in the log lines; completer
  // (not owned) receives every job whose work finished. The thread is not
  // started here.
  Worker(Completer* completer, const char* name, bool dedicatedPool);
  // Stops the thread and destroys the jobs still queued.
  virtual ~Worker();
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The thread body.
  virtual void Run();
  // Starts the thread on Run; returns its id.
  virtual pthread_t Start();

  // Queues the job (moved from); a job with no completion queue is a fatal
  // error. wake false queues it without waking a waiting thread: it runs,
  // in its place in the order, once the thread wakes for another reason.
  void AddJob(std::unique_ptr<Job>& job, bool wake);
  // Stops and joins the thread, then destroys the jobs still queued without
  // running them. A thread with the drain-on-stop flag runs them first.
  void Stop();
  // Wakes the thread if it waits.
  void Wake();
  // The per-second stuck check of the job the thread runs; core thread,
  // under the core lock.
  void CheckStuck();

  // The low 16 bits of the worker's address: its number in thread names.
  uint16_t ShortId() const;
  const char* GetName() const { return name_; }
  // Jobs queued and not yet run: the pool's measure of load.
  int64_t GetQueuedCount() const { return queuedCount_.load(std::memory_order_relaxed); }
  // Entries waiting in the ring and the overflow queue now.
  size_t GetWaitingCount();
  void SetDrainOnStop(bool drain) { drainOnStop_.store(drain); }
  bool IsRunning() const { return thread_.IsRunning(); }

 protected:
  // The body's side of the queue, for subclasses with their own body.
  // Callers hold mutex_. Moves up to room entries, oldest first, that take
  // accepts; the rest stay in their order.
  template <class Take>
  size_t TakeEntriesLocked(Entry* out, size_t room, Take&& take) {
    return queue_.TakeIf(out, room, std::forward<Take>(take));
  }
  size_t WaitingCountLocked() const { return queue_.Size(); }
  // Hands a finished job to the completer; destroys it when refused.
  void HandToCompleter(std::unique_ptr<Job>& job);
  // Entries that went to the overflow queue since the last call.
  uint64_t TakeOverflowHits() { return overflowHits_.exchange(0, std::memory_order_relaxed); }
  StuckJobDetector* Detector() const { return detector_.get(); }
  bool DrainOnStop() const { return drainOnStop_.load(); }
  bool DedicatedPool() const { return dedicatedPool_; }
  // The thread's large-block pool, between the start of the body and its end.
  LargeBlockAlloc::Pool* largeBlockPool_ = nullptr;

  std::mutex mutex_;
  std::condition_variable condition_;
  // Entries with the wake flag that the thread has not accounted for yet.
  int64_t pendingWake_ = 0;
  std::atomic<int64_t> queuedCount_{0};
  PosixThread thread_;

 private:
  static void* ThreadEntry(void* worker);
  // Destroys everything still queued, without running it.
  void DestroyQueued();

  const char* const name_;
  Completer* const completer_;
  const bool dedicatedPool_;
  const std::unique_ptr<StuckJobDetector> detector_;
  std::atomic<bool> drainOnStop_{false};
  std::atomic<uint64_t> overflowHits_{0};
  JobFifo<Entry, kRingSize> queue_;
};

// The receiver of finished jobs: it takes the job (emptying the pointer) or
// refuses it, leaving the pointer full, when the job's queue is closed.
class Worker::Completer {
 public:
  virtual void Complete(std::unique_ptr<Job>& job) = 0;
  virtual ~Completer() = default;
};

// The unit of background work: made on some thread (as a rule the core
// thread), given a completion queue id, run on a worker or disk thread and
// completed on the thread that drains its completion queue. Held by one
// std::unique_ptr at a time, so one thread uses it at a time; the job monitor
// reads its name, description and busy flag from the core thread while it
// runs.
//
// A job declares what it is doing as an activity number (JobActivityInfo)
// and reports to a JobActivityMonitor, held weakly: the monitor may go while
// jobs still exist, and reports to it then stop. Between the start of its
// work and the end of its activity the job holds its thread's stuck-job
// detector open; destroying it then is fatal.
class Worker::Job {
 public:
  Job() = default;
  virtual ~Job();
  Job(const Job&) = delete;
  Job& operator=(const Job&) = delete;

  // The work, on the thread the job was queued on. True: finished, the job
  // goes to its completion queue. False: the job has passed itself on.
  virtual bool Execute() = 0;
  // On a disk thread, once the asynchronous I/O the job started has ended.
  virtual bool OnAsyncDone() { return true; }
  // The completion step, on the thread that drains the completion queue.
  // True: the queue destroys the job. False: the job lives on by itself.
  virtual bool Complete() = 0;
  // The identity other jobs' predicates compare against.
  virtual const std::type_info& GetOrderType() const { return typeid(Job); }
  // The order of a disk thread's batch.
  virtual bool ShouldRunBefore(const std::unique_ptr<Job>& /*other*/) const { return false; }
  virtual void SetCompletionQueueId(int32_t id) { completionQueueId_ = id; }
  // Asked by the completion queue's drain; false keeps the job waiting.
  virtual bool ShouldComplete() { return true; }
  // The order of a completion queue's pending jobs.
  virtual bool IsOrderedBefore(const std::unique_ptr<Job>& /*other*/) const { return false; }
  // One bit: 1 other work, 2 scanning and hashing, 4 reading, 8 writing.
  virtual int32_t GetWorkKind() const { return 1; }
  // The worker to run on: its position in the pool, or -1 for any.
  virtual int64_t GetWorkerHint() const { return -1; }
  // True when the work is asynchronous and the disk thread must park the
  // job after Execute until its async-ready flag is set.
  virtual bool UsesAsyncIO() const { return false; }
  // Asks a parked job to give up its asynchronous work.
  virtual void CancelAsync() {}
  // The description of the activity ("Hashing file").
  virtual std::string GetActivityInfo() const;
  // What the job is doing now, for the job monitor; empty by default.
  virtual std::string GetDescription() const { return std::string(); }
  // Whether the monitor lists the job among the active jobs even while
  // nobody watches.
  virtual bool IsMonitoringForced() const { return false; }
  // The demangled name of the job's class, computed once.
  virtual const char* GetName() const;

  // -1 until the pool or the owner sets it.
  int32_t GetCompletionQueueId() const { return completionQueueId_; }
  int32_t GetActivity() const { return activity_; }

  // Called by the owner before queueing. Activity 0 changes nothing. A job
  // with no activity or the generic one takes the new activity, and the
  // given monitor unless its own still lives. A job with another activity
  // keeps it: the generic activity or the same one silently, a different one
  // with the line "Attempt to change activity from %s(%d) to %s(%d)".
  void SetActivity(int32_t activity, const std::weak_ptr<JobActivityMonitor>& monitor);
  // The monitor, kept alive for the caller; empty when the job has no
  // activity or its monitor is gone.
  std::shared_ptr<JobActivityMonitor> GetActivityMonitor() const;

  // Set from construction. Cleared around long legitimate waits (a merge, a
  // database load, a script run), on the thread that runs the job: while it
  // is clear the job does not count toward being stuck.
  void SetBusy(bool busy);
  bool IsBusy() const { return busy_.load(std::memory_order_relaxed); }

  // Set by the disk I/O service when the job's asynchronous request ended.
  void SetAsyncReady(bool ready) { asyncReady_.store(ready, std::memory_order_release); }
  bool IsAsyncReady() const { return asyncReady_.load(std::memory_order_acquire); }

  // By the worker queue that takes the job: counts it pending.
  void NotifyQueued();
  // By the thread that runs the job, with its detector (may be null):
  // watches and reports the job active, then runs Execute.
  bool Run(StuckJobDetector* detector);
  // Just before the completion step (and by jobs that finish outside a
  // queue): closes the detector record and reports the job finished.
  void EndActivity();

 private:
  void CloseDetector();

  int32_t completionQueueId_ = -1;
  std::atomic<bool> asyncReady_{false};
  int32_t activity_ = 0;
  std::weak_ptr<JobActivityMonitor> monitor_;
  mutable std::once_flag nameOnce_;
  mutable std::string name_;
  std::atomic<bool> busy_{true};
  StuckJobDetector* detector_ = nullptr;
};

// Runs both steps of an inner job on the worker thread: the completion
// thread only destroys it. For inner jobs whose completion leaves core state
// alone.
class Worker::InstantCompleteJob : public Job {
 public:
  explicit InstantCompleteJob(std::unique_ptr<Job> inner) : inner_(std::move(inner)) {}
  bool Execute() override;
  bool Complete() override { return true; }
  std::string GetDescription() const override { return inner_->GetDescription(); }

 private:
  std::unique_ptr<Job> inner_;
};

// A job of a sequence whose completions run in the order the jobs were made,
// whatever order their work finishes in.
//
// Threads: the jobs of one sequence are made and completed on the thread
// that drains their completion queue, so the state needs no lock.
class Worker::OrderedJob : public Job {
 public:
  struct OrderState {
    int32_t nextToGive = 0;
    int32_t nextToComplete = 0;
  };

  explicit OrderedJob(std::shared_ptr<OrderState> state)
      : state_(std::move(state)), number_(state_->nextToGive++) {}

  const std::type_info& GetOrderType() const override { return typeid(OrderedJob); }
  bool ShouldComplete() override;
  bool IsOrderedBefore(const std::unique_ptr<Job>& other) const override;
  int32_t GetSequenceNumber() const { return number_; }

 private:
  std::shared_ptr<OrderState> state_;
  const int32_t number_;
};

// A job whose work is a coroutine: each suspension ends the current run,
// and the job passes through its completion queue and is queued again
// (Requeue) until the coroutine ends; OnFinished then runs on the completion
// thread.
class Worker::CoJob : public Job {
 public:
  using Task = CoTask::BaseTask<std::suspend_never>;

  // Handed to the coroutine; holds its task while it has not ended.
  struct Context {
    std::optional<Task> task;
  };

  CoJob() : context_(std::make_shared<Context>()) {}

  bool Execute() override;
  bool OnAsyncDone() override { return true; }
  bool Complete() override;

  // Puts the job (moved from) back on the queue it runs on.
  virtual void Requeue(std::unique_ptr<Job> self) = 0;
  // Creates the job's coroutine; it runs up to its first suspension.
  virtual Task CoPerform(std::shared_ptr<Context> context) = 0;
  virtual void OnFinished() {}

 private:
  std::shared_ptr<Context> context_;
};
