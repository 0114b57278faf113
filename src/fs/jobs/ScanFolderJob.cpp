#include "fs/jobs/ScanFolderJob.h"

#include <algorithm>
#include <coroutine>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreClock.h"
#include "core/TransferSettings.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FSEvent.h"
#include "fs/FSEventCheckParams.h"
#include "fs/FileInfoImpl.h"
#include "fs/FilesControllerListener.h"
#include "fs/ShareContext.h"
#include "fs/SharedScanState.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/ScanIgnoredFolderRecJob.h"
#include "fs/strategy/FilesControllerStrategy.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "util/PathUtil.h"

namespace {

// The relative path of an absolute path inside the scan: below the forced
// scan's root when the scan has one, else below the folder root.
std::string RelativeInScan(const SyncFilesController& controller, const std::string& path) {
  return std::string(controller.RelativePathView(path));
}

// Whether path is the folder root or lies beneath it: a listing made before
// the folder moved to another root describes nothing of its present one.
bool InsideRoot(const SyncFilesController& controller, const std::string& path) {
  const std::string& root = controller.GetFolderRootPath();
  return path.size() >= root.size() && path.compare(0, root.size(), root) == 0 &&
         (path.size() == root.size() || path[root.size()] == controller.GetSeparator());
}

std::string JoinRelative(const std::string& parent, const std::string& name, char separator) {
  return parent.empty() ? name : parent + separator + name;
}

// The absolute path and each folder above it, up to and including root.
std::vector<std::string> PathAndParents(std::string path, const std::string& root) {
  std::vector<std::string> paths;
  while (true) {
    paths.push_back(path);
    const size_t slash = path.rfind('/');
    if (path.size() <= root.size() || slash == std::string::npos) break;
    path.resize(std::max<size_t>(slash, 1));
  }
  return paths;
}

// A listed object that shows the size, time and entity tag recorded when the
// agent last read or wrote it is that object, metadata and all: any write
// gives it another tag. Without a tag (a store or endpoint that gives none)
// the listing proves nothing.
bool IsListedAsRecorded(const PVInfo& recorded, const PVInfo& listed) {
  const bool file =
      listed.type == SyncFileEntry::kTypeFile || listed.type == SyncFileEntry::kTypeEmpty;
  return file && recorded.type == listed.type && recorded.size == listed.size &&
         listed.mtime != PVInfo::kNoTime && recorded.mtime == listed.mtime &&
         !listed.text.empty() && recorded.text == listed.text;
}

}  // namespace

ScanFolderJob::ScanFolderJob(SyncFilesController& controller, SyncFileEntry* folder,
                             const std::string& path, const ScanContext& context)
    : IndexingCoJob(controller, RelativeInScan(controller, path), FileEntryWeakPtr(folder)),
      folderPath_(path),
      pathVector_(
          PathVector::FromString(RelativeInScan(controller, path), controller.GetSeparator())),
      context_(context),
      timeSlice_(controller.GetSettings().GetInt(TransferSettings::kFsIndexingFlagDelay)),
      folderEntry_(folder),
      isRoot_(folder == nullptr),
      children_(std::make_shared<ChildMap>()) {
  // A job without entry lists the folder root and nothing else.
  if (folder == nullptr && path.size() != controller.GetFolderRootPath().size()) ASSERT_FATAL();
  if (!context_.skipScanMark) {
    // A waiting scan of the same kind for this folder or one above it covers
    // this one.
    if (controller.GetJobTree().HasFlagOnPathOrAbove(pathVector_, ScanMark())) {
      Invalidate();
    } else {
      UpdateScanMark(true);
    }
  }
  if (SharedScanState* state = State()) state->liveJobs.fetch_add(1);
}

ScanFolderJob::ScanFolderJob(ScanFolderJob& previous)
    : IndexingCoJob(previous.GetController(), previous.GetPath().Join(), previous.GetEntryRef()),
      folderPath_(previous.folderPath_),
      pathVector_(std::move(previous.pathVector_)),
      context_(previous.context_),
      listingDone_(previous.listingDone_),
      countedRunning_(std::exchange(previous.countedRunning_, false)),
      holdsScanMark_(std::exchange(previous.holdsScanMark_, false)),
      timeSlice_(previous.timeSlice_),
      batchLimit_(previous.batchLimit_),
      folderEntry_(previous.folderEntry_),
      isRoot_(previous.isRoot_),
      enumerator_(std::move(previous.enumerator_)),
      opened_(previous.opened_),
      children_(std::move(previous.children_)),
      foundQueue_(std::move(previous.foundQueue_)),
      subFolderQueue_(std::move(previous.subFolderQueue_)) {
  if (SharedScanState* state = State()) state->liveJobs.fetch_add(1);
}

ScanFolderJob::~ScanFolderJob() {
  if (holdsScanMark_) UpdateScanMark(false);
  if (SharedScanState* state = State()) {
    state->liveJobs.fetch_sub(1);
    if (countedRunning_) state->runningJobs.fetch_sub(1);
  }
}

void ScanFolderJob::UpdateScanMark(bool set) {
  JobInfoTree& tree = GetController().GetJobTree();
  if (set) {
    holdsScanMark_ = tree.SetFlags(pathVector_, ScanMark());
  } else {
    tree.ClearFlags(pathVector_, ScanMark());
    holdsScanMark_ = false;
  }
}

bool ScanFolderJob::IsAborted() const {
  return State() != nullptr && State()->IsAborted();
}

bool ScanFolderJob::CanStart() {
  const int32_t limit = GetController().GetSettings().GetInt(TransferSettings::kFsScanJobsLimit);
  if (limit == 0 || countedRunning_ || State() == nullptr) return true;
  return State()->runningJobs.load() < limit;
}

void ScanFolderJob::OnOutdated(SyncFilesController& controller) {
  if (IsAborted()) return;
  SyncFileEntry* now = controller.FindEntryByPathVector(pathVector_);
  if (now == nullptr || !now->IsFolder() || !now->ExistsOnDisk(true)) return;
  if (holdsScanMark_) UpdateScanMark(false);
  LogDebug(LogCategory::kFiles,
           "FC[%R]: Restarting outdated scan job as entry \"%s\" is an existing folder",
           &controller.GetShare().logTag, folderPath_.c_str());
  controller.QueueScanFolderJob(now, folderPath_, context_, QueueJobParams());
}

int32_t ScanFolderJob::GetFirstStep(SyncFilesController& controller) {
  // The mark guards the job only while it waits.
  if (holdsScanMark_) UpdateScanMark(false);
  if (IsAborted()) return SKIP;
  if (listingDone_) return COMPLETE;
  batchLimit_ = controller.GetQueueRoom(context_.GetPriority());
  bridge_ = controller.GetShare().bridge;
  strategy_ = controller.strategy;
  // What a check of a listed child would ask of the file system; the first
  // bit (conflicting names) only matters to the check itself.
  infoFlags_ = controller.MakeFileInfoFlags(4) & ~1u;
  followLinks_ = controller.ShouldFollowSymlinks();
  rootPath_ = controller.GetFolderRootPath();
  if (countedRunning_) return PERFORM_DISK;
  if (isRoot_ && !controller.CheckRootIdentity()) return SKIP;

  SyncFileEntry* folder = isRoot_ ? controller.GetRootEntry() : folderEntry_.Get();
  if (folder != nullptr) {
    const ShareContext& share = controller.GetShare();
    const auto& entries = folder->GetChildren();
    children_->reserve(entries.Size());
    for (uint32_t i = 0; i < entries.Size(); ++i) {
      SyncFileEntry* entry = entries.At(i);
      ScanChild child;
      child.entryRef.Assign(entry);
      child.ignored = entry->IsIgnored();
      child.invalidated = entry->IsInvalidated();
      if (entry->ExistsOnDisk(true) || entry->IsSystemPlaceholder() || entry->HasExtraPart19()) {
        child.pvInfo = PVInfo::FromEntry(*entry, share, false);
        child.recorded = entry->HasExtraPart19();
      }
      child.settled = entry->ExistsOnDisk(false) && !child.invalidated && !entry->IsForceUpdate() &&
                      !entry->IsForceIndex() && !entry->IsPendingDiskOperation() &&
                      !entry->HasFlag(2, SyncFileEntry::kPendingFSEvent) && !entry->HasFSError();
      (*children_)[entry->GetDiskName()] = std::move(child);
    }
    if (!isRoot_) folder->SetFolderScanCompleted(true);
  }
  countedRunning_ = true;
  if (SharedScanState* state = State()) state->runningJobs.fetch_add(1);
  return PERFORM_DISK;
}

BaseEntryCoJob::Task ScanFolderJob::CoPerform(SyncFilesController& controller,
                                              CoUtil::Scheduler& /*scheduler*/) {
  const std::shared_ptr<FSBridgeImplBase> bridge = bridge_;
  if (bridge == nullptr) {
    listingDone_ = true;
    co_return;
  }
  SharedScanState* state = State();
  const bool interruptible = state != nullptr && state->IsRunningInterruptibly();
  if (interruptible && controller.GetLiveHighPriorityWork() > 0) co_return;
  const int64_t start = CachedMonotonicSeconds();
  if (!opened_) {
    opened_ = true;
    enumerator_ = std::make_shared<DirectoryEnum>(bridge->CreateDirectoryEnum(folderPath_));
  }
  const SyncFileInfo folderInfo = bridge->CreateFileInfo(folderPath_);
  const std::string relative = pathVector_.Join(0, controller.GetSeparator());
  const bool hot = state != nullptr && state->record.hot;
  uint64_t handled = 0;
  while (enumerator_ != nullptr && !enumerator_->IsEmpty()) {
    const ErrorInfo& error = (*enumerator_)->GetError();
    if (error.IsError()) {
      listError_ = error;
      LogDebug(LogCategory::kFiles, "FC[%R]: scan folder job for path \"%s\" failed, error = %s",
               &controller.GetShare().logTag, folderPath_.c_str(), error.Format(true).c_str());
      co_return;
    }
    // Every pass takes at least one name, so that a pass always advances.
    if (handled != 0 &&
        (CachedMonotonicSeconds() - start >= timeSlice_ || foundQueue_.size() >= batchLimit_ ||
         (interruptible && controller.GetLiveHighPriorityWork() > 0))) {
      co_return;
    }
    ++handled;
    const std::string name = (*enumerator_)->GetName();
    if (!name.empty() && name[0] == controller.GetSeparator()) ASSERT_FAILED();
    SyncFileInfo info = bridge->CreateListedFileInfo(folderInfo, *enumerator_);
    auto [found, inserted] = children_->try_emplace(name);
    ScanChild& child = found->second;
    if (inserted) {
      child.ignored = controller.ignoreList.IsIgnored(JoinRelative(relative, name, '/'));
    }
    // An object store lists no metadata: the object is read in full unless
    // the listing shows it as the agent recorded it. Read under another tag
    // than the recorded one, it was written by someone else since: checked
    // whatever its size and times say.
    bool retagged = false;
    if (bridge->IsCloud() && bridge->SupportsFSMeta() && info.GetFSMeta().IsEmpty() &&
        !child.ignored) {
      const ShareContext& share = controller.GetShare();
      if (child.needsCheck && child.settled && child.pvInfo.has_value() &&
          IsListedAsRecorded(*child.pvInfo, PVInfo::FromFileInfo(info, share))) {
        child.needsCheck = false;
      } else {
        info = bridge->CreateFileInfo(info.GetPath(), 0);
        retagged = child.recorded && child.pvInfo.has_value() &&
                   child.pvInfo->IsOtherStoreVersion(PVInfo::FromFileInfo(info, share), share);
      }
    }
    child.accessTime = info.GetATime();
    child.onDisk = info.HasPath();
    if (hot && !retagged && child.pvInfo.has_value() && !child.ignored && strategy_ != nullptr &&
        !strategy_->IsScanStateChanged(&state->record, *child.pvInfo, info, child.invalidated)) {
      child.needsCheck = false;
    }
    // A child that will be checked carries the information a check would
    // read, so that the controller can decide on it without reading again.
    if (infoFlags_ != 0 && !bridge->IsCloud() && !child.ignored && child.needsCheck) {
      info = bridge->CreateFileInfo(info.GetPath(), infoFlags_);
      child.accessTime = info.GetATime();
      child.onDisk = info.HasPath();
    }
    const bool loops = followLinks_ && info.IsDirectory() && LeadsBackOnTheWay(info);
    if (loops) {
      LogDebug(LogCategory::kFiles,
               "FC[%R]: folder \"%s\" leads back into a folder on its way, not entering it",
               &controller.GetShare().logTag, info.GetPath().c_str());
    }
    if (loops || info.IsNotFound()) {
      if (child.entryRef.IsNull()) {
        children_->erase(found);
      } else {
        child.onDisk = false;
      }
    } else {
      foundQueue_.emplace_back(name, std::move(info));
    }
    if (!enumerator_->MoveNext()) enumerator_.reset();
  }
  listingDone_ = true;
}

bool ScanFolderJob::LeadsBackOnTheWay(const SyncFileInfo& info) {
  if (!onTheWayRead_) {
    onTheWayRead_ = true;
    for (const std::string& path : PathAndParents(folderPath_, rootPath_)) {
      onTheWay_.Add(bridge_->CreateFileInfo(path, FileInfoImpl::kFlagFollowLinks));
    }
  }
  return onTheWay_.Contains(info);
}

void ScanFolderJob::RecordListError(SyncFilesController& controller) {
  if (SharedScanState* state = State()) ++state->record.failedFolders;
  SyncFileEntry* folder = isRoot_ ? nullptr : folderEntry_.Get();
  if (folder == nullptr) return;
  const FileEntryFSError record = SyncFileEntry::MakeFSError(12, controller.GetShare(), listError_);
  const bool had = folder->HasFSError();
  if (folder->AddFSError(record.kind, record.id)) {
    controller.CountEntryFSErrors(*folder, had);
    controller.GetListener().OnEntryErrorsChanged(folder);
  }
}

void ScanFolderJob::ProcessFound(SyncFilesController& controller, const std::string& name,
                                 ScanChild& child, const SyncFileInfo& info) {
  SyncFileEntry* entry = child.entryRef.Get();
  const bool ignored = entry != nullptr ? entry->IsIgnored() : child.ignored;
  if (SharedScanState* state = State()) {
    ScanHistoryRecord& record = state->record;
    if (info.IsDirectory()) {
      ++(ignored ? record.ignoredFolders : record.folders);
    } else {
      ++(ignored ? record.ignoredFiles : record.files);
      (ignored ? record.ignoredSize : record.size) += info.GetSize();
    }
  }
  if (ignored) {
    if (info.IsDirectory()) QueueIgnoredFolderCount(controller, PathJoin(folderPath_, name));
    return;
  }
  // A reference that no longer resolves: the tree changed under the listing.
  const bool outdated = entry == nullptr && !child.entryRef.IsNull();
  if (child.needsCheck) {
    // The listing's information is fresh: the controller compares it with
    // the tree at once instead of queueing a job to read it again. A child
    // whose entry changed under the listing is read again from disk.
    FSEvent event;
    event.InitFromPath(controller, PathJoin(folderPath_, name));
    if (!outdated) event.info = std::make_shared<SyncFileInfo>(info);
    FSEventCheckParams params;
    params.selfRepost = true;
    params.checkMutexOnRemoval = true;
    params.isIgnoredKnown = true;
    // The scan's own context: the check holds the scan open until it is
    // done, so the scan ends when its files are indexed.
    params.context = context_;
    controller.QueueCheckFileOnFSEvent(event, params);
  }
  if (!outdated && entry != nullptr && entry->ExistsOnDisk(false) && entry->IsFolder() &&
      info.IsDirectory()) {
    subFolderQueue_.push_back(name);
  }
}

void ScanFolderJob::QueueIgnoredFolderCount(SyncFilesController& controller,
                                            const std::string& path) {
  if (!context_.recurse || !context_.countIgnored || State() == nullptr) return;
  // The agent's own folder is no content of the folder.
  if (isRoot_ && path == controller.GetPrefsFolderPath()) return;
  controller.QueueEntryJob(std::make_unique<ScanIgnoredFolderRecJob>(controller, path, context_));
}

void ScanFolderJob::QueueSubFolderScans(SyncFilesController& controller) {
  const SharedScanState* state = State();
  const bool hot = state != nullptr && state->record.hot;
  const int64_t threshold =
      controller.GetSettings().GetInt(TransferSettings::kTransferJobRescanHotThreshold);
  for (const std::string& name : subFolderQueue_) {
    const auto found = children_->find(name);
    if (found == children_->end()) continue;
    SyncFileEntry* entry = found->second.entryRef.Get();
    if (entry == nullptr) continue;
    // A hot scan enters only folders with a recent local change inside.
    if (hot && CachedWallClockSeconds() - entry->GetSubtreeChangeTime() > threshold) continue;
    controller.ScanSubFolder(entry, PathJoin(folderPath_, name), context_);
  }
  subFolderQueue_.clear();
}

BaseEntryCoJob::Task ScanFolderJob::CoComplete(SyncFilesController& controller,
                                               CoUtil::Scheduler& scheduler) {
  if (controller.GetStorageError(false) != SE_NO_ERROR || IsAborted() ||
      !InsideRoot(controller, folderPath_)) {
    co_return;
  }
  if (listError_.IsError()) {
    RecordListError(controller);
    co_return;
  }
  if (!isRoot_) {
    SyncFileEntry* folder = folderEntry_.Get();
    const bool had = folder != nullptr && folder->HasFSError();
    if (folder != nullptr && folder->RemoveFSError(12)) {
      controller.CountEntryFSErrors(*folder, had);
      controller.GetListener().OnEntryErrorsChanged(folder);
    }
  }
  int64_t passFiles = 0;
  while (!foundQueue_.empty()) {
    auto [name, info] = std::move(foundQueue_.front());
    foundQueue_.pop_front();
    if (!info.IsDirectory()) ++passFiles;
    const auto found = children_->find(name);
    if (found != children_->end()) ProcessFound(controller, name, found->second, info);
  }
  // The transfer counts the files its scans have seen.
  controller.GetListener().OnFilesScanned(State() != nullptr ? passFiles : 0);
  if (!listingDone_) {
    QueueJobParams params;
    params.atFront = true;
    controller.QueueEntryJob(std::make_unique<ScanFolderJob>(*this), params);
    co_return;
  }
  if (context_.recurse) QueueSubFolderScans(controller);
  auto listing = std::make_shared<SyncFilesController::ListingMap>();
  listing->reserve(children_->size());
  for (const auto& [name, child] : *children_) {
    listing->emplace(name, SyncFilesController::ListedChild{child.entryRef, child.onDisk});
  }
  // Paths only this side holds are not among the folder's children: the
  // strategy looks again at those the listing no longer shows.
  const FilesControllerStrategy::Ptr current = controller.strategy;
  SyncFileEntry* folder = isRoot_ ? controller.GetRootEntry() : folderEntry_.Get();
  if (folder != nullptr && current != nullptr && current->IsReadOnly()) {
    std::set<std::string> names;
    for (const auto& [name, child] : *children_) {
      if (child.onDisk) names.insert(name);
    }
    co_await current->CheckLocalOnlyChildren(folder, names);
  }
  co_await controller.ProcessListedFolder(context_, isRoot_ ? FileEntryWeakPtr() : folderEntry_,
                                          std::move(listing), false, scheduler);
}
