#include "net/mapping/ReusePortUdpSocket.h"

#include "net/util/SocketOptions.h"

bool ReusePortUdpSocket::SetupOptions() {
  int32_t error = 0;
  if (!SetReuseAddr(GetDescriptor(), &error, true, true)) {
    SetLastError(error);
    return false;
  }
  return UdpSocket::SetupOptions();
}
