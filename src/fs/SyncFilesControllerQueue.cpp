// The entry-job queue of the files controller: waiting lists, path locks,
// dispatch to the pools, deferral to the core thread, removals and the
// outdated test.
#include <algorithm>
#include <cctype>
#include <iterator>
#include <string>
#include <utility>

#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "fs/DiskIO.h"
#include "fs/FCJobBuilder.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/FileEntryWeakPtr.h"
#include "fs/ShareContext.h"
#include "fs/SharedScanState.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncTrashFolder.h"
#include "fs/WorkerPool.h"
#include "fs/jobs/ForceFullIndexingJob.h"
#include "fs/jobs/ScheduledTreeScanJob.h"
#include "fs/strategy/FilesControllerStrategy.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "torrent/TorrentController.h"
#include "util/FormatArgs.h"
#include "util/posix/PosixUtil.h"

namespace {

// Highest index into jobQueues_. QueueJob clamps larger priorities to it, so a job of priority 7
// waits in list 5; list 0 holds the idle work.
constexpr FCPriority kTopClass = 5;
// Nested QueueJob calls handled inline; deeper ones are deferred.
constexpr int32_t kMaxInlineDepth = 9;
constexpr uint64_t kQueueRoomBase = 10000;
constexpr uint64_t kQueueRoomMin = 10;

// Keeps the count of QueueJob calls in progress for the call's duration.
class DepthGuard {
 public:
  // fetch_add returns the count before the addition, so an outermost call reads 1 and a call
  // nested in it 2. Calls on other threads raise the same counter.
  explicit DepthGuard(std::atomic<int32_t>& depth)
      : depth_(depth), value_(depth.fetch_add(1) + 1) {}
  ~DepthGuard() { depth_.fetch_sub(1); }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  int32_t Value() const { return value_; }

 private:
  std::atomic<int32_t>& depth_;
  const int32_t value_;
};

bool IsAbsoluteName(std::string_view name) {
  return !name.empty() && (name[0] == '/' || IsCloudPath(name));
}

// The size test comes first because std::equal reads as many bytes from b as a has. std::tolower
// is undefined for negative values, hence the casts.
bool SameName(std::string_view a, std::string_view b, bool foldCase) {
  if (a.size() != b.size()) return false;
  if (!foldCase) return a == b;
  return std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  });
}

}  // namespace

// Takes ownership of the job and either defers it, drops it, starts it at once or puts it in a
// waiting list and dispatches. The waiting lists and path locks are used here without a mutex, so
// a caller without the core lock goes to QueueJobLater.
void SyncFilesController::QueueJob(int32_t activity, std::unique_ptr<BaseEntryJob> job,
                                   const QueueJobParams& params) {
  const DepthGuard depth(queueDepth_);
  // Mode 3 defers in any case. Mode 0 runs inline up to the ninth nested call; the tenth goes to
  // the core thread instead of growing the stack through StartJob and Complete. Other modes ignore
  // the depth.
  const bool direct = CoreLock::IsHeld() && params.dispatchMode != 3 &&
                      (depth.Value() <= kMaxInlineDepth || params.dispatchMode != 0);
  if (!direct) {
    QueueJobLater(std::move(job), params, activity);
    return;
  }
  // Tested after the deferral, so a request deferred before the stop still meets this test when it
  // is drained.
  if (stopped_.load() && !params.runWhenStopped) {
    if (job != nullptr) {
      LogDebug(LogCategory::kFiles,
               "FC[%R]: Won't process entry jobs anymore, I'm about to shutdown", &share_->logTag);
    }
    return;
  }
  if (job == nullptr) {
    Dispatch();
    return;
  }
  if (!job->IsValid()) {
    if (traceJobs.load()) {
      LogDebug(LogCategory::kFiles, "FC[%R]: Removing invalidated job \"%s\" for path \"%s\"",
               &share_->logTag, job->GetName(), job->GetLogPath().c_str());
    }
    return;
  }
  // Such a job skips the lists, the path lock and the running limit. It is registered before
  // StartJob because ReleaseJobSlot recognises it by its address.
  if (params.runNow) {
    runNowJobs_.insert(job.get());
    StartJob(QueuedJob{std::move(job), params, activity});
    return;
  }
  const FCPriority c = std::min(job->GetPriority(), kTopClass);
  // The raw pointer outlives the move of the unique_ptr. OnQueued has to run before Dispatch,
  // which may start this very job and destroy it.
  BaseEntryJob* queued = job.get();
  if (params.atFront) {
    jobQueues_[c].push_front(QueuedJob{std::move(job), params, activity});
  } else {
    jobQueues_[c].push_back(QueuedJob{std::move(job), params, activity});
  }
  queued->OnQueued();
  if (params.dispatchMode != 1) Dispatch();
}

void SyncFilesController::QueueEntryJob(std::unique_ptr<BaseEntryJob> job,
                                        const QueueJobParams& params) {
  QueueJob(15, std::move(job), params);
}

void SyncFilesController::QueueMessage(std::function<void()> function, FCPriority priority,
                                       bool keep) {
  auto message = std::make_unique<AnonMessage>(*this, std::move(function), priority);
  message->SetKept(keep);
  QueueJob(15, std::move(message), QueueJobParams());
}

void SyncFilesController::QueueJob(std::function<void()> diskFunction,
                                   std::function<void()> completion, FCPriority priority,
                                   const QueueJobParams& params, const char* name) {
  QueueJob(15,
           std::make_unique<AnonJob>(*this, std::move(diskFunction), std::move(completion),
                                     priority, name),
           params);
}

// Starts at most one job per call; the next start needs another call, which the pumps from
// StartJob and ReleaseEntryJob bring. Higher lists go first.
void SyncFilesController::Dispatch() {
  // With a pool size of 4 the limit is 40, so 40 held locks stop further starts. Run-now jobs are
  // not counted.
  if (jobTree_.GetLockCount() >= GetRunningJobsLimit() || !jobTree_.IsRootFree()) return;
  std::deque<QueuedJob>* list = nullptr;
  for (FCPriority c = kTopClass; c > 0 && list == nullptr; --c) {
    if (!jobQueues_[c].empty()) list = &jobQueues_[c];
  }
  if (list == nullptr) {
    if (jobQueues_[0].empty()) {
      DrainDeferredFolderScans();
      return;
    }
    // Idle work waits while the torrent engine has the share's torrents go
    // first.
    if (IsSharePrioritized()) return;
    list = &jobQueues_[0];
  }
  BaseEntryJob& head = *list->front().job;
  if (!head.CanStart()) return;
  PathVector key = head.GetLockPath();
  // A blocked head holds its list and every lower one.
  if (!jobTree_.CanLock(key)) return;
  // The job carries the key of its own lock, so that ReleaseJobSlot can unlock the same path
  // later.
  jobTree_.Lock(key);
  head.SetLockedPath(std::move(key));
  // The record leaves the list before StartJob, because the job may queue and dispatch again from
  // inside it and would otherwise still be at the head.
  QueuedJob queued = std::move(list->front());
  list->pop_front();
  StartJob(std::move(queued));
}

// Owns the record by value: a branch that does not pass the job on destroys it on return.
// GetNextStep decides whether the job goes to a pool, completes here or is skipped.
void SyncFilesController::StartJob(QueuedJob queued) {
  BaseEntryJob& job = *queued.job;
  if (!job.Prepare(weak_from_this().lock())) {
    LogDebug(LogCategory::kFiles, "FC[%R]: Entry job \"%s\" for path \"%s\" is outdated, skip",
             &share_->logTag, job.GetName(), job.GetLogPath().c_str());
    return;
  }
  const int32_t step = job.GetNextStep(*this);
  LogStep(job, step);
  switch (step) {
    case BaseEntryJob::PERFORM_DISK:
      HandToDiskPool(queued);
      SchedulePump();
      break;
    case BaseEntryJob::PERFORM:
      HandToWorkerPool(queued);
      SchedulePump();
      break;
    case BaseEntryJob::COMPLETE:
      // False: the job queued itself again or has another owner.
      if (!job.Complete(*this)) static_cast<void>(queued.job.release());
      break;
    case BaseEntryJob::SKIP:
      break;
    default:
      ASSERT_FATAL();
  }
}

// Equal steps in a row are logged once. The step is remembered even if the mask suppresses the
// text, so switching the log on later does not report it.
void SyncFilesController::LogStep(BaseEntryJob& job, int32_t step) const {
  if (!(job.GetPriority() > 2 && job.LogsSetup()) && !traceJobs.load()) return;
  if (step == job.GetLastLoggedStep()) return;
  job.SetLastLoggedStep(step);
  // The text is built only for a log that writes it.
  const DebugOptions* options = DebugOptions::Get();
  if (options == nullptr || (options->GetLogMask() & LogCategory::kFiles) == 0) return;
  std::string sizes;
  // The decrement in the test also reaches list 0 without wrapping an unsigned index. "0 0 1 0 0
  // 12 + 3" means one job in class 3, twelve idle ones and three deferred scans.
  for (FCPriority c = kTopClass + 1; c-- > 0;) {
    sizes += std::to_string(jobQueues_[c].size());
    sizes += ' ';
  }
  sizes += "+ ";
  sizes += std::to_string(CountDeferredFolderScans());
  LogDebug(LogCategory::kFiles,
           "FC[%R]: Setup entry job \"%s\" for path \"%s\", next state is \"%s\", running %z/%z, "
           "queue size %s",
           &share_->logTag, job.GetName(), job.GetLogPath().c_str(), EntryJobStepName(step),
           jobTree_.GetLockCount(), static_cast<uint64_t>(runNowJobs_.size()), sizes.c_str());
}

void SyncFilesController::HandToDiskPool(QueuedJob& queued) {
  std::shared_ptr<DiskIO> diskIO = runContext ? runContext->diskIO.lock() : nullptr;
  const int32_t queueId =
      SyncMessageThread::Exists() ? SyncMessageThread::Instance().GetDiskIOQueueId() : -1;
  if (diskIO == nullptr || queueId < 0) {
    // The agent is going down: the job is dropped with its lock.
    LogDebug(LogCategory::kFiles, "FC[%R]: no disk pool for entry job \"%s\", dropped",
             &share_->logTag, queued.job->GetName());
    return;
  }
  // Set while the job is still owned here: after AddJob another thread may be running it or have
  // destroyed it.
  queued.job->SetCompletionQueueId(queueId);
  queued.job->SetActivity(queued.activity, jobActivityMonitor);
  // -1 selects the controller's own drive; other values, negative ones included, go to the pool as
  // given.
  const int64_t drive = queued.params.diskId == -1 ? driveId : queued.params.diskId;
  // After a refusal this pointer still owns the job: the log reads its name and the return
  // destroys it.
  std::unique_ptr<Worker::Job> handed(queued.job.release());
  if (!diskIO->AddJob(drive, handed, true)) {
    LogDebug(LogCategory::kFiles, "FC[%R]: drive %lld has no disk pool, entry job \"%s\" dropped",
             &share_->logTag, static_cast<long long>(drive), handed->GetName());
  }
}

void SyncFilesController::HandToWorkerPool(QueuedJob& queued) {
  std::shared_ptr<WorkerPool> workers = runContext ? runContext->workers.lock() : nullptr;
  if (workers == nullptr) {
    LogDebug(LogCategory::kFiles, "FC[%R]: no worker pool for entry job \"%s\", dropped",
             &share_->logTag, queued.job->GetName());
    return;
  }
  queued.job->SetCompletionQueueId(workers->GetDefaultCompletionQueue());
  queued.job->SetActivity(queued.activity, jobActivityMonitor);
  workers->AddJob(std::move(queued.job));
}

// Needs no core lock, since the request list has its own mutex. Three requests in a row post one
// function, because the second and third find drainScheduled_ already set.
void SyncFilesController::QueueJobLater(std::unique_ptr<BaseEntryJob> job,
                                        const QueueJobParams& params, int32_t activity) {
  bool wasScheduled = false;
  {
    std::lock_guard<std::mutex> lock(deferredJobsMutex_);
    deferredJobs_.push_back(DeferredJob{std::move(job), params, activity});
    wasScheduled = std::exchange(drainScheduled_, true);
  }
  if (wasScheduled) return;
  PostFunctionToMessageThread([self = weak_from_this()] {
    if (std::shared_ptr<SyncFilesController> controller = self.lock()) {
      controller->DrainDeferredJobs();
    }
  });
}

void SyncFilesController::DrainDeferredJobs() {
  {
    std::lock_guard<std::mutex> lock(deferredJobsMutex_);
    // Cleared before the requests run, so one that arrives during the loop posts a new drain. The
    // swap lets the loop run without the mutex, which QueueJob may lock again through
    // QueueJobLater.
    drainScheduled_ = false;
    std::swap(deferredJobs_, drainBuffer_);
  }
  // Only this drain touches the buffer between the swaps: drains run one at a
  // time on the core thread.
  for (DeferredJob& request : drainBuffer_) {
    // Deferred once is enough: the drain queues and dispatches.
    QueueJobParams params = request.params;
    // A request left at mode 3 would be deferred again by the drain and not get into a list.
    params.dispatchMode = 0;
    QueueJob(request.activity, std::move(request.job), params);
  }
  drainBuffer_.clear();
}

// Asks for a later Dispatch instead of calling it here, which keeps starts from nesting. A drain
// already posted stands in for the pump.
void SyncFilesController::SchedulePump() {
  if (!CoreLock::IsHeld()) ASSERT_FATAL();
  {
    std::lock_guard<std::mutex> lock(deferredJobsMutex_);
    if (drainScheduled_) return;
  }
  QueueJobLater(nullptr, QueueJobParams());
}

// Takes the core lock itself, as SchedulePump insists on it. The slot is freed first, so that the
// dispatch which follows finds the path and the running count released.
void SyncFilesController::ReleaseEntryJob(BaseEntryJob& job) {
  ScopedCoreLock lock;
  ReleaseJobSlot(job);
  SchedulePump();
  ResumeIdleWork();
}

void SyncFilesController::ResumeIdleWork() {
  // With a limit of 40 the sleeping task is woken at 39 waiting idle jobs, but not at 40.
  if (GetCounter(0) < GetRunningJobsLimit() && forceFullIndexingTask != nullptr &&
      forceFullIndexingTask->IsSleeping()) {
    forceFullIndexingTask->WakeUp();
  }
  if (jobQueues_[0].empty()) return;
  for (FCPriority c = 1; c <= kTopClass; ++c) {
    if (!jobQueues_[c].empty()) return;
  }
  // Idle work alone waits: once the torrents let it go, only this brings it
  // a dispatch.
  if (IsSharePrioritized()) return;
  {
    std::lock_guard<std::mutex> lock(deferredJobsMutex_);
    if (drainScheduled_) return;
  }
  QueueJobLater(nullptr, QueueJobParams());
}

// A started job has either an entry in runNowJobs_ or a path lock. Having neither means it was not
// started or was already released, which is fatal.
void SyncFilesController::ReleaseJobSlot(BaseEntryJob& job) {
  if (runNowJobs_.erase(&job) != 0) return;
  std::unique_ptr<PathVector> key = job.TakeLockedPath();
  if (key == nullptr) ASSERT_FATAL();
  jobTree_.Unlock(*key);
}

// delta may be negative, so a job has to be counted down with the class it was counted up with.
// Classes above 2 also go into one sum.
void SyncFilesController::CountLiveJob(uint8_t queueClass, int32_t delta) {
  liveJobsByPriority_.at(queueClass).fetch_add(delta);
  if (queueClass > 2) liveHighPriorityWork_.fetch_add(delta);
}

bool SyncFilesController::IsIdle() const {
  if (jobTree_.GetLockCount() != 0 || !runNowJobs_.empty() || liveMasterCleanups.load() != 0) {
    return false;
  }
  for (const std::deque<QueuedJob>& list : jobQueues_) {
    if (!list.empty()) return false;
  }
  {
    std::lock_guard<std::mutex> lock(deferredJobsMutex_);
    if (!deferredJobs_.empty()) return false;
  }
  return strategy == nullptr || strategy->IsIdle();
}

std::string SyncFilesController::GetJobsStatusText() const {
  std::string text;
  FormatString(text, "jobs_count: %z/%z, strategy_idle: %d, refs: %d", jobTree_.GetLockCount(),
               static_cast<uint64_t>(runNowJobs_.size()),
               strategy == nullptr || strategy->IsIdle() ? 1 : 0,
               static_cast<int>(weak_from_this().use_count()));
  return text;
}

// Visits class 5 down to 0, front to back. visit must not queue or remove jobs, as that would
// invalidate the iteration. Deferred requests are not shown.
void SyncFilesController::ForEachWaitingJob(
    const std::function<void(const BaseEntryJob&, const QueueJobParams&)>& visit) const {
  for (FCPriority c = kTopClass + 1; c-- > 0;) {
    for (const QueuedJob& queued : jobQueues_[c]) visit(*queued.job, queued.params);
  }
}

bool SyncFilesController::IsSharePrioritized() const {
  const ByteVector& id = share_->key != nullptr ? share_->key->GetShareId() : shareId;
  return TorrentController::IsSharePrioritized(id);
}

// For class 2 it looks at lists 3 to 5. For class 0 prioritised torrents count as work above it,
// matching the hold in Dispatch.
bool SyncFilesController::HasQueuedJobsAbove(FCPriority c) const {
  if (c >= kTopClass) return false;
  for (FCPriority above = c + 1; above <= kTopClass; ++above) {
    if (!jobQueues_[above].empty()) return true;
  }
  return c == 0 && IsSharePrioritized();
}

uint64_t SyncFilesController::GetCounter(FCPriority c) const {
  return c <= kTopClass ? jobQueues_[c].size() : 0;
}

// A negative setting is raised to 0 before the cast, which would otherwise make it huge. At 0
// Dispatch starts nothing, because zero locks already reach the limit.
uint64_t SyncFilesController::GetRunningJobsLimit() const {
  const int32_t poolSize = Settings().GetInt(TransferSettings::kDiskWorkerPoolSize);
  return 10 * static_cast<uint64_t>(std::max(poolSize, 0));
}

// Nothing waiting gives 10000, 9989 waiting give 11, and from 9990 on the answer stays 10. Testing
// the sum first keeps the unsigned subtraction from wrapping.
uint64_t SyncFilesController::GetQueueRoom(FCPriority c) const {
  const uint64_t waiting = GetCounter(c);
  return waiting + kQueueRoomMin >= kQueueRoomBase ? kQueueRoomMin : kQueueRoomBase - waiting;
}

// Hands the waiting and deferred jobs to the caller, who decides when they are destroyed. With
// keepMarked the kept jobs stay in their order; null requests go in either case.
std::vector<SyncFilesController::QueuedJob> SyncFilesController::TakeQueuedJobs(bool keepMarked) {
  const auto drop = [keepMarked](auto& records, auto& dropped) {
    auto kept = std::stable_partition(records.begin(), records.end(), [keepMarked](auto& record) {
      return keepMarked && record.job != nullptr && record.job->IsKept();
    });
    std::move(kept, records.end(), std::back_inserter(dropped));
    records.erase(kept, records.end());
  };
  std::vector<QueuedJob> dropped;
  for (std::deque<QueuedJob>& list : jobQueues_) drop(list, dropped);
  {
    std::lock_guard<std::mutex> lock(deferredJobsMutex_);
    drop(deferredJobs_, dropped);
  }
  return dropped;
}

void SyncFilesController::RemoveQueuedJobs(bool keepMarked) {
  LogMessage(LogCategory::kFiles, "FC[%R]: removing all queued jobs", &share_->logTag);
  std::vector<QueuedJob> dropped = TakeQueuedJobs(keepMarked);
  // Before the jobs go: the end of a remote entry's job would otherwise
  // queue the next batch or parked entries in place of the removed ones.
  ResetRemotePipeline();
  // Destroyed outside the mutex: a job's destructor may queue a request.
  dropped.clear();
}

void SyncFilesController::AbortRunningScans(const char* reason) {
  for (const std::weak_ptr<SharedScanState>& scan : liveScans) {
    if (std::shared_ptr<SharedScanState> state = scan.lock()) {
      state->record.SetStatus(ScanHistoryRecord::kAborted);
      state->record.abortReason = reason;
    }
  }
}

void SyncFilesController::AbortForPermissionsChange() {
  // Marked first: the later calls may release the last owner of a scan state, and liveScans could
  // then no longer reach it.
  AbortRunningScans("Aborted by Job permissions change");
  DropDeferredFolderScans(true);
  RemoveQueuedJobs(true);
}

void SyncFilesController::DrainDeferredFolderScans() {
  // Each drain may drop its record: the scans are taken first.
  std::vector<const SharedScanState*> states;
  for (const DeferredFolderScan& scan : deferredFolderScans_) {
    states.push_back(scan.context.scanState.get());
  }
  for (const SharedScanState* state : states) DrainDeferredFolderScan(state);
}

void SyncFilesController::Shutdown() {
  // Spares a repeated call the storage check. The exchange below lets just one caller go on if two
  // got past this test.
  if (stopped_.load()) return;
  // A leader's probe must not outlive the controller; queued before the
  // stop, which would refuse it.
  FinishSameStorageCheck(true);
  if (stopped_.exchange(true)) return;
  if (trashFolder != nullptr) trashFolder->SetStopping();
  if (strategy != nullptr) strategy->OnShutdown();
  // Whoever listened may be gone before the running jobs end.
  SetListener(nullptr);
  // A registration would keep the controller alive in its scanner.
  StopFolderNotifyIfStarted();
  AbortRunningScans("Aborted by Agent shutdown");
  DropDeferredFolderScans(false);
  LogMessage(LogCategory::kFiles, "FC[%R]: removing all queued jobs", &share_->logTag);
  // Stopped, the jobs' ends restore and queue nothing: the order of the
  // last two steps does not matter here.
  TakeQueuedJobs(false).clear();
  ResetRemotePipeline();
}

// Tells whether a job's entry and path no longer belong together. A null reference means the job
// was made for a path without an entry, so it is outdated once one appears; a set reference that
// yields null means the entry is gone.
bool SyncFilesController::IsEntryJobOutdated(const FileEntryWeakPtr& entryRef,
                                             const PathVector& path, bool pathJob) const {
  if (path.IsEmpty()) return false;
  if (entryRef.IsNull()) return FindEntryByPathVector(path) != nullptr;
  const SyncFileEntry* entry = entryRef.Get();
  if (entry == nullptr) return true;
  if (!pathJob || entry->HasAbsoluteDiskPath()) return false;
  const bool foldCase = share_->bridge != nullptr && !share_->bridge->IsCaseSensitive();
  size_t remaining = path.Size();
  // Compares names from the entry upwards with the path from its end. For docs/a.txt, a.txt is
  // matched first, then docs, and an ancestor with an absolute name ends the walk. After a rename
  // to b.txt the first comparison already differs.
  for (; entry != nullptr; entry = entry->GetParent()) {
    const std::string_view name = entry->GetDiskNameView();
    // Has to precede the test for remaining == 0, or a root with an absolute name would count as
    // one level too deep.
    if (IsAbsoluteName(name)) return false;
    // The entry lies deeper than the path reaches: not at the path.
    if (remaining == 0) return true;
    if (!SameName(name, path[--remaining], foldCase)) return true;
  }
  // An entry nearer the root than the path is long is not at it either.
  return remaining != 0;
}
