#include "net/util/SockAddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "support/RunTool.h"
#include "util/ByteVector.h"

namespace {

SockAddr FromBytes(std::initializer_list<uint8_t> bytes, uint16_t port) {
  uint8_t address[SockAddr::kAddressSize] = {};
  std::copy(bytes.begin(), bytes.end(), address);
  return SockAddr(address, port);
}

const SockAddr kMapped = FromBytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 10, 0, 0, 1}, 8080);
const SockAddr kDocumentation =
    FromBytes({0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 443);

TEST(SockAddr, IPv4IsHeldMapped) {
  const SockAddr address(0xC0A80001u, 80);
  EXPECT_EQ(address.GetFamily(), SockAddr::kFamilyIPv4);
  EXPECT_EQ(address.GetPort(), 80);
  const uint8_t expected[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 192, 168, 0, 1};
  EXPECT_EQ(memcmp(address.GetAddress(), expected, 16), 0);
  EXPECT_EQ(address.GetIPv4(), 0xC0A80001u);
  EXPECT_FALSE(address.IsV4Mapped());  // only IPv6 values are mapped
}

TEST(SockAddr, MappedIPv6ConvertsToIPv4) {
  EXPECT_EQ(kMapped.GetFamily(), SockAddr::kFamilyIPv6);
  EXPECT_TRUE(kMapped.IsV4Mapped());
  EXPECT_FALSE(kDocumentation.IsV4Mapped());
  EXPECT_FALSE(FromBytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFE, 10, 0, 0, 1}, 1).IsV4Mapped());

  const SockAddr v4 = kMapped.ToV4();
  EXPECT_EQ(v4.GetFamily(), SockAddr::kFamilyIPv4);
  EXPECT_EQ(v4.GetIPv4(), 0x0A000001u);
  EXPECT_EQ(v4.GetPort(), 8080);
  EXPECT_EQ(SockAddr(0x01020304u, 5).ToV4().GetIPv4(), 0x01020304u);
}

TEST(SockAddr, ToV4OfAnotherAddressIsReported) {
  LogCapture capture;
  const SockAddr v4 = kDocumentation.ToV4();
  EXPECT_EQ(v4.GetFamily(), SockAddr::kFamilyIPv4);
  EXPECT_EQ(v4.GetIPv4(), 0u);
  EXPECT_EQ(v4.GetPort(), 0);
  EXPECT_EQ(capture.Count(), 1u);
}

TEST(SockAddr, CompactFormsRoundTrip) {
  uint8_t inProcessForm[19] = {6};
  for (int i = 1; i < 19; ++i) inProcessForm[i] = static_cast<uint8_t>(i);
  SockAddr inProcess;
  ASSERT_TRUE(inProcess.FromCompact(inProcessForm, 19));
  EXPECT_EQ(inProcess.GetFamily(), SockAddr::kFamilyInProcess);
  EXPECT_EQ(inProcess.GetPort(), 0x1112);

  struct Case {
    SockAddr address;
    bool withPort;
    size_t length;
  };
  const Case cases[] = {
      {SockAddr(0x0A000001u, 0x1F90), false, 4},
      {SockAddr(0x0A000001u, 0x1F90), true, 6},
      {kDocumentation, false, 16},
      {kDocumentation, true, 18},
      {kMapped, true, 18},
      {inProcess, false, 17},
      {inProcess, true, 19},
  };
  for (const Case& c : cases) {
    uint8_t compact[SockAddr::kMaxCompactSize];
    ASSERT_EQ(c.address.ToCompact(compact, c.withPort), c.length);
    SockAddr back;
    ASSERT_TRUE(back.FromCompact(compact, c.length)) << c.length;
    EXPECT_EQ(back.GetFamily(), c.address.GetFamily()) << c.length;
    EXPECT_EQ(memcmp(back.GetAddress(), c.address.GetAddress(), 16), 0) << c.length;
    EXPECT_EQ(back.GetPort(), c.withPort ? c.address.GetPort() : 0) << c.length;
  }

  uint8_t compact[SockAddr::kMaxCompactSize];
  ASSERT_EQ(SockAddr(0x0A000001u, 0x1F90).ToCompact(compact, true), 6u);
  const uint8_t expected[] = {10, 0, 0, 1, 0x1F, 0x90};
  EXPECT_EQ(memcmp(compact, expected, 6), 0);
}

TEST(SockAddr, CompactFormsOfOtherLengthsAndFamilies) {
  uint8_t compact[SockAddr::kMaxCompactSize] = {};
  EXPECT_EQ(SockAddr().ToCompact(compact, true), 0u);

  SockAddr address(0x01020304u, 9);
  EXPECT_TRUE(address.FromCompact(compact, 0));
  EXPECT_EQ(address.GetFamily(), SockAddr::kFamilyNone);
  EXPECT_EQ(address.GetPort(), 0);

  address = SockAddr(0x01020304u, 9);
  EXPECT_FALSE(address.FromCompact(compact, 5));
  EXPECT_EQ(address.GetFamily(), SockAddr::kFamilyNone);
  EXPECT_EQ(address.GetIPv4(), 0u);
}

TEST(SockAddr, AnyAddresses) {
  const SockAddr any6 = SockAddr::Any(true);
  EXPECT_EQ(any6.GetFamily(), SockAddr::kFamilyIPv6);
  EXPECT_EQ(memcmp(any6.GetAddress(), SockAddr().GetAddress(), SockAddr::kAddressSize), 0);
  const SockAddr any4 = SockAddr::Any(false);
  EXPECT_EQ(any4.GetFamily(), SockAddr::kFamilyIPv4);
  EXPECT_EQ(any4, SockAddr(0u, 0));
  EXPECT_EQ(any4.GetAddress()[10], 0xFF) << "held mapped";
  EXPECT_NE(any4, any6);
}

TEST(SockAddr, EqualityComparesFamilyAddressAndPort) {
  EXPECT_EQ(SockAddr(0x01020304u, 80), SockAddr(0x01020304u, 80));
  EXPECT_NE(SockAddr(0x01020304u, 80), SockAddr(0x01020304u, 81));
  EXPECT_NE(SockAddr(0x01020304u, 80), SockAddr(0x01020305u, 80));
  // 1.2.3.4 and ::ffff:1.2.3.4 hold the same bytes in two families.
  const SockAddr mapped = FromBytes({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4}, 80);
  EXPECT_NE(SockAddr(0x01020304u, 80), mapped);
  EXPECT_EQ(mapped.ToV4(), SockAddr(0x01020304u, 80));
}

TEST(SockAddr, SystemAddressesBothWays) {
  sockaddr_in v4 = {};
  v4.sin_family = AF_INET;
  v4.sin_port = htons(3838);
  inet_pton(AF_INET, "10.0.0.1", &v4.sin_addr);
  const SockAddr fromV4 = SockAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&v4));
  EXPECT_EQ(fromV4, SockAddr(0x0A000001u, 3838));
  sockaddr_storage back;
  ASSERT_EQ(fromV4.ToSockaddr(&back), sizeof(sockaddr_in));
  EXPECT_EQ(memcmp(&back, &v4, sizeof(v4)), 0);

  sockaddr_in6 v6 = {};
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(443);
  v6.sin6_scope_id = 3;
  inet_pton(AF_INET6, "2001:db8::1", &v6.sin6_addr);
  const SockAddr fromV6 = SockAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&v6));
  EXPECT_EQ(fromV6, kDocumentation);
  EXPECT_EQ(fromV6.GetScope(), 3u);
  ASSERT_EQ(fromV6.ToSockaddr(&back), sizeof(sockaddr_in6));
  EXPECT_EQ(memcmp(&back, &v6, sizeof(v6)), 0) << "the scope id goes back too";
  EXPECT_EQ(fromV6, kDocumentation) << "the scope is not compared";

  // A system IPv6 address that is IPv4-mapped stays IPv6.
  inet_pton(AF_INET6, "::ffff:10.0.0.1", &v6.sin6_addr);
  v6.sin6_port = htons(8080);
  v6.sin6_scope_id = 0;
  const SockAddr mapped = SockAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(&v6));
  EXPECT_EQ(mapped.GetFamily(), SockAddr::kFamilyIPv6);
  EXPECT_TRUE(mapped.IsV4Mapped());
  EXPECT_EQ(mapped, kMapped);

  sockaddr_storage other = {};
  other.ss_family = AF_UNIX;
  EXPECT_EQ(SockAddr::FromSockaddr(other).GetFamily(), SockAddr::kFamilyNone);
}

struct ParseCase {
  const char* text;
  bool ok;
  uint8_t family;
  const char* written;  // ToString of the result
};

TEST(SockAddr, ParseTable) {
  const ParseCase cases[] = {
      {"10.0.0.1", true, SockAddr::kFamilyIPv4, "10.0.0.1:0"},
      {"10.0.0.1:3838", true, SockAddr::kFamilyIPv4, "10.0.0.1:3838"},
      {"[fe80::1]:80", true, SockAddr::kFamilyIPv6, "[fe80::1]:80"},
      {"[::ffff:10.0.0.1]:80", true, SockAddr::kFamilyIPv4, "10.0.0.1:80"},
      {"2001:db8::1", true, SockAddr::kFamilyIPv6, "[2001:db8::1]:0"},
      {"[::1]", true, SockAddr::kFamilyIPv6, "[::1]:0"},
      {"[::1]x", true, SockAddr::kFamilyIPv6, "[::1]:0"},
      {"[fe80::1%2]:7", true, SockAddr::kFamilyIPv6, "[fe80::1]:7"},
      {"::", true, SockAddr::kFamilyIPv6, "[::]:0"},
      {"1.2.3.4:0", true, SockAddr::kFamilyIPv4, "1.2.3.4:0"},
      {"1.2.3.4:00080", true, SockAddr::kFamilyIPv4, "1.2.3.4:80"},
      {"1.2.3.4:65535", true, SockAddr::kFamilyIPv4, "1.2.3.4:65535"},
      // Failures keep the address when only the port is wrong.
      {"10.0.0.1:65536", false, SockAddr::kFamilyIPv4, "10.0.0.1:0"},
      {"10.0.0.1:", false, SockAddr::kFamilyIPv4, "10.0.0.1:0"},
      {"10.0.0.1:80x", false, SockAddr::kFamilyIPv4, "10.0.0.1:80"},
      {"10.0.0.1:+80", false, SockAddr::kFamilyIPv4, "10.0.0.1:0"},
      {"[::1]:", false, SockAddr::kFamilyIPv6, "[::1]:0"},
      {":80", false, SockAddr::kFamilyIPv6, "[::]:0"},
      {"", false, SockAddr::kFamilyIPv6, "[::]:0"},
      {"nas1:8080", false, SockAddr::kFamilyIPv6, "[::]:0"},
      {"[::1", false, SockAddr::kFamilyIPv6, "[::]:0"},
      {"[nas]:80", false, SockAddr::kFamilyIPv6, "[::]:0"},
      {"10.0.0", false, SockAddr::kFamilyIPv6, "[::]:0"},
  };
  for (const ParseCase& c : cases) {
    bool ok = !c.ok;
    const SockAddr address = SockAddr::Parse(c.text, &ok);
    EXPECT_EQ(ok, c.ok) << c.text;
    EXPECT_EQ(address.GetFamily(), c.family) << c.text;
    EXPECT_EQ(address.ToString(), c.written) << c.text;
    EXPECT_EQ(address.GetScope(), 0u) << c.text;
  }
  // The length form reads no further than it is told.
  bool ok = false;
  EXPECT_EQ(SockAddr::Parse("10.0.0.1:80junk", 11, &ok).ToString(), "10.0.0.1:80");
  EXPECT_TRUE(ok);
}

TEST(SockAddr, TextForms) {
  EXPECT_EQ(kMapped.ToString(), "[::ffff:10.0.0.1]:8080");
  EXPECT_EQ(kMapped.AddressToString(), "::ffff:10.0.0.1");
  EXPECT_EQ(SockAddr().AddressToString(), "::");
  EXPECT_EQ(SockAddr(0x0A000001u, 3838).AddressToString(), "10.0.0.1");
  uint8_t inProcessForm[17] = {6, 0xFE, 0x80};
  SockAddr inProcess;
  ASSERT_TRUE(inProcess.FromCompact(inProcessForm, 17));
  EXPECT_EQ(inProcess.ToString(), "[fe80::]:0");
}

TEST(SockAddr, ReverseDnsNamesAgreeWithPython) {
  for (const char* text : {"192.168.1.10", "2001:db8::1", "::ffff:10.0.0.1", "fe80::1:2"}) {
    const ToolResult python =
        RunTool({"python3", "-c",
                 std::string("import ipaddress; print(ipaddress.ip_address('") + text +
                     "').reverse_pointer)"});
    ASSERT_EQ(python.exitCode, 0);
    std::string expected = python.output.substr(0, python.output.find('\n'));
    // Python keeps a mapped address IPv6; so does FromSockaddr, not Parse.
    bool ok = false;
    SockAddr address = SockAddr::Parse(text, &ok);
    ASSERT_TRUE(ok) << text;
    if (address.GetFamily() == SockAddr::kFamilyIPv4 && strchr(text, ':') != nullptr) {
      address = address.ToV4Mapped();
    }
    std::string name = address.ReverseDnsName();
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    EXPECT_EQ(name, expected) << text;
  }
  EXPECT_EQ(SockAddr(0xC0A8010Au, 80).ReverseDnsName(), "10.1.168.192.in-addr.arpa");
}

TEST(SockAddr, OrderIsFamilyThenBytesThenPort) {
  uint8_t inProcessForm[17] = {6, 0};
  SockAddr inProcess;
  ASSERT_TRUE(inProcess.FromCompact(inProcessForm, 17));
  const SockAddr highV4(0xFFFFFFFFu, 65535);
  const SockAddr lowV6 = SockAddr::Any(true);
  EXPECT_LT(highV4.Compare(inProcess), 0);
  EXPECT_LT(inProcess.Compare(lowV6), 0);
  EXPECT_LT(SockAddr().Compare(SockAddr(0u, 0)), 0);
  EXPECT_LT(SockAddr(0x0A000001u, 9).Compare(SockAddr(0x0A000002u, 1)), 0);
  EXPECT_LT(SockAddr(0x0A000001u, 1).Compare(SockAddr(0x0A000001u, 2)), 0);
  EXPECT_EQ(highV4.Compare(highV4), 0);
  const std::set<SockAddr> ordered = {lowV6, inProcess, highV4, SockAddr(0x0A000001u, 2)};
  EXPECT_EQ(ordered.begin()->GetIPv4(), 0x0A000001u);
  EXPECT_EQ(ordered.rbegin()->GetFamily(), SockAddr::kFamilyIPv6);
  EXPECT_TRUE(SockAddr(0x01020304u, 80).SameAddress(SockAddr(0x01020304u, 81)));
  EXPECT_FALSE(SockAddr(0x01020304u, 80).SameAddress(kMapped));
}

struct ClassCase {
  const char* text;
  bool loopback, linkLocal, privateRange, teredo, set;
};

TEST(SockAddr, AddressClasses) {
  const ClassCase cases[] = {
      {"127.0.0.1", true, false, true, false, true},
      {"127.0.0.2", true, false, true, false, true},
      {"127.255.255.254", true, false, true, false, true},
      {"128.0.0.1", false, false, false, false, true},
      {"::1", true, false, true, false, true},
      {"169.254.9.9", false, true, true, false, true},
      {"fe80::1", false, true, true, false, true},
      {"febf::1", false, true, true, false, true},
      {"fec0::1", false, false, true, false, true},
      {"fe00::1", false, false, false, false, true},
      {"10.1.2.3", false, false, true, false, true},
      {"172.31.255.255", false, false, true, false, true},
      {"172.32.0.1", false, false, false, false, true},
      {"192.168.0.1", false, false, true, false, true},
      {"11.0.0.1", false, false, false, false, true},
      {"2001::1", false, false, false, true, true},
      {"2001:db8::1", false, false, false, false, true},
      {"0.0.0.0", false, false, false, false, false},
      {"::", false, false, false, false, false},
  };
  for (const ClassCase& c : cases) {
    const SockAddr address = SockAddr::Parse(c.text);
    EXPECT_EQ(address.IsLoopback(), c.loopback) << c.text;
    EXPECT_EQ(address.IsLinkLocal(), c.linkLocal) << c.text;
    EXPECT_EQ(address.IsPrivate(), c.privateRange) << c.text;
    EXPECT_EQ(address.IsLocal(), c.privateRange) << c.text;
    EXPECT_EQ(address.IsTeredo(), c.teredo) << c.text;
    EXPECT_EQ(address.IsSet(), c.set) << c.text;
    EXPECT_EQ(address.IsAnyAddress(), !c.set) << c.text;
  }
  // An any-address stays one whatever its port, and held as IPv6 when mapped.
  EXPECT_TRUE(SockAddr::Parse("0.0.0.0:80").IsAnyAddress());
  EXPECT_TRUE(SockAddr::Parse("0.0.0.0").ToV4Mapped().IsAnyAddress());
  // Held as IPv6, a mapped address keeps its IPv4 classes but is not link-local.
  const SockAddr mappedLoopback = SockAddr::Parse("127.0.0.1").ToV4Mapped();
  EXPECT_TRUE(mappedLoopback.IsLoopback());
  EXPECT_TRUE(mappedLoopback.IsPrivate());
  EXPECT_FALSE(SockAddr::Parse("169.254.1.1").ToV4Mapped().IsLinkLocal());
  EXPECT_TRUE(SockAddr(0u, 1).IsSet()) << "a port alone sets it";
  uint8_t inProcessForm[17] = {6, 0x20, 0x01};
  SockAddr inProcess;
  ASSERT_TRUE(inProcess.FromCompact(inProcessForm, 17));
  EXPECT_TRUE(inProcess.IsLocal());
  EXPECT_FALSE(inProcess.IsPrivate());
}

TEST(SockAddr, Netmasks) {
  const SockAddr v4 = SockAddr::Parse("10.1.2.3:80");
  const SockAddr v6 = SockAddr::Parse("2001:db8::1");
  EXPECT_EQ(v4.PrefixMask(0).GetFamily(), SockAddr::kFamilyNone);
  EXPECT_EQ(v4.PrefixMask(33).GetFamily(), SockAddr::kFamilyNone);
  EXPECT_EQ(v4.PrefixMask(32).AddressToString(), "255.255.255.255");
  EXPECT_EQ(v4.PrefixMask(24).AddressToString(), "255.255.255.0");
  EXPECT_EQ(v4.PrefixMask(1).AddressToString(), "128.0.0.0");
  EXPECT_EQ(v6.PrefixMask(12).AddressToString(), "fff0::");
  EXPECT_EQ(v6.PrefixMask(128).AddressToString(), "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff");
  EXPECT_EQ(v6.PrefixMask(129).GetFamily(), SockAddr::kFamilyNone);
  EXPECT_EQ(v4.NetworkPart(8).ToString(), "10.0.0.0:0");
  EXPECT_EQ(v4.NetworkPart(0).ToString(), "10.1.2.3:0");
  EXPECT_EQ(v6.NetworkPart(16).AddressToString(), "2001::");
  EXPECT_EQ(v4.FullMask().AddressToString(), "255.255.255.255");
  EXPECT_EQ(v6.FullMask().GetFamily(), SockAddr::kFamilyIPv6);
  const SockAddr mask = v4.PrefixMask(16);
  EXPECT_EQ(SockAddr::Masked(mask, v4).ToString(), "10.1.0.0:0");
  EXPECT_EQ(SockAddr::Masked(v6.PrefixMask(16), v4).ToString(), "10.1.2.3:0") << "families differ";
  EXPECT_TRUE(SockAddr::MatchesMasked(v4, SockAddr::Parse("10.1.0.0"), mask));
  EXPECT_FALSE(SockAddr::MatchesMasked(v4, SockAddr::Parse("10.2.0.0"), mask));
  EXPECT_FALSE(SockAddr::MatchesMasked(v4, SockAddr::Parse("10.1.2.3").ToV4Mapped(), mask));
}

TEST(SockAddr, Ranges) {
  char text[] = "10.1.2.3/8";
  SockAddr first, last;
  ASSERT_TRUE(SockAddr::ParseRange(text, &first, &last));
  EXPECT_STREQ(text, "10.1.2.3");
  EXPECT_EQ(first.ToString(), "10.1.2.3:0");
  EXPECT_EQ(last.ToString(), "10.255.255.255:0");
  char all[] = "10.1.2.3/0";
  ASSERT_TRUE(SockAddr::ParseRange(all, nullptr, &last));
  EXPECT_EQ(last.AddressToString(), "255.255.255.255");
  char one[] = "10.1.2.3:5/32";
  ASSERT_TRUE(SockAddr::ParseRange(one, &first, &last));
  EXPECT_EQ(first.ToString(), "10.1.2.3:5");
  EXPECT_EQ(last.ToString(), "10.1.2.3:0");
  char none[] = "10.1.2.3";
  EXPECT_FALSE(SockAddr::ParseRange(none, &first, &last));
  char bad[] = "nas/8";
  first = SockAddr(1u, 1);
  EXPECT_FALSE(SockAddr::ParseRange(bad, &first, &last));
  EXPECT_EQ(first, SockAddr(1u, 1));
  LogCapture capture;
  char v6[] = "fe80::1/64";
  ASSERT_TRUE(SockAddr::ParseRange(v6, &first, &last));
  EXPECT_EQ(capture.Count(), 1u);
  EXPECT_EQ(last, SockAddr::Any(true));
}

TEST(SockAddr, CompactFormOfExampleAndAppending) {
  ByteVector bytes;
  bytes.push_back(0xAA);
  EXPECT_EQ(SockAddr::Parse("10.0.0.1:3838").AppendCompact(&bytes, true), 6u);
  const std::vector<uint8_t> expected = {0xAA, 0x0A, 0x00, 0x00, 0x01, 0x0E, 0xFE};
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), expected);
  EXPECT_EQ(SockAddr().AppendCompact(&bytes, true), 0u);
  EXPECT_EQ(bytes.size(), 7u);
  bool ok = false;
  ByteVector form;
  form.insert(form.end(), bytes.begin() + 1, bytes.end());
  EXPECT_EQ(SockAddr::FromCompact(form, &ok).ToString(), "10.0.0.1:3838");
  EXPECT_TRUE(ok);
  uint8_t sixteen[18];
  EXPECT_EQ(SockAddr::Parse("10.0.0.1:3838").WriteIPv6Compact(sixteen, true), 18u);
  EXPECT_EQ(sixteen[10], 0xFF);
  EXPECT_EQ(sixteen[16], 0x0E);
}

TEST(SockAddr, SubnetLists) {
  struct Case {
    const char* list;
    const char* address;
    bool matches;
  };
  const Case cases[] = {
      {"", "8.8.8.8", true},
      {"10.0.0.0/8,192.168.1.0/255.255.255.0", "10.9.9.9", true},
      {"10.0.0.0/8,192.168.1.0/255.255.255.0", "192.168.1.20", true},
      {"10.0.0.0/8,192.168.1.0/255.255.255.0", "192.168.2.1", false},
      {"10.0.0.5/32", "10.0.0.5", true},
      {"10.0.0.5/32", "10.0.0.6", false},
      {"10.0.0.0/255.255.255.255", "10.0.0.0", true},
      {"10.0.0.0/255.255.255.255", "10.0.0.1", false},
      {"10.0.0.0/8, 192.168.1.0/24", "192.168.1.9", true},
      {" 10.0.0.0/8 ,\t192.168.1.0/24 ", "10.3.3.3", true},
      {"10.0.0.0/33", "10.0.0.0", false},
      {"10.0.0.0/0", "10.0.0.0", false},
      {"10.0.0.0/255.0.255.0", "10.0.0.0", false},
      {"0.0.0.0/0", "8.8.8.8", false},
      {"10.0.0.7", "10.0.0.7", true},
      {"10.0.0.0/8", "::ffff:10.0.0.1", true},
      {"fe80::1/64", "fe80::1", true},
      {"fe80::1/64", "fe80::2", false},
      {"10.0.0.0/8", "fe80::1", false},
      {"nas,,x/3", "10.0.0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SockAddr::Parse(c.address).MatchesSubnetList(c.list), c.matches)
        << c.list << " " << c.address;
  }
}

}  // namespace
