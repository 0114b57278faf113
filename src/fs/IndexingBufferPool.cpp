#include "fs/IndexingBufferPool.h"

#include <iterator>
#include <utility>

#include "core/SharedBufferPool.h"
#include "fs/DiskBuffer.h"
#include "logging/Log.h"

void IndexingBufferPool::RequestBuffer(uint64_t size, Callback callback) {
  Request request{SharedBufferPool::RoundUp(size), size, std::move(callback)};
  {
    std::lock_guard lock(mutex_);
    if (!HasRoom()) {
      waiting_.push_back(std::move(request));
      return;
    }
    bytesInUse_ += request.rounded;
  }
  std::vector<Request> granted;
  granted.push_back(std::move(request));
  Grant(std::move(granted));
}

void IndexingBufferPool::ReleaseBuffer(const DiskBuffer& buffer) {
  std::vector<Request> granted;
  {
    std::lock_guard lock(mutex_);
    granted = TakeBackLocked(SharedBufferPool::RoundUp(buffer.GetEnd()));
  }
  Grant(std::move(granted));
}

std::vector<IndexingBufferPool::Request> IndexingBufferPool::TakeBackLocked(uint64_t rounded) {
  // More back than out would wrap the count and stop every later grant.
  ASSERT_OR_REPORT(rounded <= bytesInUse_);
  bytesInUse_ -= rounded <= bytesInUse_ ? rounded : bytesInUse_;
  std::vector<Request> granted;
  while (!waiting_.empty() && HasRoom()) {
    bytesInUse_ += waiting_.front().rounded;
    granted.push_back(std::move(waiting_.front()));
    waiting_.pop_front();
  }
  return granted;
}

void IndexingBufferPool::Grant(std::vector<Request> granted) {
  std::deque<Request> pending(std::make_move_iterator(granted.begin()),
                              std::make_move_iterator(granted.end()));
  while (!pending.empty()) {
    Request request = std::move(pending.front());
    pending.pop_front();
    auto buffer = std::make_shared<DiskBuffer>(request.size);
    if (buffer->IsEmpty()) {
      // Its bytes come back before its callback runs, which may ask again.
      std::vector<Request> next;
      {
        std::lock_guard lock(mutex_);
        next = TakeBackLocked(request.rounded);
      }
      for (Request& waiter : next) pending.push_back(std::move(waiter));
    }
    request.callback(std::move(buffer));
  }
}

bool IndexingBufferPool::IsIdle() const {
  std::lock_guard lock(mutex_);
  return bytesInUse_ == 0 && waiting_.empty();
}

uint64_t IndexingBufferPool::GetBytesInUse() const {
  std::lock_guard lock(mutex_);
  return bytesInUse_;
}

size_t IndexingBufferPool::GetQueuedCount() const {
  std::lock_guard lock(mutex_);
  return waiting_.size();
}

void IndexingBufferPool::AssertIdleAtStart() const {
  if (!IsIdle()) ASSERT_FAILED();
}

void IndexingBufferPool::AssertIdleAtStop() const {
  if (!IsIdle()) ASSERT_FAILED();
}

uint64_t IndexingBufferPool::GetLimit() const {
  const int32_t mebibytes = limitMb_.load(std::memory_order_relaxed);
  return mebibytes > 0 ? static_cast<uint64_t>(mebibytes) << 20 : 0;
}
