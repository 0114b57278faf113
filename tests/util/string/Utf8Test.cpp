#include "util/string/Utf8.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <thread>

#include "support/LogCapture.h"

namespace {

struct Utf8FreeDeleter {
  void operator()(void* block) const { free(block); }
};
using Utf8HeapText = std::unique_ptr<char, Utf8FreeDeleter>;
using HeapWide = std::unique_ptr<wchar_t, Utf8FreeDeleter>;

// ---- Byte classes and sequences

TEST(Utf8Bytes, LeadClassesAndLeadingOnes) {
  struct Case {
    unsigned char byte;
    int sequenceLength;
    int leadLength;
    bool characterStart;
  };
  const Case cases[] = {
      {0x00, 1, 1, true},  {0x41, 1, 1, true}, {0x7F, 1, 1, true}, {0x80, 0, 1, false},
      {0xBF, 0, 1, false}, {0xC0, 2, 2, true}, {0xDF, 2, 2, true}, {0xE0, 3, 3, true},
      {0xF4, 4, 4, true},  {0xF8, 5, 5, true}, {0xFC, 6, 6, true}, {0xFD, 6, 6, true},
      {0xFE, 0, 7, true},  {0xFF, 0, 8, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.byte));
    EXPECT_EQ(Utf8SequenceLength(c.byte), c.sequenceLength);
    EXPECT_EQ(Utf8LeadLength(c.byte), c.leadLength);
    EXPECT_EQ(IsCharacterStart(c.byte), c.characterStart);
  }
}

TEST(Utf8Bytes, SurrogateStartLooksAtTheLow16BitsOnly) {
  EXPECT_TRUE(IsSurrogateStart(0xD800));
  EXPECT_TRUE(IsSurrogateStart(0x2D800));
  EXPECT_FALSE(IsSurrogateStart(0xD801));
}

TEST(DecodeUtf8Sequence, NeedsTheAnnouncedLengthAndContinuations) {
  uint32_t value = 0;
  EXPECT_TRUE(DecodeUtf8Sequence("A", 1, &value));
  EXPECT_EQ(value, 0x41u);
  EXPECT_TRUE(DecodeUtf8Sequence("\xC3\xA9", 2, &value));
  EXPECT_EQ(value, 0xE9u);
  EXPECT_TRUE(DecodeUtf8Sequence("\xF0\x9F\x98\x80", 4, &value));
  EXPECT_EQ(value, 0x1F600u);
  EXPECT_TRUE(DecodeUtf8Sequence("\xFD\xBF\xBF\xBF\xBF\xBF", 6, &value));
  EXPECT_EQ(value, 0x7FFFFFFFu);
  EXPECT_FALSE(DecodeUtf8Sequence("\xC3\xA9", 3, &value));
  EXPECT_FALSE(
      DecodeUtf8Sequence("\xE2\x82"
                         "A",
                         3, &value));
  EXPECT_FALSE(DecodeUtf8Sequence("\x80", 1, &value));
}

// ---- IsValidUtf8

struct ValidCase {
  std::string bytes;  // a NUL follows them in c_str()
  size_t length;
  bool valid;
};

class IsValidUtf8Test : public ::testing::TestWithParam<ValidCase> {};

TEST_P(IsValidUtf8Test, ByTheAgentsRules) {
  const ValidCase& c = GetParam();
  EXPECT_EQ(IsValidUtf8(c.length, c.bytes.c_str()), c.valid);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, IsValidUtf8Test,
    ::testing::Values(ValidCase{"", 0, true}, ValidCase{"\xC3\xA9", 2, true},
                      ValidCase{"\xC0\x80", 2, true},                  // overlong NUL
                      ValidCase{"\xF4\x8F\xBF\xBE", 4, true},          // U+10FFFE
                      ValidCase{"\xF0\xAD\xA0\x80", 4, true},          // U+2D800
                      ValidCase{"\xF8\x80\x80\x81\x81", 5, true},      // 5-byte form of U+1041
                      ValidCase{"\xFC\x80\x80\x80\x80\x80", 6, true},  // 6-byte form of 0
                      ValidCase{"\xF4\x8F\xBF\xBF", 4, false},         // U+10FFFF
                      ValidCase{"\xF4\x90\x80\x80", 4, false},         // U+110000
                      ValidCase{"\xED\xA0\x80", 3, false},             // U+D800
                      ValidCase{"\xED\xBF\xBF", 3, false},             // U+DFFF
                      ValidCase{"\xEE\x80\x80", 3, true},              // U+E000
                      ValidCase{"\x80", 1, false}, ValidCase{"\xFE", 1, false},
                      ValidCase{"\xFF", 1, false}, ValidCase{"\xC3", 1, false},
                      ValidCase{"\xC3", 2, false},  // C3 then the NUL
                      ValidCase{"ABC", 2, false}, ValidCase{"ABC", 3, true},
                      ValidCase{"ABC", 100, true},
                      ValidCase{std::string("A\0\xFF", 3), 3, true},  // the NUL ends it
                      ValidCase{"\xE2\x82\xAC", 2, false}));          // cut by the length

// The strict reading that other programs apply: the first and last value of
// each length and each range that narrows the second byte.
TEST(StrictUtf8CharacterLength, WellFormedCharactersOnly) {
  const struct {
    std::string bytes;
    size_t length;
  } cases[] = {
      {"A", 1},
      {std::string(1, '\0'), 1},
      {"\xC2\x80", 2},          // U+0080
      {"\xDF\xBF", 2},          // U+07FF
      {"\xE0\xA0\x80", 3},      // U+0800
      {"\xED\x9F\xBF", 3},      // U+D7FF
      {"\xEE\x80\x80", 3},      // U+E000
      {"\xEF\xBF\xBF", 3},      // U+FFFF
      {"\xF0\x90\x80\x80", 4},  // U+10000
      {"\xF4\x8F\xBF\xBF", 4},  // U+10FFFF
      {"\xC3\xA9"
       "A",
       2},  // what follows is not read
      {"", 0},
      {"\x80", 0},
      {"\xC0\x80", 0},          // overlong
      {"\xC1\xBF", 0},          // overlong
      {"\xE0\x9F\xBF", 0},      // overlong
      {"\xF0\x8F\xBF\xBF", 0},  // overlong
      {"\xED\xA0\x80", 0},      // U+D800
      {"\xED\xBF\xBF", 0},      // U+DFFF
      {"\xF4\x90\x80\x80", 0},  // U+110000
      {"\xF5\x80\x80\x80", 0},
      {"\xF8\x88\x80\x80\x80", 0},
      {"\xFE", 0},
      {"\xFF", 0},
      {"\xE2\x82", 0},  // cut
      {"\xE2\x82"
       "A",
       0},
      {"\xC3"
       "A",
       0},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(testing::PrintToString(test.bytes));
    EXPECT_EQ(StrictUtf8CharacterLength(reinterpret_cast<const unsigned char*>(test.bytes.data()),
                                        test.bytes.size()),
              test.length);
  }
}

// ---- Incomplete tails

struct Utf8TrimCase {
  std::string text;
  std::string trimmed;
};

TEST(TrimIncompleteUtf8, NeverSplitsACharacter) {
  const Utf8TrimCase cases[] = {
      {"", ""},
      {"abc", "abc"},
      {"a\xE2\x82", "a"},
      {"a\xE2\x82\xAC", "a\xE2\x82\xAC"},
      {"a\xC3", "a"},
      {"a\x80", ""},
      {"\x80\x80", ""},
      {"a\xF0\x9F\x98\x80", "a\xF0\x9F\x98\x80"},
      {"a\xF0\x9F\x98", "a"},
      {"ab\xC3\xA9\xA9", "ab"},
      {"a\xFF", "a"},
  };
  for (const Utf8TrimCase& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(IncompleteUtf8TailLength(text), c.text.size() - c.trimmed.size());
    TrimIncompleteUtf8(text);
    EXPECT_EQ(text, c.trimmed);
  }
}

// ---- Native text and UTF-8

TEST(CheckUtf8, ReportsInvalidTextAndKeepsIt) {
  int status = 5;
  EXPECT_EQ(CheckUtf8(std::string("\xFF"
                                  "A"),
                      &status),
            "\xFF"
            "A");
  EXPECT_EQ(status, -1);
  const std::string valid = "caf\xC3\xA9";
  EXPECT_EQ(CheckUtf8(valid, &status), valid);
  EXPECT_EQ(status, 0);
  // Only the text up to the first NUL counts.
  EXPECT_EQ(CheckUtf8(std::string("a\0\xFF", 3), &status).size(), 3u);
  EXPECT_EQ(status, 0);
}

TEST(MakeUtf8String, CopiesTheCountedTextAndChecksIt) {
  std::string out = "stale";
  int status = 5;
  MakeUtf8String(out, "abcdef", 3, &status);
  EXPECT_EQ(out, "abc");
  EXPECT_EQ(status, 0);
  MakeUtf8String(out, "x\xC3", static_cast<size_t>(-1), &status);
  EXPECT_EQ(out, "x\xC3");
  EXPECT_EQ(status, -1);
  MakeUtf8String(out, nullptr, static_cast<size_t>(-1));
  EXPECT_EQ(out, "");

  LogCapture capture;
  out = "stale";
  MakeUtf8String(out, nullptr, 3);
  EXPECT_EQ(out, "");
  EXPECT_EQ(capture.Count(), 1u);
}

TEST(DecodeEncoded, CopiesAndReportsNoError) {
  bool error = true;
  EXPECT_EQ(DecodeEncodedString(std::string("\xFF"), &error), "\xFF");
  EXPECT_FALSE(error);
  std::string out;
  error = true;
  DecodeEncodedString(out, "abc", 2, &error);
  EXPECT_EQ(out, "ab");
  EXPECT_FALSE(error);

  size_t length = 0;
  int status = 5;
  Utf8HeapText text(DecodeEncodedText("a\0bc", &length, &status, 3));
  EXPECT_EQ(length, 3u);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(std::string(text.get(), 4), std::string("a\0b\0", 4));
  Utf8HeapText counted(DecodeEncodedText(std::string_view(), &length));
  EXPECT_STREQ(counted.get(), "");
  EXPECT_EQ(length, 0u);
  Utf8HeapText duplicate(Utf8DupWithLength("xyz", &length));
  EXPECT_STREQ(duplicate.get(), "xyz");
  EXPECT_EQ(length, 3u);

  LogCapture capture;
  EXPECT_EQ(DecodeEncodedText(nullptr, &length), nullptr);
  EXPECT_EQ(DecodeEncodedCString(nullptr, &error), nullptr);
  EXPECT_EQ(capture.Count(), 2u);
}

TEST(DecodeCodePageText, ZeroFilledCopyMeasuredToItsNul) {
  size_t length = 99;
  Utf8HeapText text(DecodeCodePageText(0, "ab\0cd", 5, &length));
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(std::string(text.get(), 6), std::string("ab\0cd\0", 6));
  EXPECT_EQ(DecodeCodePageText(0, nullptr, 5, &length), nullptr);

  LogCapture capture;
  Utf8HeapText other(DecodeCodePageText(1252, "x", static_cast<size_t>(-1), &length));
  EXPECT_STREQ(other.get(), "x");
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(capture.Count(), 1u);
}

// ---- Wide texts: each test sets the locale it needs and restores the old one.

class WideTextTest : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = setlocale(LC_CTYPE, nullptr); }
  void TearDown() override { setlocale(LC_CTYPE, saved_.c_str()); }
  void UseLocale(const char* name) { ASSERT_NE(setlocale(LC_CTYPE, name), nullptr) << name; }

 private:
  std::string saved_;
};

TEST_F(WideTextTest, AsciiLocaleFallsBackToStandIns) {
  UseLocale("C");
  Utf8HeapText micro(WideToMultibyte(L"\u00B5"));
  EXPECT_STREQ(micro.get(), "u");
  Utf8HeapText mixed(WideToMultibyte(L"5\u00B5m \u00E9\x7F!"));
  EXPECT_STREQ(mixed.get(),
               "5um ?"
               "?!");
  Utf8HeapText ascii(WideToMultibyte(L"plain\x7F"));
  EXPECT_STREQ(ascii.get(), "plain\x7F");
  EXPECT_EQ(WideToMultibyte(nullptr), nullptr);

  HeapWide notAscii(MultibyteToWide("caf\xC3\xA9"));
  EXPECT_STREQ(notAscii.get(), L"");
}

TEST_F(WideTextTest, Utf8LocaleConvertsBothWays) {
  UseLocale("C.UTF-8");
  Utf8HeapText multibyte(WideToMultibyte(L"caf\u00E9 \u00B5"));
  EXPECT_STREQ(multibyte.get(), "caf\xC3\xA9 \xC2\xB5");
  HeapWide wide(MultibyteToWide("caf\xC3\xA9"));
  EXPECT_STREQ(wide.get(), L"caf\u00E9");
  HeapWide invalid(MultibyteToWide("a\xFF"));
  EXPECT_STREQ(invalid.get(), L"");
  EXPECT_EQ(MultibyteToWide(nullptr), nullptr);
}

TEST(WideCopies, DupLengthsAndNull) {
  HeapWide copy(WcsDup(L"wide"));
  EXPECT_STREQ(copy.get(), L"wide");
  EXPECT_EQ(WcsDup(nullptr), nullptr);
  HeapWide part(WcsNDup(L"wider", 3));
  EXPECT_STREQ(part.get(), L"wid");
  EXPECT_EQ(WcsNLen(L"wide", 2), 2u);
  EXPECT_EQ(WcsNLen(L"wide", 10), 4u);
  EXPECT_EQ(WcsLen(L""), 0u);

  LogCapture capture;
  EXPECT_EQ(WcsNDup(nullptr, 2), nullptr);
  EXPECT_EQ(capture.Count(), 1u);
}

// ---- Per-thread results (LeakSanitizer reports any slot not freed, whether
// replaced on the thread or left when it ends)

void FillEverySlotTwice(std::string& seen) {
  SetThreadText(strdup("first"));
  seen += SetThreadText(strdup("text"));
  SetThreadPathText(strdup("first"));
  const char* path = SetThreadPathText(strdup("path"));
  EXPECT_EQ(SetThreadPathText(const_cast<char*>(path)), path);  // storing it again keeps it
  seen += path;
  ToThreadWide("first");
  seen += ToThreadWide("wide")[0] == L'w' ? "wide" : "?";
  ToThreadMultibyte(L"first");
  seen += ToThreadMultibyte(L"multibyte");
}

TEST(ThreadResults, EachThreadKeepsItsOwnAndFreesThemAtItsEnd) {
  const char* mainText = SetThreadText(strdup("main"));
  std::string seen;
  std::thread worker([&seen] { FillEverySlotTwice(seen); });
  worker.join();
  EXPECT_EQ(seen, "textpathwidemultibyte");
  EXPECT_STREQ(mainText, "main");

  std::string seenOnMain;
  FillEverySlotTwice(seenOnMain);
  EXPECT_EQ(seenOnMain, seen);
}

}  // namespace
