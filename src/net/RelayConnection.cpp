#include "net/RelayConnection.h"

#include <atomic>
#include <span>
#include <utility>

#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "util/Random.h"

namespace Relay {

namespace {

std::atomic<uint64_t> relayLinkSerials{0};

TRANSPORT RelaySocketTransport(TRANSPORT link) {
  return link == TRANSPORT::uTP3 ? TRANSPORT::PROXY_UTP3 : TRANSPORT::PROXY;
}

}  // namespace

Connection::Connection(ConnectionPool* pool, const ConfigAddress& relay, TRANSPORT transport,
                       const PeerID& local, ConnectionListener* listener, int64_t timeoutSeconds,
                       const Quota::Links& links, DataPipeMessageThreadConfig& config)
    : Multiplexor(pool, config),
      relay_(relay),
      linkTransport_(transport),
      local_(local),
      listener_(listener),
      timeout_(timeoutSeconds),
      links_(links),
      idCounter_(RandomUInt32()),
      serial_(relayLinkSerials.fetch_add(1) + 1) {
  MutableError().component = "Relay::Connection";
}

Connection::~Connection() {
  LogDebug(LogCategory::kNetwork | LogCategory::kDetail29, "Relay: connection %p destroyed", this);
}

void Connection::StartNT() {
  Multiplexor::StartNT();
  MarkActivity(PoolSecondNow());
  SetTimeoutNT(timeout_);
  GetPool()->SecondListeners().insert(this);
}

void Connection::SetState(DataPipe* caller, State state, const DataPipeError& error) {
  if ((caller == nullptr || caller == this) && state >= kClosing) {
    GetPool()->SecondListeners().erase(this);
  }
  Multiplexor::SetState(caller, state, error);
}

DataPipe::State Connection::DataPipeOnState(DataPipe* reporter, State state,
                                            const DataPipeError& error) {
  const State before = GetState();
  if (state >= kClosing) GetPool()->SecondListeners().erase(this);
  if (state == kClosed) {
    // The base may delete the link: the report carries copies only.
    if (before < kClosed) {
      DataPipeError stored = GetError();
      stored.AssignIfUnset(error);
      const ConfigAddress relay = relay_;
      const TRANSPORT transport = linkTransport_;
      const uint64_t serial = serial_;
      ConnectionListener* listener = listener_;
      DataPipeMessageThreadConfig& config = GetConfig();
      const State old = Multiplexor::DataPipeOnState(reporter, state, error);
      config.PostFunction([listener, relay, transport, serial, stored] {
        listener->OnRelayConnectionState(relay, transport, serial, kClosed, stored);
      });
      return old;
    }
    return Multiplexor::DataPipeOnState(reporter, state, error);
  }
  const State old = Multiplexor::DataPipeOnState(reporter, state, error);
  const State now = GetState();
  if (before == kInitial && now >= kConnected && now <= kReady) Register();
  if (now > before) ReportState(now);
  return old;
}

void Connection::ReportState(State state) {
  const ConfigAddress relay = relay_;
  const TRANSPORT transport = linkTransport_;
  const uint64_t serial = serial_;
  const DataPipeError error = GetError();
  ConnectionListener* listener = listener_;
  GetConfig().PostFunction([listener, relay, transport, serial, state, error] {
    listener->OnRelayConnectionState(relay, transport, serial, state, error);
  });
}

void Connection::Register() {
  const std::array<uint8_t, PacketHeader::kSize> header =
      PacketHeader::Control(kRegister, ConnectionID{local_, PacketHeader::kRegisterId});
  Write(std::span<const uint8_t>(header));
  std::vector<ConnectionID> waiting = std::move(waiting_);
  waiting_.clear();
  for (const ConnectionID& key : waiting) {
    if (GetState() == kInitial || GetState() > kReady) return;
    if (FindSocket(key) != nullptr) SendControl(kConnect, key);
  }
}

void Connection::SendControl(uint8_t type, const ConnectionID& key) {
  if (GetState() == kInitial || GetLower() == nullptr) return;
  const std::array<uint8_t, PacketHeader::kSize> header = PacketHeader::Control(type, key);
  Write(std::span<const uint8_t>(header));
}

void Connection::OnSecondTick(int64_t now) {
  for (Socket* socket : Sockets()) {
    const State state = socket->GetState();
    if (state >= kConnected && state <= kReady) {
      MarkActivity(now);
      return;
    }
  }
}

void Connection::LogUnknownConnection(uint8_t type, const ConnectionID& key) {
  LogDebug(LogCategory::kNetwork | LogCategory::kDetail28,
           "Relay: got packet %d for unknown connection id=%04X:%d", static_cast<int>(type),
           static_cast<unsigned>(key.peer.ShortTag()), static_cast<int>(key.id));
}

void Connection::OnHeader() {
  const PacketHeader header = PacketHeader::Read(HeaderBytes());
  // A length inside the header would turn the next headers into payload.
  if (header.length < PacketHeader::kSize) {
    RaiseStreamError(SE_NET_STREAM_ERROR, "Relay::Connection", "packet shorter than its header");
    return;
  }
  const uint64_t payload = header.length - PacketHeader::kSize;
  const ConnectionID key = header.Key();
  switch (header.type) {
    case kConnect:
      OnOpen(header);
      SkipPayload(payload);
      return;
    case kAccept:
      OnAcceptHeader(key, payload, header.type);
      return;
    case kData:
      if (FindSocket(key) == nullptr) {
        LogUnknownConnection(header.type, key);
        SendControl(kClose, key);
        SkipPayload(payload);
        return;
      }
      // Received data keeps the link alive as much as a connected socket.
      MarkActivity(PoolSecondNow());
      OnDataHeader(key, payload, header.type);
      return;
    case kClose:
      OnCloseHeader(key, payload, header.type);
      return;
    default:
      LogDebug(LogCategory::kNetwork | LogCategory::kDetail29, "Relay: got unexpected packet %d",
               static_cast<int>(header.type));
      RaiseStreamError(SE_NET_STREAM_ERROR, "Relay::Connection", "unknown packet");
      return;
  }
}

void Connection::OnOpen(const PacketHeader& header) {
  const ConnectionID key = header.Key();
  if (!TryReserveId(key)) {
    LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
             "Relay: incoming connection id is already in use, %04X:%d",
             static_cast<unsigned>(key.peer.ShortTag()), static_cast<int>(key.id));
    return;
  }
  auto* socket = new Socket(GetPool(), RelaySocketTransport(linkTransport_), relay_.GetSockAddr(),
                            key, links_, true);
  InsertSocket(key, socket);
  socket->AttachToLink(this, key);
  socket->SetLink(weak_from_this());
  socket->DataPipeOnState(this, kConnected, DataPipeError());
  SendControl(kAccept, key);
  if (listener_->OnIncomingSocket(socket)) return;
  DetachSocket(socket);
  socket->CloseNT();
  SendControl(kClose, key);
}

void Connection::ConnectVirtualSocket(const PeerID& remote, Socket* socket) {
  if (GetLower() == nullptr || GetState() > kReady) {
    socket->DataPipeRaiseError(DataPipeError(SE_NET_PROTOCOL_DISABLED));
    return;
  }
  const ConnectionID key = ReserveNewId([this, &remote] { return ConnectionID{remote, ++idCounter_}; });
  socket->AttachToLink(this, key);
  InsertSocket(key, socket);
  if (GetState() == kInitial) {
    waiting_.push_back(key);
  } else {
    SendControl(kConnect, key);
  }
}

}  // namespace Relay
