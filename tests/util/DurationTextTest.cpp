#include "util/DurationText.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>
#include <utility>

#include "lang/LocalizedStrings.h"
#include "lang/SyncLocalization.h"

namespace {

std::string Duration(int64_t seconds) {
  char buffer[64];
  const size_t length = FormatDuration(buffer, sizeof(buffer), seconds);
  EXPECT_EQ(length, strlen(buffer));
  return buffer;
}

class FormatDurationTest : public ::testing::Test {
 protected:
  void SetUp() override { SyncLocalization::InitStringTable(); }
  void TearDown() override { SyncLocalization::ResetToEnglish(); }

  static void Translate(int id, const std::string& text) {
    LocalizedStrings::Texts texts;
    for (int i = 0; i < kStringCount; ++i) texts[i] = GetLocalizedString(i);
    texts[id] = text;
    LocalizedStrings::Install(std::make_unique<const LocalizedStrings>(std::move(texts)));
  }
};

TEST_F(FormatDurationTest, TwoUnitsWithTheLowerRounded) {
  constexpr int64_t kWeek = 604800;
  struct Case {
    int64_t seconds;
    std::string text;
  };
  const Case cases[] = {
      {0, "0s"},
      {59, "59s"},
      {60, "1m 0s"},
      {90, "1m 30s"},
      {3599, "59m 59s"},
      {3600, "1h 0m"},
      {3629, "1h 0m"},
      {3631, "1h 1m"},
      {86399, "24h 0m"},
      {86400, "1d 0h"},
      {86400 + 5399, "1d 1h"},
      {86400 + 5400, "1d 2h"},
      {kWeek - 1, "7d 0h"},
      {kWeek, "1w 0d"},
      {kWeek + 43199, "1w 0d"},
      {kWeek + 43200, "1w 1d"},
      {52 * kWeek, "1y 0w"},
      {52 * kWeek + 302400, "1y 1w"},
      {208 * kWeek - 1, "4y 0w"},
      {208 * kWeek, ""},
      {INT64_MAX, ""},
      {-5, "-5s"},
      {INT64_MIN, std::to_string(INT_MIN) + "s"},
  };
  for (const Case& c : cases) EXPECT_EQ(Duration(c.seconds), c.text) << c.seconds;
}

TEST_F(FormatDurationTest, UsesTheTranslationWhenItsConversionsMatch) {
  Translate(235, "%d Min. %d Sek.");
  Translate(236, "%d%% s");
  EXPECT_EQ(Duration(90), "1 Min. 30 Sek.");
  EXPECT_EQ(Duration(7), "7% s");
}

TEST_F(FormatDurationTest, IgnoresATranslationThatWouldReadOtherArguments) {
  for (const char* bad : {"%s %d", "%d", "%d %d %d", "%dm %n", "%d %", "%ld %d"}) {
    Translate(235, bad);
    EXPECT_EQ(Duration(90), "1m 30s") << bad;
  }
}

TEST(FormatDuration, CutsToTheBuffer) {
  char buffer[4];
  FormatDuration(buffer, sizeof(buffer), 3599);
  EXPECT_STREQ(buffer, "59m");
}

TEST(FormatClockLine, LocalTimeInBracketsAndTwoSpaces) {
  struct tm local = {};
  local.tm_year = 2024 - 1900;
  local.tm_mon = 2;
  local.tm_mday = 5;
  local.tm_hour = 7;
  local.tm_min = 4;
  local.tm_sec = 9;
  local.tm_isdst = -1;
  const time_t time = mktime(&local);
  char* line = FormatClockLine(time, "text");
  EXPECT_STREQ(line, "[07:04:09]  text");
  free(line);
  line = FormatClockLine(time, nullptr);
  EXPECT_STREQ(line, "[07:04:09]  ");
  free(line);
}

}  // namespace
