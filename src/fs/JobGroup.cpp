#include "fs/JobGroup.h"

#include <time.h>

#include <cerrno>
#include <utility>

#include "fs/WorkerPool.h"

bool JobGroup::Add(std::unique_ptr<Worker::Job>& job, uint32_t completionQueueId) {
  if (!pool_) return false;
  std::unique_ptr<Worker::Job> wrapper = std::make_unique<RefCountingJob>(std::move(job), &count_);
  pool_->Dispatch(wrapper, completionQueueId);
  return true;
}

bool JobGroup::AddOrdered(std::unique_ptr<Worker::Job>& job,
                          std::shared_ptr<Worker::OrderedJob::OrderState> order) {
  if (!pool_) return false;
  pool_->AddJob(std::make_unique<RefCountingOrderedJob>(std::move(job), &count_, std::move(order)));
  return true;
}

void JobGroup::WaitAll() const {
  while (count_.load() != 0) {
    timespec pause{0, 100 * 1000 * 1000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
  }
}

JobGroupMember::JobGroupMember(std::unique_ptr<Worker::Job> inner, std::atomic<int64_t>* counter)
    : inner_(std::move(inner)), counter_(counter) {
  counter_->fetch_add(1);
}

JobGroupMember::~JobGroupMember() {
  inner_.reset();
  counter_->fetch_sub(1);
}

void JobGroupMember::Complete() {
  if (!inner_->Complete()) static_cast<void>(inner_.release());
}
