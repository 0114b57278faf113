// TCP listening pipes: the recent-port registry and the exclusivity check
// (with the core's clock set by the test), rebinding over TIME_WAIT,
// accepting through a socket layer that fails accept, and the listen set.
#include "net/TcpListenSocketPipe.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "net/IncomingAdmission.h"
#include "net/TcpListenConnections.h"
#include "net/util/NetworkInterfaces.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/RunningMessageThread.h"
#include "support/RunningProgram.h"
#include "support/TcpTestChain.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

namespace {

constexpr uint32_t kTcpListenLogMask = 0xFFFFFFFFu;

SockAddr TcpListenLoopback(uint16_t port) {
  return SockAddr(0x7F000001u, port);
}

// Counts the pipes it accepts and releases them, and the second ticks that
// found accepting paused (the listener not polled for connections): the
// tick that resumes accepting is one.
class CountingListener final : public TcpListenSocketPipe {
 public:
  using TcpListenSocketPipe::TcpListenSocketPipe;
  void OnAcceptedPipe(TcpSocketPipe* pipe) override {
    ++accepted;
    pipe->DeletePipePtr();
  }
  void OnSecondTick(int64_t now) override {
    if ((GetSocket().InterestMask() & POLLIN) == 0) ++pausedTicks;
    TcpListenSocketPipe::OnSecondTick(now);
  }
  std::atomic<int> accepted{0};
  std::atomic<int> pausedTicks{0};
};

// A pool whose thread runs, the core clock at a second the test chooses, and
// an empty registry.
class TcpListenTest : public ::testing::Test {
 protected:
  TcpListenTest() {
    pool_.StartThreads();
    TcpListenSocketPipe::ClearRecentPorts();
    CoreClock::seconds.store(kNow);
  }
  ~TcpListenTest() override {
    pool_.StopWhenEmpty();
    TcpListenSocketPipe::ClearRecentPorts();
  }

  // Releases pipe and waits until it is gone (its destructor has updated the
  // registry).
  void Release(DataPipe* pipe) {
    pipe->DeletePipePtr();
    ASSERT_TRUE(WaitFor([&] { return pool_.PipeCount() == 0; }));
  }

  static constexpr int64_t kNow = 100000;
  TcpTestPool pool_;
};

TEST_F(TcpListenTest, APortUsedSixtySecondsAgoSkipsTheCheckAndSixtyOneDoNot) {
  const uint16_t port = TcpTestFreePort();
  const SockAddr address = TcpListenLoopback(port);
  const std::string portText = std::to_string(port);
  const struct {
    int64_t age;
    bool recent;
  } kCases[] = {{60, true}, {61, false}};
  for (const auto& c : kCases) {
    LogCapture log(kTcpListenLogMask);
    TcpListenSocketPipe::NoteRecentPort(address, kNow - c.age);
    auto* listener = new CountingListener(&pool_, address, false, false);
    EXPECT_LT(listener->GetState(), DataPipe::kError) << listener->GetError().ToString();
    EXPECT_EQ(log.Contains("port " + portText + " was recently used, reuse"), c.recent) << c.age;
    EXPECT_EQ(log.Contains("checking exclusive use of port " + portText + " => 1"), !c.recent)
        << c.age;
    EXPECT_EQ(listener->BoundAddress(), address);
    Release(listener);
    EXPECT_TRUE(log.Contains("updated usage of port " + portText));
  }
  // Port 0 and reuse never look.
  LogCapture log(kTcpListenLogMask);
  auto* any = new CountingListener(&pool_, TcpListenLoopback(0), false, false);
  auto* reused = new CountingListener(&pool_, TcpListenLoopback(TcpTestFreePort()), false, true);
  EXPECT_TRUE(log.Contains("wont check port 0 as it's in reuse mode anyway"));
  EXPECT_FALSE(log.Contains("checking exclusive use"));
  EXPECT_NE(any->BoundAddress().GetPort(), 0);
  any->DeletePipePtr();
  Release(reused);
}

TEST_F(TcpListenTest, TheRegistryIsPurgedOnlyWhenItHoldsMoreThanAHundred) {
  for (size_t count : {100u, 101u}) {
    TcpListenSocketPipe::ClearRecentPorts();
    for (size_t i = 0; i < count; ++i) {
      TcpListenSocketPipe::NoteRecentPort(TcpListenLoopback(static_cast<uint16_t>(1000 + i)), 0);
    }
    auto* listener =
        new CountingListener(&pool_, TcpListenLoopback(TcpTestFreePort()), false, false);
    EXPECT_EQ(TcpListenSocketPipe::RecentPortCount(), count == 100 ? 100u : 0u) << count;
    Release(listener);
  }
}

TEST_F(TcpListenTest, AListenerClosedWithConnectionsInTimeWaitIsRebuiltAtOnce) {
  RunningMessageThread core;
  const uint16_t port = TcpTestFreePort();
  const SockAddr address = TcpListenLoopback(port);
  auto* listener = new CountingListener(&pool_, address, false, false);
  ASSERT_LT(listener->GetState(), DataPipe::kError);
  listener->StackInitialized();
  // The agent's side closes first (the accepted pipe is released at once):
  // the connection lingers in TIME_WAIT on the listening port.
  std::string output;
  ASSERT_TRUE(RunProgram({"python3", "-c",
                          "import socket\n"
                          "c=socket.create_connection(('127.0.0.1'," +
                              std::to_string(port) +
                              "))\n"
                              "c.recv(1)\n"
                              "c.close()\n"},
                         output))
      << output;
  ASSERT_EQ(listener->accepted.load(), 1);
  Release(listener);
  // The peer's FIN takes the agent's side there once the kernel has handled
  // it, which a loaded machine may leave until after the peer has ended.
  EXPECT_TRUE(WaitFor([&] {
    std::string states;
    return RunProgram({"ss", "-tanH", "state", "time-wait", "sport = :" + std::to_string(port)},
                      states) &&
           states.find(std::to_string(port)) != std::string::npos;
  })) << "no TIME_WAIT left";
  for (bool registered : {true, false}) {
    if (!registered) TcpListenSocketPipe::ClearRecentPorts();
    auto* again = new CountingListener(&pool_, address, false, false);
    EXPECT_LT(again->GetState(), DataPipe::kError) << again->GetError().ToString();
    EXPECT_EQ(again->BoundAddress(), address);
    Release(again);
  }
}

TEST_F(TcpListenTest, APortAnotherProgramListensOnIsReportedBusy) {
  const uint16_t port = TcpTestFreePort();
  TempFolder folder;
  RunningProgram socat({"socat", "TCP-LISTEN:" + std::to_string(port), "EXEC:cat"}, folder.Path(),
                       folder / "socat.txt");
  ASSERT_TRUE(socat.Started());
  // Listening: ss shows it (a test connect would be socat's one client).
  ASSERT_TRUE(WaitFor([&] {
    std::string states;
    return RunProgram({"ss", "-ltnH", "sport = :" + std::to_string(port)}, states) &&
           !states.empty();
  }));
  LogCapture log(kTcpListenLogMask);
  auto* listener = new CountingListener(&pool_, TcpListenLoopback(port), false, false);
  EXPECT_TRUE(log.Contains("checking exclusive use of port " + std::to_string(port) + " => 0"));
  EXPECT_EQ(listener->GetState(), DataPipe::kError);
  EXPECT_EQ(listener->GetError().ToString(), "SE_NET_TCP_ERROR  error: Address already in use");
  EXPECT_EQ(listener->BoundAddress().GetPort(), 0);
  Release(listener);
  EXPECT_EQ(TcpListenSocketPipe::RecentPortCount(), 0u) << "a listener that never bound";
}

// accept fails with the errors queued, one a call, before the system's own.
class FailingAccept final : public SocketCalls {
 public:
  FailingAccept() { SetSocketCallsForTesting(this); }
  ~FailingAccept() override { SetSocketCallsForTesting(nullptr); }
  int Accept(int descriptor, sockaddr* address, socklen_t* length) override {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      if (!errors_.empty()) {
        errno = errors_.front();
        errors_.pop_front();
        return -1;
      }
    }
    return SocketCalls::Accept(descriptor, address, length);
  }
  void Queue(std::vector<int> errors) {
    const std::lock_guard<std::mutex> lock(mutex_);
    errors_.assign(errors.begin(), errors.end());
  }
  bool Used() {
    const std::lock_guard<std::mutex> lock(mutex_);
    return errors_.empty();
  }

 private:
  std::mutex mutex_;
  std::deque<int> errors_;
};

TEST_F(TcpListenTest, AbortedHandshakesAndMissingDescriptorsLeaveTheListenerAccepting) {
  RunningMessageThread core;
  FailingAccept calls;
  auto* listener = new CountingListener(&pool_, TcpListenLoopback(0), false, false);
  listener->StackInitialized();
  const std::string port = std::to_string(listener->BoundAddress().GetPort());
  const std::string client =
      "import socket\n"
      "c=socket.create_connection(('127.0.0.1'," +
      port +
      "))\n"
      "c.recv(1)\n";
  const struct {
    std::vector<int> errors;
    bool pauses;
  } kCases[] = {{{ECONNABORTED, EPROTO, EINTR, EAGAIN}, false}, {{EMFILE}, true}, {{ENFILE}, true}};
  int expected = 0;
  for (const auto& c : kCases) {
    calls.Queue(c.errors);
    // A pause ends at a tick that finds it, before the accept that follows.
    const int pausedTicks = listener->pausedTicks.load();
    // The client ends once the agent's side has closed the connection.
    RunningProgram running({"python3", "-c", client}, "/tmp", "/dev/null");
    ASSERT_TRUE(WaitFor([&] { return listener->accepted.load() == expected + 1; }));
    ++expected;
    EXPECT_TRUE(calls.Used());
    EXPECT_LT(listener->GetState(), DataPipe::kError) << listener->GetError().ToString();
    EXPECT_EQ(listener->pausedTicks.load() > pausedTicks, c.pauses) << c.errors[0];
  }
  // Another error fails it.
  calls.Queue({EBADF});
  RunningProgram last({"python3", "-c", client}, "/tmp", "/dev/null");
  ASSERT_TRUE(WaitFor([&] { return listener->GetState() == DataPipe::kError; }));
  std::string error;
  pool_.WaitThreadTask([&] { error = listener->GetError().ToString(); });
  EXPECT_EQ(error, "SE_NET_TCP_ERROR  error: Bad file descriptor");
  Release(listener);
}

TEST_F(TcpListenTest, WhileTheNetworkShutsDownAcceptedConnectionsAreClosed) {
  RunningMessageThread core;
  auto* listener = new CountingListener(&pool_, TcpListenLoopback(0), false, false);
  listener->StackInitialized();
  TcpListenSocketPipe::SetRefusingIncoming(true);
  std::string output;
  // recv answers b'' once the agent's side has closed.
  EXPECT_TRUE(RunProgram({"python3", "-c",
                          "import socket\n"
                          "c=socket.create_connection(('127.0.0.1'," +
                              std::to_string(listener->BoundAddress().GetPort()) +
                              "))\n"
                              "assert c.recv(1)==b''\n"},
                         output))
      << output;
  TcpListenSocketPipe::SetRefusingIncoming(false);
  EXPECT_EQ(listener->accepted.load(), 0);
  Release(listener);
}

// The connections waiting in a listening socket's accept queue (their
// handshakes done), and the most it holds: the backlog as the kernel caps it.
struct AcceptQueue {
  uint32_t waiting = 0;
  uint32_t most = 0;
};

AcceptQueue AcceptQueueOf(const TcpSocket& listening) {
  tcp_info info{};
  socklen_t length = sizeof(info);
  if (getsockopt(listening.GetDescriptor(), IPPROTO_TCP, TCP_INFO, &info, &length) != 0) {
    return {};
  }
  return {info.tcpi_unacked, info.tcpi_sacked};
}

// A burst of 200 connects from a peer of ours completes its handshakes in the
// backlog while the listener takes none (it is not yet polled), and each
// accept pass then takes 64 of them until none waits. With a backlog of 10
// the rest would wait for a SYN retransmitted a second later, and with one
// accept a pass they would leave the queue one by one.
TEST_F(TcpListenTest, ABurstOfConnectsWaitsInTheBacklogAndEachPassTakesSixtyFour) {
  RunningMessageThread core;
  auto* listener = new CountingListener(&pool_, TcpListenLoopback(0), false, false);
  ASSERT_LT(listener->GetState(), DataPipe::kError);
  ASSERT_GE(AcceptQueueOf(listener->GetSocket()).most, 200u)
      << "the backlog, or net.core.somaxconn, is below the burst";
  sockaddr_storage target;
  const socklen_t targetLength = listener->BoundAddress().ToSockaddr(&target);
  std::vector<pollfd> clients;
  for (int i = 0; i < 200; ++i) {
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ASSERT_GE(client, 0);
    clients.push_back(pollfd{client, POLLOUT, 0});
    ASSERT_TRUE(connect(client, reinterpret_cast<const sockaddr*>(&target), targetLength) == 0 ||
                errno == EINPROGRESS);
  }
  // The listener's side of a handshake is done once the connection waits in
  // its queue, which may come after the connect reports it done.
  EXPECT_TRUE(WaitFor([&] { return AcceptQueueOf(listener->GetSocket()).waiting == 200; }))
      << "handshakes done while nothing is accepted: "
      << AcceptQueueOf(listener->GetSocket()).waiting;
  for (const int taken : {64, 128, 192, 200, 200}) {
    pool_.WaitThreadTask([&] { listener->OnAccept(); });
    EXPECT_EQ(listener->accepted.load(), taken);
  }
  for (const pollfd& client : clients) close(client.fd);
  Release(listener);
}

// Keeps the pipes it accepts, unstarted, until the test lets them go.
class HoldingListener final : public TcpListenSocketPipe {
 public:
  using TcpListenSocketPipe::TcpListenSocketPipe;
  void OnAcceptedPipe(TcpSocketPipe* pipe) override {
    const std::lock_guard<std::mutex> lock(mutex);
    held.push_back(pipe);
  }
  size_t Held() {
    const std::lock_guard<std::mutex> lock(mutex);
    return held.size();
  }
  std::mutex mutex;
  std::vector<TcpSocketPipe*> held;  // under mutex
};

// A connect from source to the listener, once the listener has decided on
// it: kept (it holds one more) or closed at once (its first read answers end
// of file while the listener holds no more).
struct HeldConnect {
  int descriptor = -1;
  bool closedAtOnce = false;
};

HeldConnect ConnectFrom(HoldingListener* listener, uint32_t source) {
  HeldConnect made;
  const size_t held = listener->Held();
  made.descriptor = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_storage local;
  const socklen_t localLength = SockAddr(source, 0).ToSockaddr(&local);
  sockaddr_storage target;
  const socklen_t targetLength = listener->BoundAddress().ToSockaddr(&target);
  if (bind(made.descriptor, reinterpret_cast<const sockaddr*>(&local), localLength) != 0 ||
      connect(made.descriptor, reinterpret_cast<const sockaddr*>(&target), targetLength) != 0) {
    ADD_FAILURE() << "connect: " << errno;
    return made;
  }
  pollfd entry{made.descriptor, POLLIN, 0};
  if (!WaitFor([&] { return listener->Held() > held || poll(&entry, 1, 0) == 1; })) {
    ADD_FAILURE() << "the listener neither kept nor closed the connection";
    return made;
  }
  char byte = 0;
  made.closedAtOnce = listener->Held() == held && poll(&entry, 1, 0) == 1 &&
                      recv(made.descriptor, &byte, 1, 0) == 0;
  return made;
}

// Connections awaiting their handshake are bounded per source address and in
// total: an address at its share is closed at once; a newcomer to a full
// table whose address holds none there (or two fewer than the largest) is
// kept and the oldest connection of the address holding the most fails at
// its next second; any other newcomer to a full table is closed at once. A handshake done or a
// connection gone makes room again. A pending connection that sent nothing by its deadline fails,
// and one whose handshake is not done by the handshake's own deadline.
TEST_F(TcpListenTest, AdmittedConnectionsAreBoundedPerAddressAndInTotal) {
  RunningMessageThread core;
  IncomingAdmission admission("test", {.pendingPerAddress = 3, .pendingTotal = 5});
  auto* listener = new HoldingListener(&pool_, TcpListenLoopback(0), false, false);
  ASSERT_LT(listener->GetState(), DataPipe::kError);
  listener->AdmitThrough(&admission);
  listener->StackInitialized();
  struct Case {
    uint32_t source;
    bool closedAtOnce;
  };
  const uint32_t second = 0x7F000002u;
  const uint32_t third = 0x7F000003u;
  const uint32_t fourth = 0x7F000004u;
  // The fourth address holds none of the full table: it gets in; the
  // third's third, holding as many as the second would then, does not.
  const Case cases[] = {{second, false}, {second, false}, {second, false}, {second, true},
                        {third, false},  {third, false},  {fourth, false}, {third, true}};
  std::vector<int> descriptors;
  const int64_t beforeAccepts = listener->GetPool()->CurrentSecond();
  for (const Case& c : cases) {
    const HeldConnect made = ConnectFrom(listener, c.source);
    descriptors.push_back(made.descriptor);
    EXPECT_EQ(made.closedAtOnce, c.closedAtOnce) << descriptors.size();
  }
  // The fourth address's first came to a full table: the second address,
  // holding the most, gave way with its oldest.
  ASSERT_EQ(listener->Held(), 6u);
  EXPECT_EQ(admission.Pending(), 5u);
  EXPECT_EQ(admission.PendingFrom(SockAddr(second, 0)), 2u);
  EXPECT_EQ(admission.PendingFrom(SockAddr(third, 0)), 2u);
  EXPECT_EQ(admission.PendingFrom(SockAddr(fourth, 0)), 1u);
  EXPECT_EQ(IncomingAdmission::OpenAccepted(), 6);
  TcpSocketPipe* const oldest = listener->held.front();
  pool_.WaitThreadTask([&] {
    for (TcpSocketPipe* pipe : listener->held) pipe->OnSecondTick(beforeAccepts);
    EXPECT_EQ(oldest->GetError().code, SE_NET_TIMEOUT);
    for (size_t i = 1; i < listener->held.size(); ++i) {
      EXPECT_LT(listener->held[i]->GetState(), DataPipe::kError) << i;
    }
  });

  // A handshake done: its address may add one, and it is past the
  // handshake's deadline for good.
  TcpSocketPipe* const done = listener->held[1];
  pool_.WaitThreadTask([done] { done->EndAdmissionHandshake(); });
  EXPECT_EQ(admission.PendingFrom(SockAddr(second, 0)), 1u);
  HeldConnect made = ConnectFrom(listener, second);
  descriptors.push_back(made.descriptor);
  EXPECT_FALSE(made.closedAtOnce);
  EXPECT_EQ(IncomingAdmission::OpenAccepted(), 7);

  // A silent one fails at its deadline, not before; a finished one never.
  TcpSocketPipe* const silent = listener->held[2];
  pool_.WaitThreadTask([&] {
    silent->OnSecondTick(beforeAccepts + IncomingAdmission::kFirstBytesSeconds - 1);
    EXPECT_LT(silent->GetState(), DataPipe::kError);
    const int64_t late = silent->GetPool()->CurrentSecond() + IncomingAdmission::kHandshakeSeconds;
    silent->OnSecondTick(late);
    EXPECT_GE(silent->GetState(), DataPipe::kError);
    EXPECT_EQ(silent->GetError().code, SE_NET_TIMEOUT);
    done->OnSecondTick(late);
    EXPECT_LT(done->GetState(), DataPipe::kError);
  });

  // Connections that go give their places back.
  for (TcpSocketPipe* pipe : listener->held) pipe->DeletePipePtr();
  listener->held.clear();
  EXPECT_TRUE(WaitFor([&] { return IncomingAdmission::OpenAccepted() == 0; }));
  EXPECT_EQ(admission.Pending(), 0u);
  EXPECT_EQ(admission.Open(), 0u);
  for (const int descriptor : descriptors) close(descriptor);
  Release(listener);
}

// Open connections, handshake done or not, are bounded per address too where
// the kind says so: a finished handshake frees no place of those.
TEST_F(TcpListenTest, OpenConnectionsAreBoundedPerAddressWhereTheKindSaysSo) {
  RunningMessageThread core;
  IncomingAdmission admission("test",
                              {.pendingPerAddress = 3, .pendingTotal = 5, .openPerAddress = 2});
  auto* listener = new HoldingListener(&pool_, TcpListenLoopback(0), false, false);
  listener->AdmitThrough(&admission);
  listener->StackInitialized();
  std::vector<int> descriptors;
  for (int i = 0; i < 2; ++i) {
    const HeldConnect made = ConnectFrom(listener, 0x7F000002u);
    descriptors.push_back(made.descriptor);
    EXPECT_FALSE(made.closedAtOnce) << i;
  }
  pool_.WaitThreadTask([&] {
    for (TcpSocketPipe* pipe : listener->held) pipe->EndAdmissionHandshake();
  });
  EXPECT_EQ(admission.Pending(), 0u);
  HeldConnect made = ConnectFrom(listener, 0x7F000002u);
  descriptors.push_back(made.descriptor);
  EXPECT_TRUE(made.closedAtOnce);
  made = ConnectFrom(listener, 0x7F000003u);
  descriptors.push_back(made.descriptor);
  EXPECT_FALSE(made.closedAtOnce);
  EXPECT_EQ(admission.OpenFrom(SockAddr(0x7F000002u, 0)), 2u);
  for (TcpSocketPipe* pipe : listener->held) pipe->DeletePipePtr();
  listener->held.clear();
  EXPECT_TRUE(WaitFor([&] { return admission.Open() == 0; }));
  for (const int descriptor : descriptors) close(descriptor);
  Release(listener);
}

// The listen set over a factory of loopback listeners that counts its calls.
class TcpListenSetTest : public TcpListenTest {
 protected:
  TcpListenConnections::Factory Factory() {
    return [this](const SockAddr& address) -> TcpListenSocketPipe* {
      ++made_;
      if (refuse_) return nullptr;
      return new CountingListener(&pool_, address, false, false);
    };
  }
  int made_ = 0;
  bool refuse_ = false;
};

SockAddr TcpListenLoopback6(uint16_t port) {
  static constexpr uint8_t kBytes[SockAddr::kAddressSize] = {0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
  return SockAddr(kBytes, port);
}

TEST_F(TcpListenSetTest, WithIPv6DisabledTheIPv6AddressIsSkipped) {
  NetworkInterfaces::SetProtocolDisabled(SockAddr::kFamilyIPv6, true);
  TcpListenConnections set;
  const uint16_t port = TcpTestFreePort();
  EXPECT_TRUE(set.Update(Factory(), {TcpListenLoopback(port), TcpListenLoopback6(port)}));
  NetworkInterfaces::SetProtocolDisabled(SockAddr::kFamilyIPv6, false);
  ASSERT_EQ(set.Entries().size(), 1u);
  EXPECT_EQ(set.Entries()[0].Address(), TcpListenLoopback(port));
  EXPECT_EQ(set.Entries()[0].Get()->BoundAddress(), TcpListenLoopback(port));
  // The same addresses again keep the running listener.
  EXPECT_TRUE(set.Update(Factory(), {TcpListenLoopback(port)}));
  EXPECT_EQ(made_, 2);
  set.Clear();
  ASSERT_TRUE(WaitFor([&] { return pool_.PipeCount() == 0; }));
}

TEST_F(TcpListenSetTest, AFailedAddressIsTriedFirstNextTimeAndAPausedPoolIsSkipped) {
  // A port this process holds: the exclusivity check fails it.
  TcpSocket holder(TcpListenLoopback(0));
  ASSERT_TRUE(holder.Listen(TcpListenLoopback(0)));
  const SockAddr busy = TcpListenLoopback6(static_cast<uint16_t>(holder.GetLocalPort()));
  TcpSocket holder6(busy);
  ASSERT_TRUE(holder6.Listen(busy));
  TcpListenConnections set;
  const SockAddr free4 = TcpListenLoopback(TcpTestFreePort());
  EXPECT_FALSE(set.Update(Factory(), {free4, busy}));
  // Next time the IPv6 address comes first: with the port still busy
  // nothing else is tried.
  made_ = 0;
  EXPECT_FALSE(set.Update(Factory(), {free4, busy}));
  EXPECT_EQ(made_, 1);
  // The listener on free4 that the failure replaced has to be gone before
  // another can bind its port.
  ASSERT_TRUE(WaitFor([&] { return pool_.PipeCount() == 0; }));
  const SockAddr free6 = TcpListenLoopback6(TcpTestFreePort());
  EXPECT_TRUE(set.Update(Factory(), {free4, free6}));
  ASSERT_EQ(set.Entries().size(), 2u);
  EXPECT_EQ(set.Entries()[0].Address(), free6);
  EXPECT_EQ(set.Entries()[1].Address(), free4);
  // A factory that makes nothing (its pool paused) leaves no entry.
  refuse_ = true;
  EXPECT_TRUE(set.Update(Factory(), {TcpListenLoopback(TcpTestFreePort())}));
  EXPECT_TRUE(set.Entries().empty());
  ASSERT_TRUE(WaitFor([&] { return pool_.PipeCount() == 0; }));
}

}  // namespace
