#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/ListenerList.h"
#include "core/FolderState.h"
#include "transfer/TransferStats.h"
#include "util/ByteVector.h"
#include "util/IPrioritized.h"

class AgentTags;
class BencStreamWriter;
class BencodedDict;
class DiskIO;
class FSBridgeImplBase;
class FolderKey;
class SyncFilesController;
class SyncPeer;
class TransferSettings;
struct FolderParams;

// One transfer: a sync folder or a transfer job. The core manager owns every
// transfer by plain pointer and deletes it through this class. This base
// holds what the core manager reads of a transfer (identity, kind, job state,
// network admission, its own listener list, its statistics) and the
// operations it calls, with the least behaviour: folders and jobs override
// them.
//
// Threads: core thread, or a thread that holds the CoreLock.
class BaseTransfer : public IPrioritized {
 public:
  enum Kind : int32_t { kSyncFolder = 0, kTransferJob = 1 };
  // The job state in which a transfer job is over.
  static constexpr int32_t kJobStateExpired = 15;

  explicit BaseTransfer(Kind kind) : kind_(kind) {}
  virtual ~BaseTransfer() = default;
  BaseTransfer(const BaseTransfer&) = delete;
  BaseTransfer& operator=(const BaseTransfer&) = delete;

  virtual int32_t GetKind() const { return kind_; }
  bool IsTransferJob() const { return GetKind() == kTransferJob; }
  // True while a folder waits for its files to be deleted; never for jobs.
  virtual bool IsDeletePending() const { return deletePending_; }

  // Clears reason from the stop reasons; when none is left the transfer
  // runs again. Nothing when no reason is held.
  virtual void Start(int32_t reason, bool forced);
  // Records reason among the stop reasons.
  virtual void Stop(int32_t reason, bool forced, int32_t detail);
  // Pause and resume for a reason; they tell the transfer's listeners
  // (OnTransferPaused, OnTransferResumed) and then call done (may be empty).
  virtual void Pause(int32_t reason, std::function<void()> done);
  virtual void Unpause(int32_t reason, std::function<void()> done);
  // Removes the transfer's own state; false when a folder must delete its
  // files first (it then stays, delete-pending).
  virtual bool Remove(bool deleteFiles);
  // Stops the transfer for unloading and hands its files controller to the
  // core manager, which drops it once idle.
  virtual void Shutdown();
  // True when no busy files controller is left.
  virtual bool IsUnloaded() const { return true; }
  // Writes the transfer's record of the core state file; false when it
  // cannot. The base has no record to write.
  virtual bool Serialize(BencStreamWriter& writer) const;
  virtual void SecondsTick() {}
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
  // path always indexes first; a transfer without one never does.
  bool ShouldPrioritizeIndexing() const;

  // Initialises a new folder from its description (its path resolved first),
  // given the process-wide listener list and the disk I/O pool; problems of
  // the folder become its errors (FolderState). The base takes the folder's
  // identity: path, key and share id, storage bridge, selective flag.
  virtual void InitFromParams(FolderParams& params, ListenerList& coreListeners,
                              const std::shared_ptr<DiskIO>& diskIO);
  // Local sync mode: the folder syncs only with other folders of this agent.
  virtual void EnableLocalSync();
  // The folder's drive has run short of space (the resource monitor's
  // sampling found it): the transfer's not-enough-free-space error.
  virtual void ReportNoFreeSpace();
  // Re-checks the folder's drive for the bytes still to download, raising or
  // clearing that error.
  virtual void CheckDiskSpace();
  // Sets the name when it differs, and tells the transfer's listeners
  // (OnTransferPathChanged, reason 0).
  void SetName(const std::string& newName);
  // The console job's event metadata.
  void SetPath(const std::string& metadata) { eventMeta = metadata; }
  // The transfer's own settings level becomes the dictionary: every setting
  // it names is set from it, every other value of the level is dropped (the
  // inherited value applies again, logged). Nothing without a level.
  void ReplaceSettings(const BencodedDict& dict);
  // Sets the settings the dictionary names on the transfer's own level.
  void UpdateSettingsFromDict(const BencodedDict& dict);

  // True when the connection type is at least min_allowed_interface or the
  // network name is among allowed_ssids.
  bool IsAllowedInNetwork(int32_t connectionType, const std::string& networkName) const;

  // The transfer's own listener list; both take the CoreLock. AddListener
  // refuses a null or present listener; RemoveListener clears it.
  bool AddListener(const ListenerList::Entry& entry);
  bool RemoveListener(SyncCoreListener* listener);
  // Adds every entry of the process-wide list that the transfer's list does
  // not hold yet.
  void AddCoreListeners();
  ListenerList& GetListeners() { return listeners_; }

  bool IsPaused() const { return pauseReasons_ != 0; }
  bool IsStopped() const { return stopReasons_ != 0; }

  // The name, or one made from the folder path when there is none.
  std::string GetDisplayName() const;
  // What "%R" prints in the transfer's lines: the folder key's tag, or the
  // no-key tag.
  const ByteVector& GetLogTag() const;
  // The folder's peers; none connect before peer synchronisation exists.
  const std::vector<std::shared_ptr<SyncPeer>>& GetPeers() const { return peers_; }
  // The transfer's own settings level, else the agent's.
  const TransferSettings& SettingsLevel() const;

  // Identity.
  ByteVector shareId;
  uint64_t transferId = 0;
  uint64_t jobId = 0;
  uint64_t jobRunId = 0;
  bool localSync = false;
  std::string name;
  std::string folderPath;
  int32_t jobState = 0;
  // Network admission.
  int32_t minAllowedInterface = 0;
  std::set<std::string> allowedSsids;
  // Peer statistics, recomputed by the transfer, summed by the core.
  uint32_t priorityPeersConfigured = 0;
  uint32_t priorityPeersConnected = 0;
  uint32_t locksServersConfigured = 0;
  uint32_t locksServersReached = 0;
  TransferStats stats;
  // Saved history: whether the folder ever met a peer, and its totals.
  bool everConnected = false;
  int64_t downTransferred = 0;
  int64_t upTransferred = 0;
  int64_t filesDownloaded = 0;
  std::shared_ptr<SyncFilesController> filesController;
  const std::shared_ptr<FolderState> folderState = std::make_shared<FolderState>(this);
  // The transfer's own settings level; null reads the agent's.
  std::shared_ptr<TransferSettings> settings;
  // The folder's key (null until it has one), its storage bridge, its class
  // (FolderKind) and whether it syncs selectively.
  std::shared_ptr<FolderKey> folderKey;
  std::shared_ptr<FSBridgeImplBase> storageBridge;
  uint32_t folderKind = 0;
  bool selective = false;
  bool userDefinedPath = false;
  std::string eventMeta;
  // The name of the folder's high-availability group, for the message that
  // asks for a restart after the group changed size.
  std::string haGroupName;

 protected:
  bool deletePending_ = false;
  std::vector<std::shared_ptr<SyncPeer>> peers_;

 private:
  const Kind kind_;
  ListenerList listeners_;
  // One bit per reason number (0 to 31).
  uint32_t stopReasons_ = 0;
  uint32_t pauseReasons_ = 0;
};
