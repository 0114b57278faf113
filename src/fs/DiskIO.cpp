#include "fs/DiskIO.h"

#include "core/SyncMessageThread.h"
#include "fs/DiskIOWorker.h"
#include "fs/Worker.h"
#include "logging/Log.h"

int64_t DiskIO::CreateDriveId(int32_t size, int32_t type) {
  LogDebug(LogCategory::kFiles,
           "DISKIO[%p]: no drive pool of %d thread(s), kind %d: disk threads are not built", this,
           size, type);
  return -1;
}

bool DiskIO::AddJob(int64_t, std::unique_ptr<Worker::Job>&, int32_t) {
  return false;
}

void DiskIO::RemoveDrive(int64_t) {}

DiskIO::~DiskIO() {
  Stop();
}

void DiskIO::Post(std::unique_ptr<Worker::Job> job) {
  std::lock_guard<std::mutex> lock(serviceMutex_);
  if (postQueueId_ < 0) postQueueId_ = SyncMessageThread::Instance().GetDiskIOQueueId();
  job->SetCompletionQueueId(postQueueId_);
  if (service_ == nullptr) {
    service_ = std::make_unique<DiskIOWorker>(this, std::string(), DiskIOWorker::kServiceDriveId, 0,
                                              0, 1, false);
    // Work posted before shutdown is finished, not dropped.
    service_->SetDrainOnStop(true);
    service_->Start();
  }
  std::unique_ptr<Worker::Job> queued = std::move(job);
  service_->AddJob(queued, true);
}

void DiskIO::Stop() {
  std::unique_ptr<Worker> service;
  {
    std::lock_guard<std::mutex> lock(serviceMutex_);
    service = std::move(service_);
  }
  if (service == nullptr) return;
  LogDebug(LogCategory::kFiles, "DISKIO[%p]: stopping service threads", this);
  service->Stop();
  LogDebug(LogCategory::kFiles, "DISKIO[%p]: service threads stopped", this);
}
