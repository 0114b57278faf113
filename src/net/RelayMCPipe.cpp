/*
 * Joins a relay client to a console tunnel by being two things at once: as a Socket it takes the
 * client's packets from the link, as a DataPipe it takes bytes and states from the tunnel below.
 * It buffers nothing itself. Both endings share a_.link: whichever comes first clears it, so the
 * other finds null and sends no second CLOSE.
 */
#include "net/RelayMCPipe.h"

#include <array>

#include "core/SyncError.h"
#include "net/RelayServerIncomingConnection.h"
#include "net/TcpSocketPipe.h"

namespace RelayServer {

RelayMCPipe::RelayMCPipe(ConnectionPool* pool, IncomingConnection* requester,
                         const PeerID& requesterPeer, const Relay::ConnectionID& target)
    : Socket(requester, requesterPeer, target.id), DataPipe(pool, true) {
  b_.peer = target.peer;
  MutableError().component = "RelayServer::RelayMCPipe";
}

std::shared_ptr<Socket> RelayMCPipe::Own(RelayMCPipe* pipe) {
  // The cast back matters: the pipe has to end through DataPipe::Delete, not through a plain
  // delete of its Socket part.
  return std::shared_ptr<Socket>(
      pipe, [](Socket* socket) { DataPipe::Delete(static_cast<RelayMCPipe*>(socket)); });
}

void RelayMCPipe::SetSecondSide(IncomingConnection*, const PeerID&) {
  // The console side has no link.
  ASSERT_FATAL();
}

IncomingConnection* RelayMCPipe::OtherLink(const IncomingConnection*) const {
  return nullptr;
}

uint8_t* RelayMCPipe::OnHeader(IncomingConnection*, uint8_t*) {
  // Nothing of the relay protocol reaches the console.
  return nullptr;
}

void RelayMCPipe::OnData(IncomingConnection*, std::span<const uint8_t> bytes) {
  if (GetLower() == nullptr || GetState() > kReady || bytes.empty()) return;
  Write(bytes);
}

void RelayMCPipe::OnCloseHeader(IncomingConnection* from, uint8_t*) {
  // Keeps the pipe alive through the calls below. a_.link is cleared first, so the state change
  // that the release brings about finds no link and sends no CLOSE to a client that closed itself.
  const std::shared_ptr<Socket> hold = shared_from_this();
  a_.link = nullptr;
  const Relay::ConnectionID key{b_.peer, id_};
  from->ReleaseSocket(key, hold);
  from->EraseClosingSocket(this);
  // The last reference, released with hold, closes the tunnel.
}

uint64_t RelayMCPipe::QueuedFor(const IncomingConnection*) const {
  // The unsent bytes sit in the TCP end of the chain, however many pipes lie between; without such
  // an end the answer is 0.
  for (DataPipe* pipe = GetLower(); pipe != nullptr; pipe = pipe->GetLower()) {
    if (auto* end = dynamic_cast<TcpSocketPipe*>(pipe)) return end->GetWriteQueue().Bytes();
  }
  return 0;
}

void RelayMCPipe::DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* received,
                                      SocketPipe::WriteContinue*) {
  const std::span<uint8_t> bytes = *received;
  *received = std::span<uint8_t>();
  IncomingConnection* link = a_.link;
  if (link == nullptr || bytes.empty()) return;
  std::array<uint8_t, Relay::PacketHeader::kSize> header =
      Relay::PacketHeader::Control(Relay::kData, Relay::ConnectionID{b_.peer, id_});
  // The length counts the header too: 100 tunnel bytes go out with length 130.
  Relay::WriteHeaderLength(header.data(),
                           static_cast<uint32_t>(bytes.size() + Relay::PacketHeader::kSize));
  link->Write(std::span<const uint8_t>(header));
  link->Write(std::span<const uint8_t>(bytes));
}

DataPipe::State RelayMCPipe::DataPipeOnState(DataPipe* reporter, State state,
                                             const DataPipeError& error) {
  IncomingConnection* link = a_.link;
  const Relay::ConnectionID key{b_.peer, id_};
  // The base deletes this pipe on closed; nothing of it is used after.
  const State old = DataPipe::DataPipeOnState(reporter, state, error);
  // True just for the report that crosses kReady; a further report from beyond it sends no other
  // CLOSE.
  if (old <= kReady && state > kReady && link != nullptr) {
    a_.link = nullptr;
    const std::array<uint8_t, Relay::PacketHeader::kSize> close =
        Relay::PacketHeader::Control(Relay::kClose, key);
    link->Write(std::span<const uint8_t>(close));
    link->DropSocket(key, this);
  }
  return old;
}

}  // namespace RelayServer
