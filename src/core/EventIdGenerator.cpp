#include "core/EventIdGenerator.h"

#include <algorithm>

#include "core/CoreClock.h"
#include "logging/Log.h"

int64_t EventIdGenerator::DefaultWallClock() {
  return CachedWallClockSeconds();
}

uint64_t EventIdGenerator::GetNextEventID() {
  const uint64_t now = static_cast<uint64_t>(std::max<int64_t>(wallClock_(), 0));
  std::lock_guard<std::mutex> lock(mutex_);
  const uint64_t firstOfSecond = now << 32;
  if (firstOfSecond > last_) {
    last_ = firstOfSecond;
    return last_;
  }
  if (now < Second(last_)) {
    LogMessage(LogCategory::kCore, "GetNextEventID - time skew detected - was %t, now %t",
               static_cast<int64_t>(Second(last_)), static_cast<int64_t>(now));
  }
  // Past the last sequence number of a second the count carries into the
  // next one rather than wrapping onto an id issued before.
  return ++last_;
}

void EventIdGenerator::VerifyMaxEventID(uint64_t maxId) {
  const uint64_t now = static_cast<uint64_t>(std::max<int64_t>(wallClock_(), 0));
  std::lock_guard<std::mutex> lock(mutex_);
  if (now < Second(maxId)) {
    LogMessage(LogCategory::kCore, "VerifyMaxEventID - time skew detected - was %t, now %t",
               static_cast<int64_t>(Second(maxId)), static_cast<int64_t>(now));
  }
  // Counted as issued, so that the next id lies at least two above it.
  if (maxId != UINT64_MAX && maxId + 1 > last_) last_ = maxId + 1;
}

uint64_t EventIdGenerator::GetSavedState() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_;
}

void EventIdGenerator::LoadSavedState(uint64_t nextEventId) {
  std::lock_guard<std::mutex> lock(mutex_);
  last_ = nextEventId;
}
