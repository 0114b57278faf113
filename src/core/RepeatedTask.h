#pragma once

#include <cstdint>
#include <functional>
#include <utility>

#include "core/BaseTask.h"

// A one-shot task of the core thread: when armed and due (monotonic core
// seconds), it disarms itself and calls its function. Polled once per core
// second; unregisters when destroyed.
//
// Threads: core thread, under the core lock.
template <class Signature>
class Timer;

template <>
class Timer<void()> : public BaseTask {
 public:
  explicit Timer(std::function<void()> function) : function_(std::move(function)) {}

  void Arm(int64_t dueTime) {
    dueTime_ = dueTime;
    armed_ = true;
  }
  void Disarm() { armed_ = false; }
  bool IsArmed() const { return armed_; }
  int64_t GetDueTime() const { return dueTime_; }

  void OnTick() override;
  void OnRunRequest() override {}

 protected:
  std::function<void()> function_;
  int64_t dueTime_ = 0;
  bool armed_ = false;
};

// Calls its function whenever it is polled at or after its due time, and
// then moves the due time one period on from now; the armed flag is not
// consulted.
template <class Signature>
class RepeatedTask;

template <>
class RepeatedTask<void()> : public Timer<void()> {
 public:
  // First due one period from now.
  RepeatedTask(std::function<void()> function, int64_t periodSeconds);

  int64_t GetPeriod() const { return period_; }

  void OnTick() override;

 private:
  int64_t period_;
};
