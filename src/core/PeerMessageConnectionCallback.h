#pragma once

#include <functional>

class BencodedDict;
class ConnectionPool;
class DataPipe;
class DataPipeMessageThreadConfig;
class PeerMessageConnection;

// Builds the socket of an outgoing peer connection in the pool of the tunnel
// chosen for it, with the thread config of the tunnel's owner; null when no
// socket can be made there (the pool is paused, the connection gone).
using TunnelSocketFactory =
    std::function<DataPipe*(ConnectionPool* pool, DataPipeMessageThreadConfig& config)>;

// Receives the dictionaries of peer message connections; core thread.
class PeerMessageConnectionCallback {
 public:
  // One received dictionary; an empty one means the connection has closed.
  // True when the receiver took the message as its own (the connection
  // does not care; a dispatcher that offers messages around does).
  virtual bool OnPeerMessage(PeerMessageConnection* connection, BencodedDict& message) = 0;
  // An outgoing connection is up.
  virtual void OnPeerMessageConnected(PeerMessageConnection* /*connection*/) {}

 protected:
  ~PeerMessageConnectionCallback() = default;
};
