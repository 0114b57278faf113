#include "util/posix/Timestamp.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <ctime>
#include <string>

#include "support/CompiledLocales.h"

namespace {

using Kind = Timestamp::FormatKind;
using ParseKind = Timestamp::ParseKind;

struct FormatCase {
  int64_t seconds;
  Kind kind;
  const char* text;
};

TEST(TimestampTest, FormatsEachKindInUtc) {
  const FormatCase cases[] = {
      {0, Kind::kHttpDate, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {0, Kind::kIso8601, "1970-01-01T00:00:00.0000000Z"},
      {0, Kind::kDateStamp, "19700101"},
      {0, Kind::kSigningDateTime, "19700101T000000Z"},
      {784111777, Kind::kHttpDate, "Sun, 06 Nov 1994 08:49:37 GMT"},
      {1709208000, Kind::kIso8601, "2024-02-29T12:00:00.0000000Z"},
      {951782400, Kind::kHttpDate, "Tue, 29 Feb 2000 00:00:00 GMT"},
      {-1, Kind::kSigningDateTime, "19691231T235959Z"},
      {-86400, Kind::kHttpDate, "Wed, 31 Dec 1969 00:00:00 GMT"},
      {253402300799, Kind::kSigningDateTime, "99991231T235959Z"},
      {4102444800, Kind::kDateStamp, "21000101"},
  };
  for (const FormatCase& c : cases) {
    EXPECT_EQ(Timestamp::Format(c.seconds, c.kind), c.text) << c.seconds;
  }
}

// The names of the HTTP date are the protocol's, never the locale's: under
// locales whose own names for Thursday differ, compiled for the test.
TEST(TimestampTest, HttpDateIgnoresLocale) {
  const CompiledLocales compiled({"de_DE.UTF-8", "fr_FR.UTF-8", "ja_JP.UTF-8"});
  const std::string saved = setlocale(LC_TIME, nullptr);
  const struct {
    const char* locale;
    const char* thursday;  // the locale's abbreviation
  } cases[] = {
      {"C", "Thu"},
      {"de_DE.UTF-8", "Do"},
      {"fr_FR.UTF-8", "jeu."},
      {"ja_JP.UTF-8", "\xE6\x9C\xA8"},
  };
  for (const auto& test : cases) {
    const char* locale = test.locale;
    ASSERT_NE(setlocale(LC_TIME, locale), nullptr) << locale;
    const time_t epoch = 0;
    tm fields = {};
    char name[32] = {};
    ASSERT_NE(gmtime_r(&epoch, &fields), nullptr);
    ASSERT_GT(strftime(name, sizeof(name), "%a", &fields), 0u);
    EXPECT_STREQ(name, test.thursday) << locale;
    EXPECT_EQ(Timestamp::Format(0, Kind::kHttpDate), "Thu, 01 Jan 1970 00:00:00 GMT") << locale;
    EXPECT_EQ(Timestamp::Parse("Sun, 06 Nov 1994 08:49:37 GMT", ParseKind::kHttpDate, false),
              784111777)
        << locale;
  }
  setlocale(LC_TIME, saved.c_str());
}

struct ParseCase {
  const char* text;
  ParseKind kind;
  bool roundUp;
  int64_t seconds;
};

TEST(TimestampTest, ParsesBothForms) {
  const ParseCase cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", ParseKind::kHttpDate, false, 784111777},
      {"Sunday, 06 November 1994 08:49:37 UTC", ParseKind::kHttpDate, false, 784111777},
      {"sun, 6 nov 1994 08:49:37 GMT", ParseKind::kHttpDate, false, 784111777},
      {"Sun, 06 Nov 1994 08:49:37.25 GMT", ParseKind::kHttpDate, true, 784111778},
      {"Thu, 01 Jan 1970 00:00:00 GMT", ParseKind::kHttpDate, false, 0},
      {"2024-02-29T12:00:00.5Z", ParseKind::kIso8601, false, 1709208000},
      {"2024-02-29T12:00:00.5Z", ParseKind::kIso8601, true, 1709208001},
      {"2024-02-29T12:00:00.0000000Z", ParseKind::kIso8601, true, 1709208000},
      {"2024-02-29T12:00:00Z", ParseKind::kIso8601, true, 1709208000},
      {"2000-02-29T00:00:00Z", ParseKind::kIso8601, false, 951782400},
      {"9999-12-31T23:59:59Z", ParseKind::kIso8601, false, 253402300799},
      {"1969-12-31T00:00:00Z", ParseKind::kIso8601, false, -86400},
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(Timestamp::Parse(c.text, c.kind, c.roundUp), c.seconds) << c.text;
  }
}

TEST(TimestampTest, RejectsWhatIsNotAPossibleTimeOfTheForm) {
  const ParseCase cases[] = {
      {"", ParseKind::kIso8601, false, 0},
      {"", ParseKind::kHttpDate, false, 0},
      {"Sun, 06 Nov 1994 08:49:37 GMT", ParseKind::kIso8601, false, 0},
      {"1994-11-06T08:49:37Z", ParseKind::kHttpDate, false, 0},
      {"2024-02-30T00:00:00Z", ParseKind::kIso8601, false, 0},
      {"2023-02-29T00:00:00Z", ParseKind::kIso8601, false, 0},
      {"1900-02-29T00:00:00Z", ParseKind::kIso8601, false, 0},
      {"2024-04-31T00:00:00Z", ParseKind::kIso8601, false, 0},
      {"2024-00-10T00:00:00Z", ParseKind::kIso8601, false, 0},
      {"2024-13-10T00:00:00Z", ParseKind::kIso8601, false, 0},
      {"2024-01-00T00:00:00Z", ParseKind::kIso8601, false, 0},
      {"2024-01-01T24:00:00Z", ParseKind::kIso8601, false, 0},
      {"2024-01-01T00:60:00Z", ParseKind::kIso8601, false, 0},
      {"2024-01-01T00:00:60Z", ParseKind::kIso8601, false, 0},
      {"2024-01-01T00:00:00.Z", ParseKind::kIso8601, false, 0},
      {"2024-01-01T00:00:00", ParseKind::kIso8601, false, 0},
      {"2024-01-01T00:00:00Zjunk", ParseKind::kIso8601, false, 0},
      {"2024-01-01 00:00:00Z", ParseKind::kIso8601, false, 0},
      {"99999-01-01T00:00:00Z", ParseKind::kIso8601, false, 0},
      {"-2024-01-01T00:00:00Z", ParseKind::kIso8601, false, 0},
      {"Sun, 30 Feb 1994 08:49:37 GMT", ParseKind::kHttpDate, false, 0},
      {"Sun, 06 Nox 1994 08:49:37 GMT", ParseKind::kHttpDate, false, 0},
      {"Su, 06 Nov 1994 08:49:37 GMT", ParseKind::kHttpDate, false, 0},
      {"Sun 06 Nov 1994 08:49:37 GMT", ParseKind::kHttpDate, false, 0},
      {"Sun, 06 Nov 1994 08:49:37", ParseKind::kHttpDate, false, 0},
      {"Sun, 06 Nov 1994 08:49 GMT", ParseKind::kHttpDate, false, 0},
      {"Sun, 06 Nov 1994 08:49:37 GMT, trailing", ParseKind::kHttpDate, false, 0},
      {"Sun, 06 Nov 1994 25:49:37 GMT", ParseKind::kHttpDate, false, 0},
  };
  for (const ParseCase& c : cases) {
    EXPECT_EQ(Timestamp::Parse(c.text, c.kind, c.roundUp), Timestamp::kParseFailed) << c.text;
  }
}

// Whatever arrives, parsing ends with a value: no abort, no read past the text.
// A cut text fails, up to the zone name, whose abbreviations are any letters.
TEST(TimestampTest, ParsesEveryCutOfAValidTextAsAFailure) {
  const std::string http = "Sun, 06 Nov 1994 08:49:37.123 GMT";
  const std::string iso = "2024-02-29T12:00:00.5000000Z";
  for (size_t length = 0; length < http.size() - 3; ++length) {
    const std::string cut = http.substr(0, length);
    EXPECT_EQ(Timestamp::Parse(cut, ParseKind::kHttpDate, false), Timestamp::kParseFailed) << cut;
    EXPECT_EQ(Timestamp::Parse(cut, ParseKind::kIso8601, true), Timestamp::kParseFailed) << cut;
  }
  for (size_t length = 0; length < iso.size(); ++length) {
    const std::string cut = iso.substr(0, length);
    EXPECT_EQ(Timestamp::Parse(cut, ParseKind::kIso8601, true), Timestamp::kParseFailed) << cut;
    EXPECT_EQ(Timestamp::Parse(cut, ParseKind::kHttpDate, false), Timestamp::kParseFailed) << cut;
  }
}

TEST(TimestampTest, ParseReadsBackEveryFormattedSecond) {
  for (int64_t seconds = -400LL * 86400 * 366; seconds < 400LL * 86400 * 366;
       seconds += 86400 * 3 + 3661) {
    const int64_t shifted = seconds + 946684800;  // centred on 2000, a leap century
    EXPECT_EQ(
        Timestamp::Parse(Timestamp::Format(shifted, Kind::kHttpDate), ParseKind::kHttpDate, false),
        shifted);
    std::string iso = Timestamp::Format(shifted, Kind::kIso8601);
    EXPECT_EQ(Timestamp::Parse(iso, ParseKind::kIso8601, true), shifted) << iso;
  }
}

TEST(TimestampTest, IsoStringHasMilliseconds) {
  EXPECT_EQ(Timestamp::ToIsoString(TimeValue{0, 0}), "");
  EXPECT_EQ(Timestamp::ToIsoString(TimeValue{0, 500000}), "");
  EXPECT_EQ(Timestamp::ToIsoString(TimeValue{1, 2345}), "1970-01-01T00:00:01.002");
  EXPECT_EQ(Timestamp::ToIsoString(TimeValue{1709208000, 999999}), "2024-02-29T12:00:00.999");
}

TEST(TimestampTest, LogPrefixIsBracketedLocalTime) {
  char out[Timestamp::kLogPrefixLength];
  Timestamp::WriteLogPrefix(TimeValue{1709208000, 123456}, out);
  const std::string prefix(out, sizeof out);
  EXPECT_EQ(prefix.front(), '[');
  EXPECT_EQ(prefix.substr(20), ".123] ");
  EXPECT_EQ(prefix[5], '-');
  EXPECT_EQ(prefix[11], ' ');
}

TEST(TimestampTest, LogPrefixOfAnUnconvertibleTimeIsQuestionMarks) {
  for (const int64_t seconds : {INT64_MAX, INT64_MIN}) {
    char out[Timestamp::kLogPrefixLength];
    Timestamp::WriteLogPrefix(TimeValue{seconds, 0}, out);
    EXPECT_EQ(std::string(out, sizeof out), std::string(Timestamp::kLogPrefixLength, '?'));
  }
}

}  // namespace
