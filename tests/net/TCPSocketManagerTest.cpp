// The TCP manager: its thread's name by number, the wait of its pass by
// what waits to be done, and the turns it gives core-thread pipes that
// queued more than a pass writes.
#include "net/TCPSocketManager.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../support/WaitFor.h"
#include "net/DataPipeMessageThread.h"
#include "net/TcpSocket.h"
#include "net/TcpSocketPipe.h"

namespace {

// A pipe at the bottom of no chain that takes whole spans and notes whose
// they were.
class TcpManagerSink : public TerminalDataPipe {
 public:
  TcpManagerSink(ConnectionPool* pool, std::vector<int>& log, int id)
      : TerminalDataPipe(pool), log_(log), id_(id) {}
  bool Flush() override { return true; }
  bool Write(PacketSpan&& span) override {
    log_.push_back(id_);
    span.owner.Release();
    return true;
  }

 private:
  std::vector<int>& log_;
  const int id_;
};

// Runs the posted deletion at once, on the calling thread.
class TcpManagerRunAtOnce : public DataPipeMessageThreadConfig {
 public:
  bool PostFunction(std::function<void()>&& function) override {
    function();
    return true;
  }
};

std::string ThreadNameOf(pthread_t thread) {
  char name[16] = {};
  pthread_getname_np(thread, name, sizeof(name));
  return name;
}

TEST(TCPSocketManagerTest, NumberZeroIsTcpAndOthersTakeTheirNumberFromOneLastingText) {
  EXPECT_STREQ(TCPSocketManager::ThreadName(0), "tcp");
  EXPECT_STREQ(TCPSocketManager::ThreadName(3), "tcp3");
  EXPECT_STREQ(TCPSocketManager::ThreadName(129), "tcp129");
  // Two managers of one number share the text.
  EXPECT_EQ(TCPSocketManager::ThreadName(3), TCPSocketManager::ThreadName(3));
}

TEST(TCPSocketManagerTest, TheRunningThreadCarriesTheNameOfItsNumber) {
  TCPSocketManager manager(3);
  manager.StartThreads();
  ASSERT_TRUE(WaitFor([&] { return manager.IsLoopRunning(); }));
  std::string name;
  manager.WaitThreadTask([&] { name = ThreadNameOf(pthread_self()); });
  EXPECT_EQ(name, "tcp3");
  EXPECT_TRUE(manager.Stop());
}

TEST(TCPSocketManagerTest, AnIdlePassWaitsASecondAndOneWithAQuotaPipeTenMilliseconds) {
  TCPSocketManager manager(0);
  EXPECT_EQ(manager.PassWaitMs(false), 1000u);
  EXPECT_EQ(manager.PassWaitMs(true), 1000u) << "nothing is left to write";
  std::vector<int> log;
  auto* sink = new TcpManagerSink(&manager, log, 1);
  // A started socket end with both quota entries joins this set.
  manager.StreamPipes().insert(sink);
  EXPECT_EQ(manager.PassWaitMs(false), 10u);
  manager.StreamPipes().erase(sink);
  sink->Close();
  manager.RunPostedFunctions();
  EXPECT_EQ(manager.PipeCount(), 0);
}

TEST(TCPSocketManagerTest, SeventeenSpansOfTwoPipesTakeTurnsAcrossPasses) {
  TCPSocketManager manager(1);
  std::vector<int> log;
  std::vector<DataPipeMessageThread*> senders;
  TcpManagerRunAtOnce config;
  for (int id : {1, 2}) {
    auto* sink = new TcpManagerSink(&manager, log, id);
    auto* sender = new DataPipeMessageThread(&manager, config);
    sender->BindWithNext(sink);
    sender->DataPipeOnState(nullptr, DataPipe::kConnected, DataPipeError());
    senders.push_back(sender);
  }
  for (DataPipeMessageThread* sender : senders) {
    for (int span = 0; span < 17; ++span) sender->SendMT(sender->AllocSendSpan(65536, 0));
  }
  // The first pass: 16 spans of the first pipe make 1048576 bytes, past the
  // pass's 1048575.
  EXPECT_TRUE(manager.RunTcpPass(false));
  EXPECT_EQ(log, std::vector<int>(16, 1));
  // The first pipe, one span left, went behind the second, and a pass that
  // wrote with data still waiting does not wait.
  EXPECT_EQ(manager.PassWaitMs(true), 0u);
  log.clear();
  EXPECT_TRUE(manager.RunTcpPass(true));
  std::vector<int> second(16, 2);
  ASSERT_GE(log.size(), 16u);
  EXPECT_EQ(std::vector<int>(log.begin(), log.begin() + 16), second);
  log.clear();
  while (manager.GetStaging().ScheduledCount() != 0) manager.RunTcpPass(true);
  manager.GetPoll().Wake();
  EXPECT_FALSE(manager.RunTcpPass(false)) << "nothing was left to write";
  for (DataPipeMessageThread* sender : senders) {
    sender->SetState(nullptr, DataPipe::kClosing, DataPipeError());
  }
  manager.RunPostedFunctions();
}

// Asks a socket's buffer option for 4 MiB, past the system's cap
// (net.core.wmem_max, rmem_max: 208 KiB by default, where the socket took
// 590 KB of a mebibyte) where the test may force it; what the kernel reports,
// twice what it took.
int TcpManagerGrantRoom(int descriptor, int option, int forced) {
  const int room = 4 << 20;
  if (setsockopt(descriptor, SOL_SOCKET, forced, &room, sizeof(room)) != 0) {
    setsockopt(descriptor, SOL_SOCKET, option, &room, sizeof(room));
  }
  int granted = 0;
  socklen_t length = sizeof(granted);
  getsockopt(descriptor, SOL_SOCKET, option, &granted, &length);
  return granted;
}

// A pass hands a TCP pipe as many spans as its socket takes, up to the
// pass's 1 MiB: the TCP pipe queues a span below its write-out threshold and
// answers 0, which is no full socket, so one span a pass (and a poll per
// 64 KiB) would be all a core-thread chain could send.
TEST(TCPSocketManagerTest, OnePassHandsATcpPipeAMebibyteOfSpans) {
  TCPSocketManager manager(1);
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const int peer = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Room for the whole mebibyte before the peer reads.
  ASSERT_GE(TcpManagerGrantRoom(peer, SO_RCVBUF, SO_RCVBUFFORCE), 8 << 20)
      << "net.core.rmem_max caps the buffer and the test may not force it";
  ASSERT_EQ(connect(peer, reinterpret_cast<sockaddr*>(&address), length), 0);
  const int accepted = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  ASSERT_GE(accepted, 0);
  close(listener);
  auto* pipe = new TcpSocketPipe(&manager, SockAddr(0x7F000001u, 0), Quota::Links{}, true,
                                 TcpSocket(accepted));
  // Once the pipe holds the socket: the test goes on to release it.
  EXPECT_GE(TcpManagerGrantRoom(accepted, SO_SNDBUF, SO_SNDBUFFORCE), 8 << 20)
      << "net.core.wmem_max caps the buffer and the test may not force it";
  TcpManagerRunAtOnce config;
  auto* sender = new DataPipeMessageThread(&manager, true, config);
  sender->BindWithNextMT(pipe);
  sender->StackInitialized();
  manager.RunPostedFunctions();
  ASSERT_EQ(sender->GetState(), DataPipe::kConnected);
  for (int span = 0; span < 17; ++span) sender->SendMT(sender->AllocSendSpan(65536, 0));
  manager.RunTcpPass(false);
  // Sixteen spans make 1048576 bytes, past the pass's 1048575: one is left.
  const PoolWriteStaging::Entry* left = manager.GetStaging().Find(pipe);
  ASSERT_NE(left, nullptr);
  EXPECT_EQ(left->items.size(), 1u);
  // And the sixteen reached the peer.
  std::vector<uint8_t> buffer(1 << 20);
  size_t received = 0;
  WaitFor([&] {
    const ssize_t got = recv(peer, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (got > 0) received += static_cast<size_t>(got);
    return received >= (16u << 16) || got == 0;
  });
  EXPECT_EQ(received, 16u << 16);
  sender->DeletePipePtr();
  close(peer);
  EXPECT_TRUE(WaitFor([&] {
    manager.RunTcpPass(true);
    return manager.PipeCount() == 0;
  }));
}

}  // namespace
