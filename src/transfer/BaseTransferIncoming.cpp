// The sockets peers open in their tunnels to this share: recognised by their
// tunnel command (or by a detector reading their first bytes), put under the
// protocol's pipe on the network thread and attached to their peer on the
// core thread.

#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>

#include "core/PeerMessageConnection.h"
#include "core/SettingsRecords.h"
#include "core/SyncPeer.h"
#include "fs/SyncFilesController.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/ConnectionPool.h"
#include "net/TunnelConnection.h"
#include "net/TunnelPacketHeader.h"
#include "net/TunnelledSocket.h"
#include "scale/ClusterAlignment.h"
#include "scale/ClusterTransferSocket.h"
#include "torrent/PeerConnection.h"
#include "torrent/DirectTorrent.h"
#include "torrent/PeerConnectionSocket.h"
#include "transfer/BaseTransfer.h"
#include "transfer/TransferTorrentFinder.h"
#include "transfer/TransferTypeDetector.h"

namespace {

// Takes a socket accepted from a peer's tunnel on the network thread and gets it to the transfer's
// handler on the thread that runs the config's posted functions. The tunnel command picks a traits
// type, which says what pipe to build, how to own it and which handler receives it. A socket with
// no stated command goes to a detector, kept in a mutex-guarded set until it is erased or
// released. Posted functions hold only a weak token of the transfer, so one that has gone by then
// simply drops the socket.
DataPipeMessageThreadConfig* incomingConfigForTests = nullptr;

// The static is built on first use and returned by reference, so the setter and the accepting code
// share one object.
BaseTransfer::PeerWireInterposer& PeerWireInterposerSet() {
  static BaseTransfer::PeerWireInterposer interposer;
  return interposer;
}

// What each connection type builds and which handler takes it.
template <class Connection>
struct IncomingTraits;

// The general template has no body, so a connection type without its own specialisation fails to
// compile instead of being accepted with no handler.
template <>
struct IncomingTraits<PeerConnection> {
  using Socket = PeerConnection::Socket;
  static Socket* Make(ConnectionPool* pool, DataPipeMessageThreadConfig& config, TunnelledSocket*) {
    return new Socket(pool, true, config);
  }
  static std::shared_ptr<Socket> Wrap(Socket* socket) { return PeerConnection::WrapSocket(socket); }
  static void Deliver(BaseTransfer* transfer, std::shared_ptr<Socket> socket, const PeerID& id,
                      TunnelCommand command) {
    transfer->OnIncomingPeerConnection(std::move(socket), id, command);
  }
};

template <>
struct IncomingTraits<PeerMessageConnection> {
  using Socket = PeerMessageConnection::Socket;
  static Socket* Make(ConnectionPool* pool, DataPipeMessageThreadConfig& config, TunnelledSocket*) {
    return new Socket(pool, config);
  }
  static std::shared_ptr<Socket> Wrap(Socket* socket) {
    return PeerMessageConnection::WrapSocket(socket);
  }
  static void Deliver(BaseTransfer* transfer, std::shared_ptr<Socket> socket, const PeerID& id,
                      TunnelCommand command) {
    transfer->OnIncomingPeerMessageConnection(std::move(socket), id, command);
  }
};

// A direct torrent's own socket (version 1 or 2 by the peer's version, as
// both ends choose): the peer's login comes first on its stream, and the
// socket reads it before the handover.
template <>
struct IncomingTraits<DirectTorrent> {
  using Socket = BaseTorrentFile::Socket;
  // ReadsLoginFirst looks for this member by name; a traits type that lacks it counts as false and
  // is handed over at once.
  static constexpr bool kReadsLoginFirst = true;
  // The bound is exclusive: a peer whose version equals kDirectV2After still gets the version 1
  // socket, the next higher one version 2. The choice has to match the peer's, or the two ends
  // would frame the stream differently.
  static Socket* Make(ConnectionPool* pool, DataPipeMessageThreadConfig& config,
                      TunnelledSocket* accepted) {
    // The peer sends nothing after its login: the socket takes no frame.
    if (accepted->GetPeerVersion() > TransferTypeDetector::kDirectV2After) {
      return new DirectTorrent_v2::Socket(pool, true, config, ByteVector(), 0);
    }
    return new DirectTorrent::Socket(pool, true, config, ByteVector(),
                                     DirectTorrent::FrameLimits{});
  }
  static std::shared_ptr<Socket> Wrap(Socket* socket) {
    // The pipe must go through DataPipe::Delete, so the shared_ptr carries that as its deleter in
    // place of a plain delete.
    return std::shared_ptr<Socket>(socket, [](Socket* pipe) { DataPipe::Delete(pipe); });
  }
  static void Deliver(BaseTransfer* transfer, std::shared_ptr<Socket> socket, const PeerID& id,
                      TunnelCommand) {
    transfer->OnIncomingDirectTorrent(std::move(socket), id);
  }
};

// A version 3 direct socket, shared by every direct download of the peer.
template <>
struct IncomingTraits<DirectTorrent_v3Socket> {
  using Socket = DirectTorrent_v3Socket;
  static Socket* Make(ConnectionPool* pool, DataPipeMessageThreadConfig& config, TunnelledSocket*) {
    // The limit is worked out from the setting as it stands when the socket is made; a later
    // change reaches only sockets accepted after it.
    const uint64_t maxMessage =
        DirectTorrent::FrameLimits{
            0, 0, static_cast<uint64_t>(CoreSettings().direct_torrent_max_file_size.load())}
            .MaxMessageLength();
    return new Socket(pool, true, config, maxMessage);
  }
  static std::shared_ptr<Socket> Wrap(Socket* socket) { return Socket::Wrap(socket); }
  static void Deliver(BaseTransfer* transfer, std::shared_ptr<Socket> socket, const PeerID& id,
                      TunnelCommand) {
    transfer->OnIncomingDirectTorrentV3(std::move(socket), id);
  }
};

// A connection from another cluster's leader: its member lists wait in the
// reader until the cluster's alignment takes it.
template <>
struct IncomingTraits<Scaleout::AlignmentConnection> {
  using Socket = Scaleout::AlignmentConnection;
  static Socket* Make(ConnectionPool* pool, DataPipeMessageThreadConfig& config, TunnelledSocket*) {
    return new Socket(pool, config);
  }
  static std::shared_ptr<Socket> Wrap(Socket* socket) { return Socket::Wrap(socket); }
  static void Deliver(BaseTransfer* transfer, std::shared_ptr<Socket> socket, const PeerID& id,
                      TunnelCommand) {
    transfer->OnIncomingAlignment(std::move(socket), id);
  }
};

// The requires test lets a traits type leave the flag out altogether; naming it directly would not
// compile for those.
template <class Traits>
constexpr bool ReadsLoginFirst() {
  if constexpr (requires { Traits::kReadsLoginFirst; }) {
    return Traits::kReadsLoginFirst;
  } else {
    return false;
  }
}

}  // namespace

// SwitchToPeerConnection keeps this reference in its hand-over function, so a config set for tests
// has to outlive the sockets accepted with it.
DataPipeMessageThreadConfig& BaseTransfer::IncomingConfig() {
  return incomingConfigForTests != nullptr ? *incomingConfigForTests
                                           : DataPipeMessageThreadConfig::Default();
}

// Passing null brings the default config back.
void BaseTransfer::SetIncomingConfigForTests(DataPipeMessageThreadConfig* config) {
  incomingConfigForTests = config;
}

// An empty function turns interposing off, since the accepting code tests it before calling.
void BaseTransfer::SetPeerWireInterposer(PeerWireInterposer interposer) {
  PeerWireInterposerSet() = std::move(interposer);
}

void BaseTransfer::OnTunnelReady(TunnelConnection* tunnel) {
  if (tunnel == nullptr || quotaOwner_ == nullptr) return;
  // The quota goes on the lowest pipe of the chain: with tunnel over A over B, B gets it. A tunnel
  // with nothing beneath it is its own end and is left without one.
  DataPipe* end = tunnel;
  while (end->GetLower() != nullptr) end = end->GetLower();
  if (end != tunnel) end->SetQuota(quotaOwner_.get(), true);
}

// True means the socket was taken over, false that it was refused. Commands that break out of the
// switch are logged below; a refusal inside one of the called methods returns false without that
// line.
bool BaseTransfer::OnTunnelSocketAcceptedNT(const PeerID& id, PeerVersion version,
                                            TunnelledSocket* socket, TunnelCommand command) {
  switch (command) {
    case TunnelCommand::kPeerConnection:
    case TunnelCommand::kPeerConnectionHandedOn:
      return SwitchToPeerConnection<PeerConnection>(socket, id, command);
    case TunnelCommand::kPeerMessageConnection:
      return SwitchToPeerConnection<PeerMessageConnection>(socket, id, command);
    case TunnelCommand::kDirectTorrentV3:
      return SwitchToPeerConnection<DirectTorrent_v3Socket>(socket, id, command);
    case TunnelCommand::kDirectTorrent:
      return SwitchToPeerConnection<DirectTorrent>(socket, id, command);
    case TunnelCommand::kUnstated:
      return StartDetector(id, version, socket);
    case TunnelCommand::kClusterTransfer:
      if (inCluster_.load()) return AcceptClusterTransferNT(socket, id);
      // Without a cluster nobody takes the socket, so its idle time-out stays.
      break;
    case TunnelCommand::kClusterAlignment:
      if (!inCluster_.load()) break;
      // The other leader keeps it open while both lead.
      socket->SetNoTimeout(true);
      return SwitchToPeerConnection<Scaleout::AlignmentConnection>(socket, id, command);
    default:
      break;
  }
  LogDebug(LogCategory::kCore, "SF[%R] [%04X]: socket of command %d refused", &GetLogTag(),
           id.ShortTag(), static_cast<int32_t>(command));
  return false;
}

bool BaseTransfer::StartDetector(const PeerID& id, PeerVersion version, TunnelledSocket* socket) {
  ConnectionPool* pool = socket->GetPool();
  // A paused pool refuses the socket before anything is built, so there is nothing to undo.
  if (pool->IsPausedNT()) return false;
  auto* detector = new TransferTypeDetector(pool, IncomingConfig(), this, id, version);
  std::shared_ptr<TransferTypeDetector> held(
      detector, [](TransferTypeDetector* pipe) { DataPipe::Delete(pipe); });
  {
    std::lock_guard<std::mutex> hold(detectorsMutex_);
    // The set becomes the only owner here, and the raw pointer serves for the rest. Registering
    // before the start lets an EraseDetector call find the detector however soon it comes.
    detectors_.insert(std::move(held));
  }
  detector->BindWithNextNT(socket);
  detector->StartNT();
  return true;
}

// Builds the pipe over the tunnel's socket, then posts its delivery. True says only that the
// socket was taken: delivery can still be dropped later if the pipe fails or the transfer goes.
template <class Connection>
bool BaseTransfer::SwitchToPeerConnection(TunnelledSocket* socket, const PeerID& id,
                                          TunnelCommand command) {
  using Traits = IncomingTraits<Connection>;
  ConnectionPool* pool = socket->GetPool();
  if (pool->IsPausedNT()) return false;
  DataPipeMessageThreadConfig& config = IncomingConfig();
  auto* pipe = Traits::Make(pool, config, socket);
  // The box is one owner shared by the copies of the hand-over function. Whichever posted function
  // runs moves the socket out and leaves the box null, so ownership passes on once.
  auto box = std::make_shared<std::shared_ptr<typename Traits::Socket>>(Traits::Wrap(pipe));
  // The token is locked only inside the posted function; holding it strongly here would keep it
  // from telling that the transfer has gone.
  std::weak_ptr<BaseTransfer*> weak = selfToken_;
  auto handOver = [box, id, weak, command, &config] {
    config.PostFunction([box, id, weak, command] {
      // Moving out first means that each early return below releases the socket as held goes out
      // of scope.
      std::shared_ptr<typename Traits::Socket> held = std::move(*box);
      // The pipe may have failed between posting and running. The comparison relies on kError and
      // the states after it in the enum being the unusable ones.
      if (held->GetState() >= DataPipe::kError) return;
      const std::shared_ptr<BaseTransfer*> transfer = weak.lock();
      if (transfer == nullptr) return;
      Traits::Deliver(*transfer, std::move(held), id, command);
    });
  };
  if constexpr (ReadsLoginFirst<Traits>()) {
    // Until its login has come the socket is the box's alone: a socket that
    // fails first closes when the tunnel lets go of it.
    pipe->ReadLoginFirst([handOver, box] {
      if (*box != nullptr) handOver();
    });
    pipe->BindWithNextNT(socket);
    pipe->StartNT();
    return true;
  }
  DataPipe* below = socket;
  // Only PeerConnection can have a pipe put in between. The chain is then socket, between, pipe
  // from the bottom up; otherwise pipe sits directly on the socket.
  if constexpr (std::is_same_v<Connection, PeerConnection>) {
    if (PeerWireInterposerSet()) {
      DataPipe* between = PeerWireInterposerSet()(pool);
      between->BindWithNextNT(socket);
      below = between;
    }
  }
  pipe->BindWithNextNT(below);
  pipe->StartNT();
  // Posted after the start, so the handler gets a pipe that is already bound and running.
  handOver();
  // A core thread that is gone keeps nothing: the socket closes with the box.
  return true;
}

bool BaseTransfer::AcceptClusterTransferNT(TunnelledSocket* socket, const PeerID& id) {
  DataPipeMessageThreadConfig& config = IncomingConfig();
  // No listener until the cluster transfer takes it: what arrives waits.
  std::shared_ptr<Scaleout::ClusterTransferSocket> link =
      Scaleout::ClusterTransferSocket::Create(socket->GetPool(), nullptr, id, config);
  if (link == nullptr) return false;
  socket->SetNoTimeout(true);
  std::weak_ptr<BaseTransfer*> weak = selfToken_;
  // Posted before the link is bound, unlike in SwitchToPeerConnection, so the handler may run
  // first. The function has its own reference, and the local one keeps the link alive through the
  // bind and start below. It is mutable because it moves its captured link out.
  config.PostFunction([link, id, weak]() mutable {
    const std::shared_ptr<BaseTransfer*> transfer = weak.lock();
    if (transfer == nullptr) return;
    (*transfer)->OnIncomingClusterTransfer(std::move(link), id);
  });
  link->BindWithNextNT(socket);
  link->StartNT();
  return true;
}

// Finds the detector by address; one that is no longer in the set is ignored, so a repeated call
// does no harm.
void BaseTransfer::EraseDetector(TransferTypeDetector* detector) {
  std::shared_ptr<TransferTypeDetector> released;
  {
    std::lock_guard<std::mutex> hold(detectorsMutex_);
    // An aliasing pointer owns nothing and orders as the detector does.
    auto it = detectors_.find(std::shared_ptr<TransferTypeDetector>(
        std::shared_ptr<TransferTypeDetector>(), detector));
    if (it == detectors_.end()) return;
    // Copied before the erase, which would otherwise drop the last reference with the mutex held.
    released = *it;
    detectors_.erase(it);
  }
  // The release closes the detector, outside the lock.
}

size_t BaseTransfer::DetectorCount() {
  std::lock_guard<std::mutex> hold(detectorsMutex_);
  return detectors_.size();
}

void BaseTransfer::ReleaseDetectors() {
  std::set<std::shared_ptr<TransferTypeDetector>> released;
  {
    std::lock_guard<std::mutex> hold(detectorsMutex_);
    // The swap empties the set under the lock, and the detectors are let go only when released is
    // destroyed after the block. A detector that called EraseDetector while closing would then
    // find the mutex free and no entry.
    released.swap(detectors_);
  }
}

const std::shared_ptr<SyncPeer>& BaseTransfer::FindPeerForIncoming(const PeerID& id,
                                                                   const char* kind) const {
  // The result is a reference, so the null answer needs an object that outlives the call.
  static const std::shared_ptr<SyncPeer> none;
  // Peers are not looked up until the files controller has initialized; a socket that comes
  // earlier is dropped by its handler. The kind only labels the log lines.
  if (filesController == nullptr || !filesController->initialized) {
    LogDebug(LogCategory::kCore, "SF[%R]: incoming %s: no fc", &GetLogTag(), kind);
    return none;
  }
  const std::shared_ptr<SyncPeer>& peer = FindPeer(id);
  if (peer == nullptr) {
    LogDebug(LogCategory::kCore, "SF[%R]: incoming %s: unable to find peer %H", &GetLogTag(),
             kind, id.data());
  }
  return peer;
}

void BaseTransfer::OnIncomingPeerConnection(PeerConnection::SocketPtr socket, const PeerID& id,
                                            TunnelCommand /*command*/) {
  const std::shared_ptr<SyncPeer>& peer = FindPeerForIncoming(id, "pc");
  // Returning here lets go of the socket, which was passed in by value.
  if (peer == nullptr) return;
  const auto connection = std::make_shared<PeerConnection>(settings, peer);
  // The login names the file; the folder's files controller answers its
  // torrent.
  connection->SetTorrentFinder(TransferTorrentFinder(this, connection.get()));
  // Attached last, so the finder is in place before a login can be read from the socket.
  connection->AttachIncomingSocket(peer, std::move(socket));
}

void BaseTransfer::OnIncomingPeerMessageConnection(PeerMessageConnection::SocketPtr socket,
                                                   const PeerID& id, TunnelCommand /*command*/) {
  LogDebug(LogCategory::kCore, "SF[%R]: recognized incoming PeerMessageConnection", &GetLogTag());
  const std::shared_ptr<SyncPeer>& peer = FindPeerForIncoming(id, "pmc");
  if (peer == nullptr) return;
  const auto connection = std::make_shared<PeerMessageConnection>(peer, this, "incoming merge");
  // The peer is told of the connection before the socket is attached, so it already knows it when
  // the first message comes through.
  peer->AddMessageConnection(connection);
  connection->AttachIncoming(std::move(socket));
}
