// The built agent's cloud actions through the test console, against the S3
// emulator on loopback with Debian's aws as the reference client: a folder
// listed, a bucket created, the connection probed, and the credentials kept
// out of the log.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/AgentStorageTest.h"
#include "support/RunTool.h"
#include "support/RunningProgram.h"
#include "support/S3TestNetwork.h"
#include "support/TestConsole.h"
#include "support/WaitFor.h"
#include "util/BencodedDict.h"

namespace {

constexpr const char* kApprove = R"({"m":"status","subsystem":"auth","status":"approved"})";

class AgentCloudActionsTest : public AgentStorageTest {
 protected:
  AgentCloudActionsTest() : AgentStorageTest(QM_AGENT_PROGRAM) {}

  RunningProgram StartAgent(TestConsole& console) {
    EXPECT_TRUE(console.Started());
    EXPECT_TRUE(WriteFileText(StoragePath("debug.txt"), R"({"log_mask":"FFFFFFFF"})"));
    EXPECT_TRUE(WriteFileText(
        work_ / "sync.conf", R"({"management_server": {"host": ")" + console.Address() + R"("}})"));
    return Start(LogPath(), work_ / "output", {"--config", work_ / "sync.conf"});
  }
  std::string LogPath() const { return work_ / "sync.log"; }

  // The agent's replies to the token until its last one (none after a
  // minute: what came).
  static std::vector<std::string> Replies(const TestConsole& console, const std::string& token) {
    std::vector<std::string> replies;
    WaitFor(
        [&] {
          replies.clear();
          for (const TestConsole::Frame& frame : console.Received()) {
            if (frame.type != "action") continue;
            const BencEntity reply = BencodedDict::FromJson(frame.text);
            if (reply.AsDict().GetString("token") != token) continue;
            replies.push_back(frame.text);
            if (reply.AsDict().Find("complete") == nullptr) return true;
          }
          return false;
        },
        std::chrono::seconds(60));
    return replies;
  }
  static bool PythonSays(const std::string& frame, const std::string& expression) {
    const ToolResult python = RunTool(
        {"python3", "-c",
         "import json,re,sys\nm=json.loads(sys.argv[1])\nprint(" + expression + ")", frame});
    return python.exitCode == 0 && python.output == "True\n";
  }
};

TEST_F(AgentCloudActionsTest, ListsCreatesAndProbesAnS3Emulator) {
  S3rver server("bkt");
  AwsCli aws(server.Url());
  for (const char* key : {"a/x", "a/y/z"}) {
    ASSERT_TRUE(aws.Run({"s3api", "put-object", "--bucket", "bkt", "--key", key}));
  }
  const std::string creds =
      R"({"accessID":"S3RVER","accessSecret":"S3RVER","authType":"key","endpoint":"127.0.0.1:)" +
      std::to_string(server.Port()) + R"(","region":"us-east-1","useSSL":false})";
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApprove +
                      R"(,{"m":"policy","id":1}]}]})");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(console.WaitForReceived("status"));

  console.Send(
      R"([{"m":"action","action":"get_fs_entries_list","token":"l","path":"cloud:/s3/us-east-1/bkt/a","creds":)" +
      creds + "}]");
  const std::vector<std::string> listing = Replies(console, "l");
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_TRUE(PythonSays(listing[0],
                         "list(m)==sorted(m) and set(m)=={'info','m','token','ts'} and "
                         "json.loads(m['info'])=={'folders':['y'],'isEmpty':False,"
                         "'path':'cloud:/s3/us-east-1/bkt/a'} and "
                         "list(json.loads(m['info']))==sorted(json.loads(m['info']))"))
      << listing[0];

  console.Send(
      R"([{"m":"action","action":"createDirectory","token":"c","path":"cloud:/s3/us-east-1/media","creds":)" +
      creds + "}]");
  const std::vector<std::string> created = Replies(console, "c");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_TRUE(PythonSays(created[0], "m['info']=='Ok' and 'error' not in m")) << created[0];
  EXPECT_TRUE(aws.Run({"s3api", "head-bucket", "--bucket", "media"}));

  std::string config = creds;
  config.insert(1, R"("bucket":"bkt","type":"s3",)");
  console.Send(R"([{"m":"action","action":"testCloudConnection","token":"t","config":)" + config +
               "}]");
  const std::vector<std::string> probe = Replies(console, "t");
  ASSERT_EQ(probe.size(), 5u);
  EXPECT_TRUE(PythonSays(probe[3], "m['info']=='HTTP Code - 200' and m['complete'] is False"))
      << probe[3];
  EXPECT_TRUE(PythonSays(probe[4],
                         "m['info']=='Storage connection test succeeded' and "
                         "'complete' not in m"))
      << probe[4];

  EXPECT_EQ(agent.Stop(), 0);
  const std::string log = ReadFileText(LogPath());
  EXPECT_NE(log.find("testCloudConnection"), std::string::npos);
  EXPECT_EQ(log.find(R"("accessSecret":"S3RVER")"), std::string::npos);
}

}  // namespace
