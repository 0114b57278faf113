#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/utp3/Context.h"
#include "net/utp3/PacketHeader.h"
#include "net/utp3/Socket.h"
#include "tests/net/utp3/FakeCtxHandler.h"
#include "util/MemArena.h"

namespace {

using utp3test::FakeCtxHandler;
using utp3test::FakeNetwork;

// Each message is written in two parts: the second is small and follows a
// packet the peer has not acknowledged yet, so it waits in the small-write
// buffer until the acknowledgement comes back.
constexpr size_t kHead = 600;
constexpr size_t kTail = 40;
constexpr size_t kMessage = kHead + kTail;

// One end of a request-reply exchange: the client writes a request when its
// connection is up and after each reply, the server replies to each request.
// Runs on its side's loop thread.
class ExchangeOwner final : public Utp3::ISocketEventHandler {
 public:
  ExchangeOwner(bool client, int exchanges) : client_(client), exchanges_(exchanges) {}

  void Attach(std::shared_ptr<Utp3::Socket> socket) { socket_ = std::move(socket); }
  Utp3::Socket* Socket() const { return socket_.get(); }
  int Completed() const { return completed_.load(); }

  size_t OnReceive(const uint8_t*, size_t size) override {
    pending_ += size;
    while (pending_ >= kMessage) {
      pending_ -= kMessage;
      if (client_) {
        if (completed_.fetch_add(1) + 1 < exchanges_) WriteMessage();
      } else {
        completed_.fetch_add(1);
        WriteMessage();
      }
    }
    return size;
  }
  void OnWritable() override {
    if (client_ && !started_) {
      started_ = true;
      WriteMessage();
    }
  }
  void OnError(int code, const std::string&) override { error_.store(code); }
  void OnAccept(const Utp3::SockAddr&, std::shared_ptr<Utp3::Socket>) override {}
  void OnClosed() override {}
  int Error() const { return error_.load(); }

 private:
  void WriteMessage() {
    const std::vector<uint8_t> bytes(kMessage, client_ ? 0x51 : 0x52);
    ASSERT_EQ(socket_->Write(bytes.data(), kHead), kHead);
    ASSERT_EQ(socket_->Write(bytes.data() + kHead, kTail), kTail);
  }

  const bool client_;
  const int exchanges_;
  std::shared_ptr<Utp3::Socket> socket_;
  bool started_ = false;
  size_t pending_ = 0;
  std::atomic<int> completed_{0};
  std::atomic<int> error_{0};
};

// Hands each accepted connection to the next of the server's owners.
class ExchangeAcceptor final : public Utp3::ISocketEventHandler {
 public:
  explicit ExchangeAcceptor(std::vector<std::shared_ptr<ExchangeOwner>> owners)
      : owners_(std::move(owners)) {}
  size_t OnReceive(const uint8_t*, size_t size) override { return size; }
  void OnWritable() override {}
  void OnError(int, const std::string&) override {}
  void OnAccept(const Utp3::SockAddr&, std::shared_ptr<Utp3::Socket> socket) override {
    if (next_ == owners_.size()) return;
    socket->SetEventHandler(owners_[next_]);
    owners_[next_++]->Attach(std::move(socket));
  }
  void OnClosed() override {}

 private:
  std::vector<std::shared_ptr<ExchangeOwner>> owners_;
  size_t next_ = 0;
};

// A side whose loop thread runs a service pass only when the engine wakes
// it, or after a wait far longer than any step of the exchange takes: every
// wait that ran out is a step the engine left for the owner to find.
struct WakeSide {
  static constexpr std::chrono::milliseconds kLongWait{3000};

  WakeSide(FakeNetwork& network, uint16_t port, bool client, size_t connections, int exchanges)
      : handler(&network, port),
        limit(uint64_t{1} << 30),
        context(std::make_shared<Utp3::Context>(Utp3::ContextConfig{}, &limit,
                                                std::vector<uint16_t>{})) {
    context->SetEventHandler(&handler);
    for (size_t i = 0; i < connections; ++i)
      owners.push_back(std::make_shared<ExchangeOwner>(client, exchanges));
  }

  void StartLoop(const std::atomic<bool>& done) {
    loop = std::thread([this, &done] {
      while (!done.load()) {
        const int wait = context->CheckTimeoutsAt(handler.Now());
        ++passes;
        if (wait == 0) continue;
        if (!handler.WaitOwnerWake(kLongWait) && !done.load()) ++ranOut;
      }
    });
  }
  void Stop(const std::shared_ptr<Utp3::Socket>& listener) {
    if (loop.joinable()) loop.join();
    if (listener) {
      listener->SetEventHandler(nullptr);
      context->RemoveSocket(listener);
    }
    context->StopServiceThreads();
    handler.WakeReaders();
    context->JoinServiceThreads();
    context->ForceDisconnectSockets();
    for (const std::shared_ptr<ExchangeOwner>& owner : owners) owner->Attach(nullptr);
  }
  int Completed() const {
    int completed = 0;
    for (const std::shared_ptr<ExchangeOwner>& owner : owners) completed += owner->Completed();
    return completed;
  }
  bool Failed() const {
    for (const std::shared_ptr<ExchangeOwner>& owner : owners)
      if (owner->Error() != 0) return true;
    return false;
  }

  FakeCtxHandler handler;
  Memory::MemoryLimit limit;
  std::shared_ptr<Utp3::Context> context;
  std::vector<std::shared_ptr<ExchangeOwner>> owners;
  std::thread loop;
  std::atomic<int> ranOut{0};
  std::atomic<uint64_t> passes{0};
};

// The handshakes and runs of request-reply exchanges move on the engine's
// wake-ups of its owner alone: a packet for the listening socket, data, a
// held tail released by the peer's acknowledgement and a reply written in
// the receive handler each reach the next step without the owner's
// interval, also when several connections of one context wake it at once
// (one wake-up stands for all of them). The engine left each of them to the
// owner's next interval pass, which a small-files sync pays at every
// message.
TEST(EngineWakeTest, ExchangesMoveOnTheEnginesWakeUpsAlone) {
  constexpr int kExchanges = 40;
  for (const size_t connections : {size_t{1}, size_t{8}}) {
    SCOPED_TRACE(std::to_string(connections) + " connections");
    FakeNetwork network;
    WakeSide a(network, 1100, true, connections, kExchanges);
    WakeSide b(network, 2100, false, connections, kExchanges);

    auto acceptor = std::make_shared<ExchangeAcceptor>(b.owners);
    std::shared_ptr<Utp3::Socket> listener =
        b.context->CreateListenSocket(acceptor, Utp3::SocketConfig{});
    ASSERT_TRUE(listener);
    for (const std::shared_ptr<ExchangeOwner>& owner : a.owners) {
      std::shared_ptr<Utp3::Socket> outgoing =
          a.context->CreateOutgoingSocket(owner, b.handler.Address(), Utp3::SocketConfig{});
      ASSERT_TRUE(outgoing);
      owner->Attach(outgoing);
      ASSERT_TRUE(outgoing->Connect(b.handler.Address()));
    }
    a.context->StartServiceThreads(false, false);
    b.context->StartServiceThreads(false, false);

    // Stops at the first wait that ran out: the exchanges would go on at the
    // owner's interval, slowly, proving nothing more.
    const int total = kExchanges * static_cast<int>(connections);
    std::atomic<bool> done{false};
    a.StartLoop(done);
    b.StartLoop(done);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline && a.Completed() < total &&
           a.ranOut.load() + b.ranOut.load() == 0 && !a.Failed() && !b.Failed())
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    done.store(true);
    a.handler.WakeOwner();
    b.handler.WakeOwner();

    EXPECT_EQ(a.ranOut.load(), 0);
    EXPECT_EQ(b.ranOut.load(), 0);
    EXPECT_EQ(a.Completed(), total);
    EXPECT_EQ(b.Completed(), total);
    EXPECT_FALSE(a.Failed());
    EXPECT_FALSE(b.Failed());
    a.Stop(nullptr);
    b.Stop(listener);
  }
}

// Waits up to 10 s for done; false when it never came.
template <typename Done>
bool WaitUntil(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One connection from a client whose loop runs on the engine's wake-ups to
// a server whose owner's passes the test runs by hand, so that each step of
// the accept can be made to come before the server's next pass.
struct HandRunServer {
  HandRunServer() : a(network, 1100, true, 1, 1), b(network, 2100, false, 1, 1) {}
  ~HandRunServer() {
    done.store(true);
    a.handler.WakeOwner();
    a.Stop(nullptr);
    b.Stop(listener);
  }

  void Pass() { b.context->CheckTimeoutsAt(b.handler.Now()); }

  // Listens with acceptor and publishes the listening socket (a SYN that
  // comes before the receive thread knows it is dropped, and the client
  // sends it again).
  bool Listen(std::shared_ptr<Utp3::ISocketEventHandler> acceptor) {
    listener = b.context->CreateListenSocket(std::move(acceptor), Utp3::SocketConfig{});
    if (!listener) return false;
    b.context->StartServiceThreads(false, false);
    Pass();
    return true;
  }

  // Connects the client and runs the server's pass for the SYN once the
  // receive thread has woken the owner for it. False when a step failed.
  bool ConnectAndAcceptThePass() {
    if (!listener) return false;
    outgoing =
        a.context->CreateOutgoingSocket(a.owners[0], b.handler.Address(), Utp3::SocketConfig{});
    if (!outgoing) return false;
    a.owners[0]->Attach(outgoing);
    const uint64_t before = b.handler.OwnerWakes();
    if (!outgoing->Connect(b.handler.Address())) return false;
    a.context->StartServiceThreads(false, false);
    a.StartLoop(done);
    if (!WaitUntil([&] { return b.handler.OwnerWakes() != before; })) return false;
    Pass();
    return true;
  }

  FakeNetwork network;
  WakeSide a;
  WakeSide b;
  std::shared_ptr<Utp3::Socket> listener;
  std::shared_ptr<Utp3::Socket> outgoing;
  std::atomic<bool> done{false};
};

// The steps of an accept that the owner's passes take, each forced to come
// before the owner's next pass: the server's owner runs one pass when the
// SYN is in, and then none until the client's request has arrived, the
// handshake's last packet with it. The accepting pass alone lets the
// SYN-ACK go (the peer's resent SYN would otherwise be the next wake-up),
// and the one pass that takes the handshake's end delivers the request that
// came with it (one wake-up of the receive thread stood for both).
TEST(EngineWakeTest, TheAcceptingPassAndTheHandshakesLastPassLeaveNoStepForALaterOne) {
  HandRunServer run;
  ASSERT_TRUE(run.Listen(std::make_shared<ExchangeAcceptor>(run.b.owners)));
  ASSERT_TRUE(run.ConnectAndAcceptThePass());
  ExchangeOwner& server = *run.b.owners[0];
  ASSERT_NE(server.Socket(), nullptr) << "the pass accepted nothing";

  ASSERT_TRUE(WaitUntil([&] { return run.outgoing->IsConnected(); }))
      << "the SYN-ACK waited for a later pass of the accepting owner";
  ASSERT_TRUE(WaitUntil([&] { return server.Socket()->Receives().HoldsUnread(); }))
      << "the request never arrived";
  ASSERT_FALSE(server.Socket()->IsConnected());
  run.Pass();
  EXPECT_TRUE(server.Socket()->IsConnected());
  EXPECT_EQ(server.Completed(), 1) << "the request waited for a later pass";
}

// Keeps each accepted connection for its owner, who attaches its handler
// later on its own thread, as the agent's pipes do once they start.
class DeferringAcceptor final : public Utp3::ISocketEventHandler {
 public:
  size_t OnReceive(const uint8_t*, size_t size) override { return size; }
  void OnWritable() override {}
  void OnError(int, const std::string&) override {}
  void OnAccept(const Utp3::SockAddr&, std::shared_ptr<Utp3::Socket> socket) override {
    accepted = std::move(socket);
  }
  void OnClosed() override {}
  std::shared_ptr<Utp3::Socket> accepted;
};

// What a connection receives before its owner has attached a handler waits
// for the handler: taken then, it was acknowledged to the peer and lost (the
// peer's first request of an accepted tunnel vanished, and both sides waited
// for the other until the connection timed out).
TEST(EngineWakeTest, DataBeforeTheOwnersHandlerWaitsForIt) {
  HandRunServer run;
  auto acceptor = std::make_shared<DeferringAcceptor>();
  // Returns at the first step that failed; the accepted connection lets its
  // handler go before the threads stop.
  [&] {
    ASSERT_TRUE(run.Listen(acceptor));
    ASSERT_TRUE(run.ConnectAndAcceptThePass());
    ASSERT_NE(acceptor->accepted, nullptr) << "the pass accepted nothing";
    Utp3::Socket& accepted = *acceptor->accepted;
    ASSERT_TRUE(WaitUntil([&] { return accepted.Receives().HoldsUnread(); }))
        << "the request never arrived";
    // Passes with no handler yet: the connection comes up, the request stays.
    for (int i = 0; i < 3; ++i) run.Pass();
    ASSERT_TRUE(accepted.IsConnected());
    ExchangeOwner& server = *run.b.owners[0];
    accepted.SetEventHandler(run.b.owners[0]);
    server.Attach(acceptor->accepted);
    run.Pass();
    EXPECT_EQ(server.Completed(), 1) << "the request taken before the handler was lost";
  }();
  if (acceptor->accepted) acceptor->accepted->SetEventHandler(nullptr);
}

// Anyone may send handshake packets, and each wake-up of the owner costs a
// pass over all its sockets: a flood of them, one datagram at a time from
// many addresses, wakes it at most about once a millisecond however many
// come (it took one pass per datagram), for each kind that reaches the
// owner's service: new connections' SYNs and resets for the listening
// socket, a SYN repeated to the half-open connection it made.
TEST(EngineWakeTest, AFloodOfHandshakePacketsWakesTheOwnerAtMostOnceAMillisecond) {
  struct Case {
    const char* name;
    Utp3::PktType type;
    bool newIds;
  };
  const Case cases[] = {
      {"SYNs of new connections", Utp3::PktType::Syn, true},
      {"resets for the listening socket", Utp3::PktType::Reset, true},
      {"a SYN repeated to its half-open connection", Utp3::PktType::Syn, false},
  };
  constexpr int kAddresses = 100;
  constexpr int kDatagrams = 2000;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    FakeNetwork network;
    WakeSide b(network, 2100, false, 0, 0);
    auto acceptor = std::make_shared<ExchangeAcceptor>(b.owners);
    std::shared_ptr<Utp3::Socket> listener =
        b.context->CreateListenSocket(acceptor, Utp3::SocketConfig{});
    ASSERT_TRUE(listener);
    b.context->StartServiceThreads(false, false);
    std::atomic<bool> done{false};
    b.StartLoop(done);

    const uint64_t before = b.handler.OwnerWakes();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kDatagrams; ++i) {
      const int party = i % kAddresses;
      const auto from = Utp3::SockAddr::FromIpv4(0x0A010000 + static_cast<uint32_t>(party), 5000);
      const auto id = static_cast<uint16_t>(test.newIds ? 2 * i + 2 : 2 * party + 2);
      std::vector<uint8_t> packet(64, 0);
      if (test.type == Utp3::PktType::Syn) {
        packet.resize(Utp3::WriteHandshake(packet.data(), test.type, id, 500, 1472, 0, {}));
      } else {
        Utp3::PacketHeader header;
        header.type = static_cast<uint8_t>(test.type);
        header.connectionId = id;
        header.Write(packet.data());
        packet.resize(16);
      }
      b.handler.Arrive(from, std::move(packet), false);
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    const double elapsedMs =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const uint64_t wakes = b.handler.OwnerWakes() - before;
    // One more for what the last batches left, woken for after the flood.
    EXPECT_LE(wakes, static_cast<uint64_t>(elapsedMs) + 3) << elapsedMs << " ms";
    done.store(true);
    b.handler.WakeOwner();
    b.Stop(listener);
  }
}

}  // namespace
