/*
 * Hands the network code's socket work to the kernel through overridable methods, adding flags on
 * the way: new descriptors are non-blocking and close-on-exec from the start, and the sends carry
 * MSG_NOSIGNAL. Callers get the methods from an accessor that returns one shared system object or,
 * when one has been set, a replacement held in an atomic pointer. The buffer size calls go through
 * the integer option methods, so a subclass that overrides those changes the buffer calls as well.
 */
#include "util/linux/SocketCalls.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>

namespace {

// Any value but kSend selects the receive buffer.
int OptionOf(SocketBuffer buffer) {
  return buffer == SocketBuffer::kSend ? SO_SNDBUF : SO_RCVBUF;
}

// Null selects the system object. A replacement must outlive the callers that have loaded it,
// since nothing here counts them.
std::atomic<SocketCalls*> gReplacement{nullptr};

}  // namespace

int SocketCalls::Open(int family, int type, int protocol) {
  // Setting both flags in the call itself leaves no moment in which another thread's fork and exec
  // could pass the descriptor on.
  return socket(family, type | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol);
}

int SocketCalls::Close(int descriptor) {
  return close(descriptor);
}

int SocketCalls::GetStatusFlags(int descriptor) {
  return fcntl(descriptor, F_GETFL);
}

int SocketCalls::SetStatusFlags(int descriptor, int flags) {
  return fcntl(descriptor, F_SETFL, flags);
}

int SocketCalls::Bind(int descriptor, const sockaddr* address, socklen_t length) {
  return bind(descriptor, address, length);
}

int SocketCalls::Listen(int descriptor, int backlog) {
  return listen(descriptor, backlog);
}

int SocketCalls::Accept(int descriptor, sockaddr* address, socklen_t* length) {
  // Linux does not hand the listener's flags down to accepted sockets, so they are asked for again
  // here.
  return accept4(descriptor, address, length, SOCK_NONBLOCK | SOCK_CLOEXEC);
}

int SocketCalls::Connect(int descriptor, const sockaddr* address, socklen_t length) {
  return connect(descriptor, address, length);
}

int SocketCalls::GetLocalName(int descriptor, sockaddr* address, socklen_t* length) {
  return getsockname(descriptor, address, length);
}

int SocketCalls::GetPeerName(int descriptor, sockaddr* address, socklen_t* length) {
  return getpeername(descriptor, address, length);
}

int SocketCalls::SetIntOption(int descriptor, int level, int name, int value) {
  return setsockopt(descriptor, level, name, &value, sizeof(value));
}

int SocketCalls::SetOption(int descriptor, int level, int name, const void* value,
                           socklen_t length) {
  return setsockopt(descriptor, level, name, value, length);
}

int SocketCalls::GetIntOption(int descriptor, int level, int name, int* value) {
  socklen_t length = sizeof(*value);
  return getsockopt(descriptor, level, name, value, &length);
}

int SocketCalls::SetBufferSize(int descriptor, SocketBuffer buffer, int size) {
  return SetIntOption(descriptor, SOL_SOCKET, OptionOf(buffer), size);
}

int SocketCalls::GetBufferSize(int descriptor, SocketBuffer buffer, int* size) {
  const int result = GetIntOption(descriptor, SOL_SOCKET, OptionOf(buffer), size);
  // Halved only on success, as a failed call leaves no figure to halve. An uncapped request for
  // 65536 is kept as 131072 and read back as 65536.
  if (result == 0) *size /= 2;
  return result;
}

ssize_t SocketCalls::Send(int descriptor, const void* bytes, size_t length) {
  return send(descriptor, bytes, length, MSG_NOSIGNAL);
}

ssize_t SocketCalls::Receive(int descriptor, void* bytes, size_t length) {
  return recv(descriptor, bytes, length, 0);
}

ssize_t SocketCalls::SendTo(int descriptor, const void* bytes, size_t length, int flags,
                            const sockaddr* address, socklen_t addressLength) {
  return sendto(descriptor, bytes, length, flags | MSG_NOSIGNAL, address, addressLength);
}

ssize_t SocketCalls::ReceiveMessage(int descriptor, msghdr* message, int flags) {
  return recvmsg(descriptor, message, flags);
}

ssize_t SocketCalls::SendMessage(int descriptor, const msghdr* message, int flags) {
  return sendmsg(descriptor, message, flags | MSG_NOSIGNAL);
}

int SocketCalls::ReceiveMessages(int descriptor, mmsghdr* messages, unsigned count, int flags) {
  return recvmmsg(descriptor, messages, count, flags, nullptr);
}

int SocketCalls::SendMessages(int descriptor, mmsghdr* messages, unsigned count, int flags) {
  // The result is the number of messages sent, which may be less than count; the caller has to
  // send the rest again.
  return sendmmsg(descriptor, messages, count, flags | MSG_NOSIGNAL);
}

int SocketCalls::Poll(pollfd* entries, nfds_t count, int timeoutMs) {
  return poll(entries, count, timeoutMs);
}

SocketCalls& GetSocketCalls() {
  static SocketCalls system;
  // The acquire pairs with the release in the setter, so a thread that sees the replacement also
  // sees it fully constructed.
  SocketCalls* replacement = gReplacement.load(std::memory_order_acquire);
  return replacement != nullptr ? *replacement : system;
}

void SetSocketCallsForTesting(SocketCalls* calls) {
  gReplacement.store(calls, std::memory_order_release);
}
