#include "core/SyncMessageThread.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <future>
#include <iterator>
#include <memory>
#include <thread>
#include <utility>

#include "core/BaseTask.h"
#include "core/BinarySemaphore.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/MessageThreadWatchdog.h"
#include "core/RemoveNextMtCycle.h"
#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "fs/DiskIO.h"
#include "fs/WorkerPool.h"
#include "logging/Log.h"
#include "net/NetworkLoadMeter.h"
#include "net/util/DnsResolver.h"
#include "torrent/TorrentSession.h"
#include "util/LargeBlockAlloc.h"
#include "util/ThreadHelpers.h"
#include "util/TimeBase.h"
#include "util/posix/ThreadAffinity.h"

namespace {

// A deferred-deletion list that grew past this many bytes gives its storage
// back after the pass instead of keeping it.
constexpr size_t kMaxKeptRemovalBytes = 2048;
constexpr double kLoadLogThreshold = 0.5;

std::atomic<SyncMessageThread*> instance{nullptr};

int Percent(double fraction) {
  return static_cast<int>(fraction * 100);
}

}  // namespace

SyncMessageThread::SyncMessageThread() = default;

SyncMessageThread& SyncMessageThread::Instance() {
  SyncMessageThread* existing = instance.load();
  if (existing != nullptr) return *existing;
  // Made once, on the main thread before other threads start; should two
  // threads still race here, one instance wins and the other is dropped.
  auto* created = new SyncMessageThread;
  if (instance.compare_exchange_strong(existing, created)) return *created;
  delete created;
  return *existing;
}

bool SyncMessageThread::Exists() {
  return instance.load() != nullptr;
}

bool SyncMessageThread::Start(PosixThread& thread, std::shared_ptr<RunContext> runContext) {
  stopped_.store(false);
  SetStopFlag(false);
  inBlockingCall_.store(false);
  if (!semaphoreOwner_) {
    semaphoreOwner_ = std::make_shared<BinarySemaphore>();
    semaphore_.store(semaphoreOwner_.get());
  }
  runContext_ = std::move(runContext);
  RegisterCompletionQueues();
  // The first pass must not wait: work may have been posted before the start.
  Alert();
  return AlertableThread::Start(thread, GetThreadAffinityMask(kMessageThreadKind));
}

void SyncMessageThread::RegisterCompletionQueues() {
  diskQueueId_ = workerQueueId_ = dnsQueueId_ = -1;
  if (runContext_) {
    std::shared_ptr<BinarySemaphore> semaphore = semaphoreOwner_;
    auto wake = [semaphore] { semaphore->Post(); };
    if (std::shared_ptr<DiskIO> diskIO = runContext_->diskIO.lock()) {
      diskQueueId_ = static_cast<int32_t>(diskIO->RegisterQueue(wake));
    }
    if (std::shared_ptr<WorkerPool> workers = runContext_->workers.lock()) {
      workerQueueId_ = static_cast<int32_t>(workers->RegisterQueue(wake));
      workers->SetDefaultCompletionQueue(workerQueueId_);
    }
    if (runContext_->dnsResolver) {
      dnsQueueId_ = static_cast<int32_t>(runContext_->dnsResolver->RegisterQueue(wake));
      runContext_->dnsResolver->SetDefaultCompletionQueue(dnsQueueId_);
      runContext_->dnsResolver->SetBlockingCallProbe([this] { return IsInBlockingCall(); });
    }
  }
  LogMessage(LogCategory::kNetwork, "diskioQueueId=%d _workerQueueID=%d _dnsQueueID=%d",
             diskQueueId_, workerQueueId_, dnsQueueId_);
}

void SyncMessageThread::ForEachCompletionQueue(void (*operation)(WorkCompleter& completer,
                                                                 uint32_t id)) {
  if (!runContext_) return;
  // The pools are held for the duration of the operation.
  const std::shared_ptr<WorkCompleter> completers[] = {
      runContext_->diskIO.lock(), runContext_->workers.lock(), runContext_->dnsResolver};
  const int32_t ids[] = {diskQueueId_, workerQueueId_, dnsQueueId_};
  for (size_t i = 0; i < std::size(ids); ++i) {
    if (completers[i] && ids[i] >= 0) operation(*completers[i], static_cast<uint32_t>(ids[i]));
  }
}

void SyncMessageThread::Alert() {
  if (BinarySemaphore* semaphore = semaphore_.load(std::memory_order_acquire)) semaphore->Post();
}

bool SyncMessageThread::Post(SyncMessageQueue::Function&& function) {
  // Counted before the stop flag is read, and the stop flag is set before a
  // clear reads the count (both sequentially consistent): a clear after the
  // stop either waits for this post or this post sees the flag.
  postsUnderWay_.fetch_add(1);
  if (IsStopping()) {
    postsUnderWay_.fetch_sub(1);
    return false;
  }
  queue_.Post(std::move(function));
  postsUnderWay_.fetch_sub(1);
  Alert();
  return true;
}

void SyncMessageThread::ClearMessageQueue() {
  // Once the stop flag is set, a post that found it clear may still be moving
  // its function in: waited for, so that nothing enters the queue after the
  // clear, to lie there unfreed or run after a later start.
  if (IsStopping()) {
    while (postsUnderWay_.load() != 0) std::this_thread::yield();
  }
  queue_.Clear();
}

void SyncMessageThread::Run() {
  LargeBlockAlloc::Pool& largeBlockPool = LargeBlockAlloc::AcquirePool(true);
  SetThreadName("mt");
  SeedCRandom();
  {
    ScopedCoreLock coreLock;
    if (SyncManager* manager = SyncManager::Instance()) manager->SecondsTick();
  }
  LogDebug(LogCategory::kNetwork, "message thread start");
  MessageThreadWatchdog::Start(load_);

  bool moreWork = false;
  while (!IsStopping()) {
    largeBlockPool.Drain();
    load_.BeginIdle();
    if (!moreWork) {
      semaphore_.load()->TimedWait(fineTimers_.Count() != 0 ? kFineTimerWaitMs : kIdleWaitMs);
    }
    load_.EndIdle();

    ScopedCoreLock coreLock;
    ForEachCompletionQueue([](WorkCompleter& completer, uint32_t id) { completer.DrainQueue(id); });
    processMessageStats_.Begin();
    queue_.Drain();
    processMessageStats_.End();
    ProcessRemovals();
    currentSecond_ = GetMonotonicSeconds();
    if (currentSecond_ != CoreClock::seconds.load()) SecondTick();
    fineTimers_.RunFine();

    load_.BeginIdle();
    taskLoad_.EndIdle();
    moreWork = WalkTasks(pollTasks_, [](BaseTask* task) { return task->Poll(); });
    taskLoad_.BeginIdle();
    load_.EndIdle();
  }

  LeaveLoop();
  largeBlockPool.Release();
  LogDebug(LogCategory::kNetwork, "message thread stop");
}

void SyncMessageThread::SecondTick() {
  const double loopLoad = load_.GetLoad();
  const double taskLoad = taskLoad_.GetLoad();
  const double networkLoad = GetNetworkLoadMeter().GetLoad();
  if (networkLoad > kLoadLogThreshold || loopLoad + taskLoad > kLoadLogThreshold) {
    LogDebug(LogCategory::kNetwork, "SyncMessageThread: mt:%d%% mtb:%d%% net: %d%%",
             Percent(loopLoad), Percent(taskLoad), Percent(networkLoad));
  }
  internalTickStats_.Begin();
  CoreClock::seconds.store(currentSecond_);
  CoreClock::wallTime.store(static_cast<int64_t>(time(nullptr)));
  TorrentSession::Tick(currentSecond_);
  coarseTimers_.RunCoarse();
  WalkTasks(tasks_, [](BaseTask* task) {
    task->OnTick();
    return false;
  });
  if (SyncManager* manager = SyncManager::Instance()) manager->SecondsTick();
  internalTickStats_.End();
}

void SyncMessageThread::LeaveLoop() {
  MessageThreadWatchdog::Stop();
  stopped_.store(true);
  ClearMessageQueue();
  {
    ScopedCoreLock coreLock;
    tasks_.clear();
    pollTasks_.clear();
  }
  // The DNS resolver's queue is closed too, so that look-ups finishing after
  // the stop are dropped instead of piling up where no thread drains them.
  ForEachCompletionQueue(
      [](WorkCompleter& completer, uint32_t id) { completer.UnregisterQueue(id); });
}

void SyncMessageThread::PumpMessages() {
  ScopedCoreLock coreLock;
  queue_.Drain();
  ProcessRemovals();
  WalkTasks(pollTasks_, [](BaseTask* task) { return task->Poll(); });
}

void SyncMessageThread::AddTask(BaseTask* task) {
  if (!IsStopping()) tasks_.push_back(task);
}

void SyncMessageThread::RemoveTask(BaseTask* task) {
  ClearEntry(tasks_, task);
}

void SyncMessageThread::AddPollTask(BaseTask* task) {
  if (!IsStopping()) pollTasks_.push_back(task);
}

void SyncMessageThread::RemovePollTask(BaseTask* task) {
  ClearEntry(pollTasks_, task);
}

void SyncMessageThread::ClearEntry(std::vector<BaseTask*>& list, BaseTask* task) {
  auto found = std::find(list.begin(), list.end(), task);
  if (found != list.end()) *found = nullptr;
}

bool SyncMessageThread::WalkTasks(std::vector<BaseTask*>& list, bool (*visit)(BaseTask*)) {
  bool any = false;
  bool metEmpty = false;
  ++walkDepth_;
  for (size_t i = 0; i < list.size(); ++i) {
    BaseTask* task = list[i];
    if (task == nullptr) {
      metEmpty = true;
      continue;
    }
    if (visit(task)) any = true;
  }
  if (--walkDepth_ == 0 && metEmpty) {
    list.erase(std::remove(list.begin(), list.end(), nullptr), list.end());
  }
  return any;
}

void SyncMessageThread::AddRemoval(RemoveNextMtCycle* object) {
  removals_.push_back(object);
}

void SyncMessageThread::ProcessRemovals() {
  std::vector<RemoveNextMtCycle*> taken;
  taken.swap(removals_);
  for (RemoveNextMtCycle* object : taken) delete object;
  // A destructor run here must not defer another deletion.
  if (!removals_.empty()) ASSERT_FATAL();
  taken.clear();
  if (taken.capacity() * sizeof(RemoveNextMtCycle*) <= kMaxKeptRemovalBytes) removals_.swap(taken);
  WalkTasks(tasks_, [](BaseTask* task) {
    task->OnRunRequest();
    return false;
  });
}

bool PostFunctionToMessageThread(std::function<void()>&& function) {
  if (!SyncMessageThread::Exists()) return false;
  return SyncMessageThread::Instance().Post(std::move(function));
}

void RunOnMessageThread(std::function<void()>&& function) {
  if (!function) return;
  if (IsOnMessageThread() || CoreLock::IsHeld()) {
    function();
    return;
  }
  PostFunctionToMessageThread(std::move(function));
}

bool RunOnMessageThreadAndWait(const std::function<void()>& work) {
  if (IsOnMessageThread() || CoreLock::IsHeld()) {
    work();
    return true;
  }
  auto ran = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  // The queued function's destruction, run or not, ends the wait.
  if (!PostFunctionToMessageThread([&work, ran, done] {
        work();
        ran->store(true);
        done->set_value();
      })) {
    return false;
  }
  done.reset();
  finished.wait();
  return ran->load();
}

bool IsOnMessageThread() {
  return SyncMessageThread::Exists() &&
         pthread_equal(SyncMessageThread::Instance().GetThreadId(), pthread_self());
}

bool IsMessageThreadRunning() {
  return SyncMessageThread::Exists() && !SyncMessageThread::Instance().IsStopped();
}
