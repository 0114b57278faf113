#include "util/ThreadHelpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "support/LogCapture.h"
#include "util/AsyncMessage.h"

namespace {

struct Handoff {
  std::mutex mutex;
  std::condition_variable changed;
  bool ran = false;
  pthread_t self{};
};

void* RecordRun(void* argument) {
  Handoff* handoff = static_cast<Handoff*>(argument);
  std::lock_guard<std::mutex> lock(handoff->mutex);
  handoff->self = pthread_self();
  handoff->ran = true;
  handoff->changed.notify_all();
  return nullptr;
}

TEST(StartDetachedThread, RunsTheBodyAndReportsItsId) {
  Handoff handoff;
  pthread_t id{};
  ASSERT_TRUE(StartDetachedThread(RecordRun, &handoff, &id));
  std::unique_lock<std::mutex> lock(handoff.mutex);
  ASSERT_TRUE(
      handoff.changed.wait_for(lock, std::chrono::seconds(30), [&] { return handoff.ran; }));
  EXPECT_TRUE(pthread_equal(handoff.self, id));
}

TEST(SeedCRandom, SeedsFromTheKernel) {
  // Two seedings giving the same first value twice in a row would mean a
  // constant seed; the odds for random seeds are negligible.
  SeedCRandom();
  const int first = rand();
  SeedCRandom();
  const int second = rand();
  SeedCRandom();
  const int third = rand();
  EXPECT_FALSE(first == second && second == third);
  EXPECT_TRUE(ReturnTrue());
  PlatformHook();
}

TEST(ShowMessageAsync, RefusesEmptyPartsAndLogsTheMessage) {
  LogCapture capture;
  EXPECT_FALSE(ShowMessageAsync("", "text"));
  EXPECT_FALSE(ShowMessageAsync("title", ""));
  EXPECT_FALSE(ShowMessageAsync(nullptr, "text"));
  EXPECT_FALSE(ShowMessageAsync("title", nullptr));
  ASSERT_TRUE(ShowMessageAsync("Title", "the text"));
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!capture.Contains("Title: the text") && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(capture.Contains("Title: the text"));
}

}  // namespace
