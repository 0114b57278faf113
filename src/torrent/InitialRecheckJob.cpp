#include "torrent/InitialRecheckJob.h"

#include <cerrno>
#include <utility>

#include "core/FileEntryError.h"
#include "fs/FSBridge.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/util/Handle.h"
#include "fs/util/OsFile.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "torrent/FileStorage.h"
#include "torrent/TorrentFile.h"

namespace {

// path less its last component ("" when it has only one).
std::string RecheckParentPath(const std::string& path, char separator) {
  const size_t at = path.rfind(separator);
  return at == std::string::npos ? std::string() : path.substr(0, at);
}

}  // namespace

InitialRecheckJob::InitialRecheckJob(TorrentFile* torrent, const SyncFileEntry& entry,
                                     const SyncFileEntry& parentEntry,
                                     std::shared_ptr<SyncFilesController> controller, Done done)
    : TorrentJob(torrent, 0, kActivityRecheck),
      entry_(entry),
      parent_entry_(parentEntry),
      file_info_(SyncFileInfo::CreateEmpty()),
      controller_(std::move(controller)),
      bridge_(controller_->GetShare().bridge),
      done_(std::move(done)) {
  // A folder without a bridge of its own is on local storage.
  if (bridge_ == nullptr) bridge_ = std::make_shared<FSBridgeImpl>();
  if (entry_.ExistsOnDisk(false)) return;
  const ByteVector bits = entry_.GetPieces(controller_->GetShare());
  const uint64_t n = entry_.GetTotalPieces();
  if (n == 0) return;
  // The highest present piece bounds what the download file must hold.
  for (uint64_t i = n; i-- > 0;) {
    if ((i >> 3) < bits.size() && ((bits[i >> 3] >> (i & 7)) & 1) != 0) {
      max_suffix_size_ = entry_.GetSize() / n * (i + 1);
      break;
    }
  }
}

bool InitialRecheckJob::Execute() {
  if (entry_.GetType() == SyncFileEntry::kTypeFile) {
    if (CheckFile()) CheckSuffix();
  } else {
    CheckStream();
  }
  return true;
}

void InitialRecheckJob::Reject(int32_t fileErrorCode, const ErrorInfo& error) {
  result_.rejected = true;
  result_.file_error = std::make_shared<FileEntryError>(fileErrorCode, error);
}

bool InitialRecheckJob::CheckFile() {
  const FSBridgeImplBase& bridge = *bridge_;
  const std::string path = entry_.GetFullPath();
  file_info_ = bridge.CreateFileInfo(path, controller_->MakeFileInfoFlags(0));
  if (file_info_.Exists() && (file_info_.GetError().IsError() || file_info_.GetMTime() == -1)) {
    LogDebug(LogCategory::kFiles, "unable to obtain file info for file \"%s\", error: %O",
             file_info_.GetPath().c_str(), &file_info_.GetError());
    error_ = file_info_.GetError();
    return false;
  }
  bool passed = true;
  if (!file_info_.Exists()) {
    if (controller_->continuousFileTransfer && bridge.SupportsFolders()) {
      const std::string parent = RecheckParentPath(path, bridge.GetPathSeparator());
      const SyncFileInfo parentInfo = bridge.CreateFileInfo(parent, 1);
      if (!parentInfo.IsDirectory() && parent != entry_.GetRootFullPath()) {
        LogDebug(LogCategory::kFiles,
                 "parent \"%s\" is modified on disk - rejecting file \"%s\" until parent info is "
                 "updated",
                 parent.c_str(), path.c_str());
        Reject(BaseFileEntryError::ERROR_PARENT_CHANGED, ErrorInfo());
        return false;
      }
    }
  }
  // What an earlier attempt left at the path is nobody's change to wait
  // for: the download goes on and moves it out of its way. A user's write
  // over it is a change like any other.
  if (!entry_.IsAttemptsLeftover(file_info_) && controller_->GetOverwriteChanges() != 1 &&
      controller_->CheckStrategyFilters(&entry_, file_info_)) {
    const ShareContext& share = controller_->GetShare();
    const PVInfo known = PVInfo::FromEntry(entry_, share, false);
    const PVInfo onDisk = PVInfo::FromFileInfo(file_info_, share);
    const PVInfo::FormatArg knownArg(known, share);
    const PVInfo::FormatArg diskArg(onDisk, share);
    LogDebug(LogCategory::kFiles,
             "file \"%s\" is modified on disk (%O != %O) - rejecting until file info is updated",
             file_info_.GetPath().c_str(), &knownArg, &diskArg);
    result_.info_changed = true;
    Reject(BaseFileEntryError::ERROR_FILE_CHANGED, ErrorInfo());
    passed = false;
  }
  if (!passed && result_.info_changed && file_info_.GetFinalPath().empty()) {
    file_info_ = controller_->GetFileInfo(file_info_.GetPath(), controller_->MakeFileInfoFlags(0));
  }
  return passed;
}

void InitialRecheckJob::CheckSuffix() {
  if (entry_.ExistsOnDisk(false)) return;
  FileStorage& storage = *torrent_->GetFileStorage();
  if (torrent_->WritesInPlace()) {
    ErrorInfo openError;
    const std::shared_ptr<SyncHandle> handle =
        storage.GetSuffixHandle(FileStorage::kOpenOrCreate, &openError);
    if ((openError.system_error != 0 && openError.system_error != ENOENT) ||
        (openError.system_error == 0 && openError.IsError())) {
      LogDebug(LogCategory::kFiles, "unable to create handle for suffix file \"%s\", error: %O",
               storage.GetPath(kSuffixFile).c_str(), &openError);
      error_ = openError;
      return;
    }
    // An upload the storage resumed holds the recorded pieces; a local
    // file never keeps a remote copy of a partial upload.
    if (handle != nullptr && handle->IsOpen() && handle->HasRemoteCopy()) {
      result_.suffix_exists = true;
      IOResult io;
      result_.suffix_size = handle->GetSize(&io);
    }
    return;
  }
  const FSBridgeImplBase& bridge = *bridge_;
  const std::string path = entry_.GetFullPath();
  const std::string& suffixPath = storage.GetPath(kSuffixFile);
  const SyncFileInfo suffix = bridge.CreateFileInfo(suffixPath, 1);
  // A service failing for a while tells nothing of the download file: the
  // recorded pieces wait for the next recheck instead of being forgotten.
  if (FileStorage::MayClearLater(suffix.GetError())) {
    LogDebug(LogCategory::kFiles, "unable to obtain file info for suffix file \"%s\", error: %O",
             suffixPath.c_str(), &suffix.GetError());
    error_ = suffix.GetError();
    return;
  }
  // That storage lists a download file only once its upload ended.
  if (bridge.GetType() == FSBridge::kOneDrive && suffix.IsNotFound() && !entry_.HasAllPieces()) {
    LogDebug(LogCategory::kFiles, "assuming suffix \"%s\" exists on disk", suffixPath.c_str());
    result_.suffix_exists = true;
    result_.suffix_size = max_suffix_size_;
    return;
  }
  const uint64_t size = suffix.Exists() ? static_cast<uint64_t>(suffix.GetSize()) : 0;
  if (entry_.IsFileLike() && entry_.GetSize() > 0 && entry_.GetHavePieces() > 0 &&
      size < max_suffix_size_) {
    LogDebug(LogCategory::kFiles, "unexpected suffix file \"%s\" size %Lu, expected %Lu",
             suffixPath.c_str(), size, max_suffix_size_);
    return;
  }
  if (size > entry_.GetSize()) {
    LogDebug(LogCategory::kFiles,
             "unexpected suffix file \"%s\" (\"%s\") size %Lu, expected <= %Lu (too large), will "
             "truncate",
             suffix.GetPath().c_str(), path.c_str(), size, entry_.GetSize());
    const std::shared_ptr<SyncHandle> handle =
        bridge.CreateHandle(suffix.GetPath(), SyncHandle::kTypeFile);
    if (handle == nullptr || !handle->Open(FileStorage::kOpenExisting)) {
      const ErrorInfo failure =
          handle != nullptr ? handle->GetLastError() : ErrorInfo::FromSystemError(EINVAL);
      LogDebug(LogCategory::kFiles, "failed to open file \"%s\" (\"%s\") for truncating - %O",
               suffix.GetPath().c_str(), path.c_str(), &failure);
      error_ = failure;
      return;
    }
    ErrorInfo failure;
    if (!handle->SetSize(entry_.GetSize(), &failure)) {
      IOResult io;
      LogDebug(LogCategory::kFiles, "failed to truncate \"%s\" (\"%s\") from %Lu to %Lu - %O",
               suffix.GetPath().c_str(), path.c_str(), handle->GetSize(&io), entry_.GetSize(),
               &failure);
      error_ = handle->GetLastError().IsError() ? handle->GetLastError() : failure;
      return;
    }
    handle->Close();
  }
  if (suffix.Exists()) {
    LogDebug(LogCategory::kFiles, "suffix \"%s\" exists on disk, won't perform recheck",
             suffixPath.c_str());
    result_.suffix_exists = true;
    result_.suffix_size = size;
    return;
  }
  ErrorInfo createError;
  const std::shared_ptr<SyncHandle> created =
      storage.GetSuffixHandle(FileStorage::kOpenTruncate, &createError);
  if (createError.IsError()) {
    LogDebug(LogCategory::kFiles, "unable to create empty suffix for file \"%s\", error: %O",
             created != nullptr ? created->GetPath().c_str() : suffixPath.c_str(), &createError);
    error_ = createError;
  }
}

void InitialRecheckJob::CheckStream() {
  const ShareContext& share = controller_->GetShare();
  const FSBridgeImplBase& bridge = *bridge_;
  const std::string streamPath = entry_.GetFullPath();
  const std::string ownerPath = RecheckParentPath(streamPath, bridge.GetPathSeparator());
  const std::string downloadPath = entry_.GetDownloadPath(share);
  const bool inFile = entry_.HasFlag(1, SyncFileEntry::kStreamInFile);
  if (inFile && downloadPath.empty()) {
    LogDebug(LogCategory::kFiles, "stream \"%s\" is stored in file, but there is no service folder",
             streamPath.c_str());
    error_.system_error = ENOENT;
    Reject(BaseFileEntryError::ERROR_FILE_REMOVED, error_);
    return;
  }
  SyncFileInfo owner = bridge.CreateFileInfo(ownerPath, controller_->MakeFileInfoFlags(0));
  const SyncFileInfo download = bridge.CreateFileInfo(downloadPath, 1);
  if (!owner.Exists()) {
    LogDebug(LogCategory::kFiles,
             "stream \"%s\" owner does not exists on disk, stream check has failed",
             streamPath.c_str());
    error_ = owner.GetError();
    Reject(BaseFileEntryError::ERROR_PARENT_REMOVED, error_);
    return;
  }
  if (parent_entry_.CheckIntegrity(share) &&
      controller_->CheckStrategyFilters(&parent_entry_, owner)) {
    LogDebug(LogCategory::kFiles,
             "Parent \"%s\" is modified on disk - rejecting stream \"%s\" until parent info is "
             "updated",
             ownerPath.c_str(), streamPath.c_str());
    Reject(BaseFileEntryError::ERROR_PARENT_CHANGED, error_);
    return;
  }
  if (entry_.ExistsOnDisk(false)) {
    if (inFile) {
      const SyncFileInfo stored = bridge.CreateFileInfo(entry_.GetStreamContentPath(share), 1);
      if (stored.GetError().IsError()) {
        LogDebug(LogCategory::kFiles, "failed to check stream \"%s\" in stream storage, error=%O",
                 streamPath.c_str(), &stored.GetError());
        error_ = stored.GetError();
        Reject(BaseFileEntryError::ERROR_FILE_REMOVED, error_);
      }
      return;
    }
    if (!owner.ListStreams()) {
      LogDebug(LogCategory::kFiles, "stream \"%s\" was not found, list streams failed - %O",
               streamPath.c_str(), &owner.GetError());
      error_ = owner.GetError();
      Reject(BaseFileEntryError::ERROR_FILE_REMOVED, error_);
      return;
    }
    const std::string name = entry_.GetDiskName();
    for (const FileInfoImplBase::Stream& stream : owner.GetStreams()) {
      if (stream.name == name) return;
    }
    LogDebug(LogCategory::kFiles, "stream \"%s\" does not exists on disk, stream check has failed",
             streamPath.c_str());
    error_.system_error = ENOENT;
    Reject(BaseFileEntryError::ERROR_FILE_REMOVED, error_);
    return;
  }
  // A partial stream download is never resumed.
  if (download.Exists()) {
    if (const std::shared_ptr<SyncHandle> leftover =
            bridge.CreateHandle(downloadPath, SyncHandle::kTypeFile);
        leftover != nullptr) {
      ErrorInfo ignored;
      leftover->Delete(false, &ignored);
    }
  }
  if (inFile) {
    const std::string stored = entry_.GetStreamContentPath(share);
    LogDebug(LogCategory::kFiles, "stream \"%s\" is marked as stored in file, building path \"%s\"",
             streamPath.c_str(), stored.c_str());
    OsFile::CreateDirectories(RecheckParentPath(stored, bridge.GetPathSeparator()));
  }
}

bool InitialRecheckJob::Complete() {
  result_.file_exists = file_info_.Exists() && entry_.GetType() == SyncFileEntry::kTypeFile;
  result_.error = error_;
  result_.completed = true;
  if (result_.info_changed) controller_->UpdateChangedFile(nullptr, file_info_);
  done_(std::move(result_));
  return true;
}
