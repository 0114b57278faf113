#pragma once

#include <cstddef>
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

  // TCP_NODELAY; a failure is logged and reported, the socket stays usable.
  // Nothing without a descriptor.
  void SetNoDelay(int32_t value);
  // SO_LINGER with a time of 0: the close resets the connection, and what
  // the kernel still holds to send is dropped instead of going out. For a
  // connection whose exchange was given up. Nothing without a descriptor.
  void SetResetOnClose();
  // The buffer sizes of the settings net.tcp.so_sndbuf and net.tcp.so_rcvbuf
  // (net.override_os_sockbuf_limit skips the sizes learned from earlier
  // sockets), for outgoing sockets and listeners alike.
  void ApplyBufferSettings();
  // Binds and listens (SO_REUSEADDR only: see Socket::BindAndListen); the
  // poll state becomes listening with reading not started.
  bool Listen(const SockAddr& address);
  // Starts a non-blocking connect from bind (bound first, with the reuse
  // options, when it names an address or a port). True when connected or
  // under way (the poll state has kConnectPending); false on a hard error,
  // which adds kDetached.
  bool Connect(const SockAddr& remote, const SockAddr& bind);
  // Once a connect under way reported readiness: the error it ended with
  // (SO_ERROR), kept as the last error; 0 when it connected.
  int32_t TakeConnectError();
  // One receive: the bytes read; 0 with the last error set on failure, 0 with
  // it 0 when the peer closed the connection.
  size_t Recv(uint8_t* buffer, size_t size);
  // Sends of at most chunk bytes each until all is sent, the socket takes
  // less than a chunk, or a send fails (the error kept): the bytes sent.
  size_t SendChunked(const uint8_t* data, size_t total, size_t chunk);

  // Whether error (a last error) means the socket failed, rather than that a
  // call would have had to wait.
  static bool IsHardError(int32_t error);
};
