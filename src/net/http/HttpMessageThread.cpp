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

bool HttpMessageThread::Post(std::function<void()>&& task) {
  // The check, the append and the wake are one step under the lock, so that
  // a poster is never half way in while Stop ends the thread and its
  // semaphore goes.
  std::lock_guard<std::mutex> hold(taskLock_);
  if (stopping_) return false;
  tasks_.push_back(std::move(task));
  wake_->Post();
  return true;
}

void HttpMessageThread::Stop() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> hold(taskLock_);
    if (!stopping_) {
      stopping_ = true;
      tasks_.push_back([this] { running_.exchange(false); });
      wake_->Post();
    }
  }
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
