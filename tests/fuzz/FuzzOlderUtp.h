#pragma once

// What an older uTP generation's context needs of its owner in a fuzz
// target: a fake clock, sends that always go out, reads that take
// everything, and the list of live connections the target writes to, so
// that acknowledgements from the input have something to act on.

#include <netinet/in.h>

#include <cstdint>

#include "net/UtpEngine.h"

#include <algorithm>
#include <vector>

// The connections a target writes to, until their engine says it destroys
// them.
template <class Socket>
struct FuzzOlderUtpSockets {
  static inline std::vector<Socket*> live;
  static void Forget(Socket* socket) { std::erase(live, socket); }
};

struct FuzzOlderUtpPlatform {
  static inline int64_t nowUs = 0;
  static uint64_t Milliseconds(utp_callback_arguments*) {
    return static_cast<uint64_t>(nowUs / 1000);
  }
  static uint64_t Microseconds(utp_callback_arguments*) { return static_cast<uint64_t>(nowUs); }
  static uint64_t Random(utp_callback_arguments*) { return 0xBEEF; }
  static uint64_t SendTo(utp_callback_arguments* args) {
    args->result = 0;
    return 0;
  }
  static uint64_t Read(utp_callback_arguments*) { return 0; }
  static uint64_t Ignore(utp_callback_arguments*) { return 0; }
};

inline sockaddr_in FuzzOlderUtpAddress(uint32_t host, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(host);
  return address;
}
