#include "net/LANDiscovery.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/SettingsRecords.h"
#include "logging/LogCategory.h"
#include "net/NetworkConfig.h"
#include "net/ServiceConnectionManager.h"
#include "net/SyncPacket.h"
#include "support/LogCapture.h"
#include "support/NetNamespaceChild.h"
#include "support/WaitFor.h"
#include "util/BencEntity.h"

namespace {

using Strings = std::vector<std::string>;

NetworkInterfaces::AddressSet LanTestAddresses(const std::vector<const char*>& texts) {
  NetworkInterfaces::AddressSet set;
  for (const char* text : texts) {
    const SockAddr address = SockAddr::Parse(text);
    set.insert(NetworkInterfaces::AddressEntry{address, address.FullMask()});
  }
  return set;
}

TEST(LANDiscoveryTest, AnInterfaceGivesSendersItsFirstLocalIPv4AndItsFirstUsableIPv6) {
  struct Case {
    std::vector<const char*> addresses;
    const char* ipv4;
    const char* ipv6;
  };
  const std::vector<Case> cases = {
      {{"203.0.113.5"}, nullptr, nullptr},
      {{"192.168.1.10", "10.0.0.7"}, "10.0.0.7", nullptr},
      {{"169.254.3.4"}, nullptr, nullptr},
      {{"169.254.3.4", "172.16.0.9"}, "172.16.0.9", nullptr},
      {{"127.0.0.1"}, "127.0.0.1", nullptr},
      {{"fe80::1", "2001:0:53aa:64c::1"}, nullptr, nullptr},
      {{"fe80::1", "fd00::5", "2001:db8::7"}, "", "2001:db8::7"},
      {{"203.0.113.5", "fd00::5"}, nullptr, "fd00::5"},
  };
  for (const Case& c : cases) {
    const LANDiscovery::SenderAddresses chosen =
        LANDiscovery::ChooseSenderAddresses(LanTestAddresses(c.addresses));
    const std::string name = c.addresses[0];
    EXPECT_EQ(chosen.ipv4 ? chosen.ipv4->AddressToString() : "", c.ipv4 ? c.ipv4 : "") << name;
    EXPECT_EQ(chosen.ipv6 ? chosen.ipv6->AddressToString() : "", c.ipv6 ? c.ipv6 : "") << name;
  }
}

TEST(LANDiscoveryTest, AFolderTakesPingsOnlyFromTheGroupsAndBroadcastsOfItsMode) {
  struct Case {
    uint32_t mode;
    const char* destination;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {2, "239.192.0.0", false},      {1, "239.192.0.0", true},
      {2, "ff08::f:5f:1c:6f", false}, {1, "255.255.255.255", false},
      {2, "255.255.255.255", true},   {0, "192.168.1.4", true},
      {3, "239.192.0.0", true},       {0, "[ff08::f:5f:1c:6f]:3838", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LANDiscovery::AcceptsDestination(c.mode, SockAddr::Parse(c.destination)), c.accepted)
        << c.mode << " " << c.destination;
  }
}

// ---- Real sockets, in a network namespace of a child process: the port is
// fixed, so no other test's or agent's socket may share it.

std::mutex gLanTestMutex;
Strings gLanTestReceived;

bool LanTestReceive(const SockAddr& source, const SockAddr& destination, const uint8_t* bytes,
                    size_t length) {
  std::lock_guard<std::mutex> guard(gLanTestMutex);
  gLanTestReceived.push_back(source.ToString() + " > " + destination.AddressToString() + " " +
                             std::to_string(length) + " " +
                             std::string(reinterpret_cast<const char*>(bytes), 5));
  return true;
}

size_t LanTestCount(const std::string& text) {
  std::lock_guard<std::mutex> guard(gLanTestMutex);
  size_t count = 0;
  for (const std::string& line : gLanTestReceived) count += line.find(text) != std::string::npos;
  return count;
}

SyncPacket LanTestPacket(size_t bodyLength) {
  BencEntity body(BENC_DICT);
  body.AsDict().InsertString("x", std::string(bodyLength, 'p'));
  return SyncPacket(body, 2);
}

using LanTestSay = NamespaceSay;

std::string LanTestSockets() {
  const LANDiscovery::SocketSet sockets = LANDiscovery::Get().GetSockets();
  std::string text = std::string("listeners ") + (sockets.ipv4Listener ? "4" : "-") +
                     (sockets.ipv6Listener ? "6" : "-") + " senders";
  for (const SockAddr& sender : sockets.senders) text += " " + sender.ToString();
  return text;
}

// LAN discovery inside a namespace of its own: lo, and a veth pair whose
// lant0 end holds 10.9.0.1/24 and fd00:9::1/64; the receiver installed, the
// instance destroyed after body.
std::string LanTestInNamespace(const std::function<void(const LanTestSay&)>& body) {
  return RunInNetNamespace(
      "ip link add lant0 type veth peer name lant1 && "
      "ip addr add 10.9.0.1/24 dev lant0 && ip -6 addr add fd00:9::1/64 dev lant0 nodad && "
      "ip link set lant0 up && ip link set lant1 up && ip route add default dev lant0",
      [&body](const LanTestSay& say) {
        CoreSettings().net_disable_ipv4.store(false);
        CoreSettings().net_disable_ipv6.store(false);
        LANDiscovery::SetReceiver(&LanTestReceive);
        body(say);
        LANDiscovery::Destroy();
        LANDiscovery::SetReceiver(nullptr);
      });
}

bool LanTestSeen(const std::string& text) {
  return WaitFor([&text] { return LanTestCount(text) != 0; }, std::chrono::seconds(10));
}

TEST(LANDiscoveryNamespaceTest, PingsGoOutOnEveryInterfaceAndComeBackToTheListeners) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a network namespace of its own";
  const std::string output = LanTestInNamespace([](const LanTestSay& say) {
    const auto seen = [&say](const char* name, const std::string& text) {
      say(std::string(name) + (LanTestSeen(text) ? " yes" : " no"));
    };
    LANDiscovery::Get().SendMulticast(LanTestPacket(10));
    seen("multicast4", "10.9.0.1:3838 > 239.192.0.0 24 TEMRI");
    seen("multicast6", "[fd00:9::1]:3838 > ff08::f:5f:1c:6f 24 TEMRI");
    say(LanTestSockets());
    // The broadcast bit rebuilds the sockets; the loopback sender stays
    // silent.
    LANDiscovery::Get().SendBroadcast(LanTestPacket(10));
    seen("broadcast", "10.9.0.1:3838 > 255.255.255.255");
    say(std::string("broadcast from loopback ") +
        (LanTestCount("127.0.0.1:3838 > 255.255.255.255") != 0 ? "yes" : "no"));
    // Longer than a datagram may be: reported, sent whole, received cut.
    // 6 + "d1:x" + "1437:" + 1437 + "e".
    const SyncPacket longPacket = LanTestPacket(1437);
    say("long packet " + std::to_string(longPacket.size()));
    LANDiscovery::Get().SendMulticast(SyncPacket(longPacket));
    seen("cut", "10.9.0.1:3838 > 239.192.0.0 1452 TEMRI");
  });
  EXPECT_EQ(output,
            "multicast4 yes\n"
            "multicast6 yes\n"
            "listeners 46 senders 10.9.0.1:3838 [fd00:9::1]:3838 127.0.0.1:3838 [::1]:3838\n"
            "broadcast yes\n"
            "broadcast from loopback no\n"
            "long packet 1453\n"
            "cut yes\n"
            "pipes released yes\n"
            "done\n");
}

TEST(LANDiscoveryNamespaceTest, TheModeTheFamiliesAndTheBindInterfaceDecideTheSockets) {
  if (geteuid() != 0) GTEST_SKIP() << "needs a network namespace of its own";
  const std::string output = LanTestInNamespace([](const LanTestSay& say) {
    LogCapture log(LogCategory::kNetwork);
    const auto fresh = [] {
      LANDiscovery::Destroy();
      return &LANDiscovery::Get();
    };
    // Broadcast only: IPv4 alone, and the IPv6 listener's line.
    fresh()->SendBroadcast(LanTestPacket(10));
    say("broadcast only: " + LanTestSockets());
    say(std::string("ipv6 line ") +
        (log.Contains("LANDiscovery::InitNT can't initialize IPv6 listening socket - error: ")
             ? "yes"
             : "no"));
    // Both families off: nothing at all, and no error.
    CoreSettings().net_disable_ipv4.store(true);
    CoreSettings().net_disable_ipv6.store(true);
    fresh()->SendMulticast(LanTestPacket(10));
    say("both off: " + LanTestSockets());
    CoreSettings().net_disable_ipv4.store(false);
    CoreSettings().net_disable_ipv6.store(false);
    // A bind interface: its address alone sends.
    NetworkConfiguration::Values saved = NetworkConfiguration::Instance().Get();
    NetworkConfiguration::Values bound = saved;
    bound.bindAddress = SockAddr::Parse("10.9.0.1");
    NetworkConfiguration::Instance().Set(bound);
    CoreSettings().bind_interface.Set("lant0");
    fresh()->SendMulticast(LanTestPacket(10));
    say("bound: " + LanTestSockets());
    NetworkConfiguration::Instance().Set(saved);
    CoreSettings().bind_interface.Set("");
    // A mode stored before any send still builds the sockets; a restart
    // finds an address added meanwhile.
    fresh()->SetMode(3, false);
    say("mode only: " + LanTestSockets());
    if (std::system("ip addr add 10.9.1.1/24 dev lant1") != 0) say("no address");
    fresh()->SendMulticast(LanTestPacket(10));
    say("restarted: " + LanTestSockets());
  });
  EXPECT_EQ(output,
            "broadcast only: listeners 4- senders 10.9.0.1:3838 127.0.0.1:3838\n"
            "ipv6 line yes\n"
            "both off: listeners -- senders\n"
            "bound: listeners 46 senders 10.9.0.1:3838\n"
            "mode only: listeners 46 senders 10.9.0.1:3838 [fd00:9::1]:3838 127.0.0.1:3838 "
            "[::1]:3838\n"
            "restarted: listeners 46 senders 10.9.0.1:3838 [fd00:9::1]:3838 10.9.1.1:3838 "
            "127.0.0.1:3838 [::1]:3838\n"
            "pipes released yes\n"
            "done\n");
}

}  // namespace
