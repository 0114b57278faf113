#include "torrent/FileStorage.h"

#include <fcntl.h>

#include <cerrno>

#include <utility>

#include "core/SyncError.h"
#include "fs/DiskIO.h"
#include "fs/util/AsyncFileHandle.h"
#include "fs/util/Handle.h"
#include "net/http/HttpIncomingMessage.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "torrent/TorrentFile.h"
#include "util/linux/DirectIoAlignment.h"
#include "util/linux/Preallocate.h"

FileStorage::FileStorage(TorrentFile* owner) : owner_(owner) {}

FileStorage::~FileStorage() {
  ASSERT_OR_REPORT(fs_refs_ == 0);
  CloseOriginal();
  ReleaseUpload();
}

void FileStorage::Init(const InitArgs& args) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  executable_ = args.executable;
  file_size_ = args.file_size;
  use_async_io_ = args.use_async_io;
  unbuffered_ = args.unbuffered;
  preallocate_ = args.preallocate;
  advanced_preallocate_ = args.advanced_preallocate;
  multipart_upload_ = args.multipart_upload;
  original_path_ = args.original_path;
  suffix_path_ = args.suffix_path;
  const auto make = [this, &args](const std::string& path) -> std::shared_ptr<SyncHandle> {
    if (args.make_handle) return args.make_handle(path);
    AsyncIO* target = owner_->GetServices().disk_io.get();
    if (use_async_io_ && target != nullptr) return std::make_shared<AsyncFileHandle>(path, target);
    return SyncHandle::CreateLocal(path, SyncHandle::kTypeFile);
  };
  suffix_ = make(suffix_path_);
  original_ = make(original_path_);
  suffix_buffered_ = unbuffered_ ? make(suffix_path_) : nullptr;
  suffix_->EnableLocking();
  original_->EnableLocking();
  if (suffix_buffered_ != nullptr) suffix_buffered_->EnableLocking();
}

bool FileStorage::MayClearLater(const ErrorInfo& failure) {
  if (!failure.IsError() || failure.IsFileNotFound()) return false;
  // The cloud requests' own retry rule, once their retries are spent: a
  // refusal by its status (but 501, which no later attempt changes), no
  // answer or one cut short by the client's error (a local failure has
  // none).
  const int32_t status = failure.http_code;
  if (status >= 300) return status != 501 && IsRetryableCloudError(status, SE_NO_ERROR, {});
  return failure.sync_error != SE_NO_ERROR && IsRetryableCloudError(0, failure.sync_error, {});
}

void FileStorage::SetPieceLayout(uint64_t pieceCount, uint64_t pieceSize) {
  piece_count_ = pieceCount;
  piece_size_ = pieceSize;
}

uint64_t FileStorage::PieceSize(uint64_t piece) const {
  if (piece >= piece_count_) {
    ASSERT_FAILED();
    return 0;
  }
  return piece + 1 == piece_count_ ? file_size_ - piece * piece_size_ : piece_size_;
}

std::shared_ptr<SyncHandle> FileStorage::GetHandle(int32_t fileType, int32_t disposition,
                                                   ErrorInfo* err) {
  if (fileType == kOriginalFile) return GetOriginalHandle(disposition, err);
  if (disposition == kOpenRead || disposition == kOpenReadAlso) disposition = kOpenExisting;
  return GetSuffixHandle(disposition, err);
}

std::shared_ptr<SyncHandle> FileStorage::GetSuffixHandle(int32_t disposition, ErrorInfo* err) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (suffix_ == nullptr) return nullptr;
  if (suffix_->IsOpen()) return suffix_;
  if (open_error_set_) {
    if (err != nullptr) *err = open_error_;
    return suffix_;
  }
  // Unbuffered writes go straight to the disk too (O_DIRECT); a file system
  // that refuses it opens through the page cache.
  if (!suffix_->Open(disposition, unbuffered_, unbuffered_ ? O_DIRECT : 0, 0, executable_) &&
      (!unbuffered_ || suffix_->GetLastError().system_error != EINVAL ||
       !suffix_->Open(disposition, false, 0, 0, executable_))) {
    if (err != nullptr) *err = suffix_->GetLastError();
    LogDebug(LogCategory::kFiles, "FSTORAGE: Error opening \"%s\": %O", suffix_path_.c_str(),
             &suffix_->GetLastError());
    return suffix_;
  }
  LogDebug(LogCategory::kFiles, "FSTORAGE: Opened handle %Lu - \"%s\"",
           static_cast<uint64_t>(suffix_->GetDescriptor()), suffix_path_.c_str());
  direct_alignment_ =
      unbuffered_ ? DirectIoAlignment(static_cast<int>(suffix_->GetDescriptor())) : 0;
  if (owner_->GetHaveCount() == 0) PrepareSuffixSize(*suffix_, err);
  if (multipart_upload_) StartMultipartUpload(*suffix_, err);
  return suffix_;
}

bool FileStorage::StartMultipartUpload(SyncHandle& handle, ErrorInfo* err) {
  // Each range of the torrent is one part; pieces already verified mean
  // their parts are with the service, so the upload they went into resumes.
  const uint64_t partSize = owner_->GetRangeSpan() * piece_size_;
  IOResult started;
  const bool resumes = owner_->GetHaveCount() != 0;
  if (handle.InitMultipartUpload(file_size_, partSize, resumes, &started)) {
    if (resumes) {
      // The record may name a range whose part was still on its way when
      // it was saved: the torrent keeps only what the service holds.
      confirmed_parts_.assign((file_size_ + partSize - 1) / partSize, false);
      for (uint64_t part = 0; part < confirmed_parts_.size(); ++part) {
        confirmed_parts_[part] = handle.HoldsUploadedPart(part);
      }
      confirmed_parts_set_ = true;
    }
    return true;
  }
  const ErrorInfo failure = started.error.IsError() ? started.error : handle.GetLastError();
  LogDebug(LogCategory::kFiles, "FSTORAGE: unable to initiate multipart upload for file \"%s\", error %O",
           suffix_path_.c_str(), &failure);
  // An upload that cannot be resumed holds none of the verified pieces: the
  // torrent hears of a missing download file, forgets them and starts anew.
  // A service that failed for a while said nothing of the upload: its parts
  // are still there for a later torrent of the file, which resumes it.
  resume_refused_ = owner_->GetHaveCount() != 0 && !MayClearLater(failure);
  open_error_ = resume_refused_ ? ErrorInfo::FromSystemError(ENOENT) : failure;
  open_error_set_ = true;
  if (err != nullptr) *err = open_error_;
  CloseHandle(suffix_);
  return false;
}

void FileStorage::PrepareSuffixSize(SyncHandle& handle, ErrorInfo* err) {
  if (advanced_preallocate_) {
    const int error = PreallocateFile(static_cast<int>(handle.GetDescriptor()), file_size_);
    if (error != 0) {
      const ErrorInfo failure = ErrorInfo::FromSystemError(error);
      LogDebug(LogCategory::kFiles,
               "FSTORAGE: unable to truncate (adv) suffix for file \"%s\", error %O",
               suffix_path_.c_str(), &failure);
      if (err != nullptr) *err = failure;
    }
  } else if (preallocate_) {
    ErrorInfo failure;
    if (!handle.SetSize(file_size_, &failure)) {
      LogDebug(LogCategory::kFiles, "FSTORAGE: unable to truncate suffix for file \"%s\", error %O",
               suffix_path_.c_str(), &failure);
      if (err != nullptr) *err = failure;
    }
  }
}

std::shared_ptr<SyncHandle> FileStorage::GetBufferedSuffixHandle(ErrorInfo* err) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  std::shared_ptr<SyncHandle> direct = GetSuffixHandle(kOpenOrCreate, err);
  if (suffix_buffered_ == nullptr || direct_alignment_ == 0 || !direct->IsOpen()) return direct;
  if (suffix_buffered_->IsOpen()) return suffix_buffered_;
  if (!suffix_buffered_->Open(kOpenExisting, false, 0, 0, executable_)) {
    if (err != nullptr) *err = suffix_buffered_->GetLastError();
    LogDebug(LogCategory::kFiles, "FSTORAGE: Error opening \"%s\": %O", suffix_path_.c_str(),
             &suffix_buffered_->GetLastError());
  }
  return suffix_buffered_;
}

std::shared_ptr<SyncHandle> FileStorage::GetOriginalHandle(int32_t disposition, ErrorInfo* err) {
  if (disposition != kOpenRead && disposition != kOpenReadAlso) ASSERT_FATAL();
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (original_ == nullptr) return nullptr;
  // A local handle never goes stale, and the opportunistic lock is the
  // storage layer's stub: nothing to check before handing it out.
  if (original_->IsOpen()) return original_;
  if (!original_->Open(disposition, unbuffered_, 0, 0, executable_)) {
    if (err != nullptr) *err = original_->GetLastError();
    LogDebug(LogCategory::kFiles, "FSTORAGE: Error opening \"%s\": %O", original_path_.c_str(),
             &original_->GetLastError());
    return original_;
  }
  LogDebug(LogCategory::kFiles, "FSTORAGE: Opened handle %Lu - \"%s\"",
           static_cast<uint64_t>(original_->GetDescriptor()), original_path_.c_str());
  return original_;
}

bool FileStorage::HasOpenHandle() const {
  // Under the lock: a disk thread may be closing a handle meanwhile.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return (suffix_ != nullptr && suffix_->IsOpen()) ||
         (suffix_buffered_ != nullptr && suffix_buffered_->IsOpen()) ||
         (original_ != nullptr && original_->IsOpen());
}

const std::string& FileStorage::GetPath(int32_t fileType) const {
  return fileType == kOriginalFile ? original_path_ : suffix_path_;
}

void FileStorage::CloseHandle(const std::shared_ptr<SyncHandle>& handle) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (handle == nullptr || !handle->IsOpen()) return;
  LogDebug(LogCategory::kFiles, "FSTORAGE: Closed handle %Lu - \"%s\"",
           static_cast<uint64_t>(handle->GetDescriptor()), handle->GetPath().c_str());
  handle->Close();
}

void FileStorage::HoldUpload() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  upload_held_ = multipart_upload_ && suffix_ != nullptr && suffix_->IsOpen();
}

void FileStorage::ReleaseUpload() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  upload_held_ = false;
  CloseSuffix();
}

bool FileStorage::TakeConfirmedParts(std::vector<bool>* parts) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!confirmed_parts_set_) return false;
  confirmed_parts_set_ = false;
  *parts = std::move(confirmed_parts_);
  confirmed_parts_.clear();
  return true;
}

bool FileStorage::TakeRefusedResume() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (!resume_refused_) return false;
  resume_refused_ = false;
  open_error_set_ = false;
  open_error_ = ErrorInfo();
  return true;
}

void FileStorage::CloseSuffix() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  if (upload_held_) return;
  CloseHandle(suffix_buffered_);
  CloseHandle(suffix_);
  direct_alignment_ = 0;
}

void FileStorage::CloseOriginal() {
  CloseHandle(original_);
}

void FileStorage::CloseAll() {
  CloseOriginal();
  CloseSuffix();
}
