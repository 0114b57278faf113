#pragma once

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/SyncError.h"
#include "logging/LogThrottle.h"
#include "net/ConnectionPool.h"
#include "net/util/SockAddr.h"
#include "util/CoTask.h"
#include "util/CoUtil.h"

class TcpSocketPipe;
class TransferSettings;
namespace SocketOwner {
class WaitingCallers;
}

namespace HttpServer {

class IncomingConnection;
class ListenPipe;
class Request;
struct SocketParty;
class RequestHandler;
class Response;

// The agent's one HTTP/1.1 listener and its connections. With
// client_api_enabled it listens on 127.0.0.1 at client_api_port and serves
// the local API and the web UI; otherwise on the web UI's listen address,
// where /api paths are refused. The bound port goes to "http.port" in the
// storage folder.
//
// A request whose Host is not a name the listener serves is refused (403),
// on every listener: a page of another origin could otherwise reach it
// through DNS rebinding.
//
// Threads: Start and Close on the core thread; everything else, and the
// two connection lists, on the service pool's network thread.
class Server : public ITimeAwareDataPipe {
 public:
  using ConnectionPtr = std::shared_ptr<IncomingConnection>;
  // Bytes of request bodies that may be read at once, all connections
  // together.
  static constexpr uint64_t kBodyBudgetBytes = 64 * 1048576;
  // Of that, what one address block may hold. The agent's own user has a
  // budget of the same size to itself.
  static constexpr uint64_t kBodyShareBytes = 32 * 1048576;
  // Connections one party holds (a user of this machine from any loopback
  // address, else an address or IPv6 /64), and all parties together. Beyond
  // the first the party's own connection that asks nothing gives way to its
  // newcomer, else the newcomer is closed at accept; beyond the second the
  // places the agent's own user does not hold are shared evenly among the
  // parties' blocks (an IPv4 /24 or an IPv6 /48: SocketParty::places, so
  // that one holder's many addresses hold one share while the many users of
  // one network are bound only while the server is full): a newcomer whose
  // block holds fewer than its share takes a place of the block holding the
  // most (its connection asking nothing first, else its oldest), one whose
  // block holds its share is closed at accept. The agent's own user is let in past both
  // and never closed for anyone.
  static constexpr size_t kMaxPerParty = 64;
  static constexpr size_t kMaxConnections = 1024;
  // Where the listener reads the kernel's tables, a place gives way to its
  // own party's newcomer only once it has held its state this long, so that
  // a party at its bound that reconnects what gave way changes each of its
  // places at most once in this time, its surplus left in the kernel's
  // queue (TakesOf).
  static constexpr uint64_t kLeastHoldMs = 1000;
  // How often the listener takes a whole queue in which a party without
  // room stands before another's caller (the agent's own user's at once).
  static constexpr uint64_t kDrainIntervalMs = 500;
  // Where the kernel answers for each connection, how long after a party
  // was last at its places the listener still reads whose each waiting one
  // is before it takes any (CountsWaiting), as it always does where it
  // reads the tables: a party at its bound that reconnects whatever is
  // closed would otherwise have the agent take, ask about and close each
  // reconnect, a core's work. Below every bound a pass takes what waits and
  // asks for each alone, since a read walks the machine's whole table of
  // connections and one answer is a hash look-up.
  static constexpr uint64_t kCountsWaitingMs = 2000;
  // Lines a second of each kind that any caller can make the listener write
  // before it is asked for a login (a Host the listener does not serve, a
  // request no route takes, a TLS handshake that fails), each with the
  // count of those left out.
  static constexpr uint32_t kCallerLinesASecond = 4;
  // Bytes of a refused Host its line quotes.
  static constexpr int kMostQuotedHostBytes = 128;

  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens when the web UI or the local API is on; a failure becomes a
  // core error and a log line. Must not run again without a Close between.
  void Start();
  // Stops listening and drops every connection; completes once the network
  // thread has let them go.
  CoTask::BaseTask<std::suspend_always> Close(CoUtil::Scheduler& scheduler);
  void Bind(const SockAddr& address);
  void ReportInitError(SYNC_ERROR code, const std::string& text);
  // The invalid-request line's throttle, shared with the connections, whose
  // handlers may write it on the core thread while the server closes.
  const std::shared_ptr<LogThrottle>& InvalidRequestLines() const { return invalidRequestLines_; }

  // ---- Network thread.
  // callers: the listener's read of the kernel's tables for this pass, or
  // null where the kernel answers for each connection.
  void OnAccepted(ListenPipe* listener, TcpSocketPipe* pipe,
                  const SocketOwner::WaitingCallers* callers);
  // How many of the connections a read found waiting the listener takes
  // this pass, so that a party at its bound holds its surplus in the
  // kernel's queue rather than costing an accept and a refusal each time it
  // reconnects: all of them when none is without room (free places, or its
  // party's own that may give way) or one is the agent's own user's; of one
  // party alone, those it has room for; where another's caller with room
  // stands among a party's surplus, all of them at most once a
  // kDrainIntervalMs. A full server has room only for a party below its
  // even share of the places (AdmitConnection). 0: the listener rests until
  // the next 50-ms step.
  size_t TakesOf(const SocketOwner::WaitingCallers& callers);
  // Whether the last TakesOf took a queue past callers without room to
  // reach one with room: the listener takes it whole in that pass, since
  // at its usual share of a pass the caller would wait a pass for each
  // share of the surplus standing before it.
  bool TakesThroughSurplus() const { return takesThroughSurplus_; }
  // Whether a party whose callers were still there was at its places
  // within kCountsWaitingMs.
  bool CountsWaiting() const;
  void MarkBusy(IncomingConnection* connection);
  void RemoveConnection(IncomingConnection* connection);
  void RequestDone(IncomingConnection* connection, Request& request);
  void DispatchRequest(Request& request, const ConnectionPtr& connection);
  // The head check of every request (Request::HeadCheck): 413 above the
  // body bound, 404 when no route takes a body, the gate's one verdict from
  // the whole head (403, 401, 429) for a caller it does not serve, 503 when
  // the bodies in flight would pass kBodyBudgetBytes or the caller's block
  // its kBodyShareBytes; else the body's bytes are held from the budget
  // until the request goes.
  int32_t RefuseBody(Request& request, IncomingConnection& connection);
  // The answer to a request that failed to parse or was refused at its
  // head: its status and error text, or, failed in the reader of its bytes,
  // 400 (413 for a body above the bound) with the status's phrase; a 503
  // or 429 says when to try again, a 401 of a web UI page challenges as the
  // page's own refusal does.
  static Response RefusalOf(const Request& request);
  // The refusal of a status with its text (none: the status's phrase); a
  // 401 of a web UI page challenges for the password.
  static Response RefusalWith(int32_t status, const std::string& text, bool page);
  // Sends the handler's answer once the monotonic clock reaches dueMs (to
  // the second), the handler held until then.
  void DeliverLater(std::shared_ptr<RequestHandler> handler, Response response, uint64_t dueMs);
  // The delayed answers that are due go out.
  void OnSecondTick(int64_t second) override;

  bool IsListening() const { return listenPipe_ != nullptr; }
  const SockAddr& GetBoundAddress() const { return boundAddress_; }
  // For tests; network thread.
  size_t IdleCount() const { return idle_.size(); }
  size_t BusyCount() const { return busy_.size(); }
  size_t SendingHeadCount() const;

 private:
  void WritePortFile();
  // Whether a connection of party accepted from remote is kept, by the
  // caps; may close another to make room. onlyHeldASecond: of the party's
  // own only one in its state kLeastHoldMs gives way (the listener took it
  // by TakesOf, which counts those).
  bool AdmitConnection(const SocketParty& party, const SockAddr& remote, bool onlyHeldASecond);
  // What a party holds (the agent's own user apart) and its oldest.
  struct Holding {
    size_t count = 0;
    ConnectionPtr oldest;
  };
  // By party (an address or /64, or a user of this machine: its own bound)
  // and by the parties' blocks (what a full server shares evenly).
  struct Holdings {
    std::map<std::string, Holding> byParty;
    std::map<std::string, Holding> byBlock;
  };
  // Every party's, built again once a connection has come or gone: a
  // newcomer refused changes nothing, and a full server refuses many in
  // a row.
  std::shared_ptr<const Holdings> HoldingsNow();
  // The places the parties share: those the agent's own user does not hold,
  // since it is let in past every bound and its places are no one else's.
  static size_t PlacesOfOthers(size_t ownHeld);
  // The connection of those parties that gives way first: the oldest
  // waiting between requests, else the oldest sending a head; never the
  // agent's own user's. Null when none.
  // heldSinceMs: only those in their state since then or earlier.
  // blocks: parties names blocks (SocketParty::places), else parties.
  ConnectionPtr NextToGiveWay(const std::set<std::string>& parties, bool blocks,
                              uint64_t heldSinceMs = UINT64_MAX) const;
  // Closes a connection for a newcomer.
  void GiveWay(const ConnectionPtr& held);
  // Lets the listening pipe go (its error first, so it stops accepting).
  void ReleaseListenPipe();
  // The Host check; true when the request was refused.
  bool RefuseForeignHost(Request& request, IncomingConnection& connection);
  // The handler a request goes to.
  enum class Route { kNone, kWebUI, kApi };
  static Route RouteOf(const Request& request);

  std::list<ConnectionPtr> idle_;
  std::list<ConnectionPtr> busy_;
  // HoldingsNow's, until a connection comes or goes.
  std::shared_ptr<const Holdings> holdings_;
  // The agent's own user's places when holdings_ was built.
  size_t ownHeld_ = 0;
  // When the listener last took a queue past callers without room.
  uint64_t lastDrainMs_ = 0;
  // When a party was last at its places (0: never).
  uint64_t atBoundMs_ = 0;
  bool takesThroughSurplus_ = false;
  std::shared_ptr<ListenPipe> listenPipe_;
  SockAddr boundAddress_;
  LogThrottle perAddressLines_;
  LogThrottle totalLines_;
  LogThrottle refusedHostLines_{1000, kCallerLinesASecond};
  const std::shared_ptr<LogThrottle> invalidRequestLines_ =
      std::make_shared<LogThrottle>(1000, kCallerLinesASecond);
  // A failed TLS handshake's; each handler holds it, as its connection
  // may outlive the server.
  const std::shared_ptr<LogThrottle> abortedHandshakeLines_ =
      std::make_shared<LogThrottle>(1000, kCallerLinesASecond);
  // Body bytes held by requests being read: the agent's own user's, the
  // others', and each holder's ("own user" or an address block); network
  // thread.
  uint64_t ownBodyBytesInFlight_ = 0;
  uint64_t bodyBytesInFlight_ = 0;
  std::map<std::string, uint64_t> bodyBytesByHolder_;
  struct DelayedAnswer {
    uint64_t dueMs;
    std::shared_ptr<RequestHandler> handler;
    std::shared_ptr<Response> response;
  };
  // Answers of failed logins, waiting; network thread. The pool whose
  // second ticks send them, from the first until the close (a listener
  // never leaves the set it is being called from).
  std::vector<DelayedAnswer> delayed_;
  ConnectionPool* delayedPool_ = nullptr;
  // Set once a listener is up: only then can connections exist that a close
  // must let go on the network thread.
  bool listenedSinceClose_ = false;
  // The system error of the last failed Bind.
  int bindError_ = 0;
};

// Whether a Host value (a name or an address, with or without a port) names
// a connection that arrived at local: "localhost", local's own address, the
// loopback addresses when local is one, or the machine's host name (whole or
// its first label); letter case aside. Any thread.
bool ServesHostName(std::string_view host, const SockAddr& local);

// The process's server, made on first use.
Server& GetServer();

// The agent-level settings the server and the API read: the core manager's
// node while it exists (the configuration file and the command line set
// client_api_enabled and client_api_port there), else the defaults. Any
// thread.
std::shared_ptr<TransferSettings> AgentSettings();
// The network start-up's call: GetServer().Start().
void Start();

}  // namespace HttpServer
