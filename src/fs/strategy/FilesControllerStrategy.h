#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fs/FileEntryFSError.h"
#include "fs/InvalidatedKind.h"
#include "fs/util/PathVector.h"
#include "util/ByteVector.h"
#include "util/CoTask.h"

class BaseTorrentFile;
class BencEntity;
class FolderKey;
class PVInfo;
class SyncFileEntry;
class SyncFileInfo;
class SyncFilesController;
class SyncHandle;
class SyncTrashFolderKey;
class TransferSize;
struct FSEvent;
struct NewEntryRecord;
struct ScanHistoryRecord;

// How a folder takes changes: the policy object its files controller asks
// whether a local change enters the tree or is undone, how a removal on disk
// is treated, whether a remote entry is downloaded, selected or ignored, and
// how the folder reacts when it turns read-write or takes a cluster role.
// The factory Create picks the class for a folder: read-write (with its
// selective and no-deletions forms), read-only (with its selective and
// atomic-storage forms), each optionally wrapped for a cluster role.
//
// Owned by its files controller through a shared pointer, which callers copy
// before a call that may replace the strategy. Core thread, or a thread that
// holds the core lock; OpenFileHandle alone is also called on disk threads and
// touches no entry or tree. No strategy locks anything itself.
class FilesControllerStrategy {
 public:
  // What a folder's job asks of its strategy: files placed under a temporary
  // transfer path and moved into the job path afterwards.
  struct JobParams {
    bool atomic = false;
  };
  using Ptr = std::shared_ptr<FilesControllerStrategy>;
  using RenameCallback = std::function<void(SyncFileEntry*)>;
  using EntryList = std::vector<SyncFileEntry*>;

  // Makes (does not install) the strategy the controller's folder calls for:
  // its write access, selective flag, job parameters, sync_deletions and
  // cluster role (0 plain, 1 leader, 5 follower; any other is fatal). The
  // placeholder flag is accepted and not used.
  static Ptr Create(SyncFilesController& controller, const JobParams& params, bool placeholders);

  virtual ~FilesControllerStrategy();
  FilesControllerStrategy(const FilesControllerStrategy&) = delete;
  FilesControllerStrategy& operator=(const FilesControllerStrategy&) = delete;

  SyncFilesController& GetController() const { return controller_; }

  // ---- Lifecycle hooks
  virtual void OnInitialized() {}
  virtual void OnTreeLoaded() {}
  // The disk-queue hint of the controller's initialisation job.
  virtual int64_t GetInitJobQueueHint() const;
  // This strategy replaces previous (possibly empty); keep set on return
  // makes the controller record "Job permissions change" as its pending scan
  // reason.
  virtual void OnActivated(const Ptr& previous, bool& keep) = 0;
  virtual void OnShutdown() {}
  // A new archive folder object after the configuration was applied.
  virtual void RecreateTrashFolder();
  // The archive folder object from the stored controller configuration.
  virtual void LoadTrashFolder(const BencEntity& config);

  // ---- Selection and local changes
  // Selective folders override it; the root answers false (fatal on a
  // selective folder).
  virtual bool SelectForDownload(SyncFileEntry* entry, bool select);
  // Whether a file-system event for the path may be taken (entry: the tree's
  // entry there, or null).
  virtual bool AllowsLocalChange(const SyncFileInfo& info, SyncFileEntry* entry) = 0;
  virtual void SetOverwriteMode(int32_t mode) = 0;
  // A new or changed non-stream file or folder found on disk: the entry in
  // the tree, or null.
  virtual SyncFileEntry* OnLocalEntryFound(NewEntryRecord& record) = 0;
  virtual SyncFileEntry* OnLocalStreamChanged(NewEntryRecord& record);
  // A known entry is gone from disk (entry null: the tree has none).
  virtual void OnLocalEntryRemoved(const SyncFileInfo& info, SyncFileEntry* entry) = 0;
  virtual SyncFileEntry* HandleRename(const SyncFileInfo& from, const SyncFileInfo& to,
                                      SyncFileEntry* entry, int64_t value1, int64_t value2,
                                      const RenameCallback& callback) = 0;
  virtual void OnDownloadFinished(SyncFileEntry* /*entry*/) {}
  virtual void OnEntryMissingOnDisk(SyncFileEntry* /*entry*/) {}
  virtual void OnStreamMissing(SyncFileEntry* stream) = 0;
  virtual void OnPeriodicScanStarted(const ScanHistoryRecord& /*scan*/, bool /*folder*/) {}
  virtual void OnPeriodicScanFinished(const ScanHistoryRecord& /*scan*/, bool /*folder*/) {}
  // ---- Folder scans
  // Where a scan of the whole folder starts: the folder root.
  virtual std::string GetScanRoot() const;
  virtual bool WantsIgnoredFoldersScanned() const { return false; }
  // Bytes of the drive that holds the folder; 0 when unknown.
  virtual uint64_t GetStorageCapacity() const;
  virtual void RequestUnusedFilesCleanup(uint64_t /*bytesToFree*/) {}
  // Whether a child that a listing missed is removed only once the drive is
  // known to be there.
  virtual bool ConfirmRemovalsWithMountCheck(const SyncFileEntry* /*entry*/) const { return true; }
  virtual void OnRootPathChanged(const std::string& /*path*/) {}
  // Takes the removal of an entry and its subtree. The root keeps the files
  // on disk and refuses removedLocally (fatal).
  virtual void RemoveEntry(SyncFileEntry* entry, bool removedLocally);
  // The entry's data left the disk. Without removeEverywhere the entry and
  // its subtree leave the selection and stay known (RemoveEntry); turning
  // them into deleted entries for the peers comes with the read-write
  // strategy's own removal.
  virtual void ProcessEntryRemoval(SyncFileEntry* entry, bool removeEverywhere);
  // The caller's list, to which the strategy may append entries of its own.
  virtual EntryList& FilterRemoteEntries(EntryList& list, size_t limit) = 0;
  virtual uint32_t RecreateInvalidatedEntries(SyncFileEntry* entry) = 0;
  virtual void SetInvalidated(SyncFileEntry* entry, bool invalidate, bool notify) = 0;
  // The user asked to remove the entry's path (fatal unless overridden).
  virtual void QueueRemovePath(SyncFileEntry* entry, bool fromAll);
  virtual void StopDownloading(SyncFileEntry* entry) = 0;
  // A remote entry was inserted while the folder is selective.
  virtual void OnRemoteEntryAdded(SyncFileEntry* existing, SyncFileEntry* added) = 0;
  virtual void OnRemoteEntryApplied(SyncFileEntry* /*entry*/) {}
  virtual void OnRemoteEntryJobDone(SyncFileEntry* /*entry*/) {}
  // False makes the controller treat a rename as a removal plus a creation.
  virtual bool CanHandleRename(const SyncFileInfo& /*from*/, const SyncFileInfo& /*to*/,
                               SyncFileEntry* /*entry*/) {
    return true;
  }
  virtual bool CanPerformEntryJob(SyncFileEntry* /*entry*/) { return true; }

  // ---- The folder's kind
  virtual bool IsSelective() const = 0;
  // Whether folders, symlinks and empty files are made on disk when their
  // attributes are written.
  virtual bool CanCreateNonDownloadable() const { return true; }
  virtual bool NeedsFullFileInfo() const { return false; }
  virtual bool CanStartEntryJob() const { return true; }
  virtual bool IsReadOnly() const = 0;
  virtual bool NeedsAlignedBuffers() const = 0;
  virtual void OnPrefsFolderRemoved() {}
  virtual void OnSecretChanged() {}
  virtual bool AllowsRootPathChange(const std::string& /*path*/) { return true; }

  // ---- File-system events
  virtual bool ShouldCheckFSEvent(const FSEvent& event, uint8_t forced);
  virtual bool IsParentKnown(const FSEvent& event);
  // A new path whose parent the tree lacks is dropped rather than posted
  // for its parent (the read-only folders).
  virtual bool IgnoresUnknownParents() const { return IsReadOnly(); }
  virtual SyncFileEntry* GetParentEntry(const FSEvent& event);
  // The entry of a path that only this side holds, kept apart from the
  // folder's tree (a read-only folder's own files); null for any other.
  virtual SyncFileEntry* FindLocalOnlyEntry(const PathVector& /*relative*/) { return nullptr; }
  // What was done here to an invalidated entry, as it was last told.
  virtual InvalidatedKind GetKeptKind(const SyncFileEntry& /*entry*/) const {
    return InvalidatedKind::kChanged;
  }

  // ---- Entry jobs
  // Does an entry that came from a peer need its entry job.
  virtual bool NeedsEntryJob(SyncFileEntry* /*entry*/, const PVInfo* /*remote*/) { return true; }
  virtual bool PrepareEntryJob(SyncFileEntry* entry, const PVInfo* remote);
  virtual bool ShouldPerformJob(SyncFileEntry* entry, const PVInfo& known, const PVInfo& current,
                                bool forced);
  virtual bool AllowsPostDownloadWrite() { return true; }
  // May the feature the setting index switches on be used for this folder.
  virtual bool AllowsFeature(uint64_t /*settingIndex*/) { return true; }
  // jobCount: the job data's count of pieces still to hash.
  virtual bool NeedsHashBeforeApply(SyncFileEntry* entry, uint32_t jobCount);
  // A handle on path through the storage bridge; also called on disk
  // threads. The asynchronous form needs an owner with asynchronous I/O.
  virtual std::shared_ptr<SyncHandle> OpenFileHandle(const std::string& path, uint32_t entryType,
                                                     bool async);
  // A closed handle on path for writing the finished download of entry
  // (mode: the open mode the caller will use); asynchronous when asked.
  virtual std::shared_ptr<SyncHandle> CreateDownloadHandle(const BaseTorrentFile* torrent,
                                                           const SyncFileEntry& entry,
                                                           const std::string& path, int32_t mode,
                                                           bool async);
  // 1: index the file from disk, 2: take its data from the network.
  virtual int ChooseDataSource(SyncFileEntry* entry, int kind);
  // archivedPath, when given, gets the archived file's path.
  virtual bool ArchiveFile(const std::string& relativePath, const SyncTrashFolderKey& key,
                           uint64_t value, bool flag, std::string* archivedPath = nullptr);
  virtual void OnFSEventProcessed(SyncFileEntry* /*entry*/, const SyncFileInfo& /*info*/,
                                  bool /*changed*/) {}
  // Brings a remote entry's state onto the disk when no data has to move;
  // fileId receives the file's id.
  virtual FileEntryFSError WriteAttributes(SyncFileEntry* entry, const SyncFileInfo& info,
                                           const std::string& targetPath, ByteVector& fileId);
  virtual void RecheckLockedFiles();
  virtual void OnEntryLoaded(SyncFileEntry* entry);
  virtual bool PrefersFolderPath() const { return false; }
  virtual std::string GetFolderPath() const;
  virtual bool ForbidsDiskWrites() const { return false; }
  virtual bool IsIdle() const { return true; }
  virtual bool IsLoaded() const { return true; }
  virtual void OnRecheck() {}
  // True makes the controller check that the drive is mounted before it
  // takes a missing path as removed.
  virtual bool VerifyBeforeRemoval(SyncFileEntry* /*entry*/) { return true; }
  // Run when a folder scan reached the end of a folder, with the names found
  // on disk in it.
  virtual CoTask::BaseTask<std::suspend_never> CheckLocalOnlyChildren(
      SyncFileEntry* folder, const std::set<std::string>& names);
  virtual bool PreferRemoteVersion(const PVInfo& /*local*/, const PVInfo& /*remote*/) {
    return false;
  }
  // A peer sent this agent's own entry back while the disk holds another
  // state (disk): whether the entry is to be marked for a fresh look
  // instead of applied.
  virtual bool ShouldForceUpdateOwnEntry(const SyncFileEntry& /*entry*/, const PVInfo& /*disk*/) {
    return false;
  }
  virtual void OnFileTorrentClosed(SyncFileEntry* /*entry*/) {}
  virtual void OnRemoteCopyFound(SyncFileEntry* /*entry*/, bool /*value*/) {}
  // Whether this agent may change the folder.
  virtual bool IsSecretWritable() const;
  virtual bool IsScanStateChanged(const ScanHistoryRecord* scan, const PVInfo& known,
                                  const SyncFileInfo& info, bool flag);
  // The two filters of an entry against its file on disk: whether to look,
  // then whether the file differs from the entry.
  virtual bool NeedsCheck(SyncFileEntry* entry, const SyncFileInfo& info);
  virtual bool OnEntryUpdated(SyncFileEntry* entry, const SyncFileInfo& info);
  virtual bool AcceptsEntryJob(SyncFileEntry* entry, bool forced);
  virtual void CleanupUnusedFiles(uint64_t /*bytes*/, uint64_t /*lowWatermark*/) {}
  virtual void OnFolderPolicyChanged(const BencEntity& /*policy*/) {}
  virtual void OnIgnoreListChanged() {}
  virtual bool IsIgnoredByStrategy(const std::string& /*path*/) { return false; }
  virtual bool IsPathExcluded(const std::string& /*path*/) { return false; }
  // The folder's drive as the core's drive statistics know it (by the
  // controller's device id): its size and free bytes, all ones when the
  // drive is unknown or no core runs; whether it keeps the configured free
  // space after bytes more are written (true when unknown).
  virtual uint64_t GetDriveTotalSpace() const;
  virtual uint64_t GetDriveFreeSpace() const;
  virtual bool CheckFreeSpace(uint64_t bytes) const;
  // The folder keeps its files in a file-policy cache, whose size limit the
  // total drive space stands for.
  virtual bool IsCacheMode() const { return false; }
  virtual std::unique_ptr<TransferSize> CreateTransferSize() const;
  // True makes the core raise its no-shared-locks-server error for the
  // folder while no shared-locks server is online.
  virtual bool UsesSharedLocks() const { return false; }
  virtual std::string GetScanPath() const;
  // Whether path has a duplicate on disk that differs only in letter case;
  // infoFailed is set when the path's information could not be read.
  virtual bool CheckFSDuplicates(const SyncFileEntry* entry, const std::string& path,
                                 const std::string& name, bool flag, bool& infoFailed);
  // The folder keeps system placeholders for files not on disk; no strategy
  // of this agent does.
  virtual bool SupportsPlaceholders() const { return false; }
  // Consent to synchronise a file's named streams where the storage keeps
  // them and sync_extended_attributes is on; every strategy gives it.
  virtual bool AllowsStreamSync() const { return true; }

  // The shared removal that keeps files on disk: every entry of the subtree
  // is marked absent and (selective folders) unselected; locked or
  // always-selected-self files are fetched again. removedLocally must be
  // false (fatal). notify tells the listener of each unselection.
  void RemoveEntryKeepingFiles(SyncFileEntry* entry, bool removedLocally, bool notify);

 protected:
  explicit FilesControllerStrategy(SyncFilesController& controller);

  // What a removal that keeps the file does first to each entry: its error
  // records, file id, placeholder mark, presence on disk and recorded disk
  // version go, and with them the wait of a download that failed against
  // them.
  void ForgetDiskState(SyncFileEntry* entry);
  // The checked downcast of a previous strategy (fatal for an empty pointer
  // or another class).
  template <typename S>
  static S* CastPreviousAs(const Ptr& strategy) {
    auto* cast = dynamic_cast<S*>(strategy.get());
    if (cast == nullptr) CastFailed();
    return cast;
  }
  [[noreturn]] static void CastFailed();
  // Whether the folder secret lets this agent write: the controller's
  // current key, which it installs before it rebuilds the strategy (the
  // previous strategy is asked in between).
  bool HasWriteAccess() const;
  // A cluster follower takes files as its leader wrote them: it writes no
  // attributes of its own.
  virtual bool IsClusterFollower() const { return false; }
  // The "%R" argument of the strategy's log lines.
  const ByteVector* LogTag() const;

 private:
  SyncFilesController& controller_;
  // Keeps the folder's key alive for the strategy's lifetime.
  std::shared_ptr<FolderKey> key_;
};
