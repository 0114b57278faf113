// The built agent's uploads of its logs as the test console orders them,
// received by the responder in place of the console's upload address.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "fs/util/GuardedFile.h"
#include "support/AgentStorageTest.h"
#include "support/FeedbackFixture.h"
#include "support/HttpResponder.h"
#include "support/RunTool.h"
#include "support/TestConsole.h"
#include "support/WaitFor.h"

namespace {

constexpr const char* kUploadApprove = R"({"m":"status","subsystem":"auth","status":"approved"})";
const char kUploadOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

std::string Parameter(const std::string& target, const std::string& name) {
  const size_t start = target.find("&" + name + "=");
  if (start == std::string::npos) return std::string();
  const size_t value = start + name.size() + 2;
  return target.substr(value, target.find('&', value) - value);
}

class AgentFeedbackUploadTest : public AgentStorageTest {
 protected:
  AgentFeedbackUploadTest() : AgentStorageTest(QM_AGENT_PROGRAM) {}
};

TEST_F(AgentFeedbackUploadTest, UploadLogsDeliversTheLogArchivesSliceBySlice) {
  HttpResponder responder("answer", kUploadOk);
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kUploadApprove + "]}]}");
  ASSERT_TRUE(console.Started());
  ASSERT_TRUE(WriteFileText(StoragePath("debug.txt"), R"({"log_mask":"FFFFFFFF"})"));
  ASSERT_TRUE(WriteFileText(work_ / "sync.conf", R"({"management_server": {"host": ")" +
                                                     console.Address() +
                                                     R"("}, "events_connection_use_mc": false,)"
                                                     R"( "mc_file_upload_part_size": 4096})"));
  const std::string log = work_ / "sync.log";
  RunningProgram agent = Start(log, work_ / "output", {"--config", work_ / "sync.conf"});
  ASSERT_TRUE(WaitUntilUp(agent, log));
  ASSERT_TRUE(console.WaitForReceived("id"));
  const std::string order = R"([{"m":"action","action":"upload_logs","token":"tok 1","server":")" +
                            responder.Url("/up") + R"(","ping_url":")" + responder.Url("/ping") +
                            R"("}])";
  // The console sends on its newest link, which the agent's start may
  // replace: the order goes again until an upload comes.
  ASSERT_TRUE(WaitFor(
      [&] {
        console.Send(order);
        return WaitFor([&] { return !ParseRequests(responder.Requests()).empty(); },
                       std::chrono::seconds(5));
      },
      std::chrono::seconds(60), std::chrono::milliseconds(0)));
  // Every file of the first report up to its last slice.
  std::string report;
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const RecordedRequest& request : ParseRequests(responder.Requests())) {
          if (request.target.rfind("/up?", 0) != 0) continue;
          if (report.empty()) report = Parameter(request.target, "reportid");
          if (Parameter(request.target, "reportid") == report &&
              Parameter(request.target, "last_query") == "1" &&
              Parameter(request.target, "part") == Parameter(request.target, "total_parts")) {
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(90)));
  std::map<std::string, std::string> files;  // name: the slices joined
  std::map<std::string, std::string> hashes;
  for (const RecordedRequest& request : ParseRequests(responder.Requests())) {
    if (Parameter(request.target, "reportid") != report) continue;
    EXPECT_EQ(Parameter(request.target, "type"), "2");
    EXPECT_EQ(Parameter(request.target, "token"), "tok%201");
    const std::string name = Parameter(request.target, "file_name");
    if (Parameter(request.target, "attempt") != "1") continue;
    files[name] += request.body;
    if (!Parameter(request.target, "hash").empty())
      hashes[name] = Parameter(request.target, "hash");
  }
  ASSERT_FALSE(files.empty());
  for (const auto& [name, bytes] : files) {
    SCOPED_TRACE(name);
    const std::string path = work_ / ("received-" + name);
    ASSERT_TRUE(WriteFileText(path, bytes));
    EXPECT_EQ(Sha256OfFile(path), hashes[name]);
    EXPECT_EQ(RunTool({"unzip", "-t", path}).exitCode, 0);
  }
  EXPECT_EQ(agent.Stop(), 0);
}

class AgentUsageStatisticsTest : public AgentStorageTest {
 protected:
  AgentUsageStatisticsTest() : AgentStorageTest(QM_AGENT_PROGRAM) {}

  // The stored random number of the usage statistics; -1 when absent.
  int64_t StoredRandomNumber() {
    BencEntity state(BENC_DICT);
    if (LoadGuardedBencodedFile(StoragePath("sync.dat"), state) != kGuardedLoaded) return -1;
    const BencEntity* stat = state.AsDict().Find("stat");
    return stat != nullptr && stat->IsDict() ? stat->AsDict().GetInt64("randomNumber", -1) : -1;
  }
  void RunOnce(const std::string& log) {
    RunningProgram agent = Start(log, work_ / "output", {});
    ASSERT_TRUE(WaitUntilUp(agent, log));
    EXPECT_EQ(agent.Stop(), 0);
  }
};

TEST_F(AgentUsageStatisticsTest, AStockAgentSendsNoUsageEventAndKeepsItsStatisticsAcrossARestart) {
  ASSERT_TRUE(WriteFileText(StoragePath("debug.txt"), R"({"log_mask":"FFFFFFFF"})"));
  ASSERT_NO_FATAL_FAILURE(RunOnce(work_ / "first.log"));
  const int64_t first = StoredRandomNumber();
  ASSERT_GE(first, 0);
  ASSERT_LE(first, 99);
  ASSERT_NO_FATAL_FAILURE(RunOnce(work_ / "second.log"));
  EXPECT_EQ(StoredRandomNumber(), first);
  // HTTP requests are logged with their URLs: none went to a usage event's
  // host.
  for (const char* name : {"first.log", "second.log"}) {
    EXPECT_EQ(ReadFileText(work_ / name).find(".b-4-1-1."), std::string::npos) << name;
  }
}

}  // namespace
