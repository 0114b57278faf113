#include "core/MessageThreadWatchdog.h"

#include <gtest/gtest.h>

#include <atomic>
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

TEST(MessageThreadWatchdog, StartsOnlyWhenListedAndStopsOnRequest) {
  LoadMeter meter(FixedClock);  // idle: the watchdog never freezes this thread
  // ThreadSanitizer starts a helper thread of its own at the first thread
  // start; start one first so that the count below is the settled one.
  std::thread([] {}).join();
  const size_t threads = ThreadCount();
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
    MessageThreadWatchdog::Stop();  // joined: the thread is gone on return
    EXPECT_EQ(ThreadCount(), threads);
  }

  ListCategories("");
  unsetenv(kVariable);
}

}  // namespace
