#pragma once

#include <sys/socket.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "net/utp3/SockAddr.h"
#include "util/MemArena.h"

// The datagrams of the shared peer port that are not uTP3, on their way from
// the uTP3 receive thread to the UDP manager's network thread, where the
// older stacks take them. A datagram becomes visible to the network thread
// only at the flush after its batch; at most the capacity less one wait at
// once, and one beyond is dropped (the older stacks recover from loss).
//
// Threads: Push and Flush on the one receive thread (the producer, owner of
// the payload arena); Drain on the network thread; Clear and SetCapacity
// while neither runs.
class UdpForeignQueue {
 public:
  struct Entry {
    Utp3::SockAddr source;
    Utp3::SockAddr destination;
    Memory::ArenaSpan payload;
    size_t length = 0;
  };

  explicit UdpForeignQueue(size_t capacity = 2) : capacity_(capacity) {}
  ~UdpForeignQueue();
  UdpForeignQueue(const UdpForeignQueue&) = delete;
  UdpForeignQueue& operator=(const UdpForeignQueue&) = delete;

  // Empties the queue and sets its capacity (entries + 1).
  void Reset(size_t capacity);
  // Copies the datagram; false when it was dropped (queue full, no memory).
  bool Push(const sockaddr* source, const sockaddr* destination, const uint8_t* data,
            size_t length);
  void Flush();
  // Hands every visible entry to take in order, then releases them; the
  // number handed.
  template <class F>
  size_t Drain(F&& take);
  // Drops every entry, visible or not, and gives the free payload blocks
  // back.
  void Clear();
  size_t Capacity() const { return capacity_; }

 private:
  Memory::Arena arena_{"UTP/UTP2/recvQueue", nullptr, 0, 0};
  Memory::ArenaAllocator allocator_;
  size_t capacity_;
  // Producer's side.
  std::vector<Entry> staged_;
  // Visible entries, under mutex_.
  std::mutex mutex_;
  std::vector<Entry> published_;
  std::atomic<size_t> publishedCount_{0};
  // The consumer's batch (kept for its storage).
  std::vector<Entry> draining_;
};

template <class F>
size_t UdpForeignQueue::Drain(F&& take) {
  if (publishedCount_.load(std::memory_order_acquire) == 0) return 0;
  {
    std::lock_guard<std::mutex> hold(mutex_);
    draining_.swap(published_);
    publishedCount_.store(0, std::memory_order_release);
  }
  for (Entry& entry : draining_) take(entry);
  const size_t handed = draining_.size();
  draining_.clear();
  return handed;
}
