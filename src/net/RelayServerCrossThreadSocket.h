#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "net/RelayServerSocket.h"
#include "util/PacketBuffer.h"

namespace RelayServer {

// A joint between links of two pools: what one client sends is copied into
// the other side's output queue on the sender's thread, and a task posted to
// the other link's thread writes it out. The close goes to the other thread
// and back before the joint is let go, so that neither link closes while the
// other still holds the joint.
//
// Threads: side A's thread produces into side B's queue and consumes A's,
// B's thread the reverse; each queue's ring has one producer and one
// consumer.
class alignas(64) CrossThreadSocket final : public Socket {
 public:
  // A queue's ring; entries beyond it wait in the locked overflow.
  static constexpr size_t kRingEntries = 1024;

  CrossThreadSocket(IncomingConnection* requester, const PeerID& requesterPeer, uint32_t id);
  ~CrossThreadSocket() override;

  void SetSecondSide(IncomingConnection* target, const PeerID& targetPeer) override;
  void OnCloseHeader(IncomingConnection* from, uint8_t* header) override;
  uint8_t* OnHeader(IncomingConnection* from, uint8_t* header) override;
  void OnData(IncomingConnection* from, std::span<const uint8_t> bytes) override;
  IncomingConnection* OtherLink(const IncomingConnection* from) const override;
  bool OnWon() override;

  // For tests: entries queued for a side (A's when sideA), in the ring and
  // in the overflow.
  size_t RingCount(bool sideA) const;
  size_t OverflowCount(bool sideA) const;

 protected:
  uint64_t QueuedFor(const IncomingConnection* from) const override;

 private:
  struct CTSide : Side {
    static constexpr size_t kSlots = kRingEntries + 1;
    CTSide() = default;
    CTSide(const CTSide&) = delete;
    CTSide& operator=(const CTSide&) = delete;
    ~CTSide() { delete[] ring.load(); }
    // kSlots entries, made by the producer once the joint carries a
    // connection (about 24 KB): an offer that never takes its CONNECT queues
    // its few headers in the overflow and costs no ring.
    std::atomic<PacketSpan*> ring{nullptr};
    std::atomic<size_t> head{0};  // consumer's
    std::atomic<size_t> tail{0};  // producer's
    mutable std::mutex overflowLock;
    std::deque<PacketSpan> overflow;
    std::atomic<size_t> overflowCount{0};
    std::atomic<bool> writeTaskPosted{false};
    std::atomic<uint64_t> queuedBytes{0};
    // The party of the other side's link, whose bytes this queue holds.
    std::shared_ptr<Party> from;
  };

  CTSide& Own(const IncomingConnection* from);
  CTSide& Other(const IncomingConnection* from);
  // Sender's thread: a copy of bytes from sender's pool into side's queue.
  void QueueCopy(IncomingConnection* sender, CTSide& side, std::span<const uint8_t> bytes);
  void Enqueue(CTSide& side, PacketSpan&& span);
  void PostWriteTask(CTSide& side);
  // The side's link thread.
  void RunWriteTask(CTSide& side);
  static void ClearQueue(CTSide& side);

  CTSide sideA_;
  CTSide sideB_;
};

}  // namespace RelayServer
