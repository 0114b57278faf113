#include "net/mapping/ReusePortUdpSocket.h"

#include "net/util/SocketOptions.h"

bool ReusePortUdpSocket::SetupOptions() {
  int32_t error = 0;
  // Only a fixed port is shared. Asked for any port with the options set,
  // the kernel may hand out one that another sharing socket holds, such as
  // the agent's own peer port: bound to an address, this socket would then
  // take every datagram sent to that port there.
  if (LocalAddress().GetPort() != 0 && !SetReuseAddr(GetDescriptor(), &error, true, true)) {
    SetLastError(error);
    return false;
  }
  return UdpSocket::SetupOptions();
}
