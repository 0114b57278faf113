#include "net/RelayServerLocalSubnet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/LogCapture.h"

namespace {

constexpr uint32_t kSubnetLogMask = 0xFFFFFFFFu;

SockAddr SubnetTestAddress(const char* text) {
  bool ok = false;
  const SockAddr address = SockAddr::Parse(text, &ok);
  EXPECT_TRUE(ok) << text;
  return address;
}

TEST(RelayServerLocalSubnetTest, EntriesParseOrAreSkippedWithTheirReason) {
  struct Case {
    std::string entry;
    const char* network;  // null: refused
    const char* mask;
    const char* reason;
  };
  const Case kCases[] = {
      {"192.168.1.7 255.255.255.0", "192.168.1.0", "255.255.255.0", nullptr},
      {"192.168.1.7/24", "192.168.1.0", "255.255.255.0", nullptr},
      {"  10.0.0.0/8 \t", "10.0.0.0", "255.0.0.0", nullptr},
      {"10.1.2.3 255.0.255.0", "10.0.2.0", "255.0.255.0", nullptr},
      {"fd00::1/64", "fd00::", "ffff:ffff:ffff:ffff::", nullptr},
      {"10.0.0.0  255.0.0.0", nullptr, nullptr, "Expecting format 'address mask' or 'address/bits'"},
      {"10.0.0.0/0", nullptr, nullptr, "failed to parse network mask"},
      {"10.0.0.0/33", nullptr, nullptr, "failed to parse network mask"},
      {"fd00::/129", nullptr, nullptr, "failed to parse network mask"},
      {"10.0.0.0/abc", nullptr, nullptr, "failed to parse network mask"},
      {"10.0.0.0/", nullptr, nullptr, "failed to parse network mask"},
      {"10.0.0.0/8/8", nullptr, nullptr, "Expecting format 'address mask' or 'address/bits'"},
      {"nowhere 255.0.0.0", nullptr, nullptr, "failed to parse network address"},
      {"10.0.0.0 nomask", nullptr, nullptr, "failed to parse network mask"},
      {"nowhere/8", nullptr, nullptr, "failed to parse network address"},
      {"", nullptr, nullptr, "Expecting format 'address mask' or 'address/bits'"},
      {"   ", nullptr, nullptr, "Expecting format 'address mask' or 'address/bits'"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE("'" + c.entry + "'");
    LogCapture log(kSubnetLogMask);
    const std::vector<RelayServer::LocalSubnet> subnets = RelayServer::ParseLocalSubnets({c.entry});
    if (c.network == nullptr) {
      EXPECT_TRUE(subnets.empty());
      EXPECT_TRUE(log.Contains("RelayServer: Failed parsing local address " + c.entry +
                               ", ignored. " + c.reason));
      continue;
    }
    ASSERT_EQ(subnets.size(), 1u);
    EXPECT_EQ(subnets[0].address, SubnetTestAddress(c.network));
    EXPECT_EQ(subnets[0].mask, SubnetTestAddress(c.mask));
    EXPECT_TRUE(log.Contains(std::string("RelayServer: RS added local subnet ") + c.network));
  }
}

TEST(RelayServerLocalSubnetTest, AddressesMatchTheFirstSubnetOfTheirFamily) {
  LogCapture log(kSubnetLogMask);
  const std::vector<RelayServer::LocalSubnet> subnets =
      RelayServer::ParseLocalSubnets({"bad entry here", "192.168.1.7/24", "fd00::/16"});
  ASSERT_EQ(subnets.size(), 2u);
  EXPECT_EQ(log.CountContaining("Failed parsing local address"), 1u);
  EXPECT_EQ(log.CountContaining("RS added local subnet"), 2u);
  const struct {
    SockAddr address;
    bool local;
  } kCases[] = {
      {SockAddr(0xC0A801C8u, 4000), true},   // 192.168.1.200
      {SockAddr(0xC0A80201u, 4000), false},  // 192.168.2.1
      {SubnetTestAddress("[fd00::5]:80"), true},
      {SubnetTestAddress("fe80::5"), false},
      // An IPv4 address never falls in an IPv6 subnet, nor the reverse.
      {SubnetTestAddress("[::ffff:192.168.1.9]:1"), true},
      {SockAddr(0xFD000000u, 1), false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address.ToString());
    EXPECT_EQ(RelayServer::IsOnLocalNetwork(subnets, c.address), c.local);
  }
  EXPECT_FALSE(RelayServer::IsOnLocalNetwork({}, SockAddr(0x7F000001u, 1)));
}

TEST(RelayServerLocalSubnetTest, OnlyPartiesOnDifferentSidesAreJoined) {
  const struct {
    bool first;
    bool second;
    bool wan;
    bool allowed;
  } kCases[] = {
      {true, false, false, true},   {false, true, false, true},  {true, true, false, false},
      {true, true, true, false},    {false, false, false, false}, {false, false, true, true},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(RelayServer::IsCrossNetworkAllowed(c.first, c.second, c.wan), c.allowed)
        << c.first << c.second << c.wan;
  }
}

TEST(RelayServerLocalSubnetTest, TheConsoleLocationRuleLogsItsRefusals) {
  using RelayServer::McExpectedLocation;
  const struct {
    McExpectedLocation location;
    bool tunnelLocal;
    const char* refusal;  // null: allowed
  } kCases[] = {
      {McExpectedLocation::ExpectAny, true, nullptr},
      {McExpectedLocation::ExpectAny, false, nullptr},
      {McExpectedLocation::ExpectLocal, true, nullptr},
      {McExpectedLocation::ExpectRemote, false, nullptr},
      {McExpectedLocation::ExpectLocal, false, "client expects mc on local network and it is not"},
      {McExpectedLocation::ExpectRemote, true,
       "client does not expect mc on local network and it is"},
  };
  for (const auto& c : kCases) {
    LogCapture log(kSubnetLogMask);
    EXPECT_EQ(RelayServer::IsExpectedMcLocation(c.location, c.tunnelLocal), c.refusal == nullptr);
    if (c.refusal == nullptr) {
      EXPECT_EQ(log.Count(), 0u);
    } else {
      EXPECT_TRUE(log.Contains(
          std::string("RelayServer: Will not use SOCKS tunnel for connection, ") + c.refusal));
    }
  }
}

}  // namespace
