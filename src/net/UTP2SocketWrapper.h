/*
 * Fits the UTP2 engine to the connection logic shared through OlderUtpSocketWrapper.
 * Utp2StackCalls is the template argument that supplies the socket type, the error constants and
 * static calls, which mostly forward to Utp2Engine; UTP2SocketWrapper inherits the rest and widens
 * the test for pending writes.
 */
#pragma once

#include "net/UTPSocketWrapper.h"

// The UTP2 stack as its wrapper calls it.
struct Utp2StackCalls {
  using Socket = UTP2Socket;
  static constexpr TRANSPORT kTransport = TRANSPORT::uTP2;
  static constexpr SYNC_ERROR kError = SE_NET_UTP2_ERROR;
  static Socket* SocketOf(utp_callback_arguments* args) { return args->socket2; }
  static UDPSocketManager* ManagerOf(utp_callback_arguments* args) {
    // The cast is unchecked, so the context's owner must have been set as a UDPSocketManager.
    return static_cast<UDPSocketManager*>(Utp2Engine::GetContextOwner(args->context2));
  }
  static Socket* CreateSocket(UDPSocketManager* manager) {
    return Utp2Engine::CreateSocket(manager->GetUtp2Context());
  }
  static void SetSocketOwner(Socket* socket, void* owner) {
    Utp2Engine::SetSocketOwner(socket, owner);
  }
  static void* GetSocketOwner(Socket* socket) { return Utp2Engine::GetSocketOwner(socket); }
  static int OpenConnection(Socket* socket, const sockaddr* address, socklen_t length) {
    return Utp2Engine::OpenConnection(socket, address, length);
  }
  static int GetPeerAddress(Socket* socket, sockaddr* address, socklen_t* length) {
    return Utp2Engine::GetPeerAddress(socket, address, length);
  }
  static ssize_t Write(Socket* socket, const void* data, size_t length) {
    return Utp2Engine::Write(socket, data, length);
  }
  static void Close(Socket* socket) { Utp2Engine::Close(socket); }
  static size_t PendingCount(Socket* socket) { return Utp2Engine::GetPendingCount(socket); }
  // UTP2Socket raises this code when the peer's FIN arrives while written data is still queued or
  // unacknowledged.
  static constexpr int kDeclined = UTP2_ECONNRESET;
  static const char* Reason(int code);
};

// A connection over the UTP2 stack: what the stack still holds queued
// counts as pending writes.
class UTP2SocketWrapper final : public OlderUtpSocketWrapper<UTP2SocketWrapper, Utp2StackCalls> {
 public:
  using OlderUtpSocketWrapper::OlderUtpSocketWrapper;

  // HasSocket() is tested before the engine is asked, since the pipe may hold no stack socket.
  bool HasPendingWrites() const override {
    return OlderUtpSocketWrapper::HasPendingWrites() ||
           (HasSocket() && Utp2Engine::GetPendingCount(GetStackSocket()) > 0);
  }
};
