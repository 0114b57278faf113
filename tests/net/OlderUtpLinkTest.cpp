// Two UDP socket managers on loopback carry the two older uTP stacks end to
// end through their wrappers: data both ways byte-exact, the ends of a
// connection (a close right after the last write, a receiver that goes
// away), connect attempts nobody answers, and what a hostile sender on the
// peer port can and cannot do to a running transfer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "crypto/Sha1.h"
#include "net/DataPipeError.h"
#include "net/TunnelCheckConnection.h"
#include "net/Utp2Engine.h"
#include "net/UtpContext.h"
#include "net/UtpEngine.h"
#include "support/LoopbackUdpManager.h"
#include "support/QuotaTicker.h"
#include "support/TcpTestChain.h"
#include "support/WaitFor.h"
#include "util/TimeBase.h"

namespace {

struct OlderUtpTransport {
  TRANSPORT transport;
  const char* name;
  SYNC_ERROR error;
};

const OlderUtpTransport kOlderUtpTransports[] = {
    {TRANSPORT::uTP, "uTP", SE_NET_UTP_ERROR},
    {TRANSPORT::uTP2, "uTP2", SE_NET_UTP2_ERROR},
};

// Two managers on loopback: chains opened on `connector` to `listener`,
// whose accepted chains each get a test top (where the agent puts its tunnel
// check). Every top still held at the end is released, and both managers
// must then be left without pipes.
class OlderUtpLink {
 public:
  OlderUtpLink() {
    TunnelCheckConnection::SetIncomingHandlerForTests(
        [this](std::shared_ptr<RunContext>, DataPipe* pipe, bool, const PeerID&) {
          auto* top = new TcpTestTop(&listener.Get(), config_);
          top->BindWithNextNT(pipe);
          top->StackInitialized();
          const std::lock_guard<std::mutex> hold(mutex_);
          accepted_.push_back(top);
          held_.push_back(top);
        });
  }
  ~OlderUtpLink() {
    TunnelCheckConnection::SetIncomingHandlerForTests(nullptr);
    std::vector<TcpTestTop*> held;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      held.swap(held_);
    }
    for (TcpTestTop* top : held) top->DeletePipePtr();
  }
  OlderUtpLink(const OlderUtpLink&) = delete;
  OlderUtpLink& operator=(const OlderUtpLink&) = delete;

  // A started chain from connector to `to` (the listener by default).
  TcpTestTop* Connect(TRANSPORT transport) { return Connect(transport, listener.Address()); }
  TcpTestTop* Connect(TRANSPORT transport, const SockAddr& to) {
    DataPipe* pipe = connector.Get().CreateSocketPipe(transport, to, Quota::Links{}, true);
    auto* top = new TcpTestTop(&connector.Get(), config_);
    top->BindWithNext(pipe);
    top->StackInitialized();
    const std::lock_guard<std::mutex> hold(mutex_);
    held_.push_back(top);
    return top;
  }
  // The index-th chain the listener accepted, once it has (null after a minute).
  TcpTestTop* Accepted(size_t index) {
    TcpTestTop* top = nullptr;
    WaitFor([&] {
      const std::lock_guard<std::mutex> hold(mutex_);
      if (accepted_.size() > index) top = accepted_[index];
      return top != nullptr;
    });
    return top;
  }
  size_t AcceptedCount() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return accepted_.size();
  }
  // The owner lets go of the chain of top.
  void Release(TcpTestTop* top) {
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      held_.erase(std::remove(held_.begin(), held_.end(), top), held_.end());
    }
    top->DeletePipePtr();
  }
  // Sockets the engine of transport holds in a manager's context.
  static int EngineSockets(LoopbackUdpManager& manager, TRANSPORT transport) {
    int count = 0;
    manager.Run([&] {
      count = transport == TRANSPORT::uTP
                  ? static_cast<int>(manager.Get().GetUtpContext()->table.Count())
                  : Utp2Engine::GetContextOption(manager.Get().GetUtp2Context(),
                                                 UTP2_SOCKET_COUNT);
    });
    return count;
  }

  // Both outlive the managers, which wait for their chains to close. The
  // accepted chains take the global buckets' grants.
 private:
  QuotaTicker quota_;
  TcpTestConfig config_;

 public:
  LoopbackUdpManager listener;
  LoopbackUdpManager connector;

 private:
  std::mutex mutex_;
  std::vector<TcpTestTop*> accepted_;  // under mutex_
  std::vector<TcpTestTop*> held_;      // under mutex_
};

// One direction of a transfer: random bytes from a seed, written in spans
// of random sizes with at most 8 MiB on their way at a time (without a
// receiver to watch, all at once).
class OlderUtpStream {
 public:
  OlderUtpStream(TcpTestTop* from, TcpTestTop* to, uint64_t total, uint64_t seed)
      : from_(from), to_(to), total_(total), random_(seed) {}

  bool Done() const { return written_ == total_; }
  // Whether another span may go now.
  bool Ready() const {
    return !Done() && (to_ == nullptr || written_ - to_->ReceivedBytes() < kInFlight);
  }
  // Writes one span; false when the send arena had no room.
  bool WriteSpan() {
    const size_t length = static_cast<size_t>(std::min<uint64_t>(size_(random_), total_ - written_));
    PacketSpan span = from_->AllocSendSpan(length, 0);
    if (span.data == nullptr) return false;
    for (size_t i = 0; i < length; i += 8) {
      const uint64_t word = random_();
      std::memcpy(span.data + i, &word, std::min<size_t>(8, length - i));
    }
    hash_.Update(span.data, length);
    from_->SendMT(std::move(span));
    written_ += length;
    return true;
  }
  std::string Digest() { return TcpTestHexDigest(hash_); }
  uint64_t Written() const { return written_; }

 private:
  static constexpr uint64_t kInFlight = 8ull << 20;
  TcpTestTop* from_;
  TcpTestTop* to_;
  uint64_t total_;
  uint64_t written_ = 0;
  std::mt19937_64 random_;
  std::uniform_int_distribution<size_t> size_{1, 65536};
  Sha1 hash_;
};

// Writes every stream out, each as fast as its receiver keeps up, or until
// enough() holds; false when a chain of tops failed or nothing moved for a
// minute.
bool OlderUtpWriteAll(std::vector<OlderUtpStream*> streams, std::vector<TcpTestTop*> tops,
                      const std::function<bool()>& enough = nullptr) {
  const auto failed = [&] {
    return std::any_of(tops.begin(), tops.end(),
                       [](TcpTestTop* top) { return top->Reached(DataPipe::kError); });
  };
  while (!std::all_of(streams.begin(), streams.end(), [](OlderUtpStream* s) { return s->Done(); })) {
    const bool moving = WaitFor([&] {
      return failed() ||
             std::any_of(streams.begin(), streams.end(), [](OlderUtpStream* s) { return s->Ready(); });
    });
    if (!moving || failed()) return false;
    if (enough != nullptr && enough()) return true;
    for (OlderUtpStream* stream : streams) {
      if (stream->Ready() && !stream->WriteSpan()) return false;
    }
  }
  return true;
}

std::string OlderUtpErrorText(SYNC_ERROR code, const char* reason) {
  return DataPipeError::WithText(code, "", reason).ToString();
}

// A connected pair of chains over one transport.
struct OlderUtpPair {
  TcpTestTop* outgoing = nullptr;
  TcpTestTop* incoming = nullptr;
};

OlderUtpPair OlderUtpConnect(OlderUtpLink& link, TRANSPORT transport) {
  OlderUtpPair pair;
  pair.outgoing = link.Connect(transport);
  EXPECT_TRUE(WaitFor([&] { return pair.outgoing->Reached(DataPipe::kConnected); }))
      << pair.outgoing->ErrorText();
  pair.incoming = link.Accepted(link.AcceptedCount() == 0 ? 0 : link.AcceptedCount() - 1);
  EXPECT_NE(pair.incoming, nullptr);
  return pair;
}

// Bytes each way of the transfer test: 16 MiB, or QM_OLDER_UTP_TRANSFER_MIB
// mebibytes (64 for the full check, which takes about 100 s under the
// address sanitizer: the two stacks' own congestion control holds them to a
// few MiB/s here).
uint64_t OlderUtpTransferBytes() {
  const char* mib = std::getenv("QM_OLDER_UTP_TRANSFER_MIB");
  const uint64_t value = mib != nullptr ? std::strtoull(mib, nullptr, 10) : 0;
  return (value != 0 ? value : 16) << 20;
}

TEST(OlderUtpLinkTest, MebibytesEachWayAtOnceArriveIdentical) {
  const uint64_t kTotal = OlderUtpTransferBytes();
  for (const OlderUtpTransport& t : kOlderUtpTransports) {
    SCOPED_TRACE(t.name);
    OlderUtpLink link;
    const OlderUtpPair pair = OlderUtpConnect(link, t.transport);
    ASSERT_NE(pair.incoming, nullptr);
    OlderUtpStream forth(pair.outgoing, pair.incoming, kTotal, 11);
    OlderUtpStream back(pair.incoming, pair.outgoing, kTotal, 12);
    const auto started = std::chrono::steady_clock::now();
    ASSERT_TRUE(OlderUtpWriteAll({&forth, &back}, {pair.outgoing, pair.incoming}))
        << pair.outgoing->ErrorText() << " / " << pair.incoming->ErrorText();
    ASSERT_TRUE(WaitFor(
        [&] {
          return pair.incoming->ReceivedBytes() >= kTotal &&
                 pair.outgoing->ReceivedBytes() >= kTotal;
        },
        std::chrono::minutes(3)))
        << pair.incoming->ReceivedBytes() << " and " << pair.outgoing->ReceivedBytes();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%s: %llu MiB each way in %.1f s\n", t.name,
                static_cast<unsigned long long>(kTotal >> 20), seconds);
    EXPECT_EQ(pair.incoming->TakeDigest(), forth.Digest());
    EXPECT_EQ(pair.outgoing->TakeDigest(), back.Digest());
    EXPECT_EQ(pair.incoming->ReceivedBytes(), kTotal);
    EXPECT_EQ(pair.outgoing->ReceivedBytes(), kTotal);
    EXPECT_EQ(pair.outgoing->ErrorText(), "");
    // Both ends let go: the engines free both sockets.
    link.Release(pair.outgoing);
    EXPECT_TRUE(WaitFor([&] { return pair.incoming->Reached(DataPipe::kError); }));
    EXPECT_EQ(pair.incoming->ErrorText(), DataPipeError(SE_CONNECTION_EOF).ToString());
    link.Release(pair.incoming);
    EXPECT_TRUE(WaitFor([&] {
      return OlderUtpLink::EngineSockets(link.connector, t.transport) == 0 &&
             OlderUtpLink::EngineSockets(link.listener, t.transport) == 0;
    }));
  }
}

// The writer lets go of its chain right after its last write: every byte
// still arrives (generation 1 keeps sending after the close; a UTP2 chain
// closes only once the engine holds nothing unacknowledged), then the end of
// the stream.
TEST(OlderUtpLinkTest, CloseRightAfterTheLastWriteStillDeliversEveryByte) {
  constexpr uint64_t kTotal = 32ull << 20;
  for (const OlderUtpTransport& t : kOlderUtpTransports) {
    SCOPED_TRACE(t.name);
    OlderUtpLink link;
    const OlderUtpPair pair = OlderUtpConnect(link, t.transport);
    ASSERT_NE(pair.incoming, nullptr);
    OlderUtpStream forth(pair.outgoing, pair.incoming, kTotal, 21);
    ASSERT_TRUE(OlderUtpWriteAll({&forth}, {pair.outgoing, pair.incoming}));
    link.Release(pair.outgoing);
    ASSERT_TRUE(WaitFor([&] { return pair.incoming->Reached(DataPipe::kError); },
                        std::chrono::minutes(2)))
        << pair.incoming->ReceivedBytes();
    EXPECT_EQ(pair.incoming->ReceivedBytes(), kTotal);
    EXPECT_EQ(pair.incoming->TakeDigest(), forth.Digest());
    EXPECT_EQ(pair.incoming->ErrorText(), DataPipeError(SE_CONNECTION_EOF).ToString());
  }
}

// The receiver lets go while the sender writes: the sender's chain fails
// with the stack's "connection declined" (the closed socket resets what
// still arrives) instead of ending as if everything had been taken.
TEST(OlderUtpLinkTest, ReceiverThatLetsGoMidTransferFailsTheSenderWithConnectionDeclined) {
  for (const OlderUtpTransport& t : kOlderUtpTransports) {
    SCOPED_TRACE(t.name);
    OlderUtpLink link;
    const OlderUtpPair pair = OlderUtpConnect(link, t.transport);
    ASSERT_NE(pair.incoming, nullptr);
    OlderUtpStream forth(pair.outgoing, pair.incoming, 256ull << 20, 31);
    ASSERT_TRUE(OlderUtpWriteAll({&forth}, {pair.outgoing, pair.incoming},
                                 [&] { return pair.incoming->ReceivedBytes() >= (1u << 20); }));
    link.Release(pair.incoming);
    OlderUtpStream more(pair.outgoing, nullptr, 4u << 20, 32);
    OlderUtpWriteAll({&more}, {pair.outgoing});
    ASSERT_TRUE(WaitFor([&] { return pair.outgoing->Reached(DataPipe::kError); }));
    EXPECT_EQ(pair.outgoing->ErrorText(), OlderUtpErrorText(t.error, "connection declined"));
  }
}

// A plain UDP socket on loopback that reads nothing.
class OlderUtpSilentPort {
 public:
  OlderUtpSilentPort() {
    descriptor_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~OlderUtpSilentPort() { close(descriptor_); }
  OlderUtpSilentPort(const OlderUtpSilentPort&) = delete;
  OlderUtpSilentPort& operator=(const OlderUtpSilentPort&) = delete;
  SockAddr Address() const { return SockAddr(0x7F000001u, port_); }
  int Descriptor() const { return descriptor_; }

 private:
  int descriptor_ = -1;
  uint16_t port_ = 0;
};

// Connect attempts nobody completes, all at once: a silent port times out
// after the stack's retries (generation 1's SYN at 0, 3, 6, 9 and 12 s and
// the give-up at 15 s; UTP2's at 12 s); a manager that stopped listening
// ignores a generation-1 request (a time-out too) and resets a UTP2 one.
TEST(OlderUtpLinkTest, ConnectAttemptsNobodyCompletesFailWithTheStacksErrors) {
  struct Case {
    const char* what;
    TRANSPORT transport;
    bool silentPort;
    SYNC_ERROR error;
    const char* reason;
    double atLeastSeconds;
    double atMostSeconds;
  };
  const Case cases[] = {
      {"uTP to a silent port", TRANSPORT::uTP, true, SE_NET_UTP_ERROR, "timeout", 15, 25},
      {"uTP2 to a silent port", TRANSPORT::uTP2, true, SE_NET_UTP2_ERROR, "timeout", 12, 20},
      {"uTP to a manager not listening", TRANSPORT::uTP, false, SE_NET_UTP_ERROR, "timeout", 15,
       25},
      {"uTP2 to a manager not listening", TRANSPORT::uTP2, false, SE_NET_UTP2_ERROR,
       "connection declined", 0, 5},
  };
  OlderUtpLink link;
  OlderUtpSilentPort silent;
  link.listener.Get().StopListening();
  std::vector<TcpTestTop*> tops;
  const int64_t startNs = GetMonotonicNanoseconds();
  for (const Case& c : cases) {
    tops.push_back(
        link.Connect(c.transport, c.silentPort ? silent.Address() : link.listener.Address()));
  }
  std::vector<double> seconds(tops.size(), -1);
  EXPECT_TRUE(WaitFor([&] {
    bool all = true;
    for (size_t i = 0; i < tops.size(); ++i) {
      if (seconds[i] < 0 && tops[i]->Reached(DataPipe::kError)) {
        seconds[i] = static_cast<double>(GetMonotonicNanoseconds() - startNs) / 1e9;
      }
      all = all && seconds[i] >= 0;
    }
    return all;
  }));
  for (size_t i = 0; i < tops.size(); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(tops[i]->ErrorText(), OlderUtpErrorText(c.error, c.reason)) << c.what;
    EXPECT_GE(seconds[i], c.atLeastSeconds) << c.what;
    EXPECT_LE(seconds[i], c.atMostSeconds) << c.what;
    std::printf("%s: failed after %.1f s\n", c.what, seconds[i]);
  }
  EXPECT_EQ(link.AcceptedCount(), 0u);
}

}  // namespace
