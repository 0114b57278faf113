#include <gtest/gtest.h>

#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "logging/LogClass.h"
#include "logging/LogGlobal.h"
#include "support/LogCapture.h"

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

}  // namespace
