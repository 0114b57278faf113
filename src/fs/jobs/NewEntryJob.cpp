#include "fs/jobs/NewEntryJob.h"

#include <cerrno>
#include <string>
#include <utility>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/TransferSettings.h"
#include "fs/DiskIO.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FSMeta.h"
#include "fs/FileChangeStamp.h"
#include "fs/FilesControllerListener.h"
#include "fs/FullFileIndexer.h"
#include "fs/NewEntryRecord.h"
#include "fs/PreviousJobRunContext.h"
#include "fs/ShareContext.h"
#include "fs/SharedScanState.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/storage/SyncDb.h"
#include "fs/tree/OtimeReservation.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/Handle.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "util/CompactTime.h"
#include "util/TimeBase.h"
#include "util/linux/FileTimes.h"
#include "util/string/Utf8.h"

namespace {

constexpr uint32_t kInvalidMTimeKind = 10;
constexpr uint32_t kInvalidSymlinkKind = 20;
// A run that waits for the second of a file's last change to pass waits at
// most a second and some: longer, the clock was set back.
constexpr uint32_t kMaxRehashWaitMs = 2000;

bool IsFileLikeType(uint32_t type) {
  return type == SyncFileEntry::kTypeFile || type == SyncFileEntry::kTypeStream;
}

ErrorInfo MissingFileError(const char* message) {
  ErrorInfo error = ErrorInfo::FromSystemError(ENOENT);
  error.message = message;
  return error;
}

// The last component of path after separator.
std::string LastComponent(const std::string& path, char separator) {
  const size_t slash = path.rfind(separator);
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

NewEntryJob::NewEntryJob(SyncFilesController& controller, const FSEvent& event, uint32_t entryType,
                         const ScanContext& scanContext, uint32_t mode)
    : BaseIndexingJob(controller),
      TridentJob(controller, event),
      event_(event),
      entryType_(entryType),
      treePath_(controller.GetSeparator()),
      name_(LastComponent(event.path, controller.GetSeparator())),
      scanContext_(scanContext),
      skipLockedFiles_(
          controller.GetSettings().GetBool(TransferSettings::kTransferJobSkipLockedFiles)),
      folderKey_(controller.GetFolderKey()),
      mode_(mode) {
  if (event.info == nullptr) ASSERT_FATAL();
  if (event.entry == nullptr) parentRef_.Assign(event.parent);
  // Entries are reached through the job's weak references only.
  event_.entry = nullptr;
  event_.parent = nullptr;
  const SyncFileInfo& info = *event.info;
  // Only a version whose bytes this agent holds in full describes the file:
  // a peer's version inserted for download (no pieces yet) shares size and
  // modification second with a local change of the same second.
  const auto describes = [&info](const SyncFileEntry& known) {
    return IsFileLikeType(known.GetType()) && !known.IsForceUpdate() && !known.IsHashEmpty() &&
           known.HasAllPieces() && info.Exists() &&
           static_cast<uint64_t>(info.GetSize()) == known.GetSize() &&
           info.GetMTime() == known.GetMTime();
  };
  const SyncFileEntry* knownVersion = event.entry;
  if (knownVersion == nullptr) {
    // A file the folder's tree lacks may be one only this side holds (a
    // read-only side's own file): the copy kept of it in the local files
    // tree is its known version, or each scan would hash it again.
    SyncFileEntryTree& local = controller.GetLocalFilesTree();
    const SyncFileEntry* cached = local.FindEntryByPathVector(&local.GetRoot(), event.relative);
    if (cached != nullptr && cached->GetParentRaw() != nullptr &&
        !SyncFileEntryTree::IsStub(*cached)) {
      knownVersion = cached;
    }
  }
  if (knownVersion != nullptr && describes(*knownVersion)) {
    reuseKnown_ = true;
    const auto [hash, length] = knownVersion->GetHash();
    knownHash_ = ByteVector(hash, length);
    knownPieces_ = knownVersion->GetTotalPieces();
  }
  if (event.entry != nullptr) {
    const SyncFileEntry& known = *event.entry;
    if (known.GetType() == SyncFileEntry::kTypeFile &&
        known.GetState() == SyncFileEntry::kStateCreated && !known.IsHashEmpty() &&
        known.HasAllPieces()) {
      RecordedVersion version;
      version.hash = known.GetHashVector();
      version.size = known.GetSize();
      version.mtime = known.GetMTime();
      version.perm = known.GetPerm();
      version.otime = known.GetOTime();
      version.owner = known.GetOwner();
      recorded_ = std::move(version);
    }
  }
  ApplySequentialIndexing(controller);
}

void NewEntryJob::ApplySequentialIndexing(SyncFilesController& controller) {
  const TransferSettings& settings = controller.GetSettings();
  if (NeedsHashing(controller) &&
      event_.info->GetSize() > settings.GetInt(TransferSettings::kFsSequentialIndexingThreshold) &&
      settings.GetBool(TransferSettings::kFsPreferSequentialIndexing)) {
    SetTargetPath(PathVector(controller.GetSeparator()));
  }
}

void NewEntryJob::ForgetKnownVersion(SyncFilesController& controller) {
  reuseKnown_ = false;
  hasPreviousRunEntry_ = false;
  knownHash_ = ByteVector();
  knownPieces_ = 0;
  ApplySequentialIndexing(controller);
}

NewEntryJob::NewEntryJob(SyncFilesController& controller, NewEntryJob& other)
    : BaseIndexingJob(controller),
      TridentJob(other),
      event_(std::move(other.event_)),
      entryType_(other.entryType_),
      treePath_(std::move(other.treePath_)),
      name_(LastComponent(event_.path, controller.GetSeparator())),
      scanContext_(std::move(other.scanContext_)),
      skipLockedFiles_(other.skipLockedFiles_),
      folderKey_(std::move(other.folderKey_)),
      indexer_(std::move(other.indexer_)),
      indexingStartTime_(other.indexingStartTime_),
      indexingStart_(other.indexingStart_),
      rehashWaits_(other.rehashWaits_),
      rehashAfter_(other.rehashAfter_),
      entryTime_(other.entryTime_),
      needsHashing_(other.needsHashing_),
      signEntries_(other.signEntries_),
      indexingPaused_(other.indexingPaused_),
      fileVanished_(other.fileVanished_),
      changedRuns_(other.changedRuns_),
      indexerStale_(other.indexerStale_),
      mode_(other.mode_),
      fsError_(other.fsError_),
      reuseKnown_(other.reuseKnown_),
      knownHash_(std::move(other.knownHash_)),
      knownPieces_(other.knownPieces_),
      recorded_(std::move(other.recorded_)),
      newEntry_(std::move(other.newEntry_)) {
  other.indexingPaused_ = false;
}

NewEntryJob::~NewEntryJob() = default;

// ---- Decisions

bool NewEntryJob::IsUnchangedSinceKnown() const {
  return reuseKnown_ && IsFileLikeType(entryType_);
}

bool NewEntryJob::IsUnchangedSincePreviousRun() const {
  const SyncFileInfo& info = *event_.info;
  return hasPreviousRunEntry_ && IsFileLikeType(entryType_) && !previousRunHash_.empty() &&
         info.Exists() && static_cast<uint64_t>(info.GetSize()) == previousRunSize_ &&
         info.GetMTime() == previousRunMTime_;
}

void NewEntryJob::TakePreviousRunEntry(SyncFilesController& controller) {
  hasPreviousRunEntry_ = false;
  const PreviousJobRunContext* context = controller.previousRunContext.get();
  if (context == nullptr || entryType_ == SyncFileEntry::kTypeFolder) return;
  const SyncFileEntry* previous = context->FindEntry(treePath_);
  if (previous == nullptr || !IsFileLikeType(previous->GetType())) return;
  const SyncFileEntry::PathFmt path = previous->GetFullPathFmt();
  LogDebug(LogCategory::kFiles, "FC[%R]: found previous run entry for tree path (%s): %O",
           &controller.GetShare().logTag, treePath_.GetText().c_str(),
           static_cast<const StringSerializable*>(&path));
  const auto [hash, length] = previous->GetHash();
  previousRunHash_ = ByteVector(hash, length);
  previousRunPieces_ = previous->GetTotalPieces();
  previousRunSize_ = previous->GetSize();
  previousRunMTime_ = previous->GetMTime();
  hasPreviousRunEntry_ = true;
}

void NewEntryJob::DropPreviousRunEntry(SyncFilesController& controller) {
  if (!hasPreviousRunEntry_) return;
  hasPreviousRunEntry_ = false;
  PreviousJobRunContext* context = controller.previousRunContext.get();
  if (context != nullptr) context->RemoveEntry(context->FindEntry(treePath_));
}

bool NewEntryJob::HasValidStoredHash(SyncFilesController& controller) const {
  const SyncFileInfo& info = *event_.info;
  if (entryType_ != SyncFileEntry::kTypeFile || !info.IsFile() || info.GetFSMeta().IsEmpty()) {
    return false;
  }
  const auto attributes = info.GetFSMeta().GetAttributes(controller.GetShare());
  if (!attributes.has_value() || attributes->hash.empty()) return false;
  const uint64_t size = static_cast<uint64_t>(info.GetSize());
  return FullFileIndexer::IsValidPieceCount(size, attributes->pieceCount);
}

bool NewEntryJob::NeedsHashing(SyncFilesController& controller) const {
  const SyncFileInfo& info = *event_.info;
  if (ClampToUInt32(info.GetMTime()) == 0xFFFFFFFFu) return false;
  if (IsUnchangedSinceKnown() || IsUnchangedSincePreviousRun() || HasValidStoredHash(controller)) {
    return false;
  }
  // Only the content of non-empty files and streams is hashed.
  if (mode_ >= 2 || !IsFileLikeType(entryType_)) return false;
  return info.Exists() && info.GetSize() > 0;
}

bool NewEntryJob::NeedsDiskRead(SyncFilesController& controller) const {
  const ShareContext& share = controller.GetShare();
  const SyncFileInfo& info = *event_.info;
  if (!share.BridgeSupportsFolders() && info.GetEntryType() == SyncFileInfo::kTypeFolder &&
      info.GetObjectKind() != 1) {
    return true;
  }
  return share.IsFSMetaEnabled() && info.GetFSMeta().IsEmpty();
}

int64_t NewEntryJob::ChooseEntryTime(SyncFilesController& controller) const {
  const ShareContext& share = controller.GetShare();
  const SyncFileEntry* entry = GetEntry();
  const int64_t base = entry != nullptr ? entry->NextLocalTime(share) : CachedWallClockSeconds();
  const int64_t mtime = event_.info->GetMTime();
  if (mtime == -1 || mtime >= base) return base;
  if (!signEntries_ || !controller.continuousFileTransfer) return base;
  if (entry == nullptr) return mtime;
  if (!scanContext_.pendingMark && controller.initialPeriodic && mtime < entry->GetTime() &&
      !entry->IsOwnedByMe(share)) {
    const SyncFileEntry::PathFmt path = entry->GetFullPathFmt();
    LogDebug(LogCategory::kFiles,
             "FC[%R]: Remote version of file %O is newer than local one found while the first "
             "periodic scan",
             &share.logTag, static_cast<const StringSerializable*>(&path));
    return mtime;
  }
  if (mtime > entry->GetTime() || (mtime == entry->GetTime() && entry->IsOwnedByMe(share))) {
    return mtime;
  }
  return base;
}

bool NewEntryJob::MustStop(SyncFilesController& controller) const {
  if (IsPoolUnavailable() || poolGone_ || controller.IsStopped()) return true;
  const SyncFileEntry* entry = GetEntry();
  return entry != nullptr && entry->HasFlag(2, SyncFileEntry::kPendingFSEvent);
}

// ---- Core thread: the first step

bool NewEntryJob::Prepare(const std::shared_ptr<SyncFilesController>& controller) {
  if (!TridentJob::Prepare(controller)) return false;
  if (parentRef_.IsNull()) return true;
  const SyncFileEntry* parent = parentRef_.Get();
  return parent != nullptr && parent->GetFullPathVector() == GetPath().GetParent();
}

int32_t NewEntryJob::PerformMain(SyncFilesController& controller) {
  const ShareContext& share = controller.GetShare();
  if (indexingPaused_) return PERFORM_DISK;
  if (!IsValidUtf8N(name_.size(), name_.data())) {
    LogDebug(LogCategory::kFiles, "FC[%R]: Won't create new entry \"%s\", invalid unicode",
             &share.logTag, event_.path.c_str());
    controller.GetListener().OnFileSkipped(event_.relative.GetText(), "invalid unicode");
    return SKIP;
  }
  if (event_.relative.IsEmpty()) return SKIP;
  if (treePath_.IsEmpty()) treePath_ = event_.relative;
  if (entryType_ == 0) ASSERT_FATAL();
  signEntries_ = controller.HasWriteAccess();
  entryTime_ = ChooseEntryTime(controller);
  TakePreviousRunEntry(controller);
  needsHashing_ = NeedsHashing(controller);
  return needsHashing_ || NeedsDiskRead(controller) ? PERFORM_DISK : PERFORM;
}

// ---- Disk thread: hashing

int32_t NewEntryJob::PerformDisk(SyncFilesController& controller) {
  if (NeedsDiskRead(controller)) {
    uint32_t flags = controller.MakeFileInfoFlags(4);
    if (event_.info->GetEntryType() == SyncFileInfo::kTypeFolder) flags |= 0x80;
    auto fresh = std::make_shared<SyncFileInfo>(controller.GetFileInfo(event_.path, flags));
    if (fresh->GetError().IsError()) {
      error_ = fresh->GetError();
      error_.message = "can't fetch file info";
      if (fresh->IsNotFound()) {
        fileVanished_ = true;
        return COMPLETE;
      }
      return ContinueWithEntry(controller);
    }
    event_.info = std::move(fresh);
    entryType_ = event_.info->GetEntryType();
    needsHashing_ = NeedsHashing(controller);
    if (!needsHashing_) return ContinueWithEntry(controller);
  }
  if (indexingPaused_) {
    indexingPaused_ = false;
    StartOrResumeIndexer(controller, true, nullptr, nullptr, 0);
    return DETACHED;
  }
  return PerformIndexing(controller);
}

uint64_t NewEntryJob::ItemSize() const {
  const SyncFileInfo& info = *event_.info;
  if (!info.Exists()) return 0;
  if (entryType_ != SyncFileEntry::kTypeStream) return static_cast<uint64_t>(info.GetSize());
  // The information is the file's; the stream's size is its listing's.
  for (const auto& stream : info.GetStreams()) {
    if (stream.name == name_) return static_cast<uint64_t>(stream.size);
  }
  return 0;
}

int32_t NewEntryJob::PerformIndexing(SyncFilesController& controller) {
  const ShareContext& share = controller.GetShare();
  const uint64_t size = ItemSize();
  if (size == 0) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: cancelling new entry job for \"%s\" - stream has been changed or was removed",
             &share.logTag, event_.path.c_str());
    error_ = MissingFileError("stream removed during torrent creation");
    return PERFORM;
  }
  if (rehashWaits_) {
    rehashWaits_ = false;
    FileTimes::SleepUntilStampClock(rehashAfter_, kMaxRehashWaitMs);
  }
  std::shared_ptr<RunContext> runContext = controller.runContext;
  std::shared_ptr<DiskIO> pool = runContext != nullptr ? runContext->diskIO.lock() : nullptr;
  if (pool == nullptr) {
    // At shutdown the pool goes before its last jobs: cancel, never abort.
    LogDebug(LogCategory::kFiles,
             "FC[%R]: cancelling new entry job for \"%s\" - disk thread pool is unavailable",
             &share.logTag, event_.path.c_str());
    poolGone_ = true;
    return COMPLETE;
  }
  std::shared_ptr<SyncHandle> handle;
  const FSBridgeImplBase* bridge = share.bridge.get();
  if (entryType_ == SyncFileEntry::kTypeStream) {
    handle = bridge != nullptr ? bridge->CreateHandle(event_.path, SyncHandle::kTypeStream)
                               : SyncHandle::CreateLocal(event_.path, SyncHandle::kTypeStream);
  } else if (bridge != nullptr && controller.UsesAsyncFullFileIndexing()) {
    handle = bridge->CreateAsyncFileHandle(event_.path, pool.get());
  }
  if (handle == nullptr) {
    handle = bridge != nullptr ? bridge->CreateHandle(event_.path, SyncHandle::kTypeFile)
                               : SyncHandle::CreateLocal(event_.path, SyncHandle::kTypeFile);
  }
  StartOrResumeIndexer(controller, false, std::move(pool), std::move(handle), size);
  return DETACHED;
}

void NewEntryJob::StartOrResumeIndexer(SyncFilesController& controller, bool resume,
                                       std::shared_ptr<DiskIO> pool,
                                       std::shared_ptr<SyncHandle> handle, uint64_t size) {
  auto completion = [this](FullFileIndexer& indexer) { OnIndexingDone(indexer); };
  auto control = [this](FullFileIndexer& indexer) { return ShouldStopIndexing(indexer); };
  SyncFilesController* owner = &controller;
  auto progress = [owner](FullFileIndexer&, uint64_t bytes, bool whole) {
    owner->MarkActivity(bytes, whole ? 1 : 0);
  };
  if (resume) {
    bytesAtResume_.store(indexer_->GetBytesIndexed());
    // The completion may come before Resume returns: nothing of the job is
    // touched afterwards.
    indexer_->Resume(std::move(completion), std::move(control), std::move(progress));
    return;
  }
  indexer_ = std::make_unique<FullFileIndexer>();
  indexerStale_ = false;
  indexingStartTime_ = static_cast<int64_t>(GetMonotonicMilliseconds64());
  indexingStart_ = FileTimes::GetStampClock();
  bytesAtResume_.store(0);
  indexer_->Start(controller.jobActivityMonitor.lock(), controller.runContext,
                  controller.GetSharePtr(), std::move(pool), controller.driveId, std::move(handle),
                  size, folderKey_, std::move(completion), std::move(control), std::move(progress));
}

int32_t NewEntryJob::ShouldStopIndexing(FullFileIndexer& indexer) {
  SyncFilesController& controller = GetController();
  {
    ScopedCoreLock lock;
    if (MustStop(controller)) return FullFileIndexer::kCancel;
  }
  // Each run between pauses hashes at least what one read brought, so that
  // a stream of urgent jobs cannot hold a large file back for ever.
  if (indexer.GetBytesIndexed() <= bytesAtResume_.load()) return FullFileIndexer::kGoOn;
  return controller.HasWaitingJobsAbove(GetPriority()) ? FullFileIndexer::kPause
                                                       : FullFileIndexer::kGoOn;
}

void NewEntryJob::OnIndexingDone(FullFileIndexer& indexer) {
  SyncFilesController& controller = GetController();
  const ShareContext& share = controller.GetShare();
  const FullFileIndexer::Status status = indexer.GetStatus();
  int32_t next = COMPLETE;
  if (status.IsCancelled()) {
    next = COMPLETE;
  } else if (status.IsPaused()) {
    indexingPaused_ = true;
    LogDebug(LogCategory::kFiles,
             "FC[%R]: preempting torrent creation for \"%s\" due to high-prio jobs in FC queue",
             &share.logTag, event_.path.c_str());
  } else if (status.IsOk()) {
    if (std::shared_ptr<SyncFileInfo> fresh = TakeChangedFileInfo(controller)) {
      next = OnChangedWhileIndexed(controller, std::move(fresh));
    } else {
      if (controller.database != nullptr) {
        controller.database->QueueKeyValue(SyncDb::kMeta, indexer.GetHash(), indexer.GetInfoDict());
      }
      next = ContinueWithEntry(controller);
    }
  } else if (status.GetCode() == FullFileIndexer::Status::kOpenFailed &&
             status.GetFileError().system_error == ENOENT) {
    // Gone since it was found: no entry, the path is checked again.
    fileVanished_ = true;
  } else {
    if (status.GetFileError().IsError()) {
      error_ = status.GetFileError();
    } else if (status.GetOplockError().IsError()) {
      error_ = status.GetOplockError();
    } else {
      error_ = ErrorInfo::FromSystemError(ENOENT);
    }
    if (status.GetCode() == FullFileIndexer::Status::kOpenFailed) {
      error_.message = "can't open file for indexing";
      LogDebug(LogCategory::kFiles,
               "FC[%R]: cancelling new entry job for \"%s\" - failed to init tf", &share.logTag,
               event_.path.c_str());
    } else {
      error_.message = "file indexing failed";
      LogDebug(LogCategory::kFiles,
               "FC[%R]: cancelling new entry job for \"%s\" - failed to finish tf", &share.logTag,
               event_.path.c_str());
    }
    next = ContinueWithEntry(controller);
  }
  Resume(next);
}

std::shared_ptr<SyncFileInfo> NewEntryJob::TakeChangedFileInfo(SyncFilesController& controller) {
  if (mode_ != 0 || entryType_ != SyncFileEntry::kTypeFile) return nullptr;
  auto fresh = std::make_shared<SyncFileInfo>(controller.GetFileInfo(event_.path, 4));
  // The file times of changes from the start on are not earlier than
  // indexingStart_, those of changes before now not later than end.
  const timespec end = FileTimes::GetPreciseClock();
  // The indexer reads on an open descriptor and sees no append, overwrite
  // in place or rename over the file while the bytes it was asked for are
  // there: the stamp does, unless times are whole seconds and the change
  // fell into the second of the file's last one.
  const FileChangeStamp stamp = fresh->GetChangeStamp();
  if (!fresh->IsFile() || !stamp.IsSameAs(event_.info->GetChangeStamp())) return fresh;
  if (!stamp.MayHideChangesBetween(indexingStart_, end)) return nullptr;
  rehashWaits_ = true;
  rehashAfter_ = stamp.GetSecondAfterLastChange();
  return fresh;
}

int32_t NewEntryJob::OnChangedWhileIndexed(SyncFilesController& controller,
                                           std::shared_ptr<SyncFileInfo> fresh) {
  indexerStale_ = true;
  const ShareContext& share = controller.GetShare();
  const std::string before = event_.info->GetChangeStamp().ToString();
  const std::string now = fresh->GetChangeStamp().ToString();
  if (rehashWaits_) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: file \"%s\" may have changed while it was indexed: its last change (%s) "
             "fell in a second of its indexing, in which whole-second times hide another one",
             &share.logTag, event_.path.c_str(), now.c_str());
  } else {
    LogDebug(LogCategory::kFiles, "FC[%R]: file \"%s\" changed while it was indexed (%s, now %s)",
             &share.logTag, event_.path.c_str(), before.c_str(), now.c_str());
  }
  if (!fresh->IsFile()) {
    // Gone or no longer a file: no entry, the path is checked again.
    fileVanished_ = true;
    return COMPLETE;
  }
  entryType_ = fresh->GetEntryType();
  event_.info = std::move(fresh);
  if (++changedRuns_ < kMaxChangedRuns) {
    reindex_ = true;
    return COMPLETE;
  }
  // A file that changes under every run is left with its error until the
  // error fixing tries it again.
  error_ = ErrorInfo::FromSystemError(EBUSY);
  error_.message = "file changed during indexing";
  fsError_ = controller.MakeIndexingFSError(error_);
  return ContinueWithEntry(controller);
}

bool NewEntryJob::HasUsableIndexerHash() const {
  return indexer_ != nullptr && !indexerStale_ && indexer_->GetStatus().IsOk() &&
         !indexer_->GetHash().empty();
}

int32_t NewEntryJob::ContinueWithEntry(SyncFilesController& controller) {
  if (signEntries_ && controller.GetShare().SignsEntries()) return PERFORM;
  return PerformWorker(controller);
}

// ---- Building the entry (worker pool or inline)

int32_t NewEntryJob::PerformWorker(SyncFilesController& controller) {
  const ShareContext& share = controller.GetShare();
  const SyncFileInfo& info = *event_.info;
  const uint64_t size = ItemSize();
  if (IsFileLikeType(entryType_)) {
    ByteVector hash;
    uint32_t pieces = 0;
    if (IsUnchangedSinceKnown()) {
      hash = knownHash_;
      pieces = knownPieces_;
    } else if (IsUnchangedSincePreviousRun()) {
      hash = previousRunHash_;
      pieces = previousRunPieces_;
    } else if (HasUsableIndexerHash()) {
      hash = indexer_->GetHash();
      pieces = static_cast<uint32_t>(indexer_->GetPieceCount());
    } else if (size != 0 && controller.runContext != nullptr) {
      const uint64_t pieceSize =
          FullFileIndexer::CalcPieceSizeFromSettings(*controller.runContext, size);
      pieces = static_cast<uint32_t>((size - 1) / pieceSize + 1);
    }
    newEntry_ = std::make_unique<SyncFileEntry>(share, treePath_, hash, pieces, size, entryType_);
  } else {
    newEntry_ = std::make_unique<SyncFileEntry>(share, treePath_, entryType_);
  }
  SyncFileEntry& entry = *newEntry_;
  entry.SetExistsOnDisk(true, info.GetObjectKind() == 1 ? 1 : 0, share);
  ApplyNameOnDisk(entry);
  const FileEntryFSError read = entry.ApplyFileInfo(info, share, false);
  if (read.kind != 0 && !error_.IsError()) {
    error_ = MissingFileError("reading attributes failed");
    fsError_ = read;
  }
  entry.SetTime(entryTime_);
  const bool invalidSymlink = error_.sync_error == SE_FS_INVALID_SYMLINK;
  if (entry.GetMTime() == -1 && entryType_ != SyncFileEntry::kTypeStream) {
    if (entryType_ == SyncFileEntry::kTypeFolder && !share.BridgeSupportsFolders()) {
      entry.SetMTime(entryTime_);
    } else {
      error_ = MissingFileError("invalid mtime");
      fsError_ = SyncFileEntry::MakeFSError(kInvalidMTimeKind, share, error_);
    }
  }
  if (invalidSymlink) fsError_ = SyncFileEntry::MakeFSError(kInvalidSymlinkKind, share, error_);
  if (entryType_ == SyncFileEntry::kTypeFolder) entry.SetFolderScanCompleted(false);
  {
    // The tree is the core thread's: read under its lock.
    ScopedCoreLock lock;
    const SyncFileEntry* known = GetEntry();
    if (known != nullptr) {
      entry.SetAlwaysSelectedForDownload(known->IsAlwaysSelectedForDownload(false));
    } else if (const SyncFileEntry* parent = parentRef_.Get(); parent != nullptr) {
      entry.SetAlwaysSelectedForDownload(parent->IsAlwaysSelectedForDownload(true));
    } else if (treePath_.Size() == 1) {
      entry.SetAlwaysSelectedForDownload(controller.childrenSelectedForDownload);
    }
  }
  if (signEntries_) {
    // The new otime stays reserved in the tree until Complete has put the
    // entry in: entries indexed side by side are then published in the
    // order of their otimes, and a peer's fast merge, which asks for what
    // lies past its watermark of this agent, misses none of them.
    otimeReservation_ = std::make_unique<OtimeReservation>(&controller.GetTree());
    otimeReservation_->Reserve(&entry);
    if (share.SignsEntries() && folderKey_ != nullptr) {
      folderKey_->SignEntry(entry, share, share.GetHashingMode(), false);
    }
  }
  return COMPLETE;
}

void NewEntryJob::ApplyNameOnDisk(SyncFileEntry& entry) {
  if (!treePath_.IsEmpty() && treePath_.Back() != name_) entry.SetNameOnDisk(name_);
}

// ---- Core thread: completion

bool NewEntryJob::Complete(SyncFilesController& controller) {
  // A stream that goes nowhere leaves its file's streams unread by the scan.
  if (!CompleteEntry(controller) && entryType_ == SyncFileEntry::kTypeStream &&
      scanContext_.scanState != nullptr) {
    scanContext_.scanState->streamsMissed = true;
  }
  // On the core thread: the release publishes the entries held behind it.
  if (otimeReservation_ != nullptr) otimeReservation_->Release();
  return true;
}

bool NewEntryJob::CompleteEntry(SyncFilesController& controller) {
  // The file's indexing counts before its entry can reach a saved record.
  controller.ReportIndexedActivity();
  const ShareContext& share = controller.GetShare();
  if (fileVanished_) {
    LogDebug(LogCategory::kFiles, "FC[%R]: cancelling %s, file \"%s\" does not exist anymore",
             &share.logTag, GetName(), event_.path.c_str());
    const SyncFileEntry* entry = GetEntry();
    if (entry != nullptr && entry->GetState() == SyncFileEntry::kStateCreated &&
        entryType_ != SyncFileEntry::kTypeStream && controller.RetryVanishedEntryNow(event_.path)) {
      RequeueCheck(controller);
    }
    return false;
  }
  if (indexingPaused_ || reindex_) {
    if (reindex_) {
      LogDebug(LogCategory::kFiles, "FC[%R]: indexing file \"%s\" again (run %u)", &share.logTag,
               event_.path.c_str(), changedRuns_ + 1);
    }
    QueueJobParams params;
    params.atFront = true;
    controller.QueueEntryJob(MakeResumingJob(controller), params);
    return true;
  }
  const SyncFileEntry* entry = GetEntry();
  if (entry != nullptr && entry->HasFlag(2, SyncFileEntry::kPendingFSEvent)) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: NewEntryJob cancelled for path \"%s\" due to pending FS event", &share.logTag,
             event_.path.c_str());
    return false;
  }
  if (MustStop(controller) || newEntry_ == nullptr) return false;
  const bool failed = error_.IsError();
  if (failed) {
    RecordFailure(controller);
  } else {
    controller.ClearEntryRetry(event_.path);
    HandOver(controller);
  }
  DropPreviousRunEntry(controller);
  return !failed;
}

std::unique_ptr<NewEntryJob> NewEntryJob::MakeResumingJob(SyncFilesController& controller) {
  return std::make_unique<NewEntryJob>(controller, *this);
}

FileEntryFSError NewEntryJob::IndexingFSError(SyncFilesController& controller) const {
  if (indexer_ == nullptr) return fsError_;
  const FullFileIndexer::Status status = indexer_->GetStatus();
  if (status.GetOplockError().IsError()) {
    return controller.MakeIndexingFSError(status.GetOplockError());
  }
  if (status.GetFileError().IsError()) return controller.MakeIndexingFSError(status.GetFileError());
  return fsError_;
}

void NewEntryJob::RecordFailure(SyncFilesController& controller) {
  const bool sizeChanged = indexer_ != nullptr &&
                           indexer_->GetStatus().GetCode() == FullFileIndexer::Status::kSizeChanged;
  const bool precondition = error_.http_code == 412 || error_.sync_error == SE_FS_FILE_CHANGED;
  SyncFileEntry* entry = GetEntry();
  if (sizeChanged || precondition || skipLockedFiles_) {
    if (skipLockedFiles_ && entry != nullptr) {
      entry->MarkIgnoredModified(controller.GetShare());
      controller.GetListener().OnEntryUpdated(entry);
    }
    Repost(controller, "torrent creation aborted");
    return;
  }
  const FileEntryFSError record = IndexingFSError(controller);
  if (entry == nullptr && IsFileLikeType(entryType_) && record.kind != 0) {
    NewEntryRecord data;
    data.event = event_;
    data.event.parent = parentRef_.Get();
    data.local = std::move(newEntry_);
    entry = controller.AddLocalEntry(data);
    if (entry != nullptr) entry->SetForceUpdate(true);
  }
  if (entry == nullptr || record.kind == 0) {
    Repost(controller, "torrent creation aborted");
    return;
  }
  controller.AddEntryFSError(entry, record);
  // These kinds wait for the error fixing; any other is checked again.
  for (uint32_t kind : {1u, 2u, 10u, 14u, 20u}) {
    if (entry->HasFSErrorOfKind(kind)) return;
  }
  Repost(controller, "torrent creation aborted");
}

bool NewEntryJob::FoundTheRecordedVersion() const {
  if (!recorded_.has_value() || newEntry_ == nullptr || !HasUsableIndexerHash()) return false;
  const SyncFileEntry& found = *newEntry_;
  return found.GetType() == SyncFileEntry::kTypeFile && found.GetHashVector() == recorded_->hash &&
         found.GetSize() == recorded_->size && found.GetMTime() == recorded_->mtime &&
         found.GetPerm() == recorded_->perm;
}

bool NewEntryJob::KeepTheRecordedVersion(SyncFilesController& controller) {
  const ShareContext& share = controller.GetShare();
  SyncFileEntry* entry = GetEntry();
  if (entry == nullptr || entry->GetOTime() != recorded_->otime ||
      entry->GetOwner() != recorded_->owner || entry->GetHashVector() != recorded_->hash) {
    // The version this job looked at is gone from the tree. What took its
    // place there (a peer's change or removal) is newer than the file on
    // disk, which it goes on to replace; only a path left without any entry
    // takes the file as new.
    SyncFileEntry* current = controller.FindEntryByPathVector(treePath_);
    if (current == nullptr) return false;
    // What the file holds is known now: not a change of this agent's.
    current->SetForceUpdate(false);
    LogDebug(LogCategory::kFiles,
             "FC[%R]: file \"%s\" holds the version its entry had, which another replaced "
             "meanwhile: no local change",
             &share.logTag, event_.path.c_str());
    return true;
  }
  LogDebug(LogCategory::kFiles,
           "FC[%R]: file \"%s\" holds the version its entry records: entry kept", &share.logTag,
           event_.path.c_str());
  entry->SetForceUpdate(false);
  controller.ClearEntryFSErrors(entry);
  if (event_.info != nullptr) {
    controller.RecordDiskStamp(entry, *event_.info);
    // The content stands, but the change that brought the file here may
    // have been to its streams alone: they are read as after any indexing.
    FSEvent event = event_;
    event.entry = entry;
    controller.QueueReadStreamsJob(event, scanContext_);
  }
  return true;
}

void NewEntryJob::HandOver(SyncFilesController& controller) {
  SyncFileEntry* entry = GetEntry();
  // A hashing that found the recorded version makes none of its own: after a
  // start, a file whose entry could not vouch for it (changed since the last
  // save) would otherwise become a new local version with a new time, and
  // win over a peer's real change that arrived meanwhile.
  if (FoundTheRecordedVersion() && KeepTheRecordedVersion(controller)) return;
  if (entry != nullptr) {
    entry->StopTorrents("NewEntryJob");
    controller.ClearEntryFSErrors(entry);
  }
  NewEntryRecord data;
  data.event = event_;
  data.event.entry = entry;
  data.event.parent = parentRef_.Get();
  data.local = std::move(newEntry_);
  // A new folder's scan belongs to the scan that found it.
  data.context = scanContext_;
  // The state whose bytes the entry describes: the one the hashing began
  // with and found unchanged at its end.
  const std::shared_ptr<SyncFileInfo> hashed = event_.info;
  // The scan that found the file counts the bytes read to hash it.
  if (HasUsableIndexerHash() && scanContext_.scanState != nullptr) {
    scanContext_.scanState->record.sizeIndexed += static_cast<int64_t>(indexer_->GetBytesIndexed());
  }
  SyncFileEntry* added = controller.AddLocalEntry(data);
  if (added != nullptr && hashed != nullptr) controller.RecordDiskStamp(added, *hashed);
}

void NewEntryJob::Repost(SyncFilesController& controller, const char* why) {
  LogDebug(LogCategory::kFiles, "FC[%R]: repost fs event for path \"%s\"  - %s",
           &controller.GetShare().logTag, event_.path.c_str(), why);
  controller.RepostFailedEntry(event_.path);
}

void NewEntryJob::RequeueCheck(SyncFilesController& controller) {
  if (entryType_ == SyncFileEntry::kTypeStream) return;
  event_.info.reset();
  controller.QueueCheckFileOnFSEvent(event_.path);
}
