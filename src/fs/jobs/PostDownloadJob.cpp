#include "fs/jobs/PostDownloadJob.h"

#include <cerrno>
#include <utility>

#include "core/TransferSettings.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "fs/util/Handle.h"
#include "logging/Log.h"
#include "torrent/BaseTorrentFile.h"
#include "torrent/FileStorage.h"
#include "torrent/TorrentController.h"
#include "util/StringSerializable.h"

PostDownloadJob::PostDownloadJob(SyncFileEntry* entry, SyncFilesController* controller,
                                 std::optional<uint64_t> suffixSize)
    : BaseEntryJob(*controller, entry), suffixSize_(suffixSize) {}

PostDownloadJob::~PostDownloadJob() {
  if (torrent_ == nullptr) return;
  torrent_->ReleaseIoRef();
  if (TorrentController* torrents = GetController().GetTorrentController(); torrents != nullptr) {
    torrents->ReleaseIfDone(torrent_.get());
  }
}

void PostDownloadJob::SetTorrent(std::shared_ptr<BaseTorrentFile> torrent) {
  if (torrent_ != nullptr) torrent_->ReleaseIoRef();
  torrent_ = std::move(torrent);
  if (torrent_ != nullptr) torrent_->AddIoRef();
}

int32_t PostDownloadJob::GetNextStep(SyncFilesController& /*controller*/) {
  const SyncFileEntry* live = GetEntry();
  if (live == nullptr) return SKIP;
  entryCopy_ = *live;
  return PERFORM_DISK;
}

uint32_t PostDownloadJob::DestinationQueryFlags(SyncFilesController& controller) {
  return 4u | (controller.GetSettings().GetBool(TransferSettings::kFixConflictingPaths) ? 1u : 0u);
}

bool PostDownloadJob::Perform(SyncFilesController& controller) {
  const ShareContext& share = controller.GetShare();
  // What stands at the path once the work is done: its file id and the
  // stamp by which a later look knows it for what this job placed.
  if (succeeded_ && entryCopy_.GetType() != SyncFileEntry::kTypeStream && share.bridge != nullptr &&
      share.bridge->IsLocalStorage()) {
    destinationInfo_ =
        share.bridge->CreateFileInfo(entryCopy_.GetFullPath(), DestinationQueryFlags(controller));
  }
  if (succeeded_ && entryCopy_.GetType() == SyncFileEntry::kTypeFile && share.bridge != nullptr &&
      share.bridge->IsCloud() && share.bridge->SupportsFSMeta() && share.BridgeSupportsETags() &&
      share.IsETagsEnabled()) {
    storeInfo_ = share.bridge->CreateFileInfo(entryCopy_.GetFullPath(), 0);
  }
  return true;
}

void PostDownloadJob::SetFSError(SyncFilesController& controller, uint32_t kind,
                                 const ErrorInfo& error) {
  // A download the system refuses to write, create or move into place is a
  // matter of permissions (an immutable or foreign folder), whichever step
  // met it: the user's remedy is the same.
  const bool refused = error.system_error == EPERM || error.system_error == EACCES;
  if (refused && (kind == kWriteFile || kind == kCantMoveSuffix || kind == kCreateFile)) {
    kind = kLockPermissions;
  }
  fsError_ = SyncFileEntry::MakeFSError(kind, controller.GetShare(), error);
}

void PostDownloadJob::ReadFailureInfo(SyncFilesController& controller) {
  const ShareContext& share = controller.GetShare();
  if (succeeded_ || share.bridge == nullptr || share.bridge->IsCaseSensitive()) return;
  failureInfo_ = controller.GetFileInfo(entryCopy_.GetFullPath(), 0);
}

bool PostDownloadJob::MoveSuffix(SyncFilesController& controller, const std::string& suffixPath,
                                 const std::string& path, ErrorInfo* error) {
  const ShareContext& share = controller.GetShare();
  if (share.bridge == nullptr) {
    *error = ErrorInfo::FromSystemError(ENODEV);
    return false;
  }
  return share.bridge->MoveFile(suffixPath, path, error);
}

bool PostDownloadJob::DeletePath(SyncFilesController& controller, const std::string& path,
                                 ErrorInfo* error) {
  const ShareContext& share = controller.GetShare();
  const std::shared_ptr<SyncHandle> handle =
      share.bridge != nullptr ? share.bridge->CreateHandle(path, SyncHandle::kTypeFile) : nullptr;
  if (handle == nullptr) {
    *error = ErrorInfo::FromSystemError(ENODEV);
    return false;
  }
  return handle->Delete(false, error);
}

bool PostDownloadJob::RefusesShortSuffix(SyncFilesController& controller, const std::string& path) {
  const uint64_t wanted = entryCopy_.GetSize();
  if (*suffixSize_ >= wanted) return false;
  const SyncFileEntry::PathFmt shown = entryCopy_.GetPathFmt();
  LogDebug(LogCategory::kFiles,
           "FC[%R]: suffix %s size=%ld is shorter than expected=%ld for file %O, won't move it",
           &controller.GetShare().logTag, path.c_str(), static_cast<long>(*suffixSize_),
           static_cast<long>(wanted), Obj(shown));
  SetFSError(controller, kCantMoveSuffix, ErrorInfo(SE_FS_FILE_CHANGED));
  succeeded_ = false;
  return true;
}

bool PostDownloadJob::CheckSuffixSize(SyncFilesController* controller,
                                      const std::string& suffixPath, FileStorage* storage) {
  const ShareContext& share = controller->GetShare();
  if (!suffixSize_.has_value()) {
    const SyncFileInfo info =
        share.bridge != nullptr
            ? share.bridge->CreateFileInfo(suffixPath, controller->MakeFileInfoFlags(0))
            : SyncFileInfo::CreateEmpty();
    if (!info.HasPath() || !info.Exists()) {
      const ErrorInfo error =
          info.GetError().IsError() ? info.GetError() : ErrorInfo::FromSystemError(ENOENT);
      LogDebug(LogCategory::kFiles, "FC[%R]: failed to query suffix %s size, error %O",
               &share.logTag, suffixPath.c_str(), Obj(error));
      SetFSError(*controller, kCantMoveSuffix, error);
      succeeded_ = false;
      return false;
    }
    suffixSize_ = static_cast<uint64_t>(info.GetSize());
  }
  if (*suffixSize_ == entryCopy_.GetSize()) return true;
  if (RefusesShortSuffix(*controller, suffixPath)) return false;
  ErrorInfo openError;
  std::shared_ptr<SyncHandle> handle;
  if (storage != nullptr) {
    handle = storage->GetSuffixHandle(FileStorage::kOpenOrCreate, &openError);
  } else if (share.bridge != nullptr) {
    // A torrent without a storage of its own: the file is opened here.
    handle = share.bridge->CreateHandle(suffixPath, SyncHandle::kTypeFile);
    if (handle != nullptr && !handle->Open(FileStorage::kOpenExisting)) {
      openError = handle->GetLastError();
    }
  }
  if (handle == nullptr) openError = ErrorInfo::FromSystemError(ENODEV);
  const bool cut = TruncateSuffix(controller, handle, openError);
  if (storage != nullptr) {
    storage->CloseSuffix();
  } else if (handle != nullptr) {
    handle->Close();
  }
  return cut;
}

bool PostDownloadJob::CheckSuffixSizeOfHandle(SyncFilesController* controller,
                                              const std::shared_ptr<SyncHandle>& handle) {
  if (!suffixSize_.has_value()) {
    IOResult result;
    const uint64_t size = handle->GetSize(&result);
    if (result.error.IsError()) {
      LogDebug(LogCategory::kFiles, "FC[%R]: failed to query suffix %s handle size, error %O",
               &controller->GetShare().logTag, handle->GetPath().c_str(), Obj(result.error));
      SetFSError(*controller, kCantMoveSuffix, result.error);
      succeeded_ = false;
      return false;
    }
    suffixSize_ = size;
  }
  if (*suffixSize_ == entryCopy_.GetSize()) return true;
  if (RefusesShortSuffix(*controller, handle->GetPath())) return false;
  return TruncateSuffix(controller, handle, ErrorInfo());
}

bool PostDownloadJob::TruncateSuffix(SyncFilesController* controller,
                                     const std::shared_ptr<SyncHandle>& handle,
                                     ErrorInfo openError) {
  const ShareContext& share = controller->GetShare();
  const std::string path = handle != nullptr ? handle->GetPath() : std::string();
  const SyncFileEntry::PathFmt shown = entryCopy_.GetPathFmt();
  LogDebug(LogCategory::kFiles,
           "FC[%R]: unexpected suffix %s size=%ld, expected=%ld for file %O, will truncate before "
           "move",
           &share.logTag, path.c_str(), static_cast<long>(suffixSize_.value_or(0)),
           static_cast<long>(entryCopy_.GetSize()), Obj(shown));
  if (!openError.IsError() && !handle->SetSize(entryCopy_.GetSize(), nullptr)) {
    openError = handle->GetLastError();
  }
  if (!openError.IsError()) {
    suffixSize_ = entryCopy_.GetSize();
    return true;
  }
  LogDebug(LogCategory::kFiles, "FC[%R]: unable to truncate suffix %s, error %O", &share.logTag,
           path.c_str(), Obj(openError));
  SetFSError(*controller, kCantMoveSuffix, openError);
  succeeded_ = false;
  return false;
}

bool PostDownloadJob::FlushInPlace(SyncFilesController& controller,
                                   std::shared_ptr<SyncHandle>& handle, bool* completed) {
  FileStorage* storage = torrent_ != nullptr ? torrent_->GetFileStorage() : nullptr;
  ErrorInfo error;
  if (storage != nullptr && storage->HasOpenHandle()) {
    handle = storage->GetSuffixHandle(FileStorage::kOpenOrCreate, &error);
  }
  // Only an object storage's upload handle writes a download in place.
  if (handle == nullptr || error.IsError() || !handle->IsOpen() || !handle->HasPendingParts()) {
    ASSERT_FAILED();
    SetFSError(controller, kCantMoveSuffix,
               error.IsError() ? error : ErrorInfo::FromSystemError(EBADF));
    succeeded_ = false;
    return false;
  }
  if (!handle->Flush(&error)) {
    LogDebug(LogCategory::kFiles, "FC[%R]: unable to flush buffers for file \"%s\", error: %O",
             &controller.GetShare().logTag, handle->GetPath().c_str(), Obj(handle->GetLastError()));
    succeeded_ = false;
    return false;
  }
  if (completed != nullptr) *completed = true;
  if (!CheckSuffixSizeOfHandle(&controller, handle)) return false;
  storage->ReleaseUpload();
  return true;
}

bool PostDownloadJob::Complete(SyncFilesController& controller) {
  return CompleteEntry(controller, GetEntry());
}

bool PostDownloadJob::CompleteEntry(SyncFilesController& controller, SyncFileEntry* live) {
  if (live == nullptr) {
    // Removed meanwhile: nothing is left to update.
    if (torrent_ != nullptr && fsError_.IsError()) torrent_->SetFsError(fsError_);
    return true;
  }
  const ShareContext& share = controller.GetShare();
  if (succeeded_) {
    // The file now on disk is the download's own change to the entry: the
    // torrent's reference follows it, so that its release still finds the
    // entry (clears its torrent mark, does not take it for one gone).
    const bool boundToTorrent = torrent_ != nullptr && torrent_->GetEntryRef().Get() == live;
    controller.SetEntryExistsOnDisk(live, true, false);
    if (boundToTorrent) torrent_->RefreshEntryRef();
    live->ClearPVInfo(share);
    // Its content is recorded: no earlier attempt's leftover is there now.
    live->SetCreatedByAttempt(false);
    if (live->GetType() != SyncFileEntry::kTypeStream) {
      controller.EraseEntryFileId(live);
      controller.AssignEntryFileId(live, destinationInfo_.GetFileId());
    }
    if (entryCopy_.GetType() == SyncFileEntry::kTypeFile) TakeCopyNames(controller, *live);
    live->SetTriedToDownload(false);
    // The download is the file now: an earlier try's failure to make it so
    // (shown in the folder's warnings) no longer holds.
    if (!fsError_.IsError()) {
      for (const uint32_t kind : {kWriteFile, kCantMoveSuffix, kCreateFile}) {
        controller.RemoveEntryFSError(live, kind);
      }
    }
  } else {
    controller.CheckConflictingName(live, failureInfo_);
    if (torrent_ != nullptr && fsError_.IsError()) torrent_->SetFsError(fsError_);
  }
  controller.OnPostDownloadWorkFinished(live, succeeded_);
  if (succeeded_ && live->GetType() == SyncFileEntry::kTypeFile) {
    controller.RecordDiskStamp(live, destinationInfo_);
    if (storeInfo_.HasPath() && !storeInfo_.GetError().IsError()) {
      controller.RecordStoreVersion(live, storeInfo_);
    }
  }
  return true;
}

void PostDownloadJob::TakeCopyNames(SyncFilesController& controller, SyncFileEntry& live) {
  const int64_t remoteMTime = entryCopy_.GetRemoteMTime();
  if (remoteMTime != -1) {
    const SyncFileEntry::PathFmt shown = entryCopy_.GetPathFmt();
    LogDebug(LogCategory::kFiles,
             "FC[%R]: will use mt: %u for file %O - wasn't able to set remote mtime",
             &controller.GetShare().logTag, static_cast<unsigned>(remoteMTime), Obj(shown));
    live.SetRemoteMTime(remoteMTime);
  }
  if (entryCopy_.GetDiskNameView() == live.GetDiskNameView()) return;
  if (entryCopy_.HasNameOnDisk()) {
    live.SetNameOnDisk(entryCopy_.GetNameOnDiskView());
  } else {
    live.ClearNameOnDisk();
  }
}
