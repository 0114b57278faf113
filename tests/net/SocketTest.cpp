// Sockets on the kernel's loopback: the form of their descriptors,
// listeners of both families on one port, accepting a client, address
// queries and the kernel's answer to a receive buffer above its limit.
#include "net/Socket.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "api/ListenerList.h"
#include "core/CoreLock.h"
#include "core/SyncMessageThread.h"
#include "net/SocketBufferStatus.h"
#include "net/TcpSocket.h"
#include "net/UdpSocket.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/RunningProgram.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

namespace {

// Port 0 leaves the choice of port to the kernel, so tests running side by side do not compete for
// one; a test that needs the number asks the socket for it after Listen or Bind. The address is
// given as a host-order number: 0x7F000001 is 127.0.0.1.
const SockAddr kSocketLoopback4(0x7F000001u, 0);

// Gives ::1, fifteen zero bytes and a final 1 in network order.
SockAddr Loopback6(uint16_t port) {
  static constexpr uint8_t kBytes[SockAddr::kAddressSize] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
  return SockAddr(kBytes, port);
}

// The ASSERT leaves only this helper, not the test that called it, so a caller goes on even with a
// descriptor of -1. The two flags live apart: O_NONBLOCK among the file's status flags, FD_CLOEXEC
// among the descriptor's own.
void ExpectNonBlockingAndCloseOnExec(int descriptor) {
  ASSERT_NE(descriptor, -1);
  EXPECT_NE(fcntl(descriptor, F_GETFL) & O_NONBLOCK, 0);
  EXPECT_NE(fcntl(descriptor, F_GETFD) & FD_CLOEXEC, 0);
}

// A file that does not exist yet reads as an empty string, which lets a caller poll for output
// that another process has still to write.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Registered with the listener list for exactly its own lifetime, so it must exist before the
// messages are pumped and go only once they have been.
class SocketBufferWarnings final : public SyncCoreListener {
 public:
  SocketBufferWarnings() {
    ListenerList<SyncCoreListener*>::Entry(this, "BufferWarnings").Register();
  }
  ~SocketBufferWarnings() { ListenerList<SyncCoreListener*>::Entry::Unregister(this); }
  // Both vectors grow together, so kinds[i] and messages[i] belong to the same warning.
  void OnSocketBufferTooSmall(const std::string& kind, const std::string& message) override {
    kinds.push_back(kind);
    messages.push_back(message);
  }
  std::vector<std::string> kinds;
  std::vector<std::string> messages;
};

// The backlog is SOMAXCONN, as far as the kernel's net.core.somaxconn lets it.
TEST(Socket, ListenersOfBothFamiliesShareAPortWithTheLargestBacklog) {
  TcpSocket listener4(kSocketLoopback4);
  ExpectNonBlockingAndCloseOnExec(listener4.GetDescriptor());
  ASSERT_TRUE(listener4.Listen(kSocketLoopback4));
  EXPECT_EQ(listener4.GetPollState(), Socket::kListening | Socket::kReadingNotStarted);
  // Signed and wider than a port, because a socket without a descriptor answers -1.
  const int32_t port = listener4.GetLocalPort();
  ASSERT_GT(port, 0);
  EXPECT_EQ(listener4.GetLocalAddress(), SockAddr(0x7F000001u, static_cast<uint16_t>(port)));

  const SockAddr address6 = Loopback6(static_cast<uint16_t>(port));
  TcpSocket listener6(address6);
  ExpectNonBlockingAndCloseOnExec(listener6.GetDescriptor());
  ASSERT_TRUE(listener6.Listen(address6)) << listener6.GetErrorText();
  int v6Only = 0;
  ASSERT_EQ(
      GetSocketCalls().GetIntOption(listener6.GetDescriptor(), IPPROTO_IPV6, IPV6_V6ONLY, &v6Only),
      0);
  EXPECT_EQ(v6Only, 1);
  // Starts at 1 so that a query that wrote nothing cannot pass for the 0 expected.
  int reusePort = 1;
  ASSERT_EQ(GetSocketCalls().GetIntOption(listener4.GetDescriptor(), SOL_SOCKET, SO_REUSEPORT,
                                          &reusePort),
            0);
  EXPECT_EQ(reusePort, 0) << "a TCP listener never shares its port with another process";

  // ss: "LISTEN <Recv-Q> <Send-Q> <local> <peer>", Send-Q being the backlog.
  const int kernelMost = std::stoi(ReadFileText("/proc/sys/net/core/somaxconn"));
  // The kernel silently cuts a larger backlog down to its own limit: with SOMAXCONN at 4096 and a
  // limit of 128, 128 is expected.
  const std::string expected = std::to_string(std::min(SOMAXCONN, kernelMost));
  std::string output;
  // The filter names no address family, so one run lists both listeners. -H drops the header,
  // which the loop below would otherwise read as a row.
  ASSERT_TRUE(RunProgram({"ss", "-ltnH", "sport = :" + std::to_string(port)}, output));
  std::istringstream lines(output);
  std::string state, received, backlog, local;
  std::vector<std::string> locals;
  // Words are split on any white space, not by line, so each row must have exactly five columns;
  // the peer is read in the body to keep the next row aligned.
  while (lines >> state >> received >> backlog >> local) {
    std::string peer;
    lines >> peer;
    EXPECT_EQ(backlog, expected) << local;
    locals.push_back(local);
  }
  EXPECT_EQ(locals.size(), 2u) << output;
}

TEST(Socket, AcceptGivesTheClientsAddressAndANonBlockingDescriptor) {
  TcpSocket listener(kSocketLoopback4);
  ASSERT_TRUE(listener.Listen(kSocketLoopback4));
  const int32_t port = listener.GetLocalPort();
  TempFolder folder;
  const std::string output = folder / "client.txt";
  // The client prints its own port and waits until the test closes the
  // connection.
  RunningProgram client({"python3", "-c",
                         "import socket,sys\n"
                         "s=socket.create_connection(('127.0.0.1'," +
                             std::to_string(port) +
                             "))\n"
                             "print(s.getsockname()[1],flush=True)\n"
                             "s.recv(1)\n"},
                        folder.Path(), output);
  ASSERT_TRUE(client.Started());
  SockAddr peer;
  int accepted = -1;
  // The listener does not block, so Accept answers -1 until the client's connection has arrived.
  ASSERT_TRUE(WaitFor([&] {
    accepted = listener.Accept(peer);
    return accepted != -1;
  })) << listener.GetErrorText();
  TcpSocket connection(accepted);
  ExpectNonBlockingAndCloseOnExec(accepted);
  // Waits for the newline rather than for any text: a partly written "51" of "51324" would also
  // parse as a number.
  ASSERT_TRUE(WaitFor([&] { return ReadFile(output).find('\n') != std::string::npos; }));
  const int clientPort = std::stoi(ReadFile(output));
  EXPECT_EQ(peer, SockAddr(0x7F000001u, static_cast<uint16_t>(clientPort)));
  EXPECT_EQ(connection.GetPeerAddress(), peer);
  EXPECT_EQ(connection.GetLocalPort(), port);
}

// A connection whose peer has gone while the agent's end asks for nothing
// (reading paused, nothing to write): the kernel reports the error or
// hang-up whatever the mask, so its entry must stay out of the poll, or
// every pass of the loop would wake at once until the socket is closed.
// Once the end asks to read again the poll reports it.
TEST(Socket, AnEndThatAsksNothingIsNotWokenByItsPeerGoing) {
  struct Case {
    const char* name;
    // Resets the connection (an unread answer at the close), else closes
    // it both ways in order.
    bool reset;
  };
  for (const Case& c : {Case{"reset", true}, Case{"closed both ways", false}}) {
    SCOPED_TRACE(c.name);
    TcpSocket listener(kSocketLoopback4);
    ASSERT_TRUE(listener.Listen(kSocketLoopback4));
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_NE(client, -1);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(listener.GetLocalPort()));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(client, reinterpret_cast<const sockaddr*>(&to), sizeof(to)), 0);
    SockAddr peer;
    int accepted = -1;
    ASSERT_TRUE(WaitFor([&] { return (accepted = listener.Accept(peer)) != -1; }));
    TcpSocket connection(accepted);
    pollfd entry = {};
    connection.SetPollEntry(&entry);
    // The precondition of the case: a fresh connection has reading not started and nothing to
    // write, so its mask is empty.
    ASSERT_EQ(connection.InterestMask(), 0);

    ASSERT_EQ(write(accepted, "answer", 6), 6);
    if (c.reset) {
      // Lingering switched on with a time of zero makes close() abort the connection with a reset
      // instead of ending it in order.
      const linger now = {1, 0};
      ASSERT_EQ(setsockopt(client, SOL_SOCKET, SO_LINGER, &now, sizeof(now)), 0);
    } else {
      // The hang-up is reported only once both directions are closed. Without this end's shutdown,
      // the client's close would be a mere end of data and the probe below would never see
      // POLLHUP.
      ASSERT_EQ(shutdown(accepted, SHUT_WR), 0);
      char answer[6];
      // Takes all six bytes, since closing a socket with unread data sends a reset and would turn
      // this case into the other one.
      ASSERT_EQ(recv(client, answer, sizeof(answer), MSG_WAITALL), 6);
    }
    close(client);
    // The peer's end is gone for the kernel: a probe of the descriptor
    // itself sees it.
    ASSERT_TRUE(WaitFor([&] {
      // Asks for no events and still gets POLLHUP, which shows that an empty mask alone would not
      // keep the connection quiet.
      pollfd probe = {accepted, 0, 0};
      return poll(&probe, 1, 0) == 1 && (probe.revents & POLLHUP) != 0;
    }));
    int wakes = 0;
    // With a timeout of zero each pass returns at once, so an entry left in the poll would count
    // up to 20 wakes.
    for (int pass = 0; pass < 20; ++pass) wakes += poll(&entry, 1, 0);
    EXPECT_EQ(wakes, 0) << "an end that asks nothing woke the poll";

    connection.ClearPollState(Socket::kReadingNotStarted);
    // The entry must name the descriptor again, since poll passes over one whose fd is negative.
    EXPECT_EQ(entry.fd, accepted);
    EXPECT_EQ(poll(&entry, 1, 0), 1) << "the end asks to read again";
    EXPECT_NE(entry.revents & (POLLIN | POLLHUP | POLLERR), 0);
    // The hang-up is still there, so the silence that follows comes from the entry being taken out
    // again.
    connection.AddPollState(Socket::kReadingNotStarted);
    EXPECT_EQ(poll(&entry, 1, 0), 0);
  }
}

TEST(Socket, QueriesOfAnUnconnectedSocket) {
  LogCapture log(0xFFFFFFFFu);
  TcpSocket socket(kSocketLoopback4);
  // 107 is ENOTCONN on Linux. The failed query is logged and answered with the wildcard address
  // and port 0, but it does not become the socket's last error.
  const SockAddr peer = socket.GetPeerAddress();
  EXPECT_TRUE(log.Contains("failed to getpeername(): 107"));
  EXPECT_EQ(peer.GetPort(), 0);
  EXPECT_EQ(peer, SockAddr::Any(peer.GetFamily() == SockAddr::kFamilyIPv6));
  // Nothing failed until the accept.
  EXPECT_EQ(socket.GetErrorText(), "");
  SockAddr none;
  EXPECT_EQ(socket.Accept(none), -1);
  // The kernel's answer to accept() on a stream socket that is not listening.
  EXPECT_EQ(socket.GetLastError(), EINVAL);
  EXPECT_FALSE(socket.GetErrorText().empty());

  // Without a descriptor the queries give fallback values, -1 for the port and port 0 in the
  // address, and listening fails.
  TcpSocket empty(-1);
  EXPECT_EQ(empty.GetLocalPort(), -1);
  EXPECT_EQ(empty.GetLocalAddress().GetPort(), 0);
  EXPECT_FALSE(empty.BindAndListen(kSocketLoopback4));
}

TEST(Socket, ABindToATakenPortFails) {
  TcpSocket first(kSocketLoopback4);
  ASSERT_TRUE(first.Listen(kSocketLoopback4));
  // The port stays taken because first is still in scope and listening.
  const SockAddr taken(0x7F000001u, static_cast<uint16_t>(first.GetLocalPort()));
  TcpSocket second(taken);
  EXPECT_FALSE(second.Listen(taken));
  EXPECT_EQ(second.GetLastError(), EADDRINUSE);
}

TEST(Socket, AReceiveBufferAboveTheKernelsLimitGetsTheLargestStepGranted) {
  const int64_t limit = std::stoll(ReadFile("/proc/sys/net/core/rmem_max"));
  // One step is 524288. A limit of 4194304 is reached exactly after two steps, one of 4000000
  // after three, at 3670016, and one below 524288 only at 0. A limit at or above the size wanted
  // would grant the first attempt and leave nothing to warn about, hence the skip.
  constexpr int32_t kWanted = 5242880;
  if (limit >= kWanted) GTEST_SKIP() << "net.core.rmem_max grants " << kWanted;
  // Attempts step down by a tenth of the size wanted.
  int32_t expected = kWanted;
  while (expected > limit) expected -= kWanted / 10;

  // The status and the message queue are shared by the whole process: what earlier tests left
  // there could hide this warning or add others. The status is reset again at the end for the
  // tests that follow.
  SocketBufferStatus::ResetForTesting();
  SyncMessageThread::Instance().SetStopFlag(false);
  SyncMessageThread::Instance().ClearMessageQueue();
  LogCapture log(0xFFFFFFFFu);
  SocketBufferWarnings warnings;
  // Both sockets meet the same limit, yet a single warning is expected below, so the second must
  // not repeat it.
  for (int socketCount = 0; socketCount < 2; ++socketCount) {
    TcpSocket socket(kSocketLoopback4);
    socket.SetBufferSizes(0, kWanted, SocketBufferStatus::kTcp);
  }
  {
    ScopedCoreLock lock;
    SyncMessageThread::Instance().PumpMessages();
  }
  const std::string line = "setsockopt(SO_RCVBUF) for TCP: Failed increasing to 5242880, got " +
                           std::to_string(expected);
  EXPECT_TRUE(log.Contains(line)) << line;
  // An ASSERT, because the next line indexes the first message.
  ASSERT_EQ(warnings.kinds, std::vector<std::string>{"TCP"});
  EXPECT_EQ(warnings.messages[0], line);
  EXPECT_EQ(SocketBufferStatus::GetAllocated(SocketBufferStatus::kTcp, SocketBuffer::kReceive),
            expected);
  SocketBufferStatus::ResetForTesting();
}

// A failed query is reported here and the test goes on with -1, which matches none of the values
// its callers expect.
int IntOption(const Socket& socket, int level, int name) {
  int value = -1;
  EXPECT_EQ(GetSocketCalls().GetIntOption(socket.GetDescriptor(), level, name, &value), 0);
  return value;
}

TEST(UdpSocket, FamilyOptionsAndThePortTheKernelChose) {
  UdpSocket socket4;
  ASSERT_TRUE(socket4.Create(kSocketLoopback4));
  ExpectNonBlockingAndCloseOnExec(socket4.GetDescriptor());
  ASSERT_EQ(socket4.Bind(kSocketLoopback4), 0);
  EXPECT_NE(socket4.LocalAddress().GetPort(), 0);
  EXPECT_EQ(socket4.LocalAddress().GetPort(), socket4.GetLocalPort());
  // With this option the kernel hands over each datagram's destination address along with its
  // data; IPV6_RECVPKTINFO below does the same for IPv6.
  EXPECT_EQ(IntOption(socket4, IPPROTO_IP, IP_PKTINFO), 1);

  const SockAddr address6 = Loopback6(0);
  UdpSocket socket6;
  ASSERT_TRUE(socket6.Create(address6));
  ASSERT_EQ(socket6.Bind(address6), 0);
  EXPECT_EQ(IntOption(socket6, IPPROTO_IPV6, IPV6_V6ONLY), 1);
  EXPECT_EQ(IntOption(socket6, IPPROTO_IPV6, IPV6_RECVPKTINFO), 1);
  EXPECT_EQ(socket6.LocalAddress(), Loopback6(static_cast<uint16_t>(socket6.GetLocalPort())));
}

TEST(UdpSocket, ManagerSocketsShareAPortOnlyWhenAsked) {
  // The first socket has to ask as well: the kernel shares a UDP port only among sockets that have
  // all asked before binding.
  WrappedUdpSocket first(true);
  ASSERT_TRUE(first.Create(kSocketLoopback4));
  ASSERT_EQ(first.Bind(kSocketLoopback4), 0);
  const SockAddr port(0x7F000001u, first.LocalAddress().GetPort());
  WrappedUdpSocket second(true);
  ASSERT_TRUE(second.Create(port));
  EXPECT_EQ(second.Bind(port), 0) << second.GetErrorText();
  WrappedUdpSocket alone(false);
  ASSERT_TRUE(alone.Create(port));
  // Bind answers 0 or -1, unlike the bool of Listen. The two sharing sockets do not open the port
  // to one that did not ask.
  EXPECT_EQ(alone.Bind(port), -1);
  EXPECT_EQ(alone.GetLastError(), EADDRINUSE);
}

}  // namespace
