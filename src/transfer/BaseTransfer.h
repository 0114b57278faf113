#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "api/ListenerList.h"
#include "core/ArchiveTorrentsQueue.h"
#include "core/ConcurrentMergeController.h"
#include "core/ErrorInfo.h"
#include "core/ErrorReporter.h"
#include "core/FolderState.h"
#include "core/PeerID.h"
#include "core/PeerMessageConnection.h"
#include "core/PeerMessageConnectionCallback.h"
#include "core/RateMeter.h"
#include "core/ScheduledBaseCoTask.h"
#include "core/ScheduledTask.h"
#include "core/SyncFolderMergeController.h"
#include "core/TransferSettings.h"
#include "core/entity-query/agent-tags/AgentTagsConditions.h"
#include "fs/FileEntryWeakPtr.h"
#include "fs/FilesControllerListener.h"
#include "logging/LogThrottle.h"
#include "net/SyncDiscoveryCallback.h"
#include "net/SyncPeerType.h"
#include "torrent/BaseTorrentFileSocket.h"
#include "torrent/DirectTorrent_v3Socket.h"
#include "torrent/PeerConnection.h"
#include "transfer/PeerOrClusterID.h"
#include "transfer/PeersPolicyErrorsHandler.h"
#include "transfer/TransferStats.h"
#include "util/BencEntity.h"
#include "util/ByteVector.h"
#include "util/IPrioritized.h"
#include "util/QuotaTransfer.h"

class TransferEventHandler;

class AgentTags;
class BaseFileEntryError;
class BaseTorrentFile;
class BencStreamWriter;
class BencodedDict;
class ConnectionPool;
class DataPipe;
class DataPipeMessageThreadConfig;
class DiskIO;
class DiscoverySettings;
class FSBridgeImplBase;
class FolderKey;
class JobActivityMonitor;
class KnownHosts;
class PeersPolicy;
class PeerMessageConnection;
class RunContext;
class SharedLocksServer;
class TransferLocksHost;
class SyncDiscovery;
class SyncFilesController;
class SyncManager;
class SyncPeer;
class TorrentController;
class TransferSize;
class TransferTypeDetector;
struct FolderParams;
struct ShareContext;
enum class TunnelCommand : uint8_t;

namespace Scaleout {
template <class Transfer>
class ClusterTransferT;
class ClusterTransferSocket;
class AlignmentConnection;
struct SameStorageCheckRequest;
}  // namespace Scaleout
class TunnelConnection;

// One share: a sync folder, a transfer job of the console or a scripted
// command job. The core manager creates, loads, keeps and deletes every
// transfer; everything else reaches the share's files controller, peers,
// torrents and events through it. A transfer is the listener of its files
// controller (the notifications it does not take keep the stub's neutral
// bodies) and of its own settings node.
//
// Threads: core thread, or a thread that holds the CoreLock. The detector set
// is also touched by network threads under detectorsMutex_; the written and
// indexed byte counters are atomic.
class DirectTorrent;

class BaseTransfer : public FilesControllerListenerStub,
                     public PeerMessageConnectionCallback,
                     public SyncDiscoveryCallback,
                     public IPrioritized,
                     public ErrorReporter<0>,
                     public TransferSettings::CallbackListener {
 public:
  enum Kind : int32_t { kSyncFolder = 0, kTransferJob = 1, kWorkflow = 2 };
  // The job state in which a transfer job is over.
  static constexpr int32_t kJobStateExpired = 15;

  // What the management console knows of the transfer. An empty job id text
  // is filled with the folder id text when first asked for.
  struct MCInfo {
    uint64_t startId = 0;
    int64_t jobId = 0;
    int64_t jobRunId = 0;
    std::string jobIdText;
  };

  // A transfer with neither run context nor settings node of its own (it
  // reads the agent's settings).
  explicit BaseTransfer(Kind kind);
  // A transfer of the creator's run context: it keeps a copy whose settings
  // node is a new child of the creator's.
  BaseTransfer(Kind kind, const std::shared_ptr<RunContext>& runContext);
  virtual ~BaseTransfer();
  BaseTransfer(const BaseTransfer&) = delete;
  BaseTransfer& operator=(const BaseTransfer&) = delete;

  // ---- Identity and kind
  virtual int32_t GetKind() const { return kind_; }
  int32_t GetTransferType() const { return GetKind(); }
  bool IsTransferJob() const { return GetKind() == kTransferJob; }
  // The job id of the console information.
  uint64_t GetJobId() override { return static_cast<uint64_t>(mcInfo.jobId); }
  // The job id text, filled first with the folder key's hexadecimal share id
  // when it is empty and a key exists.
  const std::string& GetFolderIdString();
  // The events log the transfer writes for the current hour: in the storage
  // folder's "events" folder, a folder of the job id's, the file
  // "events_log_<job id>_<hour start>.log". Core thread.
  std::string GetCurrentEventsLogPath();
  // "folder", "transfer", "workflow"; anything else "invalid".
  static void TransferTypeToString(std::string& out, int32_t type);

  // A path from the console with its macros expanded for transfer (may be
  // null). Kind 1: the whole path is "%USERDEFINED%" (the transfer's own
  // path when it is disconnectable); kind 2: "%GETFILES%" (no path);
  // otherwise kind 0, through the agent-wide expansion with the transfer's
  // path patterns. error is empty on success. Core thread.
  struct PathMacroResult {
    uint8_t kind = 0;
    std::string path;
    std::string error;
  };
  static PathMacroResult ExpandPathMacros(const std::string& path, const BaseTransfer* transfer);
  // What "%USERDEFINED%" stands for: the transfer's path.
  virtual std::string GetUserDefinedPath() const { return GetPath(); }
  void SetMCInfo(const MCInfo& info);
  // Hands the transfer's id, console job id and display name to its events
  // log; a transfer without console job number has no job id there.
  void UpdateEventsLogIdentity();
  // Only a start id above 0 replaces the stored one.
  void SetStartId(int64_t startId);
  void SetInitialSyncingState(int32_t state);
  int32_t GetInitialSyncingState() const { return initialSyncingState_; }
  // Stores the console's metadata and tells the listeners
  // (OnTransferPathChanged, reason 1).
  void SetMetadata(const std::string& metadata);
  void SetMetadata(const char* metadata);
  // "date_added": wall-clock seconds of the transfer's creation.
  uint64_t GetDateAdded() const { return dateAdded_; }

  // ---- Creation, loading and the run state
  // A new share with the key: false, with SE_SM_INVALID_SECRET raised, when
  // the key is missing or holds no secret.
  bool InitWithKey(const std::shared_ptr<FolderKey>& key, const std::shared_ptr<DiskIO>& diskIO,
                   const ListenerList<SyncCoreListener*>* listeners, uint32_t fcFlags,
                   const BencodedDict* settingsDict, const MCInfo& info);
  // A new share with the key already installed.
  bool Init(const std::shared_ptr<DiskIO>& diskIO, const ListenerList<SyncCoreListener*>* listeners,
            uint32_t fcFlags, const BencodedDict* settingsDict, const MCInfo& info);
  // The transfer from its record. False when the record yields no key (the
  // transfer error SE_SM_INVALID_SECRET is raised). A record whose key's
  // secret is not usable is kept whole and written back unchanged.
  bool Load(const BencodedDict& record, bool allowJobIdSecret, const void* unused,
            const std::shared_ptr<DiskIO>& diskIO);
  // The discovery of the folder's peers; false when none starts.
  virtual bool InitDiscovery();
  // Hands a batch of entries from a peer to the files controller.
  virtual void OnFilesFromRemote(std::vector<std::unique_ptr<SyncFileEntry>> entries,
                                 const std::shared_ptr<SyncPeer>& peer);
  // Writes the transfer's record keys inside an open dictionary.
  virtual bool SerializeFields(BencStreamWriter& writer) const;
  virtual bool IsRunnable() const { return true; }
  // The kind's files controller: a new one, or one from a record.
  virtual std::shared_ptr<SyncFilesController> CreateFilesController(uint32_t fcFlags);
  virtual std::shared_ptr<SyncFilesController> LoadFilesController(const BencodedDict& record);
  // Reads "use_known_hosts" from the record.
  virtual void LoadKnownHosts(const BencodedDict& record);
  // Right after the record's settings are applied.
  virtual void OnSettingsLoaded() {}
  // Copies the settings fixed at creation into the transfer's own node and
  // makes them read-only there.
  virtual void FreezeCreationSettings();
  // Installs the key; its console-token flag follows the inverse of
  // net.tls.require_mc_tokens.
  virtual void SetFolderKey(std::shared_ptr<FolderKey> key);
  virtual void InstallFilesControllerFromRecord(const BencodedDict& record);
  // Writes the whole record: the deferred record unchanged when one is kept,
  // else the dictionary of SerializeFields. False when it cannot.
  virtual bool Serialize(BencStreamWriter& writer) const;
  void OnTransferSettingsChanged(uint64_t index, const TransferSettings::BaseVal* newValue,
                                 const TransferSettings::BaseVal* oldValue) override;
  // The kind's start-up settings, applied near the end of Init.
  virtual void ApplyPriorityPeers() {}
  // The per-second work, from the core manager's tick.
  virtual void SecondsTick();
  // Fires the removal event and removes the folder's stored data. The core
  // manager's own transfers may refuse (false) while they must delete files
  // first; the base always answers true.
  virtual bool Remove(bool deleteFiles);
  // Removes the stop reasons (unless forced); once none is left the transfer
  // synchronises again.
  virtual void Start(uint32_t reasons, bool force);
  // Stops synchronising; adds the stop reasons unless told to keep them.
  virtual void Stop(uint32_t reasons, bool keepReasons, bool keepCluster);
  // Pause and resume for reasons; the text goes to the log line.
  virtual void Pause(uint32_t reasons, std::string_view text);
  virtual void Unpause(uint32_t reasons, std::string_view text);
  // Releases torrents, files controller, peers and cluster.
  virtual void Shutdown();
  // A new key for the same share; a key of another share is refused.
  virtual void UpdateFolderKey(const std::shared_ptr<FolderKey>& key);
  // Whether this side may change files.
  virtual bool IsReadWrite() const { return false; }
  // True while a folder waits for its files to be deleted; never for jobs.
  virtual bool IsDeletePending() const { return deletePending_; }
  virtual bool IsFilesControllerIdle() const;
  virtual std::string GetName() const { return name; }
  virtual std::string GetEventLogName() const { return eventLogName_; }
  TransferEventHandler& GetEventsLog() { return *eventsLog_; }
  virtual std::string GetPath() const { return folderPath; }
  // On change, stores the priority and tells the torrent controller the
  // share's new priority.
  virtual void SetPriority(int32_t priority);
  virtual bool IsSelfReferencePeer() const { return selfReference_; }
  virtual void AddFilesScanned(int64_t count);
  void OnFilesScanned(int64_t count) override { AddFilesScanned(count); }
  virtual void AddIndexed(int64_t bytes, int64_t files);
  virtual void AddBytesDeduplicated(int64_t bytes);
  std::shared_ptr<TransferSize> GetTransferSize() override;
  // Payload bytes of the share's connections: the agent's usage statistics
  // and the payload rate meter.
  virtual void OnBytesSent(uint64_t bytes);
  virtual void OnBytesReceived(uint64_t bytes);
  void AddDownloaded(uint64_t bytes) override { OnBytesReceived(bytes); }
  void AddUploaded(uint64_t bytes) override { OnBytesSent(bytes); }
  // The files controller's peers answer: the transfer's peers array.
  std::shared_ptr<const PeerList> GetPeers() override;

  // ---- The peer registry and the discovery's reports
  // (BaseTransferDiscovery.cpp)
  // A found peer is registered or refreshed, takes over the reported tunnel
  // and is announced when new or at a new address.
  void OnPeerFound(const PeerID& id, const std::optional<Scaleout::RemoteClusterID>& cluster,
                   const SockAddr& address, TRANSPORT transport, PeerVersion version,
                   const ByteVector& bytes, TunnelConnection* tunnel, SyncPeerType type,
                   bool connectionPort) override;
  // The peer stays listed without its address.
  void OnPeerLost(const PeerID& id) override;
  // A revoked certificate or a compression mismatch becomes the peer's error.
  void OnConnectionError(const PeerID& id, const SockAddr& address, TRANSPORT transport,
                         SYNC_ERROR code, const std::string& text) override;
  void OnBestTunnelError(const PeerID&, const SockAddr&, TRANSPORT, SYNC_ERROR,
                         const std::string&) override {}
  // A socket a peer opened (BaseTransferIncoming.cpp): put under the pipe of
  // the protocol its command names, or under a detector for command 1; the
  // new connection reaches its peer on the core thread. False, so that the
  // tunnel removes the socket, for a paused pool, the direct torrent without
  // its login (10), the cluster commands (no cluster) and anything else.
  bool OnTunnelSocketAcceptedNT(const PeerID& id, PeerVersion version, TunnelledSocket* socket,
                                TunnelCommand command) override;
  // The listed peer an incoming connection of kind (a log word) comes from,
  // or a shared empty pointer (logged) without an initialised files
  // controller or without such a peer. Core thread.
  const std::shared_ptr<SyncPeer>& FindPeerForIncoming(const PeerID& id, const char* kind) const;
  // Core thread: the new connection of an accepted socket, for its peer.
  // Without the peer the socket is released, which closes it.
  void OnIncomingPeerConnection(PeerConnection::SocketPtr socket, const PeerID& id,
                                TunnelCommand command);
  void OnIncomingPeerMessageConnection(std::shared_ptr<PeerMessageConnection::Socket> socket,
                                       const PeerID& id, TunnelCommand command);
  // Core thread: a peer's version 1 or 2 direct-torrent socket with the
  // login its detector read, and a version 3 socket for its peer. Without
  // the peer, or refused, the socket is released, which closes it.
  void OnIncomingDirectTorrent(std::shared_ptr<BaseTorrentFile::Socket> socket, const PeerID& id);
  void OnIncomingDirectTorrentV3(std::shared_ptr<DirectTorrent_v3Socket> socket, const PeerID& id);
  // A peer's direct login (BaseTransferDirect.cpp): served only when "s" is
  // this share and "p" the peer the tunnel authenticated, for a file the
  // tree holds; the file's direct torrent takes the connection. A refused
  // login of a peer above version 2.2 is answered with the error. Returns
  // the torrent that took the connection.
  std::shared_ptr<DirectTorrent> OnTorrentLogin(const std::shared_ptr<SyncPeer>& peer,
                                                const BencodedDict& login,
                                                std::shared_ptr<DataPipeMessageThread> socket);
  // A login on a peer's version 3 socket.
  std::shared_ptr<DirectTorrent> OnDirectRequest(SyncPeer* peer, const BencodedDict& login,
                                                 std::shared_ptr<DirectTorrent_v3Socket> socket);
  // Opens a version 3 socket to the peer (command 11); empty without one.
  virtual std::shared_ptr<DirectTorrent_v3Socket> ConnectDirectTorrentV3Socket(const PeerID& id);
  // Core thread: lets a detector go (a handover made, or its socket failed).
  void EraseDetector(TransferTypeDetector* detector);
  size_t DetectorCount();
  // The thread incoming connections post to: the core thread's, or the
  // one a test installs (null: the core thread's again).
  static DataPipeMessageThreadConfig& IncomingConfig();
  static void SetIncomingConfigForTests(DataPipeMessageThreadConfig* config);
  // For a tool's own wiring, as TorrentFile::SetPeerConnector is for
  // outgoing ones: a pipe put between each accepted peer wire socket and
  // its connection's socket, made on the network thread over the pool;
  // without one (the agent's case) nothing is put between.
  using PeerWireInterposer = std::function<DataPipe*(ConnectionPool* pool)>;
  static void SetPeerWireInterposer(PeerWireInterposer interposer);
  // The tunnel's socket end counts its bytes toward this transfer.
  void OnTunnelReady(TunnelConnection* tunnel) override;
  // The listed peer of id, refreshed, or a new one; announce is set when the
  // peer is new or has a new address.
  std::shared_ptr<SyncPeer> AddOrUpdatePeer(const PeerID& id,
                                            const std::optional<Scaleout::RemoteClusterID>& cluster,
                                            const SockAddr& address, TRANSPORT transport,
                                            const PeerVersion& version, const ByteVector& bytes,
                                            SyncPeerType type, bool& announce);
  // The listed peer, or a shared empty pointer.
  virtual const std::shared_ptr<SyncPeer>& FindPeer(const PeerID& id) const;
  // FindPeer, else the peer registered under the id's alias (its last ten
  // bytes).
  const std::shared_ptr<SyncPeer>& FindPeerOrAlias(const PeerID& id) const;
  void AddPeerAlias(const PeerID& id);
  void RemovePeerAlias(const PeerID& id);
  // Drops the listed peer; the last one takes its place.
  void RemovePeer(const PeerID& id);
  // priority_peers and shared_locks_server_peer: identifiers separated by
  // ";" (an item neither 32 nor 40 characters long is skipped and logged);
  // the listed peers get their flags. This agent is never its own reference
  // peer. Named the lock server, with shared_locks on and a files
  // controller, this agent runs the folder's SharedLocksServer (a running
  // one is kept); otherwise none runs.
  void ApplyReferencePeers(const std::string& text);
  void ApplySharedLocksServers(const std::string& text);
  // shared_locks changed: the server runs while it is on and this agent is
  // named.
  void OnSharedLocksSettingChanged(bool value);
  bool HasSharedLocksServer() const { return sharedLocksServer_ != nullptr; }
  // The running server, or null.
  std::shared_ptr<SharedLocksServer> GetSharedLocksServer() const;
  const std::shared_ptr<Scaleout::ClusterTransferT<BaseTransfer>>& GetClusterTransfer() const {
    return clusterTransfer_;
  }
  const std::vector<PeerOrClusterID>& GetReferencePeers() const { return referencePeers_; }
  bool IsOwnLocksServer() const { return ownLocksServer_; }

  // ---- What the peers ask of their transfer (BaseTransferPeers.cpp)
  // Opens or reuses the tunnel to peer and builds a socket in it with
  // factory; false when the folder's discovery has no tunnel to the peer.
  virtual bool ConnectTunnelForPeer(SyncPeer* peer, TunnelSocketFactory factory,
                                    TunnelCommand command);
  // 1 for a transfer of a cluster; no transfer is one yet.
  virtual int32_t GetClusterKind() const { return 0; }
  // The folder's discovery runs (it is absent while discovery is disabled).
  virtual bool HasDiscovery() const { return folderDiscovery_ != nullptr; }
  // The folder's own discovery (null while discovery is disabled) and the
  // one its cluster companion holds for the siblings (null without one).
  SyncDiscovery* GetOwnDiscovery() const { return folderDiscovery_.get(); }
  SyncDiscovery* GetDiscovery() const { return siblingDiscovery_.get(); }
  // The folder discovery's report of how it reaches each peer (the local
  // API's get_connectivity_report); nothing while discovery is disabled.
  void GetConnectivityReport(BencodedDict& out) const;
  // The settings the folder's discovery reads; null before it is built.
  DiscoverySettings* GetDiscoverySettings() const { return discoverySettings_.get(); }
  // The files controller is loaded and the transfer runs.
  virtual bool CanStartNewDownloads() const;
  // ---- The download gate and download failures
  // (BaseTransferDownloadGate.cpp)
  // Downloads from a peer of that type: a loaded files controller, a
  // cluster role's peer known; a folder secret that restricts peer types
  // (outside selective sync) allows the cluster types 0 and 1 only.
  virtual bool CanDownloadFromPeerType(SyncPeerType type) const;
  // Torrents of kind (4: an archive restore) may be loaded now; the first
  // check that fails is logged.
  virtual bool CanLoadTorrents(int32_t kind) const;
  // The entry should be downloaded by the folder's rules and did not fail
  // since the last reset.
  bool IsEntryBusy(const SyncFileEntry* entry) const;
  // Every online peer hears that the entry wants downloading, unless the
  // folder's cluster role is 5 or the archive queue restores the entry.
  void NotifyPeersFileWantsDownload(SyncFileEntry* entry, bool processNow);
  // A download of the entry ended: reported is its failure, empty or telling
  // of none when there was no failure; fsErrorKind is a per-file error kind
  // (0: none).
  void OnTorrentError(SyncFileEntry* entry, const std::shared_ptr<BaseFileEntryError>& reported,
                      uint32_t fsErrorKind);
  void OnFileDownloadFailed(SyncFileEntry* entry, const std::shared_ptr<BaseFileEntryError>& error,
                            uint32_t fsErrorKind) override;
  void OnFileWantsDownload(SyncFileEntry* entry) override;
  // Its failure's wait is forgotten; the count of failures in a row stays, so
  // that one failing again for a cause of its own still backs off.
  void OnDiskStateForgotten(SyncFileEntry* entry) override;
  void OnFileDownloadCompleted(SyncFileEntry* file, uint32_t flags) override;
  // An entry's archived versions changed: a folder or a hashed file may now
  // be restorable, so the archive queue scans the tree again.
  void OnArchiveEntryChanged(SyncFileEntry* entry) override;
  // Remembers the first entry too big for its drive and tells the
  // listeners once.
  void OnFileTooBig(SyncFileEntry* entry);
  // The "ResetFileError" task's body: failures older than
  // reset_file_error_interval are forgotten and their files asked for again;
  // twice that after an entry's second failure in a row, and so on, up to
  // 2^kMaxFailureDoublings times it.
  bool ResetFileError();
  // The storage's service answers again after failing for the folder as a
  // whole: every failed download is forgotten, with its count, and asked for
  // again at once, so that the outage's failures wait no back-off. Core
  // thread.
  void ForgetDownloadFailures();
  // A peer reported how many of the entry's pieces it has (bitmap: which,
  // or null): its availability takes the count, the bitmap and the
  // bitmap's check value; a reference peer holding it whole marks the
  // entry's remote copy. The statistics follow.
  void UpdatePeerFileInfo(SyncPeer& peer, SyncFileEntry* entry, uint32_t haveCount,
                          const uint8_t* bitmap);
  using FilesControllerListenerStub::UpdatePeerFileInfo;
  // What the folder's discovery knows of the link to a peer: its receive
  // and send rates (bytes per second) and its direct-transfer size figure
  // (0: none). The discovery does not report its links yet: none.
  struct PeerLink {
    uint64_t down = 0;
    uint64_t up = 0;
    uint64_t sizeThreshold = 0;
  };
  virtual std::optional<PeerLink> GetPeerLink(const SyncPeer& peer) const;
  // The folder's scanner is scanning it now.
  virtual bool IsScanning() const { return false; }
  // A loaded torrent under the entry's full path serves another entry.
  bool HasTorrentForOtherEntry(const SyncFileEntry* entry) const;
  // Another folder of this agent lies inside this one's root.
  bool HasNestedFolders() const;
  // Every online peer is asked to download the entry now, when it is to be
  // downloaded and did not fail (the archive queue's hand-back: the archive
  // is not asked again).
  void RequestEntryDownload(SyncFileEntry* entry);
  // The file's download failed: held until the reset, at its first
  // failure's second.
  virtual void SetDownloadFailed(SyncFileEntry* entry);
  // A torrent a peer made: the files controller registered it with the
  // torrent controller already, which holds it for the transfer.
  virtual void RegisterTorrent(const std::shared_ptr<BaseTorrentFile>&) {}
  // The kind of torrent that downloads the entry from peer.
  virtual int32_t ChooseTorrentKind(const SyncFileEntry* entry, const SyncPeer& peer) const;
  // Loaded torrents of the folder that download (not those seeding).
  virtual size_t GetActiveDownloads() const;
  ArchiveTorrentsQueue& GetArchiveTorrentsQueue() { return archiveTorrentsQueue_; }
  // The online peers to ask before peer, best first: in a cluster of kind 2
  // the cluster members; else, when the peers policy ranks peers, those it
  // ranks before peer (an unlisted peer counts as -1); else none.
  virtual std::vector<std::shared_ptr<SyncPeer>> GetPriorityPeers(const SyncPeer& peer) const;
  // The peers to ask after peer: in a cluster of kind 2 every peer of type 2
  // and above; else the online peers the peers policy ranks after peer.
  virtual std::vector<std::shared_ptr<SyncPeer>> GetNonPriorityPeers(const SyncPeer& peer) const;
  // Every message of the transfer's connections (BaseTransferRequests.cpp)
  // goes to the peer first; the transfer's requests and the merge take what
  // the peer does not.
  bool OnPeerMessage(PeerMessageConnection* connection, BencodedDict& message) override;

  // ---- Cluster roles (BaseTransferClusterRoles.cpp)
  // This agent became a follower of its cluster: every peer's state task is
  // set up again and the discovery takes the external-follower mode.
  void OnSwitchedToFollower();
  // It became the leader (nothing without a files controller): the
  // discovery's external-leader mode, the peers' state tasks, the cluster
  // transfer's leader work, and the online peers restart their downloads.
  void OnSwitchedToLeader();
  // Without a new leader every peer's downloads stop (and the old leader's
  // object becomes a follower); otherwise the objects swap roles when the
  // leader changed, and the online peers' downloads restart.
  void OnLeaderChanged(const std::optional<PeerID>& oldLeader,
                       const std::optional<PeerID>& newLeader);
  // The old leader's object (by id, else the first of type 0) becomes a
  // follower, the new leader's a leader.
  void ReplaceLeaderPeers(const std::optional<PeerID>& oldLeader,
                          const std::optional<PeerID>& newLeader);
  // Every online peer's downloads stop and start again.
  void RestartOnlinePeersDownloads();

  // ---- What the cluster transfer asks of its transfer
  // (BaseTransferClusterLinks.cpp)
  // The cluster adopted a configuration version: the member records follow
  // it, and files owned by any member count as the cluster's own.
  void SetClusterVersion(uint64_t version);
  // The leader's probe of its storage: false while it is being made or
  // without a files controller.
  virtual bool GetSameStorageProbe(Scaleout::SameStorageCheckRequest& request);
  // A follower's check of the leader's probe: {complete, same storage}.
  virtual std::pair<bool, bool> CheckStorageProbe(const Scaleout::SameStorageCheckRequest& request);
  // Every follower answered the leader's probe.
  virtual void FinishSameStorageCheck();
  // Leader: whether this transfer has passed the state a follower's job
  // names. Only transfer jobs have such states.
  virtual bool HasPassedJobState(const std::string& /*state*/) { return false; }
  // Follower: the leader passed the state this transfer's job asked about.
  virtual void OnLeaderPassedJobState() {}
  // Gateway copies: whether the files controller keeps a gateway cache
  // (folders of "gws" clusters do), whether entry is a copy a member asked
  // this agent to keep (the cache has seen it), and entry as members read it.
  virtual bool HasGatewayCache() const;
  virtual bool IsGatewayCopy(const SyncFileEntry& entry) const;
  virtual void SerializeClusterEntry(const SyncFileEntry& entry, BencEntity& dict) const;
  // Member sender asks this agent to keep a copy of the file dict holds:
  // without a local entry at its path it waits in the cache, a local entry
  // of the same version is fetched from the sender. False when the entry
  // does not belong to the folder.
  virtual bool KeepGatewayCopy(const PeerID& sender, BencEntity& dict);
  // The cache waits for entry (a member asked for it), and selecting it.
  virtual bool GatewayCacheWants(const SyncFileEntry& entry) const;
  virtual void SelectEntryForDownload(SyncFileEntry& entry);
  // The id of the gateway cluster ("gws") the transfer serves, else none:
  // its files controller then keeps a gateway cache.
  std::optional<ByteVector> GetGatewayClusterId() const;
  // The files controller's side of gateway copies: a complete file of
  // this folder is offered to the members, a remote copy is selected when a
  // member asked for it.
  void OnEntryPolicyChanged(SyncFileEntry* entry) override;
  bool ShouldSelectCachedEntry(const SyncFileEntry& entry) override;
  void SelectCachedEntry(SyncFileEntry& entry) override;
  void RequestExtraCopies(const SyncFileEntry* entry);
  // A found peer: a member is linked (the lower one dials), another
  // cluster's leader (type 2) is offered for alignment.
  void OfferClusterPeer(const PeerID& id, const std::optional<Scaleout::RemoteClusterID>& cluster,
                        SyncPeerType type);
  // Core thread: an accepted alignment connection from id, for the cluster
  // transfer when id is a listed peer that leads another cluster; else
  // released, which closes it.
  void OnIncomingAlignment(std::shared_ptr<Scaleout::AlignmentConnection> connection,
                           const PeerID& id);
  // Core thread: an accepted cluster transfer link from id, for the cluster
  // transfer (closed when there is none).
  void OnIncomingClusterTransfer(std::shared_ptr<Scaleout::ClusterTransferSocket> link,
                                 const PeerID& id);

  // ---- Peer statistics and the status code (BaseTransferPeersStat.cpp)
  // The "UpdatePeersStat" pass: what is left to exchange with every peer
  // and for the folder, recounted over the tree; ends at once while the
  // files controller is missing, loading or busy.
  CoTask::BaseTask<std::suspend_always> UpdatePeersStat(CoUtil::Scheduler& scheduler);
  // 1 paused, 2 stopped, 11 never connected, 8 without peers, else the
  // decision over the traffic and the peers' figures (3 to 7).
  virtual int32_t GetStatusCode() const;
  // What the status decision reads.
  struct SyncStatusInputs {
    bool received = false;       // payload received in the last second
    bool sent = false;           // payload sent in the last second
    bool upDiff = false;         // bytes left to upload
    bool receiveRate = false;    // a payload receive rate
    bool incomplete = false;     // total folder size differs from size on disk
    bool reference = false;      // reference peers configured
    bool mergeFull = false;      // a files controller with merge_full_availability
    bool peers = false;          // the transfer has peers
    bool connected = false;      // some peer is online
    bool connectedDown = false;  // some online peer has bytes to download
    bool needUp = false;         // some peer still has to get bytes from here
  };
  static int32_t DecideSyncStatus(const SyncStatusInputs& in);
  SyncStatusInputs GetSyncStatusInputs() const;
  // The bytes of n of a file's pieces: n x size / pieces, exact for any
  // size.
  static uint64_t PieceBytes(uint64_t n, uint64_t size, uint64_t pieces);
  // The transfer size, or a shared empty one.
  const TransferSize& GetTransferSizeOrEmpty() const;
  int32_t GetLastSyncStatus() const { return lastSyncStatus_; }

  // ---- Folder merges (BaseTransferMerge.cpp)
  // The peer's state-sync connection is up: this agent opens the merge as
  // its master and sends "get_root".
  void OnPeerMessageConnected(PeerMessageConnection* connection) override;
  // A merge with peer on the folder's tree, with the full-availability and
  // forced-full-merge choices made. Needs a files controller.
  std::unique_ptr<SyncFolderMergeController> CreateMergeController(
      const std::shared_ptr<SyncPeer>& peer, bool isMaster);
  // Ends the merge of the connection: the peer learns its outcome, the
  // controller goes, the admission may start a queued merge.
  void FinishStateSync(PeerMessageConnection* connection);
  ConcurrentMergeController& GetMergeController() { return *mergeController_; }
  // The merge running on the connection; null when none.
  SyncFolderMergeController* FindMerge(const PeerMessageConnection* connection) const;
  // The files controller's queue of remote entries went down: a held
  // response of the exclusive merge goes out.
  void OnExclusiveMergeResumed() override;

  // ---- State synchronisation with the peers (BaseTransferStateSync.cpp)
  // Of two agents the one with the greater PeerID merges ("SyncState"
  // task); the other only tells it when its state changed ("StateNotify").
  void SetupPeerStateTask(const std::shared_ptr<SyncPeer>& peer);
  // The two task bodies: true when done, false to try again next second.
  bool SyncStateWithPeer(std::weak_ptr<SyncPeer> peer);
  bool SendStateNotifyToPeer(std::weak_ptr<SyncPeer> peer);
  // The greetings sent while this agent indexes first, by peer.
  const std::map<PeerID, std::shared_ptr<PeerMessageConnection>>& GetGreetings() const {
    return greetings_;
  }

  // ---- Peer requests and replies (BaseTransferRequests.cpp)
  // "id": who this agent is, for the synchronisation that starts.
  void SendIdMessage(PeerMessageConnection* connection);
  // Tells the peer that a file it sent has a bad signature, once a file
  // and peer in kBadSignatureReportSeconds: a peer can offer the same
  // unsigned files again and again.
  void OnBadFileSignature(SyncFileEntry* file, const std::shared_ptr<SyncPeer>& peer) override;
  static constexpr int64_t kBadSignatureReportSeconds = 60;
  // At most this many reports are remembered; past it, one more waits until
  // an older one's interval ends.
  static constexpr size_t kMaxBadSignatureReports = 16384;
  // Reports a peer gets in kBadSignatureReportSeconds: each is a connection
  // of its own (the peer closes it once it has read the report), and a peer
  // can offer thousands of unsigned files. Those past it are reported at a
  // later merge.
  static constexpr uint32_t kBadSignatureReportsPerPeer = 64;

  // ---- Status and counters (BaseTransferStatus.cpp)
  // The stored status text, else the first state that holds: "error",
  // "loading", "paused", "writing acl", "processing files", "indexing",
  // "low priority"; else empty.
  virtual std::string GetStatus() const;
  // A changed text is logged and told to the listeners.
  void SetStatusText(const std::string& text);
  struct TrafficTotals {
    uint64_t networkReceived = 0;
    uint64_t networkSent = 0;
    uint64_t payloadReceived = 0;
    uint64_t payloadSent = 0;
  };
  TrafficTotals GetTrafficStats() const;
  uint32_t GetUploadProgressPercent() const;
  uint32_t GetDownloadProgressPercent() const;
  // From the selected size on the peers, the current and the payload size
  // on disk and the download progress value.
  static uint32_t DownloadProgressPercent(uint64_t selected, uint64_t current, uint64_t payload,
                                          uint64_t progress);
  // What the folder's connections bind to, so that the bandwidth buckets
  // count their bytes for this transfer.
  const Quota::Transfer* GetQuotaOwner() const { return quotaOwner_.get(); }

  // Reads "pause_if" again: the agent-tag condition that pauses the transfer
  // (reason 4) while it holds.
  void ProcessPauseIfSetting();
  // Local sync mode: the folder syncs only with other folders of this agent.
  virtual void EnableLocalSync();
  // Drops the folder and sibling discoveries and disconnects the peers (all,
  // or only those outside the cluster with keepCluster).
  void DisableDiscovery(bool keepCluster);
  void RestartDiscovery(bool keepCluster);
  void InstallNewFilesController(uint32_t fcFlags);
  // Keeps the controller's configuration ("fc") and hands the controller to
  // the core manager, which drops it once idle and saved.
  void UnloadFilesController();
  // A new folder id, never 0.
  void GenerateFolderId();
  // Closes the share's loaded torrents with the reason text.
  void CloseTorrents(const char* reason);
  bool IsFilesControllerLoaded() const;
  // Runs the files controller's recheck of entries in error (locked files
  // among them) at once; nothing without a files controller.
  void RecheckLockedFiles();
  // No merge running or queued, no download held for want of space on the
  // folder's drive, and the files controller idle (true without one).
  bool IsIdle() const;
  // Nothing left to receive: no merge running or queued, the files
  // controller idle and no torrent of the share still downloading. True
  // without a files controller.
  bool IsIdleForReceive() const;

  // ---- Older entry points the core manager still calls
  // True when no busy files controller is left.
  virtual bool IsUnloaded() const { return true; }
  // Re-evaluates the transfer's agent-tag conditions.
  virtual void OnAgentTagsChanged(const AgentTags& tags);
  // Reads its discovery settings again (the tunnel transports and their
  // switches). The base has no discovery.
  virtual void ReloadDiscoverySettings();
  // A folder served through a virtual file system, and that file system's
  // folder path; none is before folders are built.
  virtual bool IsFuseInUse() const { return false; }
  virtual std::string GetVirtualFolder() const { return std::string(); }
  // The transfer's cluster configuration is enabled; clusters are not built,
  // so none is.
  virtual bool IsClustered() const { return false; }
  // The folder's initial indexing goes before everything else (syncing with
  // peers, the sequential order of scans). Read from the transfer's settings
  // level: prioritize_initial_indexing and its mode's bits (1: while the
  // initial scan is pending; 2: while any scan runs; 4: also without lazy
  // indexing; 0x40000000: always; 0: never). A controller without a root
  // path always indexes first; a transfer without one never does. A
  // high-availability follower's siblings (peer types 0 and 1) are never
  // kept waiting.
  bool IsBlockedByInitialIndexing(const SyncPeer* peer = nullptr) const;
  // Initialises a new folder from its description (its path resolved first),
  // given the process-wide listener list and the disk I/O pool; problems of
  // the folder become its errors (FolderState). The base takes the folder's
  // identity: path, key and share id, storage bridge, selective flag.
  virtual void InitFromParams(FolderParams& params, ListenerList<SyncCoreListener*>& coreListeners,
                              const std::shared_ptr<DiskIO>& diskIO);
  // The folder's drive has run short of space (the resource monitor's
  // sampling found it): the transfer's not-enough-free-space error (scope
  // 3), naming the drive, its size and its free space as the monitor knows
  // them, unless the folder already carries it. Core thread; the error
  // reaches the folder state through the core thread's queue.
  virtual void RaiseDiskSpaceError();
  // Re-checks the folder's drive once the monitor has new figures: raises
  // that error while the drive is short of space, clears it (and wakes the
  // peers) once the held entry fits beside what running downloads reserved,
  // or is gone. Nothing while the files controller is missing or still
  // loading. Core thread (BaseTransferDiskSpace.cpp).
  virtual void CheckDiskSpace();
  // A download could not be written: the entry is held until bytesNeeded
  // fit, and the error raised; 0 bytes holds nothing.
  void OnNotEnoughDiskSpace(SyncFileEntry* entry, uint64_t bytesNeeded);
  // The files controller refused to start a download for want of space: the
  // same hold, so that the folder says why and its peers look again once the
  // file fits.
  void SetCurrentDownload(SyncFileEntry* entry, uint64_t bytesNeeded) override {
    OnNotEnoughDiskSpace(entry, bytesNeeded);
  }
  // A download waits for space on the folder's drive, or the folder still
  // says it does (its held entry may be gone since): the monitor reads the
  // drive's figures more often meanwhile, so the error goes soon.
  bool IsWaitingForDiskSpace() const;
  // The console job's event metadata.
  void SetPath(const std::string& metadata) { eventMeta = metadata; }

  // True when the connection type is at least min_allowed_interface or the
  // network name is among allowed_ssids.
  bool IsInterfaceAllowed(int32_t connectionType, const std::string& networkName) const;
  void ClearAllowedSsids() { allowedSsids.clear(); }
  // Whether the local API may use path as a folder: SE_FS_RESTRICTED_AREA
  // outside the directory root's policy; an existing folder SE_NO_ERROR when
  // readable and writable, else SE_FS_NO_PERMISSIONS; a missing one is
  // created when no default folder location is chosen (SE_FS_NO_PERMISSIONS
  // when that fails), else SE_FS_NO_FOLDER.
  static SYNC_ERROR CheckFolderPath(const std::string& path);

  ListenerList<SyncCoreListener*>& GetListeners() { return listeners_; }

  // ---- Events, settings, the per-second work and the files controller's
  // notifications (BaseTransferEvents.cpp, BaseTransferSettings.cpp,
  // BaseTransferTick.cpp, BaseTransferFilesEvents.cpp)

  // The transfer's own listener list; all take the CoreLock. AddListener
  // refuses a null or present listener; RemoveListener clears it (or drops
  // it while still pending). AddListeners adds every entry whose listener is
  // neither live nor pending; AddCoreListeners does so with the process-wide
  // list.
  bool AddListener(const ListenerList<SyncCoreListener*>::Entry& entry);
  bool RemoveListener(SyncCoreListener* listener);
  void AddListeners(const std::vector<ListenerList<SyncCoreListener*>::Entry>& entries);
  void AddCoreListeners();
  virtual void FirePeerConnected(const std::shared_ptr<SyncPeer>& peer);
  virtual void FirePeerDisconnected(const std::shared_ptr<SyncPeer>& peer);
  virtual void FirePeerError(const std::shared_ptr<SyncPeer>& peer);
  virtual void FireFileTooBig(const SyncFileEntry& entry);
  // Only while a files controller exists.
  void FireHighAvailabilityFailover();
  void FireTransferSizeChanged();

  // Sets the name when it differs (length or bytes), hands it to the event
  // log and tells the listeners (OnTransferPathChanged, reason 0).
  void SetName(const std::string& newName);
  // A whole settings dictionary (core manager, local API, console). With a
  // loaded files controller: ApplySettingsDict, the "pause_if" condition and
  // ApplyClusterInfo; before that the dictionary waits (the newest one only)
  // until the controller is initialised. Always code 200.
  ErrorInfo UpdateSettingsFromDict(const BencodedDict& dict, uint32_t* changeFlags = nullptr);
  // The same for a change of some settings (the local REST API's PATCH):
  // only those the dictionary names change, every other stays as it is;
  // before the controller is loaded it joins what waits.
  ErrorInfo PatchSettingsFromDict(const BencodedDict& dict);
  // Every setting the dictionary names is set on the transfer's own node;
  // with resetUnnamed, every own value it does not name is reset to the
  // inherited one (logged). Nothing without a node of its own.
  void ApplySettingsDict(const BencodedDict& dict, uint32_t* changeFlags, bool resetUnnamed = true);
  // The dictionary's "cluster_info" against the cluster in use: a change is
  // handed to the files controller (changeFlags gains 2). Always code 200.
  ErrorInfo ApplyClusterInfo(const BencodedDict& dict, uint32_t* changeFlags);
  void ApplyKnownHosts(const std::string& hosts);
  // The folder's known hosts; null until the transfer made them.
  const KnownHosts* GetKnownHosts() const { return knownHosts_.get(); }
  // Whether the folder looks for its peers at its known hosts.
  void SetKnownHostsUsed(bool used);
  // A pause and resume that make the run state follow merge_while_paused.
  void ReapplyMergeWhilePaused();
  void ApplyRequireMcTokens();
  // The restart-required settings changed since start-up, by name, with the
  // value in effect before the first change.
  const std::map<std::string, std::unique_ptr<TransferSettings::BaseVal>>&
  GetRestartPendingSettings() const {
    return restartPendingSettings_;
  }
  bool HasPendingSettings() const { return pendingSettings_.has_value(); }

  // Recomputes the indexing flag shown by the status; OnStateSyncScheduled
  // when it changes.
  void UpdateIndexingFlag();
  // The known hosts without a connected peer at any of their addresses for a
  // while: the folder's warning of them.
  void UpdateSilentKnownHosts();
  bool IsIndexing() const { return indexing_; }
  // Raises the stuck-jobs error (scope 9) once while the monitor reports
  // stuck jobs.
  void CheckStuckJobs();
  // The network totals: OnTransferCountersChanged when they moved. Nothing
  // moves them while no peer connection exists.
  void UpdateCounters();
  // The statistics record (stats) from the counters above, as the core's
  // totals and the console's reports read it; UpdateCounters ends with it.
  void RefreshStatsRecord();
  // The time left either way, as a user reads it: the longer of the two,
  // kNoEstimate when neither moves and something is left, 0 when nothing is.
  static constexpr int64_t kNoEstimate = -1;
  int64_t GetEtaSeconds() const;
  // What this agent still lacks as the size counters have it now, the
  // difference runs shows (of the selected files in a selective folder).
  uint64_t BytesLackedNow() const;
  // Peer upkeep of the tick, over the transfer's peers.
  void ScheduleStateSyncWithPeers();
  void ExpirePeers();
  // The choking pass over the peers (BaseTransferChoking.cpp).
  void UpdateNumberOfActivePeers(bool force);
  int32_t GetActivePeerLimit() const { return activePeerLimit_; }
  // The C library's rand() unless a test installs its own (null: rand()).
  void SetRandomSource(std::function<int()> source) { random_ = std::move(source); }

  // The tree changed: statistics armed, the kind's hook, OnLocalTreeChanged.
  void OnLocalTreeChanged() override;
  // The kind's hook on every change of the tree; nothing in the base.
  virtual void OnJobEvent() {}
  void OnFilesControllerInitialized(SyncFilesController* controller) override;
  void OnLocalFileAdded(SyncFileEntry* entry) override;
  void OnFileEntryChanged(SyncFileEntry* entry, uint32_t oldState, uint32_t newState) override;
  void OnLocalFileUpdated(SyncFileEntry* entry) override;
  void OnFileDeletedNotSynced(SyncFileEntry* entry) override;
  void OnLocalFileDeleted(SyncFileEntry* entry) override;
  void OnFileRenamed(SyncFileEntry* entry, const std::string& oldPath) override;
  void OnFileMoved(SyncFileEntry* entry) override;
  void OnFileArchived(SyncFileEntry* entry, const ByteVector& version, uint64_t size, int64_t time,
                      const std::string& archivedPath) override;
  void OnFileProgress(SyncFileEntry* file, uint32_t previous) override;
  void OnEntryToAnnounce(SyncFileEntry* entry) override;
  void OnFileAdded(SyncFileEntry* entry) override;
  void OnFileRemoved(SyncFileEntry* entry) override;
  void OnFileConflict(SyncFileEntry* entry) override;
  void OnLocalEditLost(const std::string& relativePath, const std::string& archivedPath,
                       const std::string& peerName, const std::string& deletedWhy) override;
  void OnConflictingPath(SyncFileEntry* entry, const std::string& path) override;
  void OnScanStarted(const ScanHistoryRecord& scan, bool initialPeriodic) override;
  void OnPeriodicScanFinished(const ScanHistoryRecord& scan, bool initialPeriodic) override;
  // A peer's form replaced the tree's: the size counters take the new form
  // as a remote entry, then the tree changed.
  void OnEntryReplaced(const SyncFileEntry* oldEntry, SyncFileEntry* newEntry) override;
  // A peer's entry taken into the tree, or a peer's deletion applied: the
  // tree changed, and the core listeners (the history, notifications, the
  // console) hear it with the peer that made it.
  void OnRemoteFileAdded(SyncFileEntry* entry) override;
  void OnRemoteFileDeleted(SyncFileEntry* entry) override;
  void OnRootAclApplied() override;
  void OnExclusiveMergeFinished() override;
  // File-system errors of an entry: false, unrecorded, while the agent shuts
  // down over a cloud storage.
  bool OnFileError(SyncFileEntry* entry, uint32_t errorKind) override;
  bool OnPathError(SyncFileEntry* entry, uint32_t errorKind) override;
  void OnFileInvalidated(SyncFileEntry* entry, InvalidatedKind kind) override;
  void OnTreeHashUpdated() override;
  // The controller's indexing progress: bytes indexed and files completed.
  void AddDiskTraffic(uint64_t bytes, uint32_t files) override;
  void OnSizeChanged(SyncFileEntry* entry, bool selected) override;
  void OnSizeCountersChanged(SyncFileEntry* entry, bool exists, bool selected, bool ignored,
                             uint64_t size) override;
  // A torrent's connection with peer changed: counted when it ended with a
  // socket error, then passed to the peer.
  void OnTorrentConnectionChanged(BaseTorrentFile* torrent, const std::shared_ptr<SyncPeer>& peer,
                                  bool stopped, uint64_t error, const std::string& reason,
                                  bool socketFailure) override;
  // Torrent connections lost to socket errors since the transfer began.
  uint64_t GetSocketFailureCount() const { return socketFailures_; }

  bool IsPaused() const { return folderState->IsPausedBy(FolderState::kAnyReason); }
  // Stopped by a reason, or never started.
  bool IsStopped() const;

  // The name, or one made from the folder path when there is none.
  std::string GetDisplayName() const;
  // What "%R" prints in the transfer's lines: the folder key's tag, or the
  // no-key tag.
  const ByteVector& GetLogTag() const;
  // The transfer's own settings level, else the agent's.
  const TransferSettings& SettingsLevel() const;
  // The saved files controller configuration ("fc"), kept while the
  // controller is unloaded.
  const std::optional<BencEntity>& GetSavedFilesControllerConfig() const { return savedFcConfig_; }
  const std::shared_ptr<RunContext>& GetRunContext() const { return runContext_; }
  const std::shared_ptr<ShareContext>& GetShareContext() const { return shareContext_; }
  const std::shared_ptr<JobActivityMonitor>& GetJobActivityMonitor() const {
    return jobActivityMonitor_;
  }
  int64_t GetBytesWritten() const { return bytesWritten_.load(); }
  const std::map<std::string, std::string>& GetPathPatterns() const { return pathPatterns_; }
  bool IsRecordDeferred() const { return deferredRecord_.has_value(); }
  // A weak reference to the transfer for callbacks that may outlive it.
  std::weak_ptr<BaseTransfer*> GetSelfToken() const { return selfToken_; }

  // ---- Members, in the order of the transfer's layout
  // 1. Local (in-process) sync mode ("local_sync").
  bool localSync = false;
  // 2. The console's information ("job_id", "jid", "jrid", "start_id").
  MCInfo mcInfo;
  // Share id: the folder key's identifier.
  ByteVector shareId;
  // 4. Statistics: the persisted counters and the figures the core sums.
  int64_t bytesLeftDown = 0;
  int64_t bytesLeftUp = 0;
  // Seconds to the end at the speed of now; 0 with nothing left,
  // kNoEstimate while something is left and nothing moves or no peer is
  // connected.
  int64_t secondsLeftDown = 0;
  int64_t secondsLeftUp = 0;
  int64_t netDownTransferred = 0;
  int64_t netDownRate = 0;
  int64_t netUpTransferred = 0;
  int64_t netUpRate = 0;
  int64_t downTransferred = 0;
  int64_t downRate = 0;
  int64_t upTransferred = 0;
  int64_t upRate = 0;
  int64_t filesDownloaded = 0;
  int64_t disconnects = 0;
  int64_t progressDown = 0;
  int64_t uploadRoundTotal = 0;
  int64_t uploadLastSeen = 0;
  int64_t lastSyncCompleted = 0;
  uint32_t peersOnline = 0;
  uint32_t priorityPeersConfigured = 0;
  uint32_t priorityPeersConnected = 0;
  uint32_t locksServersConfigured = 0;
  uint32_t locksServersReached = 0;
  bool allOwnedFilesHaveRemoteCopy = true;
  bool everConnected = false;
  uint8_t netDownChanged = 0;
  uint8_t netUpChanged = 0;
  uint8_t downChanged = 0;
  uint8_t upChanged = 0;
  int64_t bytesDeduplicated = 0;
  int64_t filesScanned = 0;
  std::atomic<int64_t> filesIndexed{0};
  std::atomic<int64_t> bytesIndexed{0};
  uint64_t oldestAliveCleanupCandidateAtime = 0;
  uint64_t lastDiskFilledUp = 0;
  TransferStats stats;
  // 5. The transfer's own settings node (a child of the creator's); null
  // reads the agent's.
  std::shared_ptr<TransferSettings> settings;
  // 7. The folder key (null while none is known).
  std::shared_ptr<FolderKey> folderKey;
  // 25. The files controller: absent until created or loaded.
  std::shared_ptr<SyncFilesController> filesController;
  // 26. The storage bridge of the transfer's path.
  std::shared_ptr<FSBridgeImplBase> storageBridge;
  // 27. Run state and errors.
  const std::shared_ptr<FolderState> folderState = std::make_shared<FolderState>(this);
  // 28. Shows a conflict of the two sources of allowed peers as the folder's
  // error; bound to folderState at initialisation.
  PeersPolicyErrorsHandler peersPolicyErrors;
  // The agents the share may talk to, by the two sources, reporting their
  // conflicts to peersPolicyErrors (declared before it, so it outlives it).
  const std::shared_ptr<PeersPolicy> peersPolicy =
      std::make_shared<PeersPolicy>(&peersPolicyErrors);
  // 34. The folder id ("folder_id"), never 0 once loaded.
  uint64_t transferId = 0;
  // 35. The user-visible name ("ui_name").
  std::string name;
  // 44. Network admission ("min_allowed_interface", "allowed_ssids").
  int32_t minAllowedInterface = 0;
  std::set<std::string> allowedSsids;
  // 45. The console's metadata ("metadata").
  std::string eventMeta;
  // Of a folder: its path, class (FolderKind), selective sync and whether the
  // user chose the path.
  std::string folderPath;
  uint32_t folderKind = 0;
  bool selective = false;
  bool userDefinedPath = false;
  // Of a job: its state.
  int32_t jobState = 0;
  // The name of the folder's high-availability group, for the message that
  // asks for a restart after the group changed size.
  std::string haGroupName;

 protected:
  // The core manager of the transfer's creation, else the running one.
  SyncManager* Manager() const;
  // The scope of a missing or unusable folder key: the folder state keeps
  // errors of scopes 1 to 14 only.
  static constexpr int32_t kKeyErrorScope = 1;
  // Raises a transfer error of the scope on the folder state at once (core
  // thread).
  void RaiseTransferError(int32_t scope, SYNC_ERROR code, const std::string& text);
  // The agent-wide pause state holds a reason; the agent-wide stop state or
  // the network keeps this transfer from running.
  bool IsAgentPaused() const;
  bool IsAgentStopped() const;
  // Reads "key" (with the job-id fallback when allowed) and installs it; false,
  // with SE_SM_INVALID_SECRET raised, when no key results.
  bool LoadKey(const BencodedDict& record, bool allowJobIdSecret);
  void LoadTransferSize(const BencodedDict& record);
  void ReadPathPatterns(const BencodedDict& record);
  void ReadPeers(const BencodedDict& record);
  void ReadAllowedSsids(const BencodedDict& record);
  void ReadStatistics(const BencodedDict& record);
  void InstallFilesController(std::shared_ptr<SyncFilesController> controller);
  void CreateScheduledTasks();
  void CreateShareContext();
  // A new cluster transfer from config, replacing any earlier one.
  void CreateClusterTransfer(const BencodedDict* config);
  // The kinds' cluster set-up: the earlier cluster transfer stops, with
  // useAgentId the folder key takes the agent's own PeerID, every peer's
  // state task goes (discovery makes them again), a new cluster transfer
  // and folder id, and shared_locks_server_peer applied again.
  std::shared_ptr<Scaleout::ClusterTransferT<BaseTransfer>> SetupCluster(const BencodedDict* config,
                                                                         bool useAgentId = false);
  void RecountPeers();
  // Higher priority first; equal ones in no fixed order.
  void SortPeers();
  void NotifyPeersTransferStateChanged(const char* reason);
  void ClearCurrentRates();
  void AddListenersOf(const ListenerList<SyncCoreListener*>& list);
  // Drops the setting's value in this node and every child, then holds value
  // as this node's read-only own value.
  void FixOwnSetting(uint64_t index, const BencEntity& value);
  // Network thread: a detector on the accepted socket; false on a paused
  // pool.
  bool StartDetector(const PeerID& id, PeerVersion version, TunnelledSocket* socket);
  // Network thread: Connection's socket pipe on the accepted socket, posted
  // to the core thread for its handler.
  template <class Connection>
  bool SwitchToPeerConnection(TunnelledSocket* socket, const PeerID& id, TunnelCommand command);
  // Each detector's release clears its owner first.
  void ReleaseDetectors();
  // Network thread: a cluster transfer link on the accepted socket, handed
  // to the core thread without a listener.
  bool AcceptClusterTransferNT(TunnelledSocket* socket, const PeerID& id);

  // One merge on one connection: the request now being handled and its
  // task (declared after the controller, so that it goes first).
  struct RunningMerge {
    std::shared_ptr<PeerMessageConnection> connection;
    std::unique_ptr<SyncFolderMergeController> controller;
    SyncFolderMergeController::RequestPtr request;
    SyncFolderMergeController::Task task;
    // The connection closed while a request was running.
    bool closed = false;
    // The response to the peer's last message went out: the peer closes.
    // Cleared by the peer's next message.
    bool lastSent = false;
  };
  // The state sync of a connection that carries no merge ends: the peer's
  // task tries again, its pending request goes, the connection closes.
  void FinishStateSyncWithoutMerge(PeerMessageConnection* connection);
  // The files controller still applies what an earlier merge brought.
  bool IsApplyingPreviousMerge() const;
  // A peer's merge refused only because the folder was busy with another
  // (the exclusive merge held, or its entries still applied): its state task
  // runs at once when the folder can take a merge again, so the peer asks
  // again then instead of at its next state interval.
  void TurnAwayBusyMerge(const std::shared_ptr<SyncPeer>& peer);
  void TellTurnedAwayPeers();
  // The state_notify message on the peer's notify connection, which closes.
  void SendStateNotify(PeerMessageConnection* connection);
  // The messages of the peer's requests that are no merge; false for the
  // merge's own.
  bool OnPeerRequest(PeerMessageConnection* connection, BencodedDict& message);
  // The merge messages after the peer's own: admission, then the request.
  bool OnMergeMessage(PeerMessageConnection* connection, BencodedDict& message);
  // Whether the connection's owner is a peer of this folder.
  bool IsOwnPeerConnection(const PeerMessageConnection* connection) const;
  void StartMergeRequest(RunningMerge& merge, BencodedDict& message);
  // Resumes the request's task once a pass until it has finished.
  void WaitMergeRequest(const std::weak_ptr<PeerMessageConnection>& connection);
  void OnMergeRequestDone(RunningMerge& merge);
  // Ends the merges whose connections closed without telling (the tick).
  void FinishClosedMerges();
  // The merge's error becomes the peer's: a change is announced, and a
  // clock difference found or gone updates the folder's warning for it.
  void TakeMergeError(const SyncFolderMergeController& controller,
                      const std::shared_ptr<SyncPeer>& peer);
  // With both trees equal, the peer's bits received by the merge become its
  // full availability. False when the synchronisation did not complete.
  bool ReadMergedAvailability(const SyncFolderMergeController& controller, SyncPeer& peer);
  // The asking side arms the peer's state task when the merge left work.
  void ScheduleStateSyncAfterMerge(const SyncFolderMergeController& controller, SyncPeer& peer,
                                   bool notCompleted);

  // Merges of the folder's peers, by connection.
  std::unique_ptr<ConcurrentMergeController> mergeController_;
  std::map<const PeerMessageConnection*, RunningMerge> merges_;

  // 3. Detectors still reading the first bytes of accepted connections.
  std::set<std::shared_ptr<TransferTypeDetector>> detectors_;
  std::mutex detectorsMutex_;
  // 5. The transfer's copy of the creator's run context.
  std::shared_ptr<RunContext> runContext_;
  // 6. Not owned.
  SyncManager* manager_ = nullptr;
  TorrentController* torrentController_ = nullptr;
  // 13. The restore of files from the folder's archive.
  ArchiveTorrentsQueue archiveTorrentsQueue_{this};
  // 11. The size counters ("size"): absent until loaded or created.
  std::shared_ptr<TransferSize> transferSize_;
  // 12. The cluster transfer ("cluster_info").
  std::shared_ptr<Scaleout::ClusterTransferT<BaseTransfer>> clusterTransfer_;
  // The transfer is in a cluster: the network thread takes cluster transfer
  // links only then.
  std::atomic<bool> inCluster_{false};
  // 14, 16. "UpdatePeersStat" and "ResetFileError".
  using StatsTask = ScheduledBaseCoTask<CoTask::BaseTask<std::suspend_always>>;
  std::unique_ptr<StatsTask> statsTask_;
  // Bytes of the files put in place since the statistics pass last began:
  // once they cover what that pass found left, the pass runs again at once.
  uint64_t placedSincePass_ = 0;
  // A pass skipped because the tree changed while it walked is run again
  // once the tree settles, a few times in a row at most: a tree that never
  // settles is counted at the pass's interval.
  bool recountAfterTreeHash_ = false;
  int recountsInARow_ = 0;
  std::shared_ptr<ScheduledTask> resetFileErrorTask_;
  // 15. Failed downloads: the entry (dead ones are dropped) and the
  // monotonic second of its first failure.
  std::map<FileEntryWeakPtr, int64_t> failedDownloads_;
  // The failures in a row of each entry's downloads, kept across the
  // resets and forgotten once it downloads or takes another version: each
  // doubles the wait before the next try, up to kMaxFailureDoublings.
  std::map<FileEntryWeakPtr, int32_t> downloadFailures_;
  static constexpr int32_t kMaxFailureDoublings = 3;
  // Of failedDownloads_, those that failed writing to this agent's own disk
  // (EIO, a read-only remount, a quota): the storage, not the source, was at
  // fault, so they are tried again after kWriteRetrySeconds, doubling with
  // each failure in a row up to reset_file_error_interval, and the folder is
  // not idle until they are written (or no longer wanted).
  std::set<FileEntryWeakPtr> writeFailures_;
  static constexpr int64_t kWriteRetrySeconds = 5;
  // Whether a file waits after a failed write (dead entries count none).
  bool HasWriteFailures() const;
  // 17. Peers, by descending priority, and 18. their aliases.
  std::vector<std::shared_ptr<SyncPeer>> peers_;
  std::map<PeerID, PeerID> peerAliases_;
  // 19. An entry of priority_peers names this agent; the others.
  bool selfReference_ = false;
  std::vector<PeerOrClusterID> referencePeers_;
  // 20, 21. The shared-locks servers (this agent included), and whether this
  // agent is among them.
  std::vector<PeerOrClusterID> sharedLocksServers_;
  bool ownLocksServer_ = false;
  // 22. "status_str".
  std::string statusText_;
  // 23. The status code the last peer statistics update saw (7: synced).
  int32_t lastSyncStatus_ = 7;
  // 24. "use_known_hosts" and the known hosts.
  std::unique_ptr<KnownHosts> knownHosts_;
  // 30. The last transfer error code told to the listeners.
  int64_t lastTransferError_ = 0;
  // What the folder discovery reads of the settings: it outlives the
  // discovery.
  std::unique_ptr<DiscoverySettings> discoverySettings_;
  // 32. Sibling and folder discovery.
  std::shared_ptr<SyncDiscovery> siblingDiscovery_;
  std::shared_ptr<SyncDiscovery> folderDiscovery_;
  // 33. Callbacks keep weak references; the destructor resets it first.
  std::shared_ptr<BaseTransfer*> selfToken_;
  // 35. The event-log name, and the transfer's events log (its files only
  // for a console job with a job id and a name).
  std::string eventLogName_;
  std::unique_ptr<TransferEventHandler> eventsLog_;
  // 36. Active peer limit and the core-clock second it was computed.
  int32_t activePeerLimit_ = 5;
  int64_t activePeerLimitTime_ = 0;
  uint64_t socketFailures_ = 0;
  std::function<int()> random_;
  // The network totals the bandwidth buckets count for this transfer, and
  // the totals of the last second.
  std::unique_ptr<Quota::Transfer> quotaOwner_;
  TrafficTotals lastTotals_;
  // 37. Payload and network rate meters (A: sent, B: received), and the
  // payload meter's counters the totals have taken. The speeds users read
  // are of the last second or two.
  RateMeter payloadRateMeter_{nullptr, RateMeter::Window::kRecent};
  std::pair<uint64_t, uint64_t> payloadCounted_{0, 0};
  RateMeter networkRateMeter_{nullptr, RateMeter::Window::kRecent};
  // 38. "bytes_written".
  std::atomic<int64_t> bytesWritten_{0};
  // 39. The entry that lacked disk space, with the bytes it needs, and the
  // first entry found too big, with its size.
  FileEntryWeakPtr noSpaceEntry_;
  uint64_t noSpaceBytes_ = 0;
  FileEntryWeakPtr tooBigEntry_;
  uint64_t tooBigSize_ = 0;
  // 40. Indexing now (per-second tick) and "is_disconnectable".
  bool indexing_ = false;
  bool isDisconnectable_ = false;
  // 41. "date_added".
  uint64_t dateAdded_ = 0;
  // 42. The disk I/O pool handed over by the creator.
  std::shared_ptr<DiskIO> diskIO_;
  // 43. "path_patterns".
  std::map<std::string, std::string> pathPatterns_;
  // 46. Present while this agent serves shared locks.
  std::unique_ptr<TransferLocksHost> sharedLocksServer_;
  // 47. Settings whose change waits for a core restart.
  std::map<std::string, std::unique_ptr<TransferSettings::BaseVal>> restartPendingSettings_;
  // 48. "fc" kept while the files controller is unloaded.
  std::optional<BencEntity> savedFcConfig_;
  // 49. Settings dictionary waiting to be applied; a change of some
  // settings only (no whole dictionary) when pendingIsPatch_.
  std::optional<BencEntity> pendingSettings_;
  bool pendingIsPatch_ = false;
  // 50. The share context.
  std::shared_ptr<ShareContext> shareContext_;
  // 51. The job activity monitor.
  std::shared_ptr<JobActivityMonitor> jobActivityMonitor_;
  // 52. The agent-tag conditions of this transfer ("pause_if").
  AgentTagsConditions tagConditions_;
  // 53. "initial_syncing_state".
  int32_t initialSyncingState_ = 0;
  // 54. The whole record, kept unchanged while the key's secret is unusable.
  std::optional<BencEntity> deferredRecord_;
  // 55. Greetings received during the initial indexing.
  std::map<PeerID, std::shared_ptr<PeerMessageConnection>> greetings_;
  // Peers whose state notify or merge request this agent's first indexing
  // or a storage error held back: told at once when a scan ends.
  std::set<PeerID> heldBack_;
  // Peers whose merge the folder refused while busy with another merge.
  std::set<PeerID> turnedAway_;
  // Peers whose state notify came while a synchronisation with them ran: a
  // retry after it, when it does not complete, runs at once.
  std::set<PeerID> notifiedDuringSync_;

  bool deletePending_ = false;

 private:
  PeerID RemoteChangeOwner(const SyncFileEntry& entry) const;
  // Whether a bad-signature report of path to peer is due at second; if so,
  // it is counted as sent.
  bool TakeBadSignatureReport(const PeerID& peer, const std::string& path, int64_t second);
  // When each peer and path was last reported, and the line the reports share.
  std::map<std::pair<PeerID, std::string>, int64_t> badSignatureReports_;
  // Each peer's reports since the start of its interval.
  struct BadSignatureBudget {
    int64_t since = 0;
    uint32_t sent = 0;
  };
  std::map<PeerID, BadSignatureBudget> badSignatureBudgets_;
  // The second the full table was last swept of ended intervals.
  int64_t badSignatureSweptAt_ = -1;
  LogThrottle badSignatureLine_;
  // GetPriorityPeers with before, else GetNonPriorityPeers.
  std::vector<std::shared_ptr<SyncPeer>> RankedPeers(const SyncPeer& peer, bool before) const;
  // The entry took another version (a peer's, or its file's own change
  // indexed): a failure recorded for it is forgotten at once.
  void ResetChangedEntryError(const SyncFileEntry* entry);
  // The files whose failures were forgotten, asked for from the online
  // peers again.
  void AskForForgottenDownloads(const std::vector<SyncFileEntry*>& entries);
  const Kind kind_;
  // 9. The transfer's own listener list.
  ListenerList<SyncCoreListener*> listeners_;
};
