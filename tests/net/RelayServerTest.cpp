#include "net/RelayServer.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <thread>
#include <tuple>
#include <utility>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/FileLimit.h"
#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/SyncSecret.h"
#include "crypto/Sha1.h"
#include "net/ConnectionFactory.h"
#include "net/IncomingAdmission.h"
#include "net/NetQuota.h"
#include "net/PSKEncryptHandler.h"
#include "net/RelayConnections.h"
#include "net/RelayServerCrossThreadSocket.h"
#include "net/RelayServerIncomingConnection.h"
#include "net/TcpSocketPipe.h"
#include "support/LogCapture.h"
#include "support/PskTestEnd.h"
#include "support/RegisteredDiscovery.h"
#include "support/RelayRawClient.h"
#include "support/RelayTestClient.h"
#include "support/RelayTestPacket.h"
#include "support/RunTool.h"
#include "support/RunningMessageThread.h"
#include "support/TcpTestChain.h"
#include "support/TunnelFakes.h"
#include "support/WaitFor.h"
#include "util/BencodedDict.h"
#include "util/SenderRights.h"
#include "util/linux/SocketCalls.h"
#include "util/posix/PosixUtil.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QM_RELAY_HEAP_MEASURED 1
#include <sanitizer/allocator_interface.h>
#endif
#endif

namespace {

constexpr uint32_t kRelayServerLogMask = 0xFFFFFFFFu;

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
      TcpListenSocketPipe* listener = server_->MakeListener(&pool, SockAddr(0x7F000001u, 0), false);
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
  void ReleaseAll(std::vector<TcpTestTop*> tops, std::vector<RelayTestClient*> clients) {
    for (TcpTestTop* top : tops) top->DeletePipePtr();
    for (RelayTestClient* client : clients) client->CloseAll();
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
    RelayTestClient a(peerA_, core_);
    RelayTestClient b(peerB_, core_);
    TcpTestTop* fromA = a.Open(relays_[0], peerB_);
    ASSERT_NE(fromA, nullptr);
    ASSERT_TRUE(WaitCore([&] { return server_->PendingCount() == 1; }));
    EXPECT_TRUE(b.Accepted().empty());
    // B's link registers when B first uses the relay (to nobody yet).
    TcpTestTop* idle = b.Open(relays_[crossThread ? 1 : 0], TunnelTestPeer(0x2C));
    // B's chain is listed before its start runs: it carries writes once
    // started.
    ASSERT_TRUE(WaitCore([&] {
      return b.Accepted().size() == 1 && fromA->Reached(DataPipe::kConnected) &&
             b.Accepted()[0]->Reached(DataPipe::kConnected);
    }));
    // B's request follows its registration on the link, which may already
    // have joined A's request.
    EXPECT_TRUE(WaitCore([&] { return server_->PendingCount() == 1; }))
        << "B's own request to nobody";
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
    EXPECT_TRUE(WaitFor(
        [&] { return serverPools_[0].PipeCount() == 0 && serverPools_[1].PipeCount() == 0; }));
    server_.reset();
  }
}

}  // namespace

namespace {

// A relay server on one loopback listener, played against by raw clients.
class RelayServerRawTest : public ::testing::Test {
 protected:
  RelayServerRawTest() {
    pool_.StartThreads();
    otherPool_.StartThreads();
  }
  ~RelayServerRawTest() override { StopServer(); }

  void StartServer(const RelayServer::Server::Settings& settings,
                   const SockAddr& listenAt = SockAddr(0x7F000001u, 0)) {
    server_ = std::make_unique<RelayServer::Server>(settings, &pool_);
    listener_ = server_->MakeListener(&pool_, listenAt, false);
    ASSERT_LT(listener_->GetState(), DataPipe::kError);
    listener_->StackInitialized();
    relay_ = listener_->BoundAddress();
    otherListener_ = server_->MakeListener(&otherPool_, listenAt, false);
    ASSERT_LT(otherListener_->GetState(), DataPipe::kError);
    otherListener_->StackInitialized();
    otherRelay_ = otherListener_->BoundAddress();
  }
  void StopServer() {
    if (server_ == nullptr) return;
    clients_.clear();
    EXPECT_TRUE(WaitFor([&] { return server_->LiveConnections() == 0; }));
    listener_->DeletePipePtr();
    otherListener_->DeletePipePtr();
    EXPECT_TRUE(WaitFor([&] { return pool_.PipeCount() == 0 && otherPool_.PipeCount() == 0; }));
    server_.reset();
  }
  // A raw client, registered as self unless self is empty; waits until the
  // server has it in its registry.
  RelayRawClient& Client(const PeerID& self, bool otherThread = false) {
    clients_.push_back(std::make_unique<RelayRawClient>(otherThread ? otherRelay_ : relay_));
    RelayRawClient& client = *clients_.back();
    EXPECT_TRUE(client.Connected());
    if (self.IsSet()) {
      const size_t before = server_->RegisteredCount();
      client.Register(self);
      EXPECT_TRUE(WaitFor([&] { return server_->RegisteredCount() == before + 1; }));
    }
    return client;
  }
  // A raw client from another loopback address, registered as self.
  RelayRawClient& ClientAt(const PeerID& self, uint32_t address, bool otherThread) {
    return ClientAt(self, SockAddr(address, 0), otherThread);
  }
  RelayRawClient& ClientAt(const PeerID& self, const SockAddr& address, bool otherThread,
                           int receiveBuffer = 0) {
    clients_.push_back(std::make_unique<RelayRawClient>(otherThread ? otherRelay_ : relay_, address,
                                                        receiveBuffer));
    RelayRawClient& made = *clients_.back();
    EXPECT_TRUE(made.Connected());
    const size_t before = server_->RegisteredCount();
    made.Register(self);
    EXPECT_TRUE(WaitFor([&] { return server_->RegisteredCount() == before + 1; }));
    return made;
  }
  // At least size bytes towards target: data on joint 1, or CONNECT and
  // CLOSE for each new id.
  static std::vector<uint8_t> Flood(bool data, const PeerID& target, uint64_t size) {
    std::vector<uint8_t> flood;
    for (uint32_t id = 1; flood.size() < size; ++id) {
      std::vector<std::vector<uint8_t>> packets;
      if (data) {
        packets.push_back(RelayRawClient::Packet(Relay::kData, 1, target, 1048576, 0x5A));
      } else {
        packets.push_back(RelayRawClient::Packet(Relay::kConnect, id, target));
        packets.push_back(RelayRawClient::Packet(Relay::kClose, id, target));
      }
      for (const std::vector<uint8_t>& packet : packets) {
        flood.insert(flood.end(), packet.begin(), packet.end());
      }
    }
    return flood;
  }
  // Sends bytes in pieces, so that how far it got shows in sent while it
  // goes; false when the relay took not all of it. With waitUntil a relay
  // that holds the sender is waited for until it is set.
  static bool SendInPieces(RelayRawClient& client, const std::vector<uint8_t>& bytes,
                           std::atomic<uint64_t>* sent,
                           const std::atomic<bool>* waitUntil = nullptr) {
    for (size_t at = 0; at < bytes.size(); at += 65536) {
      const size_t end = std::min(bytes.size(), at + 65536);
      const std::vector<uint8_t> piece(bytes.begin() + static_cast<std::ptrdiff_t>(at),
                                       bytes.begin() + static_cast<std::ptrdiff_t>(end));
      if (!client.SendBytes(piece, sent, waitUntil)) return false;
    }
    return true;
  }
  // Parties flooding registrants that never read with data, on one joint a
  // party (requester i's at registrant i modulo their count); what the relay
  // queues at them, summed, within the total for parties each in a block of
  // its own (the share of one block when they are all in one), and each
  // read of a requester past its hold; with allLinks, within one bound
  // however many links flood, the relay's whole; then a pair from other
  // addresses meets and carries 64 KiB.
  struct PartyFlood {
    const char* name;
    bool oneBlock = false;
    bool allLinks = false;
    bool otherThread = false;
    uint64_t flood = 0;
    size_t packet = 0;
    // The registrants' receive buffer; 0 for the kernel's.
    int registrantBuffer = 0;
    SockAddr pairC;
    SockAddr pairD;
    std::vector<SockAddr> requesters{};
    std::vector<SockAddr> registrants{};
  };
  void FloodFromParties(const PartyFlood& flood, uint32_t round);
  // An id of the round, numbered; its kind byte is none of the console's.
  static PeerID FloodPeer(uint32_t round, uint32_t number) {
    uint8_t bytes[PeerID::kSize] = {0x11, static_cast<uint8_t>(round),
                                    static_cast<uint8_t>(number >> 8),
                                    static_cast<uint8_t>(number)};
    bytes[19] = 0x42;
    return PeerID::FromBytes(bytes, sizeof bytes);
  }
  // fdXX:: unique local addresses routed to loopback, any of them bindable
  // by a raw client, and the relay's own listening address among them.
  static bool RouteUlaToLoopback() {
    return WriteSetting("/proc/sys/net/ipv6/conf/lo/disable_ipv6", "0") &&
           RunTool({"ip", "-6", "route", "replace", "local", "fd00::/8", "dev", "lo"}).exitCode ==
               0 &&
           RunTool({"ip", "-6", "addr", "replace", Ula(0xFFFF, 0, 1).AddressToString() + "/128",
                    "dev", "lo", "nodad"})
                   .exitCode == 0;
  }
  static bool WriteSetting(const char* path, const char* value) {
    FILE* file = std::fopen(path, "w");
    if (file == nullptr) return false;
    const bool written = std::fputs(value, file) >= 0;
    return std::fclose(file) == 0 && written;
  }
  // fd00:0:<block>:<net>::<host>: block picks the /48, net the /64 in it.
  static SockAddr Ula(uint32_t block, uint32_t net, uint8_t host) {
    uint8_t bytes[16] = {0xFD,
                         0x00,
                         0x00,
                         0x00,
                         static_cast<uint8_t>(block >> 8),
                         static_cast<uint8_t>(block),
                         static_cast<uint8_t>(net >> 8),
                         static_cast<uint8_t>(net)};
    bytes[15] = host;
    return SockAddr(bytes, 0);
  }
  // requester opens id to target's PeerID, answered as Answer says.
  void Join(RelayRawClient& requester, const PeerID& requesterPeer, RelayRawClient& target,
            const PeerID& targetPeer, uint32_t id, bool accept) {
    requester.Send(Relay::kConnect, id, targetPeer);
    Answer(requester, requesterPeer, target, targetPeer, id, accept);
  }
  // target sees requester's CONNECT for id and, with accept, answers it,
  // which requester sees.
  void Answer(RelayRawClient& requester, const PeerID& requesterPeer, RelayRawClient& target,
              const PeerID& targetPeer, uint32_t id, bool accept) {
    RelayRawPacket packet;
    ASSERT_TRUE(target.Read(&packet));
    EXPECT_EQ(packet.type, Relay::kConnect);
    EXPECT_EQ(packet.peer, requesterPeer);
    EXPECT_EQ(packet.id, id);
    if (!accept) return;
    target.Send(Relay::kAccept, id, requesterPeer);
    ASSERT_TRUE(requester.Read(&packet));
    EXPECT_EQ(packet.type, Relay::kAccept);
    EXPECT_EQ(packet.peer, targetPeer);
    EXPECT_EQ(packet.id, id);
  }
  static RelayServer::Server::Settings OpenSettings() {
    return {.timeout = 30, .preferUtp2Lan = false, .allowWanTunnels = true, .localAddresses = {}};
  }
  // A TLS-PSK end over a joint: the client of key's folder, or without a key
  // the server, which finds the key among the discoveries registered.
  std::unique_ptr<PskTestEnd> PskEnd(std::shared_ptr<FolderKey> key) {
    auto handler = key != nullptr ? std::make_unique<PSKEncryptHandler>(pskContext_, key, PeerID())
                                  : std::make_unique<PSKEncryptHandler>(pskContext_);
    handler->SetServerMode(key == nullptr);
    return std::make_unique<PskTestEnd>(std::move(handler), true);
  }
  struct PskEnds {
    std::unique_ptr<PskTestEnd> client;
    std::unique_ptr<PskTestEnd> server;
  };
  // The TLS-PSK handshake of key's folder over the joint id that client
  // opened to server (the server's end finds its key among the discoveries
  // registered).
  PskEnds Handshake(RelayRawClient& client, const PeerID& clientPeer, RelayRawClient& server,
                    const PeerID& serverPeer, uint32_t id, std::shared_ptr<FolderKey> key);
  static std::shared_ptr<FolderKey> LegacyKey() {
    auto key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2);
    key->SetAllowLegacyPsk(true);
    return key;
  }

  RunningMessageThread running_;
  TcpTestPool pool_;
  std::unique_ptr<RelayServer::Server> server_;
  TcpListenSocketPipe* listener_ = nullptr;
  SockAddr relay_;
  // A second listener, whose links run on another network thread.
  TcpTestPool otherPool_;
  TcpListenSocketPipe* otherListener_ = nullptr;
  SockAddr otherRelay_;
  std::vector<std::unique_ptr<RelayRawClient>> clients_;
  std::shared_ptr<RunContext> pskContext_ = std::make_shared<RunContext>();
  PeerID peerA_ = TunnelTestPeer(0x2A);
  PeerID peerB_ = TunnelTestPeer(0x2B);
  PeerID peerC_ = TunnelTestPeer(0x2C);
  PeerID peerD_ = TunnelTestPeer(0x2D);
};

void RelayServerRawTest::FloodFromParties(const PartyFlood& flood, uint32_t round) {
  const std::string name =
      std::string(flood.name) + (flood.otherThread ? " across threads" : " on one thread");
  SCOPED_TRACE(name);
  const size_t parties = flood.requesters.size();
  // What each requester's link may queue before it is held (its least
  // share), what one read of its socket may bring past its hold, and the
  // rest of a flood packet it began.
  const uint64_t reads = parties * (RelayServer::IncomingConnection::kLeastShare +
                                    2 * TcpSocketPipe::kReadSize + flood.packet);
  // With allLinks: the relay's whole, and what the links past it read
  // meanwhile, one turn of headers each (about 2 KiB and the headers of its
  // pieces), within a margin the relay's links do not fill (an eighth of
  // the descriptors of a limit of 20,000).
  const uint64_t bound = flood.allLinks
                             ? RelayServer::IncomingConnection::kHoldingAll + 8 * 1048576
                             : (flood.oneBlock ? RelayServer::IncomingConnection::kStopReadingParty
                                               : RelayServer::IncomingConnection::kStopReadingAll) +
                                   reads;
  std::vector<RelayRawClient*> requesters;
  std::vector<RelayRawClient*> registrants;
  std::vector<PeerID> registrantPeers;
  std::vector<std::shared_ptr<RelayServer::IncomingConnection>> silent;
  std::vector<std::vector<uint8_t>> floods;
  for (size_t i = 0; i < flood.registrants.size(); ++i) {
    registrantPeers.push_back(FloodPeer(round, static_cast<uint32_t>(2 * i + 2)));
    registrants.push_back(&ClientAt(registrantPeers.back(), flood.registrants[i], flood.otherThread,
                                    flood.registrantBuffer));
    silent.push_back(server_->FindRegistered(registrantPeers.back()));
    ASSERT_NE(silent.back(), nullptr);
  }
  for (size_t i = 0; i < parties; ++i) {
    const PeerID requesterPeer = FloodPeer(round, static_cast<uint32_t>(2 * i + 1));
    const size_t to = i % registrants.size();
    const PeerID& silentPeer = registrantPeers[to];
    RelayRawClient& a = ClientAt(requesterPeer, flood.requesters[i], false);
    const size_t joints = silent[to]->SocketCount();
    a.Send(Relay::kConnect, 1, silentPeer);
    ASSERT_TRUE(WaitFor([&] { return silent[to]->SocketCount() > joints; }));
    registrants[to]->Send(Relay::kAccept, 1, requesterPeer);
    RelayRawPacket packet;
    ASSERT_TRUE(a.ReadType(Relay::kAccept, &packet));
    requesters.push_back(&a);
    floods.push_back(RelayRawClient::Packet(Relay::kData, 1, silentPeer, flood.packet, 0x5A));
  }
  std::atomic<uint64_t> sent{0};
  std::atomic<bool> giveUp{false};
  // A few threads, each sending its requesters' floods in turn without
  // waiting on any one of them: a thread a requester would be thousands.
  std::vector<std::thread> senders;
  const size_t threads = std::min<size_t>(parties, 8);
  const uint64_t packets = (flood.flood + flood.packet - 1) / flood.packet;
  for (size_t t = 0; t < threads; ++t) {
    senders.emplace_back([&, t] {
      std::vector<size_t> mine;
      for (size_t i = t; i < parties; i += threads) mine.push_back(i);
      std::vector<uint64_t> at(parties, 0);
      while (!mine.empty() && !giveUp.load()) {
        bool moved = false;
        for (size_t k = 0; k < mine.size();) {
          const size_t i = mine[k];
          const std::vector<uint8_t>& packet = floods[i];
          const size_t offset = static_cast<size_t>(at[i] % packet.size());
          const ssize_t taken =
              requesters[i]->SendNow(packet.data() + offset, packet.size() - offset);
          if (taken > 0) {
            at[i] += static_cast<uint64_t>(taken);
            sent.fetch_add(static_cast<uint64_t>(taken));
            moved = true;
          }
          if (taken < 0 || at[i] >= packets * packet.size()) {
            mine[k] = mine.back();
            mine.pop_back();
          } else {
            ++k;
          }
        }
        if (!moved) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  const auto queued = [&] {
    uint64_t sum = 0;
    for (const auto& link : silent) sum += link->OutputBacklog();
    return sum;
  };
  uint64_t most = 0;
  uint64_t last = 0;
  auto movedAt = std::chrono::steady_clock::now();
  const auto until = movedAt + std::chrono::seconds(90);
  // Until neither the floods nor what the relay queues of them have moved
  // for two seconds: what the kernel's buffers took of a flood sent whole
  // still reaches the relay after it.
  while (std::chrono::steady_clock::now() < until &&
         std::chrono::steady_clock::now() - movedAt < std::chrono::seconds(2)) {
    const uint64_t now = queued();
    if (sent.load() != last || now > most) {
      last = sent.load();
      movedAt = std::chrono::steady_clock::now();
    }
    most = std::max(most, now);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  most = std::max(most, queued());
  const uint64_t counted = server_->QueuedForAll();
  std::printf(
      "%s, %zu parties: at most %llu bytes queued at the registrants (bound %llu), %llu "
      "counted, %llu sent at them\n",
      name.c_str(), parties, static_cast<unsigned long long>(most),
      static_cast<unsigned long long>(bound), static_cast<unsigned long long>(counted),
      static_cast<unsigned long long>(sent.load()));
  EXPECT_LE(most, bound) << "what all parties made the relay queue, of " << parties * flood.flood
                         << " sent at it";
  // The relay's own count: the bytes and each write's cost, far less than as
  // much again for writes of pieces of a packet.
  EXPECT_LE(counted, 2 * bound) << "the relay's count of what all parties hold";
  // A pair from addresses of their own meets and carries data beside them.
  const PeerID cPeer = FloodPeer(round, 0xFFF0);
  const PeerID dPeer = FloodPeer(round, 0xFFF1);
  RelayRawClient& c = ClientAt(cPeer, flood.pairC, false);
  RelayRawClient& d = ClientAt(dPeer, flood.pairD, flood.otherThread);
  Join(c, cPeer, d, dPeer, 9, true);
  EXPECT_TRUE(c.SendBytes(RelayRawClient::Packet(Relay::kData, 9, dPeer, 65536, 0x33)));
  uint64_t received = 0;
  const auto pairUntil = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (received < 65536 && std::chrono::steady_clock::now() < pairUntil) {
    received += d.Discard(std::chrono::milliseconds(50));
  }
  EXPECT_GE(received, 65536u) << "the pair's data did not pass beside the flood";
  giveUp.store(true);
  for (RelayRawClient* requester : requesters) requester->ShutDown();
  for (std::thread& sender : senders) sender.join();
  clients_.clear();
  ASSERT_TRUE(WaitFor([&] { return server_->RegisteredCount() == 0; }));
}

TEST_F(RelayServerRawTest, AJointForwardsEachPacketWithTheSendersPeerId) {
  LogCapture log(kRelayServerLogMask);
  StartServer(OpenSettings());
  RelayRawClient& a = Client(peerA_);
  RelayRawClient& b = Client(peerB_);
  RelayRawPacket packet;
  a.Send(Relay::kConnect, 7, peerB_);
  ASSERT_TRUE(b.Read(&packet));
  EXPECT_EQ(packet.type, Relay::kConnect);
  EXPECT_EQ(packet.peer, peerA_);
  EXPECT_EQ(packet.id, 7u);
  b.Send(Relay::kAccept, 7, peerA_);
  ASSERT_TRUE(a.Read(&packet));
  EXPECT_EQ(packet.type, Relay::kAccept);
  EXPECT_EQ(packet.peer, peerB_);
  EXPECT_EQ(packet.id, 7u);

  // A payload in pieces: each forwarded piece is a packet of piece + 30.
  std::vector<uint8_t> data = RelayRawClient::Packet(Relay::kData, 7, peerB_, 3000, 0x61);
  for (size_t at = 0; at < data.size(); at += 1000) {
    a.SendBytes(
        std::vector<uint8_t>(data.begin() + at, data.begin() + std::min(data.size(), at + 1000)));
  }
  // Nothing for an empty payload, an unknown key or an unknown type; the
  // next headers parse.
  a.Send(Relay::kData, 7, peerB_);
  a.Send(Relay::kData, 8, peerB_, 50, 0x62);
  a.Send(9, 7, peerB_, 20, 0x63);
  a.Send(Relay::kData, 7, peerB_, 5, 0x64);
  std::string received;
  while (received.size() < 3005) {
    ASSERT_TRUE(b.Read(&packet)) << received.size();
    EXPECT_EQ(packet.type, Relay::kData);
    EXPECT_EQ(packet.peer, peerA_);
    EXPECT_EQ(packet.id, 7u);
    EXPECT_EQ(packet.length, packet.payload.size() + 30);
    EXPECT_FALSE(packet.payload.empty());
    received.append(packet.payload.begin(), packet.payload.end());
  }
  EXPECT_EQ(received, std::string(3000, 'a') + std::string(5, 'd'));
  EXPECT_TRUE(a.Quiet()) << "unknown keys are not answered";
  EXPECT_TRUE(b.Quiet());

  b.Send(Relay::kClose, 7, peerA_);
  ASSERT_TRUE(a.Read(&packet));
  EXPECT_EQ(packet.type, Relay::kClose);
  EXPECT_EQ(packet.peer, peerB_);
  EXPECT_EQ(packet.id, 7u);
  // The joint is gone on both links.
  a.Send(Relay::kData, 7, peerB_, 5);
  EXPECT_TRUE(b.Quiet());
  EXPECT_TRUE(log.Contains("RelayServer: RS registered RC="));
  EXPECT_TRUE(log.Contains("RelayServer: RS got incoming relay connection"));
}

// Every receive of the process, by the bytes it returned.
class RelayReceiveRecorder final : public SocketCalls {
 public:
  RelayReceiveRecorder() { SetSocketCallsForTesting(this); }
  ~RelayReceiveRecorder() override { SetSocketCallsForTesting(nullptr); }
  ssize_t Receive(int descriptor, void* bytes, size_t length) override {
    const ssize_t got = SocketCalls::Receive(descriptor, bytes, length);
    if (got > 0) {
      calls.fetch_add(1);
      total.fetch_add(static_cast<uint64_t>(got));
      uint64_t seen = largest.load();
      while (static_cast<uint64_t>(got) > seen &&
             !largest.compare_exchange_weak(seen, static_cast<uint64_t>(got))) {
      }
    }
    return got;
  }
  std::atomic<uint64_t> calls{0};
  std::atomic<uint64_t> total{0};
  std::atomic<uint64_t> largest{0};
};

// Past the relay's total every link that holds nothing is still read a turn,
// which a link towards registrants that never read leaves queued there: far
// more links than this machine's descriptors give (each its own address, in
// blocks of 256), arriving one by one or a network thread's worth at once,
// each header making the relay queue one or several writes, stay within the
// total and its margin, with one header's worth a link past it, while a
// link that holds nothing is always read at least a header. Driven on the
// parties' counts alone: the share logic every link's read turn asks.
TEST(RelayServerFloorTest, ManyMoreLinksThanDescriptorsHoldAtMostAHeaderEachPastTheTotal) {
  using RelayServer::IncomingConnection;
  using RelayServer::Party;
  constexpr uint64_t kHeader = Relay::PacketHeader::kSize;
  constexpr uint64_t kFull = IncomingConnection::kReadTurnHeaders * kHeader;
  EXPECT_EQ(IncomingConnection::HeaderTurn(0), kFull);
  EXPECT_EQ(IncomingConnection::HeaderTurn(IncomingConnection::kHoldingAll), kFull);
  EXPECT_EQ(IncomingConnection::HeaderTurn(UINT64_MAX), kHeader);
  constexpr size_t kLinks = 100000;
  struct Row {
    const char* name;
    // What the relay queues for a turn of bytes read: each header's writes,
    // or the payload's bytes and one write.
    uint64_t writesPerHeader;
    bool payload;
    // Links reading in one pass before any of them has queued.
    size_t together;
  };
  for (const Row& row :
       {Row{"CONNECT to one link, one by one", 1, false, 1},
        Row{"CONNECT offered to four links, eight at once", 4, false, 8},
        Row{"payload, one by one", 0, true, 1}, Row{"payload, eight at once", 0, true, 8}}) {
    SCOPED_TRACE(row.name);
    auto all = std::make_shared<Party>();
    std::vector<std::shared_ptr<Party>> blocks;
    std::vector<std::shared_ptr<Party>> links;
    links.reserve(kLinks);
    // The flood that brought the relay to its total, at links of its own.
    auto flooder = std::make_shared<Party>();
    flooder->within = all;
    flooder->Add(IncomingConnection::kHoldingAll);
    const auto queued = [&](uint64_t read) {
      if (row.payload) return read + IncomingConnection::kWriteCost;
      return read / kHeader * row.writesPerHeader * (kHeader + IncomingConnection::kWriteCost);
    };
    uint64_t mostOneHeader = 0;
    for (size_t i = 0; i < kLinks; i += row.together) {
      std::vector<uint64_t> turns;
      for (size_t k = i; k < std::min(kLinks, i + row.together); ++k) {
        if (k % 256 == 0) {
          blocks.push_back(std::make_shared<Party>());
          blocks.back()->within = all;
        }
        auto address = std::make_shared<Party>();
        address->within = blocks.back();
        links.push_back(std::make_shared<Party>());
        links.back()->within = std::move(address);
        turns.push_back(IncomingConnection::HeaderTurn(all->Unread()));
      }
      for (size_t k = 0; k < turns.size(); ++k) {
        ASSERT_GE(turns[k], kHeader) << "a link holding nothing is read";
        links[i + k]->Add(queued(turns[k]));
      }
      mostOneHeader = std::max(mostOneHeader, queued(kHeader));
    }
    // The margin, what one pass's readers took at a full turn as it was
    // reached, and one header's worth a link past it.
    const uint64_t bound = IncomingConnection::kHoldingAll + IncomingConnection::kFloorsAll +
                           row.together * queued(kFull) + kLinks * mostOneHeader;
    std::printf("%s: %zu links hold %llu bytes past the total (bound %llu)\n", row.name, kLinks,
                static_cast<unsigned long long>(all->Unread() - IncomingConnection::kHoldingAll),
                static_cast<unsigned long long>(bound - IncomingConnection::kHoldingAll));
    EXPECT_LE(all->Unread(), bound);
    // What the links hold goes as they are read, and the turn is whole again.
    for (const auto& link : links) link->Take(link->Unread());
    flooder->Take(IncomingConnection::kHoldingAll);
    EXPECT_EQ(all->Unread(), 0u);
    EXPECT_EQ(IncomingConnection::HeaderTurn(all->Unread()), kFull);
  }
}

// A link that floods small packets is read a bounded number of headers at a
// turn, so that a pass over thousands of such links stays short for the
// pool's other links; a payload still goes in large reads, a payload begun
// at an earlier turn too.
TEST_F(RelayServerRawTest, OneTurnOfALinkReadsABoundedNumberOfHeadersBesideTheirPayloads) {
  StartServer(OpenSettings());
  constexpr uint64_t kTurn =
      RelayServer::IncomingConnection::kReadTurnHeaders * Relay::PacketHeader::kSize;
  for (const bool data : {false, true}) {
    SCOPED_TRACE(data ? "data" : "CONNECT and CLOSE");
    RelayReceiveRecorder receives;
    RelayRawClient& client = Client(data ? peerB_ : peerA_);
    const std::vector<uint8_t> flood = Flood(data, peerC_, data ? 8 << 20 : 1 << 20);
    ASSERT_TRUE(client.SendBytes(flood));
    ASSERT_TRUE(WaitFor([&] { return receives.total.load() >= flood.size(); }))
        << receives.total.load() << " of " << flood.size();
    if (data) {
      // Loopback hands over tens of kilobytes a receive; a turn of headers
      // only would read 2 KB at each.
      EXPECT_GE(receives.total.load() / receives.calls.load(), uint64_t{16384})
          << receives.calls.load() << " receives";
    } else {
      EXPECT_LE(receives.largest.load(), kTurn);
    }
    client.Disconnect();
    // The next row's registration is counted against an empty registry: the
    // relay reads the rest of this link's flood a turn at a time before its
    // end, which a loaded machine may bring while the next client registers.
    clients_.clear();
    ASSERT_TRUE(WaitFor([&] { return server_->RegisteredCount() == 0; }, std::chrono::seconds(60)));
  }
}

TEST_F(RelayServerRawTest, PendingRequestsWaitForTheirTargetUnlessCancelledByTheirOwnLink) {
  StartServer(OpenSettings());
  RelayRawClient& a = Client(peerA_);
  RelayRawClient& other = Client(TunnelTestPeer(0x2E));
  RelayRawPacket packet;
  a.Send(Relay::kConnect, 5, peerB_);  // replayed when B registers
  a.Send(Relay::kConnect, 6, peerC_);  // cancelled by A
  a.Send(Relay::kConnect, 8, peerD_);  // another link's CLOSE cancels nothing of A's
  a.Send(Relay::kClose, 6, peerC_);
  other.Send(Relay::kClose, 8, peerD_);
  ASSERT_TRUE(WaitFor([&] { return server_->PendingCount() == 2; }));
  EXPECT_TRUE(a.Quiet()) << "a pending request is not answered";

  RelayRawClient& b = Client(peerB_);
  ASSERT_TRUE(b.Read(&packet));
  EXPECT_EQ(packet.type, Relay::kConnect);
  EXPECT_EQ(packet.peer, peerA_);
  EXPECT_EQ(packet.id, 5u);
  RelayRawClient& c = Client(peerC_);
  EXPECT_TRUE(c.Quiet());
  RelayRawClient& d = Client(peerD_);
  ASSERT_TRUE(d.Read(&packet));
  EXPECT_EQ(packet.peer, peerA_);
  EXPECT_EQ(packet.id, 8u);

  // A requester that goes before its target registers leaves nothing.
  RelayRawClient& gone = Client(TunnelTestPeer(0x2F));
  gone.Send(Relay::kConnect, 1, TunnelTestPeer(0x30));
  ASSERT_TRUE(WaitFor([&] { return server_->PendingCount() == 1; }));
  gone.Disconnect();
  ASSERT_TRUE(WaitFor([&] { return server_->PendingCount() == 0; }));
  RelayRawClient& late = Client(TunnelTestPeer(0x30));
  EXPECT_TRUE(late.Quiet());
}

TEST_F(RelayServerRawTest, TheCrossNetworkRuleRefusesPartiesOnOneSide) {
  const struct {
    std::vector<std::string> subnets;
    bool allowWan;
    bool joined;
  } kCases[] = {
      {{"127.0.0.0/8"}, false, false},
      {{"127.0.0.0/8"}, true, false},
      {{}, false, false},
      {{}, true, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.subnets.size() << " subnets, wan " << c.allowWan);
    LogCapture log(kRelayServerLogMask);
    StartServer({.timeout = 30,
                 .preferUtp2Lan = false,
                 .allowWanTunnels = c.allowWan,
                 .localAddresses = c.subnets});
    RelayRawClient& a = Client(peerA_);
    RelayRawClient& b = Client(peerB_);
    a.Send(Relay::kConnect, 3, peerB_);
    RelayRawPacket packet;
    if (c.joined) {
      ASSERT_TRUE(b.Read(&packet));
      EXPECT_EQ(packet.type, Relay::kConnect);
      EXPECT_TRUE(a.Quiet());
    } else {
      ASSERT_TRUE(a.Read(&packet));
      EXPECT_EQ(packet.type, Relay::kClose);
      EXPECT_EQ(packet.peer, peerB_);
      EXPECT_EQ(packet.id, 3u);
      EXPECT_TRUE(b.Quiet());
      EXPECT_TRUE(log.Contains("disallowed, not cross-network"));
    }
    StopServer();
  }
}

// Moves a TLS-PSK handshake between two ends over joint id of two raw
// relay clients (client's end opened it), until neither end sends more.
void RelayHandshake(PskTestEnd& clientEnd, RelayRawClient& client, const PeerID& clientPeer,
                    PskTestEnd& serverEnd, RelayRawClient& server, const PeerID& serverPeer,
                    uint32_t id) {
  clientEnd.Arrive(nullptr, 0);
  for (int round = 0; round < 20; ++round) {
    bool moved = false;
    for (auto [from, to, end, toPeer, fromPeer] :
         {std::tuple{&clientEnd, &serverEnd, &server, &serverPeer, &clientPeer},
          std::tuple{&serverEnd, &clientEnd, &client, &clientPeer, &serverPeer}}) {
      const std::string bytes = from->TakeOutput();
      if (bytes.empty()) continue;
      moved = true;
      RelayRawClient& sender = end == &server ? client : server;
      std::vector<uint8_t> packet = RelayRawClient::Packet(Relay::kData, id, *toPeer, bytes.size());
      std::copy(bytes.begin(), bytes.end(), packet.begin() + Relay::PacketHeader::kSize);
      ASSERT_TRUE(sender.SendBytes(packet));
      std::string arrived;
      while (arrived.size() < bytes.size()) {
        RelayRawPacket got;
        ASSERT_TRUE(end->Read(&got)) << "the relay lost handshake bytes";
        ASSERT_EQ(got.type, Relay::kData);
        ASSERT_EQ(got.peer, *fromPeer);
        arrived.append(got.payload.begin(), got.payload.end());
      }
      EXPECT_EQ(arrived, bytes);
      to->Arrive(arrived);
    }
    if (!moved) return;
  }
  ADD_FAILURE() << "the handshake never ended";
}

RelayServerRawTest::PskEnds RelayServerRawTest::Handshake(RelayRawClient& client,
                                                          const PeerID& clientPeer,
                                                          RelayRawClient& server,
                                                          const PeerID& serverPeer, uint32_t id,
                                                          std::shared_ptr<FolderKey> key) {
  PskEnds ends{PskEnd(std::move(key)), PskEnd(nullptr)};
  RelayHandshake(*ends.client, client, clientPeer, *ends.server, server, serverPeer, id);
  return ends;
}

// Registration proves nothing: a second client registering A's PeerID
// cannot take over A's joint with B (its CONNECT for A's key is refused and
// A's stream keeps arriving whole), and the connections that B then opens
// to A's PeerID reach A, though B's first joint with A was short.
TEST_F(RelayServerRawTest, ASecondRegistrantOfAPeerIdCannotTakeOverItsJoints) {
  StartServer(OpenSettings());
  RelayRawClient& a = Client(peerA_);
  RelayRawClient& b = Client(peerB_);
  RelayRawPacket packet;
  const auto folderKey = LegacyKey();
  {
    // While A shares the folder, B's connection to A completes its handshake.
    const auto shared = CreateDiscoveryForKey(folderKey);
    Join(b, peerB_, a, peerA_, 8, true);
    const PskEnds ends = Handshake(b, peerB_, a, peerA_, 8, folderKey);
    EXPECT_TRUE(ends.client->Ready());
    EXPECT_TRUE(ends.server->Ready());
    b.Send(Relay::kClose, 8, peerA_);
    ASSERT_TRUE(a.Read(&packet));
    EXPECT_EQ(packet.type, Relay::kClose);
  }
  Join(a, peerA_, b, peerB_, 7, true);
  RelayRawClient& mallory = Client(peerA_);
  mallory.Send(Relay::kConnect, 7, peerB_);
  ASSERT_TRUE(mallory.Read(&packet));
  EXPECT_EQ(packet.type, Relay::kClose);
  EXPECT_EQ(packet.peer, peerB_);
  EXPECT_EQ(packet.id, 7u);
  EXPECT_TRUE(b.Quiet()) << "the target hears nothing of it";

  // A's stream to B arrives whole while the newer registrant writes into
  // the same key; B's answer reaches A alone.
  constexpr size_t kStream = 4 * 1048576 + 123;
  Sha1 sent;
  std::thread sender([&] {
    for (size_t at = 0; at < kStream; at += 60000) {
      const size_t piece = std::min<size_t>(kStream - at, 60000);
      std::vector<uint8_t> data = RelayRawClient::Packet(Relay::kData, 7, peerB_, piece);
      for (size_t i = 0; i < piece; ++i) {
        data[Relay::PacketHeader::kSize + i] = static_cast<uint8_t>((at + i) * 13 + (at + i) / 251);
      }
      sent.Update(data.data() + Relay::PacketHeader::kSize, piece);
      if (!a.SendBytes(data)) return;
      if (!mallory.SendBytes(RelayRawClient::Packet(Relay::kData, 7, peerB_, 100, 0x6D))) return;
    }
  });
  Sha1 received;
  size_t count = 0;
  while (count < kStream) {
    if (!b.Read(&packet)) break;
    ASSERT_EQ(packet.type, Relay::kData);
    ASSERT_EQ(packet.peer, peerA_);
    ASSERT_EQ(packet.id, 7u);
    received.Update(packet.payload.data(), packet.payload.size());
    count += packet.payload.size();
  }
  sender.join();
  EXPECT_EQ(count, kStream);
  EXPECT_EQ(TcpTestHexDigest(received), TcpTestHexDigest(sent));
  EXPECT_TRUE(b.Quiet());
  b.Send(Relay::kData, 7, peerA_, 4, 0x42);
  ASSERT_TRUE(a.Read(&packet));
  EXPECT_EQ(packet.payload, std::vector<uint8_t>(4, 0x42));
  EXPECT_TRUE(mallory.Quiet());

  // A new connection to A's PeerID reaches A, not the newer registrant:
  // B's short joint with A counts no more against A than the failures A
  // had when the newer one registered.
  Join(b, peerB_, a, peerA_, 9, true);
  EXPECT_TRUE(mallory.Quiet());
}

// A REGISTER proves nothing of its id, so a squatter of a PeerID cannot cut
// off the PeerID's agent, whether it registered after the agent or before
// it, on the requester's network thread or another: registered later it
// never sees a CONNECT; registered first it sees the first one, and one it
// answers with CLOSE goes on to the agent (the requester hearing nothing of
// the refusal), one it leaves unanswered until the requester gives up
// counts against it as well; and after a TLS-PSK handshake that failed on
// its joint (it holds another folder's key), the requester's next CONNECT
// goes to the agent, whose handshake completes.
TEST_F(RelayServerRawTest, ASquatterOfAPeerIdCannotCutItsAgentOff) {
  RelayRawPacket packet;
  for (const bool crossThread : {false, true}) {
    SCOPED_TRACE(crossThread ? "squatter on another thread" : "on one thread");
    {
      SCOPED_TRACE("registered after the agent");
      StartServer(OpenSettings());
      RelayRawClient& agent = Client(peerA_);
      RelayRawClient& squatter = Client(peerA_, crossThread);
      RelayRawClient& b = Client(peerB_);
      for (uint32_t id = 5; id < 8; ++id) Join(b, peerB_, agent, peerA_, id, true);
      EXPECT_TRUE(squatter.Quiet());
      StopServer();
    }
    for (const bool answers : {true, false}) {
      SCOPED_TRACE(answers ? "registered first, refusing" : "registered first, silent");
      StartServer(OpenSettings());
      RelayRawClient& squatter = Client(peerA_, crossThread);
      RelayRawClient& agent = Client(peerA_);
      RelayRawClient& b = Client(peerB_);
      b.Send(Relay::kConnect, 5, peerA_);
      ASSERT_TRUE(squatter.Read(&packet));
      EXPECT_EQ(packet.type, Relay::kConnect);
      if (answers) {
        squatter.Send(Relay::kClose, 5, peerB_);
        Answer(b, peerB_, agent, peerA_, 5, true);
      } else {
        // The requester gives up on it.
        b.Send(Relay::kClose, 5, peerA_);
        ASSERT_TRUE(squatter.Read(&packet));
        EXPECT_EQ(packet.type, Relay::kClose);
        EXPECT_TRUE(agent.Quiet());
      }
      for (uint32_t id = 6; id < 9; ++id) Join(b, peerB_, agent, peerA_, id, true);
      EXPECT_TRUE(squatter.Quiet());
      StopServer();
    }
  }

  StartServer(OpenSettings());
  RelayRawClient& squatter = Client(peerA_);
  RelayRawClient& agent = Client(peerA_);
  RelayRawClient& c = Client(peerC_);

  const auto folderKey = LegacyKey();
  const auto otherKey = LegacyKey();
  {
    // C's first connection reaches the squatter, which knows another folder.
    const auto others = CreateDiscoveryForKey(otherKey);
    Join(c, peerC_, squatter, peerA_, 7, true);
    const PskEnds ends = Handshake(c, peerC_, squatter, peerA_, 7, folderKey);
    EXPECT_FALSE(ends.client->Ready());
    EXPECT_NE(ends.client->Failures(), 0);
    c.Send(Relay::kClose, 7, peerA_);
    ASSERT_TRUE(squatter.Read(&packet));
    EXPECT_EQ(packet.type, Relay::kClose);
  }
  // Its next one reaches the agent, which shares the folder.
  const auto shared = CreateDiscoveryForKey(folderKey);
  Join(c, peerC_, agent, peerA_, 8, true);
  EXPECT_TRUE(squatter.Quiet());
  const PskEnds ends = Handshake(c, peerC_, agent, peerA_, 8, folderKey);
  EXPECT_TRUE(ends.client->Ready());
  EXPECT_TRUE(ends.server->Ready());
}

TEST_F(RelayServerRawTest, ALinkKeepsAtMostAThousandTwentyFourPendingRequests) {
  StartServer(OpenSettings());
  RelayRawClient& a = Client(peerA_);
  std::vector<uint8_t> burst;
  for (uint32_t id = 1; id <= 1025; ++id) {
    const std::vector<uint8_t> packet = RelayRawClient::Packet(Relay::kConnect, id, peerB_);
    burst.insert(burst.end(), packet.begin(), packet.end());
  }
  a.SendBytes(burst);
  RelayRawPacket packet;
  ASSERT_TRUE(a.Read(&packet));
  EXPECT_EQ(packet.type, Relay::kClose);
  EXPECT_EQ(packet.id, 1025u);
  EXPECT_TRUE(a.Quiet());
  EXPECT_EQ(server_->PendingCount(), 1024u);
}

// One link's CONNECTs, waiting or joined, share one bound: with 100 waiting
// for a PeerID nobody registered, 1,000 more to a registered target reach it
// 924 times and the rest are answered with CLOSE; a joint that closes makes
// room for one more.
TEST_F(RelayServerRawTest, ALinksWaitingAndJoinedConnectsShareOneBound) {
  StartServer(OpenSettings());
  RelayRawClient& a = Client(peerA_);
  RelayRawClient& b = Client(peerB_);
  std::vector<uint8_t> burst;
  for (uint32_t id = 1; id <= 1100; ++id) {
    const std::vector<uint8_t> packet =
        RelayRawClient::Packet(Relay::kConnect, id, id <= 100 ? peerC_ : peerB_);
    burst.insert(burst.end(), packet.begin(), packet.end());
  }
  ASSERT_TRUE(a.SendBytes(burst));
  RelayRawPacket packet;
  for (uint32_t id = 101; id <= 1024; ++id) {
    ASSERT_TRUE(b.Read(&packet)) << id;
    EXPECT_EQ(packet.type, Relay::kConnect);
    EXPECT_EQ(packet.id, id);
  }
  EXPECT_TRUE(b.Quiet()) << "the target sees at most the bound";
  for (uint32_t id = 1025; id <= 1100; ++id) {
    ASSERT_TRUE(a.Read(&packet)) << id;
    EXPECT_EQ(packet.type, Relay::kClose);
    EXPECT_EQ(packet.peer, peerB_);
    EXPECT_EQ(packet.id, id);
  }
  EXPECT_TRUE(a.Quiet());
  EXPECT_EQ(server_->PendingCount(), 100u);
  a.Send(Relay::kClose, 101, peerB_);
  ASSERT_TRUE(b.Read(&packet));
  EXPECT_EQ(packet.type, Relay::kClose);
  a.Send(Relay::kConnect, 5000, peerB_);
  ASSERT_TRUE(b.Read(&packet));
  EXPECT_EQ(packet.type, Relay::kConnect);
  EXPECT_EQ(packet.id, 5000u);
}

TEST_F(RelayServerRawTest, ALinkThatFailsClosesEachOfItsJointsOnce) {
  StartServer(OpenSettings());
  RelayRawClient& a = Client(peerA_);
  RelayRawClient& b = Client(peerB_);
  RelayRawClient& c = Client(peerC_);
  RelayRawPacket packet;
  Join(a, peerA_, b, peerB_, 3, false);
  Join(a, peerA_, c, peerC_, 4, false);
  a.Disconnect();
  ASSERT_TRUE(b.Read(&packet));
  EXPECT_EQ(packet.type, Relay::kClose);
  EXPECT_EQ(packet.peer, peerA_);
  EXPECT_EQ(packet.id, 3u);
  ASSERT_TRUE(c.Read(&packet));
  EXPECT_EQ(packet.type, Relay::kClose);
  EXPECT_EQ(packet.peer, peerA_);
  EXPECT_EQ(packet.id, 4u);
  EXPECT_TRUE(b.Quiet());
  EXPECT_TRUE(c.Quiet());
  EXPECT_EQ(server_->RegisteredCount(), 2u);
}

TEST_F(RelayServerRawTest, ConsoleIdsGoToTheConsoleBranchAndUnregisteredRequestersAreNotJoined) {
  LogCapture log(kRelayServerLogMask);
  StartServer(OpenSettings());
  RelayRawClient& a = Client(peerA_);
  RelayRawClient& elsewhere = Client(peerB_, true);
  RelayRawPacket packet;
  // 0x22 and 0x32 name the console: without a console tunnel the request
  // waits, from a link of the server's own thread only; 0x12 names an
  // agent and waits for it.
  for (uint8_t kind : {0x22, 0x32}) {
    PeerID console = TunnelTestPeer(0x40);
    uint8_t bytes[PeerID::kSize];
    std::copy_n(console.data(), PeerID::kSize, bytes);
    bytes[0] = kind;
    a.Send(Relay::kConnect, kind, PeerID::FromBytes(bytes, sizeof(bytes)));
    elsewhere.Send(Relay::kConnect, kind, PeerID::FromBytes(bytes, sizeof(bytes)));
    ASSERT_TRUE(elsewhere.Read(&packet));
    EXPECT_EQ(packet.type, Relay::kClose);
    EXPECT_EQ(packet.id, kind);
  }
  uint8_t agent[PeerID::kSize] = {0x12, 1, 2, 3};
  a.Send(Relay::kConnect, 0x12, PeerID::FromBytes(agent, sizeof(agent)));
  EXPECT_TRUE(a.Quiet());
  EXPECT_TRUE(WaitFor([&] { return server_->PendingCount() == 3; }));
  // Two within the second: one counted line.
  EXPECT_EQ(log.CountContaining("RelayServer: MC connection added to pending list"), 1u);
  // A link that never registered names nobody to the target.
  RelayRawClient& anonymous = Client(PeerID());
  anonymous.Send(Relay::kConnect, 2, peerA_);
  ASSERT_TRUE(anonymous.Read(&packet));
  EXPECT_EQ(packet.type, Relay::kClose);
  EXPECT_TRUE(a.Quiet());
}

}  // namespace

namespace {

TEST_F(RelayServerRawTest, ALengthInsideTheHeaderEndsTheLink) {
  StartServer(OpenSettings());
  for (uint32_t length : {0u, 29u}) {
    SCOPED_TRACE(length);
    RelayRawClient& a = Client(peerA_);
    RelayRawClient& b = Client(peerB_);
    std::vector<uint8_t> bad = RelayRawClient::Packet(Relay::kData, 7, peerB_);
    Relay::WriteHeaderLength(bad.data(), length);
    // Read as payload, this CONNECT would not reach B.
    const std::vector<uint8_t> connect = RelayRawClient::Packet(Relay::kConnect, 1, peerB_);
    bad.insert(bad.end(), connect.begin(), connect.end());
    a.SendBytes(bad);
    RelayRawPacket packet;
    EXPECT_FALSE(a.Read(&packet));
    EXPECT_TRUE(a.ClosedByPeer());
    EXPECT_TRUE(b.Quiet());
    clients_.clear();
    ASSERT_TRUE(WaitFor([&] { return server_->LiveConnections() == 0; }));
  }
}

TEST_F(RelayServerRawTest, StopClosesRegisteredLinksAndWaitsForSilentOnes) {
  LogCapture log(kRelayServerLogMask);
  StartServer(
      {.timeout = 2, .preferUtp2Lan = false, .allowWanTunnels = true, .localAddresses = {}});
  RelayRawClient& a = Client(peerA_);
  RelayRawClient& b = Client(peerB_);
  RelayRawClient& silent = Client(PeerID());
  RelayRawPacket packet;
  Join(a, peerA_, b, peerB_, 3, false);
  ASSERT_TRUE(WaitFor([&] { return server_->LiveConnections() == 3; }));
  CoUtil::Scheduler scheduler;
  auto stop = server_->Stop(scheduler);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (stop.ResumeInnermost() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  EXPECT_TRUE(stop.IsDone());
  EXPECT_FALSE(server_->StopTimedOut());
  EXPECT_EQ(server_->LiveConnections(), 0);
  // Every link's connection is closed by the relay.
  for (RelayRawClient* client : {&a, &b, &silent}) {
    while (client->Read(&packet, std::chrono::seconds(5))) {
    }
    EXPECT_TRUE(client->ClosedByPeer());
  }
  EXPECT_TRUE(log.Contains("RelayServer: RelayServer::Server="));
}

}  // namespace

namespace {

// 128 MiB pushed at a client that reads nothing: the relay stops reading the
// sender while 16 MiB wait for the target, so the sender stalls far below
// what it pushes; once the target reads, every byte arrives in order.
TEST_F(RelayServerRawTest, ASenderThatOutrunsItsTargetIsNoLongerReadUntilTheTargetDrains) {
  StartServer(OpenSettings());
  RelayRawClient& a = Client(peerA_);
  RelayRawClient& b = Client(peerB_);
  RelayRawPacket packet;
  Join(a, peerA_, b, peerB_, 7, true);
  constexpr size_t kPiece = 1048576;
  constexpr size_t kPieces = 128;
  std::atomic<uint64_t> sent{0};
  std::atomic<bool> complete{false};
  std::thread sender([&] {
    for (size_t i = 0; i < kPieces; ++i) {
      std::vector<uint8_t> data =
          RelayRawClient::Packet(Relay::kData, 7, peerB_, kPiece, static_cast<uint8_t>(i));
      if (!a.SendBytes(data, &sent)) return;
    }
    complete.store(true);
  });
  // The sender stalls: for three seconds it never gets far.
  uint64_t most = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    most = std::max<uint64_t>(most, sent.load());
    std::this_thread::yield();
  }
  EXPECT_LT(most, 64u * 1048576) << "the relay kept reading the sender";
  EXPECT_FALSE(complete.load());
  uint64_t received = 0;
  bool ordered = true;
  while (received < kPiece * kPieces && b.Read(&packet)) {
    for (uint8_t byte : packet.payload) {
      if (byte != static_cast<uint8_t>(received / kPiece)) ordered = false;
      ++received;
    }
  }
  sender.join();
  EXPECT_TRUE(complete.load());
  EXPECT_EQ(received, kPiece * kPieces);
  EXPECT_TRUE(ordered);
}

// A requester that sends CONNECTs and never reads has each one it cannot
// wait refused with a CLOSE: past a bound of those queued the relay reads it
// no further, other links still meet meanwhile, and once it reads every
// CONNECT it sent has been answered.
TEST_F(RelayServerRawTest, ARequesterThatNeverReadsHoldsOnlyABoundOfRefusals) {
  StartServer(OpenSettings());
  RelayRawClient& a = Client(peerA_);
  const std::shared_ptr<RelayServer::IncomingConnection> link = server_->FindRegistered(peerA_);
  ASSERT_NE(link, nullptr);
  constexpr uint32_t kConnects = 16 * 1048576 / Relay::PacketHeader::kSize;
  std::vector<uint8_t> burst;
  burst.reserve(size_t{kConnects} * Relay::PacketHeader::kSize);
  for (uint32_t id = 1; id <= kConnects; ++id) {
    const std::vector<uint8_t> packet = RelayRawClient::Packet(Relay::kConnect, id, peerB_);
    burst.insert(burst.end(), packet.begin(), packet.end());
  }
  std::atomic<bool> complete{false};
  std::thread sender([&] { complete.store(a.SendBytes(burst)); });
  uint64_t most = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < until) {
    most = std::max(most, link->OutputBacklog());
    std::this_thread::yield();
  }
  // What one read of the socket brings may be answered past the bound.
  EXPECT_LE(most,
            RelayServer::IncomingConnection::kStopReadingAfterRefusals + TcpSocketPipe::kReadSize)
      << "the relay kept reading a requester that never reads";
  EXPECT_FALSE(complete.load());
  RelayRawClient& c = Client(peerC_);
  RelayRawClient& d = Client(peerD_);
  Join(c, peerC_, d, peerD_, 9, true);
  const uint64_t refused = (kConnects - server_->PendingCount()) * Relay::PacketHeader::kSize;
  uint64_t read = 0;
  std::vector<uint8_t> bytes;
  while (read < refused) {
    const auto count = static_cast<size_t>(std::min<uint64_t>(refused - read, 1048576));
    ASSERT_TRUE(a.ReadRaw(count, &bytes)) << read << " of " << refused;
    read += count;
  }
  sender.join();
  EXPECT_TRUE(complete.load());
  EXPECT_TRUE(a.Quiet());
}

// What a joint feeds a client that is slow to read does not count as its
// refusals: with megabytes of a sender's data waiting for it and a CONNECT
// refused, its next requests are still read.
TEST_F(RelayServerRawTest, ARefusalBehindADownloadLeavesTheClientRead) {
  StartServer(OpenSettings());
  RelayRawClient& a = Client(peerA_);
  RelayRawClient& b = Client(peerB_);
  RelayRawClient& d = Client(peerD_);
  Join(a, peerA_, b, peerB_, 7, true);
  const std::shared_ptr<RelayServer::IncomingConnection> link = server_->FindRegistered(peerA_);
  ASSERT_NE(link, nullptr);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(b.SendBytes(RelayRawClient::Packet(Relay::kData, 7, peerA_, 1048576)));
  }
  ASSERT_TRUE(WaitFor([&] { return link->OutputBacklog() > 1048576; }));
  std::vector<uint8_t> burst;
  for (uint32_t id = 100; id < 100 + 1030; ++id) {
    const std::vector<uint8_t> packet = RelayRawClient::Packet(Relay::kConnect, id, peerC_);
    burst.insert(burst.end(), packet.begin(), packet.end());
  }
  // Places for another request, once past the link's bound.
  for (uint32_t id = 100; id < 110; ++id) {
    const std::vector<uint8_t> packet = RelayRawClient::Packet(Relay::kClose, id, peerC_);
    burst.insert(burst.end(), packet.begin(), packet.end());
  }
  ASSERT_TRUE(a.SendBytes(burst));
  a.Send(Relay::kConnect, 9, peerD_);
  RelayRawPacket packet;
  ASSERT_TRUE(d.Read(&packet)) << "the client was no longer read";
  EXPECT_EQ(packet.type, Relay::kConnect);
  EXPECT_EQ(packet.id, 9u);
}

// Anyone may register any PeerID, and a REGISTER proves nothing of it: 300
// silent registrants of A's id ahead of A's agent, from six addresses and on
// both network threads, cost a requester a few of the relay's answer times,
// not one of its own waits each. The CONNECT goes to the earliest link, then,
// while every offer is unanswered, to growing waves of the next ones; the
// agent's ACCEPT takes it, the requester sees that one ACCEPT, and every
// other offer is withdrawn with CLOSE. Each left its offer unanswered, a
// failure of each: the requester's next CONNECT goes to the agent alone.
TEST_F(RelayServerRawTest, ACrowdOfSilentRegistrantsAheadOfAnAgentCostsAFewAnswerTimes) {
  constexpr size_t kCrowd = 300;
  RelayRawPacket packet;
  for (const bool crossThread : {false, true}) {
    SCOPED_TRACE(crossThread ? "the agent on another thread" : "the agent on the requester's");
    // Silent links stay registered however long a loaded machine takes to
    // register them all.
    RelayServer::Server::Settings settings = OpenSettings();
    settings.timeout = 600;
    StartServer(settings);
    std::vector<std::unique_ptr<RelayRawClient>> crowd;
    for (size_t i = 0; i < kCrowd; ++i) {
      // Fifty an address, within the relay port's admission.
      const SockAddr source(0x7F000002u + static_cast<uint32_t>(i / 50), 0);
      crowd.push_back(std::make_unique<RelayRawClient>(i % 2 != 0 ? otherRelay_ : relay_, source));
      ASSERT_TRUE(crowd.back()->Connected()) << i;
      crowd.back()->Register(peerA_);
      // One at a time: the port admits few unregistered links an address.
      ASSERT_TRUE(WaitFor([&] { return server_->RegisteredCount() == i + 1; })) << i;
    }
    RelayRawClient& agent = Client(peerA_, crossThread);
    RelayRawClient& b = Client(peerB_);
    const auto start = std::chrono::steady_clock::now();
    b.Send(Relay::kConnect, 5, peerA_);
    ASSERT_TRUE(agent.Read(&packet, std::chrono::seconds(120))) << "never offered to the agent";
    std::printf("the agent behind %zu silent registrants was offered the CONNECT after %.1f s\n",
                kCrowd,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    EXPECT_EQ(packet.type, Relay::kConnect);
    EXPECT_EQ(packet.peer, peerB_);
    EXPECT_EQ(packet.id, 5u);
    agent.Send(Relay::kAccept, 5, peerB_);
    ASSERT_TRUE(b.Read(&packet));
    EXPECT_EQ(packet.type, Relay::kAccept);
    EXPECT_EQ(packet.peer, peerA_);
    EXPECT_EQ(packet.id, 5u);
    EXPECT_TRUE(b.Quiet()) << "one ACCEPT";
    for (size_t i = 0; i < kCrowd; ++i) {
      ASSERT_TRUE(crowd[i]->Read(&packet)) << i;
      EXPECT_EQ(packet.type, Relay::kConnect) << i;
      ASSERT_TRUE(crowd[i]->Read(&packet)) << i;
      EXPECT_EQ(packet.type, Relay::kClose) << i;
      EXPECT_EQ(packet.id, 5u) << i;
    }
    // What b sends reaches the agent alone.
    b.Send(Relay::kData, 5, peerA_, 7, 0x35);
    ASSERT_TRUE(agent.Read(&packet));
    EXPECT_EQ(packet.type, Relay::kData);
    EXPECT_EQ(packet.payload, std::vector<uint8_t>(7, 0x35));
    Join(b, peerB_, agent, peerA_, 6, true);
    for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(crowd[i]->Quiet()) << i;
    crowd.clear();
    StopServer();
  }
}

// A requester's CONNECT offered to a crowd of silent links on another
// network thread, never given up: the offers cost the relay's heap a small
// figure each, not a joint's queues.
TEST_F(RelayServerRawTest, OffersAcrossThreadsThatNoOneAcceptsCostLittleMemory) {
#ifndef QM_RELAY_HEAP_MEASURED
  GTEST_SKIP() << "the heap is measured by the address sanitizer's allocator";
#else
  constexpr size_t kCrowd = 200;
  // A figure per offer under the sanitizer: a joint, its two headers and the
  // records of it (two queues of a joint that carries are 48 KB).
  constexpr size_t kMostBytesPerOffer = 16384;
  RelayServer::Server::Settings settings = OpenSettings();
  settings.timeout = 600;
  settings.answerMs = 50;
  StartServer(settings);
  std::vector<std::unique_ptr<RelayRawClient>> crowd;
  for (size_t i = 0; i < kCrowd; ++i) {
    const SockAddr source(0x7F000002u + static_cast<uint32_t>(i / 50), 0);
    crowd.push_back(std::make_unique<RelayRawClient>(otherRelay_, source));
    ASSERT_TRUE(crowd.back()->Connected()) << i;
    crowd.back()->Register(peerA_);
    ASSERT_TRUE(WaitFor([&] { return server_->RegisteredCount() == i + 1; })) << i;
  }
  RelayRawClient& requester = Client(peerB_);
  const size_t before = __sanitizer_get_current_allocated_bytes();
  requester.Send(Relay::kConnect, 1, peerA_);
  ASSERT_TRUE(WaitFor([&] { return server_->OpenOffers() == kCrowd - 1; }));
  // Every silent link has its CONNECT: what the target's thread queued is
  // written out, nothing is held for it.
  RelayRawPacket packet;
  for (size_t i = 0; i < kCrowd; ++i) {
    ASSERT_TRUE(crowd[i]->Read(&packet)) << i;
    EXPECT_EQ(packet.type, Relay::kConnect) << i;
  }
  const size_t after = __sanitizer_get_current_allocated_bytes();
  const size_t perOffer = after > before ? (after - before) / kCrowd : 0;
  std::printf("%zu offers across threads: %zu bytes of heap each\n", kCrowd, perOffer);
  EXPECT_LT(perOffer, kMostBytesPerOffer);
  requester.Send(Relay::kClose, 1, peerA_);
  for (size_t i = 0; i < kCrowd; ++i) {
    ASSERT_TRUE(crowd[i]->Read(&packet)) << i;
    EXPECT_EQ(packet.type, Relay::kClose) << i;
  }
  EXPECT_EQ(server_->OpenOffers(), 0u);
  crowd.clear();
  StopServer();
#endif
}

// Each of two agents' links answers every offer at once with ACCEPT, after a
// silent registrant ahead of both let the answer time pass, so that both
// ACCEPTs race; one on the requester's thread and one on another, or both on
// the other. Each requester (a fresh link a round) sees exactly one ACCEPT,
// its DATA reaches the winner alone and the other hears CLOSE; a requester
// that gives up while the ACCEPTs come sees at most one, and nothing after.
TEST_F(RelayServerRawTest, OneOfSeveralOffersTakesTheConnectAcrossThreads) {
  struct Heard {
    size_t accepts = 0;
    size_t data = 0;
    size_t closes = 0;
  };
  // An agent's link: ACCEPTs every CONNECT, notes what comes for each id.
  struct Answerer {
    explicit Answerer(RelayRawClient* link) : client(link) {}
    RelayRawClient* client;
    std::mutex lock;
    std::map<uint32_t, Heard> heard;
    std::atomic<bool> stop{false};
    std::thread thread;
    void Start() {
      thread = std::thread([this] {
        RelayRawPacket packet;
        while (!stop.load()) {
          if (!client->Read(&packet, std::chrono::milliseconds(50))) continue;
          std::lock_guard<std::mutex> hold(lock);
          Heard& entry = heard[packet.id];
          if (packet.type == Relay::kConnect) {
            client->Send(Relay::kAccept, packet.id, packet.peer);
            ++entry.accepts;
          } else if (packet.type == Relay::kData) {
            entry.data += packet.payload.size();
          } else if (packet.type == Relay::kClose) {
            ++entry.closes;
          }
        }
      });
    }
    Heard Of(uint32_t id) {
      std::lock_guard<std::mutex> hold(lock);
      return heard[id];
    }
  };
  constexpr int64_t kAnswerMs = 100;
  constexpr uint32_t kRounds = 30;
  for (const bool bothOther : {false, true}) {
    SCOPED_TRACE(bothOther ? "both agents on the other thread" : "one on each thread");
    RelayServer::Server::Settings settings = OpenSettings();
    settings.answerMs = kAnswerMs;
    StartServer(settings);
    RelayRawClient& silent = Client(peerA_);
    Answerer first{&Client(peerA_, bothOther)};
    Answerer second{&Client(peerA_, true)};
    first.Start();
    second.Start();
    std::vector<RelayRawClient*> requesters;
    std::vector<uint32_t> carried;
    for (uint32_t id = 1; id <= kRounds; ++id) {
      RelayRawClient& requester = Client(peerB_);
      requesters.push_back(&requester);
      requester.Send(Relay::kConnect, id, peerA_);
      RelayRawPacket packet;
      if (id % 3 == 0) {
        // Gives up as the wave goes out.
        std::this_thread::sleep_for(std::chrono::milliseconds(kAnswerMs + 20 * (id % 4)));
        requester.Send(Relay::kClose, id, peerA_);
        size_t accepts = 0;
        while (requester.Read(&packet, std::chrono::milliseconds(300))) {
          EXPECT_EQ(packet.type, Relay::kAccept) << id;
          ++accepts;
        }
        EXPECT_LE(accepts, 1u) << id;
        continue;
      }
      ASSERT_TRUE(requester.Read(&packet)) << id;
      EXPECT_EQ(packet.type, Relay::kAccept) << id;
      EXPECT_EQ(packet.peer, peerA_) << id;
      requester.Send(Relay::kData, id, peerA_, 10, static_cast<uint8_t>(id));
      carried.push_back(id);
    }
    for (const uint32_t id : carried) {
      SCOPED_TRACE(id);
      // The winner has the data, the other its offer's CLOSE.
      ASSERT_TRUE(WaitFor([&] {
        const Heard one = first.Of(id);
        const Heard two = second.Of(id);
        return one.data + two.data == 10 && one.closes + two.closes == 1;
      }));
      const Heard one = first.Of(id);
      const Heard two = second.Of(id);
      EXPECT_EQ(one.accepts, 1u);
      EXPECT_EQ(two.accepts, 1u);
      EXPECT_TRUE((one.data == 10 && two.closes == 1 && one.closes == 0) ||
                  (two.data == 10 && one.closes == 1 && two.closes == 0));
    }
    for (RelayRawClient* requester : requesters)
      EXPECT_TRUE(requester->Quiet(std::chrono::milliseconds(20)));
    // The silent link saw each CONNECT and its withdrawal.
    size_t connects = 0;
    size_t closes = 0;
    RelayRawPacket packet;
    while (silent.Read(&packet, std::chrono::milliseconds(200))) {
      connects += packet.type == Relay::kConnect;
      closes += packet.type == Relay::kClose;
    }
    EXPECT_EQ(connects, kRounds);
    EXPECT_EQ(closes, kRounds);
    first.stop.store(true);
    second.stop.store(true);
    first.thread.join();
    second.thread.join();
    EXPECT_EQ(server_->OpenOffers(), 0u);
    StopServer();
  }
}

}  // namespace

namespace {

// Holds a pool's network thread until released (at the latest after a
// minute), so that work for it queues up.
class RelayHeldThread {
 public:
  explicit RelayHeldThread(ConnectionPool& pool) {
    // The flags outlive this object: the thread reads them after Release.
    std::shared_ptr<Flags> flags = flags_;
    pool.RunInNetworkThread([flags] {
      flags->held.store(true);
      WaitFor([flags] { return flags->released.load(); }, std::chrono::seconds(60));
    });
    WaitFor([flags] { return flags->held.load(); });
  }
  ~RelayHeldThread() { Release(); }
  void Release() { flags_->released.store(true); }

 private:
  struct Flags {
    std::atomic<bool> held{false};
    std::atomic<bool> released{false};
  };
  std::shared_ptr<Flags> flags_ = std::make_shared<Flags>();
};

// The orders that threads make of an offer's answers, forced by holding one
// link's thread while the other runs: the winner on another thread than the
// requester accepts and sends on, or goes, before the requester's thread
// adopts it; two targets accept while the requester's thread is held; the
// requester lets go while the target's thread is held on its ACCEPT. The
// requester hears one ACCEPT at most, and only ahead of what the winner
// sent, the loser hears CLOSE, and no offer is left.
TEST_F(RelayServerRawTest, AnOffersAnswersAcrossThreadsInEveryForcedOrder) {
  enum class Row {
    kAcceptDataClose,
    kAcceptThenWinnerGoes,
    kBothAccept,
    kCloseWhileTargetHeld,
    kRequesterGoesWhileAdopting
  };
  const struct {
    const char* name;
    Row row;
  } kCases[] = {
      {"ACCEPT, DATA and CLOSE before the requester's thread adopts the winner",
       Row::kAcceptDataClose},
      {"the winner's link goes before the requester's thread adopts it",
       Row::kAcceptThenWinnerGoes},
      {"both targets accept while the requester's thread is held", Row::kBothAccept},
      {"the requester's CLOSE while the target's thread is held on its ACCEPT",
       Row::kCloseWhileTargetHeld},
      {"the requester's link goes while its thread is held on the winner",
       Row::kRequesterGoesWhileAdopting},
  };
  // Lets the other thread run what was sent to it (its links are read as
  // the bytes arrive): a few of its turns.
  const auto letRun = [](ConnectionPool& pool) {
    for (int turn = 0; turn < 5; ++turn) {
      auto ran = std::make_shared<std::atomic<bool>>(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      pool.RunInNetworkThread([ran] { ran->store(true); });
      ASSERT_TRUE(WaitFor([&] { return ran->load(); }));
    }
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    for (int round = 0; round < 5; ++round) {
      RelayServer::Server::Settings settings = OpenSettings();
      settings.answerMs = 50;
      StartServer(settings);
      RelayRawClient& silent = Client(peerA_);
      RelayRawClient& x = Client(peerA_, true);
      RelayRawClient& y = Client(peerA_, true);
      auto requester = std::make_unique<RelayRawClient>(relay_);
      ASSERT_TRUE(requester->Connected());
      const size_t registered = server_->RegisteredCount();
      requester->Register(peerB_);
      ASSERT_TRUE(WaitFor([&] { return server_->RegisteredCount() == registered + 1; }));
      requester->Send(Relay::kConnect, 1, peerA_);
      RelayRawPacket packet;
      for (RelayRawClient* link : {&silent, &x, &y}) {
        ASSERT_TRUE(link->Read(&packet));
        ASSERT_EQ(packet.type, Relay::kConnect);
      }
      std::vector<uint8_t> heard;
      switch (c.row) {
        case Row::kAcceptDataClose:
        case Row::kAcceptThenWinnerGoes:
        case Row::kBothAccept: {
          RelayHeldThread held(pool_);
          x.Send(Relay::kAccept, 1, peerB_);
          if (c.row == Row::kBothAccept) y.Send(Relay::kAccept, 1, peerB_);
          if (c.row == Row::kAcceptDataClose) {
            x.Send(Relay::kData, 1, peerB_, 9, 0x39);
            x.Send(Relay::kClose, 1, peerB_);
          }
          if (c.row == Row::kAcceptThenWinnerGoes) x.Disconnect();
          letRun(otherPool_);
          held.Release();
          break;
        }
        case Row::kCloseWhileTargetHeld: {
          RelayHeldThread held(otherPool_);
          x.Send(Relay::kAccept, 1, peerB_);
          requester->Send(Relay::kClose, 1, peerA_);
          letRun(pool_);
          held.Release();
          break;
        }
        case Row::kRequesterGoesWhileAdopting: {
          RelayHeldThread held(pool_);
          x.Send(Relay::kAccept, 1, peerB_);
          requester->Disconnect();
          letRun(otherPool_);
          held.Release();
          break;
        }
      }
      if (c.row != Row::kRequesterGoesWhileAdopting) {
        while (requester->Read(&packet, std::chrono::milliseconds(300)))
          heard.push_back(packet.type);
        // The requester lets go; the winner hears it.
        requester->Send(Relay::kClose, 1, peerA_);
      }
      std::vector<uint8_t> expected;
      if (c.row == Row::kAcceptDataClose) {
        expected = {Relay::kAccept, Relay::kData, Relay::kClose};
      } else if (c.row == Row::kAcceptThenWinnerGoes) {
        expected = {Relay::kAccept, Relay::kClose};
      } else if (c.row == Row::kBothAccept) {
        expected = {Relay::kAccept};
      }
      EXPECT_EQ(heard, expected) << round;
      // Every other link heard its offer withdrawn once; nothing else.
      ASSERT_TRUE(silent.Read(&packet)) << round;
      EXPECT_EQ(packet.type, Relay::kClose) << round;
      EXPECT_TRUE(silent.Quiet(std::chrono::milliseconds(50))) << round;
      ASSERT_TRUE(y.Read(&packet)) << round;
      EXPECT_EQ(packet.type, Relay::kClose) << round;
      if (c.row != Row::kAcceptThenWinnerGoes) {
        // The winner, or the withdrawn X, hears one CLOSE (none after its own).
        size_t closes = 0;
        while (x.Read(&packet, std::chrono::milliseconds(200))) {
          EXPECT_NE(packet.type, Relay::kAccept) << round;
          closes += packet.type == Relay::kClose;
        }
        EXPECT_EQ(closes, c.row == Row::kAcceptDataClose ? 0u : 1u) << round;
      }
      EXPECT_TRUE(WaitFor([&] {
        return server_->OpenOffers() == 0 && server_->OfferPlaces() == 0;
      })) << round;
      requester.reset();
      StopServer();
    }
  }
}

TEST_F(RelayServerRawTest, CrossThreadPacketsQueuedBeforeTheOtherThreadRunsArriveInOrder) {
  StartServer(OpenSettings());
  RelayRawClient& a = Client(peerA_);
  RelayRawClient& b = Client(peerB_, true);
  RelayRawPacket packet;
  Join(a, peerA_, b, peerB_, 7, true);
  RelayHeldThread held(otherPool_);
  std::vector<uint8_t> burst;
  for (uint32_t i = 0; i < 2000; ++i) {
    std::vector<uint8_t> data = RelayRawClient::Packet(Relay::kData, 7, peerB_, 4);
    std::memcpy(data.data() + 30, &i, sizeof(i));
    burst.insert(burst.end(), data.begin(), data.end());
  }
  const std::vector<uint8_t> close = RelayRawClient::Packet(Relay::kClose, 7, peerB_);
  burst.insert(burst.end(), close.begin(), close.end());
  a.SendBytes(burst);
  // Every packet waits in B's queue once A's CLOSE has moved the joint into
  // A's closing set: 1,024 entries in the ring, the rest in the overflow
  // (each header and each payload piece is an entry; a packet that TCP cut
  // in two is forwarded as two).
  size_t ring = 0;
  size_t overflow = 0;
  ASSERT_TRUE(WaitFor([&] {
    bool queued = false;
    pool_.WaitThreadTask([&] {
      std::shared_ptr<RelayServer::IncomingConnection> link = server_->FindRegistered(peerA_);
      if (link == nullptr || link->Joints(true).size() != 1) return;
      auto* joint = dynamic_cast<RelayServer::CrossThreadSocket*>(link->Joints(true).front().get());
      ring = joint->RingCount(false);
      overflow = joint->OverflowCount(false);
      queued = true;
    });
    return queued;
  }));
  EXPECT_EQ(ring, 1024u);
  EXPECT_GE(ring + overflow, 4001u);
  held.Release();
  std::vector<uint8_t> stream;
  while (stream.size() < 2000 * 4) {
    ASSERT_TRUE(b.Read(&packet)) << stream.size();
    ASSERT_EQ(packet.type, Relay::kData);
    stream.insert(stream.end(), packet.payload.begin(), packet.payload.end());
  }
  ASSERT_EQ(stream.size(), 2000u * 4);
  for (uint32_t i = 0; i < 2000; ++i) {
    uint32_t index = 0;
    std::memcpy(&index, stream.data() + 4 * i, sizeof(index));
    ASSERT_EQ(index, i);
  }
  ASSERT_TRUE(b.Read(&packet));
  EXPECT_EQ(packet.type, Relay::kClose);
  EXPECT_EQ(packet.peer, peerA_);
  EXPECT_EQ(packet.id, 7u);
  // A let go of the joint once B had dropped it.
  ASSERT_TRUE(WaitFor([&] {
    size_t closing = 1;
    pool_.WaitThreadTask([&] {
      std::shared_ptr<RelayServer::IncomingConnection> link = server_->FindRegistered(peerA_);
      closing = link != nullptr ? link->ClosingCount() : 1;
    });
    return closing == 0;
  }));
}

TEST_F(RelayServerRawTest, AJointMadeWhileItsTargetFailsIsClosedForTheRequester) {
  StartServer(OpenSettings());
  RelayRawClient& a = Client(peerA_);
  RelayRawClient& b = Client(peerB_, true);
  {
    RelayHeldThread held(otherPool_);
    b.Disconnect();
    a.Send(Relay::kConnect, 9, peerB_);
    RelayRawPacket packet;
    EXPECT_TRUE(a.Quiet()) << "nothing before B's thread runs";
    held.Release();
    ASSERT_TRUE(a.Read(&packet));
    EXPECT_EQ(packet.type, Relay::kClose);
    EXPECT_EQ(packet.peer, peerB_);
    EXPECT_EQ(packet.id, 9u);
  }
  ASSERT_TRUE(WaitFor([&] { return server_->RegisteredCount() == 1; }));
}

}  // namespace

namespace {

// The registry's entry for a relay over TCP as GetStatus reports it:
// "<msg>|<error>|<t>".
std::string RelayRegistryStatus(const Relay::Connections& registry, const ConfigAddress& relay) {
  BencEntity status(BENC_DICT);
  registry.GetStatus(status.AsDict());
  BencEntity* entry = status.AsDict().Find(relay.ToString() + ":" + std::to_string(relay.Port()));
  if (entry == nullptr) return "none";
  BencEntity* tcp = entry->AsDict().Find("TCP");
  if (tcp == nullptr) return "no TCP";
  return tcp->AsDict().GetString("msg") + "|" + tcp->AsDict().GetString("error") + "|" +
         std::to_string(tcp->AsDict().GetInt64("t", -1));
}

TEST_F(RelayServerTest, TheRegistrySharesOneLinkPerRelayAndReportsItsState) {
  LogCapture log(kRelayServerLogMask);
  StartServer({.timeout = 30, .allowWanTunnels = true, .localAddresses = {}});
  RelayTestClient a(peerA_, core_);
  TcpTestTop* first = nullptr;
  TcpTestTop* second = nullptr;
  {
    // The link cannot connect before the clients' thread runs.
    RelayHeldThread held(clientPool_);
    first = a.Open(relays_[0], peerB_);
    EXPECT_EQ(RelayRegistryStatus(a, relays_[0]), "connecting||1000");
    second = a.Open(relays_[0], TunnelTestPeer(0x2C));
  }
  EXPECT_EQ(log.CountContaining("Relay: created relay["), 1u);
  std::shared_ptr<Relay::Connection> link = a.FindLink(relays_[0], TRANSPORT::TCP);
  ASSERT_NE(link, nullptr);
  ASSERT_TRUE(WaitCore([&] { return server_->PendingCount() == 2; }));
  EXPECT_EQ(RelayRegistryStatus(a, relays_[0]), "connected||1000");
  link.reset();

  // The relay ends the link: the entry keeps the error, and the next
  // Connect makes a new link.
  CoUtil::Scheduler scheduler;
  auto stop = server_->Stop(scheduler);
  ASSERT_TRUE(WaitCore([&] {
    // A finished task is never resumed again.
    if (!stop.IsDone()) stop.ResumeInnermost();
    return RelayRegistryStatus(a, relays_[0]).rfind("disconnected|SE_", 0) == 0;
  }));
  EXPECT_TRUE(log.Contains("Relay: Connection to the relay[" + relays_[0].HostString() +
                           "] has been lost (SE_"));
  EXPECT_TRUE(first->Reached(DataPipe::kError));
  EXPECT_TRUE(second->Reached(DataPipe::kError));
  TcpTestTop* third = a.Open(relays_[0], peerB_);
  EXPECT_EQ(log.CountContaining("Relay: created relay["), 2u);
  ASSERT_TRUE(WaitCore([&] { return RelayRegistryStatus(a, relays_[0]) == "connected||1000"; }));
  a.CloseAll();
  EXPECT_EQ(RelayRegistryStatus(a, relays_[0]),
            "disconnected|" + DataPipeError(SE_NET_RESTART).ToString() + "|1000");
  EXPECT_EQ(a.FindLink(relays_[0], TRANSPORT::TCP), nullptr);
  ReleaseAll({first, second, third}, {&a});
  for (TcpListenSocketPipe* listener : listeners_) listener->DeletePipePtr();
  listeners_.clear();
  EXPECT_TRUE(WaitFor(
      [&] { return serverPools_[0].PipeCount() == 0 && serverPools_[1].PipeCount() == 0; }));
  server_.reset();
}

}  // namespace

namespace {

// Relay links on a hand-driven pool: each is a wire end of a chosen
// transport and remote address, accepted by the server as its accept paths
// would, so that any mix of transports and places can register one PeerID.
class RelayServerRankTest : public ::testing::Test {
 protected:
  struct Link {
    TRANSPORT transport;
    const char* remote;
  };
  ~RelayServerRankTest() override {
    for (WireEnd* wire : wires_) {
      network_.Pool().RunInNetworkThread(
          [wire] { wire->DataPipeRaiseError(DataPipeError(SE_CONNECTION_EOF)); });
    }
    network_.Settle();
    EXPECT_TRUE(WaitFor([&] {
      network_.Settle();
      return server_ == nullptr || server_->LiveConnections() == 0;
    }));
    server_.reset();
  }
  // Every link fails, then the server goes.
  void StopServer() {
    for (WireEnd* wire : wires_) {
      network_.Pool().RunInNetworkThread(
          [wire] { wire->DataPipeRaiseError(DataPipeError(SE_CONNECTION_EOF)); });
    }
    wires_.clear();
    EXPECT_TRUE(WaitFor([&] {
      network_.Settle();
      return server_->LiveConnections() == 0;
    }));
    server_.reset();
  }
  void StartServer(const RelayServer::Server::Settings& settings) {
    network_.Pool().Resume();
    server_ = std::make_unique<RelayServer::Server>(settings, &network_.Pool());
  }
  void StartServer(bool preferUtp2Lan, size_t maxPending = 65536) {
    network_.Pool().Resume();
    server_ = std::make_unique<RelayServer::Server>(
        RelayServer::Server::Settings{.timeout = 30,
                                      .preferUtp2Lan = preferUtp2Lan,
                                      .allowWanTunnels = true,
                                      .localAddresses = {},
                                      .maxPending = maxPending},
        &network_.Pool());
  }
  // A registered link of peer.
  WireEnd* Register(const Link& link, const PeerID& peer) {
    auto* wire = new WireEnd(&network_.Pool(), true, link.transport, SockAddr::Parse(link.remote));
    wires_.push_back(wire);
    const size_t before = server_->RegisteredCount();
    network_.Pool().RunInNetworkThread([this, wire] {
      wire->Connect();
      server_->OnRelayConnectionAccepted(wire);
    });
    network_.Settle();
    // A link waits for its owner until its REGISTER: then the relay took it.
    EXPECT_FALSE(wire->taken);
    Feed(wire, RelayRawClient::Packet(Relay::kRegister, 0xFFFFFFFF, peer));
    EXPECT_EQ(server_->RegisteredCount(), before + 1);
    EXPECT_TRUE(wire->taken);
    return wire;
  }
  void Feed(WireEnd* wire, const std::vector<uint8_t>& bytes) {
    network_.Pool().RunInNetworkThread([wire, bytes] { wire->Feed(bytes); });
    network_.Settle();
  }

  HandDrivenNetwork network_;
  std::unique_ptr<RelayServer::Server> server_;
  std::vector<WireEnd*> wires_;
};

// Of the links one PeerID registered, a CONNECT goes to the earliest
// registered, whatever the transports and ranks of the others: anyone can
// register any id over a transport of its choice.
TEST_F(RelayServerRankTest, AConnectGoesToTheEarliestRegisteredLinkWhateverItsTransport) {
  const char* kLan = "192.168.1.20:4000";
  const char* kLan2 = "192.168.1.21:4000";
  const char* kWan = "203.0.113.9:4000";
  const struct {
    const char* name;
    std::vector<Link> target;
    Link requester;
    bool preferUtp2Lan;
    size_t chosen;  // index into target, in the order of registration
  } kCases[] = {
      {"uTP3 requester, a later uTP3 link",
       {{TRANSPORT::TCP, kLan}, {TRANSPORT::uTP3, kWan}},
       {TRANSPORT::uTP3, kWan},
       false,
       0},
      {"uTP3 requester, the uTP3 link first",
       {{TRANSPORT::uTP3, kLan}, {TRANSPORT::TCP, kLan}},
       {TRANSPORT::uTP3, kLan2},
       false,
       0},
      {"TCP requester, a later TCP link",
       {{TRANSPORT::uTP3, kLan}, {TRANSPORT::TCP, kLan}},
       {TRANSPORT::TCP, kLan2},
       false,
       0},
      {"uTP3 requester, a later local TCP link ranked above local uTP2",
       {{TRANSPORT::uTP2, kLan}, {TRANSPORT::TCP, kLan}},
       {TRANSPORT::uTP3, kWan},
       false,
       0},
      {"with prefer_utp2_lan, a later local uTP2 link ranked above local TCP",
       {{TRANSPORT::TCP, kLan}, {TRANSPORT::uTP2, kLan}},
       {TRANSPORT::uTP3, kWan},
       true,
       0},
      {"TCP requester, a later outside uTP2 link ranked above outside uTP",
       {{TRANSPORT::uTP, kWan}, {TRANSPORT::uTP2, kWan}},
       {TRANSPORT::TCP, kWan},
       false,
       0},
      {"uTP3 requester, a later local uTP link ranked above outside TCP",
       {{TRANSPORT::TCP, kWan}, {TRANSPORT::uTP, kLan}},
       {TRANSPORT::uTP3, kWan},
       false,
       0},
      {"equal ranks, a later registrant",
       {{TRANSPORT::TCP, kLan}, {TRANSPORT::TCP, kLan2}},
       {TRANSPORT::uTP3, kWan},
       false,
       0},
  };
  const PeerID target = TunnelTestPeer(0x2B);
  const PeerID requester = TunnelTestPeer(0x2A);
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    StartServer(c.preferUtp2Lan);
    std::vector<WireEnd*> links;
    for (const Link& link : c.target) links.push_back(Register(link, target));
    WireEnd* from = Register(c.requester, requester);
    for (WireEnd* link : links) link->TakeSent();
    Feed(from, RelayRawClient::Packet(Relay::kConnect, 9, target));
    for (size_t i = 0; i < links.size(); ++i) {
      const std::vector<uint8_t> sent = links[i]->TakeSent();
      if (i != c.chosen) {
        EXPECT_TRUE(sent.empty()) << "link " << i;
        continue;
      }
      EXPECT_EQ(sent, RelayRawClient::Packet(Relay::kConnect, 9, requester)) << "link " << i;
    }
    EXPECT_TRUE(from->TakeSent().empty()) << "the requester waits for the target's answer";
    // Every link goes before the next case's server.
    StopServer();
  }
}

// The bounds of the pending requests on hand-driven links.
class RelayServerBoundsTest : public RelayServerRankTest {
 protected:
  // An agent id of its own for every (kind, number).
  static PeerID Numbered(uint8_t kind, uint32_t number) {
    uint8_t bytes[PeerID::kSize] = {PeerID::kKindAgent, kind};
    for (int i = 0; i < 4; ++i) bytes[16 + i] = static_cast<uint8_t>(number >> (24 - 8 * i));
    return PeerID::FromBytes(bytes, sizeof bytes);
  }
  static std::vector<uint8_t> Connects(uint32_t firstId, size_t count,
                                       const std::function<PeerID(size_t)>& target) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < count; ++i) {
      const std::vector<uint8_t> packet =
          RelayRawClient::Packet(Relay::kConnect, firstId + static_cast<uint32_t>(i), target(i));
      bytes.insert(bytes.end(), packet.begin(), packet.end());
    }
    return bytes;
  }
  // What one more CONNECT to a PeerID nobody registered, and then that
  // PeerID's REGISTER, cost in pending requests visited; the target gets
  // the CONNECT once registered.
  std::pair<uint64_t, uint64_t> ConnectThenRegister(uint32_t number) {
    const Link wan{TRANSPORT::TCP, "203.0.113.9:4000"};
    const PeerID requester = Numbered(0xA0, number);
    const PeerID target = Numbered(0xB0, number);
    WireEnd* from = Register(wan, requester);
    const uint64_t before = server_->PendingSteps();
    Feed(from, RelayRawClient::Packet(Relay::kConnect, 7, target));
    const uint64_t connect = server_->PendingSteps() - before;
    WireEnd* to = Register(wan, target);
    const uint64_t registered = server_->PendingSteps() - before - connect;
    EXPECT_EQ(to->TakeSent(), RelayRawClient::Packet(Relay::kConnect, 7, requester));
    return {connect, registered};
  }
};

// 300 links, each with 1,024 CONNECTs waiting for PeerIDs that never
// register: one more CONNECT and a REGISTER visit no more waiting requests
// than on an empty server, and a link's cancel and removal only its own.
// Once the server's bound is reached a CONNECT is answered with CLOSE, as a
// link's 1,025th is.
TEST_F(RelayServerBoundsTest, AThousandConnectsOnEachOfThreeHundredLinksCostNothingToOthers) {
  constexpr size_t kLinks = 300;
  constexpr size_t kPerLink = RelayServer::Server::kMaxRequestsPerLink;
  StartServer(false, kLinks * kPerLink + 1);
  const auto empty = ConnectThenRegister(0);
  EXPECT_EQ(empty, (std::pair<uint64_t, uint64_t>{1, 1}));

  // Fifteen links an address: each address keeps within its share.
  std::vector<WireEnd*> full;
  for (uint32_t link = 0; link < kLinks; ++link) {
    const std::string address = "198.51.100." + std::to_string(1 + link / 15) + ":4000";
    const Link wan{TRANSPORT::TCP, address.c_str()};
    full.push_back(Register(wan, Numbered(0xC0, link)));
    // Sixteen PeerIDs of nobody's per link.
    Feed(full.back(), Connects(1, kPerLink, [link](size_t i) {
           return Numbered(0xD0, link * 16 + static_cast<uint32_t>(i % 16));
         }));
  }
  ASSERT_EQ(server_->PendingCount(), kLinks * kPerLink);
  EXPECT_EQ(ConnectThenRegister(1), empty) << "with 307,200 requests waiting";

  // A full link's next CONNECT is refused. Past the server's bound, which
  // one more request reaches, a newcomer's request waits and the address
  // holding the most (the first of twenty equal ones) gives way with its
  // oldest: full[0]'s first is answered CLOSE.
  const Relay::ConnectionID nobody{Numbered(0xE0, 0), 5000};
  full[0]->TakeSent();
  Feed(full[0], RelayRawClient::Packet(Relay::kConnect, nobody.id, nobody.peer));
  EXPECT_EQ(full[0]->TakeSent(), RelayRawClient::Packet(Relay::kClose, nobody.id, nobody.peer));
  WireEnd* late = Register({TRANSPORT::TCP, "198.51.100.99:4000"}, Numbered(0xC0, 9999));
  Feed(late, RelayRawClient::Packet(Relay::kConnect, 1, nobody.peer));
  EXPECT_TRUE(late->TakeSent().empty()) << "the bound's last place";
  Feed(late, RelayRawClient::Packet(Relay::kConnect, 2, nobody.peer));
  network_.Settle();
  EXPECT_TRUE(late->TakeSent().empty()) << "a full table makes room for a newcomer";
  EXPECT_EQ(full[0]->TakeSent(), RelayRawClient::Packet(Relay::kClose, 1, Numbered(0xD0, 0)));
  EXPECT_EQ(server_->PendingCount(), kLinks * kPerLink + 1);

  // A cancel visits its request, a link's removal its own requests.
  uint64_t before = server_->PendingSteps();
  Feed(full[1], RelayRawClient::Packet(Relay::kClose, 1, Numbered(0xD0, 16)));
  EXPECT_EQ(server_->PendingSteps() - before, 1u);
  before = server_->PendingSteps();
  network_.Pool().RunInNetworkThread(
      [wire = full[2]] { wire->DataPipeRaiseError(DataPipeError(SE_CONNECTION_EOF)); });
  network_.Settle();
  // Gone with its link.
  wires_.erase(std::find(wires_.begin(), wires_.end(), full[2]));
  EXPECT_EQ(server_->PendingSteps() - before, kPerLink);
  EXPECT_EQ(server_->PendingCount(), kLinks * kPerLink + 1 - 1 - kPerLink);
}

// One address's links fill what they may of the server's pending requests
// (300 links of 1,024 CONNECTs each to PeerIDs that never register, the
// server's bound at its default): a CONNECT from another address sent just
// before its target registers waits and reaches the target, as two agents
// joining at once need.
TEST_F(RelayServerBoundsTest, OneAddressTakesOnlyItsShareOfThePendingRequests) {
  constexpr size_t kLinks = 300;
  constexpr size_t kPerLink = RelayServer::Server::kMaxRequestsPerLink;
  StartServer(false);
  const Link flooder{TRANSPORT::TCP, "198.51.100.7:4000"};
  LogCapture log(kRelayServerLogMask);
  const auto start = std::chrono::steady_clock::now();
  for (uint32_t link = 0; link < kLinks; ++link) {
    Feed(Register(flooder, Numbered(0xC0, link)), Connects(1, kPerLink, [link](size_t i) {
           return Numbered(0xD0, static_cast<uint32_t>(link * kPerLink + i));
         }));
  }
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start)
          .count();
  EXPECT_EQ(server_->PendingCount(), 65536 / RelayServer::PendingConnects::kSourceShare);
  // The refused and the waiting requests are counted, a line a second each.
  for (const char* line : {"RelayServer: rejected ", " wait for their target"}) {
    EXPECT_GE(log.CountContaining(line), 1u) << line;
    EXPECT_LE(log.CountContaining(line), static_cast<size_t>(seconds) + 1) << line;
  }
  EXPECT_EQ(log.CountContaining(" connecting to "), 0u);

  const Link other{TRANSPORT::TCP, "203.0.113.9:4000"};
  const PeerID requester = Numbered(0xA0, 1);
  const PeerID target = Numbered(0xB0, 1);
  WireEnd* from = Register(other, requester);
  Feed(from, RelayRawClient::Packet(Relay::kConnect, 7, target));
  EXPECT_TRUE(from->TakeSent().empty()) << "the request was refused";
  WireEnd* to = Register(other, target);
  EXPECT_EQ(to->TakeSent(), RelayRawClient::Packet(Relay::kConnect, 7, requester));
}

}  // namespace

namespace {

// The CONNECTs and CLOSEs among what a hand-driven link was sent.
std::pair<size_t, size_t> CountControls(const std::vector<uint8_t>& sent) {
  std::pair<size_t, size_t> counts;
  for (size_t at = 0; at + Relay::PacketHeader::kSize <= sent.size();) {
    const Relay::PacketHeader header = Relay::PacketHeader::Read(sent.data() + at);
    counts.first += header.type == Relay::kConnect;
    counts.second += header.type == Relay::kClose;
    at += std::max<size_t>(header.length, Relay::PacketHeader::kSize);
  }
  return counts;
}

// Hundreds of requesting links, each with CONNECTs to a PeerID a crowd of
// silent links registered, every answer time a wave: the offers beyond each
// CONNECT's first stay within the server's bound, those of one link within
// its own, and the requesters' CLOSE or failure withdraws each offer.
TEST_F(RelayServerBoundsTest, OffersToACrowdedPeerIdStayWithinTheirBounds) {
  const PeerID target = Numbered(0xB0, 1);
  {
    SCOPED_TRACE("300 requesters of 4 CONNECTs, the server's bound 600");
    constexpr size_t kMaxOffers = 600;
    StartServer({.timeout = 30, .allowWanTunnels = true, .answerMs = 0, .maxOffers = kMaxOffers});
    std::vector<WireEnd*> crowd;
    for (uint32_t i = 0; i < 200; ++i) {
      const std::string address = "198.51.100." + std::to_string(1 + i / 50) + ":4000";
      crowd.push_back(Register({TRANSPORT::TCP, address.c_str()}, target));
    }
    std::vector<WireEnd*> requesters;
    for (uint32_t i = 0; i < 300; ++i) {
      const std::string address = "203.0.113." + std::to_string(1 + i / 50) + ":4000";
      requesters.push_back(Register({TRANSPORT::TCP, address.c_str()}, Numbered(0xA0, i)));
      Feed(requesters.back(), Connects(1, 4, [&](size_t) { return target; }));
    }
    size_t connects = 0;
    size_t most = 0;
    for (int64_t wave = 1; wave <= 8; ++wave) {
      network_.SetSecond(network_.Second() + 1);
      most = std::max(most, server_->OpenOffers());
      EXPECT_LE(server_->OpenOffers(), kMaxOffers) << wave;
    }
    // Addresses holding fewer took places of those holding the most, whose
    // offers were withdrawn.
    size_t closes = 0;
    for (WireEnd* wire : crowd) {
      const auto counts = CountControls(wire->TakeSent());
      connects += counts.first;
      closes += counts.second;
    }
    EXPECT_EQ(most, kMaxOffers) << "the waves grew to the bound";
    EXPECT_EQ(connects - closes, 300 * 4 + kMaxOffers);
    // Half give up, half fail: every offer is withdrawn.
    for (size_t i = 0; i < requesters.size(); ++i) {
      if (i % 2 == 0) {
        for (uint32_t id = 1; id <= 4; ++id)
          Feed(requesters[i], RelayRawClient::Packet(Relay::kClose, id, target));
      } else {
        network_.Pool().RunInNetworkThread(
            [wire = requesters[i]] { wire->DataPipeRaiseError(DataPipeError(SE_CONNECTION_EOF)); });
      }
    }
    network_.Settle();
    for (WireEnd* wire : crowd) closes += CountControls(wire->TakeSent()).second;
    EXPECT_EQ(closes, connects);
    EXPECT_EQ(server_->OpenOffers(), 0u);
    for (size_t i = 1; i < requesters.size(); i += 2)
      wires_.erase(std::find(wires_.begin(), wires_.end(), requesters[i]));
    StopServer();
  }
  {
    SCOPED_TRACE("one requester of 8 CONNECTs, 1,100 registrants");
    StartServer({.timeout = 30, .allowWanTunnels = true, .answerMs = 0, .maxOffers = 100000});
    std::vector<WireEnd*> crowd;
    for (uint32_t i = 0; i < 1100; ++i) {
      const std::string address = "198.51.100." + std::to_string(1 + i / 50) + ":4000";
      crowd.push_back(Register({TRANSPORT::TCP, address.c_str()}, target));
    }
    WireEnd* requester = Register({TRANSPORT::TCP, "203.0.113.1:4000"}, Numbered(0xA0, 0));
    Feed(requester, Connects(1, 8, [&](size_t) { return target; }));
    for (int64_t wave = 1; wave <= 12; ++wave) network_.SetSecond(network_.Second() + 1);
    size_t connects = 0;
    for (WireEnd* wire : crowd) connects += CountControls(wire->TakeSent()).first;
    EXPECT_EQ(connects, RelayServer::Server::kMaxRequestsPerLink);
    EXPECT_EQ(server_->OpenOffers(), RelayServer::Server::kMaxRequestsPerLink - 8);
    // Its next CONNECT finds no room.
    Feed(requester, RelayRawClient::Packet(Relay::kConnect, 9, target));
    EXPECT_EQ(requester->TakeSent(), RelayRawClient::Packet(Relay::kClose, 9, target));
  }
}

// CONNECTs offered to a silent registrant wait for its answer, each holding
// a joint: the requesters of one address keep at most their share of the
// bound of waiting ones, a CONNECT past it answered with CLOSE; once all
// addresses together hold the bound, a newcomer's CONNECT takes the place of
// the oldest of an address holding the most, whose client hears CLOSE. A
// given-up or failed CONNECT gives its place back, and a real pair joins.
TEST_F(RelayServerBoundsTest, ConnectsWaitingForARegisteredTargetAreBoundedPerAddressAndInAll) {
  constexpr size_t kBound = 64;
  constexpr size_t kShare = kBound / RelayServer::PendingConnects::kSourceShare;
  StartServer({.timeout = 30, .allowWanTunnels = true, .maxPending = kBound});
  const PeerID target = Numbered(0xB0, 1);
  WireEnd* silent = Register({TRANSPORT::TCP, "198.51.100.1:4000"}, target);
  uint32_t number = 0;
  const auto link = [&](uint32_t address) {
    const std::string at = "203.0.113." + std::to_string(address) + ":4000";
    return Register({TRANSPORT::TCP, at.c_str()}, Numbered(0xA0, number++));
  };
  const auto toTarget = [&](size_t) { return target; };
  // Two links of one address, each with a link's most: the address's share,
  // all of it the first link's.
  WireEnd* first = link(1);
  WireEnd* second = link(1);
  for (WireEnd* wire : {first, second})
    Feed(wire, Connects(1, RelayServer::Server::kMaxRequestsPerLink, toTarget));
  EXPECT_EQ(CountControls(silent->TakeSent()).first, kShare);
  EXPECT_EQ(CountControls(first->TakeSent()).second + CountControls(second->TakeSent()).second,
            2 * RelayServer::Server::kMaxRequestsPerLink - kShare);
  // Every other address its share, up to the bound.
  for (uint32_t address = 2; address <= RelayServer::PendingConnects::kSourceShare; ++address)
    Feed(link(address), Connects(1, kShare, toTarget));
  EXPECT_EQ(CountControls(silent->TakeSent()).first, kBound - kShare);
  EXPECT_EQ(server_->WaitingCount(), kBound);
  // A newcomer's CONNECT is offered; the oldest waiting one gives way.
  WireEnd* late = link(200);
  Feed(late, RelayRawClient::Packet(Relay::kConnect, 1, target));
  network_.Settle();
  EXPECT_EQ(CountControls(silent->TakeSent()), (std::pair<size_t, size_t>{1, 1}));
  EXPECT_EQ(first->TakeSent(), RelayRawClient::Packet(Relay::kClose, 1, target));
  EXPECT_EQ(server_->WaitingCount(), kBound);
  // A given-up CONNECT and a failed link give their places back.
  Feed(first, RelayRawClient::Packet(Relay::kClose, 2, target));
  EXPECT_EQ(server_->WaitingCount(), kBound - 1);
  network_.Pool().RunInNetworkThread(
      [first] { first->DataPipeRaiseError(DataPipeError(SE_CONNECTION_EOF)); });
  network_.Settle();
  wires_.erase(std::find(wires_.begin(), wires_.end(), first));
  EXPECT_EQ(server_->WaitingCount(), kBound - kShare + 1);
  // A real pair joins: the target's ACCEPT takes the CONNECT, whose place
  // goes.
  const PeerID requester = Numbered(0xA0, number - 1);
  const PeerID agent = Numbered(0xB0, 2);
  WireEnd* to = Register({TRANSPORT::TCP, "198.51.100.2:4000"}, agent);
  Feed(late, RelayRawClient::Packet(Relay::kConnect, 2, agent));
  EXPECT_EQ(to->TakeSent(), RelayRawClient::Packet(Relay::kConnect, 2, requester));
  EXPECT_EQ(server_->WaitingCount(), kBound - kShare + 2);
  Feed(to, RelayRawClient::Packet(Relay::kAccept, 2, requester));
  network_.Settle();
  EXPECT_EQ(late->TakeSent(), RelayRawClient::Packet(Relay::kAccept, 2, agent));
  EXPECT_EQ(server_->WaitingCount(), kBound - kShare + 1);
  StopServer();
}

// A requester that gives up on each CONNECT before the relay's answer time
// passes (as the agent's client does after its own wait, and tries again)
// is offered the next silent registrant each time, and past 300 of them the
// agent: no failure of a link that is still there is forgotten.
TEST_F(RelayServerBoundsTest, ARequesterWalksPastHundredsOfSilentRegistrantsOneGiveUpEach) {
  constexpr uint32_t kCrowd = 300;
  const PeerID target = Numbered(0xB0, 1);
  const PeerID requesterPeer = Numbered(0xA0, 0);
  StartServer({.timeout = 30, .allowWanTunnels = true, .answerMs = 3600000});
  std::vector<WireEnd*> crowd;
  for (uint32_t i = 0; i < kCrowd; ++i) {
    const std::string address = "198.51.100." + std::to_string(1 + i / 50) + ":4000";
    crowd.push_back(Register({TRANSPORT::TCP, address.c_str()}, target));
  }
  WireEnd* agent = Register({TRANSPORT::TCP, "192.0.2.1:4000"}, target);
  WireEnd* requester = Register({TRANSPORT::TCP, "203.0.113.1:4000"}, requesterPeer);
  for (uint32_t id = 1; id <= kCrowd; ++id) {
    Feed(requester, RelayRawClient::Packet(Relay::kConnect, id, target));
    ASSERT_EQ(crowd[id - 1]->TakeSent(), RelayRawClient::Packet(Relay::kConnect, id, requesterPeer))
        << id;
    Feed(requester, RelayRawClient::Packet(Relay::kClose, id, target));
    ASSERT_EQ(crowd[id - 1]->TakeSent(), RelayRawClient::Packet(Relay::kClose, id, requesterPeer))
        << id;
  }
  Feed(requester, RelayRawClient::Packet(Relay::kConnect, kCrowd + 1, target));
  EXPECT_EQ(agent->TakeSent(), RelayRawClient::Packet(Relay::kConnect, kCrowd + 1, requesterPeer));
  for (WireEnd* wire : crowd) EXPECT_TRUE(wire->TakeSent().empty());
}

// The packet types in what a link was sent, in order.
std::vector<uint8_t> SentTypes(const std::vector<uint8_t>& sent) {
  std::vector<uint8_t> types;
  for (size_t at = 0; at + Relay::PacketHeader::kSize <= sent.size();) {
    const Relay::PacketHeader header = Relay::PacketHeader::Read(sent.data() + at);
    types.push_back(header.type);
    at += std::max<size_t>(header.length, Relay::PacketHeader::kSize);
  }
  return types;
}

// A CONNECT offered to a silent link and then to two answering links of its
// target's PeerID, and everything that can come next in the order each row
// forces: the requester hears at most one ACCEPT and never after its CLOSE,
// only the winner gets its DATA, every offered link hears one CLOSE for each
// offer it did not win, and no offer or place is left.
TEST_F(RelayServerBoundsTest, EveryOrderOfAnswersToAnOfferLeavesOneWinnerAndNothingOpen) {
  const PeerID target = Numbered(0xB0, 1);
  const PeerID requesterPeer = Numbered(0xA0, 0);
  struct Links {
    WireEnd* silent;
    WireEnd* x;
    WireEnd* y;
    WireEnd* requester;
  };
  const auto send = [&](WireEnd* wire, uint8_t type, const PeerID& peer) {
    Feed(wire, RelayRawClient::Packet(type, 1, peer, type == Relay::kData ? 5 : 0, 0x55));
  };
  const auto fail = [&](WireEnd* wire) {
    network_.Pool().RunInNetworkThread(
        [wire] { wire->DataPipeRaiseError(DataPipeError(SE_CONNECTION_EOF)); });
    network_.Settle();
    wires_.erase(std::find(wires_.begin(), wires_.end(), wire));
  };
  using Type = std::vector<uint8_t>;
  const Type kClose{Relay::kClose};
  // What each heard after its first CONNECT, once the requester let go
  // (unchecked when unset: a link that failed).
  const struct {
    const char* name;
    std::function<void(const Links&)> order;
    std::optional<Type> requester;
    std::optional<Type> x;
    std::optional<Type> y;
    Type silent;
  } kCases[] = {
      {"the winner accepts twice, then the requester's DATA",
       [&](const Links& l) {
         send(l.x, Relay::kAccept, requesterPeer);
         send(l.x, Relay::kAccept, requesterPeer);
         send(l.requester, Relay::kData, target);
       },
       Type{Relay::kAccept}, Type{Relay::kData, Relay::kClose}, kClose, kClose},
      {"the loser's late ACCEPT, DATA and CLOSE after the winner's ACCEPT",
       [&](const Links& l) {
         send(l.x, Relay::kAccept, requesterPeer);
         send(l.y, Relay::kAccept, requesterPeer);
         send(l.y, Relay::kData, requesterPeer);
         send(l.y, Relay::kClose, requesterPeer);
         send(l.requester, Relay::kData, target);
       },
       Type{Relay::kAccept}, Type{Relay::kData, Relay::kClose}, kClose, kClose},
      {"the requester's CLOSE, then an ACCEPT",
       [&](const Links& l) {
         send(l.requester, Relay::kClose, target);
         send(l.x, Relay::kAccept, requesterPeer);
       },
       Type{}, kClose, kClose, kClose},
      {"the requester's CLOSE and a CONNECT of the same key, then the old offer's ACCEPT",
       [&](const Links& l) {
         send(l.requester, Relay::kClose, target);
         send(l.requester, Relay::kConnect, target);
         send(l.x, Relay::kAccept, requesterPeer);
       },
       Type{}, kClose, kClose, Type{Relay::kClose, Relay::kConnect, Relay::kClose}},
      {"the requester's link fails, then an ACCEPT",
       [&](const Links& l) {
         fail(l.requester);
         send(l.x, Relay::kAccept, requesterPeer);
       },
       std::nullopt, kClose, kClose, kClose},
      {"the first answering link fails, the other accepts",
       [&](const Links& l) {
         fail(l.x);
         send(l.y, Relay::kAccept, requesterPeer);
       },
       Type{Relay::kAccept}, std::nullopt, kClose, kClose},
      {"the requester registers again, then an ACCEPT",
       [&](const Links& l) {
         Feed(l.requester, RelayRawClient::Packet(Relay::kRegister, 0xFFFFFFFF, requesterPeer));
         send(l.y, Relay::kAccept, requesterPeer);
       },
       Type{Relay::kAccept}, kClose, kClose, kClose},
      {"a refusal, then an ACCEPT",
       [&](const Links& l) {
         send(l.x, Relay::kClose, requesterPeer);
         send(l.y, Relay::kAccept, requesterPeer);
       },
       Type{Relay::kAccept}, Type{}, kClose, kClose},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    StartServer({.timeout = 30, .allowWanTunnels = true, .answerMs = 0});
    Links l{};
    l.silent = Register({TRANSPORT::TCP, "198.51.100.1:4000"}, target);
    l.x = Register({TRANSPORT::TCP, "198.51.100.2:4000"}, target);
    l.y = Register({TRANSPORT::TCP, "198.51.100.3:4000"}, target);
    l.requester = Register({TRANSPORT::TCP, "203.0.113.1:4000"}, requesterPeer);
    send(l.requester, Relay::kConnect, target);
    network_.SetSecond(network_.Second() + 1);
    for (WireEnd* wire : {l.silent, l.x, l.y})
      EXPECT_EQ(SentTypes(wire->TakeSent()), Type{Relay::kConnect});
    c.order(l);
    if (c.requester) {
      EXPECT_EQ(SentTypes(l.requester->TakeSent()), *c.requester);
      send(l.requester, Relay::kClose, target);
    }
    if (c.x) {
      EXPECT_EQ(SentTypes(l.x->TakeSent()), *c.x);
    }
    if (c.y) {
      EXPECT_EQ(SentTypes(l.y->TakeSent()), *c.y);
    }
    EXPECT_EQ(SentTypes(l.silent->TakeSent()), c.silent);
    EXPECT_EQ(server_->OpenOffers(), 0u);
    EXPECT_EQ(server_->OfferPlaces(), 0u);
    StopServer();
  }
}

// A CONNECT kept open once every link of its target's PeerID has its offer
// waits for the next registrant: offered in the next answer time after it
// registers, and nothing is offered twice meanwhile.
TEST_F(RelayServerBoundsTest, AnOpenConnectThatOfferedEveryLinkGoesToTheNextRegistrant) {
  const PeerID target = Numbered(0xB0, 1);
  const PeerID requesterPeer = Numbered(0xA0, 0);
  StartServer({.timeout = 30, .allowWanTunnels = true, .answerMs = 0});
  std::vector<WireEnd*> crowd;
  for (uint32_t i = 0; i < 3; ++i) {
    const std::string address = "198.51.100." + std::to_string(1 + i) + ":4000";
    crowd.push_back(Register({TRANSPORT::TCP, address.c_str()}, target));
  }
  WireEnd* requester = Register({TRANSPORT::TCP, "203.0.113.1:4000"}, requesterPeer);
  Feed(requester, RelayRawClient::Packet(Relay::kConnect, 1, target));
  for (int wave = 0; wave < 4; ++wave) network_.SetSecond(network_.Second() + 1);
  for (WireEnd* wire : crowd)
    EXPECT_EQ(wire->TakeSent(), RelayRawClient::Packet(Relay::kConnect, 1, requesterPeer));
  WireEnd* agent = Register({TRANSPORT::TCP, "192.0.2.1:4000"}, target);
  EXPECT_TRUE(agent->TakeSent().empty());
  network_.SetSecond(network_.Second() + 1);
  EXPECT_EQ(agent->TakeSent(), RelayRawClient::Packet(Relay::kConnect, 1, requesterPeer));
  Feed(agent, RelayRawClient::Packet(Relay::kAccept, 1, requesterPeer));
  EXPECT_EQ(requester->TakeSent(), RelayRawClient::Packet(Relay::kAccept, 1, target));
  for (WireEnd* wire : crowd)
    EXPECT_EQ(wire->TakeSent(), RelayRawClient::Packet(Relay::kClose, 1, requesterPeer));
  EXPECT_EQ(server_->OpenOffers(), 0u);
  EXPECT_EQ(server_->OfferPlaces(), 0u);
}

// An attacker's requesters from hundreds of addresses keep the server's
// extra offers full with CONNECTs to their own silent crowd and never give
// up. A requester from another address still gets its waves: the places of
// the addresses holding the most give way to it, their offers are withdrawn
// (a CLOSE each, no failure counted), and its CONNECT reaches an agent
// behind silent registrants of its PeerID. Nothing passes the bound at any
// second, and nothing is left once everyone goes.
TEST_F(RelayServerBoundsTest, AttackersFromHundredsOfAddressesLeaveOthersTheirWaves) {
  constexpr size_t kMaxOffers = 2048;
  constexpr uint32_t kAttackers = 256;
  constexpr uint32_t kSilentAhead = 5;
  const PeerID own = Numbered(0xC0, 1);
  const PeerID target = Numbered(0xB0, 1);
  const PeerID requesterPeer = Numbered(0xA0, 0);
  StartServer({.timeout = 30, .allowWanTunnels = true, .answerMs = 0, .maxOffers = kMaxOffers});
  std::vector<WireEnd*> crowd;
  for (uint32_t i = 0; i < 300; ++i) {
    const std::string address = "198.51.100." + std::to_string(1 + i / 50) + ":4000";
    crowd.push_back(Register({TRANSPORT::TCP, address.c_str()}, own));
  }
  std::vector<WireEnd*> attackers;
  for (uint32_t i = 0; i < kAttackers; ++i) {
    const std::string address =
        "10." + std::to_string(1 + i / 250) + "." + std::to_string(i % 250) + ".1:4000";
    attackers.push_back(Register({TRANSPORT::TCP, address.c_str()}, Numbered(0xA1, i)));
    Feed(attackers.back(), Connects(1, 4, [&](size_t) { return own; }));
  }
  const auto tick = [&] {
    network_.SetSecond(network_.Second() + 1);
    EXPECT_LE(server_->OpenOffers(), kMaxOffers);
    EXPECT_EQ(server_->OfferPlaces(), server_->OpenOffers());
  };
  for (int wave = 0; wave < 4; ++wave) tick();
  ASSERT_EQ(server_->OpenOffers(), kMaxOffers) << "the attackers filled the bound";
  size_t crowdConnects = 0;
  size_t crowdCloses = 0;
  const auto takeCrowd = [&] {
    for (WireEnd* wire : crowd) {
      const auto [connects, closes] = CountControls(wire->TakeSent());
      crowdConnects += connects;
      crowdCloses += closes;
    }
  };
  takeCrowd();

  std::vector<WireEnd*> ahead;
  for (uint32_t i = 0; i < kSilentAhead; ++i) {
    const std::string address = "192.0.2." + std::to_string(10 + i) + ":4000";
    ahead.push_back(Register({TRANSPORT::TCP, address.c_str()}, target));
  }
  WireEnd* agent = Register({TRANSPORT::TCP, "192.0.2.1:4000"}, target);
  WireEnd* requester = Register({TRANSPORT::TCP, "203.0.113.1:4000"}, requesterPeer);
  Feed(requester, RelayRawClient::Packet(Relay::kConnect, 1, target));
  int waves = 0;
  std::vector<uint8_t> offered;
  while (offered.empty() && waves < 8) {
    tick();
    ++waves;
    offered = agent->TakeSent();
  }
  ASSERT_EQ(offered, RelayRawClient::Packet(Relay::kConnect, 1, requesterPeer))
      << "the agent was never offered the CONNECT in " << waves << " answer times";
  std::printf("behind %u silent registrants, with %u addresses holding the offers: %d waves\n",
              kSilentAhead, kAttackers, waves);
  Feed(agent, RelayRawClient::Packet(Relay::kAccept, 1, requesterPeer));
  EXPECT_EQ(requester->TakeSent(), RelayRawClient::Packet(Relay::kAccept, 1, target));
  // The attacker's offers that gave way were withdrawn from its crowd.
  const size_t before = crowdCloses;
  takeCrowd();
  EXPECT_GT(crowdCloses, before);
  EXPECT_LE(server_->OpenOffers(), kMaxOffers);
  // Everyone goes: no offer, place or joint is left.
  for (WireEnd* wire : attackers) {
    network_.Pool().RunInNetworkThread(
        [wire] { wire->DataPipeRaiseError(DataPipeError(SE_CONNECTION_EOF)); });
  }
  network_.Settle();
  for (WireEnd* wire : attackers) wires_.erase(std::find(wires_.begin(), wires_.end(), wire));
  takeCrowd();
  EXPECT_EQ(crowdCloses, crowdConnects) << "each offer to the crowd withdrawn once";
  EXPECT_EQ(server_->OpenOffers(), 0u);
  EXPECT_EQ(server_->OfferPlaces(), 0u);
  StopServer();
}

}  // namespace

// Fresh registrations of a PeerID never go in front of its agent once the
// requester gave up on one CONNECT: whether the agent was slow to answer it,
// or a silent squatter registered before the agent took it and the agent
// registered after that. The squatter's silent links take at most one more
// CONNECT; then every CONNECT joins the agent though a squatter registers
// afresh before each.
TEST_F(RelayServerRawTest, FreshRegistrantsDoNotTakeTheConnectsOfAnAgentThatWasSlowOnce) {
  for (const bool squatterFirst : {false, true}) {
    SCOPED_TRACE(squatterFirst ? "a silent squatter first, the agent after"
                               : "the agent slow once");
    RelayRawPacket packet;
    StartServer(OpenSettings());
    std::vector<RelayRawClient*> squatters;
    if (squatterFirst) squatters.push_back(&Client(peerA_));
    RelayRawClient& b = Client(peerB_);
    RelayRawClient* first = squatterFirst ? squatters[0] : &Client(peerA_);
    b.Send(Relay::kConnect, 5, peerA_);
    ASSERT_TRUE(first->Read(&packet));
    EXPECT_EQ(packet.type, Relay::kConnect);
    // The requester gives up before it was answered.
    b.Send(Relay::kClose, 5, peerA_);
    ASSERT_TRUE(first->ReadType(Relay::kClose, &packet));
    RelayRawClient& agent = squatterFirst ? Client(peerA_) : *first;
    uint32_t id = 6;
    if (squatterFirst) {
      // Its earlier link is offered one more, as the agent's record is as
      // clean as the squatter's was when the agent registered.
      b.Send(Relay::kConnect, id, peerA_);
      ASSERT_TRUE(first->Read(&packet));
      EXPECT_EQ(packet.type, Relay::kConnect);
      b.Send(Relay::kClose, id, peerA_);
      ASSERT_TRUE(first->ReadType(Relay::kClose, &packet));
      ++id;
    }
    Join(b, peerB_, agent, peerA_, id, true);
    for (++id; id < 14; ++id) {
      squatters.push_back(&Client(peerA_));
      Join(b, peerB_, agent, peerA_, id, true);
    }
    for (size_t i = squatterFirst ? 1 : 0; i < squatters.size(); ++i)
      EXPECT_TRUE(squatters[i]->Quiet());
    StopServer();
  }
}

// A requester that reads all it is sent can still have the relay queue
// packets for ever at a registrant of its own that never reads: a CONNECT and
// a CLOSE for each id it opens and gives up, or data on a joint the
// registrant answered blindly. Whatever the kind, once about a bound of what
// the requester's address sent waits untaken the relay reads its links no
// further; a pair of other addresses meets meanwhile, and once the
// registrant reads, the requester is read again and all of it arrives. Each
// packet type of the relay's table is played as a requester towards its
// target, on the registrant's thread and across threads.
TEST_F(RelayServerRawTest, WhatAPartyQueuesAtLinksThatNeverReadStaysWithinItsBound) {
  // The raw requester sends and is sent nothing back, which the relay's
  // idle time-out closes 30 s after it registered; a loaded machine takes
  // longer than that for a round, and the time-out is not what is judged.
  RelayServer::Server::Settings settings = OpenSettings();
  settings.timeout = 600;
  StartServer(settings);
  constexpr uint64_t kFlood = 32 * 1048576;
  constexpr uint32_t kAttacker = 0x7F000002u;
  constexpr uint32_t kRegistrant = 0x7F000005u;
  constexpr uint32_t kPairC = 0x7F000003u;
  constexpr uint32_t kPairD = 0x7F000004u;
  struct Played {
    uint8_t type;
    // How the requester makes the relay queue this type at its target;
    // empty when a requester's packet of it queues nothing at another link.
    const char* flood;
  };
  const std::map<uint8_t, Played> played = {
      {Relay::kRegister, {Relay::kRegister, ""}},
      {Relay::kConnect, {Relay::kConnect, "CONNECT and CLOSE each new id"}},
      // A target's answer, sent to a requester: the target's CONNECT
      // elsewhere would be what reaches the link that never reads.
      {Relay::kAccept, {Relay::kAccept, ""}},
      {Relay::kData, {Relay::kData, "data on a joint accepted blindly"}},
      {Relay::kClose, {Relay::kClose, "CONNECT and CLOSE each new id"}},
  };
  uint32_t round = 0;
  for (const SenderRights::Row& row : SenderRights::kRows) {
    if (row.protocol != SenderRights::Protocol::kRelay) continue;
    auto found = played.find(static_cast<uint8_t>(row.code));
    ASSERT_NE(found, played.end()) << "no flood for " << row.name;
    if (*found->second.flood == 0) continue;
    for (const bool otherThread : {false, true}) {
      SCOPED_TRACE(std::string(row.name) + (otherThread ? " across threads" : " on one thread"));
      ++round;
      // Ids of the round; none ends in 2, which names the console.
      auto peer = [&](uint8_t who) {
        return TunnelTestPeer(static_cast<uint8_t>(((round + 2) << 4) | who));
      };
      const PeerID attackerPeer = peer(1);
      const PeerID silentPeer = peer(3);
      RelayRawClient& a = ClientAt(attackerPeer, kAttacker, false);
      RelayRawClient& s = ClientAt(silentPeer, kRegistrant, otherThread);
      const std::shared_ptr<RelayServer::IncomingConnection> silent =
          server_->FindRegistered(silentPeer);
      ASSERT_NE(silent, nullptr);
      if (row.code == Relay::kData) {
        a.Send(Relay::kConnect, 1, silentPeer);
        // The registrant answers without reading what it was sent.
        ASSERT_TRUE(WaitFor([&] { return silent->SocketCount() != 0; }));
        s.Send(Relay::kAccept, 1, attackerPeer);
        RelayRawPacket packet;
        ASSERT_TRUE(a.ReadType(Relay::kAccept, &packet));
      }
      const std::vector<uint8_t> flood = Flood(row.code == Relay::kData, silentPeer, kFlood);
      // The requester reads all it is sent, all along.
      std::atomic<bool> stop{false};
      std::thread reader([&] {
        while (!stop.load()) a.Discard(std::chrono::milliseconds(50));
      });
      std::atomic<uint64_t> sent{0};
      std::atomic<bool> complete{false};
      // The relay holds the requester until the registrant has taken most
      // of what waits for it, longer than a send's own time-out on a loaded
      // machine.
      std::atomic<bool> giveUp{false};
      std::thread sender([&] { complete.store(SendInPieces(a, flood, &sent, &giveUp)); });
      uint64_t most = 0;
      uint64_t last = 0;
      auto movedAt = std::chrono::steady_clock::now();
      const auto until = movedAt + std::chrono::seconds(60);
      // Until the flood is through or has stood still for two seconds.
      while (!complete.load() && std::chrono::steady_clock::now() < until &&
             std::chrono::steady_clock::now() - movedAt < std::chrono::seconds(2)) {
        most = std::max(most, silent->OutputBacklog());
        if (sent.load() != last) {
          last = sent.load();
          movedAt = std::chrono::steady_clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      most = std::max(most, silent->OutputBacklog());
      // What one read of the requester's socket brings may pass the bound.
      EXPECT_LE(most,
                RelayServer::IncomingConnection::kStopReadingParty + 2 * TcpSocketPipe::kReadSize)
          << "the relay kept reading a requester whose packets wait at a link that never reads";
      EXPECT_FALSE(complete.load());
      RelayRawClient& c = ClientAt(peer(4), kPairC, false);
      RelayRawClient& d = ClientAt(peer(5), kPairD, otherThread);
      Join(c, peer(4), d, peer(5), 9, true);
      // The registrant reads at last: the requester is read again to the end,
      // however slowly this machine carries it, while it moves at all (what
      // waited for the registrant first, then the requester's flood).
      movedAt = std::chrono::steady_clock::now();
      uint64_t drained = 0;
      while (!complete.load() &&
             std::chrono::steady_clock::now() - movedAt < std::chrono::seconds(10)) {
        const uint64_t taken = s.Discard(std::chrono::milliseconds(50));
        drained += taken;
        if (sent.load() != last || taken != 0) {
          last = sent.load();
          movedAt = std::chrono::steady_clock::now();
        }
      }
      giveUp.store(true);
      sender.join();
      stop.store(true);
      reader.join();
      EXPECT_TRUE(complete.load())
          << "sent " << sent.load() << " of " << flood.size() << ", the registrant took " << drained
          << ", errno of the send " << a.SendError();
      clients_.clear();
      ASSERT_TRUE(WaitFor([&] { return server_->RegisteredCount() == 0; }));
    }
  }
}

// Requesters from many addresses each flood a registrant of their own that
// never reads with data on a joint it accepted blindly: each is held at its
// share, and what all of them together make the relay queue stays within
// one total, not a bound each; addresses of one /24, one holder's, are held
// as one party. A pair from other addresses still meets and carries data.
TEST_F(RelayServerRawTest, WhatAllPartiesQueueAtLinksThatNeverReadStaysWithinOneTotal) {
  RelayServer::Server::Settings settings = OpenSettings();
  settings.timeout = 600;
  StartServer(settings);
  constexpr uint32_t kParties = 8;
  uint32_t round = 0;
  for (const bool oneBlock : {false, true}) {
    for (const bool otherThread : {false, true}) {
      PartyFlood flood{
          .name = oneBlock ? "every address in one /24" : "each address in a /24 of its own",
          .oneBlock = oneBlock,
          .otherThread = otherThread,
          .flood = 24 * 1048576,
          .packet = 1048576,
          .pairC = SockAddr(0x7F030003u, 0),
          .pairD = SockAddr(0x7F040004u, 0)};
      for (uint32_t i = 0; i < kParties; ++i) {
        flood.requesters.push_back(
            SockAddr(oneBlock ? 0x7F010100u + i + 2 : 0x7F010002u + (i << 8), 0));
        flood.registrants.push_back(SockAddr(0x7F020005u + (i << 8), 0));
      }
      FloodFromParties(flood, ++round);
    }
  }
}

// Requesters from many addresses each send CONNECT and CLOSE pairs at one
// PeerID that hundreds of silent links registered, so that each requester
// notes a failure of each of them: no link comes near its own bound of
// records, yet without a total over links the records would be requesters
// times registrants. Each link's share shrinks as all records near their
// total, and a pair from other addresses still meets.
TEST_F(RelayServerRawTest, TheFailureRecordsOfAllLinksStayWithinOneTotal) {
  RaiseOpenFileLimit();
  RelayServer::Server::Settings settings = OpenSettings();
  settings.timeout = 600;
  StartServer(settings);
  constexpr uint32_t kLinks = 320;
  const PeerID silentPeer = FloodPeer(1, 0xFFFE);
  for (uint32_t i = 0; i < kLinks; ++i) {
    ClientAt(silentPeer, SockAddr(0x7F050000u + (i << 8) + 5, 0), i % 2 == 1);
  }
  std::vector<RelayRawClient*> requesters;
  std::vector<std::shared_ptr<RelayServer::IncomingConnection>> links;
  std::vector<uint8_t> pairs;
  for (uint32_t id = 1; id <= kLinks; ++id) {
    for (const uint8_t type : {Relay::kConnect, Relay::kClose}) {
      const std::vector<uint8_t> packet = RelayRawClient::Packet(type, id, silentPeer);
      pairs.insert(pairs.end(), packet.begin(), packet.end());
    }
  }
  for (uint32_t i = 0; i < kLinks; ++i) {
    const PeerID peer = FloodPeer(1, i);
    requesters.push_back(&ClientAt(peer, SockAddr(0x7F800000u + (i << 8) + 1, 0), false));
    links.push_back(server_->FindRegistered(peer));
    ASSERT_NE(links.back(), nullptr);
  }
  for (RelayRawClient* requester : requesters) ASSERT_TRUE(requester->SendBytes(pairs));
  const auto records = [&] {
    uint64_t sum = 0;
    for (const auto& link : links) sum += link->FailureRecords();
    return sum;
  };
  // Until the relay's count has stood still for two seconds; the links' own
  // records are read once nothing changes them.
  uint64_t most = 0;
  uint64_t last = UINT64_MAX;
  auto movedAt = std::chrono::steady_clock::now();
  const auto until = movedAt + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < until &&
         std::chrono::steady_clock::now() - movedAt < std::chrono::seconds(2)) {
    const uint64_t now = server_->FailureRecordsOfAll();
    most = std::max(most, now);
    if (now != last) {
      last = now;
      movedAt = std::chrono::steady_clock::now();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const uint64_t kept = records();
  const uint64_t bound = RelayServer::IncomingConnection::kAllFailureRecords +
                         kLinks * RelayServer::IncomingConnection::kLeastFailureRecords;
  std::printf(
      "%u requesters at %u silent links: %llu failure records kept, at most %llu counted, "
      "bound %llu\n",
      kLinks, kLinks, static_cast<unsigned long long>(kept), static_cast<unsigned long long>(most),
      static_cast<unsigned long long>(bound));
  EXPECT_LE(kept, bound) << "of " << kLinks * kLinks << " failures noted";
  EXPECT_LE(most, bound);
  EXPECT_EQ(server_->FailureRecordsOfAll(), kept) << "the relay's count of all records";
  EXPECT_GE(kept, kLinks) << "every requester keeps records of its failures";
  const PeerID cPeer = FloodPeer(1, 0xFFF0);
  const PeerID dPeer = FloodPeer(1, 0xFFF1);
  RelayRawClient& c = ClientAt(cPeer, SockAddr(0x7F030003u, 0), false);
  RelayRawClient& d = ClientAt(dPeer, SockAddr(0x7F040004u, 0), true);
  Join(c, cPeer, d, dPeer, 9, true);
  EXPECT_TRUE(c.SendBytes(RelayRawClient::Packet(Relay::kData, 9, dPeer, 65536, 0x33)));
  uint64_t received = 0;
  const auto pairUntil = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (received < 65536 && std::chrono::steady_clock::now() < pairUntil) {
    received += d.Discard(std::chrono::milliseconds(50));
  }
  EXPECT_GE(received, 65536u) << "the pair's data did not pass beside the requesters";
  clients_.clear();
  ASSERT_TRUE(WaitFor([&] { return server_->RegisteredCount() == 0; }));
  EXPECT_EQ(server_->FailureRecordsOfAll(), 0u) << "records of links that are gone";
}

// The same with the parties' IPv6 addresses: 200 requesters, each from a /64
// of its own (one address of IPv6 is a /64 of one holder), the /64s in /48s
// of their own or all in one /48, one holder's. Then 1,600 requesters (or as
// many as the relay's part of the descriptors admits), an eighth as many
// registrants (what the kernel's buffers towards each take is not the
// relay's): each link may queue a little before it is held, and what all
// queue together stays within one bound that does not grow with the links.
TEST_F(RelayServerRawTest, WhatAllIPv6PartiesQueueAtLinksThatNeverReadStaysWithinOneTotal) {
  ASSERT_TRUE(RouteUlaToLoopback());
  // Room for the many links at both ends, where the test may raise its own
  // limit; the relay's part follows the limit remembered.
  RaiseOpenFileLimit();
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < 40000) {
    const rlimit raised{40000, std::max<rlim_t>(files.rlim_max, 40000)};
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) SetFileLimit(40000);
  }
  RelayServer::Server::Settings settings = OpenSettings();
  settings.timeout = 600;
  StartServer(settings, Ula(0xFFFF, 0, 1));
  constexpr uint32_t kParties = 200;
  uint32_t round = 0;
  for (const bool oneBlock : {false, true}) {
    const bool otherThread = oneBlock;
    PartyFlood flood{.name = oneBlock ? "every /64 in one /48" : "each /64 in a /48 of its own",
                     .oneBlock = oneBlock,
                     .otherThread = otherThread,
                     .flood = 3 * 1048576,
                     .packet = 65536,
                     .registrantBuffer = 4096,
                     .pairC = Ula(0xFFFE, 1, 3),
                     .pairD = Ula(0xFFFD, 1, 4)};
    for (uint32_t i = 0; i < kParties; ++i) {
      flood.requesters.push_back(oneBlock ? Ula(0x100 + round, i, 2) : Ula(0x1000 + i, 1, 2));
      flood.registrants.push_back(Ula(0x2000 + i, 1, 5));
    }
    FloodFromParties(flood, ++round);
  }
  // The relay's links, less the pair's, a few to spare and the registrants
  // of the row before, whose links may outlive their clients a while.
  const int64_t links =
      static_cast<int64_t>(IncomingAdmission::ForRelay().OpenBound()) - 16 - kParties;
  const uint32_t requesters = static_cast<uint32_t>(std::clamp<int64_t>(links * 8 / 9, 8, 1600));
  std::printf("%u requesters, %u registrants\n", requesters, requesters / 8);
  for (const bool oneBlock : {false, true}) {
    PartyFlood flood{.name = oneBlock ? "many links, all in one /48"
                                      : "many links, each /64 in a /48 of its own",
                     .oneBlock = oneBlock,
                     .allLinks = true,
                     .otherThread = oneBlock,
                     .flood = 393216,
                     .packet = 65536,
                     .registrantBuffer = 4096,
                     .pairC = Ula(0xFFFE, 1, 3),
                     .pairD = Ula(0xFFFD, 1, 4)};
    for (uint32_t i = 0; i < requesters; ++i) {
      flood.requesters.push_back(oneBlock ? Ula(0x100 + round, i, 2) : Ula(0x4000 + i, 1, 2));
    }
    for (uint32_t i = 0; i < requesters / 8; ++i) {
      flood.registrants.push_back(Ula(0x2000 + i, 1, 5));
    }
    FloodFromParties(flood, ++round);
  }
}

// Two agents behind one address (an office's NAT): one floods a registrant
// of its own that never reads, with data on a joint or with CONNECT and
// CLOSE for new ids, while the other relays data to a peer that reads. The
// flooder is read no further, but the other agent's transfer keeps flowing:
// the relay holds what fills it, not its neighbours at the same address.
TEST_F(RelayServerRawTest, AnAgentBesideAFlooderAtItsAddressKeepsRelaying) {
  // The agent, its peer and the registrant send nothing while the flood
  // runs, which the relay's idle time-out closes 30 s after their last
  // packet; a loaded machine takes longer than that to be held, and the
  // time-out is not what is judged.
  RelayServer::Server::Settings settings = OpenSettings();
  settings.timeout = 600;
  StartServer(settings);
  constexpr uint64_t kFlood = 32 * 1048576;
  constexpr uint64_t kTransfer = 4 * 1048576;
  constexpr uint32_t kShared = 0x7F000002u;
  constexpr uint32_t kFast = 0x7F000003u;
  constexpr uint32_t kSilent = 0x7F000004u;
  uint32_t round = 0;
  for (const bool data : {true, false}) {
    for (const bool otherThread : {false, true}) {
      SCOPED_TRACE(std::string(data ? "data" : "CONNECT and CLOSE") +
                   (otherThread ? " across threads" : " on one thread"));
      ++round;
      // None ends in 2, which names the console.
      auto peer = [&](uint8_t who) {
        return TunnelTestPeer(static_cast<uint8_t>(((round + 2) << 4) | who));
      };
      const PeerID flooderPeer = peer(1);
      const PeerID silentPeer = peer(3);
      const PeerID agentPeer = peer(4);
      const PeerID fastPeer = peer(5);
      RelayRawClient& f = ClientAt(flooderPeer, kShared, false);
      RelayRawClient& s = ClientAt(silentPeer, kSilent, otherThread);
      RelayRawClient& a = ClientAt(agentPeer, kShared, false);
      RelayRawClient& t = ClientAt(fastPeer, kFast, otherThread);
      Join(a, agentPeer, t, fastPeer, 9, true);
      const std::shared_ptr<RelayServer::IncomingConnection> silent =
          server_->FindRegistered(silentPeer);
      ASSERT_NE(silent, nullptr);
      if (data) {
        f.Send(Relay::kConnect, 1, silentPeer);
        ASSERT_TRUE(WaitFor([&] { return silent->SocketCount() != 0; }));
        s.Send(Relay::kAccept, 1, flooderPeer);
        RelayRawPacket packet;
        ASSERT_TRUE(f.ReadType(Relay::kAccept, &packet));
      }
      const std::vector<uint8_t> flood = Flood(data, silentPeer, kFlood);
      std::atomic<bool> stop{false};
      std::thread reader([&] {
        while (!stop.load()) f.Discard(std::chrono::milliseconds(50));
      });
      std::atomic<uint64_t> sent{0};
      std::atomic<bool> complete{false};
      std::atomic<bool> finished{false};
      std::thread flooder([&] {
        complete.store(SendInPieces(f, flood, &sent));
        finished.store(true);
      });
      // Until the flood stands still for two seconds: the relay holds it.
      uint64_t last = 0;
      auto movedAt = std::chrono::steady_clock::now();
      const auto until = movedAt + std::chrono::seconds(60);
      while (!complete.load() && std::chrono::steady_clock::now() < until &&
             std::chrono::steady_clock::now() - movedAt < std::chrono::seconds(2)) {
        if (sent.load() != last) {
          last = sent.load();
          movedAt = std::chrono::steady_clock::now();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_FALSE(complete.load()) << "the relay read the whole flood";
      // The neighbour's transfer, far more than the sockets' buffers hold.
      std::vector<uint8_t> transfer;
      for (uint64_t at = 0; at < kTransfer; at += 65536) {
        const std::vector<uint8_t> piece =
            RelayRawClient::Packet(Relay::kData, 9, fastPeer, 65536, 0x33);
        transfer.insert(transfer.end(), piece.begin(), piece.end());
      }
      std::atomic<bool> transferred{false};
      std::thread agent([&] { transferred.store(a.SendBytes(transfer)); });
      // However slowly this machine carries it, while it moves at all (five
      // minutes at most).
      uint64_t received = 0;
      auto arrivedAt = std::chrono::steady_clock::now();
      const auto transferUntil = arrivedAt + std::chrono::minutes(5);
      while (received < transfer.size() && std::chrono::steady_clock::now() < transferUntil &&
             std::chrono::steady_clock::now() - arrivedAt < std::chrono::seconds(20)) {
        const uint64_t taken = t.Discard(std::chrono::milliseconds(50));
        received += taken;
        if (taken != 0) arrivedAt = std::chrono::steady_clock::now();
      }
      // The relay may cut the data into more packets than were sent.
      EXPECT_GE(received, transfer.size())
          << "the neighbour's transfer stalled behind the flooder at its address";
      // The registrant reads at last, and everything ends: the flood, or the
      // flooder's send, which gives up once it has stood still for its own
      // time-out.
      const auto drainUntil = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while ((!finished.load() || !transferred.load()) &&
             std::chrono::steady_clock::now() < drainUntil) {
        s.Discard(std::chrono::milliseconds(50));
        if (!transferred.load()) t.Discard(std::chrono::milliseconds(10));
      }
      flooder.join();
      agent.join();
      stop.store(true);
      reader.join();
      EXPECT_TRUE(finished.load());
      EXPECT_TRUE(transferred.load());
      clients_.clear();
      ASSERT_TRUE(WaitFor([&] { return server_->RegisteredCount() == 0; }));
    }
  }
}
