// What every kind of torrent shares: binding to its entry and folder, the
// state machine, the first error, I/O references, the disk-job queue and the
// release notice to the files controller.

#include "torrent/BaseTorrentFile.h"

#include <cstdarg>
#include <cstdlib>
#include <utility>

#include "core/CoreClock.h"
#include "core/FileEntryError.h"
#include "core/FolderKey.h"
#include "core/SyncMessageThread.h"
#include "fs/DiskIO.h"
#include "fs/FullFileIndexer.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "torrent/TorrentJob.h"
#include "util/FormatArgs.h"

const char* BaseTorrentFile::StateName(int32_t state) {
  static const char* const kNames[] = {
      "LOAD",    "LOADED",   "REC_METADATA",      "LOOKUP_LOCAL_COPY",
      "RECHECK", "DOWNLOAD", "STATE_VERIFY_DATA", "POST_DOWNLOAD_WORK",
      "SEED"};
  return state >= LOAD && state <= SEED ? kNames[state - LOAD] : "INVALID";
}

BaseTorrentFile::BaseTorrentFile(std::shared_ptr<const TransferSettings> settings)
    : transfer_settings_(std::move(settings)), last_status_(CachedMonotonicSeconds()) {}

BaseTorrentFile::~BaseTorrentFile() {
  if (io_refs_ != 0) ASSERT_FATAL();
  if (controller_ != nullptr) {
    // The release notice runs later on the core thread, when the torrent is
    // gone: it clears the entry's torrent mark and tells the controller.
    auto notice = [controller = controller_, entryRef = entry_ref_, error = error_,
                   fsError = fs_error_, reindex = reindex_on_release_,
                   writeMeta = write_hash_meta_on_release_]() {
      SyncFileEntry* entry = entryRef.Get();
      if (entry != nullptr) entry->SetTorrentActive(false);
      controller->OnTorrentReleased(entry, error, fsError, reindex, writeMeta);
    };
    if (!PostFunctionToMessageThread(std::move(notice))) {
      LogDebug(LogCategory::kFiles, "TF[%R] [%p][%s]: release notice not posted", &log_tag_,
               this, name_.c_str());
    }
  }
  LogTf("deleted");
  ReleaseHashRegistration();
}

void BaseTorrentFile::LogTf(const char* format, ...) const {
  va_list args;
  va_start(args, format);
  char* body = VFormatToNewString(format, args);
  va_end(args);
  LogDebug(LogCategory::kFiles, "TF[%R] [%p][%s]: %s", &log_tag_, this, name_.c_str(),
           body != nullptr ? body : "");
  free(body);
}

void BaseTorrentFile::Init(SyncFileEntry* entry, std::shared_ptr<SyncFilesController> controller,
                           TrafficStatListener* trafficListener) {
  entry_ref_.Assign(entry);
  entry->SetTorrentActive(true);
  target_entry_ = std::make_shared<const SyncFileEntry>(*entry);
  path_ = entry->GetPathVector();
  name_ = entry->GetFullPath();
  priority_ = -1;
  controller_ = std::move(controller);
  if (controller_ != nullptr) {
    log_tag_ = controller_->GetShare().logTag;
    if (const std::shared_ptr<FolderKey>& key = controller_->GetFolderKey(); key != nullptr) {
      folder_key_ = key;
      if (key->GetSecret() != nullptr) share_id_ = key->GetShareId();
    }
    // A kind given its pools before Init keeps them.
    if (disk_io_ == nullptr) {
      disk_io_ = controller_->diskIO;
      drive_id_ = controller_->driveId;
    }
  }
  traffic_listener_ = trafficListener;
  piece_count_ = entry->GetTotalPieces();
  piece_size_ = FullFileIndexer::CalcPieceSize(entry->GetSize(), piece_count_);
  is_seed_side_ = entry->ExistsOnDisk(false);
  LogTf("created");
}

void BaseTorrentFile::SetState(int32_t state) {
  if (state == state_) return;
  if (state_ == SEED && state == POST_DOWNLOAD_WORK) ASSERT_FATAL();
  LogTf("change state from \"%s\" to \"%s\"", StateName(state_), StateName(state));
  state_ = state;
}

bool BaseTorrentFile::ShouldCreateMetadata() {
  return hash_required_;
}

void BaseTorrentFile::SetError(std::shared_ptr<BaseFileEntryError> error) {
  ASSERT_OR_REPORT(error != nullptr);
  if (error == nullptr || error_ != nullptr) return;
  error_ = std::move(error);
}

void BaseTorrentFile::SetFileError(int32_t kind) {
  SetError(std::make_shared<FileEntryError>(kind, ErrorInfo()));
}

void BaseTorrentFile::SetFsError(const FileEntryFSError& record) {
  if (fs_error_.IsError()) return;
  fs_error_ = record;
}

uint64_t BaseTorrentFile::GetErrorCode() const {
  return error_ != nullptr ? error_->GetErrorCode() : 0;
}

int32_t BaseTorrentFile::GetErrorKind() const {
  return error_ != nullptr ? error_->GetKind() : 0;
}

std::string BaseTorrentFile::GetErrorName() const {
  return error_ != nullptr ? FileEntryErrorKindName(error_->GetKind()) : std::string();
}

void BaseTorrentFile::SetPriority(int32_t priority) {
  if (priority == priority_) return;
  LogTf("change prio from %d to %d", priority_, priority);
  priority_ = priority;
}

bool BaseTorrentFile::ParseMetadata() {
  SetState(LOADED);
  return true;
}

void BaseTorrentFile::AddIoRef() {
  ++io_refs_;
}

void BaseTorrentFile::ReleaseIoRef() {
  if (--io_refs_ < 0) ASSERT_FATAL();
}

bool BaseTorrentFile::AcceptNewerEntry(const std::shared_ptr<SyncPeer>&, const SyncFileEntry*) {
  return false;
}

bool BaseTorrentFile::StopDownloadingFromPeer(const std::shared_ptr<SyncPeer>&,
                                              const std::string&) {
  return false;
}

std::string BaseTorrentFile::GetTransferPath() const {
  if (writes_in_place_ || target_entry_ == nullptr || controller_ == nullptr) {
    return std::string();
  }
  return target_entry_->GetDownloadPath(controller_->GetShare());
}

bool BaseTorrentFile::HasSameHash(const SyncFileEntry& entry) const {
  return target_entry_ != nullptr && target_entry_->HasSameHash(entry);
}

bool BaseTorrentFile::IsTypeCompatible(int32_t type) const {
  return type == GetType() || (type == kKindDirectV2 && GetType() == kKindDirectV3);
}

bool BaseTorrentFile::IsAsyncIOEnabled() const {
  return controller_ != nullptr && controller_->IsAsyncIOEnabled();
}

void BaseTorrentFile::RefreshEntryRef() {
  // The entry object stays; only its identity changed.
  SyncFileEntry* entry = entry_ref_.Assign(nullptr);
  entry_ref_.Assign(entry);
}

uint64_t BaseTorrentFile::GetBytesNeededOnDisk(const SyncFileEntry& entry) {
  if (entry.ExistsOnDisk(false)) return 0;
  return entry.GetSize();
}

void BaseTorrentFile::LoadMetadata() {
  SetState(LOAD);
}

void BaseTorrentFile::CheckInactivityTimeout() {
  if (IsActive() || state_ == INVALID || state_ == SEED) return;
  if (error_ == nullptr) SetError(std::make_shared<TimeoutTorrentError>());
}

bool BaseTorrentFile::CheckSeedFileUnchanged(const SyncFileInfo&, const ErrorInfo&) {
  return false;
}

bool BaseTorrentFile::QueueDiskJob(std::unique_ptr<Worker::Job> job, bool force) {
  if (IsDeleted() && !force) return false;
  if (disk_io_ == nullptr) return false;
  job->SetCompletionQueueId(static_cast<int32_t>(completion_queue_));
  return disk_io_->AddJob(drive_id_, job, true);
}

bool BaseTorrentFile::QueueDiskFunction(std::function<void()> diskStep,
                                        std::function<void()> completion, bool force) {
  return QueueDiskJob(
      std::make_unique<TorrentJob::AnonJob>(this, std::move(diskStep), std::move(completion)),
      force);
}

void BaseTorrentFile::ReleaseHashRegistration() {
  hash_registration_.reset();
}
