#include "core/PeerMessageConnection.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "core/PeerVersion.h"
#include "core/SyncPeer.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/TunnelConnection.h"
#include "net/TunnelPacketHeader.h"
#include "net/TunnelledSocket.h"
#include "util/BencJsonParser.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"
#include "util/Bencoding.h"
#include "util/BigEndian.h"
#include "util/ParseBounds.h"
#include "util/PeerBytesDump.h"

namespace {

std::atomic<uint64_t> gConnectionSerials{0};

constexpr size_t kMessageLengthSize = 4;
// Room the encoders leave in front of a body: the length and more.
constexpr size_t kMessageFrontRoom = 44;
constexpr size_t kMessageFirstBuffer = 2048;

std::atomic<uint32_t> gWireLimit{PeerMessageConnection::BodyLimits().wire};
std::atomic<size_t> gInflatedLimit{PeerMessageConnection::BodyLimits().inflated};

// The merge allow-list: the core thread alone reads and replaces it.
bool gMergeListActive = false;
std::vector<PeerID> gMergeList;

bool IsZlibBody(const ByteVector& body) {
  return body.size() >= 3 && body.data()[0] == 0x78 && body.data()[1] == 0x9C;
}

}  // namespace

PeerMessageConnection::BodyLimits PeerMessageConnection::GetBodyLimits() {
  return BodyLimits{gWireLimit.load(), gInflatedLimit.load()};
}

void PeerMessageConnection::SetBodyLimits(const BodyLimits& limits) {
  gWireLimit.store(limits.wire);
  gInflatedLimit.store(limits.inflated);
}

// ---- Socket

PeerMessageConnection::Socket::Socket(ConnectionPool* pool, DataPipeMessageThreadConfig& config)
    : PipeConnection<ByteVectorArenaAdapter>(pool, config) {}

void PeerMessageConnection::Socket::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* received,
                                                        SocketPipe::WriteContinue* next) {
  ReadFramedPackets(received, next);
}

bool PeerMessageConnection::Socket::AcceptFrameLength(uint32_t length) {
  if (length <= gWireLimit.load()) return true;
  DataPipeRaiseError(DataPipeError::WithText(SE_NET_STREAM_ERROR, "PeerMsgConn",
                                             "received message with invalid size"));
  return false;
}

void PeerMessageConnection::Socket::ProcessIncomingData(ByteVectorArenaAdapter&& packet) {
  undelivered_.fetch_add(packet.size());
  undeliveredFrames_.fetch_add(1);
  PipeConnection<ByteVectorArenaAdapter>::ProcessIncomingData(std::move(packet));
  UpdateHold();
}

bool PeerMessageConnection::Socket::OnPacketMT(ByteVectorArenaAdapter& packet) {
  const uint64_t length = packet.size();
  if (!PipeConnection<ByteVectorArenaAdapter>::OnPacketMT(packet)) return false;
  const bool under = undelivered_.fetch_sub(length) - length <= kMaxUndeliveredBytes;
  if (undeliveredFrames_.fetch_sub(1) - 1 <= kMaxUndeliveredFrames && under &&
      heldForBytes_.load()) {
    RunInNetworkThread([this] { UpdateHold(); });
  }
  return true;
}

void PeerMessageConnection::Socket::HoldReadingMT(bool hold) {
  RunInNetworkThread([this, hold] {
    ownerHolds_ = hold;
    UpdateHold();
  });
}

bool PeerMessageConnection::Socket::TooMuchUndelivered() const {
  return undelivered_.load() > kMaxUndeliveredBytes ||
         undeliveredFrames_.load() > kMaxUndeliveredFrames;
}

void PeerMessageConnection::Socket::UpdateHold() {
  const bool forBytes = TooMuchUndelivered();
  heldForBytes_.store(forBytes);
  // The core thread may have taken the frames between the look and the
  // store, and seen no hold for them: look again.
  const bool hold = ownerHolds_ || (forBytes && TooMuchUndelivered());
  if (hold == holding_) return;
  TunnelledSocket* below = TunnelledSocket::Below(this);
  if (below == nullptr) return;
  holding_ = hold;
  below->HoldReading(hold);
}

PeerMessageConnection::SocketPtr PeerMessageConnection::WrapSocket(Socket* socket) {
  return SocketPtr(socket, [](Socket* pipe) { DataPipe::Delete(pipe); });
}

// ---- Connection

PeerMessageConnection::PeerMessageConnection(std::shared_ptr<SyncPeer> owner,
                                             PeerMessageConnectionCallback* callback,
                                             std::string label)
    : owner_(std::move(owner)),
      callback_(callback),
      label_(std::move(label)),
      serial_(gConnectionSerials.fetch_add(1) + 1) {
  LogDebug(LogCategory::kCore, "PeerMsgConn[%p]: created %s", this, label_.c_str());
}

SockAddr PeerMessageConnection::GetTunnelAddress() const {
  DataPipe* bottom = socket_ != nullptr ? socket_->GetBottomPipe() : nullptr;
  const auto* tunnel =
      bottom != nullptr ? dynamic_cast<const TunnelConnection*>(bottom->GetLower()) : nullptr;
  if (tunnel == nullptr) return SockAddr();
  SockAddr address = tunnel->GetRemoteAddress().IsV4Mapped() ? tunnel->GetRemoteAddress().ToV4()
                                                             : tunnel->GetRemoteAddress();
  address.SetPort(0);
  return address;
}

PeerMessageConnection::~PeerMessageConnection() {
  LogDebug(LogCategory::kCore, "PeerMsgConn[%p]: destroyed %s cnt=%u", this, label_.c_str(),
           received_);
  ReleaseSocket();
}

bool PeerMessageConnection::Connect(std::function<void(PeerMessageConnection*)> onConnected) {
  onConnected_ = std::move(onConnected);
  if (owner_ == nullptr) return false;
  std::weak_ptr<PeerMessageConnection> weak = weak_from_this();
  const bool requested = owner_->ConnectTunnel(
      [weak](ConnectionPool* pool, DataPipeMessageThreadConfig& config) -> DataPipe* {
        const std::shared_ptr<PeerMessageConnection> self = weak.lock();
        return self == nullptr ? nullptr : self->MakeSocket(pool, config);
      },
      TunnelCommand::kPeerMessageConnection);
  if (!requested) {
    ReleaseSocket();
    return false;
  }
  return socket_ != nullptr;
}

DataPipe* PeerMessageConnection::MakeSocket(ConnectionPool* pool,
                                            DataPipeMessageThreadConfig& config) {
  if (pool->IsPausedNT()) return nullptr;
  auto* socket = new Socket(pool, config);
  socket->SetListener(this);
  ReleaseSocket();
  socket_ = WrapSocket(socket);
  return socket;
}

void PeerMessageConnection::AttachIncoming(SocketPtr socket) {
  incoming_ = true;
  connected_.store(true);
  ReleaseSocket();
  socket_ = std::move(socket);
  if (socket_ != nullptr && socket_->GetListener() == nullptr) {
    socket_->SetListener(this);
    socket_->DeliverMTCallbacks(true);
  }
}

void PeerMessageConnection::Send(const BencodedDict& message) {
  if (socket_ == nullptr || socket_->GetState() == DataPipe::kInitial) {
    ASSERT_FAILED();
    return;
  }
  const bool compress =
      owner_ != nullptr && PeerVersion::SupportsCompressedMessages(owner_->GetPeerVersion());
  PacketSpan span = compress ? Bencoding::SerializeCompressed(
                                   message.AsEntity(), kMessageFirstBuffer, kMessageFrontRoom)
                             : Bencoding::SerializeReserved(message.AsEntity(), kMessageFirstBuffer,
                                                            kMessageFrontRoom - 40);
  if (span.length > gWireLimit.load()) {
    ASSERT_FAILED();
    CloseAndNotify();
    return;
  }
  const auto length = static_cast<uint32_t>(span.length);
  span.data -= kMessageLengthSize;
  span.length += kMessageLengthSize;
  StoreBigEndian32(span.data, length);
  socket_->SendMT(std::move(span));
}

void PeerMessageConnection::ReleaseSocket() {
  if (socket_ == nullptr) return;
  if (socket_->GetListener() == this) socket_->SetListener(nullptr);
  socket_.reset();
}

void PeerMessageConnection::HoldReading(bool hold) {
  if (socket_ != nullptr) socket_->HoldReadingMT(hold);
}

void PeerMessageConnection::Close() {
  ReleaseSocket();
  callback_ = nullptr;
  connected_.store(false);
  if (owner_ == nullptr) return;
  const std::shared_ptr<PeerMessageConnection> self = shared_from_this();
  const std::shared_ptr<SyncPeer> owner = std::move(owner_);
  owner->OnMessageConnectionClosed(this);
}

void PeerMessageConnection::CloseAndNotify() {
  if (callback_ != nullptr) {
    PeerMessageConnectionCallback* callback = callback_;
    callback_ = nullptr;
    BencEntity empty(BENC_DICT);
    callback->OnPeerMessage(this, empty.AsDict());
  }
  Close();
}

void PeerMessageConnection::Disown() {
  callback_ = nullptr;
  owner_.reset();
}

void PeerMessageConnection::PipeConnectionOnState(PipeConnection<ByteVectorArenaAdapter>*,
                                                  DataPipe::State state, const DataPipeError&) {
  const std::shared_ptr<PeerMessageConnection> self = weak_from_this().lock();
  if (self == nullptr) return;
  LogDebug(LogCategory::kCore, "PeerMsgConn[%p]: state changed %s %d", this, label_.c_str(),
           static_cast<int>(state));
  if (state != DataPipe::kConnected) {
    CloseAndNotify();
    return;
  }
  if (!IsMergeAllowed(owner_ != nullptr ? owner_->GetPeerID() : PeerID())) {
    CloseAndNotify();
    return;
  }
  if (incoming_) return;
  connected_.store(true);
  if (onConnected_) {
    onConnected_(this);
  } else if (callback_ != nullptr) {
    callback_->OnPeerMessageConnected(this);
  }
}

void PeerMessageConnection::PipeConnectionOnPacket(PipeConnection<ByteVectorArenaAdapter>*,
                                                   ByteVectorArenaAdapter&& packet) {
  const std::shared_ptr<PeerMessageConnection> self = weak_from_this().lock();
  if (self == nullptr) return;
  const bool compressed = IsZlibBody(packet);
  BencEntity value;
  if (compressed) {
    Bencoding::ParseCompressed(value, packet.data(), packet.size(), gInflatedLimit.load(),
                               ParseBounds::kPeerMessage.treeBytes);
  } else if (!packet.empty()) {
    const char* begin = reinterpret_cast<const char*>(packet.data());
    Bencoding::Parse(begin, value, begin + packet.size(), ParseBounds::kPeerMessage.treeBytes);
  }
  if (!value.IsDict()) {
    const PeerBytesDump dump(packet.data(), packet.size());
    LogDebug(LogCategory::kCore, "PeerMsgConn[%p]: received invalid %smessage: %O", this,
             compressed ? "compressed " : "", Obj(dump));
    CloseAndNotify();
    return;
  }
  ++received_;
  if (callback_ == nullptr) {
    ASSERT_FAILED();
    return;
  }
  callback_->OnPeerMessage(this, value.AsDict());
}

// ---- The merge allow-list

void PeerMessageConnection::SetAllowedMergePeers(std::vector<PeerID>&& ids) {
  std::string listed;
  for (const PeerID& id : ids) listed += (listed.empty() ? "" : ", ") + id.ToHex();
  LogDebug(LogCategory::kNetwork, "PMC: allow merge to [%s]", listed.c_str());
  gMergeList = std::move(ids);
  gMergeListActive = true;
}

int PeerMessageConnection::SetAllowedMergePeers(const std::string& jsonArrayText,
                                                DataPipeMessageThreadConfig& coreThread) {
  constexpr int kInvalidArgument = 3;
  const BencEntity list = JsonToBenc(jsonArrayText);
  if (!list.IsList()) return kInvalidArgument;
  std::vector<PeerID> ids;
  for (size_t i = 0; i < list.AsList().GetCount(); ++i) {
    const BencEntity* element = list.AsList().ElementAt(i);
    if (element == nullptr || !element->IsString()) return kInvalidArgument;
    const std::string text = element->GetString();
    if (text.empty()) continue;
    const PeerID id = PeerID::FromString(text);
    if (!id.IsSet()) return kInvalidArgument;
    ids.push_back(id);
  }
  if (!coreThread.PostFunction(
          [ids = std::move(ids)]() mutable { SetAllowedMergePeers(std::move(ids)); })) {
    return kInvalidArgument;
  }
  return 0;
}

void PeerMessageConnection::ResetAllowedMergePeersForTests() {
  gMergeList.clear();
  gMergeListActive = false;
}

bool PeerMessageConnection::IsMergeAllowed(const PeerID& id) {
  return !gMergeListActive ||
         std::find(gMergeList.begin(), gMergeList.end(), id) != gMergeList.end();
}
