#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "core/DurationStats.h"
#include "core/SyncMessageQueue.h"
#include "util/AlertableThread.h"
#include "util/LoadMeter.h"
#include "util/ThreadTimerQueue.h"

class BaseTask;
class BinarySemaphore;
class RemoveNextMtCycle;
class RunContext;
class WorkCompleter;

// The core message thread "mt", on which all core state lives. Other threads
// hand it work through its queue (PostFunctionToMessageThread); each pass of
// its loop, under the core lock, completes finished disk, worker and DNS jobs,
// runs the posted functions, deletes deferred removals, gives tasks their
// run-request turn, does the per-second work when the core second changes,
// and polls the polled tasks. It waits for work on its semaphore, at most
// 500 ms of the monotonic clock, and not at all while a polled task has
// more work.
//
// One per process (Instance), never destroyed. Threads: Post, Alert and the
// figures on any thread; the task lists, the removals and the coarse timers on
// the thread that holds the core lock; Start and Stop on the controlling
// thread (the core manager's start and shutdown).
class SyncMessageThread final : public AlertableThread {
 public:
  static constexpr int64_t kIdleWaitMs = 500;

  // Creates the instance on first use (first made on the main thread during
  // start-up, before any thread posts).
  static SyncMessageThread& Instance();
  static bool Exists();

  // Clears the stop and stopped flags, registers the thread's completion
  // queues at the run context's disk I/O pools, worker pool and DNS resolver
  // (each that exists; the pools must outlive the thread's run) and starts the
  // loop on thread. Work posted before the start runs in the first pass.
  bool Start(PosixThread& thread, std::shared_ptr<RunContext> runContext);
  // Stop (inherited) lets the pass under way end, then the loop leaves: the
  // functions still queued are destroyed without running, both task lists are
  // emptied (the tasks themselves live on) and the completion queues closed.

  void Run() override;
  void Alert() override;

  // Queues a function (not empty) for the thread; false, the function left
  // with the caller, once the stop flag is set.
  bool Post(SyncMessageQueue::Function&& function);
  // Destroys every queued function without running it. Once the stop flag
  // is set it first waits for the posts under way, so that no function
  // enters the queue after it.
  void ClearMessageQueue();
  // One pass without waiting, on the calling thread: takes the core lock
  // (recursively), drains the queue, runs the removals and run requests,
  // polls the poll list. For the shutdown, after the thread has stopped.
  void PumpMessages();

  // Task lists; the thread that holds the core lock. A list is walked by
  // index, re-reading its length after each call: a task added during a
  // walk is visited in it, a removed one leaves an empty entry that the walk
  // skips; the list is compacted after the walk. Adding is refused once the
  // stop flag is set.
  void AddTask(BaseTask* task);
  void RemoveTask(BaseTask* task);
  void AddPollTask(BaseTask* task);
  void RemovePollTask(BaseTask* task);

  // Deferred deletions: the thread that holds the core lock.
  void AddRemoval(RemoveNextMtCycle* object);
  // Deletes the objects scheduled for removal, in the order they were
  // scheduled, then gives every task its run-request turn.
  void ProcessRemovals();

  // The second-granular timers fired once per change of the core second,
  // before the tasks' per-second turn; the thread that holds the core lock.
  ThreadTimerQueue& GetCoarseTimers() { return coarseTimers_; }
  // Millisecond timers, run on every pass; while the queue holds any, the
  // loop waits at most kFineTimerWaitMs for work, so they fire close to
  // their due time without waking an idle agent.
  static constexpr int64_t kFineTimerWaitMs = 20;
  ThreadTimerQueue& GetFineTimers() { return fineTimers_; }

  // Set while core code on this thread waits in a synchronous call; returns
  // whether the flag changed.
  bool SetInBlockingCall(bool value) { return inBlockingCall_.exchange(value) != value; }
  bool IsInBlockingCall() const { return inBlockingCall_.load(); }
  bool IsStopped() const { return stopped_.load(); }

  // The thread's queue at the disk I/O pools, for code that queues disk jobs
  // whose completion the core thread must run; -1 until Start registered it.
  // (The worker pool's and the DNS resolver's default queues are the
  // thread's own.)
  int32_t GetDiskIOQueueId() const { return diskQueueId_; }

  // Busy fractions of the loop ("mt") and of the polled tasks ("mtb").
  double GetLoad() const { return load_.GetLoad(); }
  double GetTaskLoad() const { return taskLoad_.GetLoad(); }
  // Microseconds, over the current window: the drains of the queue (one
  // second) and the per-second blocks (ten seconds).
  int64_t GetProcessMessageAverage() const { return processMessageStats_.GetAverage(); }
  int64_t GetProcessMessageMax() const { return processMessageStats_.GetMax(); }
  int64_t GetInternalTickAverage() const { return internalTickStats_.GetAverage(); }
  int64_t GetInternalTickMax() const { return internalTickStats_.GetMax(); }

  const SyncMessageQueue& GetQueue() const { return queue_; }

 private:
  SyncMessageThread();

  void RegisterCompletionQueues();
  // Applies operation to each of the thread's completion queues that exists:
  // the disk I/O pools', the worker pool's, the DNS resolver's, in that order.
  void ForEachCompletionQueue(void (*operation)(WorkCompleter& completer, uint32_t id));
  void SecondTick();
  void LeaveLoop();

  // Walks a task list by the rule above; returns true when any call did.
  bool WalkTasks(std::vector<BaseTask*>& list, bool (*visit)(BaseTask*));
  static void ClearEntry(std::vector<BaseTask*>& list, BaseTask* task);

  // Created by the first Start and kept for the life of the process, so that
  // posters may use it without holding a reference; wake functions handed to
  // completion queues hold semaphoreOwner_ as well.
  std::shared_ptr<BinarySemaphore> semaphoreOwner_;
  std::atomic<BinarySemaphore*> semaphore_{nullptr};

  SyncMessageQueue queue_;
  std::vector<RemoveNextMtCycle*> removals_;
  std::vector<BaseTask*> tasks_;
  std::vector<BaseTask*> pollTasks_;
  // Nesting of walks (a hook may pump messages): lists are compacted only by
  // the outermost one.
  int walkDepth_ = 0;
  ThreadTimerQueue coarseTimers_;
  ThreadTimerQueue fineTimers_;

  std::shared_ptr<RunContext> runContext_;
  int32_t diskQueueId_ = -1;
  int32_t workerQueueId_ = -1;
  int32_t dnsQueueId_ = -1;

  LoadMeter load_;
  LoadMeter taskLoad_;
  DurationStats processMessageStats_{1000000};
  DurationStats internalTickStats_{10000000};
  std::atomic<bool> stopped_{false};
  // Posts between their look at the stop flag and the end of their queueing.
  std::atomic<int32_t> postsUnderWay_{0};
  std::atomic<bool> inBlockingCall_{false};
  int64_t currentSecond_ = 0;
};

// Queues a function for the core thread and wakes it; false when there is no
// instance or its stop flag is set, the function then staying with the
// caller. An empty function must not be posted. Any thread.
bool PostFunctionToMessageThread(std::function<void()>&& function);

// Runs the function at once when called on the core thread or on a thread
// that holds the core lock; otherwise posts it, and drops it when the post is
// refused. An empty function is ignored. Any thread.
void RunOnMessageThread(std::function<void()>&& function);
// Runs work on the core thread and waits for it: at once there or under the
// core lock, else posted. False when the core thread refused the post or
// stopped before running it. Any thread but one the core thread waits for.
bool RunOnMessageThreadAndWait(const std::function<void()>& work);

// True when the instance exists and the calling thread is its thread.
bool IsOnMessageThread();
// True when the instance exists and its loop has not left.
bool IsMessageThreadRunning();
