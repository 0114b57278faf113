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
#include "tests/net/UtpEngineTraits.h"

inline sockaddr_in FuzzOlderUtpAddress(uint32_t host, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(host);
  return address;
}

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
      if (Generation::Open(socket, reinterpret_cast<const sockaddr*>(&peers[0]),
                           sizeof(peers[0])) == 0)
        live.push_back(socket);
    }
    static const std::vector<uint8_t> payload(3000, 0x5A);
    FuzzDatagramRecords(
        data, size, nowUs,
        {[&](int peer, std::span<const uint8_t> datagram) {
           Generation::Receive(context, {datagram.begin(), datagram.end()}, peers[peer], local);
         },
         [&](int64_t) {
           const std::vector<Socket*> sockets = live;
           for (Socket* socket : sockets) Generation::Write(socket, payload.data(), payload.size());
           Generation::Tick(context);
         }});
    Generation::Destroy(context);
    live.clear();
  }
};
