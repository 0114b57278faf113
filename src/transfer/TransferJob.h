#pragma once

#include <atomic>
#include <boost/signals2/connection.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/ErrorInfo.h"
#include "core/ExecuteScriptJob.h"
#include "core/SyncIgnoreList.h"
#include "fs/FileEntryFSError.h"
#include "transfer/BaseTransfer.h"
#include "transfer/TransferJobScripts.h"

class BencodedDict;
class DiskIO;
class FolderKey;
class RunContext;
class ScheduledTask;
class ScriptLauncher;

// A transfer job of the management console: a share that carries one
// distribution task through the job states, with scripts before, during and
// after it, an expiration and a finish time, persisted in sync.dat. The
// kinds (master, continuous master, slave, script-only) supply what differs;
// the two factories make them for a new job and from a stored record.
//
// Threads: core thread. A running script's started and output signals come
// from its worker thread: the control pointer is handed over atomically and
// the output handler reads only what was fixed when the script started.
class TransferJob : public BaseTransfer {
 public:
  enum Type : int32_t {
    kMaster = 0,
    kContinuousMaster = 1,
    kSlave = 2,
    kScriptOnly = 3,
  };

  // The job states; 14 to 17 end the job.
  enum State : int32_t {
    kInvalid = 0,
    kWaitingCommit = 1,
    kExecutingPreScript = 2,
    kWorking = 3,
    kWaitingForPreMoveScriptExecution = 4,
    kExecutingPreMoveScript = 5,
    kMoving = 6,
    kCleaningUpDst = 7,
    kWaitingScriptExecution = 8,
    kExecutingPostScript = 9,
    kSeeding = 10,
    kExecutingCompleteScript = 11,
    kCleaningUpSrc = 12,
    kArchivingLogs = 13,
    kCompleted = 14,
    kExpired = 15,
    kCriticalError = 16,
    kScriptAbortedOnShutdown = 17,
  };
  static constexpr int32_t kStateCount = 18;
  // The numbering the record's "job_state" follows.
  static constexpr int32_t kStateVersion = 18;
  // Transfer errors of jobs (script failures, refused paths).
  static constexpr int32_t kJobErrorScope = 7;
  // A script's output line in the event history.
  static constexpr uint32_t kScriptOutputEventKind = 31;

  // What a new job is made from.
  struct CreateParams {
    std::shared_ptr<RunContext> runContext;
    int32_t type = kMaster;
    std::shared_ptr<FolderKey> key;
    std::shared_ptr<DiskIO> diskIO;
    // The destination or source path; the plain master takes its paths
    // from AddFile.
    std::string path;
    // Handed unchanged to Initialize.
    const void* creationParams = nullptr;
    std::shared_ptr<ScriptLauncher> scriptLauncher;
    // The job's settings; may be null.
    const BencodedDict* settings = nullptr;
    // Slave only: files are received into a temporary folder first.
    bool preMove = false;
  };

  // A new, unregistered job; none, with the reason in error, for a type
  // that is not built or a job that cannot start.
  static std::unique_ptr<TransferJob> Create(const CreateParams& params, ErrorInfo& error);
  // The job of a stored record (its copy passed through the record
  // upgrade's job steps); none, with the reason in error, for a type outside
  // 0 to 3 or one not built yet.
  static std::unique_ptr<TransferJob> CreateFromRecord(const std::shared_ptr<RunContext>& runContext,
                                                       const BencodedDict& record,
                                                       bool allowJobIdSecret,
                                                       const std::shared_ptr<DiskIO>& diskIO,
                                                       const std::shared_ptr<ScriptLauncher>& launcher,
                                                       ErrorInfo& error);

  ~TransferJob() override;

  // ---- The job model
  virtual int32_t GetJobType() const = 0;
  // "master", "master_continuous", "slave" (a script-only job too), else
  // "invalid".
  void GetJobTypeName(std::string& out) const;
  static const char* JobTypeName(int32_t type);
  int64_t GetExpiration() const { return expiration_; }
  // 0 clears it; any other value: now plus the seconds.
  virtual void SetExpiration(uint64_t seconds);
  virtual int64_t GetFinishTime() const { return finishTime_; }
  virtual bool CanAddFiles() const = 0;
  // Refused: the job takes no file selection (error may be null).
  virtual bool AddFile(const std::string& path, const std::string& value, bool flag,
                       ErrorInfo* error);
  // Every file of the dictionary (path -> text), once every cloud path among
  // them has credentials (derived and kept from its provider's broader ones
  // when only those are stored); false, with the reason in error, when the
  // job takes no files now or a path lacks credentials. Files added before a
  // refused one stay added.
  bool AddFiles(const BencodedDict& files, ErrorInfo& error);
  virtual void Commit() = 0;
  virtual std::string GetJobPath() const = 0;
  virtual bool Initialize(const std::shared_ptr<FolderKey>& key,
                          const std::shared_ptr<DiskIO>& diskIO, const BencodedDict& clusterInfo,
                          const void* creationParams) = 0;
  virtual bool Restore(const BencodedDict& record, bool allowJobIdSecret,
                       const std::shared_ptr<DiskIO>& diskIO) = 0;
  // A symlink entry named "transfer_job_commit" or "transfer_job_prefs.!sync".
  static bool IsJobServiceEntry(const SyncFileEntry& entry);
  // The job's path and the names of its tree root's children, as the
  // console lists them: each name on disk without the job path before it,
  // those the ignore list matches left out.
  struct JobFiles {
    std::string path;
    std::vector<std::string> files;
  };
  JobFiles GetJobFiles() const;
  // A source changed while the job runs: the folder's file-modified warning,
  // and the listeners hear of it while the warning is shown.
  virtual void NotifyLocalFileUpdated(SyncFileEntry* entry);
  // A service entry of the job's tree; the job has a files controller.
  void CreateServiceEntry(const std::string& payload, const std::string& name, int64_t time);

  // ---- States (TransferJobStates.cpp)
  int32_t GetJobState() const { return jobState; }
  // The table name of the current state, and of any number ("" outside
  // 0 to 17).
  const char* GetStateName() const { return StateName(jobState); }
  static const char* StateName(int32_t state);
  // The change without the kinds' consequences.
  void SetJobState(int32_t state);
  // The change with them: a running script ends on expiry and shutdown,
  // statistics are redone, synchronisation stops.
  virtual void ChangeState(int32_t state);
  virtual std::string GetScriptName() const;
  virtual std::string GetStateDisplayName() const;
  // A script display name or a state name; an unknown text CRITICAL_ERROR.
  virtual int32_t StateFromName(std::string_view name) const;
  virtual int32_t ScriptStateFromName(std::string_view name) const;
  bool IsPastState(std::string_view name) const { return jobState > StateFromName(name); }
  // The finish time, and COMPLETED when before it.
  virtual void Finish();
  // The request to run the complete script; false, with the job's state
  // unchanged, when that state does not allow it.
  bool Complete();
  // Whether the job stops synchronising and drops its files controller on
  // entering the state.
  virtual bool ShouldStopSyncInState(int32_t) const { return true; }
  virtual bool ShouldUnloadFilesInState(int32_t) const { return true; }

  // ---- The record and the status file (TransferJobRecord.cpp)
  bool SerializeFields(BencStreamWriter& writer) const override;
  // The path of "transfer_job_status.txt" in the job's preferences folder;
  // empty without a local path.
  std::string GetStatusFilePath() const;
  // One poll of the status file: true when polling is over.
  virtual bool ReadStatus();
  virtual void ScheduleReadStatus(const char* reason);

  // ---- Scripts (TransferJobRun.cpp)
  virtual void SetCommand(const BencEntity& command);
  virtual void SetMasterCommand(const BencEntity& command);
  virtual void SetCompleteCommand(const BencEntity& command);
  void SetPreMoveCommand(const BencEntity& command);
  void SetScriptWindow(int32_t kind, const TransferJobScripts::Window& window) {
    scripts_.SetWindow(kind, window);
  }
  const TransferJobScripts::Window& GetScriptWindow(int32_t kind) const {
    return scripts_.GetWindow(kind);
  }
  // Replaces the scripts' environment; a clustered agent's "TAG_AGENT_ID"
  // and "TAG_AGENT_NAME" become the cluster's (no cluster is built: the list
  // is copied).
  void SetEnvVars(const TransferJobScripts::Environment& variables);
  const TransferJobScripts& GetScripts() const { return scripts_; }
  ScriptParams MakeScriptParams(int32_t kind) const;
  // Runs the script, or answers exit code 0 at once for an empty one.
  void ExecuteCommand(const ScriptParams& params);
  // The result of the current state's script.
  virtual void OnCommandExecuted(int32_t exitCode);
  virtual void OnScriptWindowTick();
  virtual void OnScriptWindowOpened() {}
  // A cluster follower keeps the script for the leader; never without a
  // cluster.
  virtual bool DeferScript(const ScriptParams&) { return false; }
  bool IsScriptRunning() const { return scriptControl_.load() != nullptr; }
  // The seconds after local midnight the windows compare against; the
  // clock's default is the core's cached wall clock (tests set their own).
  using WallClock = int64_t (*)();
  static void SetWindowClock(WallClock clock);

  // ---- The transfer's operations
  int32_t GetKind() const override { return kTransferJob; }
  // A job speaks for this agent as a folder does: a key that names no peer
  // id (a record's or a console's) takes the agent's before the job's files
  // are set up with it. Left empty, every agent of the job would file its
  // own versions and everyone else's under the same empty id.
  void SetFolderKey(std::shared_ptr<FolderKey> key) override;
  bool IsRunnable() const override { return jobState <= kSeeding; }
  bool IsDeletePending() const override { return false; }
  void SecondsTick() override;
  void Start(uint32_t reasons, bool force) override;
  void Shutdown() override;
  std::string GetStatus() const override;
  int32_t GetStatusCode() const override;
  bool IsFilesControllerIdle() const override;
  // A file the job set aside is told to the listeners with its reason.
  void OnFileSkipped(const std::string& path, const std::string& reason) override;
  // File-system errors: recorded as by every transfer, then the entry may
  // be set aside (SkipFileOnError).
  bool OnFileError(SyncFileEntry* entry, uint32_t errorKind) override;
  bool OnPathError(SyncFileEntry* entry, uint32_t errorKind) override;
  // With transfer_job_skip_locked_files on, an entry with file-system errors
  // and its created descendants become ignored modified files and one skip
  // is reported with the reason (TransferJobSkip.cpp). errorKind is the
  // kind just recorded.
  virtual void SkipFileOnError(SyncFileEntry* entry, uint32_t errorKind);
  // A download of the entry failed: with transfer_job_skip_locked_files off
  // a source found changed raises the file-modified warning; with it on the
  // file is reported as skipped. Then the transfer's own handling.
  void OnFileDownloadFailed(SyncFileEntry* entry, const std::shared_ptr<BaseFileEntryError>& error,
                            uint32_t fsErrorKind) override;
  // The reason text of the records' kinds: the last named kind in the
  // order of testing, else "File error, code = N" for each record in turn.
  static std::string SkipReason(const std::vector<FileEntryFSError>& records);
  void OnPeerFound(const PeerID& id, const std::optional<Scaleout::RemoteClusterID>& cluster,
                   const SockAddr& address, TRANSPORT transport, PeerVersion version,
                   const ByteVector& bytes, TunnelConnection* tunnel, SyncPeerType type,
                   bool connectionPort) override;

 protected:
  explicit TransferJob(const std::shared_ptr<RunContext>& runContext);

  // The TransferJob keys and the BaseTransfer record, read back; false
  // when the record yields no folder key.
  // A job whose path is not allowed is restored in CRITICAL_ERROR with the
  // refusal as its error, and runs nothing.
  bool RestoreFields(const BencodedDict& record, bool allowJobIdSecret,
                     const std::shared_ptr<DiskIO>& diskIO, bool pathAllowed = true);
  // The shared part of every kind's status text: the state's own text, or
  // empty where the kind decides.
  std::string GetStateStatus(const std::string& base) const;
  // The folder of the job's preferences, ending with its separator.
  std::string GetPrefsFolderPath() const;
  // The bridge of path's kind becomes the transfer's; the answer is path in
  // the bridge's canonical form of its native form (keepAsIs: symbolic
  // links not resolved).
  std::string InstallPathBridge(const std::string& path, bool keepAsIs);
  // A job path may be used only where folders may: false, with
  // SE_FS_RESTRICTED_AREA raised (scope 7), outside the permitted area.
  bool CheckJobPath(const std::string& path, ErrorInfo* error);
  bool IsJobPathAllowed(const std::string& path) const;
  void RaisePathRefused(const std::string& path);
  // The script's failure or success, as the state and code say.
  void FailScript(SYNC_ERROR code, const std::string& text);
  // The local time of day (the window clock) lies inside the set window.
  static bool IsInsideWindow(const TransferJobScripts::Window& window);

  int64_t expiration_ = 0;
  int64_t finishTime_ = 0;
  SyncIgnoreList ignoreList_;
  TransferJobScripts scripts_;
  bool completeRequested_ = false;

 private:
  // What the output handler reads of a running script, fixed at its start.
  struct ScriptSnapshot {
    std::string name;
    std::string metadata;
    uint64_t folderId = 0;
  };
  void OnScriptStarted(IScriptControl* control);
  static void OnScriptOutput(const std::shared_ptr<const ScriptSnapshot>& snapshot,
                      const std::string& line, bool isError);
  void OnScriptFinished(int32_t exitCode);
  // The expiry step of the tick.
  void CheckExpiry();
  // Some syncable entry of the tree should be downloaded now.
  bool HasFileToDownloadNow() const;

  std::shared_ptr<ScheduledTask> readStatusTask_;
  std::atomic<IScriptControl*> scriptControl_{nullptr};
  std::vector<std::unique_ptr<boost::signals2::scoped_connection>> connections_;
};
