// The TCP socket's own steps: listening, connecting (with and without a
// bind address), receiving and the chunked send, on loopback or through a
// socket layer that fakes the kernel's answers.
#include "net/TcpSocket.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "support/TcpTestChain.h"
#include "support/WaitFor.h"

namespace {

// Port 0 lets the kernel pick a free port when a socket binds, so the listen test reads the real
// one back with GetLocalPort.
const SockAddr kTcpSocketLoopback(0x7F000001u, 0);

// Sends take what the script says (a negative entry fails with that error);
// connect answers with its own error when one is set.
class TcpSocketFakeCalls final : public SocketCalls {
 public:
  // The object installs itself for the whole process and its destructor sets the layer back to
  // null, not to an earlier fake. So one fake lives at a time, and it is declared before the
  // TcpSocket that uses it, which is then destroyed while the fake is still in place.
  TcpSocketFakeCalls() { SetSocketCallsForTesting(this); }
  ~TcpSocketFakeCalls() override { SetSocketCallsForTesting(nullptr); }

  // The requested length is recorded before the answer is chosen, so a failed send shows up in
  // sends too. Each script entry serves one call; once the script is used up, sends take
  // everything.
  ssize_t Send(int, const void*, size_t length) override {
    sends.push_back(length);
    if (script.empty()) return static_cast<ssize_t>(length);
    const ssize_t answer = script.front();
    script.erase(script.begin());
    if (answer < 0) {
      errno = static_cast<int>(-answer);
      return -1;
    }
    // An answer larger than the request is cut down, as a real send never reports more bytes than
    // it was given: 40 for a 20-byte request gives 20.
    return std::min(answer, static_cast<ssize_t>(length));
  }
  int Connect(int descriptor, const sockaddr* address, socklen_t length) override {
    if (connectError == 0) return SocketCalls::Connect(descriptor, address, length);
    errno = connectError;
    return -1;
  }

  std::vector<ssize_t> script;
  std::vector<size_t> sends;
  int connectError = 0;
};

TEST(TcpSocket, AListenReplacesThePollStateAndLogsTheOldOne) {
  LogCapture log(0xFFFFFFFFu);
  TcpSocket socket(kTcpSocketLoopback);
  ASSERT_EQ(socket.GetPollState(), Socket::kReadingNotStarted);
  ASSERT_TRUE(socket.Listen(kTcpSocketLoopback));
  EXPECT_EQ(socket.GetPollState(), Socket::kListening | Socket::kReadingNotStarted);
  EXPECT_TRUE(
      log.Contains("TcpSocket::Listen OK socket=" + std::to_string(socket.GetDescriptor())));
  EXPECT_TRUE(log.Contains("poll=0x10"));

  // The first socket is still listening on this port, which is what makes the second Listen fail
  // with EADDRINUSE; it has to stay open up to here.
  TcpSocket taken(SockAddr(0x7F000001u, static_cast<uint16_t>(socket.GetLocalPort())));
  EXPECT_FALSE(taken.Listen(SockAddr(0x7F000001u, static_cast<uint16_t>(socket.GetLocalPort()))));
  EXPECT_EQ(taken.GetLastError(), EADDRINUSE);
  EXPECT_TRUE(log.Contains("TcpSocket::Listen FAILED"));
}

TEST(TcpSocket, NoDelayIsSetAndASocketWithoutDescriptorIsLeftAlone) {
  TcpSocket socket(kTcpSocketLoopback);
  socket.SetNoDelay(1);
  int value = 0;
  ASSERT_EQ(GetSocketCalls().GetIntOption(socket.GetDescriptor(), IPPROTO_TCP, TCP_NODELAY, &value),
            0);
  EXPECT_NE(value, 0);
  // A setsockopt on descriptor -1 would fail with EBADF, so a last error of 0 shows that no such
  // failure was recorded.
  TcpSocket none(-1);
  none.SetNoDelay(1);
  EXPECT_EQ(none.GetLastError(), 0);
}

TEST(TcpSocket, AConnectRefusedByTheKernelIsUnderWayUntilTheSocketsErrorSaysSo) {
  // Nothing listens on the port: Linux answers EINPROGRESS and reports the
  // refusal as readiness with SO_ERROR set.
  const uint16_t port = TcpTestFreePort();
  TcpSocket socket(kTcpSocketLoopback);
  ASSERT_TRUE(socket.Connect(SockAddr(0x7F000001u, port), SockAddr::Any(false)));
  EXPECT_EQ(socket.GetPollState(), Socket::kReadingNotStarted | Socket::kConnectPending);
  EXPECT_EQ(socket.GetLastError(), EINPROGRESS);
  pollfd entry{socket.GetDescriptor(), POLLOUT, 0};
  // poll returns as soon as the refusal is known; the 60 seconds only bound a hang.
  ASSERT_EQ(poll(&entry, 1, 60000), 1);
  EXPECT_NE(entry.revents & POLLOUT, 0);
  // The text checked next belongs to the error taken here. Before this call the last error was
  // still EINPROGRESS from Connect.
  EXPECT_EQ(socket.TakeConnectError(), ECONNREFUSED);
  EXPECT_EQ(socket.GetErrorText(), "Connection refused");
}

TEST(TcpSocket, ConnectAnswersByTheErrorsName) {
  const struct {
    int error;
    bool underWay;
  } kCases[] = {{EINPROGRESS, true}, {EINTR, true},         {EALREADY, true},    {EAGAIN, false},
                {ENOBUFS, false},    {ECONNREFUSED, false}, {ENETUNREACH, false}};
  for (const auto& c : kCases) {
    TcpSocketFakeCalls calls;
    calls.connectError = c.error;
    TcpSocket socket(kTcpSocketLoopback);
    // The fake answers before the kernel is asked, so port 9 is never contacted.
    EXPECT_EQ(socket.Connect(SockAddr(0x7F000001u, 9), SockAddr::Any(false)), c.underWay)
        << c.error;
    EXPECT_EQ(socket.GetLastError(), c.error);
    // kConnectPending stays set even when the connect failed at once; kDetached is what marks the
    // failure. EINTR leaves the first two flags, EAGAIN adds kDetached to them.
    const uint32_t expected =
        Socket::kReadingNotStarted | Socket::kConnectPending | (c.underWay ? 0 : Socket::kDetached);
    EXPECT_EQ(socket.GetPollState(), expected) << c.error;
  }
}

TEST(TcpSocket, ABindAddressWithOnlyAPortIsBoundWithTheReuseOptions) {
  const uint16_t listenPort = TcpTestFreePort();
  TcpSocket listener(SockAddr(0x7F000001u, listenPort));
  ASSERT_TRUE(listener.Listen(SockAddr(0x7F000001u, listenPort)));
  const uint16_t localPort = TcpTestFreePort();
  TcpSocket socket(kTcpSocketLoopback);
  // Host 0 with a port other than 0 still counts as a bind address: the source port is fixed while
  // the system picks the source host.
  ASSERT_TRUE(socket.Connect(SockAddr(0x7F000001u, listenPort), SockAddr(0u, localPort)));
  EXPECT_EQ(socket.GetLocalPort(), localPort);
  int reuse = 0;
  ASSERT_EQ(GetSocketCalls().GetIntOption(socket.GetDescriptor(), SOL_SOCKET, SO_REUSEADDR, &reuse),
            0);
  EXPECT_NE(reuse, 0);

  // The any-address with port 0 binds nothing: the system picks the port.
  TcpSocket unbound(kTcpSocketLoopback);
  ASSERT_TRUE(unbound.Connect(SockAddr(0x7F000001u, listenPort), SockAddr::Any(false)));
  ASSERT_EQ(
      GetSocketCalls().GetIntOption(unbound.GetDescriptor(), SOL_SOCKET, SO_REUSEADDR, &reuse), 0);
  // SO_REUSEADDR still being off is the sign that the bind step and its options were skipped.
  EXPECT_EQ(reuse, 0);
}

TEST(TcpSocket, ReceiveTellsTheClosedPeerFromNothingWaiting) {
  int ends[2];
  // The pair is non-blocking, so receiving with nothing waiting returns EAGAIN instead of hanging
  // the test.
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, ends), 0);
  TcpSocket socket(ends[0]);
  uint8_t buffer[16];
  EXPECT_EQ(socket.Recv(buffer, sizeof(buffer)), 0u);
  EXPECT_EQ(socket.GetLastError(), EAGAIN);
  EXPECT_EQ(write(ends[1], "abc", 3), 3);
  EXPECT_EQ(socket.Recv(buffer, sizeof(buffer)), 3u);
  EXPECT_EQ(socket.GetLastError(), 0);
  close(ends[1]);
  // Recv returns 0 here just as it did with nothing waiting. Only the last error tells them apart:
  // EAGAIN means try later, 0 means the peer has closed.
  EXPECT_EQ(socket.Recv(buffer, sizeof(buffer)), 0u);
  EXPECT_EQ(socket.GetLastError(), 0);
}

TEST(TcpSocket, AChunkedSendStopsAtTheFirstShortOrFailedSend) {
  const struct {
    std::vector<ssize_t> script;
    size_t sent;
    std::vector<size_t> sends;
    int error;
  } kCases[] = {
      {{}, 100, {40, 40, 20}, 0},
      {{40, 10}, 50, {40, 40}, 0},
      {{40, -EAGAIN}, 40, {40, 40}, EAGAIN},
      {{-ECONNRESET}, 0, {40}, ECONNRESET},
  };
  const std::vector<uint8_t> data(100, 7);
  // With 100 bytes in chunks of 40, the script {40, 10} takes the first chunk whole and 10 bytes
  // of the second. The total is 50 and the last 20-byte chunk is never offered, so sends holds two
  // entries.
  for (const auto& c : kCases) {
    TcpSocketFakeCalls calls;
    calls.script = c.script;
    TcpSocket socket(kTcpSocketLoopback);
    EXPECT_EQ(socket.SendChunked(data.data(), data.size(), 40), c.sent);
    EXPECT_EQ(calls.sends, c.sends);
    EXPECT_EQ(socket.GetLastError(), c.error);
    EXPECT_EQ(socket.SendChunked(data.data(), 0, 40), 0u);
  }
}

TEST(TcpSocket, HardErrorsAreTheOnesThatNeverClearUp) {
  // EAGAIN and ENOBUFS are not hard errors, although Connect returns false on both: the two
  // questions are answered separately.
  for (int error : {0, EINTR, EAGAIN, EINPROGRESS, ENOBUFS}) {
    EXPECT_FALSE(TcpSocket::IsHardError(error)) << error;
  }
  for (int error : {ECONNRESET, EPIPE, ECONNREFUSED, ETIMEDOUT}) {
    EXPECT_TRUE(TcpSocket::IsHardError(error)) << error;
  }
}

}  // namespace
