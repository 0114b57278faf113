#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "net/utp3/SockAddr.h"

namespace Utp3 {

class Socket;

// The phase of a socket's connection: what a connect, close, write, control
// packet, end of stream or timeout does, and which state follows. States are
// process-wide singletons without data; everything they change lives in the
// socket they are given.
//
// Threads: Connect, Close and Write on the owner's thread; the rest on the
// context's service thread (in this system both are the UDP manager's
// events-loop thread).
class SocketState {
 public:
  enum Index : size_t {
    kListen = 0,
    kSynAcked = 1,
    kDisconnected = 2,
    kSynSent = 3,
    kConnected = 4,
    kDisconnecting = 5
  };
  static const SocketState* Get(Index index);

  explicit SocketState(std::string stateName) : name(std::move(stateName)) {}
  virtual ~SocketState() = default;

  // Null: the state refuses a connect (the socket is in use).
  virtual const SocketState* Connect(const SockAddr& peer, Socket& socket) const;
  virtual const SocketState* Close(Socket& socket) const;
  virtual const SocketState* Write(Socket& socket, const uint8_t* data, size_t size,
                                   size_t& written, int64_t nowUs) const;
  // A reset, SYN or SYN-ACK for this socket.
  virtual const SocketState* OnPacket(const SockAddr& sender, int64_t nowUs, Socket& socket,
                                      const uint8_t* packet, size_t length) const;
  virtual const SocketState* OnEndOfStream(const SockAddr& peer, Socket& socket) const;
  // count: consecutive expiries of the timer, from 1.
  virtual const SocketState* OnTimeout(uint32_t count, Socket& socket) const;
  virtual uint32_t TimeoutBackoff() const { return 2; }

  const std::string name;

  // The owner let go of bytes the peer sent and holds as delivered: a reset
  // tells the peer they were never taken, where a FIN would end the stream
  // as if they were. Closed to the owner, "disconnected".
  static const SocketState* DropUnread(Socket& socket);

 protected:
  // Reset to the peer, error to the owner, "disconnected".
  static const SocketState* TimeOut(Socket& socket, int code, const char* message);
};

}  // namespace Utp3
