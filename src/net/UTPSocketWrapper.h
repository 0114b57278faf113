#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "logging/Log.h"
#include "net/DataPipeError.h"
#include "net/NetQuota.h"
#include "net/Network.h"
#include "net/SocketDataPipeBase.h"
#include "net/TcpListenSocketPipe.h"
#include "net/TunnelCheckConnection.h"
#include "net/UDPSocketManager.h"
#include "net/Utp2Engine.h"
#include "net/UtpEngine.h"
#include "net/util/SockAddr.h"

// The socket end of a connection over one of the two older uTP stacks (Stack
// says which: its socket type, its calls and its error codes): it owns one
// stack socket, creates and connects it when an outgoing chain starts, and
// turns the stack's callbacks (accept, read, state change, error) into pipe
// operations. A wrapper is never in a poll set.
//
// Threads: the UDP manager's network thread, every callback included;
// construction on the caller's (the factory) or there (accepted sockets).
template <class T, class Stack>
class OlderUtpSocketWrapper : public SocketDataPipeBase<T> {
 public:
  using StackSocket = typename Stack::Socket;
  using Base = SocketDataPipeBase<T>;

  // socket: an accepted stack socket, or null for an outgoing connection.
  OlderUtpSocketWrapper(UDPSocketManager* manager, const SockAddr& remote,
                        const Quota::Links& links, bool serviceConnection, StackSocket* socket)
      : Base(manager, remote, Stack::kTransport, links, serviceConnection, socket != nullptr,
             Base::WriteRule::kStackFirst),
        manager_(manager),
        socket_(socket) {}
  ~OlderUtpSocketWrapper() override { CloseSocket(); }

  void StartNT() override;
  void OnPollEvents() override { ASSERT_FATAL(); }
  void SetPollEntry(pollfd*) override {}
  void ClearPollEntry() override {}

  // ---- The hooks of the base.
  bool HasSocket() const { return socket_ != nullptr; }
  size_t SocketWrite(const uint8_t* data, size_t length) {
    const ssize_t taken = Stack::Write(socket_, data, length);
    return taken > 0 ? static_cast<size_t>(taken) : 0;
  }
  // The stack's callbacks find no pipe from now on.
  void CloseSocket() {
    if (socket_ == nullptr) return;
    Stack::SetSocketOwner(socket_, nullptr);
    Stack::Close(socket_);
    socket_ = nullptr;
  }

  StackSocket* GetStackSocket() const { return socket_; }
  UDPSocketManager* GetManager() const { return manager_; }
  // What the stack's sends charge; null without an upload bucket.
  Quota::Entry* UploadEntry() const { return this->GetQuota().GetEntry(Quota::Direction::kUpload); }

  // ---- The stack's callbacks (each returns 0).
  static uint64_t OnAccept(utp_callback_arguments* args);
  static uint64_t OnData(utp_callback_arguments* args);
  static uint64_t OnStateChange(utp_callback_arguments* args);
  static uint64_t OnError(utp_callback_arguments* args);

 protected:
  // The pipe of a callback's socket; null when it has none.
  static T* PipeOf(utp_callback_arguments* args) {
    StackSocket* socket = Stack::SocketOf(args);
    return socket != nullptr ? static_cast<T*>(Stack::GetSocketOwner(socket)) : nullptr;
  }

 private:
  UDPSocketManager* const manager_;
  StackSocket* socket_;
};

// The generation-1 stack as its wrapper calls it.
struct UtpStackCalls {
  using Socket = UtpSocket;
  static constexpr TRANSPORT kTransport = TRANSPORT::uTP;
  static constexpr SYNC_ERROR kError = SE_NET_UTP_ERROR;
  static Socket* SocketOf(utp_callback_arguments* args) { return args->socket; }
  static UDPSocketManager* ManagerOf(utp_callback_arguments* args) {
    return static_cast<UDPSocketManager*>(UtpEngine::GetContextOwner(args->context));
  }
  static Socket* CreateSocket(UDPSocketManager* manager) {
    return UtpEngine::CreateSocket(manager->GetUtpContext());
  }
  static void SetSocketOwner(Socket* socket, void* owner) {
    UtpEngine::SetSocketOwner(socket, owner);
  }
  static void* GetSocketOwner(Socket* socket) { return UtpEngine::GetSocketOwner(socket); }
  static int OpenConnection(Socket* socket, const sockaddr* address, socklen_t length) {
    return UtpEngine::OpenConnection(socket, address, length);
  }
  static int GetPeerAddress(Socket* socket, sockaddr* address, socklen_t* length) {
    return UtpEngine::GetPeerAddress(socket, address, length);
  }
  static ssize_t Write(Socket* socket, const void* data, size_t length) {
    return UtpEngine::Write(socket, data, length);
  }
  static void Close(Socket* socket) { UtpEngine::Close(socket); }
  static size_t PendingCount(Socket* socket) { return UtpEngine::GetPendingCount(socket); }
  // The code of "connection declined".
  static constexpr int kDeclined = UTP_ECONNRESET;
  // The reason text of an error code; null for a code the stack never uses.
  static const char* Reason(int code);
};

// A connection over the generation-1 stack. Received data is taken up to the
// download allowance; the stack is told once per pass of the network thread
// that it was drained (its window update), in the same deferred action as
// the write-out.
class UTPSocketWrapper final : public OlderUtpSocketWrapper<UTPSocketWrapper, UtpStackCalls> {
 public:
  using OlderUtpSocketWrapper::OlderUtpSocketWrapper;

  // The write-out, preceded by the read-drained notice when one is due.
  bool WriteData();
  static uint64_t OnData(utp_callback_arguments* args);
  // The owner's answer is subtracted from the advertised window: 0.
  static uint64_t GetReadBufferSize(utp_callback_arguments*) { return 0; }

 private:
  bool drainPending_ = false;
};

// ---- Definitions

template <class T, class Stack>
void OlderUtpSocketWrapper<T, Stack>::StartNT() {
  if (socket_ != nullptr) {
    Stack::SetSocketOwner(socket_, static_cast<T*>(this));
  } else {
    socket_ = Stack::CreateSocket(manager_);
    Stack::SetSocketOwner(socket_, static_cast<T*>(this));
    const SockAddr remote = DataPipeInfo::AddressOrEmpty(
        this->GetInfo() != nullptr ? this->GetInfo()->GetRemoteAddress() : std::nullopt);
    sockaddr_storage system;
    const socklen_t length = remote.ToSockaddr(&system);
    if (Stack::OpenConnection(socket_, reinterpret_cast<const sockaddr*>(&system), length) != 0) {
      this->DataPipeRaiseError(DataPipeError(Stack::kError));
    }
  }
  this->StartSocketEnd(false);
}

template <class T, class Stack>
uint64_t OlderUtpSocketWrapper<T, Stack>::OnAccept(utp_callback_arguments* args) {
  StackSocket* socket = Stack::SocketOf(args);
  if (socket == nullptr) return 0;
  UDPSocketManager* manager = Stack::ManagerOf(args);
  sockaddr_storage peer{};
  socklen_t length = 128;
  Stack::GetPeerAddress(socket, reinterpret_cast<sockaddr*>(&peer), &length);
  auto* pipe =
      new T(manager, SockAddr::FromSockaddr(peer), NetQuota::Instance().GetLinks(), false, socket);
  if (RelayListenSource* relay = Net::GetRelayServer(); relay != nullptr) {
    relay->OnIncomingPipe(pipe);
  } else {
    TunnelCheckConnection::ProcessIncoming(ListenCoreRunContext(), pipe, false, PeerID());
  }
  return 0;
}

template <class T, class Stack>
uint64_t OlderUtpSocketWrapper<T, Stack>::OnData(utp_callback_arguments* args) {
  T* pipe = PipeOf(args);
  if (pipe == nullptr || pipe->IsStartPending()) {
    args->len = 0;
    return 0;
  }
  args->len =
      pipe->DeliverFromStack(std::span<uint8_t>(const_cast<uint8_t*>(args->buf), args->len));
  return 0;
}

template <class T, class Stack>
uint64_t OlderUtpSocketWrapper<T, Stack>::OnStateChange(utp_callback_arguments* args) {
  T* pipe = PipeOf(args);
  if (pipe == nullptr) return 0;
  switch (args->state) {
    case 1:
      pipe->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
      break;
    case 2:
      pipe->WriteData();
      break;
    case 3:
      // The peer closed while bytes this side wrote are still queued or
      // unacknowledged: it let go without taking them. Its reset for them
      // can arrive after its FIN, so the end itself is the refusal, never a
      // clean end of the stream.
      if (pipe->HasPendingWrites() || Stack::PendingCount(Stack::SocketOf(args)) > 0) {
        pipe->DataPipeRaiseError(
            DataPipeError::WithText(Stack::kError, "", Stack::Reason(Stack::kDeclined)));
      } else {
        pipe->DataPipeRaiseError(DataPipeError(SE_CONNECTION_EOF));
      }
      break;
    default:
      break;
  }
  return 0;
}

template <class T, class Stack>
uint64_t OlderUtpSocketWrapper<T, Stack>::OnError(utp_callback_arguments* args) {
  T* pipe = PipeOf(args);
  if (pipe == nullptr) return 0;
  const char* reason = Stack::Reason(args->error_code);
  if (reason == nullptr) {
    ASSERT_FAILED();
    reason = "";
  }
  // The reason goes in the message: the part of an error that climbs the
  // chain.
  pipe->DataPipeRaiseError(DataPipeError::WithText(Stack::kError, "", reason));
  return 0;
}
