#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "net/utp3/ContextConfig.h"
#include "net/utp3/SendAckQueue.h"
#include "net/utp3/SockAddr.h"
#include "net/utp3/SocketConfig.h"
#include "util/MemArena.h"

namespace Utp3 {

struct SendThreadSignal;

// One connection's datagrams prepared for one send thread: a ring of
// message headers naming the peer, each pointing at one packet, filled by
// the dispatch thread and handed by the send thread to one batched send
// call. The batch holds references on the arena blocks of its packets until
// they are sent, counted per run of packets from one block.
//
// Threads: the dispatch thread fills (slots, tail, block references); the
// send thread takes (head, sent). Head, tail and sent are atomics.
class SendThreadBatch {
 public:
  // Which packets of an acknowledgement set are still to be taken.
  struct AckCursor {
    SendAckQueue::Buffer* buffer = nullptr;
    size_t index = 0;
  };

  SendThreadBatch(const SocketConfig& socketConfig, const ContextConfig& contextConfig,
                  const SockAddr& peer, SendThreadSignal* signal, Memory::MemoryLimit* limit);
  ~SendThreadBatch();
  SendThreadBatch(const SendThreadBatch&) = delete;
  SendThreadBatch& operator=(const SendThreadBatch&) = delete;

  static size_t SlotCount(const SocketConfig& socketConfig, const ContextConfig& contextConfig);
  static uint64_t PerCallLimit(const ContextConfig& contextConfig);

  // Dispatch thread.
  bool FillFromAckQueue(AckCursor& cursor, uint64_t& byteBudget);
  size_t FreeSlots() const;
  // One packet into the next free slot (false when none is free); block is
  // the arena block of the packet's bytes, or null. Publish makes the
  // appended packets the send thread's and wakes it.
  bool Append(const uint8_t* data, size_t length, Memory::ArenaBlock* block);
  void Publish();
  void ReleaseSent();
  void Discard();
  void SetPeerPort(uint16_t port);
  void SetName(const std::string& name) { name_ = name; }

  // Send thread: the contiguous queued headers from the head, at most the
  // per-call limit; then Consumed with how many the send call took.
  mmsghdr* PendingRun(size_t& count);
  void Consumed(size_t count);

  // Dispatch thread: whether the packet at data waits in the batch unsent
  // (appended or published, not yet taken by a send call).
  bool Holds(const uint8_t* data) const;

  uint64_t Capacity() const { return capacity_; }
  uint64_t PerCallLimit() const { return perCallLimit_; }
  size_t Queued() const;
  const SockAddr& Peer() const { return peer_; }
  size_t BlockRecords() const { return blocks_.size(); }

 private:
  struct BlockReference {
    Memory::ArenaBlock* block;
    int64_t toAdd;
    int64_t held;
  };
  void SettleOpenRecord();

  std::atomic<uint64_t> head_{0};
  std::atomic<uint64_t> tail_{0};
  uint64_t pendingTail_ = 0;  // appended, not yet published
  uint64_t capacity_ = 1;
  uint64_t lastIndex_ = 0;
  mmsghdr* slots_ = nullptr;
  Memory::ArenaBlock* storage_ = nullptr;
  SockAddr peer_;
  SocketConfig config_;
  uint64_t perCallLimit_;
  std::atomic<uint64_t> sent_{0};
  uint64_t released_ = 0;
  std::vector<iovec> iovecs_;
  std::vector<BlockReference> blocks_;
  SendThreadSignal* signal_;
  std::string name_;
};

}  // namespace Utp3
