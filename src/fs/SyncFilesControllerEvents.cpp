// File-system events of the files controller: the intake of a path to look
// at again (filters, the overflow guard, the check job) and the decisions on
// what the path's fresh information means for the tree.

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreClock.h"
#include "core/ErrorHandler.h"
#include "core/TransferError.h"
#include "core/TransferSettings.h"
#include "fs/FSEvent.h"
#include "fs/FSEventCheckParams.h"
#include "fs/FilesControllerListener.h"
#include "fs/NewEntryRecord.h"
#include "fs/ShareContext.h"
#include "fs/SharedScanState.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncMutexFile.h"
#include "fs/jobs/CheckFileForFullIndexingJob.h"
#include "fs/jobs/CheckFileOnFSEventJob.h"
#include "fs/jobs/FileEntryJob.h"
#include "fs/jobs/ScanTreeForFSEventsJob.h"
#include "fs/jobs/ScheduledTreeScanJob.h"
#include "fs/storage/HaveBitfieldStorage.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "util/PathRelation.h"
#include "util/StringSerializable.h"

namespace {

// Checks of known entries reported changed that may be live at once, at
// least; larger trees allow 0.5 % of their entries.
constexpr uint64_t kMinOverflowThreshold = 10000;
// A scan's list above this many waiting jobs defers its folder scans.
constexpr uint64_t kDeferredScanLimit = 9999;

// Runs its action when the scope ends, unless dismissed.
template <class Action>
class OnExit {
 public:
  explicit OnExit(Action action) : action_(std::move(action)) {}
  ~OnExit() {
    if (armed_) action_();
  }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;
  void Dismiss() { armed_ = false; }

 private:
  Action action_;
  bool armed_ = true;
};

FSEventCheckParams RepostParams(const ScanContext& context, bool selfRepost) {
  FSEventCheckParams params;
  params.forceJob = true;
  params.selfRepost = selfRepost;
  params.checkMutexOnRemoval = true;
  params.context = context;
  return params;
}

const SyncFileInfo& InfoOf(const FSEvent& event) {
  static const SyncFileInfo kEmpty = SyncFileInfo::CreateEmpty();
  return event.info != nullptr ? *event.info : kEmpty;
}

// A peer's entry of which nothing ever stood here because the disk refused
// it (an error is recorded on it): a file with content no piece of reached
// the disk, a folder or an empty file never made. Its absence, also once the
// user removes what stood in its way, is no removal. A version of this
// agent's own stood here once, a peer's version still on its way replaces
// what the user removed here, and a refused version that took over from one
// that stood leaves that one on disk, which the user removed: all go the
// usual way.
bool NeverStoodHere(const SyncFileEntry& entry, const SyncFilesController& controller,
                    const ShareContext& share) {
  if (entry.IsSystemPlaceholder() || entry.IsOwnedByMe(share) || !entry.HasFSError() ||
      controller.ReplacedAStandingVersion(entry)) {
    return false;
  }
  if (entry.GetType() == SyncFileEntry::kTypeFile && entry.IsNonEmptyFile()) {
    return entry.GetHavePieces() == 0;
  }
  const uint32_t type = entry.GetType();
  return (type == SyncFileEntry::kTypeFile || type == SyncFileEntry::kTypeEmpty ||
          type == SyncFileEntry::kTypeFolder) &&
         !entry.HasFlag(1, SyncFileEntry::kExists);
}

}  // namespace

// ---- Intake

void SyncFilesController::NotifyEntryChanged(SyncFileEntry* entry) {
  if (entry == nullptr) return;
  // A stream stands for the file that carries it.
  if (entry->GetType() == SyncFileEntry::kTypeStream && entry->GetParent() != nullptr) {
    entry = entry->GetParent();
  }
  // The agent's own ask for a look, not the system's notification: it holds
  // with notifications off, where no rescan may come for a day.
  if (!fsNotifications) {
    HandleFolderEvent(entry->GetFullPath(), false, false);
    return;
  }
  NotifyFileChanged(entry->GetFullPath(), false);
}

bool SyncFilesController::HandleFolderEvent(const std::string& path, bool changed,
                                            bool eventsLost) {
  const bool isRoot = path.size() == rootPath_.size();
  if (eventsLost) {
    if (const std::shared_ptr<ErrorHandler> state = folderState.lock()) {
      state->HandleTransferError(std::make_shared<TransferErrorLostFSNotifications>(path));
    }
    if (isRoot) {
      const TransferSettings& level = Settings();
      if (!level.GetBool(TransferSettings::kFileSystemNotificationsUseSystemWatchSubtree)) {
        LogDebug(LogCategory::kFiles, "FC[%R]: will scan root folder, events lost",
                 &share_->logTag);
        QueueJobParams params;
        params.atFront = true;
        QueueScanFolderJob(rootPath_, ScanContext(), params);
      } else if (level.GetBool(TransferSettings::kForceFullRescanOnLostFileEvents)) {
        LogDebug(LogCategory::kFiles, "FC[%R]: will force next periodic scan, events lost",
                 &share_->logTag);
        ForceNextPeriodicScan("lost fs events");
      }
      return false;
    }
  }
  if (isRoot) return false;
  FSEvent event;
  event.InitFromPath(*this, path);
  FSEventCheckParams params;
  params.forceJob = true;
  params.notifyScanner = true;
  params.selfRepost = true;
  params.checkMutexOnRemoval = true;
  params.context.pendingMark = changed;
  params.context.eventsLost = eventsLost;
  params.context.posted = true;
  const bool queued = QueueCheckFileOnFSEvent(event, params);
  if (!queued && event.entry != nullptr &&
      event.entry->HasFlag(2, SyncFileEntry::kPendingFSEvent)) {
    event.entry->SetPendingFSEvent(false);
    listener_->OnEntryToAnnounce(event.entry);
  }
  return queued;
}

void SyncFilesController::WaitForFolderEvent(const std::string& path) {
  FSEvent event;
  event.InitFromPath(*this, path);
  SyncFileEntry* entry = event.entry;
  if (entry == nullptr || entry->HasFlag(2, SyncFileEntry::kPendingFSEvent) ||
      !entry->ExistsOnDisk(false)) {
    return;
  }
  LogDebug(LogCategory::kFiles, "FC[%R]: will wait FS event for %s", &share_->logTag, path.c_str());
  entry->SetPendingFSEvent(true);
  entry->StopTorrents("pending fs event");
  listener_->OnEntryToAnnounce(entry);
}

void SyncFilesController::OnRootFolderEvent() {
  LogDebug(LogCategory::kFiles, "FC[%R]: got fs event for root folder, maybe it was moved",
           &share_->logTag);
}

bool SyncFilesController::QueueCheckFileOnFSEvent(const FSEvent& event,
                                                  const FSEventCheckParams& params) {
  if (GetStorageError(false) != SE_NO_ERROR || strategy == nullptr) return false;
  // The root ACL file is read by the root ACL scan.
  if (share_->IsFSAclSyncEnabled() && !event.relative.IsEmpty() &&
      event.relative.Back() == "root_acl_entry") {
    QueueRootAclScan(std::string(), params.context);
    return true;
  }
  bool ignored = false;
  if (params.isIgnoredKnown) {
    ignored = params.isIgnored;
  } else if (event.entry != nullptr) {
    ignored = event.entry->IsIgnored();
  } else {
    ignored = IsFSEventIgnored(event);
  }
  if (ignored) return false;
  const FilesControllerStrategy::Ptr current = strategy;
  if (!current->ShouldCheckFSEvent(event, params.forceJob ? 1 : 0)) return false;
  if (event.info == nullptr || params.context.pendingMark || params.forceJob) {
    return QueueFSEventCheckJob(event, params);
  }
  // A plain re-check of information already at hand is decided now.
  if (!CheckFSEventParent(event, params.context, params.selfRepost)) return false;
  FSEvent known = event;
  OnFileInfoForEntry(known, nullptr, true, std::string(), params.context);
  return false;
}

void SyncFilesController::QueueCheckFileOnFSEvent(const std::string& fullPath) {
  FSEvent event;
  event.InitFromPath(*this, fullPath);
  QueueCheckFileOnFSEvent(event, RepostParams(ScanContext(), true));
}

void SyncFilesController::UpdateChangedFile(SyncFileEntry* entry, const SyncFileInfo& info) {
  if (info.HasPath()) {
    QueueCheckFileOnFSEvent(info.GetPath());
  } else if (entry != nullptr) {
    QueueCheckFileOnFSEvent(entry->GetFullPath());
  }
}

uint64_t SyncFilesController::GetFSEventOverflowThreshold() const {
  const auto share = static_cast<uint64_t>(tree_->GetEntryCount() * 0.005);
  return std::max(kMinOverflowThreshold, share);
}

bool SyncFilesController::QueueFSEventCheckJob(const FSEvent& event,
                                               const FSEventCheckParams& params) {
  if (event.entry != nullptr && params.context.pendingMark) {
    const bool handling =
        manualFSEventsScanTask != nullptr &&
        (manualFSEventsScanTask->IsArmed() || manualFSEventsScanTask->IsRunning());
    if (handling || static_cast<int64_t>(pendingKnownFSEventChecks) >
                        static_cast<int64_t>(GetFSEventOverflowThreshold())) {
      LogDebug(LogCategory::kFiles,
               "FC[%R]: ignoring an fs event for \"%.*s\" due to an indexing queue overflow",
               &share_->logTag, static_cast<int>(event.path.size()), event.path.data());
      event.entry->SetFlag(0, SyncFileEntry::kForceIndex, true);
      if (handling) return false;
      LogDebug(LogCategory::kFiles,
               "FC[%R]: will drop pending fs events for known files due to an indexing queue "
               "overflow",
               &share_->logTag);
      const FCPriority lists[] = {std::min<FCPriority>(params.context.GetPriority(), 5), 0};
      std::vector<std::unique_ptr<BaseEntryJob>> dropped;
      for (const FCPriority c : lists) {
        std::deque<QueuedJob>& list = jobQueues_[c];
        for (auto it = list.begin(); it != list.end();) {
          auto* check = dynamic_cast<CheckFileOnFSEventJob*>(it->job.get());
          SyncFileEntry* entry = check != nullptr ? check->GetEntry() : nullptr;
          if (entry == nullptr || !check->IsChangeReport()) {
            ++it;
            continue;
          }
          entry->SetFlag(0, SyncFileEntry::kForceIndex, true);
          dropped.push_back(std::move(it->job));
          it = list.erase(it);
        }
      }
      dropped.clear();
      if (manualFSEventsScanTask == nullptr) {
        manualFSEventsScanTask = std::make_unique<ScheduledTreeScanJob<ScanTreeForFSEventsJob>>(
            *this, nullptr, "ManualFSEventsScanTask");
      }
      manualFSEventsScanTask->Schedule("queue overflow");
      return false;
    }
  }
  if (event.entry == nullptr) {
    if (strategy->IgnoresUnknownParents()) {
      if (event.parent == nullptr && strategy->FindLocalOnlyEntry(event.relative) == nullptr) {
        LogDebug(LogCategory::kFiles, "FC[%R]: ignoring an fs event for \"%.*s\", no parent (R/O)",
                 &share_->logTag, static_cast<int>(event.path.size()), event.path.data());
        return false;
      }
    } else {
      SyncFileEntry* known = event.parent;
      if (known == nullptr) {
        SyncFileEntry* node = &tree_->GetRoot();
        for (size_t i = 0; i + 1 < event.relative.Size(); ++i) {
          const FileEntryArray* children = node->GetChildrenArray();
          SyncFileEntry* child = children != nullptr ? children->Find(event.relative[i]) : nullptr;
          if (child == nullptr) break;
          node = child;
        }
        if (node != &tree_->GetRoot()) known = node;
      }
      // A folder still being scanned reaches the path by itself.
      if (known != nullptr && !known->IsFolderScanCompleted()) {
        LogDebug(LogCategory::kFiles,
                 "FC[%R]: ignoring an fs event for \"%.*s\", parent folder was not yet scanned",
                 &share_->logTag, static_cast<int>(event.path.size()), event.path.data());
        return false;
      }
    }
  }
  QueueEntryJob(std::make_unique<CheckFileOnFSEventJob>(*this, event, params));
  return true;
}

bool SyncFilesController::CheckFSEventParent(const FSEvent& event, const ScanContext& context,
                                             bool repostSelf) {
  if (event.entry != nullptr ? event.entry->IsIgnored() : IsFSEventIgnored(event)) return false;
  if (strategy->IsParentKnown(event)) {
    if (event.entry != nullptr || event.relative.IsEmpty()) return true;
    SyncFileEntry* parent = event.parent != nullptr ? event.parent : &tree_->GetRoot();
    const FileEntryArray* children = parent->GetChildrenArray();
    SyncFileEntry* sibling = children != nullptr ? children->Find(event.relative.Back()) : nullptr;
    if (sibling != nullptr && sibling->ExistsOnDisk(false)) {
      const SyncFileEntry::PathFmt existing = sibling->GetFullPathFmt();
      LogDebug(LogCategory::kFiles,
               "FC[%R]: Won't process entry with path \"%s\" - it conflicts with existing entry %O",
               &share_->logTag, event.path.c_str(), Obj(existing));
      return false;
    }
    return true;
  }
  const std::string parentPath = MakeAbsolutePath(event.relative.GetParentPath());
  LogDebug(LogCategory::kFiles,
           "FC[%R]: got fs event for path \"%s\", but its parent is unknown. repost fs event for "
           "parent, self_repost = %d",
           &share_->logTag, event.path.c_str(), repostSelf ? 1 : 0);
  FSEvent parentEvent;
  parentEvent.InitFromPath(*this, parentPath);
  QueueCheckFileOnFSEvent(parentEvent, RepostParams(context, true));
  if (repostSelf) {
    FSEvent self;
    self.InitFromPath(*this, event.path);
    QueueCheckFileOnFSEvent(self, RepostParams(context, false));
  }
  return false;
}

bool SyncFilesController::IsFSEventIgnored(const FSEvent& event) {
  if (!ignoreList.IsMatchPathVector(event.relative)) {
    return strategy != nullptr && strategy->IsIgnoredByStrategy(event.relative.GetText());
  }
  // These lists live in the ignored preferences folder: an event on one
  // means it was edited.
  if (!event.relative.IsEmpty()) {
    if (event.relative.Back() == "IgnoreList") ignoreList.Reload(false);
    if (event.relative.Back() == "StreamsList") streamWhiteList.Reload(false);
  }
  return true;
}

bool SyncFilesController::ShouldIgnorePath(const std::string& absolutePath) {
  if (absolutePath.size() == rootPath_.size()) return false;
  return IsRelativePathIgnored(PathVector::FromString(MakeRelativePath(absolutePath), separator_));
}

bool SyncFilesController::IsRelativePathIgnored(const PathVector& relativePath) {
  if (ignoreList.IsMatchPathVector(relativePath)) return true;
  return strategy != nullptr && strategy->IsIgnoredByStrategy(relativePath.GetText());
}

bool SyncFilesController::TestMutexFileDrive() {
  const std::shared_ptr<SyncMutexFile> file = mutexFile;
  return file == nullptr || file->RunDriveTest();
}

bool SyncFilesController::BelongsToRunningScan(const ScanContext& context) {
  return context.scanState != nullptr &&
         context.scanState->record.GetStatus() == ScanHistoryRecord::kRunning;
}

// ---- Decisions

void SyncFilesController::OnFileInfoForEntry(FSEvent& event, const SyncFileInfo* complement,
                                             bool allowRename, const std::string& complementPath,
                                             const ScanContext& context) {
  FSEvent complementEvent;
  if (complement != nullptr && complement->HasPath() &&
      IsSubPath(rootPath_, complement->GetPath())) {
    complementEvent.InitFromFileInfo(*this, *complement);
  }
  // The other path of a rename notice is looked at on its own unless a
  // rename check takes both.
  OnExit repostComplement([this, &event, &complementPath] {
    if (complementPath.empty()) return;
    LogDebug(LogCategory::kFiles,
             "FC[%R]: fs event for \"%s\" wasn't processed as rename, posting event for complement "
             "\"%s\"",
             &share_->logTag, event.path.c_str(), complementPath.c_str());
    NotifyFileChanged(complementPath, true);
  });
  if (event.info == nullptr) return;
  const SyncFileInfo& info = *event.info;
  const bool failed = info.GetError().IsError();
  if (!failed && info.GetEntryType() == SyncFileInfo::kTypeUnknown) {
    LogDebug(LogCategory::kFiles, "FC[%R]: skip fs event for entry \"%s\" due to unknown file type",
             &share_->logTag, event.path.c_str());
    return;
  }
  SyncFileEntry* entry = event.entry;
  // A file that a download attempt created and could neither fill nor
  // remove holds nobody's content (a store's zeros, a prefix): it is never
  // a local change, on any store and after a restart alike. The download,
  // tried again, moves it out of its way; once it is gone the mark goes.
  // Any other file at the path (its identity differs from the leftover's)
  // is a user's write and is taken as a change. A mark without an identity
  // (set while the attempt writes; the attempt's end records what it left)
  // covers whatever is there: a look during the write must not fix the
  // identity of a file still growing.
  if (entry != nullptr && entry->IsCreatedByAttempt()) {
    if (info.IsNotFound() || (!failed && !info.Exists())) {
      entry->SetCreatedByAttempt(false);
    } else if (!failed && entry->IsAttemptsLeftover(info)) {
      // The first look since the write ended (cut by a stop or a kill, say)
      // fixes what it left: a write after it is the user's.
      if (entry->IsAttemptsLeftoverUnseen()) entry->RecordAttemptsLeftover(info);
      LogDebug(LogCategory::kFiles,
               "FC[%R]: \"%s\" is what a failed download left there, not a local change",
               &share_->logTag, event.path.c_str());
      return;
    } else if (!failed) {
      LogDebug(LogCategory::kFiles,
               "FC[%R]: \"%s\" was written over what a failed download left there", &share_->logTag,
               event.path.c_str());
      entry->SetCreatedByAttempt(false);
    }
  }
  const bool renameAllowed = allowRename && !removed && IsWritable();
  const bool inRunningScan = BelongsToRunningScan(context);
  bool fileIdChanged = false;
  bool updated = false;
  if (entry != nullptr) {
    if (entry->IsFolder() && info.IsDirectory() && entry->HasFSError() && !inRunningScan) {
      LogDebug(LogCategory::kFiles, "FC[%R]: will scan folder \"%s\" to check locked state",
               &share_->logTag, event.path.c_str());
      QueueScanFolderJob(entry, event.path, context, QueueJobParams());
    }
    fileIdChanged = !(info.GetFileId() == entry->GetFileId()) && IsWritable();
    updated = CheckEntryUpdatedOnDiskAndVerifyFileID(entry, info);
  } else {
    updated = IsFileInfoAcceptable(info);
    if (!updated) return;
  }
  const FilesControllerStrategy::Ptr current = strategy;
  OnExit processed([&] { current->OnFSEventProcessed(entry, info, updated); });

  if (!updated) {
    if (entry == nullptr || !entry->ExistsOnDisk(false)) return;
    if (!failed) RecordStoreVersion(entry, info);
    if (context.pendingMark && entry->HasFlag(2, SyncFileEntry::kPendingFSEvent)) {
      entry->SetPendingFSEvent(false);
      listener_->OnEntryToAnnounce(entry);
    }
    if (entry->IsFolder() && !inRunningScan) {
      if (fileIdChanged) {
        LogDebug(LogCategory::kFiles, "FC[%R]: will scan folder \"%s\" with changed file_id",
                 &share_->logTag, event.path.c_str());
        QueueScanFolderJob(entry, event.path, context, QueueJobParams());
      } else if (context.eventsLost) {
        LogDebug(LogCategory::kFiles, "FC[%R]: will scan folder \"%s\", events lost",
                 &share_->logTag, event.path.c_str());
        ScanContext rescan = context;
        rescan.posted = false;
        QueueJobParams params;
        params.atFront = true;
        QueueScanFolderJob(entry, event.path, rescan, params);
      }
    }
    // An unchanged file is read again only when its inode changed since.
    if (!AreStreamsKnownCurrent(info)) QueueReadStreamsJob(event, context);
    return;
  }

  const std::string idText = info.GetFileId().ToString();
  if (failed) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: fs event for entry \"%s\" t:%d s:%Lu id:%s type:%d error:%O", &share_->logTag,
             event.path.c_str(), static_cast<int>(info.GetMTime()),
             static_cast<uint64_t>(info.GetSize()), idText.c_str(),
             static_cast<int>(info.GetEntryType()), Obj(info.GetError()));
  } else {
    LogDebug(LogCategory::kFiles, "FC[%R]: fs event for entry \"%s\" t:%d s:%Lu id:%s type:%d",
             &share_->logTag, event.path.c_str(), static_cast<int>(info.GetMTime()),
             static_cast<uint64_t>(info.GetSize()), idText.c_str(),
             static_cast<int>(info.GetEntryType()));
  }
  if (complement != nullptr && complement->HasPath()) {
    LogDebug(LogCategory::kFiles, "FC[%R]: fs event(2) for entry \"%s\" t:%d s:%Lu id:%s type:%d",
             &share_->logTag, complement->GetPath().c_str(),
             static_cast<int>(complement->GetMTime()), static_cast<uint64_t>(complement->GetSize()),
             complement->GetFileId().ToString().c_str(),
             static_cast<int>(complement->GetEntryType()));
  }
  if (entry != nullptr) {
    if (entry->IsPendingDiskOperation()) {
      LogDebug(LogCategory::kFiles,
               "FC[%R]: Resetting fs error flag for entry \"%s\" - it was changed on disk",
               &share_->logTag, event.path.c_str());
      entry->SetPendingDiskOperation(false);
      if (entry->IsFolder() && !inRunningScan) {
        LogDebug(LogCategory::kFiles, "FC[%R]: will scan folder \"%s\" with unset fs_error flag",
                 &share_->logTag, event.path.c_str());
        QueueScanFolderJob(entry, event.path, context, QueueJobParams());
      }
    }
    entry->StopTorrents("file changed");
  }
  if (!failed) {
    // A file newer than every known one cannot be a known file moved.
    if (!renameAllowed || (info.GetMTime() > maxSyncMTime_ && !info.IsDirectory()) ||
        initialPeriodic) {
      ProcessFSEventPath(event, context);
      return;
    }
    // The rename check ends in a rename or in the path taken as it stands,
    // and posts the complement itself.
    QueueRenameCheck(event, complementPath, context);
    repostComplement.Dismiss();
    return;
  }
  if (info.Exists()) {
    LogDebug(LogCategory::kFiles, "FC[%R]: fs event for locked entry \"%s\", skipping",
             &share_->logTag, event.path.c_str());
    return;
  }
  const bool complementExists = !complementEvent.path.empty() && complementEvent.info != nullptr &&
                                complementEvent.info->Exists();
  const bool renameCandidate = complementExists && entry != nullptr &&
                               (entry->ExistsOnDisk(false) || entry->IsSystemPlaceholder());
  if (renameCandidate) {
    ProcessRenameCandidate(event, complementEvent, context);
    return;
  }
  if (complementExists) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: looks like entry \"%s\"was renamed to \"%s\", but no such source or was "
             "processed already",
             &share_->logTag, event.path.c_str(), complementEvent.path.c_str());
    ProcessFSEventPath(complementEvent, context);
  }
  ProcessFSRemoval(event);
}

void SyncFilesController::ProcessFSEventPath(FSEvent& event, const ScanContext& context) {
  const FilesControllerStrategy::Ptr current = strategy;
  if (!current->IsParentKnown(event)) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: got fs event for path \"%s\", but its parent is unknown. repost fs event for "
             "parent",
             &share_->logTag, event.path.c_str());
    ScanContext posted;
    posted.posted = true;
    FSEvent parentEvent;
    parentEvent.InitFromPath(*this, MakeAbsolutePath(event.relative.GetParentPath()));
    QueueCheckFileOnFSEvent(parentEvent, RepostParams(posted, true));
    return;
  }
  const SyncFileInfo& info = InfoOf(event);
  if (current->AllowsLocalChange(info, event.entry)) {
    QueueNewEntryJob(event, info.GetEntryType(), context);
  } else if (event.entry != nullptr && event.entry->ExistsOnDisk(false)) {
    QueueReadStreamsJob(event, context);
  }
}

void SyncFilesController::ProcessFSRemoval(FSEvent& event) {
  SyncFileEntry* entry = event.entry;
  if (entry != nullptr && !IsEntryListable(entry)) {
    const SyncFileEntry::PathFmt path = entry->GetFullPathFmt();
    LogDebug(LogCategory::kFiles,
             "FC[%R]: won't process removal for %O, entry is currently not listable on flat fs",
             &share_->logTag, Obj(path));
    return;
  }
  // A peer's file of which nothing ever stood here (its download could not
  // be put in place) is missing, not deleted: published as a deletion it
  // would remove the peers' copies of a file this side never had.
  if (entry != nullptr && NeverStoodHere(*entry, *this, *share_)) {
    const SyncFileEntry::PathFmt path = entry->GetFullPathFmt();
    LogDebug(LogCategory::kFiles, "FC[%R]: %O is missing but never stood here, no removal",
             &share_->logTag, Obj(path));
    return;
  }
  const bool known = entry != nullptr && entry->GetOTime() != UINT64_MAX;
  const FilesControllerStrategy::Ptr current = strategy;
  // A path only this side held is not in the folder's tree: its removal is
  // the strategy's to take all the same.
  current->OnLocalEntryRemoved(
      InfoOf(event), entry != nullptr ? entry : current->FindLocalOnlyEntry(event.relative));
  if (known) FixSiblingConflictNames(entry);
}

SyncFileEntry* SyncFilesController::AddLocalEntry(NewEntryRecord& record) {
  const FilesControllerStrategy::Ptr current = strategy;
  const bool stream =
      record.local != nullptr && record.local->GetType() == SyncFileEntry::kTypeStream;
  const bool folderWasDeleted = record.event.entry != nullptr && record.event.entry->IsFolder() &&
                                record.event.entry->GetState() != SyncFileEntry::kStateCreated;
  SyncFileEntry* inserted =
      stream ? current->OnLocalStreamChanged(record) : current->OnLocalEntryFound(record);
  if (inserted == nullptr) return nullptr;
  if (share_->pieces != nullptr) share_->pieces->RemovePieces(*inserted);
  lastLocalActivityTime = CachedMonotonicSeconds();
  scanEverStarted = true;
  // A file made and deleted before the periodic save would otherwise be
  // unknown after a kill, and the peer's copy of it would come back.
  SaveOwnChangeSoon();
  QueueWriteFSMetaIfChanged(inserted, &record.Info());
  if (stream) return inserted;
  FSEvent event = record.event;
  event.entry = inserted;
  QueueReadStreamsJob(event, record.context);
  if (inserted->IsFolder() && record.event.info != nullptr && record.event.info->HasPath()) {
    LogDebug(LogCategory::kFiles, "FC[%R]: will scan newly created folder \"%s\"", &share_->logTag,
             record.event.path.c_str());
    QueueFolderScan(inserted, record.event.path, record.context);
  }
  if (folderWasDeleted && inserted->IsFolder() && inserted->IsCreated(true)) {
    FileEntryJob::ApplyEntriesBelowRevivedFolder(*this, inserted);
  }
  return inserted;
}

bool SyncFilesController::IsFileInfoAcceptable(const SyncFileInfo& info) const {
  if (info.IsSymlink() && Settings().GetBool(TransferSettings::kIgnoreSymlinks)) return false;
  return !info.IsFile() || IsWithinScannerAgeWindow(info.GetMTime());
}

// ---- Folder scans of events and their deferral

void SyncFilesController::QueueFolderScan(SyncFileEntry* entry, const std::string& path,
                                          const ScanContext& context) {
  const SharedScanState* state = context.scanState.get();
  if (state == nullptr || GetCounter(context.GetBasePriority()) <= kDeferredScanLimit) {
    QueueScanFolderJob(entry, path, context, QueueJobParams());
    return;
  }
  auto record = std::find_if(
      deferredFolderScans_.begin(), deferredFolderScans_.end(),
      [state](const DeferredFolderScan& scan) { return scan.context.scanState.get() == state; });
  if (record == deferredFolderScans_.end()) {
    deferredFolderScans_.push_back(DeferredFolderScan{context, {}, false});
    record = std::prev(deferredFolderScans_.end());
  }
  entry->SetFlag(3, SyncFileEntry::kPendingFolderScan, true);
  record->folders.push_back(entry->GetFullPathVector());
}

uint64_t SyncFilesController::CountDeferredFolderScans() const {
  uint64_t count = 0;
  for (const DeferredFolderScan& scan : deferredFolderScans_) count += scan.folders.size();
  return count;
}

void SyncFilesController::DrainDeferredFolderScan(const SharedScanState* state) {
  if (state == nullptr) return;
  const auto find = [this, state] {
    return std::find_if(
        deferredFolderScans_.begin(), deferredFolderScans_.end(),
        [state](const DeferredFolderScan& scan) { return scan.context.scanState.get() == state; });
  };
  auto record = find();
  if (record == deferredFolderScans_.end() || record->draining) return;
  const FCPriority list = record->context.GetBasePriority();
  if (GetCounter(list) > kDeferredScanLimit && state->liveJobs.load() > 0) return;
  record->draining = true;
  // Queuing may defer more folders and move the records: the record is
  // looked up again after every scan queued.
  while (record != deferredFolderScans_.end() && !record->folders.empty()) {
    const PathVector path = std::move(record->folders.front());
    record->folders.pop_front();
    const ScanContext context = record->context;
    SyncFileEntry* folder = FindEntryByPathVector(path);
    if (folder == nullptr) continue;
    folder->SetFlag(3, SyncFileEntry::kPendingFolderScan, false);
    if (!folder->IsFolder() || !folder->ExistsOnDisk(false)) continue;
    QueueJobParams params;
    params.dispatchMode = 2;
    QueueScanFolderJob(folder, folder->GetFullPath(), context, params);
    record = find();
    if (GetCounter(list) > kDeferredScanLimit) break;
  }
  if (record == deferredFolderScans_.end()) return;
  record->draining = false;
  if (record->folders.empty()) deferredFolderScans_.erase(record);
}

void SyncFilesController::DropDeferredFolderScans(bool clearFlags) {
  if (clearFlags) {
    for (const DeferredFolderScan& scan : deferredFolderScans_) {
      for (const PathVector& path : scan.folders) {
        SyncFileEntry* folder = FindEntryByPathVector(path);
        if (folder != nullptr) folder->SetFlag(3, SyncFileEntry::kPendingFolderScan, false);
      }
    }
  }
  deferredFolderScans_.clear();
}

void SyncFilesController::RemoveEntryFromTree(SyncFileEntry* entry) {
  if (entry->HasFlag(3, SyncFileEntry::kPendingFolderScan)) {
    const PathVector path = entry->GetFullPathVector();
    for (auto scan = deferredFolderScans_.begin(); scan != deferredFolderScans_.end(); ++scan) {
      const auto found = std::find(scan->folders.begin(), scan->folders.end(), path);
      if (found == scan->folders.end()) continue;
      scan->folders.erase(found);
      if (scan->folders.empty() && !scan->draining) deferredFolderScans_.erase(scan);
      break;
    }
    entry->SetFlag(3, SyncFileEntry::kPendingFolderScan, false);
  }
  tree_->ConvertToStubAndCleanup(entry);
}

// ---- The folder's full-indexing check

void SyncFilesController::QueueFullIndexCheck(SyncFileEntry* entry) {
  FSEvent event;
  event.InitFromPath(*this, entry->GetFullPath());
  FSEventCheckParams params;
  params.forceJob = true;
  params.selfRepost = true;
  params.checkMutexOnRemoval = true;
  params.context.hasExplicitPriority = true;
  params.context.explicitPriority = 0;
  QueueEntryJob(std::make_unique<CheckFileForFullIndexingJob>(*this, event, params));
}
