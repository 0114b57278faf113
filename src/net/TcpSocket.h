#pragma once

#include <cstdint>

#include "net/Socket.h"

// A TCP connection's or listener's socket: a stream socket in the family of
// the address it is made for. Same threads as Socket.
class TcpSocket final : public Socket {
 public:
  // A socket of the address's family; on failure it holds none and keeps
  // the error.
  explicit TcpSocket(const SockAddr& address);
  // Wraps an accepted descriptor.
  explicit TcpSocket(int descriptor) : Socket(descriptor) {}

  const char* TypeName() const override { return "tcp"; }

  // TCP_NODELAY and the buffer sizes (the settings net.tcp.so_sndbuf and
  // net.tcp.so_rcvbuf), for outgoing sockets and listeners alike.
  void SetStreamOptions(int32_t sendSize, int32_t receiveSize);
  // Binds and listens; the poll state becomes listening.
  bool Listen(const SockAddr& address);
};
