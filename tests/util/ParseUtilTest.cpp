#include "util/ParseUtil.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>

#include "support/LogCapture.h"

namespace {

TEST(ParseInt64, ResultCodesAndValues) {
  struct Case {
    const char* text;
    int code;
    int64_t value;
  };
  const Case cases[] = {
      {"42", kParseNumberOk, 42},
      {"0x1F", kParseNumberOk, 31},
      {"010", kParseNumberOk, 8},
      {"  -7", kParseNumberOk, -7},
      {"+5", kParseNumberOk, 5},
      {"9223372036854775807", kParseNumberOk, INT64_MAX},
      {"-9223372036854775808", kParseNumberOk, INT64_MIN},
      {"12abc", kParseNumberTrailingText, 0},
      {"5 ", kParseNumberTrailingText, 0},
      {"0x", kParseNumberTrailingText, 0},
      {"", kParseNumberInvalid, 0},
      {"   ", kParseNumberInvalid, 0},
      {"-", kParseNumberInvalid, 0},
      {"abc", kParseNumberInvalid, 0},
      {"9223372036854775808", kParseNumberInvalid, 0},
      {"-9223372036854775809", kParseNumberInvalid, 0},
  };
  for (const Case& c : cases) {
    int64_t value = -12345;
    EXPECT_EQ(ParseInt64(c.text, &value), c.code) << c.text;
    EXPECT_EQ(value, c.code == kParseNumberOk ? c.value : -12345) << c.text;
  }
  int64_t value = 3;
  EXPECT_EQ(ParseInt64(nullptr, &value), kParseNumberInvalid);
}

TEST(ParseUInt64, NegatesLikeStrtoull) {
  uint64_t value = 0;
  EXPECT_EQ(ParseUInt64("-1", &value), kParseNumberOk);
  EXPECT_EQ(value, UINT64_MAX);
  EXPECT_EQ(ParseUInt64("18446744073709551615", &value), kParseNumberOk);
  EXPECT_EQ(value, UINT64_MAX);
  EXPECT_EQ(ParseUInt64("18446744073709551616", &value), kParseNumberInvalid);
  EXPECT_EQ(ParseUInt64("0x10z", &value), kParseNumberTrailingText);
  EXPECT_EQ(ParseUInt64("", &value), kParseNumberInvalid);
}

TEST(ParseInt64, NullOutIsReportedAsACallerError) {
  LogCapture capture;
  EXPECT_EQ(ParseInt64("1", nullptr), kParseNumberOk);
  EXPECT_EQ(ParseUInt64("1", nullptr), kParseNumberOk);
  EXPECT_EQ(capture.Count(), 2u);
}

TEST(ParseDecimalInt64, ReadsTheLeadingDecimalNumber) {
  EXPECT_EQ(ParseDecimalInt64("123abc"), 123);
  EXPECT_EQ(ParseDecimalInt64(" -9"), -9);
  EXPECT_EQ(ParseDecimalInt64("010"), 10);
  EXPECT_EQ(ParseDecimalInt64("0x10"), 0);
  EXPECT_EQ(ParseDecimalInt64("x"), 0);
  EXPECT_EQ(ParseDecimalInt64(nullptr), 0);
}

TEST(ParseIntChecked, ThirtyTwoBitValuesAndFailures) {
  struct Case {
    const char* text;
    bool ok;
    int32_t signedValue;
    uint32_t unsignedValue;
  };
  const Case cases[] = {
      {"0x10", true, 16, 16},
      {"010", true, 8, 8},
      {"-1", true, -1, 4294967295u},
      {"4294967295", true, -1, 4294967295u},
      {"2147483648", true, INT32_MIN, 2147483648u},
      {"-2147483648", true, INT32_MIN, 2147483648u},
      {"0xFFFFFFFF", true, -1, 4294967295u},
      // Outside 32 bits is a failure, not a silently clamped value.
      {"4294967296", false, 0, 0},
      {"5000000000", false, 0, 0},
      {"-2147483649", false, 0, 0},
      {"9223372036854775808", false, 0, 0},
      {"12abc", false, 0, 0},
      {"", false, 0, 0},
      {nullptr, false, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text == nullptr ? "(null)" : c.text);
    bool ok = !c.ok;
    EXPECT_EQ(ParseIntChecked(c.text, &ok), c.signedValue);
    EXPECT_EQ(ok, c.ok);
    ok = !c.ok;
    EXPECT_EQ(ParseUIntChecked(c.text, &ok), c.unsignedValue);
    EXPECT_EQ(ok, c.ok);
  }
  EXPECT_EQ(ParseIntChecked("7"), 7);
  EXPECT_EQ(ParseUIntChecked("7"), 7u);
}

TEST(ParseVersionString, Table) {
  struct Case {
    std::string text;
    int32_t version;
  };
  const Case cases[] = {
      {"3.2.1", (3 << 24) | (2 << 16) | 1},
      {"3,2,1", (3 << 24) | (2 << 16) | 1},
      {" 3.2.1\r\n", (3 << 24) | (2 << 16) | 1},
      {"1.2", (1 << 24) | (2 << 16)},
      {"1", 1 << 24},
      {"1..3", (1 << 24) | 3},
      {"1.2.3.4.5", (1 << 24) | (2 << 16) | 3},
      {"1.2.3.99999.9999999", (1 << 24) | (2 << 16) | 3},
      {"1.2.3.4.5.", (1 << 24) | (2 << 16) | 3},
      {"255.255.65534", static_cast<int32_t>(0xFFFFFFFEu)},
      {"1.2.3.4.5.6", -1},
      {"a1.2", -1},
      {".1.2", -1},
      {"1.2a", -1},
      {"1.2 .3", -1},
      {"", -1},
      {"   ", -1},
      {"0000000000000001.2.3", (1 << 24) | (2 << 16) | 3},  // 20 characters
      {"00000000000000001.2.3", -1},                        // 21 characters
      {"          1.2.3     ", (1 << 24) | (2 << 16) | 3},
      // Parts that do not fit their field are refused, not overlapped.
      {"256.0.0", -1},
      {"1.256.0", -1},
      {"1.0.65536", -1},
      {"99999999999", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseVersionString(c.text), c.version) << c.text;
}

TEST(ParseBooleanValue, Table) {
  struct Case {
    std::string text;
    int value;
  };
  const Case cases[] = {
      {"TRUE", 1},
      {"true", 1},
      {"tRuE", 1},
      {" true\r\n", 1},
      {"False", 0},
      {"0", 0},
      {"000", 0},
      {"001", 1},
      {"0 0 1 ", 1},
      {"1", 1},
      {"\t1\n", 1},
      {"10", -1},
      {"11", -1},
      {"1 0", -1},
      {"", -1},
      {" \t\n", -1},
      {"2", -1},
      {"yes", -1},
      {"truee", -1},
      {"0\r1", -1},
      {std::string(21, '0'), -1},
      {std::string(20, '0'), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseBooleanValue(c.text), c.value) << c.text;
}

TEST(ParseMinutesAndSeconds, Table) {
  struct Case {
    std::string text;
    int value;
  };
  const Case cases[] = {
      {"5:30", 330},
      {":45", 45},
      {"90", 90},
      {"1:60", -1},
      {":60", -1},
      {":-1", -1},
      {"-1:5", -1},
      {"-1", -1},
      {"0", 0},
      {" 7", 7},
      {"7s", 7},
      {"2: 5", 125},
      {"2 :5", -1},
      {"x:5", -1},
      {"", -1},
      {"abc", -1},
      {"35791394:7", INT32_MAX},
      {"35791394:8", -1},
      {"99999999999", -1},
      {":99999999999", -1},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseMinutesAndSeconds(c.text), c.value) << c.text;
}

TEST(HexToBytes, DigitsCountAndEnd) {
  unsigned char out[4] = {0x11, 0x22, 0x33, 0x44};
  EXPECT_TRUE(HexToBytes(out, "0aFF", 4, true));
  EXPECT_EQ(out[0], 0x0A);
  EXPECT_EQ(out[1], 0xFF);
  EXPECT_EQ(out[2], 0x33);

  EXPECT_FALSE(HexToBytes(out, "0aFF00", 4, true));  // longer text
  EXPECT_FALSE(HexToBytes(out, "0aF", 3, true));     // odd count
  EXPECT_FALSE(HexToBytes(out, "zz", 2, true));
  out[0] = 0x55;
  EXPECT_TRUE(HexToBytes(out, "zz", 2, false));
  EXPECT_EQ(out[0], 0x00);
  EXPECT_TRUE(HexToBytes(out, "", 0, true));
  EXPECT_FALSE(HexToBytes(out, "a", 0, true));
  EXPECT_FALSE(HexToBytes(out, nullptr, 0, true));
}

TEST(HexToBytes, StopsAtTheEndOfAShortText) {
  // The text ends before the count: nothing past its NUL may be read, in
  // either mode. The buffer around it is guarded by AddressSanitizer.
  std::unique_ptr<char[]> shortText(new char[3]{'a', 'b', '\0'});
  unsigned char out[8] = {};
  EXPECT_FALSE(HexToBytes(out, shortText.get(), 8, false));
  EXPECT_FALSE(HexToBytes(out, shortText.get(), 8, true));
  EXPECT_FALSE(HexToBytes(out, "a", 2, false));
}

}  // namespace
