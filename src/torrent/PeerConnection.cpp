/*
 * Runs one peer connection from socket to login to torrent and takes it down again. Pipe state
 * changes drive it: an outgoing connection is bound to its torrent first and logs in once
 * connected, while an incoming one waits for the peer's login, looks up the torrent and then
 * answers. Both meet in OnTorrentLoaded, which sends the login. Disconnect undoes the bindings to
 * socket, peer and torrent in a fixed order, guarded by disconnected_. Since these steps can drop
 * the references others hold, handlers keep a strong one to themselves.
 */
#include "torrent/PeerConnection.h"

#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "core/CoreClock.h"
#include "core/SyncPeer.h"
#include "core/SyncThreadMessage.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "core/TransferSettings.h"
#include "torrent/PeerConnectionSocket.h"
#include "torrent/RequestIssuer.h"
#include "torrent/SyncPeerDisconnectThreadMessage.h"
#include "torrent/TorrentFile.h"
#include "torrent/PeerWire.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"
#include "util/PeerBytesDump.h"

namespace {

// Room in front of a bencoded login for the version 2 prefix and the layers
// below, and behind it.
constexpr size_t kLoginFrontRoom = 2048;
constexpr size_t kLoginBackRoom = 64;

// A function-local static, so the slot is ready on first use whatever the order of static
// initialization. Null selects the system clock in NowMicros.
PeerConnection::MicrosClock& ConnectionMicrosClock() {
  static PeerConnection::MicrosClock clock = nullptr;
  return clock;
}

PeerConnection::NanosClock& ConnectionNanosClock() {
  static PeerConnection::NanosClock clock = nullptr;
  return clock;
}

}  // namespace

// Replaces both clocks at once, so passing null for one puts that one back on the system clock.
// The slots are shared by the whole process, not kept per connection.
void PeerConnection::SetClocks(MicrosClock micros, NanosClock nanos) {
  ConnectionMicrosClock() = micros;
  ConnectionNanosClock() = nanos;
}

uint64_t PeerConnection::NowMicros() {
  return ConnectionMicrosClock() != nullptr ? ConnectionMicrosClock()() : GetMonotonicMicroseconds();
}

int64_t PeerConnection::NowNanos() {
  return ConnectionNanosClock() != nullptr ? ConnectionNanosClock()() : GetMonotonicNanoseconds();
}

const TransferSettings& PeerConnection::Settings() const {
  return settings_ != nullptr ? *settings_ : TransferSettings::Global();
}

// The prefix is joined to the format, not to the finished text, so one LogDebugV call formats the
// line. That works because the prefix holds only hex digits and punctuation and no percent sign.
// With 16-digit pointers it is 43 characters (5 + 16 + 4 + 16 + 2), well inside the buffer.
void PeerConnection::LogDebugLineFormatted(const char* format, ...) const {
  char line[512];
  // The pointers as the log's own %p prints them.
  const int prefix = snprintf(line, sizeof(line), "PC[0x%016" PRIxPTR "][0x%016" PRIxPTR "] ",
                              reinterpret_cast<uintptr_t>(this),
                              reinterpret_cast<uintptr_t>(torrent_));
  va_list args;
  va_start(args, format);
  std::string text(line, static_cast<size_t>(prefix));
  text += format;
  LogDebugV(LogCategory::kPeerConnections, text.c_str(), args);
  va_end(args);
}

// The -1 for a missing socket lies below the pipe states that IsAlive accepts, so callers can
// compare the result without testing socket_ first.
int32_t PeerConnection::PipeState() const {
  return socket_ != nullptr ? static_cast<int32_t>(socket_->DeliveredState()) : -1;
}

bool PeerConnection::IsEstablished() const {
  return PipeState() == DataPipe::kReady;
}

bool PeerConnection::IsAlive() const {
  const int32_t state = PipeState();
  return state >= 0 && state < DataPipe::kError;
}

bool PeerConnection::IsUnchoked() const {
  return peer_ != nullptr && !peer_->IsChoked();
}

// The deleter goes through DataPipe::Delete instead of a plain delete, so a raw Socket must be
// wrapped once and never deleted by its maker.
PeerConnection::SocketPtr PeerConnection::WrapSocket(Socket* socket) {
  return SocketPtr(socket, [](Socket* pipe) { DataPipe::Delete(pipe); });
}

PeerConnection::PeerConnection(std::shared_ptr<TransferSettings> settings,
                               std::shared_ptr<SyncPeer> peer)
    : settings_(std::move(settings)), lastSendTime_(CachedMonotonicSeconds()) {
  // Only the request issuer is taken from the peer here. SetPeer does not touch registry_, so a
  // connection constructed with a null peer has no registry even after SetPeer.
  if (peer != nullptr) registry_ = peer->GetRequestIssuer();
  LogDebug(LogCategory::kPeerConnections, "PC[%p][%p] created", this, nullptr);
  char name[64];
  snprintf(name, sizeof(name), "[0000] \"unknown-%p\"", static_cast<void*>(this));
  name_ = name;
}

PeerConnection::~PeerConnection() {
  LogMessage(LogCategory::kPeerConnections, "PC[%p][%p] ~PeerConnection socket=%p state=%d", this,
             static_cast<void*>(torrent_), static_cast<void*>(socket_.get()), PipeState());
  // Disconnect runs here only if a socket is left. A connection without one must already have
  // given up its torrent, bits and requests, which the assertions below check.
  if (socket_ != nullptr) Disconnect("~PeerConnection", SE_NO_ERROR);
  ASSERT_OR_REPORT(torrent_ == nullptr);
  ASSERT_OR_REPORT(remoteBits_.empty());
  ASSERT_OR_REPORT(pending_.empty());
  ASSERT_OR_REPORT(metadataRequests_.empty());
  ASSERT_OR_REPORT(socket_ == nullptr);
  LogDebug(LogCategory::kPeerConnections, "PC[%p][%p] deleted", this, nullptr);
}

// Without a peer the version is 0, which sends SendLogin down its version 1 branch and makes
// SendLoginError do nothing.
uint32_t PeerConnection::GetPeerVersion() const {
  return peer_ != nullptr ? peer_->GetPeerVersion().Packed() : 0;
}

void PeerConnection::SetPeer(std::shared_ptr<SyncPeer> peer) {
  if (peer == nullptr) return;
  // Rebinding leaves the old peer's list first, so that peer keeps no entry for a connection that
  // now belongs to another.
  if (peer_ != nullptr) peer_->RemoveTorrentConnection(this);
  peerId_ = peer->GetPeerID();
  peerIdBytes_.assign(peerId_.data(), peerId_.data() + PeerID::kSize);
  const auto maxQueue = static_cast<uint64_t>(Settings().GetInt(TransferSettings::kPeerMaxQueue));
  // The rate is capped by the queue setting, then raised to the minimum, so the minimum wins over
  // the cap. With a rate of 5000000, a cap of 1000000 and a minimum of 65536 the limit is 1000000;
  // with a rate of 0 it is 65536.
  byteLimit_ = std::max(std::min(peer->GetRateMeter().GetRateA(), maxQueue), MinQueueBytes());
  peer->AddTorrentConnection(this);
  peer_ = std::move(peer);
  char name[32];
  snprintf(name, sizeof(name), "[0x%04X] ", peerId_.ShortTag());
  name_ = std::string(name) + "\"" + peer_->GetName() + "\"";
}

// socket_ is stored before callbacks are delivered because PipeConnectionOnState ignores a socket
// that is not socket_. A socket that already has a listener keeps it and is not asked to deliver
// again.
void PeerConnection::AttachSocket(SocketPtr socket) {
  socket_ = std::move(socket);
  if (socket_ != nullptr && socket_->GetListener() == nullptr) {
    socket_->SetListener(this);
    // The socket may have reached its state before it had a listener.
    socket_->DeliverMTCallbacks(true);
  }
}

void PeerConnection::AttachOutgoingSocket(SocketPtr socket) {
  // Set before attaching, since a state delivered while attaching is handled according to the
  // direction.
  incoming_ = false;
  AttachSocket(std::move(socket));
}

// While the pool is paused this returns null, yet the peer and torrent are still bound. The
// returned pointer is borrowed: socket_ owns the pipe, and Disconnect releases that reference.
DataPipe* PeerConnection::CreateOutgoingSocket(ConnectionPool* pool,
                                               DataPipeMessageThreadConfig& config,
                                               std::shared_ptr<SyncPeer> peer,
                                               TorrentFile* torrent) {
  Socket* socket = nullptr;
  if (!pool->IsPausedNT()) {
    socket = new Socket(pool, false, config);
    AttachOutgoingSocket(WrapSocket(socket));
  }
  SetPeer(std::move(peer));
  AttachToTorrent(torrent);
  LogDebug(LogCategory::kPeerConnections, "PC[%p][%p] created outgoing: socket=%p tf=%p", this,
           static_cast<void*>(torrent), static_cast<void*>(socket), static_cast<void*>(torrent));
  return socket;
}

void PeerConnection::AttachIncomingSocket(std::shared_ptr<SyncPeer> peer, SocketPtr socket) {
  incoming_ = true;
  // The peer must be bound and holding the connection as pending before the socket is attached:
  // attaching can deliver kReady, and the login handling then needs the peer's version and may end
  // the connection.
  SetPeer(peer);
  if (peer_ != nullptr) peer_->AddPendingConnection(Self());
  AttachSocket(std::move(socket));
}

void PeerConnection::PipeConnectionOnState(PipeConnection<PeerConnData::IncomingPkt>* socket,
                                           DataPipe::State state, const DataPipeError&) {
  // A late event from a socket this connection no longer holds is dropped, as is any event after
  // Disconnect.
  if (disconnected_ || socket != socket_.get()) return;
  // Disconnect can remove the last outside reference, so this one keeps the object alive until the
  // switch is done.
  const std::shared_ptr<PeerConnection> self = Self();
  switch (state) {
    case DataPipe::kConnected:
      // Only the opening side acts on kConnected; the accepting side does not know its torrent
      // until the login arrives with kReady.
      if (!incoming_ && torrent_ != nullptr) torrent_->AcceptConnection(self);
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

bool PeerConnection::SendLogin(const LoginContent& content) {
  if (socket_ == nullptr) return false;
  const uint32_t version = GetPeerVersion();
  // A version of 0, meaning no peer is bound, also lands here.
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
  // The limit is inclusive: a peer at 0x0208FFFF still gets both keys, one at 0x02090000 gets
  // neither.
  if (version <= kNoPeerKeysVersion) {
    dict.InsertBytes("p", content.ownPeerId.data(), PeerID::kSize);
    dict.InsertByteVector("s", content.shareId);
  }
  content.requisites.Serialize(dict);
  LogDebug(LogCategory::kPeerConnections, "PC[%p][%p] send login[%04X] - peer:%D file:\"%S\"", this,
           static_cast<void*>(torrent_), peerId_.ShortTag(), content.ownPeerId.data(),
           static_cast<int>(PeerID::kSize),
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
  // The length is taken before the span is widened, so the prefix is given the size of the
  // dictionary alone. A 300-byte dictionary yields length 300 while the span sent is 300 plus
  // kV2PrefixSize. Moving data back is valid only because the serializer left kLoginFrontRoom
  // bytes in front, 2008 + 40 = 2048.
  const uint32_t length = static_cast<uint32_t>(span.length);
  span.data -= PeerWire::kV2PrefixSize;
  span.length += PeerWire::kV2PrefixSize;
  PeerWire::WriteV2Prefix(span.data, length);
  lastSendTime_ = CachedMonotonicSeconds();
  socket_->SendMT(std::move(span));
}

void PeerConnection::SendLoginError(SYNC_ERROR code) {
  // Older peers get no error login, and the connection is not closed here; callers follow up with
  // Disconnect.
  if (GetPeerVersion() <= PeerWire::kLoginV2Version) return;
  BencEntity login(BENC_DICT);
  login.AsDict().InsertString("error", SyncErrorToName(code));
  SendLoginV2(login);
}

void PeerConnection::OnLoginReceived() {
  if (socket_ == nullptr) return;
  const std::shared_ptr<PeerConnection> self = Self();
  const PeerLoginData& login = socket_->Login();
  // Checked before the direction, because either side can be answered with an error login. The
  // return is needed: Disconnect has released the socket the login was read from.
  if (login.parsed && login.error != SE_NO_ERROR) {
    Disconnect("got error from peer", login.error);
    return;
  }
  if (!incoming_) {
    // The torrent's answer: established (a version 1 answer is taken as
    // it comes).
    SendExtensionHandshake();
    SendBitfield();
    return;
  }
  // An unparsed login is fatal only on the accepting side, which needs its path and requisites to
  // find a torrent.
  if (!login.parsed) {
    Disconnect("Login packet V1 not supported", SE_NO_ERROR);
    return;
  }
  const ByteVector& infoHash = login.requisites.GetInfoHash();
  const PeerBytesDump shownHash(infoHash.data(), infoHash.size());
  LogDebug(LogCategory::kPeerConnections, "PC[%p][%p] got login [%04X] - info:%O file:\"%s\"", this,
           static_cast<void*>(torrent_), peerId_.ShortTag(), Obj(shownHash), login.path.c_str());
  if (LoadTorrentFromLogin()) {
    LogDebugLine("Handshake completed, torrrent file=%p", static_cast<void*>(torrent_));
    // The pending entry is dropped only after the hand-over succeeded. On refusal Disconnect
    // removes it instead.
    if (peer_ != nullptr) peer_->RemovePendingConnection(this);
  }
}

bool PeerConnection::LoadTorrentFromLogin() {
  // A copy, not a reference as in OnLoginReceived: the steps below can end the connection and
  // release the socket while the login is still in use.
  const PeerLoginData login = socket_->Login();
  const auto refuse = [this](SYNC_ERROR code) {
    SendLoginError(code);
    Disconnect("No such torrent", SE_NO_ERROR);
    return false;
  };
  if (!finder_) {
    LogDebugLine("load torrent failed: share has no fc");
    return refuse(SE_TORRENT_INIT_ERROR);
  }
  // The lookup has three outcomes: refused, which is answered with SE_TORRENT_INIT_ERROR whatever
  // its code; a torrent; or null with a code for AddToTorrent to report.
  const TorrentLookup found = finder_(login.path, login.requisites, GetPeerVersion());
  if (found.refused) return refuse(SE_TORRENT_INIT_ERROR);
  const std::optional<bool> hasHash = login.requisites.HasFileHash();
  // Three cases: the peer says it has the hash (false), says it lacks it (true), or says nothing
  // (false). It is set before the hand-over because OnTorrentLoaded reads it.
  fileEntryWanted_ = hasHash.has_value() && !*hasHash;
  AddToTorrent(found.torrent, found.code);
  // The hand-over may have ended the connection, so success also requires that it is not
  // disconnected and that the pipe is still connected or ready.
  if (found.torrent == nullptr || disconnected_) return false;
  const int32_t state = PipeState();
  return state == DataPipe::kConnected || state == DataPipe::kReady;
}

bool PeerConnection::DenyUploadByPolicy(const SyncFilesController&, const std::string&) {
  // The network policy's priority peers and their availability are not
  // kept yet: nothing is denied.
  LogDebugLine("upload policy by priority peers not built, nothing denied");
  return false;
}

void PeerConnection::AddToTorrent(TorrentFile* torrent, SYNC_ERROR code) {
  if (torrent != nullptr) {
    torrent->AcceptConnection(Self());
    return;
  }
  if (code != SE_NO_ERROR) SendLoginError(code);
  Disconnect("No such torrent", SE_NO_ERROR);
}

void PeerConnection::AttachToTorrent(TorrentFile* torrent) {
  // A connection is bound to one torrent at most; a second call or a null torrent is reported and
  // changes nothing.
  if (torrent_ != nullptr || torrent == nullptr) {
    ASSERT_FAILED();
    return;
  }
  torrent_ = torrent;
  remoteBitCount_ = torrent->GetPieceCount();
  // Rounded up to whole 32-bit words: 33 pieces give (33 + 31) / 32 * 4 = 8 bytes. With a piece
  // count of 0 the bitfield stays empty.
  if (remoteBitCount_ != 0) remoteBits_.assign((remoteBitCount_ + 31) / 32 * 4, 0);
  torrent->AttachConnection(Self());
  byteLimit_ = std::max(byteLimit_, MinQueueBytes());
}

// The torrent's answer for both directions. An outgoing connection, bound already, only logs in
// here and sends its first messages from OnLoginReceived once the peer has answered. An incoming
// one binds, logs in and then sends them at once, as the peer's login is already in.
void PeerConnection::OnTorrentLoaded(TorrentFile* torrent, int64_t code) {
  const std::shared_ptr<PeerConnection> self = Self();
  if (torrent == nullptr) {
    if (code != SE_NO_ERROR) SendLoginError(code);
    Disconnect("No such torrent", SE_NO_ERROR);
    return;
  }
  const int32_t state = PipeState();
  // The pipe may have closed while the torrent was loading; then there is nobody to log in to.
  if (state != DataPipe::kConnected && state != DataPipe::kReady) return;
  // A repeated answer must not send a second login, or attach an incoming connection twice and
  // trip the assertion in AttachToTorrent.
  if (torrentLoaded_) return;
  torrentLoaded_ = true;
  if (!incoming_) {
    Login(torrent);
    return;
  }
  AttachToTorrent(torrent);
  LogDebugLine("Loaded torrent, handshake completed");
  if (!Login(torrent)) return;
  SendExtensionHandshake();
  SendBitfield();
  SendPeersList();
  if (fileEntryWanted_) SendFileEntry();
}

bool PeerConnection::Login(TorrentFile* torrent) {
  return SendLogin(torrent->GetLoginContent(GetPeerVersion()));
}

// Takes the peer's pieces back out of the torrent's availability with a weight of -1, so it must
// run while torrent_ is still set. Zeroing the bit count also makes HasAllPieces false, although
// the have count is left as it is.
void PeerConnection::DropRemoteBits() {
  if (!remoteBits_.empty() && remoteBitCount_ != 0 && torrent_ != nullptr) {
    ASSERT_OR_REPORT(remoteBitCount_ == torrent_->GetPieceCount());
    torrent_->AddPeerBitfield(remoteBits_.data(), PeerWire::BitfieldBytes(remoteBitCount_), -1);
  }
  remoteBits_.clear();
  remoteBitCount_ = 0;
}

void PeerConnection::PostConnectionReport(bool stopped, SYNC_ERROR code, const std::string& reason,
                                          bool lostRequests) {
  // The report names both torrent and peer, so without either nothing is posted. Disconnect
  // therefore calls this before it lets go of them.
  if (torrent_ == nullptr || peer_ == nullptr) return;
  PostToMessageThread(std::make_unique<SyncPeerDisconnectThreadMessage>(
      torrent_, peer_, stopped, static_cast<uint64_t>(code), reason, lostRequests));
}

void PeerConnection::Disconnect(const std::string& reason, SYNC_ERROR code) {
  if (disconnected_) return;
  // Set before any other step, so a call back into Disconnect from the teardown below returns at
  // once.
  disconnected_ = true;
  disconnectReason_ = reason;
  const int64_t socketError = socket_ != nullptr ? socket_->GetError().code : 0;
  LogMessage(LogCategory::kPeerConnections,
             "PC[%p][%p] disconnect - reason: \"%s\", error: %s, socket error: %Ld", this,
             static_cast<void*>(torrent_), reason.c_str(), SyncErrorToName(code), socketError);
  // Whoever called may hold this connection only through the torrent's list
  // or the peer's pending set, which the steps below empty. (None is left
  // when the destructor calls.)
  const std::shared_ptr<TorrentPeer> self = weak_from_this().lock();
  if (registry_ != nullptr) registry_->RemoveSource(this);
  if (peer_ != nullptr) peer_->RemoveTorrentConnection(this);
  incoming_requests_.Clear(false);
  activationPending_ = false;
  // The batched VR_HAVE messages go unsent.
  haveBatch_ = HaveBatch{};
  if (torrent_ != nullptr) {
    // Worked out before the requests are cancelled below, since cancelling gives them back.
    // Requests count as lost only if some were pending and the socket itself reported an error.
    const bool lostRequests = !pending_.empty() && socketError != 0;
    CancelMetadataRequests();
    CancelPendingRequests();
    if ((flags_ & kMetadataSource) != 0) {
      // A closing connection is no candidate for the next choice.
      flags_ &= static_cast<uint8_t>(~(kMetadataSource | kPeerHasMeta));
      torrent_->ChooseMetadataSource(false);
    }
    DropRemoteBits();
    // The peer's owner frees the file's download slot and counts a failure.
    PostConnectionReport(true, code, reason, lostRequests);
    // torrent_ is cleared before the torrent is told, so anything that calls back sees a detached
    // connection.
    TorrentFile* torrent = std::exchange(torrent_, nullptr);
    torrent->RemoveConnection(this);
  }
  const bool hadSocket = socket_ != nullptr;
  // Moved to a local so the member is already empty while the peer stays usable for the
  // pending-set removal at the end.
  std::shared_ptr<SyncPeer> peer = std::move(peer_);
  registry_.reset();
  // The listener is cleared before the reference is released, so closing the pipe does not call
  // back into this connection, even if someone else still holds the socket.
  if (socket_ != nullptr) socket_->SetListener(nullptr);
  socket_.reset();
  if (incoming_ && hadSocket && peer != nullptr) peer->RemovePendingConnection(this);
}
