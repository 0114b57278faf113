#include "lang/LanguageLineReader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using StarRemoval = LanguageLineReader::StarRemoval;

std::vector<std::string> ReadAllLines(std::string_view text, StarRemoval starRemoval) {
  LanguageLineReader reader(text, starRemoval);
  std::vector<std::string> lines;
  std::string line;
  while (reader.NextLine(line)) lines.push_back(line);
  EXPECT_TRUE(reader.Exhausted());
  EXPECT_FALSE(reader.NextLine(line));
  return lines;
}

TEST(LanguageLineReader, DecodesEscapes) {
  struct Case {
    std::string raw;
    std::string decoded;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {R"(a\nb\rc)", "a\nb\rc"},
      {R"(\"quoted\" \\ \| \x)", R"("quoted" \ | x)"},
      {"a||b", std::string("a\0b", 3)},
      {"a|b", "a|b"},
      {"|||", std::string("\0|", 2)},
      {"||||", std::string("\0\0", 2)},
      // A backslash at the end has nothing to escape: it stays, and the
      // reader does not look past the line.
      {"end\\", "end\\"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(LanguageLineReader::Decode(c.raw), c.decoded) << c.raw;
}

TEST(LanguageLineReader, LinesEndAtAnyRunOfLineBreaks) {
  const std::vector<std::string> expected = {"one", "two", "three", "four"};
  EXPECT_EQ(ReadAllLines("one\ntwo\r\n\r\n\nthree\rfour", StarRemoval::kBeforeDecoding), expected);
  EXPECT_EQ(ReadAllLines("one\r\ntwo\n\nthree\r\rfour\r\n\n", StarRemoval::kAfterDecoding),
            expected);
  EXPECT_TRUE(ReadAllLines("", StarRemoval::kBeforeDecoding).empty());
}

TEST(LanguageLineReader, OnlyTheFirstLineCanBeEmpty) {
  EXPECT_EQ(ReadAllLines("\r\n\nkey\n\nvalue", StarRemoval::kAfterDecoding),
            (std::vector<std::string>{"", "key", "value"}));
  EXPECT_EQ(ReadAllLines("\n", StarRemoval::kAfterDecoding), std::vector<std::string>{""});
}

TEST(LanguageLineReader, TheTextEndsAtItsFirstNul) {
  const std::string text("one\ntwo\0three\nfour", 18);
  EXPECT_EQ(ReadAllLines(text, StarRemoval::kBeforeDecoding),
            (std::vector<std::string>{"one", "two"}));
}

// Archive texts drop the star from the raw line, the override file from the
// decoded one: "\*" keeps its star only in the archive.
TEST(LanguageLineReader, DropsOneFinalStarBeforeOrAfterDecoding) {
  const std::string text = "blank at the end *\n*\n**\nescaped\\*\nmiddle * star";
  EXPECT_EQ(ReadAllLines(text, StarRemoval::kBeforeDecoding),
            (std::vector<std::string>{"blank at the end ", "", "*", "escaped\\", "middle * star"}));
  EXPECT_EQ(ReadAllLines(text, StarRemoval::kAfterDecoding),
            (std::vector<std::string>{"blank at the end ", "", "*", "escaped", "middle * star"}));
}

}  // namespace
