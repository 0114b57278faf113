#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/PeerID.h"
#include "fs/SyncFilesController.h"
#include "transfer/TransferJob.h"
#include "util/ByteVector.h"
#include "util/linux/FolderRoots.h"

class ReferencePeerAvailabilityResolver;
class ScheduledTask;

// The sending end of a transfer job: a virtual tree built from source paths,
// each placed at a path of the tree. The job commits once its pre-indexing
// script ran and every source is indexed (and hashed where indexing is
// lazy), which lets the receivers start; after its complete script it cleans
// up the sources its reference peers hold in full, asking each for its
// availability through a resolver of its own.
//
// WAITING_COMMIT -> (Commit) EXECUTING_PRE_SCRIPT -> (script 0) WORKING ->
// (ApplyCommit) SEEDING -> (Complete) EXECUTING_COMPLETE_SCRIPT ->
// [CLEANING_UP_SRC ->] COMPLETED. Core thread only.
class MasterTransferJob : public TransferJob {
 public:
  using Resolvers = std::map<ByteVector, std::unique_ptr<ReferencePeerAvailabilityResolver>>;

  // The sources: where each lies (the bridge's canonical native form) and
  // where it is placed in the tree ("" is the tree's root). A tree path is
  // held by one entry at most.
  struct PathEntry {
    std::string path;
    std::string treePath;
  };
  struct PathList {
    std::unordered_set<std::string> treePaths;
    std::vector<PathEntry> entries;
    // The tree paths are registered as nested folders.
    bool createParents = false;
  };

  explicit MasterTransferJob(const std::shared_ptr<RunContext>& runContext);
  ~MasterTransferJob() override;

  // ---- The job model
  int32_t GetJobType() const override { return kMaster; }
  bool CanAddFiles() const override { return true; }
  bool IsReadWrite() const override { return true; }
  // Adds the source under the tree path; true when it is in the list
  // afterwards. Another source under a taken tree path fails with
  // SE_SM_DUPLICATE_FOLDER; a source outside the permitted area with
  // SE_FS_RESTRICTED_AREA.
  bool AddFile(const std::string& path, const std::string& treePath, bool createParents,
               ErrorInfo* error) override;
  // The working directory, else the first source as the user gave it.
  std::string GetJobPath() const override;
  // The same, but a cloud source's scripts run in TMPDIR (or /tmp).
  std::string GetPath() const override;
  std::string GetStatus() const override;
  const PathList& GetPathList() const { return pathList_; }
  bool Initialize(const std::shared_ptr<FolderKey>& key, const std::shared_ptr<DiskIO>& diskIO,
                  const BencodedDict& clusterInfo, const void* creationParams) override;
  bool Restore(const BencodedDict& record, bool allowJobIdSecret,
               const std::shared_ptr<DiskIO>& diskIO) override;
  bool SerializeFields(BencStreamWriter& writer) const override;
  // A finished run that never loaded its files again deletes the database
  // its kept configuration names (on a disk thread), then goes as every
  // transfer does.
  bool Remove(bool deleteFiles) override;
  // With delete_synced_files on, the job keeps synchronising and its files
  // controller until ARCHIVING_LOGS.
  bool ShouldStopSyncInState(int32_t state) const override;
  bool ShouldUnloadFilesInState(int32_t state) const override;

  // ---- The files controller
  std::shared_ptr<SyncFilesController> CreateFilesController(uint32_t fcFlags) override;
  std::shared_ptr<SyncFilesController> LoadFilesController(const BencodedDict& record) override;
  void InstallFilesControllerFromRecord(const BencodedDict& record) override;
  void OnSettingsLoaded() override;
  // The earlier expired run of this job whose file hashes this run takes
  // over; null when none.
  const MasterTransferJob* FindPreviousRun() const;
  // Hands the path list to the controller's tree (nested folders with
  // create parents).
  void RegisterPaths(SyncFilesController& controller);
  void OnFilesControllerInitialized(SyncFilesController* controller) override;
  // While the sources are cleaned up, a file the clean-up could not archive
  // is the clean-up's own failure, not a file to skip.
  void SkipFileOnError(SyncFileEntry* entry, uint32_t errorKind) override;
  // Placing a source failed for good: the job ends in CRITICAL_ERROR.
  void OnOperationFailed(const std::string& path, const ErrorInfo& error) override;
  void OnRemoteFileAdded(SyncFileEntry* entry) override;
  void OnRemoteFileDeleted(SyncFileEntry* entry) override;
  void OnEntryReplaced(const SyncFileEntry* oldEntry, SyncFileEntry* newEntry) override;
  void OnLocalTreeChanged() override;

  // ---- The commit (MasterTransferJobCommit.cpp)
  void Commit() override;
  void OnCommandExecuted(int32_t exitCode) override;
  // The commit task's body: true ends the run, false runs it again a
  // second later.
  bool ApplyCommit();
  // The tree hash was computed anew: a commit written since reaches the
  // peers now.
  void OnTreeHashUpdated() override;
  // Every non-empty source file has its hash, where lazy indexing leaves
  // hashing to later.
  bool AreAllFilesHashed() const;

  // ---- The clean-up of the sources (MasterTransferJobCleanup.cpp)
  // The identifiers of transfer_priority_peers: ";"-separated tokens, 40
  // hexadecimal digits as 20 bytes, anything else Base32.
  static std::vector<ByteVector> ParseReferencePeers(const std::string& text);
  // The identifier's last 9 bytes are the peer's bytes 11 to 19 (or, for a
  // peer of kind 4, 1 to 9); a shorter identifier matches nothing.
  static bool MatchesReferencePeer(const ByteVector& id, const PeerID& peer);
  // After the complete script: true when the clean-up was started (or left
  // to the cluster's leader).
  bool MaybeResolveReferencePeersAvailability(bool saveConfig);
  // The resolve task's body: every idle resolver whose peer is here asks it.
  bool OnResolveReferencePeersAvailabilityTask();
  bool AreReferencePeersResolved() const;
  // The last resolver has its peer's availability: the clean-up job runs.
  virtual void Cleanup();
  const Resolvers& GetReferencePeers() const { return resolvers_; }

 protected:
  // The two halves of Restore: the sources, the commit task and the working
  // directory under the core lock; then the job's record (its state, the
  // files controller) and the pre-indexing script of a job restored in its
  // state, false when the record yields no key.
  void RestoreSources(const BencodedDict& record);
  bool RestoreJob(const BencodedDict& record, bool allowJobIdSecret,
                  const std::shared_ptr<DiskIO>& diskIO);
  // The sources of a record ("path_list_create_parents", "path_list").
  void ReadPathList(const BencodedDict& record);
  // The master's record keys, before the TransferJob keys.
  void SerializeMasterFields(BencStreamWriter& writer) const;
  void MakeCommitTask();
  // The cluster role of the job's share: 0 without a files controller.
  int32_t GetClusterRole() const;
  // A tree change arms the commit again on a cluster's leader.
  void RecheckCommitOnLeader();
  // The sources go to the files controller now, or once it has loaded.
  void PlaceSources();
  // Once the tree with a newly written commit entry has its hash, every
  // peer's state task runs at once rather than at its interval, so that
  // the receivers fetch the commit and start.
  void TellPeersOfCommitOnceHashed();
  // A controller of the kind for the job's share, with the creation
  // parameters it is configured with; none without a key.
  std::shared_ptr<SyncFilesController> MakeController(uint8_t kind,
                                                      SyncFilesController::InitParams& params);
  // The source clean-up has finished on the files controller.
  void OnCleanupComplete();

  std::shared_ptr<ScheduledTask> resolveTask_;
  Resolvers resolvers_;
  PathList pathList_;
  // A hold of each source's root, so that each is read through what its
  // hold opened (or refused), not by its name: one whose ancestor another
  // user swapped for a link since is read nowhere.
  std::vector<std::unique_ptr<FolderRootHold>> sourceHolds_;
  std::string workingDir_;
  std::shared_ptr<ScheduledTask> commitTask_;
  // The sources wait for the files controller's load to end.
  bool placePending_ = false;
  // A commit entry was written that the peers have not been told of.
  bool commitToTell_ = false;

 private:
  // Whether every source may be used here.
  bool ArePathsAllowed() const;
};
