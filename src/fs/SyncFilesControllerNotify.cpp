// Folder notification of the files controller: its registration with the
// folder scanner of its bridge type, and the road of the events it reports
// about itself through that scanner.

#include <memory>
#include <string>
#include <utility>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/RunContext.h"
#include "core/TransferSettings.h"
#include "fs/FCJobBuilder.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FSProbes.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncFolderScanner.h"
#include "fs/SyncFolderScannerHolder.h"
#include "fs/jobs/BaseEntryMessage.h"
#include "fs/jobs/EnableDisableFSNotificationsJob.h"
#include "logging/Log.h"

void SyncFilesController::NotifyFileChanged(const std::string& path, bool changed) {
  if (!fsNotifications) return;
  SyncFolderScanner* scanner = notifyRegistered_ ? GetFolderScanner() : nullptr;
  // Unregistered, nothing debounces the event: it is due at once.
  if (scanner == nullptr) {
    HandleFolderEvent(path, changed, false);
    return;
  }
  scanner->PostEvent(path, changed);
}

void SyncFilesController::RepostFailedEntry(const std::string& path) {
  // A folder scanner debounces what it is given, a failed path as any
  // event: a file still being written is taken again once it settles, not
  // minutes later. Nothing debounces a folder without one (a cloud folder),
  // whose failed paths wait their back-off.
  if (notifyRegistered_ && GetFolderScanner() != nullptr) {
    NotifyFileChanged(path, false);
    return;
  }
  LogEntryRetry(path, entryRetries_.Fail(path, CachedMonotonicSeconds()));
}

bool SyncFilesController::RetryVanishedEntryNow(const std::string& path) {
  const int64_t delay = entryRetries_.FailFirstAtOnce(path, CachedMonotonicSeconds());
  if (delay < 0) return true;
  LogEntryRetry(path, delay);
  return false;
}

void SyncFilesController::LogEntryRetry(const std::string& path, int64_t delay) const {
  if (delay == 0) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: fs event for path \"%s\" left to the next scan - too many paths wait",
             &share_->logTag, path.c_str());
    return;
  }
  LogDebug(LogCategory::kFiles, "FC[%R]: fs event for path \"%s\" posted again in %lld s",
           &share_->logTag, path.c_str(), static_cast<long long>(delay));
}

void SyncFilesController::PostDueEntryRetries() {
  for (const std::string& path : entryRetries_.TakeDue(CachedMonotonicSeconds())) {
    NotifyFileChanged(path, false);
  }
}

SyncFolderScanner* SyncFilesController::GetFolderScanner() const {
  if (runContext == nullptr || runContext->folderScanner == nullptr) return nullptr;
  const int32_t type = share_->bridge != nullptr ? share_->bridge->GetType() : 0;
  return &SyncFolderScanner::Get(*runContext->folderScanner, type);
}

bool SyncFilesController::HaveNotifyProbesRun() const {
  return share_->probes != nullptr &&
         share_->probes->Find(FSProbesController::kFolderNotify).has_value();
}

bool SyncFilesController::IsFolderNotifySupported() const {
  if (Settings().GetBool(TransferSettings::kForceFileSystemNotifications)) return true;
  return share_->probes == nullptr ||
         share_->probes->Find(FSProbesController::kFolderNotify).value_or(1) != 0;
}

void SyncFilesController::StartFolderNotify() {
  if (IsStopped() || !folderNotifyStarted_ || notifyRegistered_ || !fsNotifications) return;
  if (runContext == nullptr || runContext->folderScanner == nullptr) return;
  const TransferSettings& level = Settings();
  if (!level.GetBool(TransferSettings::kEnableFileSystemNotifications)) return;
  if (!level.GetBool(TransferSettings::kForceFileSystemNotifications)) {
    // Without the probes' answer (the drive was missing when they ran)
    // nothing is registered yet: the probes run again and the registration
    // follows them.
    if (!HaveNotifyProbesRun()) {
      if (!notifyAwaitingProbes_) {
        LogDebug(LogCategory::kFiles, "FC[%R]: Folder notify waits for the fs probes. Path=%s",
                 &share_->logTag, rootPath_.c_str());
      }
      notifyAwaitingProbes_ = true;
      QueueNotifyProbes();
      return;
    }
    if (!share_->probes->GetFolderNotify()) {
      LogDebug(LogCategory::kFiles,
               "FC[%R]: Folder notify not supported. Path=%s. Filesystem type: %s", &share_->logTag,
               rootPath_.c_str(), share_->probes->GetFileSystemType().c_str());
      return;
    }
  }
  std::shared_ptr<SyncFilesController> self = weak_from_this().lock();
  SyncFolderScanner* scanner = GetFolderScanner();
  if (self == nullptr || scanner == nullptr) return;
  notifyAwaitingProbes_ = false;
  scanner->AddHolder(rootPath_, std::move(self));
  notifyRegistered_ = true;
}

void SyncFilesController::StopFolderNotify() {
  notifyAwaitingProbes_ = false;
  if (!notifyRegistered_) return;
  SyncFolderScanner* scanner = GetFolderScanner();
  const std::shared_ptr<SyncFilesController> self = weak_from_this().lock();
  if (scanner != nullptr && self != nullptr) scanner->RemoveHolder(self);
  notifyRegistered_ = false;
}

void SyncFilesController::QueueNotifyProbes() {
  // The initialisation's own probes must have ended first: they share the
  // results with the readers of the core thread.
  const std::shared_ptr<FSProbesController>& probes = share_->probes;
  if (notifyProbesQueued_ || !initialized || GetDiskPath().empty() || probes == nullptr ||
      !probes->CanTakeProbes()) {
    return;
  }
  notifyProbesQueued_ = true;
  // The probes run on a copy, so that the core thread's readers never see
  // the results while they change; the copy is taken over on the core thread.
  struct Probes {
    std::shared_ptr<FSProbesController> taken;
  };
  FCJobBuilder<Probes> builder;
  builder.name = "FolderNotifyProbesJob";
  builder.targetPath = BaseEntryMessage::MakeReservedPath(separator_, "FolderNotifyProbesJob");
  builder.context.taken = std::make_shared<FSProbesController>(*probes);
  builder.work = [](Probes& context) { context.taken->TakeProbes(); };
  builder.completion = [this](Probes& context) { OnNotifyProbesTaken(*context.taken); };
  // A job dropped unrun (queue cleared, pool stopping) lets a later start
  // queue the probes again.
  builder.final = [this](Probes&, bool) {
    ScopedCoreLock lock;
    notifyProbesQueued_ = false;
  };
  builder.Queue(*this, QueueJobParams());
}

void SyncFilesController::OnNotifyProbesTaken(const FSProbesController& taken) {
  notifyProbesQueued_ = false;
  if (share_->probes == nullptr) return;
  // Probes of a root the folder left while they waited tell nothing of its
  // present one, and their path must not become the probes' own.
  if (taken.GetPath() != share_->probes->GetPath()) {
    QueueNotifyProbes();
    return;
  }
  *share_->probes = taken;
  if (!HaveNotifyProbesRun()) return;
  share_->UpdateBridgeOptions();
  if (notifyAwaitingProbes_) StartFolderNotify();
}

void SyncFilesController::OnNotifySettingChanged(uint64_t index,
                                                 const TransferSettings::BaseVal* newValue) {
  if (index != TransferSettings::kEnableFileSystemNotifications || newValue == nullptr) return;
  QueueJobParams params;
  params.dispatchMode = 3;
  QueueEntryJob(std::make_unique<EnableDisableFSNotificationsJob>(*this), params);
}
