#include "util/AlertableThread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <semaphore>

#include "core/CoreClock.h"
#include "util/posix/PosixThread.h"

namespace {

using std::chrono::milliseconds;

constexpr auto kDeadline = std::chrono::seconds(30);
// Long enough that a wait of the body never ends by its time limit in a test.
constexpr milliseconds kNoTimeout = std::chrono::hours(1);

// A service thread made as the agent's are: a posted flag, set by
// compare-and-set, in front of a binary semaphore, and a body that waits on
// it with a time limit. After each wake-up the body may be held busy by the
// test.
class ServiceThread : public AlertableThread {
 public:
  explicit ServiceThread(milliseconds waitLimit) : waitLimit_(waitLimit) {}

  void Alert() override {
    alerts_.fetch_add(1);
    int expected = 0;
    if (posted_.compare_exchange_strong(expected, 1)) {
      posts_.fetch_add(1);
      wake_.release();
    }
  }

  void Run() override {
    while (!IsStopping()) {
      SetWaiting(true);
      const bool woken = wake_.try_acquire_for(waitLimit_);
      if (woken) posted_.store(0);
      std::unique_lock<std::mutex> lock(mutex_);
      waiting_ = false;
      ++(woken ? wakes_ : timeouts_);
      changed_.notify_all();
      if (woken) {
        busy_ = holdWhenWoken_;
        changed_.wait(lock, [this] { return !holdWhenWoken_; });
        busy_ = false;
      }
    }
  }

  // Waits until the body's state satisfies the condition; false after the
  // deadline.
  bool WaitFor(const std::function<bool()>& condition) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kDeadline, condition);
  }
  void HoldWhenWoken(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    holdWhenWoken_ = hold;
    changed_.notify_all();
  }

  int Wakes() const { return wakes_; }
  // Set past the body's last look at the stop flag: an alert from now on is
  // taken by this wait.
  bool Waiting() const { return waiting_; }
  int Timeouts() const { return timeouts_; }
  bool Busy() const { return busy_; }
  int Alerts() const { return alerts_.load(); }
  int Posts() const { return posts_.load(); }

 private:
  void SetWaiting(bool waiting) {
    std::lock_guard<std::mutex> lock(mutex_);
    waiting_ = waiting;
    changed_.notify_all();
  }

  const milliseconds waitLimit_;
  std::atomic<int> posted_{0};
  std::binary_semaphore wake_{0};
  std::atomic<int> alerts_{0};
  std::atomic<int> posts_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  int wakes_ = 0;
  int timeouts_ = 0;
  bool holdWhenWoken_ = false;
  bool busy_ = false;
  bool waiting_ = false;
};

TEST(AlertableThread, StopOfAThreadNeverStartedDoesNothing) {
  PosixThread handle;
  ServiceThread service(kNoTimeout);
  EXPECT_EQ(service.Stop(handle), 0);
  EXPECT_EQ(service.Alerts(), 0);
  EXPECT_FALSE(service.IsStopping());
  EXPECT_EQ(service.GetThreadId(), pthread_t{0});
}

TEST(AlertableThread, AlertWakesTheBodyAndStopEndsItOnce) {
  PosixThread handle;
  ServiceThread service(kNoTimeout);
  ASSERT_TRUE(service.Start(handle, CpuMask{}));
  EXPECT_TRUE(pthread_equal(service.GetThreadId(), handle.GetId()));

  service.Alert();
  ASSERT_TRUE(service.WaitFor([&] { return service.Wakes() == 1 && service.Waiting(); }));

  // The body waits without a time limit that matters here: only the stop's
  // alert can end it.
  EXPECT_EQ(service.Stop(handle), 0);
  EXPECT_TRUE(service.IsStopping());
  EXPECT_FALSE(handle.IsRunning());
  EXPECT_EQ(service.Wakes(), 2);
  EXPECT_EQ(service.Timeouts(), 0);
  EXPECT_EQ(service.Stop(handle), 0);
  EXPECT_EQ(service.Alerts(), 2) << "a second stop must not alert again";
}

TEST(AlertableThread, TimedWaitsEndWithoutAnAlert) {
  PosixThread handle;
  ServiceThread service(milliseconds(1));
  ASSERT_TRUE(service.Start(handle, CpuMask{}));
  EXPECT_TRUE(service.WaitFor([&] { return service.Timeouts() >= 3; }));
  EXPECT_EQ(service.Stop(handle), 0);
  EXPECT_EQ(service.Alerts(), 1);
}

TEST(AlertableThread, AlertsWhileBusyLeaveOneWakeUp) {
  PosixThread handle;
  ServiceThread service(kNoTimeout);
  service.HoldWhenWoken(true);
  ASSERT_TRUE(service.Start(handle, CpuMask{}));
  service.Alert();
  ASSERT_TRUE(service.WaitFor([&] { return service.Busy(); }));

  service.Alert();
  service.Alert();
  service.Alert();
  EXPECT_EQ(service.Posts(), 2) << "alerts before the body ran again posted more than once";

  service.HoldWhenWoken(false);
  ASSERT_TRUE(service.WaitFor([&] { return service.Wakes() == 2 && service.Waiting(); }));
  EXPECT_EQ(service.Stop(handle), 0);
  EXPECT_EQ(service.Wakes(), 3);  // the pending wake-up, then the stop's
  EXPECT_EQ(service.Posts(), 3);
}

// Keeps the default body, which returns at once.
class IdleThread : public AlertableThread {
 public:
  void Alert() override { alerts_.fetch_add(1); }
  int Alerts() const { return alerts_.load(); }

 private:
  std::atomic<int> alerts_{0};
};

TEST(AlertableThread, DefaultBodyReturnsAndStopStillJoinsIt) {
  const int64_t savedSeconds = CoreClock::seconds.load();
  CoreClock::seconds.store(4242);
  IdleThread idle;
  CoreClock::seconds.store(savedSeconds);
  EXPECT_EQ(idle.GetCreationTime(), 4242);

  PosixThread handle;
  ASSERT_TRUE(idle.Start(handle, CpuMask{}));
  EXPECT_EQ(idle.Stop(handle), 0);
  EXPECT_EQ(idle.Alerts(), 1);
  EXPECT_EQ(handle.GetId(), pthread_t{0}) << "the thread was not joined";
  EXPECT_EQ(idle.Stop(handle), 0);
  EXPECT_EQ(idle.Alerts(), 1);
}

}  // namespace
