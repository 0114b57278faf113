#pragma once

// One peer wire connection between the torrent of one file and one remote
// agent. Its data pipe, the top of the connection's chain, is
// PeerConnection::Socket (PeerConnectionSocket.h).
class PeerConnection {
 public:
  class Socket;
};
