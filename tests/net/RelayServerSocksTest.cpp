#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/RelayServer.h"
#include "net/RelayServerPendingSocksConnection.h"
#include "net/RelayServerSocksConnection.h"
#include "net/RelayServerSocksConnections.h"
#include "support/LogCapture.h"
#include "support/RawPipeEnd.h"
#include "support/RelayRawClient.h"
#include "support/RunningMessageThread.h"
#include "support/TcpTestChain.h"
#include "support/TunnelFakes.h"
#include "support/WaitFor.h"

namespace {

const std::vector<uint8_t> kSocksGreeting = {5, 1, 0};
const std::vector<uint8_t> kSocksMethod = {5, 0};
const std::vector<uint8_t> kSocksBind = {5, 2, 0, 1, 0, 0, 0, 0, 0, 0};
const std::vector<uint8_t> kSocksFirstReply = {5, 0, 0, 1, 0, 0, 0, 0, 0, 0};

// The second BIND reply for an IPv4 address.
std::vector<uint8_t> SocksSecondReply(const SockAddr& address) {
  const uint32_t ip = address.GetIPv4();
  return {5,
          0,
          0,
          1,
          static_cast<uint8_t>(ip >> 24),
          static_cast<uint8_t>(ip >> 16),
          static_cast<uint8_t>(ip >> 8),
          static_cast<uint8_t>(ip),
          static_cast<uint8_t>(address.GetPort() >> 8),
          static_cast<uint8_t>(address.GetPort())};
}

SockAddr SocksLoopback(uint8_t last) {
  return SockAddr(0x7F000000u | last, 0);
}

// The relay server with the test as the agent's console client: tunnels
// handed to it are kept until the case releases them. Without one, the
// server's own hand-over runs.
class SocksTestServer final : public RelayServer::Server {
 public:
  SocksTestServer(const Settings& settings, ConnectionPool* pool, bool consoleClient)
      : Server(settings, pool), consoleClient_(consoleClient) {}

  void McSocksConnectionAvailable(RelayServer::SocksConnection* tunnel) override {
    if (!consoleClient_) {
      Server::McSocksConnectionAvailable(tunnel);
      return;
    }
    std::lock_guard<std::mutex> hold(lock_);
    if (stopped_) {
      tunnel->DeletePipePtr();
      return;
    }
    handed_.push_back(tunnel);
  }
  std::vector<RelayServer::SocksConnection*> Handed() {
    std::lock_guard<std::mutex> hold(lock_);
    return handed_;
  }
  // The console client stops: it lets go of its tunnels and of those it
  // gets later.
  void ReleaseHanded() {
    std::lock_guard<std::mutex> hold(lock_);
    stopped_ = true;
    for (RelayServer::SocksConnection* tunnel : handed_) tunnel->DeletePipePtr();
    handed_.clear();
  }
  // The ready queue's length, read on the registry's thread.
  size_t ReadyCount() {
    auto count = std::make_shared<std::atomic<int64_t>>(-1);
    GetPool()->RunInNetworkThread(
        [this, count] { count->store(static_cast<int64_t>(Socks().ready.size())); });
    WaitFor([&] { return count->load() >= 0; });
    return static_cast<size_t>(count->load());
  }

 private:
  const bool consoleClient_;
  std::mutex lock_;
  bool stopped_ = false;
  std::vector<RelayServer::SocksConnection*> handed_;
};

// A relay server with a relay port and a SOCKS port on 127.0.0.1, whose
// local network is 127.0.0.2 alone: consoles connect from 127.0.0.2
// (local) or 127.0.0.3 (outside), relay clients from 127.0.0.1 (outside)
// or 127.0.0.2.
class RelayServerSocksTest : public ::testing::Test {
 protected:
  RelayServerSocksTest() { pool_.StartThreads(); }
  ~RelayServerSocksTest() override { StopServer(); }

  void StartServer(bool consoleClient, int64_t timeout = 30) {
    server_ = std::make_unique<SocksTestServer>(
        RelayServer::Server::Settings{.timeout = timeout,
                                      .preferUtp2Lan = false,
                                      .allowWanTunnels = false,
                                      .localAddresses = {"127.0.0.2/32"}},
        &pool_, consoleClient);
    for (bool socks : {false, true}) {
      TcpListenSocketPipe* listener =
          server_->MakeListener(&pool_, SockAddr(0x7F000001u, 0), socks);
      ASSERT_LT(listener->GetState(), DataPipe::kError);
      listener->StackInitialized();
      listeners_.push_back(listener);
    }
    relay_ = listeners_[0]->BoundAddress();
    socks_ = listeners_[1]->BoundAddress();
  }
  // Stops the server the way the network does and waits for it.
  bool RunStop() {
    CoUtil::Scheduler scheduler;
    auto stop = server_->Stop(scheduler);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (stop.ResumeInnermost() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    return stop.IsDone();
  }
  void StopServer() {
    if (server_ == nullptr) return;
    clients_.clear();
    server_->ReleaseHanded();
    EXPECT_TRUE(RunStop());
    for (TcpListenSocketPipe* listener : listeners_) listener->DeletePipePtr();
    listeners_.clear();
    EXPECT_TRUE(WaitFor([&] { return pool_.PipeCount() == 0; }));
    server_.reset();
  }
  RelayRawClient& Console(uint8_t source) {
    clients_.push_back(std::make_unique<RelayRawClient>(socks_, SocksLoopback(source)));
    EXPECT_TRUE(clients_.back()->Connected());
    return *clients_.back();
  }
  // A console connection through the whole handshake.
  RelayRawClient& ReadyConsole(uint8_t source) {
    RelayRawClient& console = Console(source);
    std::vector<uint8_t> bytes;
    console.SendBytes(kSocksGreeting);
    EXPECT_TRUE(console.ReadRaw(2, &bytes));
    EXPECT_EQ(bytes, kSocksMethod);
    console.SendBytes(kSocksBind);
    EXPECT_TRUE(console.ReadRaw(10, &bytes));
    EXPECT_EQ(bytes, kSocksFirstReply);
    return console;
  }
  RelayRawClient& RelayClient(const PeerID& self, uint8_t source) {
    clients_.push_back(std::make_unique<RelayRawClient>(relay_, SocksLoopback(source)));
    RelayRawClient& client = *clients_.back();
    EXPECT_TRUE(client.Connected());
    const size_t before = server_->RegisteredCount();
    client.Register(self);
    EXPECT_TRUE(WaitFor([&] { return server_->RegisteredCount() == before + 1; }));
    return client;
  }
  // The console client uses its connection over the first tunnel it got.
  void ValidateFirst() {
    ASSERT_TRUE(WaitFor([&] { return !server_->Handed().empty(); }));
    running_.RunAndWait([this] { server_->OnMcConnectionValidated(server_->Handed()[0]); });
  }

  RunningMessageThread running_;
  TcpTestPool pool_;
  std::unique_ptr<SocksTestServer> server_;
  std::vector<TcpListenSocketPipe*> listeners_;
  SockAddr relay_;
  SockAddr socks_;
  std::vector<std::unique_ptr<RelayRawClient>> clients_;
  PeerID peerA_ = TunnelTestPeer(0x2A);
  // A console's id: kind 0x22.
  PeerID console_ = TunnelTestPeer(0x22);
};

// Only the exact greeting and BIND request are answered; anything else
// closes the connection without a further byte.
TEST_F(RelayServerSocksTest, OnlyTheExactBindExchangeIsAnswered) {
  struct Case {
    const char* name;
    std::vector<uint8_t> sent;
    std::vector<uint8_t> answered;
  };
  const std::vector<uint8_t> connectCommand = {5, 1, 0, 1, 0, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> bindWithAddress = {5, 2, 0, 1, 127, 0, 0, 1, 0, 0};
  const std::vector<uint8_t> bindWithPort = {5, 2, 0, 1, 0, 0, 0, 0, 0, 80};
  const Case cases[] = {
      {"two methods", {5, 2, 0, 2}, {}},
      {"version 4", {4, 1, 0}, {}},
      {"connect command", {5, 1, 0, 5, 1, 0, 1, 0, 0, 0, 0, 0, 0}, kSocksMethod},
      {"bind with an address", {5, 1, 0, 5, 2, 0, 1, 127, 0, 0, 1, 0, 0}, kSocksMethod},
      {"bind with a port", {5, 1, 0, 5, 2, 0, 1, 0, 0, 0, 0, 0, 80}, kSocksMethod},
      {"IPv6 bind", {5, 1, 0, 5, 2, 0, 4, 0, 0, 0, 0, 0, 0}, kSocksMethod},
  };
  LogCapture log(0xFFFFFFFFu);
  StartServer(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayRawClient& console = Console(2);
    console.SendBytes(c.sent);
    std::vector<uint8_t> before;
    EXPECT_TRUE(console.WaitClosed(std::chrono::seconds(10), &before));
    EXPECT_EQ(before, c.answered);
  }
  EXPECT_TRUE(log.Contains("RelayServer: RS closed socks="));
  EXPECT_TRUE(server_->Handed().empty());

  // The exact exchange, split anyhow, gets its two answers and then
  // nothing while the console client holds another tunnel.
  ReadyConsole(2);
  ASSERT_TRUE(WaitFor([&] { return server_->Handed().size() == 1; }));
  RelayRawClient& second = Console(3);
  second.SendBytes({5});
  second.SendBytes({1, 0, 5, 2});
  std::vector<uint8_t> bytes;
  EXPECT_TRUE(second.ReadRaw(2, &bytes));
  EXPECT_EQ(bytes, kSocksMethod);
  second.SendBytes({0, 1, 0, 0, 0, 0, 0, 0});
  EXPECT_TRUE(second.ReadRaw(10, &bytes));
  EXPECT_EQ(bytes, kSocksFirstReply);
  EXPECT_FALSE(second.ReadRaw(1, &bytes, std::chrono::milliseconds(300)));
  EXPECT_EQ(server_->Handed().size(), 1u) << "a second tunnel stays ready";
  EXPECT_EQ(server_->ReadyCount(), 1u);
  EXPECT_TRUE(log.Contains("RelayServer: RS got socks connection="));
}

// Anyone can reach the SOCKS port: a connection that stops inside the
// handshake is closed after the time-out, a ready tunnel is not.
TEST_F(RelayServerSocksTest, AHalfOpenConnectionClosesAfterTheTimeout) {
  StartServer(true, 1);
  RelayRawClient& current = ReadyConsole(2);
  RelayRawClient& ready = ReadyConsole(2);
  RelayRawClient& silent = Console(3);
  RelayRawClient& greeted = Console(3);
  greeted.SendBytes(kSocksGreeting);
  std::vector<uint8_t> before;
  EXPECT_TRUE(silent.WaitClosed(std::chrono::seconds(20), &before));
  EXPECT_TRUE(before.empty());
  EXPECT_TRUE(greeted.WaitClosed(std::chrono::seconds(20), &before));
  EXPECT_EQ(before, kSocksMethod);
  std::vector<uint8_t> bytes;
  EXPECT_FALSE(ready.WaitClosed(std::chrono::seconds(3)));
  EXPECT_TRUE(current.ReadRaw(10, &bytes)) << "the current tunnel's second reply";
  EXPECT_FALSE(current.WaitClosed(std::chrono::milliseconds(300)));
}

// Without a console client every tunnel that becomes current is
// released, one after another, each after its second reply named the
// relay's own end.
TEST_F(RelayServerSocksTest, WithoutAConsoleClientReadyTunnelsAreReleasedInTurn) {
  LogCapture log(0xFFFFFFFFu);
  StartServer(false);
  for (int round = 0; round < 2; ++round) {
    RelayRawClient& console = ReadyConsole(2);
    std::vector<uint8_t> before;
    EXPECT_TRUE(console.WaitClosed(std::chrono::seconds(10), &before));
    EXPECT_EQ(before, SocksSecondReply(socks_));
  }
  EXPECT_EQ(log.CountContaining("RelayServer: RS connecting to MC via socks="), 2u);
}

// The first tunnel goes to the console client, unchecked, and its second
// reply names the relay's own end. Other users get tunnels only from the
// validated tunnel's address, and a console connection the client made
// directly validates none.
TEST_F(RelayServerSocksTest, ConsoleTunnelsServeOthersOnlyFromTheValidatedSource) {
  LogCapture log(0xFFFFFFFFu);
  StartServer(true);
  RelayRawClient& first = ReadyConsole(2);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(first.ReadRaw(10, &bytes));
  EXPECT_EQ(bytes, SocksSecondReply(socks_));
  EXPECT_TRUE(log.Contains("RelayServer: RS has MC connection"));
  RelayRawClient& foreign = ReadyConsole(3);

  // Before any validation a relay client's request waits, even with a
  // ready tunnel.
  RelayRawClient& a = RelayClient(peerA_, 1);
  a.Send(Relay::kConnect, 7, console_);
  EXPECT_TRUE(a.Quiet());
  EXPECT_TRUE(log.Contains(
      "RelayServer: Rejecting relay to MC connection because no valid MC connection exists yet"));
  EXPECT_TRUE(log.Contains("RelayServer: MC connection added to pending list"));
  EXPECT_EQ(server_->PendingCount(), 1u);
  // A connection the client made directly, not over the tunnel.
  running_.RunAndWait([&] { server_->OnMcConnectionValidated(listeners_[0]); });
  EXPECT_TRUE(WaitFor([&] { return log.Contains("RelayServer: RS validated MC connection"); }));
  EXPECT_TRUE(a.Quiet());
  EXPECT_FALSE(foreign.WaitClosed(std::chrono::milliseconds(300))) << "nothing checked it yet";

  // The real validation replays the request: the tunnel from 127.0.0.3 is
  // refused, and with none left the request waits again.
  ValidateFirst();
  EXPECT_TRUE(foreign.WaitClosed());
  EXPECT_TRUE(log.Contains("RelayServer: Rejecting SOCKS tunnel from 127.0.0.3"));
  EXPECT_TRUE(a.Quiet());
  EXPECT_TRUE(WaitFor([&] { return server_->PendingCount() == 1; }));

  // A tunnel from the validated address (another port) carries it.
  RelayRawClient& tunnel = ReadyConsole(2);
  RelayRawPacket packet;
  ASSERT_TRUE(a.Read(&packet));
  EXPECT_EQ(packet.type, Relay::kAccept);
  EXPECT_EQ(packet.id, 7u);
  EXPECT_EQ(packet.peer, console_);
  ASSERT_TRUE(tunnel.ReadRaw(10, &bytes));
  EXPECT_EQ(bytes, SocksSecondReply(a.LocalAddress())) << "names the relay client";
  EXPECT_EQ(server_->PendingCount(), 0u);

  // The client's payloads reach the console raw; the console's bytes come
  // back as DATA of their size + 30.
  a.SendBytes(RelayRawClient::Packet(Relay::kData, 7, console_, 5, 'h'));
  ASSERT_TRUE(tunnel.ReadRaw(5, &bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "hhhhh");
  tunnel.SendBytes(std::vector<uint8_t>(70000, 'c'));
  size_t received = 0;
  while (received < 70000) {
    ASSERT_TRUE(a.Read(&packet)) << received;
    EXPECT_EQ(packet.type, Relay::kData);
    EXPECT_EQ(packet.id, 7u);
    EXPECT_EQ(packet.peer, console_);
    EXPECT_EQ(packet.length, packet.payload.size() + 30);
    EXPECT_EQ(packet.payload, std::vector<uint8_t>(packet.payload.size(), 'c'));
    received += packet.payload.size();
  }
  EXPECT_EQ(received, 70000u);

  // The client's CLOSE closes the tunnel, and nothing comes back.
  a.Send(Relay::kClose, 7, console_);
  EXPECT_TRUE(tunnel.WaitClosed());
  EXPECT_TRUE(a.Quiet());

  // The console's close gives the client exactly one CLOSE.
  RelayRawClient& next = ReadyConsole(2);
  a.Send(Relay::kConnect, 8, console_);
  ASSERT_TRUE(a.Read(&packet));
  EXPECT_EQ(packet.type, Relay::kAccept);
  ASSERT_TRUE(next.ReadRaw(10, &bytes));
  next.Disconnect();
  ASSERT_TRUE(a.Read(&packet));
  EXPECT_EQ(packet.type, Relay::kClose);
  EXPECT_EQ(packet.id, 8u);
  EXPECT_EQ(packet.peer, console_);
  EXPECT_TRUE(a.Quiet());
}

// A relay client on the local network must not reach the console through
// a tunnel that comes from the local network too: refused at once, and the
// tunnel stays ready for another user.
TEST_F(RelayServerSocksTest, TheLocationRuleRefusesALocalClientALocalTunnel) {
  LogCapture log(0xFFFFFFFFu);
  StartServer(true);
  ReadyConsole(2);
  ValidateFirst();
  ReadyConsole(2);
  ASSERT_TRUE(WaitFor([&] { return server_->ReadyCount() == 1; }));
  RelayRawClient& local = RelayClient(peerA_, 2);
  local.Send(Relay::kConnect, 3, console_);
  RelayRawPacket packet;
  ASSERT_TRUE(local.Read(&packet));
  EXPECT_EQ(packet.type, Relay::kClose);
  EXPECT_EQ(packet.id, 3u);
  EXPECT_TRUE(
      log.Contains("RelayServer: Will not use SOCKS tunnel for connection, client does "
                   "not expect mc on local network and it is"));
  EXPECT_EQ(server_->ReadyCount(), 1u);
  EXPECT_EQ(server_->PendingCount(), 0u);
}

// The console client's event connection, written before any tunnel can
// carry it, reaches the first validated tunnel right after its second
// reply, in order; later writes pass straight through.
TEST_F(RelayServerSocksTest, AnAttachedPipeGetsTheFirstValidatedTunnelWithItsBytesInOrder) {
  StartServer(true);
  auto* events = new RawPipeEnd(&pool_);
  server_->AttachToSocksConnection(events, SockAddr(0xC0000207u, 8444));
  events->StackInitialized();
  events->Send("first ");
  events->Send("second ");
  ReadyConsole(2);
  ValidateFirst();
  RelayRawClient& tunnel = ReadyConsole(2);
  std::vector<uint8_t> bytes;
  ASSERT_TRUE(tunnel.ReadRaw(10, &bytes));
  EXPECT_EQ(bytes, SocksSecondReply(SockAddr(0xC0000207u, 8444)));
  ASSERT_TRUE(tunnel.ReadRaw(13, &bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "first second ");
  events->Send("third");
  ASSERT_TRUE(tunnel.ReadRaw(5, &bytes));
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "third");
  tunnel.SendBytes({'o', 'k'});
  EXPECT_TRUE(WaitFor([&] { return events->Bytes() == "ok"; }));
  events->DeletePipePtr();
  EXPECT_TRUE(tunnel.WaitClosed());
}

// The stop closes ready and half-open tunnels and pending attachments, and
// completes once each has ended.
TEST_F(RelayServerSocksTest, StopClosesReadyHalfOpenAndPendingConnections) {
  StartServer(true);
  ReadyConsole(2);
  ASSERT_TRUE(WaitFor([&] { return server_->Handed().size() == 1; }));
  RelayRawClient& ready = ReadyConsole(3);
  RelayRawClient& halfOpen = Console(3);
  halfOpen.SendBytes({5, 1});
  auto* events = new RawPipeEnd(&pool_);
  server_->AttachToSocksConnection(events, SockAddr(0xC0000207u, 8444));
  events->StackInitialized();
  events->Send("kept");
  server_->ReleaseHanded();
  EXPECT_TRUE(RunStop());
  EXPECT_FALSE(server_->StopTimedOut());
  EXPECT_EQ(server_->Socks().outstanding.load(), 0);
  EXPECT_TRUE(ready.WaitClosed());
  EXPECT_TRUE(halfOpen.WaitClosed());
  EXPECT_TRUE(WaitFor([&] { return events->GetState() >= DataPipe::kError; }));
  events->DeletePipePtr();
}

}  // namespace

namespace {

// The bottom of a console tunnel as a pending connection sees it: keeps
// what is written into it.
class PendingSocksTestTunnel final : public DataPipe {
 public:
  using DataPipe::DataPipe;
  bool Write(std::span<const uint8_t> bytes) override {
    std::lock_guard<std::mutex> hold(lock_);
    written_.append(bytes.begin(), bytes.end());
    return true;
  }
  std::string Written() {
    std::lock_guard<std::mutex> hold(lock_);
    return written_;
  }

 private:
  std::mutex lock_;
  std::string written_;
};

// What a console-client pipe wrote before its tunnel came goes into the
// tunnel first, then later writes pass through; a tunnel that is not
// connected would get a stream without its start, so the pending
// connection ends with an error instead and the tunnel gets nothing.
TEST(RelayServerPendingSocksTest, KeptBytesGoFirstIntoAConnectedTunnelAndNeverIntoAnother) {
  for (bool connected : {true, false}) {
    SCOPED_TRACE(connected ? "connected tunnel" : "tunnel not connected");
    TcpTestPool pool;
    pool.StartThreads();
    std::atomic<int> ends{0};
    auto* events = new RawPipeEnd(&pool);
    auto* pending = new RelayServer::PendingSocksConnection(
        &pool, SockAddr(), RelayServer::McExpectedLocation::ExpectAny,
        [&ends](RelayServer::PendingSocksConnection*) { ends.fetch_add(1); });
    auto* tunnel = new PendingSocksTestTunnel(&pool);
    events->BindWithNext(pending);
    events->StackInitialized();
    events->Send("start ");
    events->Send("of it");
    std::atomic<SYNC_ERROR> error{SE_NO_ERROR};
    std::atomic<bool> attached{false};
    pool.RunInNetworkThread([&] {
      if (connected) tunnel->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
      pending->AttachTo(tunnel);
      error.store(pending->GetError().code);
      attached.store(true);
    });
    ASSERT_TRUE(WaitFor([&] { return attached.load(); }));
    if (connected) {
      EXPECT_EQ(error.load(), SE_NO_ERROR);
      events->Send(", then more");
      EXPECT_TRUE(WaitFor([&] { return tunnel->Written() == "start of it, then more"; }))
          << tunnel->Written();
      EXPECT_EQ(ends.load(), 0);
    } else {
      EXPECT_EQ(error.load(), SE_NET_STREAM_ERROR);
      EXPECT_TRUE(WaitFor([&] { return events->GetState() >= DataPipe::kError; }));
      EXPECT_EQ(tunnel->Written(), "");
      EXPECT_EQ(ends.load(), 1);
    }
    events->DeletePipePtr();
    EXPECT_TRUE(WaitFor([&] { return pool.PipeCount() == 0; }));
    EXPECT_EQ(ends.load(), 1) << "the end runs once";
  }
}

}  // namespace
