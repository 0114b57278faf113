/*
 * Checks the listing of network interfaces and the process-wide configuration built on it: which
 * address to bind to and which peers count as local. Listings are compared with the output of the
 * ip tool inside a private network namespace, where the interfaces are known exactly. Configure
 * installs a bind expression and a local-network rule that later queries read, possibly from many
 * threads at once, and Reset removes them. Because that state is shared by the whole process,
 * tests that configure it must reset it before they end.
 */
#include "net/util/NetworkInterfaces.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/LogCapture.h"
#include "support/RunTool.h"

namespace {

// Runs body on a thread of its own inside a network namespace it makes, with
// lo up and a veth pair v0 (192.168.1.7/24 and 10.9.0.1/16, up) and v1
// (down). The namespace goes with the thread.
void InNetworkNamespace(const std::function<void()>& body) {
  std::thread thread([&] {
    // Must run on this new thread before any command, since a child process starts in the
    // namespace of the thread that creates it. On failure the assertion leaves the lambda, so
    // neither the commands nor the body touch the host's network.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
    for (const char* command : {
             "ip link set lo up",
             "ip link add v0 type veth peer name v1",
             "ip link set v0 addrgenmode none",
             "ip link set v1 addrgenmode none",
             "ip addr add 192.168.1.7/24 dev v0",
             "ip addr add 10.9.0.1/16 dev v0",
             "ip link set v0 up",
         }) {
      ASSERT_EQ(RunTool({"sh", "-c", command}).exitCode, 0) << command;
    }
    body();
  });
  thread.join();
}

int PrefixLength(const SockAddr& mask) {
  int bits = 0;
  // An IPv4 address occupies the last four of the sixteen bytes, so counting starts at byte 12 to
  // leave out whatever precedes it.
  const size_t first = mask.GetFamily() == SockAddr::kFamilyIPv4 ? 12 : 0;
  for (size_t i = first; i < SockAddr::kAddressSize; ++i) {
    bits += __builtin_popcount(mask.GetAddress()[i]);
  }
  return bits;
}

// One line per interface: "name index link address/prefix ...", addresses sorted.
std::set<std::string> Describe(const NetworkInterfaces::InterfaceMap& interfaces) {
  std::set<std::string> lines;
  for (const auto& [name, record] : interfaces) {
    std::vector<std::string> addresses;
    for (const NetworkInterfaces::AddressEntry& entry : record.addresses) {
      addresses.push_back(entry.address.AddressToString() + "/" +
                          std::to_string(PrefixLength(entry.netmask)));
    }
    // Sorted as text, as the Python script does, because the set's own order need not agree with
    // the order in which ip lists addresses.
    std::sort(addresses.begin(), addresses.end());
    // The blank after the index is written even if there is no link address. The script's join
    // does the same with an empty string, so the lines still compare equal.
    std::string line = name + " " + std::to_string(record.index) + " " + record.linkAddress;
    for (const std::string& address : addresses) line += " " + address;
    lines.insert(line);
  }
  return lines;
}

// The same lines from `ip -j addr` and `ip -j link`.
std::set<std::string> DescribeWithIp() {
  const ToolResult result =
      RunTool({"python3", "-c",
               "import json, subprocess\n"
               "links = {l['ifname']: l for l in json.loads(subprocess.check_output(['ip', '-j', "
               "'link']))}\n"
               "for a in json.loads(subprocess.check_output(['ip', '-j', 'addr'])):\n"
               "    link = links[a['ifname']].get('address', '')\n"
               "    addrs = sorted(i['local'] + '/' + str(i['prefixlen']) for i in "
               "a.get('addr_info', []))\n"
               "    print(' '.join([a['ifname'], str(a['ifindex']), link] + addrs))\n"});
  // Not an ASSERT, because that returns without a value and so compiles only in functions
  // returning void.
  EXPECT_EQ(result.exitCode, 0);
  std::set<std::string> lines;
  std::istringstream stream(result.output);
  for (std::string line; std::getline(stream, line);) lines.insert(line);
  return lines;
}

TEST(NetworkInterfaces, ListAgreesWithIp) {
  InNetworkNamespace([] {
    const NetworkInterfaces::InterfaceMap interfaces = NetworkInterfaces::List();
    EXPECT_EQ(Describe(interfaces), DescribeWithIp());
    const auto v0 = interfaces.find("v0");
    ASSERT_NE(v0, interfaces.end());
    // The primary address is the first one the system lists, here the first one added, and not the
    // lowest; FirstLocalAddress below goes by set order and gives 10.9.0.1.
    EXPECT_EQ(v0->second.primaryAddress.AddressToString(), "192.168.1.7");
    EXPECT_EQ(v0->second.kind, 0);
    const auto v1 = interfaces.find("v1");
    ASSERT_NE(v1, interfaces.end()) << "an interface without addresses is listed";
    EXPECT_TRUE(v1->second.addresses.empty());
    EXPECT_EQ(v1->second.primaryAddress, SockAddr::Any(true));
    // Six pairs of hex digits and five colons: 12 + 5 = 17.
    EXPECT_EQ(v1->second.linkAddress.size(), 17u);
    EXPECT_EQ(interfaces.at("lo").linkAddress, "00:00:00:00:00:00");

    // The port is ignored when looking up the interface name or index, unlike in LinkAddressOf
    // below.
    EXPECT_EQ(NetworkInterfaces::InterfaceNameOf(SockAddr::Parse("10.9.0.1:80")), "v0");
    EXPECT_EQ(NetworkInterfaces::InterfaceIndexOf(SockAddr::Parse("10.9.0.1:80")),
              v0->second.index);
    EXPECT_EQ(NetworkInterfaces::InterfaceNameOf(SockAddr::Parse("10.9.0.2")), "");
    EXPECT_EQ(NetworkInterfaces::LinkAddressOf(SockAddr::Parse("10.9.0.1")),
              v0->second.linkAddress);
    EXPECT_EQ(NetworkInterfaces::LinkAddressOf(SockAddr::Parse("10.9.0.1:80")), "00:00:00:00:00:00")
        << "a port makes it another address";
    EXPECT_EQ(NetworkInterfaces::FirstLocalAddress(SockAddr::kFamilyIPv4).AddressToString(),
              "10.9.0.1")
        << "set order, loopback left out";
    // Address generation is off for v0, so the only IPv6 address is lo's ::1, and loopback does
    // not count.
    EXPECT_EQ(NetworkInterfaces::FirstLocalAddress(SockAddr::kFamilyIPv6), SockAddr::Any(true));
  });
}

TEST(NetworkInterfaces, FlagsFilterAddresses) {
  InNetworkNamespace([] {
    const auto addressesOf = [](uint32_t flags, const char* name) {
      std::set<std::string> texts;
      const NetworkInterfaces::InterfaceMap interfaces = NetworkInterfaces::List(flags);
      // Filters remove addresses, never the interface itself, so at() finds the name even when its
      // set is empty.
      for (const auto& entry : interfaces.at(name).addresses) {
        texts.insert(entry.address.AddressToString());
      }
      return texts;
    };
    using Set = std::set<std::string>;
    EXPECT_EQ(addressesOf(NetworkInterfaces::SkipLoopback, "lo"), Set{});
    EXPECT_EQ(addressesOf(NetworkInterfaces::SkipIPv6, "lo"), Set{"127.0.0.1"});
    EXPECT_EQ(addressesOf(NetworkInterfaces::SkipIPv4, "lo"), Set{"::1"});
    // Local here means the private ranges as well as loopback, so both of v0's addresses are
    // dropped.
    EXPECT_EQ(addressesOf(NetworkInterfaces::SkipLocal, "v0"), Set{});
    EXPECT_EQ(addressesOf(NetworkInterfaces::OnlyLocal, "v0"), (Set{"10.9.0.1", "192.168.1.7"}));
  });
  // A record can be filled by hand, so these checks need no namespace and no real interface.
  NetworkInterfaces::Interface record;
  EXPECT_FALSE(
      record.AddAddress(SockAddr::Parse("127.0.0.1"), SockAddr(), NetworkInterfaces::SkipLoopback));
  EXPECT_EQ(record.primaryAddress, SockAddr::Any(true)) << "a refused address is never primary";
  EXPECT_FALSE(
      record.AddAddress(SockAddr::Parse("127.0.0.2"), SockAddr(), NetworkInterfaces::SkipLoopback));
  EXPECT_TRUE(record.AddAddress(SockAddr::Parse("10.0.0.2"), SockAddr(),
                                NetworkInterfaces::SkipLoopback | NetworkInterfaces::OnlyLocal));
  EXPECT_TRUE(record.AddAddress(SockAddr::Parse("10.0.0.1"), SockAddr(), 0));
  // Adding a held address again reports success but leaves the set at two entries, even though the
  // mask differs.
  EXPECT_TRUE(record.AddAddress(SockAddr::Parse("10.0.0.2"), SockAddr::Parse("255.0.0.0"), 0));
  EXPECT_EQ(record.addresses.size(), 2u) << "an address is held once";
  EXPECT_EQ(record.addresses.begin()->netmask, SockAddr()) << "the first listed wins";
  EXPECT_EQ(record.primaryAddress.AddressToString(), "10.0.0.2");
  // An address without a family is refused even with no flags set.
  EXPECT_FALSE(record.AddAddress(SockAddr(), SockAddr(), 0));
}

TEST(NetworkInterfaces, BindAddressOfAnInterface) {
  InNetworkNamespace([] {
    NetworkInterfaces::Configure("v0", "");
    const SockAddr ipv4 = NetworkInterfaces::BindAddress(SockAddr::kFamilyIPv4);
    // Which of v0's two addresses is chosen is left open; the checks below only need the choice to
    // stay the same.
    EXPECT_TRUE(ipv4 == SockAddr::Parse("10.9.0.1") || ipv4 == SockAddr::Parse("192.168.1.7"))
        << ipv4.ToString();
    EXPECT_EQ(NetworkInterfaces::BindAddress(SockAddr::kFamilyIPv6), SockAddr::Any(true));
    // Cached: the same answer after the address goes.
    ASSERT_EQ(RunTool({"sh", "-c", "ip addr flush dev v0"}).exitCode, 0);
    EXPECT_EQ(NetworkInterfaces::BindAddress(SockAddr::kFamilyIPv4), ipv4);
    // A literal is taken with its port as it stands, even though no interface holds 192.0.2.1.
    // Asked for the other family, the same text gives an address of no family instead of a
    // converted one.
    EXPECT_EQ(
        NetworkInterfaces::ResolveListenAddress(SockAddr::kFamilyIPv4, "192.0.2.1:8080").ToString(),
        "192.0.2.1:8080");
    EXPECT_EQ(NetworkInterfaces::ResolveListenAddress(SockAddr::kFamilyIPv6, "192.0.2.1:8080")
                  .GetFamily(),
              SockAddr::kFamilyNone);
    EXPECT_EQ(NetworkInterfaces::ResolveListenAddress(SockAddr::kFamilyIPv4, "v0"), ipv4)
        << "the snapshot of the configuration";
    NetworkInterfaces::Reset();
    EXPECT_FALSE(NetworkInterfaces::IsConfigured());
  });
  NetworkInterfaces::Configure("", "");
  // With no bind expression the answer is the wildcard of the family asked for. With one that has
  // no address of that family, as for IPv6 on v0 above, it is the IPv6 wildcard.
  EXPECT_EQ(NetworkInterfaces::BindAddress(SockAddr::kFamilyIPv4), SockAddr::Any(false));
  EXPECT_EQ(NetworkInterfaces::BindAddress(SockAddr::kFamilyIPv6), SockAddr::Any(true));
  NetworkInterfaces::Reset();
}

TEST(NetworkInterfaces, LanRules) {
  uint8_t inProcessForm[17] = {6, 0x20, 0x01};
  SockAddr inProcess;
  ASSERT_TRUE(inProcess.FromCompact(inProcessForm, 17));
  // Two passes, first unconfigured and then with empty settings, must give the same answers: an
  // empty rule means the built-in ranges.
  for (const bool configured : {false, true}) {
    SCOPED_TRACE(configured);
    if (configured) NetworkInterfaces::Configure("", "");
    for (const char* text : {"10.1.2.3", "172.31.255.255", "192.168.0.1", "169.254.9.9",
                             "127.0.0.2", "::1", "fe80::1", "fec0::1"}) {
      EXPECT_TRUE(NetworkInterfaces::IsAddressAllowed(SockAddr::Parse(text))) << text;
    }
    for (const char* text : {"172.32.0.1", "11.0.0.1", "2001:db8::1", "::"}) {
      EXPECT_FALSE(NetworkInterfaces::IsAddressAllowed(SockAddr::Parse(text))) << text;
    }
    EXPECT_TRUE(NetworkInterfaces::IsAddressAllowed(inProcess));
  }
  NetworkInterfaces::Configure("", "203.0.113.0/24");
  EXPECT_TRUE(NetworkInterfaces::IsAddressAllowed(SockAddr::Parse("203.0.113.7")));
  EXPECT_FALSE(NetworkInterfaces::IsAddressAllowed(SockAddr::Parse("192.168.0.1")));
  EXPECT_TRUE(NetworkInterfaces::IsAddressAllowed(inProcess));
  {
    LogCapture capture;
    // A rule that does not parse is logged once and then treated as absent, so the built-in ranges
    // apply again.
    NetworkInterfaces::Configure("", "10.0.0.0/33");
    EXPECT_EQ(capture.Count(), 1u);
    EXPECT_TRUE(NetworkInterfaces::IsAddressAllowed(SockAddr::Parse("192.168.0.1")));
  }
  NetworkInterfaces::Reset();
}

TEST(NetworkInterfaces, ReadersSeeWholeRulesWhileTheyAreReplaced) {
  NetworkInterfaces::Configure("lo", "203.0.0.0/8");
  std::atomic<bool> stop{false};
  // Readers only count, and the test thread judges the total after they have all stopped.
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 8; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // Under either rule set 203.0.113.7 is local and 11.0.0.1 is not.
        if (!NetworkInterfaces::IsAddressAllowed(SockAddr::Parse("203.0.113.7"))) ++wrong;
        if (NetworkInterfaces::IsAddressAllowed(SockAddr::Parse("11.0.0.1"))) ++wrong;
        // The answer is not used; the call makes the readers share the cached bind address while
        // Configure replaces it.
        NetworkInterfaces::BindAddress(SockAddr::kFamilyIPv4);
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    // Alternates between /24 and /8, so each round really installs a different rule.
    NetworkInterfaces::Configure("lo", round % 2 == 0 ? "203.0.113.0/24" : "203.0.0.0/8");
  }
  // Must be set before the joins, since the readers loop until they see it.
  stop = true;
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(wrong.load(), 0);
  NetworkInterfaces::Reset();
}

TEST(NetworkInterfaces, ProtocolTable) {
  // Reported as disabled before this test has set anything.
  EXPECT_TRUE(NetworkInterfaces::IsProtocolDisabled(29));
  NetworkInterfaces::SetProtocolDisabled(SockAddr::kFamilyIPv4, true);
  EXPECT_TRUE(NetworkInterfaces::IsProtocolDisabled(SockAddr::kFamilyIPv4));
  // One disabled family is not enough; this turns true only when every entry of the table is
  // disabled.
  EXPECT_FALSE(NetworkInterfaces::AllProtocolsDisabled());
  // The counter is a uint8_t, so the loop ends only while kProtocolCount fits in one; at 256 the
  // counter would wrap to 0 and run forever.
  for (uint8_t family = 0; family < NetworkInterfaces::kProtocolCount; ++family) {
    NetworkInterfaces::SetProtocolDisabled(family, true);
  }
  EXPECT_TRUE(NetworkInterfaces::AllProtocolsDisabled());
  // The table outlives the test, so the entries are enabled again for whatever runs next in this
  // process.
  for (uint8_t family = 0; family < NetworkInterfaces::kProtocolCount; ++family) {
    NetworkInterfaces::SetProtocolDisabled(family, false);
  }
}

}  // namespace
