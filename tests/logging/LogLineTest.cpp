#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logging/Log.h"
#include "logging/LogClass.h"
#include "logging/LogLineArena.h"
#include "support/LogCapture.h"
#include "support/TestLog.h"

namespace {

std::vector<std::string> KeptLines(LogClass& log) {
  std::vector<std::string> lines;
  log.EnumerateLines(
      [](void* context, const char* text) {
        if (text != nullptr) static_cast<std::vector<std::string>*>(context)->push_back(text);
        return true;
      },
      &lines);
  return lines;
}

// Runs body on a thread of its own, so that it starts with an empty arena.
template <typename Body>
void OnFreshThread(Body body) {
  std::thread thread(body);
  thread.join();
}

TEST(LogLine, CommittedLinesLieBackToBackInTheThreadsBlock) {
  TestLog log;
  OnFreshThread([&] {
    LogLine first = log.AllocLine();
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.capacity, LogClass::kLineBufferSize - LogClass::kPrefixLength);
    const uint8_t* start = first.span.data();
    EXPECT_EQ(reinterpret_cast<uint8_t*>(first.text), start + LogClass::kPrefixLength);
    memcpy(first.text, "abc", 3);
    log.CommitLine(first, 3);
    EXPECT_TRUE(first.empty());

    LogLine second = log.AllocLine();
    EXPECT_EQ(second.span.data(), start + LogClass::kPrefixLength + 3 + 1);
    log.CommitLine(second, 0);
  });
  const std::vector<std::string> lines = KeptLines(log);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(HasLogTimePrefix(lines[0])) << lines[0];
  EXPECT_EQ(lines[0].substr(LogClass::kPrefixLength), "abc");
  // An empty message is exactly the prefix.
  EXPECT_EQ(lines[1].size(), LogClass::kPrefixLength);
  EXPECT_TRUE(HasLogTimePrefix(lines[1]));
}

struct LongLineCase {
  size_t length;
  // Capacity of the line's memory once queued, from its text on.
  uint64_t capacity;
  // True when the line has an arena block all to itself.
  bool ownBlock;
};

class LongLineTest : public ::testing::TestWithParam<LongLineCase> {};

TEST_P(LongLineTest, GetsMemoryOfExactlyItsLengthPlusThePrefixAndNul) {
  const LongLineCase& c = GetParam();
  TestLog log;
  std::mutex mutex;
  std::vector<std::pair<uint64_t, uint64_t>> seen;  // capacity, block capacity
  log.onLineWritten = [&](const LogLine& line) {
    std::lock_guard<std::mutex> lock(mutex);
    seen.emplace_back(line.capacity, line.span.block()->capacity());
  };
  ASSERT_TRUE(log.Init(""));
  const std::string text(c.length, 'x');
  OnFreshThread([&] { LogTo(log, text); });
  log.Flush();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].first, c.capacity);
  if (c.ownBlock) {
    EXPECT_EQ(seen[0].second, c.length + LogClass::kPrefixLength + 1);
  } else {
    EXPECT_EQ(seen[0].second, LogLineArena::kBlockSize);
  }
  const std::vector<std::string> lines = KeptLines(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(LogClass::kPrefixLength), text);
}

INSTANTIATE_TEST_SUITE_P(Lengths, LongLineTest,
                         ::testing::Values(
                             // Fits the line buffer, which keeps its 1024 bytes.
                             LongLineCase{997, LogClass::kLineBufferSize, false},
                             LongLineCase{998, 998 + LogClass::kPrefixLength + 1, false},
                             // length + 27 is exactly one block.
                             LongLineCase{16357, 16357 + LogClass::kPrefixLength + 1, false},
                             LongLineCase{16358, 16358 + LogClass::kPrefixLength + 1, true},
                             LongLineCase{100000, 100000 + LogClass::kPrefixLength + 1, true}));

TEST(LogLine, LogCallsKeepLongLinesWholeAndStopAtANulByte) {
  LogCapture capture(0xFFFFFFFFu);
  const std::string big(20000, 'y');
  LogAlways("%s!", big.c_str());
  LogDebugText(LogCategory::kNetwork, std::string("before\0after", 12));
  LogDebugText(LogCategory::kNetwork, std::string());
  LogLineProducer producer = [](char* buffer, size_t size) {
    memset(buffer, 'z', size);
    // Claims more than the buffer holds and leaves no NUL.
    return std::pair<const char*, size_t>(buffer + 10, size * 2);
  };
  LogDebugProducer(LogCategory::kNetwork, producer);
  const std::vector<std::string> lines = capture.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], big + "!");
  EXPECT_EQ(lines[1], "before");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], std::string(LogClass::kLineBufferSize - LogClass::kPrefixLength - 11, 'z'));
}

TEST(LogLine, InitTwiceFailsAndAStoppedLogKeepsLinesOnlyInMemory) {
  TestLog log;
  ASSERT_TRUE(log.Init(""));
  EXPECT_FALSE(log.Init(""));
  LogTo(log, "before stop");
  log.Stop();
  EXPECT_TRUE(log.IsStopped());
  const uint64_t written = log.linesWritten.load();
  EXPECT_EQ(written, 1u);
  LogTo(log, "after stop");
  log.Flush();
  EXPECT_EQ(log.linesWritten.load(), written);
  EXPECT_EQ(KeptLines(log).size(), 2u);
  // A stopped log starts again.
  ASSERT_TRUE(log.Init(""));
  LogTo(log, "restarted");
  log.Flush();
  EXPECT_EQ(log.linesWritten.load(), written + 1);
}

TEST(LogLineArena, AThreadEndingWithLinesKeptIsRetiredUntilALaterExit) {
  TestLog log;
  OnFreshThread([&] {
    for (int i = 0; i < 3; ++i) LogTo(log, "kept " + std::to_string(i));
  });
  const size_t afterFirst = LogLineArena::RetiredCount();
  EXPECT_GE(afterFirst, 1u);
  log.ClearLines();
  // This thread retires in turn; its exit frees the first arena, whose lines
  // are gone.
  OnFreshThread([&] { LogTo(log, "second"); });
  EXPECT_LE(LogLineArena::RetiredCount(), afterFirst);
  log.ClearLines();
  // A thread whose lines were all released leaves nothing behind.
  const size_t before = LogLineArena::RetiredCount();
  OnFreshThread([&] {
    LogLine line = log.AllocLine();
    ASSERT_FALSE(line.empty());
  });
  EXPECT_LE(LogLineArena::RetiredCount(), before);
}

}  // namespace
