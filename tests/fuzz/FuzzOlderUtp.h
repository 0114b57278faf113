#pragma once

// One fuzz run of an older uTP generation's engine over the records of
// FuzzDatagrams.h: the engine accepts every connect request and, when the
// options ask, connects on its own to the first peer; it runs on a fake
// clock, its sends always go out and its reads take everything, and each
// timer step writes to every live connection (so that acknowledgements from
// the input have something to act on) before the engine's timers run.

#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <span>
#include <vector>

#include "FuzzDatagrams.h"
#include "net/Utp2Engine.h"
#include "net/UtpEngine.h"

inline sockaddr_in FuzzOlderUtpAddress(uint32_t host, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(host);
  return address;
}

// The engine calls and callback slots of one generation.
struct FuzzUtp1 {
  using Context = UtpContext;
  using Socket = UtpSocket;
  enum : int {
    kSendTo = UTP_SENDTO,
    kRead = UTP_ON_READ,
    kAccept = UTP_ON_ACCEPT,
    kState = UTP_ON_STATE_CHANGE,
    kError = UTP_ON_ERROR,
    kMilliseconds = UTP_GET_MILLISECONDS,
    kMicroseconds = UTP_GET_MICROSECONDS,
    kRandom = UTP_GET_RANDOM,
    kDestroying = UTP_STATE_DESTROYING,
  };
  static Context* Create(std::atomic<uint32_t>* packetSize) {
    Context* context = UtpEngine::CreateContext(packetSize);
    UtpEngine::SetCallback(context, UTP_GET_READ_BUFFER_SIZE,
                           [](utp_callback_arguments*) { return uint64_t{0}; });
    return context;
  }
  static void SetCallback(Context* context, int slot, utp_callback_t f) {
    UtpEngine::SetCallback(context, slot, f);
  }
  static Socket* SocketOf(utp_callback_arguments* args) { return args->socket; }
  static Socket* CreateSocket(Context* context) { return UtpEngine::CreateSocket(context); }
  static int Open(Socket* socket, const sockaddr_in& to) {
    return UtpEngine::OpenConnection(socket, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }
  static void Write(Socket* socket, const std::vector<uint8_t>& bytes) {
    UtpEngine::Write(socket, bytes.data(), bytes.size());
  }
  static void Receive(Context* context, std::span<const uint8_t> datagram, const sockaddr_in& from,
                      const sockaddr_in& to) {
    UtpEngine::ProcessDatagram(context, datagram.data(), datagram.size(),
                               reinterpret_cast<const sockaddr*>(&from), sizeof(from),
                               reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }
  static void Tick(Context* context) {
    UtpEngine::CheckTimeouts(context);
    UtpEngine::IssueDeferredAcks(context);
  }
  static void Destroy(Context* context) { UtpEngine::DestroyContext(context); }
};

struct FuzzUtp2 {
  using Context = struct_utp2_context;
  using Socket = UTP2Socket;
  enum : int {
    kSendTo = UTP2_SENDTO,
    kRead = UTP2_ON_READ,
    kAccept = UTP2_ON_ACCEPT,
    kState = UTP2_ON_STATE_CHANGE,
    kError = UTP2_ON_ERROR,
    kMilliseconds = UTP2_GET_MILLISECONDS,
    kMicroseconds = UTP2_GET_MICROSECONDS,
    kRandom = UTP2_GET_RANDOM,
    kDestroying = UTP2_STATE_DESTROYING,
  };
  static Context* Create(std::atomic<uint32_t>* packetSize) {
    return Utp2Engine::CreateContext(packetSize);
  }
  static void SetCallback(Context* context, int slot, utp_callback_t f) {
    Utp2Engine::SetCallback(context, slot, f);
  }
  static Socket* SocketOf(utp_callback_arguments* args) { return args->socket2; }
  static Socket* CreateSocket(Context* context) { return Utp2Engine::CreateSocket(context); }
  static int Open(Socket* socket, const sockaddr_in& to) {
    return Utp2Engine::OpenConnection(socket, reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }
  static void Write(Socket* socket, const std::vector<uint8_t>& bytes) {
    Utp2Engine::Write(socket, bytes.data(), bytes.size());
  }
  static void Receive(Context* context, std::span<const uint8_t> datagram, const sockaddr_in& from,
                      const sockaddr_in&) {
    Utp2Engine::ProcessDatagram(context, datagram.data(), datagram.size(),
                                reinterpret_cast<const sockaddr*>(&from), sizeof(from));
  }
  static void Tick(Context* context) { Utp2Engine::CheckTimeouts(context); }
  static void Destroy(Context* context) { Utp2Engine::DestroyContext(context); }
};

// The owner side of one run; the engine calls back without a pointer of
// ours, so its state is the process's (one run at a time).
template <class Generation>
struct FuzzOlderUtp {
  using Socket = typename Generation::Socket;
  static inline int64_t nowUs = 0;
  // The connections written to, until their engine says it destroys them.
  static inline std::vector<Socket*> live;

  static uint64_t Milliseconds(utp_callback_arguments*) {
    return static_cast<uint64_t>(nowUs / 1000);
  }
  static uint64_t Microseconds(utp_callback_arguments*) { return static_cast<uint64_t>(nowUs); }
  static uint64_t Random(utp_callback_arguments*) { return 0xBEEF; }
  static uint64_t SendTo(utp_callback_arguments* args) {
    args->result = 0;
    return 0;
  }
  static uint64_t Ignore(utp_callback_arguments*) { return 0; }
  static uint64_t Accept(utp_callback_arguments* args) {
    live.push_back(Generation::SocketOf(args));
    return 0;
  }
  static uint64_t State(utp_callback_arguments* args) {
    if (args->state == Generation::kDestroying) std::erase(live, Generation::SocketOf(args));
    return 0;
  }

  static void Run(const uint8_t* data, size_t size) {
    if (size == 0) return;
    std::atomic<uint32_t> packetSize{1400};
    auto* context = Generation::Create(&packetSize);
    Generation::SetCallback(context, Generation::kSendTo, SendTo);
    Generation::SetCallback(context, Generation::kRead, Ignore);
    Generation::SetCallback(context, Generation::kAccept, Accept);
    Generation::SetCallback(context, Generation::kState, State);
    Generation::SetCallback(context, Generation::kError, Ignore);
    Generation::SetCallback(context, Generation::kMilliseconds, Milliseconds);
    Generation::SetCallback(context, Generation::kMicroseconds, Microseconds);
    Generation::SetCallback(context, Generation::kRandom, Random);
    nowUs = 1000000;
    live.clear();
    const sockaddr_in peers[2] = {FuzzOlderUtpAddress(0x0A000001, 7000),
                                  FuzzOlderUtpAddress(0x0A000001, 7001)};
    const sockaddr_in local = FuzzOlderUtpAddress(0x0A000002, 3000);
    if ((data[0] & 1) != 0) {
      Socket* socket = Generation::CreateSocket(context);
      if (Generation::Open(socket, peers[0]) == 0) live.push_back(socket);
    }
    static const std::vector<uint8_t> payload(3000, 0x5A);
    FuzzDatagramRecords(data, size, nowUs,
                        {[&](int peer, std::span<const uint8_t> datagram) {
                           Generation::Receive(context, datagram, peers[peer], local);
                         },
                         [&](int64_t) {
                           const std::vector<Socket*> sockets = live;
                           for (Socket* socket : sockets) Generation::Write(socket, payload);
                           Generation::Tick(context);
                         }});
    Generation::Destroy(context);
    live.clear();
  }
};
