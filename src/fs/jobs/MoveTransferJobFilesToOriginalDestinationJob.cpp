/*
 * Brings received files from a folder's temporary directory to their final place. Prepare settles
 * source and destination on the core thread, coroutines then walk the temporary directory, first
 * for the files of the tree and then for the service files, and Complete tidies the tree and
 * reports. The single moves run as DiskIO tasks whose futures sit in pending_, and the walk waits
 * for them before it leaves a folder. Walk and tasks share one implementation object, in which the
 * atomics cancelled_ and success_ carry the outcome. During the walk, tree entries are held weakly
 * and resolved under the core lock or on the message thread.
 */
#include "fs/jobs/MoveTransferJobFilesToOriginalDestinationJob.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreLock.h"
#include "core/ErrorHandler.h"
#include "core/ErrorInfo.h"
#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/SyncError.h"
#include "core/SyncMessageThread.h"
#include "core/TransferError.h"
#include "core/TransferSettings.h"
#include "fs/DirectoryEnum.h"
#include "fs/DirectoryEnumImplBase.h"
#include "fs/DiskIO.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FileEntryIterators.h"
#include "fs/FileEntryWeakPtr.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncTrashFolder.h"
#include "fs/SyncTrashFolderKey.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/Handle.h"
#include "fs/util/PathVector.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "torrent/TorrentController.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/FormatArgs.h"
#include "util/Interceptor.h"

namespace {

// Transfer errors of the move, as of every job error.
constexpr int32_t kMoveErrorScope = 7;

// Leaves the separator out when either side is empty: "/a" and "b" give "/a/b", while "/a" and ""
// give "/a". CoMoveFolder relies on this for the root, whose relative path is empty.
std::string MoveJoin(const std::string& base, char separator, const std::string& name) {
  if (name.empty()) return base;
  if (base.empty()) return name;
  return base + separator + name;
}

}  // namespace

// The state the walk, the single moves and the completion share.
class MoveTransferJobFilesToOriginalDestinationJobImpl
    : public std::enable_shared_from_this<MoveTransferJobFilesToOriginalDestinationJobImpl> {
 public:
  using Task = CoTask::BaseTask<std::suspend_never>;
  using Callback = MoveTransferJobFilesToOriginalDestinationJob::Callback;

  // Takes only the callback and the separator; paths and limits are read in Prepare, as they stand
  // when the job starts.
  MoveTransferJobFilesToOriginalDestinationJobImpl(SyncFilesController& controller,
                                                   Callback callback)
      : callback_(std::move(callback)),
        separator_(controller.GetSeparator()) {}

  void Prepare(SyncFilesController& controller);
  Task CoPerform(CoUtil::Scheduler& scheduler);
  void Complete();
  // The job ends: a move that started but never reached its completion (a
  // stopped controller runs none) was cancelled.
  void OnJobEnded() const {
    // controller_ is set by Prepare, so a job that never started logs nothing.
    if (controller_ != nullptr && !completed_) {
      LogDebug(LogCategory::kFiles, "FC[%R]: [move] cancelled", Tag());
    }
  }

 private:
  // A tree child as the walk needs it, read under the core lock.
  struct Child {
    // Weak, because the entry may go away between the snapshot and the move, which runs without
    // the core lock.
    FileEntryWeakPtr entry;
    std::string name;
    bool folder = false;
    bool file = false;
    uint64_t size = 0;
    // Built during the snapshot, so that PrepareDestination can archive an old file without
    // touching the entry from a disk thread.
    SyncTrashFolderKey archiveKey;
    std::string relativeDiskPath;
  };
  // What moves with a file: its entry (none for a service file) and, for a
  // tree file, what the archive needs of it.
  struct Item {
    // Decides where a failure is recorded: on the entry when true, otherwise as a transfer error
    // of the folder.
    bool hasEntry = false;
    Child child;
  };

  std::vector<Child> SnapshotChildren(const FileEntryWeakPtr& folder, bool root);
  // A null entry has a meaning: together with root false it marks the walk over service files,
  // which takes whatever it finds instead of matching names against the tree.
  Task CoMoveFolder(CoUtil::Scheduler& scheduler, const FileEntryWeakPtr* entry, bool root,
                    std::string source, PathVector relative);
  Task CoMoveFile(const Item& item, std::string source, std::string destination);
  // Returns once at most limit moves are pending; 0 waits for all of them.
  Task CoWaitForMoves(size_t limit);
  bool CreateFolders(const PathVector& relative);
  bool PrepareDestination(const Item& item, const std::string& destination);
  void MoveFile(const Item& item, const std::string& source, const std::string& destination);
  // Another file system: a copy, then the source goes; the source stays when
  // the copy fails.
  bool CopyInPlace(const Item& item, const std::string& source, const std::string& destination);
  // The entry's attributes on the moved file; true when they were written.
  // failedBefore tells whether the entry still carries a move error record,
  // read under the same lock.
  bool WriteAttributes(const std::string& destination, const FileEntryWeakPtr& entry,
                       bool& failedBefore);
  void AddErrorStatusForEntry(const Item* item, ErrorInfo error, const std::string& text);
  void RemoveErrorStatusForEntry(const FileEntryWeakPtr& entry);
  void RaiseMoveError(const std::string& text);
  bool IsStopping() const { return controller_->IsStopped(); }
  const ByteVector* Tag() const { return &controller_->GetShare().logTag; }
  const FSBridgeImplBase& Bridge() const { return *controller_->GetShare().bridge; }

  // Taken when the job starts, not while it waits in the controller's
  // queue, which holds the job.
  std::shared_ptr<SyncFilesController> controller_;
  Callback callback_;
  char separator_;
  std::string originPath_;
  std::string tmpPath_;
  // The temporary folder's own preferences folder, whose service files go
  // into the destination's.
  std::string tmpPrefsPath_;
  std::string prefsName_;
  // Set by the walk or by a move on another thread. It stops the remaining work, and Complete then
  // returns without calling the callback.
  std::atomic<bool> cancelled_{false};
  // Cleared by a failure and not set again; the other files still go on moving.
  std::atomic<bool> success_{true};
  // Complete ran (core thread).
  bool completed_ = false;
  // Touched only by the walk's coroutines, which await one another, and not by the moves
  // themselves, so it needs no lock.
  std::vector<std::future<void>> pending_;
  size_t inFlightLimit_ = 1;
  // In bytes. A larger file in the way at the destination is deleted instead of archived.
  uint64_t versioningLimit_ = 0;
};

// Settles where files come from and where they go. Either the controller itself is rooted in the
// temporary folder and must be re-rooted to the configured path, or its root is already the
// destination and only the temporary files path is the source.
void MoveTransferJobFilesToOriginalDestinationJobImpl::Prepare(SyncFilesController& controller) {
  // shared_from_this needs a controller already owned by a shared_ptr. The reference keeps it
  // alive for the walk and for the moves still running.
  controller_ = controller.shared_from_this();
  SyncFilesController& c = *controller_;
  ShareContext& share = c.GetShare();
  const std::string root = c.GetFolderRootPath();
  // Rooted inside the temporary folder: the configured path is the shorter.
  const bool relocate = !c.folderPath.empty() && c.folderPath.size() < root.size();
  prefsName_ = c.prefsFolderName;
  if (relocate) {
    tmpPath_ = root;
    originPath_ = c.folderPath;
    // Saved before the re-rooting, because the same field is read again after InitPrefsFolder as
    // the new place of the trash folder.
    tmpPrefsPath_ = share.serviceFolderPath;
    // Re-rooted here, on the core thread that owns the controller's paths
    // and tree, before any file moves. The share's torrents would go on
    // reading and writing the files where they were received, and the
    // scans and jobs queued for the temporary root would work on the old
    // paths: all of them end first.
    const std::shared_ptr<FolderKey>& key = c.GetFolderKey();
    if (TorrentController* torrents = c.GetTorrentController();
        torrents != nullptr && key != nullptr) {
      torrents->RemoveTorrentsOfShare(key->GetShareId(), "relocate");
    }
    c.AbortForPermissionsChange();
    c.StopFolderNotifyIfStarted();
    // From here on the controller works on the destination. The root changes first, the
    // preferences folder is set up next, and the trash folder comes after it since it takes the
    // service path as its root.
    c.SetRootPath(originPath_);
    // InitPrefsFolder gets the same name that CoPerform uses as the relative path of the service
    // files, so that both mean one folder.
    BencEntity prefs(BENC_DICT);
    BencEntity name;
    name.SetString(prefsName_.data(), prefsName_.size());
    prefs.AsDict().Replace("prefs_folder_name", std::move(name));
    c.InitPrefsFolder(prefs.AsDict());
    if (c.trashFolder != nullptr) {
      c.trashFolder->SetRootPath(share.serviceFolderPath, c.settings, c.GetSharePtr());
    }
    c.GetTree().GetRoot().SetName(c.GetTreeRootPath());
  } else {
    tmpPath_ = c.GetTmpFilesPath();
    originPath_ = root;
    tmpPrefsPath_ = MoveJoin(tmpPath_, separator_, prefsName_);
  }
  LogDebug(LogCategory::kFiles, "FC[%R]: [move] origin path='%s'", Tag(), originPath_.c_str());
  LogDebug(LogCategory::kFiles, "FC[%R]: [move] tmp    path='%s'", Tag(), tmpPath_.c_str());
  const std::shared_ptr<DiskIO> diskIO =
      c.runContext != nullptr ? c.runContext->diskIO.lock() : nullptr;
  // With a limit of 0 the walk waits for the previous move to end before it starts another.
  inFlightLimit_ = diskIO != nullptr ? 10 * diskIO->FindDrive(c.driveId) : 0;
  // The setting counts units of 1048576 bytes: 10 becomes 10485760. A negative value is taken as
  // 0, which leaves only empty files to be archived.
  versioningLimit_ =
      static_cast<uint64_t>(std::max<int64_t>(0, c.GetSettings().GetInt(
                                                     TransferSettings::kMaxFileSizeForVersioning))) *
      1048576;
}

// Copies what the walk needs of a folder's children under one hold of the core lock, so the tree
// may change while files move. A folder that has gone, or has no children array, gives an empty
// list; the walk then matches no name and moves nothing out of that directory.
std::vector<MoveTransferJobFilesToOriginalDestinationJobImpl::Child>
MoveTransferJobFilesToOriginalDestinationJobImpl::SnapshotChildren(const FileEntryWeakPtr& folder,
                                                                   bool root) {
  std::vector<Child> children;
  const ScopedCoreLock lock;
  SyncFileEntry* entry = root ? &controller_->GetTree().GetRoot() : folder.Get();
  if (entry == nullptr || entry->GetChildrenArray() == nullptr) return children;
  const FileEntryArray& array = entry->GetChildren();
  for (uint32_t i = 0; i < array.Size(); ++i) {
    SyncFileEntry* child = array.At(i);
    if (child == nullptr) continue;
    Child taken;
    taken.entry = FileEntryWeakPtr(child);
    const std::string full = child->GetFullPath();
    // The last part of the full path is what the directory listing is matched against:
    // "/tmp/x/a.txt" gives "a.txt". A path without the separator is taken whole.
    const size_t cut = full.rfind(separator_);
    taken.name = cut == std::string::npos ? full : full.substr(cut + 1);
    taken.folder = child->IsFolder();
    taken.file = child->GetType() == SyncFileEntry::kTypeFile;
    taken.size = child->GetSize();
    taken.archiveKey = SyncTrashFolderKey(*child, controller_->GetShare());
    taken.relativeDiskPath = child->GetRelativeDiskPath();
    children.push_back(std::move(taken));
  }
  return children;
}

QM_COROUTINE MoveTransferJobFilesToOriginalDestinationJobImpl::Task
MoveTransferJobFilesToOriginalDestinationJobImpl::CoPerform(CoUtil::Scheduler& scheduler) {
  // Without both roots a relative name would move files where the process
  // happens to run.
  if (originPath_.empty() || controller_->GetPrefsFolderPath().empty()) {
    RaiseMoveError("Failed to move files in place: no destination or temporary folder");
    success_ = false;
    co_return;
  }
  // The tree's files go first. With root true the children of the tree root are the names to look
  // for, and the empty relative path makes the destination the origin path itself.
  co_await CoMoveFolder(scheduler, nullptr, true, tmpPath_, PathVector());
  if (cancelled_) co_return;
  // Neither root nor entry is given, so this walk moves every service file it lists. The relative
  // path puts them below the preferences folder of the destination.
  co_await CoMoveFolder(scheduler, nullptr, false, tmpPrefsPath_,
                        PathVector::FromString(prefsName_, separator_));
}

// Handles one directory: creates its counterpart, lists the source, starts the moves and descends
// into subfolders, then waits and removes the source directory if it is empty. The paths are taken
// by value because the coroutine frame must own them across suspensions.
QM_COROUTINE MoveTransferJobFilesToOriginalDestinationJobImpl::Task
MoveTransferJobFilesToOriginalDestinationJobImpl::CoMoveFolder(CoUtil::Scheduler& scheduler,
                                                               const FileEntryWeakPtr* entry,
                                                               bool root, std::string source,
                                                               PathVector relative) {
  const bool inTree = root || entry != nullptr;
  const std::string destination = MoveJoin(originPath_, separator_, relative.Join(0, separator_));
  LogDebug(LogCategory::kFiles, "FC[%R]: [move] moving from '%s' to '%s'", Tag(), source.c_str(),
           destination.c_str());
  std::vector<Child> children;
  if (inTree) children = SnapshotChildren(entry != nullptr ? *entry : FileEntryWeakPtr(), root);
  if (!CreateFolders(relative)) {
    // CreateFolders has already raised the error. The listing is skipped, so the files of this
    // folder and of those below it stay where they are.
    success_ = false;
  } else {
    DirectoryEnum listing = Bridge().CreateDirectoryEnum(source);
    // Names first: nothing of the listing is held across a suspension.
    std::vector<std::pair<std::string, bool>> items;
    ErrorInfo listError;
    for (; !listing.IsEmpty(); listing.MoveNext()) {
      if (listing->GetError().IsError()) {
        listError = listing->GetError();
        break;
      }
      items.emplace_back(listing->GetName(),
                         listing->GetEntryType() == SyncFileEntry::kTypeFolder);
    }
    // How much a listing error counts depends on the folder. For the root it fails the whole move;
    // for a tree folder it is recorded on the entry, unless the folder is simply not found; for a
    // service folder it is passed over.
    if (listError.IsError()) {
      if (root) {
        std::string text;
        FormatString(text, "Failed to list directory for moving: %O", &listError);
        RaiseMoveError(text);
        success_ = false;
      } else if (entry != nullptr && !listError.IsFileNotFound()) {
        std::string text;
        FormatString(text, "Unable to list directory. %s", listError.GetMessage().c_str());
        listError.message = text;
        Item item;
        item.hasEntry = true;
        item.child.entry = *entry;
        AddErrorStatusForEntry(&item, listError, "Unable to list directory");
      }
      // Names read before the error are dropped too, so a partly listed folder is not partly
      // moved.
      items.clear();
    }
    for (const auto& [name, isFolder] : items) {
      if (IsStopping()) {
        LogDebug(LogCategory::kFiles, "FC[%R]: [move] cancel move due to shutdown", Tag());
        cancelled_ = true;
        break;
      }
      // A move on another thread may have set it meanwhile, after a reply that asked to abort.
      if (cancelled_) break;
      const std::string itemPath = MoveJoin(source, separator_, name);
      if (inTree) {
        // A structured binding cannot be captured before C++20.
        const std::string& wanted = name;
        const auto child = std::find_if(children.begin(), children.end(),
                                        [&](const Child& c) { return c.name == wanted; });
        // What the tree does not know stays where it is.
        if (child == children.end()) continue;
        // For tree items the tree decides what is a folder; the isFolder of the listing serves the
        // service files only.
        if (child->folder) {
          PathVector sub = relative;
          sub.Append(name);
          // child points into the children vector of this frame, which does not change after the
          // snapshot, so the pointer holds for the whole awaited walk.
          co_await CoMoveFolder(scheduler, &child->entry, false, itemPath, std::move(sub));
        } else {
          Item item;
          item.hasEntry = true;
          item.child = *child;
          co_await CoMoveFile(item, itemPath, MoveJoin(destination, separator_, name));
        }
        continue;
      }
      if (isFolder) {
        PathVector sub = relative;
        sub.Append(name);
        co_await CoMoveFolder(scheduler, nullptr, false, itemPath, std::move(sub));
      } else {
        // The temporary Item lives until the awaited call has finished, and a move handed to the
        // pool takes its own copy.
        co_await CoMoveFile(Item(), itemPath, MoveJoin(destination, separator_, name));
      }
    }
  }
  // Needed before the check for emptiness, which would otherwise still see files whose move is
  // under way. pending_ is shared by all levels, so a subfolder also waits here for moves its
  // parent has started.
  co_await CoWaitForMoves(0);
  if (cancelled_) co_return;
  ErrorInfo error;
  // A folder that still holds files the tree does not know, or files that failed to move, is not
  // empty and stays. A failed removal is only logged and does not clear success_.
  if (Bridge().IsDirectory(source) && Bridge().IsDirectoryEmpty(source, &error)) {
    LogDebug(LogCategory::kFiles, "FC[%R]: [move] removing empty directory \"%s\"", Tag(),
             source.c_str());
    const std::shared_ptr<SyncHandle> folder = Bridge().CreateHandle(source, SyncFileEntry::kTypeFolder);
    if (folder != nullptr && !folder->Delete(false, &error)) {
      LogDebug(LogCategory::kFiles, "FC[%R]: [move] failed to remove directory \"%s\": %O", Tag(),
               source.c_str(), &error);
    }
  } else {
    LogDebug(LogCategory::kFiles, "FC[%R]: [move] directory not empty: \"%s\"", Tag(),
             source.c_str());
  }
}

// Drops the futures that are ready and repeats until few enough remain. The zero timeout makes
// each look a mere poll.
QM_COROUTINE MoveTransferJobFilesToOriginalDestinationJobImpl::Task
MoveTransferJobFilesToOriginalDestinationJobImpl::CoWaitForMoves(size_t limit) {
  while (pending_.size() > limit) {
    pending_.erase(std::remove_if(pending_.begin(), pending_.end(),
                                  [](const std::future<void>& move) {
                                    return move.wait_for(std::chrono::seconds(0)) ==
                                           std::future_status::ready;
                                  }),
                   pending_.end());
    // Suspends instead of blocking the thread; each resumption polls again, as a finished move
    // does not itself wake the coroutine.
    if (pending_.size() > limit) co_await std::suspend_always{};
  }
}

// Starts one move and returns without waiting for its end, so a failure shows up in success_ and
// in the recorded errors, not here.
QM_COROUTINE MoveTransferJobFilesToOriginalDestinationJobImpl::Task
MoveTransferJobFilesToOriginalDestinationJobImpl::CoMoveFile(const Item& item, std::string source,
                                                             std::string destination) {
  // Room is made before the new move is added, so one more than the limit can be pending: with a
  // limit of 20 the walk waits until 20 are left and then adds the 21st.
  co_await CoWaitForMoves(inFlightLimit_);
  const std::shared_ptr<DiskIO> diskIO =
      controller_->runContext != nullptr ? controller_->runContext->diskIO.lock() : nullptr;
  if (diskIO == nullptr) {
    // No pool to hand it to: the move runs here, one at a time.
    if (!IsStopping()) MoveFile(item, source, destination);
    co_return;
  }
  // The task owns copies of all it uses, and its shared reference keeps this object alive even if
  // the job ends while the task is still queued.
  std::function<void(bool)> move = [self = shared_from_this(), item, source,
                                     destination](bool abandoned) mutable {
    // Taken out of the closure and released at the end of the run, so that a closure kept longer
    // by its holder does not keep this object alive.
    std::shared_ptr<MoveTransferJobFilesToOriginalDestinationJobImpl> held = std::move(self);
    if (!abandoned && !held->IsStopping()) held->MoveFile(item, source, destination);
    held.reset();
  };
  pending_.push_back(diskIO->RunAsync<void>(controller_->driveId, std::move(move)));
}

// Creates the path one level at a time below originPath_: for a/b first a, then a/b. A level that
// exists as a directory is accepted, and the first one that fails ends the loop. An empty path
// succeeds with nothing done.
bool MoveTransferJobFilesToOriginalDestinationJobImpl::CreateFolders(const PathVector& relative) {
  std::string path = originPath_;
  for (size_t i = 0; i < relative.Size(); ++i) {
    path = MoveJoin(path, separator_, std::string(relative[i]));
    ErrorInfo error;
    // A link in the destination is never gone through: the files would land
    // wherever it points.
    if (Bridge().CreateFileInfo(path, 0).IsSymlink()) {
      error = ErrorInfo::FromSystemError(ELOOP);
    } else if (Bridge().CreateDirectory(path, &error) || Bridge().IsDirectory(path)) {
      continue;
    }
    LogDebug(LogCategory::kFiles, "FC[%R]: [move] Failed to create folders at %s - %O", Tag(),
             path.c_str(), &error);
    std::string text;
    FormatString(text, "Failed to create directory at \"%s\": %O", path.c_str(), &error);
    RaiseMoveError(text);
    return false;
  }
  return true;
}

// Moves one file, on a pool thread or on the thread of the walk. The source is checked before the
// destination is cleared, so a missing source does not cost the old file there. Attributes come
// last, since they are written to the file in its new place.
void MoveTransferJobFilesToOriginalDestinationJobImpl::MoveFile(const Item& item,
                                                                const std::string& source,
                                                                const std::string& destination) {
  // The task may have waited in the pool while another one was told to abort.
  if (cancelled_) return;
  LogDebug(LogCategory::kFiles, "FC[%R]: [move] moving %s to %s", Tag(), source.c_str(),
           destination.c_str());
  // An open interceptor is told the destination and can stop the whole move, not just this file. A
  // reply that is no dictionary, or has no abort set, lets the move go on.
  if (Interceptor::IsOpen()) {
    BencEntity quoted;
    // Encoding the path as a JSON string keeps quotes and backslashes in it from breaking the
    // message.
    quoted.SetString(destination.data(), destination.size());
    const std::string message = "{\"id\": 8, \"path\": " + quoted.ToJson() + "}";
    const BencEntity reply = Interceptor::Exchange(message.data(), message.size());
    if (reply.IsDict() && reply.AsDict().GetIntAsBool("abort", false)) {
      LogDebug(LogCategory::kFiles, "FC[%R]: [move] aborting", Tag());
      cancelled_ = true;
      return;
    }
  }
  const SyncFileInfo info = Bridge().CreateFileInfo(source, 0);
  if (info.GetError().IsError()) {
    const ErrorInfo& error = info.GetError();
    LogDebug(LogCategory::kFiles, "FC[%R]: [move] skip file \"%s\", unable to stat: %O", Tag(),
             source.c_str(), &error);
    AddErrorStatusForEntry(&item, error, "Unable to stat file");
    return;
  }
  if (!PrepareDestination(item, destination)) return;
  if (!Bridge().SupportsRename()) {
    if (!CopyInPlace(item, source, destination)) return;
  } else {
    ErrorInfo error;
    if (!Bridge().MoveFile(source, destination, &error)) {
      // Another file system takes the file as a copy.
      if (error.system_error == EXDEV) {
        if (!CopyInPlace(item, source, destination)) return;
      } else {
        // A refusal (EPERM, an immutable file) is a failure: nothing of this
        // system can lift it, and the file stays in the temporary folder.
        AddErrorStatusForEntry(&item, error, "Failed to move file in place");
        return;
      }
    }
  }
  // Only a record left by an earlier failure is taken off: one post to the
  // core thread per moved file would hold the move's end behind them.
  bool failedBefore = false;
  // WriteAttributes must stand before failedBefore in the condition, because it fills that flag as
  // well as doing the writing. Service files have no entry and skip both.
  if (item.hasEntry && WriteAttributes(destination, item.child.entry, failedBefore) &&
      failedBefore) {
    RemoveErrorStatusForEntry(item.child.entry);
  }
}

// Returns true once the copy is complete, even if the source could not be deleted. That failure is
// recorded, but the copy still gets its attributes.
bool MoveTransferJobFilesToOriginalDestinationJobImpl::CopyInPlace(const Item& item,
                                                                   const std::string& source,
                                                                   const std::string& destination) {
  const std::shared_ptr<SyncHandle> target =
      Bridge().CreateHandle(destination, SyncFileEntry::kTypeFile);
  const uint32_t flags =
      controller_->GetSettings().GetBool(TransferSettings::kFsEmulateCopyFile) ? 2 : 0;
  if (target == nullptr || !target->CopyFrom(source, 1, flags)) {
    const ErrorInfo error =
        target != nullptr ? target->GetLastError() : ErrorInfo::FromSystemError(ENOTSUP);
    LogDebug(LogCategory::kFiles, "FC[%R]: [move] failed to copy file \"%s\" to \"%s\": %O", Tag(),
             source.c_str(), destination.c_str(), &error);
    AddErrorStatusForEntry(&item, error, "Failed to copy file in place");
    return false;
  }
  const std::shared_ptr<SyncHandle> original =
      Bridge().CreateHandle(source, SyncFileEntry::kTypeFile);
  ErrorInfo error;
  if (original != nullptr && !original->Delete(false, &error)) {
    LogDebug(LogCategory::kFiles, "FC[%R]: [move] failed to delete file \"%s\" to \"%s\": %O",
             Tag(), source.c_str(), destination.c_str(), &error);
    AddErrorStatusForEntry(&item, error, "Failed to delete file after copy in place");
  }
  return true;
}

// Clears the way for the new file; true means that nothing is left at the destination. A file in
// the way of a tree file is archived up to the versioning limit, a folder goes to the trash folder
// or stays, and other files are deleted. With a limit of 10485760 bytes an old file of 5000000 is
// archived and one of 20000000 is deleted.
bool MoveTransferJobFilesToOriginalDestinationJobImpl::PrepareDestination(
    const Item& item, const std::string& destination) {
  const SyncFileInfo info = Bridge().CreateFileInfo(destination, 1);
  const ErrorInfo& statError = info.GetError();
  if (statError.IsError()) {
    if (statError.IsFileNotFound()) return true;
    LogDebug(LogCategory::kFiles,
             "FC[%R]: [move] error while moving to trash file \"%s\", unable to stat: %O", Tag(),
             destination.c_str(), &statError);
    // The empty text leaves the stat error's own message unchanged.
    AddErrorStatusForEntry(&item, statError, std::string());
    return false;
  }
  if (item.hasEntry && item.child.file && !info.IsDirectory() &&
      static_cast<uint64_t>(info.GetSize()) <= versioningLimit_) {
    if (controller_->ArchiveFile(SyncFileInfo(), item.child.relativeDiskPath,
                                 item.child.archiveKey, static_cast<uint64_t>(info.GetSize()),
                                 true)) {
      LogDebug(LogCategory::kFiles, "FC[%R]: [move] archived file \"%s\"", Tag(),
               destination.c_str());
      return true;
    }
    // An old file that cannot be archived is not deleted instead: it stays, and the new file stays
    // in the temporary folder.
    AddErrorStatusForEntry(&item, ErrorInfo(SE_FS_CANT_MOVE_TO_ARCHIVE), "Unable to move file");
    LogDebug(LogCategory::kFiles, "FC[%R]: [move] failed to move file \"%s\" to archive", Tag(),
             destination.c_str());
    return false;
  }
  ErrorInfo error;
  bool removed = false;
  if (info.IsDirectory()) {
    // A folder in the way is kept as replaced files are, never deleted
    // unseen with all it holds; without an archive it stays.
    const std::string prefix = originPath_ + separator_;
    std::string archived;
    // Cleared so that a value from an earlier call is not taken for the reason. If it is still 0
    // after a refusal, EEXIST is reported.
    errno = 0;
    // The order of the tests matters: the prefix check makes the substr valid, and the trash
    // folder must be there before it is used. "/data/docs/a/b" under "/data/docs" is passed on as
    // "a/b". An empty archived name counts as a failure.
    removed = destination.compare(0, prefix.size(), prefix) == 0 &&
              controller_->trashFolder != nullptr &&
              controller_->trashFolder->EnsureTrashFolder() &&
              controller_->trashFolder->MoveToTrash(destination.substr(prefix.size()),
                                                    SyncTrashFolderKey(), -1, archived, false) &&
              !archived.empty();
    if (removed) {
      LogDebug(LogCategory::kFiles, "FC[%R]: [move] archived file \"%s\"", Tag(),
               destination.c_str());
      return true;
    }
    error = ErrorInfo::FromSystemError(errno != 0 ? errno : EEXIST);
  } else {
    const std::shared_ptr<SyncHandle> old =
        Bridge().CreateHandle(destination, SyncFileEntry::kTypeFile);
    // A file that vanished between the stat and the delete counts as removed.
    removed = old != nullptr && (old->Delete(false, &error) || error.IsFileNotFound());
  }
  if (removed) {
    LogDebug(LogCategory::kFiles, "FC[%R]: [move] removed file \"%s\"", Tag(), destination.c_str());
    return true;
  }
  AddErrorStatusForEntry(&item, error, "Unable to delete file");
  LogDebug(LogCategory::kFiles, "FC[%R]: [move] failed to delete file \"%s\": %O", Tag(),
           destination.c_str(), &error);
  return false;
}

// Holds the core lock only while it uses the entry; logging and recording a failure follow after
// its release. If the entry has gone, it returns false and leaves failedBefore as it was.
bool MoveTransferJobFilesToOriginalDestinationJobImpl::WriteAttributes(
    const std::string& destination, const FileEntryWeakPtr& weak, bool& failedBefore) {
  int failure = 0;
  {
    const ScopedCoreLock lock;
    SyncFileEntry* entry = weak.Get();
    if (entry == nullptr) return false;
    failedBefore =
        entry->HasFSErrorOfKind(MoveTransferJobFilesToOriginalDestinationJob::kMoveErrorKind);
    // errno is read at once, before the release of the lock or a later call can change it.
    if (controller_->ApplyFileAttributes(destination, entry) != 0) failure = errno;
  }
  if (failure == 0) return true;
  const ErrorInfo error = ErrorInfo::FromSystemError(failure);
  LogDebug(LogCategory::kFiles, "FC[%R]: [move] unable to write attrs to file \"%s\", error: %O",
           Tag(), destination.c_str(), &error);
  // Carries only the two fields that AddErrorStatusForEntry reads.
  Item item;
  item.hasEntry = true;
  item.child.entry = weak;
  AddErrorStatusForEntry(&item, error, "unable to write attrs");
  return false;
}

// Marks the whole move as failed, then records the reason on the entry or, without one, for the
// folder. The text goes in front of the error's own message: "Unable to stat file" and "Permission
// denied" become "Unable to stat file. Permission denied". If either is empty, the other stands
// alone.
void MoveTransferJobFilesToOriginalDestinationJobImpl::AddErrorStatusForEntry(
    const Item* item, ErrorInfo error, const std::string& text) {
  success_ = false;
  if (error.message.empty()) {
    error.message = text;
  } else if (!text.empty()) {
    error.message = text + ". " + error.message;
  }
  if (item == nullptr || !item->hasEntry) {
    RaiseMoveError("Failed to to move service file: " + error.message);
    return;
  }
  // The function may run after the item is gone, so it holds copies and a shared controller. The
  // weak entry is resolved only there, and nothing is recorded if it has gone.
  RunOnMessageThread([controller = controller_, entry = item->child.entry, error] {
    SyncFileEntry* current = entry.Get();
    if (current == nullptr) return;
    controller->AddEntryFSError(
        current,
        SyncFileEntry::MakeFSError(MoveTransferJobFilesToOriginalDestinationJob::kMoveErrorKind,
                                   controller->GetShare(), error));
  });
}

// Resolves the entry on the message thread too; an entry that has gone needs no removal.
void MoveTransferJobFilesToOriginalDestinationJobImpl::RemoveErrorStatusForEntry(
    const FileEntryWeakPtr& entry) {
  RunOnMessageThread([controller = controller_, entry] {
    SyncFileEntry* current = entry.Get();
    if (current == nullptr) return;
    controller->RemoveEntryFSError(current,
                                   MoveTransferJobFilesToOriginalDestinationJob::kMoveErrorKind);
  });
}

// Does not touch success_, which its callers clear themselves. If the folder state has gone, the
// error is dropped.
void MoveTransferJobFilesToOriginalDestinationJobImpl::RaiseMoveError(const std::string& text) {
  if (const std::shared_ptr<ErrorHandler> state = controller_->folderState.lock()) {
    state->HandleTransferError(
        std::make_shared<TransferError>(kMoveErrorScope, SE_MOVE_FILES_INPLACE_FAILED, text));
  }
}

void MoveTransferJobFilesToOriginalDestinationJobImpl::Complete() {
  // Set ahead of the early return, so that OnJobEnded does not log the cancellation once more.
  completed_ = true;
  LogDebug(LogCategory::kFiles, "FC[%R]: [move] complete - %d", Tag(), success_ ? 1 : 0);
  // A cancelled move leaves the tree's names, the earlier error and the folder notifications as
  // they are, and the callback is not called.
  if (cancelled_ || IsStopping()) {
    LogDebug(LogCategory::kFiles, "FC[%R]: [move] cancelled", Tag());
    return;
  }
  // The files stand under their tree paths now: names on disk that pointed
  // elsewhere no longer hold.
  for (SyncFileEntry::PostOrderIterator it(&controller_->GetTree().GetRoot());
       it.Current() != nullptr; it.Next()) {
    SyncFileEntry* entry = it.Current();
    if (entry->IsCreated(true) && entry->HasAbsoluteDiskPath()) entry->ClearNameOnDisk();
  }
  // An error from an earlier run is cleared only by a run in which nothing failed.
  if (success_) {
    if (const std::shared_ptr<ErrorHandler> state = controller_->folderState.lock()) {
      state->ClearError(kMoveErrorScope, SE_MOVE_FILES_INPLACE_FAILED);
    }
  }
  // Done after a partial failure as well, since Prepare may have stopped the notifications for the
  // re-rooting.
  controller_->StartFolderNotifyIfAllowed();
  // False means that something failed, though other files may already stand in their new place.
  if (callback_) callback_(success_);
}

MoveTransferJobFilesToOriginalDestinationJob::MoveTransferJobFilesToOriginalDestinationJob(
    SyncFilesController& controller, Callback callback)
    : BaseEntryCoJob(controller),
      impl_(std::make_shared<MoveTransferJobFilesToOriginalDestinationJobImpl>(
          controller, std::move(callback))) {}

// Off the message thread, an empty function is posted just to carry a reference, so that letting
// go of impl_ here is not the last release.
MoveTransferJobFilesToOriginalDestinationJob::~MoveTransferJobFilesToOriginalDestinationJob() {
  impl_->OnJobEnded();
  // The implementation, and the callback it holds, end on the core thread.
  if (!IsOnMessageThread()) PostFunctionToMessageThread([impl = impl_] {});
}

// Must run before the other steps: controller_ is null until Prepare sets it, and the walk and the
// completion use it without a check.
int32_t MoveTransferJobFilesToOriginalDestinationJob::GetFirstStep(
    SyncFilesController& controller) {
  impl_->Prepare(controller);
  return PERFORM_DISK;
}

QM_COROUTINE MoveTransferJobFilesToOriginalDestinationJob::Task
MoveTransferJobFilesToOriginalDestinationJob::CoPerform(SyncFilesController&,
                                                        CoUtil::Scheduler& scheduler) {
  co_await impl_->CoPerform(scheduler);
}

QM_COROUTINE MoveTransferJobFilesToOriginalDestinationJob::Task
MoveTransferJobFilesToOriginalDestinationJob::CoComplete(SyncFilesController&,
                                                         CoUtil::Scheduler&) {
  // Kept apart from CoPerform because it walks the live tree and calls the callback, which belong
  // on the core thread and not on a disk thread.
  impl_->Complete();
  co_return;
}
