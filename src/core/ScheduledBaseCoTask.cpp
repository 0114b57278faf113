#include "core/ScheduledBaseCoTask.h"

#include <utility>

#include "core/CoreClock.h"
#include "core/SyncMessageThread.h"
#include "logging/Log.h"

template <class T>
ScheduledBaseCoTask<T>::ScheduledBaseCoTask(IntervalFn intervalFn, Factory factory,
                                            const char* name, uint64_t schedulerMask)
    : scheduler_(schedulerMask),
      factory_(std::move(factory)),
      intervalFn_(std::move(intervalFn)),
      name_(name) {
  SyncMessageThread::Instance().AddPollTask(this);
}

template <class T>
ScheduledBaseCoTask<T>::ScheduledBaseCoTask(Factory factory, const char* name,
                                            uint64_t schedulerMask)
    : ScheduledBaseCoTask([] { return -1; }, std::move(factory), name, schedulerMask) {}

template <class T>
ScheduledBaseCoTask<T>::~ScheduledBaseCoTask() {
  SyncMessageThread::Instance().RemovePollTask(this);
  coroutine_.reset();
}

template <class T>
void ScheduledBaseCoTask<T>::Schedule(const char* reason) {
  if (armed_) return;
  reason_ = reason != nullptr ? reason : "";
  armed_ = true;
  if (coroutine_) return;
  const int32_t interval = intervalFn_();
  if (interval < CoreClock::seconds.load() - lastRun_) {
    SyncMessageThread::Instance().Alert();
    runNow_ = true;
  }
  nextRun_ = lastRun_ + interval;
}

template <class T>
void ScheduledBaseCoTask<T>::ForceRun(const std::string& reason) {
  reason_ = reason;
  runNow_ = true;
  LogDebug(LogCategory::kNetwork, "ScheduledBaseCoTask: \"%s\" force run, reason:%s", name_,
           reason_.c_str());
  SyncMessageThread::Instance().Alert();
}

template <class T>
bool ScheduledBaseCoTask<T>::Cancel() {
  const bool wasArmed = armed_ || runNow_;
  armed_ = false;
  runNow_ = false;
  return wasArmed;
}

template <class T>
void ScheduledBaseCoTask<T>::WakeUp() {
  if (!coroutine_) return;
  coroutine_->SetSleeping(false);
  SyncMessageThread::Instance().Alert();
}

template <class T>
void ScheduledBaseCoTask<T>::Abort() {
  if (!coroutine_) return;
  LogDebug(LogCategory::kNetwork, "ScheduledBaseCoTask: \"%s\" aborted", name_);
  EndRun();
}

template <class T>
void ScheduledBaseCoTask<T>::OnTick() {
  if (armed_ && nextRun_ <= CoreClock::seconds.load() && !coroutine_) StartRun("timer");
}

template <class T>
void ScheduledBaseCoTask<T>::OnRunRequest() {
  if (runNow_ && !coroutine_) StartRun("immediately");
}

template <class T>
bool ScheduledBaseCoTask<T>::Poll() {
  if (!coroutine_ || coroutine_->IsSleeping()) return false;
  // An eager coroutine may have finished while it was being made.
  if (!coroutine_->IsDone() && coroutine_->ResumeInnermost()) return true;
  LogDebug(LogCategory::kNetwork, "ScheduledBaseCoTask: \"%s\" finished", name_);
  EndRun();
  return false;
}

template <class T>
void ScheduledBaseCoTask<T>::StartRun(const char* word) {
  armed_ = false;
  runNow_ = false;
  LogDebug(LogCategory::kNetwork, "ScheduledBaseCoTask: \"%s\" invoked: %s, reason:%s", name_, word,
           reason_.c_str());
  coroutine_.emplace(factory_(scheduler_));
}

template <class T>
void ScheduledBaseCoTask<T>::EndRun() {
  lastRun_ = CoreClock::seconds.load();
  coroutine_.reset();
  if (armed_) nextRun_ = lastRun_ + intervalFn_();
}

template class ScheduledBaseCoTask<CoTask::BaseTask<std::suspend_always>>;
template class ScheduledBaseCoTask<CoTask::BaseTask<std::suspend_never>>;
