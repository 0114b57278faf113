/*
 * Wraps the system calls on one socket descriptor, most of them made through the GetSocketCalls
 * layer. Failures in creating, binding, listening and accepting come back as a return value plus a
 * stored last error. A listener goes through Create, BindAndListen and Accept, in that order. The
 * buffer methods read back what the kernel granted, and GrowBufferSize shares shortfalls with
 * later sockets through SocketBufferStatus. AddPollState, ClearPollState and SetPollEntry end in
 * WritePollEntry, which derives the pollfd from the state bits, so the bits are the source and the
 * entry a copy.
 */
#include "net/Socket.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "core/SyncManager.h"
#include "logging/Log.h"
#include "net/Network.h"
#include "net/NetworkConfig.h"
#include "net/SocketBufferStatus.h"
#include "net/util/SocketOptions.h"
#include "util/linux/SyncPlatformAPI.h"

namespace {

// The system's most (the kernel caps it at net.core.somaxconn): a burst of
// connects waits in the queue rather than retrying its SYN a second later.
constexpr int kListenBacklog = SOMAXCONN;
// Both buffers drop to this before a proportional split grows them again.
constexpr int32_t kSplitFloor = 16384;

SockAddr DefaultAnyAddress() {
  return SockAddr::Any(NetworkConfiguration::Instance().Get().ipv6Enabled);
}

}  // namespace

Socket::~Socket() {
  if (descriptor_ != -1) GetSocketCalls().Close(descriptor_);
}

Socket::Socket(Socket&& other) noexcept
    : pollState_(other.pollState_),
      pollEntry_(other.pollEntry_),
      descriptor_(std::exchange(other.descriptor_, -1)),
      lastError_(std::exchange(other.lastError_, 0)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  // Self-assignment leaves here, since the steps below would close the very descriptor being kept.
  if (this == &other) return *this;
  pollState_ = other.pollState_;
  pollEntry_ = other.pollEntry_;
  if (descriptor_ != -1) GetSocketCalls().Close(descriptor_);
  // The other is left with -1, so its destructor closes nothing and the descriptor has one owner.
  descriptor_ = std::exchange(other.descriptor_, -1);
  std::swap(lastError_, other.lastError_);
  return *this;
}

// Must directly follow the failed call: a later library call, even one made by a log line, may
// overwrite errno.
int32_t Socket::NoteError() {
  lastError_ = errno;
  return lastError_;
}

bool Socket::Create(int32_t family, int32_t type, int32_t protocol) {
  if (descriptor_ != -1) ASSERT_FAILED();
  SocketCalls& calls = GetSocketCalls();
  const int descriptor = calls.Open(family, type, protocol);
  if (descriptor == -1) {
    NoteError();
    return false;
  }
  // Held before the non-blocking step, so that the destructor still closes it when that step
  // fails.
  descriptor_ = descriptor;
  // The layer makes descriptors non-blocking already; the flag is set again
  // so that a layer that did not fails here rather than blocking a pool.
  if (SetNonBlocking(descriptor_) == -1) {
    NoteError();
    LogAlways("can't set created socket %d (%d,%d,%d) to nonblocking", descriptor_, family, type,
              protocol);
    return false;
  }
  return true;
}

int32_t Socket::Bind(const SockAddr& address) {
  sockaddr_storage system;
  const socklen_t length = address.ToSockaddr(&system);
  if (GetSocketCalls().Bind(descriptor_, reinterpret_cast<sockaddr*>(&system), length) == 0) {
    return 0;
  }
  const int32_t error = NoteError();
  const char* text = Net::SocketErrorToString(error);
  SyncManager::RecordBindFailure(address, TypeName(), error, text != nullptr ? text : "");
  return -1;
}

bool Socket::BindAndListen(const SockAddr& address) {
  if (descriptor_ == -1) return false;
  SocketCalls& calls = GetSocketCalls();
  // A listener takes SO_REUSEADDR alone: SO_REUSEPORT would let a second
  // agent share its port.
  int error = 0;
  // SO_REUSEADDR lets a restarted agent bind its port while old connections sit in TIME_WAIT. A
  // failure is only logged; the bind below decides the result.
  if (!SetReuseAddr(descriptor_, &error, true)) {
    LogAlways("Can't make socket %d to reuse addr - %d %s", descriptor_, error,
              SyncPlatformAPI::ErrorToString(error).c_str());
    lastError_ = 0;
  }
  // With IPV6_V6ONLY an IPv6 listener leaves the same port number free for a separate IPv4 one. A
  // failure does not stop the bind.
  if (address.GetFamily() != SockAddr::kFamilyIPv4 &&
      calls.SetIntOption(descriptor_, IPPROTO_IPV6, IPV6_V6ONLY, 1) != 0) {
    LogAlways("failed to set IPV6_V6ONLY for %A: %d", &address, errno);
  }
  if (Bind(address) == -1) return false;
  LogDebug(LogCategory::kNetwork | LogCategory::kDetail29, "bound listening socket %d to IP %A",
           descriptor_, &address);
  if (calls.Listen(descriptor_, kListenBacklog) != 0) {
    NoteError();
    return false;
  }
  return true;
}

// The caller owns the returned descriptor; this object keeps only the error. With no connection
// waiting, a non-blocking listener gives -1 and EAGAIN, so GetLastError tells that case from a
// real failure. peer is written on success only.
int32_t Socket::Accept(SockAddr& peer) {
  sockaddr_storage system;
  socklen_t length = sizeof(system);
  const int descriptor =
      GetSocketCalls().Accept(descriptor_, reinterpret_cast<sockaddr*>(&system), &length);
  if (descriptor == -1) {
    NoteError();
    return -1;
  }
  peer = SockAddr::FromSockaddr(system);
  return descriptor;
}

SockAddr Socket::GetLocalAddress() const {
  sockaddr_storage system;
  socklen_t length = sizeof(system);
  if (descriptor_ == -1 || GetSocketCalls().GetLocalName(
                               descriptor_, reinterpret_cast<sockaddr*>(&system), &length) != 0) {
    return DefaultAnyAddress();
  }
  return SockAddr::FromSockaddr(system);
}

// After a bind to port 0 this gives the port the kernel chose.
int32_t Socket::GetLocalPort() const {
  sockaddr_storage system;
  socklen_t length = sizeof(system);
  if (descriptor_ == -1 || GetSocketCalls().GetLocalName(
                               descriptor_, reinterpret_cast<sockaddr*>(&system), &length) != 0) {
    return -1;
  }
  return SockAddr::FromSockaddr(system).GetPort();
}

SockAddr Socket::GetPeerAddress() const {
  sockaddr_storage system;
  socklen_t length = sizeof(system);
  if (GetSocketCalls().GetPeerName(descriptor_, reinterpret_cast<sockaddr*>(&system), &length) !=
      0) {
    LogDebug(LogCategory::kNetwork | LogCategory::kDetail29, "failed to getpeername(): %d", errno);
    return DefaultAnyAddress();
  }
  return SockAddr::FromSockaddr(system);
}

std::string Socket::GetErrorText() const {
  const char* text = Net::SocketErrorToString(lastError_);
  return text != nullptr ? std::string(text) : std::string();
}

bool Socket::SetBufferSize(int32_t size, SocketBuffer option) {
  SocketCalls& calls = GetSocketCalls();
  const char* name = SocketBufferStatus::OptionName(option);
  if (calls.SetBufferSize(descriptor_, option, size) != 0) {
    LogMessage(LogCategory::kNetwork | LogCategory::kDetail29, "setsockopt(%s, %d) failed: %d",
               name, size, errno);
    return false;
  }
  // Linux accepts a size above its limit and silently grants less, so the set call's success
  // proves nothing and the size is read back.
  int granted = 0;
  if (calls.GetBufferSize(descriptor_, option, &granted) != 0) {
    LogMessage(LogCategory::kNetwork | LogCategory::kDetail29, "getsockopt(%s) failed: %d", name,
               errno);
    return false;
  }
  return granted >= size;
}

// Tries sizes downwards from wanted and stops at the first one the kernel confirms on reading
// back. It never tries a size below the one the socket started with.
int32_t Socket::GrowBufferSize(int32_t wanted, SocketBuffer option, int32_t protocol) {
  if (wanted == 0) return 0;
  SocketCalls& calls = GetSocketCalls();
  const char* name = SocketBufferStatus::OptionName(option);
  int current = 0;
  if (calls.GetBufferSize(descriptor_, option, &current) != 0) {
    LogMessage(LogCategory::kNetwork | LogCategory::kDetail29, "getsockopt(%s) failed: %d", name,
               errno);
    return 0;
  }
  // Returns wanted rather than the larger current size, so that SetBufferSizes, which compares the
  // two, sees the request as met.
  if (current >= wanted) return wanted;
  // With wanted 200000 and current 87380 the step is 20000: the loop tries 200000, 180000 and so
  // on to 100000, and ends as 80000 is below current. The step is at least 1, so the loop moves on
  // even for tiny sizes.
  const int32_t step = wanted > 19 ? wanted / 10 : 1;
  for (int32_t attempt = wanted; attempt >= current; attempt -= step) {
    if (calls.SetBufferSize(descriptor_, option, attempt) != 0) {
      LogMessage(LogCategory::kNetwork | LogCategory::kDetail29, "setsockopt(%s, %d) failed: %d",
                 name, attempt, errno);
      continue;
    }
    int granted = 0;
    if (calls.GetBufferSize(descriptor_, option, &granted) != 0) {
      LogMessage(LogCategory::kNetwork | LogCategory::kDetail29, "getsockopt(%s) failed: %d", name,
                 errno);
      continue;
    }
    if (granted >= attempt) {
      if (attempt != wanted) SocketBufferStatus::Update(protocol, option, attempt, wanted);
      return attempt;
    }
  }
  // No attempt was confirmed, so the starting size is recorded as the one obtained.
  SocketBufferStatus::Update(protocol, option, current, wanted);
  return current;
}

void Socket::SetBufferSizes(int32_t sendSize, int32_t receiveSize, int32_t protocol,
                            bool ignoreLearnedCap) {
  // A zero on either side means no cap: a size of 0 stays "leave this buffer alone", and an
  // allocated of 0 means nothing is recorded yet.
  const auto capped = [protocol, ignoreLearnedCap](int32_t size, SocketBuffer option) {
    if (ignoreLearnedCap) return size;
    const int32_t allocated = SocketBufferStatus::GetAllocated(protocol, option);
    return size != 0 && allocated != 0 ? std::min(size, allocated) : size;
  };
  const int32_t send = capped(sendSize, SocketBuffer::kSend);
  const int32_t gotSend = GrowBufferSize(send, SocketBuffer::kSend, protocol);
  if (receiveSize == 0) return;
  const int32_t receive = capped(receiveSize, SocketBuffer::kReceive);
  const int32_t gotReceive = GrowBufferSize(receive, SocketBuffer::kReceive, protocol);
  // The split needs both sizes. Past this line neither send nor receive is 0, so the divisions
  // below have a divisor.
  if (send == 0 || (gotSend == send && gotReceive == receive)) return;

  // Asked 400000 and 200000, got 100000 and 200000: the total is 300000, the shares are 2 and 1,
  // the unit is 100000, and the new sizes are 200000 and 100000. The sum is 64-bit because two
  // int32 sizes can overflow one.
  const int64_t total = static_cast<int64_t>(gotSend) + gotReceive;
  const double smaller = std::min(send, receive);
  const double sendShare = send / smaller;
  const double receiveShare = receive / smaller;
  const double unit = static_cast<double>(total) / (sendShare + receiveShare);
  const auto newSend = static_cast<int32_t>(sendShare * unit);
  const auto newReceive = static_cast<int32_t>(receiveShare * unit);
  LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
           "will try to split allocated socket buffer %Ld proportionally: %d send and %d recv",
           total, newSend, newReceive);
  // Without this drop GrowBufferSize would return at once for a buffer already above its new
  // share, and the other could not gain from it.
  SetBufferSize(kSplitFloor, SocketBuffer::kSend);
  SetBufferSize(kSplitFloor, SocketBuffer::kReceive);
  const int32_t s = GrowBufferSize(newSend, SocketBuffer::kSend, protocol);
  LogDebug(LogCategory::kNetwork | LogCategory::kDetail29, "proportional set SO_SNDBUF: got %d", s);
  const int32_t r = GrowBufferSize(newReceive, SocketBuffer::kReceive, protocol);
  LogDebug(LogCategory::kNetwork | LogCategory::kDetail29, "proportional set SO_RCVBUF: got %d", r);
  // Recorded with obtained equal to wanted, which Update stores without a log line. Later sockets
  // of the protocol are then capped at the split's sizes.
  SocketBufferStatus::Update(protocol, SocketBuffer::kSend, s, s);
  SocketBufferStatus::Update(protocol, SocketBuffer::kReceive, r, r);
}

// Reading is off in one case only: kReadingNotStarted set and kListening clear. A listener gets
// POLLIN even with kReadingNotStarted still set, and clearing that bit turns reading on for a
// connection.
short Socket::InterestMask() const {
  short events = 0;
  if ((pollState_ & (kListening | kReadingNotStarted)) != kReadingNotStarted) events |= POLLIN;
  if ((pollState_ & (kConnectPending | kWritePending)) != 0) events |= POLLOUT;
  return events;
}

// Does nothing while no entry is set or the socket is detached, so the bits may change before the
// socket joins a poll; SetPollEntry then writes the mask they add up to.
void Socket::WritePollEntry() {
  if (pollEntry_ == nullptr || (pollState_ & kDetached) != 0) return;
  const short events = InterestMask();
  // poll(2) reports an error or hang-up whatever the mask: a socket that
  // asks for nothing (reading paused, nothing to write) and whose peer has
  // gone would wake the loop at once on every pass, until it is closed.
  // Its entry is left out until it asks again.
  pollEntry_->fd = events != 0 ? descriptor_ : kNotPolled;
  pollEntry_->events = events;
}

void Socket::AddPollState(uint32_t bits) {
  pollState_ |= bits;
  WritePollEntry();
}

void Socket::ClearPollState(uint32_t bits) {
  pollState_ &= ~bits;
  WritePollEntry();
}

void Socket::SetPollEntry(pollfd* entry) {
  pollEntry_ = entry;
  WritePollEntry();
}

// The entry is reset while the pointer is still held. The -1 marks it for the poll to drop, unlike
// kNotPolled, which keeps the place of a socket that is only idle.
void Socket::ClearPollEntry() {
  if (pollEntry_ != nullptr) *pollEntry_ = pollfd{-1, 0, 0};
  pollState_ |= kDetached;
  pollEntry_ = nullptr;
}

// Safe to repeat: the descriptor becomes -1 after the close, so neither a second call nor the
// destructor closes a number the system may have given to another file.
void Socket::CloseDescriptor() {
  pollState_ |= kDetached;
  if (descriptor_ == -1) return;
  GetSocketCalls().Close(descriptor_);
  descriptor_ = -1;
}
