#include "net/UDPSocketManagerIO.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/UdpSocket.h"
#include "support/LogCapture.h"
#include "util/QuotaEntry.h"
#include "util/TimeBase.h"
#include "util/linux/SocketCalls.h"

namespace {

const SockAddr kUdpIoLoopback(0x7F000001u, 0);

// A bound loopback socket.
struct UdpIoBound {
  UdpIoBound() {
    EXPECT_TRUE(socket.Create(kUdpIoLoopback));
    EXPECT_EQ(socket.Bind(kUdpIoLoopback), 0);
  }
  UdpSocket socket;
};

// A batch as the socket-read threads lay it out: the source name area, the
// destination area after it, then the payload.
class UdpIoBatch {
 public:
  UdpIoBatch(size_t count, size_t payload)
      : buffers_(count, std::vector<uint8_t>(kUdpBatchDestinationOffset + 128 + payload)),
        vectors_(count),
        headers_(count) {
    for (size_t i = 0; i < count; ++i) {
      uint8_t* base = buffers_[i].data();
      vectors_[i] = iovec{base + 256, payload};
      headers_[i] = mmsghdr{};
      headers_[i].msg_hdr.msg_name = base;
      headers_[i].msg_hdr.msg_namelen = kUdpBatchNameSize;
      headers_[i].msg_hdr.msg_iov = &vectors_[i];
      headers_[i].msg_hdr.msg_iovlen = 1;
    }
  }
  mmsghdr* Headers() { return headers_.data(); }
  std::string Data(size_t i) const {
    return std::string(reinterpret_cast<const char*>(buffers_[i].data() + 256),
                       headers_[i].msg_len);
  }
  SockAddr Source(size_t i) const {
    return SockAddr::FromSockaddr(reinterpret_cast<const sockaddr*>(buffers_[i].data()));
  }
  SockAddr Destination(size_t i) const {
    return SockAddr::FromSockaddr(
        reinterpret_cast<const sockaddr*>(buffers_[i].data() + kUdpBatchDestinationOffset));
  }
  // Entry i carries text to destination.
  void SetOutgoing(size_t i, const std::string& text, const SockAddr& destination) {
    std::memcpy(buffers_[i].data() + 256, text.data(), text.size());
    vectors_[i].iov_len = text.size();
    sockaddr_storage system;
    headers_[i].msg_hdr.msg_namelen = destination.ToSockaddr(&system);
    std::memcpy(buffers_[i].data(), &system, headers_[i].msg_hdr.msg_namelen);
  }

 private:
  std::vector<std::vector<uint8_t>> buffers_;
  std::vector<iovec> vectors_;
  std::vector<mmsghdr> headers_;
};

bool UdpIoReadable(const UdpSocket& socket) {
  pollfd entry{socket.GetDescriptor(), POLLIN, 0};
  return poll(&entry, 1, 5000) == 1;
}

std::string UdpIoReceive(UdpSocket& socket) {
  char buffer[4096];
  if (!UdpIoReadable(socket)) return "(nothing)";
  SockAddr source;
  SockAddr destination;
  const ssize_t got = socket.RecvFromAddr(source, destination, buffer, sizeof(buffer));
  return got >= 0 ? std::string(buffer, static_cast<size_t>(got)) : "(error)";
}

// Turns the mmsg flag on for a scope.
class UdpIoMmsgScope {
 public:
  explicit UdpIoMmsgScope(bool on) { UdpSocketIo::SetMmsgEnabled(on); }
  ~UdpIoMmsgScope() { UdpSocketIo::SetMmsgEnabled(true); }
};

// Fails the sends to chosen destination ports and scripted receives and
// polls; records the option changes.
class UdpIoFaultyCalls final : public SocketCalls {
 public:
  UdpIoFaultyCalls() { SetSocketCallsForTesting(this); }
  ~UdpIoFaultyCalls() override { SetSocketCallsForTesting(nullptr); }

  ssize_t SendTo(int descriptor, const void* bytes, size_t length, int flags,
                 const sockaddr* address, socklen_t addressLength) override {
    const uint16_t port = SockAddr::FromSockaddr(address).GetPort();
    if (auto refused = sendErrors.find(port); refused != sendErrors.end()) {
      errno = refused->second;
      return -1;
    }
    return SocketCalls::SendTo(descriptor, bytes, length, flags, address, addressLength);
  }
  ssize_t SendMessage(int descriptor, const msghdr* message, int flags) override {
    const uint16_t port =
        SockAddr::FromSockaddr(static_cast<const sockaddr*>(message->msg_name)).GetPort();
    if (auto refused = sendErrors.find(port); refused != sendErrors.end()) {
      errno = refused->second;
      return -1;
    }
    return SocketCalls::SendMessage(descriptor, message, flags);
  }
  // The kernel's rule: what went before the failing entry, or -1 when the
  // first fails.
  int SendMessages(int descriptor, mmsghdr* messages, unsigned count, int) override {
    ++sendMessagesCalls;
    if (batchCallsMissing) {
      errno = ENOSYS;
      return -1;
    }
    if (sendLimit != 0) count = std::min(count, sendLimit);
    for (unsigned i = 0; i < count; ++i) {
      const bool segmented = messages[i].msg_hdr.msg_controllen != 0;
      if (segmented && segmentsRefusal != 0) {
        errno = segmentsRefusal;
        return i == 0 ? -1 : static_cast<int>(i);
      }
      if (SendMessage(descriptor, &messages[i].msg_hdr, 0) < 0) {
        return i == 0 ? -1 : static_cast<int>(i);
      }
      ++sentMessages;
      if (segmented) ++segmentedMessages;
    }
    return static_cast<int>(count);
  }
  int ReceiveMessages(int descriptor, mmsghdr* messages, unsigned count, int flags) override {
    ++receiveMessagesCalls;
    if (batchCallsMissing) {
      errno = ENOSYS;
      return -1;
    }
    const int got = SocketCalls::ReceiveMessages(descriptor, messages, count, flags);
    for (int i = 0; groSegment && i < got; ++i) {
      msghdr& header = messages[i].msg_hdr;
      for (cmsghdr* option = CMSG_FIRSTHDR(&header); option != nullptr;
           option = CMSG_NXTHDR(&header, option)) {
        if (option->cmsg_level == SOL_UDP && option->cmsg_type == UDP_GRO)
          std::memcpy(CMSG_DATA(option), &*groSegment, sizeof(int));
      }
    }
    return got;
  }
  ssize_t ReceiveMessage(int descriptor, msghdr* message, int flags) override {
    if (receiveScript.empty()) return SocketCalls::ReceiveMessage(descriptor, message, flags);
    const int error = receiveScript.front();
    receiveScript.erase(receiveScript.begin());
    if (error == 0) return SocketCalls::ReceiveMessage(descriptor, message, flags);
    errno = error;
    return -1;
  }
  int Poll(pollfd* entries, nfds_t count, int timeoutMs) override {
    if (pollScript.empty()) return SocketCalls::Poll(entries, count, timeoutMs);
    const int error = pollScript.front();
    pollScript.erase(pollScript.begin());
    if (error == 0) return SocketCalls::Poll(entries, count, timeoutMs);
    errno = error;
    return -1;
  }
  int GetIntOption(int descriptor, int level, int name, int* value) override {
    options.push_back("get " + std::to_string(level) + "/" + std::to_string(name));
    return SocketCalls::GetIntOption(descriptor, level, name, value);
  }
  int SetIntOption(int descriptor, int level, int name, int value) override {
    options.push_back("set " + std::to_string(level) + "/" + std::to_string(name) + "=" +
                      std::to_string(value));
    return SocketCalls::SetIntOption(descriptor, level, name, value);
  }

  std::map<uint16_t, int> sendErrors;
  std::vector<int> receiveScript;  // 0: the real call
  std::vector<int> pollScript;     // 0: the real call
  std::vector<std::string> options;
  int sendMessagesCalls = 0;
  int receiveMessagesCalls = 0;
  // The segment size every coalesced run read is said to have.
  std::optional<int> groSegment;
  // The kernel's answers: at most sendLimit messages a call (0: all), a
  // segmented message refused with segmentsRefusal (0: taken), or no batch
  // calls at all.
  unsigned sendLimit = 0;
  int segmentsRefusal = 0;
  bool batchCallsMissing = false;
  int sentMessages = 0;
  int segmentedMessages = 0;
};

// Waits for the next second of the monotonic clock, so that a line written
// at most once a second is due again.
void UdpIoFreshSecond() {
  const int64_t second = GetMonotonicSeconds();
  while (GetMonotonicSeconds() == second) poll(nullptr, 0, 10);
}

// The next line about cut datagrams counts those an earlier test cut after
// its last line (the count is the process's): one cut at a fresh second
// writes that line, so that the counts a test reads after it are its own.
void UdpIoReportEarlierCuts() {
  UdpIoBound bound;
  UdpIoBound sender;
  UdpIoFreshSecond();
  const std::string large(300, 'L');
  ASSERT_EQ(sender.socket.SendTo(bound.socket.LocalAddress(), large.data(), 300, 0), 300);
  ASSERT_TRUE(UdpIoReadable(bound.socket));
  UdpSocketIo io({&bound.socket});
  UdpIoBatch batch(1, 200);
  EXPECT_EQ(io.ReceiveBatch(0, batch.Headers(), 1), 0u);
}

constexpr const char* kUdpIoCutLine =
    "UDP: ATTN: lost packet larger than net.utp3.max_packet_size_with_headers, consider changing "
    "limit";

constexpr int kUdpIoOn = 1;

// An integer option of socket as the kernel holds it; -1 when refused.
int UdpIoIntOption(const UdpSocket& socket, int level, int name) {
  int value = 0;
  socklen_t size = sizeof(value);
  return getsockopt(socket.GetDescriptor(), level, name, &value, &size) == 0 ? value : -1;
}

std::vector<int64_t> gUdpIoSleeps;

void UdpIoRecordSleep(int64_t microseconds) {
  gUdpIoSleeps.push_back(microseconds);
}

TEST(UdpSocketIoTest, PollBackoffFollowsTheLogisticTable) {
  const uint32_t first[] = {133, 147, 163, 180, 199, 219, 242, 267};
  for (size_t j = 0; j < 8; ++j) EXPECT_EQ(UdpPollBackoffStep(j), first[j]) << j;
  EXPECT_EQ(UdpPollBackoffStep(50), 10000u);
  EXPECT_EQ(UdpPollBackoffStep(99), 19852u);
  struct Case {
    uint32_t failures;
    int64_t sleep;
  };
  const Case cases[] = {
      {0, 1791350}, {1, 1000000 + 180 * 5950}, {30, 119119400}, {31, 119119400}, {1000, 119119400}};
  for (const Case& c : cases) EXPECT_EQ(UdpPollBackoffMicroseconds(c.failures), c.sleep);
}

// The wait ends for data and for a wake; an interrupted poll is retried at
// once without a sleep; a failure sleeps per the back-off, which a good wait
// resets.
TEST(UdpSocketIoTest, WaitReadableRetriesSignalsAndBacksOffFromFailures) {
  LogCapture capture;
  UdpIoBound bound;
  UdpIoBound sender;
  UdpSocketIo io({&bound.socket});
  io.WakeReaders();
  EXPECT_TRUE(io.WaitReadable(0));
  ASSERT_GT(sender.socket.SendTo(bound.socket.LocalAddress(), "x", 1, 0), 0);
  EXPECT_TRUE(io.WaitReadable(0));

  gUdpIoSleeps.clear();
  UdpSocketIo::SetSleeperForTesting(&UdpIoRecordSleep);
  UdpIoFaultyCalls calls;
  calls.pollScript = {EINTR, EINTR, 0};
  EXPECT_TRUE(io.WaitReadable(0));
  EXPECT_TRUE(gUdpIoSleeps.empty());
  EXPECT_EQ(capture.CountContaining("UDP: poll() failed"), 0u);

  calls.pollScript = {EBADF, ENOMEM, 0, EBADF};
  EXPECT_FALSE(io.WaitReadable(0));
  EXPECT_FALSE(io.WaitReadable(0));
  EXPECT_EQ(UdpSocketIo::PollFailures(), 2u);
  EXPECT_TRUE(io.WaitReadable(0));
  EXPECT_EQ(UdpSocketIo::PollFailures(), 0u);
  EXPECT_FALSE(io.WaitReadable(0));
  UdpSocketIo::SetSleeperForTesting(nullptr);
  EXPECT_EQ(gUdpIoSleeps, (std::vector<int64_t>{1791350, 2071000, 1791350}));
  EXPECT_TRUE(capture.Contains("UDP: poll() failed " + std::to_string(EBADF)));
  EXPECT_TRUE(capture.Contains("UDP: poll() failed " + std::to_string(ENOMEM)));
}

// Datagrams arrive with their source and destination in each entry; an empty
// one counts with length 0; one longer than the buffer comes cut, is dropped
// with the ATTN line and its entry reused. The same with recvmmsg.
// With recvmsg, recvmmsg, and a kernel without recvmmsg (read one by one).
TEST(UdpSocketIoTest, ReceiveBatchFillsEntriesAndDropsCutDatagrams) {
  UdpIoReportEarlierCuts();
  for (const char* mode : {"recvmsg", "recvmmsg", "no recvmmsg"}) {
    SCOPED_TRACE(mode);
    UdpIoMmsgScope scope(std::strcmp(mode, "recvmsg") != 0);
    const bool missing = std::strcmp(mode, "no recvmmsg") == 0;
    LogCapture capture;
    UdpIoBound bound;
    UdpIoBound sender;
    const SockAddr target = bound.socket.LocalAddress();
    UdpIoFreshSecond();
    ASSERT_EQ(sender.socket.SendTo(target, "first", 5, 0), 5);
    ASSERT_EQ(sender.socket.SendTo(target, "", 0, 0), 0);
    const std::string large(300, 'L');
    ASSERT_EQ(sender.socket.SendTo(target, large.data(), 300, 0), 300);
    ASSERT_EQ(sender.socket.SendTo(target, "last", 4, 0), 4);
    ASSERT_TRUE(UdpIoReadable(bound.socket));

    UdpSocketIo io({&bound.socket});
    std::optional<UdpIoFaultyCalls> calls;
    if (missing) calls.emplace().batchCallsMissing = true;
    UdpIoBatch batch(5, 200);
    size_t filled = 0;
    for (int round = 0; round < 50 && filled < 3; ++round) {
      filled += io.ReceiveBatch(0, batch.Headers() + filled, 5 - filled);
      if (filled < 3) UdpIoReadable(bound.socket);
    }
    ASSERT_EQ(filled, 3u);
    EXPECT_EQ(batch.Data(0), "first");
    EXPECT_EQ(batch.Data(1), "");
    EXPECT_EQ(batch.Data(2), "last");
    EXPECT_EQ(batch.Source(0), sender.socket.LocalAddress());
    EXPECT_EQ(batch.Destination(2), target);
    EXPECT_EQ(capture.CountContaining(std::string(kUdpIoCutLine) + " (1 lost since the last"), 1u);
    EXPECT_EQ(io.ReceiveBatch(0, batch.Headers(), 5), 0u) << "nothing left: EAGAIN";
    if (missing) {
      EXPECT_EQ(calls->receiveMessagesCalls, 1) << "asked once, then one by one";
    }
  }
}

// A sender of ours floods a socket with datagrams longer than the batch's
// buffers, read as they come (a round of them, then a small one that marks
// the round's end, so that the socket's buffer never overflows): at most one
// line a second is written, and the counts the lines carry add up to every
// datagram lost once one more comes a second later. Both with recvmsg and
// with recvmmsg.
TEST(UdpSocketIoTest, CutDatagramsWriteALineASecondWithTheCountLostSinceTheLast) {
  constexpr size_t kRounds = 750;
  constexpr size_t kPerRound = 20;
  UdpIoReportEarlierCuts();
  for (const bool mmsg : {false, true}) {
    SCOPED_TRACE(mmsg ? "recvmmsg" : "recvmsg");
    UdpIoMmsgScope scope(mmsg);
    LogCapture capture;
    UdpIoBound bound;
    UdpIoBound sender;
    const SockAddr target = bound.socket.LocalAddress();
    UdpSocketIo io({&bound.socket});
    UdpIoBatch batch(32, 1500);
    const std::string large(3000, 'L');
    // Sends count long datagrams and the marker; true once the marker came.
    auto round = [&](size_t count) {
      for (size_t i = 0; i < count; ++i) {
        if (sender.socket.SendTo(target, large.data(), large.size(), 0) != 3000) return false;
      }
      if (sender.socket.SendTo(target, "end", 3, 0) != 3) return false;
      for (int wait = 0; wait < 100; ++wait) {
        const size_t filled = io.ReceiveBatch(0, batch.Headers(), 32);
        for (size_t i = 0; i < filled; ++i) {
          if (batch.Data(i) == "end") return true;
        }
        if (filled == 0 && !UdpIoReadable(bound.socket)) return false;
      }
      return false;
    };
    UdpIoFreshSecond();
    const int64_t start = GetMonotonicSeconds();
    for (size_t i = 0; i < kRounds; ++i) ASSERT_TRUE(round(kPerRound)) << "round " << i;
    const int64_t seconds = GetMonotonicSeconds() - start;
    const size_t lines = capture.CountContaining(kUdpIoCutLine);
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, static_cast<size_t>(seconds) + 1) << "in " << seconds << " s";
    // The next one a second later carries what went unreported.
    UdpIoFreshSecond();
    ASSERT_TRUE(round(1));
    uint64_t lost = 0;
    for (const std::string& line : capture.Lines()) {
      const size_t at = line.find(std::string(kUdpIoCutLine) + " (");
      if (at == std::string::npos) continue;
      lost += strtoull(line.c_str() + at + strlen(kUdpIoCutLine) + 2, nullptr, 10);
    }
    EXPECT_EQ(capture.CountContaining(kUdpIoCutLine), lines + 1);
    EXPECT_EQ(lost, kRounds * kPerRound + 1);
  }
}

TEST(UdpSocketIoTest, ReceiveErrorsRetryOrEndTheBatch) {
  struct Case {
    int error;
    size_t filled;
    std::string line;
  };
  const Case cases[] = {
      {EAGAIN, 2, ""},
      {EBADF, 2, "UDP: recv failed " + std::to_string(EBADF)},
      {ENOTSOCK, 2, "UDP: recv failed " + std::to_string(ENOTSOCK)},
      // Not in the tables: the batch ends, the program goes on.
      {ENOMEM, 2, "UDP: recvmsg unexpected error " + std::to_string(ENOMEM)},
  };
  // The reads one by one, as without batch calls.
  UdpIoMmsgScope scope(false);
  // The unexpected error's line is written once a second: one an earlier
  // test wrote this second would hold it back.
  UdpIoFreshSecond();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    LogCapture capture;
    UdpIoBound bound;
    UdpIoBound sender;
    for (const char* text : {"one", "two", "three"}) {
      ASSERT_GT(sender.socket.SendTo(bound.socket.LocalAddress(), text, 3, 0), 0);
    }
    ASSERT_TRUE(UdpIoReadable(bound.socket));
    UdpSocketIo io({&bound.socket});
    UdpIoBatch batch(4, 64);
    UdpIoFaultyCalls calls;
    calls.receiveScript = {0, EINTR, ECONNREFUSED, 0, c.error};
    EXPECT_EQ(io.ReceiveBatch(0, batch.Headers(), 4), c.filled);
    EXPECT_EQ(batch.Data(0), "one");
    EXPECT_EQ(batch.Data(1), "two");
    if (c.line.empty()) {
      EXPECT_EQ(capture.CountContaining("UDP: rec"), 0u);
    } else {
      EXPECT_TRUE(capture.Contains(c.line));
    }
  }
}

// Each failing entry is dropped and the batch goes on, or the batch stops
// there and reports what went before; both with sendto and sendmmsg.
TEST(UdpSocketIoTest, SendBatchDropsOrStopsByErrorNumber) {
  struct Case {
    int error;
    size_t handled;
    const char* line;
  };
  const Case cases[] = {
      {ENETUNREACH, 3, nullptr},
      {EPERM, 3, nullptr},
      {EHOSTUNREACH, 3, nullptr},
      {ENOBUFS, 1, nullptr},
      {EAGAIN, 1, nullptr},
      {EBADF, 1, "UDP: sendmsg failed"},
      {EMSGSIZE, 3, "UDP: ATTN: lost packet larger than"},
      // Outside the tables (a broadcast address without SO_BROADCAST): that
      // datagram alone is lost.
      {EACCES, 3, "UDP: sendmsg unexpected error"},
      // A destination the kernel refuses (port 0): that datagram alone.
      {EINVAL, 3, "UDP: sendmsg failed"},
  };
  for (const bool mmsg : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(mmsg ? "sendmmsg " : "sendto ") + std::to_string(c.error));
      UdpIoMmsgScope scope(mmsg);
      UdpIoBound sender;
      UdpIoBound first;
      UdpIoBound refused;
      UdpIoBound last;
      LogCapture capture;
      UdpSocketIo io({&sender.socket});
      UdpIoBatch batch(3, 64);
      batch.SetOutgoing(0, "zero", first.socket.LocalAddress());
      batch.SetOutgoing(1, "one", refused.socket.LocalAddress());
      batch.SetOutgoing(2, "two", last.socket.LocalAddress());
      UdpIoFaultyCalls calls;
      calls.sendErrors[refused.socket.LocalAddress().GetPort()] = c.error;
      EXPECT_EQ(io.SendBatch(0, batch.Headers(), 3), c.handled);
      EXPECT_EQ(UdpIoReceive(first.socket), "zero");
      if (c.handled == 3) {
        EXPECT_EQ(UdpIoReceive(last.socket), "two");
      }
      if (c.error == EACCES || c.error == EINVAL) {
        // Shared with the other pass within the same second.
        EXPECT_LE(capture.CountContaining(c.line), 1u);
      } else if (c.line != nullptr) {
        EXPECT_EQ(capture.CountContaining(c.line), 1u);
      } else {
        EXPECT_EQ(capture.CountContaining("UDP: "), 0u);
      }
      if (mmsg) {
        EXPECT_GT(calls.sendMessagesCalls, 0);
      }
    }
  }
}

// A peer's source port 0 arrives from a forged datagram; the kernel refuses
// every send to it. The refused datagrams, alone and as a run the socket
// would segment, are dropped and those to the real peer around them go,
// however the batch is sent.
TEST(UdpSocketIoTest, SendBatchDropsWhatTheKernelRefusesForItsDestination) {
  for (const bool mmsg : {false, true}) {
    SCOPED_TRACE(mmsg ? "sendmmsg" : "sendto");
    UdpIoMmsgScope scope(mmsg);
    UdpIoBound sender;
    UdpIoBound peer;
    SockAddr portZero = peer.socket.LocalAddress();
    portZero.SetPort(0);
    UdpSocketIo io({&sender.socket});
    const struct {
      const char* text;
      bool real;
    } entries[] = {{"first", true},  {"zero1", false}, {"again", true}, {"zero2", false},
                   {"zero3", false}, {"zero4", false}, {"last1", true}, {"last2", true}};
    const size_t count = sizeof(entries) / sizeof(entries[0]);
    UdpIoBatch batch(count, 16);
    for (size_t i = 0; i < count; ++i)
      batch.SetOutgoing(i, entries[i].text,
                        entries[i].real ? peer.socket.LocalAddress() : portZero);
    EXPECT_EQ(io.SendBatch(0, batch.Headers(), count), count);
    for (const auto& entry : entries) {
      if (entry.real) {
        EXPECT_EQ(UdpIoReceive(peer.socket), entry.text);
      }
    }
  }
}

// The engine's batches send header and payload from two places: the
// datagram is both, in order.
TEST(UdpSocketIoTest, SendBatchSendsEveryIoVectorOfAnEntry) {
  for (const bool mmsg : {false, true}) {
    SCOPED_TRACE(mmsg ? "sendmmsg" : "sendto");
    UdpIoMmsgScope scope(mmsg);
    UdpIoBound sender;
    UdpIoBound receiver;
    UdpSocketIo io({&sender.socket});
    UdpIoBatch batch(1, 16);
    batch.SetOutgoing(0, "head", receiver.socket.LocalAddress());
    char tail[] = "tail";
    iovec vectors[2] = {batch.Headers()[0].msg_hdr.msg_iov[0], iovec{tail, 4}};
    batch.Headers()[0].msg_hdr.msg_iov = vectors;
    batch.Headers()[0].msg_hdr.msg_iovlen = 2;
    EXPECT_EQ(io.SendBatch(0, batch.Headers(), 1), 1u);
    EXPECT_EQ(UdpIoReceive(receiver.socket), "headtail");
  }
}

// A batch as the engine fills it: runs of equal datagrams to one peer, each
// run's last shorter, a run to another peer between them. Whatever the kernel
// answers (every message at once, a few a call, segmented messages refused,
// no batch calls), every datagram arrives whole and in order at its peer,
// and a refusal of segments leaves the socket sending without them.
TEST(UdpSocketIoTest, SendBatchDeliversRunsWholeAndInOrderWhateverTheKernelTakes) {
  struct Case {
    const char* name;
    unsigned sendLimit;
    int segmentsRefusal;
    bool batchCallsMissing;
  };
  const Case cases[] = {
      {"all at once", 0, 0, false},
      {"two messages a call", 2, 0, false},
      {"one message a call", 1, 0, false},
      {"segments refused EIO", 0, EIO, false},
      {"segments refused EINVAL, one a call", 1, EINVAL, false},
      {"no batch calls", 0, 0, true},
  };
  UdpIoMmsgScope scope(true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UdpIoBound sender;
    UdpIoBound near;
    UdpIoBound far;
    const int room = 4 << 20;
    setsockopt(near.socket.GetDescriptor(), SOL_SOCKET, SO_RCVBUF, &room, sizeof(room));
    int segmentSize = 0;
    socklen_t size = sizeof(segmentSize);
    const bool segments =
        getsockopt(sender.socket.GetDescriptor(), SOL_UDP, UDP_SEGMENT, &segmentSize, &size) == 0;
    UdpSocketIo io({&sender.socket});
    // 70 to near (more than one segmented message holds), 3 to far, 5 to
    // near again; the runs' last datagrams are shorter.
    std::vector<std::pair<std::string, bool>> sent;
    for (int i = 0; i < 70; ++i)
      sent.emplace_back(std::string(i == 69 ? 300 : 900, 'a' + i % 26), true);
    for (int i = 0; i < 3; ++i) sent.emplace_back(std::string(500, 'F' + i), false);
    for (int i = 0; i < 5; ++i) sent.emplace_back(std::string(i == 4 ? 10 : 700, 'k' + i), true);
    UdpIoBatch batch(sent.size(), 1000);
    for (size_t i = 0; i < sent.size(); ++i) {
      std::string text = sent[i].first;
      // Each datagram names its place, so that order is what is checked.
      std::snprintf(text.data(), text.size(), "%03zu", i);
      sent[i].first = text;
      batch.SetOutgoing(i, text, (sent[i].second ? near : far).socket.LocalAddress());
    }
    UdpIoFaultyCalls calls;
    calls.sendLimit = c.sendLimit;
    calls.segmentsRefusal = c.segmentsRefusal;
    calls.batchCallsMissing = c.batchCallsMissing;
    LogCapture capture;
    size_t handled = 0;
    for (int round = 0; round < 200 && handled < sent.size(); ++round)
      handled += io.SendBatch(0, batch.Headers() + handled, sent.size() - handled);
    ASSERT_EQ(handled, sent.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      ASSERT_EQ(UdpIoReceive((sent[i].second ? near : far).socket), sent[i].first) << i;
    }
    for (const UdpIoBound* bound : {&near, &far}) {
      pollfd entry{bound->socket.GetDescriptor(), POLLIN, 0};
      EXPECT_EQ(poll(&entry, 1, 0), 0) << "no datagram twice";
    }
    if (c.batchCallsMissing) {
      EXPECT_EQ(calls.sendMessagesCalls, 1) << "asked once, then one by one";
    } else if (c.segmentsRefusal != 0) {
      EXPECT_EQ(calls.segmentedMessages, 0);
      EXPECT_EQ(capture.CountContaining("UDP: segmented send refused"), 1u);
    } else if (segments) {
      // 64 and 6 to near, the 3 to far, the last 5 to near.
      EXPECT_EQ(calls.segmentedMessages, 4);
      EXPECT_EQ(calls.sentMessages, 4);
    } else {
      EXPECT_EQ(calls.sentMessages, static_cast<int>(sent.size()));
    }
  }
}

// A peer's segmented sends reach a socket the kernel coalesces for as runs
// of up to 64 datagrams in one message: the reader hands them out one an
// entry, in order and with their addresses, however few entries a batch has,
// says the socket is readable while a run is only partly handed out, drops a
// datagram longer than its entry, and leaves the socket as it found it.
TEST(UdpSocketIoTest, CoalescedRunsAreHandedOutAsTheirDatagramsWhateverTheBatchRoom) {
  UdpIoMmsgScope scope(true);
  {
    UdpIoBound probe;
    if (setsockopt(probe.socket.GetDescriptor(), SOL_UDP, UDP_GRO, &kUdpIoOn, sizeof(int)) != 0)
      GTEST_SKIP() << "the kernel does not coalesce";
  }
  for (const size_t room : {size_t{1}, size_t{4}, size_t{100}}) {
    SCOPED_TRACE(room);
    UdpIoBound sender;
    UdpIoBound bound;
    const int buffer = 4 << 20;
    setsockopt(bound.socket.GetDescriptor(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    const SockAddr target = bound.socket.LocalAddress();
    std::optional<UdpSocketIo> reader(std::in_place, std::vector<UdpSocket*>{&bound.socket});
    EXPECT_EQ(UdpIoIntOption(bound.socket, SOL_UDP, UDP_GRO), 1) << "asked of the kernel";
    // 70 of 900 (the last 300), one longer than the reader's entries, then
    // 5 of 700 (the last 10); each names its place.
    std::vector<std::string> sent;
    for (int i = 0; i < 70; ++i) sent.emplace_back(i == 69 ? 300 : 900, 'a' + i % 26);
    sent.emplace_back(1300, 'L');
    for (int i = 0; i < 5; ++i) sent.emplace_back(i == 4 ? 10 : 700, 'k' + i);
    UdpIoBatch out(sent.size(), 1400);
    for (size_t i = 0; i < sent.size(); ++i) {
      std::snprintf(sent[i].data(), sent[i].size(), "%03zu", i);
      out.SetOutgoing(i, sent[i], target);
    }
    UdpSocketIo writer({&sender.socket});
    size_t handled = 0;
    for (int round = 0; round < 200 && handled < sent.size(); ++round)
      handled += writer.SendBatch(0, out.Headers() + handled, sent.size() - handled);
    ASSERT_EQ(handled, sent.size());
    ASSERT_TRUE(UdpIoReadable(bound.socket));

    std::vector<std::string> expected = sent;
    expected.erase(expected.begin() + 70);
    std::vector<std::string> received;
    UdpIoBatch in(room, 1000);
    size_t partlyHandedOut = 0;
    for (int round = 0; round < 1000 && received.size() < expected.size(); ++round) {
      pollfd entry{bound.socket.GetDescriptor(), POLLIN, 0};
      if (!received.empty() && poll(&entry, 1, 0) == 0) {
        // The kernel holds nothing more: only a run's rest can be left.
        ++partlyHandedOut;
        std::atomic<bool> returned{false};
        std::atomic<bool> woken{false};
        std::thread guard([&] {
          for (int i = 0; i < 500 && !returned.load(); ++i) poll(nullptr, 0, 10);
          if (!returned.load()) {
            woken = true;
            reader->WakeReaders();
          }
        });
        EXPECT_TRUE(reader->WaitReadable(0));
        returned = true;
        guard.join();
        ASSERT_FALSE(woken.load()) << "the run's rest was not taken for something to read";
      }
      const size_t filled = reader->ReceiveBatch(0, in.Headers(), room);
      for (size_t i = 0; i < filled; ++i) {
        received.push_back(in.Data(i));
        EXPECT_EQ(in.Source(i), sender.socket.LocalAddress());
        EXPECT_EQ(in.Destination(i), target);
      }
      if (filled == 0) UdpIoReadable(bound.socket);
    }
    EXPECT_EQ(received, expected);
    EXPECT_EQ(reader->ReceiveBatch(0, in.Headers(), room), 0u) << "nothing twice";
    // With one entry a batch the last run's rest waits after the kernel's
    // queue is empty.
    if (room == 1) {
      EXPECT_GT(partlyHandedOut, 0u);
    }
    reader.reset();
    EXPECT_EQ(UdpIoIntOption(bound.socket, SOL_UDP, UDP_GRO), 0) << "given back";
  }
}

// Single datagrams from several sources mixed with a peer's runs reach a
// socket the kernel coalesces for: one read takes several messages, and the
// reader hands them out in the order they came, each with its source, what a
// batch has no room for at the next call, dropping what is longer than its
// entry. A run's segment size the reader cannot cut it by (none, or past its
// length) hands the run out as one datagram.
TEST(UdpSocketIoTest, CoalescingReadsTakeSeveralMessagesACallAndKeepTheirOrder) {
  UdpIoMmsgScope scope(true);
  {
    UdpIoBound probe;
    if (setsockopt(probe.socket.GetDescriptor(), SOL_UDP, UDP_GRO, &kUdpIoOn, sizeof(int)) != 0)
      GTEST_SKIP() << "the kernel does not coalesce";
  }
  // count datagrams of size from source: one segmented send, or each alone.
  struct Send {
    size_t source;
    size_t count;
    size_t size;
    bool run;
  };
  const std::vector<Send> mixed = {{0, 5, 100, false}, {2, 20, 900, true}, {1, 3, 40, false},
                                   {0, 1, 0, false},   {2, 10, 900, true}, {1, 7, 30, false},
                                   {2, 4, 500, true}};
  struct Case {
    const char* name;
    std::vector<Send> sends;
    size_t room;
    std::optional<int> segment;  // as the reads are told
    // At most this many reads for it all (0: not judged).
    int reads;
  };
  const Case cases[] = {
      {"singles from three sources",
       {{0, 6, 100, false}, {1, 6, 200, false}, {2, 6, 50, false}},
       100,
       std::nullopt,
       9},
      {"singles and runs, batches of 3", mixed, 3, std::nullopt, 0},
      {"singles and runs, batches of 1", mixed, 1, std::nullopt, 0},
      {"singles and runs, batches of 64", mixed, 64, std::nullopt, 0},
      {"a cut single, a run longer than its entries",
       {{0, 4, 100, false}, {1, 1, 1300, false}, {2, 6, 1200, true}, {0, 9, 80, false}},
       5,
       std::nullopt,
       0},
      {"runs said to have no segment size",
       {{0, 2, 10, false}, {2, 5, 150, true}, {1, 2, 20, false}},
       4,
       0,
       0},
      {"runs said to have a segment past their length",
       {{0, 2, 10, false}, {2, 5, 150, true}, {1, 2, 20, false}},
       4,
       70000,
       0},
  };
  constexpr size_t kEntryBytes = 1000;
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    UdpIoBound senders[3];
    UdpIoBound bound;
    const int buffer = 4 << 20;
    setsockopt(bound.socket.GetDescriptor(), SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
    const SockAddr target = bound.socket.LocalAddress();
    std::optional<UdpSocketIo> reader(std::in_place, std::vector<UdpSocket*>{&bound.socket});
    // Each datagram names its place; what the reader must hand out.
    std::vector<std::pair<SockAddr, std::string>> expected;
    size_t place = 0;
    for (const Send& send : test.sends) {
      std::vector<std::string> datagrams;
      for (size_t i = 0; i < send.count; ++i) {
        datagrams.emplace_back(send.size, static_cast<char>('a' + place % 26));
        if (send.size >= 4) std::snprintf(datagrams.back().data(), 4, "%03zu", place % 1000);
        ++place;
      }
      const SockAddr source = senders[send.source].socket.LocalAddress();
      if (send.run && test.segment) {
        std::string whole;
        for (const std::string& datagram : datagrams) whole += datagram;
        if (whole.size() <= kEntryBytes) expected.emplace_back(source, whole);
      } else {
        for (const std::string& datagram : datagrams) {
          if (datagram.size() <= kEntryBytes) expected.emplace_back(source, datagram);
        }
      }
      if (!send.run) {
        for (const std::string& datagram : datagrams) {
          ASSERT_EQ(senders[send.source].socket.SendTo(target, datagram.data(), datagram.size(), 0),
                    static_cast<ssize_t>(datagram.size()));
        }
        continue;
      }
      UdpIoBatch out(send.count, 1400);
      for (size_t i = 0; i < send.count; ++i) out.SetOutgoing(i, datagrams[i], target);
      UdpSocketIo writer({&senders[send.source].socket});
      size_t handled = 0;
      for (int round = 0; round < 200 && handled < send.count; ++round)
        handled += writer.SendBatch(0, out.Headers() + handled, send.count - handled);
      ASSERT_EQ(handled, send.count);
    }
    ASSERT_TRUE(UdpIoReadable(bound.socket));

    UdpIoFaultyCalls calls;
    calls.groSegment = test.segment;
    std::vector<std::pair<SockAddr, std::string>> received;
    UdpIoBatch in(test.room, kEntryBytes);
    for (int round = 0; round < 2000 && received.size() < expected.size(); ++round) {
      const size_t filled = reader->ReceiveBatch(0, in.Headers(), test.room);
      ASSERT_LE(filled, test.room);
      for (size_t i = 0; i < filled; ++i) {
        received.emplace_back(in.Source(i), in.Data(i));
        EXPECT_EQ(in.Destination(i), target);
      }
      if (filled == 0) UdpIoReadable(bound.socket);
    }
    EXPECT_EQ(received, expected);
    EXPECT_EQ(reader->ReceiveBatch(0, in.Headers(), test.room), 0u) << "nothing twice";
    if (test.reads > 0) {
      EXPECT_LE(calls.receiveMessagesCalls, test.reads);
    }
    reader.reset();
  }
}

TEST(UdpSocketIoTest, UnexpectedSendErrorsAreLoggedAtMostOnceASecond) {
  UdpIoBound sender;
  UdpIoBound refused;
  UdpSocketIo io({&sender.socket});
  UdpIoBatch batch(20, 16);
  for (size_t i = 0; i < 20; ++i) batch.SetOutgoing(i, "x", refused.socket.LocalAddress());
  UdpIoFaultyCalls calls;
  calls.sendErrors[refused.socket.LocalAddress().GetPort()] = EAFNOSUPPORT;
  LogCapture capture;
  const std::string line = "UDP: sendmsg unexpected error " + std::to_string(EAFNOSUPPORT);
  // The first line comes once the second of an earlier test's line is over.
  const int64_t deadline = GetMonotonicSeconds() + 3;
  while (!capture.Contains(line) && GetMonotonicSeconds() <= deadline) {
    EXPECT_EQ(io.SendBatch(0, batch.Headers(), 20), 20u) << "every failure dropped, none stops";
  }
  ASSERT_EQ(capture.CountContaining(line), 1u);
  const int64_t second = GetMonotonicSeconds();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(io.SendBatch(0, batch.Headers(), 20), 20u);
  if (GetMonotonicSeconds() == second) {
    EXPECT_EQ(capture.CountContaining(line), 1u);
  }
}

// Allowances 500 (first) and 300 (second): 700 bytes take the second whole
// and 400 of the first; 801 bytes are refused with EAGAIN and change nothing.
TEST(UdpSendWithAllowanceTest, AllowancesCoverTheDatagramOrRefuseIt) {
  UdpIoBound sender;
  UdpIoBound receiver;
  const std::string datagram(801, 'd');
  Quota::Entry upload(Quota::ConnectionClass::kRemote);
  upload.SetGrantsForTesting(500, 300);
  EXPECT_EQ(UdpSendWithAllowance(&sender.socket, receiver.socket.LocalAddress(), datagram.data(),
                                 700, 0, &upload),
            700);
  EXPECT_EQ(upload.Guaranteed(), 100u);
  EXPECT_EQ(upload.Extra(), 0u);
  EXPECT_EQ(upload.Total(), 700u);
  EXPECT_EQ(UdpIoReceive(receiver.socket).size(), 700u);

  upload.SetGrantsForTesting(500, 300);
  errno = 0;
  EXPECT_EQ(UdpSendWithAllowance(&sender.socket, receiver.socket.LocalAddress(), datagram.data(),
                                 801, 0, &upload),
            -1);
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(upload.Guaranteed(), 500u);
  EXPECT_EQ(upload.Extra(), 300u);
  EXPECT_EQ(upload.Total(), 700u);

  EXPECT_EQ(UdpSendWithAllowance(nullptr, receiver.socket.LocalAddress(), "x", 1, 0, nullptr), 0);
  EXPECT_EQ(
      UdpSendWithAllowance(&sender.socket, receiver.socket.LocalAddress(), "x", 1, 0, nullptr), 1);
}

// Bit 2 turns "don't fragment" on for the send and back to the value read
// before it (IPv4's default "want"), also when the send fails; bit 1 alone
// touches no option.
TEST(UdpSendWithAllowanceTest, NoFragmentIsRestoredAfterTheSend) {
  UdpIoBound sender;
  UdpIoBound receiver;
  UdpIoFaultyCalls calls;
  const std::string level = std::to_string(IPPROTO_IP) + "/" + std::to_string(IP_MTU_DISCOVER);
  const std::vector<std::string> around = {"get " + level,
                                           "set " + level + "=" + std::to_string(IP_PMTUDISC_DO),
                                           "set " + level + "=" + std::to_string(IP_PMTUDISC_WANT)};
  EXPECT_EQ(
      UdpSendWithAllowance(&sender.socket, receiver.socket.LocalAddress(), "abc", 3, 2, nullptr),
      3);
  EXPECT_EQ(calls.options, around);

  calls.options.clear();
  calls.sendErrors[receiver.socket.LocalAddress().GetPort()] = EHOSTUNREACH;
  errno = 0;
  EXPECT_EQ(
      UdpSendWithAllowance(&sender.socket, receiver.socket.LocalAddress(), "abc", 3, 3, nullptr),
      -1);
  EXPECT_EQ(errno, EHOSTUNREACH) << "the restore keeps the send's error";
  EXPECT_EQ(calls.options, around);
  int value = -1;
  ASSERT_EQ(calls.SocketCalls::GetIntOption(sender.socket.GetDescriptor(), IPPROTO_IP,
                                            IP_MTU_DISCOVER, &value),
            0);
  EXPECT_EQ(value, IP_PMTUDISC_WANT);

  calls.options.clear();
  calls.sendErrors.clear();
  EXPECT_EQ(
      UdpSendWithAllowance(&sender.socket, receiver.socket.LocalAddress(), "abc", 3, 1, nullptr),
      3);
  EXPECT_TRUE(calls.options.empty());
}

}  // namespace
