/*
 * Works in two stages around one asynchronous-capable write. Perform fixes the paths, opens the
 * download file and issues the write, or ends the job early through EndWithoutWrite. FinishAsync
 * then goes strictly in order: check the written content, clear the tree's previous version away,
 * rename, apply attributes. Until the content has proved whole, nothing at the destination is
 * touched. The outcome travels in succeeded_ and fsError_, and CompleteEntry finally turns a
 * missing success into a mark on the live entry.
 */
#include "fs/jobs/DirectPostDownloadWithSuffixJob.h"

#include <cerrno>

#include "core/TransferSettings.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "fs/strategy/FilesControllerStrategy.h"
#include "logging/Log.h"
#include "util/StringSerializable.h"

DirectPostDownloadWithSuffixJob::DirectPostDownloadWithSuffixJob(SyncFileEntry* entry,
                                                                 SyncFilesController* controller)
    : DirectPostDownloadJob(entry, controller) {}

bool DirectPostDownloadWithSuffixJob::Perform(SyncFilesController& controller) {
  const ShareContext& share = controller.GetShare();
  suffixPath_ = entryCopy_.GetDownloadPath(share);
  destinationPath_ = entryCopy_.GetFullPath();
  // Bit 4 is masked out of the flags whatever the controller answers: 0x86 would become 0x82.
  queryFlags_ = controller.MakeFileInfoFlags(0) & ~4u;
  if (share.bridge == nullptr || controller.strategy == nullptr || GetTorrent() == nullptr) {
    EndWithoutWrite(controller);
    return true;
  }
  // Asked before the download file is opened, so no content is written that could not be moved
  // afterwards.
  if (!share.bridge->SupportsRename()) {
    // The download file could only be copied into place, which this job
    // does not do: the download is tried again.
    LogDebug(LogCategory::kFiles,
             "FC[%R]: unable to move suffix \"%s\" to \"%s\": the storage cannot rename",
             &share.logTag, suffixPath_.c_str(), destinationPath_.c_str());
    SetFSError(controller, kCantMoveSuffix, ErrorInfo::FromSystemError(ENOTSUP));
    EndWithoutWrite(controller);
    return true;
  }
  // Opened below with mode 2, not the exclusive 6: this path is the entry's own download file, and
  // exclusivity matters only at the destination.
  handle_ = controller.strategy->CreateDownloadHandle(GetTorrent().get(), entryCopy_, suffixPath_,
                                                      1, asynchronous_);
  ErrorInfo error;
  if (!OpenTarget(handle_, 2, controller, &error)) {
    const uint32_t kind =
        SyncFileEntry::LockErrorKindFromErrno(error.system_error, kLockPermissions);
    SetFSError(controller, kind, error);
    const SyncFileEntry::PathFmt shown = entryCopy_.GetFullPathFmt();
    LogDebug(LogCategory::kFiles,
             "FC[%R]: unable to create suffix file \"%s\" for file %O, error: %O", &share.logTag,
             suffixPath_.c_str(), Obj(shown), Obj(error));
    EndWithoutWrite(controller);
    return true;
  }
  WriteContent(controller);
  return true;
}

bool DirectPostDownloadWithSuffixJob::FinishAsync(SyncFilesController& controller) {
  // succeeded_ is the gate: false means there is no write to finish. It is cleared at once, so the
  // early returns below do not report the write's success as the job's.
  if (!succeeded_) return true;
  succeeded_ = false;
  const ShareContext& share = controller.GetShare();
  const int failure = CheckWritten(controller);
  if (failure != kWritten) {
    // CheckWritten has already recorded the failure in fsError_, which is read back here only for
    // the log. The destination still holds what it held before.
    handle_->Close();
    const ErrorInfo error = controller.GetStoredError(fsError_);
    LogDebug(LogCategory::kFiles,
             "FC[%R]: unable to %s data to suffix file \"%s\" for file \"%s\", error: %O",
             &share.logTag, failure == kWriteFailed ? "write" : "flush", suffixPath_.c_str(),
             destinationPath_.c_str(), Obj(error));
    ReadFailureInfo(controller);
    return true;
  }
  if (!ArchivePreviousVersion(controller)) {
    handle_->Close();
    ReadFailureInfo(controller);
    return true;
  }
  ErrorInfo error;
  // The second call runs only when the rename was refused, and it receives that rename's error.
  if (!MoveSuffix(controller, suffixPath_, destinationPath_, &error) &&
      !MoveOverUntracked(controller, error)) {
    handle_->Close();
    // A later attempt writes its download file anew.
    if (localVersionKept_ && !fsError_.IsError()) DropKeptOverDownload(controller, suffixPath_);
    ReadFailureInfo(controller);
    return true;
  }
  // The handle stayed open across the rename, so it is told its new path before it closes.
  handle_->SetPath(destinationPath_);
  handle_->Close();
  // Set before the attributes are written: a failure there no longer changes that the content is
  // in place.
  moved_ = true;
  fsError_ = controller.ApplyFileAttributes(nullptr, destinationPath_, &entryCopy_, true);
  if (fsError_.kind == 0) {
    ReportWhole(controller);
  } else {
    // The attributes on disk are now uncertain, so the file is examined again as it really stands.
    destinationInfo_ =
        share.bridge->CreateFileInfo(destinationPath_, controller.MakeFileInfoFlags(0));
    LogDebug(LogCategory::kFiles, "FC[%R]: unable to write attrs to file \"%s\", error: %d",
             &share.logTag, destinationPath_.c_str(),
             controller.GetStoredError(fsError_).system_error);
    attributesFailed_ = true;
  }
  ReadFailureInfo(controller);
  return true;
}

bool DirectPostDownloadWithSuffixJob::MoveOverUntracked(SyncFilesController& controller,
                                                        const ErrorInfo& renameError) {
  const ShareContext& share = controller.GetShare();
  const SyncFileInfo found = share.bridge->CreateFileInfo(destinationPath_, 0);
  // A file that could be examined and is kept counts as no error, which lets FinishAsync drop the
  // download. If examining it failed, the original rename error is reported instead.
  if (!ShouldArchiveUntracked(controller, found)) {
    KeepUntracked(controller, found);
    if (found.GetError().IsError()) {
      SetFSError(controller, kCantMoveSuffix, renameError);
    } else {
      ClearFSError();
    }
    return false;
  }
  const int archived = ArchiveUntracked(controller, found);
  // ENOENT means the file vanished in the meantime, so the way is clear. Another error is
  // recorded, yet the rename is still tried; if it works, FinishAsync overwrites that record with
  // the attributes' result.
  if (archived != 0 && archived != ENOENT) {
    SetFSError(controller, kCantMoveSuffix, ErrorInfo::FromSystemError(archived));
    LogDebug(LogCategory::kFiles,
             "FC[%R]: unable to move untracked version of file \"%s\" to trash, error: %d",
             &share.logTag, destinationPath_.c_str(), archived);
  }
  ErrorInfo error;
  if (MoveSuffix(controller, suffixPath_, destinationPath_, &error)) return true;
  SetFSError(controller, kCantMoveSuffix, error);
  LogDebug(LogCategory::kFiles, "FC[%R]: unable to move suffix \"%s\" to \"%s\", error: %O",
           &share.logTag, suffixPath_.c_str(), destinationPath_.c_str(), Obj(error));
  return false;
}

bool DirectPostDownloadWithSuffixJob::CompleteEntry(SyncFilesController& controller,
                                                    SyncFileEntry* live) {
  // live may be null, and then there is no entry to mark.
  if (live != nullptr && !succeeded_) {
    live->SetDirectTorrentDownloadAttemptFailed(true);
  }
  return FixSuffixOnFileJob::CompleteEntry(controller, live);
}
