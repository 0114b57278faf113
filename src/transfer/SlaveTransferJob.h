#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fs/SyncFilesController.h"
#include "transfer/CleanupSlaveTransferJobListener.h"
#include "transfer/TransferJob.h"
#include "util/ByteVector.h"

class ScheduledTask;

// The receiving end of a transfer job: it waits for its master's commit,
// takes it once its own tree (without the commit entry) has the commit's
// hash, and counts the files complete once every entry of the tree is on
// disk. In pre-move mode the files arrive in the preferences folder's
// "tmp_files" and move into the destination after the pre-move script. Then
// what the job does not hold may be cleaned from the destination, the
// post-download script runs, and the job seeds. A change of the remote tree
// while it is under way or finished sends it back to waiting for a commit.
//
// WAITING_COMMIT -> WORKING -> [WAITING_FOR_PRE_MOVE_SCRIPT_EXECUTION ->
// EXECUTING_PRE_MOVE_SCRIPT -> MOVING ->] [CLEANING_UP_DST ->]
// [WAITING_SCRIPT_EXECUTION ->] EXECUTING_POST_SCRIPT -> SEEDING. Core
// thread only.
class SlaveTransferJob : public TransferJob, public CleanupSlaveTransferJobListener {
 public:
  // The path comes from the record in Restore.
  explicit SlaveTransferJob(const std::shared_ptr<RunContext>& runContext);
  SlaveTransferJob(const std::shared_ptr<RunContext>& runContext, const std::string& path,
                   bool preMove);
  ~SlaveTransferJob() override;

  // ---- The job model
  int32_t GetJobType() const override { return kSlave; }
  bool CanAddFiles() const override { return false; }
  bool IsReadWrite() const override { return false; }
  std::string GetJobPath() const override { return path_; }
  // The job's path; for a "cloud:" path TMPDIR, else "/tmp" (the scripts'
  // working folder).
  std::string GetPath() const override;
  bool IsPreMove() const { return preMove_; }
  const ByteVector& GetDesiredTreeHash() const { return desiredTreeHash_; }
  // A new destination folder, with force whatever the folder holds. The
  // files controller is rooted at the destination for the whole run, so only
  // the path the job already has is taken (SE_NO_ERROR); any other is
  // refused with SE_OPERATION_DENIED, logged.
  SYNC_ERROR SetDestinationPath(const std::string& path, bool force);
  // A slave takes no commit and no master command: refused, logged.
  void Commit() override;
  void SetMasterCommand(const BencEntity& command) override;
  bool Initialize(const std::shared_ptr<FolderKey>& key, const std::shared_ptr<DiskIO>& diskIO,
                  const BencodedDict& clusterInfo, const void* creationParams) override;
  bool Restore(const BencodedDict& record, bool allowJobIdSecret,
               const std::shared_ptr<DiskIO>& diskIO) override;
  bool SerializeFields(BencStreamWriter& writer) const override;

  // ---- The files controller
  std::shared_ptr<SyncFilesController> CreateFilesController(uint32_t fcFlags) override;
  std::shared_ptr<SyncFilesController> LoadFilesController(const BencodedDict& record) override;
  void InstallFilesControllerFromRecord(const BencodedDict& record) override;
  // Pre-move: prioritize_initial_indexing on in mode 3; always
  // overwrite_changes 1; all read-only.
  void OnSettingsLoaded() override;
  void OnFilesControllerInitialized(SyncFilesController* controller) override;
  // Dropped while the post-download or complete script runs.
  void OnFilesFromRemote(std::vector<std::unique_ptr<SyncFileEntry>> entries,
                         const std::shared_ptr<SyncPeer>& peer) override;
  void OnRemoteFileAdded(SyncFileEntry* entry) override;
  void OnRemoteFileDeleted(SyncFileEntry* entry) override;
  void OnEntryReplaced(const SyncFileEntry* oldEntry, SyncFileEntry* newEntry) override;
  void OnRootAclApplied() override;
  void OnExclusiveMergeFinished() override;
  void OnJobEvent() override;
  // Answers "get_full_availability" while the trees' hashes agree.
  bool OnPeerMessage(PeerMessageConnection* connection, BencodedDict& message) override;
  void SecondsTick() override;
  void OnOperationFailed(const std::string&, const ErrorInfo&) override {}

  // ---- The steps
  // The completion task's body (every 10 s while armed).
  void CheckCompletion();
  // Pre-move mode in MOVING: synchronisation stops and the move job is
  // queued on the files controller (once per controller).
  void MoveFilesToOrignalDestination();
  void OnMoveFinished(bool success);
  void OnCleanupSlaveTransferJobDone() override { PostDownloadStep(); }
  void OnScriptWindowTick() override;
  void OnScriptWindowOpened() override;
  void OnCommandExecuted(int32_t exitCode) override;

 private:
  // The bridge of the path's kind; the path in its canonical form unless
  // keepAsIs.
  void SetJobPath(const std::string& path, bool keepAsIs);
  void MakeCompletionTask();
  // False, logged and raised, for a destination no folder could take.
  bool AdmitsDestination();
  // The plain controller for the job's share, rooted at the path (its
  // "tmp_files" with tmpTransferTree); none without a key.
  std::shared_ptr<SyncFilesController> MakeController(SyncFilesController::InitParams& params,
                                                      bool tmpTransferTree);
  // The files are complete (without pre-move) or moved: the destination
  // clean-up, or the post-download step.
  void AfterFilesStep();
  void PostDownloadStep();
  void RunPreMoveScript();
  void RunPostScript();
  // A remote change of the tree in states 2 to 14: back to WAITING_COMMIT.
  void AbortOnTreeChange();
  bool AllEntriesPresent() const;

  ByteVector desiredTreeHash_;
  std::string path_;
  std::shared_ptr<ScheduledTask> completionTask_;
  bool preMove_ = false;
  int64_t moveRetryTime_ = 0;
  // The controller the running move was queued on.
  std::weak_ptr<SyncFilesController> moveController_;
};
