#include "core/SyncManager.h"

#include <algorithm>
#include <memory>
#include <mutex>

#include "core/ExecuteScriptJob.h"
#include "core/RunContext.h"
#include "core/RunningScripts.h"
#include "core/ScriptLauncher.h"
#include "core/Settings.h"
#include "core/SettingsRecords.h"
#include "core/SharedBufferPool.h"
#include "core/ShutdownMessage.h"
#include "core/SyncMessageThread.h"
#include "fs/DiskIOCache.h"
#include "fs/DiskLoadController.h"
#include "fs/Worker.h"
#include "fs/jobs-monitor/JobActivityInfo.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "fs/util/OsFile.h"
#include "logging/DebugOptions.h"
#include "logging/Log.h"
#include "util/linux/SyncPlatformAPI.h"

void SyncManager::ApplyCoreDumpLimit(int32_t mode, std::optional<int32_t> oldMode) {
  coreDumpLimit_.Apply(mode, oldMode);
}

void SyncManager::CreateJobActivityMonitor() {
  std::shared_ptr<JobActivityMonitor> monitor = JobActivityMonitor::Create(*runContext_->settings);
  std::lock_guard<std::mutex> lock(jobActivityMonitorMutex_);
  jobActivityMonitor_ = std::move(monitor);
}

void SyncManager::ReportStuckJobs() {
  if (jobActivityMonitor_ && jobActivityMonitor_->TakeStuckJobsChanged()) {
    coreState_.SetStuckJobs(jobActivityMonitor_->GetStuckJobs());
  }
}

void SyncManager::AttachJobMonitor(Worker::Job& job) {
  std::weak_ptr<JobActivityMonitor> monitor;
  {
    std::lock_guard<std::mutex> lock(jobActivityMonitorMutex_);
    monitor = jobActivityMonitor_;
  }
  job.SetActivity(JobActivityInfo::kDetectStuck, monitor);
}

void SyncManager::CreateDiskIOCache() {
  const uint64_t size = DiskIOCache::ComputeLimit(CoreSettings().diskio_cache_limit.load(),
                                                  SyncPlatformAPI::GetTotalMemory());
  diskIOCache_ = std::make_shared<DiskIOCache>(size);
  SharedBufferPool::SetCacheLimit(std::min(size, SharedBufferPool::kAgentCacheLimit));
}

void SyncManager::CreateDiskLoadController(const std::shared_ptr<RunContext>& runContext) {
  diskLoadController_ = std::make_shared<DiskLoadController>(*runContext->settings);
}

void SyncManager::CreateScriptLauncher() {
  scriptLauncher_ = std::make_shared<ScriptLauncher>(
      runContext_, Settings::GetStorageFilePath(RunningScripts::kFileName));
}

bool SyncManager::LaunchScript(std::unique_ptr<ExecuteScriptJob>& job) {
  if (!scriptLauncher_) return false;
  // A console function's text may carry credentials: the log gets a number
  // of the launch and the text's length, never the text.
  LogMessage(LogCategory::kCore, "SyncManager::LaunchScript executing script #%t (%t bytes)",
             ++launchedScripts_, static_cast<uint64_t>(job->GetScript().size()));
  return scriptLauncher_->Launch(job);
}

std::string SyncManager::GetDefaultFolderLocation(bool) const {
  return directoryRoot_;
}

bool SyncManager::SetDirectoryRoot(const std::string& path) {
  if (!path.empty() && !OsFile::IsDirectory(path.c_str())) return false;
  LogDebug(LogCategory::kCore, "Directory root is \"%s\"", path.c_str());
  // A reload sets it on the main thread while the core thread checks paths.
  ScopedCoreLock lock;
  directoryRoot_ = path;
  return true;
}

void SyncManager::SetDirectoryRootPolicy(int32_t policy) {
  ScopedCoreLock lock;
  directoryRootPolicy_ = policy;
}

void SyncManager::SetDirectoryRootWhitelist(const std::vector<std::string>& whitelist) {
  ScopedCoreLock lock;
  directoryRootAllowed_ = whitelist;
}

bool SyncManager::ParseCommandLine(int argc, const char* const* argv) {
  return commandLine_.Parse(argc, argv);
}

bool SyncManager::IsStarted() {
  return started_.load();
}

bool SyncManager::IsDebugLogEnabled() {
  const DebugOptions* options = DebugOptions::Get();
  return options != nullptr && options->IsDebugLogEnabled();
}

namespace {

std::mutex& QuitRequestMutex() {
  static std::mutex mutex;
  return mutex;
}

QuitRequest& LastQuitRequest() {
  static QuitRequest request;
  return request;
}

}  // namespace

QuitRequest GetQuitRequest() {
  std::lock_guard<std::mutex> lock(QuitRequestMutex());
  return LastQuitRequest();
}

void RequestQuit(int32_t exitCode, const std::string& reason, bool force) {
  LogAlways("Quit reason: %s", reason.c_str());
  {
    std::lock_guard<std::mutex> lock(QuitRequestMutex());
    LastQuitRequest() = {exitCode, reason};
  }
  // A quit asked for before the core thread runs waits in its queue.
  SyncMessageThread::Instance();
  PostToMessageThread(std::make_unique<ShutdownMessage>(exitCode, reason, force));
}
