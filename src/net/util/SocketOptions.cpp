#include "net/util/SocketOptions.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <cerrno>

#include "util/linux/SocketCalls.h"

int SetNonBlocking(int descriptor) {
  SocketCalls& calls = GetSocketCalls();
  const int flags = calls.GetStatusFlags(descriptor);
  return calls.SetStatusFlags(descriptor, (flags == -1 ? 0 : flags) | O_NONBLOCK);
}

bool SetReuseAddr(int descriptor, int* error, bool on, bool sharePort) {
  SocketCalls& calls = GetSocketCalls();
  bool done = calls.SetIntOption(descriptor, SOL_SOCKET, SO_REUSEADDR, on ? 1 : 0) == 0;
  if (done && on && sharePort) {
    done = calls.SetIntOption(descriptor, SOL_SOCKET, SO_REUSEPORT, 1) == 0 || errno == ENOPROTOOPT;
  }
  if (!done && error != nullptr) *error = errno;
  return done;
}
