#include "core/LoadProgress.h"

#include <algorithm>

#include "util/TimeBase.h"

namespace {

constexpr int64_t kMicrosecondsPerSecond = 1000000;

}  // namespace

LoadProgress::LoadProgress(MicrosecondsSource clock)
    : clock_(clock != nullptr ? clock : &GetMonotonicMicroseconds) {}

int64_t LoadProgress::Now() const {
  return static_cast<int64_t>(clock_());
}

void LoadProgress::AddLoadedTransfer(int64_t entries) {
  transfersLoaded.fetch_add(1);
  const int64_t loaded = entriesLoaded.fetch_add(entries) + entries;
  entriesCurrent.store(0);
  // A transfer loaded within the first microsecond must not divide by zero.
  const int64_t elapsed = std::max<int64_t>(Now() - start, 1);
  averageSpeed.store(loaded * kMicrosecondsPerSecond / elapsed);
}
