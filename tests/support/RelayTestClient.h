#pragma once

#include <mutex>
#include <vector>

#include "core/PeerID.h"
#include "net/RelayConnections.h"
#include "support/TcpTestChain.h"

// A client agent's relay registry whose virtual sockets, opened or
// accepted, get a test top on the socket's own pool instead of a tunnel
// check. Its clock stands at 1000.
class RelayTestClient final : public Relay::Connections {
 public:
  RelayTestClient(const PeerID& self, DataPipeMessageThreadConfig& core);

  bool OnIncomingSocket(Relay::Socket* socket) override;
  std::vector<TcpTestTop*> Accepted();
  // An outgoing virtual socket to remote over a relay link of transport
  // (TCP or uTP3) with a test top, started; null when none can be made.
  TcpTestTop* Open(const ConfigAddress& relay, const PeerID& remote,
                   TRANSPORT transport = TRANSPORT::TCP);

  TcpTestConfig config_;

 private:
  std::mutex lock_;
  std::vector<TcpTestTop*> accepted_;
};
