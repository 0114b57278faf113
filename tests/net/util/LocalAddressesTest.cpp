/*
 * Checks the helpers that report this machine's address, netmask, gateway guess and hardware
 * address. Each scenario builds its interfaces in a private network namespace, so the exact
 * answers do not depend on the host.
 */
#include "net/util/LocalAddresses.h"

#include <sched.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "net/util/NetworkInterfaces.h"
#include "support/RunTool.h"

namespace {

// Runs body on a thread of its own inside a network namespace it makes,
// after the commands.
void InNetworkNamespace(const std::vector<const char*>& commands,
                        const std::function<void()>& body) {
  std::thread thread([&] {
    // Only the calling thread moves to the new namespace, and the commands it starts inherit it.
    // This needs the privilege to create namespaces.
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << strerror(errno);
    for (const char* command : commands) {
      ASSERT_EQ(RunTool({"sh", "-c", command}).exitCode, 0) << command;
    }
    body();
  });
  thread.join();
}

TEST(LocalAddresses, OnlyLoopback) {
  InNetworkNamespace({"ip link set lo up"}, [] {
    EXPECT_EQ(GetLocalAddress(SockAddr::kFamilyIPv4), SockAddr::Any(true));
    EXPECT_EQ(GetLocalIPv4(), 0u);
    EXPECT_EQ(GuessGateway(), 1u) << "0.0.0.1";
    std::vector<SockAddr> addresses = {SockAddr(0x01020304u, 0)};
    ASSERT_TRUE(ListLocalAddresses(SockAddr::kFamilyIPv4, &addresses));
    ASSERT_EQ(addresses.size(), 2u) << "appended";
    EXPECT_EQ(addresses[1].ToString(), "127.0.0.1:0");
    uint8_t mac[6] = {9, 9, 9, 9, 9, 9};
    EXPECT_FALSE(GetMacAddress(mac)) << "lo's link address is all zero";
    // A failed call leaves the caller's buffer as it was.
    EXPECT_EQ(mac[0], 9);
  });
}

TEST(LocalAddresses, AnInterfaceWithAnAddress) {
  InNetworkNamespace(
      {"ip link set lo up",
       "ip link add v0 address 02:00:00:00:00:07 type veth peer name v1 "
       "address 02:00:00:00:00:08",
       "ip link set v0 addrgenmode none", "ip addr add 10.1.2.3/8 dev v0", "ip link set v0 up"},
      [] {
        EXPECT_EQ(GetLocalAddress(SockAddr::kFamilyIPv4).ToString(), "10.1.2.3:0");
        EXPECT_EQ(GetAnyLocalAddress().ToString(), "10.1.2.3:0");
        EXPECT_EQ(GetLocalIPv4(), 0x0A010203u);
        EXPECT_EQ(GetNetmask(0), 0xFF000000u);
        EXPECT_EQ(GetNetmask(0xC0000201u), 0xFFFFFF00u) << "no interface holds 192.0.2.1";
        EXPECT_EQ(GuessGateway(), 0x0A000001u);
        EXPECT_EQ(GetBindAddress(), SockAddr::Any(true));
        uint8_t mac[6] = {};
        ASSERT_TRUE(GetMacAddress(mac));
        const uint8_t expected[6] = {2, 0, 0, 0, 0, 7};
        EXPECT_EQ(memcmp(mac, expected, 6), 0) << "v0 sorts before v1";
        // The last byte tells the two ends apart: 7 is v0, 8 is the renamed v1.
        ASSERT_EQ(RunTool({"sh", "-c", "ip link set v1 name en0"}).exitCode, 0);
        ASSERT_TRUE(GetMacAddress(mac));
        EXPECT_EQ(mac[5], 8) << "en0 first";
        NetworkInterfaces::Configure("10.0.0.0/8", "");
        EXPECT_EQ(GetBindAddress().ToString(), "10.1.2.3:0");
        // The configuration belongs to the process and not to the namespace, so it would outlive
        // this thread.
        NetworkInterfaces::Reset();
      });
  EXPECT_TRUE(IsIPv6Installed());
}

}  // namespace
