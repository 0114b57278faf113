#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

// The kernel's two socket buffers, as the network code names them.
enum class SocketBuffer : int {
  kSend = 0,     // SO_SNDBUF
  kReceive = 1,  // SO_RCVBUF
};

// The socket system calls of the network code. Each answers as the system
// call does (-1 with errno set on failure). Descriptors come out
// non-blocking and close-on-exec, so that scripts the agent runs inherit
// none; sends never raise SIGPIPE. Tests replace the layer
// (SetSocketCallsForTesting) with a subclass that overrides what it fakes.
// Stateless: any thread.
class SocketCalls {
 public:
  virtual ~SocketCalls() = default;

  virtual int Open(int family, int type, int protocol);
  virtual int Close(int descriptor);
  virtual int GetStatusFlags(int descriptor);
  virtual int SetStatusFlags(int descriptor, int flags);
  virtual int Bind(int descriptor, const sockaddr* address, socklen_t length);
  virtual int Listen(int descriptor, int backlog);
  // The accepted descriptor is non-blocking and close-on-exec too.
  virtual int Accept(int descriptor, sockaddr* address, socklen_t* length);
  virtual int Connect(int descriptor, const sockaddr* address, socklen_t length);
  virtual int GetLocalName(int descriptor, sockaddr* address, socklen_t* length);
  virtual int GetPeerName(int descriptor, sockaddr* address, socklen_t* length);
  virtual int SetIntOption(int descriptor, int level, int name, int value);
  // An option whose value is a structure (a multicast membership request).
  virtual int SetOption(int descriptor, int level, int name, const void* value, socklen_t length);
  virtual int GetIntOption(int descriptor, int level, int name, int* value);
  // Linux keeps twice the size asked (capped at net.core.wmem_max or
  // rmem_max, doubled) and reports the doubled figure: the read-back here is
  // halved, so that it is the size granted in the units asked.
  virtual int SetBufferSize(int descriptor, SocketBuffer buffer, int size);
  virtual int GetBufferSize(int descriptor, SocketBuffer buffer, int* size);
  virtual ssize_t Send(int descriptor, const void* bytes, size_t length);
  virtual ssize_t Receive(int descriptor, void* bytes, size_t length);
  // sendto with MSG_NOSIGNAL added to flags.
  virtual ssize_t SendTo(int descriptor, const void* bytes, size_t length, int flags,
                         const sockaddr* address, socklen_t addressLength);
  virtual ssize_t ReceiveMessage(int descriptor, msghdr* message, int flags);
  // sendmsg with MSG_NOSIGNAL added to flags.
  virtual ssize_t SendMessage(int descriptor, const msghdr* message, int flags);
  // recvmmsg and sendmmsg (MSG_NOSIGNAL added), no time-out.
  virtual int ReceiveMessages(int descriptor, mmsghdr* messages, unsigned count, int flags);
  virtual int SendMessages(int descriptor, mmsghdr* messages, unsigned count, int flags);
  // poll(2) as it answers, an interrupted wait included (-1, EINTR).
  virtual int Poll(pollfd* entries, nfds_t count, int timeoutMs);
};

// The layer in use: the system's unless a test replaced it.
SocketCalls& GetSocketCalls();
// calls stays the caller's; null puts the system's layer back.
void SetSocketCallsForTesting(SocketCalls* calls);
