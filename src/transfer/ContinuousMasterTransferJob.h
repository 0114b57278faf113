#pragma once

#include <memory>
#include <string>

#include "transfer/MasterTransferJob.h"
#include "util/ByteVector.h"

// The master of one folder on disk that commits again whenever the folder's
// content changes: its files controller is the plain kind, working directly
// on the folder; its commit is the tree check, which moves the job to
// WORKING and, once the commit applies, to SEEDING with the tree hash kept;
// an unchanged tree sets WAITING_COMMIT. The master's scripts, clean-up and
// ending rules apply unchanged. Core thread only.
class ContinuousMasterTransferJob : public MasterTransferJob {
 public:
  // The path comes from the record in Restore.
  explicit ContinuousMasterTransferJob(const std::shared_ptr<RunContext>& runContext);
  ContinuousMasterTransferJob(const std::shared_ptr<RunContext>& runContext,
                              const std::string& path);
  ~ContinuousMasterTransferJob() override;

  int32_t GetJobType() const override { return kContinuousMaster; }
  // The tree check commits; a commit asked for changes nothing.
  void Commit() override {}
  bool Initialize(const std::shared_ptr<FolderKey>& key, const std::shared_ptr<DiskIO>& diskIO,
                  const BencodedDict& clusterInfo, const void* creationParams) override;
  bool Restore(const BencodedDict& record, bool allowJobIdSecret,
               const std::shared_ptr<DiskIO>& diskIO) override;
  bool SerializeFields(BencStreamWriter& writer) const override;

  std::shared_ptr<SyncFilesController> CreateFilesController(uint32_t fcFlags) override;
  std::shared_ptr<SyncFilesController> LoadFilesController(const BencodedDict& record) override;
  // The folder is the tree: no source is placed into it.
  void InstallFilesControllerFromRecord(const BencodedDict& record) override;
  // lazy_indexing off, overwrite_changes 1, both read-only.
  void OnSettingsLoaded() override;
  void OnJobEvent() override;

  // The check task's body: true ends the run, false runs it again a second
  // later.
  bool CheckTree();
  const ByteVector& GetTreeHash() const { return treeHash_; }
  const std::string& GetRootPath() const { return rootPath_; }

 private:
  void MakeCheckTask();

  std::string rootPath_;
  ByteVector treeHash_;
  std::shared_ptr<ScheduledTask> checkTask_;
};
