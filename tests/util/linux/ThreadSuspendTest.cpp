#include "util/linux/ThreadSuspend.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace {

std::atomic<uint64_t> spins{0};

void* Spin(void*) {
  for (;;) spins.fetch_add(1, std::memory_order_relaxed);
  return nullptr;
}

// The frozen thread is never resumed, so the check runs in a child process.
void FreezeASpinningThread() {
  pthread_t spinner;
  if (pthread_create(&spinner, nullptr, Spin, nullptr) != 0) _exit(2);
  while (spins.load() == 0) std::this_thread::yield();
  if (SuspendThreadForever(pthread_self())) _exit(3);
  if (!SuspendThreadForever(spinner)) _exit(4);
  const uint64_t frozenAt = spins.load();
  for (int i = 0; i < 100000; ++i) std::this_thread::yield();
  _exit(spins.load() == frozenAt ? 0 : 5);
}

TEST(ThreadSuspend, AFrozenThreadMakesNoFurtherProgress) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FreezeASpinningThread(), testing::ExitedWithCode(0), "");
}

std::atomic<bool> blocking{false};

void* BlockEverySignal(void*) {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  blocking.store(true);
  for (;;) pause();
  return nullptr;
}

// A thread that never takes the signal: the wait for its acknowledgement ends
// at its deadline (on the monotonic clock) with a failure.
void FailToFreezeABlockingThread() {
  pthread_t blocker;
  if (pthread_create(&blocker, nullptr, BlockEverySignal, nullptr) != 0) _exit(2);
  while (!blocking.load()) std::this_thread::yield();
  _exit(SuspendThreadForever(blocker) ? 3 : 0);
}

TEST(ThreadSuspend, AThreadThatBlocksTheSignalIsNotFrozenAndTheWaitEnds) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(FailToFreezeABlockingThread(), testing::ExitedWithCode(0), "");
}

}  // namespace
