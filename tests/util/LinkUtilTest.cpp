#include "util/LinkUtil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/ClientId.h"
#include "support/CaseName.h"
#include "support/LogCapture.h"

namespace {

// Bytes A0 to B3, in hexadecimal and in Base32.
constexpr char kHex[] = "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3";
constexpr char kHexMixedCase[] = "a0A1a2A3a4A5a6A7a8A9aAaBaCaDaEaFb0B1b2B3";
constexpr char kBase32[] = "UCQ2FI5EUWTKPKFJVKV2ZLNOV6YLDMVT";

std::string HexOf(const uint8_t* bytes, size_t count) {
  static const char digits[] = "0123456789ABCDEF";
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text += digits[bytes[i] >> 4];
    text += digits[bytes[i] & 15];
  }
  return text;
}

const std::string kUntouched(40, 'E');  // the hash buffer's filler, 0xEE bytes

struct MagnetCase {
  std::string uri;
  bool result;
  std::string hash = kUntouched;  // hexadecimal of the whole 20-byte buffer
  std::optional<std::string> name = std::nullopt;
  std::vector<std::string> trackers = {};
  std::vector<std::string> webSeeds = {};
  std::optional<std::string> fl = std::nullopt;
  size_t hashLength = 99;  // 99: not written
};

void PrintTo(const MagnetCase& c, std::ostream* out) {
  *out << CaseName(c.uri);
}

class ParseMagnetUriTest : public ::testing::TestWithParam<MagnetCase> {};

TEST_P(ParseMagnetUriTest, ReadsEveryParameter) {
  const MagnetCase& c = GetParam();
  uint8_t hash[kInfoHashSize];
  memset(hash, 0xEE, sizeof(hash));
  std::optional<std::string> name = "before";
  std::optional<std::string> fl = "before";
  std::vector<std::string> trackers;
  std::vector<std::string> webSeeds;
  size_t hashLength = 99;
  LogCapture capture;
  EXPECT_EQ(ParseMagnetUri(c.uri.c_str(), hash, &name, &fl, &trackers, &webSeeds, &hashLength),
            c.result);
  EXPECT_EQ(HexOf(hash, sizeof(hash)), c.hash);
  EXPECT_EQ(name, c.name);
  EXPECT_EQ(fl, c.fl);
  EXPECT_EQ(trackers, c.trackers);
  EXPECT_EQ(webSeeds, c.webSeeds);
  EXPECT_EQ(hashLength, c.hashLength);
  EXPECT_EQ(capture.Count(), 0u);

  // The same without any optional output.
  memset(hash, 0xEE, sizeof(hash));
  EXPECT_EQ(ParseMagnetUri(c.uri.c_str(), hash), c.result);
  EXPECT_EQ(HexOf(hash, sizeof(hash)), c.hash);
}

const std::string kXt = std::string("xt=urn:btih:") + kHex;

const MagnetCase kMagnetCases[] = {
    {.uri = "magnet:?" + kXt + "&dn=a+b%20c", .result = true, .hash = kHex, .name = "a b c"},
    // Scheme, key and token in capitals, digits of both cases.
    {.uri = std::string("MAGNET:?XT=URN:BTIH:") + kHexMixedCase, .result = true, .hash = kHex},
    {.uri = "magnet:?xt=urn:btih:" + std::string(kBase32) + "&dn=n",
     .result = true,
     .hash = kHex,
     .name = "n"},
    // 31 Base32 or 39 hexadecimal characters decode nothing.
    {.uri = "magnet:?xt=urn:btih:" + std::string(kBase32).substr(1) + "&dn=n", .result = false},
    {.uri = "magnet:?xt=urn:btih:" + std::string(kHex).substr(1) + "&dn=n", .result = false},
    // A bad digit fails the decode and leaves the hash as it was.
    {.uri = "magnet:?xt=urn:btih:" + std::string(kHex).replace(39, 1, "G"), .result = false},
    {.uri = "magnet:?xt=urn:btih:" + std::string(kBase32).replace(5, 1, "1"), .result = false},
    {.uri = "magnet:?dn=x&dn=second&" + kXt, .result = true, .hash = kHex, .name = "second"},
    {.uri = "magnet:?dn=only", .result = false},
    // Keys match by prefix; parameters without "=" are ignored.
    {.uri = "magnet:?" + kXt + "&trx=t1&tr&tr=t2&ws=w1&wsz=w2&fl=f&dnx=",
     .result = true,
     .hash = kHex,
     .name = "",
     .trackers = {"t1", "t2"},
     .webSeeds = {"w1", "w2"},
     .fl = "f"},
    // Trackers and "fl" stay with the caller when no hash is found.
    {.uri = "magnet:?tr=http%3A%2F%2Ft%2Fa%26b%3D1&fl=f&dn=n",
     .result = false,
     .trackers = {"http://t/a&b=1"},
     .fl = "f"},
    // Keys are decoded before they are matched.
    {.uri = "magnet:?%58t=urn:btih:" + std::string(kHex), .result = true, .hash = kHex},
    // The result is that of the last hash decoded; other lengths and tokens change nothing.
    {.uri = "magnet:?" + kXt + "&xt=urn:btih:" + std::string(kHex).replace(0, 1, "x"),
     .result = false,
     .hash = kHex},
    {.uri = "magnet:?" + kXt + "&xt=urn:btih:ABCD&xt=urn:sha1:" + kHex,
     .result = true,
     .hash = kHex},
    // "pt" fills the front of the hash with as many bytes as it has digits for.
    {.uri = "magnet:?pt=urn:btih:" + std::string(kHex),
     .result = true,
     .hash = kHex,
     .hashLength = 20},
    {.uri = "magnet:?pt=urn:btih:0102abCD",
     .result = true,
     .hash = "0102ABCD" + kUntouched.substr(8),
     .hashLength = 4},
    // More than 40 digits would not fit the hash.
    {.uri = "magnet:?pt=urn:btih:" + std::string(kHex) + "00", .result = false},
    {.uri = "magnet:?pt=urn:btih:" + std::string(4000, 'a'), .result = false},
    {.uri = "magnet:?pt=urn:btih:012", .result = false},
    {.uri = "magnet:?pt=urn:btih:", .result = false},
    // The first character is passed over whatever it is.
    {.uri = "magnet:X" + kXt, .result = true, .hash = kHex},
    {.uri = "magnet:" + kXt, .result = false},
    {.uri = "magnet:", .result = false},
    {.uri = "magnet:?", .result = false},
    {.uri = "magnet:?&&=&%&xt&xt=&xt=urn:btih:%", .result = false},
    // Another scheme is refused before any output is touched.
    {.uri = "http://example.com/?" + kXt, .result = false, .name = "before", .fl = "before"},
    {.uri = "magne", .result = false, .name = "before", .fl = "before"},
};

INSTANTIATE_TEST_SUITE_P(LinkUtil, ParseMagnetUriTest, ::testing::ValuesIn(kMagnetCases));

TEST(LinkUtil, ParseMagnetUriBoundsTheUriLength) {
  const std::string head = "magnet:?" + kXt + "&dn=";
  // The text after "magnet:" and its terminator must stay below the bound.
  const size_t longest = kMaxMagnetUriCopy - 2;
  std::string uri = head + std::string(longest - (head.size() - 7), 'n');
  uint8_t hash[kInfoHashSize];
  EXPECT_TRUE(ParseMagnetUri(uri.c_str(), hash));
  uri += 'n';
  EXPECT_FALSE(ParseMagnetUri(uri.c_str(), hash));
  uri += std::string(1 << 20, 'n');
  EXPECT_FALSE(ParseMagnetUri(uri.c_str(), hash));
}

TEST(LinkUtil, ParseMagnetUriOfNullIsReported) {
  LogCapture capture;
  uint8_t hash[kInfoHashSize];
  EXPECT_FALSE(ParseMagnetUri(nullptr, hash));
  EXPECT_EQ(capture.Count(), 1u);
}

TEST(LinkUtil, MakeMagnetUriWritesEncodedValues) {
  uint8_t hash[kInfoHashSize];
  for (size_t i = 0; i < kInfoHashSize; ++i) hash[i] = static_cast<uint8_t>(0xA0 + i);
  char buffer[512];
  MakeMagnetUri(buffer, sizeof(buffer), hash, "my file+1&2.txt", {"udp://t:80/a b"},
                {"http://w/\xC3\xA9"});
  EXPECT_EQ(std::string(buffer), std::string("magnet:?xt=urn:btih:") + kHex +
                                     "&dn=my%20file%2b1%262.txt&tr=udp%3a//t%3a80/a%20b"
                                     "&ws=http%3a//w/%c3%a9");
  MakeMagnetUri(buffer, sizeof(buffer), hash, nullptr, {}, {});
  EXPECT_EQ(std::string(buffer), std::string("magnet:?xt=urn:btih:") + kHex + "&dn=");
}

TEST(LinkUtil, MakeMagnetUriIsCutAtTheBufferEnd) {
  uint8_t hash[kInfoHashSize] = {1, 2, 3};
  const std::vector<std::string> trackers = {"http://tracker.example/announce", "udp://t2:6969"};
  const std::vector<std::string> webSeeds = {"http://seed.example/a%b"};
  char full[512];
  MakeMagnetUri(full, sizeof(full), hash, "name with spaces", trackers, webSeeds);
  const std::string text = full;

  // Every size gives the text's start, NUL-terminated, and nothing past it.
  for (size_t size = 0; size <= text.size() + 2; ++size) {
    std::vector<char> buffer(size + 8, '#');
    MakeMagnetUri(buffer.data(), size, hash, "name with spaces", trackers, webSeeds);
    const std::string expected = size <= kInfoHashSize ? "" : text.substr(0, size - 1);
    if (size > 0) {
      EXPECT_EQ(std::string(buffer.data()), expected) << size;
    }
    EXPECT_EQ(std::string(buffer.data() + size, 8), "########") << size;
  }
}

TEST(LinkUtil, MagnetUrisRoundTrip) {
  const struct {
    const char* name;
    std::vector<std::string> trackers;
    std::vector<std::string> webSeeds;
  } cases[] = {
      {"plain", {}, {}},
      {"", {"udp://t:1/announce?key=a&x=1"}, {}},
      {"+ & = % ? # \xE2\x82\xAC / ~", {"a", "b&tr=c"}, {"http://w/x y", "ftp://z"}},
  };
  for (const auto& c : cases) {
    uint8_t hash[kInfoHashSize];
    for (size_t i = 0; i < kInfoHashSize; ++i) hash[i] = static_cast<uint8_t>(i * 13);
    char uri[1024];
    MakeMagnetUri(uri, sizeof(uri), hash, c.name, c.trackers, c.webSeeds);

    uint8_t parsed[kInfoHashSize] = {};
    std::optional<std::string> name;
    std::vector<std::string> trackers;
    std::vector<std::string> webSeeds;
    ASSERT_TRUE(ParseMagnetUri(uri, parsed, &name, nullptr, &trackers, &webSeeds)) << uri;
    EXPECT_EQ(memcmp(parsed, hash, sizeof(hash)), 0) << uri;
    EXPECT_EQ(name, c.name) << uri;
    EXPECT_EQ(trackers, c.trackers) << uri;
    EXPECT_EQ(webSeeds, c.webSeeds) << uri;
  }
}

TEST(LinkUtil, FormatHashText) {
  uint8_t hash[kInfoHashSize];
  for (size_t i = 0; i < kInfoHashSize; ++i) hash[i] = static_cast<uint8_t>(0xA0 + i);
  char buffer[64];
  EXPECT_EQ(FormatHashText(buffer, sizeof(buffer), hash), 40u);
  EXPECT_STREQ(buffer, kHex);
  EXPECT_EQ(FormatHashText(buffer, 9, hash), 8u);
  EXPECT_STREQ(buffer, "A0A1A2A3");
  buffer[0] = '#';
  EXPECT_EQ(FormatHashText(buffer, 0, hash), 0u);
  EXPECT_EQ(buffer[0], '#');
}

TEST(LinkUtil, IsChecksummedId) {
  // SHA-1 of the bytes 1 to 18 begins C9 D4 (python3 hashlib).
  uint8_t id[20];
  for (int i = 0; i < 18; ++i) id[i] = static_cast<uint8_t>(i + 1);
  id[18] = 0xC9;
  id[19] = 0xD4;
  EXPECT_TRUE(IsChecksummedId(id));
  for (int changed : {0, 17, 18, 19}) {
    uint8_t other[20];
    memcpy(other, id, sizeof(id));
    other[changed] ^= 1;
    EXPECT_FALSE(IsChecksummedId(other)) << changed;
  }
}

TEST(LinkUtil, IsComOrNetHost) {
  const struct {
    const char* host;
    bool expected;
  } cases[] = {
      {"example.com", true},
      {"EXAMPLE.NET", true},
      {"a.b.Com", true},
      {".net", true},
      {"example.network", false},
      {"example.comx", false},
      {"example.co", false},
      {"com.example.org", false},
      {"example.com.", false},
      {"net", false},
      {"", false},
      {nullptr, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsComOrNetHost(c.host), c.expected) << (c.host != nullptr ? c.host : "(null)");
  }
}

TEST(LinkUtil, BuildQueryStringSeparatesWrittenParameters) {
  const char* a = "1";
  const char* b = "x y";
  const QueryParameter parameters[] = {
      {"a=%s", nullptr},
      {"b=%U", b},
      {"c=%s", a},
  };
  const struct {
    uint32_t flags;
    const char* text;
  } cases[] = {
      {kQueryStringQuestionMark, "?b=x%20y&c=1"},
      {0, "&b=x%20y&c=1"},
      {kQueryStringQuestionMark | kQueryStringKeepNull, "?a=<NULL>&b=x%20y&c=1"},
  };
  for (const auto& c : cases) {
    char buffer[64];
    EXPECT_EQ(BuildQueryString(buffer, sizeof(buffer), parameters, c.flags), strlen(c.text));
    EXPECT_STREQ(buffer, c.text);
  }

  char buffer[8] = "#";
  EXPECT_EQ(BuildQueryString(buffer, sizeof(buffer), {}, kQueryStringQuestionMark), 0u);
  EXPECT_STREQ(buffer, "");
  EXPECT_EQ(BuildQueryString(buffer, sizeof(buffer), {parameters, 1}, 0), 0u);
  EXPECT_STREQ(buffer, "");
}

TEST(LinkUtil, BuildQueryStringStopsAtTheBufferEnd) {
  const QueryParameter parameters[] = {{"first=%s", "1"}, {"second=%U", "a b"}};
  const std::string text = "?first=1&second=a%20b";
  for (size_t size = 0; size <= text.size() + 2; ++size) {
    std::vector<char> buffer(size + 8, '#');
    const size_t written =
        BuildQueryString(buffer.data(), size, parameters, kQueryStringQuestionMark);
    // A text that fills the buffer exactly, its NUL included, still fits.
    EXPECT_EQ(written, size > text.size() ? text.size() : size) << size;
    if (size > 0) {
      EXPECT_EQ(std::string(buffer.data()), text.substr(0, size - 1)) << size;
    }
    EXPECT_EQ(std::string(buffer.data() + size, 8), "########") << size;
  }
}

TEST(LinkUtil, ClientIdIsSetOnce) {
  EXPECT_STREQ(GetClientId(), "");
  EXPECT_FALSE(SetClientId(""));
  EXPECT_FALSE(SetClientId("ABCDEFGHIJKLMNOPQ"));
  EXPECT_FALSE(SetClientId(std::string_view("AB\0D", 4)));
  EXPECT_STREQ(GetClientId(), "");
  EXPECT_TRUE(SetClientId("AbCdEfGhIjKl-_01"));
  EXPECT_STREQ(GetClientId(), "AbCdEfGhIjKl-_01");
  EXPECT_FALSE(SetClientId("ZZZZZZZZZZZZZZZZ"));
  EXPECT_STREQ(GetClientId(), "AbCdEfGhIjKl-_01");
}

}  // namespace
