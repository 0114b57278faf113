/*
 * Writes an entry's metadata into its file and then brings the entry's time in line with the
 * result. GetNextStep copies what the disk step needs out of the entry, and Perform works from
 * those copies alone. It leaves written_, reexamine_ or neither, and Complete looks the entry up
 * again to act on that.
 */
#include "fs/jobs/WriteFSMetaJob.h"

#include <memory>

#include "core/ErrorInfo.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/util/Handle.h"
#include "logging/Log.h"
#include "util/StringSerializable.h"

int32_t WriteFSMetaJob::GetNextStep(SyncFilesController& controller) {
  SyncFileEntry* entry = GetEntry();
  if (entry == nullptr) return SKIP;
  const ShareContext& share = controller.GetShare();
  meta_ = entry->GetFSMeta(share);
  fullPath_ = entry->GetFullPath();
  size_ = static_cast<int64_t>(entry->GetSize());
  const int64_t remote = entry->GetRemoteMTime();
  // The remote time wins when there is one, and -1 means none: remote 1000 with local 1200 gives
  // 1000, remote -1 gives 1200.
  mtime_ = remote != -1 ? remote : entry->GetMTime();
  // The write changes the file's time under a running torrent.
  if (share.bridge != nullptr && share.bridge->SupportsFSMetaWrite()) {
    entry->StopTorrents("will write fs meta and modify file time");
  }
  return PERFORM_DISK;
}

// On failure mtime_ keeps its earlier value, which no longer describes the file, so the caller
// must not record it.
bool WriteFSMetaJob::ReadBackTime(SyncFilesController& controller) {
  const ShareContext& share = controller.GetShare();
  const SyncFileInfo info = share.bridge->CreateFileInfo(fullPath_);
  if (info.GetError().IsError()) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: Failed to fetch file mtime after writing fs meta to file \"%s\" - %O",
             &share.logTag, fullPath_.c_str(), Obj(info.GetError()));
    return false;
  }
  mtime_ = info.GetMTime();
  return true;
}

bool WriteFSMetaJob::Perform(SyncFilesController& controller) {
  const ShareContext& share = controller.GetShare();
  // Without a bridge or a handle both flags stay false, and Complete leaves the entry alone.
  if (share.bridge == nullptr) return true;
  const std::shared_ptr<SyncHandle> handle =
      share.bridge->CreateHandle(fullPath_, SyncHandle::kTypeFile);
  if (handle == nullptr) return true;
  const SyncHandle::FSMetaWrite result = handle->WriteFSMeta(meta_, size_, mtime_);
  if (!result.written) {
    const ErrorInfo& error = handle->GetLastError();
    LogDebug(LogCategory::kFiles, "FC[%R]: Failed to write fs meta to file \"%s\" - %O",
             &share.logTag, handle->GetPath().c_str(), Obj(error));
    // Only these two errors lead to a new look at the path; after others the failure is logged and
    // the job ends.
    reexamine_ = error.IsPreconditionFailed() || error.IsFileNotFound();
    return true;
  }
  if (!result.timeChanged) {
    written_ = true;
    LogDebug(LogCategory::kFiles,
             "FC[%R]: Written fs meta to file \"%s\", mtime = %t (unchanged): %O", &share.logTag,
             fullPath_.c_str(), mtime_, Obj(meta_));
    return true;
  }
  if (result.newTime.has_value()) {
    mtime_ = *result.newTime;
  } else if (!ReadBackTime(controller)) {
    // The metadata did reach the file, but its new time is unknown, so written_ stays false and
    // the path is examined instead.
    reexamine_ = true;
    return true;
  }
  written_ = true;
  LogDebug(LogCategory::kFiles, "FC[%R]: Written fs meta to file \"%s\", mtime = %t: %O",
           &share.logTag, fullPath_.c_str(), mtime_, Obj(meta_));
  return true;
}

bool WriteFSMetaJob::Complete(SyncFilesController& controller) {
  SyncFileEntry* entry = GetEntry();
  if (written_ && entry != nullptr) {
    // Skipped only when both are -1. With remote -1 and mtime_ 500 the entry gets 500.
    if (entry->GetRemoteMTime() != -1 || mtime_ != -1) entry->SetRemoteMTime(mtime_);
    controller.ForgetStoreTag(entry);
    return true;
  }
  // Perform never sets both flags, so when the entry vanished after a successful write nothing is
  // posted here.
  if (reexamine_) controller.NotifyFileChanged(fullPath_, false);
  return true;
}
