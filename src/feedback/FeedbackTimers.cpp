#include "feedback/FeedbackTimers.h"

#include "core/SyncMessageThread.h"

namespace {

ThreadTimerQueue* replacedQueue = nullptr;
const ThreadTimerClock* replacedClock = nullptr;

}  // namespace

ThreadTimerQueue& FeedbackTimers::Queue() {
  return replacedQueue != nullptr ? *replacedQueue
                                  : SyncMessageThread::Instance().GetCoarseTimers();
}

const ThreadTimerClock& FeedbackTimers::Clock() {
  return replacedClock != nullptr ? *replacedClock : ThreadTimerClock::System();
}

void FeedbackTimers::Replace(ThreadTimerQueue* queue, const ThreadTimerClock* clock) {
  replacedQueue = queue;
  replacedClock = clock;
}
