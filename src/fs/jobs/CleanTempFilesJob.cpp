#include "fs/jobs/CleanTempFilesJob.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <utility>

#include "core/CoreLock.h"
#include "core/ErrorInfo.h"
#include "crypto/CryptoFactory.h"
#include "fs/DirectoryEnum.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FileEntryIterators.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/util/Handle.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "util/PathRelation.h"
#include "util/StringSerializable.h"

namespace {

bool EndsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Byte-wise order, as the C library compares strings.
bool ByteLess(const std::string& a, const std::string& b) {
  return std::strcmp(a.c_str(), b.c_str()) < 0;
}

}  // namespace

CleanTempFilesJob::CleanTempFilesJob(SyncFilesController& controller, bool validateWithTree)
    : TridentJob(controller),
      controller_(controller.shared_from_this()),
      validateWithTree_(validateWithTree) {
  LogDebug(LogCategory::kFiles, "CleanTempFilesJob[%R][%p]: created", &controller.GetShare().logTag,
           this);
}

bool CleanTempFilesJob::IsDownloadExpected(const SyncFileEntry& entry) {
  return entry.IsFileLike() && entry.GetSize() != 0 && !entry.IsInvalidated() &&
         !entry.IsIgnored() && !entry.ExistsOnDisk(true) && entry.IsCreated(true) &&
         entry.IsSelectedForDownload();
}

bool CleanTempFilesJob::IsPrefsFolderClearable(const SyncFilesController& controller) const {
  const std::string& prefs = controller.GetPrefsFolderPath();
  if (prefs.empty()) return false;
  return !PathCompare(prefs.c_str(), controller.GetFolderRootPath().c_str());
}

int32_t CleanTempFilesJob::PerformMain(SyncFilesController& controller) {
  if (validateWithTree_) controller.OnDownloadFilesCheckStarted();
  if (controller.IsVirtualKind()) {
    LogDebug(LogCategory::kFiles, "CleanTempFilesJob[%R][%p]: no temp files",
             &controller.GetShare().logTag, this);
    return COMPLETE;
  }
  if (!IsPrefsFolderClearable(controller)) {
    LogDebug(LogCategory::kFiles,
             "CleanTempFilesJob[%R][%p]: won't clear '%s': not a folder of its own below the "
             "folder root",
             &controller.GetShare().logTag, this, controller.GetPrefsFolderPath().c_str());
    return COMPLETE;
  }
  if (validateWithTree_ && controller.GetRootEntry() != nullptr) {
    for (SyncFileEntry::PostOrderIterator it(controller.GetRootEntry()); it.Current() != nullptr;
         it.Next()) {
      const SyncFileEntry& entry = *it.Current();
      treeSnapshot_.push_back({entry.GetPathVector(), IsDownloadExpected(entry)});
    }
  }
  return PERFORM_DISK;
}

int32_t CleanTempFilesJob::PerformDisk(SyncFilesController& controller) {
  if (entriesToClean_.empty() && tempFileNames_.empty()) return CollectTempFiles(controller);
  RemoveUnowned(controller);
  return COMPLETE;
}

void CleanTempFilesJob::RemoveUnowned(SyncFilesController& controller) {
  // Downloads go on while the job works: one begun since the snapshot, or a
  // finished one whose move into place still waits, owns its file. Torrents
  // are made under the core lock, so that no download begins between the
  // look at them and the removal of a local file. A removal from other
  // storage is not waited for under the lock: such folders run the job only
  // when they load, before their downloads.
  std::unique_ptr<ScopedCoreLock> lock = std::make_unique<ScopedCoreLock>();
  const std::set<std::string> owned = controller.GetDownloadFileNamesInUse();
  std::vector<EntryToClean> entries;
  for (EntryToClean& entry : entriesToClean_) {
    if (owned.count(entry.name) != 0) continue;
    // The entry may expect its download again (a newer version) since.
    const SyncFileEntry* live = controller.FindEntryByPathVector(entry.path);
    if (live != nullptr && IsDownloadExpected(*live)) continue;
    entries.push_back(std::move(entry));
  }
  entriesToClean_.clear();
  std::vector<std::string> names;
  for (std::string& name : tempFileNames_) {
    if (owned.count(name) == 0) names.push_back(std::move(name));
  }
  tempFileNames_.clear();
  const std::shared_ptr<FSBridgeImplBase>& bridge = controller.GetShare().bridge;
  if (bridge == nullptr || !bridge->IsLocalStorage()) lock.reset();
  const std::string& prefs = controller.GetPrefsFolderPath();
  for (const EntryToClean& entry : entries) {
    controller.DeleteDownloadFileAt(entry.fullPath, JoinDirAndName(prefs, entry.name));
  }
  for (const std::string& name : names) {
    DeleteTempFile(controller, JoinDirAndName(prefs, name));
  }
}

int32_t CleanTempFilesJob::CollectTempFiles(SyncFilesController& controller) {
  const std::string& prefs = controller.GetPrefsFolderPath();
  LogDebug(LogCategory::kFiles,
           "CleanTempFilesJob[%R][%p]: will be cleared '%s', validate with tree=%d, "
           "recursively=%d",
           &controller.GetShare().logTag, this, prefs.c_str(), validateWithTree_ ? 1 : 0, 0);
  const std::shared_ptr<FSBridgeImplBase> bridge = controller.GetShare().bridge;
  if (bridge == nullptr) return COMPLETE;
  for (DirectoryEnum listing = bridge->CreateDirectoryEnum(prefs); !listing.IsEmpty();
       listing.MoveNext()) {
    const ErrorInfo& error = listing->GetError();
    if (error.IsError()) {
      LogDebug(LogCategory::kFiles,
               "CleanTempFilesJob[%R][%p]: error while walking folder=%s, err=%O",
               &controller.GetShare().logTag, this, prefs.c_str(), Obj(error));
      break;
    }
    const std::string name = listing->GetName();
    if (EndsWith(name, kDownloadSuffix)) {
      if (validateWithTree_) {
        tempFileNames_.push_back(name);
      } else {
        DeleteTempFile(controller, JoinDirAndName(prefs, name));
      }
    } else if (name.size() >= std::strlen(kDriveTestPrefix) &&
               name.compare(0, std::strlen(kDriveTestPrefix), kDriveTestPrefix) == 0) {
      DeleteTempFile(controller, JoinDirAndName(prefs, name));
    }
  }
  return tempFileNames_.empty() ? COMPLETE : PERFORM;
}

int32_t CleanTempFilesJob::PerformWorker(SyncFilesController& controller) {
  std::sort(tempFileNames_.begin(), tempFileNames_.end(), ByteLess);
  for (const SnapshotItem& item : treeSnapshot_) {
    if (tempFileNames_.empty()) break;
    const std::string name = SyncFileEntry::MakePathHashName(item.path) + kDownloadSuffix;
    const auto found =
        std::lower_bound(tempFileNames_.begin(), tempFileNames_.end(), name, ByteLess);
    if (found == tempFileNames_.end() || *found != name) continue;
    if (!item.keep) {
      entriesToClean_.push_back(
          {item.path, controller.MakeAbsolutePath(item.path.Join(0, controller.GetSeparator())),
           name});
    }
    tempFileNames_.erase(found);
  }
  treeSnapshot_.clear();
  return entriesToClean_.empty() && tempFileNames_.empty() ? COMPLETE : PERFORM_DISK;
}

void CleanTempFilesJob::DeleteTempFile(SyncFilesController& controller, const std::string& path) {
  const std::shared_ptr<SyncHandle> handle =
      controller.GetShare().bridge->CreateHandle(path, SyncHandle::kTypeFile);
  ErrorInfo error;
  if (handle == nullptr || !handle->Delete(true, &error)) {
    LogDebug(LogCategory::kFiles, "CleanTempFilesJob[%R][%p]: can't delete file=%s, err=%O",
             &controller.GetShare().logTag, this, path.c_str(), Obj(error));
  }
}

bool CleanTempFilesJob::Complete(SyncFilesController& controller) {
  LogDebug(LogCategory::kFiles, "CleanTempFilesJob[%R][%p]: completed",
           &controller.GetShare().logTag, this);
  return true;
}
