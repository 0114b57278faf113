#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>

#include "net/MultiplexorConnection.h"
#include "net/TunnelConnection.h"
#include "net/TunnelPacketHeader.h"
#include "net/TunnelledSocket.h"

// A tunnel with the header of one version (Traits): the multiplexor's header
// parser, control packets, the remote's opens and this side's.
//
// Threads: as TunnelConnection; the id counter is touched under the id
// mutex only.
template <typename Traits>
class TunnelConnectionImpl
    : public MultiplexorConnection<TunnelConnection, Traits, TunnelConnectionImpl<Traits>> {
  using Multiplexor = MultiplexorConnection<TunnelConnection, Traits, TunnelConnectionImpl<Traits>>;
  friend Multiplexor;

 public:
  using SocketImpl =
      std::conditional_t<Traits::kVersion == 1, TunnelledSocketV1, TunnelledSocketV2>;
  static constexpr size_t kMaxShareId = 64;
  // Queued control packets leave this much room in front for the pipes below.
  static constexpr size_t kControlHeadroom = 40;

  using Multiplexor::Multiplexor;
  ~TunnelConnectionImpl() override = default;

  // The creator seeds the counter with random bytes, so that a fresh
  // tunnel's ids start anywhere in this side's half.
  void SeedIdCounter(uint32_t counter) { idCounter_ = counter; }

  void SendPing() override;
  TunnelledSocket* ConnectVirtualSocket(DataPipe* upper, TunnelCommand command,
                                        const ByteVector& shareId,
                                        TunnelledSocket::Timeout timeout) override;

  // Writes a control packet: bare headers go down at once once the remote
  // has spoken; the rest is staged for the pipe below.
  void SendControl(uint8_t type, uint32_t id, std::span<const uint8_t> payload);

 private:
  // The multiplexor's hooks.
  void OnHeader();
  void OnCollected();
  void SendClose(uint32_t id) { SendControl(TunnelPacketHeader::kClose, id, {}); }
  void LogUnknownConnection(uint8_t type, uint32_t id);

  void OnOpen(const TunnelPacketHeader& header, const ByteVector& shareId);
  // The remote's opens are capped per tunnel (tunnel_max_sockets) and per
  // remote peer over all its tunnels (tunnel_max_sockets_per_peer): true
  // when one more may be taken, which is then counted.
  bool TakeRemoteSocket();
  void OnSocketDetached(TunnelledSocket* socket);
  // The remote peer's budget of frames begun (peer_max_undelivered_mb),
  // shared by its sockets over all its tunnels.
  std::shared_ptr<PeerFrameBudget> FrameBudget();
  void OpenNT(TunnelledSocket* socket, DataPipe* upper, uint8_t type, const ByteVector& shareId);
  void RaiseTunnelError(SYNC_ERROR code, const char* message) {
    this->RaiseStreamError(code, "TunnelConnection", message);
  }
  // The next id of this side: the side with the greater PeerID opens only
  // ids with the top bit set.
  uint32_t NextId();

  TunnelPacketHeader openHeader_;
  uint8_t shareId_[kMaxShareId] = {};
  uint32_t idCounter_ = 0;
  // Sockets the remote opened that are in the table.
  size_t remoteSockets_ = 0;
};

extern template class TunnelConnectionImpl<TunnelConnectionVersion1Traits>;
extern template class TunnelConnectionImpl<TunnelConnectionVersion2Traits>;
