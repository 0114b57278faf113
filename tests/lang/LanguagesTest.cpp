#include "lang/Languages.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct CodeCase {
  const char* code;
  int32_t id;
};

const CodeCase kCodes[] = {
    {"de", 0x6564}, {"ptBR", 0x52427470}, {"zhCN", 0x4E43687A}, {"en", 0x6E65},
    {"xx", 0x7878}, {"esES", 0x53457365}, {"enus", 0x73756E65},
};

TEST(LanguageId, PacksCodes) {
  for (const CodeCase& c : kCodes) {
    EXPECT_EQ(LanguageIdFromCode(c.code), c.id) << c.code;
    EXPECT_EQ(LanguageCodeFromId(c.id), c.code) << c.code;
  }
  EXPECT_EQ(LanguageIdFromCode("de"), 25956);
  EXPECT_EQ(LanguageIdFromCode("de.txt"), 0x6564);
  EXPECT_EQ(LanguageIdFromCode("ptBR.txt.bak"), 0x52427470);
  EXPECT_EQ(LanguageIdFromCode(""), -1);
  EXPECT_EQ(LanguageIdFromCode(".txt"), 0);
  EXPECT_EQ(LanguageIdFromCode("."), 0);
  // Bytes past the fourth wrap around onto the first ones.
  EXPECT_EQ(LanguageIdFromCode("abcde"), 0x64636261 + 0x65);
  // Bytes count as unsigned.
  EXPECT_EQ(LanguageIdFromCode("\xFF"), 0xFF);
}

TEST(LanguageId, CodesOfSpecialIds) {
  EXPECT_EQ(LanguageCodeFromId(0), "en");
  EXPECT_EQ(LanguageCodeFromId(-1), "");
  EXPECT_EQ(LanguageCodeFromId(INT32_MIN), "");
  EXPECT_EQ(LanguageCodeFromId(0x41), "A");
  // Each byte is cut to 7 bits; a zero byte ends the code.
  EXPECT_EQ(LanguageCodeFromId(0xE5E4), "de");
  EXPECT_EQ(LanguageCodeFromId(0x65006564), "de");
  EXPECT_EQ(LanguageCodeFromId(0x80), "");
}

TEST(ParseLanguageEntryName, TakesNameAndCode) {
  struct Case {
    const char* entryName;
    const char* name;
    int32_t id;
  };
  const Case cases[] = {
      {"German!de.txt", "German", 0x6564},
      {"Portuguese (Brazil)!ptBR.txt", "Portuguese (Brazil)", 0x52427470},
      {"Chinese (China)!zhCN.txt", "Chinese (China)", 0x4E43687A},
      {"Test!xx.txt", "Test", 0x7878},
      {"Test!.txt", "Test", 0},
      {"Test!", "Test", -1},
      {"!de.txt", "", 0x6564},
      {"Two!bangs!x.txt", "Two", LanguageIdFromCode("bangs!x")},
      {"A forty character language name, exactly!de.txt", "A forty character language name",
       0x6564},
  };
  for (const Case& c : cases) {
    LanguageInfo record;
    ASSERT_TRUE(ParseLanguageEntryName(c.entryName, record)) << c.entryName;
    EXPECT_EQ(record.name, c.name) << c.entryName;
    EXPECT_EQ(record.id, c.id) << c.entryName;
  }
  LanguageInfo untouched{"kept", 7, "entry"};
  EXPECT_FALSE(ParseLanguageEntryName("english.txt", untouched));
  EXPECT_EQ(untouched.name, "kept");
  EXPECT_EQ(untouched.id, 7);
}

TEST(Languages, ListReadersSeeTheReplacedList) {
  ReplaceLanguages({{"English", 0, ""}, {"German", 0x6564, "German!de.txt"}});
  EXPECT_EQ(GetLanguageCount(), 2);
  ASSERT_TRUE(GetLanguage(1).has_value());
  EXPECT_EQ(GetLanguage(1)->entryName, "German!de.txt");
  EXPECT_FALSE(GetLanguage(2).has_value());
  EXPECT_FALSE(GetLanguage(-1).has_value());
  EXPECT_EQ(GetLanguageId(1), 0x6564);
  EXPECT_EQ(GetLanguageId(2), -1);
  EXPECT_EQ(FindLanguageIndex(0x6564), 1);
  EXPECT_EQ(FindLanguageIndex(0), 0);
  EXPECT_EQ(FindLanguageIndex(0x7878), -1);
}

}  // namespace
