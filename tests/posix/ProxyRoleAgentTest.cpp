// The built agent in the proxy role on loopback: raw relay clients register
// and are joined across the site's boundary only, and the console's SOCKS
// port answers the BIND exchange; SIGTERM stops it all cleanly.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include "net/RelayPacketHeader.h"
#include "support/AgentStorageTest.h"
#include "support/RelayRawClient.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/TextCount.h"
#include "support/TunnelFakes.h"
#include "support/WaitFor.h"

namespace {

// A loopback TCP port the kernel handed out and nobody holds now.
uint16_t ProxyRoleFreePort() {
  const int descriptor = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  socklen_t length = sizeof(address);
  uint16_t port = 0;
  if (bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  close(descriptor);
  return port;
}

class ProxyRoleAgentTest : public AgentStorageTest {
 protected:
  ProxyRoleAgentTest()
      : AgentStorageTest(QM_AGENT_PROGRAM), debugAll_("QUORVEX_SYNC_DEBUG_LOG", "FFFFFFFF") {}

  std::string Log() const { return ReadFileText(work_ / "sync.log"); }
  bool LogHas(const std::string& text) const {
    return WaitFor([&] { return Log().find(text) != std::string::npos; });
  }

  ScopedEnv debugAll_;
};

TEST_F(ProxyRoleAgentTest, TheProxyAgentJoinsClientsAcrossItsSiteAndAnswersTheConsolesSocks) {
  const uint16_t relayPort = ProxyRoleFreePort();
  const uint16_t socksPort = ProxyRoleFreePort();
  ASSERT_NE(relayPort, 0);
  ASSERT_NE(socksPort, 0);
  ASSERT_TRUE(WriteFileText(work_ / "sync.conf",
                            R"({"management_server": {"host": "127.0.0.1:8443"},)"
                            R"( "proxy_server_local_addrs": ["127.0.0.2/32"]})"));
  RunningProgram agent =
      Start(work_ / "sync.log", work_ / "output",
            {"--config", work_ / "sync.conf", "--proxy", "--proxyport", std::to_string(relayPort),
             "--socksport", std::to_string(socksPort)});
  ASSERT_TRUE(WaitUntilUp(agent, work_ / "sync.log")) << ReadFileText(work_ / "output");
  const SockAddr relay(0x7F000001u, relayPort);
  const SockAddr socks(0x7F000001u, socksPort);
  // The relay port listens once the network's start has run.
  ASSERT_TRUE(WaitFor([&] { return RelayRawClient(relay).Connected(); })) << Log();

  // A inside the site, B and C outside it.
  const PeerID peerA = TunnelTestPeer(0x2A);
  const PeerID peerB = TunnelTestPeer(0x2B);
  const PeerID peerC = TunnelTestPeer(0x2C);
  RelayRawClient a(relay, SockAddr(0x7F000002u, 0));
  RelayRawClient b(relay, SockAddr(0x7F000001u, 0));
  RelayRawClient c(relay, SockAddr(0x7F000003u, 0));
  ASSERT_TRUE(a.Connected() && b.Connected() && c.Connected());
  a.Register(peerA);
  b.Register(peerB);
  c.Register(peerC);
  ASSERT_TRUE(WaitFor([&] { return CountOf(Log(), "RelayServer: RS registered RC=") == 3; }));
  EXPECT_TRUE(LogHas(" from 127.0.0.2/TCP"));

  RelayRawPacket packet;
  a.Send(Relay::kConnect, 5, peerB);
  ASSERT_TRUE(b.Read(&packet));
  EXPECT_EQ(packet.type, Relay::kConnect);
  EXPECT_EQ(packet.peer, peerA);
  b.Send(Relay::kAccept, 5, peerA);
  ASSERT_TRUE(a.Read(&packet));
  EXPECT_EQ(packet.type, Relay::kAccept);
  EXPECT_EQ(packet.peer, peerB);
  a.SendBytes(RelayRawClient::Packet(Relay::kData, 5, peerB, 1000, 'x'));
  size_t carried = 0;
  while (carried < 1000 && b.Read(&packet)) {
    EXPECT_EQ(packet.type, Relay::kData);
    EXPECT_EQ(packet.peer, peerA);
    carried += packet.payload.size();
  }
  EXPECT_EQ(carried, 1000u);
  EXPECT_TRUE(LogHas("> RC="));

  // Two parties outside the site are not joined.
  c.Send(Relay::kConnect, 6, peerB);
  ASSERT_TRUE(c.Read(&packet));
  EXPECT_EQ(packet.type, Relay::kClose);
  EXPECT_EQ(packet.id, 6u);
  EXPECT_TRUE(LogHas("disallowed, not cross-network"));

  // The console's SOCKS port: the BIND exchange, then the second reply
  // naming the relay's end, and the agent's console client, which takes the
  // tunnel, opens TLS on it (a handshake record).
  RelayRawClient console(socks);
  ASSERT_TRUE(console.Connected());
  std::vector<uint8_t> bytes;
  console.SendBytes({5, 1, 0});
  ASSERT_TRUE(console.ReadRaw(2, &bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{5, 0}));
  console.SendBytes({5, 2, 0, 1, 0, 0, 0, 0, 0, 0});
  ASSERT_TRUE(console.ReadRaw(10, &bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{5, 0, 0, 1, 0, 0, 0, 0, 0, 0}));
  ASSERT_TRUE(console.ReadRaw(10, &bytes));
  EXPECT_EQ(bytes,
            (std::vector<uint8_t>{5, 0, 0, 1, 127, 0, 0, 1, static_cast<uint8_t>(socksPort >> 8),
                                  static_cast<uint8_t>(socksPort)}));
  ASSERT_TRUE(console.ReadRaw(1, &bytes));
  EXPECT_EQ(bytes, (std::vector<uint8_t>{0x16}));
  EXPECT_TRUE(LogHas("RelayServer: RS got socks connection="));
  EXPECT_TRUE(LogHas("ConnectVia tunnel="));

  // The stop ends every link.
  EXPECT_EQ(agent.Stop(), 0);
  for (RelayRawClient* client : {&a, &b, &c}) {
    EXPECT_TRUE(client->WaitClosed(std::chrono::seconds(10)));
  }
}

// A client that reads nothing while another pushes at it costs the relay
// only its bounded queues: the feeding link is no longer read, so resident
// memory stays under 64 MiB above the relay's start, and every byte arrives
// in order once the client reads. 1 GiB with QM_RELAY_MEMORY_FULL=1; CI
// pushes 96 MiB, still several times what the queues and socket buffers hold.
TEST_F(ProxyRoleAgentTest, AClientThatReadsNothingCostsTheRelayBoundedMemory) {
  const bool full = getenv("QM_RELAY_MEMORY_FULL") != nullptr;
  const uint64_t total = full ? uint64_t{1} << 30 : uint64_t{96} << 20;
  const uint16_t relayPort = ProxyRoleFreePort();
  const uint16_t socksPort = ProxyRoleFreePort();
  ASSERT_TRUE(WriteFileText(work_ / "sync.conf",
                            R"({"management_server": {"host": "127.0.0.1:8443"},)"
                            R"( "proxy_server_allow_wan_tunnels": true})"));
  RunningProgram agent =
      Start(work_ / "sync.log", work_ / "output",
            {"--config", work_ / "sync.conf", "--proxy", "--proxyport", std::to_string(relayPort),
             "--socksport", std::to_string(socksPort)});
  ASSERT_TRUE(WaitUntilUp(agent, work_ / "sync.log")) << ReadFileText(work_ / "output");
  ASSERT_TRUE(WaitFor([&] { return RelayRawClient(SockAddr(0x7F000001u, relayPort)).Connected(); }))
      << Log();
  const ToolResult pushed =
      RunTool({"python3", SourceDir() + "/tests/support/relay-clients.py", "push", "127.0.0.1",
               std::to_string(relayPort), std::to_string(agent.GetPid()), std::to_string(total)});
  std::printf("%s", pushed.output.c_str());
  ASSERT_EQ(pushed.exitCode, 0) << pushed.output;
  const std::regex kResult(
      R"(result baseline_kib=(\d+) peak_kib=(\d+) stalled_at=(-?\d+) sent=(\d+) received=(\d+) digest_equal=(\d))");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(pushed.output, match, kResult)) << pushed.output;
  const int64_t baseline = std::stoll(match[1].str());
  const int64_t peak = std::stoll(match[2].str());
  const int64_t stalledAt = std::stoll(match[3].str());
  EXPECT_GT(stalledAt, 0) << "the relay kept reading a client whose target read nothing";
  EXPECT_LT(stalledAt, static_cast<int64_t>(total));
  EXPECT_LT(peak - baseline, 64 * 1024) << "KiB above the relay's start";
  EXPECT_EQ(std::stoull(match[5].str()), total);
  EXPECT_EQ(match[6].str(), "1") << "B got other bytes than A sent";
  std::printf("relay resident memory: %lld KiB at start, %lld KiB at most (+%lld KiB); %s pushed\n",
              static_cast<long long>(baseline), static_cast<long long>(peak),
              static_cast<long long>(peak - baseline), full ? "1 GiB" : "96 MiB");
  EXPECT_EQ(agent.Stop(), 0);
}

}  // namespace
