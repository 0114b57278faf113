#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "fs/JobFifo.h"
#include "fs/Worker.h"

// The receiver of finished jobs with its numbered completion queues: the
// worker pool, the disk I/O service and the DNS resolver are WorkCompleters.
// A consuming thread registers a queue with a wake function and drains it
// regularly; the thread that finished a job's work puts it into the queue the
// job names (Complete) and calls the wake function; the drain runs the jobs'
// completion steps on the consuming thread, outside any lock.
//
// A queue completes its jobs in arrival order, except that a job may wait for
// its turn (Worker::Job::ShouldComplete) and pending jobs are first sorted,
// stably, by Worker::Job::IsOrderedBefore: ordered jobs complete in sequence.
//
// Threads: RegisterQueue, UnregisterQueue and Complete on any thread; a
// queue's drain only on its consuming thread. Queues are never removed or
// moved while the completer lives, so finding one by id takes no lock even
// while another thread registers.
class WorkCompleter : public Worker::Completer {
 public:
  static constexpr size_t kRingSize = 512;
  // New jobs a drain takes in at most; jobs waiting for their turn do not
  // take these places, so a queue never stalls behind them.
  static constexpr size_t kPendingSize = 256;

  WorkCompleter();
  // Destroys the queues (DestroyQueues). A subclass with threads stops them
  // first.
  ~WorkCompleter() override;

  // A new open queue; ids count from 0 in order of registration and are
  // never given out twice. The wake function is called on the finishing
  // thread after each job put into the queue; it must not block.
  uint32_t RegisterQueue(std::function<void()> wake);
  // Closes the queue: the jobs that arrived and were not taken in are
  // destroyed without completion, later ones are refused. Jobs already
  // pending stay until the completer goes.
  void UnregisterQueue(uint32_t id);

  // Puts the finished job into the queue its completion queue id names and
  // wakes the queue's thread. A closed or unknown queue refuses the job: the
  // pointer stays full.
  void Complete(std::unique_ptr<Worker::Job>& job) override;

  // On the queue's consuming thread: takes in up to kPendingSize arrived
  // jobs and completes every pending job whose turn has come. True when new
  // jobs were taken in. Completions that complete jobs into the same queue
  // leave them to a later drain.
  bool DrainQueue(uint32_t id);

  // Destroys, without completing them, every job of every queue, then the
  // queues.
  void DestroyQueues();

  // The queue of jobs queued without naming one; -1 (none) until an owner
  // makes one of its queues the default.
  void SetDefaultCompletionQueue(int32_t id) { defaultQueue_.store(id); }
  int32_t GetDefaultCompletionQueue() const { return defaultQueue_.load(); }

  // The jobs of a queue now: arrived in the ring, arrived in the overflow
  // queue, and pending on the consuming thread (read on that thread).
  struct Counts {
    size_t ring = 0;
    size_t overflow = 0;
    size_t pending = 0;
  };
  Counts GetCounts(uint32_t id);

 private:
  using JobPtr = std::unique_ptr<Worker::Job>;

  struct CompletionQueue {
    CompletionQueue(uint32_t queueId, std::function<void()> wakeFunction)
        : id(queueId), wake(std::move(wakeFunction)) {
      pending.reserve(kPendingSize);
    }
    const uint32_t id;
    // Set once at registration; called outside the mutex.
    const std::function<void()> wake;
    std::mutex mutex;
    bool closed = false;                 // under mutex
    JobFifo<JobPtr, kRingSize> arrived;  // under mutex
    std::atomic<uint64_t> overflowHits{0};
    // The consuming thread's only.
    std::vector<JobPtr> pending;
  };

  // A table of queue pointers by id. When it is full a larger copy replaces
  // it; the old copies stay until the completer goes, so a look-up that
  // loaded one reads valid memory.
  struct Table {
    explicit Table(size_t size) : capacity(size), slots(new CompletionQueue*[size]()) {}
    const size_t capacity;
    std::unique_ptr<CompletionQueue*[]> slots;
  };

  CompletionQueue* Find(uint32_t id) const;
  static void SortPending(std::vector<JobPtr>& pending);
  static void CompleteReady(std::vector<JobPtr>& pending);

  std::mutex mutex_;  // serialises registrations and DestroyQueues
  std::vector<std::unique_ptr<CompletionQueue>> queues_;
  std::vector<std::unique_ptr<Table>> tables_;
  std::atomic<Table*> table_{nullptr};
  std::atomic<uint32_t> count_{0};
  std::atomic<int32_t> defaultQueue_{-1};
};
