// The network as a whole: the texts of socket error numbers in network
// reports, the grammar of net.tcp.multiport.bind and the TCP and HTTP groups
// that the peer port's listening makes.
#include "net/Network.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "../support/LogCapture.h"
#include "../support/WaitFor.h"
#include "core/SettingsRecords.h"
#include "core/TransferSettings.h"
#include "logging/LogCategory.h"
#include "net/NetQuota.h"
#include "net/TcpListenSocketPipe.h"
#include "net/util/NetworkInterfaces.h"
#include "util/BencJsonParser.h"

namespace {

constexpr uint32_t kBindLog = LogCategory::kNetwork | LogCategory::kDetail29;

TEST(SocketErrorToStringTest, OwnWordsForMisleadingNumbersAndTheSystemsTextOtherwise) {
  EXPECT_EQ(Net::SocketErrorToString(0), nullptr);
  // The system's texts of these would mislead in a network report ("File too
  // large" for a datagram, a bare "Operation not permitted" for a firewall).
  for (const int error : {EPERM, EFBIG, ECONNABORTED, ETIMEDOUT, Net::kPolicyRefusedError}) {
    SCOPED_TRACE(error);
    const char* text = Net::SocketErrorToString(error);
    ASSERT_NE(text, nullptr);
    EXPECT_GT(std::strlen(text), 10u);
  }
  EXPECT_STREQ(Net::SocketErrorToString(ECONNABORTED), "Connection aborted by the local system");
  EXPECT_STREQ(Net::SocketErrorToString(ECONNREFUSED), "Connection refused");
  EXPECT_STREQ(Net::SocketErrorToString(EADDRINUSE), "Address already in use");
  EXPECT_STREQ(Net::SocketErrorToString(ECONNRESET), "Connection reset by peer");
}

TEST(SocketErrorToStringTest, EachThreadKeepsItsOwnText) {
  const char* mine = Net::SocketErrorToString(ECONNREFUSED);
  std::string theirs;
  std::thread other([&] { theirs = Net::SocketErrorToString(ECONNRESET); });
  other.join();
  EXPECT_STREQ(mine, "Connection refused");
  EXPECT_EQ(theirs, "Connection reset by peer");
}

// Literals of either family, and "lo" as the loopback interface's two
// addresses, whatever the machine's interfaces are.
SockAddr NetworkTestResolve(uint8_t family, const std::string& host) {
  if (host == "lo") {
    bool ok = false;
    return family == SockAddr::kFamilyIPv4 ? SockAddr(0x7F000001u, 0) : SockAddr::Parse("::1", &ok);
  }
  bool ok = false;
  const SockAddr literal = SockAddr::Parse(host.c_str(), &ok);
  return ok && literal.GetFamily() == family ? literal : SockAddr();
}

std::string GroupsText(const std::vector<Net::BindGroup>& groups) {
  std::string text;
  for (const Net::BindGroup& group : groups) {
    if (!text.empty()) text += ";";
    for (size_t i = 0; i < group.size(); ++i) {
      text += (i != 0 ? "," : "") + group[i].ToString();
    }
  }
  return text;
}

TEST(BindGroupsTest, TheMultiportGrammarCutsGroupsAndEntriesAndSkipsBadEntries) {
  struct Case {
    const char* text;
    const char* groups;
    const char* logged;
  };
  const Case cases[] = {
      {"", "", nullptr},
      {"10.0.0.5:4000,10.0.0.6:4000;lo:4001",
       "10.0.0.5:4000,10.0.0.6:4000;127.0.0.1:4001,[::1]:4001", nullptr},
      // The empty group after the semicolon is dropped; the literal gives no
      // IPv6 address.
      {"0.0.0.0:4000;", "0.0.0.0:4000", nullptr},
      {"fe80::1:4000", "[fe80::1]:4000", nullptr},
      {" 10.0.0.5:4000 , ,", "10.0.0.5:4000", nullptr},
      {"x", "", "failed to parse bind address x, ignored. Error=no port"},
      {"h:0", "", "failed to parse bind address h:0, ignored. Error=invalid port value"},
      {"h:70000", "", "failed to parse bind address h:70000, ignored. Error=invalid port value"},
      {"h:abc", "", "failed to parse bind address h:abc, ignored. Error=invalid port value"},
      // A bad entry leaves the others of its group.
      {"x,10.0.0.5:4000;;10.0.0.6:1", "10.0.0.5:4000;10.0.0.6:1", "Error=no port"},
      // A host that names nothing adds no address.
      {"no-such-host:4000", "", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture log(kBindLog);
    EXPECT_EQ(GroupsText(Net::ParseBindGroups(c.text, &NetworkTestResolve)), c.groups);
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.Contains(c.logged));
    } else {
      EXPECT_FALSE(log.Contains("failed to parse bind address"));
    }
  }
}

// A settings node below the registered defaults, as the agent's is.
class NetworkGroupsTest : public testing::Test {
 protected:
  NetworkGroupsTest()
      : root_(std::make_shared<TransferSettings>(nullptr)),
        agent_(std::make_shared<TransferSettings>(root_)) {
    TransferSettings::RegisterDefaults(*root_);
    NetworkInterfaces::Configure("", "");
  }
  ~NetworkGroupsTest() override {
    auto closing = Net::CloseListeners();
    while (closing.ResumeInnermost()) {
    }
    // Every listener leaves its manager's poll before the manager stops.
    for (ConnectionPoolGroup* group : {&Net::TcpGroup(), &Net::HttpGroup()}) {
      for (const std::unique_ptr<ConnectionPool>& pool : group->pools) {
        EXPECT_TRUE(WaitFor([&] { return pool->PipeCount() == 0; }));
      }
    }
    Net::DestroyPools();
    NetQuota::Instance().Stop();
    NetworkInterfaces::Reset();
  }

  // Ports of this test program's own (offsets 0 to 11), apart from those of
  // other programs' and below the ephemeral range, where another test's
  // outgoing connection could hold one.
  static std::string Port(int offset) {
    return std::to_string(20000 + (getpid() % 1000) * 12 + offset);
  }

  void Set(const char* name, const char* json) {
    const BencEntity value = JsonToBenc(json);
    ASSERT_TRUE(agent_->SetValue(agent_->FindIndex(name), &value, nullptr)) << name;
  }
  bool Listen() { return Net::SetTcpListenPort(SockAddr(0u, 0), SockAddr::Any(true), *agent_); }

  std::shared_ptr<TransferSettings> root_;
  std::shared_ptr<TransferSettings> agent_;
  std::map<int, std::string> ports_;
};

TEST_F(NetworkGroupsTest, EveryBindGroupGetsAManagerAndTheThreadCountFollows) {
  Set("net.tcp.multiport.bind", ("\"127.0.0.1:" + Port(1) + ";lo:" + Port(2) + "\"").c_str());
  LogCapture log(kBindLog);
  ASSERT_TRUE(Listen());
  EXPECT_EQ(agent_->GetInt(TransferSettings::kNetTcpThreads), 3);
  EXPECT_TRUE(log.Contains("increased TCP thread count to 3 to match bind address count"));
  ConnectionPoolGroup& tcp = Net::TcpGroup();
  ASSERT_EQ(tcp.pools.size(), 3u);
  for (uint16_t i = 0; i < 3; ++i) EXPECT_EQ(tcp.pools[i]->GetNumber(), i);
  EXPECT_EQ(&Net::HttpGroup().Resolve(), &tcp) << "net.http.threads 0 follows the TCP group";

  // Fewer groups keep the thread count's managers.
  Set("net.tcp.multiport.bind", R"("")");
  ASSERT_TRUE(Listen());
  EXPECT_EQ(tcp.pools.size(), 3u);
}

TEST_F(NetworkGroupsTest, AReadOnlyThreadCountStaysAndTheManagersAreMadeAllTheSame) {
  Set("net.tcp.multiport.bind",
      ("\"127.0.0.1:" + Port(1) + ";127.0.0.1:" + Port(2) + "\"").c_str());
  Set("net.tcp.threads", R"({"ro":true,"value":1})");
  LogCapture log(kBindLog | LogCategory::kCore);
  ASSERT_TRUE(Listen());
  EXPECT_TRUE(log.Contains("Settings: \"net.tcp.threads\" is RO, has not been changed"));
  EXPECT_EQ(agent_->GetInt(TransferSettings::kNetTcpThreads), 1);
  EXPECT_EQ(Net::TcpGroup().pools.size(), 3u);
}

TEST_F(NetworkGroupsTest, HttpThreadsGiveTheHttpGroupManagersOfItsOwnFrom128) {
  Set("net.http.threads", "2");
  ASSERT_TRUE(Listen());
  ConnectionPoolGroup& http = Net::HttpGroup();
  EXPECT_EQ(http.alias, nullptr);
  ASSERT_EQ(http.pools.size(), 2u);
  EXPECT_EQ(http.pools[0]->GetNumber(), 128);
  EXPECT_EQ(http.pools[1]->GetNumber(), 129);
  EXPECT_EQ(Net::GetHttpPool(1), http.pools[1].get());
  Set("net.http.threads", "0");
  ASSERT_TRUE(Listen());
  EXPECT_TRUE(http.pools.empty());
  EXPECT_EQ(Net::GetHttpPool(0), Net::GetTcpPool(0));
}

// The HTTP client's thread picks managers of the HTTP group while the core
// thread's listen changes the groups (a network reload binds again after
// the network runs): it sees a whole group each time, never a vector being
// changed (ThreadSanitizer reports the race otherwise).
TEST_F(NetworkGroupsTest, TheHttpGroupReadFromAnotherThreadWhileListeningChangesIt) {
  ASSERT_TRUE(Listen());
  std::atomic<bool> stop{false};
  std::atomic<size_t> reads{0};
  std::atomic<size_t> found{0};
  // Only the pointers: a manager a smaller group gives up is deleted.
  std::thread reader([&] {
    while (!stop.load()) {
      const size_t count = Net::GetHttpPoolCount();
      for (size_t i = 0; i <= count; ++i) {
        if (Net::GetHttpPool(i) != nullptr) ++found;
      }
      ++reads;
    }
  });
  for (const char* threads : {"2", "0", "3", "0", "1"}) {
    Set("net.http.threads", threads);
    EXPECT_TRUE(Listen()) << threads;
  }
  EXPECT_TRUE(WaitFor([&] { return reads.load() > 10; }));
  stop.store(true);
  reader.join();
  EXPECT_EQ(Net::GetHttpPoolCount(), 1u);
  EXPECT_EQ(Net::HttpGroup().pools.size(), 1u);
  EXPECT_GT(found.load(), 0u);
}

// A relay server that makes real listeners and notes each it was asked for.
class NetworkTestRelay : public RelayListenSource {
 public:
  explicit NetworkTestRelay(std::vector<std::string>& calls) : calls_(calls) {}
  TcpListenSocketPipe* MakeListener(ConnectionPool* pool, const SockAddr& address,
                                    bool socks) override {
    calls_.push_back((socks ? "socks " : "relay ") + address.ToString());
    return new TcpListenSocketPipe(pool, address, true, true);
  }

 private:
  std::vector<std::string>& calls_;
};

TEST_F(NetworkGroupsTest, InTheProxyRoleOnlyTheRelayAndSocksListenersOpenOnTheFirstManager) {
  const int32_t savedBindPort = CoreSettings().bind_port.load();
  const auto relayPort = static_cast<uint16_t>(std::stoi(Port(10)));
  const std::string socksPort = Port(11);
  // The relay's listeners open on the TCP group's first manager. (Net::Start
  // would also block SIGPIPE for this test program's thread.)
  Net::TcpGroup().Resize(1);
  Set("net.tcp.multiport.bind", ("\"127.0.0.1:" + Port(1) + "\"").c_str());
  std::vector<std::string> calls;
  struct Case {
    int32_t bindPort;
    std::vector<std::string> calls;
  };
  const std::string relay = std::to_string(relayPort);
  const Case cases[] = {
      {relayPort,
       {"relay 127.0.0.1:" + relay, "relay [::1]:" + relay, "socks 127.0.0.1:" + socksPort,
        "socks [::1]:" + socksPort}},
      // Without bind_port the relay port stays closed.
      {0, {"socks 127.0.0.1:" + socksPort, "socks [::1]:" + socksPort}},
  };
  bool ok = false;
  SockAddr ipv6 = SockAddr::Parse("::1", &ok);
  ipv6.SetPort(relayPort);
  const SockAddr ipv4(0x7F000001u, relayPort);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bindPort);
    CoreSettings().bind_port.store(c.bindPort);
    calls.clear();
    Net::SetRelayServer(std::make_unique<NetworkTestRelay>(calls),
                        static_cast<uint16_t>(std::stoi(socksPort)));
    EXPECT_TRUE(Net::SetTcpListenPort(ipv4, ipv6, *agent_));
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(Net::TcpGroup().pools.size(), 1u) << "no bind group was made";
    // The close deletes the relay server.
    auto closing = Net::CloseListeners();
    while (closing.ResumeInnermost()) {
    }
    EXPECT_EQ(Net::GetRelayServer(), nullptr);
    // The listeners give their ports up once gone from their manager.
    ConnectionPool* pool = Net::GetTcpPool(0);
    ASSERT_TRUE(WaitFor([&] { return pool->PipeCount() == 0; }));
  }
  CoreSettings().bind_port.store(savedBindPort);
}

}  // namespace
