#include "lang/LanguageReport.h"

#include <gtest/gtest.h>

#include <string>

#include "lang/LanguageLineReader.h"

namespace {

TEST(LanguageReport, WritesTextsInTheLineSyntax) {
  struct Case {
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {"plain", "plain\r\n"},
      {"line\nfeed\rreturn", "line\\nfeed\\rreturn\r\n"},
      {std::string("nul\0inside", 10), "nul||inside\r\n"},
      // Backslashes and bars are written as they are.
      {"a\\b|c", "a\\b|c\r\n"},
      // A final star marks an end a reader would not see.
      {"blank ", "blank *\r\n"},
      {"tab\t", "tab\t*\r\n"},
      {std::string("blank \0\r\n", 9), "blank ||\\r\\n*\r\n"},
      {"", "*\r\n"},
      {std::string("\0\n", 2), "||\\n*\r\n"},
      {"visible.", "visible.\r\n"},
  };
  for (const Case& c : cases) {
    std::string out;
    LanguageReport::AppendLine(out, c.text);
    EXPECT_EQ(out, c.line);
  }
}

TEST(LanguageReport, WrittenLinesReadBackAsTheTexts) {
  const std::string texts[] = {"plain", "blank ", "", std::string("All files (*.*)\0*.*\0", 20),
                               "two\r\n\r\nlines"};
  std::string written;
  for (const std::string& text : texts) LanguageReport::AppendLine(written, text);
  LanguageLineReader reader(written, LanguageLineReader::StarRemoval::kBeforeDecoding);
  std::string line;
  for (const std::string& text : texts) {
    ASSERT_TRUE(reader.NextLine(line));
    EXPECT_EQ(line, text);
  }
  EXPECT_TRUE(reader.Exhausted());
}

TEST(LanguageReport, OpensASectionAtEveryChangeOfHeading) {
  LanguageReport report;
  EXPECT_TRUE(report.Empty());
  report.Add(LanguageReport::kNotFoundHeading, "first");
  report.Add(LanguageReport::kNotFoundHeading, "second");
  report.Add(LanguageReport::kUnknownHeading, "third");
  report.Add(LanguageReport::kNotFoundHeading, "fourth");
  EXPECT_EQ(report.Text(),
            "*******\r\nList of strings not found in the language file:\r\n*******\r\n"
            "first\r\nsecond\r\n"
            "\r\n\r\n*******\r\nList of unknown strings in the language file:\r\n*******\r\n"
            "third\r\n"
            "\r\n\r\n*******\r\nList of strings not found in the language file:\r\n*******\r\n"
            "fourth\r\n");
}

}  // namespace
