#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "core/PeerID.h"
#include "net/PeerFrameBudget.h"
#include "net/VirtualSocketDataPipe.h"
#include "util/ByteVector.h"

// One virtual connection inside a tunnel, seen from above: the bottom pipe of
// the chain of whatever runs on it. Its writes become the tunnel's data
// packets; the tunnel steers the payload of its id straight into the read
// target the pipe above leaves with it. The tunnel is its lower pipe from
// AttachToTunnel until the tunnel detaches it; the socket does not own it.
// The subclasses differ only in how writes are framed.
//
// Threads: the tunnel pool's network thread; an opened socket is made on the
// core thread by the tunnel's ConnectVirtualSocket.
class TunnelledSocket : public VirtualSocketDataPipe {
 public:
  // kNone: no inactivity time-out (cluster connections that idle for long).
  enum class Timeout : uint8_t { kDefault = 0, kNone = 1 };

  // timeoutSeconds is net_default_timeout, used unless timeout is kNone.
  TunnelledSocket(ConnectionPool* pool, bool incoming, uint32_t remoteVersion,
                  const PeerID& remotePeer, uint32_t id, const ByteVector& shareId, Timeout timeout,
                  int64_t timeoutSeconds);
  ~TunnelledSocket() override;

  // Starts the chain above from its top, then takes tunnel as its lower pipe.
  void AttachToTunnel(DataPipe* tunnel);
  // Arms the inactivity time-out when it is on.
  void StartNT() override;
  // true turns the time-out off (and disarms it); false turns it back on.
  void SetNoTimeout(bool off);

  uint32_t GetId() const { return id_; }
  uint32_t GetKey() const { return id_; }
  const PeerID& GetPeerId() const { return remotePeer_; }
  uint32_t GetPeerVersion() const { return remoteVersion_; }
  const ByteVector& GetShareId() const { return shareId_; }
  bool HasTimeout() const { return timeoutOn_; }
  // The budget of frames begun that the remote peer's sockets share: set
  // by the tunnel before the socket is attached, read by the readers above.
  void SetFrameBudget(std::shared_ptr<PeerFrameBudget> budget) { frameBudget_ = std::move(budget); }
  const std::shared_ptr<PeerFrameBudget>& GetFrameBudget() const { return frameBudget_; }
  // The budget of the tunnelled socket at the bottom of pipe's chain; none
  // for a chain outside tunnels.
  static std::shared_ptr<PeerFrameBudget> FrameBudgetBelow(DataPipe* pipe);
  // Network thread: while held, the tunnel reads nothing more (for any of
  // its sockets); a socket leaving the tunnel lets go.
  void HoldReading(bool hold);
  // The tunnelled socket at the bottom of pipe's chain; null outside tunnels.
  static TunnelledSocket* Below(DataPipe* pipe);

 protected:
  // The lower pipe to write to, with the activity recorded; null once
  // detached.
  DataPipe* WriteTarget();
  // One piece of a packet to the tunnel; false once the socket is detached
  // (a failing write may detach it). The chain below answers false for
  // bytes it only queued, so that answer cannot stop a packet halfway: the
  // next piece must follow, or the tunnel's stream would break.
  bool WriteDown(std::span<const uint8_t> bytes);

 private:
  uint32_t remoteVersion_;
  PeerID remotePeer_;
  uint32_t id_;
  ByteVector shareId_;
  bool timeoutOn_;
  int64_t defaultTimeout_;
  std::shared_ptr<PeerFrameBudget> frameBudget_;
};

// Writes cut into data packets of at most 1,462 payload bytes.
class TunnelledSocketV1 : public TunnelledSocket {
 public:
  using TunnelledSocket::TunnelledSocket;
  bool Write(PacketSpan&& span) override;
  bool Write(std::span<const uint8_t> bytes) override;
};

// One data packet per write; a span with room in front takes its header
// there and goes down whole.
class TunnelledSocketV2 : public TunnelledSocket {
 public:
  using TunnelledSocket::TunnelledSocket;
  bool Write(PacketSpan&& span) override;
  bool Write(std::span<const uint8_t> bytes) override;
};
