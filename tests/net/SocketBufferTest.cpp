// Socket buffer sizing over a fake kernel: the growth loop's attempts, the
// proportional split, the process-wide shortfall records with their
// warnings, and the console's report of them.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "api/ListenerList.h"
#include "core/CoreLock.h"
#include "core/SyncMessageThread.h"
#include "net/Socket.h"
#include "net/SocketBufferStatus.h"
#include "support/LogCapture.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "util/BencEntity.h"
#include "util/linux/SocketCalls.h"

namespace {

constexpr int kFakeDescriptor = 1000;

// Grants each buffer up to its limit; records every size asked for.
class FakeBuffers final : public SocketCalls {
 public:
  struct Buffer {
    int current = 0;
    int limit = 0;
    std::vector<int> asked;
  };

  int Close(int) override { return 0; }
  int SetBufferSize(int, SocketBuffer buffer, int size) override {
    Buffer& which = Of(buffer);
    which.asked.push_back(size);
    which.current = std::min(size, which.limit);
    return 0;
  }
  int GetBufferSize(int, SocketBuffer buffer, int* size) override {
    *size = Of(buffer).current;
    return 0;
  }
  Buffer& Of(SocketBuffer buffer) { return buffer == SocketBuffer::kSend ? send : receive; }

  Buffer send;
  Buffer receive;
};

class FakeSocket final : public Socket {
 public:
  explicit FakeSocket(int descriptor = kFakeDescriptor) : Socket(descriptor) {}
  const char* TypeName() const override { return "fake"; }
};

class BufferWarnings final : public SyncCoreListener {
 public:
  BufferWarnings() { ListenerList<SyncCoreListener*>::Entry(this, "BufferWarnings").Register(); }
  ~BufferWarnings() { ListenerList<SyncCoreListener*>::Entry::Unregister(this); }
  void OnSocketBufferTooSmall(const std::string& kind, const std::string&) override {
    kinds.push_back(kind);
  }
  std::vector<std::string> kinds;
};

class SocketBufferTest : public testing::Test {
 protected:
  SocketBufferTest() : log_(0xFFFFFFFFu) {
    SocketBufferStatus::ResetForTesting();
    SetSocketCallsForTesting(&calls_);
    SyncMessageThread::Instance().SetStopFlag(false);
    SyncMessageThread::Instance().ClearMessageQueue();
  }
  ~SocketBufferTest() override {
    SetSocketCallsForTesting(nullptr);
    SyncMessageThread::Instance().ClearMessageQueue();
    SocketBufferStatus::ResetForTesting();
  }

  // The warnings travel to the core thread; one pass of it.
  std::vector<std::string> Warnings() {
    ScopedCoreLock lock;
    SyncMessageThread::Instance().PumpMessages();
    return warnings_.kinds;
  }
  size_t CountLines(const std::string& text) const {
    size_t count = 0;
    for (const std::string& line : log_.Lines()) count += line.find(text) != std::string::npos;
    return count;
  }
  void Limit(SocketBuffer buffer, int current, int limit) {
    calls_.Of(buffer).current = current;
    calls_.Of(buffer).limit = limit;
    calls_.Of(buffer).asked.clear();
  }

  LogCapture log_;
  FakeBuffers calls_;
  BufferWarnings warnings_;
};

TEST_F(SocketBufferTest, GrowthStepsDownByATenthToTheSizeTheSocketHas) {
  FakeSocket socket;
  Limit(SocketBuffer::kReceive, 65536, 65536);
  EXPECT_EQ(socket.GrowBufferSize(1048576, SocketBuffer::kReceive, SocketBufferStatus::kTcp),
            65536);
  std::vector<int> expected;
  for (int attempt = 1048576; attempt >= 65536; attempt -= 104857) expected.push_back(attempt);
  EXPECT_EQ(calls_.receive.asked, expected);
  EXPECT_EQ(expected.size(), 10u);
  EXPECT_EQ(SocketBufferStatus::GetAllocated(SocketBufferStatus::kTcp, SocketBuffer::kReceive),
            65536);
  BencEntity report(BENC_DICT);
  SocketBufferStatus::WriteReport(report.AsDict());
  EXPECT_NE(report.ToJson().find("\"size required\":1048576"), std::string::npos)
      << report.ToJson();

  // Small sizes step by 1.
  Limit(SocketBuffer::kSend, 10, 12);
  EXPECT_EQ(socket.GrowBufferSize(15, SocketBuffer::kSend, SocketBufferStatus::kUdp), 12);
  EXPECT_EQ(calls_.send.asked, (std::vector<int>{15, 14, 13, 12}));

  // At or below the size it has, or nothing wanted: nothing is set.
  Limit(SocketBuffer::kSend, 4096, 4096);
  EXPECT_EQ(socket.GrowBufferSize(4096, SocketBuffer::kSend, SocketBufferStatus::kTcp), 4096);
  EXPECT_EQ(socket.GrowBufferSize(0, SocketBuffer::kSend, SocketBufferStatus::kTcp), 0);
  EXPECT_TRUE(calls_.send.asked.empty());
}

TEST_F(SocketBufferTest, WhatTheKernelGaveIsSplitInTheProportionAsked) {
  FakeSocket socket;
  Limit(SocketBuffer::kSend, 16384, 1048576);
  Limit(SocketBuffer::kReceive, 16384, 2097152);
  socket.SetBufferSizes(1048576, 5242880, SocketBufferStatus::kTcp);
  EXPECT_TRUE(
      log_.Contains("will try to split allocated socket buffer 3145728 proportionally: "
                    "524288 send and 2621440 recv"));
  // Both went back to 16384 before the split sizes were asked for.
  EXPECT_EQ(calls_.send.asked, (std::vector<int>{1048576, 16384, 524288}));
  ASSERT_GE(calls_.receive.asked.size(), 3u);
  EXPECT_EQ(calls_.receive.asked[calls_.receive.asked.size() - 4], 16384);
  EXPECT_EQ(calls_.receive.asked.back(), 2097152);
  EXPECT_TRUE(log_.Contains("proportional set SO_SNDBUF: got 524288"));
  EXPECT_TRUE(log_.Contains("proportional set SO_RCVBUF: got 2097152"));
  EXPECT_EQ(SocketBufferStatus::GetAllocated(SocketBufferStatus::kTcp, SocketBuffer::kSend),
            524288);
  EXPECT_EQ(SocketBufferStatus::GetAllocated(SocketBufferStatus::kTcp, SocketBuffer::kReceive),
            2097152);
}

TEST_F(SocketBufferTest, EachShortfallIsLoggedOnceAndEachProtocolWarnsOnce) {
  FakeSocket socket;
  const std::string tcpLine = "setsockopt(SO_RCVBUF) for TCP: Failed increasing to 5242880, got";
  for (int repeat = 0; repeat < 2; ++repeat) {
    Limit(SocketBuffer::kReceive, 4096, 2097152);
    socket.GrowBufferSize(5242880, SocketBuffer::kReceive, SocketBufferStatus::kTcp);
  }
  EXPECT_EQ(CountLines(tcpLine + " 2097152"), 1u);
  EXPECT_EQ(Warnings(), std::vector<std::string>{"TCP"});

  Limit(SocketBuffer::kSend, 4096, 1000000);
  socket.GrowBufferSize(2000000, SocketBuffer::kSend, SocketBufferStatus::kUdp);
  EXPECT_TRUE(
      log_.Contains("setsockopt(SO_SNDBUF) for UDP: Failed increasing to 2000000, got "
                    "1000000"));
  EXPECT_EQ(Warnings(), (std::vector<std::string>{"TCP", "UDP"}));

  // Another TCP shortfall is logged, but TCP has warned already.
  Limit(SocketBuffer::kReceive, 4096, 1048576);
  socket.GrowBufferSize(5242880, SocketBuffer::kReceive, SocketBufferStatus::kTcp);
  EXPECT_EQ(CountLines(tcpLine + " 1048576"), 1u);
  EXPECT_EQ(Warnings(), (std::vector<std::string>{"TCP", "UDP"}));
}

TEST_F(SocketBufferTest, LaterSocketsAskWhatAnEarlierOneGotUntilTheRecordsAreReset) {
  {
    FakeSocket first;
    Limit(SocketBuffer::kReceive, 4096, 2097152);
    first.SetBufferSizes(0, 5242880, SocketBufferStatus::kTcp);
  }
  FakeSocket second;
  Limit(SocketBuffer::kReceive, 4096, 2097152);
  second.SetBufferSizes(0, 5242880, SocketBufferStatus::kTcp);
  EXPECT_EQ(calls_.receive.asked, std::vector<int>{2097152});

  // The override of the OS limit asks the full size all the same.
  FakeSocket overriding;
  Limit(SocketBuffer::kReceive, 4096, 2097152);
  overriding.SetBufferSizes(0, 5242880, SocketBufferStatus::kTcp, true);
  ASSERT_FALSE(calls_.receive.asked.empty());
  EXPECT_EQ(calls_.receive.asked[0], 5242880);

  SocketBufferStatus::ResetAllocated();
  FakeSocket third;
  Limit(SocketBuffer::kReceive, 4096, 2097152);
  third.SetBufferSizes(0, 5242880, SocketBufferStatus::kTcp);
  ASSERT_FALSE(calls_.receive.asked.empty());
  EXPECT_EQ(calls_.receive.asked[0], 5242880);
}

TEST_F(SocketBufferTest, TheReportListsTheShortfallsAndIsAbsentWithoutOne) {
  TempFolder folder;
  const auto jq = [&folder](const std::string& json, const std::string& filter) {
    folder.Write("report.json", json);
    return RunTool({"jq", "-cS", filter, folder / "report.json"}).output;
  };
  BencEntity empty(BENC_DICT);
  SocketBufferStatus::WriteReport(empty.AsDict());
  EXPECT_EQ(jq(empty.ToJson(), "has(\"insufficientSocketBuffers\")"), "false\n");

  FakeSocket socket;
  Limit(SocketBuffer::kReceive, 4096, 2097152);
  socket.GrowBufferSize(5242880, SocketBuffer::kReceive, SocketBufferStatus::kTcp);
  BencEntity report(BENC_DICT);
  SocketBufferStatus::WriteReport(report.AsDict());
  EXPECT_EQ(jq(report.ToJson(), "."),
            jq("{\"insufficientSocketBuffers\":[{\"protocol\":\"TCP\",\"opt\":\"SO_RCVBUF\","
               "\"size required\":5242880,\"allocated\":2097152}]}",
               "."));
}

// A layer that makes sockets but cannot set their flags.
class NoFlags final : public SocketCalls {
 public:
  int Open(int, int, int) override { return kFakeDescriptor; }
  int SetStatusFlags(int, int) override {
    errno = EINVAL;
    return -1;
  }
  int Close(int descriptor) override {
    closed.push_back(descriptor);
    return 0;
  }
  std::vector<int> closed;
};

TEST_F(SocketBufferTest, ASocketThatCannotBeMadeNonBlockingFailsAndIsClosedWithItsOwner) {
  NoFlags calls;
  SetSocketCallsForTesting(&calls);
  {
    FakeSocket socket(-1);
    EXPECT_FALSE(socket.Create(AF_INET, SOCK_STREAM, 0));
    EXPECT_EQ(socket.GetDescriptor(), kFakeDescriptor);
    EXPECT_EQ(socket.GetLastError(), EINVAL);
    EXPECT_TRUE(calls.closed.empty());
  }
  EXPECT_EQ(calls.closed, std::vector<int>{kFakeDescriptor});
  EXPECT_TRUE(log_.Contains("can't set created socket 1000 (2,1,0) to nonblocking"));
}

TEST_F(SocketBufferTest, AMovedSocketLeavesNoDescriptorBehind) {
  NoFlags calls;
  SetSocketCallsForTesting(&calls);
  {
    FakeSocket first(7);
    first.AddPollState(Socket::kWritePending);
    FakeSocket second(std::move(first));
    EXPECT_EQ(first.GetDescriptor(), -1);
    EXPECT_EQ(second.GetDescriptor(), 7);
    EXPECT_EQ(second.GetPollState(), Socket::kReadingNotStarted | Socket::kWritePending);
    FakeSocket third(8);
    third = std::move(second);
    EXPECT_EQ(calls.closed, std::vector<int>{8}) << "the descriptor it held before";
    EXPECT_EQ(third.GetDescriptor(), 7);
  }
  EXPECT_EQ(calls.closed, (std::vector<int>{8, 7}));
}

TEST(SocketPollState, TheInterestMaskFollowsTheState) {
  const struct {
    uint32_t state;
    short events;
  } kCases[] = {{Socket::kReadingNotStarted, 0},
                {Socket::kListening | Socket::kReadingNotStarted, POLLIN},
                {Socket::kConnectPending | Socket::kReadingNotStarted, POLLOUT},
                {0, POLLIN},
                {Socket::kWritePending, POLLIN | POLLOUT}};
  for (const auto& c : kCases) {
    FakeSocket socket(-1);
    socket.ClearPollState(Socket::kReadingNotStarted);
    pollfd entry = {};
    socket.SetPollEntry(&entry);
    socket.AddPollState(c.state);
    EXPECT_EQ(entry.events, c.events) << c.state;
    EXPECT_EQ(socket.InterestMask(), c.events);
    socket.ClearPollEntry();
    EXPECT_EQ(entry.fd, -1);
    EXPECT_EQ(entry.events, 0);
    EXPECT_NE(socket.GetPollState() & Socket::kDetached, 0u);
    socket.AddPollState(Socket::kWritePending);
    EXPECT_EQ(entry.fd, -1) << "a detached socket writes no entry";
  }
}

}  // namespace
