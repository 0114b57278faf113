#include "net/utp3/Multiport.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "net/utp3/SockAddr.h"
#include "support/LogCapture.h"

namespace {

TEST(MultiportTest, LocalListIsLittleEndianPortsAndAZero) {
  const uint16_t ports[] = {40000, 40001, 40002};
  const ByteVector list = Utp3::BuildLocalPortList(true, ports);
  const uint8_t expected[] = {0x40, 0x9C, 0x41, 0x9C, 0x42, 0x9C, 0x00, 0x00};
  EXPECT_EQ(list, ByteVector(expected, sizeof(expected)));
  EXPECT_TRUE(Utp3::BuildLocalPortList(false, ports).empty());
  EXPECT_TRUE(Utp3::BuildLocalPortList(true, {}).empty());
}

TEST(MultiportTest, PeerListIsReadWithinItsLengthAndCheckedAgainstThePeerPort) {
  LogCapture log(0xFFFFFFFFu);
  const uint8_t list[] = {0x40, 0x9C, 0x41, 0x9C, 0x00, 0x00, 0x42, 0x9C};
  struct {
    const char* name;
    size_t length;
    uint16_t peerPort;
    std::vector<uint16_t> ports;
  } const cases[] = {
      {"up to the terminator", sizeof(list), 40000, {40000, 40001}},
      {"without terminator, up to the end", 3, 40000, {40000}},
      {"one byte is no list", 1, 40000, {}},
      {"behind address translation", sizeof(list), 50000, {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Utp3::ReadPeerPortList(list, c.length, c.peerPort), c.ports) << c.name;
  EXPECT_TRUE(
      log.Contains("Peer port 50000 doesn't match first of extra ports=40000 (total=2), possibly "
                   "behind NAT, multiport mode off"));
  const std::vector<uint16_t> two = {7000, 7001};
  std::vector<uint16_t> threads;
  for (size_t i = 0; i < 4; ++i) threads.push_back(Utp3::PortForSendThread(two, i));
  EXPECT_EQ(threads, (std::vector<uint16_t>{7000, 7001, 7000, 7001}));
}

TEST(MultiportTest, AddressesCompareByFamilyPortAndAddress) {
  Utp3::SockAddr a = Utp3::SockAddr::FromIpv4(0x7F000001, 6000);
  EXPECT_EQ(a.Family(), AF_INET);
  EXPECT_EQ(a.Port(), 6000);
  const uint8_t* raw = reinterpret_cast<const uint8_t*>(&a);
  EXPECT_EQ(raw[2], 0x17);  // network order
  EXPECT_EQ(raw[3], 0x70);
  EXPECT_EQ(raw[4], 127);
  Utp3::SockAddr b = a;
  EXPECT_TRUE(a == b);
  b.SetPort(6001);
  EXPECT_FALSE(a == b);

  sockaddr_in6 six{};
  six.sin6_family = AF_INET6;
  six.sin6_port = htons(9);
  six.sin6_addr = in6addr_loopback;
  six.sin6_flowinfo = 5;
  six.sin6_scope_id = 3;
  Utp3::SockAddr c, d;
  ASSERT_TRUE(c.Assign(reinterpret_cast<const sockaddr*>(&six), sizeof(six)));
  six.sin6_flowinfo = 0;
  six.sin6_scope_id = 0;
  ASSERT_TRUE(d.Assign(reinterpret_cast<const sockaddr*>(&six), sizeof(six)));
  EXPECT_TRUE(c == d);
  EXPECT_FALSE(c == a);

  sockaddr other{};
  other.sa_family = AF_UNIX;
  EXPECT_FALSE(c.Assign(&other, sizeof(other)));
  EXPECT_EQ(c.Port(), 9);
  EXPECT_EQ(Utp3::SockAddr().Port(), 0xFFFF);
  EXPECT_TRUE(Utp3::SockAddr() == Utp3::SockAddr());
}

}  // namespace
