#pragma once

#include <cstdint>
#include <memory>

#include "fs/jobs/BaseEntryCoJob.h"
#include "fs/jobs/CleanupMasterTransferJobImpl.h"

// A master transfer job's clean-up of its source folder once every
// reference peer holds what it delivered: the entry co-job that carries a
// CleanupMasterTransferJobImpl, whose state and walk it shares with the file
// operations the walk queues. Its first step on the core thread fixes the
// mode and the limit of outstanding operations; the walk runs on the disk
// pool of the folder's drive; the completion runs on the core thread.
//
// Threads: as every entry job. Its destructor hands the implementation to
// the core thread, so that the last reports go out there.
class CleanupMasterTransferJob : public BaseEntryCoJob {
 public:
  CleanupMasterTransferJob(SyncFilesController& controller,
                           CleanupMasterTransferJobImpl::ReferencePeers peers,
                           CleanupMasterTransferJobImpl::CompletionFunction onComplete,
                           uint64_t jobRunId);
  ~CleanupMasterTransferJob() override;

  const char* GetName() const override { return "CleanupMasterTransferJob"; }
  int32_t GetFirstStep(SyncFilesController& controller) override;
  Task CoPerform(SyncFilesController& controller, CoUtil::Scheduler& scheduler) override;
  Task CoComplete(SyncFilesController& controller, CoUtil::Scheduler& scheduler) override;

  const std::shared_ptr<CleanupMasterTransferJobImpl>& GetImpl() const { return impl_; }

 private:
  std::shared_ptr<CleanupMasterTransferJobImpl> impl_;
};
