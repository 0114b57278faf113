/*
 * Checks how a configured address splits into host, port and printable text, whether it comes from
 * text, a socket address or a host and port. Literal addresses are resolved at once, while names
 * keep the IPv6 wildcard as a mark that a look-up is still due.
 */
#include "net/util/ConfigAddress.h"

#include <gtest/gtest.h>

namespace {

struct TextCase {
  const char* text;
  bool resolved;
  const char* host;  // ToString
  uint16_t port;
  const char* full;  // HostString
};

TEST(ConfigAddress, FromText) {
  const TextCase cases[] = {
      {"10.0.0.1:443", true, "10.0.0.1", 443, "10.0.0.1:443"},
      {"[2001:db8::1]:80", true, "2001:db8::1", 80, "[2001:db8::1]:80"},
      {"relay.example:443", false, "relay.example", 443, "relay.example:443"},
      {"relay.example", false, "relay.example", 0, "relay.example"},
      {"relay.example:70000", false, "relay.example", 0, "relay.example:70000"},
      {"relay.example:65535", false, "relay.example", 65535, "relay.example:65535"},
      {"relay.example:x", false, "relay.example", 0, "relay.example:x"},
      {"10.0.0.1:65536", false, "10.0.0.1", 0, "10.0.0.1:65536"},
      {"", false, "", 0, ""},
  };
  // A port that is no number or does not fit 16 bits reads as 0, yet the full text stays as
  // written: "relay.example:65535" gives 65535, "relay.example:70000" gives 0.
  for (const TextCase& c : cases) {
    const ConfigAddress address(c.text);
    // The unresolved mark is itself of the IPv6 family, so the family alone cannot tell it from a
    // real IPv6 literal; IsSet does.
    EXPECT_EQ(
        address.GetSockAddr().GetFamily() != SockAddr::kFamilyIPv6 || address.GetSockAddr().IsSet(),
        c.resolved)
        << c.text;
    EXPECT_EQ(address.ToString(), c.host) << c.text;
    EXPECT_EQ(address.Port(), c.port) << c.text;
    EXPECT_EQ(address.HostString(), c.full) << c.text;
    if (!c.resolved) {
      EXPECT_EQ(address.GetSockAddr(), SockAddr::Any(true)) << c.text;
    }
  }
}

TEST(ConfigAddress, HostStringIsKeptAsHostText) {
  const ConfigAddress address("10.0.0.1:443");
  const ConfigAddress copy = address;
  EXPECT_EQ(address.HostString(), "10.0.0.1:443");
  // Equal pointers show that the string is stored and handed out by reference, not built anew on
  // each call.
  EXPECT_EQ(&address.HostString(), &address.HostString());
  EXPECT_EQ(address, copy) << "the cache does not change equality";
  EXPECT_EQ(address.GetSockAddr().ToString(), "10.0.0.1:443");
}

TEST(ConfigAddress, FromSockAddr) {
  EXPECT_EQ(ConfigAddress(SockAddr::Any(true)).HostString(), "");
  uint8_t any[16] = {};
  EXPECT_EQ(ConfigAddress(SockAddr(any, 80)).HostString(), "[::]:80");
  EXPECT_EQ(ConfigAddress(SockAddr::Any(false)).HostString(), "0.0.0.0:0");

  const ConfigAddress configured("nas1:3000");
  const ConfigAddress answer(configured, SockAddr::Parse("192.0.2.1:9"));
  // The port comes from the configured address, not from the answer: 3000 and not 9.
  EXPECT_EQ(answer.HostString(), "192.0.2.1:3000");
  EXPECT_EQ(ConfigAddress(configured, SockAddr::Any(true)).HostString(), "");
}

TEST(ConfigAddress, FromHostAndPort) {
  // An IPv4-mapped literal is turned into plain IPv4.
  EXPECT_EQ(ConfigAddress("::ffff:10.0.0.1", 80).GetSockAddr().ToString(), "10.0.0.1:80");
  EXPECT_EQ(ConfigAddress("fe80::1", 80).GetSockAddr().ToString(), "[fe80::1]:80");
  EXPECT_EQ(ConfigAddress("10.0.0.1", 8).GetSockAddr().ToString(), "10.0.0.1:8");
  const ConfigAddress named("nas1", 8080);
  EXPECT_EQ(named.HostString(), "nas1:8080");
  EXPECT_EQ(named.ToString(), "nas1");
  EXPECT_EQ(named.Port(), 8080);
}

}  // namespace
