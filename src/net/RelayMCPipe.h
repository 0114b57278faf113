#pragma once

#include <memory>
#include <span>

#include "net/DataPipe.h"
#include "net/RelayServerSocket.h"

namespace RelayServer {

// A relay client's virtual connection to the console, over one console
// tunnel linked below: the client's DATA payloads go raw into the tunnel,
// the console's bytes come back as DATA packets. Either side's end closes
// the other: the tunnel's failure sends the client one CLOSE, the client's
// CLOSE closes the tunnel.
//
// Threads: the network thread of the server's pool, which the client's link
// shares. Held by the link's socket map (shared pointer, DataPipe::Delete).
class RelayMCPipe final : public Socket, public DataPipe {
 public:
  RelayMCPipe(ConnectionPool* pool, IncomingConnection* requester, const PeerID& requesterPeer,
              const Relay::ConnectionID& target);
  ~RelayMCPipe() override = default;

  // The shared pointer the link keeps; releasing the last one closes the
  // chain, the tunnel included.
  static std::shared_ptr<Socket> Own(RelayMCPipe* pipe);

  void SetSecondSide(IncomingConnection* target, const PeerID& targetPeer) override;
  void OnCloseHeader(IncomingConnection* from, uint8_t* header) override;
  uint8_t* OnHeader(IncomingConnection* from, uint8_t* header) override;
  void OnData(IncomingConnection* from, std::span<const uint8_t> bytes) override;
  IncomingConnection* OtherLink(const IncomingConnection* from) const override;

  void DataPipeOnDataStart(DataPipe* lower, std::span<uint8_t>* received,
                           SocketPipe::WriteContinue* next) override;
  State DataPipeOnState(DataPipe* reporter, State state, const DataPipeError& error) override;

 protected:
  // The tunnel's unsent bytes hold the client's reading like a joint's.
  uint64_t QueuedFor(const IncomingConnection* from) const override;
};

}  // namespace RelayServer
