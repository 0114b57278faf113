// The master job's commit: the pre-indexing script, the wait for every
// source to be indexed and hashed, and the commit entry that lets the
// receivers start.
#include <memory>
#include <optional>
#include <string>

#include "core/ScheduledTask.h"
#include "core/SyncPeer.h"
#include "fs/FileEntryIterators.h"
#include "fs/ScanContext.h"
#include "fs/SharedScanState.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesControllerVirtual.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "transfer/MasterTransferJob.h"
#include "util/ByteVector.h"

namespace {

// Only the virtual kind keeps a commit entry.
bool MasterHasCommitEntry(SyncFilesController& controller) {
  if (!controller.IsVirtualKind()) return false;
  return static_cast<SyncFilesControllerVirtual&>(controller).GetCommitInfo().has_value();
}

// The tree hash the commit entry covers; empty without one.
ByteVector CommittedTreeHash(SyncFilesController& controller) {
  if (!controller.IsVirtualKind()) return ByteVector();
  const std::optional<SyncFilesController::CommitInfo> commit =
      static_cast<SyncFilesControllerVirtual&>(controller).GetCommitInfo();
  return commit.has_value() ? commit->treeHash : ByteVector();
}

bool MasterHasRunningScan(const SyncFilesController& controller) {
  for (const std::weak_ptr<SharedScanState>& scan : controller.liveScans) {
    const std::shared_ptr<SharedScanState> state = scan.lock();
    if (state != nullptr && state->record.GetStatus() == ScanHistoryRecord::kRunning) return true;
  }
  return false;
}

// Roles above this one are a cluster's followers.
constexpr int32_t kHighestNonFollowerRole = 4;

}  // namespace

void MasterTransferJob::Commit() {
  if (pathList_.entries.empty()) {
    LogDebug(LogCategory::kCore, "TRANSFER[%R]: paths is empty", &GetLogTag());
    return;
  }
  // A job without its files has nothing to commit, and an ended one is
  // over.
  if (!filesController || jobState >= kCompleted) return;
  if (MasterHasCommitEntry(*filesController)) {
    LogDebug(LogCategory::kCore, "TRANSFER[%R]: won't apply commit twice", &GetLogTag());
    return;
  }
  SetJobState(kExecutingPreScript);
  ExecuteCommand(MakeScriptParams(TransferJobScripts::kMaster));
}

void MasterTransferJob::OnCommandExecuted(int32_t exitCode) {
  if (exitCode == 0 && MaybeResolveReferencePeersAvailability(true)) {
    LogDebug(LogCategory::kCore, "TRANSFER[%R]: executed %s, exit_code = %d", &GetLogTag(),
             GetScriptName().c_str(), 0);
    return;
  }
  TransferJob::OnCommandExecuted(exitCode);
  if (jobState != kExecutingPreScript) return;
  SetJobState(kWorking);
  if (!filesController) return;
  PlaceSources();
  if (!placePending_ && filesController->IsFSAclSyncEnabled()) {
    const std::string& diskPath = filesController->GetDiskPath();
    for (const PathEntry& entry : pathList_.entries) {
      if (entry.path.rfind(diskPath, 0) == 0) continue;
      filesController->QueueRootAclScan(diskPath, ScanContext());
      break;
    }
  }
  LogDebug(LogCategory::kCore, "TRANSFER[%R]: queued apply_commit message", &GetLogTag());
  if (commitTask_) commitTask_->Schedule("command executed");
  // A follower fetches the leader's commit entry now, not a state interval
  // later.
  if (filesController->leaderId.has_value()) {
    const std::shared_ptr<SyncPeer>& leader = FindPeer(*filesController->leaderId);
    if (leader != nullptr && leader->stateSyncTask != nullptr) {
      leader->stateSyncTask->RunNow("follower wants commit entry");
    }
  }
}

bool MasterTransferJob::ApplyCommit() {
  if (!filesController) return true;
  SyncFilesController& controller = *filesController;
  if (!controller.initialized || controller.liveIndexingJobs.load() > 0 ||
      MasterHasRunningScan(controller) || controller.trashScanRunning || controller.IsStopped() ||
      folderState->GetLastErrorInfo().IsError() || !AreAllFilesHashed()) {
    return false;
  }
  if (GetClusterRole() > kHighestNonFollowerRole) {
    // The leader writes the commit; a follower waits until it has arrived.
    if (!MasterHasCommitEntry(controller)) return false;
    SetJobState(kSeeding);
    return true;
  }
  if (!controller.indexingStarted) return false;
  // The script's end arms the task again.
  if (jobState == kExecutingPreScript) return true;
  const ByteVector committed = CommittedTreeHash(controller);
  controller.CreateCommitEntry(expiration_, scripts_.GetCommand(TransferJobScripts::kCommand),
                               scripts_.GetCommand(TransferJobScripts::kComplete));
  // A commit of the same tree writes nothing new to tell.
  const ByteVector written = CommittedTreeHash(controller);
  if (!written.empty() && written != committed) commitToTell_ = true;
  SetJobState(kSeeding);
  TellPeersOfCommitOnceHashed();
  return true;
}

void MasterTransferJob::OnTreeHashUpdated() {
  TransferJob::OnTreeHashUpdated();
  TellPeersOfCommitOnceHashed();
}

void MasterTransferJob::TellPeersOfCommitOnceHashed() {
  if (!commitToTell_ || !filesController) return;
  // What the peers are told carries the tree hash: they hear once it covers
  // the commit entry, which the tree-hash task's end comes back here for.
  SyncFileEntryTree& tree = filesController->GetTree();
  if (tree.IsOwnHash(tree.CalcEntryTreeHash(false))) return;
  commitToTell_ = false;
  for (const std::shared_ptr<SyncPeer>& peer : peers_) {
    if (peer->stateSyncTask != nullptr) peer->stateSyncTask->RunNow("commit entry written");
  }
}

bool MasterTransferJob::AreAllFilesHashed() const {
  if (!filesController || !filesController->IsLazyIndexingEnabled() ||
      !SettingsLevel().GetBool(TransferSettings::kTransferJobForceOwnerToHashFile)) {
    return true;
  }
  for (SyncFileEntry::PostOrderIterator walk(&filesController->GetTree().GetRoot());
       walk.Current() != nullptr; walk.Next()) {
    const SyncFileEntry* entry = walk.Current();
    if (entry->HasFlag(1, SyncFileEntry::kIgnoredModified)) continue;
    if (entry->GetType() == SyncFileEntry::kTypeFile && entry->GetSize() > 0 &&
        entry->IsHashEmpty()) {
      return false;
    }
  }
  return true;
}
