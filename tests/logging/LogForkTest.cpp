#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/CoreClock.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "logging/LogClass.h"
#include "logging/LogGlobal.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"
#include "support/TextCount.h"
#include "support/WaitFor.h"

namespace {

class LogForkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(log_.Init(folder_.Path()));
    ASSERT_TRUE(OpenFileIn(log_, folder_.Path()));
    // The writer past its start before any fork: the sanitizers' allocator
    // is not fork-safe, and a child forked while a thread allocates can wait
    // on its lock forever. The threads here allocate nothing once running.
    LogTo(log_, "parent before");
    ASSERT_TRUE(WaitFor([&] { return log_.linesWritten.load() == 1; }));
  }

  std::string LogText() {
    log_.Flush();
    return ReadFileText(folder_ / "sync.log");
  }

  TempFolder folder_;
  TestLog log_;
};

TEST_F(LogForkTest, AChildWithoutWriterWritesItsLinesWhenItStops) {
  const pid_t child = fork();
  if (child == 0) {
    // More than a batch holds: nobody else would ever write them.
    for (int i = 0; i < 25000; ++i) LogTo(log_, "child line " + std::to_string(i) + ";");
    log_.Stop();
    LogTo(log_, "child after stop;");
    log_.Stop();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  ASSERT_EQ(WaitForChild(child), 0);
  LogTo(log_, "parent after");
  const std::string text = LogText();
  EXPECT_EQ(CountOf(text, "parent before"), 1u);
  EXPECT_EQ(CountOf(text, "parent after"), 1u);
  EXPECT_EQ(CountOf(text, "child line "), 25000u);
  EXPECT_EQ(CountOf(text, "child line 24999;"), 1u);
  EXPECT_EQ(CountOf(text, "child after stop;"), 1u);
  EXPECT_LT(text.find("child line 0;"), text.find("child line 24999;"));
}

TEST_F(LogForkTest, ForksWhileOtherThreadsLogNeverLeaveTheChildLocked) {
  constexpr int kThreads = 4;
  std::atomic<bool> running{true};
  std::atomic<int64_t> logged{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const std::string text = "busy " + std::to_string(t);
      while (running.load()) {
        LogTo(log_, text);
        LogAlways("busy %d", t);
        logged.fetch_add(1);
      }
    });
  }
  // Past their start and with arenas that have blocks enough, the threads
  // allocate nothing more (see SetUp).
  ASSERT_TRUE(WaitFor([&] { return logged.load() >= kThreads * 25000; }));
  for (int round = 0; round < 40; ++round) {
    const pid_t child = fork();
    if (child == 0) {
      LogTo(log_, "from child " + std::to_string(round));
      LogAlways("from child %d", round);
      log_.Stop();
      _exit(0);
    }
    EXPECT_EQ(child > 0 ? WaitForChild(child) : -1, 0) << "round " << round;
  }
  running.store(false);
  for (std::thread& thread : threads) thread.join();
  const std::string text = LogText();
  for (int round = 0; round < 40; ++round) {
    EXPECT_EQ(CountOf(text, "from child " + std::to_string(round) + "\n"), 1u) << round;
  }
}

TEST_F(LogForkTest, RedirectedStandardOutputAndErrorFollowTheLogFile) {
  const pid_t child = fork();
  if (child == 0) {
    log_.RedirectStdio();
    const char first[] = "written to stdout\n";
    const char second[] = "written to stderr\n";
    const char third[] = "after rotation\n";
    if (write(STDOUT_FILENO, first, sizeof(first) - 1) < 0) _exit(10);
    if (write(STDERR_FILENO, second, sizeof(second) - 1) < 0) _exit(11);
    // A forked child does not rotate; a new file is followed all the same.
    if (log_.RotateNow(false) != 0) _exit(12);
    if (!OpenFileIn(log_, folder_.Path(), "next.log")) _exit(13);
    if (write(STDOUT_FILENO, third, sizeof(third) - 1) < 0) _exit(14);
    _exit(0);
  }
  ASSERT_GT(child, 0);
  ASSERT_EQ(WaitForChild(child), 0);
  const std::string text = ReadFileText(folder_ / "sync.log");
  EXPECT_EQ(CountOf(text, "written to stdout\n"), 1u);
  EXPECT_EQ(CountOf(text, "written to stderr\n"), 1u);
  EXPECT_EQ(CountOf(ReadFileText(folder_ / "next.log"), "after rotation\n"), 1u);
}

// The process-wide log from start to stop, in a child so that the test
// process keeps its own log untouched.
TEST(LogGlobalFunctions, DriveTheProcessLogFromStartToStop) {
  TempFolder folder;
  const pid_t child = fork();
  if (child == 0) {
    DebugOptions::Create();
    UpdateCachedClocks();
    LogStartEarly();
    LogOptions options;
    options.mode = LogOptions::kFile;
    options.folder = folder.Path();
    options.fileName = "sync.log";
    if (!LogOpen(options)) _exit(10);
    if (LogGetFileName() != "sync.log" || !LogHasFolder()) _exit(11);
    LogHeaderValue("My PeerID", "%s", "ABCD");
    LogMessage(LogCategory::kFiles, "message %d", 1);
    AssertFailed("core/Thing.cpp", 3);
    LogWriteRaw("raw text");
    const int64_t time = LogRotateNow(false);
    LogAlways("after rotation");
    int archives = 0;
    LogEnumerateArchives([&](int64_t archiveTime, const std::string&) {
      archives += archiveTime == time ? 1 : 100;
      return true;
    });
    if (archives != 1) _exit(12);
    LogStop();
    LogAlways("after stop");
    LogFlush();
    _exit(0);
  }
  ASSERT_GT(child, 0);
  ASSERT_EQ(WaitForChild(child), 0);

  std::vector<std::string> names = ListNames(folder.Path());
  ASSERT_EQ(names.size(), 2u);
  std::string rotated;
  ASSERT_EQ(names[0], "sync.log");
  ASSERT_EQ(RunCommand("unzip -p '" + folder / names[1] + "'", &rotated), 0) << names[1];
  for (const char* text :
       {"My PeerID: ABCD\n", "message 1\n", "assert failed core/Thing.cpp:3\n", "raw text\n"}) {
    EXPECT_EQ(CountOf(rotated, text), 1u) << text;
  }
  const std::string current = ReadFileText(folder / "sync.log");
  // The new file's header carries the value stored before the rotation.
  EXPECT_EQ(current.rfind("\xEF\xBB\xBFMy PeerID: ABCD\nplatform: ", 0), 0u) << current;
  EXPECT_EQ(CountOf(current, "after rotation\n"), 1u);
  EXPECT_EQ(CountOf(current, "after stop"), 0u);
}

}  // namespace
