#include "net/RelayServer.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "crypto/Sha1.h"
#include "net/ConnectionFactory.h"
#include "net/NetQuota.h"
#include "net/RelayConnections.h"
#include "net/RelayServerIncomingConnection.h"
#include "support/LogCapture.h"
#include "support/RunningMessageThread.h"
#include "support/TcpTestChain.h"
#include "support/TunnelFakes.h"
#include "support/WaitFor.h"

namespace {

constexpr uint32_t kRelayServerLogMask = 0xFFFFFFFFu;

// A client agent's relay registry whose accepted virtual sockets get a test
// top instead of a tunnel check.
class RelayServerTestClient final : public Relay::Connections {
 public:
  RelayServerTestClient(const PeerID& self, TcpTestPool* pool, DataPipeMessageThreadConfig& core)
      : Relay::Connections(nullptr, self, NetQuota::NoLinks(), core, [] { return int64_t{1000}; }),
        pool_(pool) {}

  bool OnIncomingSocket(Relay::Socket* socket) override {
    auto* top = new TcpTestTop(pool_, config_);
    top->BindWithNextNT(socket);
    top->StackInitialized();
    const std::lock_guard<std::mutex> hold(lock_);
    accepted_.push_back(top);
    return true;
  }
  std::vector<TcpTestTop*> Accepted() {
    const std::lock_guard<std::mutex> hold(lock_);
    return accepted_;
  }
  // An outgoing virtual socket to remote with a test top, started.
  TcpTestTop* Open(const ConfigAddress& relay, const PeerID& remote) {
    DataPipe* socket = Connect(relay, TRANSPORT::TCP, remote);
    if (socket == nullptr) return nullptr;
    auto* top = new TcpTestTop(pool_, config_);
    top->BindWithNext(socket);
    top->StackInitialized();
    return top;
  }

  TcpTestConfig config_;

 private:
  TcpTestPool* pool_;
  std::mutex lock_;
  std::vector<TcpTestTop*> accepted_;
};

// A relay server on loopback with one listener per server pool, and a pool
// for the clients' links; the core thread runs (accepting needs it) and the
// clients' registries run on the test's thread.
class RelayServerTest : public ::testing::Test {
 protected:
  RelayServerTest() {
    clientPool_.StartThreads();
    serverPools_[0].StartThreads();
    serverPools_[1].StartThreads();
    ConnectionFactory::SetTcpPools({&clientPool_});
  }
  ~RelayServerTest() override {
    ConnectionFactory::SetTcpPools({});
    for (TcpListenSocketPipe* listener : listeners_) listener->DeletePipePtr();
  }

  void StartServer(const RelayServer::Server::Settings& settings) {
    server_ = std::make_unique<RelayServer::Server>(settings, &serverPools_[0]);
    for (TcpTestPool& pool : serverPools_) {
      TcpListenSocketPipe* listener =
          server_->MakeListener(&pool, SockAddr(0x7F000001u, 0), false);
      ASSERT_LT(listener->GetState(), DataPipe::kError);
      listener->StackInitialized();
      listeners_.push_back(listener);
      relays_.emplace_back(listener->BoundAddress());
    }
  }
  bool WaitCore(const std::function<bool()>& condition) {
    return WaitFor([&] {
      core_.RunAll();
      return condition();
    });
  }
  // Sends count bytes of a pattern from top; returns their digest.
  std::string SendPattern(TcpTestTop* top, size_t count, uint8_t seed) {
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
  void ReleaseAll(std::vector<TcpTestTop*> tops, std::vector<RelayServerTestClient*> clients) {
    for (TcpTestTop* top : tops) top->DeletePipePtr();
    for (RelayServerTestClient* client : clients) client->CloseAll();
    EXPECT_TRUE(WaitCore([&] { return clientPool_.PipeCount() == 0; }));
    EXPECT_TRUE(WaitFor([&] { return server_->LiveConnections() == 0; }));
  }

  RunningMessageThread running_;
  QueuedThreadConfig core_;
  TcpTestPool clientPool_;
  TcpTestPool serverPools_[2];
  std::unique_ptr<RelayServer::Server> server_;
  std::vector<TcpListenSocketPipe*> listeners_;
  std::vector<ConfigAddress> relays_;
  PeerID peerA_ = TunnelTestPeer(0x2A);
  PeerID peerB_ = TunnelTestPeer(0x2B);
};

// Two agents that cannot reach each other meet through the relay: A's
// request waits until B registers, then bytes travel end to end both ways,
// on one server thread and across two.
TEST_F(RelayServerTest, TwoAgentsMeetThroughTheRelayAndCarryDataEndToEnd) {
  for (bool crossThread : {false, true}) {
    SCOPED_TRACE(crossThread ? "across two server threads" : "on one server thread");
    LogCapture log(kRelayServerLogMask);
    StartServer({.timeout = 30, .allowWanTunnels = true, .localAddresses = {}});
    RelayServerTestClient a(peerA_, &clientPool_, core_);
    RelayServerTestClient b(peerB_, &clientPool_, core_);
    TcpTestTop* fromA = a.Open(relays_[0], peerB_);
    ASSERT_NE(fromA, nullptr);
    ASSERT_TRUE(WaitCore([&] { return server_->PendingCount() == 1; }));
    EXPECT_TRUE(b.Accepted().empty());
    // B's link registers when B first uses the relay (to nobody yet).
    TcpTestTop* idle = b.Open(relays_[crossThread ? 1 : 0], TunnelTestPeer(0x2C));
    ASSERT_TRUE(WaitCore([&] { return b.Accepted().size() == 1 && fromA->Reached(DataPipe::kConnected); }));
    EXPECT_EQ(server_->PendingCount(), 1u) << "B's own request to nobody";
    TcpTestTop* atB = b.Accepted()[0];
    const std::string toB = SendPattern(fromA, 3 * 1048576 + 17, 1);
    const std::string toA = SendPattern(atB, 1048576 + 5, 2);
    ASSERT_TRUE(WaitCore([&] { return atB->ReceivedBytes() == 3 * 1048576 + 17; }));
    ASSERT_TRUE(WaitCore([&] { return fromA->ReceivedBytes() == 1048576 + 5; }));
    EXPECT_EQ(atB->TakeDigest(), toB);
    EXPECT_EQ(fromA->TakeDigest(), toA);
    EXPECT_TRUE(log.Contains("RelayServer: RS registered RC="));
    EXPECT_TRUE(log.Contains("> RC="));
    // A's close reaches B as the end of its connection.
    fromA->DeletePipePtr();
    EXPECT_TRUE(WaitCore([&] { return atB->Reached(DataPipe::kError); }));
    EXPECT_NE(atB->ErrorText().find("SE_CONNECTION_EOF"), std::string::npos) << atB->ErrorText();
    ReleaseAll({atB, idle}, {&a, &b});
    EXPECT_EQ(server_->RegisteredCount(), 0u);
    EXPECT_EQ(server_->PendingCount(), 0u);
    for (TcpListenSocketPipe* listener : listeners_) listener->DeletePipePtr();
    listeners_.clear();
    relays_.clear();
    EXPECT_TRUE(WaitFor([&] { return serverPools_[0].PipeCount() == 0 && serverPools_[1].PipeCount() == 0; }));
    server_.reset();
  }
}

}  // namespace
