/*
 * Runs real UDPSocketManager objects on loopback ports and checks which sockets they bind, which
 * threads they start, what they log and how uTP pipes are opened on them. The helpers find free
 * ports, wait for work done on the manager's thread, and make chosen socket calls fail. The usual
 * path is a settings node, a manager over it, Listen, then the resulting sockets and corrected
 * settings. The replaced socket calls, the factory's pools and the core manager are shared by the
 * whole process, so a test that sets one of them puts it back. The last tests need no running
 * manager: they check the address helpers and the ring for foreign datagrams.
 */
#include "net/UDPSocketManager.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/SyncError.h"
#include "core/TransferSettings.h"
#include "core/RunContext.h"
#include "core/SyncManager.h"
#include "net/ConnectionFactory.h"
#include "net/DataPipe.h"
#include "net/UTP3SocketWrapper.h"
#include "net/UdpSocket.h"
#include "support/LogCapture.h"
#include "util/TimeBase.h"
#include "util/linux/SocketCalls.h"

namespace {

using UdpManagerValues = std::vector<std::pair<TransferSettings::Key, const char*>>;

// The agent's settings for one manager: defaults below, the case's values
// above.
class UdpManagerSettingsNode {
 public:
  explicit UdpManagerSettingsNode(const UdpManagerValues& values)
      : defaults_(std::make_shared<TransferSettings>(nullptr)) {
    TransferSettings::RegisterDefaults(*defaults_);
    agent_ = std::make_shared<TransferSettings>(defaults_);
    for (const auto& [key, text] : values) EXPECT_TRUE(agent_->SetValueFromText(key, text));
  }
  // The pointer stays owned by this node, so the tests declare the node before the manager and it
  // is destroyed after it.
  TransferSettings* Get() { return agent_.get(); }

 private:
  std::shared_ptr<TransferSettings> defaults_;
  std::shared_ptr<TransferSettings> agent_;
};

// A loopback port nobody holds now, with count - 1 free ports after it.
uint16_t UdpManagerFreePorts(size_t count) {
  // The kernel picks the first port, and the ones after it are tried by binding them. The probing
  // sockets last only for one attempt, which leaves the ports to the caller.
  for (int attempt = 0; attempt < 50; ++attempt) {
    UdpSocket first;
    if (!first.Create(SockAddr(0x7F000001u, 0)) || first.Bind(SockAddr(0x7F000001u, 0)) != 0) {
      continue;
    }
    const uint16_t port = first.LocalAddress().GetPort();
    // Keeps port + i within 16 bits: the tests ask for at most 3 ports, so the highest one tried
    // is 65002.
    if (port > 65000) continue;
    bool free = true;
    std::vector<std::unique_ptr<UdpSocket>> held;
    for (size_t i = 1; i < count && free; ++i) {
      auto next = std::make_unique<UdpSocket>();
      free = next->Create(SockAddr(0x7F000001u, 0)) &&
             next->Bind(SockAddr(0x7F000001u, static_cast<uint16_t>(port + i))) == 0;
      held.push_back(std::move(next));
    }
    if (free) return port;
  }
  ADD_FAILURE() << "no free loopback ports";
  // ADD_FAILURE marks the test as failed but does not stop it, so the caller goes on with port 0.
  return 0;
}

SockAddr UdpManagerLoopback(uint16_t port) {
  return SockAddr(0x7F000001u, port);
}

// Waits up to a minute for done, sleeping between checks so that the
// manager's thread gets the core on a loaded machine.
template <class F>
bool UdpManagerEventually(F done) {
  // The monotonic clock keeps the limit of 60 seconds unaffected by changes of the system time.
  // The condition is tested before the deadline, so one that already holds succeeds without a
  // sleep.
  const int64_t deadline = GetMonotonicNanoseconds() + 60000000000LL;
  while (!done()) {
    if (GetMonotonicNanoseconds() > deadline) return false;
    usleep(1000);
  }
  return true;
}

// The names of this process's threads.
std::multiset<std::string> UdpManagerThreadNames() {
  // A multiset, because several threads may carry the same name.
  std::multiset<std::string> names;
  DIR* tasks = opendir("/proc/self/task");
  if (tasks == nullptr) return names;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    // A thread can end between the directory read and this open. The name then stays empty and
    // matches none of the expected ones.
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  closedir(tasks);
  return names;
}

// Fails the bind calls whose number (from 1) is listed, and the opening of
// sockets of a refused family.
class UdpManagerFaultyCalls final : public SocketCalls {
 public:
  // The object takes effect for the whole process as soon as it exists and until it is destroyed,
  // so its scope should enclose just the calls meant to fail.
  UdpManagerFaultyCalls() { SetSocketCallsForTesting(this); }
  ~UdpManagerFaultyCalls() override { SetSocketCallsForTesting(nullptr); }

  int Open(int family, int type, int protocol) override {
    if (family == refusedFamily) {
      // The caller reports errno, so it has to be set as the system would set it; the IPv6 test
      // looks for this number in the log line.
      errno = EAFNOSUPPORT;
      return -1;
    }
    return SocketCalls::Open(family, type, protocol);
  }
  int Bind(int descriptor, const sockaddr* address, socklen_t length) override {
    // The counter rises before the lookup, which makes the first call number 1. Failed calls count
    // too, so later numbers do not shift.
    if (failedBinds.count(++binds) != 0) {
      errno = EADDRINUSE;
      return -1;
    }
    return SocketCalls::Bind(descriptor, address, length);
  }

  // Matches no address family, so no opening is refused until a test sets one.
  int refusedFamily = -1;
  std::set<int> failedBinds;
  int binds = 0;
};

TEST(UDPSocketManagerTest, FourSendThreadsBindFourSocketsAndStartTheEngineThreads) {
  UdpManagerSettingsNode settings({{TransferSettings::kNetUtp3MaxSendThreads, "4"}});
  // Made ahead of Listen, whose log lines are checked below.
  LogCapture capture;
  UDPSocketManager manager("UDP4", settings.Get());
  const uint16_t port = UdpManagerFreePorts(1);
  ASSERT_EQ(manager.Listen(UdpManagerLoopback(port)), 0);
  EXPECT_TRUE(capture.Contains(
      "UDP: _utp3.contextConfig.maxRecvThreads increased to 4 to match "
      "_utp3.contextConfig.maxSendThreads due to port reuse"));
  EXPECT_TRUE(capture.Contains("UDP: binding UDP sockets"));
  ASSERT_EQ(manager.Sockets().size(), 4u);
  for (const auto& socket : manager.Sockets()) {
    // All four sockets share one address, which works only with port reuse.
    EXPECT_EQ(socket->LocalAddress(), UdpManagerLoopback(port));
  }
  EXPECT_EQ(manager.GetLocalPort(), port);
  // Listen may return before the manager's thread has enabled UDP, hence the wait.
  ASSERT_TRUE(UdpManagerEventually([&] { return manager.IsUdpEnabled(); }));
  // Number 3 is the fourth thread of its kind, so finding it shows that the setting of 4 reached
  // the engine; the default of 2 would end at number 1.
  const std::vector<std::string> expected = {"udp4",       "dispatchMsgs", "ackStatsThread",
                                             "SendMsgs#0", "SendMsgs#3",   "SocketRead#0",
                                             "SocketRead#3"};
  EXPECT_TRUE(UdpManagerEventually([&] {
    const std::multiset<std::string> names = UdpManagerThreadNames();
    for (const std::string& name : expected) {
      if (names.count(name) == 0) return false;
    }
    return true;
  })) << "the engine's threads carry their names";

  manager.Shutdown();
  EXPECT_TRUE(capture.Contains("UDP: Stopped UDP threads for 127.0.0.1:" + std::to_string(port)));
  EXPECT_FALSE(manager.IsUdpEnabled());
  // Read once and without waiting: the engine's threads must be gone when Shutdown returns.
  EXPECT_EQ(UdpManagerThreadNames().count("dispatchMsgs"), 0u);
}

// The third of four worker sockets cannot bind: two sockets, both thread
// counts 2, multiport off, one line. The port held by another program
// refuses the whole bind.
TEST(UDPSocketManagerTest, FewerWorkerSocketsLowerTheThreadCountsAndATakenPortFails) {
  UdpManagerSettingsNode settings({{TransferSettings::kNetUtp3MaxSendThreads, "4"},
                                   {TransferSettings::kNetUtp3Multiport, "true"}});
  UDPSocketManager manager("UDP4", settings.Get());
  // Picked before the faulty calls are installed, because the probing binds would otherwise be
  // counted and shift the numbers below.
  const uint16_t port = UdpManagerFreePorts(1);
  LogCapture capture;
  {
    UdpManagerFaultyCalls calls;
    // Bind 1 is the check that nobody holds the port; 2 to 5 the workers.
    calls.failedBinds = {4};
    ASSERT_EQ(manager.Listen(UdpManagerLoopback(port)), 0);
  }
  // Binds 2 and 3 gave the first two workers and bind 4 failed. Trying the fourth worker after
  // that would have left three sockets, so binding stops at the first failure.
  EXPECT_EQ(manager.Sockets().size(), 2u);
  EXPECT_EQ(manager.CurrentSettings().contextConfig.maxSendThreads, 2);
  EXPECT_EQ(manager.CurrentSettings().contextConfig.maxRecvThreads, 2);
  EXPECT_FALSE(manager.CurrentSettings().contextConfig.multiport);
  EXPECT_TRUE(manager.ExtraSockets().empty());
  EXPECT_EQ(capture.CountContaining(
                "UDP: only part of sockets bound, using 2 threads max, multiport mode off"),
            1u);

  UdpSocket holder;
  const uint16_t taken = UdpManagerFreePorts(1);
  ASSERT_TRUE(holder.Create(UdpManagerLoopback(taken)));
  // The holder keeps the port until the end of the test, so the check bind of the next Listen is
  // refused.
  ASSERT_EQ(holder.Bind(UdpManagerLoopback(taken)), 0);
  EXPECT_EQ(manager.Listen(UdpManagerLoopback(taken)), -1);
  // The two sockets of the earlier Listen are gone as well: a failed Listen does not fall back to
  // the former port.
  EXPECT_TRUE(manager.Sockets().empty());
  EXPECT_TRUE(manager.IsEmpty()) << "the service loop answers again";
  EXPECT_EQ(manager.Listen(UdpManagerLoopback(port)), 0);
  // The lowered count of 2 belonged to that one Listen; the next starts from the settings again
  // and gets its four sockets.
  EXPECT_EQ(manager.Sockets().size(), 4u);
}

TEST(UDPSocketManagerTest, MultiportBindsTheExtraPortsOrTurnsItselfOff) {
  struct Case {
    const char* name;
    bool list;
    bool holdSecond;
  };
  // The three cases cover both sources of extra ports, those following the main port and those of
  // the list, and then a failing extra bind.
  const Case cases[] = {
      {"consecutive ports", false, false},
      {"listed ports", true, false},
      {"an extra port taken", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three in a row: the main port and the two that multiport takes after it when no list is
    // given.
    const uint16_t port = UdpManagerFreePorts(3);
    const uint16_t listed = UdpManagerFreePorts(2);
    const std::string list =
        std::to_string(listed) + " " + std::to_string(static_cast<uint16_t>(listed + 1));
    UdpManagerSettingsNode settings(
        {{TransferSettings::kNetUtp3Multiport, "true"},
         {TransferSettings::kNetUtp3MaxSocketThreads, "3"},
         {TransferSettings::kNetUtp3MultiportPorts, c.list ? list.c_str() : ""}});
    UdpSocket holder;
    if (c.holdSecond) {
      ASSERT_TRUE(holder.Create(UdpManagerLoopback(0)));
      // Only port + 1 is taken while port + 2 stays free, so the case shows that one failed extra
      // port drops all of them.
      ASSERT_EQ(holder.Bind(UdpManagerLoopback(static_cast<uint16_t>(port + 1))), 0);
    }
    LogCapture capture;
    UDPSocketManager manager("UDP4", settings.Get());
    ASSERT_EQ(manager.Listen(UdpManagerLoopback(port)), 0);
    EXPECT_EQ(manager.Sockets().size(), 3u);
    // Stays empty when an extra port is taken: Ports() then lists nothing, although the main port
    // still has its three sockets.
    std::vector<uint16_t> expected;
    if (c.list) {
      expected = {port, listed, static_cast<uint16_t>(listed + 1)};
    } else if (!c.holdSecond) {
      expected = {port, static_cast<uint16_t>(port + 1), static_cast<uint16_t>(port + 2)};
    }
    EXPECT_EQ(manager.Ports(), expected);
    // The check for empty comes first because size() is unsigned, and 0 - 1 would wrap to a huge
    // number.
    ASSERT_EQ(manager.ExtraSockets().size(), expected.empty() ? 0 : expected.size() - 1);
    for (size_t i = 0; i < manager.ExtraSockets().size(); ++i) {
      // Ports() starts with the main port, so extra socket i belongs to entry i + 1.
      EXPECT_EQ(manager.ExtraSockets()[i]->LocalAddress().GetPort(), expected[i + 1]);
    }
    EXPECT_EQ(manager.CurrentSettings().contextConfig.multiport, !c.holdSecond);
    EXPECT_EQ(capture.CountContaining("UDP: failed to bind extra port, multiport mode off"),
              c.holdSecond ? 1u : 0u);
  }
}

// A manager made without settings of its own (the network start's) reads
// the core manager's node, where the agent's configuration lands, at each
// Listen.
TEST(UDPSocketManagerTest, WithoutSettingsOfItsOwnTheManagerReadsTheCoreManagersNode) {
  SyncManager* core = SyncManager::Create();
  UDPSocketManager manager("UDP4");
  auto node = std::make_shared<TransferSettings>(TransferSettings::Global().shared_from_this());
  ASSERT_TRUE(node->SetValueFromText(TransferSettings::kNetUtp3MaxSocketThreads, "3"));
  // Installed after the manager was made and before Listen, so the three sockets below prove that
  // the node is looked up at Listen and not in the constructor.
  core->GetRunContext()->settings = node;
  ASSERT_EQ(manager.Listen(UdpManagerLoopback(UdpManagerFreePorts(1))), 0);
  EXPECT_EQ(manager.Sockets().size(), 3u);
  // Compares addresses: the manager must use this very node, not a copy with equal values.
  EXPECT_EQ(&manager.Settings(), node.get());
  // The manager finds its settings through the core manager, so it is stopped before that is
  // destroyed.
  manager.Shutdown();
  SyncManager::Destroy();
}

// A bad list turns multiport off and the manager listens on its port alone.
TEST(UDPSocketManagerTest, BadPortListListensWithoutMultiport) {
  UdpManagerSettingsNode settings({{TransferSettings::kNetUtp3Multiport, "true"},
                                   {TransferSettings::kNetUtp3MultiportPorts, "6000;x"}});
  LogCapture capture;
  UDPSocketManager manager("UDP4", settings.Get());
  const uint16_t port = UdpManagerFreePorts(1);
  ASSERT_EQ(manager.Listen(UdpManagerLoopback(port)), 0);
  EXPECT_TRUE(capture.Contains(
      "UDP: Failed to parse port list=6000;x, error=stoul, multiport feature OFF"));
  // Two sockets on the main port, as many as the default thread counts; the bad list costs only
  // the extra ports.
  EXPECT_EQ(manager.Sockets().size(), 2u);
  EXPECT_TRUE(manager.ExtraSockets().empty());
  EXPECT_TRUE(manager.Ports().empty());
}

// Without IPv6 in the kernel the manager logs the disable line, Listen
// answers success, and a uTP pipe made on it fails at its start.
TEST(UDPSocketManagerTest, FamilyWithoutUdpFailsEveryPipeAtItsStart) {
  UdpManagerSettingsNode settings({});
  UDPSocketManager manager("UDP6", settings.Get());
  uint8_t loopback[SockAddr::kAddressSize] = {};
  // With the other bytes zero this makes the IPv6 loopback address, which the log line prints as
  // ::1.
  loopback[15] = 1;
  const SockAddr address(loopback, 4321);
  LogCapture capture;
  {
    UdpManagerFaultyCalls calls;
    calls.refusedFamily = AF_INET6;
    EXPECT_EQ(manager.Listen(address), 0);
  }
  EXPECT_TRUE(capture.Contains("UDP: Disable UDP connection pool on [::1]:4321, no socket could "
                               "be created, error=" +
                               std::to_string(EAFNOSUPPORT)));
  EXPECT_TRUE(manager.Sockets().empty());
  EXPECT_FALSE(manager.IsUdpEnabled());
  for (TRANSPORT transport : {TRANSPORT::uTP, TRANSPORT::uTP2, TRANSPORT::uTP3}) {
    DataPipe* pipe =
        manager.CreateSocketPipe(transport, SockAddr(loopback, 5555), Quota::Links{}, true);
    // StartNT has to run on the manager's thread. The error and state are read right afterwards,
    // so the test relies on this call returning only once the task has run.
    manager.WaitThreadTask([pipe] { pipe->StartNT(); });
    EXPECT_EQ(pipe->GetError().code, SE_NET_PROTOCOL_DISABLED);
    EXPECT_EQ(pipe->GetState(), DataPipe::kError);
    pipe->DeletePipePtr();
  }
  // Released pipes leave the count on the manager's thread, perhaps a little later, so it is
  // polled.
  EXPECT_TRUE(UdpManagerEventually([&] { return manager.PipeCount() == 0; }));
}

// The factory opens the uTP transports on the manager of the remote's
// family; a family without a manager gets no connection.
TEST(UDPSocketManagerTest, ConnectionFactoryOpensUtpOnTheManagerOfTheFamily) {
  UdpManagerSettingsNode settings({});
  LogCapture capture;
  UDPSocketManager manager("UDP4", settings.Get());
  ASSERT_EQ(manager.Listen(UdpManagerLoopback(UdpManagerFreePorts(1))), 0);
  ASSERT_TRUE(UdpManagerEventually([&] { return manager.IsUdpEnabled(); }));
  // The first argument serves IPv4 and the second IPv6; the null one gives the family without a
  // manager used further down.
  ConnectionFactory::SetUdpPools(&manager, nullptr);
  // An address from a range reserved for documentation: no peer is expected to answer, and the
  // test looks only at the pipes that were opened.
  const SockAddr remote = SockAddr::Parse("192.0.2.7:4000");
  EXPECT_EQ(ConnectionFactory::GetPool(remote, TRANSPORT::uTP2), &manager);
  const std::vector<ConnectionPool*> pools = ConnectionFactory::AllPools();
  EXPECT_NE(std::find(pools.begin(), pools.end(), &manager), pools.end());

  ConnectionFactory::Request request(std::make_shared<RunContext>(), nullptr, nullptr);
  request.SetTarget(ConfigAddress(remote), TRANSPORT::uTP3, nullptr);
  DataPipe* top = ConnectionFactory::Open(request);
  ASSERT_NE(top, nullptr);
  // The factory returns the top of a stack, so the uTP3 pipe is looked for one level below it.
  EXPECT_NE(dynamic_cast<UTP3SocketWrapper*>(top->GetLower()), nullptr);
  EXPECT_EQ(top->GetBottomTransport(), TRANSPORT::uTP3);
  top->DeletePipePtr();

  uint8_t v6[SockAddr::kAddressSize] = {0x20, 0x01, 0x0d, 0xb8};
  ConnectionFactory::Request other(std::make_shared<RunContext>(), nullptr, nullptr);
  other.SetTarget(ConfigAddress(SockAddr(v6, 4000)), TRANSPORT::uTP, nullptr);
  EXPECT_EQ(ConnectionFactory::Open(other), nullptr);
  // The factory holds a plain pointer to this local manager, so it is cleared before the manager
  // goes out of scope.
  ConnectionFactory::SetUdpPools(nullptr, nullptr);
  EXPECT_TRUE(UdpManagerEventually([&] { return manager.PipeCount() == 0; }));
}

// The payload and overhead helpers of the engine's defaults.
TEST(UDPSocketManagerTest, AddressHelpersFollowTheFamily) {
  uint8_t v6[SockAddr::kAddressSize] = {0x20, 0x01, 0x0d, 0xb8};
  EXPECT_EQ(UDPSocketManager::MaxUdpPayload(SockAddr(v6, 1)), 1232u);
  EXPECT_EQ(UDPSocketManager::MaxUdpPayload(UdpManagerLoopback(1)), 1438u);
  EXPECT_EQ(UDPSocketManager::UdpOverhead(SockAddr(v6, 1)), 76u);
  EXPECT_EQ(UDPSocketManager::UdpOverhead(UdpManagerLoopback(1)), 28u);
}

// The ring for the older stacks holds its capacity less one (3600 with the
// default late factor); a datagram is visible only after the flush.
TEST(UDPSocketManagerTest, ForeignQueueHoldsUpToItsCapacityAndPublishesAtTheFlush) {
  UdpForeignQueue queue;
  queue.Reset(3601);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_port = htons(7);
  const uint8_t datagram[20] = {0x12, 0x01};
  size_t taken = 0;
  // Of the 3700 pushes, 3600 are taken and the last 100 refused. Entries not yet flushed already
  // use up room, and a full ring refuses new datagrams instead of overwriting old ones.
  for (int i = 0; i < 3700; ++i) {
    taken += queue.Push(reinterpret_cast<const sockaddr*>(&source),
                        reinterpret_cast<const sockaddr*>(&source), datagram, sizeof(datagram))
                 ? 1
                 : 0;
  }
  EXPECT_EQ(taken, 3600u);
  size_t seen = 0;
  // The callback counts as well, so an entry handed out too early would also spoil the total of
  // 3600 checked at the end.
  EXPECT_EQ(queue.Drain([&](UdpForeignQueue::Entry&) { ++seen; }), 0u) << "not flushed yet";
  queue.Flush();
  EXPECT_EQ(queue.Drain([&](UdpForeignQueue::Entry& entry) {
              EXPECT_EQ(entry.length, sizeof(datagram));
              EXPECT_EQ(entry.payload.data()[0], 0x12);
              // The port went in through htons and comes back as 7, so Port() answers in host
              // order.
              EXPECT_EQ(entry.source.Port(), 7);
              ++seen;
            }),
            3600u);
  EXPECT_EQ(seen, 3600u);
  // Draining gave the slots back. The second address is null here, and the push must accept that.
  EXPECT_TRUE(queue.Push(reinterpret_cast<const sockaddr*>(&source), nullptr, datagram, 20))
      << "room again once drained";
}

}  // namespace
