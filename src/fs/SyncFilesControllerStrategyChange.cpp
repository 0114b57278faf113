// Changes of what the folder's strategy depends on: its key's write access,
// its cluster and cluster role, its root folder and its overwrite mode. Each
// becomes a message on the entry-job queue whose handler runs alone, after
// the jobs written for the old strategy have ended or been dropped.

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/SyncMessageThread.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FilesControllerListener.h"
#include "fs/ScanHistoryRecord.h"
#include "fs/ShareContext.h"
#include "fs/SharedScanState.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncMutexFile.h"
#include "fs/SyncTrashFolder.h"
#include "fs/jobs/ChangeStrategyMessage.h"
#include "fs/jobs/ScheduledJob.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/linux/FolderRoots.h"

namespace {

constexpr int32_t kStrategyChangeActivity = 15;
constexpr uint8_t kGatewayClusterKind = 2;

// The key, cluster, role and root messages own their arguments, because Process runs later from
// the queue, when the caller's variables may be gone. Process decides nothing itself: it passes
// them to the controller's Handle method.
class ChangeKeyMessage : public ChangeStrategyMessage {
 public:
  ChangeKeyMessage(SyncFilesController& controller, std::shared_ptr<FolderKey> key)
      : ChangeStrategyMessage(controller), key_(std::move(key)) {}
  const char* GetName() const override { return "ChangeKeyMessage"; }
  void Process(SyncFilesController& controller) override { controller.HandleKeyChange(key_); }

 private:
  std::shared_ptr<FolderKey> key_;
};

class ChangeClusterMessage : public ClusterChangeMessage {
 public:
  ChangeClusterMessage(SyncFilesController& controller, bool leave, BencEntity clusterInfo)
      : ClusterChangeMessage(controller), leave_(leave), clusterInfo_(std::move(clusterInfo)) {}
  const char* GetName() const override { return "ChangeClusterMessage"; }
  void Process(SyncFilesController& controller) override {
    controller.HandleClusterChange(leave_, clusterInfo_);
  }

 private:
  bool leave_;
  BencEntity clusterInfo_;
};

class ChangeClusterRoleMessage : public ClusterChangeMessage {
 public:
  ChangeClusterRoleMessage(SyncFilesController& controller, int32_t role,
                           std::optional<PeerID> previousLeader, std::optional<PeerID> newLeader)
      : ClusterChangeMessage(controller),
        role_(role),
        previousLeader_(std::move(previousLeader)),
        newLeader_(std::move(newLeader)) {}
  const char* GetName() const override { return "ChangeClusterRoleMessage"; }
  void Process(SyncFilesController& controller) override {
    controller.HandleClusterRoleChange(role_, previousLeader_, newLeader_);
  }

 private:
  int32_t role_;
  std::optional<PeerID> previousLeader_;
  std::optional<PeerID> newLeader_;
};

class ChangeRootFolderMessage : public ChangeStrategyMessage {
 public:
  ChangeRootFolderMessage(SyncFilesController& controller, std::string path)
      : ChangeStrategyMessage(controller), path_(std::move(path)) {}
  const char* GetName() const override { return "ChangeRootFolderMessage"; }
  void Process(SyncFilesController& controller) override {
    controller.HandleRootFolderChange(path_);
  }

 private:
  std::string path_;
};

// The mode is set on the strategy already installed, so unlike the messages above this one builds
// no new strategy. One existed when the message was queued; Process asks again because it runs
// later.
class ChangeOverwriteModeMessage : public UniqueBaseEntryMessage {
 public:
  ChangeOverwriteModeMessage(SyncFilesController& controller, int32_t mode)
      : UniqueBaseEntryMessage(controller), mode_(mode) {}
  const char* GetName() const override { return "ChangeOverwriteModeMessage"; }
  void Process(SyncFilesController& controller) override {
    if (controller.strategy != nullptr) controller.strategy->SetOverwriteMode(mode_);
  }

 private:
  int32_t mode_;
};

// A key without a secret counts as read-only. The controller's methods write ::HasWriteAccess for
// this test of a given key, since the bare name there finds the controller's own member.
bool HasWriteAccess(const FolderKey& key) {
  return key.GetSecret() != nullptr && key.GetSecret()->HasWriteAccess();
}

}  // namespace

// Builds a strategy from the controller's present state, so callers must store the new key, role
// or cluster first. Called earlier, it would be made for the old values and nothing here would
// correct it.
void SyncFilesController::RebuildStrategy() {
  const bool placeholders = Settings().GetBool(TransferSettings::kSystemNativePlaceholders);
  FilesControllerStrategy::Ptr made =
      FilesControllerStrategy::Create(*this, jobParams, placeholders);
  bool needsRescan = false;
  // The previous strategy stays installed during the call: activation reads
  // its answers through the controller.
  made->OnActivated(strategy, needsRescan);
  InstallStrategy(std::move(made));
  // Whether streams may be synced depends on the strategy (IsStreamSyncEnabled asks it), so what
  // was noted as read under the old one no longer counts.
  ForgetStreamsRead();
  if (strategy->IsReadOnly() && uncheckInvalidatedFilesTask != nullptr &&
      uncheckInvalidatedFilesTask->Cancel()) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: abort unckecking invalidated files due to strategy change", &share_->logTag);
  }
  listener_->OnEntryToAnnounce(nullptr);
  if (needsRescan) ForceNextPeriodicScan("Job permissions change");
}

// ---- Key

void SyncFilesController::OnFolderKeyChanged(const std::shared_ptr<FolderKey>& key) {
  const std::shared_ptr<FolderKey>& current = GetFolderKey();
  // A key of another share is the caller's mistake.
  if (current == nullptr || !current->SameShare(key)) ASSERT_FATAL();
  // Only a change of write access matters here. HandleKeyChange repeats the test: two calls that
  // both bring a writable key to a read-only folder can each queue a message before the first
  // runs, and the second then finds nothing to do.
  if (::HasWriteAccess(*key) == HasWriteAccess()) return;
  QueueJob(kStrategyChangeActivity, std::make_unique<ChangeKeyMessage>(*this, key),
           QueueJobParams());
}

void SyncFilesController::HandleKeyChange(const std::shared_ptr<FolderKey>& key) {
  const bool writable = ::HasWriteAccess(*key);
  if (writable == HasWriteAccess()) return;
  LogDebug(LogCategory::kFiles, "FC[%R]: Switch RW/RO to %d", &key->GetLogTag(), writable ? 1 : 0);
  // The old jobs are aborted while the old key is still in place, and RebuildStrategy comes last
  // because it must see the new one.
  AbortForPermissionsChange();
  share_->key = key;
  // The next periodic scan walks the whole folder.
  restartPending = true;
  RebuildStrategy();
}

// ---- Cluster

namespace {

void SetRole(SyncFilesController& controller, int32_t role) {
  controller.GetShare().clusterRole = static_cast<uint8_t>(role);
}

}  // namespace

void SyncFilesController::QueueClusterChange(bool leave, BencEntity clusterInfo) {
  QueueJob(kStrategyChangeActivity,
           std::make_unique<ChangeClusterMessage>(*this, leave, std::move(clusterInfo)),
           QueueJobParams());
}

void SyncFilesController::HandleClusterChange(bool leave, const BencEntity& clusterInfo) {
  const int32_t oldRole = share_->clusterRole;
  AbortForPermissionsChange();
  if (leave) {
    SetRole(*this, SyncFilesController::kNoClusterRole);
    share_->clusterId.clear();
    leaderId.reset();
  }
  // A leader gives up its role before the cluster changes. The role is set before
  // OnClusterRoleChanged, which asserts it for a former leader. A leader joining another cluster
  // becomes a follower here, gets a rebuild, and the listener hears OnBecameFollower;
  // UpdateCluster then settles the final role.
  if (oldRole != SyncFilesController::kNoClusterRole &&
      oldRole != SyncFilesController::kClusterFollowerRole) {
    const int32_t current = share_->clusterRole;
    SetRole(*this, SyncFilesController::kClusterFollowerRole);
    leaderId.reset();
    if (current != SyncFilesController::kClusterFollowerRole) RebuildStrategy();
    OnClusterRoleChanged(current, SyncFilesController::kClusterFollowerRole, std::nullopt,
                         std::nullopt);
  }
  // Read before UpdateCluster replaces the object. No cluster counts as kind 0, so going from none
  // to kind 1 rebuilds, as does 1 to 1, while a change to or from kind 2 does not.
  const uint8_t kindBefore = cluster != nullptr ? cluster->type : 0;
  UpdateCluster(oldRole, clusterInfo);
  const uint8_t kindAfter = cluster != nullptr ? cluster->type : 0;
  // Membership of a gateway cluster leaves the strategy as it is.
  if (kindBefore != kGatewayClusterKind && kindAfter != kGatewayClusterKind) RebuildStrategy();
}

void SyncFilesController::UpdateCluster(int32_t /*oldRole*/, const BencEntity& clusterInfo) {
  cluster = clusterFactory ? clusterFactory(clusterInfo) : nullptr;
  mutexValue = listener_->GetJobId();
  // The lock is taken again under the new cluster's value.
  const bool releasedMutex = mutexFile != nullptr;
  mutexFile.reset();
  // A cluster object without an id is treated as no membership: the role and the stored id are
  // cleared. Kind 1 enters as follower; other kinds keep the role that was set before.
  if (cluster != nullptr && cluster->id.has_value()) {
    if (cluster->type == 1) SetRole(*this, SyncFilesController::kClusterFollowerRole);
    share_->clusterId = *cluster->id;
  } else {
    SetRole(*this, SyncFilesController::kNoClusterRole);
    share_->clusterId.clear();
  }
  share_->clusterType = cluster != nullptr ? cluster->type : 0;
  leaderId.reset();
  if (!releasedMutex) return;
  std::weak_ptr<SyncFilesController> weak = weak_from_this();
  // Posted with a weak pointer, because the controller may be stopped or destroyed before the
  // function runs. It reads mutexValue at that moment, so after two quick cluster changes the lock
  // is taken with the later value. Nothing is posted when there was no mutex file to release.
  PostFunctionToMessageThread([weak] {
    const std::shared_ptr<SyncFilesController> self = weak.lock();
    if (self != nullptr && !self->IsStopped()) self->InitMutexFile(self->mutexValue);
  });
}

// ---- Role

void SyncFilesController::QueueClusterRoleChange(bool leader, std::optional<PeerID> previousLeader,
                                                 std::optional<PeerID> newLeader) {
  QueueJob(
      kStrategyChangeActivity,
      std::make_unique<ChangeClusterRoleMessage>(*this,
                                                 leader ? SyncFilesController::kClusterLeaderRole
                                                        : SyncFilesController::kClusterFollowerRole,
                                                 std::move(previousLeader), std::move(newLeader)),
      QueueJobParams());
}

void SyncFilesController::HandleClusterRoleChange(int32_t role,
                                                  const std::optional<PeerID>& previousLeader,
                                                  const std::optional<PeerID>& newLeader) {
  int32_t oldRole = share_->clusterRole;
  // Same role and same leader: a repeated message ends here. A follower whose leader changes from
  // A to B passes this test, yet keeps its jobs and strategy, and only OnClusterRoleChanged runs.
  if (role == oldRole && newLeader == leaderId) return;
  if (role != oldRole) AbortForPermissionsChange();
  // Example: a leader told to follow B. This block sets the follower role, clears the leader,
  // rebuilds and reports the end of leadership without a new leader, as OnClusterRoleChanged
  // asserts. With oldRole now follower, the second rebuild below is skipped and the second report
  // stops downloads until the leader is ready.
  if (oldRole == SyncFilesController::kClusterLeaderRole && newLeader.has_value()) {
    // Another agent leads: this one steps down first.
    SetRole(*this, role);
    leaderId.reset();
    if (role != SyncFilesController::kClusterLeaderRole) RebuildStrategy();
    OnClusterRoleChanged(SyncFilesController::kClusterLeaderRole, role, std::nullopt, std::nullopt);
    oldRole = role;
  }
  SetRole(*this, role);
  leaderId = newLeader;
  if (oldRole != role) RebuildStrategy();
  OnClusterRoleChanged(oldRole, role, previousLeader, newLeader);
}

void SyncFilesController::OnClusterRoleChanged(int32_t oldRole, int32_t newRole,
                                               const std::optional<PeerID>& /*previousLeader*/,
                                               const std::optional<PeerID>& newLeader) {
  if (oldRole == SyncFilesController::kClusterLeaderRole) {
    if (share_->clusterRole < SyncFilesController::kClusterFollowerRole || newLeader.has_value())
      ASSERT_FATAL();
    listener_->OnBecameFollower();
    return;
  }
  if (newRole == SyncFilesController::kClusterLeaderRole) {
    const std::shared_ptr<FolderKey>& key = GetFolderKey();
    // The lead can only be taken in this agent's own name: the new leader must be given, and must
    // be the peer id of the folder's key.
    if (!newLeader.has_value() || key == nullptr || *newLeader != key->GetPeerIDOrEmpty()) {
      ASSERT_FATAL();
    }
    listener_->OnBecameLeader();
    if (checkMutexTask != nullptr) checkMutexTask->GetTask().RunNow("taking the lead");
    KickScheduledTask("taking the lead", true);
    return;
  }
  listener_->StopDownloadsUntilLeaderReady();
}

// ---- Root folder

bool SyncFilesController::ChangeRootFolder(const std::string& path) {
  // The strategy is asked before queueing, so a refused path changes nothing. True means the
  // change is queued, not that the root has moved.
  if (strategy != nullptr && !strategy->AllowsRootPathChange(path)) return false;
  QueueJob(kStrategyChangeActivity, std::make_unique<ChangeRootFolderMessage>(*this, path),
           QueueJobParams());
  return true;
}

bool SyncFilesController::CanChangeRootFolder() const {
  if (share_->bridge != nullptr && share_->bridge->IsCloud()) return false;
  return strategy == nullptr || strategy->AllowsRootPathChange(rootPath_);
}

void SyncFilesController::HandleRootFolderChange(const std::string& path) {
  const std::string oldRoot = rootPath_;
  StopFolderNotifyIfStarted();
  // Set before the steps below, which work from rootPath_. The folder watch is stopped before this
  // and started again near the end, so it does not run across the move.
  SetRootPath(path);
  // The new root as the relocation checked it: its hold opened the path by
  // name, which a link swapped in above it since would lead elsewhere.
  if (!rootPath_.empty() && rootPath_[0] == '/' &&
      dynamic_cast<const FSBridgeImpl*>(share_->bridge.get()) != nullptr &&
      FolderRoots::TakeCheckedRoot(rootPath_, false) != 0) {
    const int error = errno;
    LogMessage(LogCategory::kFiles,
               "FC[%R]: the folder \"%s\" is not reached as it was checked (%d)", &share_->logTag,
               rootPath_.c_str(), error);
  }
  // The present preferences folder name is handed over in a dictionary, so the folder keeps its
  // name under the new root. InitPrefsFolder comes before the trash folder is given
  // GetPrefsFolderPath(), which must by then belong to the new root.
  BencEntity prefs(BENC_DICT);
  BencEntity name(BENC_STR);
  name.SetString(prefsFolderName.data(), prefsFolderName.size());
  prefs.Insert("prefs_folder_name", std::move(name));
  InitPrefsFolder(prefs);
  InitMutexFile(mutexValue);
  ApplyStreamWhiteList();
  UpdateRootInfo(GetDiskPath());
  if (strategy != nullptr) strategy->OnRootPathChanged(oldRoot);
  if (trashFolder != nullptr) {
    trashFolder->SetRootPath(GetPrefsFolderPath(), settings, share_);
  }
  tree_->GetRoot().SetName(rootPath_);
  InitIgnoreListDefaults(Settings().GetBool(TransferSettings::kCreateIgnorelist));
  StartFolderNotifyIfAllowed();
  RequestRescan(false, "Job path change");
}

// ---- Overwrite mode and invalidated files

void SyncFilesController::QueueOverwriteModeChange(int32_t value) {
  if (tree_ == nullptr || strategy == nullptr) return;
  QueueJob(kStrategyChangeActivity, std::make_unique<ChangeOverwriteModeMessage>(*this, value),
           QueueJobParams());
}

bool SyncFilesController::FixInvalidatedFiles(const PathVector& path) {
  SyncFileEntry* entry = path.IsEmpty() ? &tree_->GetRoot() : FindEntryByPathVector(path);
  if (entry == nullptr || strategy == nullptr) return false;
  // The local copy holds the strategy for the length of the call, even if the controller installs
  // another meanwhile. An empty path stands for the whole tree.
  const FilesControllerStrategy::Ptr current = strategy;
  return current->RecreateInvalidatedEntries(entry) != 0;
}
