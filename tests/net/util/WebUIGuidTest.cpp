/*
 * Checks how a WebUIGuid is read from text, generated and compared. Each test makes its own ids
 * and reads them back through View, CString or IsEmpty, so the tests share no state and can run in
 * any order.
 */
#include "net/util/WebUIGuid.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

TEST(WebUIGuidTest, ParseTakesTwentyAlphabetCharactersEndedByTheTextOrASemicolon) {
  const std::string twenty = "0123456789abcdefghiZ";
  struct Case {
    std::string text;
    bool accepted;
  };
  // The explicit length of 20 keeps the zero byte and the Z behind it; built from the bare
  // literal, the string would end after 18 characters and only repeat the short case.
  const Case cases[] = {
      {twenty, true},
      {twenty + ";", true},
      {twenty + "; other=1", true},
      {twenty.substr(0, 19), false},
      {twenty + "x", false},
      {twenty.substr(0, 19) + ";", false},
      {twenty.substr(0, 19) + "-", false},
      {"0123456789abcdefgh_Z", false},
      {std::string("0123456789abcdefgh\0Z", 20), false},
      {"", false},
  };
  for (const Case& c : cases) {
    WebUIGuid id;
    EXPECT_EQ(id.Parse(c.text), c.accepted) << c.text;
    if (c.accepted) {
      EXPECT_EQ(id.View(), twenty);
    } else {
      EXPECT_TRUE(id.IsEmpty()) << "a refused text leaves the id as it was: " << c.text;
    }
  }
}

TEST(WebUIGuidTest, ARefusedParseKeepsTheIdItHad) {
  WebUIGuid id;
  ASSERT_TRUE(id.Parse("AAAAAAAAAAAAAAAAAAAA"));
  // Twenty Bs would be accepted, so a parse that stored them before looking at what follows would
  // lose the As here.
  EXPECT_FALSE(id.Parse("BBBBBBBBBBBBBBBBBBBBB"));
  EXPECT_EQ(id.View(), "AAAAAAAAAAAAAAAAAAAA");
}

TEST(WebUIGuidTest, TenThousandGeneratedIdsAreDistinctAndUseOnlyTheAlphabet) {
  std::set<std::string> seen;
  std::set<char> letters;
  for (int i = 0; i < 10000; ++i) {
    WebUIGuid id;
    ASSERT_TRUE(id.Generate());
    const std::string text(id.View());
    ASSERT_EQ(text.find_first_not_of(WebUIGuid::kAlphabet), std::string::npos) << text;
    EXPECT_EQ(id.CString()[WebUIGuid::kLength], '\0');
    letters.insert(text.begin(), text.end());
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 10000u);
  // 200,000 draws reach every letter; a mapping that skipped the tail of the
  // alphabet would not.
  EXPECT_EQ(letters.size(), WebUIGuid::kAlphabet.size());
}

TEST(WebUIGuidTest, TheEmptyIdEqualsNoGeneratedOneAndIdsOrderByTheirBytes) {
  WebUIGuid empty;
  WebUIGuid made;
  ASSERT_TRUE(made.Generate());
  EXPECT_TRUE(empty.IsEmpty());
  EXPECT_FALSE(made.IsEmpty());
  EXPECT_NE(empty, made);
  WebUIGuid copy = made;
  EXPECT_EQ(copy, made);
  WebUIGuid low;
  WebUIGuid high;
  ASSERT_TRUE(low.Parse("0000000000000000000Z"));
  // The first difference is at index 18, where '0' sorts before 'a'; the Z behind it no longer
  // counts.
  ASSERT_TRUE(high.Parse("000000000000000000a0"));
  EXPECT_TRUE(low < high);
  EXPECT_FALSE(high < low);
}

}  // namespace
