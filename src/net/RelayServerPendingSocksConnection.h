#pragma once

#include <functional>

#include "net/DataPipe.h"
#include "net/PipeWriteQueue.h"
#include "net/RelayServerLocalSubnet.h"
#include "net/util/SockAddr.h"

namespace RelayServer {

// Stands below a console-client pipe (its event connection) until a
// console tunnel can carry it: what the pipe writes meanwhile is kept, in
// order, and goes into the tunnel first; from then on writes pass straight
// through and the console's bytes pass up.
//
// Threads: the network thread of the server's pool. Owned by the chain of
// the pipe above it.
class PendingSocksConnection final : public DataPipe {
 public:
  using EndFunction = std::function<void(PendingSocksConnection*)>;

  PendingSocksConnection(ConnectionPool* pool, const SockAddr& reply, McExpectedLocation location,
                         EndFunction end);
  ~PendingSocksConnection() override = default;

  bool Write(PacketSpan&& span) override;
  bool Write(std::span<const uint8_t> bytes) override;
  void SetState(DataPipe* caller, State state, const DataPipeError& error) override;
  State DataPipeOnState(DataPipe* reporter, State state, const DataPipeError& error) override;

  // Links tunnel below, after the kept bytes. A tunnel that is not
  // connected cannot carry the stream's start: this connection ends with an
  // error instead, and the tunnel is closed.
  void AttachTo(DataPipe* tunnel);
  bool IsAttached() const { return attached_; }
  const SockAddr& GetReplyAddress() const { return reply_; }
  McExpectedLocation GetExpectedLocation() const { return location_; }
  uint64_t BufferedBytes() const { return queue_.Bytes(); }

 private:
  void Ended();

  PipeWriteQueue queue_;
  const McExpectedLocation location_;
  const SockAddr reply_;
  EndFunction end_;
  bool attached_ = false;
};

}  // namespace RelayServer
