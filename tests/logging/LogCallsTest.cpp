#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "logging/LogClass.h"
#include "logging/LogGlobal.h"
#include "support/LogCapture.h"
#include "util/FormatArgs.h"

namespace {

struct MaskCase {
  uint32_t logMask;
  bool standard;  // LogMessage, else LogDebug
  uint32_t callMask;
  bool written;
};

class LogMaskTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(LogMaskTest, WritesExactlyWhenTheMaskTestPasses) {
  const MaskCase& c = GetParam();
  LogCapture capture(c.logMask);
  if (c.standard) {
    LogMessage(c.callMask, "line %d", 1);
  } else {
    LogDebug(c.callMask, "line %d", 1);
  }
  EXPECT_EQ(capture.Count(), c.written ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Masks, LogMaskTest,
    ::testing::Values(MaskCase{0x80000000u, true, 0x2, true},
                      MaskCase{0x80000000u, false, 0x2, false},
                      MaskCase{0x80000000u, false, 0, true},
                      MaskCase{0x80000000u, false, 0x80000000u, true},
                      MaskCase{0x1, true, 0x1, true}, MaskCase{0x1, false, 0x1, true},
                      MaskCase{0x1, true, 0x8000, false}, MaskCase{0x1, false, 0x20000001u, false},
                      MaskCase{0, true, 0x1, false}, MaskCase{0, true, 0, true},
                      MaskCase{0xFFFFFFFFu, false, 0x80000010u, true},
                      MaskCase{0x7FFFFFFFu, false, 0x80000010u, false}));

TEST(LogCalls, LinesCarryTheTimePrefix) {
  LogCapture capture;
  LogAlways("hello %s", "world");
  ASSERT_EQ(capture.Count(), 1u);
  const std::string line = capture.RawLines()[0];
  EXPECT_TRUE(HasLogTimePrefix(line)) << line;
  EXPECT_EQ(line.substr(LogClass::kPrefixLength), "hello world");
}

TEST(LogCalls, AssertFailedWritesTheSourceLocationAndReturns) {
  LogCapture capture;
  AssertFailed("util/Thing.cpp", 42);
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{"assert failed util/Thing.cpp:42"});
}

TEST(LogCalls, AssertFailedWithoutOutputWritesNothing) {
  DebugOptions::Create();
  LogClass& log = LogClass::Instance();
  log.SetLineSink(nullptr);
  ASSERT_FALSE(log.HasOutput());
  // Called once more with null after the last line.
  auto countLines = [](void* count, const char* text) {
    if (text != nullptr) ++*static_cast<int*>(count);
    return true;
  };
  int earlier = 0;
  log.EnumerateNewLines(countLines, &earlier);
  testing::internal::CaptureStderr();
  AssertFailed("x.cpp", 1);  // must simply return
  log.Flush();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  int added = 0;
  log.EnumerateNewLines(countLines, &added);
  EXPECT_EQ(added, 0) << "no line among the recent ones";
  // Nor is the line kept for later: an output attached now receives nothing.
  LogCapture capture;
  log.Flush();
  EXPECT_EQ(capture.Count(), 0u);
}

TEST(LogCalls, ProducerWritesItsOwnText) {
  LogCapture capture(0xFFFFFFFFu);
  LogLineProducer producer = [](char* buffer, size_t size) {
    const int n = snprintf(buffer, size, "made %d", 5);
    return std::pair<const char*, size_t>(buffer, static_cast<size_t>(n));
  };
  LogDebugProducer(LogCategory::kNetwork, producer);
  EXPECT_FALSE(producer);
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{"made 5"});
}

TEST(LogCalls, LongLinesGoThroughTheHeapWhole) {
  LogCapture capture;
  const std::string big(5000, 'x');
  LogAlways("%s!", big.c_str());
  ASSERT_EQ(capture.Count(), 1u);
  EXPECT_EQ(capture.Lines()[0], big + "!");
}

// A text of an argument (a path, a name) holding control bytes stays inside
// its one line: every control byte is written as an escape, once, while the
// format's own text and every other byte pass as they are.
TEST(LogCalls, ControlBytesOfArgumentsAreEscapedOnce) {
  struct Case {
    std::string argument;
    std::string logged;
  };
  const Case cases[] = {
      {"dir/bad\nname", "dir/bad\\nname"},
      {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
      {"tab\there\r\x01\x7f", "tab\\there\\r\\x01\\x7f"},
      // Already looking escaped: no second escape.
      {"a\\nb", "a\\nb"},
      {"caf\xc3\xa9 ~", "caf\xc3\xa9 ~"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logged);
    LogCapture capture;
    const std::string_view view(c.argument);
    LogAlways("path \"%s\" %w", c.argument.c_str(), &view);
    EXPECT_EQ(capture.Lines(), std::vector<std::string>{"path \"" + c.logged + "\" " + c.logged});
  }
  // A line long enough to be formatted on the heap is escaped the same.
  LogCapture capture;
  const std::string big(5000, 'x');
  LogAlways("%s%s", big.c_str(), "\n[2026-01-01 00:00:00.000] forged");
  EXPECT_EQ(capture.Lines(), std::vector<std::string>{big + "\\n[2026-01-01 00:00:00.000] forged"});
  // Other formatting keeps the bytes: only the log escapes.
  std::string formatted;
  FormatString(formatted, "%s", "a\nb");
  EXPECT_EQ(formatted, "a\nb");
}

TEST(LogCallsDeathTest, AssertFatalLogsStopsAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        LogStartEarly();
        DebugOptions::Create();
        AssertFatal("core/Fatal.cpp", 7);
      },
      "assert failed core/Fatal.cpp:7");
}

// Late in a shutdown no log is left to take the line: it goes to standard
// error before the abort.
TEST(LogCallsDeathTest, AssertFatalWithoutALogSaysWhereOnStandardError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        DebugOptions::Create();
        AssertFatal("core/Late.cpp", 9);
      },
      "assert failed core/Late.cpp:9");
}

}  // namespace
