#include "util/NumberText.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "util/ByteVector.h"

namespace {

TEST(ParseDecimalUInt64, LeadingDigitsWithinRange) {
  struct Case {
    std::string_view text;
    uint64_t value;
  };
  const Case cases[] = {
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", 0},
      {"99999999999999999999999999", 0},
      {"00000000000000000000000000042", 42},
      {"12ab", 12},
      {"ab", 0},
      {"", 0},
      {"-1", 0},
      {"+1", 0},
      {" 1", 0},
      {"0x10", 0},
      {std::string_view("7\0"
                        "9",
                        3),
       7},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseDecimalUInt64(c.text), c.value) << c.text;
}

TEST(StringToInt64, OptionalMinusAndSignedRange) {
  struct Case {
    const char* text;
    int64_t value;
  };
  const Case cases[] = {
      {"-12", -12},
      {"12", 12},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", 0},
      {"-9223372036854775808", INT64_MIN},
      {"-9223372036854775809", 0},
      {"-", 0},
      {"--1", 0},
      {"-x", 0},
      {"", 0},
      {"-0", 0},
      {"-5kb", -5},
  };
  for (const Case& c : cases) EXPECT_EQ(StringToInt64(c.text), c.value) << c.text;
}

TEST(StringToIntAtoi, ReadsLikeAtoiAndSaturates) {
  EXPECT_EQ(StringToIntAtoi(" 42x"), 42);
  EXPECT_EQ(StringToIntAtoi("-7"), -7);
  EXPECT_EQ(StringToIntAtoi("x"), 0);
  EXPECT_EQ(StringToIntAtoi("2147483648"), INT32_MAX);
  EXPECT_EQ(StringToIntAtoi("-99999999999999999999999"), INT32_MIN);
  EXPECT_EQ(StringToIntAtoi(nullptr), 0);
}

TEST(ParseBoolString, TrueTextOrNonZeroNumber) {
  struct Case {
    const char* text;
    bool value;
  };
  const Case cases[] = {
      {"TRUE", true}, {"true", true},
      {"True", true}, {"1", true},
      {"42", true},   {" 7", true},
      {"-1", true},   {"false", false},
      {"0", false},   {"yes", false},
      {"", false},    {"truex", false},
      {"tru", false}, {"99999999999999999999999", true},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseBoolString(c.text), c.value) << c.text;
  EXPECT_FALSE(ParseBoolString(nullptr));
}

TEST(ParseDouble, FlagsWhatDoesNotConvert) {
  struct Case {
    const char* text;
    bool ok;
    double value;
  };
  const Case cases[] = {
      {"1.5", true, 1.5},    {"  -2e3x", true, -2000.0}, {"", false, 0.0}, {"abc", false, 0.0},
      {"1e999", false, 0.0}, {"-1e999", false, 0.0},     {"0", true, 0.0}, {".5", true, 0.5},
  };
  for (const Case& c : cases) {
    bool ok = !c.ok;
    EXPECT_EQ(ParseDouble(c.text, &ok), c.value) << c.text;
    EXPECT_EQ(ok, c.ok) << c.text;
  }
  EXPECT_EQ(ParseDouble("3"), 3.0);
}

TEST(ParseDouble, LeavesErrnoUnlessStrtodSetsIt) {
  errno = EAGAIN;
  ParseDouble("1.0");
  EXPECT_EQ(errno, EAGAIN);
  ParseDouble("1e999");
  EXPECT_EQ(errno, ERANGE);
}

TEST(SplitByColon, HostAndPortFromOneOrTwoPieces) {
  struct Case {
    const char* text;
    const char* host;
    int32_t port;
  };
  const Case cases[] = {
      {"host:8080", "host", 8080},
      {"host", "host", 0},
      {":80", "80", 0},
      {"host:", "host", 0},
      {"host::90", "host", 90},
      {"host:80:90", "", 0},
      {"::1", "1", 0},
      {"fe80::1:2", "", 0},
      {"", "", 0},
      {":::", "", 0},
      {"h:99999999999", "h", INT32_MAX},
  };
  for (const Case& c : cases) {
    const HostAndPort result = SplitByColon(c.text);
    EXPECT_EQ(result.host, c.host) << c.text;
    EXPECT_EQ(result.port, c.port) << c.text;
  }
  EXPECT_EQ(SplitByColon(nullptr).host, "");
}

TEST(HexToByteVector, PiecesReadAsStrtoulInBase16) {
  struct Case {
    std::string_view text;
    std::vector<unsigned char> bytes;
    size_t result;
    bool reported;
  };
  const Case cases[] = {
      {"0aFF", {0x0A, 0xFF}, 2, false},
      {"abc", {0xAB, 0x0C}, 1, true},
      {"g10x", {0x00, 0x00}, 2, false},
      {"1g f-1", {0x01, 0x0F, 0xFF}, 3, false},
      {"+f", {0x0F}, 1, false},
      {"", {}, 0, false},
      {"7", {0x07}, 0, true},
      {std::string_view("\0"
                        "1",
                        2),
       {0x00},
       1,
       false},
  };
  for (const Case& c : cases) {
    LogCapture capture;
    ByteVector bytes;
    bytes.push_back(0x55);
    EXPECT_EQ(HexToByteVector(c.text, bytes), c.result) << c.text;
    std::vector<unsigned char> expected = {0x55};
    expected.insert(expected.end(), c.bytes.begin(), c.bytes.end());
    EXPECT_EQ(std::vector<unsigned char>(bytes.begin(), bytes.end()), expected) << c.text;
    EXPECT_EQ(capture.Count(), c.reported ? 1u : 0u) << c.text;
  }
}

TEST(FormatCountMagnitude, QuotientAndPowerOfTen) {
  struct Case {
    uint64_t count;
    const char* text;
  };
  const Case cases[] = {
      {0, "0"},       {1, "1E3"},       {1023, "1E3"},  {1024, "1E3"},   {12345, "12E3"},
      {9999, "99E2"}, {1000000, "1E6"}, {2500, "25E2"}, {100000, "1E5"}, {UINT64_MAX, "18E18"},
  };
  for (const Case& c : cases) EXPECT_EQ(FormatCountMagnitude(c.count), c.text) << c.count;
}

}  // namespace
