/*
 * Wires a files controller to a worker pool, a disk pool and a core thread that share one run
 * context, and supplies jobs whose course a test can follow. Work reaches the controller through
 * OnCore, while jobs report into a recorder from whichever thread they are on. A job given a
 * holder passes to it at completion and stays there until released. Teardown stops the threads
 * first and drops the controller last, under the core lock.
 */
#include "support/ControllerOnPools.h"

#include <utility>

#include "core/CoreLock.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "fs/ShareContext.h"
#include "support/WaitFor.h"

// The run context is filled before the controller gets it, and the core thread starts last, when
// all it may reach is in place. The settings are a child level over a root that holds the
// defaults, so a test's change stays in the child.
ControllerOnPools::ControllerOnPools(uint64_t diskThreads, int32_t workerThreads,
                                     const DiskIOFactory& makeDisk)
    : workers_(std::make_shared<WorkerPool>("workers", workerThreads)),
      diskIO_(makeDisk ? makeDisk(runContext_) : std::make_shared<DiskIO>(runContext_)),
      settingsRoot_(std::make_shared<TransferSettings>(nullptr)) {
  runContext_->workers = workers_;
  runContext_->diskIO = diskIO_;
  TransferSettings::RegisterDefaults(*settingsRoot_);
  controller_ = std::make_shared<SyncFilesController>();
  controller_->settings = std::make_shared<TransferSettings>(settingsRoot_);
  controller_->runContext = runContext_;
  controller_->driveId = diskIO_->CreateDriveId(diskThreads, false);
  controller_->shareId = ByteVector("share-T", 7);
  controller_->GetShare().logTag = ByteVector("T", 1);
  controller_->SetRootPath("/data/folder");
  core_ = std::make_unique<RunningMessageThread>(runContext_);
}

ControllerOnPools::ControllerOnPools(std::shared_ptr<SyncFilesController> controller,
                                     uint64_t diskThreads, int32_t workerThreads)
    : workers_(std::make_shared<WorkerPool>("workers", workerThreads)),
      diskIO_(std::make_shared<DiskIO>(runContext_)),
      controller_(std::move(controller)) {
  runContext_->workers = workers_;
  runContext_->diskIO = diskIO_;
  controller_->runContext = runContext_;
  controller_->driveId = diskIO_->CreateDriveId(diskThreads, false);
  core_ = std::make_unique<RunningMessageThread>(runContext_);
}

// The three stops come before the controller is dropped, so none of these threads is still working
// on it. The lock is taken only after the stops, since a thread waiting for it could not end while
// this one held it.
ControllerOnPools::~ControllerOnPools() {
  core_->Stop();
  workers_->Stop();
  diskIO_->Stop();
  workers_.reset();
  diskIO_.reset();
  ScopedCoreLock lock;
  controller_.reset();
}

bool ControllerOnPools::OnCore(std::function<void()> fn) {
  return core_->RunAndWait(std::move(fn));
}

void ControllerOnPools::Settle() {
  OnCore([] {});
  OnCore([] {});
}

// Idleness is read on the core thread at each try; when OnCore does not run the function, idle
// stays false and the wait goes on.
bool ControllerOnPools::WaitIdle() {
  return WaitFor([this] {
    bool idle = false;
    OnCore([&] { idle = controller_->IsIdle(); });
    return idle;
  });
}

void JobRecorder::Add(std::string event) {
  std::lock_guard<std::mutex> lock(mutex_);
  events_.push_back(std::move(event));
}

std::vector<std::string> JobRecorder::Events() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_;
}

size_t JobRecorder::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return events_.size();
}

bool JobRecorder::WaitCount(size_t count) const {
  return WaitFor([this, count] { return Count() >= count; });
}

void JobHolder::Take(BaseEntryJob* job) {
  std::lock_guard<std::mutex> lock(mutex_);
  jobs_.emplace_back(job);
}

size_t JobHolder::Count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return jobs_.size();
}

bool JobHolder::WaitCount(size_t count) const {
  return WaitFor([this, count] { return Count() >= count; });
}

std::vector<std::string> JobHolder::Paths() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> paths;
  for (const auto& job : jobs_) paths.push_back(job->GetLogPath());
  return paths;
}

// Releases the first held job with this path, so two jobs on one path take two calls. The job
// leaves the list under the mutex and is destroyed after it is let go, which keeps the mutex and
// the core lock from being held together.
bool JobHolder::Release(const std::string& path) {
  std::unique_ptr<BaseEntryJob> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
      if ((*it)->GetLogPath() != path) continue;
      released = std::move(*it);
      jobs_.erase(it);
      break;
    }
  }
  if (released == nullptr) return false;
  ScopedCoreLock lock;
  // The reset is explicit because locals are destroyed in reverse order: the lock would go first
  // and the job would then end without it.
  released.reset();
  return true;
}

void JobHolder::ReleaseAll() {
  std::vector<std::unique_ptr<BaseEntryJob>> released;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    released.swap(jobs_);
  }
  ScopedCoreLock lock;
  released.clear();
}

namespace {

BaseEntryJob MakeBase(SyncFilesController& controller, const std::string& path) {
  if (path.empty()) return BaseEntryJob(controller);
  return BaseEntryJob(controller, std::string_view(controller.GetFolderRootPath() + "/" + path));
}

}  // namespace

TestEntryJob::TestEntryJob(SyncFilesController& controller, const std::string& path,
                           FCPriority priority, int32_t step, JobRecorder* recorder,
                           JobHolder* holder, std::string name)
    : BaseEntryJob(MakeBase(controller, path)),
      priority_(priority),
      step_(step),
      recorder_(recorder),
      holder_(holder),
      name_(name.empty() ? (path.empty() ? std::string("root") : path) : std::move(name)) {}

// A job destroyed before its first step leaves an "unrun" event, which tells a dropped job from
// one that ran.
TestEntryJob::~TestEntryJob() {
  if (!started_ && recorder_ != nullptr) recorder_->Add("unrun " + name_);
}

// Every call answers the same step, but the event and the hook belong to the first call only.
int32_t TestEntryJob::GetNextStep(SyncFilesController& /*controller*/) {
  if (started_) return step_;
  started_ = true;
  if (recorder_ != nullptr) recorder_->Add(name_);
  if (onStart) onStart();
  return step_;
}

bool TestEntryJob::Perform(SyncFilesController& /*controller*/) {
  if (recorder_ != nullptr) {
    recorder_->Add((IsOnMessageThread() ? "core perform " : "perform ") + name_);
  }
  return true;
}

bool TestEntryJob::Complete(SyncFilesController& /*controller*/) {
  if (holder_ == nullptr) return true;
  // The holder wraps the raw pointer in a unique_ptr, so from here it alone must delete the job.
  holder_->Take(this);
  return false;
}
