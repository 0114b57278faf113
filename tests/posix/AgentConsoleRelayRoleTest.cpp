// The built agent in the relay-server role under the test console, which
// comes in through the agent's SOCKS port as BIND tunnels (the agent never
// dials it): the console client builds its link on the tunnel it is handed,
// and takes the next tunnel when that link ends.

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "support/AgentStorageTest.h"
#include "support/RunningProgram.h"
#include "support/TcpTestChain.h"
#include "support/TestConsole.h"
#include "support/TextCount.h"
#include "support/WaitFor.h"

namespace {

constexpr const char* kRelayApprove = R"({"m":"status","subsystem":"auth","status":"approved"})";

class AgentConsoleRelayRoleTest : public AgentStorageTest {
 protected:
  AgentConsoleRelayRoleTest() : AgentStorageTest(QM_AGENT_PROGRAM) {}

  std::string Log() const { return ReadFileText(work_ / "sync.log"); }

  // Connections of the console that carried a frame of type from the agent.
  static std::set<int> ConnectionsWith(const TestConsole& console, const std::string& type) {
    std::set<int> numbers;
    for (const TestConsole::Frame& frame : console.Received()) {
      if (frame.type == type) numbers.insert(frame.connection);
    }
    return numbers;
  }
};

// The console's management address is configured but never dialled: the
// registration, the approval and the status reports all travel the SOCKS
// tunnel the agent was handed, which the relay server then takes as the
// validated console. When the console drops that link, the agent registers
// again on the next waiting tunnel.
TEST_F(AgentConsoleRelayRoleTest, TheConsoleComesInThroughTheSocksPortAndAgainAfterADrop) {
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kRelayApprove + "]}]}");
  ASSERT_TRUE(console.Started());
  const uint16_t relayPort = TcpTestFreePort();
  const uint16_t socksPort = TcpTestFreePort();
  ASSERT_NE(relayPort, 0);
  ASSERT_NE(socksPort, 0);
  ASSERT_TRUE(WriteFileText(StoragePath("debug.txt"), R"({"log_mask":"FFFFFFFF"})"));
  ASSERT_TRUE(WriteFileText(work_ / "sync.conf",
                            R"({"management_server": {"host": ")" + console.Address() + R"("}})"));
  RunningProgram agent =
      Start(work_ / "sync.log", work_ / "output",
            {"--config", work_ / "sync.conf", "--proxy", "--proxyport", std::to_string(relayPort),
             "--socksport", std::to_string(socksPort)});
  ASSERT_TRUE(WaitUntilUp(agent, work_ / "sync.log")) << ReadFileText(work_ / "output");
  console.SetSocksTarget("127.0.0.1:" + std::to_string(socksPort));

  ASSERT_TRUE(console.WaitForReceived("status")) << Log().substr(0, 20000);
  const std::set<int> first = ConnectionsWith(console, "id");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(WaitFor(
      [&] { return Log().find("RelayServer: RS validated MC connection") != std::string::npos; }));
  EXPECT_TRUE(WaitFor([&] {
    return Log().find("RelayServer: waiting for incoming connection from management console") !=
           std::string::npos;
  }));

  // The console ends the link: the agent comes back on another tunnel.
  console.Send(R"({"close":true})");
  ASSERT_TRUE(
      WaitFor([&] { return ConnectionsWith(console, "id").size() == 2; }, std::chrono::seconds(90)))
      << Log().substr(0, 20000);
  const std::set<int> both = ConnectionsWith(console, "id");
  const int second = *both.rbegin();
  EXPECT_GT(second, *first.begin());
  ASSERT_TRUE(WaitFor([&] {
    for (const TestConsole::Frame& frame : console.Received()) {
      if (frame.connection == second && frame.type == "status") return true;
    }
    return false;
  }));
  // Every frame came over a tunnel: the configured address was never dialled.
  for (const TestConsole::Frame& frame : console.Frames()) {
    EXPECT_TRUE(frame.socks) << frame.text;
  }
  EXPECT_TRUE(WaitFor([&] { return CountOf(Log(), "ConnectVia tunnel=") >= 2; }))
      << CountOf(Log(), "ConnectVia tunnel=");
  EXPECT_EQ(agent.Stop(), 0);
}

}  // namespace
