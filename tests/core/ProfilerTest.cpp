#include "core/Profiler.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "SettingsFixture.h"
#include "core/CoreClock.h"
#include "core/SettingsRecords.h"
#include "util/posix/PosixThread.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Lines of a profiler file, each checked to end with CR LF.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin < text.size()) {
    const size_t end = text.find("\r\n", begin);
    EXPECT_NE(end, std::string::npos) << "a line without CR LF";
    if (end == std::string::npos) break;
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 2;
  }
  return lines;
}

bool IsDecimal(const std::string& word) {
  return !word.empty() && word.find_first_not_of("0123456789") == std::string::npos;
}

template <typename Condition>
bool WaitFor(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    sched_yield();
  }
  return true;
}

// The profiler is one per process, takes its file's path when it is made and
// never runs again once stopped. So each case runs its body in a process of
// its own (a death test's child, which re-executes this program for the one
// case), and the test program's process never makes a profiler: cases pass
// alone and together, in any order.
class ProfilerTest : public SettingsFixture {
 protected:
  // Runs body in a child process; the case fails when a check in it failed.
  void InOwnProcess(const std::function<void()>& body) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
          body();
          Profiler::Instance().Stop(thread_);
          // The child ends without unwinding: the folder its set-up made
          // goes here.
          std::error_code ignored;
          std::filesystem::remove_all(folder_.Path(), ignored);
          ReportFailures();
          _exit(testing::Test::HasFailure() ? 1 : 0);
        },
        testing::ExitedWithCode(0), "");
  }

  // The child's failed checks, on its standard error, which the parent
  // shows when the case fails.
  static void ReportFailures() {
    const testing::TestResult* result =
        testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < result->total_part_count(); ++i) {
      const testing::TestPartResult& part = result->GetTestPartResult(i);
      if (!part.failed()) continue;
      fprintf(stderr, "%s:%d: %s\n", part.file_name() != nullptr ? part.file_name() : "?",
              part.line_number(), part.message());
    }
  }

  // Ends a sample and waits until the writer has taken it.
  void TakeSample(int32_t kind, uint64_t value) {
    Profiler::EndSample(Profiler::BeginSample(kind), value);
    Profiler::Instance().Alert();
    ASSERT_TRUE(WaitFor([] { return Profiler::Instance().PendingCount() == 0; }));
  }

  PosixThread thread_;
};

TEST_F(ProfilerTest, SwitchedOffItTakesNoSamplesAndWritesNoFile) {
  InOwnProcess([this] {
    Profiler::Sample sample = Profiler::BeginSample(7);
    EXPECT_EQ(sample, nullptr);
    Profiler::EndSample(sample, 10);
    Profiler::Instance().Stop(thread_);
    struct stat info {};
    EXPECT_NE(stat(Path(Profiler::kFileName).c_str(), &info), 0);
  });
}

TEST_F(ProfilerTest, WritesATimeLineThenOneLinePerSample) {
  InOwnProcess([this] {
    folder_.Write(Profiler::kFileName, "left from an earlier run\r\n");
    CoreSettings().profiler_enabled.store(true);
    ASSERT_TRUE(Profiler::Instance().Start(thread_));
    TakeSample(7, 4096);
    TakeSample(6, 12);
    Profiler::Instance().Stop(thread_);
    EXPECT_EQ(PermissionBits(Path(Profiler::kFileName)), 0600) << "the agent's own file";

    const std::vector<std::string> lines = Lines(ReadFile(Path(Profiler::kFileName)));
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(IsDecimal(lines[0])) << lines[0];
    const std::pair<std::string, std::string> expected[] = {{"4096", "7"}, {"12", "6"}};
    for (size_t i = 0; i < 2; ++i) {
      std::istringstream words(lines[i + 1]);
      std::string start, end, value, kind, rest;
      words >> start >> end >> value >> kind >> rest;
      EXPECT_TRUE(IsDecimal(start) && IsDecimal(end)) << lines[i + 1];
      EXPECT_LE(std::stoull(start), std::stoull(end));
      EXPECT_EQ(value, expected[i].first);
      EXPECT_EQ(kind, expected[i].second);
      EXPECT_EQ(rest, "");
    }
  });
}

TEST_F(ProfilerTest, AFileOlderThanTenMinutesIsRotated) {
  InOwnProcess([this] {
    folder_.Write(Profiler::kOldFileName, "older\r\n");
    CoreSettings().profiler_enabled.store(true);
    ASSERT_TRUE(Profiler::Instance().Start(thread_));
    TakeSample(2, 1);
    EXPECT_EQ(ReadFile(Path(Profiler::kOldFileName)), "older\r\n");

    // The writer may still be finishing the first sample's batch when the
    // clock moves on, so the second sample lands on either side of the
    // rotation; the first is in the old file, the third in the new one, and
    // each is written once, in order.
    Profiler::EndSample(Profiler::BeginSample(2), 2);
    CoreClock::seconds.store(Profiler::Instance().GetCreationTime() + Profiler::kRotationSeconds +
                             1);
    Profiler::Instance().Alert();
    ASSERT_TRUE(WaitFor([this] { return ReadFile(Path(Profiler::kOldFileName)) != "older\r\n"; }));
    TakeSample(2, 3);
    Profiler::Instance().Stop(thread_);

    const std::vector<std::string> oldLines = Lines(ReadFile(Path(Profiler::kOldFileName)));
    const std::vector<std::string> newLines = Lines(ReadFile(Path(Profiler::kFileName)));
    ASSERT_GE(oldLines.size(), 2u);
    ASSERT_GE(newLines.size(), 2u);
    EXPECT_TRUE(IsDecimal(oldLines[0])) << oldLines[0];
    EXPECT_EQ(newLines[0], std::to_string(CoreClock::seconds.load()));
    // The writer writes its file through a file handle, whose writes are
    // samples of kind 7 too; the test's own are of kind 2.
    std::vector<std::string> values;
    for (const auto* lines : {&oldLines, &newLines}) {
      for (size_t i = 1; i < lines->size(); ++i) {
        std::istringstream words((*lines)[i]);
        std::string start, end, value, kind;
        words >> start >> end >> value >> kind;
        if (kind == "7") continue;
        EXPECT_EQ(kind, "2");
        values.push_back(value);
      }
    }
    EXPECT_EQ(values, (std::vector<std::string>{"1", "2", "3"}));
  });
}

TEST(ProfilerMessage, ATextThatDoesNotFitLeavesTheHeaderAlone) {
  ProfilerMessage message(5, "abc", 3);
  message.SetValue(9);
  char buffer[128];
  const size_t length = message.Format(buffer, sizeof(buffer));
  const std::string line(buffer, length);
  ASSERT_GE(line.size(), 12u);
  EXPECT_EQ(line.substr(line.size() - 12), " 0 9 5 abc\r\n");
  const size_t header = line.size() - 5;
  EXPECT_EQ(message.Format(buffer, header + 4), header);
}

}  // namespace
