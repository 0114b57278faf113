#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "logging/LogThrottle.h"
#include "shared-locks/SLNode.h"
#include "shared-locks/SLResolvedUser.h"
#include "shared-locks/SharedLocksHost.h"
#include "util/BencEntity.h"

class BencodedDict;

// The server of a folder's shared locks, held by the transfer while this
// agent serves the folder's locks and shared_locks is on: the lock tree of
// the files the folder's peers have open, the four "sl" commands, file
// events that end waiting locks, forced ends and time-outs.
//
// Threads: commands, file events and settings on the core thread; the
// time-out scan on the folder's worker pool, which only collects what
// expired and hands it back to the core thread; the console's jobs on
// workers. The tree, tokens, users and times are guarded by mutex_;
// notifications are collected under it and fired after it is released.
// Always owned by std::shared_ptr: tasks hold it weakly.
class SharedLocksServer : public std::enable_shared_from_this<SharedLocksServer> {
 public:
  using Entry = SLEntry;
  // The status of a refused file in "rejected" (a sharing violation).
  static constexpr int32_t kRejectedStatus = static_cast<int32_t>(0xC0000043u);
  enum Result : int32_t { kOk = 0, kNoLocksOnFile = 1, kNoLockWithSuchOwner = 2 };
  // What the server holds for one peer (its owner key), for the peers seen
  // at one address, and in all: open records and owned locks together, and
  // as many user names; and the bytes of all of them. Far above what a file
  // server's users keep open through a few agents; beyond a bound the
  // peer's files and names are refused and counted.
  static constexpr size_t kMaxHeldPerPeer = 20000;
  static constexpr size_t kMaxHeldPerAddress = 2 * kMaxHeldPerPeer;
  static constexpr size_t kMaxHeldInAll = 5 * kMaxHeldPerPeer;
  // A record is charged its whole path, nodes included, though records of
  // one folder share them: the byte bounds sit well above what the record
  // bounds hold of real paths.
  static constexpr size_t kMaxBytesPerPeer = size_t{32} << 20;
  static constexpr size_t kMaxBytesPerAddress = 2 * kMaxBytesPerPeer;
  static constexpr size_t kMaxBytesInAll = 4 * kMaxBytesPerPeer;
  // The longest names a file system and a file server's users have: a path
  // component, a whole path, a process (its path) and a user's SID, name or
  // domain. A longer one names nothing real and is refused.
  static constexpr size_t kMaxComponentBytes = 255;
  static constexpr size_t kMaxPathBytes = 4096;
  static constexpr size_t kMaxProcessBytes = 4096;
  static constexpr size_t kMaxUserBytes = 1024;
  // How long the opens of a peer outlive its last message connection: a
  // peer whose connection broke comes back well within it.
  static constexpr int64_t kConnectionlessGraceSeconds = 60;
  // The message connections the server keeps a record of at once.
  static constexpr size_t kMaxConnections = 4096;
  // The bytes of a write proof's challenge.
  static constexpr size_t kNonceBytes = 32;
  // The nodes a second that "root" and "get_nodes" answers list for one
  // party (a proven writer, or the readers of one address); past it the
  // answer is "nodes" with kBusyError.
  static constexpr size_t kNodesPerSecond = 40000;
  // What the readers of every address together may be listed a second.
  static constexpr size_t kReadersNodesPerSecond = 4 * kNodesPerSecond;
  static constexpr int kBusyError = 2;
  // Requests wait in turns: each party (a proven writer, or the readers of
  // one address) is served one request a turn, and a "root" or "get_nodes"
  // answer is built kNodesPerSlice children a turn, so that no party holds
  // the message thread for long. What waits is bounded per party and in
  // all, in requests and in bytes, the readers together to half of all;
  // past it a request is dropped and counted.
  static constexpr size_t kNodesPerSlice = 500;
  // The names of a "locks" request handled a turn: a request of thousands
  // of names is served in slices, its reply sent once all are.
  static constexpr size_t kLocksNamesPerSlice = 1000;
  static constexpr size_t kMaxWaitingPerParty = 64;
  static constexpr size_t kMaxWaitingInAll = 1024;
  static constexpr size_t kMaxWaitingBytesPerParty = size_t{32} << 20;
  static constexpr size_t kMaxWaitingBytesInAll = size_t{128} << 20;
  // A connection is read no further while its requests wait or its party
  // owes: each request's bytes count against its party, which every turn
  // pays kReadBytesPerTurn of them off, the readers together also against
  // kReadersReadBytesPerTurn, so that no party's large requests hold the
  // message thread.
  static constexpr size_t kReadBytesPerTurn = size_t{4} << 20;
  static constexpr size_t kReadersReadBytesPerTurn = 4 * kReadBytesPerTurn;

  // Who sent a request: the message connection it came on (a number no
  // other connection of the process had), the owner key of the peer id the
  // peer announced (which proves nothing) and the address its tunnel
  // reached, without the port.
  struct Caller {
    uint64_t connection = 0;
    uint64_t owner = 0;
    std::string address;
    // When given, expires with the connection: a connection that went
    // without a word is forgotten at the next tick all the same.
    std::weak_ptr<const void> alive;
    // When given, holds (true) or lets go of (false) the reading of the
    // caller's connection.
    std::function<void(bool)> holdReading;
  };

  // host outlives the server.
  static std::shared_ptr<SharedLocksServer> Create(SharedLocksHost& host);
  ~SharedLocksServer();
  SharedLocksServer(const SharedLocksServer&) = delete;
  SharedLocksServer& operator=(const SharedLocksServer&) = delete;

  // An "sl" request of caller; send gets the reply when it holds anything.
  void OnMessage(const Caller& caller, const BencodedDict& request,
                 const std::function<void(const BencodedDict&)>& send);
  void ProcessCommand(const Caller& caller, const BencodedDict& request, BencodedDict& reply);
  // The message connection closed: what it proved goes with it, and its
  // peer's opens go after the grace unless another connection of it speaks.
  void OnConnectionClosed(uint64_t connection);
  // What a writer signs with the folder's key to prove write access on the
  // connection whose challenge nonce is given ("proof_nonce"), for the peer
  // of that owner key ("prove"). The host checks the signature.
  static ByteVector WriteProofMessage(const ByteVector& shareId, const ByteVector& nonce,
                                      uint64_t owner);

  // A new version of path's file (or its removal) arrived in the folder.
  void OnFileVersionEvent(const PathVector& path, const SLFileVersion& version);
  // The one-second tick: starts a time-out scan when one is due.
  void OnTick();

  void SetLockTimeout(int64_t seconds, bool log);
  void SetReportReadOnlyEvents(bool value, bool log);

  // Ends owner's open (0: every open and the lock) of the file at path.
  Result ForceRevoke(const std::vector<std::string_view>& components, uint64_t owner);
  // (node, owner) pairs, owner 0 for whoever holds the node; the caller
  // holds the lock exclusively. Returns kOk or kNoLockWithSuchOwner.
  // Reports go only for opens and locks actually ended.
  Result ForceClose(const std::vector<std::pair<SLNode*, uint64_t>>& list, bool byTimeout = false);
  static std::string_view ResultName(int32_t result);

  ByteVector GetTreeHash();
  void DumpLocks(BencodedDict& dict);
  uint64_t GetStartupToken() const { return startupToken_; }
  int64_t GetLockTimeout() const;
  // The files and user names refused because a bound was held, and those
  // refused for names too long.
  uint64_t GetRefusedOverBound() const;
  uint64_t GetRefusedTooLong() const;
  // The "root" and "get_nodes" requests answered busy.
  uint64_t GetRefusedBusy() const;
  // The requests dropped because their party or all waited as many as
  // they may.
  uint64_t GetDroppedWaiting() const { return droppedWaiting_; }

  // For the console's jobs, which take the lock themselves.
  std::shared_mutex& GetMutex() { return mutex_; }
  SLTree& GetTree() { return tree_; }
  std::shared_ptr<SLResolvedUser> FindResolvedUser(const std::string& sid, uint64_t owner) const;
  // Core thread.
  PeerID GetPeerIDForOwner(uint64_t owner) const;
  std::string GetOwnerName(uint64_t owner) const;
  // The host is going: notifications and tasks still in flight are dropped.
  // Core thread.
  void Detach();
  // Fires what the console's jobs collected while they held the lock; call
  // after releasing it.
  void FlushNotifications();

 private:
  using RemovalList = std::vector<SLNode*>;
  struct Expired {
    std::vector<std::string> path;
    uint64_t owner = 0;
    // The refresh time seen, or for a waiting lock the owner's last report:
    // a later refresh keeps the open.
    int64_t refreshTime = 0;
    bool waitingLock = false;
  };

  // A message connection as the server knows it: the peer it speaks for,
  // the challenge it was given and whether it proved write access.
  struct Connection {
    uint64_t owner = 0;
    ByteVector nonce;
    bool writer = false;
    std::weak_ptr<const void> alive;
    bool tracked = false;
  };
  // A peer (owner key) with connections or holdings: its live connections,
  // since when it has none, and whether a connection of it proved write
  // access while it held anything, after which only such a connection may
  // speak for it.
  // A writer's grace counts only the connections that proved it: another
  // one announcing its id keeps nothing of it.
  struct Party {
    size_t connections = 0;
    size_t provenConnections = 0;
    int64_t connectionlessSince = 0;
    bool writer = false;
  };

  // A request waiting for its turn, and the answer it has built so far
  // when that takes more than one turn.
  struct Waiting {
    Caller caller;
    bool tracked = false;
    BencEntity request;
    std::function<void(const BencodedDict&)> send;
    // The party it was counted against, and its bytes.
    std::string party;
    size_t bytes = 0;
    BencEntity reply{BENC_DICT};
    // Set once a nodes answer is under way: the last child written.
    bool paging = false;
    std::string after;
    // The names of a "locks" request handled in earlier turns.
    size_t namesDone = 0;
  };
  // The requests of one connection, in order.
  struct Line {
    std::deque<Waiting> waiting;
    uint64_t servedTurn = 0;
  };
  // What a nodes answer that is under way carries from turn to turn.
  struct Paging {
    bool started = false;
    bool done = true;
    std::string after;
    size_t namesDone = 0;
  };
  // Which names of a "locks" request this turn handles: those counted from
  // skip on, at most limit of them, in the order the request holds them.
  struct NamesSlice {
    size_t seen = 0;
    size_t skip = 0;
    size_t limit = SIZE_MAX;
    bool full = false;
  };

  explicit SharedLocksServer(SharedLocksHost& host);

  // Core thread: queues the request for its turn; false (counted) when its
  // party or all wait as many as they may.
  bool Enqueue(const Caller& caller, const BencodedDict& request,
               const std::function<void(const BencodedDict&)>& send, std::string party,
               size_t bytes);
  // Core thread: serves one request (or slice) of each party, then lets the
  // thread run whatever else waits before the next turn.
  void RunTurn();
  void OnTurn();
  void ServeNext(uint64_t connection);
  void DropLine(std::map<uint64_t, Line>::iterator line);
  // Holds the caller's connection while its requests wait or its party
  // owes; lets go of those that neither wait nor owe any more.
  void HoldReadingOf(const Caller& caller, const std::string& party);
  void LetGoOfReading();
  void PayReadDebts();
  // Whether party owes more than a turn pays off (the readers: or they all).
  bool Owes(const std::string& party) const;
  void Unqueue(const Waiting& waiting);
  // Under the lock: the party a caller's requests take their turns as.
  std::string PartyOf(const Caller& caller) const;

  bool IsWriter(uint64_t owner) const;
  // What the parties that proved no write access hold together, at the
  // address when given, else in all.
  SLHeld HeldByReaders(const std::string* address) const;

  // The caller's connection, recorded at its first request; null when the
  // server keeps as many as it may.
  Connection* Admit(const Caller& caller);
  void ProcessProofNonce(Connection& connection, BencodedDict& reply);
  void ProcessProve(const Caller& caller, Connection& connection, const BencodedDict& request,
                    BencodedDict& reply);
  void ProcessLocks(uint64_t owner, bool writer, const BencodedDict& request, BencodedDict& reply);
  void ProcessLocksTree(uint64_t owner, bool writer, uint32_t token, std::vector<std::string>& path,
                        SLNode* parent, const BencodedDict& files, BencodedDict& reply,
                        RemovalList& removals, NamesSlice& slice);
  // Every file of the request goes to "rejected": the caller may not speak
  // for the peer it names.
  static void RejectAll(std::vector<std::string>& path, const BencodedDict& files,
                        BencodedDict& reply);
  void ProcessRoot(const Caller& caller, bool proven, const BencodedDict& request,
                   BencodedDict& reply);
  void ProcessGetNodes(const Caller& caller, bool proven, const BencodedDict& request,
                       BencodedDict& reply);
  // Takes the cost of answering node's children from the caller's budget;
  // false, counted on one line, while the budget is spent.
  bool TakeNodesBudget(const Caller& caller, bool proven, const SLNode& node);
  struct NodesBudget;
  // A reader's address whose own budget allows an answer of cost takes its
  // turn of the readers' budget in all; false (it is then owed one) while
  // that cannot pay it or is owed to an address it answered less recently.
  bool TakeReadersTurn(const std::string& party, NodesBudget& budget, int64_t cost, int64_t now);
  void ProcessUserNames(uint64_t owner, const BencodedDict& request);
  // Writes node's children into the reply, kNodesPerSlice of them while a
  // paged answer is under way; false while children are left.
  bool SendNodes(uint64_t owner, SLNode& node, BencodedDict& reply);

  void Open(uint64_t owner, bool writer, uint32_t token, const std::vector<std::string>& path,
            SLNode* node, uint32_t access, uint32_t share, const BencodedDict& file,
            BencodedDict& reply);
  void Close(uint64_t owner, bool writer, const std::vector<std::string>& path, SLNode* node,
             const BencodedDict& file, BencodedDict& reply, RemovalList& removals);
  bool SetLock(uint64_t owner, bool writer, const std::vector<std::string>& path, SLNode* node,
               const BencodedDict& file, BencodedDict& reply, RemovalList& removals);
  void ResetLockOwnerForConflict(uint64_t owner, uint64_t versionOwner, SLNode* node,
                                 RemovalList& removals);
  void RemoveNodeIfUnused(SLNode* node);
  void RemoveNodes(const RemovalList& removals);

  void ReportLockOpened(const std::string& path, const SLOpenRecord& record);
  void ReportLockClosed(const std::string& path, uint32_t access);
  void ReportLockRevoke(SLNode& node, const SLOpenRecord& record, bool byTimeout);

  // Under the lock: true when a scan is due (and now counts as queued).
  bool CheckAndScheduleTimeoutedLocksRemoval();
  // Without the lock: queues the scan on the worker pool.
  void QueueTimeoutScan();
  std::vector<Expired> CollectExpired(int64_t now, int64_t& oldestLive) const;
  void FinishTimeouts(const std::vector<Expired>& expired, int64_t oldestLive);

  static void AddRejected(BencodedDict& reply, const std::vector<std::string>& path);
  // Under the lock: true (counted and logged) when adding items and bytes
  // to what owner holds would pass a bound of it, its address or all.
  bool IsOverBound(uint64_t owner, size_t items, size_t bytes, const std::string& what);
  // Counts a refusal of what, logged with its reason on one throttled line.
  void CountRefusal(uint64_t owner, const std::string& what, const std::string& reason);
  // A name a request cannot act on (no file's, bad masks, a close of what
  // is not open): a peer may send thousands in one frame, so they share one
  // throttled line.
  void CountUnknownName(uint64_t owner, const char* what, const std::string& path);
  // Counts and logs a name longer than any real one.
  void CountTooLong(uint64_t owner, const char* what, size_t size);
  // Ends the opens of peers without a connection for longer than the grace
  // and forgets peers that hold nothing and have none.
  void DropConnectionless(int64_t now);
  // Under the lock: forgets the connection and counts its peer's loss.
  void ForgetConnection(uint64_t connection);
  void ForgetPartyIfIdle(uint64_t owner);
  // Drops the names whose last open went since the last call.
  void DropReleasedUsers();
  SLFileVersion LocalVersion(const std::string& path) const;
  std::string PathText(const std::vector<std::string>& path) const;

  SharedLocksHost& host_;
  const ByteVector tag_;
  const SharedLocksHost::CorePoster post_;
  const SharedLocksHost::CorePoster turnPost_;
  // Set once the host is gone: nothing more reaches it.
  std::atomic<bool> detached_{false};
  mutable std::shared_mutex mutex_;
  SLTree tree_;
  std::map<uint64_t, uint32_t> clientTokens_;
  // The core's monotonic seconds of each peer's last locks request.
  std::map<uint64_t, int64_t> lastReports_;
  int64_t lockTimeout_ = std::numeric_limits<int64_t>::max();
  int64_t lastTimeoutScan_;
  uint64_t startupToken_;
  std::unordered_map<std::string, std::unordered_map<uint64_t, std::shared_ptr<SLResolvedUser>>>
      resolvedUsers_;
  // The names each peer reported that are still kept, and in all.
  std::map<uint64_t, size_t> namesPerOwner_;
  size_t namesInAll_ = 0;
  std::unordered_map<uint64_t, Connection> connections_;
  std::map<uint64_t, Party> parties_;
  uint64_t refusedOverBound_ = 0;
  uint64_t refusedTooLong_ = 0;
  uint64_t refusedProofs_ = 0;
  // What answering "root" and "get_nodes" may cost a party, in nodes a
  // second, so that no party holds the message thread for long: a proven
  // writer's connections have a budget of their own, readers share their
  // address's.
  // Readers' addresses also keep when the readers' budget in all last
  // answered them, and since when they are owed an answer it refused.
  struct NodesBudget {
    int64_t left = 0;
    int64_t second = 0;
    uint64_t answered = 0;
    int64_t owedSince = -1;
  };
  std::map<std::string, NodesBudget> nodeBudgets_;
  NodesBudget readersBudget_{static_cast<int64_t>(kReadersNodesPerSecond), 0};
  // The readers' addresses the readers' budget in all refused, by when it
  // last answered them: it answers none answered later first, so that at
  // each refill those that came first cannot take it again and again.
  std::set<std::pair<uint64_t, std::string>> owedReaders_;
  uint64_t readersAnswers_ = 0;
  uint64_t refusedBusy_ = 0;
  LogThrottle busyLog_;
  LogThrottle boundLog_;
  LogThrottle tooLongLog_;
  LogThrottle unknownNameLog_;
  LogThrottle proofLog_;
  bool reportReadOnly_ = false;
  // Core thread: the requests waiting for their turns, by connection.
  std::map<uint64_t, Line> lines_;
  std::map<std::string, std::pair<size_t, size_t>> waitingPerParty_;
  // What waits of the parties without a proof and of the proven writers:
  // requests and bytes.
  std::pair<size_t, size_t> readersWaiting_;
  std::pair<size_t, size_t> writersWaiting_;
  // The request bytes each party owes (see kReadBytesPerTurn), the
  // readers' together, and the connections read no further.
  std::map<std::string, size_t> readDebts_;
  size_t readersReadDebt_ = 0;
  struct HeldReading {
    std::string party;
    std::weak_ptr<const void> alive;
    bool tracked = false;
    std::function<void(bool)> holdReading;
  };
  std::map<uint64_t, HeldReading> heldReading_;
  uint64_t turns_ = 0;
  // A turn is posted: what arrives meanwhile waits for it.
  bool turnDue_ = false;
  // The paged answer of the request being served, if any.
  Paging* paging_ = nullptr;
  uint64_t droppedWaiting_ = 0;
  LogThrottle dropLog_;
  // Collected under mutex_, fired after it is released.
  std::vector<std::function<void()>> pending_;
  std::mutex pendingMutex_;
};
