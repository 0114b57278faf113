/*
 * Speaks the tunnel's packet protocol for both header versions, with Traits supplying the header
 * layout. Incoming headers are checked and then dispatched: opens create a socket after the id and
 * the caps have been tested, while accept, data and close go to the handlers for existing sockets.
 * Outgoing opens reserve an id on the caller's thread and do the rest on the network thread.
 * Control packets take one of two routes, depending on whether the remote has sent a valid header
 * yet. Sockets opened by a remote are counted per tunnel and, under a process-wide mutex, per
 * peer.
 */
#include "net/TunnelConnectionImpl.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "core/RunContext.h"
#include "core/TransferSettings.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"

namespace {

constexpr uint32_t kTunnelIdModulus = 0x7FFFFFFF;
constexpr uint32_t kTunnelUpperHalf = 0x80000000;

// Sockets opened by each remote peer over all its tunnels; tunnels of one
// peer may run on different network threads.
struct RemoteSocketCounts {
  std::mutex lock;
  std::map<PeerID, size_t> byPeer;
};

// Not a template, so the tunnels of both header versions share one table. The static is built on
// first use, which the language makes thread-safe.
RemoteSocketCounts& RemoteSockets() {
  static RemoteSocketCounts counts;
  return counts;
}

}  // namespace

// Each path that raises no error must also see to the next read: an open reads the next header
// itself or collects its share id first, and the other types pass their payload length on.
template <typename Traits>
void TunnelConnectionImpl<Traits>::OnHeader() {
  const TunnelPacketHeader header = Traits::Read(this->HeaderBytes());
  if (header.version != Traits::kVersion) {
    RaiseTunnelError(SE_NET_STREAM_ERROR, "Unsupported packet version");
    return;
  }
  if (header.length == 0) {
    RaiseTunnelError(SE_NET_STREAM_ERROR, "Packet size is zero");
    return;
  }
  // Length minus header would underflow into a payload that swallows the
  // stream.
  if (header.length < Traits::kHeaderSize) {
    RaiseTunnelError(SE_NET_STREAM_ERROR, "Packet size is smaller than its header");
    return;
  }
  // Set only once version and length have passed; from here on SendControl may write directly.
  this->MarkRemoteSpoken();
  const uint64_t payload = header.length - Traits::kHeaderSize;
  if (TunnelPacketHeader::IsOpen(header.type)) {
    if (payload == 0) {
      OnOpen(header, ByteVector());
      this->ReadNextHeader();
      return;
    }
    // The length comes from the remote and sizes the span over shareId_ below, so it is bounded
    // first.
    if (payload > kMaxShareId) {
      RaiseTunnelError(SE_NET_STREAM_ERROR, "share id too big");
      return;
    }
    // Collecting may end in a later read, and OnCollected needs the id, type and length then.
    openHeader_ = header;
    this->CollectInto(std::span<uint8_t>(shareId_, static_cast<size_t>(payload)));
    return;
  }
  switch (header.type) {
    case TunnelPacketHeader::kAccept:
      this->OnAcceptHeader(header.id, payload, header.type);
      return;
    case TunnelPacketHeader::kData:
      this->OnDataHeader(header.id, payload, header.type);
      return;
    case TunnelPacketHeader::kClose:
      this->OnCloseHeader(header.id, payload, header.type);
      return;
    case TunnelPacketHeader::kPing:
      LogDebug(LogCategory::kNetwork | LogCategory::kDetail28, "TC[%p]: received ping", this);
      this->SkipPayload(payload);
      return;
    // A TunnelCompressor below would have inflated this frame, so one that arrives here has
    // nothing to unpack it.
    case TunnelPacketHeader::kCompressed:
      LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
               "TC[%p]: got compressed packet while compression is off for this tunnel", this);
      RaiseTunnelError(SE_NET_TUNNEL_COMPRESSION_MISCONFIG,
                       "received compressed packet while compression is disabled ");
      return;
    default:
      LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
               "TC[%p]: got unexpected packet %d for unknown connection id=%d", this,
               static_cast<int>(header.type), static_cast<int>(header.id));
      RaiseTunnelError(SE_NET_STREAM_ERROR, "recieved packet for unknown tunnel");
      return;
  }
}

template <typename Traits>
void TunnelConnectionImpl<Traits>::OnCollected() {
  // The share id is copied out before the next header is read, since a following open reuses the
  // buffer.
  OnOpen(openHeader_, ByteVector(shareId_, openHeader_.length - Traits::kHeaderSize));
  this->ReadNextHeader();
}

template <typename Traits>
void TunnelConnectionImpl<Traits>::LogUnknownConnection(uint8_t type, uint32_t id) {
  LogDebug(LogCategory::kNetwork | LogCategory::kDetail28,
           "TC[%p]: got packet %d for unknown connection id=%d", this, static_cast<int>(type),
           static_cast<int>(id));
}

template <typename Traits>
bool TunnelConnectionImpl<Traits>::TakeRemoteSocket() {
  const TransferSettings& settings = *this->GetRunContext()->settings.Get();
  const int64_t perTunnel = settings.GetInt(TransferSettings::kTunnelMaxSockets);
  const int64_t perPeer = settings.GetInt(TransferSettings::kTunnelMaxSocketsPerPeer);
  // Compared as signed numbers, so a negative setting refuses every socket instead of turning into
  // a huge limit.
  if (static_cast<int64_t>(remoteSockets_) >= perTunnel) return false;
  RemoteSocketCounts& counts = RemoteSockets();
  const std::lock_guard<std::mutex> hold(counts.lock);
  size_t& peer = counts.byPeer[this->GetPeers().remote];
  if (static_cast<int64_t>(peer) >= perPeer) {
    // The lookup above creates a missing entry with 0. With a limit of 0 or less the refusal would
    // leave that empty entry behind.
    if (peer == 0) counts.byPeer.erase(this->GetPeers().remote);
    return false;
  }
  ++peer;
  ++remoteSockets_;
  return true;
}

template <typename Traits>
std::shared_ptr<PeerFrameBudget> TunnelConnectionImpl<Traits>::FrameBudget() {
  const TransferSettings& settings = *this->GetRunContext()->settings.Get();
  const int64_t mebibytes =
      std::max<int64_t>(0, settings.GetInt(TransferSettings::kPeerMaxUndeliveredMb));
  // Mebibytes to bytes: 64 << 20 is 67,108,864. A negative setting has already become 0.
  return PeerFrameBudget::ForPeer(this->GetPeers().remote, static_cast<uint64_t>(mebibytes) << 20);
}

template <typename Traits>
void TunnelConnectionImpl<Traits>::OnSocketDetached(TunnelledSocket* socket) {
  // Done for sockets of either direction; a hold left by a socket that is gone would keep the
  // whole tunnel from reading.
  this->HoldReadingFor(socket, false);
  // Only sockets the remote opened were counted by TakeRemoteSocket. The test for 0 keeps the
  // counter from wrapping.
  if (socket->IsOutgoing() || remoteSockets_ == 0) return;
  --remoteSockets_;
  RemoteSocketCounts& counts = RemoteSockets();
  const std::lock_guard<std::mutex> hold(counts.lock);
  auto found = counts.byPeer.find(this->GetPeers().remote);
  if (found != counts.byPeer.end() && --found->second == 0) counts.byPeer.erase(found);
}

template <typename Traits>
void TunnelConnectionImpl<Traits>::OnOpen(const TunnelPacketHeader& header,
                                          const ByteVector& shareId) {
  // No kClose is sent for a duplicate: it would carry the id of the socket that already uses it.
  if (!this->TryReserveId(header.id)) {
    LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
             "TC[%p]: Ignored connect command with existing id=%d", this,
             static_cast<int>(header.id));
    return;
  }
  // Each socket costs memory while the tunnel lives: past the caps the
  // remote's open is refused before anything is made for it.
  if (!TakeRemoteSocket()) {
    LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
             "TC[%p]: Refused connect command id=%d: too many sockets", this,
             static_cast<int>(header.id));
    this->ReleaseId(header.id);
    SendControl(TunnelPacketHeader::kClose, header.id, {});
    return;
  }
  const TunnelConnection::Peers& peers = this->GetPeers();
  auto* socket =
      new SocketImpl(this->GetPool(), true, peers.remoteVersion, peers.remote, header.id, shareId,
                     TunnelledSocket::Timeout::kDefault, this->GetTunnelTimeout());
  socket->SetFrameBudget(FrameBudget());
  this->InsertSocket(header.id, socket);
  // Sent before the listener is asked, so a refusal below reaches the remote as a kClose after its
  // accept.
  SendControl(TunnelPacketHeader::kAccept, header.id, {});
  socket->AttachToTunnel(this);
  socket->DataPipeOnState(this, DataPipe::kConnected, DataPipeError());
  if (this->NotifySocketAccepted(socket, static_cast<TunnelCommand>(header.type))) return;
  this->DetachSocket(socket);
  socket->CloseNT();
  SendControl(TunnelPacketHeader::kClose, header.id, {});
}

template <typename Traits>
void TunnelConnectionImpl<Traits>::SendControl(uint8_t type, uint32_t id,
                                               std::span<const uint8_t> payload) {
  const size_t length = Traits::kHeaderSize + payload.size();
  // The short route: a bare header built on the stack and sent through Write, which also moves the
  // last-write second.
  if (this->RemoteHasSpoken() && payload.empty()) {
    uint8_t header[Traits::kHeaderSize];
    Traits::Write(header, static_cast<uint32_t>(length), type, id);
    this->Write(std::span<const uint8_t>(header));
    return;
  }
  // Accept and ping have no payload and are sent only after a valid header came in, so they take
  // the route above. Before that, only opens and closes may go out.
  if (!TunnelPacketHeader::IsOpen(type) && type != TunnelPacketHeader::kClose) ASSERT_FATAL();
  if (this->GetState() >= DataPipe::kError || this->GetLower() == nullptr) return;
  PacketSpan packet = this->AllocSpan(kControlHeadroom + length);
  if (packet.data == nullptr) {
    this->DataPipeRaiseError(DataPipeError(SE_NOT_ENOUGH_MEMORY));
    return;
  }
  // The spare bytes stay free in front of the packet and are not part of its length: a 10-byte
  // header with a 32-byte share id gives 42.
  packet.data += kControlHeadroom;
  packet.length = length;
  Traits::Write(packet.data, static_cast<uint32_t>(length), type, id);
  if (!payload.empty())
    std::memcpy(packet.data + Traits::kHeaderSize, payload.data(), payload.size());
  ConnectionPool* pool = this->GetPool();
  // Handed to the lower pipe without passing through Write; the wake keeps it from waiting for
  // other activity in the poll.
  pool->AddStagedWrite(this->GetLower(), std::move(packet));
  pool->GetPoll().Wake();
}

template <typename Traits>
void TunnelConnectionImpl<Traits>::SendPing() {
  // A ping sent earlier would hit the fatal assertion in SendControl.
  if (!this->RemoteHasSpoken() || this->GetState() >= DataPipe::kError) return;
  SendControl(TunnelPacketHeader::kPing, 0, {});
}

template <typename Traits>
uint32_t TunnelConnectionImpl<Traits>::NextId() {
  const TunnelConnection::Peers& peers = this->GetPeers();
  // The agent with the greater PeerID numbers from the upper half, so both can open at once
  // without choosing the same id. The remainder is at most 0x7FFFFFFE and stays in its half:
  // counter 5 gives 5 on one side and 0x80000005 on the other.
  const uint32_t offset = peers.local > peers.remote ? kTunnelUpperHalf : 0;
  ++idCounter_;
  return idCounter_ % kTunnelIdModulus + offset;
}

template <typename Traits>
TunnelledSocket* TunnelConnectionImpl<Traits>::ConnectVirtualSocket(
    DataPipe* upper, TunnelCommand command, const ByteVector& shareId,
    TunnelledSocket::Timeout timeout) {
  // The remote end treats a longer share id as a stream error, which would cost the whole tunnel
  // and not just this socket.
  if (shareId.size() > kMaxShareId) {
    ASSERT_FAILED();
    return nullptr;
  }
  const uint32_t id = this->ReserveNewId([this] { return NextId(); });
  const TunnelConnection::Peers& peers = this->GetPeers();
  auto* socket = new SocketImpl(this->GetPool(), false, peers.remoteVersion, peers.remote, id,
                                shareId, timeout, this->GetTunnelTimeout());
  // The remote sends on the sockets this side opens as well.
  socket->SetFrameBudget(FrameBudget());
  const uint8_t type = TunnelOpenPacketType(command, peers.remoteVersion);
  // The share id is captured by value, as the caller's reference may be gone when this runs. The
  // socket is returned without waiting for it.
  this->RunInNetworkThread(
      [this, socket, upper, type, shareId] { OpenNT(socket, upper, type, shareId); });
  return socket;
}

template <typename Traits>
void TunnelConnectionImpl<Traits>::OpenNT(TunnelledSocket* socket, DataPipe* upper, uint8_t type,
                                          const ByteVector& shareId) {
  // Skipped when the upper pipe already sits on this socket.
  if (upper != nullptr && upper->GetLower() != socket) upper->BindWithNextNT(socket);
  socket->AttachToTunnel(this);
  // The tunnel may have failed since the id was reserved. The socket then gets the tunnel's error,
  // and no open is sent.
  if (this->GetState() > DataPipe::kReady) {
    socket->DataPipeOnState(nullptr, DataPipe::kError, this->GetError());
    return;
  }
  // Inserted before the open goes out, so that the remote's accept finds the socket.
  this->InsertSocket(socket->GetId(), socket);
  SendControl(type, socket->GetId(), std::span<const uint8_t>(shareId.data(), shareId.size()));
}

// The member templates are defined in this source, so a further header version needs its own line
// here to link.
template class TunnelConnectionImpl<TunnelConnectionVersion1Traits>;
template class TunnelConnectionImpl<TunnelConnectionVersion2Traits>;
