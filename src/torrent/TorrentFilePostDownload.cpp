// The end of a download: the download file flushed and optionally verified
// once more, its size recorded and its handles closed; then the torrent
// removes itself and hands the entry to the files controller, whose job puts
// the downloaded data in place.

#include <cerrno>
#include <utility>

#include "core/FileEntryError.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/util/Handle.h"
#include "logging/Log.h"
#include "torrent/FileStorage.h"
#include "torrent/TorrentFile.h"

namespace {

// The handle's error, or EBADF when it gave none.
ErrorInfo PostDownloadHandleError(const ErrorInfo& error) {
  return error.IsError() ? error : ErrorInfo::FromSystemError(EBADF);
}

}  // namespace

void TorrentFile::SetupPostDownloadWork(bool alreadyVerified) {
  if (IsDeleted()) return;
  if (state_ != POST_DOWNLOAD_WORK) {
    LogTf("switching state %s -> %s", StateName(state_), StateName(POST_DOWNLOAD_WORK));
    AssignState(POST_DOWNLOAD_WORK);
  }
  download_size_.reset();
  post_download_error_ = ErrorInfo();
  if (!alreadyVerified && hash_required_ && settings_.transfer_job_verify_downloaded_files &&
      local_storage_) {
    LogTf("will verify downloaded file");
    QueueDiskFunction([this] { FlushSuffixFile(); }, [this] { StartVerificationRescan(); }, false);
    return;
  }
  QueueDiskFunction([this] { FinishDownloadedFile(); }, [this] { DoPostDownloadWork(); }, false);
}

void TorrentFile::FlushSuffixFile() {
  ErrorInfo error;
  const std::shared_ptr<SyncHandle> handle =
      file_storage_->GetSuffixHandle(FileStorage::kOpenRead, &error);
  if (handle == nullptr || !handle->IsOpen()) {
    // A download file lost behind the agent ends the torrent with an error,
    // not the process.
    const ErrorInfo lost = PostDownloadHandleError(error);
    LogTf("unable to flush buffers on suffix file - %O", &lost);
    flush_error_ = lost.system_error != 0 ? lost.system_error : EBADF;
    return;
  }
  LogTf("flushing suffix file buffers..");
  ErrorInfo flushError;
  if (handle->Flush(&flushError)) {
    file_storage_->CloseAll();
    LogTf("suffix file buffers were flushed");
    return;
  }
  const ErrorInfo failed = PostDownloadHandleError(flushError);
  LogTf("unable to flush buffers on suffix file - %O", &failed);
  flush_error_ = failed.system_error != 0 ? failed.system_error : EIO;
}

void TorrentFile::FinishDownloadedFile() {
  ErrorInfo error;
  const std::shared_ptr<SyncHandle> handle =
      file_storage_->GetSuffixHandle(FileStorage::kOpenOrCreate, &error);
  if (handle == nullptr || !handle->IsOpen()) {
    post_download_error_ = PostDownloadHandleError(error);
    LogTf("unable to open suffix file to finish the download - %O", &post_download_error_);
    return;
  }
  IOResult result;
  const uint64_t size = handle->GetSize(&result);
  if (result.error.IsError()) {
    post_download_error_ = result.error;
  } else {
    download_size_ = size;
  }
  // An upload in place is completed by the job that puts the file in place;
  // one under the download name is completed here, before the file moves.
  if (writes_in_place_ && !result.error.IsError()) {
    file_storage_->HoldUpload();
  } else if (!result.error.IsError() && handle->HasMultipartUpload()) {
    ErrorInfo completion;
    if (!handle->Flush(&completion)) {
      post_download_error_ = PostDownloadHandleError(completion);
      LogTf("unable to complete the upload of the suffix file - %O", &post_download_error_);
    }
  }
  file_storage_->CloseAll();
}

void TorrentFile::DoPostDownloadWork() {
  // Removed while the finish step ran (its entry replaced by a peer's, the
  // agent stopping): the work ends here, and the release of the finish
  // step's reference closes what it left open.
  if (IsDeleted()) {
    LogTf("torrent removed, skipping post download");
    post_download_error_ = ErrorInfo();
    return;
  }
  if (post_download_error_.IsError()) {
    ReportFileError(ERROR_FIX_SUFFIX_FILE, post_download_error_);
    post_download_error_ = ErrorInfo();
  }
  if (error_ != nullptr) {
    const bool hasPieces = have_count_ == piece_count_ && (HasMeta() || !hash_required_);
    LogTf(
        "error occurred during DoPostDownloadWork - tf error: %s, tf has pieces: %d, tf was "
        "deleted: %d",
        error_->GetError().ToString().c_str(), hasPieces ? 1 : 0, IsDeleted() ? 1 : 0);
    return;
  }
  Remove("work complete");
  SyncFileEntry* entry = entry_ref_.Get();
  if (entry == nullptr) {
    LogTf("entry changed, skipping post download");
    return;
  }
  const bool needsHash = settings_.transfer_job_force_owner_to_hash_file && entry->IsFileLike() &&
                         entry->GetState() == SyncFileEntry::kStateCreated &&
                         entry->GetSize() != 0 && entry->IsHashEmpty();
  if (needsHash && target_entry_ != nullptr &&
      target_entry_->GetType() == SyncFileEntry::kTypeEmpty) {
    LogTf("tried to complete file with empty hash which is required");
    ReportFileError(ERROR_BAD_FILE_HASH, ErrorInfo(SE_NO_ERROR));
    return;
  }
  const std::shared_ptr<SyncFilesController> controller = controller_;
  if (controller == nullptr) return;
  controller->OnTorrentFinished(entry, shared_from_this(), download_size_);
}
