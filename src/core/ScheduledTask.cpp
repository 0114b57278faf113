#include "core/ScheduledTask.h"

#include <utility>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/SyncMessageThread.h"
#include "logging/Log.h"

ScheduledTask::ScheduledTask(int32_t intervalSeconds,
                             std::unique_ptr<ScheduledTaskCallbackBase> callback, const char* name)
    : ScheduledTask([intervalSeconds] { return intervalSeconds; }, std::move(callback), name) {}

ScheduledTask::ScheduledTask(IntervalFn intervalFn,
                             std::unique_ptr<ScheduledTaskCallbackBase> callback, const char* name)
    : callback_(std::move(callback)), intervalFn_(std::move(intervalFn)), name_(name) {}

void ScheduledTask::Schedule(const char* reason) {
  AssertCoreLockHeld();
  reason_ = reason != nullptr ? reason : "";
  if (armed_) return;
  const int32_t interval = intervalFn_();
  if (interval < CoreClock::seconds.load() - lastRun_) {
    SyncMessageThread::Instance().Alert();
    runNow_ = true;
  }
  armed_ = true;
  nextRun_ = lastRun_ + interval;
}

void ScheduledTask::RunNow(const std::string& reason) {
  AssertCoreLockHeld();
  reason_ = reason;
  nextRun_ = 0;
  armed_ = true;
  runNow_ = true;
  SyncMessageThread::Instance().Alert();
}

void ScheduledTask::Cancel() {
  armed_ = false;
  runNow_ = false;
  nextRun_ = 0;
}

void ScheduledTask::OnTick() {
  if (armed_ && nextRun_ <= CoreClock::seconds.load()) RunCallback("timer");
}

void ScheduledTask::OnRunRequest() {
  if (runNow_) RunCallback("immediately");
}

void ScheduledTask::RunCallback(const char* word) {
  const int64_t previousRun = lastRun_;
  armed_ = false;
  runNow_ = false;
  nextRun_ = 0;
  lastRun_ = CoreClock::seconds.load();
  if (callback_->Invoke()) {
    LogDebug(LogCategory::kNetwork, "ScheduledTask: \"%s\" invoked: %s, reason:%s", name_, word,
             reason_.c_str());
    return;
  }
  // A failed attempt does not count as a run: retried at the next second.
  lastRun_ = previousRun;
  armed_ = true;
  nextRun_ = CoreClock::seconds.load() + 1;
}
