#pragma once

#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/ScheduledBaseCoTask.h"
#include "fs/FileEntryIterators.h"
#include "fs/FileEntryWeakPtr.h"
#include "util/CoTask.h"
#include "util/CoUtil.h"

class SyncFileEntry;
class SyncFilesController;

// The save walk's filter: it descends only into folders marked as holding
// modified entries, clearing the mark as it enters one. A folder whose
// children change while it is walked, and the folder the walk is in when it
// stops early, are marked again so that the next save visits them.
class SaveFileEntriesFilter final : public SyncFileEntry::IteratorFilter {
 public:
  bool Accept(SyncFileEntry* entry) override;
  bool ShouldEnter(SyncFileEntry* entry) override;
  void OnEnter(SyncFileEntry* folder) override;
  void OnLeave(SyncFileEntry* folder) override;
  void OnChildrenChanged(SyncFileEntry* folder) override;
  ~SaveFileEntriesFilter() override;
  // The folder the walk is in may have left the tree: the filter forgets it
  // unread, and the walk marks what is left of its folders itself.
  void Abandon() { currentFolder_ = nullptr; }

 private:
  SyncFileEntry* currentFolder_ = nullptr;
};

// An entry a walk collected, kept across passes of the core thread: the
// reference, and its relative path to find it again when the reference no
// longer resolves (the entry changed since).
struct TreeEntryRef {
  FileEntryWeakPtr entry;
  std::string path;
};

// The base of every job a tree walk makes: its destruction is counted back
// by the walk that made it (set right after construction).
class ScheduledTreeScanJobRefCnt {
 public:
  class Callback {
   public:
    virtual void OnJobReleased() = 0;

   protected:
    ~Callback() = default;
  };

  ScheduledTreeScanJobRefCnt() = default;
  ScheduledTreeScanJobRefCnt(const ScheduledTreeScanJobRefCnt&) = delete;
  ScheduledTreeScanJobRefCnt& operator=(const ScheduledTreeScanJobRefCnt&) = delete;
  // Runs after the job's own destructor and before its entry-job base's.
  ~ScheduledTreeScanJobRefCnt() {
    if (callback != nullptr) callback->OnJobReleased();
  }

  Callback* callback = nullptr;
};

// A scheduled walk of a folder's tree on the core thread that makes a job of
// kind T for each entry T selects (the save kind: one job per batch of
// entries), queues it with the controller and sleeps while T says no more may
// be outstanding; each job's destruction is counted back and wakes the walk.
// The walk yields every 8192 entries. Between passes it holds the entry it
// stands on and its folders only weakly: a removed entry is skipped unread,
// and a walk whose folders went away ends (the save walk leaving what is left
// of them marked for the next save).
//
// A kind supplies: a constructor (controller, entry), or for the batched kind
// (controller, collected entries, whether the batch ends a walk that visited
// every marked folder); static ShouldScanEntry(entry),
// CanQueueMore(outstanding, controller) and GetQueueJobParams(controller);
// and kBatched. The batched kind also hears of each walk's start, with the
// count of jobs of earlier walks still out (OnWalkStarted), and says whether
// a whole walk that collected nothing still ends in a batch (WantsWalkEnd).
//
// Threads: core thread, under the core lock. Owned by its controller; it
// must outlive every job it made.
template <class T>
class ScheduledTreeScanJob : public ScheduledBaseCoTask<CoTask::BaseTask<std::suspend_always>>,
                             public ScheduledTreeScanJobRefCnt::Callback {
 public:
  using Task = CoTask::BaseTask<std::suspend_always>;
  using IntervalFn = std::function<int32_t()>;
  static constexpr uint64_t kSliceMask = 8191;

  // An empty interval: the walk runs only when asked, at once.
  ScheduledTreeScanJob(SyncFilesController& controller, IntervalFn interval, const char* name);
  ~ScheduledTreeScanJob() override;

  void OnJobReleased() override;

  const std::string& GetName() const { return name_; }
  // The interval the task is armed with now; -1 without one.
  int32_t GetInterval() const { return interval_ ? interval_() : -1; }
  uint64_t GetOutstandingJobs() const { return outstandingJobs_; }

 private:
  Task Scan(CoUtil::Scheduler& scheduler);
  // Queues job, counted; true when the walk must now sleep.
  bool Queue(std::unique_ptr<T> job);
  // The batched kind: one job with what was collected; true when the walk
  // must wait for it.
  bool QueueBatch(bool endsWalk);

  IntervalFn interval_;
  std::string name_;
  // The batched kind's collection: weak references and relative paths.
  std::vector<TreeEntryRef> pendingEntries_;
  uint64_t outstandingJobs_ = 0;
  SyncFilesController& controller_;
};
