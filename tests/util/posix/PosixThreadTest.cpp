#include "util/posix/PosixThread.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "logging/DebugOptions.h"
#include "logging/LogGlobal.h"
#include "support/LogCapture.h"
#include "support/SystemCallFilter.h"

namespace {

struct StartRecord {
  pthread_t* outId = nullptr;
  pthread_t seenOutId = 0;
  pthread_t self = 0;
  int* counter = nullptr;
};

void* RecordStart(void* argument) {
  StartRecord* record = static_cast<StartRecord*>(argument);
  record->seenOutId = *record->outId;
  record->self = pthread_self();
  return record;
}

TEST(PosixThread, StartRawStoresTheIdBeforeTheBodyRuns) {
  PosixThread thread;
  pthread_t outId = 0;
  StartRecord record;
  record.outId = &outId;
  EXPECT_TRUE(thread.StartRaw(RecordStart, &record, &outId, CpuMask{}));
  const pthread_t id = thread.GetId();
  EXPECT_NE(id, pthread_t{0});
  EXPECT_EQ(outId, id);
  EXPECT_TRUE(thread.IsRunning());

  EXPECT_EQ(thread.Join(), 0);
  EXPECT_TRUE(pthread_equal(record.self, id));
  EXPECT_TRUE(pthread_equal(record.seenOutId, id));
  EXPECT_EQ(thread.GetId(), pthread_t{0});
  EXPECT_FALSE(thread.IsRunning());
}

TEST(PosixThread, StartRunsTheFunctionOnceAndCanStartAgainAfterJoin) {
  LogCapture capture;
  PosixThread thread;
  int runs = 0;
  for (int round = 0; round < 2; ++round) {
    std::function<void()> function = [&runs] { ++runs; };
    EXPECT_TRUE(thread.Start(std::move(function), nullptr, CpuMask{}));
    EXPECT_EQ(thread.Join(), 0);
  }
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(capture.Count(), 0u);
}

TEST(PosixThread, JoinWakesTheThreadThroughTheStopNotifierFirst) {
  PosixThread thread;
  std::mutex mutex;
  std::condition_variable wake;
  bool stop = false;
  thread.SetStopNotifier([&] {
    std::lock_guard<std::mutex> lock(mutex);
    stop = true;
    wake.notify_all();
  });
  thread.Start(
      [&] {
        std::unique_lock<std::mutex> lock(mutex);
        wake.wait(lock, [&] { return stop; });
      },
      nullptr, CpuMask{});
  EXPECT_EQ(thread.Join(), 0);
  EXPECT_TRUE(stop);
}

TEST(PosixThread, JoinWithoutAStartedThreadReturnsThePreviousRunningFlag) {
  int notified = 0;
  PosixThread thread;
  thread.SetStopNotifier([&notified] { ++notified; });
  EXPECT_EQ(thread.Join(), 0);
  EXPECT_EQ(notified, 1);

  thread.Start([] {}, nullptr, CpuMask{});
  EXPECT_EQ(thread.Join(), 0);
  EXPECT_EQ(thread.Join(), 0);  // already joined: nothing to join
  EXPECT_EQ(notified, 3);
}

TEST(PosixThread, StartingARunningHandleIsReportedAndGoesOn) {
  LogCapture capture;
  PosixThread thread;
  pthread_t first = 0;
  pthread_t second = 0;
  thread.Start([] {}, &first, CpuMask{});
  thread.Start([] {}, &second, CpuMask{});

  const std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 3u);  // running, started, id
  for (const std::string& line : lines) {
    EXPECT_EQ(line.rfind("assert failed ", 0), 0u) << line;
    EXPECT_NE(line.find("PosixThread.cpp:"), std::string::npos) << line;
  }
  EXPECT_TRUE(pthread_equal(thread.GetId(), second));
  EXPECT_EQ(thread.Join(), 0);
  EXPECT_EQ(pthread_join(first, nullptr), 0);  // the handle no longer tracks it
}

int destroyHookCalls = 0;
void CountDestroyHook(PosixThread*) {
  ++destroyHookCalls;
}

TEST(PosixThread, DestroyingAStartedHandleCallsItsHookOnce) {
  destroyHookCalls = 0;
  pthread_t id = 0;
  {
    PosixThread thread(CountDestroyHook);
    thread.Start([] {}, &id, CpuMask{});
  }
  EXPECT_EQ(destroyHookCalls, 1);
  EXPECT_EQ(pthread_join(id, nullptr), 0);
  {
    PosixThread thread(CountDestroyHook);
    thread.Start([] {}, nullptr, CpuMask{});
    thread.Join();
  }
  EXPECT_EQ(destroyHookCalls, 1);
}

TEST(SetThreadName, NamesTheCallingThread) {
  for (const char* name : {"mt", "dw 0a1b:serv:ff" /* 15 characters */}) {
    char seen[16] = {};
    PosixThread thread;
    thread.Start(
        [&] {
          SetThreadName(name);
          pthread_getname_np(pthread_self(), seen, sizeof(seen));
        },
        nullptr, CpuMask{});
    thread.Join();
    EXPECT_STREQ(seen, name);
  }
}

TEST(SetThreadNameDeathTest, ALongerNameIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        LogStartEarly();
        DebugOptions::Create();
        SetThreadName("sixteen chars ab");
      },
      "assert failed .*PosixThread.cpp");
}

// A thread the system refuses (a task limit) fails its start with the
// system's error: the body never runs, the handle is as it was and the
// process goes on. In a child of its own, where the refusal is set.
void StartRefused() {
  LogStartEarly();
  DebugOptions::Create();
  if (!RefuseSystemCalls({{SYS_clone3, EAGAIN}, {SYS_clone, EAGAIN}})) _exit(2);
  bool ran = false;
  PosixThread thread;
  pthread_t id = 0;
  if (thread.Start([&ran] { ran = true; }, &id, CpuMask{})) _exit(3);
  if (errno != EAGAIN) _exit(4);
  if (ran || id != 0 || thread.Join() != 0) _exit(5);
  _exit(0);
}

TEST(PosixThreadDeathTest, AThreadTheSystemRefusesFailsItsStartAndNothingElse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(StartRefused(), testing::ExitedWithCode(0), "");
}

}  // namespace
