/*
 * Checks two small pieces of HTTP text handling: the phrase for a status code, and the splitting
 * of a URL's query into names and values. Log captures tell odd outside input, which must not log
 * a failed assertion, from a null text, which must.
 */
#include "net/http/HttpErrorCodes.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "net/http/HttpGetParams.h"
#include "support/LogCapture.h"

namespace {

TEST(HttpErrorCodesTest, StatusTextsAreTheStandardPhrases) {
  const struct {
    uint32_t status;
    const char* text;
  } kCases[] = {{200, "OK"},
                {206, "Partial Content"},
                {304, "Not Modified"},
                {404, "Not Found"},
                {409, "Conflict"},
                {423, "Locked"},
                {429, "Too Many Requests"},
                {500, "Internal Server Error"},
                {503, "Service Unavailable"},
                {599, "Unknown HTTP code 599"},
                {0, "Unknown HTTP code 0"}};
  LogCapture log;
  for (const auto& each : kCases) EXPECT_EQ(HttpStatusText(each.status), each.text);
  // An unknown status is an answer from outside, not a fault of ours.
  EXPECT_FALSE(log.Contains("assert failed"));
}

TEST(HttpGetParamsTest, QueriesSplitIntoDecodedValues) {
  LogCapture log;
  HttpGetParams none("/path");
  EXPECT_EQ(none.Count(), 0);
  HttpGetParams endsAtQuery("/path?");
  EXPECT_EQ(endsAtQuery.Count(), 0);

  // The empty piece between the two ampersands and the c without an equals sign are skipped, which
  // leaves 2; names are found without regard to case.
  HttpGetParams skipped("x?a=1&&b=2&c");
  EXPECT_EQ(skipped.Count(), 2);
  EXPECT_STREQ(skipped.Get("a"), "1");
  EXPECT_STREQ(skipped.Get("B"), "2");
  EXPECT_EQ(skipped.Get("c"), nullptr);

  // Only values are decoded: %41+ becomes "A " as a value but stays as written as a name. Broken
  // escapes such as %4 and %zz are kept.
  HttpGetParams decoded("x?%41+=%41+&v=%4&w=%zz");
  EXPECT_STREQ(decoded.Get("%41+"), "A ");
  EXPECT_EQ(decoded.Get("A "), nullptr);
  EXPECT_STREQ(decoded.Get("v"), "%4");
  EXPECT_STREQ(decoded.Get("w"), "%zz");
  EXPECT_FALSE(log.Contains("assert failed"));
}

TEST(HttpGetParamsTest, RepeatedNamesManyParametersAndLongTexts) {
  HttpGetParams many("x?a=1&b=2&c=3&d=4&e=5&f=6&g=7&a=Eight");
  EXPECT_EQ(many.Count(), 8);
  // GetNext resumes from this position, so it starts at 0 and is passed on unchanged to reach the
  // second a.
  int32_t position = 0;
  EXPECT_STREQ(many.GetNext("a", &position), "1");
  EXPECT_STREQ(many.GetNext("A", &position), "Eight");
  EXPECT_EQ(many.GetNext("a", &position), nullptr);
  EXPECT_TRUE(many.HasValue("a", "eight"));
  EXPECT_TRUE(many.HasValue("g", "7"));
  EXPECT_FALSE(many.HasValue("g", "8"));

  // Positions past byte 65,535 are read right.
  const std::string text = "x?pad=" + std::string(70000, 'p') + "&late=yes";
  HttpGetParams longText(text.c_str());
  EXPECT_STREQ(longText.Get("late"), "yes");
  EXPECT_EQ(strlen(longText.Get("pad")), 70000u);

  LogCapture log;
  HttpGetParams null(nullptr);
  EXPECT_EQ(null.Count(), 0);
  EXPECT_TRUE(log.Contains("assert failed"));
}

}  // namespace
