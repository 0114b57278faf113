/*
 * Gives two uTP engines one set of static names, so a template such as UtpTestEnd compiles for
 * either without branching on the generation. The structs hold no state and pass their calls on to
 * the engine with the context or socket they are given. The slot constants go to SetCallback, and
 * ContextOf and SocketOf take the engine's objects back out of a callback's arguments. Differences
 * in arguments, deferred acks and closing are absorbed here, so a member changed in one struct
 * needs its match in the other.
 */
#pragma once

// The calls and callback slots of each older uTP generation's engine, for
// the code that drives an engine as its owner would (test ends, fuzz
// targets). No test framework here.

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "net/Utp2Engine.h"
#include "net/UtpEngine.h"

// Generation 1.
struct Utp1Traits {
  using Context = UtpContext;
  using Socket = UtpSocket;
  // Unscoped with an int base, so a value passes straight as the int slot of SetCallback.
  // kDestroying is the exception: it is a socket state to compare with args->state, not a slot.
  enum : int {
    kSendTo = UTP_SENDTO,
    kRead = UTP_ON_READ,
    kAccept = UTP_ON_ACCEPT,
    kState = UTP_ON_STATE_CHANGE,
    kError = UTP_ON_ERROR,
    kLog = UTP_LOG,
    kMilliseconds = UTP_GET_MILLISECONDS,
    kMicroseconds = UTP_GET_MICROSECONDS,
    kRandom = UTP_GET_RANDOM,
    kDestroying = UTP_STATE_DESTROYING,
  };
  static Context* ContextOf(utp_callback_arguments* args) { return args->context; }
  static Socket* SocketOf(utp_callback_arguments* args) { return args->socket; }
  static Context* Create(std::atomic<uint32_t>* packetSize) {
    return UtpEngine::CreateContext(packetSize);
  }
  static void Destroy(Context* context) { UtpEngine::DestroyContext(context); }
  static void SetCallback(Context* context, int slot, utp_callback_t f) {
    UtpEngine::SetCallback(context, slot, f);
  }
  // Overloaded on the pointer type: a context and a socket each carry their own owner pointer, and
  // setting one does not set the other.
  static void SetOwner(Context* context, void* owner) {
    UtpEngine::SetContextOwner(context, owner);
  }
  static void* OwnerOf(Context* context) { return UtpEngine::GetContextOwner(context); }
  static void SetOwner(Socket* socket, void* owner) { UtpEngine::SetSocketOwner(socket, owner); }
  static Socket* CreateSocket(Context* context) { return UtpEngine::CreateSocket(context); }
  static int Open(Socket* socket, const sockaddr* to, socklen_t length) {
    return UtpEngine::OpenConnection(socket, to, length);
  }
  static ssize_t Write(Socket* socket, const void* data, size_t length) {
    return UtpEngine::Write(socket, data, length);
  }
  static void Close(Socket* socket) { UtpEngine::Close(socket); }
  static int Receive(Context* context, const std::vector<uint8_t>& bytes, const sockaddr_in& from,
                     const sockaddr_in& to) {
    return UtpEngine::ProcessDatagram(context, bytes.data(), bytes.size(),
                                      reinterpret_cast<const sockaddr*>(&from), sizeof(from),
                                      reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }
  // Two steps make one tick here: timeouts first, then the acks the engine put off while datagrams
  // came in. Without the second call those acks would not be issued by this loop. The count
  // returned was taken before the acks go out.
  static int Tick(Context* context) {
    const int held = UtpEngine::CheckTimeouts(context);
    UtpEngine::IssueDeferredAcks(context);
    return held;
  }
};

// UTP2.
struct Utp2Traits {
  using Context = struct_utp2_context;
  using Socket = UTP2Socket;
  enum : int {
    kSendTo = UTP2_SENDTO,
    kRead = UTP2_ON_READ,
    kAccept = UTP2_ON_ACCEPT,
    kState = UTP2_ON_STATE_CHANGE,
    kError = UTP2_ON_ERROR,
    kLog = UTP2_LOG,
    kMilliseconds = UTP2_GET_MILLISECONDS,
    kMicroseconds = UTP2_GET_MICROSECONDS,
    kRandom = UTP2_GET_RANDOM,
    kDestroying = UTP2_STATE_DESTROYING,
  };
  // Both generations share one argument struct but use separate fields of it, so this must read
  // context2 and socket2, not the fields Utp1Traits reads.
  static Context* ContextOf(utp_callback_arguments* args) { return args->context2; }
  static Socket* SocketOf(utp_callback_arguments* args) { return args->socket2; }
  static Context* Create(std::atomic<uint32_t>* packetSize) {
    return Utp2Engine::CreateContext(packetSize);
  }
  static void Destroy(Context* context) { Utp2Engine::DestroyContext(context); }
  static void SetCallback(Context* context, int slot, utp_callback_t f) {
    Utp2Engine::SetCallback(context, slot, f);
  }
  static void SetOwner(Context* context, void* owner) {
    Utp2Engine::SetContextOwner(context, owner);
  }
  static void* OwnerOf(Context* context) { return Utp2Engine::GetContextOwner(context); }
  static void SetOwner(Socket* socket, void* owner) { Utp2Engine::SetSocketOwner(socket, owner); }
  static Socket* CreateSocket(Context* context) { return Utp2Engine::CreateSocket(context); }
  static int Open(Socket* socket, const sockaddr* to, socklen_t length) {
    return Utp2Engine::OpenConnection(socket, to, length);
  }
  static ssize_t Write(Socket* socket, const void* data, size_t length) {
    return Utp2Engine::Write(socket, data, length);
  }
  // An owner clears the socket's owner pointer before it closes it.
  static void Close(Socket* socket) {
    Utp2Engine::SetSocketOwner(socket, nullptr);
    Utp2Engine::Close(socket);
  }
  // The local address is accepted and dropped, as this engine's ProcessDatagram takes the sender's
  // address alone; the parameter keeps the signature equal to that of Utp1Traits.
  static int Receive(Context* context, const std::vector<uint8_t>& bytes, const sockaddr_in& from,
                     const sockaddr_in&) {
    return Utp2Engine::ProcessDatagram(context, bytes.data(), bytes.size(),
                                       reinterpret_cast<const sockaddr*>(&from), sizeof(from));
  }
  static int Tick(Context* context) { return Utp2Engine::CheckTimeouts(context); }
};
