#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "fs/FileEntryWeakPtr.h"
#include "fs/Worker.h"
#include "fs/util/PathVector.h"

class SyncFileEntry;
class SyncFilesController;
struct FSEvent;
struct FileEntryPath;

// The queue class of an entry job: one of the files controller's six waiting
// lists, 5 served first; above 2 counts as urgent work.
using FCPriority = uint32_t;

// The unit of work a files controller runs on a folder's entries: bound to
// the controller and to an entry, a path or the controller alone. The
// controller's entry-job queue decides when it starts and where each step
// runs; the job answers the step (GetNextStep), does its work on a worker or
// disk thread (Perform) and finishes on the core thread (Complete).
//
// Threads: made, prepared, asked for steps, completed and destroyed on the
// core thread, or under the core lock; Perform and FinishAsync on the one
// pool thread that holds the job. A job is in exactly one queue at a time, so
// its own fields need no lock. The controller outlives its jobs.
class BaseEntryJob : public Worker::Job {
 public:
  // The steps the controller acts on; DETACHED only inside a TridentJob.
  enum Step : int32_t { SKIP = 1, PERFORM = 2, PERFORM_DISK = 3, COMPLETE = 4, DETACHED = 5 };
  // The queue class of a job that is not counted.
  static constexpr uint8_t kNotCounted = 6;

  // For the controller alone: empty path, no entry.
  explicit BaseEntryJob(SyncFilesController& controller);
  // For an entry: its path; the reference only when the entry is in the tree.
  BaseEntryJob(SyncFilesController& controller, SyncFileEntry* entry);
  // For an entry known by reference: the text split into components.
  BaseEntryJob(SyncFilesController& controller, std::string_view path,
               const FileEntryWeakPtr& entry);
  // For a path: the path and the entry it names (none when absent).
  BaseEntryJob(SyncFilesController& controller, const FileEntryPath& path);
  BaseEntryJob(SyncFilesController& controller, const FSEvent& event);
  // For a path given as absolute text: made relative to the folder root, the
  // reference to the entry found there.
  BaseEntryJob(SyncFilesController& controller, std::string_view absolutePath);
  // Controller, path, reference and a copy of the target path: neither
  // prepared nor counted.
  BaseEntryJob(const BaseEntryJob& other);
  ~BaseEntryJob() override;
  BaseEntryJob& operator=(const BaseEntryJob&) = delete;

  // ---- The operations the queue calls
  // The work on a worker or disk thread. True: on to completion. False: the
  // job has passed itself on.
  virtual bool Perform(SyncFilesController& controller);
  // On the disk thread, once the job's asynchronous I/O has ended.
  virtual bool FinishAsync(SyncFilesController& controller);
  // On the core thread. True: finished, the caller destroys the job. False:
  // it has queued itself again or has another owner.
  virtual bool Complete(SyncFilesController& controller);
  // Asked before a waiting job is started; false keeps it waiting.
  virtual bool CanStart() { return true; }
  // Marks the job prepared and drops it when outdated (false).
  virtual bool Prepare(const std::shared_ptr<SyncFilesController>& controller);
  virtual FCPriority GetPriority() const { return 3; }
  // Counted under its class while it waits and runs.
  virtual bool CountsAsPending() const { return true; }
  virtual int32_t GetNextStep(SyncFilesController& controller);
  // Told once Prepare found the job outdated and dropped its entry.
  virtual void OnOutdated(SyncFilesController& /*controller*/) {}
  // The controller may log the job's step changes (classes above 2).
  virtual bool LogsSetup() const { return true; }

  bool Execute() override { return Perform(controller_); }
  bool OnAsyncDone() override { return FinishAsync(controller_); }
  bool Complete() override { return Complete(controller_); }
  // The full path of the referenced entry.
  std::string GetDescription() const override;

  // ---- Subject and lock
  SyncFilesController& GetController() const { return controller_; }
  // The entry while its reference still resolves; null otherwise.
  SyncFileEntry* GetEntry() const { return entry_.Get(); }
  const FileEntryWeakPtr& GetEntryRef() const { return entry_; }
  void SetEntry(SyncFileEntry* entry) { entry_.Assign(entry); }
  const PathVector& GetPath() const { return path_; }
  const PathVector* GetTargetPath() const { return targetPath_.get(); }
  void SetTargetPath(PathVector&& path);
  // The path the queue locks: the target path when set, else the path, else
  // the entry's, else the empty path (the folder root).
  PathVector GetLockPath() const;
  // The path, else the entry's, else the empty path.
  PathVector GetWorkPath() const;
  // The path for log lines: the path, else the target path, else the entry's
  // relative path.
  std::string GetLogPath() const;

  // ---- Flags and the queue's bookkeeping
  bool IsPathJob() const { return (flags_ & kPathJob) != 0; }
  bool IsValid() const { return (flags_ & kValid) != 0; }
  // Made unusable before it is queued: the queue drops it.
  void Invalidate() { flags_ &= ~kValid; }
  bool IsPrepared() const { return (flags_ & kRegistered) != 0; }
  // Survives the removals of queued jobs that keep marked jobs.
  bool IsKept() const { return (flags_ & kKeep) != 0; }
  void SetKept(bool keep);
  // The class the job is counted under; kNotCounted when not counted.
  uint8_t GetQueueClass() const { return queueClass_; }
  // By the queue once the job is in a list: counts it when it counts.
  void OnQueued();
  // Gives up the job's lock and count without destroying it (a job that
  // queues itself again for another step).
  void Detach();
  // By the queue: the path it locked for the job, handed back at release.
  void SetLockedPath(PathVector path) {
    lockedPath_ = std::make_unique<PathVector>(std::move(path));
  }
  std::unique_ptr<PathVector> TakeLockedPath() { return std::move(lockedPath_); }
  int32_t GetLastLoggedStep() const { return lastStep_; }
  void SetLastLoggedStep(int32_t step) { lastStep_ = step; }

 protected:
  void ResetPath(PathVector path) { path_ = std::move(path); }
  // The step of a job whose work comes with a later subsystem: it says so in
  // the log and ends unrun.
  int32_t SkipAsNotBuilt() const;

 private:
  static constexpr uint8_t kPathJob = 0x01;
  static constexpr uint8_t kValid = 0x02;
  static constexpr uint8_t kRegistered = 0x04;
  static constexpr uint8_t kKeep = 0x08;

  // The entry's own path: from the folder root for an entry of the tree.
  static PathVector EntryPath(const SyncFileEntry& entry);
  void CountOut();

  SyncFilesController& controller_;
  uint8_t flags_;
  PathVector path_;
  std::unique_ptr<PathVector> targetPath_;
  FileEntryWeakPtr entry_;
  std::unique_ptr<PathVector> lockedPath_;
  uint8_t queueClass_ = kNotCounted;
  int32_t lastStep_ = 0;
};

// "SKIP", "PERFORM", "PERFORM_DISK", "COMPLETE"; "UNKNOWN" for anything else.
const char* EntryJobStepName(int32_t step);
