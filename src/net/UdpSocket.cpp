#include "net/UdpSocket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "net/http/SocketOptions.h"

UdpSocket::UdpSocket(const SockAddr& address) {
  Create(address.GetFamily() == SockAddr::kFamilyIPv4 ? AF_INET : AF_INET6, SOCK_DGRAM, 0);
}

int32_t UdpSocket::Bind(const SockAddr& address) {
  address_ = address;
  if (!SetupOptions()) return -1;
  if (Socket::Bind(address) != 0) return -1;
  if (address_.GetPort() == 0) address_.SetPort(static_cast<uint16_t>(GetLocalPort()));
  return 0;
}

bool UdpSocket::SetupOptions() {
  SocketCalls& calls = GetSocketCalls();
  const int descriptor = GetDescriptor();
  bool done = false;
  if (address_.GetFamily() == SockAddr::kFamilyIPv4) {
    done = calls.SetIntOption(descriptor, IPPROTO_IP, IP_PKTINFO, 1) == 0;
  } else {
    done = calls.SetIntOption(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, 1) == 0 &&
           calls.SetIntOption(descriptor, IPPROTO_IPV6, IPV6_RECVPKTINFO, 1) == 0;
  }
  if (!done) NoteError();
  return done;
}

bool WrappedUdpSocket::SetupOptions() {
  int32_t error = 0;
  if (sharePort_ && !SetSocketReuseAddress(GetDescriptor(), &error, true)) {
    NoteError();
    return false;
  }
  return UdpSocket::SetupOptions();
}
