#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "net/PipeWriteQueue.h"
#include "net/SocketDataPipe.h"
#include "util/QuotaConnection.h"

class InProcPool;
class RunContext;

// One end of a connection between two peers of the same agent: the bottom
// pipe of its chain, linked to the other end as its peer. Bytes written into
// it are copied into its own arena blocks and moved by a posted step into
// the peer's reader, exactly where a socket end puts what it received. The
// upload bucket's grants bound what one step moves; with none left the step
// is posted again from the pool's next 50-ms step.
//
// Threads: the in-process pool's network thread; built on the core thread.
class InProcPipe : public SocketDataPipe {
 public:
  InProcPipe(InProcPool* pool, std::shared_ptr<RunContext> runContext, const SockAddr& local,
             const SockAddr& remote, bool incoming);
  ~InProcPipe() override;

  // The incoming end is connected at once, the outgoing one once both ends
  // have started.
  void StartNT() override;
  // The bytes are copied; the span stays with the caller.
  bool Write(PacketSpan&& span) override;
  // False, with SE_NOT_ENOUGH_MEMORY raised, when no block can be had.
  bool Write(std::span<const uint8_t> bytes) override;
  bool Flush() override { return true; }
  bool HasPendingWrites() const override { return !queue_.IsEmpty(); }
  void SetQuota(const Quota::Transfer* owner, bool limited) override {
    quota_.Request(owner, limited);
  }
  // Unlinks both ends in a posted step; the peer gets SE_CONNECTION_EOF.
  void CloseMT(DataPipe* upper) override;
  // No descriptor to poll.
  void OnPollEvents() override {}
  void SetPollEntry(pollfd*) override {}
  void ClearPollEntry() override {}

  // Network thread.
  static void Link(InProcPipe* first, InProcPipe* second);
  void SendData();
  // The walk of one send step: moves up to budget bytes to the peer, the
  // budget spent across the entries; returns what is left of it.
  uint64_t MoveQueued(uint64_t budget);
  InProcPipe* GetPeer() const { return peer_; }
  PipeWriteQueue& GetWriteQueue() { return queue_; }

 private:
  void CheckConnected();
  void ScheduleSend();
  // False when the peer's reader stopped taking bytes.
  bool DeliverToPeer(uint8_t* data, size_t count);

  std::shared_ptr<RunContext> runContext_;
  Quota::Connection quota_;
  InProcPipe* peer_ = nullptr;
  PipeWriteQueue queue_;
  bool sendScheduled_ = false;
};
