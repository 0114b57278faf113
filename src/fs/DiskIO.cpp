/*
 * Runs disk jobs on pools of worker threads, one pool per drive id, and lets jobs wait for
 * asynchronous file requests. OpenPool makes or enlarges a pool; AddJob picks one of its threads
 * and queues the job there. RegisterRequest notes the thread and job behind a request, and
 * CompleteRequest later marks that job ready and wakes the thread. poolsMutex_ guards the pools,
 * requestMutex_ the pending requests and threadMapMutex_ the map from system thread to worker; the
 * last may be taken while either of the others is held.
 */
#include "fs/DiskIO.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "core/RunContext.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "fs/DiskIOWorker.h"
#include "fs/util/DiskInfo.h"
#include "logging/Log.h"

namespace {

// "async_io_max_requests" when no settings say otherwise.
constexpr uint64_t kDefaultParkedCapacity = 32;

// Until the storage layer's drive information is wired in: the device number
// of a local path, so that paths on one file system share a pool; the type
// is undetermined. Cloud paths and paths that cannot be examined have no
// drive (-1).
// The drive of a path as its bridge kind's drive information gives it.
DiskIO::DriveIdentity DriveOfPath(int32_t bridgeKind, const std::string& path) {
  DiskIO::DriveIdentity identity;
  // Kinds without drive information (5, unknown) leave the drive undetermined.
  const bool known = (bridgeKind >= 0 && bridgeKind <= 4) || (bridgeKind >= 6 && bridgeKind <= 8);
  if (!known) return identity;
  const DiskInfo info = DiskInfo::Create(bridgeKind, path, true);
  identity.driveId = info->id;
  identity.type = info->type;
  return identity;
}

}  // namespace

// The job of the two-function RunAsync.
class DiskIO::FunctionJob : public Worker::Job {
 public:
  FunctionJob(std::function<void()> work, std::function<void()> done)
      : work_(std::move(work)), done_(std::move(done)) {}
  bool Execute() override {
    if (work_) work_();
    return true;
  }
  bool Complete() override {
    if (done_) done_();
    return true;
  }

 private:
  std::function<void()> work_;
  std::function<void()> done_;
};

DiskIO::DiskIO() : DiskIO(nullptr) {}

DiskIO::DiskIO(std::shared_ptr<RunContext> runContext)
    : runContext_(std::move(runContext)), driveLookup_(&DriveOfPath) {
  {
    std::lock_guard<std::recursive_mutex> lock(poolsMutex_);
    // OpenPool takes the id by reference, as it may rewrite it, so a variable is passed instead of
    // the constant.
    int64_t driveId = kServiceDriveId;
    OpenPool(0, driveId, std::string(), 1, false);
    // Posted work is finished before the service threads end.
    for (const std::shared_ptr<DiskIOWorker>& thread : pools_[kServiceDriveId].threads) {
      thread->SetDrainOnStop(true);
    }
  }
  LogDebug(LogCategory::kFiles, "DISKIO[%p]: created", this);
}

DiskIO::~DiskIO() {
  std::map<int64_t, Pool> pools;
  {
    std::lock_guard<std::recursive_mutex> lock(poolsMutex_);
    // Taken out under the lock and stopped outside it: a job still running can then lock
    // poolsMutex_, and finds no pool, instead of blocking the join.
    pools.swap(pools_);
  }
  for (auto& [driveId, pool] : pools) StopThreads(pool.threads);
  pools.clear();
  LogDebug(LogCategory::kFiles, "DISKIO[%p]: deleted", this);
}

// A negative setting counts as 0; cast as it is, -1 would become the largest uint64_t. MakeThread
// reads the value once per thread, so a changed setting reaches only threads made later.
uint64_t DiskIO::ParkedCapacity() const {
  if (!runContext_ || !runContext_->settings) return kDefaultParkedCapacity;
  return static_cast<uint64_t>(
      std::max(runContext_->settings->GetInt(TransferSettings::kAsyncIoMaxRequests), 0));
}

DiskIO::Pool* DiskIO::FindPool(int64_t driveId) {
  const auto found = pools_.find(driveId);
  return found == pools_.end() ? nullptr : &found->second;
}

std::shared_ptr<DiskIOWorker> DiskIO::MakeThread(int64_t driveId, const std::string& path,
                                                 uint64_t index, int32_t type, bool largeBlock) {
  auto thread = std::make_shared<DiskIOWorker>(this, path, driveId, index, type, ParkedCapacity(),
                                               largeBlock);
  const pthread_t id = thread->Start();
  if (id == 0) {
    LogMessage(LogCategory::kFiles,
               "DISKIO[%p]: no thread for drive with id %Lu: the system refused it, err = %d", this,
               driveId, errno);
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(threadMapMutex_);
  // The map holds weak references, so it keeps no thread alive. OpenPool holds poolsMutex_ until
  // the thread is in its pool, so no job from AddJob can run before this entry exists.
  threadMap_[id] = thread;
  return thread;
}

// Returns the number of threads the pool has afterwards, which may be fewer than asked. A driveId
// of kPathDriveId is replaced by the id looked up for the path, which is how GetDriveId learns it.
uint64_t DiskIO::OpenPool(int32_t bridgeKind, int64_t& driveId, const std::string& path,
                          uint64_t threadCount, bool largeBlock) {
  std::lock_guard<std::recursive_mutex> lock(poolsMutex_);
  DriveIdentity identity;
  bool looked = false;
  if (driveId == kPathDriveId) {
    identity = driveLookup_(bridgeKind, path);
    looked = true;
    driveId = identity.driveId;
  }
  if (threadCount > kMaxPoolThreads) {
    LogDebug(LogCategory::kFiles,
             "DISKIO[%p]: pool for drive with id %Lu cut from %Lu to %Lu threads", this, driveId,
             threadCount, kMaxPoolThreads);
    threadCount = kMaxPoolThreads;
  }

  if (Pool* pool = FindPool(driveId)) {
    const uint64_t size = pool->threads.size();
    // A pool only grows here: with 4 threads, a request for 2 returns 4, and a request for 6 adds
    // indexes 4 and 5. A pool left without threads gets another try the same way.
    if (size >= threadCount) return size;
    LogDebug(LogCategory::kFiles,
             "DISKIO[%p]: Resize diskio pool for drive with id %Lu, path: %s, old size: %Lu, new "
             "size: %Lu",
             this, driveId, path.c_str(), size, threadCount);
    // Added threads take the type of the pool's first thread, so a pool has one type; largeBlock
    // applies only to the threads made now.
    const int32_t type = size == 0 ? 0 : pool->threads.front()->GetDriveType();
    for (uint64_t index = size; index < threadCount; ++index) {
      std::shared_ptr<DiskIOWorker> thread = MakeThread(driveId, path, index, type, largeBlock);
      if (thread == nullptr) break;
      pool->threads.push_back(std::move(thread));
    }
    return pool->threads.size();
  }

  int32_t type = 0;
  // Negative ids other than -1 name no drive, and private ones no device.
  if (driveId >= kPathDriveId && driveId < kPrivateDriveIdBase) {
    if (!looked) identity = driveLookup_(bridgeKind, path);
    // The caller's id and path may disagree; the type counts only when the path's drive is the one
    // asked for, and stays 0 otherwise.
    if (identity.driveId == driveId) type = identity.type;
  }
  const uint64_t size = std::max<uint64_t>(threadCount, 1);
  LogDebug(LogCategory::kFiles,
           "DISKIO[%p]: Create diskio pool for drive with id %Lu, path: %s, type: %d, size: %Lu",
           this, driveId, path.c_str(), type, size);
  Pool pool;
  pool.threads.reserve(size);
  // A thread the system refuses leaves the pool smaller; without any, the
  // pool refuses every job (AddJob), so that the work that asked fails.
  for (uint64_t index = 0; index < size; ++index) {
    std::shared_ptr<DiskIOWorker> thread = MakeThread(driveId, path, index, type, largeBlock);
    if (thread == nullptr) break;
    pool.threads.push_back(std::move(thread));
  }
  const uint64_t made = pool.threads.size();
  pools_.emplace(driveId, std::move(pool));
  return made;
}

int64_t DiskIO::GetDriveId(int32_t bridgeKind, const std::string& path, uint64_t threadCount,
                           bool largeBlock) {
  std::lock_guard<std::recursive_mutex> lock(poolsMutex_);
  int64_t driveId = kPathDriveId;
  OpenPool(bridgeKind, driveId, path, threadCount, largeBlock);
  return driveId;
}

int64_t DiskIO::CreateDriveId(uint64_t threadCount, bool largeBlock) {
  std::lock_guard<std::recursive_mutex> lock(poolsMutex_);
  int64_t driveId;
  do {
    // Ids from kPrivateDriveIdBase up make OpenPool skip the drive lookup and GetDriveLoads leave
    // the pool out. The lock is held until the pool exists, so two callers cannot take the same
    // id.
    driveId = std::rand() / 2 + kPrivateDriveIdBase;
  } while (FindPool(driveId) != nullptr);
  OpenPool(0, driveId, std::string(), threadCount, largeBlock);
  return driveId;
}

// The pool must have a thread, which AddJob checks beforehand; size 0 would divide by zero.
// Without a hint the jobs go round: in a pool of 4, a rotation of 3 becomes 4 and gives thread 0.
// A hint of 9 gives the last thread, 3.
std::shared_ptr<DiskIOWorker> DiskIO::SelectThread(Pool& pool, const Worker::Job& job) {
  const uint64_t size = pool.threads.size();
  const int64_t hint = job.GetWorkerHint();
  if (hint == -1) return pool.threads[++pool.rotation % size];
  // Compared unsigned: any other negative hint lands on the last thread.
  return pool.threads[std::min(static_cast<uint64_t>(hint), size - 1)];
}

// On false the job is left in the caller's unique_ptr.
bool DiskIO::AddJob(int64_t driveId, std::unique_ptr<Worker::Job>& job, bool notify) {
  std::shared_ptr<DiskIOWorker> thread;
  {
    std::lock_guard<std::recursive_mutex> lock(poolsMutex_);
    Pool* pool = FindPool(driveId);
    if (pool == nullptr || pool->threads.empty()) {
      LogDebug(LogCategory::kFiles, "DISKIO[%p]: no pool for drive with id %Lu, job %s refused",
               this, driveId, job->GetName());
      return false;
    }
    thread = SelectThread(*pool, *job);
    // Queued under the lock, so that RemoveDrive cannot take the pool away and stop the thread
    // between the choice and the queueing.
    thread->AddJob(job, notify);
  }
  return true;
}

void DiskIO::Post(std::unique_ptr<Worker::Job> job) {
  {
    std::lock_guard<std::recursive_mutex> lock(poolsMutex_);
    // Asked for at the first post and kept; -1 means not asked yet. The completion queue has to be
    // set before AddJob, after which the job may already run.
    if (postQueueId_ == -1) postQueueId_ = SyncMessageThread::Instance().GetDiskIOQueueId();
    job->SetCompletionQueueId(postQueueId_);
  }
  AddJob(kServiceDriveId, job, true);
}

void DiskIO::RunAsync(int64_t driveId, std::function<void()> work, std::function<void()> done) {
  std::unique_ptr<Worker::Job> job =
      std::make_unique<FunctionJob>(std::move(work), std::move(done));
  job->SetCompletionQueueId(0);
  // When the drive has no pool, the job is destroyed on return, and neither work nor done is
  // called.
  AddJob(driveId, job, true);
}

// Callers must not hold poolsMutex_. The map entries go only after every thread has stopped, so
// that GetCurrentWorker still works for a job that is finishing.
void DiskIO::StopThreads(const std::vector<std::shared_ptr<DiskIOWorker>>& threads) {
  for (const std::shared_ptr<DiskIOWorker>& thread : threads) thread->Stop();
  std::lock_guard<std::mutex> lock(threadMapMutex_);
  for (const std::shared_ptr<DiskIOWorker>& thread : threads) {
    // A thread started since may have been given the same id.
    const auto found = threadMap_.find(thread->GetThreadHandle());
    // Neither owner ordering before the other means that both refer to the same thread object;
    // this works even when the weak reference has expired.
    if (found != threadMap_.end() && !found->second.owner_before(thread) &&
        !thread.owner_before(found->second)) {
      threadMap_.erase(found);
    }
  }
}

void DiskIO::RemoveDrive(int64_t driveId) {
  Pool removed;
  {
    std::lock_guard<std::recursive_mutex> lock(poolsMutex_);
    const auto found = pools_.find(driveId);
    if (found == pools_.end()) return;
    removed = std::move(found->second);
    pools_.erase(found);
  }
  // Joined without the pools lock: a job of this pool that still calls in
  // here must be able to finish.
  StopThreads(removed.threads);
}

// Calls fn with poolsMutex_ held, so AddJob waits meanwhile and fn has to be brief. An unknown
// drive gives no calls, which leaves the callers' totals at 0.
template <class Fn>
void DiskIO::ForEachThread(int64_t driveId, Fn&& fn) {
  std::lock_guard<std::recursive_mutex> lock(poolsMutex_);
  if (Pool* pool = FindPool(driveId)) {
    for (const std::shared_ptr<DiskIOWorker>& thread : pool->threads) fn(*thread);
  }
}

uint64_t DiskIO::FindDrive(int64_t driveId) {
  std::lock_guard<std::recursive_mutex> lock(poolsMutex_);
  const Pool* pool = FindPool(driveId);
  // 0 stands for both no pool and a pool whose threads were all refused.
  return pool == nullptr ? 0 : pool->threads.size();
}

int32_t DiskIO::GetDriveType(int64_t driveId) {
  std::lock_guard<std::recursive_mutex> lock(poolsMutex_);
  const Pool* pool = FindPool(driveId);
  return pool == nullptr || pool->threads.empty() ? 0 : pool->threads.front()->GetDriveType();
}

int64_t DiskIO::GetQueuedJobs(int64_t driveId) {
  int64_t queued = 0;
  ForEachThread(driveId, [&queued](const DiskIOWorker& thread) {
    queued += static_cast<int64_t>(thread.GetQueuedAfterPull());
  });
  return queued;
}

uint32_t DiskIO::GetActivity(int64_t driveId) {
  uint32_t activity = 0;
  ForEachThread(
      driveId, [&activity](const DiskIOWorker& thread) { activity += thread.GetPublishedKinds(); });
  return activity;
}

std::pair<uint64_t, uint64_t> DiskIO::GetIORates(int64_t driveId) {
  std::pair<uint64_t, uint64_t> rates{0, 0};
  ForEachThread(driveId, [&rates](const DiskIOWorker& thread) {
    rates.first += thread.GetReadRate();
    rates.second += thread.GetWriteRate();
  });
  return rates;
}

double DiskIO::GetDriveLoad(int64_t driveId) {
  double load = 0;
  ForEachThread(driveId, [&load](const DiskIOWorker& thread) { load += thread.GetLoad(); });
  return load;
}

std::map<int64_t, double> DiskIO::GetDriveLoads() {
  std::lock_guard<std::recursive_mutex> lock(poolsMutex_);
  std::map<int64_t, double> loads;
  for (const auto& [driveId, pool] : pools_) {
    // GetDriveLoad locks poolsMutex_ once more, which works because the mutex is recursive.
    if (driveId < kPrivateDriveIdBase) loads[driveId] = GetDriveLoad(driveId);
  }
  return loads;
}

double DiskIO::GetMaxLoad() {
  double largest = 0;
  for (const auto& [driveId, load] : GetDriveLoads()) largest = std::max(largest, load);
  // Loads up to 0.01 count as idle: 0.008 gives 0, while 0.02 is returned as it is.
  return largest > 0.01 ? largest : 0;
}

bool DiskIO::WakeDrive(int64_t driveId) {
  bool any = false;
  ForEachThread(driveId, [&any](DiskIOWorker& thread) {
    thread.Wake();
    any = true;
  });
  return any;
}

void DiskIO::SecondsTick() {
  std::lock_guard<std::recursive_mutex> lock(poolsMutex_);
  for (const auto& [driveId, pool] : pools_) {
    double load = 0;
    for (const std::shared_ptr<DiskIOWorker>& thread : pool.threads) {
      thread->Tick();
      load += thread->GetLoad();
    }
    // The sum over the pool decides: two threads at 0.3 each give 0.6 and are logged.
    if (load > 0.5) {
      const char* path = pool.threads.empty() ? "" : pool.threads.front()->GetPath().c_str();
      LogDebug(LogCategory::kFiles, "DISKIO[%p]: id: %Lu path: %s load: %lf", this, driveId, path,
               load);
    }
  }
}

// Stops only the service threads. Their pool stays in pools_, so the destructor calls Stop on them
// again, and DiskIOWorker::Stop has to allow that second call.
void DiskIO::Stop() {
  LogDebug(LogCategory::kFiles, "DISKIO[%p]: stopping service threads", this);
  std::vector<std::shared_ptr<DiskIOWorker>> threads;
  {
    std::lock_guard<std::recursive_mutex> lock(poolsMutex_);
    if (FindPool(kServiceDriveId) == nullptr) {
      int64_t driveId = kServiceDriveId;
      OpenPool(0, driveId, std::string(), 1, false);
      for (const std::shared_ptr<DiskIOWorker>& thread : pools_[kServiceDriveId].threads) {
        thread->SetDrainOnStop(true);
      }
    }
    threads = pools_[kServiceDriveId].threads;
  }
  // Without the pools lock: the jobs drained now may still call in here.
  for (const std::shared_ptr<DiskIOWorker>& thread : threads) thread->Stop();
  LogDebug(LogCategory::kFiles, "DISKIO[%p]: service threads stopped", this);
}

// Null when the calling thread belongs to no pool.
std::shared_ptr<DiskIOWorker> DiskIO::GetCurrentWorker() {
  std::lock_guard<std::mutex> lock(threadMapMutex_);
  const auto found = threadMap_.find(pthread_self());
  return found == threadMap_.end() ? nullptr : found->second.lock();
}

// Has to run on the submitting thread, whose job it records, and before the system gets the
// request: a completion that came first would find no entry, and the job would never be marked
// ready. A key already pending is left as it is.
void DiskIO::RegisterRequest(const void* key) {
  std::lock_guard<std::recursive_mutex> lock(requestMutex_);
  if (requests_.count(key) != 0) return;
  Request& request = requests_[key];
  request.worker = GetCurrentWorker();
  if (request.worker) request.job = request.worker->GetCurrentJob();
}

void DiskIO::CompleteRequest(const void* key) {
  Request ended;
  {
    std::lock_guard<std::recursive_mutex> lock(requestMutex_);
    const auto found = requests_.find(key);
    if (found == requests_.end()) return;
    ended = std::move(found->second);
    requests_.erase(found);
    // The flag goes first, so that the woken thread finds the job ready.
    if (ended.job != nullptr) ended.job->SetAsyncReady(true);
    if (ended.worker) ended.worker->Wake();
  }
  // The thread may be stopping and its pool gone: the last reference, if it
  // is this one, goes outside the lock.
}

void DiskIO::OnSubmit(const void* request, uint64_t) {
  RegisterRequest(request);
}

void DiskIO::OnComplete(const void* request) {
  CompleteRequest(request);
}

void DiskIO::SetDriveLookup(DriveLookup lookup) {
  std::lock_guard<std::recursive_mutex> lock(poolsMutex_);
  driveLookup_ = std::move(lookup);
}

std::vector<std::shared_ptr<DiskIOWorker>> DiskIO::GetThreads(int64_t driveId) {
  std::lock_guard<std::recursive_mutex> lock(poolsMutex_);
  const Pool* pool = FindPool(driveId);
  // The copied references keep the thread objects alive even after RemoveDrive has stopped them.
  return pool == nullptr ? std::vector<std::shared_ptr<DiskIOWorker>>() : pool->threads;
}

DiskIO::QueuedWrite::QueuedWrite(std::shared_ptr<DiskIO> disk, uint64_t bytes)
    : disk_(std::move(disk)), bytes_(bytes) {
  if (disk_ != nullptr) disk_->queuedWriteBytes_.fetch_add(bytes_);
}

// True just for the release that takes the total from the limit or above to below it. With the
// total 10 bytes over, two releases of 8 leave it 2 over, giving false, then 6 under, giving true.
// fetch_sub returns the total before it, so one crossing is seen by one thread only. A second call
// on the same object returns false, as disk_ is gone.
bool DiskIO::QueuedWrite::Release() {
  if (disk_ == nullptr) return false;
  const uint64_t before = disk_->queuedWriteBytes_.fetch_sub(bytes_);
  disk_.reset();
  return before >= kMaxQueuedWriteBytes && before - bytes_ < kMaxQueuedWriteBytes;
}
