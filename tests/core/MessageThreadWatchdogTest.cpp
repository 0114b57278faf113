#include "core/MessageThreadWatchdog.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "core/UnexpectedErrors.h"
#include "support/LogCapture.h"
#include "util/LoadMeter.h"

namespace {

constexpr const char* kVariable = "QUORVEX_SYNC_UNEXPECTED_ERRORS";

uint64_t FixedClock() {
  return 1234567;
}

void ListCategories(const char* value) {
  setenv(kVariable, value, 1);
  LogCapture quiet;
  UnexpectedErrors::Init();
}

// A "core thread" whose one busy stretch never ends.
void StallWithWatchdog() {
  ListCategories("MTLongTask");
  LoadMeter meter(FixedClock);
  std::thread core([&meter] {
    meter.EndIdle();
    MessageThreadWatchdog::Start(meter);
    for (;;) std::this_thread::yield();
  });
  core.join();
}

TEST(MessageThreadWatchdog, AStalledCoreThreadStopsTheAgent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(StallWithWatchdog(), "");
}

// The process's threads, as the kernel lists them.
size_t ThreadCount() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// The thread count once it has come down to expected, or what it still is
// after a second. A joined thread leaves /proc/self/task a moment after the
// join returns: the kernel wakes the joiner when the thread's stack is free,
// before it removes the thread from its group.
size_t ThreadCountSettlingAt(size_t expected) {
  // A loaded machine can take a while to let an ending thread go.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  size_t count = ThreadCount();
  while (count != expected && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    count = ThreadCount();
  }
  return count;
}

TEST(MessageThreadWatchdog, StartsOnlyWhenListedAndStopsOnRequest) {
  LoadMeter meter(FixedClock);  // idle: the watchdog never freezes this thread
  // ThreadSanitizer starts a helper thread of its own at the first thread
  // start; start one first, counted while it lives, so that the count below
  // is the settled one.
  std::atomic<bool> counted{false};
  std::thread first([&counted] {
    while (!counted.load()) std::this_thread::yield();
  });
  const size_t withFirst = ThreadCount();
  counted.store(true);
  first.join();
  const size_t threads = ThreadCountSettlingAt(withFirst - 1);
  ASSERT_EQ(threads, withFirst - 1);
  ListCategories("Tunnel");
  MessageThreadWatchdog::Start(meter);
  EXPECT_EQ(ThreadCount(), threads) << "not listed: no watchdog";
  MessageThreadWatchdog::Stop();  // nothing to join
  EXPECT_EQ(ThreadCount(), threads);

  ListCategories("mtlongtask");
  for (int start = 0; start < 2; ++start) {  // a stopped watchdog may start again
    SCOPED_TRACE(start);
    MessageThreadWatchdog::Start(meter);
    EXPECT_EQ(ThreadCount(), threads + 1);
    MessageThreadWatchdog::Stop();  // joined: the thread is gone
    EXPECT_EQ(ThreadCountSettlingAt(threads), threads);
  }

  ListCategories("");
  unsetenv(kVariable);
}

}  // namespace
