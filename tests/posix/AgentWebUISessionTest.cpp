// The built agent's web UI session cookie: the first answer sets "GUID",
// the next request that sends it back keeps its session (no new cookie),
// and the events request of that session waits instead of being refused.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/AgentStorageTest.h"
#include "support/RunTool.h"
#include "support/WaitFor.h"

namespace {

class AgentWebUISessionTest : public AgentStorageTest {
 protected:
  AgentWebUISessionTest() : AgentStorageTest(QM_AGENT_PROGRAM) {}

  // One curl request with the test's cookie jar: head and body.
  std::string Get(const std::string& port, const std::string& query, const char* maxTime = "20") {
    const std::string jar = work_ / "cookies";
    return RunTool({"curl", "-s", "-i", "--max-time", maxTime, "-c", jar, "-b", jar,
                    "http://127.0.0.1:" + port + "/gui/?" + query})
        .output;
  }
};

TEST_F(AgentWebUISessionTest, TheCookieCarriesOneSessionAcrossRequests) {
  ASSERT_TRUE(WriteFileText(
      work_ / "sync.conf",
      R"({"management_server": {"host": "127.0.0.1:8443"}, "webui": {"listen": "127.0.0.1:0"}})"));
  RunningProgram agent =
      Start(work_ / "sync.log", work_ / "output", {"--config", work_ / "sync.conf"});
  ASSERT_TRUE(WaitUntilUp(agent, work_ / "sync.log")) << ReadFileText(work_ / "output");
  std::string port;
  ASSERT_TRUE(WaitFor([&] {
    port = Stored("http.port");
    return !port.empty();
  }));

  const std::string first = Get(port, "action=page");
  EXPECT_NE(first.find("HTTP/1.1 404"), std::string::npos) << first;
  EXPECT_NE(first.find("Set-Cookie: GUID="), std::string::npos) << first;
  EXPECT_NE(first.find("; Path=/; HttpOnly; SameSite=Strict\r\n"), std::string::npos) << first;
  const std::string second = Get(port, "action=page");
  EXPECT_NE(second.find("HTTP/1.1 404"), std::string::npos) << second;
  EXPECT_EQ(second.find("Set-Cookie"), std::string::npos) << "the same session: " << second;

  // A full session's events request waits: curl's own limit ends it
  // unanswered, where a guest's would have had its refusal at once.
  const std::string events = Get(port, "action=events", "3");
  EXPECT_EQ(events.find("HTTP/1.1"), std::string::npos) << events;
  // Without the cookie the session is a new guest, refused at once.
  const std::string guest = RunTool({"curl", "-s", "--max-time", "20",
                                     "http://127.0.0.1:" + port + "/gui/?action=events"})
                                .output;
  EXPECT_EQ(guest, "{\"error\":\"SE_WU_CONNECTION_NOT_INITIALIZED\",\"status\":1000000000506}");
  EXPECT_EQ(agent.Stop(), 0);
}

}  // namespace
