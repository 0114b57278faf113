// The files controller's folder scans: when a periodic scan is due and
// whether it is hot, starting periodic and forced scans, filing their records
// in the scan history when they end, the trash scan and unused-files space
// check that follow a full scan, and what a listed folder means for the tree.

#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/TransferSettings.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FilesControllerListener.h"
#include "fs/ScanContext.h"
#include "fs/ShareContext.h"
#include "fs/SharedScanState.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncMutexFile.h"
#include "fs/SyncTrashFolder.h"
#include "fs/jobs/NewEntryJob.h"
#include "fs/jobs/ScanFolderJob.h"
#include "fs/jobs/ScanTrashJob.h"
#include "fs/jobs/ScheduledJob.h"
#include "fs/jobs/VerifyFilesRemovedJob.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "util/BencEntity.h"
#include "util/PathRelation.h"
#include "util/linux/FileTimes.h"
#include "util/string/HexText.h"

namespace {

constexpr FCPriority kRescanMessageClass = 3;
constexpr uint32_t kForcedScanPriority = 4;
constexpr uint64_t kListedYieldMask = 1023;

}  // namespace

// ---- When to scan

bool SyncFilesController::IsIndexing() const {
  if (liveIndexingJobs.load() > 0 || trashScanRunning) return true;
  return std::any_of(liveScans.begin(), liveScans.end(), [](const auto& scan) {
    const std::shared_ptr<SharedScanState> state = scan.lock();
    return state != nullptr && state->record.GetStatus() == ScanHistoryRecord::kRunning;
  });
}

bool SyncFilesController::IsPeriodicScanRunning() const {
  return std::any_of(liveScans.begin(), liveScans.end(), [](const auto& scan) {
    const std::shared_ptr<SharedScanState> state = scan.lock();
    return state != nullptr && state->record.periodic &&
           state->record.GetStatus() == ScanHistoryRecord::kRunning;
  });
}

bool SyncFilesController::IsUserPeriodicScanRunning() const {
  return std::any_of(liveScans.begin(), liveScans.end(), [](const auto& scan) {
    const std::shared_ptr<SharedScanState> state = scan.lock();
    return state != nullptr && state->record.periodic && state->record.user &&
           state->record.GetStatus() == ScanHistoryRecord::kRunning;
  });
}

int64_t SyncFilesController::NextPeriodicScanTime() const {
  if (!IsPeriodicScanAllowed() || IsPeriodicScanRunning()) return -1;
  if (lastFullScanEnd_ == 0 || pendingRescanReason.has_value()) return 0;
  const TransferSettings& level = Settings();
  const int64_t full = lastFullScanEnd_ + level.GetInt(TransferSettings::kFolderRescanInterval);
  const int32_t hotInterval = level.GetInt(TransferSettings::kFolderRescanIntervalHot);
  if (hotInterval == 0) return full;
  return std::min(full, lastScanEnd_ + hotInterval);
}

bool SyncFilesController::UpdatePeriodicScan(bool restored) {
  const bool allowed = IsPeriodicScanAllowed();
  restartPending = allowed;
  if (!allowed) {
    initialPeriodic = false;
  } else if (!restored) {
    initialPeriodic = true;
  }
  return allowed;
}

void SyncFilesController::DisablePeriodicScan() {
  periodicEnabled = false;
  initialPeriodic = false;
  restartPending = false;
  LogDebug(LogCategory::kFiles, "FC[%R]: periodic scan disabled", &share_->logTag);
}

void SyncFilesController::OnScannerSettingsChanged(const TransferSettings::BaseVal* /*newValue*/,
                                                   const TransferSettings::BaseVal* oldValue) {
  if (oldValue == nullptr || !IsPeriodicScanAllowed()) return;
  ForceNextPeriodicScan("Profile parameter change: scanner_min_file_age/scanner_max_file_age");
}

// ---- Starting scans

void SyncFilesController::RequestRescan(bool user, const std::string& reason) {
  ScheduleRescan(user, reason, nullptr);
}

void SyncFilesController::ScheduleRescan(bool user, const std::string& reason,
                                         const std::shared_ptr<void>& holder) {
  if (!folderNotifyStarted_ || share_->clusterRole == kClusterRoleWithoutScans) return;
  // One scheduled request waits at a time: a duplicate would only be dropped
  // when it runs. A user's request always goes, since it replaces the scan.
  if (!user && !rescanRequest_.expired()) return;
  auto request = std::make_shared<int>(0);
  rescanRequest_ = request;
  QueueMessage(
      [this, user, reason, holder, request]() mutable {
        request.reset();
        RunPeriodicScan(user, reason, holder);
      },
      kRescanMessageClass, false);
}

void SyncFilesController::PruneLiveScans() {
  std::erase_if(liveScans, [](const auto& scan) { return scan.expired(); });
}

std::shared_ptr<SharedScanState> SyncFilesController::StartPeriodicScanState(
    const std::string& root, const std::string& reason, bool hot, bool user) {
  auto state = std::make_shared<SharedScanState>();
  ScanHistoryRecord& record = state->record;
  record.root = root;
  record.reason = reason;
  record.periodic = true;
  record.hot = hot;
  record.user = user;
  record.startTick = CachedMonotonicSeconds();
  record.startTime = CachedWallClockSeconds();
  record.SetStatus(ScanHistoryRecord::kRunning);
  state->startStamp = FileTimes::GetStampClock();
  // Without entries from a database, each entry is this run's: a file the
  // first whole-folder scan has not reached has none yet, and one it indexed
  // was read after its start, so a later change is after that start too.
  // Without this, a folder stopped during its first scan would hash again
  // all it had indexed.
  if (entriesOfThisRunOnly_ && !hot && root == rootPath_) {
    entriesOfThisRunOnly_ = false;
    diskSeenAt_ = state->startStamp;
  }
  state->finish = [this](SharedScanState& ended) { OnScanFinished(ended); };
  liveScans.push_back(state);
  return state;
}

void SyncFilesController::RunPeriodicScan(bool user, const std::string& reason,
                                          const std::shared_ptr<void>& holder) {
  PruneLiveScans();
  std::vector<std::shared_ptr<SharedScanState>> running;
  for (const std::weak_ptr<SharedScanState>& scan : liveScans) {
    std::shared_ptr<SharedScanState> state = scan.lock();
    if (state == nullptr || !state->record.periodic ||
        state->record.GetStatus() != ScanHistoryRecord::kRunning) {
      continue;
    }
    // A scheduled request finds its scan already under way; a reason that
    // waits stays for the next one.
    if (!user) return;
    running.push_back(std::move(state));
  }

  const TransferSettings& level = Settings();
  const int64_t fullInterval = level.GetInt(TransferSettings::kFolderRescanInterval);
  const int64_t hotInterval = level.GetInt(TransferSettings::kFolderRescanIntervalHot);
  const bool hot = hotInterval != 0 && !restartPending &&
                   lastFullScanEnd_ + fullInterval > lastScanEnd_ + hotInterval && !user &&
                   !pendingRescanReason.has_value();
  std::string settled = reason;
  if (settled.empty()) {
    if (pendingRescanReason.has_value()) {
      settled = *pendingRescanReason;
    } else if (restartPending) {
      settled = "Agent restart";
    } else {
      settled = hot ? "By schedule (hot)" : "By schedule";
    }
  }
  pendingRescanReason.reset();

  for (const std::shared_ptr<SharedScanState>& state : running) {
    state->record.SetStatus(ScanHistoryRecord::kAborted);
    state->record.abortReason = "Aborted manually: " + settled;
  }
  scanEverStarted = true;
  // The storage under the folder is checked at every periodic scan, so that
  // a root that went away raises the folder's storage error.
  if (checkMutexTask != nullptr) checkMutexTask->GetTask().Schedule("periodic");

  ScanContext context;
  context.recurse = true;
  // The aborted scan's waiting jobs still hold their marks.
  context.skipScanMark = !running.empty();
  context.countIgnored =
      level.GetInt(TransferSettings::kTransferJobUnusedFilesCleanupHighWatermarkPercent) != 0 ||
      (strategy != nullptr && strategy->WantsIgnoredFoldersScanned());

  const std::string root = strategy != nullptr ? strategy->GetScanRoot() : rootPath_;
  std::shared_ptr<SharedScanState> state = StartPeriodicScanState(root, settled, hot, user);
  const ScanHistoryRecord& record = state->record;
  state->forced = !running.empty();
  state->holder = holder;
  context.scanState = state;

  QueueScanFolderJob(root, context, QueueJobParams());
  LogDebug(LogCategory::kFiles, "FC[%R]: started periodic scan for \"%s\", reason = \"%s\"",
           &share_->logTag, root.c_str(), settled.c_str());
  listener_->OnScanStarted(record, initialPeriodic);
  if (strategy != nullptr) strategy->OnPeriodicScanStarted(record, initialPeriodic);
  if (share_->IsAnyAclModeEnabled()) QueueRootAclScan(std::string(), context);
}

bool SyncFilesController::IsScannablePath(const std::string& relative) const {
  if (relative.empty()) return false;
  size_t begin = 0;
  while (begin <= relative.size()) {
    size_t end = relative.find(separator_, begin);
    if (end == std::string::npos) end = relative.size();
    const std::string_view part(relative.data() + begin, end - begin);
    // An empty component is also what a leading separator gives.
    if (part.empty() || part == "." || part == "..") return false;
    begin = end + 1;
  }
  return IsSubPath(rootPath_, MakeAbsolutePath(relative), PathCheck::kAccess);
}

void SyncFilesController::ForceScan(const std::string& path, const std::string& reason) {
  LogDebug(LogCategory::kFiles, "FC[%R]: force scan for path \"%s\"", &share_->logTag,
           path.c_str());
  if (path.empty()) {
    ForceNextPeriodicScan(reason);
    RequestRescan(true, reason);
    return;
  }
  if (!IsScannablePath(path)) {
    LogDebug(LogCategory::kFiles, "FC[%R]: refusing to scan path \"%s\": not inside the folder",
             &share_->logTag, path.c_str());
    return;
  }
  PruneLiveScans();
  ScanContext context;
  context.skipScanMark = true;
  context.recurse = true;
  context.explicitPriority = kForcedScanPriority;
  context.hasExplicitPriority = true;

  const std::string root = MakeAbsolutePath(path);
  auto state = std::make_shared<SharedScanState>();
  ScanHistoryRecord& record = state->record;
  record.root = root;
  record.reason = reason;
  record.user = true;
  record.startTick = CachedMonotonicSeconds();
  record.startTime = CachedWallClockSeconds();
  record.SetStatus(ScanHistoryRecord::kRunning);
  record.queuePriority = kForcedScanPriority;
  record.hasQueuePriority = true;
  state->forced = true;
  state->finish = [this](SharedScanState& ended) { OnScanFinished(ended); };
  context.scanState = state;
  liveScans.push_back(state);

  if (SyncFileEntry* entry = FindEntry(path)) {
    QueueScanFolderJob(entry, root, context, QueueJobParams());
  } else {
    // Not in the tree yet: checked and added like a file-system event.
    QueueCheckFileOnFSEvent(root);
  }
}

void SyncFilesController::QueueNewEntryJob(const FSEvent& event, uint32_t entryType,
                                           const ScanContext& context) {
  if (entryRetries_.IsWaiting(event.path, CachedMonotonicSeconds())) {
    LogDebug(LogCategory::kFiles, "FC[%R]: new entry job for path \"%s\" waits for its retry",
             &share_->logTag, event.path.c_str());
    return;
  }
  QueueJob(15, std::make_unique<NewEntryJob>(*this, event, entryType, context, 0),
           QueueJobParams());
}

void SyncFilesController::QueueScanFolderJob(const std::string& path, const ScanContext& context,
                                             const QueueJobParams& params) {
  QueueJob(15, std::make_unique<ScanFolderJob>(*this, nullptr, path, context), params);
}

void SyncFilesController::QueueScanFolderJob(SyncFileEntry* entry, const std::string& path,
                                             const ScanContext& context,
                                             const QueueJobParams& params) {
  QueueJob(15, std::make_unique<ScanFolderJob>(*this, entry, path, context), params);
}

void SyncFilesController::ScanSubFolder(SyncFileEntry* entry, const std::string& path,
                                        const ScanContext& context) {
  QueueScanFolderJob(entry, path, context, QueueJobParams());
}

// ---- The end of a scan

void SyncFilesController::OnScanFinished(SharedScanState& state) {
  const int64_t now = CachedMonotonicSeconds();
  ScanHistoryRecord copy = state.record;
  copy.duration = now - copy.startTick;
  const bool completed = !copy.IsAborted();
  // Only a whole-folder scan that ran to its end vouches for the folder.
  if (copy.periodic && completed) {
    lastScanEnd_ = now;
    if (!copy.hot) lastFullScanEnd_ = now;
  }
  // A whole-folder scan that ran to its end looked at every file after it
  // started, and its jobs, which held its state, have put what they found
  // into the entries: every change on disk before its start is there. One
  // that read the streams of every file it met vouches for those of files
  // whose inode has not changed since it started. Its start is taken on
  // the clock inode times are stamped with, to the nanosecond: a change in
  // the same second as a start with whole-second times counts as later (the
  // restart check's rule); the streams keep the second before the start.
  if (copy.periodic && completed && !copy.hot && copy.failedFolders == 0 &&
      copy.root == rootPath_) {
    if (state.startStamp.tv_sec >= 0) diskSeenAt_ = state.startStamp;
    if (!state.streamsMissed && IsStreamSyncEnabled()) streamsReadBefore_ = copy.startTime - 1;
  }
  if (completed) copy.SetStatus(ScanHistoryRecord::kFinished);
  scanHistory.insert(scanHistory.begin(), copy);
  const int32_t limit =
      std::max(0, Settings().GetInt(TransferSettings::kTransferJobRescanHistoryLimit));
  if (scanHistory.size() > static_cast<size_t>(limit)) scanHistory.resize(limit);

  const ScanHistoryRecord& record = state.record;
  if (!record.periodic || record.GetStatus() != ScanHistoryRecord::kRunning) return;
  LogDebug(LogCategory::kFiles,
           "FC[%R]: finished periodic scan for \"%s\", hot = %d, duration = %t", &share_->logTag,
           record.root.c_str(), record.hot ? 1 : 0, static_cast<uint64_t>(copy.duration));
  if (strategy != nullptr) strategy->OnPeriodicScanFinished(record, initialPeriodic);
  listener_->OnPeriodicScanFinished(record, initialPeriodic);
  initialPeriodic = false;
  restartPending = false;
  initialScanPending = false;
  if (record.hot) {
    retainedTrashNames.clear();
  } else {
    StartTrashScan();
    // A download that ended without its move into place (cancelled, its
    // entry deleted or replaced, its move refused) leaves its file behind:
    // those no download owns go after each whole scan, not only at a load.
    // The job holds the controller by a shared reference, which a
    // controller that nothing shares cannot give.
    if (completed && share_->bridge != nullptr && share_->bridge->IsLocalStorage() &&
        !weak_from_this().expired()) {
      QueueCleanTempFiles(true);
    }
  }
}

// ---- Trash scan and space check

void SyncFilesController::StartTrashScan() {
  if (stopped_.load()) return;
  trashScanRunning = true;
  // Logged first: a job dropped at once already ends the scan.
  LogDebug(LogCategory::kFiles, "FC[%R]: started trash scan for \"%s\"", &share_->logTag,
           rootPath_.c_str());
  auto job = std::make_unique<ScanTrashJob>(*this, &retainedTrashNames, database.get());
  QueueJob(15, std::move(job), QueueJobParams());
}

void SyncFilesController::OnTrashScanFinished(int64_t startTick) {
  trashScanRunning = false;
  LogDebug(LogCategory::kFiles, "FC[%R]: finished trash scan in %ts", &share_->logTag,
           static_cast<uint64_t>(CachedMonotonicSeconds() - startTick));
  CheckUnusedFilesSpace(lastUsedSize);
}

void SyncFilesController::CheckUnusedFilesSpace(uint64_t usedBytes) {
  lastUsedSize = usedBytes;
  const TransferSettings& level = Settings();
  const int64_t high =
      level.GetInt(TransferSettings::kTransferJobUnusedFilesCleanupHighWatermarkPercent);
  const int64_t low =
      level.GetInt(TransferSettings::kTransferJobUnusedFilesCleanupLowWatermarkPercent);
  if (high < 1 || high > 100 || low < 0 || low > 100 || high < low) return;
  if (strategy == nullptr) return;
  const uint64_t capacity = strategy->GetStorageCapacity();
  if (capacity == 0) return;
  const double onePercent = static_cast<double>(capacity / 100);
  const uint64_t trashSize = trashFolder != nullptr ? trashFolder->GetTotalSize() : 0;
  const uint64_t ignoredSize =
      scanHistory.empty() ? 0
                          : static_cast<uint64_t>(std::max<int64_t>(0, scanHistory[0].ignoredSize));
  const uint64_t total = usedBytes + trashSize + ignoredSize;
  if (total < static_cast<uint64_t>(static_cast<double>(high) * onePercent)) return;
  const uint64_t target = static_cast<uint64_t>(static_cast<double>(low) * onePercent);
  strategy->RequestUnusedFilesCleanup(total - target);
}

bool SyncFilesController::IsWithinScannerAgeWindow(int64_t mtime) const {
  const TransferSettings& level = Settings();
  const int64_t minimum = level.GetInt(TransferSettings::kScannerMinFileAge);
  const int64_t maximum = level.GetInt(TransferSettings::kScannerMaxFileAge);
  if (minimum == 0 && maximum == 0) return true;
  // A modification time ahead of the clock counts as brand new.
  const int64_t age = std::max<int64_t>(0, CachedWallClockSeconds() - mtime);
  return minimum <= age && (maximum == 0 || age <= maximum);
}

// ---- Scan history

std::vector<ScanHistoryRecord> SyncFilesController::GetScanHistory() const {
  std::vector<ScanHistoryRecord> records = scanHistory;
  std::vector<std::shared_ptr<SharedScanState>> live;
  uint32_t top = 1;
  for (const std::weak_ptr<SharedScanState>& scan : liveScans) {
    if (std::shared_ptr<SharedScanState> state = scan.lock()) {
      const ScanHistoryRecord& record = state->record;
      top = std::max(top, record.hasQueuePriority ? record.queuePriority : 1u);
      live.push_back(std::move(state));
    }
  }
  const int64_t now = CachedMonotonicSeconds();
  for (const std::shared_ptr<SharedScanState>& state : live) {
    ScanHistoryRecord copy = state->record;
    if (copy.GetStatus() == ScanHistoryRecord::kRunning) {
      const uint32_t priority = copy.hasQueuePriority ? copy.queuePriority : 1u;
      if (stopped_.load()) {
        copy.SetStatus(ScanHistoryRecord::kAborted);
      } else if (priority < top) {
        copy.SetStatus(ScanHistoryRecord::kWaiting);
      }
      copy.duration = now - copy.startTick;
    }
    records.push_back(std::move(copy));
  }
  return records;
}

void SyncFilesController::LoadScanHistory(const BencodedDict& config) {
  const BencEntity* stored = config.Get("scan_history");
  if (stored == nullptr || !stored->IsList()) return;
  const BencodedList& list = stored->AsList();
  for (size_t i = 0; i < list.GetCount(); ++i) {
    if (const BencodedDict* dict = list.GetDict(i)) {
      scanHistory.push_back(ScanHistoryRecord::ReadFrom(*dict, rootPath_));
    }
  }
  std::stable_sort(scanHistory.begin(), scanHistory.end(), [](const auto& a, const auto& b) {
    return a.startTime + a.duration > b.startTime + b.duration;
  });
}

void SyncFilesController::WriteScanHistory(BencodedDict& config) const {
  BencEntity* list = config.InsertList("scan_history");
  if (list == nullptr) return;
  const int64_t now = CachedMonotonicSeconds();
  for (const ScanHistoryRecord& record : GetScanHistory()) {
    if (BencodedDict* dict = list->AsList().AppendDict()) record.WriteTo(*dict, rootPath_, now);
  }
}

// ---- A listed folder

SyncFilesController::ScanTask SyncFilesController::ProcessListedFolder(
    ScanContext context, FileEntryWeakPtr folderEntry, std::shared_ptr<ListingMap> listing,
    bool mountVerified, CoUtil::Scheduler& scheduler) {
  std::vector<FileEntryWeakPtr> missing;
  bool confirmMount = false;
  const bool symlinks = Settings().GetBool(TransferSettings::kFsSymlinksSupported) &&
                        share_->bridge != nullptr && share_->bridge->SupportsSymlinks();
  uint64_t visited = 0;
  for (auto& [name, child] : *listing) {
    // A pass over a large folder gives the core thread back now and then.
    if ((++visited & kListedYieldMask) == 0 && scheduler.CountPollAndYield()) {
      co_await std::suspend_always();
    }
    SyncFileEntry* entry = child.entryRef.Get();
    if (entry == nullptr) continue;
    const bool onDisk = entry->ExistsOnDisk(false);
    if (entry->GetType() == SyncFileEntry::kTypeStream) {
      if (onDisk && entry->HasFlag(1, SyncFileEntry::kStreamInFile)) {
        const auto [hash, length] = entry->GetHash();
        if (length != 0) retainedTrashNames.insert(UpperHex(hash, length));
      }
      continue;
    }
    if (entry->GetType() == SyncFileEntry::kTypeSymlink && !symlinks) continue;
    // A refused peer's version that took over from one that stood here
    // waits for its retry, but what stood is the user's to remove meanwhile.
    if (entry->IsPendingDiskOperation() &&
        !(entry->HasFSError() && ReplacedAStandingVersion(*entry))) {
      LogDebug(LogCategory::kFiles, "FC[%R]: skipping file %s - error creating on disk",
               &share_->logTag, entry->GetFullPath().c_str());
      continue;
    }
    const bool present = onDisk || entry->IsSystemPlaceholder() || entry->HasExtraPart19();
    if (!present && !(entry->IsInvalidated() && !child.seen)) continue;
    // Where it should be: conflict names stay as they are for now.
    if (present && child.seen) continue;
    if (!IsEntryListable(entry)) {
      LogDebug(LogCategory::kFiles,
               "FC[%R]: path %s was not found but won't process it's removal due to "
               "fs_flat_filesystem",
               &share_->logTag, entry->GetFullPath().c_str());
      continue;
    }
    if (!IsWithinScannerAgeWindow(entry->GetMTime())) continue;
    if (!mountVerified && !confirmMount && strategy != nullptr &&
        strategy->ConfirmRemovalsWithMountCheck(entry)) {
      LogDebug(LogCategory::kFiles,
               "FC[%R]: will verify that drive is mounted before proceeding path %s removal",
               &share_->logTag, entry->GetFullPath().c_str());
      confirmMount = true;
    }
    missing.push_back(child.entryRef);
  }
  if (missing.empty()) co_return;
  if (!confirmMount) {
    QueueRemovalChecks(missing);
    co_return;
  }
  // A drive that went away lists as empty: its children are removed only
  // once the drive and the mutex file are seen again.
  QueueJob(15,
           std::make_unique<VerifyFilesRemovedJob>(*this, context, std::move(folderEntry),
                                                   std::move(listing), mutexFile),
           QueueJobParams());
}

void SyncFilesController::QueueRemovalChecks(const std::vector<FileEntryWeakPtr>& missing) {
  for (const FileEntryWeakPtr& ref : missing) {
    if (SyncFileEntry* entry = ref.Get()) QueueCheckFileOnFSEvent(entry->GetFullPath());
  }
}
