#include "util/ByteHelpers.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "util/string/Utf8.h"

namespace {

TEST(MemCopyEnd, CopiesAndReturnsTheEnd) {
  char buffer[8] = {};
  char* end = static_cast<char*>(MemCopyEnd(buffer, "abc", 3));
  EXPECT_EQ(end, buffer + 3);
  end = static_cast<char*>(MemCopyEnd(end, "de", 2));
  EXPECT_EQ(end, buffer + 5);
  EXPECT_STREQ(buffer, "abcde");
  EXPECT_EQ(MemCopyEnd(buffer, nullptr, 0), buffer);
}

TEST(MakePrintableCopy, ReplacesEveryByteOutsidePrintableAscii) {
  const char bytes[] = {'a', '\0', '\n', '~', '\x7f', '\xc3', ' '};
  char* copy = MakePrintableCopy(bytes, sizeof(bytes), '.');
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(std::string(copy), "a..~.. ");
  free(copy);
  copy = MakePrintableCopy(nullptr, 0, '.');
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "");
  free(copy);
}

TEST(CompareCStrings, DifferenceAndIndex) {
  struct Case {
    const char* first;
    const char* second;
    int difference;
    size_t index;
  };
  const Case cases[] = {
      {"abc", "abc", 0, 3},   {"abc", "abd", 'c' - 'd', 2},
      {"ab", "abc", -'c', 2}, {"abc", "ab", 'c', 2},
      {"", "", 0, 0},         {"\xff", "a", 0xff - 'a', 0},
  };
  for (const Case& c : cases) {
    const CStringDifference result = CompareCStrings(c.first, c.second);
    EXPECT_EQ(result.difference, c.difference) << c.first << " " << c.second;
    EXPECT_EQ(result.index, c.index) << c.first << " " << c.second;
  }
}

TEST(CompareBytesBackward, FirstDifferenceFromTheEnd) {
  const unsigned char a[] = {1, 9, 3, 4};
  const unsigned char b[] = {2, 8, 3, 4};
  EXPECT_EQ(CompareBytesBackward(a + 4, b + 4, 2), 0);
  EXPECT_EQ(CompareBytesBackward(a + 4, b + 4, 3), 1);
  EXPECT_EQ(CompareBytesBackward(b + 4, a + 4, 4), -1);
  EXPECT_EQ(CompareBytesBackward(a + 1, b + 1, 1), -1);
  EXPECT_EQ(CompareBytesBackward(a, b, 0), 0);
  const unsigned char high[] = {0xF0};
  const unsigned char low[] = {0x01};
  EXPECT_EQ(CompareBytesBackward(high + 1, low + 1, 1), 0xEF);
}

TEST(InitSizedRecord, SizeInTheFirstWordAndZeroesAfter) {
  unsigned char record[12];
  memset(record, 0xAA, sizeof(record));
  InitSizedRecord(record, 10);
  uint32_t size = 0;
  memcpy(&size, record, sizeof(size));
  EXPECT_EQ(size, 10u);
  for (size_t i = 4; i < 10; ++i) EXPECT_EQ(record[i], 0) << i;
  EXPECT_EQ(record[10], 0xAA);
  InitSizedRecord(record, 2);
  EXPECT_EQ(record[0], 0);
  EXPECT_EQ(record[1], 0);
  EXPECT_EQ(record[2], 0);  // from the first call
}

TEST(IsValidUtf8N, SameAnswerAsIsValidUtf8) {
  for (const char* text : {"abc", "\xc3\xa9", "\xc3", "\xed\xa0\x80", ""}) {
    EXPECT_EQ(IsValidUtf8N(strlen(text), text), IsValidUtf8(strlen(text), text)) << text;
  }
}

}  // namespace
