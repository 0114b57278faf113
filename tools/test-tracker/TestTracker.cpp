// qm-test-tracker --bind ADDRESS [--port N] [--utp] [--silent] [--delay S]
//                 [--empty] [--corrupt] [--corrupt-with TEXT] [--corrupt-frames N]
//                 [--close-after N] [--time T]
//                 [--huge-reply MIB] [--many-peers N] [--malformed-peers N] [--real-at K]
//                 [--made-up-at none|tracker]
//
// A tracker for the tests, on the agent's own network library, so that it
// takes the agent's uTP as well as TCP. Every frame that arrives is printed
// in hex ("frame <tcp|utp> <sender> <hex>", an empty hex for a keep-alive);
// every "get_peers" is kept for 600 s and answered with "time", "share" and
// "peers": per other announcer of the share its "p", and "lp", "up", "la",
// "la_list" as it sent them, with "utp_list" or "tcp_list" holding the
// address its request came from. Prints "listening <address>" once bound
// (with --utp the UDP port is the TCP port) and runs until SIGTERM or SIGINT.
//
// Switches: --silent answers nothing; --delay S answers S seconds later;
// --empty answers an empty dictionary; --corrupt answers a frame that is no
// bencoding (with --corrupt-with, that frame followed by TEXT, as a tracker
// echoing what it was sent; with --corrupt-frames N, each answer is N such
// frames, as a tracker flooding the agent's log); --close-after N closes a connection after its Nth
// request;
// --time T answers "time" T instead of the clock.
//
// Hostile switches, for the agent's bounds on what a tracker costs: with
// --huge-reply MIB every answer is one frame of MIB MiB (less a byte when the
// parity says so), a "peers" list of empty dictionaries; --many-peers N lists
// N made-up peers, each with a "p" of its own, "lp" and a "tcp_list" address
// in 10.0.0.0/8; --malformed-peers N lists N elements that are no peer (in
// turn an empty dictionary, an integer, a "p" of 3 bytes). The share's real
// announcers are not listed then, unless --real-at K lists them after the
// Kth made-up peer. --made-up-at none lists the made-up peers without an
// address (reachable, if at all, only through a relay), --made-up-at
// tracker each at the tracker's own address.
//
// It binds only the address it is given (never the any-address): loopback,
// or an address of the test's own namespace.

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/SettingsRecords.h"
#include "core/SyncMessageThread.h"
#include "net/NetQuota.h"
#include "net/Network.h"
#include "net/ServiceConnectionManager.h"
#include "net/SyncMessageSocket.h"
#include "net/TcpListenSocketPipe.h"
#include "net/UDPSocketManager.h"
#include "support/RunningMessageThread.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"
#include "util/string/HexText.h"

namespace {

constexpr int64_t kTrackerKeepSeconds = 600;
// Connections of the tracker never time out on their own: the agent's side
// is what the tests watch.
constexpr int64_t kTrackerSocketTimeout = 3600;

volatile sig_atomic_t trackerStopping = 0;

void TrackerOnSignal(int) {
  trackerStopping = 1;
}

struct TrackerOptions {
  std::string bind;
  uint16_t port = 0;
  bool utp = false;
  bool silent = false;
  int64_t delay = 0;
  bool empty = false;
  bool corrupt = false;
  std::string corruptWith;
  int64_t closeAfter = 0;
  int64_t corruptFrames = 1;
  bool fixedTime = false;
  int64_t time = 0;
  int64_t hugeReplyMiB = 0;
  int64_t manyPeers = 0;
  int64_t malformedPeers = 0;
  int64_t realAt = -1;
  enum class MadeUpAt { kTenNet, kNone, kTracker } madeUpAt = MadeUpAt::kTenNet;
  SockAddr own;
};

struct TrackerAnnouncer {
  BencEntity request;
  std::string source;  // compact form of the request's sender
  bool utp = false;
  int64_t expires = 0;
};

struct TrackerConnection {
  std::string name;  // "<tcp|utp> <sender>"
  std::string source;
  bool utp = false;
  int64_t requests = 0;
};

struct TrackerPending {
  SyncMessageSocket* socket;
  int64_t due;
  ByteVector frame;
};

std::string TrackerFieldString(const BencEntity& dictionary, const char* key) {
  const BencEntity* value = dictionary.FindKey(key);
  return value != nullptr && value->IsString() ? value->GetString() : std::string();
}

// Core thread only.
class TestTracker final : public SyncMessageSocket::Listener {
 public:
  explicit TestTracker(const TrackerOptions& options) : options_(options) {}

  void Adopt(SyncMessageSocket* socket, const SockAddr& sender, bool utp) {
    TrackerConnection& connection = connections_[socket];
    connection.utp = utp;
    connection.name = std::string(utp ? "utp " : "tcp ") + sender.ToString();
    uint8_t compact[SockAddr::kMaxCompactSize];
    const size_t length = sender.ToCompact(compact, true);
    connection.source.assign(reinterpret_cast<char*>(compact), length);
    printf("accepted %s\n", connection.name.c_str());
    fflush(stdout);
  }

  void OnSocketConnected(SyncMessageSocket*) override {}

  void OnSocketMessage(SyncMessageSocket* socket, ByteVectorArenaAdapter&& message) override {
    auto found = connections_.find(socket);
    if (found == connections_.end()) return;
    TrackerConnection& connection = found->second;
    printf("frame %s %s\n", connection.name.c_str(),
           LowerHex(message.data(), message.size()).c_str());
    fflush(stdout);
    if (message.empty()) return;
    BencEntity request;
    const char* begin = reinterpret_cast<const char*>(message.data());
    if (Bencoding::Parse(begin, request, begin + message.size()) == nullptr || !request.IsDict() ||
        TrackerFieldString(request, "m") != "get_peers") {
      return;
    }
    ++connection.requests;
    const std::string share = TrackerFieldString(request, "share");
    const std::string peer = TrackerFieldString(request, "peer");
    TrackerAnnouncer& announcer = shares_[share][peer];
    announcer.request = request;
    announcer.source = connection.source;
    announcer.utp = connection.utp;
    announcer.expires = CachedMonotonicSeconds() + kTrackerKeepSeconds;
    if (!options_.silent) {
      const int64_t copies = options_.corrupt ? options_.corruptFrames : 1;
      for (int64_t copy = 0; copy < copies; ++copy) {
        pending_.push_back(
            {socket, CachedMonotonicSeconds() + options_.delay, Answer(share, peer)});
      }
    }
    if (options_.closeAfter != 0 && connection.requests >= options_.closeAfter) {
      // What is due for it goes first.
      Flush(true);
      Drop(socket, DataPipeError());
      return;
    }
    Flush(false);
  }

  void OnSocketClosed(SyncMessageSocket* socket, const DataPipeError& error) override {
    Drop(socket, error);
  }

  // Once in a while: the delayed answers and the announcements' expiry.
  void Tick() {
    Flush(false);
    const int64_t now = CachedMonotonicSeconds();
    for (auto share = shares_.begin(); share != shares_.end();) {
      for (auto peer = share->second.begin(); peer != share->second.end();) {
        peer = peer->second.expires <= now ? share->second.erase(peer) : std::next(peer);
      }
      share = share->second.empty() ? shares_.erase(share) : std::next(share);
    }
  }

 private:
  ByteVector Answer(const std::string& share, const std::string& peer) const {
    if (options_.corrupt) {
      ByteVector frame(reinterpret_cast<const uint8_t*>("d4:tim"), 6);
      for (const char c : options_.corruptWith) frame.push_back(static_cast<uint8_t>(c));
      return frame;
    }
    if (options_.hugeReplyMiB != 0) return HugeAnswer(share);
    BencEntity reply(BENC_DICT);
    if (options_.empty) return Bencoding::Serialize(reply);
    reply.AsDict().InsertInt64("time", options_.fixedTime ? options_.time : time(nullptr));
    reply.AsDict().InsertString("share", share);
    BencEntity* peers = reply.AsDict().InsertList("peers");
    if (options_.manyPeers != 0 || options_.malformedPeers != 0) {
      const int64_t before =
          options_.realAt < 0 ? options_.manyPeers : std::min(options_.realAt, options_.manyPeers);
      AppendMadeUpPeers(peers->AsList(), 0, before);
      if (options_.realAt >= 0) AppendAnnouncers(peers->AsList(), share, peer);
      AppendMadeUpPeers(peers->AsList(), before, options_.manyPeers);
      AppendMalformedPeers(peers->AsList());
      return Bencoding::Serialize(reply);
    }
    AppendAnnouncers(peers->AsList(), share, peer);
    return Bencoding::Serialize(reply);
  }

  // Every other announcer of the share.
  void AppendAnnouncers(BencodedList& peers, const std::string& share,
                        const std::string& peer) const {
    const auto announcers = shares_.find(share);
    if (announcers == shares_.end()) return;
    for (const auto& [id, announcer] : announcers->second) {
      if (id == peer) continue;
      BencodedDict* entry = peers.AppendDict();
      entry->InsertString("p", id);
      for (const char* key : {"lp", "up"}) {
        const BencEntity* value = announcer.request.FindKey(key);
        if (value != nullptr && value->IsInteger()) {
          entry->InsertInt64(key, value->GetInt64(0));
        }
      }
      for (const char* key : {"la", "la_list"}) {
        const BencEntity* value = announcer.request.FindKey(key);
        if (value != nullptr && value->IsString()) {
          entry->InsertString(key, value->GetString());
        }
      }
      BencEntity* list = entry->InsertList(announcer.utp ? "utp_list" : "tcp_list");
      list->AsList().AppendString(announcer.source.data(), announcer.source.size());
    }
  }

  // "d5:peersl" + "de" as often as fits + "e5:share...4:timei...ee".
  ByteVector HugeAnswer(const std::string& share) const {
    const std::string head = "d5:peersl";
    const std::string tail = "e5:share" + std::to_string(share.size()) + ":" + share + "4:timei" +
                             std::to_string(time(nullptr)) + "ee";
    const size_t total = static_cast<size_t>(options_.hugeReplyMiB) << 20;
    const size_t pairs = (total - head.size() - tail.size()) / 2;
    std::string frame = head;
    frame.reserve(head.size() + 2 * pairs + tail.size());
    for (size_t i = 0; i < pairs; ++i) frame += "de";
    frame += tail;
    return ByteVector(frame.data(), frame.size());
  }

  // Made-up peers first to last - 1.
  void AppendMadeUpPeers(BencodedList& peers, int64_t first, int64_t last) const {
    for (int64_t i = first; i < last; ++i) {
      BencodedDict* entry = peers.AppendDict();
      std::string id(20, '\xEE');
      for (int byte = 0; byte < 4; ++byte) id[16 + byte] = static_cast<char>(i >> (24 - 8 * byte));
      entry->InsertString("p", id);
      entry->InsertInt64("lp", 1000 + i % 60000);
      if (options_.madeUpAt == TrackerOptions::MadeUpAt::kNone) continue;
      uint8_t compact[SockAddr::kMaxCompactSize];
      SockAddr address(0x0A000000u | static_cast<uint32_t>(i & 0xFFFFFF), 4000);
      if (options_.madeUpAt == TrackerOptions::MadeUpAt::kTracker) {
        address = options_.own;
        address.SetPort(static_cast<uint16_t>(1000 + i % 60000));
      }
      const size_t length = address.ToCompact(compact, true);
      entry->InsertList("tcp_list")
          ->AsList()
          .AppendString(reinterpret_cast<const char*>(compact), length);
    }
  }

  void AppendMalformedPeers(BencodedList& peers) const {
    for (int64_t i = 0; i < options_.malformedPeers; ++i) {
      switch (i % 3) {
        case 0:
          peers.AppendDict();
          break;
        case 1:
          peers.AppendInt64(i);
          break;
        default:
          peers.AppendDict()->InsertString("p", "abc");
          break;
      }
    }
  }

  // Sends the answers that are due (all with everything).
  void Flush(bool everything) {
    const int64_t now = CachedMonotonicSeconds();
    for (auto each = pending_.begin(); each != pending_.end();) {
      if (!everything && each->due > now) {
        ++each;
        continue;
      }
      SyncMessageSocket* socket = each->socket;
      PacketSpan span = socket->AllocSendSpan(each->frame.size(), 16);
      if (span.data != nullptr) {
        memcpy(span.data, each->frame.data(), each->frame.size());
        socket->Send(std::move(span));
      }
      each = pending_.erase(each);
    }
  }

  void Drop(SyncMessageSocket* socket, const DataPipeError& error) {
    auto found = connections_.find(socket);
    if (found == connections_.end()) return;
    printf("closed %s %llu %s\n", found->second.name.c_str(),
           static_cast<unsigned long long>(error.code), error.message.c_str());
    fflush(stdout);
    connections_.erase(found);
    for (auto each = pending_.begin(); each != pending_.end();) {
      each = each->socket == socket ? pending_.erase(each) : std::next(each);
    }
    DataPipe::Delete(socket);
  }

  TrackerOptions options_;
  std::map<SyncMessageSocket*, TrackerConnection> connections_;
  // share -> peer id -> its last announcement.
  std::map<std::string, std::map<std::string, TrackerAnnouncer>> shares_;
  std::vector<TrackerPending> pending_;
};

// Wraps an accepted pipe in a message socket of the tracker (network thread).
// The socket starts here at once, since a stack may hold back what arrives
// before; its messages reach the core thread after its adoption.
void TrackerTakePipe(TestTracker& tracker, DataPipe* pipe, bool utp) {
  const SockAddr sender = DataPipeInfo::AddressOrEmpty(
      pipe->GetInfo() != nullptr ? pipe->GetInfo()->GetRemoteAddress() : std::nullopt);
  auto* socket = new SyncMessageSocket(pipe->GetPool(), &tracker, kTrackerSocketTimeout);
  socket->BindWithNextNT(pipe);
  if (!PostFunctionToMessageThread(
          [&tracker, socket, sender, utp] { tracker.Adopt(socket, sender, utp); })) {
    socket->DeletePipePtr();
    return;
  }
  socket->StackInitialized();
}

class TrackerTcpListener final : public TcpListenSocketPipe {
 public:
  TrackerTcpListener(ConnectionPool* pool, const SockAddr& address, TestTracker& tracker)
      : TcpListenSocketPipe(pool, address, true, false), tracker_(tracker) {}
  void OnAcceptedPipe(TcpSocketPipe* pipe) override { TrackerTakePipe(tracker_, pipe, false); }

 private:
  TestTracker& tracker_;
};

// The UDP managers hand accepted uTP connections to the relay source.
class TrackerUtpSource final : public RelayListenSource {
 public:
  explicit TrackerUtpSource(TestTracker& tracker) : tracker_(tracker) {}
  TcpListenSocketPipe* MakeListener(ConnectionPool*, const SockAddr&, bool) override {
    return nullptr;
  }
  void OnIncomingPipe(DataPipe* pipe) override { TrackerTakePipe(tracker_, pipe, true); }

 private:
  TestTracker& tracker_;
};

int TrackerUsage() {
  fprintf(
      stderr,
      "usage: qm-test-tracker --bind ADDRESS [--port N] [--utp] [--silent] [--delay S]\n"
      "                       [--empty] [--corrupt] [--corrupt-with TEXT] [--corrupt-frames N]\n"
      "                       [--close-after N]\n"
      "                       [--time T]\n"
      "                       [--huge-reply MIB] [--many-peers N] [--malformed-peers N]\n"
      "                       [--real-at K] [--made-up-at none|tracker]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  TrackerOptions options;
  for (int i = 1; i < argc; ++i) {
    const std::string flag = argv[i];
    const bool hasValue = i + 1 < argc;
    if (flag == "--bind" && hasValue) {
      options.bind = argv[++i];
    } else if (flag == "--port" && hasValue) {
      options.port = static_cast<uint16_t>(strtoul(argv[++i], nullptr, 10));
    } else if (flag == "--utp") {
      options.utp = true;
    } else if (flag == "--silent") {
      options.silent = true;
    } else if (flag == "--delay" && hasValue) {
      options.delay = strtoll(argv[++i], nullptr, 10);
    } else if (flag == "--empty") {
      options.empty = true;
    } else if (flag == "--corrupt") {
      options.corrupt = true;
    } else if (flag == "--corrupt-with" && hasValue) {
      options.corrupt = true;
      options.corruptWith = argv[++i];
    } else if (flag == "--corrupt-frames" && hasValue) {
      options.corrupt = true;
      options.corruptFrames = std::max<int64_t>(1, strtoll(argv[++i], nullptr, 10));
    } else if (flag == "--close-after" && hasValue) {
      options.closeAfter = strtoll(argv[++i], nullptr, 10);
    } else if (flag == "--time" && hasValue) {
      options.fixedTime = true;
      options.time = strtoll(argv[++i], nullptr, 10);
    } else if (flag == "--huge-reply" && hasValue) {
      options.hugeReplyMiB = strtoll(argv[++i], nullptr, 10);
    } else if (flag == "--many-peers" && hasValue) {
      options.manyPeers = strtoll(argv[++i], nullptr, 10);
    } else if (flag == "--malformed-peers" && hasValue) {
      options.malformedPeers = strtoll(argv[++i], nullptr, 10);
    } else if (flag == "--real-at" && hasValue) {
      options.realAt = strtoll(argv[++i], nullptr, 10);
    } else if (flag == "--made-up-at" && hasValue) {
      const std::string at = argv[++i];
      if (at == "none") {
        options.madeUpAt = TrackerOptions::MadeUpAt::kNone;
      } else if (at == "tracker") {
        options.madeUpAt = TrackerOptions::MadeUpAt::kTracker;
      } else {
        return TrackerUsage();
      }
    } else {
      return TrackerUsage();
    }
  }
  bool parsed = false;
  SockAddr address = SockAddr::Parse(options.bind.c_str(), &parsed);
  if (!parsed || address.IsAnyAddress() || address.GetFamily() == SockAddr::kFamilyNone) {
    fprintf(stderr, "qm-test-tracker: --bind needs an address of its own, not %s\n",
            options.bind.c_str());
    return TrackerUsage();
  }
  address.SetPort(options.port);
  options.own = address;
  signal(SIGTERM, TrackerOnSignal);
  signal(SIGINT, TrackerOnSignal);
  CoreClock::Update();
  // No settings store is loaded here: frames up to the agent's default bound.
  CoreSettings().max_packet_size.store(32);

  TestTracker tracker(options);
  RunningMessageThread core;
  ServiceConnectionManager tcpPool("TrackerTcp", 0);
  tcpPool.StartThreads();
  auto* listener = new TrackerTcpListener(&tcpPool, address, tracker);
  if (listener->GetState() >= DataPipe::kError) {
    fprintf(stderr, "qm-test-tracker: cannot listen on %s\n", address.ToString().c_str());
    _exit(3);
  }
  listener->StackInitialized();
  const SockAddr bound = listener->BoundAddress();
  std::unique_ptr<UDPSocketManager> udp;
  if (options.utp) {
    // Accepted connections of the older stacks draw on the process's quota
    // buckets, which only the quota thread fills: without it they could
    // neither take a byte nor answer one.
    NetQuota::Instance().Start();
    Net::SetRelayServer(std::make_unique<TrackerUtpSource>(tracker), 0);
    udp = std::make_unique<UDPSocketManager>(bound.GetFamily() == SockAddr::kFamilyIPv6 ? "UDP6"
                                                                                        : "UDP4");
    bool bound4 = udp->Listen(bound) == 0;
    // The manager turns UDP on from its own thread.
    for (int wait = 0; bound4 && !udp->IsUdpEnabled() && wait < 200; ++wait) usleep(10000);
    if (!bound4 || !udp->IsUdpEnabled()) {
      fprintf(stderr, "qm-test-tracker: cannot bind UDP %s\n", bound.ToString().c_str());
      _exit(3);
    }
  }
  printf("listening %s\n", bound.ToString().c_str());
  fflush(stdout);
  while (trackerStopping == 0) {
    core.RunAndWait([&tracker] {
      CoreClock::Update();
      tracker.Tick();
    });
    usleep(50000);
  }
  // The connections end with the process; nothing is kept on disk.
  fflush(stdout);
  _exit(0);
}
