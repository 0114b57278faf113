#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/utp3/Context.h"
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

class ExchangeAcceptor final : public Utp3::ISocketEventHandler {
 public:
  explicit ExchangeAcceptor(std::shared_ptr<ExchangeOwner> owner) : owner_(std::move(owner)) {}
  size_t OnReceive(const uint8_t*, size_t size) override { return size; }
  void OnWritable() override {}
  void OnError(int, const std::string&) override {}
  void OnAccept(const Utp3::SockAddr&, std::shared_ptr<Utp3::Socket> socket) override {
    socket->SetEventHandler(owner_);
    owner_->Attach(std::move(socket));
  }
  void OnClosed() override {}

 private:
  std::shared_ptr<ExchangeOwner> owner_;
};

// A side whose loop thread runs a service pass only when the engine wakes
// it, or after a wait far longer than any step of the exchange takes: every
// wait that ran out is a step the engine left for the owner to find.
struct WakeSide {
  static constexpr std::chrono::milliseconds kLongWait{3000};

  WakeSide(FakeNetwork& network, uint16_t port, std::shared_ptr<ExchangeOwner> exchange)
      : handler(&network, port),
        limit(uint64_t{1} << 30),
        context(std::make_shared<Utp3::Context>(Utp3::ContextConfig{}, &limit,
                                                std::vector<uint16_t>{})),
        owner(std::move(exchange)) {
    context->SetEventHandler(&handler);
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
    owner->Attach(nullptr);
  }

  FakeCtxHandler handler;
  Memory::MemoryLimit limit;
  std::shared_ptr<Utp3::Context> context;
  std::shared_ptr<ExchangeOwner> owner;
  std::thread loop;
  std::atomic<int> ranOut{0};
  std::atomic<uint64_t> passes{0};
};

// The handshake and a run of request-reply exchanges move on the engine's
// wake-ups of its owner alone: a packet for the listening socket, data, a
// held tail released by the peer's acknowledgement and a reply written in
// the receive handler each reach the next step without the owner's
// interval. The engine left each of them to the owner's next interval pass,
// which a small-files sync pays at every message.
TEST(EngineWakeTest, AnExchangeMovesOnTheEnginesWakeUpsAlone) {
  constexpr int kExchanges = 40;
  FakeNetwork network;
  WakeSide a(network, 1100, std::make_shared<ExchangeOwner>(true, kExchanges));
  WakeSide b(network, 2100, std::make_shared<ExchangeOwner>(false, kExchanges));

  auto acceptor = std::make_shared<ExchangeAcceptor>(b.owner);
  std::shared_ptr<Utp3::Socket> listener =
      b.context->CreateListenSocket(acceptor, Utp3::SocketConfig{});
  ASSERT_TRUE(listener);
  std::shared_ptr<Utp3::Socket> outgoing =
      a.context->CreateOutgoingSocket(a.owner, b.handler.Address(), Utp3::SocketConfig{});
  ASSERT_TRUE(outgoing);
  a.owner->Attach(outgoing);
  ASSERT_TRUE(outgoing->Connect(b.handler.Address()));
  outgoing = nullptr;
  a.context->StartServiceThreads(false, false);
  b.context->StartServiceThreads(false, false);

  // Stops at the first wait that ran out: the exchange would go on at the
  // owner's interval, slowly, proving nothing more.
  std::atomic<bool> done{false};
  a.StartLoop(done);
  b.StartLoop(done);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline && a.owner->Completed() < kExchanges &&
         a.ranOut.load() + b.ranOut.load() == 0 && a.owner->Error() == 0 && b.owner->Error() == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  done.store(true);
  a.handler.WakeOwner();
  b.handler.WakeOwner();

  EXPECT_EQ(a.ranOut.load(), 0);
  EXPECT_EQ(b.ranOut.load(), 0);
  EXPECT_EQ(a.owner->Completed(), kExchanges);
  EXPECT_EQ(b.owner->Completed(), kExchanges);
  EXPECT_EQ(a.owner->Error(), 0);
  EXPECT_EQ(b.owner->Error(), 0);
  a.Stop(nullptr);
  b.Stop(listener);
}

}  // namespace
