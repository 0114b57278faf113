#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "crypto/Sha1.h"
#include "net/ConnectionFactory.h"
#include "net/Network.h"
#include "net/RelayServer.h"
#include "net/UDPSocketManager.h"
#include "support/LogCapture.h"
#include "support/LoopbackUdpManager.h"
#include "support/QuotaTicker.h"
#include "support/RelayTestClient.h"
#include "support/RunningMessageThread.h"
#include "support/TcpTestChain.h"
#include "support/TunnelFakes.h"
#include "support/WaitFor.h"

namespace {

// The network's relay server for the length of a case.
class RelayUtpInstalledServer {
 public:
  explicit RelayUtpInstalledServer(ConnectionPool* pool) {
    auto server = std::make_unique<RelayServer::Server>(
        RelayServer::Server::Settings{
            .timeout = 5, .preferUtp2Lan = false, .allowWanTunnels = true, .localAddresses = {}},
        pool);
    server_ = server.get();
    Net::SetRelayServer(std::move(server), 0);
  }
  ~RelayUtpInstalledServer() {
    EXPECT_TRUE(WaitFor([this] { return server_->LiveConnections() == 0; }));
    Net::SetRelayServer(nullptr, 0);
  }
  RelayServer::Server* operator->() { return server_; }

 private:
  RelayServer::Server* server_;
};

// While the agent is a relay, a uTP3 connection that reaches the peer port
// becomes a relay client link instead of being closed.
TEST(RelayServerUtpTest, AnAcceptedUtp3ConnectionBecomesARelayClientLink) {
  LogCapture log(0xFFFFFFFFu);
  TcpTestPool serverPool;
  serverPool.StartThreads();
  LoopbackUdpManager relay;
  LoopbackUdpManager client;
  RelayUtpInstalledServer server(&serverPool);
  DataPipe* outgoing =
      client.Get().CreateSocketPipe(TRANSPORT::uTP3, relay.Address(), Quota::Links{}, true);
  client.Run([outgoing] { outgoing->StartNT(); });
  EXPECT_TRUE(WaitFor([&] { return server->LiveConnections() == 1; }));
  EXPECT_TRUE(
      WaitFor([&] { return log.Contains("RelayServer: RS got incoming relay connection"); }));
  EXPECT_EQ(log.CountContaining("@ 127.0.0.1"), 1u) << "the link knows the client's address";
  // The client leaving ends the link.
  outgoing->DeletePipePtr();
  EXPECT_TRUE(WaitFor([&] { return server->LiveConnections() == 0; }));
}

// Sends count bytes of a pattern from top; returns their digest.
std::string RelayUtpSendPattern(TcpTestTop* top, size_t count, uint8_t seed) {
  Sha1 hash;
  size_t sent = 0;
  while (sent < count) {
    const size_t piece = std::min<size_t>(count - sent, 65536);
    PacketSpan span = top->AllocSendSpan(piece, 64);
    for (size_t i = 0; i < piece; ++i) span.data[i] = static_cast<uint8_t>((sent + i) * 7 + seed);
    hash.Update(span.data, piece);
    top->SendMT(std::move(span));
    sent += piece;
  }
  return TcpTestHexDigest(hash);
}

// Two agents meet through the relay with relay links over uTP3: A's link
// over TCP and B's over uTP3 (a joint across two network threads), or both
// over uTP3. A's request waits for B, then bytes travel both ways intact.
TEST(RelayServerUtpTest, AgentsRelayedOverUtp3CarryDataEndToEnd) {
  struct Case {
    const char* name;
    TRANSPORT a;
    TRANSPORT b;
  };
  const Case cases[] = {{"TCP and uTP3", TRANSPORT::TCP, TRANSPORT::uTP3},
                        {"both uTP3", TRANSPORT::uTP3, TRANSPORT::uTP3}};
  const PeerID peerA = TunnelTestPeer(0x2A);
  const PeerID peerB = TunnelTestPeer(0x2B);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(0xFFFFFFFFu);
    // Accepting needs a running core thread.
    RunningMessageThread running;
    QuotaTicker quota;
    QueuedThreadConfig core;
    TcpTestPool clientPool;
    TcpTestPool serverPool;
    clientPool.StartThreads();
    serverPool.StartThreads();
    LoopbackUdpManager relayUdp;
    LoopbackUdpManager clientUdp;
    ConnectionFactory::SetTcpPools({&clientPool});
    ConnectionFactory::SetUdpPools(&clientUdp.Get(), nullptr);
    {
      RelayUtpInstalledServer server(&serverPool);
      TcpListenSocketPipe* listener =
          server->MakeListener(&serverPool, SockAddr(0x7F000001u, 0), false);
      listener->StackInitialized();
      auto relayFor = [&](TRANSPORT transport) {
        return ConfigAddress(transport == TRANSPORT::TCP ? listener->BoundAddress()
                                                         : relayUdp.Address());
      };
      auto pumpUntil = [&](const std::function<bool()>& condition) {
        return WaitFor([&] {
          core.RunAll();
          return condition();
        });
      };
      RelayTestClient a(peerA, core);
      RelayTestClient b(peerB, core);
      TcpTestTop* fromA = a.Open(relayFor(c.a), peerB, c.a);
      ASSERT_NE(fromA, nullptr);
      ASSERT_TRUE(pumpUntil([&] { return server->PendingCount() == 1; }));
      TcpTestTop* idle = b.Open(relayFor(c.b), TunnelTestPeer(0x2C), c.b);
      ASSERT_NE(idle, nullptr);
      // B's chain is listed before its start runs: it carries writes once
      // started.
      ASSERT_TRUE(pumpUntil([&] {
        return b.Accepted().size() == 1 && fromA->Reached(DataPipe::kConnected) &&
               b.Accepted()[0]->Reached(DataPipe::kConnected);
      }));
      TcpTestTop* atB = b.Accepted()[0];
      const std::string toB = RelayUtpSendPattern(fromA, 2 * 1048576 + 17, 1);
      const std::string toA = RelayUtpSendPattern(atB, 1048576 + 5, 2);
      ASSERT_TRUE(pumpUntil([&] { return atB->ReceivedBytes() == 2 * 1048576 + 17; }));
      ASSERT_TRUE(pumpUntil([&] { return fromA->ReceivedBytes() == 1048576 + 5; }));
      EXPECT_EQ(atB->TakeDigest(), toB);
      EXPECT_EQ(fromA->TakeDigest(), toA);
      EXPECT_TRUE(log.Contains(" from 127.0.0.1/uTP3"));
      EXPECT_TRUE(log.Contains("> RC="));
      for (TcpTestTop* top : {fromA, atB, idle}) top->DeletePipePtr();
      a.CloseAll();
      b.CloseAll();
      // The tops' configuration lives in the registries: every pipe of both
      // client pools is gone before them.
      EXPECT_TRUE(pumpUntil(
          [&] { return clientPool.PipeCount() == 0 && clientUdp.Get().PipeCount() == 0; }));
      listener->DeletePipePtr();
    }
    EXPECT_TRUE(WaitFor([&] { return serverPool.PipeCount() == 0; }));
    ConnectionFactory::SetUdpPools(nullptr, nullptr);
    ConnectionFactory::SetTcpPools({});
  }
}

}  // namespace
