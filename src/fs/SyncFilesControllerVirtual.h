#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "fs/SyncFilesController.h"

// The controller of a folder whose files are added one by one by absolute
// path (fc_type 2 and 3) rather than found under one root: it takes no
// file-system notices, keeps no mutex file and never scans periodically. The
// first added file decides its drive, probes and path separator. Core thread,
// as its base.
class SyncFilesControllerVirtual : public SyncFilesController {
 public:
  using SyncFilesController::SyncFilesController;

  void NotifyEntryChanged(SyncFileEntry* entry) override;
  void NotifyFileChanged(const std::string& path, bool changed) override;
  void StartFolderNotify() override;
  void StopFolderNotify() override;
  void InitMutexFile(uint64_t value) override;
  void LoadMutexFile(const BencodedDict& config) override;
  // Clears both periodic flags; never allowed.
  bool UpdatePeriodicScan(bool restored) override;
  // Also fix_conflicting_paths off: the files keep the paths they were
  // added under.
  void AdjustSettingsToStorage() override;
  void QueueScanFolderJob(const std::string& path, const ScanContext& context,
                          const QueueJobParams& params) override;
  void QueueReadStreamsJob(const FSEvent& event, const ScanContext& context) override;
  // The files are listed again by their own flat jobs.
  void QueueScanFolderJob(SyncFileEntry* entry, const std::string& path, const ScanContext& context,
                          const QueueJobParams& params) override;
  void QueueFullIndexCheck(SyncFileEntry* entry) override;
  // A file changed on disk only leaves synchronisation: entries here name
  // files by absolute path, outside any folder tree.
  void OnFileInfoForEntry(FSEvent& event, const SyncFileInfo* complement, bool allowRename,
                          const std::string& complementPath, const ScanContext& context) override;
  // transfer_job_retain_file_hashes.
  bool RetainsFileHashes() const override;
  const std::string& GetDiskPath() const override { return firstAddedPath_; }
  void SetPathForDiskIO(const std::string& path) override;
  // first_added_path and tree_root_path come before the base's keys.
  void WriteConfig(BencStreamWriter& writer) override;
  void SaveConfig(BencStreamWriter& writer) override;
  void LoadConfig(const InitParams& params, const BencodedDict& config,
                  FilesControllerListener* listener, std::shared_ptr<DiskIO> diskIO,
                  std::weak_ptr<ErrorHandler> folderState, std::shared_ptr<void> initGuard,
                  bool async) override;
  const std::string& GetTreeRootPath() const override { return treeRootPath_; }
  bool IsPeriodicScanAllowed() const override { return false; }
  bool IsVirtualKind() const override { return true; }
  // The plain tasks, with a mutex check that does nothing ("CheckMutexStub").
  void InitTasks() override;
  void RequestRescan(bool user, const std::string& reason) override;
  void ForceScan(const std::string& path, const std::string& reason) override;
  // The root's path and the added files are absolute paths on disk.
  void AddFile(const std::string& path, const std::string& treePath) override;
  // A new "transfer_job_commit" entry when the tree's hash (without the
  // commit itself) is not all zeros and differs from the cached commit's.
  void CreateCommitEntry(int64_t expiration, const BencEntity& command,
                         const BencEntity& completeCommand) override;
  // The base's completion, then the commit of the loaded tree is cached.
  bool CompleteInit(bool initialized, std::unique_ptr<SyncFileEntryTree> tree, bool remap,
                    bool markDirty, const std::list<SyncFileEntry*>& entries) override;
  // Role 1 re-checks the tree root by adding it again.
  void OnClusterRoleChanged(int32_t oldRole, int32_t newRole,
                            const std::optional<PeerID>& previousLeader,
                            const std::optional<PeerID>& newLeader) override;
  // An absolute path names the entry whose name on disk it is.
  SyncFileEntry* FindEntryByPath(const std::string& path) const override;
  // Downloads the entry (a folder with its subtree) into pathOnDisk, an
  // absolute local path from the console or the local API; the names below
  // it come from the tree. Refuses the always-selected flag.
  bool SelectFileForDownload(SyncFileEntry* entry, bool alwaysSelected,
                             const std::string& pathOnDisk) override;

  // ---- The job's commit, for the transfer job. Core thread.
  // The compact JSON text of a commit: keys in byte order, the hash in
  // Base32.
  static std::string MakeCommitPayload(const BencEntity& command, const BencEntity& completeCommand,
                                       int64_t expiration, const ByteVector& treeHash);

 private:
  // The message job that makes a folder entry at treePath (an added path
  // without a file behind it).
  void CreateFolderEntry(const PathVector& treePath);

  // The message job of SelectFileForDownload: the entry and its created
  // descendants get their names on disk under pathOnDisk and are queued for
  // download; a descendant whose name could leave pathOnDisk is left out.
  void SelectIntoPath(SyncFileEntry* selected, const std::string& pathOnDisk);

  // The path of the first file added to the job.
  std::string firstAddedPath_;
  // The path the root of the entry tree stands for.
  std::string treeRootPath_;
};
