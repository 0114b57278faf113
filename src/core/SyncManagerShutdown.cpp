// The core manager's shutdown: the destructor's steps, the "shutdown"
// coroutine on the core thread, the end of the manager's ownership and the
// save of the files controllers that unload.

#include <memory>
#include <mutex>

#include "core/AsyncCoreListeners.h"
#include "core/CoreClock.h"
#include "core/EntryController.h"
#include "core/MessageThreadWatchdog.h"
#include "core/Profiler.h"
#include "core/RunContext.h"
#include "core/ScriptLauncher.h"
#include "core/Settings.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "feedback/FeedbackController.h"
#include "fs/ArchiveCleanupController.h"
#include "fs/DiskIO.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "fs/WorkerPool.h"
#include "fs/storage/GlobalFileStorage.h"
#include "logging/Log.h"
#include "logging/LogGlobal.h"
#include "logging/SyncLogController.h"
#include "net/TrackerController.h"
#include "net/http/HttpConnectionPool.h"
#include "orx/HistoryReporter.h"
#include "statistics/Stat.h"
#include "torrent/TorrentSession.h"
#include "transfer/BaseTransfer.h"
#include "util/ExitStatus.h"
#include "util/posix/SystemResources.h"

void SyncManager::ShutDownCore() {
  {
    ScopedCoreLock lock;
    Stat::Instance().OnShutdown();
  }
  stopping_.store(true);
  // Nothing waits for a cloud service that does not answer: its requests in
  // flight and every later one end at once.
  if (HttpConnectionPool* pool = HttpConnectionPool::Current()) pool->StopRequests();
  if (managedClient_ != nullptr) {
    ScopedCoreLock lock;
    managedClient_->Stop();
  }
  if (asyncCoreListeners_ != nullptr) asyncCoreListeners_->Stop();
  entryController_->Clear();
  {
    ScopedCoreLock lock;
    ListenerList<SyncCoreListener*>::Core().Fire(&SyncCoreListener::OnShutdown);
    // Reports still running are cancelled with their controller.
    feedbackController_.reset();
    runContext_->settings->RemoveListener(this);
  }
  {
    ScopedCoreLock lock;
    runContext_->folderScanner.reset();
  }
  Profiler::Instance().Stop(profilerThread_);
  // A settings save or application on another thread finishes first.
  { std::lock_guard<std::recursive_mutex> settingsLock(SettingsLock()); }

  if (coreThread_.IsRunning()) RunShutdownTask();
  started_.store(false);
  // Nothing completes a script job any more: a script still running must
  // not hold the stop of its disk thread.
  if (scriptLauncher_ != nullptr) scriptLauncher_->EndScriptsForStop();
  // The worker threads end before the services their jobs use: what is
  // still queued is dropped, and the threads are joined.
  if (workers_ != nullptr) workers_->Stop();

  scriptLauncher_.reset();
  diskLoadController_.reset();
  // The index's queued statements still run; the last of them lets it go,
  // and it commits its open batch.
  if (globalFileStorage_ != nullptr) globalFileStorage_->Shutdown();
  globalFileStorage_.reset();
  // Its jobs still queued never report back: their requests stay in
  // sync.dat, saved above, and are tried again after the next start.
  archiveCleanup_.reset();
  // The service threads finish the work posted to them; the drive pools go
  // with the object, their queued jobs unrun.
  if (diskIO_ != nullptr) diskIO_->Stop();
  // The monitor's jobs complete on the core thread, which has stopped: what
  // is still queued is dropped with the pools.
  systemResources_.reset();
  diskIO_.reset();
  diskIOCache_.reset();
  {
    // Normally the shutdown coroutine has torn the session down already; the
    // core thread is gone, so this thread runs the loop's passes itself.
    CoUtil::Scheduler scheduler;
    CoreCoroutine teardown = TorrentSession::StopNetwork(scheduler);
    while (teardown.ResumeInnermost()) {
      if (SyncMessageThread::Exists()) SyncMessageThread::Instance().PumpMessages();
    }
  }
  runContext_->dnsResolver.reset();
  workers_.reset();
  if (SyncMessageThread::Exists()) SyncMessageThread::Instance().ClearMessageQueue();
  {
    // A change task that never ran on the core thread (no shutdown
    // coroutine deleted it) leaves the task lists under the lock.
    ScopedCoreLock lock;
    networkChange_.DropTask();
  }
  // The history's last save goes before the log ends, so that its failure is
  // told; nothing adds entries once the core thread has stopped.
  if (syncLogController_ != nullptr && !syncLogController_->Save()) {
    AddShutdownSaveFailure("history.dat could not be saved at shutdown");
  }
  syncLogController_.reset();
  HistoryReporter::Instance().ListenTo(nullptr);
  asyncCoreListeners_.reset();
  LogAlways("Shutdown");
  // A manager made where no log writer runs (a tool, a test) leaves the log
  // to whoever uses it next.
  if (LogHasWriter()) LogStop();
}

void SyncManager::RunShutdownTask() {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  auto holder = std::make_shared<std::unique_ptr<CoreCoTask>>();
  const bool posted = PostFunctionToMessageThread([this, done, holder] {
    MessageThreadWatchdog::Stop();
    *holder = std::make_unique<CoreCoTask>(
        [this, done](CoUtil::Scheduler& scheduler) { return DoShutdownTask(scheduler, *done); },
        "shutdown");
    (*holder)->Schedule("stop");
  });
  if (posted) finished.wait();
  PostFunctionToMessageThread([holder] { holder->reset(); });
  SyncMessageThread::Instance().Stop(coreThread_);
  {
    // The deletion may not have run before the loop left.
    ScopedCoreLock lock;
    holder->reset();
  }
  if (posted) finished.get();
}

QM_COROUTINE SyncManager::CoreCoroutine SyncManager::DoShutdownTask(CoUtil::Scheduler& scheduler,
                                                                    std::promise<void>& done) {
  if (!IsOnMessageThread()) ASSERT_FATAL();
  while (IsNetworkChangeRunning()) co_await std::suspend_always{};
  networkChange_.DropTask();

  UnloadTransfers();
  while (!AreTransfersUnloaded()) co_await std::suspend_always{};

  DoShutdown();
  LogDebug(LogCategory::kCore, "shutdown: waiting for dead FC");
  for (;;) {
    SaveIdleUnloadedControllers();
    if (unloadingFilesControllers_.empty()) break;
    co_await std::suspend_always{};
  }
  LogDebug(LogCategory::kCore, "shutdown: all FC are gone");

  // The trackers' connections go before their pools drain.
  Tracker::Controller::Instance().Clear();
  co_await TorrentSession::ShutdownAndWait(scheduler);
  co_await StopNetwork(scheduler);
  // No tunnel checks and no connection pools exist yet: nothing to close or
  // to drain.
  LogDebug(LogCategory::kCore, "shutdown: waiting for connection pools");
  LogDebug(LogCategory::kCore, "shutdown: connection pool empty");
  done.set_value();
}

void SyncManager::DoShutdown() {
  if (started_.load() && !SaveState()) {
    LogMessage(LogCategory::kCore, "SyncManager::DoShutdown: failed to save configuration file");
    AddShutdownSaveFailure("sync.dat could not be saved at shutdown");
  }
  // Out of the lists first: a destructor that walks them finds no transfer
  // already deleted.
  for (BaseTransfer* transfer : transfers_.TakeAll()) delete transfer;
  DropPendingTransferAnnouncements();
  managedClient_.reset();
  Stat::Instance().CancelRequests();
}

void SyncManager::SaveIdleUnloadedControllers() {
  const int64_t now = CoreClock::seconds.load(std::memory_order_relaxed);
  const int64_t lastWait = lastIdleWaitSecond_;
  lastIdleWaitSecond_ = now;
  for (auto it = unloadingFilesControllers_.begin(); it != unloadingFilesControllers_.end();) {
    SyncFilesController& controller = **it;
    if (controller.IsIdle()) {
      LogDebug(LogCategory::kCore, "Saving dbs for FC[%R] before exiting",
               &controller.GetShare().logTag);
      controller.CloseDb();
      it = unloadingFilesControllers_.erase(it);
      continue;
    }
    if (now != lastWait) {
      LogDebug(LogCategory::kCore, "Waiting for FC[%R] to become idle before unload, status: %s",
               &controller.GetShare().logTag, controller.GetJobsStatusText().c_str());
    }
    ++it;
  }
}
