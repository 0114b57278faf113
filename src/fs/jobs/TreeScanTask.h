#pragma once

#include <coroutine>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/ScheduledBaseCoTask.h"
#include "fs/FileEntryWeakPtr.h"
#include "util/CoTask.h"
#include "util/CoUtil.h"

class SyncFileEntry;
class SyncFilesController;

// A one-shot walk over a folder's entry tree on the core thread, depth
// first, 8192 entries per pass of the loop: each entry that ShouldProcess
// accepts goes to ProcessEntry. It starts on the first pass after it was
// made, stops early when cancelled or (if asked) when the folder shuts down,
// and ends for good. Registered tasks are kept alive by a process-wide list
// until the second tick after they finished; a finished task no longer
// holds its controller.
//
// Between two slices the walk holds only weak references to the entry it
// stands on and its folders: an entry removed meanwhile is skipped without
// being read, and a walk whose folders went away ends.
//
// Threads: core thread only (construction, registration, walk, Cancel and
// pruning), under the core lock.
class TreeScanTask : public ScheduledBaseCoTask<CoTask::BaseTask<std::suspend_always>> {
 public:
  using Task = CoTask::BaseTask<std::suspend_always>;
  using EntryFn = std::function<void(SyncFileEntry*)>;
  // The walk yields to the core thread once every 8192 entries.
  static constexpr uint64_t kSliceMask = 8191;

  // controller may be empty (the walk then finds nothing); onEntry may be
  // empty when a subclass overrides ProcessEntry. The walk is requested at
  // once ("Init").
  TreeScanTask(std::shared_ptr<SyncFilesController> controller, EntryFn onEntry, const char* name,
               bool stopOnShutdown);
  // A task must have finished before it is destroyed.
  ~TreeScanTask() override;

  // Hands task to the process-wide list, which holds its only owning
  // reference, and returns a weak one for its owner.
  static std::weak_ptr<TreeScanTask> Register(std::unique_ptr<TreeScanTask> task);
  // Releases the finished tasks of the list, keeping the others in order.
  static void PruneFinished();

  // The controller exists and shuts down, and the task stops on that; once
  // finished, as it was at the end.
  bool IsTransferShuttingDown() const;
  bool IsFinished() const { return finished_; }
  bool IsCancelled() const { return cancelled_; }

  virtual void Cancel() { cancelled_ = true; }
  // Once, when the walk has ended in any way.
  virtual void OnFinished() {}
  virtual bool ShouldProcess(SyncFileEntry* /*entry*/) { return true; }
  virtual void ProcessEntry(SyncFileEntry* entry);

 protected:
  SyncFilesController* GetController() const { return controller_.get(); }

 private:
  Task Scan(CoUtil::Scheduler& scheduler);
  bool ShuttingDown() const;
  // The log line name + "[<tag>]: " + what.
  void LogWalk(const char* what) const;
  static std::vector<std::shared_ptr<TreeScanTask>>& List();

  std::shared_ptr<SyncFilesController> controller_;
  EntryFn onEntry_;
  std::string name_;
  bool finished_ = false;
  bool cancelled_ = false;
  bool stopOnShutdown_;
  bool shutDownAtEnd_ = false;
};
