#include "net/utp3/SocketState.h"

#include <array>
#include <memory>

#include "net/utp3/Context.h"
#include "net/utp3/Multiport.h"
#include "net/utp3/PacketHeader.h"
#include "net/utp3/Socket.h"

namespace Utp3 {

namespace {

const SocketState* StateAt(SocketState::Index index) { return SocketState::Get(index); }

// States where a close needs no closing handshake.
class InstantCloseSocketState : public SocketState {
 public:
  using SocketState::SocketState;
  const SocketState* Close(Socket& socket) const override {
    socket.ReportClosed();
    return this;
  }
  const SocketState* OnEndOfStream(const SockAddr&, Socket&) const override { return this; }
};

class ListenState final : public InstantCloseSocketState {
 public:
  ListenState() : InstantCloseSocketState("listen") {}
  const SocketState* OnPacket(const SockAddr& sender, int64_t nowUs, Socket& socket,
                              const uint8_t* packet, size_t length) const override {
    const PacketHeader header = PacketHeader::Read(packet);
    if (header.Type() == PktType::Reset) return this;
    if (header.Type() != PktType::Syn)
      return SocketState::OnPacket(sender, nowUs, socket, packet, length);
    SocketConfig config = socket.Config();
    config.packetSize = NegotiatePacketSize(socket.Config().packetSize, header.PacketSize());
    Context& context = *socket.OwningContext();
    const size_t portBytes = std::min<size_t>(header.PortListLength(), length - kHeaderSize);
    std::shared_ptr<Socket> accepted = context.CreateIncomingSocket(
        sender, header.connectionId, config, packet + kHeaderSize, portBytes);
    if (!accepted) return this;
    accepted->SetState(StateAt(kSynAcked));
    accepted->AcceptedConnection(header, nowUs);
    socket.ReportAccept(sender, accepted);
    context.AddSocket(accepted);
    return this;
  }
  const SocketState* OnTimeout(uint32_t, Socket&) const override { return this; }
};

class DisconnectedState final : public InstantCloseSocketState {
 public:
  DisconnectedState() : InstantCloseSocketState("disconnected") {}
  const SocketState* Connect(const SockAddr&, Socket& socket) const override {
    socket.QueueHandshake(PktType::Syn, socket.ConnectionId(), 0, true);
    socket.OwningContext()->NotifyPendingWork();
    return StateAt(kSynSent);
  }
  const SocketState* OnPacket(const SockAddr& sender, int64_t nowUs, Socket& socket,
                              const uint8_t* packet, size_t length) const override {
    if (packet[0] == static_cast<uint8_t>(PktType::Reset)) return this;
    return SocketState::OnPacket(sender, nowUs, socket, packet, length);
  }
  const SocketState* OnTimeout(uint32_t, Socket&) const override { return this; }
};

class SynSentState final : public SocketState {
 public:
  SynSentState() : SocketState("syn_sent") {}
  const SocketState* OnPacket(const SockAddr& sender, int64_t nowUs, Socket& socket,
                              const uint8_t* packet, size_t length) const override {
    if (packet[0] != static_cast<uint8_t>(PktType::SynAck))
      return SocketState::OnPacket(sender, nowUs, socket, packet, length);
    const PacketHeader header = PacketHeader::Read(packet);
    socket.ApplyPeerHandshake(header, packet, length);
    // The third packet of the handshake: a SYN-ACK without ports.
    socket.QueueHandshake(PktType::SynAck, header.connectionId, socket.Config().speedLimitPackets,
                          false);
    socket.OwningContext()->NotifyPendingWork();
    socket.SetWantWritable(true);
    return StateAt(kConnected);
  }
  const SocketState* OnTimeout(uint32_t count, Socket& socket) const override {
    if (count <= 4) return this;
    return TimeOut(socket, kErrorTimeout, "Connection timed out");
  }
  uint32_t TimeoutBackoff() const override { return 1; }
};

class SynAckedState final : public SocketState {
 public:
  SynAckedState() : SocketState("syn_acked") {}
  const SocketState* OnPacket(const SockAddr& sender, int64_t nowUs, Socket& socket,
                              const uint8_t* packet, size_t length) const override {
    if (packet[0] == static_cast<uint8_t>(PktType::Syn)) return this;
    if (packet[0] != static_cast<uint8_t>(PktType::SynAck))
      return SocketState::OnPacket(sender, nowUs, socket, packet, length);
    const PacketHeader header = PacketHeader::Read(packet);
    if (header.SpeedLimit() != 0) socket.Controller().SetRateCap(header.SpeedLimit());
    socket.SetWantWritable(true);
    return StateAt(kConnected);
  }
  const SocketState* OnTimeout(uint32_t count, Socket& socket) const override {
    if (count < 2) return this;
    return TimeOut(socket, kErrorTimeout, "Incoming connection timed out");
  }
};

class ConnectedState final : public SocketState {
 public:
  ConnectedState() : SocketState("connected") {}
  const SocketState* Close(Socket& socket) const override {
    if (socket.Receives().HoldsUnread()) return DropUnread(socket);
    return SocketState::Close(socket);
  }
  const SocketState* Write(Socket& socket, const uint8_t* data, size_t size, size_t& written,
                           int64_t nowUs) const override {
    socket.SetWantWritable(true);
    written = socket.Sends().Write(data, size, nowUs);
    return this;
  }
  const SocketState* OnPacket(const SockAddr& sender, int64_t nowUs, Socket& socket,
                              const uint8_t* packet, size_t length) const override {
    const uint8_t type = packet[0];
    if (type == static_cast<uint8_t>(PktType::Syn) ||
        type == static_cast<uint8_t>(PktType::SynAck))
      return this;
    return SocketState::OnPacket(sender, nowUs, socket, packet, length);
  }
};

class DisconnectingState final : public SocketState {
 public:
  DisconnectingState() : SocketState("disconnecting") {}
  const SocketState* Write(Socket& socket, const uint8_t*, size_t size, size_t& written,
                           int64_t) const override {
    socket.SetWantWritable(true);
    written = size;
    return this;
  }
  const SocketState* OnPacket(const SockAddr& sender, int64_t nowUs, Socket& socket,
                              const uint8_t* packet, size_t length) const override {
    if (packet[0] != static_cast<uint8_t>(PktType::Reset))
      return SocketState::OnPacket(sender, nowUs, socket, packet, length);
    socket.ReportClosed();
    return StateAt(kDisconnected);
  }
};

using StateTable = std::array<std::shared_ptr<const SocketState>, 6>;

const StateTable& States() {
  static const StateTable table = [] {
    StateTable states;
    states[SocketState::kListen] = std::make_shared<ListenState>();
    states[SocketState::kSynAcked] = std::make_shared<SynAckedState>();
    states[SocketState::kDisconnected] = std::make_shared<DisconnectedState>();
    states[SocketState::kSynSent] = std::make_shared<SynSentState>();
    states[SocketState::kConnected] = std::make_shared<ConnectedState>();
    states[SocketState::kDisconnecting] = std::make_shared<DisconnectingState>();
    return states;
  }();
  return table;
}

}  // namespace

const SocketState* SocketState::Get(Index index) { return States()[index].get(); }

const SocketState* SocketState::Connect(const SockAddr&, Socket&) const { return nullptr; }

const SocketState* SocketState::Close(Socket& socket) const {
  socket.Sends().FlushNagle(0, true);
  socket.QueueFin();
  socket.OwningContext()->NotifyPendingWork();
  return StateAt(kDisconnecting);
}

const SocketState* SocketState::Write(Socket& socket, const uint8_t*, size_t, size_t& written,
                                      int64_t) const {
  socket.SetWantWritable(false);
  written = 0;
  return this;
}

const SocketState* SocketState::OnPacket(const SockAddr& sender, int64_t, Socket& socket,
                                         const uint8_t* packet, size_t) const {
  const PacketHeader header = PacketHeader::Read(packet);
  if (header.Type() == PktType::Reset) {
    socket.ReportError(kErrorReset, "Connection reset by peer");
    return StateAt(kDisconnected);
  }
  if (header.Type() == PktType::SynAck) return this;
  socket.SendResetTo(sender, header.connectionId);
  return this;
}

const SocketState* SocketState::OnEndOfStream(const SockAddr&, Socket& socket) const {
  socket.SendResetTo(socket.Peer(), socket.ConnectionId());
  socket.ReportClosed();
  return StateAt(kDisconnected);
}

const SocketState* SocketState::OnTimeout(uint32_t count, Socket& socket) const {
  if (count <= 3) return this;
  return TimeOut(socket, kErrorTimeout, "Connection timed out");
}

const SocketState* SocketState::DropUnread(Socket& socket) {
  socket.SendResetTo(socket.Peer(), socket.ConnectionId());
  socket.ReportClosed();
  return StateAt(kDisconnected);
}

const SocketState* SocketState::TimeOut(Socket& socket, int code, const char* message) {
  socket.SendResetTo(socket.Peer(), socket.ConnectionId());
  socket.ReportError(code, message);
  return StateAt(kDisconnected);
}

}  // namespace Utp3
