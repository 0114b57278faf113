// Download selection and priority: which entries are downloaded, in which
// order, and what makes files be indexed again.

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/DownloadQueueSorting.h"
#include "core/DownloadQueueSortingByFilename.h"
#include "core/DownloadQueueSortingByTime.h"
#include "core/ErrorHandler.h"
#include "core/RunContext.h"
#include "core/TransferError.h"
#include "core/TransferSettings.h"
#include "core/TransferSettingsValue.h"
#include "fs/FileEntryIterators.h"
#include "fs/FileEntryWeakPtr.h"
#include "fs/FilesControllerListener.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncFilesControllerVirtual.h"
#include "fs/jobs/ForceFullIndexingJob.h"
#include "fs/jobs/ScheduledTreeScanJob.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "util/BencEntity.h"

namespace {

// The transfer-error scope of a rules text that makes no ordering.
constexpr int32_t kPriorityErrorScope = 7;
// Message jobs of this part run in queue class 3.
constexpr FCPriority kMessagePriority = 3;
// The longest entry name a storage takes.
constexpr size_t kMaxNameLength = 255;

template <class T>
std::optional<T> ValueOf(const TransferSettings::BaseVal* value) {
  const auto* typed = dynamic_cast<const TransferSettings::TypedVal<T>*>(value);
  if (typed == nullptr) return std::nullopt;
  return typed->GetValue();
}

BencEntity IntValue(int32_t value) {
  BencEntity entity(BENC_INT);
  entity.SetInt(value);
  return entity;
}

BencEntity BoolValue(bool value) {
  BencEntity entity(BENC_BOOL);
  entity.SetBool(value);
  return entity;
}

// A name of the tree that may become a component of a path on disk. Names
// arrive from peers: one that could leave the folder it belongs to, or that
// no storage takes, is never joined to a local path.
bool IsSafeEntryName(std::string_view name, char separator) {
  return !name.empty() && name.size() <= kMaxNameLength && name != "." && name != ".." &&
         name.find('/') == std::string_view::npos &&
         name.find(separator) == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// entry's path below top (a strict ancestor) joined with separator; nothing
// when a name on the way is not safe.
std::optional<std::string> PathBelow(const SyncFileEntry* entry, const SyncFileEntry* top,
                                     char separator) {
  std::vector<std::string_view> names;
  for (const SyncFileEntry* at = entry; at != top; at = at->GetParent()) {
    if (at == nullptr || !IsSafeEntryName(at->GetNameView(), separator)) return std::nullopt;
    names.push_back(at->GetNameView());
  }
  std::string path;
  for (auto name = names.rbegin(); name != names.rend(); ++name) {
    if (!path.empty()) path += separator;
    path += *name;
  }
  return path;
}

// An absolute local path that names no parent or current folder on the way.
bool IsPlainAbsolutePath(const std::string& path) {
  if (path.empty() || path.front() != '/' || path.find('\0') != std::string::npos) return false;
  size_t start = 1;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view component(path.data() + start, end - start);
    if (component == "." || component == "..") return false;
    start = end + 1;
  }
  return true;
}

// The relative paths of the entries below root that the filter takes,
// parents first. A walk that pauses looks each entry up again by its path,
// so an entry removed meanwhile is skipped, never read.
std::vector<std::string> CollectPaths(SyncFileEntry* root, SyncFileEntry::IteratorFilter* filter) {
  std::vector<std::string> paths;
  if (root == nullptr) return paths;
  for (SyncFileEntry::d_iterator it(root, filter); it.Current() != nullptr; it.Next()) {
    paths.push_back(it.Current()->GetRelativePath());
  }
  return paths;
}

// Without a run context (tests, tools) every feature is on, as in every
// context the core makes.
bool OffersLazyIndexing(const std::shared_ptr<RunContext>& context) {
  if (context == nullptr || context->features == nullptr) return true;
  return context->features->enabled[SyncFeatures::kLazyIndexing];
}

QM_COROUTINE SyncFilesController::ListUpdateCoroutine ClearKeptPriorities(
    SyncFilesController& controller, CoUtil::Scheduler& scheduler) {
  const std::vector<std::string> paths =
      CollectPaths(controller.GetRootEntry(), &SyncFileEntry::IteratorSyncableFilter::Instance());
  for (const std::string& path : paths) {
    SyncFileEntry* entry = controller.FindEntry(path);
    // Only a computed priority is written over: an entry without one stays
    // as it is, unmodified.
    if (entry != nullptr && DownloadQueueSortingByFilename::GetKeptPriority(entry) !=
                                DownloadQueueSortingByFilename::kNoPriority) {
      entry->SetDownloadOrderKey(DownloadQueueSortingByFilename::kNoPriority);
    }
    if (scheduler.CountPollAndYield()) co_await std::suspend_always{};
  }
}

}  // namespace

// ---- Selection

bool SyncFilesController::SelectFileForDownload(SyncFileEntry* entry, bool alwaysSelected,
                                                const std::string& /*pathOnDisk*/) {
  if (strategy == nullptr) return false;
  return strategy->SelectForDownload(entry, alwaysSelected);
}

bool SyncFilesControllerVirtual::SelectFileForDownload(SyncFileEntry* entry, bool alwaysSelected,
                                                       const std::string& pathOnDisk) {
  if (entry == nullptr) return false;
  const SyncFileEntry::PathFmt shown = entry->GetPathFmt();
  const ByteVector* tag = &GetShare().logTag;
  if (alwaysSelected) {
    // Files added by path have no folder whose new children could follow.
    LogDebug(LogCategory::kFiles,
             "FC[%R]: won't select %O for download into \"%s\", always-selected is not supported",
             tag, Obj(shown), pathOnDisk.c_str());
    return false;
  }
  if (!IsPlainAbsolutePath(pathOnDisk)) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: won't select %O for download into \"%s\", not a plain absolute path", tag,
             Obj(shown), pathOnDisk.c_str());
    return false;
  }
  LogDebug(LogCategory::kFiles, "FC[%R]: path %O -> \"%s\" is now selected for download", tag,
           Obj(shown), pathOnDisk.c_str());
  QueueMessage(
      [this, ref = FileEntryWeakPtr(entry), pathOnDisk] {
        if (SyncFileEntry* selected = ref.Get()) SelectIntoPath(selected, pathOnDisk);
      },
      kMessagePriority, false);
  return true;
}

void SyncFilesControllerVirtual::SelectIntoPath(SyncFileEntry* selected,
                                                const std::string& pathOnDisk) {
  selected->SetNameOnDisk(pathOnDisk);
  UpdateEntryFlag(selected, true);
  ClearEntryPieces(selected);
  selected->ClearPVInfo(GetShare());
  // Listed before any changes: a name on disk re-files the entry in its
  // parent's children, under the walk's feet.
  std::vector<SyncFileEntry*> created;
  for (SyncFileEntry::d_iterator it(selected); it.Current() != nullptr; it.Next()) {
    if (it.Current()->GetState() == SyncFileEntry::kStateCreated) {
      created.push_back(it.Current());
    }
  }
  for (SyncFileEntry* current : created) {
    const SyncFileEntry::PathFmt path = current->GetPathFmt();
    if (current != selected) {
      const std::optional<std::string> below = PathBelow(current, selected, GetSeparator());
      if (!below.has_value()) {
        LogDebug(LogCategory::kFiles,
                 "FC[%R]: won't select entry %O for download, its name can't be a path",
                 &GetShare().logTag, Obj(path));
        continue;
      }
      current->SetNameOnDisk(pathOnDisk + GetSeparator() + *below);
    }
    UpdateEntryFlag(current, true);
    current->SetPendingDiskOperation(true);
    if (current->IsNonEmptyFile()) ClearEntryPieces(current);
    current->ClearPVInfo(GetShare());
    LogDebug(LogCategory::kFiles, "FC[%R]: Entry %O is now selected for download",
             &GetShare().logTag, Obj(path));
    QueueEntryApply(current, false);
  }
  SaveFiles(false, true);
}

bool SyncFilesController::SetAutoSelectChildrenForDownload(SyncFileEntry* entry, bool always) {
  if (entry == nullptr || !entry->IsFolder()) return false;
  QueueMessage(
      [this, ref = FileEntryWeakPtr(entry), always] {
        SyncFileEntry* folder = ref.Get();
        if (folder == nullptr) return;
        const SyncFileEntry::PathFmt path = folder->GetPathFmt();
        LogDebug(LogCategory::kFiles,
                 "FC[%R]: Entry %O select_children_for_dl flag has been set to %d", &share_->logTag,
                 Obj(path), always ? 1 : 0);
        folder->SetAlwaysSelectedForDownload(always);
      },
      kMessagePriority, false);
  return true;
}

// ---- Download-queue ordering

const std::shared_ptr<DownloadQueueSorting>& SyncFilesController::GetDownloadQueueSorting() const {
  return share_->downloadQueueSorting;
}

void SyncFilesController::ApplyDownloadQueueSorting(const DownloadQueueSortingCreator& create,
                                                    const std::string& name) {
  const ByteVector* tag = &share_->logTag;
  if (!create) {
    LogDebug(LogCategory::kFiles, "FC[%R]: createDownloadQueueSorting is null", tag);
    return;
  }
  const std::shared_ptr<ErrorHandler> state = folderState.lock();
  if (state != nullptr) state->ClearError(kPriorityErrorScope, SE_FILENAME_PRIORITY_ERROR);
  std::shared_ptr<DownloadQueueSorting> made;
  try {
    made = create();
  } catch (const std::exception& error) {
    const std::string text =
        "The file priority rule for this job has a wrong syntax. Please check the Job profile "
        "and correct the syntax settings, message=" +
        std::string(error.what());
    if (state != nullptr) {
      state->HandleTransferError(
          std::make_shared<TransferError>(kPriorityErrorScope, SE_FILENAME_PRIORITY_ERROR, text));
    }
    LogDebug(LogCategory::kFiles, "FC[%R]: Failed to apply download queue sorting: %s", tag,
             text.c_str());
    return;
  }
  std::shared_ptr<DownloadQueueSorting>& current = share_->downloadQueueSorting;
  if (current == nullptr && made == nullptr) return;
  LogDebug(LogCategory::kFiles, "FC[%R]: Download queue sorting by \"%s\" applied: %s -> %s", tag,
           name.c_str(), current != nullptr ? "ON" : "OFF", made != nullptr ? "ON" : "OFF");
  current = std::move(made);
  share_->downloadQueueByFilename = current != nullptr && current->NeedsPriorityReset();
  if (share_->downloadQueueByFilename) {
    ResetFilesTreeDownloadPriority("ApplyDownloadQueueSorting - reset files download priority");
  }
}

bool SyncFilesController::OnDownloadSettingChanged(uint64_t index,
                                                   const TransferSettings::BaseVal* newValue,
                                                   const TransferSettings::BaseVal* oldValue) {
  switch (index) {
    case TransferSettings::kDownloadPriority:
      OnSortDownloadByTime(ValueOf<int>(newValue), ValueOf<int>(oldValue));
      return true;
    case TransferSettings::kFileDownloadPriority:
      OnSortDownloadByFilename(ValueOf<std::string>(newValue), ValueOf<std::string>(oldValue));
      return true;
    case TransferSettings::kLazyIndexing:
      if (const std::optional<bool> value = ValueOf<bool>(newValue)) OnLazyIndexingChanged(*value);
      return true;
    default:
      return false;
  }
}

void SyncFilesController::OnSortDownloadByTime(std::optional<int32_t> newValue,
                                               std::optional<int32_t> oldValue) {
  const int32_t now = newValue.value_or(0);
  if (now != 0) {
    ApplyDownloadQueueSorting([now] { return std::make_shared<DownloadQueueSortingByTime>(now); },
                              "time");
  } else if (oldValue.value_or(0) != 0) {
    ApplyDownloadQueueSorting([] { return std::shared_ptr<DownloadQueueSorting>(); }, "time");
  }
}

void SyncFilesController::OnSortDownloadByFilename(const std::optional<std::string>& newValue,
                                                   const std::optional<std::string>& oldValue) {
  static const std::string kName = "filename (regex)";
  if (newValue.has_value() && !newValue->empty()) {
    ApplyDownloadQueueSorting(
        [rules = *newValue] { return std::make_shared<DownloadQueueSortingByFilename>(rules); },
        kName);
  } else if (oldValue.has_value() && !oldValue->empty()) {
    ApplyDownloadQueueSorting([] { return std::shared_ptr<DownloadQueueSorting>(); }, kName);
  }
}

void SyncFilesController::ForceDownloadQueueSorting(std::shared_ptr<DownloadQueueSorting> ordering,
                                                    const std::string& name) {
  ForceSetting(TransferSettings::kDownloadPriority, IntValue(0));
  BencEntity noRules(BENC_STR);
  noRules.SetString("", 0);
  ForceSetting(TransferSettings::kFileDownloadPriority, noRules);
  ApplyDownloadQueueSorting([ordering = std::move(ordering)] { return ordering; }, name);
}

void SyncFilesController::SetCleanupWatermarks(int32_t high, int32_t low) {
  ForceSetting(TransferSettings::kTransferJobUnusedFilesCleanupHighWatermarkPercent,
               IntValue(high));
  ForceSetting(TransferSettings::kTransferJobUnusedFilesCleanupLowWatermarkPercent, IntValue(low));
}

void SyncFilesController::ResetFilesTreeDownloadPriority(const std::string& reason) {
  if (!databaseLoaded) {
    LogDebug(LogCategory::kFiles,
             "FC[%R]: skip reset files download priority - latest policy is just loaded",
             &share_->logTag);
    return;
  }
  if (resetDownloadPriorityTask == nullptr) {
    resetDownloadPriorityTask = std::make_unique<ListUpdateTask>(
        [this] { return GetSettings().GetInt(TransferSettings::kTreeScanTaskInterval); },
        [this](CoUtil::Scheduler& scheduler) { return ClearKeptPriorities(*this, scheduler); },
        "SyncFilesController::ResetFilesTreeDownloadPriority");
  }
  resetDownloadPriorityTask->Schedule(reason.c_str());
}

// ---- Invalidated files

SyncFilesController::ListUpdateCoroutine SyncFilesController::UncheckInvalidatedFiles(
    CoUtil::Scheduler& scheduler) {
  const ByteVector* tag = &share_->logTag;
  LogDebug(LogCategory::kFiles, "FC[%R]: unckecking invalidated files", tag);
  std::vector<std::string> paths;
  if (SyncFileEntry* root = GetRootEntry()) {
    for (SyncFileEntry::PostOrderIterator it(root); it.Current() != nullptr; it.Next()) {
      paths.push_back(it.Current()->GetRelativePath());
    }
  }
  for (const std::string& relative : paths) {
    if (strategy == nullptr || strategy->IsReadOnly()) {
      LogDebug(LogCategory::kFiles,
               "FC[%R]: abort unckecking invalidated files due to strategy change", tag);
      co_return;
    }
    SyncFileEntry* entry = FindEntry(relative);
    if (entry != nullptr) {
      const SyncFileEntry::PathFmt path = entry->GetPathFmt();
      if (entry->IsInvalidated()) {
        LogDebug(LogCategory::kFiles, "FC[%R]: unhecking invalidated flag from entry %O", tag,
                 Obj(path));
        entry->SetInvalidated(*share_, false);
        listener_->OnEntryErrorsChanged(entry);
      } else if (entry->IsNonEmptyFile() || entry->IsIgnored() || entry->ExistsOnDisk(false)) {
        // Downloadable, or not this folder's to change.
      } else if (entry->GetState() == SyncFileEntry::kStateCreated) {
        LogDebug(LogCategory::kFiles,
                 "FC[%R]: mark non-downloadable entry %O as existing locally to propogate local "
                 "changes",
                 tag, Obj(path));
        SetEntryExistsOnDisk(entry, true, false);
      }
    }
    if (scheduler.CountPollAndYield()) co_await std::suspend_always{};
  }
  LogDebug(LogCategory::kFiles, "FC[%R]: unckecked all invalidated files", tag);
  invalidatedFileCount = 0;
  listener_->OnInvalidatedFileCountChanged();
  ForceNextPeriodicScan("Profile parameter change: overwrite_changes");
}

// ---- Indexing

void SyncFilesController::ForceFullIndexing(SyncFileEntry* entry) {
  if (entry == nullptr || entry->GetType() != SyncFileEntry::kTypeFile || !entry->IsHashEmpty() ||
      entry->IsForceUpdate() || !HasWriteAccess()) {
    return;
  }
  const ByteVector* tag = &share_->logTag;
  const SyncFileEntry::PathFmt path = entry->GetFullPathFmt();
  if (!entry->ExistsOnDisk(false)) {
    LogDebug(LogCategory::kFiles, "FC[%R]: won't forcibly index file %O - doesn't exists locally",
             tag, Obj(path));
    return;
  }
  if (entry->IsTorrentActive()) {
    // The torrent hashes what it writes; the torrent layer is told to index
    // at its end once it exists.
    LogDebug(LogCategory::kFiles,
             "FC[%R]: won't forcibly index file %O - it has active torrent that will perform "
             "indexing",
             tag, Obj(path));
    return;
  }
  LogDebug(LogCategory::kFiles, "FC[%R]: will forcibly index file %O", tag, Obj(path));
  entry->SetForceUpdate(true);
  if (GetCounter(0) < GetRunningJobsLimit()) {
    QueueFullIndexCheck(entry);
  } else if (forceFullIndexingTask != nullptr) {
    forceFullIndexingTask->Schedule("ForceFullIndexing - queue full");
  }
}

bool SyncFilesController::IsLazyIndexingEnabled() const {
  return Settings().GetBool(TransferSettings::kLazyIndexing) && OffersLazyIndexing(runContext);
}

void SyncFilesController::OnLazyIndexingChanged(bool value) {
  if (!initialized) return;
  if (value && !OffersLazyIndexing(runContext)) {
    LogDebug(LogCategory::kFiles, "FC[%R]: won't enable lazy indexing, feature disabled",
             &share_->logTag);
    return;
  }
  LogDebug(LogCategory::kFiles,
           "FC[%R]: switch lazy indexing to %d, will index all local files with empty hash",
           &share_->logTag, value ? 1 : 0);
  if (!value) IndexFilesWithEmptyHash();
}

void SyncFilesController::IndexFilesWithEmptyHash() {
  SyncFileEntry* root = GetRootEntry();
  if (!HasWriteAccess() || root == nullptr) return;
  for (SyncFileEntry::PostOrderIterator it(root); it.Current() != nullptr; it.Next()) {
    SyncFileEntry* entry = it.Current();
    if (entry->GetType() == SyncFileEntry::kTypeFile && entry->IsHashEmpty() &&
        entry->ExistsOnDisk(false)) {
      ForceFullIndexing(entry);
    }
  }
}

void SyncFilesController::SetLazyIndexing(bool value) {
  if (Settings().GetBool(TransferSettings::kLazyIndexing) == value) return;
  WriteOwnSetting(TransferSettings::kLazyIndexing, BoolValue(value));
}

void SyncFilesController::IgnoreModifiedFile(SyncFileEntry* entry, bool notify) {
  if (entry == nullptr || entry->HasFlag(1, SyncFileEntry::kIgnoredModified)) return;
  entry->MarkIgnoredModified(*share_);
  const SyncFileEntry::PathFmt path = entry->GetFullPathFmt();
  LogDebug(LogCategory::kFiles, "FC[%R]: will ignore modified file %O", &share_->logTag, Obj(path));
  if (notify) listener_->OnEntryUpdated(entry);
}

// ---- Settings written here

void SyncFilesController::SetOverwriteChanges(int32_t value) {
  WriteOwnSetting(TransferSettings::kOverwriteChanges, IntValue(value));
}

bool SyncFilesController::WriteOwnSetting(TransferSettings::Key key, const BencEntity& value) {
  // The agent-wide node is every folder's: a folder writes only its own.
  if (settings == nullptr) return false;
  const TransferSettings::BaseVal* current = settings->Find(key);
  if (current != nullptr && current->IsReadOnly()) {
    LogMessage(LogCategory::kCore, "Settings: \"%s\" is RO, has not been changed",
               current->GetName().c_str());
    return false;
  }
  return settings->SetValue(key, &value, nullptr);
}
