#include "util/ExclusiveSpinGuard.h"

#include <sched.h>

void SharedSpinFlags::EnterShared() {
  for (;;) {
    while (exclusive_.load() != 0) sched_yield();
    users_.fetch_add(1);
    if (exclusive_.load() == 0) return;
    // A writer came between the test and the registration: let it go first.
    users_.fetch_sub(1);
  }
}

ExclusiveSpinGuard::ExclusiveSpinGuard(SharedSpinFlags* counters) : counters_(counters) {
  if (counters_ == nullptr) return;
  for (int32_t expected = 0; !counters_->exclusive_.compare_exchange_strong(expected, 1);
       expected = 0) {
    sched_yield();
  }
  while (counters_->users_.load() > 1) sched_yield();
}

ExclusiveSpinGuard& ExclusiveSpinGuard::operator=(ExclusiveSpinGuard&& other) noexcept {
  if (this != &other) {
    Release();
    counters_ = other.counters_;
    other.counters_ = nullptr;
  }
  return *this;
}

void ExclusiveSpinGuard::Release() {
  if (counters_ == nullptr) return;
  counters_->exclusive_.store(0);
  counters_ = nullptr;
}
