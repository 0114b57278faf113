#include "util/linux/ThreadSuspend.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::atomic<uint64_t> spins{0};
std::atomic<pid_t> spinnerId{0};

void* Spin(void*) {
  spinnerId.store(static_cast<pid_t>(syscall(SYS_gettid)));
  for (;;) spins.fetch_add(1, std::memory_order_relaxed);
  return nullptr;
}

// The system call the thread waits in, or -1 while it runs (its first field
// in /proc, "running" when it is on a processor).
long SystemCallOf(pid_t thread) {
  std::ifstream file("/proc/self/task/" + std::to_string(thread) + "/syscall");
  std::string first;
  if (!(file >> first) || first == "running") return -1;
  return strtol(first.c_str(), nullptr, 10);
}

// The frozen thread is never resumed, so the check runs in a child process.
// Frozen is a state: the thread sits in the handler's sigsuspend, and its
// count stands still while the checker sleeps. (A hundred thousand yields
// stood for the wait before: beside busy loops each yield gave them a
// time slice, and the wait took minutes.)
void FreezeASpinningThread() {
  pthread_t spinner;
  if (pthread_create(&spinner, nullptr, Spin, nullptr) != 0) _exit(2);
  while (spins.load() == 0) std::this_thread::yield();
  if (SuspendThreadForever(pthread_self())) _exit(3);
  if (!SuspendThreadForever(spinner)) _exit(4);
  // Past its acknowledgement the handler has yet to reach the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (SystemCallOf(spinnerId.load()) != SYS_rt_sigsuspend) {
    if (std::chrono::steady_clock::now() > deadline) _exit(6);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const uint64_t frozenAt = spins.load();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  _exit(spins.load() == frozenAt && SystemCallOf(spinnerId.load()) == SYS_rt_sigsuspend ? 0 : 5);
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
