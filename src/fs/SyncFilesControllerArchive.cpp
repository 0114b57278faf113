// The controller's archive walk: removed folders are emptied into the
// folder's archive (or deleted when archiving is off), files before their
// folders, and the two forwarders through which download-completion and
// apply jobs hand single files to the archive.

#include <algorithm>
#include <cerrno>
#include <coroutine>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ErrorInfo.h"
#include "fs/DirectoryEnum.h"
#include "fs/DirectoryEnumImplBase.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FSMeta.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncTrashFolder.h"
#include "fs/util/Handle.h"
#include "fs/util/SafeDirectory.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "util/BencEntity.h"

namespace {

// The root, one separator and relative; a root that is a single separator
// gives only that one.
std::string JoinRootPath(const std::string& root, const std::string& relative) {
  // A root that begins with a backslash joins with a backslash, any other with a slash: "/data"
  // and "a" give "/data/a", "/" and "a" give "/a" and not "//a", and an empty root gives "/a".
  const char separator = !root.empty() && root[0] == '\\' ? '\\' : '/';
  if (root.size() == 1 && root[0] == separator) return root + relative;
  return root + separator + relative;
}

// A cloud folder's children, listed through its bridge: the storage has no
// local folder to open, and no link that could lead out of the share.
int ListThroughBridge(const FSBridgeImplBase& bridge, const std::string& path,
                      std::vector<SafeDirectory::Item>& items) {
  for (DirectoryEnum listing = bridge.CreateDirectoryEnum(path); !listing.IsEmpty();
       listing.MoveNext()) {
    const ErrorInfo& error = listing->GetError();
    // The first failed entry ends the listing. An error without a system code becomes EIO, since
    // the caller reads 0 as a complete list.
    if (error.IsError()) return error.system_error != 0 ? error.system_error : EIO;
    SafeDirectory::Item item;
    item.name = listing->GetName();
    // Codes 2 and 3 mean folder and link; any other code is taken for a file.
    const uint32_t type = listing->GetEntryType();
    item.kind = type == 2   ? SafeDirectory::Kind::kDirectory
                : type == 3 ? SafeDirectory::Kind::kLink
                            : SafeDirectory::Kind::kFile;
    // The listing tells an empty object, not a size: any other counts as
    // holding bytes.
    item.status.st_size = type == SyncFileInfo::kTypeEmpty ? 0 : 1;
    items.push_back(std::move(item));
  }
  return 0;
}

// Deletes path, an entry of entryType (a file, a link or an emptied
// folder), through the bridge; the system error, 0 on success.
int DeleteThroughBridge(const FSBridgeImplBase& bridge, const std::string& path,
                        uint32_t entryType) {
  const std::shared_ptr<SyncHandle> handle = bridge.CreateHandle(path, entryType);
  ErrorInfo failure;
  if (handle != nullptr && handle->Delete(false, &failure)) return 0;
  // Both a missing handle and a failed delete end here, and EIO stands in where no system code was
  // given, so a failure can't come back as 0.
  return failure.system_error != 0 ? failure.system_error : EIO;
}

// The file type the failure line names: 3 for a link, else 1.
int32_t LoggedType(SafeDirectory::Kind kind) {
  return kind == SafeDirectory::Kind::kLink ? 3 : 1;
}

}  // namespace

// Judges by the path alone and looks at neither disk nor file tree. ArchiveFolder has by then made
// sure that the entry is a regular file holding bytes.
bool SyncFilesController::IsUnsyncedUserFile(const std::string& relativePath) const {
  const size_t cut = relativePath.rfind(separator_);
  const std::string_view name = cut == std::string::npos
                                    ? std::string_view(relativePath)
                                    : std::string_view(relativePath).substr(cut + 1);
  // The agent's own download files are nobody's change.
  for (const std::string_view suffix : {std::string_view(".!sync"), std::string_view(".vqza")}) {
    // The comparison is strict, so a suffix needs a name before it: "a.txt.!sync" is a download
    // file, while a file called just ".!sync" goes on to the ignore list.
    if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix) {
      return false;
    }
  }
  std::string treePath = relativePath;
  // The ignore list is asked with "/" paths, so "a\b" is looked up as "a/b".
  if (separator_ != '/') std::replace(treePath.begin(), treePath.end(), separator_, '/');
  return !ignoreList.IsIgnored(treePath);
}

// Works depth first: every level clears its own children and then removes itself through its
// parent. The caller must pass ok as true, because a folder that stays for its kept files returns
// without writing it. A null kept spares no file. relativePath is held by value in the coroutine
// frame, while ok, scheduler and kept must outlive all suspensions.
QM_COROUTINE SyncFilesController::ArchiveTask SyncFilesController::ArchiveFolder(
    std::string relativePath, bool& ok, CoUtil::Scheduler& scheduler, uint64_t* kept) {
  const std::string folderPath = JoinRootPath(rootPath_, relativePath);
  // An empty path would name the share's root, which this walk must not empty or remove, so it
  // fails with EINVAL before anything is listed.
  int error = relativePath.empty() ? EINVAL : 0;
  const FSBridgeImplBase* cloud =
      share_->bridge != nullptr && share_->bridge->IsCloud() ? share_->bridge.get() : nullptr;
  SafeDirectory folder;
  std::vector<SafeDirectory::Item> items;
  if (error == 0 && cloud != nullptr) {
    error = ListThroughBridge(*cloud, folderPath, items);
  } else if (error == 0) {
    // The folder stays open through the loop below, where children are removed by bare name
    // relative to it instead of by a path built again.
    folder = SafeDirectory::Open(rootPath_, relativePath, separator_, error);
    if (error == 0) error = folder.List(items);
  }
  if (error != 0) {
    const ErrorInfo failure = ErrorInfo::FromSystemError(error);
    LogMessage(LogCategory::kFiles,
               "FC[%R]: ArchiveFolder: walk dir failed for folder \"%s\" failed, error = %O",
               &share_->logTag, folderPath.c_str(), &failure);
    ok = false;
    co_return;
  }
  // The counter is shared by the whole walk, so only its growth tells about this folder. With 2
  // files kept elsewhere before, 2 at the end lets the folder go; one kept further down makes 3,
  // and this folder and its parents all see the growth and stay.
  const uint64_t keptBefore = kept != nullptr ? *kept : 0;
  for (const SafeDirectory::Item& item : items) {
    const std::string childPath = relativePath + separator_ + item.name;
    if (item.kind == SafeDirectory::Kind::kDirectory) {
      co_await ArchiveFolder(childPath, ok, scheduler, kept);
      // A failure below ends the walk at every level above. What was already archived or deleted
      // stays so; nothing is put back.
      if (!ok) co_return;
    } else if (kept != nullptr && item.kind == SafeDirectory::Kind::kFile &&
               item.status.st_size != 0 && IsUnsyncedUserFile(childPath)) {
      LogDebug(LogCategory::kFiles, "FC[%R]: ArchiveFolder: file \"%s\" was never synced: kept",
               &share_->logTag, JoinRootPath(rootPath_, childPath).c_str());
      ++*kept;
    } else {
      // Only regular files are archived: a link goes as a link, so that
      // nothing it points to is moved or stamped.
      const bool archive = item.kind == SafeDirectory::Kind::kFile && trashFolder != nullptr &&
                           trashFolder->GetUseTrash() && trashFolder->EnsureTrashFolder();
      if (archive) {
        int64_t archiveTime = 0;
        BencEntity dict;
        // An empty second member of the result means here that the file did not reach the archive,
        // and the walk stops with its folder still in place.
        if (trashFolder->MoveFileToTrash(childPath, archiveTime, FSMeta(), dict, true)
                .second.empty()) {
          ok = false;
          co_return;
        }
      } else if (const int removeError =
                     cloud != nullptr
                         ? DeleteThroughBridge(*cloud, JoinRootPath(rootPath_, childPath),
                                               static_cast<uint32_t>(LoggedType(item.kind)))
                         : folder.RemoveChild(item.name);
                 removeError != 0) {
        const ErrorInfo failure = ErrorInfo::FromSystemError(removeError);
        LogMessage(LogCategory::kFiles,
                   "FC[%R]: ArchiveFolder: unable to delete file \"%s\", type = %d, sph_part = "
                   "%d, error = %O",
                   &share_->logTag, JoinRootPath(rootPath_, childPath).c_str(),
                   LoggedType(item.kind), 0, &failure);
        ok = false;
        co_return;
      }
    }
    // Long folders give way between children. The list was read before the first pause, so entries
    // that appear later are not walked.
    if (scheduler.CountPollAndYield()) co_await std::suspend_always{};
  }
  // A folder that keeps files stays, with the folders above it.
  if (kept != nullptr && *kept != keptBefore) co_return;
  // The folder itself, through its parent, as what it is now.
  const size_t cut = relativePath.rfind(separator_);
  // "a/b/c" splits into parent "a/b" and name "c"; a top-level "a" has the empty parent, which
  // opens the root itself.
  const std::string parentPath =
      cut == std::string::npos ? std::string() : relativePath.substr(0, cut);
  const std::string name = cut == std::string::npos ? relativePath : relativePath.substr(cut + 1);
  if (cloud != nullptr) {
    error = DeleteThroughBridge(*cloud, folderPath, 2);
  } else {
    const SafeDirectory parent = SafeDirectory::Open(rootPath_, parentPath, separator_, error);
    if (error == 0) error = parent.RemoveChild(name);
  }
  ok = error == 0;
  if (!ok) {
    const ErrorInfo failure = ErrorInfo::FromSystemError(error);
    LogMessage(LogCategory::kFiles,
               "FC[%R]: ArchiveFolder: unable to delete folder \"%s\", error = %O", &share_->logTag,
               folderPath.c_str(), &failure);
  }
}

// Without a trash folder object nothing is touched and the caller gets ENOENT, as in DeleteFile
// below.
ErrorInfo SyncFilesController::MoveToArchive(const std::string& path, uint32_t entryType) {
  if (trashFolder == nullptr) return ErrorInfo::FromSystemError(ENOENT);
  return trashFolder->ArchiveOrDelete(path, entryType);
}

ErrorInfo SyncFilesController::DeleteFile(const std::string& path, uint32_t entryType) {
  if (trashFolder == nullptr) return ErrorInfo::FromSystemError(ENOENT);
  return trashFolder->DeleteFile(path, entryType);
}

bool SyncFilesController::ArchiveFile(const SyncFileInfo& /*info*/, const std::string& relativePath,
                                      const SyncTrashFolderKey& key, uint64_t value, bool flag) {
  // LoadConfig and SetupNewFolder store role 5 for some clusters; such a folder archives nothing
  // here.
  if (share_->clusterRole > 4 || strategy == nullptr) return false;
  std::string archived;
  // On failure the note of a lost local edit is left in place, so a later attempt that succeeds
  // can still report it.
  if (!strategy->ArchiveFile(relativePath, key, value, flag, &archived)) return false;
  // Kept nowhere where the archive is off: the move deleted it.
  if (archived.empty()) {
    TellLostLocalEditGone(relativePath, kGoneArchiveOff);
  } else if (std::optional<std::string> peer = TakeLostLocalEdit(relativePath)) {
    const std::string shown = MakeRelativePath(archived);
    QueueMessage(
        [this, relativePath, shown, name = std::move(*peer)] {
          GetListener().OnLocalEditLost(relativePath, shown, name, std::string());
        },
        3, false);
  }
  return true;
}

void SyncFilesController::TellLostLocalEditGone(const std::string& relativePath,
                                                const std::string& why) {
  // Taking the note removes it, so one note leads to one message at most, and a path without a
  // note stays silent.
  std::optional<std::string> peer = TakeLostLocalEdit(relativePath);
  if (!peer.has_value()) return;
  QueueMessage(
      [this, relativePath, why, name = std::move(*peer)] {
        GetListener().OnLocalEditLost(relativePath, std::string(), name, why);
      },
      3, false);
}

void SyncFilesController::NoteLostLocalEdit(const std::string& relativePath,
                                            const std::string& peerName) {
  std::lock_guard guard(lostLocalEditsLock_);
  // At the limit a new path pushes out the element at begin(), while a path already noted just
  // gets its peer name replaced, so the container never grows past kMaxLostLocalEdits.
  if (lostLocalEdits_.size() >= kMaxLostLocalEdits && lostLocalEdits_.count(relativePath) == 0) {
    lostLocalEdits_.erase(lostLocalEdits_.begin());
  }
  lostLocalEdits_[relativePath] = peerName;
}

void SyncFilesController::ForgetLostLocalEdit(const std::string& relativePath) {
  std::lock_guard guard(lostLocalEditsLock_);
  lostLocalEdits_.erase(relativePath);
}

std::optional<std::string> SyncFilesController::TakeLostLocalEdit(const std::string& relativePath) {
  // Lookup and removal share one lock, so two callers can't both take the same note.
  std::lock_guard guard(lostLocalEditsLock_);
  const auto found = lostLocalEdits_.find(relativePath);
  if (found == lostLocalEdits_.end()) return std::nullopt;
  std::string peer = std::move(found->second);
  lostLocalEdits_.erase(found);
  return peer;
}

void SyncFilesController::OnUseSyncTrashFolderChanged(std::optional<bool> newValue,
                                                      std::optional<bool> oldValue) {
  if (trashFolder == nullptr) return;
  // A missing value counts as true on both sides: a change from false to nothing is logged as 0->1
  // and turns the archive on.
  const bool use = newValue.value_or(true);
  LogMessage(LogCategory::kFiles, "FC[%R]: use sync trash folder changed %d->%d", &share_->logTag,
             oldValue.value_or(true) ? 1 : 0, use ? 1 : 0);
  trashFolder->SetUseTrash(use);
}
