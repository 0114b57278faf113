#include "net/util/PartyAddress.h"

#include <gtest/gtest.h>

namespace {

// Addresses of one party share every table's place; IPv6 ones of one /64
// are one party, as one subscriber's network is.
TEST(PartyAddressTest, AnIpv6NetworkIsOneParty) {
  struct Row {
    const char* first;
    const char* second;
    bool oneParty;
  };
  const Row rows[] = {
      {"10.0.0.1:1000", "10.0.0.1:2000", true},
      {"10.0.0.1:1000", "10.0.0.2:1000", false},
      {"[::ffff:10.0.0.1]:5", "10.0.0.1:6", true},
      {"[2001:db8:1:2::1]:5", "[2001:db8:1:2:ffff:ffff:ffff:ffff]:6", true},
      {"[2001:db8:1:2::1]:5", "[2001:db8:1:3::1]:5", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.first) + " " + row.second);
    bool ok = false;
    const SockAddr first = SockAddr::Parse(row.first, &ok);
    ASSERT_TRUE(ok);
    const SockAddr second = SockAddr::Parse(row.second, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(PartyAddressOf(first) == PartyAddressOf(second), row.oneParty);
    EXPECT_EQ(PartyAddressOf(first).GetPort(), 0);
  }
}

}  // namespace
