#include "util/IpAddressParse.h"

#include <arpa/inet.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ParseIPv4, AcceptsFourDecimalPartsOnly) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  };
  const Case cases[] = {
      {"1.2.3.4", true, (1u << 24) | (2u << 16) | (3u << 8) | 4u},
      {"01.002.3.4", true, (1u << 24) | (2u << 16) | (3u << 8) | 4u},
      {"0.0.0.0", true, 0},
      {"255.255.255.255", true, 0xFFFFFFFFu},
      {"192.168.000000000000000000001.1", true, 0xC0A80101u},
      {"1.2.3", false, 0xFFFFFFFFu},
      {"1.2.3.4.", false, 0xFFFFFFFFu},
      {"1.2.3.4.5", false, 0xFFFFFFFFu},
      {"256.1.1.1", false, 0xFFFFFFFFu},
      {"1.2.3.99999999999999999999", false, 0xFFFFFFFFu},
      {"1..3.4", false, 0xFFFFFFFFu},
      {".1.2.3", false, 0xFFFFFFFFu},
      {" 1.2.3.4", false, 0xFFFFFFFFu},
      {"1.2.3.4 ", false, 0xFFFFFFFFu},
      {"+1.2.3.4", false, 0xFFFFFFFFu},
      {"1.2.3.0x4", false, 0xFFFFFFFFu},
      {"", false, 0xFFFFFFFFu},
  };
  for (const Case& c : cases) {
    bool ok = !c.ok;
    EXPECT_EQ(ParseIPv4(c.text, &ok), c.value) << c.text;
    EXPECT_EQ(ok, c.ok) << c.text;
  }
  EXPECT_EQ(ParseIPv4(nullptr), 0xFFFFFFFFu);
}

TEST(ParseIPv4, CountedFormReadsOnlyItsLength) {
  const std::string text = "10.0.0.1junk";
  bool ok = false;
  EXPECT_EQ(ParseIPv4(8, text.data(), &ok), 0x0A000001u);
  EXPECT_TRUE(ok);
  EXPECT_EQ(ParseIPv4(9, text.data(), &ok), 0xFFFFFFFFu);
  EXPECT_FALSE(ok);
  const std::string withNul("1.2.3.4\0", 8);
  EXPECT_EQ(ParseIPv4(withNul.size(), withNul.data(), &ok), 0xFFFFFFFFu);
  EXPECT_FALSE(ok);
}

IPv6Bytes Pton(const char* text) {
  IPv6Bytes bytes{};
  EXPECT_EQ(inet_pton(AF_INET6, text, bytes.data()), 1) << text;
  return bytes;
}

TEST(ParseIPv6, ParsesAddressesAndDropsTheZone) {
  struct Case {
    const char* text;
    const char* expected;  // null: failure
  };
  const Case cases[] = {
      {"fe80::1%em0", "fe80::1"},
      {"fe80::1%3", "fe80::1"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::", "::"},
      {"2001:db8:0:0:0:0:0:1", "2001:db8::1"},
      {"1.2.3.4", nullptr},
      {"fe80::1::2", nullptr},
      {"", nullptr},
      {"%em0", nullptr},
      {"[::1]", nullptr},
  };
  for (const Case& c : cases) {
    bool ok = c.expected == nullptr;
    const IPv6Bytes address = ParseIPv6(c.text, &ok);
    EXPECT_EQ(ok, c.expected != nullptr) << c.text;
    EXPECT_EQ(address, c.expected != nullptr ? Pton(c.expected) : IPv6Bytes{}) << c.text;
  }
}

TEST(ParseIPv6, LongTextsFailWithoutOverrunningItsBuffer) {
  bool ok = true;
  const std::string longText(100000, 'f');
  EXPECT_EQ(ParseIPv6(longText.c_str(), &ok), IPv6Bytes{});
  EXPECT_FALSE(ok);
  const std::string longZone = "::1%" + std::string(100000, 'z');
  EXPECT_EQ(ParseIPv6(longZone.c_str(), &ok), Pton("::1"));
  EXPECT_TRUE(ok);
  const std::string counted = "::1junk";
  EXPECT_EQ(ParseIPv6(3, counted.data(), &ok), Pton("::1"));
  EXPECT_TRUE(ok);
  const std::string withNul("::1\0", 4);
  EXPECT_EQ(ParseIPv6(withNul.size(), withNul.data(), &ok), IPv6Bytes{});
  EXPECT_FALSE(ok);
}

}  // namespace
