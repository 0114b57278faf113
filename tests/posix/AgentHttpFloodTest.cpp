// Hostile clients against the built agent's web UI listener, in the test's
// own network namespace: a client that pipelines requests and never reads
// the answers, and many connections that each announce a 16 MiB body. The
// agent's resident memory stays within a bound, the answers are the right
// ones, and a well-behaved client is still served meanwhile.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "support/AgentStorageTest.h"
#include "support/ResidentMemory.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/RunningProgram.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "support/TestSecret.h"
#include "support/WaitFor.h"

namespace {

constexpr const char* kPort = "8893";

class AgentHttpFloodTest : public AgentStorageTest {
 protected:
  // Freed memory goes back at once in a sanitizer build too, so that the
  // resident figure follows what the agent holds.
  AgentHttpFloodTest()
      : AgentStorageTest(QM_AGENT_PROGRAM),
        sanitizer_("ASAN_OPTIONS", FreedMemoryReturnedAsanOptions().c_str()) {}

  std::string LogPath() const { return work_ / "sync.log"; }
  std::string Log() const { return ReadFileText(LogPath()); }
  RunningProgram StartAgent(const std::vector<std::string>& extra) {
    const std::string config = work_ / "sync.conf";
    EXPECT_TRUE(
        WriteFileText(config, std::string(R"({"management_server": {"host": "127.0.0.1:8443"}, )"
                                          R"("webui": {"listen": "127.0.0.1:)") +
                                  kPort + R"("}})"));
    std::vector<std::string> arguments = {"--config", config};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return Start(LogPath(), work_ / "output", arguments);
  }
  bool WaitListening(RunningProgram& agent) {
    return WaitFor([&] { return Stored("http.port") == kPort || !agent.IsRunning(); }) &&
           agent.IsRunning();
  }
  // A well-behaved client's status for path, within 30 s.
  static std::string Curl(const std::string& path, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> arguments = {"curl", "-s",        "--max-time", "30",
                                          "-o",   "/dev/null", "-w",         "%{http_code}"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(std::string("http://127.0.0.1:") + kPort + path);
    return RunTool(arguments).output;
  }
  // The flood script's run in the mode with its arguments after the agent's
  // address and pid; its output.
  std::string Flood(RunningProgram& agent, const std::vector<std::string>& arguments,
                    const std::string& name) {
    std::vector<std::string> command = {"python3",    SourceDir() + "/tests/support/http-flood.py",
                                        arguments[0], "127.0.0.1",
                                        kPort,        std::to_string(agent.GetPid())};
    command.insert(command.end(), arguments.begin() + 1, arguments.end());
    const std::string output = work_ / (name + ".output");
    flood_ = std::make_unique<RunningProgram>(command, work_.Path(), output);
    return output;
  }
  static long long Field(const std::string& text, const std::string& name) {
    const size_t at = text.find(name + " ");
    return at == std::string::npos ? -1 : atoll(text.c_str() + at + name.size() + 1);
  }

  ScopedEnv sanitizer_;
  std::unique_ptr<RunningProgram> flood_;
};

// 100,000 pipelined requests whose answers are never read: the agent stops
// reading the connection while its answers wait, so its memory stays put,
// and another client is answered while the flood holds its connection.
TEST_F(AgentHttpFloodTest, PipelinedRequestsNeverReadCostAtMost64MiB) {
  RunningProgram agent = StartAgent({});
  ASSERT_TRUE(WaitListening(agent)) << Log() << ReadFileText(work_ / "output");
  const std::string output = Flood(agent, {"pipeline", "100000", "15"}, "pipeline");
  // The flood has filled what the agent lets it once its first seconds pass.
  ASSERT_FALSE(WaitFor([&] { return !flood_->IsRunning(); }, std::chrono::seconds(5)));
  EXPECT_EQ(Curl("/gui/x"), "404");
  ASSERT_TRUE(WaitFor([&] { return !flood_->IsRunning(); }, std::chrono::seconds(60)));
  const std::string result = ReadFileText(output);
  std::printf("%s", result.c_str());
  const long long baseline = Field(result, "baseline_kib");
  ASSERT_GT(baseline, 0) << result;
  EXPECT_LT(Field(result, "peak_kib") - baseline, 64 * 1024) << result;
  EXPECT_GT(Field(result, "sent"), 0) << result;
  ASSERT_TRUE(agent.IsRunning()) << Log();
  EXPECT_EQ(Curl("/gui/x"), "404");
  EXPECT_EQ(agent.Stop(), 0);
}

// 100 connections that each announce a 16 MiB body, to a path no route
// takes and to web UI pages without the password they need: each is
// answered at the end of its head and closed, no body is read, and the
// agent's memory stays put. One address holds at most 64 such connections
// at once; the others are closed unanswered.
TEST_F(AgentHttpFloodTest, BodiesNobodyTakesAreNeverRead) {
  const std::string password = TestSecret("-flood-pw");
  RunningProgram agent = StartAgent({"--setting", "webui.password=" + password});
  ASSERT_TRUE(WaitListening(agent)) << Log() << ReadFileText(work_ / "output");
  for (const auto& [path, status] : {std::pair<std::string, int>{"/nowhere", 404},
                                     std::pair<std::string, int>{"/gui/?action=x", 401}}) {
    const std::string output =
        Flood(agent, {"bodies", "100", path, "20"}, "bodies-" + std::to_string(status));
    ASSERT_TRUE(WaitFor([&] { return !flood_->IsRunning(); }, std::chrono::seconds(60)));
    const std::string result = ReadFileText(output);
    std::printf("%s: %s", path.c_str(), result.c_str());
    const long long answered = Field(result, "status " + std::to_string(status));
    const long long closed = std::max(Field(result, "status 0"), 0LL);
    EXPECT_GE(answered, 1) << result;
    EXPECT_EQ(answered + closed, 100) << result;
    // What a connection's kernel buffers took before the close, never its
    // whole body: the agent reads nothing after the last answer (its
    // receive buffer is at most 10 MiB, the sender's held at 128 KiB).
    EXPECT_LT(Field(result, "largest_body_bytes"), 16LL * 1048576) << result;
    const long long baseline = Field(result, "baseline_kib");
    ASSERT_GT(baseline, 0) << result;
    EXPECT_LT(Field(result, "peak_kib") - baseline, 64 * 1024) << result;
  }
  ASSERT_TRUE(agent.IsRunning()) << Log();
  EXPECT_EQ(Curl("/gui/x", {"-u", "admin:" + password}), "404");
  EXPECT_EQ(agent.Stop(), 0);
}

// 4 s of asking for pages that do not exist, each under another name (some
// thousands): every one is answered 404, and the web UI archive's "Can't
// locate" line is counted, written about once a second with the count, not
// once a request.
TEST_F(AgentHttpFloodTest, MissingPagesAreCountedNotLoggedOneByOne) {
  RunningProgram agent = StartAgent({});
  ASSERT_TRUE(WaitListening(agent)) << Log() << ReadFileText(work_ / "output");
  const std::string output = Flood(agent, {"misses", "4"}, "misses");
  ASSERT_TRUE(WaitFor([&] { return !flood_->IsRunning(); }, std::chrono::seconds(300)));
  const std::string result = ReadFileText(output);
  std::printf("%s", result.c_str());
  EXPECT_GT(Field(result, "status 404"), 100) << result;
  EXPECT_EQ(result.find("status 2"), std::string::npos) << result;
  const size_t at = result.find("seconds ");
  ASSERT_NE(at, std::string::npos) << result;
  const double seconds = atof(result.c_str() + at + 8);
  ASSERT_TRUE(agent.IsRunning()) << Log();
  const std::string log = Log();
  size_t lines = 0;
  for (size_t from = log.find("Can't locate"); from != std::string::npos;
       from = log.find("Can't locate", from + 1)) {
    ++lines;
  }
  EXPECT_GE(lines, 1u);
  EXPECT_LE(lines, static_cast<size_t>(seconds) + 2) << seconds << " s";
  EXPECT_NE(log.find("names not found since the last such line"), std::string::npos)
      << seconds << " s";
  EXPECT_EQ(agent.Stop(), 0);
}

}  // namespace
