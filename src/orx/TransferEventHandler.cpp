#include "orx/TransferEventHandler.h"

#include <algorithm>
#include <utility>

#include "api/SyncCoreListener.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/Settings.h"
#include "core/SettingsRecords.h"
#include "core/SyncManager.h"
#include "core/SyncMessageThread.h"
#include "core/TransferEventsArchiveController.h"
#include "fs/DiskIO.h"
#include "fs/WorkerPool.h"
#include "fs/util/FileUtil.h"
#include "fs/util/NormalizePath.h"
#include "logging/Log.h"
#include "orx/ArchiveEventsLogJob.h"
#include "orx/FormatEventsJob.h"
#include "orx/HistoryReporter.h"
#include "orx/WriteEventsJob.h"
#include "util/FormatArgs.h"

namespace {

constexpr const char* kLogExtension = "txt";

int64_t HourStart(int64_t seconds) {
  return seconds / 3600 * 3600;
}

// A valid single name component: the file-name rules of the storage, then
// "." as "_", ".." as "__" and each "/" (or NUL) as "_".
std::string FileNamePart(const std::string& text) {
  std::string name = FileUtil::MakeValidFileName(text, 255);
  if (name.empty() || IsValidNameComponent(name)) return name;
  if (name == ".") return "_";
  if (name == "..") return "__";
  std::replace(name.begin(), name.end(), '/', '_');
  std::replace(name.begin(), name.end(), '\0', '_');
  return name;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string FileNameOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool RunOnPool(const std::shared_ptr<DiskIO>& diskIO, std::unique_ptr<Worker::Job> job) {
  if (diskIO == nullptr) return false;
  job->SetCompletionQueueId(SyncMessageThread::Instance().GetDiskIOQueueId());
  return diskIO->AddJob(DiskIO::kServiceDriveId, job, true);
}

}  // namespace

std::shared_ptr<TransferEventsServices> TransferEventsServices::Default() {
  auto services = std::make_shared<TransferEventsServices>();
  SyncManager* manager = SyncManager::Instance();
  const std::weak_ptr<DiskIO> diskIO =
      manager != nullptr ? manager->GetDiskIO() : std::shared_ptr<DiskIO>();
  const std::weak_ptr<WorkerPool> workers =
      manager != nullptr ? manager->GetWorkers() : std::shared_ptr<WorkerPool>();
  services->runOnDisk = [diskIO](std::unique_ptr<Worker::Job> job) {
    return RunOnPool(diskIO.lock(), std::move(job));
  };
  services->runOnWorker = [workers](std::unique_ptr<Worker::Job> job) {
    const std::shared_ptr<WorkerPool> pool = workers.lock();
    if (pool == nullptr) return false;
    pool->AddJob(std::move(job));
    return true;
  };
  services->now = [] { return CachedWallClockSeconds(); };
  services->transferExists = [](uint64_t transferId) {
    SyncManager* current = SyncManager::Instance();
    return current != nullptr && current->GetTransferById(transferId) != nullptr;
  };
  services->shuttingDown = [] {
    SyncManager* current = SyncManager::Instance();
    return current == nullptr || current->IsStopping();
  };
  services->reportArchived = [](const std::string& jobId, const std::string& path) {
    SyncManager::FireCoreEvent(&SyncCoreListener::OnTransferEventsLogArchived, jobId, path);
  };
  services->maxSizeMb = [] {
    return static_cast<uint64_t>(std::max<int64_t>(0, CoreSettings().history_log_size.load()));
  };
  std::string folder;
  FormatString(folder, "%s/events", Settings::GetStoragePath().c_str());
  services->eventsFolder = NormalizePath(folder);
  return services;
}

// ---- Archive requests and what they wait for

namespace {

template <typename Context>
Context* StillRunning(const std::weak_ptr<Context>& weak) {
  const std::shared_ptr<Context> context = weak.lock();
  return context != nullptr && !context->finished ? context.get() : nullptr;
}

}  // namespace

void QueueArchiveRequest(const std::shared_ptr<TransferEventsArchiveContext>& request) {
  for (const std::weak_ptr<TransferEventsWriteContext>& write : request->writes) {
    if (TransferEventsWriteContext* running = StillRunning(write)) {
      running->waiting.push_back(request);
      return;
    }
  }
  if (TransferEventsArchiveContext* sweep = StillRunning(request->afterSweep)) {
    sweep->waiting.push_back(request);
    return;
  }
  if (!request->services->runOnDisk(std::make_unique<ArchiveEventsLogJob>(request))) {
    // Never runs: what waits behind it need not wait.
    request->finished = true;
    ReleaseWaitingArchives(request->waiting);
  }
}

void ReleaseWaitingArchives(std::vector<std::shared_ptr<TransferEventsArchiveContext>>& waiting) {
  std::vector<std::shared_ptr<TransferEventsArchiveContext>> released = std::move(waiting);
  waiting.clear();
  for (const std::shared_ptr<TransferEventsArchiveContext>& request : released) {
    QueueArchiveRequest(request);
  }
}

// ---- The order of a handler's writes

namespace {

void WriteFormattedBatch(const std::shared_ptr<TransferEventsWriteContext>& context) {
  if (context->finished) return;
  if (!context->services->runOnDisk(std::make_unique<WriteEventsJob>(context))) {
    context->finished = true;
    ReleaseWaitingArchives(context->waiting);
  }
}

}  // namespace

void OnEventsBatchFormatted(const std::shared_ptr<TransferEventsWriteContext>& context) {
  context->formatted = true;
  const std::shared_ptr<TransferEventsWriteOrder> order = context->order.lock();
  if (order == nullptr) {
    // The handler is gone: no later batch of it can come.
    WriteFormattedBatch(context);
    return;
  }
  while (!order->waiting.empty() && order->waiting.front()->formatted) {
    const std::shared_ptr<TransferEventsWriteContext> next = std::move(order->waiting.front());
    order->waiting.pop_front();
    WriteFormattedBatch(next);
  }
}

// ---- The handler

TransferEventHandler::TransferEventHandler(std::shared_ptr<TransferEventsServices> services,
                                           HistoryReporter* reporter, uint64_t transferId)
    : services_(std::move(services)), reporter_(reporter), transferId_(transferId) {
  // A disabled reporter refuses the handler, which then hears nothing.
  if (reporter_ != nullptr) reporter_->AddHandler(this);
}

TransferEventHandler::~TransferEventHandler() {
  // A transfer removed while the agent runs leaves its log complete and
  // zipped; at shutdown the events were flushed as they came.
  if (IsEnabled() && !services_->shuttingDown() && !services_->transferExists(transferId_)) {
    enabled_.store(false);
    Flush();
    ArchiveAll();
  }
  if (reporter_ != nullptr) reporter_->RemoveHandler(this);
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (droppedUnnamed_ != 0 && !droppedLogged_) {
    LogDebug(LogCategory::kCore,
             "TransferEventHandler: %Lu events of transfer %Lu dropped: it had no job id or name",
             static_cast<unsigned long long>(droppedUnnamed_),
             static_cast<unsigned long long>(transferId_));
  }
  pending_.clear();
}

bool TransferEventHandler::IsEnabled() const {
  return enabled_.load();
}

void TransferEventHandler::OnHistoryEvent(const HistoryEventPtr& event, uint64_t transferId) {
  if (event == nullptr) return;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!IsEnabled() || (transferId != 0 && transferId != transferId_) ||
        event->level > levelThreshold_) {
      return;
    }
    pending_.push_back(event);
    // Without a job id or a name nothing is written yet: only the newest
    // events are kept for the moment both are known.
    if (!writable_ && pending_.size() > kMaxUnnamedPending) {
      pending_.pop_front();
      ++droppedUnnamed_;
    }
  }
  if (CoreLock::IsHeld() && services_->shuttingDown()) Flush();
}

void TransferEventHandler::SetTransferId(uint64_t transferId) {
  ScopedCoreLock core;
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  transferId_ = transferId;
}

void TransferEventHandler::SetJobId(const std::string& jobId) {
  ScopedCoreLock core;
  jobId_ = jobId;
  jobIdFile_ = TransferEventsArchiveController::EventLogFileKey(jobId);
  UpdateWritable();
  ArchiveOldLogs();
}

void TransferEventHandler::SetName(const std::string& displayName) {
  ScopedCoreLock core;
  name_ = FileNamePart(displayName);
  UpdateWritable();
  ArchiveOldLogs();
}

void TransferEventHandler::UpdateWritable() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  writable_ = !jobIdFile_.empty() && !name_.empty();
}

void TransferEventHandler::SetLevel(int32_t level) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  levelThreshold_ = level >= 6 ? 7 : level;
}

uint64_t TransferEventHandler::DroppedUnnamedEvents() const {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return droppedUnnamed_;
}

const std::string& TransferEventHandler::GetEventsFolder() const {
  return services_->eventsFolder;
}

std::string TransferEventHandler::GetLogPath(int64_t time) const {
  if (!CoreLock::IsHeld() && !IsOnMessageThread()) ASSERT_FAILED();
  if (jobIdFile_.empty() || name_.empty()) return std::string();
  std::string path;
  FormatString(path, "%s/%s/events_log_%s_%Lu.%s", services_->eventsFolder.c_str(), name_.c_str(),
               jobIdFile_.c_str(), static_cast<unsigned long long>(HourStart(time)), kLogExtension);
  path = NormalizePath(path);
  // Both parts are single names; a path that still leaves its folder (an
  // events folder that normalises differently) is written nowhere.
  const std::string expected = services_->eventsFolder + "/" + name_ + "/";
  if (path.compare(0, expected.size(), expected) != 0 ||
      path.find('/', expected.size()) != std::string::npos) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) {
      LogMessage(LogCategory::kCore, "TransferEventHandler: log path \"%s\" is outside \"%s\"",
                 path.c_str(), services_->eventsFolder.c_str());
    }
    return std::string();
  }
  return path;
}

std::string TransferEventHandler::GetCurrentLogPath() const {
  return GetLogPath(services_->now());
}

void TransferEventHandler::ForgetFinishedWrites() {
  std::erase_if(inFlight_, [](const std::weak_ptr<TransferEventsWriteContext>& write) {
    return StillRunning(write) == nullptr;
  });
}

std::shared_ptr<TransferEventsArchiveContext> TransferEventHandler::NewRequest() {
  ForgetFinishedWrites();
  auto request = std::make_shared<TransferEventsArchiveContext>();
  request->services = services_;
  request->transferId = transferId_;
  request->jobId = jobId_;
  request->filePrefix = "events_log_" + jobIdFile_ + "_";
  request->writes = inFlight_;
  return request;
}

void TransferEventHandler::RequestFinishedHour(int64_t time) {
  const std::string path = GetLogPath(time);
  std::shared_ptr<TransferEventsArchiveContext> request = NewRequest();
  if (!path.empty()) request->paths.push_back(path);
  QueueArchiveRequest(request);
}

void TransferEventHandler::Flush() {
  ScopedCoreLock core;
  if (jobIdFile_.empty() || name_.empty()) return;
  std::deque<HistoryEventPtr> batch;
  {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    batch.swap(pending_);
    if (droppedUnnamed_ != 0 && !droppedLogged_) {
      droppedLogged_ = true;
      LogDebug(LogCategory::kCore,
               "TransferEventHandler: %Lu events of transfer %Lu dropped before it had a job id "
               "and a name",
               static_cast<unsigned long long>(droppedUnnamed_),
               static_cast<unsigned long long>(transferId_));
    }
  }
  const int64_t now = HourStart(services_->now());
  if (batch.empty()) {
    if (lastWrittenTime_ != 0 && HourStart(lastWrittenTime_) < now) {
      RequestFinishedHour(lastWrittenTime_);
      lastWrittenTime_ = 0;
    }
    return;
  }
  while (!batch.empty()) {
    const int64_t first = HourStart(batch.front()->time.seconds);
    const int64_t end = HourStart(batch.back()->time.seconds);
    if (lastWrittenTime_ != 0 && HourStart(lastWrittenTime_) < first) {
      RequestFinishedHour(lastWrittenTime_);
      lastWrittenTime_ = 0;
    }
    auto context = std::make_shared<TransferEventsWriteContext>();
    context->services = services_;
    context->path = GetLogPath(batch.front()->time.seconds);
    context->maxSizeMb = services_->maxSizeMb();
    context->lastFailureLog = lastFailureLog_;
    if (context->path.empty()) return;
    context->archive = NewRequest();
    context->archive->paths.push_back(context->path);
    context->archive->alwaysReport = true;
    // It waits for this write and every earlier one still running.
    context->archive->writes.push_back(context);
    if (first < end) {
      while (!batch.empty() && HourStart(batch.front()->time.seconds) <= first) {
        context->events.push_back(std::move(batch.front()));
        batch.pop_front();
      }
      context->rotated.push_back(context->path);
      lastWrittenTime_ = 0;
    } else {
      context->events = std::move(batch);
      batch.clear();
      if (end < now) {
        context->rotated.push_back(context->path);
        lastWrittenTime_ = 0;
      } else {
        lastWrittenTime_ = context->events.back()->time.seconds;
      }
    }
    if (first == now) currentWrite_ = context;
    inFlight_.push_back(context);
    context->order = writeOrder_;
    writeOrder_->waiting.push_back(context);
    if (!services_->runOnWorker(std::make_unique<FormatEventsJob>(context))) {
      context->finished = true;
      ReleaseWaitingArchives(context->waiting);
      OnEventsBatchFormatted(context);
    }
  }
}

void TransferEventHandler::OnTick() {
  if (!IsEnabled() || StillRunning(currentWrite_) != nullptr ||
      StillRunning(runningSweep_) != nullptr) {
    return;
  }
  Flush();
}

void TransferEventHandler::Stop() {
  if (enabled_.exchange(false)) Flush();
}

void TransferEventHandler::ArchiveOldLogs() {
  const std::string path = GetLogPath(services_->now());
  if (path.empty()) return;
  std::shared_ptr<TransferEventsArchiveContext> request = NewRequest();
  request->folder = FolderOf(path);
  request->pattern = std::string("*.") + kLogExtension;
  request->excludedName = FileNameOf(path);
  runningSweep_ = request;
  QueueArchiveRequest(request);
}

void TransferEventHandler::ArchiveAll() {
  ScopedCoreLock core;
  const std::string path = GetLogPath(services_->now());
  if (path.empty()) return;
  Flush();
  std::shared_ptr<TransferEventsArchiveContext> request = NewRequest();
  request->folder = FolderOf(path);
  request->pattern = std::string("*.") + kLogExtension;
  // A sweep still running goes first: this one takes what it left.
  request->afterSweep = runningSweep_;
  QueueArchiveRequest(request);
}
