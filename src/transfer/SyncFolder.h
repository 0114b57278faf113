#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/ErrorInfo.h"
#include "fs/SyncFilesController.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"

class DiskIO;
class FolderUIData;
class RunContext;
class SyncFileEntry;
struct FolderParams;

// A synchronised folder: a root path on local or cloud storage that the
// agent keeps identical with its peers. It adds to the transfer the folder's
// paths, its files-controller kind, its selective and delete-pending flags,
// its file policy and user-interface data; it makes the folder's storage
// bridge and files controller, checks and creates the root, finishes the
// removal of a folder whose deletion is pending, fixes a few settings, and
// turns the files controller's folder-level notices into core events on the
// transfer's own listener list.
//
// Made by the core manager's folder factory, then created (CreateFolder) or
// loaded from its record (LoadFolder); deleted by the core manager when that
// fails. Core thread, or a thread that holds the CoreLock.
class SyncFolder : public BaseTransfer {
 public:
  // The folder types of the record's "folder_type".
  static constexpr int32_t kTypeSync = 0;
  static constexpr int32_t kTypeService = 1;

  // A new, unregistered sync folder over the run context.
  static std::unique_ptr<SyncFolder> Create(const std::shared_ptr<RunContext>& runContext,
                                            ErrorInfo& error);
  explicit SyncFolder(const std::shared_ptr<RunContext>& runContext);
  ~SyncFolder() override;

  // ---- Creation and loading
  // A new folder from its description: key, storage bridge, paths, the root
  // made or checked (empty unless the description accepts a full one), then
  // the transfer's initialisation; OnTransferJobRemoved is fired on
  // listeners when it succeeds. Problems become the folder's errors.
  bool CreateFolder(FolderParams& description, ListenerList<SyncCoreListener*>& listeners,
                    const std::shared_ptr<DiskIO>& diskIO);
  // The folder from its record in sync.dat; false when it has no path, the
  // transfer's load fails, or its pending deletion has now been done.
  bool LoadFolder(const BencodedDict& record, bool allowJobIdSecret,
                  ListenerList<SyncCoreListener*>& listeners,
                  const std::shared_ptr<DiskIO>& diskIO);
  // Fires OnSyncFolderFileEvent (folder, path) on listeners, under the
  // CoreLock.
  void NotifyFolderLoaded(ListenerList<SyncCoreListener*>& listeners);
  // Makes the root when it is missing and turns path into its canonical
  // form. A root that cannot be made fails with report (logged, scope 3
  // SE_FS_NO_FOLDER with the reason) and is passed over without it.
  bool CreateRootFolder(std::string& path, bool report, bool& existed);
  // Logs and raises that the root at path could not be made.
  void ReportRootNotMade(const std::string& path, int systemError);
  // Makes the root again, with the folder's mutex files, after its files
  // could not all be deleted.
  void RestoreFolderRoot();
  // The core manager's admission: CreateFolder with the process-wide
  // listeners; a failure always leaves an error on the folder state.
  void InitFromParams(FolderParams& params, ListenerList<SyncCoreListener*>& coreListeners,
                      const std::shared_ptr<DiskIO>& diskIO) override;

  // ---- The transfer's operations
  bool InitDiscovery() override;
  bool SerializeFields(BencStreamWriter& writer) const override;
  std::shared_ptr<SyncFilesController> CreateFilesController(uint32_t fcFlags) override;
  std::shared_ptr<SyncFilesController> LoadFilesController(const BencodedDict& record) override;
  void OnSettingsLoaded() override;
  void SetFolderKey(std::shared_ptr<FolderKey> key) override;
  void OnTransferSettingsChanged(uint64_t index, const TransferSettings::BaseVal* newValue,
                                 const TransferSettings::BaseVal* oldValue) override;
  void ApplyPriorityPeers() override;
  // The base removal, then, with deleteFiles, the folder's files; a tree
  // that cannot be deleted leaves the folder shut down and pending deletion.
  bool Remove(bool deleteFiles) override;
  void UpdateFolderKey(const std::shared_ptr<FolderKey>& key) override;
  bool IsReadWrite() const override;
  std::string GetName() const override;
  std::string GetEventLogName() const override;
  std::string GetPath() const override { return path_; }
  std::string GetVirtualFolder() const override;
  bool IsFuseInUse() const override;

  // ---- The files controller's notices
  void OnFilesControllerInitialized(SyncFilesController* controller) override;
  void OnLocalFileAdded(SyncFileEntry* entry) override;
  void OnFileEntryChanged(SyncFileEntry* entry, uint32_t oldState, uint32_t newState) override;
  void OnLocalFileUpdated(SyncFileEntry* entry) override;
  void OnFileDeletedNotSynced(SyncFileEntry* entry) override;
  void OnLocalFileDeleted(SyncFileEntry* entry) override;
  void OnFileRenamed(SyncFileEntry* entry, const std::string& oldPath) override;
  void OnFileMoved(SyncFileEntry* entry) override;
  void OnRemoteFileAdded(SyncFileEntry* entry) override;
  void OnEntryReplaced(const SyncFileEntry* oldEntry, SyncFileEntry* newEntry) override;
  void OnRemoteFileDeleted(SyncFileEntry* entry) override;
  void OnSyncFolderStateChanged() override;
  void OnSyncFolderFlagChanged(uint32_t flag, bool value) override;
  void OnInvalidatedFileCountChanged() override;
  void OnSyncFolderStarted() override;
  void OnSyncFolderStopped() override;
  // The lock server's notifications, fired as core events with the entry as
  // their first value.
  void OnSharedLockRevoked(SyncFileEntry* entry, const PathVector& path, uint64_t accessShare,
                           bool byTimeout) override;
  void OnSharedLockOpened(SyncFileEntry* entry, const PathVector& path, const SLOpenRecord& record,
                          const std::shared_ptr<SLResolvedUser>& user) override;
  void OnSharedLockClosed(SyncFileEntry* entry, const PathVector& path) override;

  // ---- A new path (SyncFolderRelocation.cpp); core thread or CoreLock.
  // Relocation first; when it is refused and force is set, replacement. A
  // success that changed the pretty path clears the errors of scopes 3, 10
  // and 11 and fires OnTransferPathChanged (reason 2).
  ErrorInfo SetFolderPath(const std::string& newPath, bool force);
  // The files controller keeps its database and tree and moves its root to
  // a place that holds the same share (its preferences folder and mutex
  // file); 0 when done.
  SYNC_ERROR RelocateFolder(const std::string& newPath);
  // A new files controller for the new path replaces the old one once it
  // has started; on failure the old controller, database and path stay.
  ErrorInfo ReplaceFolderPath(const std::string& newPath);

  // ---- Queries and settings of the folder
  // The text after the last "/" of the path.
  std::string GetFolderDisplayName() const;
  // "Archive" inside the files controller's root; empty without one.
  std::string GetArchiveFolderPath() const;
  // Made on first use.
  const std::shared_ptr<FolderUIData>& GetFolderUIData();
  void SetFilePolicy(const BencEntity& policy);
  const BencEntity& GetFilePolicy() const { return filePolicy_; }
  // With a files controller: its selective mode, told to the listeners.
  void SetSelectiveSyncMode(int32_t mode);
  // An entry modified later than the core's clock is reported
  // (OnFileFutureModificationTime).
  void CheckFutureModificationTime(const SyncFileEntry& entry);
  // The transfer's status text, else "no peers", "syncing" or "synced".
  std::string GetStatus() const override;
  // A read-only folder keeps files made in it that its peers do not have.
  bool KeepsLocalOnlyFiles() const;
  // The configured known hosts (sync.conf's known_hosts): each entry split at
  // its first ":" into host and decimal port (an entry without ":" is
  // skipped, a port out of range is refused); in use when the list has any
  // entry, not in use when it is empty.
  void SetKnownHosts(const std::vector<std::string>& hosts);
  // The files of the folder's tree; 0 before it has size counters.
  int64_t GetFileCount() const;
  const std::string& GetPrettyPath() const { return prettyPath_; }
  // The path as the user configured it (no folder is served through a
  // virtual file system here).
  std::string GetUserDefinedPath() const override { return prettyPath_; }
  int64_t GetLastModified() const { return lastModified_; }
  int32_t GetFolderType() const { return folderType_; }
  uint8_t GetFilesControllerType() const { return fcType_; }
  bool IsSelectiveSync() const { return selectiveSync_; }

  // The current value of use_synctrash_folder, kept for the user
  // interfaces, which may read and set it while there is no files
  // controller.
  bool useTrash = true;

 protected:
  int32_t folderType_ = kTypeSync;

 private:
  // The checks of a root that existed: the permitted area, and emptiness
  // unless the description accepts a folder that holds files.
  bool CheckExistingRoot(const FolderParams& description);
  // The core manager's folder conflicts of the canonical path, this folder
  // left out.
  SYNC_ERROR CheckRelocationConflicts(const std::string& canonical) const;
  // The bridge of the path's kind, installed as the transfer's.
  bool MakeStorageBridge(const std::string& kindPath);
  // The root's times through the storage bridge, for the record's missing
  // ones.
  void TakeRootTimes();
  // A loaded folder pending deletion: the deletion again, after the mutex
  // check of the root. False when the folder is gone (deleted, or not ours).
  bool RetryPendingDeletion(const BencodedDict& record);
  std::shared_ptr<SyncFilesController> MakeFilesController(SyncFilesController::InitParams& params);
  void RaiseTransferError(int32_t scope, SYNC_ERROR code, const std::string& text);
  // Last modified follows the latest entry time seen.
  void TakeEntryTime(const SyncFileEntry* entry);
  void TakeLocalEntryTime(const SyncFileEntry* entry);

  std::string prettyPath_;
  std::string path_;
  std::string virtualFolder_;
  bool selectiveSync_ = false;
  std::shared_ptr<FolderUIData> uiData_;
  uint8_t fcType_ = 0;
  BencEntity filePolicy_{BENC_DICT};
  int64_t lastModified_ = 0;
  // Whether the secret allowed writing when the first key was installed.
  bool readWriteAtKeyInstall_ = false;
  // A new folder's files controller has not finished its initialisation.
  bool newFolderInitPending_ = false;
};
