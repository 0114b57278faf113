#include "fs/DiskIOWorker.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/SettingsRecords.h"
#include "logging/Log.h"
#include "util/FormatArgs.h"
#include "util/ThreadHelpers.h"
#include "util/posix/PosixThread.h"

namespace {

// The longest wait for work: a job queued without the wake flag is taken at
// the next time-out at the latest.
constexpr std::chrono::seconds kIdleWait{5};

}  // namespace

DiskIOWorker::DiskIOWorker(Completer* service, std::string path, int64_t driveId, uint64_t index,
                           int32_t driveType, uint64_t parkedCapacity, bool dedicatedPool)
    : Worker(service, "diskio", dedicatedPool),
      driveId_(driveId),
      index_(index),
      driveType_(driveType),
      path_(std::move(path)),
      parkedCapacity_(std::max<uint64_t>(parkedCapacity, 1)) {}

DiskIOWorker::~DiskIOWorker() {
  // The thread runs this class's body: it must end before the members go.
  Stop();
}

pthread_t DiskIOWorker::Start() {
  threadHandle_ = Worker::Start();
  return threadHandle_;
}

std::string DiskIOWorker::ThreadName() const {
  std::string drive = "serv";
  if (driveId_ != kServiceDriveId) {
    drive.clear();
    FormatString(drive, "%04x", static_cast<unsigned>(driveId_ & 0xFFFF));
  }
  // A thread name holds 15 characters: the index keeps two digits, which
  // the disk service's cap of 256 threads a pool fits.
  std::string name;
  FormatString(name, "dw %04x:%s:%02x", static_cast<unsigned>(ShortId()), drive.c_str(),
               static_cast<unsigned>(index_ & 0xFF));
  return name;
}

void DiskIOWorker::Tick() {
  CheckStuck();
  stats_.rate.Update();
  // OR, not a sum: two jobs of one kind in one second are still that kind.
  stats_.kinds.published.store(stats_.kinds.running.load() | stats_.kinds.finished.exchange(0));
}

void DiskIOWorker::Run() {
  largeBlockPool_ = &LargeBlockAlloc::AcquirePool(DedicatedPool());
  // Busy from the start: jobs queued before the first pull run without a
  // wait, and their time must count.
  stats_.load.EndIdle();
  SetThreadDiskStats(&stats_);
  SetThreadName(ThreadName().c_str());
  SeedCRandom();
  LogDebug(LogCategory::kFiles,
           "DISK_WORKER[%p]: diskio thread start, drive_id = %Lu, priority = %s", this, driveId_,
           CoreSettings().disk_low_priority.load(std::memory_order_relaxed) ? "low" : "normal");
  batch_.reserve(kDiskBatchSize);
  // Allocated once for what a sensible setting asks; a larger one grows.
  parked_.reserve(std::min<uint64_t>(parkedCapacity_, 1024));

  for (;;) {
    PullJobs(consumed_);
    consumed_ = 0;
    bool worked = false;
    if (IsRunning()) {
      ProcessBatch();
      worked = true;
    } else if (DrainOnStop()) {
      worked = !batch_.empty() || !parked_.empty();
      if (worked) ProcessBatch();
    } else if (!cancelAsked_) {
      // Stopping without drain: nothing more runs, and the parked jobs are
      // asked once to give up their requests.
      for (const std::unique_ptr<Job>& job : parked_) job->CancelAsync();
      cancelAsked_ = true;
    }
    ReapParked(worked);
    if (const uint64_t hits = TakeOverflowHits()) {
      LogMessage(LogCategory::kFiles, "DISK_WORKER[%p]: is slow, jobs hits=%z", this, hits);
    }
    if (!worked && parked_.empty()) break;
    largeBlockPool_->Drain();
  }

  largeBlockPool_->Release();
  largeBlockPool_ = nullptr;
  LogDebug(LogCategory::kFiles, "DISK_WORKER[%p]: diskio thread stop, drive_id = %Lu", this,
           driveId_);
  batch_.clear();
  SetThreadDiskStats(nullptr);
}

void DiskIOWorker::PullJobs(int64_t consumed) {
  std::unique_lock<std::mutex> lock(mutex_);
  pendingWake_ -= consumed;
  // The running flag is tested under the mutex that Stop clears it under,
  // so a stop asked for while a job ran never costs a wait.
  if (pendingWake_ == 0 && !BatchCanRun()) {
    if (parked_.empty()) {
      if (IsRunning()) {
        stats_.load.BeginIdle();
        condition_.wait_for(lock, kIdleWait);
        stats_.load.EndIdle();
      }
    } else if (IsRunning() || DrainOnStop() || cancelAsked_) {
      // Requests in flight and nothing else to do: sleep until one ends
      // (its completion sets the flag, then wakes us under this mutex), work
      // arrives or a stop is asked for. The time counts as busy: the drive
      // is working for this thread.
      const bool running = IsRunning();
      condition_.wait_for(lock, kIdleWait, [this, running] {
        return pendingWake_ != 0 || AnyParkedReady() || IsRunning() != running;
      });
    }
  }
  // While the parked jobs fill their places, asynchronous jobs stay queued
  // in their order and the ordinary jobs behind them are taken.
  const bool parkedFull = ParkedFull();
  const size_t held = batch_.size();
  batch_.resize(kDiskBatchSize);
  const size_t taken = TakeEntriesLocked(
      batch_.data() + held, kDiskBatchSize - held,
      [parkedFull](const Entry& entry) { return !parkedFull || !entry.job->UsesAsyncIO(); });
  batch_.resize(held + taken);
  queuedAfterPull_.store(WaitingCountLocked(), std::memory_order_relaxed);
}

bool DiskIOWorker::AnyParkedReady() const {
  return std::any_of(parked_.begin(), parked_.end(),
                     [](const std::unique_ptr<Job>& job) { return job->IsAsyncReady(); });
}

bool DiskIOWorker::BatchCanRun() const {
  if (!IsRunning() && !DrainOnStop()) return false;
  const bool parkedFull = ParkedFull();
  return std::any_of(batch_.begin(), batch_.end(), [parkedFull](const Entry& entry) {
    return !parkedFull || !entry.job->UsesAsyncIO();
  });
}

void DiskIOWorker::ProcessBatch() {
  // Stable, so that jobs that state no order keep the order they came in.
  std::stable_sort(batch_.begin(), batch_.end(),
                   [](const Entry& a, const Entry& b) { return a.job->ShouldRunBefore(b.job); });
  for (Entry& entry : batch_) {
    if (!IsRunning() && !DrainOnStop()) break;
    const bool async = entry.job->UsesAsyncIO();
    if (async) {
      if (ParkedFull()) continue;
      entry.job->SetAsyncReady(false);
    }
    currentJob_ = entry.job.get();
    stats_.kinds.running.store(static_cast<uint32_t>(entry.job->GetWorkKind()));
    const bool finished = entry.job->Run(Detector());
    stats_.kinds.finished.fetch_or(stats_.kinds.running.exchange(0));
    consumed_ += entry.wake;

    if (finished && async) {
      // Counted as queued until it is reaped.
      parked_.push_back(std::move(entry.job));
      if (ParkedFull()) break;
      continue;
    }
    if (finished) {
      HandToCompleter(entry.job);
    } else {
      // The job has passed itself on.
      static_cast<void>(entry.job.release());
    }
    queuedCount_.fetch_sub(1, std::memory_order_relaxed);
    if (async) {
      if (ParkedFull()) break;
      continue;
    }
    // While jobs are parked, one ordinary job at most between two reapings.
    if (!parked_.empty()) break;
  }
  batch_.erase(std::remove_if(batch_.begin(), batch_.end(),
                              [](const Entry& entry) { return entry.job == nullptr; }),
               batch_.end());
}

void DiskIOWorker::ReapParked(bool worked) {
  size_t kept = 0;
  int64_t left = 0;
  for (size_t i = 0; i < parked_.size(); ++i) {
    std::unique_ptr<Job>& job = parked_[i];
    if (!job->IsAsyncReady()) {
      if (kept != i) parked_[kept] = std::move(job);
      ++kept;
      continue;
    }
    ++left;
    if (!worked) {
      // Its request has ended, so what it holds can be given back.
      job.reset();
    } else if (job->OnAsyncDone()) {
      HandToCompleter(job);
    } else {
      static_cast<void>(job.release());
    }
  }
  parked_.resize(kept);
  queuedCount_.fetch_sub(left, std::memory_order_relaxed);
}
