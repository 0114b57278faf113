#include "fs/jobs/DirectPostDownloadJob.h"

#include <algorithm>
#include <cerrno>

#include "core/SettingsRecords.h"
#include "core/TransferSettings.h"
#include "fs/DiskIO.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FSMeta.h"
#include "fs/FSProbes.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncTrashFolderKey.h"
#include "fs/strategy/FilesControllerStrategy.h"
#include "logging/Log.h"
#include "torrent/BaseTorrentFile.h"
#include "util/StringSerializable.h"

DirectPostDownloadJob::DirectPostDownloadJob(SyncFileEntry* entry, SyncFilesController* controller)
    : FixSuffixOnFileJob(entry, controller, std::nullopt),
      asynchronous_(controller->IsAsyncIOEnabled()),
      diskIO_(controller->diskIO) {}

void DirectPostDownloadJob::EndWithoutWrite(SyncFilesController& controller) {
  SetAsyncReady(true);
  ReadFailureInfo(controller);
}

void DirectPostDownloadJob::EndUnmarked(SyncFilesController& controller, const ErrorInfo& error) {
  // Stopping: the job ends with the agent, as before any write.
  if (error.system_error != ECANCELED) {
    destinationInfo_ = controller.GetShare().bridge->CreateFileInfo(destinationPath_, queryFlags_);
    SetFSError(controller, kCreateFile, error);
  }
  EndWithoutWrite(controller);
}

bool DirectPostDownloadJob::ArchivePreviousVersion(SyncFilesController& controller) {
  const ShareContext& share = controller.GetShare();
  const PVInfo previous = entryCopy_.GetPVInfo();
  if (previous.type == 0) return true;
  if (previous.type == SyncFileEntry::kTypeFile && previous.size != PVInfo::kUnknownSize &&
      previous.size <= controller.GetMaxVersioningSize()) {
    const bool inPlace = GetTorrent() != nullptr && GetTorrent()->WritesInPlace();
    const SyncTrashFolderKey key(entryCopy_, share);
    if (!key.IsEmpty() && previous.mtime != PVInfo::kNoTime &&
        !controller.StandsAsRecorded(entryCopy_.GetInode(), destinationPath_, previous)) {
      // Bytes changed here since they were indexed (not yet scanned again)
      // are a local change found now, later than the version downloaded:
      // the download meets them as a file of its own, which a continuous
      // transfer keeps and takes as the change, as it does over a version
      // it would remove. Archived, they go without the recorded key: a
      // restore by that hash would bring back other bytes.
      LogDebug(LogCategory::kFiles,
               "FC[%R]: old version of file \"%s\" changed since it was indexed: met as a file "
               "of its own",
               &share.logTag, destinationPath_.c_str());
      return true;
    }
    LogDebug(LogCategory::kFiles, "FC[%R]: moving old version of file \"%s\" to trash",
             &share.logTag, destinationPath_.c_str());
    errno = 0;
    if (controller.ArchiveFile(SyncFileInfo::CreateEmpty(),
                               controller.MakeRelativePath(destinationPath_), key,
                               key.IsEmpty() ? UINT64_MAX : previous.size, inPlace)) {
      return true;
    }
    // Gone from its path already (a completion cut short archived it): there
    // is nothing left to keep.
    if (errno == ENOENT) return true;
    RecordArchiveError(&controller, destinationPath_,
                       ErrorInfo::FromSystemError(errno != 0 ? errno : EIO));
    return false;
  }
  if (!controller.StandsAsRecorded(entryCopy_.GetInode(), destinationPath_, previous)) {
    // Written here since it was recorded (an empty file's new bytes, say):
    // not the version to remove, but a file the download meets at its path,
    // which the rules of untracked files keep or archive.
    LogDebug(LogCategory::kFiles,
             "FC[%R]: old version of file \"%s\" changed since it was recorded: not removed",
             &share.logTag, destinationPath_.c_str());
    return true;
  }
  LogDebug(LogCategory::kFiles, "FC[%R]: removing old version of file \"%s\"", &share.logTag,
           destinationPath_.c_str());
  const ErrorInfo error = controller.DeleteFile(destinationPath_, previous.type);
  // Gone already is what the delete was for.
  if (!error.IsError() || error.IsFileNotFound()) {
    // The version from here is gone: one that lost to the peer's says why.
    if (previous.type == SyncFileEntry::kTypeFile && previous.size != PVInfo::kUnknownSize) {
      controller.TellLostLocalEditGone(controller.MakeRelativePath(destinationPath_),
                                       controller.UsesArchive()
                                           ? SyncFilesController::kGoneTooLarge
                                           : SyncFilesController::kGoneArchiveOff);
    }
    return true;
  }
  RecordArchiveError(&controller, destinationPath_, error);
  return false;
}

bool DirectPostDownloadJob::OpenTarget(const std::shared_ptr<SyncHandle>& handle, int32_t mode,
                                       SyncFilesController& controller, ErrorInfo* error) {
  const ShareContext& share = controller.GetShare();
  if (handle == nullptr) {
    *error = ErrorInfo::FromSystemError(ENODEV);
    return false;
  }
  const std::optional<int32_t> exclusive =
      share.probes != nullptr ? share.probes->Find(FSProbesController::kOpenCreateNewApi)
                              : std::nullopt;
  if (mode == 6 && exclusive.has_value() && *exclusive != 1) {
    // The file system cannot create exclusively: the job looks first.
    if (handle->IsOpen()) ASSERT_FATAL();
    if (!share.bridge->IsNotFound(handle->GetPath())) {
      *error = ErrorInfo::FromSystemError(EEXIST);
      return false;
    }
    mode = 1;
  }
  const bool unbuffered = CoreSettings().unbuffered_io.load(std::memory_order_relaxed) &&
                          share.probes != nullptr &&
                          share.probes->Find(FSProbesController::kUnbufferedIo).value_or(0) != 0;
  const bool executable = (entryCopy_.GetPerm() & 0100) != 0;
  if (handle->Open(mode, unbuffered, 0, 0, executable)) return true;
  *error = handle->GetLastError();
  return false;
}

bool DirectPostDownloadJob::ShouldArchiveUntracked(SyncFilesController& controller,
                                                   const SyncFileInfo& found) {
  if (!controller.continuousFileTransfer) return true;
  if (found.GetError().IsError() || controller.IsFileInfoAcceptable(found)) return false;
  const ShareContext& share = controller.GetShare();
  const PVInfo version = PVInfo::FromFileInfo(found, share);
  const PVInfo::FormatArg shown(version, share);
  LogDebug(LogCategory::kFiles,
           "FC[%R]: found original file while trying to fix suffix on file \"%s\": %O "
           "(unsuitable)",
           &share.logTag, destinationPath_.c_str(), Obj(shown));
  return true;
}

int DirectPostDownloadJob::ArchiveUntracked(SyncFilesController& controller,
                                            const SyncFileInfo& found) {
  errno = 0;
  if (controller.ArchiveFile(found, controller.MakeRelativePath(destinationPath_),
                             SyncTrashFolderKey(), UINT64_MAX, true)) {
    return 0;
  }
  return errno != 0 ? errno : EIO;
}

void DirectPostDownloadJob::KeepUntracked(SyncFilesController& controller,
                                          const SyncFileInfo& found) {
  const ShareContext& share = controller.GetShare();
  const PVInfo version = PVInfo::FromFileInfo(found, share);
  const PVInfo::FormatArg shown(version, share);
  LogDebug(LogCategory::kFiles,
           "FC[%R]: found original file while trying to fix suffix on file \"%s\": %O",
           &share.logTag, destinationPath_.c_str(), Obj(shown));
  localVersionKept_ = true;
}

bool DirectPostDownloadJob::Perform(SyncFilesController& controller) {
  const ShareContext& share = controller.GetShare();
  FixConflictNameIfNew(controller);
  destinationPath_ = entryCopy_.GetFullPath();
  queryFlags_ = controller.MakeFileInfoFlags(0) & ~4u;
  if (share.bridge == nullptr || controller.strategy == nullptr || GetTorrent() == nullptr) {
    EndWithoutWrite(controller);
    return true;
  }
  // A file written over an earlier attempt's leftover is a user's: kept,
  // and taken as the local change it is, never archived for the download.
  if (entryCopy_.IsCreatedByAttempt()) {
    const SyncFileInfo found = share.bridge->CreateFileInfo(destinationPath_, 1);
    if (found.Exists() && !found.GetError().IsError() && !entryCopy_.IsAttemptsLeftover(found)) {
      KeepUntracked(controller, found);
      EndWithoutWrite(controller);
      return true;
    }
  }
  if (!ArchivePreviousVersion(controller)) {
    EndWithoutWrite(controller);
    return true;
  }
  handle_ = controller.strategy->CreateDownloadHandle(GetTorrent().get(), entryCopy_,
                                                      destinationPath_, 1, asynchronous_);
  ErrorInfo error;
  if (!MarkBeforeWrite(&error)) {
    EndUnmarked(controller, error);
    return true;
  }
  if (!OpenTarget(handle_, 6, controller, &error)) {
    // The exclusive create made nothing: whatever is there is not this
    // attempt's.
    RestoreMarkNow();
    if (error.system_error != EEXIST) {
      destinationInfo_ = share.bridge->CreateFileInfo(destinationPath_, queryFlags_);
      SetFSError(controller, kCreateFile, error);
      LogDebug(LogCategory::kFiles, "FC[%R]: unable to create file \"%s\", error: %d",
               &share.logTag, destinationPath_.c_str(), static_cast<int>(kCreateFile));
      EndWithoutWrite(controller);
      return true;
    }
    const SyncFileInfo found = share.bridge->CreateFileInfo(destinationPath_, 1);
    // What an earlier attempt left there is no version of anyone's: it goes
    // out of the way (to the archive, in case someone wrote it since), never
    // kept in the download's place.
    const bool leftover = entryCopy_.IsAttemptsLeftover(found);
    if (!leftover && !ShouldArchiveUntracked(controller, found)) {
      KeepUntracked(controller, found);
      EndWithoutWrite(controller);
      return true;
    }
    const int archived = ArchiveUntracked(controller, found);
    if (leftover && (archived == 0 || archived == ENOENT)) leftBehind_ = false;
    if (archived != 0 && archived != ENOENT) {
      SetFSError(controller, kMoveFileToArchive, ErrorInfo::FromSystemError(archived));
      LogDebug(LogCategory::kFiles,
               "FC[%R]: unable to move untracked version of file \"%s\" to trash, error: %d",
               &share.logTag, destinationPath_.c_str(), static_cast<int>(kMoveFileToArchive));
    }
    if (!MarkBeforeWrite(&error)) {
      EndUnmarked(controller, error);
      return true;
    }
    if (!OpenTarget(handle_, 6, controller, &error)) {
      RestoreMarkNow();
      destinationInfo_ = share.bridge->CreateFileInfo(destinationPath_, queryFlags_);
      SetFSError(controller, kCantDeleteArchiveFile, error);
      LogDebug(LogCategory::kFiles, "FC[%R]: unable to create file (2) \"%s\", error: %d",
               &share.logTag, destinationPath_.c_str(), static_cast<int>(kCantDeleteArchiveFile));
      EndWithoutWrite(controller);
      return true;
    }
  }
  WriteContent(controller);
  return true;
}

void DirectPostDownloadJob::WriteContent(SyncFilesController& controller) {
  const std::span<const uint8_t> data = GetTorrent()->GetReceivedData();
  const uint64_t size = std::min<uint64_t>(entryCopy_.GetSize(), data.size());
  write_ = IOResult();
  succeeded_ = true;
  // A store that keeps metadata with its objects takes it with the content,
  // in the same request (its handles complete writes at once).
  if (!asynchronous_ && controller.IsFSMetaEnabled()) {
    meta_ = entryCopy_.GetFSMeta(controller.GetShare());
    if (!meta_.IsEmpty()) {
      handle_->WriteAsyncWithContext(data.data(), static_cast<uint32_t>(size), &meta_, &write_);
      FinishAsync(controller);
      return;
    }
  }
  if (size == 0) {
    // Nothing to submit: no completion would come.
    SetAsyncReady(true);
  } else {
    handle_->WriteAsync(data.data(), static_cast<uint32_t>(size), 0, &write_);
  }
  if (!asynchronous_) FinishAsync(controller);
}

int DirectPostDownloadJob::CheckWritten(SyncFilesController& controller) {
  ErrorInfo error = write_.error;
  int failure = kWritten;
  if (!error.IsError() && write_.count < entryCopy_.GetSize()) {
    // A short write, or content shorter than the entry: not the file.
    error = ErrorInfo::FromSystemError(EIO);
  }
  if (error.IsError()) {
    failure = kWriteFailed;
  } else if (handle_->HasPendingParts() && !handle_->Flush(&error)) {
    failure = kFlushFailed;
  }
  if (failure != kWritten) {
    SetFSError(controller, SyncFileEntry::LockErrorKindFromErrno(error.system_error, kWriteFile),
               error);
  }
  return failure;
}

bool DirectPostDownloadJob::RemoveCreated(SyncFilesController& controller) {
  const ShareContext& share = controller.GetShare();
  const std::shared_ptr<SyncHandle> created =
      share.bridge->CreateHandle(destinationPath_, SyncFileEntry::kTypeFile);
  ErrorInfo error;
  if (created != nullptr && created->Delete(false, &error)) return true;
  if (created == nullptr) error = ErrorInfo::FromSystemError(ENODEV);
  if (error.IsFileNotFound()) return true;
  LogMessage(LogCategory::kFiles, "FC[%R]: unable to remove incomplete file \"%s\", error: %O",
             &share.logTag, destinationPath_.c_str(), Obj(error));
  return false;
}

bool DirectPostDownloadJob::FinishAsync(SyncFilesController& controller) {
  if (!succeeded_) return true;
  succeeded_ = false;
  const ShareContext& share = controller.GetShare();
  const int failure = CheckWritten(controller);
  handle_->Close();
  if (failure != kWritten) {
    LogDebug(LogCategory::kFiles, "FC[%R]: unable to %s data to file \"%s\", error: %d",
             &share.logTag, failure == kWriteFailed ? "write" : "flush", destinationPath_.c_str(),
             static_cast<int>(fsError_.kind));
    if (RemoveCreated(controller)) {
      leftBehind_ = false;
    } else {
      NoteLeftBehind(controller, destinationPath_);
    }
    destinationInfo_ = share.bridge->CreateFileInfo(destinationPath_, queryFlags_);
    ReadFailureInfo(controller);
    return true;
  }
  fsError_ = controller.ApplyFileAttributes(nullptr, handle_->GetPath(), &entryCopy_);
  if (fsError_.kind == 0) {
    ReportWhole(controller);
  } else {
    destinationInfo_ = share.bridge->CreateFileInfo(destinationPath_, queryFlags_);
    LogDebug(LogCategory::kFiles, "FC[%R]: unable to write attrs to file \"%s\", error: %d",
             &share.logTag, destinationPath_.c_str(), static_cast<int>(fsError_.kind));
    attributesFailed_ = true;
  }
  ReadFailureInfo(controller);
  return true;
}

bool DirectPostDownloadJob::CompleteEntry(SyncFilesController& controller, SyncFileEntry* live) {
  if (live != nullptr && !succeeded_) {
    live->SetDirectTorrentDownloadAttemptFailed(true);
    live->SetPVInfo(PVInfo::FromFileInfo(destinationInfo_, controller.GetShare()),
                    controller.GetShare());
  }
  return FixSuffixOnFileJob::CompleteEntry(controller, live);
}
