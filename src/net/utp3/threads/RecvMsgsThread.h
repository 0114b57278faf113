#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_set>
#include <vector>

#include "net/utp3/SockAddr.h"
#include "net/utp3/threads/Thread.h"

namespace Utp3 {

class SocketDelivery;
struct RecvMsgEntry;

// Drains every receive ring in turn, checks each datagram's header, and
// hands uTP3 packets to their connection (by connection id and peer
// address) or to the listening socket, the rest back to the owner.
//
// Threads: its own; the counters are read and reset by the statistics.
class RecvMsgsThread final : public Thread {
 public:
  RecvMsgsThread(SocketList* list, Clock clock, ICtxEventHandler* handler, RecvMsgsRingSet& rings);
  ~RecvMsgsThread() override;

  // Statistics: uTP3 and other datagrams since the last call.
  uint64_t TakeUtp3Count() { return utp3Count_.exchange(0, std::memory_order_acq_rel); }
  uint64_t TakeForeignCount() { return foreignCount_.exchange(0, std::memory_order_acq_rel); }

  // One batch of entries from one ring, as the thread processes it.
  void ProcessBatch(RecvMsgEntry* entries, size_t count, int64_t nowUs);
  // Takes the published list when it changed (never blocks).
  void RefreshSockets();

 private:
  void Run() override;
  bool FindBatch(size_t& ring, size_t& first, size_t& count);
  Socket* FindConnected(uint16_t connectionId, const SockAddr& sender) const;
  void HandStray(const uint8_t* data, size_t length, const SockAddr& sender);
  // Closes the open delivery, noting whether it queued work for the owner.
  void CloseCursor();

  std::atomic<uint64_t> foreignCount_{0};
  std::atomic<uint64_t> utp3Count_{0};
  RecvMsgsRingSet& rings_;
  std::vector<Socket*> connected_;
  std::vector<Socket*> listening_;
  std::unordered_set<Socket*> pending_;
  std::unique_ptr<SocketDelivery> cursor_;
  size_t lastRing_ = 0;
  // Something for the owner's service pass since the last wake-up.
  bool ownerWork_ = false;
};

}  // namespace Utp3
