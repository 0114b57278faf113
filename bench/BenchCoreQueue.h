#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "net/DataPipeMessageThread.h"

// The core thread's queue of a benchmark, run by the benchmark's own thread:
// sockets post their deliveries here, RunAll runs them.
class BenchCoreQueue : public DataPipeMessageThreadConfig {
 public:
  bool PostFunction(std::function<void()>&& function) override {
    std::lock_guard<std::mutex> hold(lock_);
    queue_.push_back(std::move(function));
    return true;
  }
  bool IsRunning() override { return true; }
  bool IsOwnThread() override { return std::this_thread::get_id() == owner_; }
  // Runs what is queued, including what the functions queue; false when
  // nothing was.
  bool RunAll() {
    bool ran = false;
    for (;;) {
      std::function<void()> function;
      {
        std::lock_guard<std::mutex> hold(lock_);
        if (queue_.empty()) return ran;
        function = std::move(queue_.front());
        queue_.pop_front();
      }
      function();
      ran = true;
    }
  }

 private:
  std::mutex lock_;
  std::deque<std::function<void()>> queue_;
  const std::thread::id owner_ = std::this_thread::get_id();
};
