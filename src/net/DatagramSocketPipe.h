#pragma once

#include <functional>
#include <memory>

#include "net/SocketDataPipe.h"
#include "net/UdpSocket.h"

// The socket end of one datagram socket of the service pool (LAN discovery,
// NAT-PMP): it owns its socket and, when the poll reports it readable, runs
// its reader, which takes every waiting datagram. Nothing is ever written
// through the chain; sends go straight to the socket.
//
// Threads: the service thread, from its start to its close.
class DatagramSocketPipe final : public SocketDataPipe {
 public:
  using Reader = std::function<void(UdpSocket& socket)>;

  // Reading is switched on; a socket that only sends switches it off again.
  DatagramSocketPipe(ConnectionPool* pool, std::unique_ptr<UdpSocket> socket, Reader reader);
  ~DatagramSocketPipe() override = default;

  UdpSocket& GetSocket() { return *socket_; }

  void OnPollEvents() override;
  void SetPollEntry(pollfd* entry) override { socket_->SetPollEntry(entry); }
  void ClearPollEntry() override { socket_->ClearPollEntry(); }

 private:
  std::unique_ptr<UdpSocket> socket_;
  Reader reader_;
};
