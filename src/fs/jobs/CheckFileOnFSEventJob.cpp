#include "fs/jobs/CheckFileOnFSEventJob.h"

#include <memory>
#include <utility>

#include "core/CoreLock.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FSEvent.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SharedScanState.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncFolderScanner.h"
#include "fs/jobs/VerifyRenameJob.h"
#include "logging/Log.h"
#include "util/PathRelation.h"
#include "util/StringSerializable.h"

namespace {

constexpr uint32_t kEventMark = 2;

}  // namespace

CheckFileOnFSEventJob::CheckFileOnFSEventJob(SyncFilesController& controller, const FSEvent& event,
                                             const FSEventCheckParams& params)
    : CheckFileOnFSEventJob(controller, event, params, std::nullopt) {}

CheckFileOnFSEventJob::CheckFileOnFSEventJob(SyncFilesController& controller, const FSEvent& event,
                                             const SyncFileInfo& renameTarget,
                                             const FSEventCheckParams& params)
    : CheckFileOnFSEventJob(controller, event, params, std::optional<SyncFileInfo>(renameTarget)) {}

CheckFileOnFSEventJob::CheckFileOnFSEventJob(SyncFilesController& controller, const FSEvent& event,
                                             const FSEventCheckParams& params,
                                             std::optional<SyncFileInfo> renameTarget)
    : IndexingJob(controller, event),
      path_(event.path),
      parent_(event.parent),
      info_(event.info),
      renameTarget_(std::move(renameTarget)),
      params_(params),
      hadParent_(event.parent != nullptr) {
  const bool forRename = renameTarget_.has_value();
  if (forRename) params_.selfRepost = true;
  if (event.entry == nullptr) return;
  // The old path of a rename takes no mark: the entry's own check may hold it.
  if (!forRename) {
    if (controller.GetJobTree().SetFlags(GetPath(), kEventMark)) {
      Set(kHoldsPathMark, true);
    } else {
      // Another check of the path is queued: this one is dropped unrun.
      Invalidate();
    }
  }
  storedFileId_ = event.entry->GetFileId();
  if (!params_.context.pendingMark) return;
  ++controller.pendingKnownFSEventChecks;
  counted_ = true;
  // Change reports take their queue class from being one.
  if (!forRename && params_.context.hasExplicitPriority) ASSERT_FATAL();
}

CheckFileOnFSEventJob::~CheckFileOnFSEventJob() {
  // A job dropped by a stopping pool ends on that pool's thread.
  ScopedCoreLock lock;
  // A dispatched event whose check ended unrun is reported not handled.
  if (params_.notifyScanner && !scannerNotified_) {
    if (SyncFolderScanner* scanner = GetController().GetFolderScanner()) {
      scanner->OnFSEventProcessed(path_, false);
    }
  }
  ReleasePathMark();
  if (!counted_) return;
  SyncFileEntry* entry = GetEntry();
  if (entry != nullptr) entry->SetPendingFSEvent(false);
  --GetController().pendingKnownFSEventChecks;
}

void CheckFileOnFSEventJob::ReleasePathMark() {
  if (!Has(kHoldsPathMark)) return;
  GetController().GetJobTree().ClearFlags(GetPath(), kEventMark);
  Set(kHoldsPathMark, false);
}

bool CheckFileOnFSEventJob::IsScanAborted() const {
  const std::shared_ptr<SharedScanState>& state = params_.context.scanState;
  return state != nullptr && state->IsAborted();
}

FCPriority CheckFileOnFSEventJob::GetPriority() const {
  if (GetController().initialPeriodic && params_.context.pendingMark) return 0;
  return params_.context.GetPriority();
}

FSEvent CheckFileOnFSEventJob::CurrentEvent() const {
  FSEvent event;
  event.InitFromPath(GetController(), path_);
  event.info = info_;
  return event;
}

int32_t CheckFileOnFSEventJob::GetNextStep(SyncFilesController& controller) {
  const FSEvent event = CurrentEvent();
  const bool ok = controller.CheckFSEventParent(event, params_.context, params_.selfRepost);
  if (params_.notifyScanner) {
    // A read-only folder cannot take the event as a rename: the scanner
    // hears it unhandled and posts the other path.
    if (SyncFolderScanner* scanner = controller.GetFolderScanner()) {
      complement_ = scanner->OnFSEventProcessed(path_, ok && controller.IsWritable());
    }
    scannerNotified_ = true;
  }
  if (!ok || IsScanAborted()) return SKIP;
  SyncFileEntry* parent = parent_.Get();
  parentPath_ = parent != nullptr ? parent->GetFullPath() : std::string();
  infoFlags_ = controller.MakeFileInfoFlags(4);
  const std::shared_ptr<FSBridgeImplBase>& bridge = controller.GetShare().bridge;
  queryPathById_ = bridge != nullptr && bridge->SupportsPathByFileId() && controller.IsWritable();
  return PERFORM_DISK;
}

SyncFileInfo CheckFileOnFSEventJob::ReadInfo(const std::string& path) const {
  const std::shared_ptr<FSBridgeImplBase>& bridge = GetController().GetShare().bridge;
  return bridge != nullptr ? bridge->CreateFileInfo(path, infoFlags_)
                           : SyncFileInfo::CreateLocal(path, infoFlags_);
}

bool CheckFileOnFSEventJob::CheckParent() {
  if (parentPath_.empty()) return false;
  const SyncFileInfo onDisk = ReadInfo(parentPath_);
  SyncFilesController& controller = GetController();
  // The parent is read under the core lock, and only while it is still the
  // entry the check was made for.
  ScopedCoreLock lock;
  SyncFileEntry* parent = parent_.Get();
  if (parent == nullptr || !controller.CheckStrategyFilters(parent, onDisk)) return false;
  if (!parent->IsInvalidated() && !parent->IsIgnored() && !parent->IsPendingDiskOperation()) {
    const ShareContext& share = controller.GetShare();
    const PVInfo disk = PVInfo::FromFileInfo(onDisk, share);
    const PVInfo known = PVInfo::FromEntry(*parent, share, true);
    const PVInfo::FormatArg diskArg(disk, share);
    const PVInfo::FormatArg knownArg(known, share);
    LogDebug(LogCategory::kFiles,
             "FC[%R]: got fs event for path \"%s\", but its parent has been changed (%O != %O). "
             "repost fs event for parent",
             &share.logTag, path_.c_str(), Obj(diskArg), Obj(knownArg));
    Set(kParentChanged, true);
  }
  return true;
}

bool CheckFileOnFSEventJob::Perform(SyncFilesController& controller) {
  {
    ScopedCoreLock lock;
    if (controller.GetStorageError(false) != SE_NO_ERROR) return true;
  }
  if (CheckParent()) return true;
  if (info_ == nullptr) info_ = std::make_shared<SyncFileInfo>(ReadInfo(path_));
  if (params_.checkMutexOnRemoval && !hadParent_ && !params_.context.pendingMark &&
      !info_->Exists()) {
    const bool passed = controller.TestMutexFileDrive();
    Set(kProcessResult, passed);
    if (!passed) {
      LogDebug(LogCategory::kFiles, "FC[%R]: Failed to check mutex file for removal for \"%s\"",
               &controller.GetShare().logTag, path_.c_str());
      return true;
    }
  }
  if (!info_->Exists() && !HasRenameTarget() && queryPathById_ && storedFileId_.IsValid()) {
    const std::string found = controller.GetShare().bridge->GetPathByFileId(path_, storedFileId_);
    if (!found.empty() && found != path_) renameTarget_ = ReadInfo(found);
  }
  if (info_->HasPath() && info_->Exists() && HasRenameTarget() && renameTarget_->Exists()) {
    Set(kCheckRenameByFileId, false);
  }
  return true;
}

bool CheckFileOnFSEventJob::Complete(SyncFilesController& controller) {
  if (controller.GetStorageError(false) != SE_NO_ERROR || IsScanAborted() || !Has(kProcessResult)) {
    return true;
  }
  const ByteVector& tag = controller.GetShare().logTag;
  if (info_ != nullptr && HasRenameTarget() && renameTarget_->GetPath() == path_) {
    LogDebug(LogCategory::kFiles, "FC[%R]: Will ignore rename into the same path for file \"%s\"",
             &tag, path_.c_str());
    renameTarget_.reset();
  }
  if (HasRenameTarget() && !IsSubPath(controller.GetFolderRootPath(), renameTarget_->GetPath())) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: Will ignore rename outside of shared folder for file \"%s\"", &tag,
             path_.c_str());
    renameTarget_.reset();
  }
  if (info_ != nullptr && HasRenameTarget() && info_->GetFileId().IsValid() &&
      info_->GetFileId() == renameTarget_->GetFileId()) {
    const SyncFileId id = info_->GetFileId();
    LogDebug(LogCategory::kFiles,
             "FC[%R]: Detected file_id collision: \"%s\" and \"%s\" both have file_id = %Lu:%Lu",
             &tag, path_.c_str(), renameTarget_->GetPath().c_str(), id.id_high, id.id_low);
  }
  if (Has(kParentChanged)) {
    controller.NotifyFileChanged(parentPath_, false);
    return true;
  }
  FSEvent event = CurrentEvent();
  if (Has(kCheckRenameByFileId)) {
    if (info_ == nullptr) return true;
    // A target that carries an identity is checked again on disk before it
    // is taken as the vanished path's new name.
    if (HasRenameTarget() && renameTarget_->GetFileId().IsValid()) {
      controller.QueueJob(
          15,
          std::make_unique<VerifyRenameJob>(controller, path_, renameTarget_->GetPath(),
                                            renameTarget_->GetFileId(), params_.context),
          QueueJobParams());
      return true;
    }
    const SyncFileInfo* target = HasRenameTarget() ? &*renameTarget_ : nullptr;
    controller.OnFileInfoForEntry(event, target, true, complement_, params_.context);
    return true;
  }
  if (info_ != nullptr) {
    controller.OnFileInfoForEntry(event, nullptr, false, complement_, params_.context);
  }
  if (HasRenameTarget()) {
    FSEvent target;
    target.InitFromFileInfo(controller, *renameTarget_);
    controller.OnFileInfoForEntry(target, nullptr, false, std::string(), params_.context);
  }
  return true;
}

void CheckFileOnFSEventJob::OnOutdated(SyncFilesController& controller) {
  ReleasePathMark();
  if (IsScanAborted()) return;
  FSEventCheckParams params = params_;
  params.notifyScanner = false;
  params.checkMutexOnRemoval = true;
  FSEvent event;
  event.InitFromPath(controller, path_);
  controller.QueueCheckFileOnFSEvent(event, params);
  if (!HasRenameTarget()) return;
  params.selfRepost = true;
  FSEvent target;
  target.InitFromPath(controller, renameTarget_->GetPath());
  controller.QueueCheckFileOnFSEvent(target, params);
}
