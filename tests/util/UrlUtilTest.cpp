#include "util/UrlUtil.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/TempFolder.h"
#include "util/ByteVector.h"

namespace {

TEST(UrlSchemes, RecognisesHttpMagnetAndUdpInAnyCase) {
  struct Case {
    const char* url;
    bool httpOrMagnet;
    bool udp;
  };
  const Case cases[] = {
      {"http://a", true, false}, {"HTTPS://host/x", true, false},   {"magnet:?xt=1", true, false},
      {"MAGNET:?", true, false}, {"magnet:xt=1", false, false},     {"ftp://host", false, false},
      {"http:/a", false, false}, {"udp://tracker:80", false, true}, {"UdP://x", false, true},
      {"", false, false},        {"https", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsHttpOrMagnetUrl(c.url) == c.url, c.httpOrMagnet) << c.url;
    EXPECT_EQ(IsHttpOrMagnetUrl(c.url) == nullptr, !c.httpOrMagnet) << c.url;
    EXPECT_EQ(IsUdpUrl(c.url), c.udp) << c.url;
  }
  EXPECT_EQ(IsHttpOrMagnetUrl(nullptr), nullptr);
  EXPECT_FALSE(IsUdpUrl(nullptr));
}

TEST(UrlHostInPlace, CutsAtPathThenPort) {
  struct Case {
    const char* url;
    const char* host;
  };
  const Case cases[] = {
      {"https://h:8080/path/x", "h"},
      {"HTTPS://h:8080/path", "h"},
      {"http://example.org/a:b", "example.org"},
      {"udp://tracker.example:6969", "tracker.example"},
      {"http://", ""},
      {"magnet:?xt=1", "magnet:?xt=1"},  // not a host-bearing scheme: unchanged
      {"plain text", "plain text"},
  };
  for (const Case& c : cases) {
    std::string text = c.url;
    EXPECT_STREQ(UrlHostInPlace(text.data()), c.host) << c.url;
  }
  EXPECT_EQ(UrlHostInPlace(nullptr), nullptr);
}

TEST(UrlDecodeInPlace, DecodesPlusAndEscapesLeniently) {
  struct Case {
    std::string text;
    std::string decoded;
  };
  const Case cases[] = {
      {"a+b%41%2", std::string("a bA%2")},
      {"%", "%"},
      {"%4", "%4"},
      {"%41", "A"},
      {"%6a%6A", "jj"},
      {"%zz", std::string(1, static_cast<char>(((('z' & 0xF) + 9) << 4) + ('Z' - 55)))},
      {"100%", "100%"},
      {"%%41", std::string(1, static_cast<char>(((('%' & 0xF)) << 4) + ('4' - '0'))) + "1"},
      {"", ""},
  };
  for (const Case& c : cases) {
    std::string text = c.text;
    const size_t length = UrlDecodeInPlace(text.data());
    EXPECT_EQ(length, c.decoded.size()) << c.text;
    EXPECT_EQ(std::string(text.c_str(), length), c.decoded) << c.text;
    EXPECT_EQ(text[length], '\0') << c.text;
  }
}

TEST(UrlDecodeString, EndsAtTheFirstDecodedNul) {
  std::string text = "ab%00cd";
  EXPECT_EQ(UrlDecodeString(text), 2u);
  EXPECT_EQ(text, "ab");
  text = "x+y%2Fz";
  EXPECT_EQ(UrlDecodeString(text), 5u);
  EXPECT_EQ(text, "x y/z");
}

TEST(UrlDecode, KeepsPlusAndShortEscapes) {
  struct Case {
    std::string text;
    std::string decoded;
  };
  const Case cases[] = {
      {"%41%62", "Ab"},
      {"%4", "%4"},
      {"%", "%"},
      {"a+b", "a+b"},
      {"", ""},
      {"%00x", std::string("\0x", 2)},
      {"%fF", "\xff"},
      // Non-hex characters give their own code: ('g' << 4 | 1) & 0xFF.
      {"%g1", std::string(1, static_cast<char>((('g' << 4) | 1) & 0xFF))},
      {"ab%", "ab%"},
      {"ab%4", "ab%4"},
  };
  for (const Case& c : cases) EXPECT_EQ(UrlDecode(c.text), c.decoded) << c.text;
}

TEST(UrlEncode, KeepsUnreservedAndEscapesEveryOtherByte) {
  EXPECT_EQ(UrlEncode("a b/c~"), "a%20b%2Fc~");
  EXPECT_EQ(UrlEncode(std::string_view("\xC3", 1)), "%C3");
  EXPECT_EQ(UrlEncode(std::string_view("\0", 1)), "%00");
  EXPECT_EQ(UrlEncode("AZaz09-._~"), "AZaz09-._~");
  EXPECT_EQ(UrlEncode("+&=?#%"), "%2B%26%3D%3F%23%25");
  EXPECT_EQ(UrlEncode(""), "");
  EXPECT_EQ(UrlEncode(nullptr, 0), "");
  const unsigned char raw[] = {0xFF, 'x', 0x80};
  EXPECT_EQ(UrlEncode(raw, sizeof(raw)), "%FFx%80");
  EXPECT_EQ(UrlEncode(ByteVector(raw, sizeof(raw))), "%FFx%80");
  EXPECT_EQ(UrlEncodeString("a/b c"), "a%2Fb%20c");
}

TEST(EscapeSpaces, WritesEverySpaceAsPercent20) {
  EXPECT_EQ(EscapeSpaces(" a  b "), "%20a%20%20b%20");
  EXPECT_EQ(EscapeSpaces(""), "");
  size_t length = 0;
  char* escaped = EscapeSpacesWithLength("x y", &length);
  ASSERT_NE(escaped, nullptr);
  EXPECT_STREQ(escaped, "x%20y");
  EXPECT_EQ(length, 5u);
  free(escaped);
}

// Our encoder against python3's urllib.parse.quote with the same safe set:
// quote always keeps letters, digits and "_.-~"; safe="-._~" takes "/" out of
// its default safe set, which is exactly the set UrlEncode keeps.
class UrlEncodeAgainstPython : public ::testing::Test {
 protected:
  // One line of python's output per input, in order.
  std::vector<std::string> PythonQuote(const std::vector<std::string>& inputs) {
    const std::string inputPath = folder_ / "input";
    {
      std::ofstream file(inputPath, std::ios::trunc);
      static constexpr char kHex[] = "0123456789abcdef";
      for (const std::string& bytes : inputs) {
        for (unsigned char c : bytes) file << kHex[c >> 4] << kHex[c & 0xF];
        file << '\n';
      }
    }
    std::string output;
    EXPECT_TRUE(RunProgram({"python3", "-c",
                            "import sys, urllib.parse\n"
                            "for line in open(sys.argv[1]):\n"
                            "    print(urllib.parse.quote(bytes.fromhex(line.strip()), "
                            "safe='-._~'))\n",
                            inputPath},
                           output));
    std::vector<std::string> lines;
    std::istringstream stream(output);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
  }

  TempFolder folder_;
};

TEST_F(UrlEncodeAgainstPython, RandomByteStringsEncodeTheSame) {
  std::mt19937 random(1126);
  std::vector<std::string> inputs;
  // Every single byte, then random strings of every length up to 300.
  for (int byte = 0; byte < 256; ++byte) inputs.emplace_back(1, static_cast<char>(byte));
  for (size_t length = 0; length <= 300; ++length) {
    for (int repeat = 0; repeat < 3; ++repeat) {
      std::string bytes(length, '\0');
      for (char& c : bytes) c = static_cast<char>(random());
      inputs.push_back(std::move(bytes));
    }
  }
  // Mostly printable text, where copied and escaped bytes alternate.
  for (int i = 0; i < 200; ++i) {
    std::string bytes(static_cast<size_t>(random() % 80), '\0');
    for (char& c : bytes) c = static_cast<char>(0x20 + random() % 0x5F);
    inputs.push_back(std::move(bytes));
  }

  const std::vector<std::string> expected = PythonQuote(inputs);
  ASSERT_EQ(expected.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    ASSERT_EQ(UrlEncode(inputs[i]), expected[i]) << "input " << i;
    ASSERT_EQ(UrlDecode(expected[i]), inputs[i]) << "input " << i;
  }
}

}  // namespace
