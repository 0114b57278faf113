#include "fs/ArchiveCleanupController.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <utility>

#include "core/CoreClock.h"
#include "core/ErrorInfo.h"
#include "core/TransferSettings.h"
#include "fs/DirectoryEnum.h"
#include "fs/DiskIO.h"
#include "fs/SyncFileInfo.h"
#include "fs/Worker.h"
#include "fs/util/Handle.h"
#include "logging/Log.h"
#include "posix/MainLoop.h"
#include "util/BencEntity.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/Interceptor.h"

namespace {

using Writer = BencStreamWriter;

// The event tap's report of a clean-up starting ({"id":5}) or ending
// ({"id":6}, with its result); the reply is not used.
void ReportToTap(int32_t id, const std::string& path, const bool* result) {
  if (!Interceptor::IsOpen()) return;
  BencEntity quoted;
  quoted.SetString(path.data(), path.size());
  std::string message = "{\"id\":" + std::to_string(id) + ",\"path\":" + quoted.ToJson();
  if (result != nullptr) message += std::string(",\"result\":") + (*result ? "true" : "false");
  message += "}";
  Interceptor::Exchange(message.data(), message.size());
}

// Deletes one archive folder, depth first, through the folder's bridge on
// the controller's pool. One coroutine walks the tree and hands each entry
// that is not a folder to the pool's threads (at most maxPending at a time);
// a folder is deleted, recursively, once its own entries are collected. The
// walk stops at shutdown. The result goes back to the controller, when it
// still exists, on the core thread.
//
// The job's runs follow one another (one disk thread at a time, then the
// core thread's completion queue); the deletions run on the pool's threads
// and share nothing with it but the bridge, which any thread may use, and
// their futures.
class ArchiveCleanupControllerJob final : public Worker::CoJob {
 public:
  ArchiveCleanupControllerJob(std::weak_ptr<ArchiveCleanupController*> controller,
                              uint64_t generation, FSBridge bridge, std::string path, DiskIO* io,
                              int64_t driveId, uint64_t maxPending)
      : controller_(std::move(controller)),
        generation_(generation),
        bridge_(std::move(bridge)),
        path_(std::move(path)),
        io_(io),
        driveId_(driveId),
        maxPending_(maxPending) {}

  const char* GetName() const override { return "ArchiveCleanupControllerJob"; }

  void Requeue(std::unique_ptr<Job> self) override { io_->AddJob(driveId_, self, true); }

  Task CoPerform(std::shared_ptr<Context>) override { return CoRun(); }

  void OnFinished() override {
    if (std::shared_ptr<ArchiveCleanupController*> controller = controller_.lock()) {
      (*controller)->OnCleanupFinished(path_, generation_, ok_);
    }
  }

 private:
  QM_COROUTINE Task CoRun() {
    if (IsShuttingDown()) co_return;
    ok_ = true;
    LogMessage(LogCategory::kFiles, "ARCHIVE_CC: cleaning up: %s", path_.c_str());
    co_await CoCleanupFolder(path_);
  }

  QM_COROUTINE Task CoCleanupFolder(std::string path) {
    // Cleared by any failure at this level: the folder then stays.
    bool complete = true;
    {
      DirectoryEnum listing = bridge_->CreateDirectoryEnum(path);
      const SyncFileInfo folder =
          listing.IsEmpty() ? SyncFileInfo() : bridge_->CreateFileInfo(path);
      for (bool more = !listing.IsEmpty(); more; more = listing.MoveNext()) {
        const ErrorInfo& listError = listing->GetError();
        if (listError.IsError()) {
          if (!listError.IsFileNotFound()) {
            LogDebug(LogCategory::kFiles, "ARCHIVE_CC: can't list directory \"%s\", error: %O",
                     path.c_str(), static_cast<const StringSerializable*>(&listError));
            complete = false;
          }
          break;
        }
        const SyncFileInfo entry = bridge_->CreateChildFileInfo(listing->GetName(), folder);
        if (const ErrorInfo& error = entry.GetError(); error.IsError()) {
          if (!error.IsFileNotFound()) {
            LogDebug(LogCategory::kFiles, "ARCHIVE_CC: can't stat file \"%s\", error: %O",
                     entry.GetPath().c_str(), static_cast<const StringSerializable*>(&error));
            complete = false;
          }
          continue;
        }
        if (IsShuttingDown()) {
          complete = false;
          break;
        }
        if (entry.IsDirectory()) {
          co_await CoCleanupFolder(entry.GetPath());
        } else {
          co_await CoDeleteFile(entry.GetPath(), entry.GetEntryType(), complete);
        }
      }
    }
    co_await CoWaitPending(0, complete);
    if (!complete) {
      ok_ = false;
      co_return;
    }
    std::shared_ptr<SyncHandle> handle = bridge_->CreateHandle(path, SyncFileInfo::kTypeFolder);
    if (handle != nullptr && !handle->Delete(true, nullptr) &&
        !handle->GetLastError().IsFileNotFound()) {
      LogDebug(LogCategory::kFiles, "ARCHIVE_CC: can't delete directory \"%s\"", path.c_str());
      ok_ = false;
    }
  }

  QM_COROUTINE Task CoDeleteFile(std::string path, uint32_t type, bool& complete) {
    co_await CoWaitPending(maxPending_, complete);
    // Sockets, pipes and devices have no handle type of their own: they are
    // unlinked as files are.
    if (type == SyncFileInfo::kTypeUnknown) type = SyncFileInfo::kTypeFile;
    pending_.push_back(io_->RunAsync<bool>(
        driveId_, std::function<bool(bool)>([bridge = bridge_, path, type](bool cancelled) {
          return !cancelled && DeleteEntry(bridge, path, type);
        })));
  }

  // Collects finished deletions until at most limit are pending; polls once
  // per run of the job, never blocking its disk thread.
  QM_COROUTINE Task CoWaitPending(size_t limit, bool& complete) {
    while (pending_.size() > limit) {
      for (auto future = pending_.begin(); future != pending_.end();) {
        if (future->wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
          ++future;
          continue;
        }
        if (!future->get()) complete = false;
        future = pending_.erase(future);
      }
      if (pending_.size() > limit) co_await std::suspend_always();
    }
  }

  // On a pool thread. Gone already counts as deleted.
  static bool DeleteEntry(const FSBridge& bridge, const std::string& path, uint32_t type) {
    std::shared_ptr<SyncHandle> handle = bridge->CreateHandle(path, type);
    if (handle == nullptr) return false;
    if (handle->Delete(true, nullptr) || handle->GetLastError().IsFileNotFound()) return true;
    LogDebug(LogCategory::kFiles, "ARCHIVE_CC: can't delete file \"%s\", error: %O", path.c_str(),
             static_cast<const StringSerializable*>(&handle->GetLastError()));
    return false;
  }

  const std::weak_ptr<ArchiveCleanupController*> controller_;
  const uint64_t generation_;
  const FSBridge bridge_;
  const std::string path_;
  DiskIO* const io_;
  const int64_t driveId_;
  const uint64_t maxPending_;
  bool ok_ = false;
  // Deletions not yet collected, shared by every level of the walk.
  std::vector<std::future<bool>> pending_;
};

}  // namespace

ArchiveCleanupController::ArchiveCleanupController(std::shared_ptr<TransferSettings> settings,
                                                   Core core)
    : settings_(std::move(settings)),
      core_(std::move(core)),
      self_(std::make_shared<ArchiveCleanupController*>(this)) {}

// The pool is left to the disk I/O service, which closes after this.
ArchiveCleanupController::~ArchiveCleanupController() = default;

void ArchiveCleanupController::SetSettings(std::shared_ptr<TransferSettings> settings) {
  settings_ = std::move(settings);
}

void ArchiveCleanupController::SortPaths() {
  std::stable_sort(paths_.begin(), paths_.end(),
                   [](const Request& a, const Request& b) { return a.time < b.time; });
}

ArchiveCleanupController::Request* ArchiveCleanupController::FindRequest(const std::string& path) {
  auto found = std::find_if(paths_.begin(), paths_.end(),
                            [&path](const Request& request) { return request.path == path; });
  return found != paths_.end() ? &*found : nullptr;
}

void ArchiveCleanupController::Append(Request request) {
  request.generation = nextGeneration_++;
  paths_.push_back(std::move(request));
}

void ArchiveCleanupController::Load(const BencodedDict& state) {
  const BencEntity* paths = state.Find("paths");
  if (paths == nullptr || !paths->IsList()) return;
  for (const BencEntity& element : paths->GetVectorUnchecked()) {
    // Only a damaged file holds anything but dictionaries here.
    if (!element.IsDict()) continue;
    const BencodedDict& stored = element.AsDict();
    Request request;
    request.fs_bridge_id = stored.GetInt("fs_bridge_id", 0);
    request.time = stored.GetInt64("time", 0);
    request.path = stored.GetString("path");
    request.worker_pool_size = static_cast<uint32_t>(stored.GetInt("worker_pool_size", 0));
    Append(std::move(request));
  }
  SortPaths();
}

void ArchiveCleanupController::Save(BencStreamWriter& writer) const {
  writer.AddString("paths").AddToken(Writer::kListStart);
  for (const Request& request : paths_) {
    // In this key order, which is not the sorted one.
    writer.AddToken(Writer::kDictStart);
    writer.AddString("time").AddInt64(request.time);
    writer.AddString("path").AddBytes(request.path.data(),
                                      static_cast<int32_t>(request.path.size()));
    writer.AddString("fs_bridge_id").AddInt(request.fs_bridge_id);
    writer.AddString("worker_pool_size").AddInt(static_cast<int32_t>(request.worker_pool_size));
    writer.AddToken(Writer::kDictEnd);
  }
  writer.AddToken(Writer::kListEnd);
}

void ArchiveCleanupController::AddPath(int32_t fsBridgeId, const std::string& path, int64_t time,
                                       uint64_t workerPoolSize, bool exactTime) {
  bool jobRunning = false;
  if (auto found = std::find_if(paths_.begin(), paths_.end(),
                                [&path](const Request& request) { return request.path == path; });
      found != paths_.end()) {
    jobRunning = found->running;
    paths_.erase(found);
  }
  const int64_t earliest = CachedWallClockSeconds() + kMinimumDelay;
  if (!exactTime && time < earliest) time = earliest;
  Request request;
  // A job still deleting the path keeps the new registration from starting
  // a second one; its result is for the old registration only.
  request.running = jobRunning;
  request.fs_bridge_id = fsBridgeId;
  request.time = time;
  request.path = path;
  request.worker_pool_size = workerPoolSize;
  Append(std::move(request));
  SortPaths();
  if (core_.markDirty) core_.markDirty();
}

void ArchiveCleanupController::UnloadIdleWorkers() {
  if (driveId_ == -1 || liveJobs_ != 0) return;
  if (!paths_.empty() && paths_.front().running) return;
  if (CachedMonotonicSeconds() - lastActivity_ < kIdleUnloadSeconds) return;
  if (!paths_.empty()) {
    const int64_t dueIn = paths_.front().time - CachedWallClockSeconds();
    if (dueIn < kIdleUnloadSeconds) return;
  }
  LogDebug(LogCategory::kFiles, "ARCHIVE_CC: unloading diskio workers");
  if (std::shared_ptr<DiskIO> io = core_.diskIO ? core_.diskIO() : nullptr)
    io->RemoveDrive(driveId_);
  driveId_ = -1;
}

void ArchiveCleanupController::SecondsTick() {
  UnloadIdleWorkers();
  if (paths_.empty()) return;
  if (settings_ != nullptr && !settings_->GetBool(TransferSettings::kDeleteSyncedFilesEnabled)) {
    return;
  }
  Request& first = paths_.front();
  if (first.time > CachedWallClockSeconds() || first.running) return;
  StartCleanup(first);
}

void ArchiveCleanupController::StartCleanup(Request& request) {
  ReportToTap(5, request.path, nullptr);
  const std::shared_ptr<DiskIO> io = core_.diskIO ? core_.diskIO() : nullptr;
  if (io == nullptr) return;
  if (driveId_ == -1) {
    driveId_ = io->CreateDriveId(request.worker_pool_size, false);
  } else if (const uint64_t threads = io->FindDrive(driveId_); threads < request.worker_pool_size) {
    LogDebug(LogCategory::kFiles, "ARCHIVE_CC: resizing worker pool from %z to %z", threads,
             request.worker_pool_size);
    io->OpenPool(request.fs_bridge_id, driveId_, std::string(), request.worker_pool_size, false);
  }
  // Kind 5 and kinds outside 0 to 8 come only from a damaged sync.dat, and
  // the factory refuses them.
  const bool knownKind = request.fs_bridge_id >= FSBridge::kLocal &&
                         request.fs_bridge_id <= FSBridge::kLocalNoInotify &&
                         request.fs_bridge_id != FSBridge::kRefused;
  FSBridge bridge;
  if (knownKind) {
    bridge = core_.createBridge ? core_.createBridge(request.fs_bridge_id, request.path)
                                : FSBridge::Create(request.fs_bridge_id, request.path, {});
  }
  if (!bridge) {
    // No bridge of this kind here (a damaged sync.dat, or a cloud kind
    // whose storage is gone): tried again later, as a failed clean-up is.
    ScheduleRetry(request);
    return;
  }
  std::unique_ptr<Worker::Job> job = std::make_unique<ArchiveCleanupControllerJob>(
      self_, request.generation, std::move(bridge), request.path, io.get(), driveId_,
      kPendingPerThread * io->FindDrive(driveId_));
  job->SetCompletionQueueId(core_.completionQueueId ? core_.completionQueueId() : 0);
  request.running = true;
  ++liveJobs_;
  if (!io->AddJob(driveId_, job, true)) {
    --liveJobs_;
    request.running = false;
  }
}

// Moves the request: the reference is not to be used after.
void ArchiveCleanupController::ScheduleRetry(Request& request) {
  request.running = false;
  const int32_t retry =
      settings_ != nullptr ? settings_->GetInt(TransferSettings::kArchiveCcRetryInterval) : 3600;
  request.time = CachedWallClockSeconds() + retry;
  SortPaths();
}

void ArchiveCleanupController::OnCleanupFinished(const std::string& path, uint64_t generation,
                                                 bool ok) {
  if (liveJobs_ != 0) --liveJobs_;
  Request* request = FindRequest(path);
  if (request == nullptr) return;
  lastActivity_ = CachedMonotonicSeconds();
  if (request->generation != generation) {
    // The path was registered again while its job ran: the new registration
    // waits for its own time.
    request->running = false;
  } else if (ok) {
    paths_.erase(paths_.begin() + (request - paths_.data()));
    if (core_.markDirty) core_.markDirty();
  } else {
    ScheduleRetry(*request);
  }
  ReportToTap(6, path, &ok);
}
