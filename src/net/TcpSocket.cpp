#include "net/TcpSocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include "logging/Log.h"
#include "net/SocketBufferStatus.h"

TcpSocket::TcpSocket(const SockAddr& address) {
  Create(address.GetFamily() == SockAddr::kFamilyIPv4 ? AF_INET : AF_INET6, SOCK_STREAM, 0);
}

void TcpSocket::SetStreamOptions(int32_t sendSize, int32_t receiveSize) {
  GetSocketCalls().SetIntOption(GetDescriptor(), IPPROTO_TCP, TCP_NODELAY, 1);
  SetBufferSizes(sendSize, receiveSize, SocketBufferStatus::kTcp);
}

bool TcpSocket::Listen(const SockAddr& address) {
  if (!BindAndListen(address)) return false;
  AddPollState(kListening | kReadingNotStarted);
  return true;
}
