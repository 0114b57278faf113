/*
 * Carries a CleanupMasterTransferJobImpl through the entry co-job's steps: GetFirstStep prepares
 * it, CoPerform runs its walk, CoComplete lets it report, and the destructor passes the last
 * reference held here to the core thread.
 */
#include "fs/jobs/CleanupMasterTransferJob.h"

#include <utility>

#include "core/SyncMessageThread.h"
#include "fs/SyncFilesController.h"

CleanupMasterTransferJob::CleanupMasterTransferJob(
    SyncFilesController& controller, CleanupMasterTransferJobImpl::ReferencePeers peers,
    CleanupMasterTransferJobImpl::CompletionFunction onComplete, uint64_t jobRunId)
    : BaseEntryCoJob(controller),
      impl_(std::make_shared<CleanupMasterTransferJobImpl>(controller, std::move(peers),
                                                           std::move(onComplete), jobRunId)) {}

CleanupMasterTransferJob::~CleanupMasterTransferJob() {
  // The implementation ends on the core thread, where its last reports go.
  if (!IsOnMessageThread()) PostFunctionToMessageThread([impl = impl_] {});
}

int32_t CleanupMasterTransferJob::GetFirstStep(SyncFilesController& /*controller*/) {
  // Must come before the disk step: it sets useArchive_, driveThreads_ and maxInFlight_, which the
  // walk reads without a lock.
  impl_->Prepare();
  return PERFORM_DISK;
}

QM_COROUTINE CleanupMasterTransferJob::Task CleanupMasterTransferJob::CoPerform(
    SyncFilesController& /*controller*/, CoUtil::Scheduler& scheduler) {
  co_await impl_->CoPerform(scheduler);
}

QM_COROUTINE CleanupMasterTransferJob::Task CleanupMasterTransferJob::CoComplete(
    SyncFilesController& /*controller*/, CoUtil::Scheduler& /*scheduler*/) {
  // Runs without suspending; co_return is there to make this a coroutine.
  impl_->Complete();
  co_return;
}
