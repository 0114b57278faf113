#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "crypto/Sha1.h"
#include "net/utp3/Context.h"
#include "net/utp3/Socket.h"
#include "net/utp3/SocketState.h"
#include "tests/net/utp3/FakeCtxHandler.h"
#include "util/MemArena.h"

namespace {

using utp3test::FakeCtxHandler;
using utp3test::FakeNetwork;

// Byte i of a side's stream, from its seed: both ends can tell what the
// stream holds without keeping it.
uint8_t EngineStreamByte(uint64_t seed, uint64_t i) {
  uint64_t x = (seed + (i >> 3)) * 0x9E3779B97F4A7C15ull;
  x ^= x >> 31;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 29;
  return static_cast<uint8_t>(x >> ((i & 7) * 8));
}

using Digest = std::array<unsigned char, Sha1::kDigestSize>;

// One end's owner: writes its stream while the socket takes it, hashes what
// it wrote and what arrives. Runs on its context's loop thread only.
class EngineStreamOwner final : public Utp3::ISocketEventHandler {
 public:
  EngineStreamOwner(uint64_t seed, uint64_t peerSeed, uint64_t total)
      : seed_(seed), peerSeed_(peerSeed), total_(total) {}
  uint64_t FirstBad() const { return firstBad_; }

  void Attach(std::shared_ptr<Utp3::Socket> socket, Utp3::Context* context) {
    socket_ = std::move(socket);
    context_ = context;
  }
  Utp3::Socket* Socket() const { return socket_.get(); }
  void Pump() {
    if (!socket_ || !writable_) return;
    uint8_t chunk[16384];
    while (written_ < total_) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof(chunk), total_ - written_));
      for (size_t i = 0; i < n; ++i) chunk[i] = EngineStreamByte(seed_, written_ + i);
      const size_t taken = socket_->Write(chunk, n);
      sentHash_.Update(chunk, taken);
      written_ += taken;
      if (taken < n) return;
    }
  }

  size_t OnReceive(const uint8_t* data, size_t size) override {
    const uint64_t at = received_.load();
    for (size_t i = 0; i < size && firstBad_ == UINT64_MAX; ++i)
      if (data[i] != EngineStreamByte(peerSeed_, at + i)) firstBad_ = at + i;
    receivedHash_.Update(data, size);
    received_.fetch_add(size);
    return size;
  }
  void OnWritable() override {
    writable_ = true;
    Pump();
  }
  void OnError(int code, const std::string&) override {
    error_.store(code);
    // The owner lets go of its connection, as the socket pipe does.
    if (context_ != nullptr && socket_) context_->RemoveSocket(socket_);
  }
  void OnAccept(const Utp3::SockAddr&, std::shared_ptr<Utp3::Socket>) override {}
  void OnClosed() override { closed_.store(true); }

  uint64_t Received() const { return received_.load(); }
  uint64_t Written() const { return written_; }
  int Error() const { return error_.load(); }
  bool Closed() const { return closed_.load(); }
  Digest SentDigest() {
    Digest digest{};
    sentHash_.Final(digest.data(), digest.size());
    return digest;
  }
  Digest ReceivedDigest() {
    Digest digest{};
    receivedHash_.Final(digest.data(), digest.size());
    return digest;
  }

 private:
  uint64_t seed_;
  uint64_t peerSeed_;
  uint64_t firstBad_ = UINT64_MAX;
  uint64_t total_;
  std::shared_ptr<Utp3::Socket> socket_;
  Utp3::Context* context_ = nullptr;
  bool writable_ = false;
  uint64_t written_ = 0;
  std::atomic<uint64_t> received_{0};
  std::atomic<int> error_{0};
  std::atomic<bool> closed_{false};
  Sha1 sentHash_;
  Sha1 receivedHash_;
};

// The listening side's owner: takes the accepted socket for the stream owner.
class EngineAcceptor final : public Utp3::ISocketEventHandler {
 public:
  EngineAcceptor(std::shared_ptr<EngineStreamOwner> owner, Utp3::Context* context)
      : owner_(std::move(owner)), context_(context) {}
  size_t OnReceive(const uint8_t*, size_t size) override { return size; }
  void OnWritable() override {}
  void OnError(int, const std::string&) override {}
  void OnAccept(const Utp3::SockAddr&, std::shared_ptr<Utp3::Socket> socket) override {
    socket->SetEventHandler(owner_);
    socket->SetName("I1");
    owner_->Attach(std::move(socket), context_);
  }
  void OnClosed() override {}

 private:
  std::shared_ptr<EngineStreamOwner> owner_;
  Utp3::Context* context_;
};

// One side: a context on its fake platform and the loop thread that plays
// the UDP manager's events loop.
struct EngineSide {
  EngineSide(FakeNetwork& network, uint16_t port, uint64_t seed, uint64_t peerSeed, uint64_t total,
             const Utp3::ContextConfig& config = {})
      : handler(&network, port),
        limit(uint64_t{1} << 31),
        context(std::make_shared<Utp3::Context>(config, &limit, std::vector<uint16_t>{})),
        owner(std::make_shared<EngineStreamOwner>(seed, peerSeed, total)) {
    context->SetEventHandler(&handler);
  }

  // statsEveryUs: how often the statistics are taken, a second as the
  // manager does unless a test needs finer spans.
  void StartLoop(const std::function<bool()>& done, int64_t statsEveryUs = 1000000) {
    loop = std::thread([this, done, statsEveryUs] {
      int64_t lastTick = handler.Now();
      int64_t lastStats = lastTick;
      int64_t lastPass = lastTick;
      int64_t longestGap = 0;
      while (!stop.load() && !done()) {
        const int wait = context->CheckTimeoutsAt(handler.Now());
        owner->Pump();
        const int64_t now = handler.Now();
        longestGap = std::max(longestGap, now - lastPass);
        lastPass = now;
        if (now - lastTick >= 1000000) {
          lastTick = now;
          context->TickSockets();
        }
        if (now - lastStats >= statsEveryUs) {
          lastStats = now;
          TakeStats(longestGap);
          longestGap = 0;
        }
        if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
      }
      // A transfer shorter than one tick still reports its live sockets.
      TakeStats(longestGap);
    });
  }
  void TakeStats(int64_t longestGap) {
    const std::string text = context->DumpStats();
    if (text.empty()) return;
    ++statsLines;
    std::lock_guard lock(statsMutex);
    stats += text;
    spans.push_back({text, longestGap});
  }
  // The sum of a counter ("ovr", "tr1") over every statistics line so far.
  uint64_t Counted(const std::string& name) {
    std::lock_guard lock(statsMutex);
    return CountedIn(stats, name);
  }
  static uint64_t CountedIn(const std::string& text, const std::string& name) {
    const std::string key = " " + name + "=";
    uint64_t sum = 0;
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + 1))
      sum += std::strtoull(text.c_str() + at + key.size(), nullptr, 10);
    return sum;
  }
  // The sums of counters over the spans in which this side's loop, and in
  // the span before, never waited longer than maxGapUs between its passes:
  // what a counter came to while the owner kept up.
  std::vector<uint64_t> CountedWhileKeptUp(const std::vector<std::string>& names,
                                           int64_t maxGapUs) {
    std::lock_guard lock(statsMutex);
    std::vector<uint64_t> sums(names.size(), 0);
    for (size_t i = 1; i < spans.size(); ++i) {
      if (spans[i].longestGap > maxGapUs || spans[i - 1].longestGap > maxGapUs) continue;
      for (size_t n = 0; n < names.size(); ++n) sums[n] += CountedIn(spans[i].text, names[n]);
    }
    return sums;
  }
  void StopLoop() {
    stop.store(true);
    if (loop.joinable()) loop.join();
  }
  // The manager's shutdown order; true when every socket went.
  bool Shutdown(const std::shared_ptr<Utp3::Socket>& listener) {
    if (listener) {
      listener->SetEventHandler(nullptr);
      context->RemoveSocket(listener);
    }
    context->StopServiceThreads();
    handler.WakeReaders();
    context->JoinServiceThreads();
    return context->ForceDisconnectSockets();
  }

  FakeCtxHandler handler;
  Memory::MemoryLimit limit;
  std::shared_ptr<Utp3::Context> context;
  std::shared_ptr<EngineStreamOwner> owner;
  std::thread loop;
  std::atomic<bool> stop{false};
  std::atomic<int> statsLines{0};
  std::mutex statsMutex;
  std::string stats;
  struct Span {
    std::string text;
    int64_t longestGap;  // µs between two passes of the loop, at most
  };
  std::vector<Span> spans;
};

// a's owner opens a socket to a listener of b's; the listener, or null
// when a step failed.
std::shared_ptr<Utp3::Socket> ConnectOwners(EngineSide& a, EngineSide& b,
                                            const char* name = nullptr) {
  auto acceptor = std::make_shared<EngineAcceptor>(b.owner, b.context.get());
  std::shared_ptr<Utp3::Socket> listener =
      b.context->CreateListenSocket(acceptor, Utp3::SocketConfig{});
  if (!listener) return nullptr;
  std::shared_ptr<Utp3::Socket> outgoing =
      a.context->CreateOutgoingSocket(a.owner, b.handler.Address(), Utp3::SocketConfig{});
  if (!outgoing) return nullptr;
  if (name != nullptr) outgoing->SetName(name);
  a.owner->Attach(outgoing, a.context.get());
  if (!a.owner->Socket()->Connect(b.handler.Address())) return nullptr;
  return listener;
}

// Both sides shut down as the manager does, every socket gone; owner and
// socket hold each other until the owner lets go.
void ShutDownBoth(EngineSide& a, EngineSide& b, const std::shared_ptr<Utp3::Socket>& listener) {
  EXPECT_TRUE(a.Shutdown(nullptr));
  EXPECT_TRUE(b.Shutdown(listener));
  a.owner->Attach(nullptr, nullptr);
  b.owner->Attach(nullptr, nullptr);
}

struct EngineLink {
  const char* name;
  int lossPercent, duplicatePercent, reorderPercent;
  uint64_t mebibytes;  // each way; QM_UTP3_TRANSFER_MIB sets it for every link
};

class EngineTransferTest : public ::testing::TestWithParam<EngineLink> {};

// Two engines over a link that loses, reorders and duplicates datagrams move
// a stream each way at once; every byte arrives in order (equal SHA-1) and
// the shutdown leaves no socket behind. A fifth lost keeps the rate
// controller far below the link (it takes loss beyond 5 % for congestion),
// so that link moves less in the time a test may take.
TEST_P(EngineTransferTest, StreamsBothWaysAtOnceArriveWhole) {
  const EngineLink& link = GetParam();
  const char* mib = std::getenv("QM_UTP3_TRANSFER_MIB");
  const uint64_t total = (mib != nullptr ? std::strtoull(mib, nullptr, 10) : link.mebibytes) << 20;
  FakeNetwork network;
  network.SetImpairment(link.lossPercent, link.duplicatePercent, link.reorderPercent);
  EngineSide a(network, 1000, 11, 22, total);
  EngineSide b(network, 2000, 22, 11, total);

  std::shared_ptr<Utp3::Socket> listener = ConnectOwners(a, b, "O1");
  ASSERT_TRUE(listener);

  EXPECT_EQ(a.context->StartServiceThreads(false, false).size(), 6u);
  EXPECT_EQ(b.context->StartServiceThreads(false, false).size(), 6u);
  a.StartLoop([] { return false; });
  b.StartLoop([] { return false; });

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline &&
         (a.owner->Received() < total || b.owner->Received() < total) && a.owner->Error() == 0 &&
         b.owner->Error() == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  a.StopLoop();
  b.StopLoop();

  EXPECT_EQ(a.owner->Error(), 0);
  EXPECT_EQ(b.owner->Error(), 0);
  EXPECT_EQ(a.owner->Received(), total);
  EXPECT_EQ(b.owner->Received(), total);
  EXPECT_EQ(a.owner->FirstBad(), UINT64_MAX);
  EXPECT_EQ(b.owner->FirstBad(), UINT64_MAX);
  EXPECT_EQ(a.owner->SentDigest(), b.owner->ReceivedDigest());
  EXPECT_EQ(b.owner->SentDigest(), a.owner->ReceivedDigest());
  EXPECT_EQ(network.Dropped() > 0, link.lossPercent > 0);
  EXPECT_GT(network.Duplicated(), 0u);
  EXPECT_GT(network.Reordered(), 0u);
  EXPECT_GT(a.statsLines + b.statsLines, 0);

  EXPECT_TRUE(a.Shutdown(nullptr));
  EXPECT_TRUE(b.Shutdown(listener));
  EXPECT_EQ(a.owner->Error(), Utp3::kErrorContextRemoved);
  EXPECT_EQ(b.owner->Error(), Utp3::kErrorContextRemoved);
  // Owner and socket hold each other until the owner lets go.
  a.owner->Attach(nullptr, nullptr);
  b.owner->Attach(nullptr, nullptr);
}

// A receiver holds at most its share of the engine's queue bytes, counting
// what its owner has not taken yet, and the sender keeps what it has out past
// the oldest unacknowledged packet to half that share. On a lossless link
// nothing is dropped for want of room while the owner keeps within that
// half, and nothing is sent twice. The link tells the sender nothing of an
// owner held back, so a loaded machine that keeps the owner's thread from
// its turn for longer than the other half lasts (some 20 ms at this link's
// speed) makes the receiver drop what comes meanwhile (4.7 % of the packets
// on 15 cores at a load of 100). The drops are judged over the spans of
// 50 ms in which, and in the span before which, the receiving loop never
// waited 10 ms between its passes, and the test allows 2 % of the packets
// there (when no span qualifies, the test says it judged nothing); the
// sender resends what was dropped and at most 2 % beyond it. The
// receiver counted each run of a block moved towards its owner as
// a block of its own, so at speed its window was full at half its bytes and
// the sender, its whole queue out, sent into it on and on: about 45 % of the
// packets were dropped and sent again here.
TEST(EngineFlowTest, ASenderOnALosslessLinkSendsAlmostNothingTheReceiverMustDrop) {
  const uint64_t total = uint64_t{48} << 20;
  Utp3::ContextConfig config;
  config.minSocketQueueBytes = config.maxSocketQueueBytes = uint64_t{1} << 20;
  FakeNetwork network;
  EngineSide a(network, 1000, 11, 22, total, config);
  EngineSide b(network, 2000, 22, 11, 0, config);

  std::shared_ptr<Utp3::Socket> listener = ConnectOwners(a, b);
  ASSERT_TRUE(listener);
  a.context->StartServiceThreads(false, false);
  b.context->StartServiceThreads(false, false);
  constexpr int64_t kSpanUs = 50000;
  constexpr int64_t kKeptUpGapUs = 10000;
  a.StartLoop([] { return false; });
  b.StartLoop([] { return false; }, kSpanUs);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline && b.owner->Received() < total &&
         a.owner->Error() == 0 && b.owner->Error() == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  a.StopLoop();
  b.StopLoop();

  EXPECT_EQ(b.owner->Received(), total);
  EXPECT_EQ(b.owner->FirstBad(), UINT64_MAX);
  EXPECT_EQ(network.Dropped(), 0u);
  const uint64_t sent = a.Counted("new");
  EXPECT_GT(sent, total / 1456 / 2);
  const std::vector<uint64_t> keptUp = b.CountedWhileKeptUp({"ovr", "acc"}, kKeptUpGapUs);
  std::printf("dropped %llu of %llu packets in all, %llu of %llu while the owner kept up\n",
              static_cast<unsigned long long>(b.Counted("ovr")),
              static_cast<unsigned long long>(b.Counted("ovr") + b.Counted("acc")),
              static_cast<unsigned long long>(keptUp[0]),
              static_cast<unsigned long long>(keptUp[0] + keptUp[1]));
  EXPECT_LE(keptUp[0] * 50, keptUp[0] + keptUp[1]) << b.stats;
  const uint64_t resent = a.Counted("tr1") + a.Counted("other");
  std::printf("resent %llu of %llu new packets\n", static_cast<unsigned long long>(resent),
              static_cast<unsigned long long>(sent));
  // What the receiver dropped while its owner was held back goes again, as
  // it must; beyond that, almost nothing.
  const uint64_t dropped = b.Counted("ovr");
  EXPECT_LE((resent - std::min(resent, dropped)) * 50, sent) << dropped << " dropped\n" << a.stats;

  const uint64_t arrived = dropped + b.Counted("acc");

  ShutDownBoth(a, b, listener);
  // A machine so loaded that the owner's loop never kept up for a whole span
  // leaves no packet to judge the receiver's drops by: that is said, not
  // taken for a pass.
  if (keptUp[0] + keptUp[1] == 0) {
    GTEST_SKIP() << "the owner kept up in no span of " << kSpanUs / 1000
                 << " ms: the drops were not judged (" << dropped << " of " << arrived
                 << " dropped in all)";
  }
}

// A socket without room refuses every batch until the kernel has sent what
// it holds. The send thread then called again at once, over and over (with
// a yield between), for as long as the socket stayed full, on a core the
// receiving side of a busy machine needed; it now waits for room, and goes
// on when there is.
TEST(EngineFlowTest, ASendThreadWaitsForRoomInAFullSocketAndGoesOnWhenThereIs) {
  const uint64_t total = uint64_t{8} << 20;
  Utp3::ContextConfig config;
  config.minSocketQueueBytes = config.maxSocketQueueBytes = uint64_t{1} << 20;
  FakeNetwork network;
  EngineSide a(network, 1000, 11, 22, total, config);
  EngineSide b(network, 2000, 22, 11, 0, config);

  std::shared_ptr<Utp3::Socket> listener = ConnectOwners(a, b);
  ASSERT_TRUE(listener);
  a.context->StartServiceThreads(false, false);
  b.context->StartServiceThreads(false, false);
  a.StartLoop([] { return false; });
  b.StartLoop([] { return false; });
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (std::chrono::steady_clock::now() < deadline && b.owner->Received() < total / 8 &&
         a.owner->Error() == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(b.owner->Received(), total / 8);
  // A stretch of a full socket, mid-transfer.
  a.handler.SetSendLimit(0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const uint64_t refused = a.handler.RefusedSends();
  const uint64_t waits = a.handler.WritableWaits();
  a.handler.SetSendLimit(-1);
  while (std::chrono::steady_clock::now() < deadline && b.owner->Received() < total &&
         a.owner->Error() == 0 && b.owner->Error() == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  a.StopLoop();
  b.StopLoop();

  EXPECT_GT(refused, 0u);
  // Every refused pass waits; a wait ends when room comes back, or after a
  // few milliseconds to look at a stop request.
  EXPECT_LE(refused, waits + 4) << waits;
  EXPECT_EQ(b.owner->Received(), total);
  EXPECT_EQ(b.owner->FirstBad(), UINT64_MAX);

  ShutDownBoth(a, b, listener);
}

const EngineLink kEngineLinks[] = {
    {"OneLostInFiveSomeReorderedOrTwice", 20, 3, 10, 2},
    {"OneLostInAHundredSomeReorderedOrTwice", 1, 3, 10, 64},
    // Selective acknowledgements that show holes nearly always, many of them
    // only overtaken, and resends lost or doubled in turn.
    {"OneLostInTwentyHalfReorderedAThirdTwice", 5, 30, 50, 8},
    {"ThreeLostInTenNearlyAllReorderedHalfTwice", 30, 50, 90, 1},
};

INSTANTIATE_TEST_SUITE_P(Links, EngineTransferTest, ::testing::ValuesIn(kEngineLinks),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
