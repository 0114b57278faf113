#pragma once

#include <memory>

#include "net/DatagramSocket.h"
#include "net/SocketDataPipe.h"

// The socket end of one LAN discovery socket in the service pool's poll: it
// owns its socket, and on readiness reads every waiting datagram and hands
// each to its receiver. Nothing is ever written through the chain; sends go
// straight to the socket.
//
// Threads: the service thread, from its start to its close.
class DatagramSocketPipe final : public SocketDataPipe {
 public:
  // Reading is switched on; a sender switches it off again.
  DatagramSocketPipe(ConnectionPool* pool, std::unique_ptr<DatagramSocket> socket,
                     DatagramSocket::Receiver receiver);
  ~DatagramSocketPipe() override = default;

  DatagramSocket& GetSocket() { return *socket_; }

  void OnPollEvents() override;
  void SetPollEntry(pollfd* entry) override { socket_->SetPollEntry(entry); }
  void ClearPollEntry() override { socket_->ClearPollEntry(); }

 private:
  std::unique_ptr<DatagramSocket> socket_;
  DatagramSocket::Receiver receiver_;
};
