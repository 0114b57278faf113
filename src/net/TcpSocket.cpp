/*
 * Wraps a non-blocking TCP socket's system calls and turns their results into a poll state and a
 * last error. TcpSocketPipe drives it: options and buffer sizes go on before Connect, readiness
 * then leads to TakeConnectError, and after that Recv and SendChunked move the bytes. The return
 * values alone are ambiguous, so callers read the last error to tell a wait from a failure or a
 * close.
 */
#include "net/TcpSocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <string>

#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "core/TransferSettings.h"
#include "logging/Log.h"
#include "net/Network.h"
#include "net/SocketBufferStatus.h"
#include "net/util/SocketOptions.h"
#include "util/TypeName.h"

namespace {

// The core manager's settings node while it exists, else the defaults.
std::shared_ptr<TransferSettings> TcpSocketSettings() {
  if (const SyncManager* manager = SyncManager::Instance())
    return manager->GetRunContext()->settings;
  // shared_from_this needs the global settings to be owned by a shared_ptr already; the caller
  // then shares that ownership.
  return TransferSettings::Global().shared_from_this();
}

}  // namespace

TcpSocket::TcpSocket(const SockAddr& address) {
  // Any family but IPv4, an unset one included, gets an IPv6 socket.
  Create(address.GetFamily() == SockAddr::kFamilyIPv4 ? AF_INET : AF_INET6, SOCK_STREAM, 0);
}

void TcpSocket::SetNoDelay(int32_t value) {
  if (GetDescriptor() == -1) return;
  if (GetSocketCalls().SetIntOption(GetDescriptor(), IPPROTO_TCP, TCP_NODELAY, value) == 0) return;
  LogDebug(LogCategory::kNetwork | LogCategory::kDetail28,
           "%S::%S[%p][%d] failed to set TCP_NODELAY to %d - error: %d",
           DemangledTypeName(typeid(*this)).c_str(), "SetNoDelay", this, GetDescriptor(), value,
           errno);
  ASSERT_FAILED();
}

void TcpSocket::SetResetOnClose() {
  if (GetDescriptor() == -1) return;
  const linger reset{1, 0};
  if (GetSocketCalls().SetOption(GetDescriptor(), SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)) ==
      0) {
    return;
  }
  LogDebug(LogCategory::kNetwork | LogCategory::kDetail28,
           "TcpSocket[%p][%d] failed to set SO_LINGER - error: %d", this, GetDescriptor(), errno);
}

void TcpSocket::ApplyBufferSettings() {
  const std::shared_ptr<TransferSettings> settings = TcpSocketSettings();
  SetBufferSizes(settings->GetInt(TransferSettings::kNetTcpSoSndbuf),
                 settings->GetInt(TransferSettings::kNetTcpSoRcvbuf), SocketBufferStatus::kTcp,
                 settings->GetBool(TransferSettings::kNetOverrideOsSockbufLimit));
}

bool TcpSocket::Listen(const SockAddr& address) {
  const std::string name = DemangledTypeName(typeid(*this));
  if (!BindAndListen(address)) {
    LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
             "%S::%S[%p][%d] TcpSocket::Listen FAILED", name.c_str(), "Listen", this,
             GetDescriptor());
    return false;
  }
  LogDebug(LogCategory::kNetwork | LogCategory::kDetail29,
           "%S::%S[%p][%d] TcpSocket::Listen OK socket=%d address=%A poll=0x%X", name.c_str(),
           "Listen", this, GetDescriptor(), GetDescriptor(), &address, GetPollState());
  // Drops every other bit but leaves these two alone if already set, so neither is cleared in
  // passing.
  ClearPollState(~(kListening | kReadingNotStarted));
  AddPollState(kListening | kReadingNotStarted);
  return true;
}

bool TcpSocket::Connect(const SockAddr& remote, const SockAddr& bind) {
  if (bind.IsSet()) {
    int32_t error = 0;
    // The reuse options count only if set before the bind. Their error comes back through the
    // argument, hence the copy to the last error.
    if (!SetReuseAddr(GetDescriptor(), &error, true, true)) {
      SetLastError(error);
      LogAlways("Can't make socket %d to reuse addr - %d %s", GetDescriptor(), error,
                Net::SocketErrorToString(error));
      return false;
    }
    if (Bind(bind) != 0) {
      LogAlways("Can't bind connecting socket %d to IP %A - %d %s", GetDescriptor(), &bind,
                GetLastError(), GetErrorText().c_str());
      return false;
    }
  }
  sockaddr_storage system;
  const socklen_t length = remote.ToSockaddr(&system);
  // Set even when the connect completes at once, so that success too is finished by the pipe's
  // OnConnected.
  AddPollState(kConnectPending);
  if (GetSocketCalls().Connect(GetDescriptor(), reinterpret_cast<sockaddr*>(&system), length) ==
      0) {
    return true;
  }
  // An interrupted connect goes on in the kernel, so EINTR counts as under way.
  const int32_t error = NoteError();
  // Linux answers EAGAIN here when it has no local port left, and ENOBUFS
  // when it has no memory: neither connect will ever complete.
  if (error == EINPROGRESS || error == EINTR || error == EALREADY) return true;
  // kConnectPending stays set beside it; the pipe's OnPollEvents tests kDetached before each step.
  AddPollState(kDetached);
  return false;
}

int32_t TcpSocket::TakeConnectError() {
  int error = 0;
  // Reading SO_ERROR also clears it in the kernel, so a second call could report 0 for a failed
  // connect.
  if (GetSocketCalls().GetIntOption(GetDescriptor(), SOL_SOCKET, SO_ERROR, &error) != 0) {
    error = errno;
  }
  if (error != 0) SetLastError(error);
  return error;
}

size_t TcpSocket::Recv(uint8_t* buffer, size_t size) {
  const ssize_t received = GetSocketCalls().Receive(GetDescriptor(), buffer, size);
  if (received < 0) {
    NoteError();
    return 0;
  }
  // Without this an older error would make the peer's close look like a failure.
  SetLastError(0);
  return static_cast<size_t>(received);
}

size_t TcpSocket::SendChunked(const uint8_t* data, size_t total, size_t chunk) {
  size_t sent = 0;
  // With 300000 bytes and chunks of 131072 the sends ask for 131072, 131072 and 37856; if the
  // second takes 100000, the result is 231072 and no third follows.
  while (sent < total && chunk > 0) {
    const size_t asked = std::min(chunk, total - sent);
    const ssize_t taken = GetSocketCalls().Send(GetDescriptor(), data + sent, asked);
    if (taken < 0) {
      NoteError();
      return sent;
    }
    sent += static_cast<size_t>(taken);
    if (static_cast<size_t>(taken) < asked) return sent;
  }
  return sent;
}

bool TcpSocket::IsHardError(int32_t error) {
  // ENOBUFS counts as a wait here, although Connect gives up on it.
  return error != 0 && error != EINTR && error != EAGAIN && error != EINPROGRESS &&
         error != ENOBUFS;
}
