#include "fs/jobs/RecheckLockedFilesJob.h"

#include <cerrno>
#include <memory>

#include "fs/FSBridgeImplBase.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/posix/OppLock.h"
#include "fs/util/Handle.h"
#include "logging/Log.h"

namespace {

// The file information flags of the recheck.
constexpr uint32_t kInfoFlags = 1;
// The default open mode: read.
constexpr int32_t kOpenRead = 0;

}  // namespace

RecheckLockedFilesJob::RecheckLockedFilesJob(SyncFilesController& controller, SyncFileEntry* entry)
    : BaseEntryJob(controller, entry), fullPath_(entry->GetFullPath()) {}

bool RecheckLockedFilesJob::ShouldScanEntry(const SyncFileEntry& entry) {
  return !entry.IsPendingDiskOperation() &&
         (entry.HasFSErrorOfKind(kLockedKind) || entry.HasFSErrorOfKind(kDeniedKind));
}

bool RecheckLockedFilesJob::CanQueueMore(uint64_t outstanding,
                                         const SyncFilesController& controller) {
  return outstanding < controller.GetRunningJobsLimit();
}

bool RecheckLockedFilesJob::Perform(SyncFilesController& controller) {
  const ShareContext& share = controller.GetShare();
  LogDebug(LogCategory::kFiles, "FC[%R]: start %s \"%s\"", &share.logTag, GetName(),
           fullPath_.c_str());
  const std::shared_ptr<FSBridgeImplBase> bridge = share.bridge;
  if (bridge == nullptr) return true;
  const SyncFileInfo info = bridge->CreateFileInfo(fullPath_, kInfoFlags);
  if (!info.Exists()) {
    result_.system_error = 0;
    return true;
  }
  if (info.GetError().IsError()) {
    result_ = info.GetError();
    LogDebug(LogCategory::kFiles, "FC[%R]: Unable to check locked state for file \"%s\" - %O",
             &share.logTag, fullPath_.c_str(), static_cast<const StringSerializable*>(&result_));
    return true;
  }
  const std::shared_ptr<OppLock> lock =
      OppLock::Create(bridge->GetType(), fullPath_, false, nullptr);
  if (lock != nullptr && lock->GetError() != 0) {
    result_.system_error = SyncFileEntry::kLockedSystemError;
    return true;
  }
  const std::shared_ptr<SyncHandle> handle = bridge->CreateHandle(fullPath_, info.GetEntryType());
  if (handle != nullptr) {
    handle->Open(kOpenRead);
    if (handle->GetLastError().system_error == EACCES) {
      result_ = handle->GetLastError();
    } else {
      result_.system_error = 0;
    }
    handle->Close();
  }
  if (lock != nullptr) lock->Release();
  return true;
}

void RecheckLockedFilesJob::ApplyResult(SyncFilesController& controller,
                                        SyncFileEntry& entry) const {
  const bool hadErrors = entry.HasFSErrorOfKind(kLockedKind) || entry.HasFSErrorOfKind(kDeniedKind);
  const bool hadAny = entry.HasFSError();
  uint32_t kind = 0;
  if (result_.system_error == EACCES) kind = kDeniedKind;
  if (result_.system_error == SyncFileEntry::kLockedSystemError) kind = kLockedKind;
  const uint32_t other = kind == kDeniedKind ? kLockedKind : kDeniedKind;
  entry.RemoveFSError(other);
  if (kind != 0) {
    // The record takes the new text.
    entry.RemoveFSError(kind);
    const FileEntryFSError record =
        SyncFileEntry::MakeFSError(kind, controller.GetShare(), result_);
    entry.AddFSError(record.kind, record.id);
  } else {
    entry.RemoveFSError(kLockedKind);
  }
  if (hadErrors) entry.SetModified(true);
  controller.CountEntryFSErrors(entry, hadAny);
}

bool RecheckLockedFilesJob::Complete(SyncFilesController& controller) {
  SyncFileEntry* entry = GetEntry();
  if (entry != nullptr) {
    ApplyResult(controller, *entry);
    if (!entry->HasFSErrorOfKind(kLockedKind) && !entry->HasFSErrorOfKind(kDeniedKind)) {
      controller.NotifyEntryChanged(entry);
    }
  }
  LogDebug(LogCategory::kFiles, "FC[%R]: finished %s \"%s\" - %O", &controller.GetShare().logTag,
           GetName(), fullPath_.c_str(), static_cast<const StringSerializable*>(&result_));
  return true;
}
