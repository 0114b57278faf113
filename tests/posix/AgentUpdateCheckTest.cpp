// The built agent's daily update check: with check_for_updates on and the
// update server on loopback, the first check goes out within a minute of the
// start, to the server the debug options name.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/AgentStorageTest.h"
#include "support/HttpResponder.h"
#include "support/WaitFor.h"

namespace {

class AgentUpdateCheckTest : public AgentStorageTest {
 protected:
  AgentUpdateCheckTest() : AgentStorageTest(QM_AGENT_PROGRAM) {}
};

TEST_F(AgentUpdateCheckTest, TheDailyCheckReachesTheUpdateServerSoonAfterTheStart) {
  HttpResponder server("answer", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nde");
  ASSERT_TRUE(WriteFileText(StoragePath("debug.txt"),
                            R"({"update_server": "http://127.0.0.1:)" +
                                std::to_string(server.Port()) + R"("})"));
  ASSERT_TRUE(WriteFileText(work_ / "sync.conf",
                            R"({"management_server": {"host": "127.0.0.1:8443"},)"
                            R"( "check_for_updates": true})"));
  RunningProgram agent = Start(work_ / "sync.log", work_ / "output", {"--config", work_ / "sync.conf"});
  ASSERT_TRUE(WaitUntilUp(agent, work_ / "sync.log"));
  EXPECT_TRUE(WaitFor([&] { return !server.Requests().empty(); }, std::chrono::seconds(60)));
  const std::string request = server.Requests();
  EXPECT_NE(request.find("GET /cfu.php?arch="), std::string::npos) << request;
  EXPECT_EQ(request.find("forced=1"), std::string::npos);
  EXPECT_EQ(server.Accepted(), 1);
  EXPECT_EQ(agent.Stop(), 0);
}

}  // namespace
