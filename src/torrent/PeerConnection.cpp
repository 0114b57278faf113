#include "torrent/PeerConnection.h"

#include <cstdio>
#include <cstring>
#include <utility>

#include "core/CoreClock.h"
#include "core/SyncPeer.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "torrent/PeerConnectionSocket.h"
#include "torrent/PeerWire.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"

namespace {

// Room in front of a bencoded login for the version 2 prefix and the layers
// below, and behind it.
constexpr size_t kLoginFrontRoom = 2048;
constexpr size_t kLoginBackRoom = 64;

}  // namespace

PeerConnection::SocketPtr PeerConnection::WrapSocket(Socket* socket) {
  return SocketPtr(socket, [](Socket* pipe) { DataPipe::Delete(pipe); });
}

PeerConnection::PeerConnection(std::shared_ptr<TransferSettings> settings,
                               std::shared_ptr<SyncPeer> peer)
    : settings_(std::move(settings)), lastSendTime_(CachedMonotonicSeconds()) {
  if (peer != nullptr) registry_ = peer->GetRequestIssuer();
  LogDebug(LogCategory::kPeerConnections, "PC[%p][%p] created", this, nullptr);
  char name[64];
  snprintf(name, sizeof(name), "[0000] \"unknown-%p\"", static_cast<void*>(this));
  name_ = name;
}

PeerConnection::~PeerConnection() {
  LogMessage(LogCategory::kPeerConnections, "PC[%p][%p] ~PeerConnection socket=%p state=%d", this,
             nullptr, static_cast<void*>(socket_.get()),
             socket_ != nullptr ? static_cast<int>(socket_->GetState()) : -1);
  if (socket_ != nullptr) Disconnect("~PeerConnection");
  if (socket_ != nullptr) ASSERT_FAILED();
  LogDebug(LogCategory::kPeerConnections, "PC[%p][%p] deleted", this, nullptr);
}

uint32_t PeerConnection::GetPeerVersion() const {
  return peer_ != nullptr ? peer_->GetPeerVersion().Packed() : 0;
}

void PeerConnection::SetPeer(std::shared_ptr<SyncPeer> peer) {
  if (peer == nullptr) return;
  if (peer_ != nullptr) peer_->RemoveTorrentConnection(this);
  peerId_ = peer->GetPeerID();
  peer->AddTorrentConnection(this);
  peer_ = std::move(peer);
  char name[32];
  snprintf(name, sizeof(name), "[0x%04X] ", peerId_.ShortTag());
  name_ = std::string(name) + "\"" + peer_->GetName() + "\"";
}

void PeerConnection::AttachSocket(SocketPtr socket) {
  socket_ = std::move(socket);
  if (socket_ != nullptr && socket_->GetListener() == nullptr) {
    socket_->SetListener(this);
    // The socket may have reached its state before it had a listener.
    socket_->DeliverMTCallbacks(true);
  }
}

void PeerConnection::AttachOutgoingSocket(SocketPtr socket) {
  incoming_ = false;
  AttachSocket(std::move(socket));
}

void PeerConnection::AttachIncomingSocket(std::shared_ptr<SyncPeer> peer, SocketPtr socket) {
  incoming_ = true;
  SetPeer(peer);
  if (peer_ != nullptr) peer_->AddPendingConnection(shared_from_this());
  AttachSocket(std::move(socket));
}

void PeerConnection::PipeConnectionOnState(PipeConnection<PeerConnData::IncomingPkt>* socket,
                                           DataPipe::State state, const DataPipeError&) {
  if (disconnected_ || socket != socket_.get()) return;
  const std::shared_ptr<PeerConnection> self = shared_from_this();
  switch (state) {
    case DataPipe::kConnected:
      // Admission by the torrent comes with the torrent file engine.
      break;
    case DataPipe::kReady:
      OnLoginReceived();
      break;
    case DataPipe::kError:
    case DataPipe::kClosing:
      Disconnect("closed virtual socket");
      break;
    default:
      break;
  }
}

void PeerConnection::PipeConnectionOnPacket(PipeConnection<PeerConnData::IncomingPkt>*,
                                            PeerConnData::IncomingPkt&&) {
  // Messages are dispatched only while bound to a torrent, which needs the
  // torrent file engine: until then a message ends the connection.
  if (disconnected_) return;
  const std::shared_ptr<PeerConnection> self = shared_from_this();
  Disconnect("Out of order packet");
}

bool PeerConnection::SendLogin(const LoginContent& content) {
  if (socket_ == nullptr) return false;
  const uint32_t version = GetPeerVersion();
  if (version <= PeerWire::kLoginV2Version) {
    // Version 1 has room for exactly 20 bytes of info hash; any other
    // length would send a handshake the peer cannot match.
    if (content.infoHash.size() != PeerWire::kInfoHashSize) {
      Disconnect("Info hash unfit for login V1");
      return false;
    }
    PacketSpan span = socket_->AllocSendSpan(PeerWire::kV1HandshakeSize, 0);
    if (span.data == nullptr) {
      Disconnect("Out of memory");
      return false;
    }
    PeerWire::WriteV1Handshake(span.data, content.infoHash.data(), content.ownPeerId.data());
    lastSendTime_ = CachedMonotonicSeconds();
    socket_->SendMT(std::move(span));
    return true;
  }
  BencEntity login(BENC_DICT);
  BencodedDict& dict = login.AsDict();
  dict.InsertString("f", content.path);
  if (version <= kNoPeerKeysVersion) {
    dict.InsertBytes("p", content.ownPeerId.data(), PeerID::kSize);
    dict.InsertByteVector("s", content.shareId);
  }
  content.requisites.Serialize(dict);
  LogDebug(LogCategory::kPeerConnections, "PC[%p][%p] send login[%04X] - peer:%D file:\"%S\"", this,
           nullptr, peerId_.ShortTag(), content.ownPeerId.data(), static_cast<int>(PeerID::kSize),
           content.path.c_str());
  SendLoginV2(login);
  return true;
}

void PeerConnection::SendLoginV2(const BencEntity& login) {
  if (socket_ == nullptr) return;
  // SerializeReserved leaves reserved + 40 bytes in front.
  PacketSpan span = Bencoding::SerializeReserved(login, 256 + kLoginBackRoom, kLoginFrontRoom - 40);
  if (span.data == nullptr) {
    Disconnect("Out of memory");
    return;
  }
  const uint32_t length = static_cast<uint32_t>(span.length);
  span.data -= PeerWire::kV2PrefixSize;
  span.length += PeerWire::kV2PrefixSize;
  PeerWire::WriteV2Prefix(span.data, length);
  lastSendTime_ = CachedMonotonicSeconds();
  socket_->SendMT(std::move(span));
}

void PeerConnection::SendLoginError(SYNC_ERROR code) {
  if (GetPeerVersion() <= PeerWire::kLoginV2Version) return;
  BencEntity login(BENC_DICT);
  login.AsDict().InsertString("error", SyncErrorToName(code));
  SendLoginV2(login);
}

void PeerConnection::OnLoginReceived() {
  if (socket_ == nullptr) return;
  const PeerLoginData& login = socket_->Login();
  if (login.parsed && login.error != SE_NO_ERROR) {
    Disconnect("got error from peer", login.error);
    return;
  }
  if (!incoming_) return;  // the torrent's answer: established
  if (!login.parsed) {
    Disconnect("Login packet V1 not supported");
    return;
  }
  LogDebug(LogCategory::kPeerConnections, "PC[%p][%p] got login [%04X] - info:%B file:\"%s\"", this,
           nullptr, peerId_.ShortTag(), &login.requisites.GetInfoHash(), login.path.c_str());
  // Finding the torrent of the login comes with the torrent file engine:
  // until then no file is served.
  SendLoginError(SE_TORRENT_INIT_ERROR);
  Disconnect("No such torrent");
}

void PeerConnection::Disconnect(const std::string& reason, SYNC_ERROR code) {
  if (disconnected_) return;
  disconnected_ = true;
  disconnectReason_ = reason;
  const int64_t socketError = socket_ != nullptr ? socket_->GetError().code : 0;
  LogMessage(LogCategory::kPeerConnections,
             "PC[%p][%p] disconnect - reason: \"%s\", error: %s, socket error: %Ld", this, nullptr,
             reason.c_str(), SyncErrorToName(code), socketError);
  if (peer_ != nullptr) peer_->RemoveTorrentConnection(this);
  // Whoever called may hold this connection only through the peer's pending
  // set, which the last step empties.
  const std::shared_ptr<PeerConnection> self = weak_from_this().lock();
  const bool hadSocket = socket_ != nullptr;
  std::shared_ptr<SyncPeer> peer = std::move(peer_);
  registry_.reset();
  if (socket_ != nullptr) socket_->SetListener(nullptr);
  socket_.reset();
  if (incoming_ && hadSocket && peer != nullptr) peer->RemovePendingConnection(this);
}
