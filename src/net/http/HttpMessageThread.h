#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "util/ThreadTimerQueue.h"

class BinarySemaphore;
class RunContext;

// The HTTP client pool's own thread: it runs posted tasks in posting order,
// in batches (one lock and one swap a pass), fires its fine timers and
// drains the worker completion queue it registered, waking on its semaphore
// or at the latest every kWakeMs of the monotonic clock.
//
// Threads: Post and IsRunning from any thread; Stop from another thread
// than this one; the timer queue and the tasks on this thread alone.
class HttpMessageThread {
 public:
  static constexpr int64_t kWakeMs = 100;

  explicit HttpMessageThread(std::shared_ptr<RunContext> context);
  // Requires Stop: a thread still joinable ends the process.
  ~HttpMessageThread();
  HttpMessageThread(const HttpMessageThread&) = delete;
  HttpMessageThread& operator=(const HttpMessageThread&) = delete;

  // Queues task for the thread; false, the task left with the caller, once
  // the thread is stopping.
  bool Post(std::function<void()>&& task);
  // Every task posted before runs, then the thread ends and is joined.
  void Stop();
  bool IsRunning() const { return running_.load(); }
  bool IsOnThread() const { return std::this_thread::get_id() == thread_.get_id(); }
  // This thread only.
  ThreadTimerQueue& Timers() { return timers_; }
  // The worker completion queue the thread drains; valid once a task ran.
  uint32_t CompletionQueue() const { return completionQueue_; }

 private:
  void ThreadLoop();

  std::shared_ptr<RunContext> context_;
  std::shared_ptr<BinarySemaphore> wake_;
  std::atomic<bool> running_{true};
  // Set, under the task lock, once Stop has queued the stop task: later
  // posts are refused.
  bool stopping_ = false;
  ThreadTimerQueue timers_;
  std::mutex taskLock_;
  std::vector<std::function<void()>> tasks_;
  uint32_t completionQueue_ = 0;
  std::thread thread_;
};
