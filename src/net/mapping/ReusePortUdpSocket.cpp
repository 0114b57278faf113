#include "net/mapping/ReusePortUdpSocket.h"

#include "net/http/SocketOptions.h"

bool ReusePortUdpSocket::SetupOptions() {
  int32_t error = 0;
  if (!SetSocketReuseAddress(GetDescriptor(), &error, true)) {
    SetLastError(error);
    return false;
  }
  return UdpSocket::SetupOptions();
}
