#include "util/FormatArgs.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include "net/util/SockAddr.h"
#include "support/LogCapture.h"
#include "util/ByteVector.h"
#include "util/GrowableArray.h"
#include "util/StringSerializable.h"

namespace {

// The whole formatted text, embedded NULs included.
std::string Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  size_t length = 0;
  char* text = VFormatToNewStringWithLength(format, &length, args);
  va_end(args);
  std::string result(text, length);
  free(text);
  return result;
}

struct Case {
  const char* format;
  std::string actual;
  std::string expected;
};

#define CASE(expected, format, ...)                             \
  Case {                                                        \
    format, Format(format __VA_OPT__(, ) __VA_ARGS__), expected \
  }

void ExpectCases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(c.actual, c.expected) << "format " << c.format;
}

class Named : public StringSerializable {
 public:
  std::string ToString() const override { return "named<1>"; }
};

SockAddr V6(const char* text, uint16_t port) {
  uint8_t bytes[16];
  EXPECT_EQ(inet_pton(AF_INET6, text, bytes), 1);
  return SockAddr(bytes, port);
}

TEST(FormatArgs, EdgeCaseTable) {
  ExpectCases({
      CASE("   ab", "%5s", "ab"),
      CASE("ab   ", "%-5s", "ab"),
      CASE("", "%5s", ""),
      CASE("ab", "%.2s", "abc"),
      CASE("-0042", "%05d", -42),
      CASE("+7", "%+d", 7),
      CASE(" 7", "% d", 7),
      CASE("0xff", "%#x", 255),
      CASE("0x10", "%#o", 8),
      CASE("00a", "%.3x", 10),
      CASE("-1", "%Ld", int64_t{-1}),
      CASE("0x0000000000000000", "%p", nullptr),
      CASE("1.500000", "%f", 1.5),
      CASE("2.00", "%.2f", 1.996),
      CASE("-0.3", "%.1f", -0.25),
      CASE("2.", "%.0f", 2.7),
      CASE("1.50    ", "%8.2f", 1.5),
      CASE("12 Kb", "%Y", uint64_t{1500}),
      CASE("2.0 Mb", "%Y", uint64_t{250000}),
      CASE("1.60 Gb", "%Y", uint64_t{200000000}),
      CASE("0.0 kB", "%Z", uint64_t{0}),
      CASE("1.0 MB", "%Z", uint64_t{1048576}),
      CASE("1.00 MB", "%#Z", uint64_t{1048576}),
      CASE("1.5 kB    ", "%10Z", uint64_t{1536}),
      CASE("192.168.0.1", "%I", 0xC0A80001u),
      CASE("a%20b/c", "%U", "a b/c"),
      CASE("%61%62", "%e", "ab"),
      CASE("%", "%5%"),
      CASE("%C%Q", "%C%Q"),
  });
  const uint8_t bytes[] = {0x01, 0xAB, 0xFF};
  EXPECT_EQ(Format("%D", bytes, 3), "01ABFF");
}

TEST(FormatArgs, IntegerFlagsWidthsAndBases) {
  ExpectCases({
      CASE("-2147483648", "%d", INT32_MIN),
      CASE("-9223372036854775808", "%Ld", INT64_MIN),
      CASE("18446744073709551615", "%Lu", UINT64_MAX),
      CASE("18446744073709551615", "%z", UINT64_MAX),
      CASE("18446744073709551615", "%t", UINT64_MAX),
      CASE("4294967295", "%u", UINT32_MAX),
      CASE("FFFFFFFFFFFFFFFF", "%LX", UINT64_MAX),
      CASE("101", "%b", 5u),
      CASE("17", "%o", 15u),
      CASE("+0", "%+d", 0),
      CASE("-5", "%+ d", -5),
      CASE(" 0xff", "%#5x", 255u),
      CASE("0x0ff", "%#05x", 255u),
      CASE("-0x0255", "%#07d", -255),  // the prefix goes on any base
      CASE("42   |", "%-5d|", 42),
      CASE("00042", "%-05d", 42),  // zero fill wins over minus
      CASE("  007", "%5.3d", 7),
      CASE("00007", "%05.3d", 7),  // zero fill applies with a precision too
      CASE("42   |", "%*d|", -5, 42),
      CASE("   42", "%*d", 5, 42),
      CASE("7", "%.*d", -3, 7),
      CASE("0x0000000000001234", "%p", reinterpret_cast<void*>(0x1234)),
      CASE("  0x0000000000001234", "%20p", reinterpret_cast<void*>(0x1234)),
      // Colon flag: the last precision digits after a point.
      CASE("0.5", "%:.1d", 5),
      CASE("1.23", "%:.2u", 123u),
      CASE("0.0", "%:.1d", 0),
      CASE("0.05", "%:.2d", 5),
      CASE("-1.5", "%:.1d", -15),
      CASE("7.", "%:.0d", 7),
      CASE("  12.34", "%:7.2d", 1234),
      CASE("0012.34", "%0:7.2d", 1234),
  });
}

// Each C length reads the width it means, so the argument after it is read
// from its own slot: a wrong width would shift every later argument.
TEST(FormatArgs, LengthModifiersReadTheirWidths) {
  const char* const after = "after";
  ExpectCases({
      CASE("-1|after", "%hhd|%s", -1, after),
      CASE("-1|after", "%hhi|%s", 255, after),  // cut to a signed char
      CASE("255|after", "%hhu|%s", -1, after),
      CASE("ff|after", "%hhx|%s", 0x1ff, after),
      CASE("-1|after", "%hd|%s", 0xffff, after),  // cut to a short
      CASE("65535|after", "%hu|%s", -1, after),
      CASE("FFFF|after", "%hX|%s", 0x1ffff, after),
      CASE("-1|after", "%ld|%s", -1L, after),
      CASE("4294967296|after", "%lu|%s", 1UL << 32, after),
      CASE("-1|after", "%lld|%s", -1LL, after),
      CASE("18446744073709551615|after", "%llu|%s", ~0ULL, after),
      CASE("ffffffffffffffff|after", "%llx|%s", ~0ULL, after),
      CASE("-9223372036854775808|after", "%jd|%s", INT64_MIN, after),
      CASE("18446744073709551615|after", "%ju|%s", UINT64_MAX, after),
      CASE("18446744073709551615|after", "%zu|%s", SIZE_MAX, after),
      CASE("-5|after", "%zd|%s", ssize_t{-5}, after),
      CASE("1000000000000|after", "%zx|%s", size_t{1} << 48, after),
      CASE("-7|after", "%td|%s", ptrdiff_t{-7}, after),
      CASE("-1|after", "%Ld|%s", int64_t{-1}, after),
      CASE("   -12|after", "%6lld|%s", -12LL, after),
      CASE("0x0000ff|after", "%#08llx|%s", 255ULL, after),
      // h, t and z not before an integer letter stay the agent's conversions.
      CASE("18446744073709551615|after", "%z|%s", UINT64_MAX, after),
      CASE("7 |after", "%t |%s", uint64_t{7}, after),
      // %lZ keeps its 32-bit argument; %LZ and %Z take 64 bits.
      CASE("2.0 kB|after", "%lZ|%s", 2048u, after),
      CASE("2.0 kB|after", "%LZ|%s", uint64_t{2048}, after),
  });
}

// A directive the formatter does not know is written as it stands and takes
// no argument, not even for its star.
TEST(FormatArgs, UnknownDirectivesAreWrittenAndConsumeNothing) {
  ExpectCases({
      CASE("%Q|7", "%Q|%d", 7),
      CASE("%-5.2Q|7", "%-5.2Q|%d", 7),
      CASE("%*Q|7", "%*Q|%d", 7),
      CASE("%llZ|7", "%llZ|%d", 7),  // ll before a letter that is no integer
      CASE("%jq|7", "%jq|%d", 7),
      CASE("%C%Q", "%C%Q"),
  });
}

TEST(FormatArgs, SpecificationParsing) {
  ExpectCases({
      CASE("abc", "abc%"),  // a lone "%" ends the output
      CASE("abc", "abc%-5"),
      CASE("x", "x%5.2L"),
      CASE("1.000000", "%.f", 1.0),  // a point without digits leaves the precision unset
      CASE("        10", "%10d", 10),
      CASE("0000000010", "%010d", 10),
      CASE("%d", "%%d"),
      CASE("%Qa", "%Qa"),
  });
}

TEST(FormatArgs, Texts) {
  const std::string_view view("counted text", 7);
  char bytes[] = {'x', 'y', '\0', 'z'};
  ExpectCases({
      CASE("<NULL>", "%s", static_cast<const char*>(nullptr)),
      CASE("<NULL>", "%S", static_cast<const char*>(nullptr)),
      CASE("<ERROR>", "%s", reinterpret_cast<const char*>(0x10)),
      CASE("<ERROR>", "%s", reinterpret_cast<const char*>(0xFFFF)), CASE("abc", "%S", "abc"),
      CASE("ab", "%.2S", "abc"), CASE("  A", "%3c", 'A'), CASE("A  ", "%-3c", 'A'),
      CASE("counted", "%w", &view), CASE("  counted", "%9.2W", &view),
      CASE(std::string("xy\0z", 4), "%.4m", bytes),
      CASE("", "%m", bytes),  // no precision, no bytes
  });
}

TEST(FormatArgs, Encodings) {
  ExpectCases({
      CASE("AZaz09-./_~", "%U", "AZaz09-./_~"),
      CASE("%25%2b%3f%ff", "%U", "%+?\xff"),
      CASE("a%20b", "%.3U", "a b/c"),
      CASE("<NULL>", "%U", static_cast<const char*>(nullptr)),
      CASE("%2f%7e", "%e", "/~"),
      CASE("%61", "%.1e", "ab"),
      CASE("<NULL>", "%e", static_cast<const char*>(nullptr)),
  });
}

TEST(FormatArgs, BytesHashesTagsAndObjects) {
  const ByteVector vector("\x01\xab\x00\xff", 4);
  const ByteVector empty;
  const ByteVector tag("0000:0000", 9);
  uint8_t hash[20];
  for (int i = 0; i < 20; ++i) hash[i] = static_cast<uint8_t>(0xA0 + i);
  const Named object;
  ExpectCases({
      CASE("01AB00FF", "%B", &vector),
      CASE("01AB00FF", "%-20.1B", &vector),
      CASE("", "%B", &empty),
      CASE("", "%B", static_cast<const ByteVector*>(nullptr)),
      CASE("a0a1a2a3a4a5a6a7a8a9aaabacadaeafb0b1b2b3", "%h", hash),
      CASE("A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3", "%50.2H", hash),
      CASE("0xa0a1a2a30xa4a5a6a70xa8a9aaab0xacadaeaf0xb0b1b2b3", "%#h", hash),
      CASE("", "%H", static_cast<const uint8_t*>(nullptr)),
      CASE("[0000:0000]", "[%R]", &tag),
      CASE("[]", "[%R]", static_cast<const ByteVector*>(nullptr)),
      CASE("named<1>", "%20O", &object),
      CASE("", "%O", static_cast<const StringSerializable*>(nullptr)),
  });
  // A null %D pointer or a count of 0 writes nothing, and both arguments are
  // consumed either way.
  EXPECT_EQ(Format("%D|%d", static_cast<const uint8_t*>(nullptr), 3, 7), "|7");
  EXPECT_EQ(Format("%D|%d", hash, 0, 7), "|7");
}

TEST(FormatArgs, Addresses) {
  const SockAddr v4(0x0A000001u, 80);
  const SockAddr mapped = V6("::ffff:10.0.0.1", 80);
  const SockAddr v6 = V6("2001:db8::1", 443);
  in6_addr raw;
  ASSERT_EQ(inet_pton(AF_INET6, "fe80::1:2", &raw), 1);
  ASSERT_TRUE(mapped.IsV4Mapped());
  ExpectCases({
      CASE("1.2.3.4", "%I", 0x01020304u),
      CASE("001.002.003.004", "%03I", 0x01020304u),
      CASE("001.002.003.004  |", "%-017I|", 0x01020304u),
      CASE("1.2.3.4   |", "%10I|", 0x01020304u),
      CASE("01.02.03.04", "%.2I", 0x01020304u),
      CASE("10.0.0.1:80", "%A", &v4),
      CASE("10.0.0.1:80", "%A", &mapped),
      CASE("10.0.0.1", "%a", &mapped),
      CASE("[2001:db8::1]:443", "%A", &v6),
      CASE("2001:db8::1", "%a", &v6),
      CASE("[2001:db8::1]:443   |", "%20A|", &v6),
      CASE("[2001]:443", "%.4A", &v6),
      CASE("010.000.000.001:080", "%.3A", &v4),
      CASE("fe80::1:2", "%V", raw),
      CASE("   fe80::1:2", "%12V", raw),
      CASE("fe80", "%.4V", raw),
  });
}

TEST(FormatArgs, NullAddressIsReportedAndPrintsNothing) {
  LogCapture capture;
  EXPECT_EQ(Format("[%A][%a]", static_cast<const SockAddr*>(nullptr),
                   static_cast<const SockAddr*>(nullptr)),
            "[][]");
  ASSERT_EQ(capture.Count(), 2u);
  EXPECT_NE(capture.Lines()[0].find("assert failed"), std::string::npos);
}

TEST(FormatArgs, Doubles) {
  ExpectCases({
      CASE("0.13", "%.2f", 0.125),  // exact half: away from zero
      CASE("-0.13", "%.2f", -0.125),
      CASE("2.67", "%.2f", 2.675),  // held just below the half
      CASE("-0.", "%.0f", -0.5),
      CASE("-2.", "%.0f", -2.9),
      CASE("-0.00", "%.2f", -0.001),
      CASE("10.0", "%.1f", 9.96),
      CASE("100000000000000000000.0", "%.1f", 1e20),
      CASE("18446744073709551616.000", "%.3f", 18446744073709551616.0),
      CASE("0.000000", "%f", 1e-300),
      CASE("0.10000000000000000555", "%.20f", 0.1),
      CASE("+1.5", "%+.1f", 1.5),
      CASE(" 1.5", "% .1f", 1.5),
      CASE("1.5   |", "%6.1f|", 1.5),
      CASE("1.5   |", "%06.1f|", 1.5),  // always left-justified
      CASE("nan", "%f", std::nan("")),
      CASE("inf  |", "%5f|", HUGE_VAL),
      CASE("-inf", "%.2f", -HUGE_VAL),
  });
  const std::string huge = Format("%.0f", DBL_MAX);
  char expected[400];
  snprintf(expected, sizeof(expected), "%.0f.", DBL_MAX);
  EXPECT_EQ(huge, expected);
  // The smallest subnormal has 1074 decimals; the 1075th is a zero.
  const std::string tiny = Format("%.1075f", 4.9406564584124654e-324);
  ASSERT_EQ(tiny.size(), 1077u);
  EXPECT_EQ(tiny.substr(tiny.size() - 8), "72656250");
}

TEST(FormatArgs, DoublesMatchTheCLibraryAwayFromTies) {
  // With an odd mantissa a value below 2^21 has at least 32 decimals, so no
  // precision up to 30 meets a tie, and rounding half away from zero agrees
  // with the C library's rounding of the exact value.
  std::mt19937_64 random(12345);
  for (int i = 0; i < 3000; ++i) {
    const double scale = std::ldexp(1.0, static_cast<int>(random() % 61) - 40);
    double value = scale * (1.0 + static_cast<double>(random() >> 12) / 4503599627370496.0);
    uint64_t bits;
    memcpy(&bits, &value, sizeof(bits));
    bits |= 1;
    memcpy(&value, &bits, sizeof(bits));
    if (random() & 1) value = -value;
    const int precision = 1 + static_cast<int>(random() % 30);
    char expected[128];
    snprintf(expected, sizeof(expected), "%.*f", precision, value);
    ASSERT_EQ(Format("%.*f", precision, value), expected) << "precision " << precision;
  }
}

TEST(FormatArgs, BitRates) {
  ExpectCases({
      CASE("1000 Kb", "%Y", uint64_t{125000}),  // 10^6 bits, below 2^20
      CASE("1.0 Mb", "%Y", uint64_t{131072}),   // 2^20 bits
      CASE("0 Kb", "%Y", uint64_t{0}),
      CASE("85 Mb", "%Y", uint64_t{10737418}),
      CASE("85.9 Gb", "%Y", uint64_t{10737418240}),
      CASE("12.0 Kb", "%.1Y", uint64_t{1500}),
      CASE("12 Kb     |", "%10Y|", uint64_t{1500}),
      CASE("18446744073.7 Gb", "%Y", UINT64_MAX / 8),
  });
}

TEST(FormatArgs, SizesTruncateAndPickTheirUnit) {
  const uint64_t kTiB = uint64_t{1} << 40;
  const uint64_t kPiB = uint64_t{1} << 50;
  ExpectCases({
      CASE("1.5 kB", "%Z", uint64_t{1536}),
      CASE("1.50 kB", "%#Z", uint64_t{1536}),
      CASE("195 kB", "%#Z", uint64_t{200000}),
      CASE("0.0 kB", "%#Z", uint64_t{0}),
      CASE("0.0 kB", "%#Z", uint64_t{5}),
      CASE("0.01 kB", "%#Z", uint64_t{20}),
      CASE("1023.9 kB", "%Z", uint64_t{1048575}),
      CASE("10.0 MB", "%#Z", uint64_t{10} << 20),
      CASE("999 GB", "%#Z", (uint64_t{1000} << 30) - 1),
      CASE("100 TB", "%#Z", 100 * kTiB),
      CASE("1.00 PB", "%#Z", kPiB),
      CASE("20.0 PB", "%#Z", 20 * kPiB),
      CASE("1000.0 PB", "%#Z", 1000 * kPiB),
      CASE("15.9 EB", "%Z", UINT64_MAX),
      CASE("15.99 EB", "%#Z", UINT64_MAX),
      CASE("1.0 EB", "%Z", uint64_t{1} << 60),
  });
}

TEST(FormatArgs, BufferKeepsRoomForTheNul) {
  char buffer[4];
  EXPECT_EQ(FormatToBuffer(buffer, sizeof(buffer), "%s", "abcdef"), 3u);
  EXPECT_STREQ(buffer, "abc");
  EXPECT_EQ(FormatToBuffer(buffer, 1, "%d", 12345), 0u);
  EXPECT_STREQ(buffer, "");
  // Every writer clamps: a fill, an encoding and a hex dump that would run
  // past the end stop there.
  char small[8];
  EXPECT_EQ(FormatToBuffer(small, sizeof(small), "ab%20d", 1), 7u);
  EXPECT_STREQ(small, "ab     ");
  EXPECT_EQ(FormatToBuffer(small, sizeof(small), "%U", "  "), 6u);
  EXPECT_STREQ(small, "%20%20");
  const uint8_t bytes[] = {1, 2, 3, 4, 5};
  EXPECT_EQ(FormatToBuffer(small, sizeof(small), "x%D", bytes, 5), 7u);
  EXPECT_STREQ(small, "x010203");
  EXPECT_EQ(FormatToBuffer(small, 7, "%D", bytes, 5), 6u);  // whole bytes only
  EXPECT_STREQ(small, "010203");
}

size_t FormatOrNew(char* buffer, size_t size, char** text, const char* format, ...) {
  va_list args;
  va_start(args, format);
  size_t length = 0;
  *text = VFormatToBufferOrNew(buffer, size, format, &length, args);
  va_end(args);
  return length;
}

TEST(FormatArgs, BufferOrNewMovesToTheHeapWhenTheTextOutgrowsTheBuffer) {
  char buffer[16];
  char* text = nullptr;
  EXPECT_EQ(FormatOrNew(buffer, sizeof(buffer), &text, "%s", "123456789012345"), 15u);
  EXPECT_EQ(text, buffer);
  EXPECT_STREQ(text, "123456789012345");

  EXPECT_EQ(FormatOrNew(buffer, sizeof(buffer), &text, "%s%s", "1234567890", "123456"), 16u);
  ASSERT_NE(text, buffer);
  EXPECT_STREQ(text, "1234567890123456");
  free(text);

  EXPECT_EQ(FormatOrNew(nullptr, 0, &text, "%d", 5), 1u);
  EXPECT_STREQ(text, "5");
  free(text);

  EXPECT_EQ(FormatOrNew(nullptr, 0, &text, ""), 0u);
  ASSERT_NE(text, nullptr);
  EXPECT_STREQ(text, "");
  free(text);
}

TEST(FormatArgs, HeapTextsStopAtOneMebibyte) {
  const std::string big(3 << 20, 'q');
  size_t length = 0;
  char* text = FormatToNewStringWithLength(&length, "ab%s", big.c_str());
  EXPECT_EQ(length, kMaxFormattedText);
  EXPECT_EQ(strlen(text), kMaxFormattedText);
  EXPECT_EQ(std::string(text, 4), "abqq");
  free(text);

  EXPECT_EQ(Format("%2000000d", 7).size(), kMaxFormattedText);
  EXPECT_EQ(Format("%*s", INT32_MAX, "x").size(), kMaxFormattedText);
}

TEST(FormatArgs, LargeFillsAndEncodingsAreWrittenWhole) {
  const std::string fill = Format("%300000s|", "x");
  ASSERT_EQ(fill.size(), 300001u);
  EXPECT_EQ(fill.find_first_not_of(' '), 299999u);
  EXPECT_EQ(fill.substr(299999), "x|");

  const std::string input(100000, ' ');
  const std::string encoded = Format("%U", input.c_str());
  ASSERT_EQ(encoded.size(), 300000u);
  for (size_t i = 0; i < encoded.size(); i += 3) ASSERT_EQ(encoded.compare(i, 3, "%20"), 0) << i;
  EXPECT_EQ(Format("%e", input.c_str()).size(), 300000u);

  const ByteVector bytes(std::string(200000, '\x5a').data(), 200000);
  const std::string hex = Format("%B", &bytes);
  ASSERT_EQ(hex.size(), 400000u);
  EXPECT_EQ(hex.find_first_not_of("5A"), std::string::npos);
}

TEST(FormatArgs, ThreadStringsBelongToTheirThread) {
  const char* first = FormatToThreadString("main %d", 1);
  EXPECT_STREQ(first, "main 1");
  std::string other;
  std::thread([&other] {
    other = FormatToThreadString("worker %d", 2);
    FormatToThreadString("worker %d", 3);  // the thread's last text is freed at its exit
  }).join();
  EXPECT_EQ(other, "worker 2");
  EXPECT_STREQ(first, "main 1");
  // A new call may read the previous text before it is freed.
  EXPECT_STREQ(FormatToThreadString("%s again", first), "main 1 again");
}

TEST(FormatArgs, StringOutputsAndAppends) {
  std::string out = "old";
  FormatString(out, "a%cb %d", '\0', 5);
  EXPECT_EQ(out, "a");

  GrowableArray array;
  array.AppendCString("x=");
  const char* appended = static_cast<const char*>(AppendFormat(&array, "%d;", 42));
  EXPECT_EQ(std::string(appended, 3), "42;");
  const std::string big(40000, 'w');
  AppendFormat(&array, "%s", big.c_str());
  EXPECT_EQ(array.count, 5u + 32767u);
  EXPECT_STREQ(array.TerminateCString(), ("x=42;" + big.substr(0, 32767)).c_str());

  testing::internal::CaptureStdout();
  EXPECT_EQ(PrintToStdout("out %s %d\n", "line", 3), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "out line 3\n");
}

// A sink of the caller's own making over a std::string.
struct StringSink : FormatSink {
  std::string text;
};

void WriteToString(FormatSink* sink, const char* bytes, uint32_t length) {
  static_cast<StringSink*>(sink)->text.append(bytes, length);
}

void FormatInto(FormatSink* sink, const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatArgs(sink, format, args);
  va_end(args);
}

TEST(FormatArgs, CallersCanBringTheirOwnSink) {
  StringSink sink;
  sink.write = WriteToString;
  sink.writeCodes = WriteCodesAsBytes;
  sink.limit = 10;
  FormatInto(&sink, "%s=%d", "answer", 4242);
  EXPECT_EQ(sink.text, "answer=424");
  EXPECT_EQ(sink.position, 10u);

  const uint32_t codes[] = {'o', 0x16B, 'k'};
  sink.writeCodes(&sink, codes, 3);
  EXPECT_EQ(sink.text, "answer=424okk");

  // A position found past the limit is reported and nothing more is written.
  LogCapture capture;
  sink.position = 20;
  FormatInto(&sink, "more");
  EXPECT_EQ(sink.text, "answer=424okk");
  EXPECT_EQ(capture.Count(), 1u);
}

}  // namespace
