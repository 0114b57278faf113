#include "util/ThreadTimerQueue.h"

#include <iterator>

namespace {

constexpr int64_t kTimerMsPerSecond = 1000;

}  // namespace

ThreadTimerQueue::ThreadTimerQueue(const ThreadTimerClock& clock) : clock_(clock) {}

bool ThreadTimerQueue::RunFine() {
  const int64_t now = clock_.MonotonicMs();
  if (now - lastRun_ < kFineRunIntervalMs) return false;
  Run(now);
  return true;
}

bool ThreadTimerQueue::RunCoarse() {
  const int64_t now = clock_.CoreSecond() * kTimerMsPerSecond;
  if (now == lastRun_) return false;
  Run(now);
  return true;
}

void ThreadTimerQueue::Run(int64_t now) {
  lastRun_ = now;
  // Callbacks may add timers: those go to the emptied member list and are
  // appended after the entries of this run.
  std::vector<std::weak_ptr<ThreadTimer>> running = std::exchange(timers_, {});
  size_t kept = 0;
  for (size_t i = 0; i < running.size(); ++i) {
    // The strong reference keeps the timer alive through its own callback,
    // even when the callback drops the creator's reference.
    const std::shared_ptr<ThreadTimer> timer = running[i].lock();
    if (timer == nullptr) continue;
    if (kept != i) running[kept] = std::move(running[i]);
    ++kept;
    timer->FireIfDue(now);
  }
  running.resize(kept);
  running.insert(running.end(), std::make_move_iterator(timers_.begin()),
                 std::make_move_iterator(timers_.end()));
  timers_ = std::move(running);
}
