/*
 * Checks UdpSocket on real loopback sockets: binding, the log line of each failing step, the
 * destination address of received datagrams, sending and the choice of buffer sizes. Most tests go
 * through Create, then Bind, and read the chosen port back through LocalAddress, so none depends
 * on a fixed port being free. Where the kernel cannot be made to fail or would limit a size, a
 * SocketCalls subclass answers in its place. SetSocketCallsForTesting names no socket, so a test
 * puts nullptr back before its fake goes out of scope. The learned sizes in SocketBufferStatus
 * also outlive a socket and are reset around each case that uses them.
 */
#include "net/UdpSocket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>

#include <cerrno>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "core/TransferSettings.h"
#include "net/SocketBufferStatus.h"
#include "support/LogCapture.h"
#include "support/RunTool.h"
#include "util/linux/SocketCalls.h"

namespace {

const SockAddr kUdpAny4(0, 0);

// The byte-array constructor gives an IPv6 address, whereas the number form used for kUdpAny4
// gives an IPv4 one; the family of the socket follows from that.
SockAddr UdpAny6() {
  const uint8_t any[SockAddr::kAddressSize] = {};
  return SockAddr(any, 0);
}

// ::1 in network order: zero bytes up to the last, which is 1. Port 0 leaves the choice of port to
// the kernel.
SockAddr UdpLoopback6() {
  uint8_t loopback[SockAddr::kAddressSize] = {};
  loopback[15] = 1;
  return SockAddr(loopback, 0);
}

// Waits at most five seconds, so a datagram that never comes fails the test instead of hanging it.
// poll gives 1 when the single entry has an event, 0 on a timeout and -1 on an error.
bool UdpReadable(const UdpSocket& socket) {
  pollfd entry{socket.GetDescriptor(), POLLIN, 0};
  return poll(&entry, 1, 5000) == 1;
}

// The destination is the address the sender aimed at, with port 0; the port is not part of what
// RecvFromAddr reports there.
struct UdpDatagram {
  std::string data;
  SockAddr source;
  SockAddr destination;
};

// Uses EXPECT because gtest's ASSERT macros need a function that returns void. After a failed
// receive data stays empty, so the caller's own comparison fails as well.
UdpDatagram UdpReceiveDatagram(UdpSocket& socket) {
  UdpDatagram datagram;
  char buffer[2048];
  EXPECT_TRUE(UdpReadable(socket));
  const ssize_t got =
      socket.RecvFromAddr(datagram.source, datagram.destination, buffer, sizeof(buffer));
  EXPECT_GT(got, 0);
  // A failed receive gives -1, which as a size_t would be a huge length for assign.
  if (got > 0) datagram.data.assign(buffer, static_cast<size_t>(got));
  return datagram;
}

TEST(UdpSocketTest, BindingPortZeroKeepsAndLogsTheChosenPort) {
  LogCapture capture;
  UdpSocket socket;
  ASSERT_TRUE(socket.Create(SockAddr(0x7F000001u, 0)));
  ASSERT_EQ(socket.Bind(SockAddr(0x7F000001u, 0)), 0);
  const int port = socket.GetLocalPort();
  ASSERT_GT(port, 0);
  // The address must hold the port the kernel chose, not the 0 that was passed to Bind.
  EXPECT_EQ(socket.LocalAddress(), SockAddr(0x7F000001u, static_cast<uint16_t>(port)));
  EXPECT_TRUE(capture.Contains("UDP: UDP: bound listening socket " +
                               std::to_string(socket.GetDescriptor()) +
                               " to IP 127.0.0.1:" + std::to_string(port)));
}

// Refuses one call of the socket layer with an error number.
class UdpRefusingCalls final : public SocketCalls {
 public:
  // Fails as the system call does, with errno set and -1 returned, because the logged line is
  // expected to end in that number.
  int Open(int family, int type, int protocol) override {
    if (refuseOpen) {
      errno = EMFILE;
      return -1;
    }
    return SocketCalls::Open(family, type, protocol);
  }
  // Level and name are compared together, since option numbers are only unique within a level.
  // Other options reach the real call, so setup proceeds normally up to the refused one.
  int SetIntOption(int descriptor, int level, int name, int value) override {
    if (level == refusedLevel && name == refusedName) {
      errno = ENOPROTOOPT;
      return -1;
    }
    return SocketCalls::SetIntOption(descriptor, level, name, value);
  }

  bool refuseOpen = false;
  // -1 is no real level or name, so nothing is refused until a case sets both.
  int refusedLevel = -1;
  int refusedName = -1;
};

// Goes through the steps at which setup can fail: making the socket, then one option per case,
// then a bind to a port that is taken. Each has to report failure and log its own line.
TEST(UdpSocketTest, EachFailingStepIsLoggedAndReported) {
  LogCapture capture;
  UdpRefusingCalls calls;
  SetSocketCallsForTesting(&calls);
  calls.refuseOpen = true;
  UdpSocket unmade;
  EXPECT_FALSE(unmade.Create(SockAddr(0x7F000001u, 0)));
  EXPECT_TRUE(
      capture.Contains("UDP: UDP make_socket failed 127.0.0.1:0: " + std::to_string(EMFILE)));
  // The cases below need real descriptors to get as far as the option calls.
  calls.refuseOpen = false;

  struct Case {
    const char* name;
    SockAddr address;
    int level;
    int option;
    std::string line;
  };
  // The last case refuses no option: a default SockAddr has no family, so Create succeeds and Bind
  // stops with a line that has no error number.
  const Case cases[] = {
      {"IPv4 destination option", SockAddr(0x7F000001u, 0), IPPROTO_IP, IP_PKTINFO,
       "UDP: UDP setsockopt(IPPROTO_IP, IP_SENDSRCADDR) failed: " + std::to_string(ENOPROTOOPT)},
      {"IPv6 only", UdpLoopback6(), IPPROTO_IPV6, IPV6_V6ONLY,
       "UDP: UDP setsockopt(IPPROTO_IPV6, IPV6_V6ONLY) failed: " + std::to_string(ENOPROTOOPT)},
      {"IPv6 packet information", UdpLoopback6(), IPPROTO_IPV6, IPV6_RECVPKTINFO,
       "UDP: UDP setsockopt(IPPROTO_IPV6, IPV6_RECVPKTINFO) failed: " +
           std::to_string(ENOPROTOOPT)},
      {"no family", SockAddr(), -1, -1, "UDP: Udp socket setup is failed: unknown address family"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Otherwise a line logged for an earlier case could satisfy the check of this one.
    capture.Clear();
    calls.refusedLevel = c.level;
    calls.refusedName = c.option;
    UdpSocket socket;
    ASSERT_TRUE(socket.Create(c.address));
    EXPECT_EQ(socket.Bind(c.address), -1);
    EXPECT_TRUE(capture.Contains(c.line));
    EXPECT_FALSE(capture.Contains("bound listening socket"));
  }
  // Back to the real calls, since the conflict below has to come from the kernel.
  SetSocketCallsForTesting(nullptr);

  // Stays open to the end of the test, so that its port is still held when the second socket asks
  // for it.
  UdpSocket first;
  ASSERT_TRUE(first.Create(SockAddr(0x7F000001u, 0)));
  ASSERT_EQ(first.Bind(SockAddr(0x7F000001u, 0)), 0);
  UdpSocket second;
  ASSERT_TRUE(second.Create(first.LocalAddress()));
  capture.Clear();
  EXPECT_EQ(second.Bind(first.LocalAddress()), -1);
  EXPECT_EQ(second.GetLastError(), EADDRINUSE);
  EXPECT_TRUE(capture.Contains("UDP: UDP port bind failed " + first.LocalAddress().ToString() +
                               ": " + std::to_string(EADDRINUSE)));
}

// python3 sends from loopback to sockets bound to the any-addresses; each
// datagram names the address it was sent to, which the bound address does
// not tell.
TEST(UdpSocketTest, DatagramsFromPythonCarryTheirDestinationAddress) {
  UdpSocket socket4;
  ASSERT_TRUE(socket4.Create(kUdpAny4));
  ASSERT_EQ(socket4.Bind(kUdpAny4), 0);
  UdpSocket socket6;
  ASSERT_TRUE(socket6.Create(UdpAny6()));
  ASSERT_EQ(socket6.Bind(UdpAny6()), 0);

  // Sends two IPv4 datagrams to different loopback addresses and one over IPv6, then prints its
  // two source ports. It ends before anything is read here; the datagrams wait in the receive
  // buffers and are taken in the order sent.
  const char* script =
      "import socket, sys\n"
      "p4, p6 = int(sys.argv[1]), int(sys.argv[2])\n"
      "s4 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
      "s4.bind(('127.0.0.1', 0))\n"
      "s4.sendto(b'to 127.0.0.1', ('127.0.0.1', p4))\n"
      "s4.sendto(b'to 127.0.0.2', ('127.0.0.2', p4))\n"
      "s6 = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)\n"
      "s6.bind(('::1', 0))\n"
      "s6.sendto(b'to ::1', ('::1', p6))\n"
      "print(s4.getsockname()[1], s6.getsockname()[1])\n";
  const ToolResult result =
      RunTool({"python3", "-c", script, std::to_string(socket4.LocalAddress().GetPort()),
               std::to_string(socket6.LocalAddress().GetPort())});
  ASSERT_EQ(result.exitCode, 0);
  std::istringstream ports(result.output);
  int source4 = 0;
  int source6 = 0;
  ports >> source4 >> source6;

  const UdpDatagram first = UdpReceiveDatagram(socket4);
  EXPECT_EQ(first.data, "to 127.0.0.1");
  EXPECT_EQ(first.source, SockAddr(0x7F000001u, static_cast<uint16_t>(source4)));
  // The kernel's packet information holds an address but no port, hence 0.
  EXPECT_EQ(first.destination, SockAddr(0x7F000001u, 0));
  // RecvFrom gives the system form with the port asked for.
  sockaddr_storage source{};
  sockaddr_storage destination{};
  char buffer[64];
  ASSERT_TRUE(UdpReadable(socket4));
  ASSERT_EQ(socket4.RecvFrom(source, destination, 3838, buffer, sizeof(buffer)), 12);
  EXPECT_EQ(std::string(buffer, 12), "to 127.0.0.2");
  // Checked before the cast below, which is valid only for an IPv4 address.
  ASSERT_EQ(destination.ss_family, AF_INET);
  const auto& destination4 = reinterpret_cast<const sockaddr_in&>(destination);
  EXPECT_EQ(ntohl(destination4.sin_addr.s_addr), 0x7F000002u);
  EXPECT_EQ(ntohs(destination4.sin_port), 3838);

  const UdpDatagram third = UdpReceiveDatagram(socket6);
  EXPECT_EQ(third.data, "to ::1");
  SockAddr expectedSource = UdpLoopback6();
  expectedSource.SetPort(static_cast<uint16_t>(source6));
  EXPECT_EQ(third.source, expectedSource);
  EXPECT_EQ(third.destination, UdpLoopback6());
}

// Both sockets bind port 0 on ::1, so comparing the source with the sender's LocalAddress covers
// the address and the chosen port together.
TEST(UdpSocketTest, SendToReachesAnotherSocketFromTheBoundAddress) {
  UdpSocket receiver;
  ASSERT_TRUE(receiver.Create(UdpLoopback6()));
  ASSERT_EQ(receiver.Bind(UdpLoopback6()), 0);
  UdpSocket sender;
  ASSERT_TRUE(sender.Create(UdpLoopback6()));
  ASSERT_EQ(sender.Bind(UdpLoopback6()), 0);
  EXPECT_EQ(sender.SendTo(receiver.LocalAddress(), "ping", 4, 0), 4);
  const UdpDatagram datagram = UdpReceiveDatagram(receiver);
  EXPECT_EQ(datagram.data, "ping");
  EXPECT_EQ(datagram.source, sender.LocalAddress());
}

// Grants every buffer size asked; records the first size asked of each.
class UdpBufferCalls final : public SocketCalls {
 public:
  // 0 in a first field means nothing was asked yet, so only the first call for a buffer fills it;
  // later calls change just the current size.
  int SetBufferSize(int, SocketBuffer buffer, int size) override {
    int& first = buffer == SocketBuffer::kSend ? firstSend : firstReceive;
    if (first == 0) first = size;
    (buffer == SocketBuffer::kSend ? send : receive) = size;
    return 0;
  }
  // Gives back the last size set unchanged, so a caller comparing it with what it asked sees no
  // shortfall.
  int GetBufferSize(int, SocketBuffer buffer, int* size) override {
    *size = buffer == SocketBuffer::kSend ? send : receive;
    return 0;
  }

  int send = 0;
  int receive = 0;
  int firstSend = 0;
  int firstReceive = 0;
};

TEST(UdpSocketTest, BufferSizesComeFromTheUdpSettingsThenTheAgentWideCaps) {
  struct Case {
    const char* name;
    std::vector<std::pair<TransferSettings::Key, const char*>> values;
    // A receive size an earlier UDP socket obtained.
    int32_t learned;
    UdpSocket::BufferSizes sizes;
    // Differs from sizes.receive where a learned size applies: with 300000 learned the settings
    // still give 20971520, but 300000 is asked first.
    int32_t askedReceive;
  };
  // With nothing set the sizes are 2097152 to send and 20971520 to receive. A net.max value
  // changes its own direction alone: a send cap of 65536 leaves the receive size at 20971520. The
  // flag at the end of each sizes entry is the override.
  const Case cases[] = {
      {"nothing set", {}, 0, {2097152, 20971520, false}, 20971520},
      {"net.max_so_rcvbuf alone",
       {{TransferSettings::kNetMaxSoRcvbuf, "4194304"}},
       0,
       {2097152, 4194304, false},
       4194304},
      {"net.udp.so_rcvbuf before the cap",
       {{TransferSettings::kNetUdpSoRcvbuf, "1000000"},
        {TransferSettings::kNetMaxSoRcvbuf, "4194304"}},
       0,
       {2097152, 1000000, false},
       1000000},
      {"net.max_so_sndbuf alone",
       {{TransferSettings::kNetMaxSoSndbuf, "65536"}},
       0,
       {65536, 20971520, false},
       20971520},
      {"a learned size caps", {}, 300000, {2097152, 20971520, false}, 300000},
      {"the override skips the learned size",
       {{TransferSettings::kNetOverrideOsSockbufLimit, "true"}},
       300000,
       {2097152, 20971520, true},
       20971520},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The agent's settings sit on top of the registered defaults, so a case names only the keys it
    // changes.
    auto defaults = std::make_shared<TransferSettings>(nullptr);
    TransferSettings::RegisterDefaults(*defaults);
    auto agent = std::make_shared<TransferSettings>(defaults);
    for (const auto& [key, text] : c.values) ASSERT_TRUE(agent->SetValueFromText(key, text));
    EXPECT_EQ(UdpSocket::BufferSettings(*agent), c.sizes);

    // The learned size is shared by all sockets; 300000 left from one case would lower the next
    // one's request.
    SocketBufferStatus::ResetForTesting();
    if (c.learned != 0) {
      SocketBufferStatus::Update(SocketBufferStatus::kUdp, SocketBuffer::kReceive, c.learned,
                                 20971520);
    }
    UdpSocket socket;
    ASSERT_TRUE(socket.Create(kUdpAny4));
    UdpBufferCalls calls;
    // Installed after Create, which therefore uses the real calls, and removed right after the one
    // call under test.
    SetSocketCallsForTesting(&calls);
    socket.ApplyBufferSettings(*agent);
    SetSocketCallsForTesting(nullptr);
    EXPECT_EQ(calls.firstSend, c.sizes.send);
    EXPECT_EQ(calls.firstReceive, c.askedReceive);
  }
  SocketBufferStatus::ResetForTesting();
}

}  // namespace
