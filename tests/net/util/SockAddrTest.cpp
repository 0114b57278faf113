#include "net/util/SockAddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "support/LogCapture.h"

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

}  // namespace
