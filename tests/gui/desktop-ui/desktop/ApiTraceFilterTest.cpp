// The script-interface trace of a desktop page: which calls and results are
// written, throttled, de-duplicated and rewritten.
#include "gui/desktop-ui/desktop/ApiTraceFilter.h"

#include <gtest/gtest.h>

#include <string>

#include "core/CoreClock.h"
#include "logging/LogCategory.h"
#include "support/LogCapture.h"
#include "util/BencEntity.h"

namespace {

// Each test gets a fresh filter, so no earlier result or write time carries over. The clock is
// static and shared by the process, so it is fixed at 1000 for known intervals and updated again
// afterwards.
class ApiTraceFilterTest : public ::testing::Test {
 protected:
  void SetUp() override { CoreClock::seconds.store(1000); }
  void TearDown() override { CoreClock::Update(); }

  LogCapture log_{LogCategory::kLocalApi};
  ApiTraceFilter filter_;
};

TEST_F(ApiTraceFilterTest, ThrottledResultsAreWrittenOncePerIntervalAndOnlyWhenChanged) {
  struct Step {
    int64_t now;
    const char* result;
    bool written;
  };
  // The steps build on one another. The text held back at 1020 is not remembered as the last
  // result, since at 1030 it still counts as a change from {"a":1}. 1030 - 1000 = 30 also shows
  // that exactly 30 seconds is enough, while at 1070 the 40 seconds passed do not help an
  // unchanged text.
  const Step steps[] = {
      {1000, R"({"a":1})", true},  {1010, R"({"a":1})", false},  // within 30 s
      {1020, R"({"a":2})", false},  // changed, but within 30 s of the last check
      {1030, R"({"a":2})", true},   // 30 s after the last written line
      {1070, R"({"a":2})", false},  // unchanged never writes
      {1100, R"({"a":3})", true},
  };
  for (const Step& step : steps) {
    log_.Clear();
    CoreClock::seconds.store(step.now);
    filter_.TraceResult("getstatuses", step.result, false);
    EXPECT_EQ(log_.Count(), step.written ? 1u : 0u) << step.now;
  }
}

// There is one remembered text for all these actions, not one per action. The second "version"
// repeats it and is dropped; after that, each call differs from the one just before it and is
// written, which gives two lines for each action. With a memory per action, both counts would be
// 1.
TEST_F(ApiTraceFilterTest, UnthrottledActionsShareOneLastResult) {
  filter_.TraceResult("version", R"({"v":1})", false);
  filter_.TraceResult("version", R"({"v":1})", false);
  EXPECT_EQ(log_.CountContaining("API: <-- version"), 1u);
  // Alternating with different texts, every one is written.
  filter_.TraceResult("userlang", R"({"v":2})", false);
  filter_.TraceResult("version", R"({"v":1})", false);
  filter_.TraceResult("userlang", R"({"v":2})", false);
  EXPECT_EQ(log_.CountContaining("API: <-- version"), 2u);
  EXPECT_EQ(log_.CountContaining("API: <-- userlang"), 2u);
}

TEST_F(ApiTraceFilterTest, AsyncRepliesCompareWithoutTheirCallIds) {
  // The ids 17 and 18 give way to the same placeholder before the comparison, so the second reply
  // equals the first and is dropped.
  filter_.TraceResult("version", R"({"id":"17","response":{"status":200}})", true);
  filter_.TraceResult("version", R"({"id":"18","response":{"status":200}})", true);
  ASSERT_EQ(log_.Count(), 1u);
  EXPECT_NE(log_.Lines()[0].find("<async message id>"), std::string::npos) << log_.Lines()[0];
  EXPECT_EQ(log_.Lines()[0].find("17"), std::string::npos) << log_.Lines()[0];
}

TEST_F(ApiTraceFilterTest, SizesAreRewrittenOnlyWhereTheValueIsANumber) {
  struct Case {
    const char* result;
    const char* expected;
  };
  // 1048576 is 1024 * 1024 and becomes the quoted text "1.0 MB"; a string or a boolean under the
  // same key passes through. The three results differ, so none is dropped as a repeat although the
  // clock stands still.
  const Case cases[] = {
      {R"({"folders":[{"available_space":1048576}]})", "\"available_space\":\"1.0 MB\""},
      {R"({"folders":[{"available_space":"12"}]})", "\"available_space\":\"12\""},
      {R"({"folders":[{"available_space":true}]})", "\"available_space\":true"},
  };
  for (const Case& c : cases) {
    log_.Clear();
    filter_.TraceResult("getsyncfolders", c.result, false);
    ASSERT_EQ(log_.Count(), 1u) << c.result;
    EXPECT_NE(log_.Lines()[0].find(c.expected), std::string::npos) << log_.Lines()[0];
  }
}

TEST_F(ApiTraceFilterTest, PolledActionsWriteNoCallLinesAndChartsNothing) {
  // Chart actions leave no line for the call or the result. For getstatuses this test covers the
  // call alone; its results are written at intervals.
  for (const char* action : {"getchartdata", "getpeersstat", "getdiskchartdata"}) {
    filter_.TraceCall(action, "");
    filter_.TraceResult(action, R"({"value":[]})", false);
  }
  filter_.TraceCall("getstatuses", "");
  EXPECT_EQ(log_.Count(), 0u);
  filter_.TraceCall("version", "");
  // The arguments come in two forms, JSON and a query string, and values are masked in both. Other
  // arguments stay as they were sent, so the path keeps its percent encoding.
  filter_.TraceCall("setsettings", R"({"password":"hunter2","x":"1"})");
  filter_.TraceCall("addsyncfolder", "path=%2Fa&secret=ABCDEF");
  const std::string lines = log_.Lines()[0] + "\n" + log_.Lines()[1] + "\n" + log_.Lines()[2];
  EXPECT_NE(lines.find("API: --> version"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("hunter2"), std::string::npos) << lines;
  EXPECT_EQ(lines.find("ABCDEF"), std::string::npos) << lines;
  EXPECT_NE(lines.find("path=%2Fa"), std::string::npos) << lines;
}

TEST_F(ApiTraceFilterTest, ResultsAreMaskedBeforeTheyAreWritten) {
  filter_.TraceResult("secret", R"({"value":{"secret":"ABCDEFGH","secrettype":1}})", false);
  // Makes sure a line was written, as the missing value would otherwise prove nothing.
  ASSERT_EQ(log_.Count(), 1u);
  EXPECT_EQ(log_.Lines()[0].find("ABCDEFGH"), std::string::npos) << log_.Lines()[0];
}

TEST_F(ApiTraceFilterTest, NothingIsWrittenWithoutTheLocalApiCategory) {
  // The capture has an empty category mask, so even a "version" call, which is written under the
  // local API category, leaves no line.
  LogCapture quiet(0);
  filter_.TraceCall("version", "");
  filter_.TraceResult("version", "{}", false);
  EXPECT_EQ(quiet.Count(), 0u);
}

}  // namespace
