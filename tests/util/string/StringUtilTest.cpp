#include "util/string/StringUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "support/LogCapture.h"

namespace {

struct FreeDeleter {
  void operator()(void* block) const { free(block); }
};
using HeapText = std::unique_ptr<char, FreeDeleter>;

// ---- Copies

struct BoundedCopyCase {
  const char* text;
  size_t size;
  const char* stored;
  bool reported;
};

TEST(StrCopyBounded, CopiesWhatFitsAndReportsTheCut) {
  const BoundedCopyCase cases[] = {
      {"abcdef", 4, "abc", true}, {"abc", 4, "abc", false}, {"abcd", 4, "abc", true},
      {"", 1, "", false},         {"x", 1, "", true},
  };
  for (const BoundedCopyCase& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " size " + std::to_string(c.size));
    LogCapture capture;
    char buffer[8];
    memset(buffer, 'Z', sizeof buffer);
    char* end = StrCopyBounded(buffer, c.text, c.size);
    EXPECT_STREQ(buffer, c.stored);
    EXPECT_EQ(end, buffer + strlen(c.stored));
    EXPECT_EQ(buffer[c.size], 'Z');
    EXPECT_EQ(capture.Count(), c.reported ? 1u : 0u);
  }
}

TEST(StrCopyBounded, SizeZeroWritesNothingAndIsReported) {
  LogCapture capture;
  char buffer[2] = {'Z', 'Z'};
  EXPECT_EQ(StrCopyBounded(buffer, "abc", 0), buffer);
  EXPECT_EQ(buffer[0], 'Z');
  EXPECT_EQ(capture.Count(), 1u);
}

TEST(StrNDup, CopiesEveryByteOfTheCountAndTerminates) {
  HeapText copy(StrNDup("ab\0cdef", 4));
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::string(copy.get(), 5), std::string("ab\0c\0", 5));
}

TEST(StrNDup, NullIsReportedAndGivesNull) {
  LogCapture capture;
  EXPECT_EQ(StrNDup(nullptr, 3), nullptr);
  EXPECT_EQ(capture.Count(), 1u);
}

TEST(StdStringFromCounted, RefusesANegativeLengthOrNullWithALength) {
  EXPECT_EQ(StdStringFromCounted("a\0b", 3), std::string("a\0b", 3));
  EXPECT_EQ(StdStringFromCounted(nullptr, 0), "");
  LogCapture capture;
  EXPECT_EQ(StdStringFromCounted("abc", -1), "");
  EXPECT_EQ(StdStringFromCounted(nullptr, 2), "");
  EXPECT_EQ(capture.Count(), 2u);
}

// ---- Owned-string slots (ASan reports any old value that is not freed)

TEST(OwnedStringSlots, StoringTheSlotsOwnValue) {
  LogCapture capture;
  char* slot = StrDup("same");
  char* const original = slot;
  EXPECT_EQ(ReplaceStrDup(slot, slot), original);
  EXPECT_EQ(capture.Count(), 0u);

  EXPECT_EQ(ReplaceWithStrDupNonEmpty(slot, slot), nullptr);
  EXPECT_EQ(capture.Count(), 1u);

  slot = StrDup("own");
  EXPECT_STREQ(ReplaceOwnedString(slot, slot), "");
  EXPECT_EQ(capture.Count(), 2u);

  EXPECT_EQ(ReplaceOwnedStringNonEmpty(slot, slot), nullptr);
  EXPECT_EQ(capture.Count(), 3u);
}

TEST(OwnedStringSlots, EmptyAndNullValues) {
  char* slot = StrDup("old");
  EXPECT_EQ(ReplaceWithStrDupNonEmpty(slot, ""), nullptr);
  EXPECT_STREQ(ReplaceWithStrDup(slot, "new"), "new");
  EXPECT_EQ(ReplaceWithStringCopy(slot, std::string()), nullptr);
  EXPECT_STREQ(ReplaceWithStringCopy(slot, "copy"), "copy");
  EXPECT_STREQ(ReplaceOwnedString(slot, nullptr), "");
  EXPECT_EQ(ReplaceOwnedStringNonEmpty(slot, StrDup("")), nullptr);
  EXPECT_STREQ(ReplaceOwnedStringNonEmpty(slot, StrDup("kept")), "kept");
  EXPECT_EQ(ReplaceStrDup(slot, nullptr), nullptr);
  EXPECT_STREQ(ReplaceStrDup(slot, "last"), "last");
  FreeAndNull(slot);
  EXPECT_EQ(slot, nullptr);
}

// ---- Searching and comparing

TEST(PrefixAndSuffix, ExactAndFolded) {
  EXPECT_TRUE(StartsWith("abc", "ab"));
  EXPECT_FALSE(StartsWith("ab", "abc"));
  EXPECT_TRUE(StartsWith("abc", ""));
  EXPECT_TRUE(StartsWithNoCase("ABc", "aB"));
  EXPECT_FALSE(StartsWithNoCase("a", "ab"));
  EXPECT_TRUE(EndsWith("file.tmp", ".tmp"));
  EXPECT_FALSE(EndsWith("tmp", ".tmp"));
  EXPECT_TRUE(EndsWithNoCase("FILE.TMP", ".tmp"));
  EXPECT_FALSE(EndsWithNoCase("file.tmx", ".tmp"));

  LogCapture capture;
  EXPECT_FALSE(StartsWithNoCase(nullptr, "a"));
  EXPECT_EQ(capture.Count(), 1u);
}

struct FindCase {
  const char* text;
  const char* needle;
  int position;  // -1: null
};

TEST(FindNoCase, EmptyTextsAndFolding) {
  const FindCase cases[] = {
      {"", "", -1},     {"", "a", -1},     {"abc", "", 0},   {"xaBcd", "AbC", 1},
      {"abc", "d", -1}, {"ab", "abc", -1}, {"aab", "ab", 1},
  };
  for (const FindCase& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.needle);
    const char* expected = c.position < 0 ? nullptr : c.text + c.position;
    EXPECT_EQ(FindNoCase(c.text, c.needle), expected);
    EXPECT_EQ(FindNoCaseN(c.text, c.needle), expected);
  }
  LogCapture capture;
  EXPECT_EQ(FindNoCase("abc", nullptr), nullptr);
  EXPECT_EQ(capture.Count(), 1u);
}

struct StrNStrCase {
  const char* text;
  const char* needle;
  size_t n;
  int position;
};

TEST(StrNStr, NeedleMustLieWithinTheBound) {
  const StrNStrCase cases[] = {
      {"abcdef", "cd", 3, -1}, {"abcdef", "cd", 4, 2}, {"abcdef", "", 0, 0},
      {"ab", "b", 100, 1},     {"abc", "cd", 100, -1}, {"abcabc", "bc", 6, 1},
      {"abcdef", "f", 5, -1},  {"abcdef", "f", 6, 5},
  };
  for (const StrNStrCase& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " / " + c.needle + " n " + std::to_string(c.n));
    EXPECT_EQ(StrNStr(c.text, c.needle, c.n), c.position < 0 ? nullptr : c.text + c.position);
  }
}

TEST(FindLast, LastOccurrenceAndEmptyNeedle) {
  const char* text = "abcabc";
  EXPECT_EQ(FindLast(text, "bc"), text + 4);
  EXPECT_EQ(FindLast(text, "abcabc"), text);
  EXPECT_EQ(FindLast(text, ""), text + 6);
  EXPECT_EQ(FindLast(text, "x"), nullptr);
  EXPECT_EQ(FindLast("ab", "abc"), nullptr);
}

TEST(StrChr, EndOrFallback) {
  const char* text = "a=b";
  EXPECT_EQ(StrChrOrEnd(text, '='), text + 1);
  EXPECT_EQ(StrChrOrEnd(text, '#'), text + 3);
  EXPECT_EQ(StrChrOr(text, '#', "none"), std::string("none"));
  EXPECT_EQ(StrChrOr(text, 'b', nullptr), text + 2);
}

TEST(SkipCommonPrefixNoCase, StopsWhereTheTextsDisagree) {
  const char* a = "HelloWorld";
  EXPECT_EQ(SkipCommonPrefixNoCase(a, "hELLo there"), a + 5);
  EXPECT_EQ(SkipCommonPrefixNoCase(a, "helloworld"), a + 10);
  EXPECT_EQ(SkipCommonPrefixNoCase(a, "x"), nullptr);
  EXPECT_EQ(SkipCommonPrefixNoCase(a, ""), a);
  const char* empty = "";
  EXPECT_EQ(SkipCommonPrefixNoCase(empty, "x"), empty);
}

TEST(CompareViews, LongerCStringDecidesEqualPrefixes) {
  EXPECT_EQ(CompareCStringToView("abc", 2, "abX"), 1);
  EXPECT_EQ(CompareCStringToView("ab", 2, "abX"), 0);
  EXPECT_LT(CompareCStringToView("ab", 2, "ac"), 0);
  EXPECT_EQ(CompareViewToCString(2, "abX", "abc"), -1);
  EXPECT_EQ(CompareViewToCString(2, "abX", "ab"), 0);
  EXPECT_GT(CompareViewToCString(2, "ac", "ab"), 0);
  // A view with a NUL inside: the C string ends there too, and nothing past
  // its NUL is read.
  EXPECT_EQ(CompareCStringToView("ab", 4, "ab\0z"), 0);
  EXPECT_LT(CompareNoCase("ABC", "abd"), 0);
}

struct WideCompareCase {
  const wchar_t* a;
  const wchar_t* b;
  size_t n;
  int expected;  // 2: some positive value
};

TEST(WideCaseCompare, FoldsAsciiOnly) {
  const WideCompareCase cases[] = {
      {L"ABC", L"abc", 10, 0},        {L"abc", L"abd", 10, -1}, {L"abd", L"ABC", 10, 1},
      {L"ab", L"abc", 10, -1},        {L"abc", L"ab", 10, 2},   {L"abcX", L"ABCy", 3, 0},
      {L"\u00C9", L"\u00E9", 10, -1}, {L"[", L"a", 10, -1},     {L"", L"", 0, 0},
  };
  for (const WideCompareCase& c : cases) {
    const int result = WcsNCaseCmpAscii(c.a, c.b, c.n);
    if (c.expected == 2) {
      EXPECT_GT(result, 0);
    } else {
      EXPECT_EQ(result, c.expected);
    }
    if (c.n == 10) {
      EXPECT_EQ(WcsCaseCmpAscii(c.a, c.b), result);
    }
  }
  // Upper case A folds to a (0x61), which is above '[' (0x5B).
  EXPECT_EQ(WcsCaseCmpAscii(L"A", L"["), 0x61 - 0x5B);
}

struct WildcardCase {
  const char* patterns;
  const char* text;
  bool matches;
};

TEST(MatchesWildcardList, AlternativesStarsAndQuestionMarks) {
  const WildcardCase cases[] = {
      {"*.TMP|~*", "x.tmp", true},
      {"*.TMP|~*", "~x", true},
      {"*.TMP|~*", "x.tmpl", false},
      {"a?c", "ABC", true},
      {"a?c", "ac", false},
      {"a|", "", true},
      {"a|", "b", false},
      {"", "", false},
      {"*", "", true},
      {"**a**b", "xxaYYb", true},
      {"a*b*c", "abbbcbc", true},
      {"a*b*c", "abbbcb", false},
      {"*x", "xxxy", false},
      {"?", "", false},
      {"x|y|z*", "zed", true},
      {"a*", "a", true},
      {"*ab", "aab", true},
  };
  for (const WildcardCase& c : cases) {
    EXPECT_EQ(MatchesWildcardList(c.patterns, c.text), c.matches)
        << "'" << c.patterns << "' against '" << c.text << "'";
  }
}

// ---- Splitting and trimming in place

TEST(SplitLine, CutsAtTheFirstLineFeedAndItsCarriageReturn) {
  char crlf[] = "a\r\nb\nc";
  char* rest = SplitLine(crlf);
  EXPECT_STREQ(crlf, "a");
  EXPECT_STREQ(rest, "b\nc");
  EXPECT_STREQ(SplitLine(rest), "c");
  EXPECT_STREQ(rest, "b");

  char noLineFeed[] = "a\rb";
  EXPECT_EQ(SplitLine(noLineFeed), nullptr);
  EXPECT_STREQ(noLineFeed, "a\rb");

  char leading[] = "\nx";
  EXPECT_STREQ(SplitLine(leading), "x");
  EXPECT_STREQ(leading, "");

  wchar_t wide[] = L"a\r\nb";
  EXPECT_STREQ(SplitLine(wide), L"b");
  EXPECT_STREQ(wide, L"a");
}

TEST(SplitToken, WalksTheSeparatedTexts) {
  char text[] = "a,,b";
  char* cursor = text;
  EXPECT_STREQ(SplitToken(cursor, ','), "a");
  EXPECT_STREQ(SplitToken(cursor, ','), "");
  EXPECT_STREQ(SplitToken(cursor, ','), "b");
  EXPECT_EQ(cursor, nullptr);
  EXPECT_EQ(SplitToken(cursor, ','), nullptr);

  wchar_t wide[] = L"x;y";
  wchar_t* wideCursor = wide;
  EXPECT_STREQ(SplitToken(wideCursor, L';'), L"x");
  EXPECT_STREQ(SplitToken(wideCursor, L';'), L"y");
  EXPECT_EQ(wideCursor, nullptr);

  char pair[] = "key=value=x";
  EXPECT_STREQ(SplitAtChar(pair, '='), "value=x");
  EXPECT_STREQ(pair, "key");
  EXPECT_EQ(SplitAtChar(pair, '#'), nullptr);
  EXPECT_EQ(SplitAtChar(nullptr, '='), nullptr);
}

TEST(ReplaceChar, EveryOccurrence) {
  char text[] = "a/b/c";
  ReplaceChar(text, '/', '\\');
  EXPECT_STREQ(text, "a\\b\\c");
  wchar_t wide[] = L"a/b";
  ReplaceChar(wide, L'/', L'|');
  EXPECT_STREQ(wide, L"a|b");
}

TEST(SkipBlanks, StopsAtTheFirstOtherCharacter) {
  const char* cursor = " \t x";
  EXPECT_EQ(SkipBlanks(cursor), 'x');
  EXPECT_STREQ(cursor, "x");
  const char* blanks = "  ";
  EXPECT_EQ(SkipBlanks(blanks), '\0');
  EXPECT_FALSE(IsBlank('\n'));
}

struct TrimCase {
  const char* text;
  const char* trimmed;
};

TEST(TrimInPlace, MovesTheTextDown) {
  const TrimCase cases[] = {
      {" \r \r", ""}, {"  \tx\r\n", "x"}, {"x", "x"}, {"", ""}, {"\na b\t", "a b"},
  };
  for (const TrimCase& c : cases) {
    char buffer[16];
    strcpy(buffer, c.text);
    EXPECT_EQ(TrimInPlace(buffer), buffer);
    EXPECT_STREQ(buffer, c.trimmed) << "'" << c.text << "'";
  }
  wchar_t wide[] = L" \tw \n";
  EXPECT_STREQ(TrimInPlace(wide), L"w");
  EXPECT_EQ(TrimInPlace(static_cast<char*>(nullptr)), nullptr);
}

// ---- Trimming into new values

TEST(TrimIntoNewValues, SetsEmptySetsAndAllTrimmed) {
  EXPECT_EQ(TrimChars("--a-b--", "-"), "a-b");
  EXPECT_EQ(TrimChars("-_-", "_-"), "");
  EXPECT_EQ(TrimChars(" a ", ""), " a ");
  EXPECT_EQ(TrimWhitespace("\r\n\t x y \t"), "x y");
  EXPECT_EQ(TrimWhitespace(""), "");

  const std::string_view text = " \r\nvalue\t ";
  EXPECT_EQ(TrimView(text), "value");
  EXPECT_EQ(TrimView(text, ""), text);
  EXPECT_EQ(TrimView(" \t "), "");
  EXPECT_EQ(TrimView("xxaxx", "x"), "a");
}

// ---- NUL-separated lists

TEST(MultiString, FindCountAndEntries) {
  const char list[] = "a\0b\0c\0";
  EXPECT_EQ(FindInMultiString(list, "B", false), 1);
  EXPECT_EQ(FindInMultiString(list, "B", true), -1);
  EXPECT_EQ(FindInMultiString(list, "c", true), 2);
  EXPECT_EQ(FindInMultiString(list, nullptr, true), -1);
  EXPECT_EQ(CountMultiString(list), 3);

  const char two[] = "one\0two\0";
  EXPECT_EQ(GetMultiStringEntry(two, 0), two);
  EXPECT_STREQ(GetMultiStringEntry(two, 1), "two");
  EXPECT_EQ(GetMultiStringEntry(two, 2), nullptr);
  EXPECT_EQ(GetMultiStringEntry(two, 3), nullptr);

  const char empty[] = "\0";
  EXPECT_EQ(CountMultiString(empty), 0);
  EXPECT_EQ(GetMultiStringEntry(empty, 0), empty);
  EXPECT_EQ(GetMultiStringEntry(empty, 1), nullptr);
  EXPECT_EQ(FindInMultiString(empty, "", true), -1);
}

TEST(MultiString, MisuseIsReported) {
  LogCapture capture;
  EXPECT_EQ(FindInMultiString(nullptr, "a", true), -1);
  const char list[] = "a\0";
  EXPECT_EQ(GetMultiStringEntry(list, -1), list);
  EXPECT_EQ(capture.Count(), 2u);
}

// ---- Building and replacing

TEST(StringReplaceFirst, FromTheStartPosition) {
  std::string text = "aXbXc";
  size_t found = 0;
  EXPECT_TRUE(StringReplaceFirst(text, "X", "--", 2, &found));
  EXPECT_EQ(text, "aXb--c");
  EXPECT_EQ(found, 3u);
  EXPECT_FALSE(StringReplaceFirst(text, "X", "-", 2, &found));
  EXPECT_EQ(found, static_cast<size_t>(-1));
  EXPECT_EQ(text, "aXb--c");
  EXPECT_TRUE(StringReplaceFirst(text, "", "<", 1, &found));
  EXPECT_EQ(text, "a<Xb--c");
  EXPECT_EQ(found, 1u);
}

struct MarkedSpanCase {
  const char* text;
  const char* result;
};

TEST(ReplaceMarkedSpans, BlanksJsonValues) {
  const char* begin = "\"password\":\"";
  const char* replacement = "\"password\":\"***\"";
  const MarkedSpanCase cases[] = {
      {R"({"user":"bob","password":"s3cr3t","x":1})", R"({"user":"bob","password":"***","x":1})"},
      {R"({"password":"a","password":"b"})", R"({"password":"***","password":"***"})"},
      {R"({"password":"unterminated)", R"({"password":"***")"},
      {R"({"password":""})", R"({"password":"***"})"},
      {R"({"user":"bob"})", R"({"user":"bob"})"},
  };
  for (const MarkedSpanCase& c : cases) {
    std::string text = c.text;
    ReplaceMarkedSpans(text, begin, "\"", replacement);
    EXPECT_EQ(text, c.result);
  }
  std::string text = "abc";
  ReplaceMarkedSpans(text, "", "\"", "x");
  EXPECT_EQ(text, "abc");
}

TEST(XmlEscape, FiveEntities) {
  EXPECT_EQ(XmlEscape("<a href=\"x\">Tom & Jerry's</a>"),
            "&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&apos;s&lt;/a&gt;");
  EXPECT_EQ(XmlEscape("\xC3\xA9"), "\xC3\xA9");
  EXPECT_EQ(XmlEscape(nullptr), "");
}

TEST(DoubleAmpersands, EveryAmpersand) {
  HeapText doubled(DoubleAmpersands("&Save & &&"));
  EXPECT_STREQ(doubled.get(), "&&Save && &&&&");
  EXPECT_EQ(DoubleAmpersands(nullptr), nullptr);
}

struct PercentCase {
  const char* templateText;
  const char* expanded;
};

TEST(ExpandPercentCodes, CodesEscapesAndUnknowns) {
  const PercentCode table[] = {{'a', "ALPHA"}, {'n', nullptr}, {'a', "second"}};
  const PercentCase cases[] = {
      {"%a%%%z", "ALPHA%%z"}, {"x%n-y", "x-y"}, {"end%", "end"},
      {"%%%%", "%%"},         {"", ""},         {"plain", "plain"},
  };
  for (const PercentCase& c : cases) {
    std::string out = "stale";
    ExpandPercentCodes(out, c.templateText, table, 3);
    EXPECT_EQ(out, c.expanded) << c.templateText;
  }
  std::string out;
  ExpandPercentCodes(out, "%a", nullptr, 0);
  EXPECT_EQ(out, "%a");
}

}  // namespace
