#pragma once

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/ErrorInfo.h"
#include "core/ReferencePeerAvailabilityResolver.h"
#include "fs/FileEntryWeakPtr.h"
#include "fs/PVInfo.h"
#include "fs/SyncFileInfo.h"
#include "util/ByteVector.h"
#include "util/CoTask.h"
#include "util/CoUtil.h"

class SafeDirectory;
class SyncFileEntry;
class SyncFilesController;

// The state and the coroutines of one master transfer clean-up
// (CleanupMasterTransferJob): the archive run folder of the run, the walk
// over the tree and the folder on disk, and the file operations it queues on
// the drive's disk pool, several at once. Every file of the tree that each
// reference peer holds is moved into the run folder (archive mode) or
// deleted; items on disk the tree does not know are never touched; emptied
// sub-folders go, the root stays.
//
// The walk reaches disk only through open folders (SafeDirectory): it never
// follows a link, never leaves the folder's file system, and moves or
// deletes a link as the link. It reads the tree only under the core lock,
// one folder's children at a time, and keeps entries as weak references
// across its suspensions and in its pending reports.
//
// Threads: made, prepared and completed on the core thread; CoPerform and
// the walk on one disk thread at a time; ArchiveOrDeleteFile on several
// disk threads at once, which read only what does not change once the walk
// has started and report through NotifyArchivedOrDeletedEntry (under
// pendingMutex_) and AddErrorStatusForEntry (posted to the core thread).
// Destroyed on the core thread, where the last reports go out.
class CleanupMasterTransferJobImpl
    : public std::enable_shared_from_this<CleanupMasterTransferJobImpl> {
 public:
  using ReferencePeers = std::map<ByteVector, std::unique_ptr<ReferencePeerAvailabilityResolver>>;
  // Hears the run's result: no error, or the set-up failure (its code
  // SE_CLEANUP_FAILED) that kept the run from walking the folder.
  using CompletionFunction = std::function<void(const ErrorInfo&)>;
  using Task = CoTask::BaseTask<std::suspend_never>;

  // Reports pending above this many go to the core thread as one batch.
  static constexpr size_t kNotificationBatch = 1000;
  // The walk suspends on every 8192nd check.
  static constexpr uint64_t kYieldMask = 8191;

  CleanupMasterTransferJobImpl(SyncFilesController& controller, ReferencePeers peers,
                               CompletionFunction onComplete, uint64_t jobRunId);
  ~CleanupMasterTransferJobImpl();
  CleanupMasterTransferJobImpl(const CleanupMasterTransferJobImpl&) = delete;
  CleanupMasterTransferJobImpl& operator=(const CleanupMasterTransferJobImpl&) = delete;

  // The first step's choices (core thread): the limit of outstanding file
  // operations and the mode.
  void Prepare();
  // Sets up the run folder (archive mode), then walks the tree. Disk thread.
  Task CoPerform(CoUtil::Scheduler& scheduler);
  // The final registration of the run folder and the completion function;
  // nothing after a stop. Core thread.
  void Complete();

  // An archived or deleted file; any disk thread.
  void NotifyArchivedOrDeletedEntry(const FileEntryWeakPtr& entry, std::string archivedPath);
  // A file or folder the walk could not handle: message joins the error's
  // own ("<message>. <error message>"), and the entry gets a file-system
  // error of kind 16 on the core thread. Any disk thread.
  void AddErrorStatusForEntry(const FileEntryWeakPtr& entry, ErrorInfo error,
                              const std::string& message);

  // "Archive.<last two share-id bytes, four upper-case hex digits>-run.<id>";
  // 0000 for a share id shorter than 3 bytes.
  static std::string MakeRunFolderName(const ByteVector& shareId, uint64_t jobRunId);
  // Appends base, the separator and name to out; name alone for an empty
  // base. Nothing is collapsed.
  static void JoinPath(std::string& out, char separator, const std::string& base,
                       const std::string& name);

  const std::string& GetArchivePath() const { return archivePath_; }
  bool IsAborted() const { return aborted_.load(); }
  uint64_t GetMaxInFlight() const { return maxInFlight_; }
  bool UsesArchive() const { return useArchive_; }

 private:
  // One child of a folder as the tree had it when the folder was reached.
  struct Child {
    FileEntryWeakPtr entry;
    // The last component of the path on disk.
    std::string diskName;
    // The item lies in the folder's own folder on disk (not elsewhere by an
    // absolute name on disk).
    bool inFolder = true;
    std::string fullPath;
    std::string relativePath;
    bool folder = false;
    bool nameOnDisk = false;
    PVInfo known;
    // Every reference peer holds the file; else the first that does not.
    bool everywhere = true;
    ByteVector missingPeer;
  };
  struct Folder {
    FileEntryWeakPtr entry;
    bool isRoot = false;
    std::string fullPath;
    std::string relativePath;
    std::vector<Child> children;
  };

  // The folder's snapshot under the core lock; false when the entry is gone.
  bool TakeSnapshot(SyncFileEntry* entry, Folder& folder);
  bool TakeSnapshot(const FileEntryWeakPtr& entry, Folder& folder);
  // Steps 2 to 7 of the set-up; false after a reported failure.
  bool SetUpArchive();
  void FailSetup(const std::string& message);
  // parent: the open folder that holds this one; null for the root and for
  // a folder with an absolute name on disk, which is opened by its path and
  // never removed.
  Task CoCleanupFolder(CoUtil::Scheduler& scheduler, Folder folder,
                       std::shared_ptr<const SafeDirectory> parent);
  // One child: a folder is walked, a file checked against the peers and
  // handed to a file operation.
  Task CoHandleChild(CoUtil::Scheduler& scheduler, const Child& child,
                     std::shared_ptr<const SafeDirectory> directory, ErrorInfo& folderError,
                     bool fromListing);
  void EnsureArchiveFolder(const Folder& folder, bool nothingToCreate, ErrorInfo& folderError);
  Task CoArchiveFile(std::shared_ptr<const SafeDirectory> directory, Child child,
                     SyncFileInfo info);
  Task CoWaitPending(uint64_t limit);
  void ArchiveOrDeleteFile(const SafeDirectory& directory, const Child& child,
                           const SyncFileInfo& info);
  // The stopping check of each loop: logs and sets aborted_.
  bool IsStopping();
  // The yield check: true on every 8192nd call.
  bool CountCheck() { return (++checks_ & kYieldMask) == 0; }
  // Posts the pending reports to the core thread; the caller holds
  // pendingMutex_.
  void PostPending(std::vector<std::pair<FileEntryWeakPtr, std::string>> batch);

  std::shared_ptr<SyncFilesController> controller_;
  ReferencePeers referencePeers_;
  CompletionFunction onComplete_;
  uint64_t jobRunId_;
  std::string archivePath_;
  std::mutex pendingMutex_;
  // The entry and its place in the archive (empty in delete mode).
  std::vector<std::pair<FileEntryWeakPtr, std::string>> pendingNotifications_;
  std::vector<std::future<void>> inFlight_;
  uint64_t maxInFlight_ = 1;
  bool useArchive_ = true;
  std::atomic<bool> aborted_{false};
  // The run folder was registered with the archive clean-up controller.
  bool registered_ = false;
  ErrorInfo setupError_;
  uint64_t checks_ = 0;
  // What the file operations read, fixed before the walk.
  char separator_ = '/';
  uint64_t driveThreads_ = 0;
};
