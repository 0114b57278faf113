#pragma once

#include <cstddef>

#include "net/util/SockAddr.h"

namespace SocketPipe {
struct WriteContinue;
}

// The side of an encryption pipe that its handler answers through: wire bytes
// go down to the network, plaintext up to the protocol above. Called only on
// the network thread that owns the pipe.
class EncryptHandlerReturnPipe {
 public:
  virtual ~EncryptHandlerReturnPipe() = default;

  // Wire bytes to the lower pipe; the lower pipe's answer.
  virtual bool WriteDown(const void* data, size_t length) = 0;
  // Plaintext to the upper pipe. A null pointer with length 0 only asks the
  // upper pipe for a receive buffer (through receiveContinuation).
  virtual void DeliverUp(const void* data, size_t length) = 0;
  // The handler has failed: the pipe reads the reason with GetError
  // (SE_ENC_TLS_ERROR when that carries no code) and stops using it.
  virtual void OnError() = 0;
  virtual void OnFatalError() { OnError(); }
  // The remote end of the link; family none when the owner does not know it.
  virtual SockAddr GetRemoteAddress() const { return SockAddr(); }
  // The link runs through a relay: its remote address is the relay's, which
  // says nothing of where the other agent is, and the relay reads what it
  // carries.
  virtual bool IsRelayed() const { return false; }

  // The upper pipe's pending receive buffer, which a direct handler may
  // decrypt into; null when the owner has none.
  SocketPipe::WriteContinue* receiveContinuation = nullptr;
};
