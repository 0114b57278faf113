#pragma once

#include <algorithm>
#include <atomic>
#include <boost/circular_buffer.hpp>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/OwnerTimesHeld.h"
#include "core/PeerID.h"
#include "core/PeerMessageConnection.h"
#include "core/PeerVersion.h"
#include "core/PriorityFilesFinder.h"
#include "core/RateMeter.h"
#include "core/ScheduledBaseCoTask.h"
#include "core/SyncError.h"
#include "fs/FileEntryWeakPtr.h"
#include "net/SyncPeerType.h"
#include "net/Transport.h"
#include "net/TunnelPacketHeader.h"
#include "net/util/SockAddr.h"
#include "scale/RemoteClusterID.h"
#include "torrent/DirectTorrent_v3Socket.h"
#include "util/ByteVector.h"
#include "util/CoTask.h"
#include "util/IPrioritized.h"

struct AvailabilityMarks;
class BaseTorrentFile;
class BaseTransfer;
class BencEntity;
class BencStreamWriter;
class DirectTorrent_v3;
class DownloadQueueSorting;
class FilesAvailability;
class PartialFilesAvailability;
class PeerConnection;
class RequestIssuer;
class ScheduledTask;
class SyncFileEntry;
class SyncFilesController;
class TransferSettings;
template <class Signature>
class RepeatedTask;

// One remote agent of a folder: its identity and kind, the address it was
// last reached at, its version and user id, its stored record, and the
// message connections open to it. The transfer creates, finds, connects and
// drops its peers; a peer refers back to its transfer through a plain
// pointer that the transfer clears (Detach) when it drops the peer.
//
// Always owned by std::shared_ptr (Create); others hold std::weak_ptr.
// Core thread only; the peer takes no lock.
class SyncPeer : public IPrioritized,
                 public PeerMessageConnectionCallback,
                 public PriorityFilesFinderListener,
                 public PipeConnection<DirectTorrent_v3Packet>::ConnectionListener,
                 public std::enable_shared_from_this<SyncPeer> {
 public:
  static constexpr SyncPeerType kLeader = SyncPeerTypes::kSiblingLeader;
  static constexpr SyncPeerType kFollower = SyncPeerTypes::kOwnCluster;
  static constexpr SyncPeerType kStoredPeer = SyncPeerTypes::kOutside;
  // The priority of a peer reached at a local-network address.
  static constexpr int32_t kLanPriority = 64;

  // A leader or follower when the transfer is a cluster's (cluster kind 1)
  // and the type says so; a plain peer of the given type otherwise.
  // settings may be null (the agent's settings).
  static std::shared_ptr<SyncPeer> Create(std::shared_ptr<TransferSettings> settings,
                                          const PeerID& id, BaseTransfer* transfer,
                                          SyncPeerType type,
                                          const Scaleout::RemoteClusterID* clusterId);
  // A peer of type 4 from its stored record; null without a 20-byte,
  // non-zero "id".
  static std::shared_ptr<SyncPeer> CreateFromRecord(std::shared_ptr<TransferSettings> settings,
                                                    const BencodedDict& record,
                                                    BaseTransfer* transfer);

  // A detached peer of type 2 on the agent's settings, for the folder state's
  // and the files controller's own uses.
  explicit SyncPeer(const PeerID& id);
  SyncPeer(std::shared_ptr<TransferSettings> settings, const PeerID& id, BaseTransfer* transfer,
           SyncPeerType type, const Scaleout::RemoteClusterID* clusterId);
  virtual ~SyncPeer();
  SyncPeer(const SyncPeer&) = delete;
  SyncPeer& operator=(const SyncPeer&) = delete;

  // The stored record, keys in their fixed order; nothing for a leader or a
  // follower.
  void Serialize(BencStreamWriter& writer) const;
  // A new request issuer and the ring capacities from the settings.
  void InitQueues();
  // The rings' room from the settings; none while the peer is away.
  void ReserveQueues();
  void ReleaseQueues();

  // ---- Identity and status
  const PeerID& GetPeerID() const { return peerId_; }
  SyncPeerType GetPeerType() const { return peerType_; }
  // The previous type. A change from or to a leader or follower is fatal:
  // the cluster code replaces such peers.
  SyncPeerType SetPeerType(SyncPeerType type);
  // Equal types, or both 2 and above.
  bool IsSameKind(SyncPeerType type) const;
  // The name, else the current address with its port.
  std::string GetName() const;
  // The name a peer reports is the peer's choice: registered secrets in it
  // are masked, as the log masks them, before anything shows or stores it.
  // Whether the name changed.
  bool SetName(std::string name);
  // The name the peer reported, empty when none.
  const std::string& GetReportedName() const { return name_; }
  const ByteVector& GetUserId() const { return userId_; }
  std::string GetUserIdText() const;
  const PeerVersion& GetPeerVersion() const { return peerVersion_; }
  void SetPeerVersion(const PeerVersion& version);
  bool IsPriorityServer() const { return priorityServer_; }
  void SetPriorityServer(bool value) { priorityServer_ = value; }
  // Named by the folder's shared_locks_server_peer.
  bool IsSharedLocksServer() const { return sharedLocksServer_; }
  void SetSharedLocksServer(bool value) { sharedLocksServer_ = value; }
  bool IsOnline() const { return address_.GetPort() != 0; }
  const SockAddr& GetAddress() const { return address_; }
  const SockAddr& GetLastAddress() const { return lastAddress_; }
  TRANSPORT GetTransport() const { return transport_; }
  const Scaleout::RemoteClusterID& GetClusterId() const { return clusterId_; }
  BaseTransfer* GetTransfer() const { return transfer_; }
  // "SP[<folder tag>] [<short tag>]<type suffix>: ", the start of its lines.
  std::string LogPrefix() const;

  // ---- Times (wall clock unless named monotonic)
  void UpdateLastSeen();
  int64_t GetLastSeen() const { return lastSeen_; }
  int64_t GetLastSyncCompleted() const { return lastSyncCompleted_; }
  void SetLastSyncCompleted(int64_t time) { lastSyncCompleted_ = time; }
  // The highest event id of this agent's own versions that the peer's tree
  // held when it last said (in a merge's owner times): a version of ours
  // with an id up to it is one the peer had. None until a merge said (a
  // full merge gives no owner times).
  std::optional<uint64_t> GetOwnOTimeHeld() const {
    const uint64_t held = ownOTimeHeld_.load(std::memory_order_relaxed);
    if (held == kOwnOTimeUnknown) return std::nullopt;
    return held;
  }
  void SetOwnOTimeHeld(uint64_t otime) {
    ownOTimeHeld_.store(std::min(otime, kOwnOTimeUnknown - 1), std::memory_order_relaxed);
  }
  // The same for each owner (by this agent's index of it; 0 is this agent),
  // as far as the peer's list could be read: nothing until a merge said.
  std::optional<uint64_t> GetOTimeHeld(uint32_t owner) const;
  OwnerTimesHeld GetOTimesHeld() const;
  void SetOTimesHeld(OwnerTimesHeld held);
  int64_t GetLastDataSent() const { return lastDataSent_; }
  int64_t GetLastDataReceived() const { return lastDataReceived_; }
  void OnDataReceived(uint64_t bytes);
  void OnDataSent(uint64_t bytes);
  // Payload bytes received from and sent to the peer since it was made;
  // any thread.
  uint64_t GetTotalDownloaded() const { return totalDownloaded_.load(std::memory_order_relaxed); }
  uint64_t GetTotalUploaded() const { return totalUploaded_.load(std::memory_order_relaxed); }
  RateMeter& GetRateMeter() { return rateMeter_; }
  const std::shared_ptr<RequestIssuer>& GetRequestIssuer() const { return requestIssuer_; }

  // ---- Errors and merges
  SYNC_ERROR GetLastError() const { return lastErrorCode_; }
  void SetLastError(SYNC_ERROR code) { lastErrorCode_ = code; }
  const std::string& GetLastErrorMessage() const { return lastErrorMessage_; }
  void SetLastErrorMessage(const std::string& text) { lastErrorMessage_ = text; }
  // full_merge_started: a node walk was started in the current merge.
  bool HasFellBackToFullMerge() const { return fullMergeStarted_; }
  void SetFellBackToFullMerge(bool value) { fullMergeStarted_ = value; }
  // fallback_to_full_merge: the next merge with the peer must be a full one.
  bool IsFullMergeRequired() const { return fallbackToFullMerge_; }
  void SetFullMergeRequired(bool value) { fallbackToFullMerge_ = value; }
  // The four hashes a merge records, in their order: the peer's have-pieces
  // hash, this agent's tree hash then, the peer's root hash, this agent's
  // tree hash after the last merge that took entries from the peer.
  ByteVector& StateHash(size_t index) { return stateHashes_[index]; }

  // ---- Reachability
  // The transfer found or re-found the peer. Going online starts the
  // download tasks when the transfer can start downloads.
  void SetAddress(const SockAddr& address, TRANSPORT transport, const PeerVersion& version,
                  const ByteVector& userId, SyncPeerType type);
  // The peer can no longer be reached: offline, its state unknown, the
  // first two state hashes emptied, the download tasks stopped.
  void OnAddressLost();
  // The transfer drops the peer: the transfer pointer cleared, the
  // connections closed without calling back.
  void Detach();

  // ---- Message connections
  // Asks the transfer to open (or reuse) the tunnel to the peer and build a
  // socket in it with factory; false without a transfer or a tunnel.
  bool ConnectTunnel(TunnelSocketFactory factory, TunnelCommand command);
  // The settings the peer was made with (its transfer's); may be null.
  const std::shared_ptr<TransferSettings>& GetSettings() const { return settings_; }
  void AddMessageConnection(std::shared_ptr<PeerMessageConnection> connection);
  // Called by a closing connection whose owner this peer is.
  void OnMessageConnectionClosed(PeerMessageConnection* connection);
  const std::list<std::shared_ptr<PeerMessageConnection>>& GetMessageConnections() const {
    return messageConnections_;
  }
  std::shared_ptr<PeerMessageConnection>& StateSyncConnection() { return stateSyncConnection_; }
  std::shared_ptr<PeerMessageConnection>& NotifyConnection() { return notifyConnection_; }
  // Takes the availability messages (on its own connections and offered by
  // the transfer first); false for every other message.
  bool OnPeerMessage(PeerMessageConnection* connection, BencodedDict& message) override;
  // Its own connections send their request from Connect's action.
  void OnPeerMessageConnected(PeerMessageConnection*) override {}

  // ---- Torrent wire connections
  // Not owning: a connection adds itself when bound to the peer and removes
  // itself when it ends.
  void AddTorrentConnection(PeerConnection* connection);
  void RemoveTorrentConnection(PeerConnection* connection);
  const std::vector<PeerConnection*>& GetTorrentConnections() const { return torrentConnections_; }
  // Owning: keeps an accepted connection alive until its handshake is
  // through or it ends. Removing may release the connection's last owner.
  void AddPendingConnection(std::shared_ptr<PeerConnection> connection);
  void RemovePendingConnection(PeerConnection* connection);
  size_t CountPendingConnections() const { return pendingConnections_.size(); }
  // A better tunnel was adopted: the outgoing torrent connections end
  // ("switching tunnels"), the incoming ones stay.
  void SwitchTunnels();

  // ---- Torrents' reports and the direct sockets
  // A torrent's connection with the peer came up or went: the file is
  // booked as downloading, asked for again, corrected in the peer's
  // availability or counted as failed, by code.
  void OnTorrentConnectionChanged(BaseTorrentFile* torrent, bool disconnected, SYNC_ERROR code,
                                  const char* reason);
  // The third failure of a file blocks it ("Blocked downloading file").
  void MarkDownloadFailed(SyncFileEntry* entry, const char* reason);
  bool IsDownloadBlocked(SyncFileEntry* entry) const;
  // A version 3 socket the peer's agent opened to this agent.
  void AcceptDirectSocket(std::shared_ptr<DirectTorrent_v3Socket> socket);
  // The socket a version 3 download uses (the first one, opened when there
  // is none), with the torrent waiting on it under its path; empty when
  // none could be opened.
  std::shared_ptr<DirectTorrent_v3Socket> GetDirectSocket(DirectTorrent_v3* torrent);
  // The torrent no longer waits on socket: its answer, if one comes, is
  // dropped.
  void ReleaseDirectSocketWaiter(DirectTorrent_v3Socket* socket, DirectTorrent_v3* torrent);
  size_t CountDirectSockets() const { return directSockets_.size(); }
  void PipeConnectionOnState(PipeConnection<DirectTorrent_v3Packet>* connection,
                             DataPipe::State state, const DataPipeError& error) override;
  void PipeConnectionOnPacket(PipeConnection<DirectTorrent_v3Packet>* connection,
                              DirectTorrent_v3Packet&& packet) override;

  // ---- Availability (partial mode asks and tells one request at a time)
  using EntryRing = boost::circular_buffer<FileEntryWeakPtr>;
  using ScanTask = ScheduledBaseCoTask<CoTask::BaseTask<std::suspend_always>>;

  // A partial availability unless the folder merges full availability;
  // nothing when the peer has one.
  void CreateAvailability(SyncFilesController& controller);
  // CreateAvailability from the transfer's files controller, then
  // TryStartDownloadTasks.
  void EnsureAvailability();
  // The peer's whole-tree record, as the state synchronisation received it
  // for the controller's tree: a full availability read from it in the
  // peer's record version replaces the peer's. Null when the whole tree was
  // read, and then the first two state hashes become the record's digest and
  // the tree hash it was read against; else the entry whose item was invalid
  // (what came before it is kept, the state hashes are not).
  // With marks, the items' marks are applied too (AvailabilityMarks).
  const SyncFileEntry* ReadFullAvailability(const ByteVector& record,
                                            SyncFilesController& controller,
                                            AvailabilityMarks* marks = nullptr);
  // Replaces the availability object (the partial pointer follows it).
  void SetAvailability(std::unique_ptr<FilesAvailability> availability);
  FilesAvailability* GetAvailability() const { return availability_.get(); }
  PartialFilesAvailability* GetPartialAvailability() const { return partialAvailability_; }
  // The peer should learn the entry's availability (not a tree root).
  void NotifyAvailabilityChange(SyncFileEntry* entry);
  // The transfer asks for the entry's availability on the peer.
  void ForceResolveAvailability(SyncFileEntry* entry);
  void ScheduleAvailabilityMerge(bool now);
  // The merge task's body: one notify or resolve request when none is out.
  // True when done, false to run again a second later.
  bool SendAvailabilityMergeRequest();
  // The expire-availability task's body; always done.
  bool ExpireAvailability();
  void ExpireExtendedAvailability();
  const EntryRing& GetNotifyQueue() const { return notifyQueue_; }
  const EntryRing& GetResolveQueue() const { return resolveQueue_; }
  const std::shared_ptr<PeerMessageConnection>& GetAvailabilityRequest() const {
    return availabilityRequest_;
  }
  bool IsNotifyPending() const { return notifyPending_; }
  bool IsResolvePending() const { return resolvePending_; }
  uint64_t GetNotifyBatch() const { return notifyBatch_; }
  uint64_t GetResolveBatch() const { return resolveBatch_; }
  ScheduledTask* GetMergeTask() const { return mergeTask_.get(); }
  ScheduledTask* GetExpireAvailabilityTask() const { return expireAvailabilityTask_.get(); }
  RepeatedTask<void()>* GetExpireExtendedTask() const { return expireExtendedTask_.get(); }
  ScanTask* GetFindToNotifyTask() const { return findToNotifyTask_.get(); }
  ScanTask* GetFindToResolveTask() const { return findToResolveTask_.get(); }
  ScanTask* GetFindToDownloadTask() const { return findToDownloadTask_.get(); }

  // ---- Downloads
  // Makes the peer's tasks (the availability ones in partial mode only);
  // nothing while they run, without a transfer, or on a cluster follower
  // folder.
  void StartDownloadTasks();
  // Destroys the tasks, ends the pending availability request and empties
  // the queues. Torrents that are downloading keep running.
  void StopDownloadTasks();
  // StopDownloadTasks, then the availability object goes.
  void Deactivate();
  bool AreDownloadTasksRunning() const { return downloadTask_ != nullptr; }
  // A file that should be downloaded, possibly from this peer: queued when
  // the peer can supply pieces of it (priority peers asked first), else its
  // availability asked for.
  virtual void OnFileWantsDownload(SyncFileEntry* entry, bool processNow);
  // OnFileWantsDownload for every child of folder, in child order.
  void OnChildrenWantDownload(SyncFileEntry* folder, bool processNow);
  void OnFileUpdated(SyncFileEntry* entry);
  // Appends to the download queue; the result of the queue's run when
  // processNow, else false. A file the peer may not be asked for, or a full
  // queue, is refused with false.
  bool QueueDownload(SyncFileEntry* entry, bool processNow);
  void OnTransferStateChanged();
  // The transfer synchronised its state with the peer.
  void OnAvailabilityUpdated();
  // Online, not choked, tasks running.
  bool CanFindFiles() const;
  bool IsDownloading(SyncFileEntry* entry) const;
  void AddDownloading(SyncFileEntry* entry, std::shared_ptr<BaseTorrentFile> torrent);
  // The torrent of one of the peer's downloads was removed: the file leaves
  // the downloads, whether or not the torrent ever connected to the peer.
  void OnTorrentRemoved(const BaseTorrentFile& torrent);
  // The byte window's counts summed again over the downloads: the counts
  // kept at every start and end must equal them.
  bool DownloadCountsMatchWalk() const;
  size_t CountBigDownloads() const { return bigDownloads_; }
  bool CanStartMoreDownloads() const;
  // The peer can supply a seedable piece the local entry lacks.
  bool HasPiecesOf(SyncFileEntry* entry);
  // Made on first use with this peer as owner and listener.
  PriorityFilesFinder& GetPriorityFilesFinder();
  void OnFileFoundOnPriorityPeer(SyncFileEntry* entry, const PeerID& priorityPeer) override;
  void OnFileMissingOnPriorityPeers(SyncFileEntry* entry,
                                    const std::vector<std::shared_ptr<SyncPeer>>& asked) override;
  void OnPriorityFilesQueueProcessed() override;
  // Only a piece-wise torrent stops taking one peer's pieces; true when it
  // did.
  bool StopDownloading(SyncFileEntry* entry, const std::shared_ptr<SyncPeer>& peer,
                       const std::string& reason);
  // The byte window: speed (0: the measured download rate) times the
  // queue factor, within the minimum and maximum queue settings.
  void UpdateQueueLimit(uint64_t speed);
  // The download task's body: starts at most one batch of torrents.
  bool ProcessDownloadQueue();
  // The expire-failed task's body: failures old enough are forgotten and
  // their files asked for again; done once none is left.
  bool ExpireFailedDownloads();
  // The retry task's body: files refused for a passing state of the peer's
  // whose second has come are asked for again; done once none waits.
  bool RetryRefusedDownloads();
  // SE_TORRENT_INIT_ERROR also answers states of a moment on the peer's
  // side (its torrent of the file still loading or on its way out): the
  // file is asked for again about a second later, this many times in a row,
  // before the refusal counts as the peer's answer.
  static constexpr uint32_t kRefusalRetries = 3;
  // Refusals in a row of the file (0: none waiting).
  uint32_t CountRefusals(SyncFileEntry* entry) const;
  // Refused within 60 s of an unchoke.
  bool Choke();
  void Unchoke();
  bool IsChoked() const { return choked_; }
  // The received payload rate by which the transfer picks the peer to
  // choke.
  uint64_t GetRateKey() const { return rateMeter_.GetRateA(); }
  // What the transfer's statistics pass found to exchange with the peer.
  struct Stats {
    uint64_t bytesToUpload = 0;
    uint64_t ownBytesToUpload = 0;
    uint64_t bytesToDownload = 0;
    uint64_t filesToUpload = 0;
    uint64_t filesToDownload = 0;
    uint64_t filesInSync = 0;
    uint64_t bytesInSync = 0;
    // Wall-clock seconds: last seen with nothing to exchange (0: never),
    // and the last pass that looked at the peer while it was online.
    int64_t inSyncSince = 0;
    int64_t lastStatTime = 0;
    bool outOfSync = false;
  };
  Stats& GetStats() { return stats_; }
  const Stats& GetStats() const { return stats_; }
  uint64_t GetQueueLimit() const { return queueLimit_; }
  uint64_t GetDownloadingBytes() const { return downloadingBytes_; }
  // A file this peer was asked for is still short of pieces.
  bool HasDownloadsInFlight() const;
  const EntryRing& GetDownloadQueue() const { return downloadQueue_; }
  size_t CountDownloading() const { return downloading_.size(); }
  ScheduledTask* GetDownloadTask() const { return downloadTask_.get(); }
  ScheduledTask* GetExpireFailedTask() const { return expireFailedTask_.get(); }

  // Per file: how often its download from the peer failed and when last
  // (monotonic seconds). Above kMaxDownloadFailures a file is blocked until
  // the failure expires.
  struct FailedDownload {
    uint32_t count = 0;
    int64_t lastFailure = 0;
  };
  static constexpr uint32_t kMaxDownloadFailures = 2;
  const FailedDownload* GetFailedDownload(SyncFileEntry* entry) const;

  // Starts the download tasks when the peer is online and the transfer can
  // start downloads.
  void TryStartDownloadTasks();

  // ---- Cluster roles: a leader makes its follower, a follower its leader.
  // Fatal on a peer of the other role.
  virtual std::shared_ptr<SyncPeer> ToFollowerPeer();
  virtual std::shared_ptr<SyncPeer> ToLeaderPeer();
  // What a role change keeps: the priority-server flag, both addresses, the
  // transport, the user id, the version and the priority. Not the name, the
  // times, the queues or the connections.
  void CopyStateFrom(const SyncPeer& other);

  // Written by the transfer.
  bool listed = false;
  bool syncInProgress = false;
  // Set when the peer goes offline: nothing is known of its state until a
  // merge with it has finished since it came back.
  bool stateUnknown = false;
  // Payload bytes both ways when the transfer last marked the peer in sync.
  uint64_t payloadAtSync = 0;
  int64_t stateSyncTime = 0;
  int64_t fullAvailabilityTime = 0;
  uint64_t statistics[7] = {};
  std::shared_ptr<ScheduledTask> stateSyncTask;

 protected:
  // Recorded by the torrents' connection reports.
  std::map<FileEntryWeakPtr, FailedDownload>& FailedDownloads() { return failedDownloads_; }
  // The replacement of this peer in the other cluster role: a new peer of
  // type on the same transfer, with CopyStateFrom this, its tasks started.
  std::shared_ptr<SyncPeer> MakeRoleReplacement(SyncPeerType type) const;

 private:
  // The producers: walk the tree and push what the peer should learn or be
  // asked, sleeping while their ring is over a fifth full.
  CoTask::BaseTask<std::suspend_always> FindFilesToNotify(CoUtil::Scheduler& scheduler);
  CoTask::BaseTask<std::suspend_always> FindFilesToResolve(CoUtil::Scheduler& scheduler);
  CoTask::BaseTask<std::suspend_always> FindFilesToDownload(CoUtil::Scheduler& scheduler);
  // What one producer does with the entries of its walk.
  struct TreeWalkRules {
    // The producer must sleep until woken before it takes more.
    bool (SyncPeer::*wait)() const;
    bool (SyncPeer::*wants)(SyncFileEntry*);
    void (SyncPeer::*take)(SyncFileEntry*);
    // Run before the walk suspends and at its end when it took entries.
    void (SyncPeer::*flush)();
    // Scheduled with rescanReason when the tree changed under the walk.
    std::unique_ptr<ScanTask> SyncPeer::*task;
    const char* rescanReason;
  };
  CoTask::BaseTask<std::suspend_always> WalkTreeInto(CoUtil::Scheduler& scheduler,
                                                     TreeWalkRules rules);
  bool NotifyWalkWaits() const;
  bool ResolveWalkWaits() const;
  bool DownloadWalkWaits() const;
  bool WantsDownload(SyncFileEntry* entry);
  void TakeDownload(SyncFileEntry* entry);
  void FlushDownloads();
  // The priority check: true when the priority peers take the entry.
  bool OfferToPriorityPeers(SyncFileEntry* entry);
  // What the queue's walk did with one entry.
  enum class QueuedFile { kDropped, kRetry, kStarted, kWaitsForBigSlot };
  QueuedFile StartQueuedDownload(const FileEntryWeakPtr& ref, SyncFileEntry* entry, bool scanning,
                                 bool selective, const std::shared_ptr<SyncPeer>& self);
  // With an ordering by file names, downloads that sort after the queue's
  // front are stopped; true when one that sorts before it runs, and the
  // queue should wait.
  bool CheckDownloadOrder(const DownloadQueueSorting& byFilename);
  // Drops downloads whose entry changed or was released without a report of
  // their torrent; a walk, so at most once a second and only when the
  // window is full.
  void DropStaleDownloads();
  // The share of the entry's bytes the peer can supply.
  uint64_t DownloadableBytes(const SyncFileEntry& entry, uint32_t pieces) const;
  // What a download of that many bytes counts in the byte window: at most
  // an eighth of the window. A file bigger than that is a big download;
  // counted whole, one or two of them filled the window and every file
  // queued behind them went one at a time, the next when the last ended.
  // At most kBigDownloads big ones are in flight, half the window, so the
  // other half stays for the files behind them.
  uint64_t WindowBytes(uint64_t bytes) const {
    return std::min(bytes, queueLimit_ / kWindowShares);
  }
  bool IsBigDownload(uint64_t bytes) const { return bytes > queueLimit_ / kWindowShares; }
  static constexpr uint64_t kWindowShares = 8;
  static constexpr size_t kBigDownloads = 4;
  void ReturnToQueue(const std::vector<FileEntryWeakPtr>& retry, bool ordered);
  bool WantsNotify(SyncFileEntry* entry);
  void TakeNotify(SyncFileEntry* entry);
  bool WantsResolve(SyncFileEntry* entry);
  void TakeResolve(SyncFileEntry* entry);
  // Sends request on a connection of its own.
  bool SendAvailabilityRequest(BencEntity&& request);
  // Entries left the resolve ring: wake the producers below a fifth.
  void WakeAfterResolveRingShrank();
  int32_t TreeScanInterval() const;
  // The transfer's settings, else the peer's.
  const TransferSettings& SettingsLevelOfTransfer() const;

  std::shared_ptr<TransferSettings> settings_;
  std::shared_ptr<RequestIssuer> requestIssuer_;
  RateMeter rateMeter_;
  Scaleout::RemoteClusterID clusterId_;
  SockAddr address_;
  TRANSPORT transport_ = TRANSPORT::UNKNOWN;
  SockAddr lastAddress_;
  PeerID peerId_;
  std::string name_;
  ByteVector stateHashes_[4];
  bool fallbackToFullMerge_ = false;
  bool fullMergeStarted_ = false;
  std::shared_ptr<PeerMessageConnection> stateSyncConnection_;
  std::shared_ptr<PeerMessageConnection> notifyConnection_;
  std::list<std::shared_ptr<PeerMessageConnection>> messageConnections_;
  std::vector<PeerConnection*> torrentConnections_;
  std::set<std::shared_ptr<PeerConnection>> pendingConnections_;
  BaseTransfer* transfer_;
  int64_t lastSyncCompleted_ = 0;
  static constexpr uint64_t kOwnOTimeUnknown = UINT64_MAX;
  std::atomic<uint64_t> ownOTimeHeld_{kOwnOTimeUnknown};
  mutable std::mutex oTimesHeldMutex_;
  OwnerTimesHeld oTimesHeld_;
  int64_t lastSeen_ = 0;
  SyncPeerType peerType_;
  bool choked_ = false;
  Stats stats_;
  bool priorityServer_ = false;
  bool sharedLocksServer_ = false;
  std::string lastErrorMessage_;
  SYNC_ERROR lastErrorCode_ = SE_NO_ERROR;
  PeerVersion peerVersion_{0};
  int64_t lastDataSent_ = 0;
  int64_t lastDataReceived_ = 0;
  ByteVector userId_;
  uint64_t queueLimit_ = 0;
  size_t downloadQueueCapacity_ = 0;
  size_t resolveQueueCapacity_ = 0;
  size_t notifyQueueCapacity_ = 0;

  // The tasks: the download task is set exactly while they run.
  std::shared_ptr<ScheduledTask> downloadTask_;
  std::unique_ptr<ScanTask> findToDownloadTask_;
  std::shared_ptr<ScheduledTask> expireFailedTask_;
  std::unique_ptr<ScanTask> findToNotifyTask_;
  std::unique_ptr<ScanTask> findToResolveTask_;
  std::shared_ptr<ScheduledTask> mergeTask_;
  std::shared_ptr<ScheduledTask> expireAvailabilityTask_;
  std::shared_ptr<RepeatedTask<void()>> expireExtendedTask_;
  std::map<FileEntryWeakPtr, FailedDownload> failedDownloads_;
  // Files the peer refused with SE_TORRENT_INIT_ERROR: refusals in a row
  // and when the file is asked for again (0: asked, the answer awaited).
  struct RefusedDownload {
    uint32_t count = 0;
    int64_t due = 0;
    // The version refused: a run is of one version.
    ByteVector version;
  };
  std::map<FileEntryWeakPtr, RefusedDownload> refusedDownloads_;
  std::shared_ptr<ScheduledTask> retryRefusedTask_;
  // True when the refusal of entry is retried soon, false once it used its
  // retries (the refusal then counts).
  bool RetryAfterRefusal(SyncFileEntry* entry);
  std::unique_ptr<FilesAvailability> availability_;
  PartialFilesAvailability* partialAvailability_ = nullptr;
  std::shared_ptr<PeerMessageConnection> availabilityRequest_;
  // Entries are held weakly: one released from the tree while queued is
  // dropped when taken, never read.
  EntryRing downloadQueue_;
  EntryRing resolveQueue_;
  EntryRing notifyQueue_;
  uint64_t notifyBatch_ = 0;
  uint64_t resolveBatch_ = 0;
  bool notifyPending_ = false;
  bool resolvePending_ = false;
  // Files downloading from the peer, each with its torrent and what it
  // counts in the byte window, reckoned when it started. The counts below
  // follow every start and end (TakeDownloading, DropDownloading): a walk
  // of the downloads at every finished file made a window of hundreds of
  // small files cost the core thread a tenth of its time.
  struct Download {
    std::shared_ptr<BaseTorrentFile> torrent;
    uint64_t windowBytes = 0;
    bool big = false;
  };
  using Downloads = std::map<FileEntryWeakPtr, Download>;
  void TakeDownloading(const FileEntryWeakPtr& ref, std::shared_ptr<BaseTorrentFile> torrent,
                       uint64_t bytes);
  // Returns the torrent, which may hold its last owner.
  std::shared_ptr<BaseTorrentFile> DropDownloading(Downloads::iterator found);
  Downloads downloading_;
  uint64_t downloadingBytes_ = 0;
  // The big downloads among them (WindowBytes).
  size_t bigDownloads_ = 0;
  int64_t staleDropTime_ = -1;
  std::atomic<uint64_t> totalDownloaded_{0};
  std::atomic<uint64_t> totalUploaded_{0};
  bool queueUnsorted_ = false;
  int64_t unchokeTime_ = 0;
  std::unique_ptr<PriorityFilesFinder> priorityFinder_;
  // The version 3 sockets to the peer's agent: the first is the one this
  // side uses; each with the torrents waiting for an answer, by path,
  // oldest first (null once a torrent stopped waiting).
  struct DirectSocketRecord {
    std::shared_ptr<DirectTorrent_v3Socket> socket;
    std::map<std::string, std::list<DirectTorrent_v3*>> waiters;
  };
  std::vector<DirectSocketRecord> directSockets_;
  DirectSocketRecord* FindDirectSocket(const void* socket);
  void OnDirectAnswer(DirectSocketRecord& record, ByteVector&& answer);
};
