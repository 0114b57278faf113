#include "net/http/HttpMessageThread.h"

#include <utility>

#include "core/BinarySemaphore.h"
#include "core/RunContext.h"
#include "fs/WorkerPool.h"
#include "logging/Log.h"

HttpMessageThread::HttpMessageThread(std::shared_ptr<RunContext> context)
    : context_(std::move(context)), wake_(std::make_shared<BinarySemaphore>()) {
  thread_ = std::thread([this] { ThreadLoop(); });
}

HttpMessageThread::~HttpMessageThread() {
  if (thread_.joinable()) ASSERT_FATAL();
}

void HttpMessageThread::Append(std::function<void()>&& task) {
  {
    std::lock_guard<std::mutex> hold(taskLock_);
    tasks_.push_back(std::move(task));
  }
  wake_->Post();
}

bool HttpMessageThread::Post(std::function<void()>&& task) {
  if (stopping_.load()) return false;
  Append(std::move(task));
  return true;
}

void HttpMessageThread::Stop() {
  if (!thread_.joinable()) return;
  if (!stopping_.exchange(true)) Append([this] { running_.exchange(false); });
  thread_.join();
}

void HttpMessageThread::ThreadLoop() {
  std::shared_ptr<WorkerPool> workers =
      context_ != nullptr ? context_->workers.lock() : std::shared_ptr<WorkerPool>();
  if (workers != nullptr) {
    std::weak_ptr<BinarySemaphore> wake = wake_;
    completionQueue_ = workers->RegisterQueue([wake] {
      if (std::shared_ptr<BinarySemaphore> semaphore = wake.lock()) semaphore->Post();
    });
  }
  std::vector<std::function<void()>> batch;
  while (running_.load()) {
    wake_->TimedWait(kWakeMs);
    {
      std::lock_guard<std::mutex> hold(taskLock_);
      batch.swap(tasks_);
    }
    for (std::function<void()>& task : batch) task();
    batch.clear();
    timers_.RunFine();
    if (workers != nullptr) workers->DrainQueue(completionQueue_);
  }
  // Jobs finishing later have nobody to complete them here.
  if (workers != nullptr) workers->UnregisterQueue(completionQueue_);
}
