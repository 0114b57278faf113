#include "transfer/TransferTypeDetector.h"

#include <cstring>
#include <memory>
#include <utility>

#include "core/PeerMessageConnection.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/ConnectionPool.h"
#include "core/SettingsRecords.h"
#include "torrent/DirectTorrent.h"
#include "torrent/DirectTorrent_v3Socket.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerConnectionSocket.h"
#include "torrent/PeerWire.h"
#include "transfer/BaseTransfer.h"


TransferTypeDetector::TransferTypeDetector(ConnectionPool* pool,
                                           DataPipeMessageThreadConfig& config,
                                           BaseTransfer* owner, const PeerID& peer,
                                           PeerVersion version)
    : DataPipeMessageThread(pool, true, config), owner_(owner), peer_(peer), version_(version) {}

void TransferTypeDetector::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>*,
                                               SocketPipe::WriteContinue* next) {
  if (outcome_ != Outcome::kNone) return;
  view_ = std::span<uint8_t>(handshake_, kPrefixSize);
  *next = SocketPipe::WriteContinue::Calling<TransferTypeDetector,
                                             &TransferTypeDetector::OnPrefixRead>(view_, this);
}

void TransferTypeDetector::OnPrefixRead(SocketPipe::WriteContinue* next) {
  if (std::memcmp(handshake_, PeerWire::kIdentV1, kPrefixSize) != 0) {
    *next = SocketPipe::WriteContinue();
    SwitchToPeerConnection<PeerMessageConnection>(TunnelCommand::kPeerMessageConnection);
    return;
  }
  *next = SocketPipe::WriteContinue::Calling<TransferTypeDetector,
                                             &TransferTypeDetector::OnHandshakeRead>(
      std::span<uint8_t>(handshake_ + kPrefixSize, kHandshakeSize - kPrefixSize), this);
}

void TransferTypeDetector::OnHandshakeRead(SocketPipe::WriteContinue* next) {
  view_ = std::span<uint8_t>(handshake_, kHandshakeSize);
  *next = SocketPipe::WriteContinue();
  if (std::memcmp(handshake_, PeerWire::kIdentV3, kHandshakeSize) != 0) {
    SwitchToPeerConnection<PeerConnection>(TunnelCommand::kPeerConnection);
    return;
  }
  if (version_.Packed() > kDirectV3After) {
    SwitchToDirectTorrentV3();
    return;
  }
  *next = SocketPipe::WriteContinue::Calling<TransferTypeDetector,
                                             &TransferTypeDetector::OnLoginLengthRead>(
      std::span<uint8_t>(loginLength_), this);
}

void TransferTypeDetector::OnLoginLengthRead(SocketPipe::WriteContinue* next) {
  const uint32_t length = uint32_t{loginLength_[0]} << 24 | uint32_t{loginLength_[1]} << 16 |
                          uint32_t{loginLength_[2]} << 8 | loginLength_[3];
  *next = SocketPipe::WriteContinue();
  if (length > kMaxLoginLength) {
    // Allocating what a peer names would let any tunnel peer take 4 GiB.
    outcome_ = Outcome::kLoginTooLong;
    Log("login of " + std::to_string(length) + " bytes refused");
    DataPipeRaiseError(DataPipeError::WithText(SE_NET_STREAM_ERROR, "TransferTypeDetector",
                                               "login too long"));
    return;
  }
  login_.resize(length);
  *next = SocketPipe::WriteContinue::Calling<TransferTypeDetector,
                                             &TransferTypeDetector::TryDirectTorrent>(
      std::span<uint8_t>(login_.data(), login_.size()), this);
  // An empty login is complete at once.
  if (length == 0) next->Call();
}

void TransferTypeDetector::TryDirectTorrent(SocketPipe::WriteContinue*) {
  if (GetPool()->IsPausedNT()) return;
  const bool v2 = version_.Packed() > kDirectV2After;
  outcome_ = v2 ? Outcome::kDirectTorrentV2 : Outcome::kDirectTorrent;
  DataPipeMessageThreadConfig& config = GetConfig();
  // The login is read: the socket takes it, and reads from the next byte.
  // The peer sends nothing after its login, so the socket accepts nothing.
  BaseTorrentFile::Socket* pipe;
  if (v2) {
    pipe = new DirectTorrent_v2::Socket(GetPool(), true, config, std::move(login_), 0);
  } else {
    pipe = new DirectTorrent::Socket(GetPool(), true, config, std::move(login_),
                                     DirectTorrent::FrameLimits{});
  }
  auto box = std::make_shared<std::shared_ptr<BaseTorrentFile::Socket>>(
      pipe, [](BaseTorrentFile::Socket* socket) { DataPipe::Delete(socket); });
  AttachNewPipe(pipe);
  config.PostFunction([box, detector = this] {
    std::shared_ptr<BaseTorrentFile::Socket> held = std::move(*box);
    BaseTransfer* owner = detector->GetOwner();
    if (owner == nullptr) return;
    owner->OnIncomingDirectTorrent(std::move(held), detector->GetPeer());
    owner->EraseDetector(detector);
  });
}

void TransferTypeDetector::SwitchToDirectTorrentV3() {
  outcome_ = Outcome::kDirectTorrentV3;
  if (GetPool()->IsPausedNT()) return;
  DataPipeMessageThreadConfig& config = GetConfig();
  const uint64_t maxMessage =
      DirectTorrent::FrameLimits{
          0, 0, static_cast<uint64_t>(CoreSettings().direct_torrent_max_file_size.load())}
          .MaxMessageLength();
  auto* pipe = new DirectTorrent_v3Socket(GetPool(), true, config, maxMessage);
  auto box = std::make_shared<std::shared_ptr<DirectTorrent_v3Socket>>(
      DirectTorrent_v3Socket::Wrap(pipe));
  DataPipe* socket = GetLower();
  AttachNewPipe(pipe);
  // The shared socket reads the handshake as the start of its first login.
  socket->OnDataConsumed(view_);
  config.PostFunction([box, detector = this] {
    std::shared_ptr<DirectTorrent_v3Socket> held = std::move(*box);
    BaseTransfer* owner = detector->GetOwner();
    if (owner == nullptr) return;
    owner->OnIncomingDirectTorrentV3(std::move(held), detector->GetPeer());
    owner->EraseDetector(detector);
  });
}

template <class Connection>
void TransferTypeDetector::SwitchToPeerConnection(TunnelCommand command) {
  using Socket = typename Connection::Socket;
  outcome_ = command == TunnelCommand::kPeerMessageConnection ? Outcome::kMessageConnection
                                                              : Outcome::kPeerWire;
  if (GetPool()->IsPausedNT()) return;
  DataPipeMessageThreadConfig& config = GetConfig();
  Socket* pipe;
  if constexpr (std::is_same_v<Connection, PeerConnection>) {
    pipe = new Socket(GetPool(), true, config);
  } else {
    pipe = new Socket(GetPool(), config);
  }
  auto box = std::make_shared<std::shared_ptr<Socket>>(Connection::WrapSocket(pipe));
  DataPipe* socket = GetLower();
  AttachNewPipe(pipe);
  // The new pipe reads the taken bytes again, from the socket's own
  // delivery, before anything received later.
  socket->OnDataConsumed(view_);
  config.PostFunction([box, command, detector = this] {
    std::shared_ptr<Socket> held = std::move(*box);
    BaseTransfer* owner = detector->GetOwner();
    if (owner == nullptr) return;
    if constexpr (std::is_same_v<Connection, PeerConnection>) {
      owner->OnIncomingPeerConnection(std::move(held), detector->GetPeer(), command);
    } else {
      owner->OnIncomingPeerMessageConnection(std::move(held), detector->GetPeer(), command);
    }
    owner->EraseDetector(detector);
  });
}

void TransferTypeDetector::AttachNewPipe(DataPipe* pipe) {
  DataPipe* socket = GetLower();
  pipe->BindWithNextNT(socket);
  ClearNext();
  pipe->DataPipeOnState(nullptr, kConnected, DataPipeError());
  if (!pipe->IsStarted()) pipe->StartNT();
}

void TransferTypeDetector::CloseMT(DataPipe* upper) {
  owner_ = nullptr;
  DataPipeMessageThread::CloseMT(upper);
}

DataPipe::State TransferTypeDetector::DataPipeOnState(DataPipe* reporter, State state,
                                                      const DataPipeError& error) {
  const State old = DataPipeMessageThread::DataPipeOnState(reporter, state, error);
  if (state == kError && old < kError) {
    GetConfig().PostFunction([detector = this] {
      if (BaseTransfer* owner = detector->GetOwner(); owner != nullptr) {
        owner->EraseDetector(detector);
      }
    });
  }
  return old;
}
