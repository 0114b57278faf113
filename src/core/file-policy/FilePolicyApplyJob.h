#pragma once

#include <cstdint>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "fs/FileEntryWeakPtr.h"
#include "fs/jobs/BaseEntryCoJob.h"

class FilePolicyCacheController;
class WorkerPool;

// Brings every entry of one folder in line with its file policy: the tree is
// walked on the core thread into batches of up to 8191 entries, one batch
// per worker thread, which the worker pool classifies against a private copy
// of the cache controller; the kinds are applied back on the core thread.
// The core thread never waits for a worker while the job runs: batches are
// polled once per pass. Entries are held weakly from the walk to the
// application, so one removed in between is skipped.
//
// Core thread only (its first step answers COMPLETE); the worker tasks touch
// only their own batch and the copy.
class FilePolicyApplyJob : public BaseEntryCoJob {
 public:
  static constexpr size_t kBatchSize = 8191;
  // Back-pressure: past this many urgent jobs, applying waits a pass.
  static constexpr uint64_t kMaxQueuedUrgentJobs = 10000;

  FilePolicyApplyJob(SyncFilesController& controller, FilePolicyCacheController& cache,
                     WorkerPool& pool);
  // Waits for the batches still being classified; tells the cache
  // controller unless the job was cancelled.
  ~FilePolicyApplyJob() override;

  const char* GetName() const override { return "FilePolicyApplyJob"; }
  FCPriority GetPriority() const override { return 3; }
  int32_t GetFirstStep(SyncFilesController& controller) override;
  Task CoPerform(SyncFilesController& controller, CoUtil::Scheduler& scheduler) override;
  Task CoComplete(SyncFilesController& controller, CoUtil::Scheduler& scheduler) override;

  // No new batch starts and no further result is applied; batches in flight
  // are waited for, then the counts are logged and the finish runs.
  void Cancel() { cancelled_ = true; }
  bool IsCancelled() const { return cancelled_; }
  // Entries waiting in batches, being classified or to be applied.
  size_t CountHeldItems() const {
    size_t count = 0;
    for (const Batch& batch : batches_) count += batch.items.size();
    return count;
  }

 private:
  struct Item {
    FileEntryWeakPtr entry;
    std::string path;
    bool mayHydrate = false;
    int32_t kind = -1;
  };
  struct Batch {
    std::vector<Item> items;
    std::future<void> result;
    bool IsIdle() const { return !result.valid(); }
    bool IsReady() const;
    // Waits, re-raises what the task raised, empties the batch.
    void Reset();
  };

  static bool HasQueueRoom(const SyncFilesController& controller);

  std::vector<Batch> batches_;
  FilePolicyCacheController* cache_;
  WorkerPool& pool_;
  bool cancelled_ = false;
};
