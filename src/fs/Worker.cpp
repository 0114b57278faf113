/*
 * Runs queued jobs in batches on one thread and passes each finished one to a completer, which
 * runs its completion step later. AddJob pushes a job under the mutex and signals; Run takes a
 * batch under the same mutex but executes it outside, so jobs can be added meanwhile. Around this,
 * a job reports being queued, started and finished to its activity monitor, and the worker's
 * detector watches it while it executes. Ordered jobs wait for their number at completion, and
 * coroutine jobs go round through the queue until their task is done.
 */
#include "fs/Worker.h"

#include <string>
#include <typeinfo>
#include <vector>

#include "core/SyncManager.h"
#include "fs/jobs-monitor/JobActivityInfo.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "fs/jobs-monitor/StuckJobDetector.h"
#include "logging/Log.h"
#include "util/FormatArgs.h"
#include "util/ThreadHelpers.h"
#include "util/TypeName.h"
#include "util/posix/ThreadAffinity.h"
#include "util/string/StringUtil.h"

// ---- Worker::Job

Worker::Job::~Job() {
  // A job still watched by its thread's detector would leave the detector
  // pointing at freed memory.
  if (detector_ != nullptr) ASSERT_FATAL();
}

const char* Worker::Job::GetName() const {
  // The monitor asks from the core thread while the job may run elsewhere:
  // the name is made once, whoever asks first.
  std::call_once(nameOnce_, [this] {
    // typeid of *this gives the dynamic type, so the name is that of the derived job class.
    name_ = DemangledTypeName(typeid(*this));
    StringReplaceFirst(name_, "class ", "", 0);
  });
  return name_.c_str();
}

std::string Worker::Job::GetActivityInfo() const {
  return JobActivityInfo::Get(activity_).description;
}

// The first real activity wins. kDetectStuck is only a placeholder that a later activity may
// replace; kNone is ignored, and a change between two real activities is logged and dropped.
void Worker::Job::SetActivity(int32_t activity, const std::weak_ptr<JobActivityMonitor>& monitor) {
  if (activity == JobActivityInfo::kNone) return;
  if (activity_ == JobActivityInfo::kNone || activity_ == JobActivityInfo::kDetectStuck) {
    activity_ = activity;
    // A monitor that is still alive stays, even if the caller passes another one.
    if (monitor_.expired()) monitor_ = monitor;
    return;
  }
  if (activity == JobActivityInfo::kDetectStuck || activity == activity_) return;
  LogAlways("Attempt to change activity from %s(%d) to %s(%d)",
            JobActivityInfo::Get(activity_).name, activity_, JobActivityInfo::Get(activity).name,
            activity);
}

std::shared_ptr<JobActivityMonitor> Worker::Job::GetActivityMonitor() const {
  if (activity_ == JobActivityInfo::kNone) return nullptr;
  return monitor_.lock();
}

void Worker::Job::SetBusy(bool busy) {
  // The exchange lets only a real change of state mark the detector dirty.
  if (busy_.exchange(busy) != busy && detector_ != nullptr) detector_->MarkDirty();
}

void Worker::Job::NotifyQueued() {
  const std::shared_ptr<JobActivityMonitor> monitor = GetActivityMonitor();
  if (!monitor) return;
  // Queued again while still counted as running: its activity never ended.
  if (detector_ != nullptr) ASSERT_FAILED();
  monitor->OnJobQueued(*this);
}

bool Worker::Job::Run(StuckJobDetector* detector) {
  if (const std::shared_ptr<JobActivityMonitor> monitor = GetActivityMonitor()) {
    detector_ = detector;
    if (detector != nullptr) detector->Start(this);
    monitor->OnJobStarted(*this);
  }
  const bool finished = Execute();
  // After false the job belongs to someone else and may already be running or destroyed, so no
  // member may be touched from here on.
  if (finished) CloseDetector();
  return finished;
}

// CompleteReady calls this just before Complete, so the activity also covers the time a job waits
// in its completion queue. The detector was normally closed by Run already, and closing it again
// does nothing.
void Worker::Job::EndActivity() {
  CloseDetector();
  if (const std::shared_ptr<JobActivityMonitor> monitor = GetActivityMonitor()) {
    monitor->OnJobFinished(*this);
  }
}

void Worker::Job::CloseDetector() {
  if (detector_ == nullptr) return;
  detector_->Stop();
  detector_ = nullptr;
}

// ---- Job kinds

bool Worker::InstantCompleteJob::Execute() {
  // The inner job stays owned by this one, so it must not pass itself on by returning false. Its
  // completion step then runs right here on the worker's thread.
  if (!inner_->Execute()) ASSERT_FATAL();
  inner_->Complete();
  return true;
}

// Returning true also uses up the turn, so the caller must go on to complete the job. With
// nextToComplete at 3, job 4 is refused until job 3 has been asked and has moved the counter to 4.
bool Worker::OrderedJob::ShouldComplete() {
  if (state_->nextToComplete != number_) return false;
  ++state_->nextToComplete;
  return true;
}

bool Worker::OrderedJob::IsOrderedBefore(const std::unique_ptr<Job>& other) const {
  // The type test is what makes the cast below valid; jobs of another order type are never sorted
  // after this one.
  if (other->GetOrderType() != typeid(OrderedJob)) return false;
  return number_ < static_cast<const OrderedJob&>(*other).number_;
}

bool Worker::CoJob::Execute() {
  if (!context_->task) {
    context_->task.emplace(CoPerform(context_));
  } else {
    context_->task->ResumeInnermost();
  }
  // An empty task is how Complete recognises that the coroutine has ended; one still present means
  // another round.
  if (context_->task->IsDone()) context_->task.reset();
  return true;
}

bool Worker::CoJob::Complete() {
  if (context_->task) {
    // Ownership moves to the new pointer, and the false result makes the caller release its own.
    // The job may run again on a worker at once, so nothing here may use it after this call.
    Requeue(std::unique_ptr<Job>(this));
    return false;
  }
  OnFinished();
  return true;
}

// ---- Worker

Worker::Worker(Completer* completer, const char* name, bool dedicatedPool)
    : name_(name),
      completer_(completer),
      dedicatedPool_(dedicatedPool),
      detector_(std::make_unique<StuckJobDetector>()) {
  LogDebug(LogCategory::kFiles, "WORKER[%p, %s]: created", this, name_);
}

Worker::~Worker() {
  Stop();
  // Stop returns early when the thread is not running, so jobs queued to a worker that was never
  // started are destroyed here.
  DestroyQueued();
  LogDebug(LogCategory::kFiles, "WORKER[%p, %s]: deleted", this, name_);
}

uint16_t Worker::ShortId() const {
  // The low 16 bits of the address: one ending in 5a3a40 gives 3a40 and the thread name "mw 3a40".
  // Two workers can share a value.
  return static_cast<uint16_t>(reinterpret_cast<uintptr_t>(this) & 0xFFFF);
}

pthread_t Worker::Start() {
  pthread_t id = 0;
  if (!thread_.StartRaw(&Worker::ThreadEntry, this, &id,
                        GetThreadAffinityMask(kWorkerThreadKind))) {
    return 0;
  }
  return id;
}

void* Worker::ThreadEntry(void* worker) {
  static_cast<Worker*>(worker)->Run();
  return nullptr;
}

void Worker::AddJob(std::unique_ptr<Job>& job, bool wake) {
  if (job->GetCompletionQueueId() == -1) ASSERT_FATAL();
  if (!job->GetActivityMonitor()) {
    if (SyncManager* manager = SyncManager::Instance()) manager->AttachJobMonitor(*job);
  }
  // Must come before the push: once the mutex is released, the worker may run the job and even
  // destroy it. The count is raised early for the same reason, so that the decrement in Run cannot
  // precede it.
  job->NotifyQueued();
  queuedCount_.fetch_add(1, std::memory_order_relaxed);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The entry remembers whether it raised pendingWake_, so that Run subtracts exactly that
    // share. A job added without a wake waits in the queue until something else starts a pass.
    if (queue_.Push(Entry{std::move(job), wake ? 1u : 0u})) {
      overflowHits_.fetch_add(1, std::memory_order_relaxed);
    }
    if (wake) ++pendingWake_;
  }
  if (wake) condition_.notify_one();
}

size_t Worker::GetWaitingCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return queue_.Size();
}

void Worker::Run() {
  std::string threadName;
  FormatString(threadName, "mw %04x", ShortId());
  SetThreadName(threadName.c_str());
  SeedCRandom();
  LogDebug(LogCategory::kFiles, "WORKER[%p, %s]: thread start", this, name_);
  largeBlockPool_ = &LargeBlockAlloc::AcquirePool(dedicatedPool_);

  Entry batch[kBatchSize];
  size_t taken = 0;
  int64_t consumed = 0;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      // Wakes of the previous batch are settled only now, under the mutex. If three waking jobs
      // ran and a fourth arrived meanwhile, 4 - 3 leaves 1 and the thread takes it without
      // waiting.
      pendingWake_ -= consumed;
      // One wait: a wake for a job another pass already took costs one
      // empty pass, never a lost job.
      if (pendingWake_ == 0 && thread_.IsRunning()) condition_.wait(lock);
      taken = queue_.TakeIf(batch, kBatchSize, [](const Entry&) { return true; });
    }
    consumed = 0;
    // After a stop the loop ends at once, unless drainOnStop_ is set; then it keeps running
    // batches until a pass takes nothing.
    if (!thread_.IsRunning() && (taken == 0 || !drainOnStop_.load())) break;
    for (size_t i = 0; i < taken; ++i) {
      Entry& entry = batch[i];
      if (entry.job->Run(detector_.get())) {
        HandToCompleter(entry.job);
      } else {
        // The job has passed itself on.
        static_cast<void>(entry.job.release());
      }
      consumed += entry.wake;
      // Lowered after the job ran, so queuedCount_ includes jobs being executed, unlike
      // GetWaitingCount, which sees only the queue.
      queuedCount_.fetch_sub(1, std::memory_order_relaxed);
    }
    taken = 0;
    if (const uint64_t hits = TakeOverflowHits()) {
      LogMessage(LogCategory::kFiles, "WORKER[%p, %s]: is slow, jobs hits=%t", this, name_, hits);
    }
    largeBlockPool_->Drain();
  }

  largeBlockPool_->Release();
  largeBlockPool_ = nullptr;
  LogDebug(LogCategory::kFiles, "WORKER[%p, %s]: thread stop", this, name_);
  // Only a batch taken but not run because of a stop is left here; its jobs are destroyed without
  // executing.
  for (size_t i = taken; i > 0; --i) batch[i - 1].job.reset();
}

void Worker::HandToCompleter(std::unique_ptr<Job>& job) {
  completer_->Complete(job);
  // Refused: its queue is closed, so it goes without its completion step.
  job.reset();
}

void Worker::Stop() {
  if (!thread_.IsRunning()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared under the mutex because Run tests it there before waiting; otherwise the notify
    // could fall between test and wait, and Join would hang.
    thread_.ClearRunning();
  }
  condition_.notify_all();
  thread_.Join();
  // With the thread gone, whatever it left in the queue is destroyed without being run.
  DestroyQueued();
}

void Worker::Wake() {
  // Under the mutex: a thread that tested its wake conditions under it and
  // is about to wait cannot miss this signal.
  std::lock_guard<std::mutex> lock(mutex_);
  condition_.notify_all();
}

void Worker::CheckStuck() {
  detector_->Check();
}

void Worker::DestroyQueued() {
  // Declared outside the locked block so that the jobs outlive the lock.
  std::vector<Entry> left;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.DrainAll([&left](Entry&& entry) { left.push_back(std::move(entry)); });
  }
  // Destroyed outside the lock: a destructor may queue work elsewhere.
}
