#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "core/PeerID.h"
#include "core/PeerVersion.h"
#include "net/DataPipeMessageThread.h"
#include "net/TunnelPacketHeader.h"
#include "torrent/PeerWire.h"
#include "util/ByteVector.h"

class BaseTransfer;

// Sits on a socket a peer opened without naming its protocol and reads the
// first bytes to tell which one it speaks: a 4-byte message length (peer
// message connection), the peer wire handshake, or the direct-torrent
// handshake with, from older agents, a login record behind it. Once it knows,
// it puts the protocol's pipe in its place, hands back the bytes it took so
// that the new pipe reads the stream from its first byte, and posts the new
// connection to the core thread for its transfer.
//
// Owned only by its transfer's detector set. There is no time-out of its own:
// the tunnel's idle check stays on while it waits.
//
// Threads: made and fed on the socket pool's network thread; CloseMT (which
// clears the owner) and the posted functions on the core thread.
class TransferTypeDetector : public DataPipeMessageThread {
 public:
  static constexpr size_t kHandshakeSize = PeerWire::kIdentSize;
  static constexpr size_t kPrefixSize = 5;
  // A direct-torrent login above this closes the socket unread.
  static constexpr uint32_t kMaxLoginLength = 64 * 1024;
  // Above this version a peer's direct torrent is version 3 (no login
  // read here); above the second a version 2 one.
  static constexpr uint32_t kDirectV3After = 0x02FFFFFF;
  static constexpr uint32_t kDirectV2After = 0x0202FFFF;

  // What the detector decided; kNone while it still reads.
  enum class Outcome : uint8_t {
    kNone,
    kMessageConnection,
    kPeerWire,
    kDirectTorrent,
    kDirectTorrentV2,
    kDirectTorrentV3,
    kLoginTooLong,
  };

  TransferTypeDetector(ConnectionPool* pool, DataPipeMessageThreadConfig& config,
                       BaseTransfer* owner, const PeerID& peer, PeerVersion version);

  void DataPipeOnDataStart(DataPipe* lower, std::span<uint8_t>* received,
                           SocketPipe::WriteContinue* next) override;
  // Clears the owner first: functions posted earlier then find none.
  void CloseMT(DataPipe* upper) override;
  // A rise to error posts the detector's removal from its owner's set.
  State DataPipeOnState(DataPipe* reporter, State state, const DataPipeError& error) override;

  // Core thread.
  BaseTransfer* GetOwner() const { return owner_; }
  const PeerID& GetPeer() const { return peer_; }
  PeerVersion GetPeerVersion() const { return version_; }

 private:
  void OnPrefixRead(SocketPipe::WriteContinue* next);
  void OnHandshakeRead(SocketPipe::WriteContinue* next);
  void OnLoginLengthRead(SocketPipe::WriteContinue* next);
  void TryDirectTorrent(SocketPipe::WriteContinue* next);
  // Builds Connection's socket pipe in the detector's place and posts it to
  // the owner; the bytes taken so far are read again by the new pipe.
  template <class Connection>
  void SwitchToPeerConnection(TunnelCommand command);
  void AttachNewPipe(DataPipe* pipe);
  // A version 3 peer's shared socket, which reads the handshake again.
  void SwitchToDirectTorrentV3();

  BaseTransfer* owner_;
  uint8_t handshake_[kHandshakeSize] = {};
  std::span<uint8_t> view_;
  uint8_t loginLength_[4] = {};
  ByteVector login_;
  PeerID peer_;
  PeerVersion version_;
  Outcome outcome_ = Outcome::kNone;
};
