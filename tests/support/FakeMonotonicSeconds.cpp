#include "support/FakeMonotonicSeconds.h"

#include <atomic>

#include "core/CoreClock.h"
#include "util/TimeBase.h"

namespace {

std::atomic<int64_t> fakeSeconds{0};

int64_t ReadFakeSeconds() {
  return fakeSeconds.load();
}

}  // namespace

FakeMonotonicSeconds::FakeMonotonicSeconds(int64_t start) {
  CoreClock::Update();
  fakeSeconds.store(start);
  CoreClock::seconds.store(start);
  SetMonotonicSecondsSource(&ReadFakeSeconds);
}

FakeMonotonicSeconds::~FakeMonotonicSeconds() {
  SetMonotonicSecondsSource(nullptr);
  CoreClock::Update();
}

void FakeMonotonicSeconds::Advance(int64_t seconds) {
  fakeSeconds += seconds;
  CoreClock::seconds.store(fakeSeconds.load());
}

int64_t FakeMonotonicSeconds::Now() const {
  return fakeSeconds.load();
}
