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
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "crypto/Sha1.h"
#include "net/DataPipeError.h"
#include "net/NetQuota.h"
#include "net/TunnelCheckConnection.h"
#include "net/UTP2Socket.h"
#include "net/UTP2SocketWrapper.h"
#include "net/UTPSocketWrapper.h"
#include "net/Utp2Engine.h"
#include "net/UtpContext.h"
#include "net/UtpEngine.h"
#include "support/LoopbackUdpManager.h"
#include "support/ResidentMemory.h"
#include "support/TcpTestChain.h"
#include "support/WaitFor.h"
#include "util/BigEndian.h"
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

// The process's quota thread, as the agent runs it, for the life of the
// object: it grants the accepted chains (registered in the global buckets)
// their allowances. Its 50-ms periods matter with thousands of chains in
// one bucket: each chain's equal share of a period must still hold a
// datagram.
class OlderUtpQuotaThread {
 public:
  OlderUtpQuotaThread() { NetQuota::Instance().Start(); }
  ~OlderUtpQuotaThread() { NetQuota::Instance().Stop(); }
  OlderUtpQuotaThread(const OlderUtpQuotaThread&) = delete;
  OlderUtpQuotaThread& operator=(const OlderUtpQuotaThread&) = delete;
};

// Two managers on loopback: chains opened on `connector` to `listener`,
// whose accepted chains each get a test top (where the agent puts its tunnel
// check), or with holdAccepted are held unstarted until StartHeld (as the
// agent's tunnel check starts them only once its own thread has them). Every
// top still held at the end is released, and both managers must then be
// left without pipes.
class OlderUtpLink {
 public:
  explicit OlderUtpLink(bool holdAccepted = false) : holdAccepted_(holdAccepted) {
    // The listener's thread can be inside the handler while the link goes
    // (requests still arriving): once closing, a chain it accepts is let go
    // at once instead of joining lists that are gone.
    TunnelCheckConnection::SetIncomingHandlerForTests(
        [this, closing = closing_](std::shared_ptr<RunContext>, DataPipe* pipe, bool,
                                   const PeerID&) {
          const std::lock_guard<std::mutex> hold(closing->mutex);
          if (closing->closed) {
            pipe->DeletePipePtr();
            return;
          }
          if (holdAccepted_) {
            const std::lock_guard<std::mutex> lists(mutex_);
            unstarted_.push_back(pipe);
            return;
          }
          auto* top = new TcpTestTop(&listener.Get(), config_);
          top->SetWatch(Watch(top));
          top->BindWithNextNT(pipe);
          top->StackInitialized();
          std::function<void()> after;
          {
            const std::lock_guard<std::mutex> lists(mutex_);
            accepted_.push_back(top);
            held_.push_back(top);
            after = afterAccepted_;
          }
          if (after) after();
        });
  }
  ~OlderUtpLink() {
    {
      const std::lock_guard<std::mutex> hold(closing_->mutex);
      closing_->closed = true;
    }
    TunnelCheckConnection::SetIncomingHandlerForTests(nullptr);
    std::vector<DataPipe*> unstarted;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      unstarted.swap(unstarted_);
    }
    for (DataPipe* pipe : unstarted) pipe->DeletePipePtr();
    std::vector<TcpTestTop*> held;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      held.swap(held_);
    }
    for (TcpTestTop* top : held) Use(top, [](TcpTestTop& live) { live.DeletePipePtr(); });
  }
  OlderUtpLink(const OlderUtpLink&) = delete;
  OlderUtpLink& operator=(const OlderUtpLink&) = delete;

  // A started chain from connector to `to` (the listener by default).
  TcpTestTop* Connect(TRANSPORT transport) { return Connect(transport, listener.Address()); }
  TcpTestTop* Connect(TRANSPORT transport, const SockAddr& to) {
    DataPipe* pipe = connector.Get().CreateSocketPipe(transport, to, Quota::Links{}, true);
    auto* top = new TcpTestTop(&connector.Get(), config_);
    top->SetWatch(Watch(top));
    top->BindWithNext(pipe);
    top->StackInitialized();
    const std::lock_guard<std::mutex> hold(mutex_);
    held_.push_back(top);
    sockets_.emplace_back(top, pipe);
    return top;
  }
  // Whether the socket end under a chain Connect made holds nothing its peer
  // has not acknowledged, asked on the connector's thread (false when that
  // thread did not answer within a minute).
  bool Acknowledged(TcpTestTop* top) {
    DataPipe* socket = nullptr;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      for (const auto& [made, end] : sockets_) {
        if (made == top) socket = end;
      }
    }
    if (socket == nullptr) return false;
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> pending = answer->get_future();
    connector.Get().RunInNetworkThread(
        [socket, answer] { answer->set_value(!socket->HasPendingWrites()); });
    return pending.wait_for(std::chrono::minutes(1)) == std::future_status::ready && pending.get();
  }
  // Runs on the listener's thread after each accepted chain is listed and
  // before its start (queued on that thread) can run.
  void SetAfterAccepted(std::function<void()> after) {
    const std::lock_guard<std::mutex> hold(mutex_);
    afterAccepted_ = std::move(after);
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
  // The index-th accepted chain still held unstarted (null after a minute).
  DataPipe* Held(size_t index) {
    DataPipe* pipe = nullptr;
    WaitFor([&] {
      const std::lock_guard<std::mutex> hold(mutex_);
      if (unstarted_.size() > index) pipe = unstarted_[index];
      return pipe != nullptr;
    });
    return pipe;
  }
  size_t HeldCount() {
    const std::lock_guard<std::mutex> hold(mutex_);
    return unstarted_.size();
  }
  // Starts a held chain under a test top, as the handler does at once.
  TcpTestTop* StartHeld(DataPipe* pipe) {
    TcpTestTop* top = nullptr;
    listener.Run([&] {
      top = new TcpTestTop(&listener.Get(), config_);
      top->SetWatch(Watch(top));
      top->BindWithNextNT(pipe);
      top->StackInitialized();
    });
    const std::lock_guard<std::mutex> hold(mutex_);
    unstarted_.erase(std::remove(unstarted_.begin(), unstarted_.end(), pipe), unstarted_.end());
    accepted_.push_back(top);
    held_.push_back(top);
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
    Use(top, [](TcpTestTop& live) { live.DeletePipePtr(); });
  }
  // Runs use on top unless its chain closed and deleted it; false then, with
  // the chain's error in *error.
  bool Use(TcpTestTop* top, const std::function<void(TcpTestTop&)>& use,
           std::string* error = nullptr) {
    std::shared_ptr<TcpTestTopWatch> watch;
    {
      const std::lock_guard<std::mutex> hold(mutex_);
      // Newest first: a later top may have the address of one gone.
      for (auto it = watches_.rbegin(); it != watches_.rend() && watch == nullptr; ++it) {
        if (it->first == top) watch = it->second;
      }
    }
    if (watch == nullptr) ADD_FAILURE() << "a top the link never made";
    if (watch == nullptr) return false;
    const std::lock_guard<std::mutex> hold(watch->mutex);
    if (watch->gone) {
      if (error != nullptr) *error = watch->error;
      return false;
    }
    use(*top);
    return true;
  }
  // Sockets the engine of transport holds in a manager's context.
  static int EngineSockets(LoopbackUdpManager& manager, TRANSPORT transport) {
    int count = 0;
    manager.Run([&] {
      count = transport == TRANSPORT::uTP
                  ? static_cast<int>(manager.Get().GetUtpContext()->table.Count())
                  : Utp2Engine::GetContextOption(manager.Get().GetUtp2Context(), UTP2_SOCKET_COUNT);
    });
    return count;
  }

  // A new top's watch, listed under the top.
  std::shared_ptr<TcpTestTopWatch> Watch(TcpTestTop* top) {
    auto watch = std::make_shared<TcpTestTopWatch>();
    const std::lock_guard<std::mutex> hold(mutex_);
    watches_.emplace_back(top, watch);
    return watch;
  }

  struct Closing {
    std::mutex mutex;
    bool closed = false;  // under mutex
  };

  // Both outlive the managers, which wait for their chains to close.
 private:
  std::shared_ptr<Closing> closing_ = std::make_shared<Closing>();
  OlderUtpQuotaThread quota_;
  TcpTestConfig config_;

 public:
  LoopbackUdpManager listener;
  LoopbackUdpManager connector;

 private:
  const bool holdAccepted_;
  std::mutex mutex_;
  std::vector<TcpTestTop*> accepted_;  // under mutex_
  std::vector<TcpTestTop*> held_;      // under mutex_
  std::vector<DataPipe*> unstarted_;   // under mutex_
  // The socket end under each chain Connect made.
  std::vector<std::pair<TcpTestTop*, DataPipe*>> sockets_;  // under mutex_
  // Every top made, oldest first; the watches outlive the tops.
  std::vector<std::pair<TcpTestTop*, std::shared_ptr<TcpTestTopWatch>>> watches_;  // under mutex_
  std::function<void()> afterAccepted_;                                            // under mutex_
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
    const size_t length =
        static_cast<size_t>(std::min<uint64_t>(size_(random_), total_ - written_));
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
  while (
      !std::all_of(streams.begin(), streams.end(), [](OlderUtpStream* s) { return s->Done(); })) {
    const bool moving = WaitFor([&] {
      return failed() || std::any_of(streams.begin(), streams.end(),
                                     [](OlderUtpStream* s) { return s->Ready(); });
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

// Whether the chain of top connects within a minute; a test failure naming
// the chain's error when it does not, or when it closed (its top deleted).
bool OlderUtpConnected(OlderUtpLink& link, TcpTestTop* top, const char* which) {
  bool connected = false;
  bool gone = false;
  std::string error;
  WaitFor([&] {
    gone = !link.Use(
        top,
        [&](TcpTestTop& live) {
          connected = live.Reached(DataPipe::kConnected);
          if (!connected) error = live.ErrorText();
        },
        &error);
    return gone || connected;
  });
  if (gone) {
    ADD_FAILURE() << "the " << which << " chain closed before it connected: " << error;
  } else if (!connected) {
    ADD_FAILURE() << "the " << which << " chain did not connect within a minute: " << error;
  }
  return connected && !gone;
}

// Both null unless both chains connected. The listener answers the
// connect request before its chain is listed, so the connector can be
// connected while the last chain listed is still an earlier one: the
// accepted chain is the first listed after the connect. It is listed before
// its start runs on the listener's thread, and carries writes once that
// start has connected it.
OlderUtpPair OlderUtpConnect(OlderUtpLink& link, TRANSPORT transport) {
  const size_t before = link.AcceptedCount();
  TcpTestTop* outgoing = link.Connect(transport);
  if (!OlderUtpConnected(link, outgoing, "outgoing")) return {};
  TcpTestTop* incoming = link.Accepted(before);
  EXPECT_NE(incoming, nullptr);
  if (incoming == nullptr || !OlderUtpConnected(link, incoming, "accepted")) return {};
  return OlderUtpPair{outgoing, incoming};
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

// The interleaving a loaded machine made of the transfer test: the test's
// thread writes to an accepted chain while its start still waits on the
// listener's thread (held there). The write fails that chain with its reason
// instead of stopping the process, and the start that follows leaves it so.
TEST(OlderUtpLinkTest, AWriteBeforeTheAcceptedChainStartsFailsItWithoutStoppingTheProcess) {
  for (const OlderUtpTransport& t : kOlderUtpTransports) {
    SCOPED_TRACE(t.name);
    OlderUtpLink link;
    std::promise<void> opened;
    std::shared_future<void> gate = opened.get_future().share();
    link.SetAfterAccepted([gate] { gate.wait(); });
    // Opens the listener's thread on every way out, before the link goes.
    struct Opener {
      std::promise<void>& promise;
      bool done = false;
      void Open() {
        if (!done) promise.set_value();
        done = true;
      }
      ~Opener() { Open(); }
    } opener{opened};
    TcpTestTop* outgoing = link.Connect(t.transport);
    TcpTestTop* incoming = link.Accepted(0);
    ASSERT_NE(incoming, nullptr);
    ASSERT_FALSE(incoming->Reached(DataPipe::kConnected)) << "its start is held";
    for (int i = 0; i < 4; ++i) incoming->SendMT(incoming->AllocSendSpan(4096, 0));
    opener.Open();
    ASSERT_TRUE(WaitFor([&] { return incoming->Reached(DataPipe::kError); }));
    EXPECT_NE(incoming->ErrorText().find("written before the chain started"), std::string::npos)
        << incoming->ErrorText();
    EXPECT_EQ(outgoing->ReceivedBytes(), 0u);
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
    ASSERT_TRUE(
        WaitFor([&] { return pair.incoming->Reached(DataPipe::kError); }, std::chrono::minutes(2)))
        << pair.incoming->ReceivedBytes();
    EXPECT_EQ(pair.incoming->ReceivedBytes(), kTotal);
    EXPECT_EQ(pair.incoming->TakeDigest(), forth.Digest());
    EXPECT_EQ(pair.incoming->ErrorText(), DataPipeError(SE_CONNECTION_EOF).ToString());
  }
}

// Holds a manager's network thread with a task posted at construction (so
// it runs after everything posted before, in the same pass): nothing that
// arrives is read until Open or the end. first runs on the thread before
// the hold.
class OlderUtpThreadHold {
 public:
  explicit OlderUtpThreadHold(LoopbackUdpManager& manager, std::function<void()> first = nullptr)
      : state_(std::make_shared<State>()) {
    manager.Get().RunInNetworkThread([state = state_, first = std::move(first)] {
      if (first) first();
      state->inside.set_value();
      state->gate.wait();
    });
  }
  ~OlderUtpThreadHold() { Open(); }
  OlderUtpThreadHold(const OlderUtpThreadHold&) = delete;
  OlderUtpThreadHold& operator=(const OlderUtpThreadHold&) = delete;

  // Whether the thread got inside the hold within a minute.
  bool WaitInside() {
    return state_->entered.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  }
  void Open() {
    if (opened_) return;
    opened_ = true;
    state_->open.set_value();
  }

 private:
  struct State {
    std::promise<void> inside;
    std::future<void> entered = inside.get_future();
    std::promise<void> open;
    std::shared_future<void> gate = open.get_future().share();
  };
  std::shared_ptr<State> state_;
  bool opened_ = false;
};

// The receiver lets go while the sender writes: the sender's chain fails
// with the stack's refusal ("connection declined"; uTP3, whose chains end
// the same way, "connection reset by peer") instead of ending as if
// everything had been taken. The receiver's thread is held while the sender
// writes on (it has taken none of that when it closes) and again in the
// pass of its close, once its close's datagrams are out: the FIN reaches the
// sender and the reset for the data still arriving cannot follow, the order
// a loaded machine made now and then. uTP3 receives and acknowledges on
// threads of its own: in its second row the receiver lets go only once it
// acknowledged every byte the sender wrote, all of them still untaken.
TEST(OlderUtpLinkTest, ReceiverThatLetsGoMidTransferFailsTheSenderWithTheStacksRefusal) {
  struct Case {
    OlderUtpTransport transport;
    const char* reason;
    bool acknowledged;
  };
  const OlderUtpTransport utp3 = {TRANSPORT::uTP3, "uTP3", SE_NET_UTP3_ERROR};
  const Case cases[] = {
      {kOlderUtpTransports[0], "connection declined", false},
      {kOlderUtpTransports[1], "connection declined", false},
      {utp3, "connection reset by peer", false},
      {utp3, "connection reset by peer", true},
  };
  for (const Case& c : cases) {
    const OlderUtpTransport& t = c.transport;
    SCOPED_TRACE(std::string(t.name) + (c.acknowledged ? ", everything acknowledged" : ""));
    OlderUtpLink link;
    const OlderUtpPair pair = OlderUtpConnect(link, t.transport);
    ASSERT_NE(pair.incoming, nullptr);
    OlderUtpStream forth(pair.outgoing, pair.incoming, 256ull << 20, 31);
    ASSERT_TRUE(OlderUtpWriteAll({&forth}, {pair.outgoing, pair.incoming},
                                 [&] { return pair.incoming->ReceivedBytes() >= (1u << 20); }));
    OlderUtpThreadHold taking(link.listener);
    ASSERT_TRUE(taking.WaitInside());
    OlderUtpStream more(pair.outgoing, nullptr, 4u << 20, 32);
    ASSERT_TRUE(OlderUtpWriteAll({&more}, {pair.outgoing}));
    if (c.acknowledged) {
      ASSERT_TRUE(
          WaitFor([&] { return link.Acknowledged(pair.outgoing); }, std::chrono::minutes(2)));
    }
    link.Release(pair.incoming);
    // Both stacks' timer passes send what the close queued (UTP2 queues its
    // FIN); then nothing more is read.
    UDPSocketManager& listener = link.listener.Get();
    OlderUtpThreadHold reading(link.listener, [&listener] {
      UtpEngine::CheckTimeouts(listener.GetUtpContext());
      Utp2Engine::CheckTimeouts(listener.GetUtp2Context());
    });
    taking.Open();
    ASSERT_TRUE(reading.WaitInside());
    const bool endedWhileHeld = WaitFor([&] { return pair.outgoing->Reached(DataPipe::kError); });
    reading.Open();
    EXPECT_TRUE(endedWhileHeld) << "the receiver's close reached the sender only after the hold";
    ASSERT_TRUE(WaitFor([&] { return pair.outgoing->Reached(DataPipe::kError); }));
    EXPECT_EQ(pair.outgoing->ErrorText(), OlderUtpErrorText(t.error, c.reason));
  }
}

// A plain UDP socket on loopback, for the test's own datagrams: it reads
// only when asked (so a peer that connects to it finds it silent).
class OlderUtpRawPort {
 public:
  // host: the loopback address it sends from.
  explicit OlderUtpRawPort(uint32_t host = INADDR_LOOPBACK) {
    descriptor_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(host);
    socklen_t length = sizeof(address);
    bind(descriptor_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    getsockname(descriptor_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    host_ = host;
  }
  ~OlderUtpRawPort() { close(descriptor_); }
  OlderUtpRawPort(const OlderUtpRawPort&) = delete;
  OlderUtpRawPort& operator=(const OlderUtpRawPort&) = delete;
  SockAddr Address() const { return SockAddr(host_, port_); }

  // Sends bytes to 127.0.0.1:port, waiting while the socket's buffer is full.
  void SendTo(uint16_t port, const std::vector<uint8_t>& bytes) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    while (sendto(descriptor_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to),
                  sizeof(to)) < 0 &&
           errno == EAGAIN) {
      pollfd entry{descriptor_, POLLOUT, 0};
      poll(&entry, 1, 100);
    }
  }
  // Every datagram that arrived so far, appended to received.
  void Drain(std::vector<std::vector<uint8_t>>& received) {
    uint8_t buffer[2048];
    ssize_t length;
    while ((length = recv(descriptor_, buffer, sizeof(buffer), 0)) >= 0) {
      received.emplace_back(buffer, buffer + length);
    }
  }

 private:
  int descriptor_ = -1;
  uint16_t port_ = 0;
  uint32_t host_ = 0;
};

// Datagrams an accepted chain's stack socket has received so far (its
// connect request included). The listener's network thread.
uint32_t OlderUtpPacketsReceived(DataPipe* accepted, TRANSPORT transport) {
  if (transport == TRANSPORT::uTP) {
    UtpSocketStats stats;
    UtpEngine::GetStats(static_cast<UTPSocketWrapper*>(accepted)->GetStackSocket(), &stats);
    return stats.nrecv;
  }
  return static_cast<UTP2SocketWrapper*>(accepted)->GetStackSocket()->stats.packets_received;
}

// The connector writes as soon as it is connected, while the listener's
// chain has not started yet (so its stack holds the first data the pipe
// could not take): once started, the chain gets every byte, and its own
// answer reaches the connector.
TEST(OlderUtpLinkTest, DataThatArrivesBeforeTheAcceptedChainStartsReachesItAfterTheStart) {
  constexpr uint64_t kTotal = 256u << 10;
  for (const OlderUtpTransport& t : kOlderUtpTransports) {
    SCOPED_TRACE(t.name);
    OlderUtpLink link(true);
    TcpTestTop* outgoing = link.Connect(t.transport);
    ASSERT_TRUE(WaitFor([&] { return outgoing->Reached(DataPipe::kConnected); }))
        << outgoing->ErrorText();
    DataPipe* held = link.Held(0);
    ASSERT_NE(held, nullptr);
    OlderUtpStream forth(outgoing, nullptr, kTotal, 61);
    ASSERT_TRUE(OlderUtpWriteAll({&forth}, {outgoing}));
    // The connect request and at least one datagram of data.
    ASSERT_TRUE(WaitFor([&] {
      uint32_t received = 0;
      link.listener.Run([&] { received = OlderUtpPacketsReceived(held, t.transport); });
      return received >= 2;
    }));
    TcpTestTop* incoming = link.StartHeld(held);
    ASSERT_TRUE(WaitFor([&] { return incoming->ReceivedBytes() >= kTotal; }))
        << incoming->ReceivedBytes() << " " << incoming->ErrorText() << " / "
        << outgoing->ErrorText();
    EXPECT_EQ(incoming->ReceivedBytes(), kTotal);
    EXPECT_EQ(incoming->TakeDigest(), forth.Digest());
    OlderUtpStream back(incoming, outgoing, kTotal, 62);
    ASSERT_TRUE(OlderUtpWriteAll({&back}, {incoming, outgoing}));
    ASSERT_TRUE(WaitFor([&] { return outgoing->ReceivedBytes() >= kTotal; }))
        << outgoing->ReceivedBytes();
    EXPECT_EQ(outgoing->TakeDigest(), back.Digest());
    EXPECT_EQ(outgoing->ErrorText(), "");
    EXPECT_EQ(incoming->ErrorText(), "");
  }
}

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
  OlderUtpRawPort silent;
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

// A generation-1 header (version 2) of type, connection id and sequence
// number, 20 bytes plus payload; a UTP2 one (version 3) is 12.
std::vector<uint8_t> OlderUtpHeader(int version, int type, uint16_t id, uint16_t seq,
                                    size_t payload = 0) {
  std::vector<uint8_t> bytes((version == 2 ? 20 : 12) + payload, 0);
  bytes[0] = static_cast<uint8_t>(type << 4 | version);
  StoreBigEndian16(bytes.data() + 2, id);
  if (version == 2) {
    StoreBigEndian16(bytes.data() + 4, seq);
  } else {
    StoreBigEndian32(bytes.data() + 4, seq);
  }
  return bytes;
}

// Malformed datagrams, and well-formed ones for no connection, sent from
// another port to the listener while a uTP and a uTP2 transfer run: both
// complete byte-exact, and nothing answers the flood but the resets the
// stacks give a packet of no connection (generation 1 once per connection id
// and sequence number, UTP2 every time).
TEST(OlderUtpLinkTest, MalformedDatagramFloodLeavesTransfersWholeAndDrawsOnlyResets) {
  constexpr uint64_t kTotal = 4u << 20;
  OlderUtpLink link;
  const OlderUtpPair pairs[] = {OlderUtpConnect(link, TRANSPORT::uTP),
                                OlderUtpConnect(link, TRANSPORT::uTP2)};
  ASSERT_NE(pairs[0].incoming, nullptr);
  ASSERT_NE(pairs[1].incoming, nullptr);

  struct Kind {
    const char* what;
    // The stack whose reset answers it: 1, 2, or 0 for none.
    int answeredBy;
    std::vector<uint8_t> bytes;
  };
  std::vector<Kind> kinds = {
      {"5 bytes", 0, std::vector<uint8_t>(5, 0)},
      {"11-byte UTP2 data", 0, std::vector<uint8_t>(11, 0x03)},
      {"19-byte generation-1 data", 0, OlderUtpHeader(2, 0, 0x7001, 1)},
      {"first byte 0x52", 0, OlderUtpHeader(2, 0, 0x7002, 1)},
      {"first byte 0xF3", 0, OlderUtpHeader(3, 0, 0x7003, 1)},
      {"version 1", 0, OlderUtpHeader(2, 0, 0x7004, 1)},
      {"version 4", 0, OlderUtpHeader(2, 0, 0x7005, 1)},
      {"extension byte 3", 0, OlderUtpHeader(2, 0, 0x7006, 1)},
      {"selective acknowledgement past the end", 1, OlderUtpHeader(2, 2, 0x7007, 1, 6)},
      {"generation-1 data of no connection", 1, OlderUtpHeader(2, 0, 0x7008, 1, 100)},
      {"hole list past the end", 2, OlderUtpHeader(3, 2, 0x7009, 1, 8)},
      {"UTP2 data of no connection", 2, OlderUtpHeader(3, 0, 0x700A, 1, 100)},
  };
  kinds[2].bytes.resize(19);
  kinds[3].bytes[0] = 0x52;
  kinds[4].bytes[0] = 0xF3;
  kinds[5].bytes[0] = 0x01;
  kinds[6].bytes[0] = 0x04;
  kinds[7].bytes[1] = 3;
  // First extension 1 of length 40 with 6 bytes left.
  kinds[8].bytes[1] = 1;
  kinds[8].bytes[21] = 40;
  // Flag 4, a list of 200 entries in 8 bytes.
  kinds[10].bytes[1] = 4;
  StoreBigEndian16(kinds[10].bytes.data() + 16, 200);

  // The flood runs as long as the transfers; generation-1 kinds take a new
  // sequence number (a new reset record) for their first rounds, then
  // repeat the last one, which is answered no more.
  constexpr int kNewRecordRounds = 400;
  OlderUtpRawPort hostile;
  std::vector<std::vector<uint8_t>> replies;
  std::atomic<bool> transferring{true};
  int rounds = 0;
  std::thread flood([&] {
    for (; transferring.load() || rounds < 50; ++rounds) {
      for (Kind& kind : kinds) {
        if (kind.bytes.size() >= 20 && (kind.bytes[0] & 0x0F) == 2) {
          StoreBigEndian16(kind.bytes.data() + 4,
                           static_cast<uint16_t>(std::min(rounds, kNewRecordRounds) + 1));
        }
        hostile.SendTo(link.listener.Address().GetPort(), kind.bytes);
      }
      hostile.Drain(replies);
    }
  });

  std::vector<std::unique_ptr<OlderUtpStream>> streams;
  std::vector<OlderUtpStream*> all;
  std::vector<TcpTestTop*> tops;
  uint64_t seed = 41;
  for (const OlderUtpPair& pair : pairs) {
    streams.push_back(
        std::make_unique<OlderUtpStream>(pair.outgoing, pair.incoming, kTotal, seed++));
    streams.push_back(
        std::make_unique<OlderUtpStream>(pair.incoming, pair.outgoing, kTotal, seed++));
    tops.push_back(pair.outgoing);
    tops.push_back(pair.incoming);
  }
  for (const std::unique_ptr<OlderUtpStream>& stream : streams) all.push_back(stream.get());
  const bool written = OlderUtpWriteAll(all, tops);
  bool arrived = true;
  for (size_t i = 0; i < tops.size(); ++i) {
    TcpTestTop* reader = tops[i ^ 1];
    arrived = arrived && WaitFor([&] { return reader->ReceivedBytes() >= kTotal; });
  }
  transferring.store(false);
  flood.join();
  ASSERT_TRUE(written) << tops[0]->ErrorText() << " / " << tops[2]->ErrorText();
  ASSERT_TRUE(arrived);
  for (size_t i = 0; i < tops.size(); ++i) {
    EXPECT_EQ(tops[i ^ 1]->TakeDigest(), streams[i]->Digest()) << i;
  }
  // The last answers arrive.
  WaitFor(
      [&] {
        hostile.Drain(replies);
        return false;
      },
      std::chrono::milliseconds(500));

  size_t resets[3] = {};
  for (const std::vector<uint8_t>& reply : replies) {
    if (reply.size() == 20 && reply[0] == 0x32) {
      ++resets[1];
    } else if (reply.size() == 12 && reply[0] == 0x33) {
      ++resets[2];
    } else {
      ++resets[0];
    }
  }
  const size_t answered[3] = {0, static_cast<size_t>(std::min(rounds, kNewRecordRounds + 1)),
                              static_cast<size_t>(rounds)};
  size_t expected[3] = {};
  for (const Kind& kind : kinds) expected[kind.answeredBy] += answered[kind.answeredBy];
  std::printf("%d rounds of %zu datagrams during the transfers\n", rounds, kinds.size());
  EXPECT_EQ(resets[0], 0u) << "other answers";
  // At most the stacks' answers; the kernel drops some of an unpaced
  // flood's datagrams, and with them their answers, the more the slower the
  // machine (under ThreadSanitizer 11 % were lost).
  for (int stack = 1; stack <= 2; ++stack) {
    EXPECT_LE(resets[stack], expected[stack]) << "stack " << stack;
    EXPECT_GE(resets[stack], expected[stack] / 2) << "stack " << stack;
  }
}

// Sends packets of no connection (each a new sequence number) until one's
// reset comes back: the listener has then taken everything sent before.
bool OlderUtpSettle(OlderUtpRawPort& hostile, uint16_t port, int version, uint16_t& sequence) {
  std::vector<std::vector<uint8_t>> replies;
  int polls = 0;
  return WaitFor([&] {
    if (polls++ % 25 == 0) {
      hostile.SendTo(port, OlderUtpHeader(version, 0, 0x7FFF, ++sequence, 100));
    }
    replies.clear();
    hostile.Drain(replies);
    return std::any_of(replies.begin(), replies.end(), [&](const std::vector<uint8_t>& reply) {
      const size_t ackAt = version == 2 ? 6 : 10;
      return reply.size() >= 12 && reply[0] == (0x30 | version) && reply[2] == 0x7F &&
             reply[3] == 0xFF && LoadBigEndian16(reply.data() + ackAt) == sequence;
    });
  });
}

// 10,000 connect requests with distinct ids from one address, for each
// stack: the listener holds the host's share of half-open sockets (32, the
// open connection among them: it has received nothing yet) and the requests
// past it cost no memory; the open connection goes on carrying data, and once the owner lets
// the half-open chains go (as the agent's tunnel check does when nothing
// arrives) a new connection completes.
TEST(OlderUtpLinkTest, TenThousandConnectRequestsFromOneAddressAreHeldToItsShare) {
  constexpr uint64_t kAfter = 1u << 20;
  constexpr int kRequests = 10000;
  for (const OlderUtpTransport& t : kOlderUtpTransports) {
    SCOPED_TRACE(t.name);
    const int version = t.transport == TRANSPORT::uTP ? 2 : 3;
    OlderUtpLink link;
    const OlderUtpPair open = OlderUtpConnect(link, t.transport);
    ASSERT_NE(open.incoming, nullptr);
    OlderUtpRawPort hostile;
    std::vector<std::vector<uint8_t>> replies;
    const uint16_t port = link.listener.Address().GetPort();
    uint16_t sentinel = 0;
    constexpr int kHeld = static_cast<int>(UtpSocketTable<UtpSocket>::kHalfOpenPerHost);
    // In batches the listener's queue of datagrams for the older stacks
    // holds, until the host's share is full, then the rest.
    const int64_t residentBefore = ResidentMemoryKiB();
    int64_t residentFull = -1;
    int sent = 0;
    while (sent < kRequests) {
      for (int i = 0; i < 500 && sent < kRequests; ++i, ++sent) {
        hostile.SendTo(port,
                       OlderUtpHeader(version, 4, static_cast<uint16_t>(0x8000 + 2 * sent), 1));
        hostile.Drain(replies);
      }
      ASSERT_TRUE(OlderUtpSettle(hostile, port, version, sentinel)) << sent;
      if (residentFull < 0 && OlderUtpLink::EngineSockets(link.listener, t.transport) >= kHeld) {
        residentFull = ResidentMemoryKiB();
      }
    }
    const int sockets = OlderUtpLink::EngineSockets(link.listener, t.transport);
    const int64_t residentAfter = ResidentMemoryKiB();
    std::printf(
        "%s: %d sockets held, resident memory %+lld KiB at the limit, %+lld KiB after "
        "all %d requests\n",
        t.name, sockets, static_cast<long long>(residentFull - residentBefore),
        static_cast<long long>(residentAfter - residentBefore), kRequests);
    EXPECT_EQ(sockets, kHeld);
    ASSERT_GE(residentFull, 0);
    // 3,001 sockets took 130 to 210 MiB here when one host could fill the
    // table (under the address sanitizer, whose quarantine also holds freed
    // datagrams).
    EXPECT_LE(residentAfter - residentFull, 32 * 1024) << "requests past the limit took memory";

    OlderUtpStream forth(open.outgoing, open.incoming, kAfter, 51);
    OlderUtpStream back(open.incoming, open.outgoing, kAfter, 52);
    ASSERT_TRUE(OlderUtpWriteAll({&forth, &back}, {open.outgoing, open.incoming}));
    ASSERT_TRUE(WaitFor([&] {
      return open.incoming->ReceivedBytes() >= kAfter && open.outgoing->ReceivedBytes() >= kAfter;
    })) << open.incoming->ReceivedBytes()
        << " and " << open.outgoing->ReceivedBytes() << " " << open.incoming->ErrorText() << "/"
        << open.outgoing->ErrorText();
    EXPECT_EQ(open.incoming->TakeDigest(), forth.Digest());
    EXPECT_EQ(open.outgoing->TakeDigest(), back.Digest());

    const size_t accepted = link.AcceptedCount();
    for (size_t i = 1; i < accepted; ++i) link.Release(link.Accepted(i));
    ASSERT_TRUE(WaitFor([&] {
      return OlderUtpLink::EngineSockets(link.listener, t.transport) == 1;
    })) << OlderUtpLink::EngineSockets(link.listener, t.transport);
    const OlderUtpPair later = OlderUtpConnect(link, t.transport);
    ASSERT_NE(later.incoming, nullptr);
    EXPECT_EQ(later.outgoing->ErrorText(), "");
  }
}

// Connect requests from 16 addresses, 64 each, while the accepted chains'
// pipes start (on the listener's thread, after the requests that made
// them): the stack holds at most its total of half-open sockets, the
// largest host's oldest giving way to each newcomer, and a connection from
// another address still completes while they are held.
TEST(OlderUtpLinkTest, HalfOpenSocketsOfManyHostsLeaveRoomForANewcomer) {
  constexpr int kHosts = 16;
  constexpr int kPerHost = 64;
  constexpr int kTotal = static_cast<int>(UtpSocketTable<UtpSocket>::kHalfOpenTotal);
  static_assert(UtpSocketTable<UtpSocket>::kHalfOpenTotal ==
                UtpSocketTable<UTP2Socket>::kHalfOpenTotal);
  for (const OlderUtpTransport& t : kOlderUtpTransports) {
    SCOPED_TRACE(t.name);
    const int version = t.transport == TRANSPORT::uTP ? 2 : 3;
    OlderUtpLink link;
    std::vector<std::unique_ptr<OlderUtpRawPort>> hosts;
    for (int i = 0; i < kHosts; ++i) {
      hosts.push_back(std::make_unique<OlderUtpRawPort>(INADDR_LOOPBACK + 1 + i));
    }
    const uint16_t port = link.listener.Address().GetPort();
    std::vector<std::vector<uint8_t>> replies;
    uint16_t sentinel = 0;
    for (int round = 0; round < kPerHost; ++round) {
      for (const auto& host : hosts) {
        host->SendTo(port,
                     OlderUtpHeader(version, 4, static_cast<uint16_t>(0x1000 + 2 * round), 1));
        host->Drain(replies);
      }
      if (round % 8 == 7) {
        ASSERT_TRUE(OlderUtpSettle(*hosts[0], port, version, sentinel));
      }
    }
    ASSERT_TRUE(OlderUtpSettle(*hosts[0], port, version, sentinel));
    const int sockets = OlderUtpLink::EngineSockets(link.listener, t.transport);
    std::printf("%s: %d sockets held after %d connect requests from %d hosts\n", t.name, sockets,
                kHosts * kPerHost, kHosts);
    EXPECT_LE(sockets, kTotal);
    EXPECT_GE(sockets, kTotal / 2);

    const OlderUtpPair newcomer = OlderUtpConnect(link, t.transport);
    ASSERT_NE(newcomer.incoming, nullptr);
    EXPECT_EQ(newcomer.outgoing->ErrorText(), "");
    EXPECT_LE(OlderUtpLink::EngineSockets(link.listener, t.transport), kTotal + 1);
  }
}

// Connect requests from 16 addresses, 32 each, to a listener whose accepted
// chains wait unstarted: the stack's total fills and the rest are dropped,
// since a socket whose pipe has not started on it is never given away. Half
// the chains start; as many requests more, from 16 other addresses, take the
// places of started ones only; then every chain left starts on its socket (a socket freed under an
// unstarted pipe would be used after its free here).
TEST(OlderUtpLinkTest, HalfOpenSocketsWhosePipesHaveNotStartedAreNeverGivenAway) {
  constexpr int kHosts = 16;
  constexpr int kTotal = static_cast<int>(UtpSocketTable<UtpSocket>::kHalfOpenTotal);
  for (const OlderUtpTransport& t : kOlderUtpTransports) {
    SCOPED_TRACE(t.name);
    const int version = t.transport == TRANSPORT::uTP ? 2 : 3;
    OlderUtpLink link(true);
    // Hosts holding as many as the largest take no place from it: the second
    // flood comes from hosts that hold none.
    std::vector<std::unique_ptr<OlderUtpRawPort>> first, second;
    for (int i = 0; i < kHosts; ++i) {
      first.push_back(std::make_unique<OlderUtpRawPort>(INADDR_LOOPBACK + 1 + i));
      second.push_back(std::make_unique<OlderUtpRawPort>(INADDR_LOOPBACK + 1 + kHosts + i));
    }
    const uint16_t port = link.listener.Address().GetPort();
    std::vector<std::vector<uint8_t>> replies;
    uint16_t sentinel = 0;
    uint16_t id = 0x1000;
    // Settled every 8 rounds: a listener's thread that the machine's load
    // holds off lets the socket's receive buffer fill, and the datagrams
    // past it never arrive.
    const auto flood = [&](const std::vector<std::unique_ptr<OlderUtpRawPort>>& hosts) {
      for (int round = 0; round < kTotal * 2 / kHosts; ++round, id += 2) {
        for (const auto& host : hosts) {
          host->SendTo(port, OlderUtpHeader(version, 4, id, 1));
          host->Drain(replies);
        }
        if (round % 8 == 7 && !OlderUtpSettle(*hosts[0], port, version, sentinel)) return false;
      }
      return OlderUtpSettle(*hosts[0], port, version, sentinel);
    };
    ASSERT_TRUE(flood(first));
    EXPECT_EQ(OlderUtpLink::EngineSockets(link.listener, t.transport), kTotal);

    std::vector<TcpTestTop*> started;
    for (int i = 0; i < kTotal / 2; ++i) {
      DataPipe* held = link.Held(0);
      ASSERT_NE(held, nullptr);
      started.push_back(link.StartHeld(held));
    }
    // The starts have run once the listener's thread has passed them.
    link.listener.Run([] {});
    ASSERT_TRUE(flood(second));
    EXPECT_LE(OlderUtpLink::EngineSockets(link.listener, t.transport), kTotal);
    const size_t gaveWay = std::count_if(started.begin(), started.end(), [](TcpTestTop* top) {
      return top->ErrorText().find("timeout") != std::string::npos;
    });
    std::printf("%s: %zu of %zu started chains gave way\n", t.name, gaveWay, started.size());
    EXPECT_GT(gaveWay, 0u);

    while (link.HeldCount() != 0) link.StartHeld(link.Held(0));
    link.listener.Run([] {});
    EXPECT_LE(OlderUtpLink::EngineSockets(link.listener, t.transport), kTotal);
  }
}

}  // namespace
