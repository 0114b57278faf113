// What every kind of torrent shares: binding to its entry and folder, the
// state machine, the first error, I/O references, the disk-job queue and the
// release notice to the files controller.

#include "torrent/BaseTorrentFile.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <utility>

#include "core/CoreClock.h"
#include "core/FileEntryError.h"
#include "core/FolderKey.h"
#include "core/CoreLock.h"
#include "core/RunContext.h"
#include "core/SyncMessageThread.h"
#include "core/SyncPeer.h"
#include "fs/DiskIO.h"
#include "fs/FullFileIndexer.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/LoadMetadataJob.h"
#include "fs/storage/SyncDb.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "torrent/TorrentController.h"
#include "torrent/TorrentJob.h"
#include "util/FormatArgs.h"
#include "util/Interceptor.h"

namespace {

// A modification time as a 32-bit record keeps it: -1 and times outside the
// range are not kept.
uint32_t ClampTime(int64_t time) {
  // The range test runs on the 64-bit value, before the cast. Cast first, a time of 2^32 + 5 would
  // wrap to 5 and pass for a real time; tested first, it becomes kNoTime, as -1 does.
  return time < 0 || time >= int64_t{PVInfo::kNoTime} ? PVInfo::kNoTime
                                                      : static_cast<uint32_t>(time);
}

}  // namespace

// The table starts at LOAD, so a state's index is its value less 1: SEED (9) reads slot 8. The
// names must keep the order of the State enum.
const char* BaseTorrentFile::StateName(int32_t state) {
  static const char* const kNames[] = {
      "LOAD",    "LOADED",   "REC_METADATA",      "LOOKUP_LOCAL_COPY",
      "RECHECK", "DOWNLOAD", "STATE_VERIFY_DATA", "POST_DOWNLOAD_WORK",
      "SEED"};
  return state >= LOAD && state <= SEED ? kNames[state - LOAD] : "INVALID";
}

// The status clock starts at the current time, not at 0, so a new torrent's age counts from its
// making. Folder, entry and disk pool stay unset until Init.
BaseTorrentFile::BaseTorrentFile(std::shared_ptr<const TransferSettings> settings)
    : transfer_settings_(std::move(settings)), last_status_(CachedMonotonicSeconds()) {}

// Jobs refer to the torrent by bare pointer, so destruction with an I/O reference still out is
// fatal rather than left to a later completion.
BaseTorrentFile::~BaseTorrentFile() {
  if (io_refs_ != 0) ASSERT_FATAL();
  if (controller_ != nullptr) {
    // The release notice runs later on the core thread, when the torrent is
    // gone: it clears the entry's torrent mark and tells the controller.
    auto notice = [controller = controller_, entryRef = entry_ref_, error = error_,
                   fsError = fs_error_, reindex = reindex_on_release_,
                   writeMeta = write_hash_meta_on_release_]() {
      // The entry may have left the tree by now. The controller is told all the same, with a null
      // entry, so that the errors and the two release flags still reach it.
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

void BaseTorrentFile::LogTfFormatted(const char* format, ...) const {
  // The body is made before the line's own test: without the category, a
  // torrent's state lines (several for every file) format nothing.
  if (!IsLogEnabled(LogCategory::kFiles)) return;
  va_list args;
  va_start(args, format);
  // The body is a heap string owned here and freed below; when it could not be made, the line is
  // logged with an empty body.
  char* body = VFormatToNewString(format, args);
  va_end(args);
  LogDebug(LogCategory::kFiles, "TF[%R] [%p][%s]: %s", &log_tag_, this, name_.c_str(),
           body != nullptr ? body : "");
  free(body);
}

// Takes what the torrent needs from the live entry and the folder. The controller may be null: the
// torrent then has no share id, log tag or folder pool, and the methods that need a controller
// test for it.
void BaseTorrentFile::Init(SyncFileEntry* entry, std::shared_ptr<SyncFilesController> controller,
                           TrafficStatListener* trafficListener) {
  entry_ref_.Assign(entry);
  entry->SetTorrentActive(true);
  target_entry_ = std::make_shared<const SyncFileEntry>(*entry);
  path_ = entry->GetPathVector();
  name_ = entry->GetFullPath();
  // Set directly, not through SetPriority, so the step up from kLowestPriority logs no priority
  // change.
  priority_ = -1;
  controller_ = std::move(controller);
  if (controller_ != nullptr) {
    log_tag_ = controller_->GetShare().logTag;
    if (const std::shared_ptr<FolderKey>& key = controller_->GetFolderKey(); key != nullptr) {
      folder_key_ = key;
      // The share id stays empty for a key without a secret, though the key itself is kept above.
      if (key->GetSecret() != nullptr) share_id_ = key->GetShareId();
    }
    // A kind given its pools before Init keeps them.
    if (disk_io_ == nullptr) {
      // The folder's own pool comes first, then the run context's, which may be gone already. If
      // both are missing the pool stays null and QueueDiskJob refuses every job.
      disk_io_ = controller_->diskIO;
      if (disk_io_ == nullptr && controller_->runContext != nullptr) {
        disk_io_ = controller_->runContext->diskIO.lock();
      }
      drive_id_ = controller_->driveId;
    }
  }
  traffic_listener_ = trafficListener;
  piece_count_ = entry->GetTotalPieces();
  // Derived from the piece count, so the count has to be set first.
  piece_size_ = FullFileIndexer::CalcPieceSize(entry->GetSize(), piece_count_);
  // Decided once, from whether the file is on disk at binding; a download that finishes later does
  // not change it here.
  is_seed_side_ = entry->ExistsOnDisk(false);
  LogTf("created");
}

// Setting the current state again does nothing: no log line, no message and no count. The
// interceptor is told before the check below, so a fatal transition has been reported by then.
void BaseTorrentFile::SetState(int32_t state) {
  if (state == state_) return;
  if (Interceptor::IsOpen()) {
    const std::string line = std::string("{\"id\": 9, \"from\": \"") + StateName(state_) +
                             "\", \"to\": \"" + StateName(state) + "\"}";
    Interceptor::Exchange(line.data(), line.size());
  }
  // Once seeding, a torrent may not fall back to its post-download work. This is the one
  // transition refused here; the order of the others is up to the callers.
  if (state_ == SEED && state == POST_DOWNLOAD_WORK) ASSERT_FATAL();
  LogTf("change state from \"%s\" to \"%s\"", StateName(state_), StateName(state));
  AssignState(state);
}

void BaseTorrentFile::AssignState(int32_t state) {
  // Only crossing the SEED border is counted: DOWNLOAD to SEED reports true, SEED to LOAD false,
  // LOAD to LOADED nothing. The old state is needed for the test, so state_ is overwritten last.
  if (seed_counter_ != nullptr && (state_ == SEED) != (state == SEED)) {
    seed_counter_->OnSeedStateChanged(state == SEED);
  }
  state_ = state;
}

// Calling this for a file that is not on disk is fatal. Without a controller the hash_required_
// flag alone decides.
bool BaseTorrentFile::ShouldCreateMetadata() {
  if (target_entry_ == nullptr || !target_entry_->ExistsOnDisk(false)) ASSERT_FATAL();
  if (controller_ == nullptr) return hash_required_;
  const SyncFileEntry& entry = *target_entry_;
  // Ownership and write access matter only while the entry has no hash, since metadata made then
  // would give it its first one. An entry that has a hash goes straight to the question of whether
  // one is wanted.
  if (entry.IsHashEmpty()) {
    if (!entry.IsOwnedByMe(controller_->GetShare())) {
      LogTf("won't create metadata as we're not a file owner");
      return false;
    }
    if (!controller_->HasWriteAccess()) {
      LogTf("RO peer won't create metadata");
      return false;
    }
  }
  if (controller_->continuousFileTransfer || hash_required_ || controller_->NeedsOwnerHash(&entry)) {
    return true;
  }
  LogTf("won't create metadata in non-continuous transfer for file, no hash required");
  return false;
}

// A later error is dropped silently, so the first cause is what the release notice carries. A null
// error is reported and ignored.
void BaseTorrentFile::SetError(std::shared_ptr<BaseFileEntryError> error) {
  AssertCoreLockHeld();
  ASSERT_OR_REPORT(error != nullptr);
  if (error == nullptr || error_ != nullptr) return;
  error_ = std::move(error);
}

void BaseTorrentFile::SetFileError(int32_t kind) {
  SetError(std::make_shared<FileEntryError>(kind, ErrorInfo()));
}

// Kept apart from error_: setting one does not set the other, and the release notice hands over
// both.
void BaseTorrentFile::SetFsError(const FileEntryFSError& record) {
  AssertCoreLockHeld();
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
  // A torrent removed while a job held it (a seeding side served from its
  // read's completion) would otherwise wait for the next per-second pass,
  // still counting as an upload or download against the agent's limits.
  if (io_refs_ == 0) ReleaseOnceIdle();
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

// This works one way only: a v3 torrent answers a request for kind 1, but a v2 torrent does not
// answer one for kind 2.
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
  // The version on disk stays until the download replaces it.
  const PVInfo version = entry.GetPVInfo();
  // The old version counts only when it has a type and a known size. For a new size of 700 over a
  // kept version of 300 the answer is 1000; with the old size unknown it is 700.
  const uint64_t kept = version.type != 0 && version.size != PVInfo::kUnknownSize ? version.size : 0;
  return entry.GetSize() + kept;
}

// Tries three sources in turn: full metadata still queued for the database, by content hash;
// queued partial metadata, by path and version; then a job. The first two finish inside this call,
// so the torrent may already be started or removed when it returns. A torrent removed meanwhile
// drops its result.
void BaseTorrentFile::LoadMetadata() {
  SetState(LOAD);
  // Shared by the job, which fills it, and the completion, which empties it, so it lives until
  // both are done.
  auto result = std::make_shared<ByteVector>();
  const ByteVector hash =
      target_entry_ != nullptr ? target_entry_->GetHashVector() : ByteVector();
  SyncDb* db = controller_ != nullptr ? controller_->database.get() : nullptr;
  if (!hash.empty() && db != nullptr) {
    SyncDb::QueuedValue queued = db->GetQueuedMeta(hash);
    if (!queued.notQueued && !queued.value.empty()) {
      if (IsDeleted()) return;
      metadata_buffer_ = std::move(queued.value);
      OnMetadataLookedUp();
      return;
    }
  }
  // With no controller to approve it, the lookup ends in the torrent's removal.
  if (controller_ == nullptr) {
    OnMetadataLookedUp();
    return;
  }
  const ByteVector partialKey =
      target_entry_ != nullptr ? target_entry_->GetPathHash() : ByteVector();
  const ByteVector partialIdent =
      target_entry_ != nullptr ? target_entry_->GetVersionKey() : ByteVector();
  if (db != nullptr) {
    SyncDb::QueuedValue queued = db->ReadQueuedPartialMeta(
        partialKey,
        std::string_view(reinterpret_cast<const char*>(partialIdent.data()), partialIdent.size()));
    // Unlike the full metadata above, a queued partial value ends the search even when it is
    // empty.
    if (!queued.notQueued) {
      if (IsDeleted()) return;
      partial_metadata_ = std::move(queued.value);
      OnMetadataLookedUp();
      return;
    }
  }
  auto job = std::make_unique<LoadMetadataJob>(
      *controller_, this, hash, partialKey, partialIdent, hash.empty(), result,
      [this, result](bool partial) {
        if (IsDeleted()) return;
        (partial ? partial_metadata_ : metadata_buffer_) = std::move(*result);
        OnMetadataLookedUp();
      });
  // At once and without a path lock: the job is made for the folder, so in
  // its list it would wait for the root, that is for every running entry
  // job (a cloud upload's completion takes seconds), and hold back every
  // job queued behind it meanwhile.
  QueueJobParams params;
  // The job is assigned to the database's drive, which may differ from drive_id_, where the
  // torrent's own disk jobs run.
  params.diskId = controller_->GetDbDriveId();
  params.runNow = true;
  controller_->QueueEntryJob(std::move(job), params);
}

// The parse result is passed on, not acted on here: the controller has the last word even after a
// failed parse. Partial metadata alone counts as none in the third argument. On refusal the peers
// are told before Remove stops the work.
void BaseTorrentFile::OnMetadataLookedUp() {
  const bool parsed = ParseMetadata();
  SyncFileEntry* entry = entry_ref_.Get();
  const bool goOn = controller_ != nullptr &&
                    controller_->OnEntryMetadataLoaded(this, entry, !metadata_buffer_.empty(), parsed);
  if (goOn) {
    OnMetadataLoaded();
    return;
  }
  NotifyPeersOfError(SE_TORRENT_INIT_ERROR);
  Remove("metadata not loaded");
}

// A torrent not yet started or already seeding cannot time out. This records the error and no
// more; state and removal are left to others.
void BaseTorrentFile::CheckInactivityTimeout() {
  if (IsActive() || state_ == INVALID || state_ == SEED) return;
  AssertCoreLockHeld();
  if (error_ == nullptr) SetError(std::make_shared<TimeoutTorrentError>());
}

void BaseTorrentFile::IndexChangedFileAgain() {
  SyncFileEntry* entry = entry_ref_.Get();
  if (entry == nullptr || controller_ == nullptr) return;
  entry->SetForceUpdate(true);
  entry->SetModified(true);
  controller_->UpdateChangedFile(entry, SyncFileInfo::CreateEmpty());
}

// The read error is looked at first, since it can settle the matter without file information.
// Other read errors fall through to the comparison. Each true answer has also set
// ERROR_FILE_CHANGED, unless an earlier error stands.
bool BaseTorrentFile::CheckSeedFileUnchanged(const SyncFileInfo& info, const ErrorInfo& readError) {
  const auto changed = [this](const char* line) {
    LogTf("%s", line);
    SetFileError(BaseFileEntryError::ERROR_FILE_CHANGED);
    return true;
  };
  if (readError.IsPreconditionFailed()) {
    LogTf("file updated while seeding: %O", &readError);
    IndexChangedFileAgain();
    SetFileError(BaseFileEntryError::ERROR_FILE_CHANGED);
    return true;
  }
  if (readError.IsFileNotFound()) {
    return changed("file updated while seeding (can't get state to compare)");
  }
  // No path means there is no file information to compare, so the file counts as unchanged.
  if (!info.HasPath()) return false;
  const SyncFileEntry* entry = entry_ref_.Get();
  if (entry == nullptr || info.GetError().IsError() || controller_ == nullptr) {
    return changed("file updated while seeding (can't get state to compare)");
  }
  const ShareContext& share = controller_->GetShare();
  // Built from the live tree entry, not from target_entry_, so an entry updated since binding is
  // compared in its present version. Its time is clamped to the 32-bit form that the record keeps.
  PVInfo expected;
  expected.type = entry->GetType();
  expected.mtime = ClampTime(entry->GetMTime());
  expected.size = entry->GetSize();
  const PVInfo onDisk = PVInfo::FromFileInfo(info, share);
  // Only type, time and size are carried over. Whatever else the on-disk record holds would differ
  // from the defaults in the expected one and could make an unchanged file look changed.
  PVInfo current;
  current.type = onDisk.type;
  current.mtime = onDisk.mtime;
  current.size = onDisk.size;
  if (current.IsSame(expected, share, false)) return false;
  const PVInfo::FormatArg shownCurrent(current, share);
  const PVInfo::FormatArg shownExpected(expected, share);
  LogTf("file updated while seeding, current state: %O, expected: %O", &shownCurrent,
        &shownExpected);
  SetFileError(BaseFileEntryError::ERROR_FILE_CHANGED);
  return true;
}

bool BaseTorrentFile::QueueDiskJob(std::unique_ptr<Worker::Job> job, bool force) {
  // With force, a removed torrent can still queue a job. The job is owned by this call, so a
  // refusal here destroys it.
  if (IsDeleted() && !force) return false;
  if (disk_io_ == nullptr) return false;
  int32_t queue = completion_queue_;
  // A queue set through SetDiskPools wins. Otherwise completions go to the core thread's disk I/O
  // queue, or to queue 0 when that thread does not exist.
  if (queue < 0) queue = SyncMessageThread::Exists() ? SyncMessageThread::Instance().GetDiskIOQueueId() : 0;
  job->SetCompletionQueueId(queue);
  return disk_io_->AddJob(drive_id_, job, true);
}

// Call this before Init to keep these pools: Init takes the folder's pool and drive only while no
// pool is set. The completion queue is never touched by Init.
void BaseTorrentFile::SetDiskPools(std::shared_ptr<DiskIO> diskIO, int64_t driveId,
                                   int32_t completionQueue) {
  disk_io_ = std::move(diskIO);
  drive_id_ = driveId;
  completion_queue_ = completionQueue;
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

void BaseTorrentFile::AddDownloadingPeer(std::weak_ptr<SyncPeer> peer) {
  // Peers gone since are dropped here, so the list stays as long as the
  // peers that still hold the torrent.
  std::erase_if(downloading_peers_, [](const std::weak_ptr<SyncPeer>& p) { return p.expired(); });
  // Two weak pointers are equal when neither orders before the other, which compares ownership
  // without locking. A peer added twice is therefore listed, and later notified, once.
  const auto same = [&peer](const std::weak_ptr<SyncPeer>& p) {
    return !p.owner_before(peer) && !peer.owner_before(p);
  };
  if (std::none_of(downloading_peers_.begin(), downloading_peers_.end(), same)) {
    downloading_peers_.push_back(std::move(peer));
  }
}

// The flag is set before the peers are told, so their callbacks already see the torrent as
// deleted. The list is moved out first: a callback that changes it cannot disturb the loop, and a
// second call does not notify the same peers again.
void BaseTorrentFile::MarkRemoved() {
  removed_.store(true, std::memory_order_release);
  std::vector<std::weak_ptr<SyncPeer>> peers;
  peers.swap(downloading_peers_);
  for (const std::weak_ptr<SyncPeer>& weak : peers) {
    if (const std::shared_ptr<SyncPeer> peer = weak.lock(); peer != nullptr) {
      peer->OnTorrentRemoved(*this);
    }
  }
}

void BaseTorrentFile::ReleaseOnceIdle() {
  // The last job's release checks again when a job still holds it.
  if (!IsRemovedAndIdle() || !SyncMessageThread::Exists()) return;
  const std::weak_ptr<BaseTorrentFile> weak = weak_from_this();
  // Posted instead of done here, because letting the torrent go can destroy it while ReleaseIoRef
  // or another of its methods is still running. The weak pointer keeps the posted step from
  // prolonging its life; if it is gone by then, nothing happens.
  SyncMessageThread::Instance().Post([weak] {
    const std::shared_ptr<BaseTorrentFile> torrent = weak.lock();
    if (torrent == nullptr || torrent->controller_ == nullptr) return;
    if (TorrentController* torrents = torrent->controller_->GetTorrentController();
        torrents != nullptr) {
      torrents->ReleaseIfDone(torrent.get());
    }
  });
}
