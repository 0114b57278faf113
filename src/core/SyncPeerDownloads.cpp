#include <memory>
#include <utility>

#include "core/FilesAvailability.h"
#include "core/PartialFilesAvailability.h"
#include "core/RepeatedTask.h"
#include "core/ScheduledTask.h"
#include "core/ScheduledTaskCallback.h"
#include "core/SyncPeer.h"
#include "core/TransferSettings.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"
#include "transfer/BaseTransfer.h"

namespace {

// The scan that fills the download queue comes with the queue itself; until
// then a run finds nothing.
QM_COROUTINE CoTask::BaseTask<std::suspend_always> SyncPeerFindNoFiles() { co_return; }

}  // namespace

void SyncPeer::StartDownloadTasks() {
  if (downloadTask_ != nullptr || transfer_ == nullptr) return;
  const std::shared_ptr<SyncFilesController>& controller = transfer_->filesController;
  if (controller != nullptr &&
      controller->GetShare().clusterRole == SyncFilesController::kClusterFollowerRole) {
    return;
  }
  LogDebug(LogCategory::kNetwork, "%sstarting download tasks", LogPrefix().c_str());
  downloadTask_ = std::make_shared<ScheduledTask>(
      1, std::make_unique<ScheduledTaskCallback<SyncPeer, &SyncPeer::ProcessDownloadQueue>>(this),
      "SyncPeer::ProcessDownloadQueue");
  findToDownloadTask_ = std::make_unique<ScanTask>(
      [this] { return TreeScanInterval(); },
      [](CoUtil::Scheduler&) { return SyncPeerFindNoFiles(); }, "SyncPeer::FindFilesToDownload");
  std::shared_ptr<TransferSettings> peerSettings = settings_;
  expireFailedTask_ = std::make_shared<ScheduledTask>(
      [peerSettings] { return peerSettings->GetInt(TransferSettings::kResetFileErrorInterval); },
      std::make_unique<ScheduledTaskCallback<SyncPeer, &SyncPeer::ExpireFailedDownloads>>(this),
      "SyncPeer::ExpireFailedDownloads");
  findToDownloadTask_->Schedule("StartDownloadTasks");
  // Partial mode: the peer keeps a partial availability, made by the
  // folder's merge_full_availability setting (CreateAvailability).
  if (partialAvailability_ == nullptr) return;

  findToNotifyTask_ = std::make_unique<ScanTask>(
      [this] { return TreeScanInterval(); },
      [this](CoUtil::Scheduler& scheduler) { return FindFilesToNotify(scheduler); },
      "SyncPeer::FindFilesToNotify");
  mergeTask_ = std::make_shared<ScheduledTask>(
      1,
      std::make_unique<ScheduledTaskCallback<SyncPeer, &SyncPeer::SendAvailabilityMergeRequest>>(
          this),
      "MergeAvailability");
  expireExtendedTask_ = std::make_shared<RepeatedTask<void()>>(
      [this] { ExpireExtendedAvailability(); },
      SettingsLevelOfTransfer().GetInt(TransferSettings::kPartialAvailabilityTimeoutExtended));
  expireAvailabilityTask_ = std::make_shared<ScheduledTask>(
      [this] {
        return SettingsLevelOfTransfer().GetInt(TransferSettings::kPartialAvailabilityTimeout);
      },
      std::make_unique<ScheduledTaskCallback<SyncPeer, &SyncPeer::ExpireAvailability>>(this),
      "SyncPeer::ExpireAvailability");
  findToNotifyTask_->Schedule("StartDownloadTasks");
  if (priorityServer_) {
    findToResolveTask_ = std::make_unique<ScanTask>(
        [this] { return TreeScanInterval(); },
        [this](CoUtil::Scheduler& scheduler) { return FindFilesToResolve(scheduler); },
        "SyncPeer::FindFilesToResolve");
  }
}

void SyncPeer::StopDownloadTasks() {
  if (downloadTask_ == nullptr) return;
  LogDebug(LogCategory::kNetwork, "%sstopping download tasks", LogPrefix().c_str());
  downloadTask_.reset();
  findToDownloadTask_.reset();
  findToNotifyTask_.reset();
  findToResolveTask_.reset();
  mergeTask_.reset();
  expireAvailabilityTask_.reset();
  expireExtendedTask_.reset();
  expireFailedTask_.reset();
  if (partialAvailability_ != nullptr) partialAvailability_->AbortRequest();
  if (availabilityRequest_ != nullptr) {
    // Its close report may send a request at once for what is still
    // queued; the queues are emptied below, after it.
    const std::shared_ptr<PeerMessageConnection> request = availabilityRequest_;
    request->Close();
    availabilityRequest_.reset();
  }
  notifyPending_ = false;
  resolvePending_ = false;
  notifyQueue_.clear();
  resolveQueue_.clear();
  downloadQueue_.clear();
  downloading_.clear();
}

void SyncPeer::Deactivate() {
  StopDownloadTasks();
  availability_.reset();
  partialAvailability_ = nullptr;
}

void SyncPeer::OnFileWantsDownload(SyncFileEntry*, bool) {}

bool SyncPeer::ProcessDownloadQueue() { return true; }

bool SyncPeer::IsDownloading(SyncFileEntry* entry) const {
  return downloading_.count(FileEntryWeakPtr(entry)) != 0;
}

void SyncPeer::AddDownloading(SyncFileEntry* entry, std::shared_ptr<BaseTorrentFile> torrent) {
  downloading_.emplace(FileEntryWeakPtr(entry), std::move(torrent));
}

bool SyncPeer::HasPiecesOf(SyncFileEntry* entry) {
  ASSERT_OR_REPORT(!entry->ExistsOnDisk(false));
  return availability_ != nullptr && availability_->CountDownloadablePieces(*entry, true, false) != 0;
}

bool SyncPeer::ExpireFailedDownloads() { return true; }

const TransferSettings& SyncPeer::SettingsLevelOfTransfer() const {
  return transfer_ != nullptr ? transfer_->SettingsLevel() : *settings_;
}
