#pragma once

#include "util/ThreadTimerClock.h"
#include "util/ThreadTimerQueue.h"

// Where the feedback code arms its coarse timers (the senders' 10-second
// retries, the logs report's pings): the core message thread's queue and the
// system clocks, unless a test puts a queue and a clock of its own in their
// place. Core thread.
class FeedbackTimers {
 public:
  static ThreadTimerQueue& Queue();
  static const ThreadTimerClock& Clock();
  // Both or neither (null restores the core thread's).
  static void Replace(ThreadTimerQueue* queue, const ThreadTimerClock* clock);
};
