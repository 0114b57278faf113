// The protocol switch: a family is off by its own setting, without a
// network, or, with use_only_bind_interface, unless the bind interface gave
// a concrete address of that family.
#include "net/NetworkConfig.h"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "../support/LogCapture.h"
#include "logging/LogCategory.h"

namespace {

TEST(NetworkConfigurationTest, IsProtocolDisabledFollowsItsFourRulesInOrder) {
  const SockAddr ipv4(0x0A000005u, 0);
  const SockAddr anyIpv4(0u, 0);
  bool ok = false;
  const SockAddr ipv6 = SockAddr::Parse("fd00::5", &ok);
  ASSERT_TRUE(ok);
  struct Case {
    const char* name;
    NetworkConfiguration::ProtocolInputs inputs;
    bool ipv4Disabled;
    bool ipv6Disabled;
    bool logged;
  };
  using Inputs = NetworkConfiguration::ProtocolInputs;
  const Case cases[] = {
      {"nothing set", Inputs{}, false, false, false},
      {"net.disable_ipv4", Inputs{true, false, false, false, "", SockAddr()}, true, false, false},
      {"net.disable_ipv6", Inputs{false, true, false, false, "", SockAddr()}, false, true, false},
      {"no network", Inputs{false, false, true, false, "", SockAddr()}, true, true, false},
      // Without use_only_bind_interface the bind interface switches nothing.
      {"bind interface only", Inputs{false, false, false, false, "eth9", ipv4}, false, false,
       false},
      {"only an IPv4 interface", Inputs{false, false, false, true, "eth9", ipv4}, false, true,
       true},
      {"only an IPv6 interface", Inputs{false, false, false, true, "eth9", ipv6}, true, false,
       true},
      {"only an unresolved interface", Inputs{false, false, false, true, "eth9", SockAddr()}, true,
       true, true},
      {"only the IPv4 any-address", Inputs{false, false, false, true, "", anyIpv4}, true, true,
       true},
      // The family's own switch is read before the bind interface.
      {"IPv4 interface, IPv4 off", Inputs{true, false, false, true, "eth9", ipv4}, true, true,
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(LogCategory::kNetwork | LogCategory::kDetail28);
    EXPECT_EQ(NetworkConfiguration::IsProtocolDisabled(AF_INET, c.inputs), c.ipv4Disabled);
    EXPECT_EQ(NetworkConfiguration::IsProtocolDisabled(AF_INET6, c.inputs), c.ipv6Disabled);
    EXPECT_EQ(log.Contains("Network protocol is disabled by bind_interface="), c.logged);
  }
  LogCapture log(LogCategory::kNetwork | LogCategory::kDetail28);
  NetworkConfiguration::IsProtocolDisabled(AF_INET6,
                                           Inputs{false, false, false, true, "eth9", ipv4});
  EXPECT_TRUE(
      log.Contains("Network protocol is disabled by bind_interface=eth9, interface=10.0.0.5"));
  EXPECT_EQ(log.Count(), 1u);
}

}  // namespace
