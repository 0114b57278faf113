#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/TransferSettings.h"
#include "logging/DebugOptions.h"
#include "net/Network.h"
#include "net/RelayServer.h"
#include "net/UDPSocketManager.h"
#include "net/UdpSocket.h"
#include "support/LogCapture.h"
#include "support/TcpTestChain.h"
#include "support/WaitFor.h"

namespace {

// A UDP manager of the default settings on a free loopback port.
class RelayUtpManager {
 public:
  RelayUtpManager() : defaults_(std::make_shared<TransferSettings>(nullptr)) {
    DebugOptions::Create();
    TransferSettings::RegisterDefaults(*defaults_);
    settings_ = std::make_shared<TransferSettings>(defaults_);
    manager_ = std::make_unique<UDPSocketManager>("UDP4", settings_.get());
    for (int attempt = 0; attempt < 20 && port_ == 0; ++attempt) {
      uint16_t candidate = 0;
      {
        UdpSocket probe;
        if (probe.Create(SockAddr(0x7F000001u, 0)) && probe.Bind(SockAddr(0x7F000001u, 0)) == 0) {
          candidate = probe.LocalAddress().GetPort();
        }
      }
      if (candidate != 0 && manager_->Listen(SockAddr(0x7F000001u, candidate)) == 0) {
        port_ = candidate;
      }
    }
    EXPECT_NE(port_, 0);
    EXPECT_TRUE(WaitFor([this] { return manager_->IsUdpEnabled(); }));
  }
  ~RelayUtpManager() {
    EXPECT_TRUE(WaitFor([this] { return manager_->PipeCount() == 0; }));
    manager_->Shutdown();
  }
  UDPSocketManager& Get() { return *manager_; }
  SockAddr Address() const { return SockAddr(0x7F000001u, port_); }

 private:
  std::shared_ptr<TransferSettings> defaults_;
  std::shared_ptr<TransferSettings> settings_;
  std::unique_ptr<UDPSocketManager> manager_;
  uint16_t port_ = 0;
};

// The network's relay server for the length of a case.
class RelayUtpInstalledServer {
 public:
  explicit RelayUtpInstalledServer(ConnectionPool* pool) {
    auto server = std::make_unique<RelayServer::Server>(
        RelayServer::Server::Settings{.timeout = 5, .allowWanTunnels = true, .localAddresses = {}},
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
  RelayUtpManager relay;
  RelayUtpManager client;
  RelayUtpInstalledServer server(&serverPool);
  DataPipe* outgoing =
      client.Get().CreateSocketPipe(TRANSPORT::uTP3, relay.Address(), Quota::Links{}, true);
  client.Get().WaitThreadTask([outgoing] { outgoing->StartNT(); });
  EXPECT_TRUE(WaitFor([&] { return server->LiveConnections() == 1; }));
  EXPECT_TRUE(
      WaitFor([&] { return log.Contains("RelayServer: RS got incoming relay connection"); }));
  EXPECT_EQ(log.CountContaining("@ 127.0.0.1"), 1u) << "the link knows the client's address";
  // The client leaving ends the link.
  outgoing->DeletePipePtr();
  EXPECT_TRUE(WaitFor([&] { return server->LiveConnections() == 0; }, std::chrono::seconds(60)));
}

}  // namespace
