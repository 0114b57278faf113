#include "net/RelayServerIncomingConnection.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "net/RelayServer.h"
#include "net/RelayServerSocket.h"
#include "net/TcpSocketPipe.h"
#include "util/SenderRights.h"

namespace RelayServer {

namespace {

std::atomic<uint64_t> gNextLinkSerial{1};
std::atomic<uint64_t> gNextRegistration{1};

}  // namespace

IncomingConnection::IncomingConnection(ConnectionPool* pool, Server* server, bool onLocalNetwork,
                                       TRANSPORT transport, const SockAddr& remote)
    : DataPipe(pool, true),
      server_(server),
      serial_(gNextLinkSerial.fetch_add(1)),
      onLocalNetwork_(onLocalNetwork),
      transport_(transport),
      remote_(remote) {
  MutableError().component = "RelayServer::IncomingConnection";
}

IncomingConnection::~IncomingConnection() {
  GetPool()->StreamPipes().erase(this);
}

bool IncomingConnection::Write(PacketSpan&& span) {
  if (GetLower() == nullptr || GetState() > kReady) return false;
  const bool written = DataPipe::Write(std::move(span));
  PublishBacklog();
  return written;
}

bool IncomingConnection::Write(std::span<const uint8_t> bytes) {
  if (GetLower() == nullptr || GetState() > kReady) return false;
  const bool written = DataPipe::Write(bytes);
  PublishBacklog();
  return written;
}

void IncomingConnection::StartNT() {
  DataPipe::StartNT();
  if (GetLower() != nullptr) {
    GetLower()->SetReadGate(readGate_);
    socketEnd_ = dynamic_cast<TcpSocketPipe*>(GetLower());
  }
  GetPool()->StreamPipes().insert(this);
}

void IncomingConnection::PublishBacklog() {
  const uint64_t backlog = socketEnd_ != nullptr ? socketEnd_->GetWriteQueue().Bytes() : 0;
  outputBacklog_.store(backlog, std::memory_order_relaxed);
}

void IncomingConnection::FlushPendingWriteData() {
  PublishBacklog();
  if (heldBy_ == nullptr) return;
  bool open = heldBy_->WaitingFor(this) < kResumeReading;
  if (!open) {
    // A joint this link no longer holds holds nothing.
    open = true;
    for (const auto& [key, entry] : sockets_) {
      if (entry.joint == heldBy_) open = false;
    }
  }
  if (!open) return;
  heldBy_.reset();
  readGate_->store(false);
}

int IncomingConnection::ConnectionRank(bool preferUtp2Lan) const {
  const bool local = remote_.IsLocal();
  switch (transport_) {
    case TRANSPORT::PROXY:
    case TRANSPORT::PROXY_UTP3:
      return 1;
    case TRANSPORT::TCP:
      return local ? 8 : 2;
    case TRANSPORT::uTP:
      return local ? 7 : 3;
    case TRANSPORT::uTP2:
      return local ? (preferUtp2Lan ? 9 : 6) : 4;
    case TRANSPORT::uTP3:
      return local ? 10 : 5;
    case TRANSPORT::INPROC:
      if (local) return 11;
      ASSERT_FAILED();
      return 0;
    default:
      return 0;
  }
}

void IncomingConnection::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* received,
                                             SocketPipe::WriteContinue* next) {
  *next = SocketPipe::WriteContinue();
  while (!received->empty()) {
    if (failed_) {
      *received = std::span<uint8_t>();
      return;
    }
    if (remaining_ != 0) {
      const size_t count = static_cast<size_t>(std::min<uint64_t>(remaining_, received->size()));
      const std::span<uint8_t> piece = received->first(count);
      *received = received->subspan(count);
      remaining_ -= count;
      if (current_ == nullptr) continue;
      current_->OnData(this, piece);
      if (heldBy_ == nullptr && current_ != nullptr && current_->WaitingFor(this) > kStopReading) {
        // A client that outruns the other side stops being read (the bytes
        // wait in its socket) until the other side has drained.
        for (const auto& [key, entry] : sockets_) {
          if (entry.joint.get() == current_) heldBy_ = entry.joint;
        }
        if (heldBy_ != nullptr) readGate_->store(true);
      }
      continue;
    }
    const size_t count = std::min(Relay::PacketHeader::kSize - headerFill_, received->size());
    std::memcpy(header_ + headerFill_, received->data(), count);
    headerFill_ += count;
    *received = received->subspan(count);
    if (headerFill_ < Relay::PacketHeader::kSize) return;
    headerFill_ = 0;
    const Relay::PacketHeader header = Relay::PacketHeader::Read(header_);
    if (header.length < Relay::PacketHeader::kSize) {
      // Read literally the next headers would become payload.
      DataPipeRaiseError(DataPipeError::WithText(SE_NET_STREAM_ERROR,
                                                 "RelayServer::IncomingConnection",
                                                 "packet shorter than its header"));
      continue;
    }
    remaining_ = header.length - Relay::PacketHeader::kSize;
    OnPacketHeader(header_);
  }
}

void IncomingConnection::OnPacketHeader(uint8_t* header) {
  current_ = nullptr;
  const Relay::PacketHeader parsed = Relay::PacketHeader::Read(header);
  // A type without its row of who may send it is taken from no one.
  if (SenderRights::Find(SenderRights::Protocol::kRelay, parsed.type) == nullptr) return;
  switch (parsed.type) {
    case Relay::kRegister:
      if (const uint64_t count = registerLine_.Count()) {
        LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
                 "RelayServer: RS incoming=%p got REGISTER cmd len=%d (%t since the last such "
                 "line)",
                 this, static_cast<int>(parsed.length - Relay::PacketHeader::kSize), count);
      }
      server_->ConnectionRegistered(this, parsed.peer);
      return;
    case Relay::kConnect:
      OnConnect(header);
      return;
    case Relay::kAccept:
    case Relay::kData: {
      auto it = sockets_.find(parsed.Key());
      if (it == sockets_.end()) return;
      if (parsed.type == Relay::kData) current_ = it->second.joint.get();
      it->second.joint->OnHeader(this, header);
      return;
    }
    case Relay::kClose:
      OnClose(header);
      return;
    default:
      return;
  }
}

void IncomingConnection::OnConnect(uint8_t* header, const IncomingConnection* refusedBy) {
  const Relay::ConnectionID key = Relay::PacketHeader::Read(header).Key();
  std::shared_ptr<Socket> joint = server_->Connect(this, registered_, key, refusedBy);
  // A request that waits or was refused has its counted line there.
  if (joint == nullptr) return;
  if (const uint64_t count = server_->JointLine().Count()) {
    LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
             "RelayServer: RC=%p connecting to %04X:%X, socket=%p (%t since the last such line)",
             this, static_cast<unsigned>(key.peer.ShortTag()), key.id, joint.get(), count);
  }
  Enter(key, joint, true);
  joint->OnHeader(this, header);
}

void IncomingConnection::OnConnectRefused(const Relay::ConnectionID& key,
                                          const IncomingConnection* refusedBy) {
  if (failed_) return;
  NoteFailure(refusedBy);
  if (const uint64_t count = server_->JointLine().Count()) {
    LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
             "RelayServer: RC=%p connection to %04X:%X refused by RC=%p (%t since the last such "
             "line)",
             this, static_cast<unsigned>(key.peer.ShortTag()), key.id, refusedBy, count);
  }
  std::array<uint8_t, Relay::PacketHeader::kSize> header =
      Relay::PacketHeader::Control(Relay::kConnect, key);
  OnConnect(header.data(), refusedBy);
}

void IncomingConnection::ReplayPendingConnects(const std::vector<PendingConnectRequest>& requests) {
  for (const PendingConnectRequest& request : requests) {
    const std::array<uint8_t, Relay::PacketHeader::kSize> bytes =
        Relay::PacketHeader::Control(Relay::kConnect, request.target);
    uint8_t header[Relay::PacketHeader::kSize];
    std::memcpy(header, bytes.data(), sizeof(header));
    OnConnect(header);
  }
}

void IncomingConnection::RejectConnect(const Relay::ConnectionID& key) {
  if (const uint64_t count = server_->RejectedLine().Count()) {
    LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
             "RelayServer: rejected %t connections (the last: RC=%p to %04X:%X)", count, this,
             static_cast<unsigned>(key.peer.ShortTag()), key.id);
  }
  const std::array<uint8_t, Relay::PacketHeader::kSize> header =
      Relay::PacketHeader::Control(Relay::kClose, key);
  Write(std::span<const uint8_t>(header));
}

void IncomingConnection::OnClose(uint8_t* header) {
  const Relay::ConnectionID key = Relay::PacketHeader::Read(header).Key();
  auto it = sockets_.find(key);
  if (it != sockets_.end()) {
    const std::shared_ptr<Socket> joint = it->second.joint;
    joint->OnCloseHeader(this, header);
    return;
  }
  server_->CancelPending(this, key);
}

bool IncomingConnection::DropSocket(const Relay::ConnectionID& key, const Socket* joint) {
  auto it = sockets_.find(key);
  if (it == sockets_.end() || (joint != nullptr && it->second.joint.get() != joint)) return false;
  if (current_ == it->second.joint.get()) current_ = nullptr;
  if (const uint64_t count = server_->JointLine().Count()) {
    LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
             "RelayServer: RC=%p dropped socket=%p to %04X:%X (%t since the last such line)", this,
             it->second.joint.get(), static_cast<unsigned>(key.peer.ShortTag()), key.id, count);
  }
  Erase(it);
  return true;
}

void IncomingConnection::ReleaseSocket(const Relay::ConnectionID& key,
                                       const std::shared_ptr<Socket>& joint) {
  if (current_ == joint.get()) current_ = nullptr;
  closing_.insert(joint);
  auto it = sockets_.find(key);
  if (it != sockets_.end() && it->second.joint == joint) Erase(it);
}

void IncomingConnection::EraseClosingSocket(Socket* joint) {
  for (auto it = closing_.begin(); it != closing_.end(); ++it) {
    if (it->get() == joint) {
      closing_.erase(it);
      return;
    }
  }
}

bool IncomingConnection::RemoveSocket(const Relay::ConnectionID& key,
                                      const std::shared_ptr<IncomingConnection>& other,
                                      const std::shared_ptr<Socket>& joint) {
  const bool dropped = DropSocket(key, joint.get());
  other->RunInNetworkThread([other, joint] { other->EraseClosingSocket(joint.get()); });
  return dropped;
}

bool IncomingConnection::InsertSocket(const Relay::ConnectionID& key,
                                      const std::shared_ptr<Socket>& joint,
                                      const IncomingConnection* requester) {
  auto it = sockets_.find(key);
  // Registering a PeerID proves nothing: a joint of another link under the
  // same key is not taken over.
  if (it != sockets_.end() && it->second.joint->OtherLink(this) != requester) return false;
  Enter(key, joint, false);
  return true;
}

void IncomingConnection::Enter(const Relay::ConnectionID& key, const std::shared_ptr<Socket>& joint,
                               bool own) {
  auto [entry, added] = sockets_.try_emplace(key);
  if (!added && entry->second.own) --ownJoints_;
  entry->second = Entry{joint, own};
  if (own) ++ownJoints_;
}

void IncomingConnection::Erase(SocketMap::iterator entry) {
  const Entry erased = std::move(entry->second);
  sockets_.erase(entry);
  if (!erased.own) return;
  --ownJoints_;
  NoteEnded(*erased.joint);
}

void IncomingConnection::NoteEnded(const Socket& joint) {
  const IncomingConnection* target = joint.OtherLink(this);
  if (target == nullptr) return;
  if (!joint.WasAccepted()) {
    // A refused CONNECT is counted where it is offered again; one the
    // target neither took nor refused before this side gave up is a
    // failure of the target too, or a silent registrant of the id would
    // take every CONNECT meant for its agent.
    if (!joint.WasRefused()) NoteFailure(target);
    return;
  }
  if (Second() - joint.OpenedAt() < server_->HandshakeSeconds()) {
    NoteFailure(target);
  } else {
    failures_.erase(target->Serial());
    if (failures_.empty()) failingSince_ = 0;
  }
}

void IncomingConnection::SetRegisteredPeer(const PeerID& peer) {
  registered_ = peer;
  registration_ = gNextRegistration.fetch_add(1);
}

void IncomingConnection::NoteFailure(const IncomingConnection* target) {
  if (failures_.size() >= kMaxFailureRecords && failures_.count(target->Serial()) == 0) {
    failures_.clear();
  }
  if (failures_.empty()) failingSince_ = gNextRegistration.load();
  FailureRecord& record = failures_[target->Serial()];
  ++record.count;
  record.lastAt = gNextRegistration.load();
}

uint32_t IncomingConnection::FailuresWith(const IncomingConnection* target) const {
  auto found = failures_.find(target->Serial());
  return found != failures_.end() ? found->second.count : 0;
}

uint32_t IncomingConnection::FailuresBefore(const IncomingConnection* target,
                                            uint64_t registration) const {
  auto found = failures_.find(target->Serial());
  if (found == failures_.end()) return 0;
  return found->second.lastAt <= registration ? found->second.count : found->second.count - 1;
}

std::vector<std::shared_ptr<Socket>> IncomingConnection::Joints(bool closing) const {
  if (closing) return std::vector<std::shared_ptr<Socket>>(closing_.begin(), closing_.end());
  std::vector<std::shared_ptr<Socket>> joints;
  for (const auto& [key, entry] : sockets_) joints.push_back(entry.joint);
  return joints;
}

void IncomingConnection::CloseAllSockets() {
  while (!sockets_.empty()) {
    auto it = sockets_.begin();
    const Relay::ConnectionID key = it->first;
    const std::shared_ptr<Socket> joint = it->second.joint;
    std::array<uint8_t, Relay::PacketHeader::kSize> bytes =
        Relay::PacketHeader::Control(Relay::kClose, key);
    joint->OnCloseHeader(this, bytes.data());
    // A joint that did not leave (a programming error) must not loop.
    if (auto left = sockets_.find(key); left != sockets_.end() && left->second.joint == joint) {
      Erase(left);
    }
  }
}

void IncomingConnection::Fail() {
  if (failed_) return;
  failed_ = true;
  heldBy_.reset();
  current_ = nullptr;
  remaining_ = 0;
  CloseAllSockets();
  if (!removed_) {
    removed_ = true;
    server_->RemoveConnection(this);
  }
}

DataPipe::State IncomingConnection::DataPipeOnState(DataPipe* reporter, State state,
                                                    const DataPipeError& error) {
  if (state > kReady) Fail();
  return DataPipe::DataPipeOnState(reporter, state, error);
}

void IncomingConnection::Close() {
  Fail();
  if (!sockets_.empty() || !closing_.empty()) {
    // The joints go on the other links' threads first.
    RunInNetworkThread([this] { Close(); });
    return;
  }
  if (counted_) {
    counted_ = false;
    server_->ConnectionClosed();
  }
  DataPipe::Close();
}

}  // namespace RelayServer
