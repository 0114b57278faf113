#include "util/string/HexText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HexTextTest, UpperHexWritesTwoUpperCaseDigitsPerByte) {
  const unsigned char bytes[] = {0x00, 0x0F, 0xA5, 0xFF, 0x10};
  EXPECT_EQ(UpperHex(bytes, sizeof(bytes)), "000FA5FF10");
  EXPECT_EQ(UpperHex(std::string_view("\x01\xab", 2)), "01AB");
  EXPECT_EQ(UpperHex(nullptr, 0), "");

  // Into a buffer: exactly 2 * count characters, the rest untouched.
  char out[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
  WriteUpperHex(bytes + 2, 2, out);
  EXPECT_EQ(std::string(out, sizeof(out)), "A5FFxx");
}

TEST(HexTextTest, LowerHexWritesTwoLowerCaseDigitsPerByte) {
  const unsigned char bytes[] = {0x00, 0x0F, 0xA5, 0xFF, 0x10};
  EXPECT_EQ(LowerHex(bytes, sizeof(bytes)), "000fa5ff10");
  EXPECT_EQ(LowerHex(nullptr, 0), "");

  char out[6] = {'x', 'x', 'x', 'x', 'x', 'x'};
  WriteLowerHex(bytes + 1, 2, out);
  EXPECT_EQ(std::string(out, sizeof(out)), "0fa5xx");
}

TEST(HexTextTest, HexDigitValueTakesEitherCaseAndRejectsTheRest) {
  const std::string digits = "0123456789abcdefABCDEF";
  const int values[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                        11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < digits.size(); ++i)
    EXPECT_EQ(HexDigitValue(digits[i]), values[i]) << digits[i];
  for (const char c : std::string("gG/:@`x \0\xff", 10)) EXPECT_EQ(HexDigitValue(c), -1) << int(c);
}

}  // namespace
