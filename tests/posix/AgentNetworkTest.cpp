// The built agent's network: its network threads, the TCP listeners of the
// peer port on every bind address, the port search when the port is taken,
// an incoming connection handed to the tunnel check, and the order in which
// SIGTERM takes it all down. Listeners are read with ss, peers are socat and
// python3, all on loopback.

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <algorithm>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/AgentStorageTest.h"
#include "support/RunTool.h"
#include "support/TextCount.h"
#include "support/WaitFor.h"

namespace {

// The agent's line once the listen step of its start has run.
constexpr const char* kListeningLine = "] Network reloaded";

// One listening TCP socket as ss shows it.
struct ListeningSocket {
  std::string local;  // "0.0.0.0:P", "[::]:P", ...
  std::string sendQueue;
  std::string process;
};

std::vector<ListeningSocket> ListeningSockets() {
  const ToolResult result = RunTool({"ss", "-ltnpH"});
  std::vector<ListeningSocket> sockets;
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string state, receiveQueue, peer;
    ListeningSocket socket;
    fields >> state >> receiveQueue >> socket.sendQueue >> socket.local >> peer;
    std::getline(fields, socket.process);
    sockets.push_back(socket);
  }
  return sockets;
}

std::string PortOf(const std::string& local) {
  return local.substr(local.rfind(':') + 1);
}

// The listeners of one process: local address to send queue.
std::vector<std::pair<std::string, std::string>> ListenersOf(pid_t pid) {
  std::vector<std::pair<std::string, std::string>> found;
  const std::string tag = "pid=" + std::to_string(pid) + ",";
  for (const ListeningSocket& socket : ListeningSockets()) {
    if (socket.process.find(tag) != std::string::npos) {
      found.emplace_back(socket.local, socket.sendQueue);
    }
  }
  std::sort(found.begin(), found.end());
  return found;
}

std::set<std::string> ThreadNames(pid_t pid) {
  std::set<std::string> names;
  const std::string folder = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(folder.c_str());
  if (tasks == nullptr) return names;
  while (dirent* entry = readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(folder + "/" + entry->d_name + "/comm");
    std::string name;
    if (std::getline(comm, name)) names.insert(name);
  }
  closedir(tasks);
  return names;
}

bool CanBind(int family, uint16_t port) {
  const int descriptor = socket(family, SOCK_STREAM, 0);
  if (descriptor < 0) return false;
  bool bound;
  if (family == AF_INET) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    bound = bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  } else {
    const int only = 1;
    setsockopt(descriptor, IPPROTO_IPV6, IPV6_V6ONLY, &only, sizeof(only));
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    bound = bind(descriptor, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  close(descriptor);
  return bound;
}

// count consecutive ports, from one that the system hands out, that are free
// for IPv4 and IPv6 now.
uint16_t FreePorts(int count) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const auto first = static_cast<uint16_t>(20000 + (getpid() * 7919 + attempt * 104729) % 40000);
    bool free = true;
    for (int i = 0; i < count && free; ++i) {
      free = CanBind(AF_INET, first + i) && CanBind(AF_INET6, first + i);
    }
    if (free) return first;
  }
  return 0;
}

class AgentNetworkTest : public AgentStorageTest {
 protected:
  AgentNetworkTest()
      : AgentStorageTest(QM_AGENT_PROGRAM), debugAll_("QUORVEX_SYNC_DEBUG_LOG", "FFFFFFFF") {}

  // sync.conf with the settings given as JSON members.
  void WriteConfig(const std::string& members) {
    std::string text = R"({"management_server": {"host": "127.0.0.1:8443"})";
    if (!members.empty()) text += ", " + members;
    ASSERT_TRUE(WriteFileText(work_ / "sync.conf", text + "}"));
  }
  std::string LogPath(int start) const {
    return work_ / ("sync-" + std::to_string(start) + ".log");
  }
  std::string Log(int start) const { return ReadFileText(LogPath(start)); }
  RunningProgram StartAgent(int start) const {
    return Start(LogPath(start), work_ / ("output-" + std::to_string(start)),
                 {"--config", work_ / "sync.conf"});
  }
  // Waits until the start's listen step has run.
  bool WaitListening(RunningProgram& agent, int start) const {
    WaitFor(
        [&] { return Log(start).find(kListeningLine) != std::string::npos || !agent.IsRunning(); });
    return Log(start).find(kListeningLine) != std::string::npos;
  }
  // The port the agent's IPv4 any-address listener uses; "" when none.
  static std::string PeerPort(pid_t pid) {
    for (const auto& [local, queue] : ListenersOf(pid)) {
      if (local.rfind("0.0.0.0:", 0) == 0) return PortOf(local);
    }
    return "";
  }

  ScopedEnv debugAll_;
};

TEST_F(AgentNetworkTest, EveryBindGroupListensOnAManagerOfItsOwnAndBadEntriesAreSkipped) {
  const uint16_t port = FreePorts(3);
  ASSERT_NE(port, 0);
  const std::string p = std::to_string(port), p1 = std::to_string(port + 1),
                    p2 = std::to_string(port + 2);
  WriteConfig(R"("listening_port": )" + p + R"(, "net.disable_ipv6": false, "net.http.threads": 2,
      "net.tcp.multiport.bind": "127.0.0.1:)" +
              p1 + ";lo:" + p2 + R"(,x,h:0,h:70000,h:abc")");
  RunningProgram agent = StartAgent(1);
  ASSERT_TRUE(WaitListening(agent, 1)) << Log(1);

  const std::set<std::string> threads = ThreadNames(agent.GetPid());
  for (const char* name : {"tcp", "scm", "tcp1", "tcp2", "tcp128", "tcp129"}) {
    EXPECT_EQ(threads.count(name), 1u) << name;
  }
  const std::string log = Log(1);
  EXPECT_EQ(CountOf(log, "increased TCP thread count to 3 to match bind address count"), 1u);
  EXPECT_EQ(CountOf(log, "failed to parse bind address x, ignored. Error=no port"), 1u);
  for (const char* entry : {"h:0", "h:70000", "h:abc"}) {
    EXPECT_EQ(CountOf(log, std::string("failed to parse bind address ") + entry +
                               ", ignored. Error=invalid port value"),
              1u)
        << entry;
  }
  // Each listens with a backlog of SOMAXCONN, as far as the kernel lets it.
  const int kernelMost = std::stoi(ReadFileText("/proc/sys/net/core/somaxconn"));
  const std::string backlog = std::to_string(std::min(SOMAXCONN, kernelMost));
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"0.0.0.0:" + p, backlog}, {"127.0.0.1:" + p1, backlog}, {"127.0.0.1:" + p2, backlog},
      {"[::1]:" + p2, backlog},  {"[::]:" + p, backlog},
  };
  std::vector<std::pair<std::string, std::string>> sortedExpected = expected;
  std::sort(sortedExpected.begin(), sortedExpected.end());
  EXPECT_EQ(ListenersOf(agent.GetPid()), sortedExpected);
  EXPECT_EQ(agent.Stop(), 0);
}

TEST_F(AgentNetworkTest, WithoutABindPortTheListenerIsInTheRandomRangeAndARestartKeepsIt) {
  WriteConfig("");
  std::string first;
  {
    RunningProgram agent = StartAgent(1);
    ASSERT_TRUE(WaitListening(agent, 1)) << Log(1);
    first = PeerPort(agent.GetPid());
    ASSERT_FALSE(first.empty()) << Log(1);
    EXPECT_GE(std::stoi(first), 10000);
    EXPECT_LE(std::stoi(first), 64999);
    EXPECT_EQ(agent.Stop(), 0);
  }
  RunningProgram again = StartAgent(2);
  ASSERT_TRUE(WaitListening(again, 2)) << Log(2);
  EXPECT_EQ(PeerPort(again.GetPid()), first);
  EXPECT_EQ(again.Stop(), 0);
}

TEST_F(AgentNetworkTest, ABusyBindPortMovesTheListenerToTheNextPortWithAWarning) {
  const uint16_t port = FreePorts(2);
  ASSERT_NE(port, 0);
  const std::string p = std::to_string(port);
  RunningProgram holder({"socat", "TCP-LISTEN:" + p, "/dev/null"}, work_.Path(),
                        work_ / "socat-output");
  ASSERT_TRUE(WaitFor([&] { return !CanBind(AF_INET, port); }));
  WriteConfig(R"("listening_port": )" + p);
  RunningProgram agent = StartAgent(1);
  ASSERT_TRUE(WaitListening(agent, 1)) << Log(1);
  EXPECT_EQ(PeerPort(agent.GetPid()), std::to_string(port + 1));
  EXPECT_TRUE(WaitFor([&] {
    return Log(1).find("Bind port " + p + " is busy (") != std::string::npos;
  })) << Log(1);
  const std::string log = Log(1);
  const size_t warning = log.find("Bind port " + p + " is busy (");
  ASSERT_NE(warning, std::string::npos);
  EXPECT_NE(log.find("Address already in use", warning), std::string::npos) << log;
  EXPECT_EQ(agent.Stop(), 0);
}

TEST_F(AgentNetworkTest, TwoAgentsOfOneUserGivenOnePortEndOnTwoPorts) {
  const uint16_t port = FreePorts(2);
  ASSERT_NE(port, 0);
  WriteConfig(R"("listening_port": )" + std::to_string(port));
  RunningProgram first = StartAgent(1);
  ASSERT_TRUE(WaitListening(first, 1)) << Log(1);
  // The second agent needs a storage folder of its own.
  const std::string otherStorage = work_ / "other";
  ASSERT_EQ(mkdir(otherStorage.c_str(), 0700), 0);
  std::vector<std::string> arguments = {
      QM_AGENT_PROGRAM, "--nodaemon", "--storage", otherStorage,
      "--log",          LogPath(2),   "--config",  work_ / "sync.conf"};
  RunningProgram second(arguments, work_.Path(), work_ / "output-2");
  ASSERT_TRUE(WaitListening(second, 2)) << Log(2);
  const std::string firstPort = PeerPort(first.GetPid());
  const std::string secondPort = PeerPort(second.GetPid());
  EXPECT_EQ(firstPort, std::to_string(port));
  EXPECT_EQ(secondPort, std::to_string(port + 1));
  // Each port is held by one process alone.
  for (const std::string& held : {firstPort, secondPort}) {
    size_t holders = 0;
    for (const ListeningSocket& socket : ListeningSockets()) {
      holders += socket.local == "0.0.0.0:" + held;
    }
    EXPECT_EQ(holders, 1u) << held;
  }
  EXPECT_EQ(second.Stop(), 0);
  EXPECT_EQ(first.Stop(), 0);
}

TEST_F(AgentNetworkTest, APeerConnectionIsAcceptedAndClosedAndSigtermClosesTheListenersFirst) {
  WriteConfig("");
  RunningProgram agent = StartAgent(1);
  ASSERT_TRUE(WaitListening(agent, 1)) << Log(1);
  const std::string port = PeerPort(agent.GetPid());
  ASSERT_FALSE(port.empty());
  const char* const kBufferLine = "setsockopt(SO_RCVBUF) for TCP: Failed increasing to 5242880, got ";
  const size_t bufferLines = CountOf(Log(1), kBufferLine);
  // An accepted connection goes to a tunnel check, whose encryption layer
  // refuses bytes that are no TLS handshake: the client sees its connection
  // closed, with nothing sent back.
  const ToolResult client =
      RunTool({"python3", "-c",
               "import socket,sys\n"
               "s=socket.create_connection(('127.0.0.1'," +
                   port +
                   "),timeout=30)\n"
                   "s.sendall(b'GET / HTTP/1.0\\r\\n\\r\\n')\n"
                   "try:\n"
                   "  d=s.recv(1)\n"
                   "except ConnectionResetError:\n"
                   "  d=b''\n"
                   "sys.stdout.write('closed' if d==b'' else 'data')\n"});
  EXPECT_EQ(client.exitCode, 0);
  EXPECT_EQ(client.output, "closed");

  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_TRUE(WaitFor([&] { return !agent.IsRunning(); }));
  EXPECT_EQ(agent.Stop(), 0);
  const std::string log = Log(1);
  EXPECT_LT(log.find("Received shutdown request"), log.find("TorrentSession: torn down")) << log;
  EXPECT_TRUE(ListenersOf(agent.GetPid()).empty());

  // A socket that cannot get its buffer says so once (the listener, and the
  // console connection the configuration asks for); the connection the
  // listener accepted adds no line.
  std::ifstream limitFile("/proc/sys/net/core/rmem_max");
  long limit = 0;
  if (limitFile >> limit && limit < 5242880) {
    EXPECT_GE(bufferLines, 1u) << log;
    EXPECT_EQ(CountOf(log, kBufferLine), bufferLines) << log;
  }
}

}  // namespace
