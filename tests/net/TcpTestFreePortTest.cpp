// The ports the tests give agents to listen on stay theirs: an agent binds
// its port for TCP and UDP and moves to the next one when either is busy, so
// a peer that knows only the given port never reaches it.
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "support/OwnNetNamespace.h"
#include "support/TcpTestChain.h"

namespace {

constexpr char kPortRange[] = "/proc/sys/net/ipv4/ip_local_port_range";

bool WriteRange(const std::string& range) {
  std::ofstream out(kPortRange, std::ios::trunc);
  out << range << "\n";
  return static_cast<bool>(out);
}

// The test's own network namespace while it lasts, whatever the test's end:
// the program's other tests go on in the one they were in.
class OwnNamespace {
 public:
  OwnNamespace() : before_(open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    entered_ = before_ >= 0 && EnterOwnNetNamespace();
  }
  ~OwnNamespace() {
    if (before_ < 0) return;
    if (entered_) setns(before_, CLONE_NEWNET);
    close(before_);
  }
  bool Entered() const { return entered_; }

 private:
  const int before_;
  bool entered_ = false;
};

sockaddr_in Address(uint32_t host, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(host);
  return address;
}

uint16_t LocalPort(int descriptor) {
  sockaddr_in address{};
  socklen_t length = sizeof(address);
  getsockname(descriptor, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

// Binds a socket of type to host:port (listening, for TCP, with the
// agent's SO_REUSEADDR); its descriptor, -1 when the port is busy.
int Bind(int type, uint32_t host, uint16_t port) {
  const int descriptor = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  const int on = 1;
  setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  const sockaddr_in address = Address(host, port);
  if (bind(descriptor, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      (type == SOCK_STREAM && listen(descriptor, 4) != 0)) {
    close(descriptor);
    return -1;
  }
  return descriptor;
}

// The kernel's range narrowed to two ports, so that whatever it hands out
// later lands on them: a port-0 listener of 127.0.0.1 (as the test console
// takes its port), a port-0 UDP socket and an outgoing connection's source
// port. The ports given before stay free for an agent's listeners, and no
// port is given twice.
TEST(TcpTestFreePort, WhatTheKernelHandsOutLaterLeavesTheGivenPortsFree) {
  const OwnNamespace own;
  ASSERT_TRUE(own.Entered());
  ASSERT_TRUE(WriteRange("50000 50001"));
  std::vector<uint16_t> given;
  for (int i = 0; i < 3; ++i) given.push_back(TcpTestFreePort());

  const int console = Bind(SOCK_STREAM, INADDR_LOOPBACK, 0);
  const int datagrams = Bind(SOCK_DGRAM, INADDR_ANY, 0);
  const int outgoing = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(console, 0);
  ASSERT_GE(datagrams, 0);
  const sockaddr_in target = Address(INADDR_LOOPBACK, LocalPort(console));
  ASSERT_EQ(connect(outgoing, reinterpret_cast<const sockaddr*>(&target), sizeof(target)), 0);
  const std::set<uint16_t> taken = {LocalPort(console), LocalPort(datagrams), LocalPort(outgoing)};

  EXPECT_EQ(std::set<uint16_t>(given.begin(), given.end()).size(), given.size());
  for (const uint16_t port : given) {
    EXPECT_EQ(taken.count(port), 0u) << port;
    const int tcp = Bind(SOCK_STREAM, INADDR_ANY, port);
    const int udp = Bind(SOCK_DGRAM, INADDR_ANY, port);
    EXPECT_GE(tcp, 0) << port;
    EXPECT_GE(udp, 0) << port;
    if (tcp >= 0) close(tcp);
    if (udp >= 0) close(udp);
  }
  close(outgoing);
  close(datagrams);
  close(console);
}

}  // namespace
