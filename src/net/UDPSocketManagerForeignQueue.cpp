/*
 * Push copies a datagram into arena memory and stages it without the mutex; Flush then moves the
 * whole batch to the published list under one lock.
 */
#include "net/UDPSocketManagerForeignQueue.h"

#include <cstring>

namespace {

// Payload blocks: a larger datagram gets a block of its own.
constexpr uint64_t kForeignBlockSize = 1048576;

// Null gives a default-constructed address; any family but AF_INET is read at sockaddr_in6's size.
Utp3::SockAddr ForeignAddress(const sockaddr* address) {
  Utp3::SockAddr result;
  if (address != nullptr) {
    result.Assign(address, address->sa_family == AF_INET ? sizeof(sockaddr_in)
                                                          : sizeof(sockaddr_in6));
  }
  return result;
}

}  // namespace

UdpForeignQueue::~UdpForeignQueue() {
  Clear();
}

void UdpForeignQueue::Reset(size_t capacity) {
  Clear();
  capacity_ = capacity < 2 ? 2 : capacity;
}

bool UdpForeignQueue::Push(const sockaddr* source, const sockaddr* destination,
                           const uint8_t* data, size_t length) {
  // With capacity 2 and nothing waiting, 0 + 0 + 1 is below 2 and the datagram is taken; the next
  // gives 1 + 0 + 1 and is dropped. Entries Drain has swapped out no longer count.
  if (staged_.size() + publishedCount_.load(std::memory_order_acquire) + 1 >= capacity_) {
    return false;
  }
  Memory::ArenaSpan payload;
  if (length != 0) {
    payload = allocator_.AllocateFromArena(arena_, length, kForeignBlockSize);
    if (payload.empty()) return false;
    std::memcpy(payload.data(), data, length);
  }
  staged_.push_back(Entry{ForeignAddress(source), ForeignAddress(destination), std::move(payload),
                          length});
  return true;
}

void UdpForeignQueue::Flush() {
  if (staged_.empty()) return;
  // The spans' references must be counted before another thread releases
  // them.
  allocator_.FlushPending();
  std::lock_guard<std::mutex> hold(mutex_);
  for (Entry& entry : staged_) published_.push_back(std::move(entry));
  staged_.clear();
  publishedCount_.store(published_.size(), std::memory_order_release);
}

void UdpForeignQueue::Clear() {
  staged_.clear();
  {
    std::lock_guard<std::mutex> hold(mutex_);
    published_.clear();
    publishedCount_.store(0, std::memory_order_release);
  }
  draining_.clear();
  allocator_.Reset();
  // Comes last: the entries cleared above held spans into the arena's blocks.
  arena_.FreeUnreferenced();
}
