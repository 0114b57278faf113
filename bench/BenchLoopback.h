#pragma once

// Shared by the benchmarks that move bytes over 127.0.0.1 between two
// connection pools: a listening socket on a free loopback port, and the wait
// until a pool's loop runs.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

#include "net/ConnectionPool.h"

namespace BenchLoopback {

// A socket listening on 127.0.0.1 at a port of the kernel's choice, stored
// in port; -1 on failure.
inline int Listen(uint16_t& port) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
      listen(listener, 64) != 0 ||
      getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    close(listener);
    return -1;
  }
  port = ntohs(address.sin_port);
  return listener;
}

inline void WaitUntilRuns(ConnectionPool& pool) {
  while (!pool.IsLoopRunning()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace BenchLoopback
