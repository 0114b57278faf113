#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

class DiskBuffer;

// The agent-wide limit on the memory that indexing read buffers hold: hands
// out DiskBuffers while the bytes handed out (each counted page-rounded) stay
// below hashing_memory_limit, and queues further requests, first in first
// out, until buffers come back. One per agent, owned by the core manager.
//
// Threads: any, under mutex_. Buffers are allocated and callbacks run after
// the mutex is released: a granted request's callback on the requesting
// thread, a waiter's on the releasing thread, so callbacks may request and
// release again.
class IndexingBufferPool {
 public:
  using Callback = std::function<void(std::shared_ptr<DiskBuffer>)>;

  // limitMb: the hashing_memory_limit setting in MiB, read at every decision.
  explicit IndexingBufferPool(const std::atomic<int32_t>& limitMb) : limitMb_(limitMb) {}
  IndexingBufferPool(const IndexingBufferPool&) = delete;
  IndexingBufferPool& operator=(const IndexingBufferPool&) = delete;

  // Grants a buffer of size bytes (begin 0, end size) to callback, now or
  // after later releases. A buffer that cannot be allocated is handed over
  // empty (no storage, end 0) and counts nothing.
  void RequestBuffer(uint64_t size, Callback callback);
  // Gives the buffer's page-rounded size back and grants the waiters that fit
  // now, in order. The caller may keep its reference.
  void ReleaseBuffer(const DiskBuffer& buffer);

  bool IsIdle() const;
  uint64_t GetBytesInUse() const;
  size_t GetQueuedCount() const;
  // A non-fatal assertion when the pool is not idle.
  void AssertIdleAtStart() const;
  void AssertIdleAtStop() const;

 private:
  struct Request {
    uint64_t rounded;
    uint64_t size;
    Callback callback;
  };

  // The limit in bytes, in 64 bits: the setting's MiB would not fit 32.
  uint64_t GetLimit() const;
  // Whether another buffer may go out now. With nothing out one always may,
  // so that a limit below one buffer (or 0) still lets indexing go on, one
  // buffer at a time.
  bool HasRoom() const { return bytesInUse_ == 0 || bytesInUse_ < GetLimit(); }
  // Takes rounded bytes back and moves the waiters that now fit, in order,
  // out of the queue; under mutex_.
  std::vector<Request> TakeBackLocked(uint64_t rounded);
  // Allocates and hands out each request's buffer, giving back the bytes of
  // those that could not be allocated and granting whoever that lets in.
  void Grant(std::vector<Request> granted);

  const std::atomic<int32_t>& limitMb_;
  mutable std::mutex mutex_;
  uint64_t bytesInUse_ = 0;
  std::deque<Request> waiting_;
};
