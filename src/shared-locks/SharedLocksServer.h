#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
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
  // What one peer may hold at once: open records and owned locks together,
  // and as many user names. Far above what a file server's users keep open
  // through one agent; beyond it the peer's files are refused and counted.
  static constexpr size_t kMaxHeldPerPeer = 20000;

  // host outlives the server.
  static std::shared_ptr<SharedLocksServer> Create(SharedLocksHost& host);
  ~SharedLocksServer();
  SharedLocksServer(const SharedLocksServer&) = delete;
  SharedLocksServer& operator=(const SharedLocksServer&) = delete;

  // An "sl" request of the peer whose owner key is given; send gets the
  // reply when it holds anything.
  void OnMessage(uint64_t ownerKey, const BencodedDict& request,
                 const std::function<void(const BencodedDict&)>& send);
  void ProcessCommand(uint64_t ownerKey, const BencodedDict& request, BencodedDict& reply);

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
  // The files and user names refused because their peer held its bound.
  uint64_t GetRefusedOverBound() const;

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

  explicit SharedLocksServer(SharedLocksHost& host);

  void ProcessLocks(uint64_t owner, const BencodedDict& request, BencodedDict& reply);
  void ProcessLocksTree(uint64_t owner, uint32_t token, std::vector<std::string>& path,
                        SLNode* parent, const BencodedDict& files, BencodedDict& reply,
                        RemovalList& removals);
  void ProcessRoot(uint64_t owner, const BencodedDict& request, BencodedDict& reply);
  void ProcessGetNodes(uint64_t owner, const BencodedDict& request, BencodedDict& reply);
  void ProcessUserNames(uint64_t owner, const BencodedDict& request);
  void SendNodes(uint64_t owner, SLNode& node, BencodedDict& reply);

  void Open(uint64_t owner, uint32_t token, const std::vector<std::string>& path, SLNode* node,
            uint32_t access, uint32_t share, const BencodedDict& file, BencodedDict& reply);
  void Close(uint64_t owner, const std::vector<std::string>& path, SLNode* node,
             const BencodedDict& file, BencodedDict& reply, RemovalList& removals);
  bool SetLock(uint64_t owner, const std::vector<std::string>& path, SLNode* node,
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
  // Under the lock: true (counted and logged) when owner holds its bound.
  bool IsOverBound(uint64_t owner, const std::string& pathText);
  void CountRefusal(uint64_t owner, const char* what);
  // Drops the names whose last open went since the last call.
  void DropReleasedUsers();
  SLFileVersion LocalVersion(const std::string& path) const;
  std::string PathText(const std::vector<std::string>& path) const;

  SharedLocksHost& host_;
  const ByteVector tag_;
  const SharedLocksHost::CorePoster post_;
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
  // The names each peer reported that are still kept.
  std::map<uint64_t, size_t> namesPerOwner_;
  uint64_t refusedOverBound_ = 0;
  LogThrottle boundLog_;
  bool reportReadOnly_ = false;
  // Collected under mutex_, fired after it is released.
  std::vector<std::function<void()>> pending_;
  std::mutex pendingMutex_;
};
