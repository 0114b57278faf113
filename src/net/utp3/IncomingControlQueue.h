#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <ostream>

#include "net/utp3/ArenaRing.h"
#include "net/utp3/SocketConfig.h"
#include "util/MemArena.h"

namespace Utp3 {

// A received acknowledgement-type packet waiting for the send step.
struct AckIncomingPacket {
  const uint8_t* data = nullptr;
  size_t length = 0;
  Memory::ArenaSpan span;  // owns the bytes
};
static_assert(sizeof(AckIncomingPacket) == 32);

// The acknowledgement packets a socket received, queued by the receive
// thread until the dispatch thread's send step drains them newest first and
// passes on only those that newer ones have not made obsolete.
//
// Threads: the receive thread pushes (growing the ring under the exclusive
// guard); the dispatch thread drains under the shared guard.
class IncomingControlQueue {
 public:
  using PassOn = std::function<void(const uint8_t* packet, size_t length)>;

  IncomingControlQueue(const SocketConfig& config, Memory::MemoryLimit* limit);
  IncomingControlQueue(const IncomingControlQueue&) = delete;
  IncomingControlQueue& operator=(const IncomingControlQueue&) = delete;

  // Receive thread: false (the packet released) when the ring is at its
  // largest and full, or its storage is refused.
  bool Push(AckIncomingPacket packet);
  // Dispatch thread: visits every queued packet newest first, passes on the
  // useful ones, releases all; returns how many were passed on.
  size_t ProcessAcks(const PassOn& passOn);
  bool WriteStats(std::ostream& out);
  size_t Count() const;

 private:
  ArenaRing<AckIncomingPacket> ring_;
  std::atomic<uint64_t> largestBatch_{0};
};

}  // namespace Utp3
