// The files controller's notifications as the transfer's bookkeeping and
// core events.

#include "transfer/BaseTransfer.h"

#include <string_view>

#include "core/ConcurrentMergeController.h"
#include "core/ScheduledTask.h"
#include "core/SyncManager.h"
#include "core/SyncPeer.h"
#include "core/TransferSize.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "fs/strategy/FilesControllerStrategy.h"
#include "logging/HistoryCatalogue.h"
#include "logging/Log.h"
#include "logging/SyncLogController.h"

namespace {

// While the agent shuts down, a cloud storage's failing requests are not the
// folder's errors.
bool IgnoredDuringShutdown(const BaseTransfer& transfer) {
  const SyncManager* manager = SyncManager::Instance();
  if (manager == nullptr || !manager->IsStopping()) return false;
  if (transfer.storageBridge == nullptr || !transfer.storageBridge->IsCloud()) return false;
  LogDebug(LogCategory::kCore, "SF[%R]: FS error ignored during shutdown", &transfer.GetLogTag());
  return true;
}

}  // namespace

// ---- The files controller's hand-over

void BaseTransfer::OnFilesControllerInitialized(SyncFilesController* controller) {
  if (controller == nullptr) ASSERT_FATAL();
  // A cloud storage's slow requests are no stuck jobs.
  if (jobActivityMonitor_ != nullptr)
    jobActivityMonitor_->SetStuckDetectionEnabled(storageBridge == nullptr ||
                                                  !storageBridge->IsCloud());
  if (pendingSettings_.has_value() && pendingSettings_->IsDict()) {
    const BencEntity pending = std::move(*pendingSettings_);
    pendingSettings_.reset();
    ApplySettingsDict(pending.AsDict(), nullptr, !pendingIsPatch_);
    ProcessPauseIfSetting();
    ApplyClusterInfo(pending.AsDict(), nullptr);
  } else {
    pendingSettings_.reset();
    ProcessPauseIfSetting();
  }
  if (!IsStopped()) InitDiscovery();
  listeners_.Fire(&SyncCoreListener::OnTransferInfoChanged, this);
  listeners_.Fire(&SyncCoreListener::OnTransferStatusChanged, this);
  // The size counted while the database was read replaces the transfer's;
  // without one the strategy makes an empty set of its kind.
  if (controller->sizeCounters != nullptr) {
    transferSize_ = std::shared_ptr<TransferSize>(std::move(controller->sizeCounters));
  } else {
    std::unique_ptr<TransferSize> made;
    if (controller->strategy != nullptr) made = controller->strategy->CreateTransferSize();
    transferSize_ = made != nullptr ? std::shared_ptr<TransferSize>(std::move(made))
                                    : std::make_shared<TransferSize>();
  }
  controller->CheckUnusedFilesSpace(transferSize_->CurrentSizeOnDisk().GetSize());
  archiveTorrentsQueue_.OnFilesControllerLoaded();
}

// ---- Local changes

void BaseTransfer::OnLocalTreeChanged() {
  if (statsTask_ != nullptr) statsTask_->Schedule("OnLocalTreeChanged");
  OnJobEvent();
  listeners_.Fire(&SyncCoreListener::OnLocalTreeChanged, this);
  // The peers hear of the change through their state tasks.
  for (const std::shared_ptr<SyncPeer>& peer : peers_) {
    if (peer->stateSyncTask != nullptr) peer->stateSyncTask->Schedule("OnLocalTreeChanged");
  }
}

void BaseTransfer::OnLocalFileAdded(SyncFileEntry* entry) {
  ResetChangedEntryError(entry);
  OnLocalTreeChanged();
  if (transferSize_ != nullptr && transferSize_->AddEntry(*entry, false, true))
    FireTransferSizeChanged();
  listeners_.Fire(&SyncCoreListener::OnLocalFileAdded, *entry, this);
  RequestExtraCopies(entry);
}

void BaseTransfer::OnFileEntryChanged(SyncFileEntry* entry, uint32_t, uint32_t) {
  // The entry leaves the counters before its replacement is counted.
  const bool changed =
      transferSize_ != nullptr && transferSize_->RemoveEntry(entry, 0, false, true);
  OnLocalTreeChanged();
  if (changed) FireTransferSizeChanged();
}

void BaseTransfer::OnLocalFileUpdated(SyncFileEntry* entry) {
  ResetChangedEntryError(entry);
  const bool changed = transferSize_ != nullptr && transferSize_->AddEntry(*entry, false, true);
  OnLocalTreeChanged();
  if (changed) FireTransferSizeChanged();
  listeners_.Fire(&SyncCoreListener::OnLocalFileUpdated, *entry, this);
  RequestExtraCopies(entry);
}

void BaseTransfer::OnFileDeletedNotSynced(SyncFileEntry* entry) {
  OnLocalTreeChanged();
  listeners_.Fire(&SyncCoreListener::OnFileDeletedNotSynced, *entry, this);
}

void BaseTransfer::OnLocalFileDeleted(SyncFileEntry* entry) {
  const bool changed =
      transferSize_ != nullptr && transferSize_->RemoveEntry(entry, 0, false, false);
  OnLocalTreeChanged();
  if (changed) FireTransferSizeChanged();
  listeners_.Fire(&SyncCoreListener::OnLocalFileDeleted, *entry, this);
}

void BaseTransfer::OnFileRenamed(SyncFileEntry* entry, const std::string& oldPath) {
  OnLocalTreeChanged();
  // Listeners take the old name as an entry: a detached copy moved to the
  // old path. The files controller names it in full, the folder's root in
  // front; the copy's own path is the new one, which its name alone would
  // not change.
  SyncFileEntry old(*entry);
  std::string_view relative = oldPath;
  const std::string root = entry->GetRootFullPath();
  if (!root.empty() && relative.size() > root.size() &&
      relative.compare(0, root.size(), root) == 0 && relative[root.size()] == '/') {
    relative.remove_prefix(root.size() + 1);
  }
  old.SetRootPath(relative);
  listeners_.Fire(&SyncCoreListener::OnFileRenamed, *entry, old, this);
  RequestExtraCopies(entry);
}

void BaseTransfer::OnFileMoved(SyncFileEntry* entry) {
  OnLocalTreeChanged();
  listeners_.Fire(&SyncCoreListener::OnFileMoved, *entry, this);
}

void BaseTransfer::OnFileArchived(SyncFileEntry* entry, const ByteVector&, uint64_t, int64_t,
                                  const std::string&) {
  // A file already gone from the tree has nothing left to count or show.
  if (entry == nullptr) return;
  if (transferSize_ != nullptr) transferSize_->OnFileArchived(*entry);
  listeners_.Fire(&SyncCoreListener::OnFileArchived, *entry, this);
}

void BaseTransfer::OnTorrentConnectionChanged(BaseTorrentFile* torrent,
                                              const std::shared_ptr<SyncPeer>& peer, bool stopped,
                                              uint64_t error, const std::string& reason,
                                              bool socketFailure) {
  if (socketFailure) ++socketFailures_;
  if (peer != nullptr) {
    peer->OnTorrentConnectionChanged(torrent, stopped, static_cast<SYNC_ERROR>(error),
                                     reason.c_str());
  }
}

void BaseTransfer::OnFileProgress(SyncFileEntry* file, uint32_t previous) {
  listeners_.Fire(&SyncCoreListener::OnFileProgress, *file, this, uint64_t{previous});
  const uint64_t before =
      previous == kPiecesBeforeUnknown ? TransferSize::kNoPreviousPieces : uint64_t{previous};
  if (transferSize_ != nullptr && transferSize_->UpdatePiecesOnDisk(*file, before))
    FireTransferSizeChanged();
  OnLocalTreeChanged();
}

void BaseTransfer::OnEntryToAnnounce(SyncFileEntry*) {
  // Connected peers would hear of the wanted entry (none on this build).
  OnLocalTreeChanged();
}

void BaseTransfer::OnFileAdded(SyncFileEntry* entry) {
  listeners_.Fire(&SyncCoreListener::OnFileAdded, this, entry->GetRelativePath(),
                  entry->GetHashVector(), entry->GetSize());
}

void BaseTransfer::OnFileRemoved(SyncFileEntry* entry) {
  listeners_.Fire(&SyncCoreListener::OnFileRemoved, this, entry->GetHashVector());
}

void BaseTransfer::OnFileConflict(SyncFileEntry* entry) {
  folderState->AddConflictWarning(entry);
  listeners_.Fire(&SyncCoreListener::OnFileConflict, *entry, this);
}

void BaseTransfer::OnLocalEditLost(const std::string& relativePath, const std::string& archivedPath,
                                   const std::string& peerName, const std::string& deletedWhy) {
  if (archivedPath.empty()) {
    LogMessage(LogCategory::kCore,
               "SF[%R]: \"%s\" was edited here and on \"%s\"; the later edit from \"%s\" was "
               "kept and the version from here deleted: %s",
               &GetLogTag(), relativePath.c_str(), peerName.c_str(), peerName.c_str(),
               deletedWhy.c_str());
  } else {
    LogMessage(LogCategory::kCore,
               "SF[%R]: \"%s\" was edited here and on \"%s\"; the later edit from \"%s\" was "
               "kept and the version from here moved to \"%s\"",
               &GetLogTag(), relativePath.c_str(), peerName.c_str(), peerName.c_str(),
               archivedPath.c_str());
  }
  folderState->AddLostEditWarning(PathVector::FromString(relativePath, '/'), archivedPath,
                                  deletedWhy);
  SyncManager* manager = SyncManager::Instance();
  SyncLogController* history = manager != nullptr ? manager->GetSyncLogController() : nullptr;
  if (history == nullptr) return;
  HistoryTransfer transfer;
  transfer.id = static_cast<int64_t>(transferId);
  transfer.kind = IsTransferJob() ? 1 : 0;
  transfer.name = GetName();
  transfer.dateAdded = static_cast<int64_t>(GetDateAdded());
  history->OnLocalEditLost(transfer, relativePath, archivedPath, peerName, deletedWhy);
}

void BaseTransfer::OnConflictingPath(SyncFileEntry* entry, const std::string& path) {
  folderState->AddConflictFileNameWarning(entry, path);
}

void BaseTransfer::OnEntryReplaced(const SyncFileEntry* oldEntry, SyncFileEntry* newEntry) {
  // Either form may be the tree's entry, the other a detached copy.
  ResetChangedEntryError(oldEntry);
  ResetChangedEntryError(newEntry);
  const bool changed = transferSize_ != nullptr && newEntry != nullptr &&
                       transferSize_->ReplaceEntry(oldEntry, *newEntry, true);
  OnLocalTreeChanged();
  if (changed) FireTransferSizeChanged();
}

// The peer that made the entry's change, as the files controller's share
// names it; the empty id when it names none.
PeerID BaseTransfer::RemoteChangeOwner(const SyncFileEntry& entry) const {
  const PeerID* owner =
      filesController != nullptr ? entry.GetOwnerPeerID(filesController->GetShare()) : nullptr;
  return owner != nullptr ? *owner : PeerID();
}

void BaseTransfer::OnRemoteFileAdded(SyncFileEntry* entry) {
  OnLocalTreeChanged();
  // A peer's ignored entry, or one that records a deletion, adds nothing.
  if (!entry->IsCreated(true) || entry->IsIgnored()) return;
  // Counted as it is learnt of, so that a run's totals hold what it is still
  // to receive while the tree keeps changing under the statistics pass.
  if (transferSize_ != nullptr && transferSize_->AddEntry(*entry, false, true))
    FireTransferSizeChanged();
  listeners_.Fire(&SyncCoreListener::OnRemoteFileAdded, *entry, this, RemoteChangeOwner(*entry));
}

void BaseTransfer::OnRemoteFileDeleted(SyncFileEntry* entry) {
  OnLocalTreeChanged();
  listeners_.Fire(&SyncCoreListener::OnRemoteFileDeleted, *entry, this, RemoteChangeOwner(*entry));
}

void BaseTransfer::OnRootAclApplied() {
  OnLocalTreeChanged();
}

void BaseTransfer::OnTreeHashUpdated() {
  OnLocalTreeChanged();
  if (recountAfterTreeHash_ && statsTask_ != nullptr) {
    recountAfterTreeHash_ = false;
    statsTask_->ForceRun("Tree hash taken after a skipped pass");
  }
}

void BaseTransfer::AddDiskTraffic(uint64_t bytes, uint32_t files) {
  AddIndexed(static_cast<int64_t>(bytes), files);
}

// ---- Scans

void BaseTransfer::OnScanStarted(const ScanHistoryRecord&, bool initialPeriodic) {
  listeners_.Fire(&SyncCoreListener::OnTransferScanStarted, this, initialPeriodic ? 1 : 0);
}

void BaseTransfer::OnPeriodicScanFinished(const ScanHistoryRecord& scan, bool) {
  if (transferSize_ != nullptr && filesController != nullptr)
    transferSize_->OnScanFinished(nullptr, filesController->trashFolder.get());
  // What the scan found of the files just received is counted now: the
  // counters it touched would show a finished sync as under way until the
  // pass's next interval.
  if (statsTask_ != nullptr) statsTask_->ForceRun("Periodic scan finished");
  listeners_.Fire(&SyncCoreListener::OnTransferPeriodicScanCompleted, this, scan.hot);
  // After a hot scan the peers hear at once; so does a peer greeted, told
  // nothing or refused a merge while this agent indexed or its storage
  // failed, which would otherwise wait a whole interval after the scan.
  std::set<PeerID> held;
  held.swap(heldBack_);
  for (const std::shared_ptr<SyncPeer>& peer : peers_) {
    if (peer->stateSyncTask == nullptr) continue;
    if (scan.hot || greetings_.count(peer->GetPeerID()) != 0 ||
        held.count(peer->GetPeerID()) != 0) {
      peer->stateSyncTask->RunNow("OnPeriodicScanFinished");
    } else {
      peer->stateSyncTask->Schedule("OnPeriodicScanFinished");
    }
  }
}

void BaseTransfer::OnExclusiveMergeFinished() {
  listeners_.Fire(&SyncCoreListener::OnExclusiveMergeFinished, this);
  if (mergeController_ != nullptr && mergeController_->HasExclusive()) return;
  TellTurnedAwayPeers();
  // The merged entries are applied: downloads the busy files controller held
  // back start now rather than at the queue's next tick.
  LogDebug(LogCategory::kCore, "SF[%R]: finished exclusive merge, notifying peers", &GetLogTag());
  for (const std::shared_ptr<SyncPeer>& peer : peers_) {
    if (peer->IsOnline()) peer->ProcessDownloadQueue();
  }
}

// ---- Errors and selection

bool BaseTransfer::OnFileError(SyncFileEntry* entry, uint32_t errorKind) {
  if (IgnoredDuringShutdown(*this)) return false;
  folderState->UpdateFileWarnings(entry);
  listeners_.Fire(&SyncCoreListener::OnFileError, this, *entry, static_cast<int>(errorKind));
  return true;
}

bool BaseTransfer::OnPathError(SyncFileEntry* entry, uint32_t errorKind) {
  if (IgnoredDuringShutdown(*this)) return false;
  folderState->UpdateFileWarnings(entry);
  listeners_.Fire(&SyncCoreListener::OnPathError, this, *entry, static_cast<int>(errorKind));
  return true;
}

void BaseTransfer::OnFileInvalidated(SyncFileEntry* entry, InvalidatedKind kind) {
  if (initialSyncingState_ != 0) return;
  folderState->UpdateInvalidatedFiles(entry, kind);
  // A flag cleared is no local change to record.
  if (entry->IsInvalidated()) {
    listeners_.Fire(&SyncCoreListener::OnFileInvalidated, this, *entry, kind);
  }
}

void BaseTransfer::OnSizeChanged(SyncFileEntry* entry, bool) {
  if (transferSize_ != nullptr && transferSize_->OnSelectionChanged(entry))
    FireTransferSizeChanged();
}

void BaseTransfer::OnSizeCountersChanged(SyncFileEntry* entry, bool, bool, bool, uint64_t) {
  if (transferSize_ != nullptr && transferSize_->OnIgnoredChanged(entry)) FireTransferSizeChanged();
}
