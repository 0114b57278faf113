// The built agent's cloud actions through the test console, against the S3
// emulator on loopback with Debian's aws as the reference client: a folder
// listed, a bucket created, the connection probed, and the credentials kept
// out of the log; the same over https to the S3 and Azure Blob emulators and
// the Azure Files double with a test CA that the agent trusts.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/AgentStorageTest.h"
#include "support/AzureBlobTestNetwork.h"
#include "support/AzureFilesDouble.h"
#include "support/RunTool.h"
#include "support/RunningProgram.h"
#include "support/S3TestNetwork.h"
#include "support/ScopedEnv.h"
#include "support/TestConsole.h"
#include "support/TrustedTestCa.h"
#include "support/WaitFor.h"
#include "util/BencodedDict.h"

namespace {

constexpr const char* kApproveStatus = R"({"m":"status","subsystem":"auth","status":"approved"})";

class AgentCloudActionsTest : public AgentStorageTest {
 protected:
  AgentCloudActionsTest() : AgentStorageTest(QM_AGENT_PROGRAM) {}

  // With a CA, the agent trusts that CA alone.
  RunningProgram StartAgent(TestConsole& console, const TrustedTestCa* ca = nullptr) {
    EXPECT_TRUE(console.Started());
    EXPECT_TRUE(WriteFileText(StoragePath("debug.txt"), R"({"log_mask":"FFFFFFFF"})"));
    EXPECT_TRUE(WriteFileText(
        work_ / "sync.conf", R"({"management_server": {"host": ")" + console.Address() + R"("}})"));
    const std::vector<std::string> arguments =
        Arguments(LogPath(), {"--config", work_ / "sync.conf"});
    return RunningProgram(ca == nullptr ? arguments : ca->Trusting(arguments), work_.Path(),
                          work_ / "output");
  }
  // The replies to one action, sent with its token.
  std::vector<std::string> Act(TestConsole& console, const std::string& token,
                               const std::string& fields) {
    console.Send(R"([{"m":"action","token":")" + token + "\"," + fields + "}]");
    return Replies(console, token);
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
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApproveStatus +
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

// Over https: the S3 emulator, azurite (an account of the test's own) and
// the Azure Files double with certificates of a test CA that the agent
// trusts in place of the system's store; a probe of an emulator whose certificate another CA signed
// fails on the verification, and the console is told so.
TEST_F(AgentCloudActionsTest, ListsCreatesAndProbesOverTlsWithATestCaTheAgentTrusts) {
  TempFolder certificates;
  const TrustedTestCa ca(certificates / "ca", "/CN=Cloud actions test CA");
  ca.Issue("server", "localhost,IP:127.0.0.1");
  const TrustedTestCa other(certificates / "other", "/CN=Another test CA");
  other.Issue("server", "localhost,IP:127.0.0.1");
  // The reference clients trust the same CA.
  ScopedEnv awsTrust("AWS_CA_BUNDLE", ca.CaPath().c_str());
  ScopedEnv nodeTrust("NODE_EXTRA_CA_CERTS", ca.CaPath().c_str());
  // Over https aws sends a streamed checksum trailer, which the emulator
  // refuses; it is needed by no request here.
  ScopedEnv awsChecksums("AWS_REQUEST_CHECKSUM_CALCULATION", "when_required");
  S3rver server("bkt", ca.Path("server.crt"), ca.Path("server.key"));
  S3rver untrusted("bkt", other.Path("server.crt"), other.Path("server.key"));
  AwsCli aws(server.Url());
  // An account of the test's own: the console's form reaches the emulator's
  // published account over plain http only.
  const std::string account = "acct1";
  const std::string key = "dGVzdGtleS0wMTIzNDU2Nzg5";
  Azurite azurite(account, key, ca.Path("server.crt"), ca.Path("server.key"));
  const AzureBlobClient client(azurite.Port(), "https", account, key);
  ASSERT_TRUE(client.Run({"create", "photos"}));
  AfDouble files({"--tls", ca.Path("server.crt"), ca.Path("server.key")});
  files.Share("s");
  const std::string one = certificates.Write("one", "1");
  for (const char* key : {"a/x", "a/y/z"}) {
    ASSERT_TRUE(aws.Run({"s3api", "put-object", "--bucket", "bkt", "--key", key}));
    ASSERT_TRUE(client.Run({"put", "photos", key, one}));
  }
  auto s3Creds = [](const S3rver& s3) {
    return R"({"accessID":"S3RVER","accessSecret":"S3RVER","authType":"key","endpoint":"127.0.0.1:)" +
           std::to_string(s3.Port()) + R"(","region":"us-east-1","useSSL":true})";
  };
  const std::string azCreds = R"({"account":")" + account +
                              R"(","authType":"key","endpoint":"127.0.0.1:)" +
                              std::to_string(azurite.Port()) + R"(","key":")" + key + "\"}";
  const std::string azRoot = "cloud:/azure/" + account;
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApproveStatus +
                      R"(,{"m":"policy","id":1}]}]})");
  RunningProgram agent = StartAgent(console, &ca);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(console.WaitForReceived("status"));

  const std::vector<std::string> s3Listing =
      Act(console, "l",
          R"("action":"get_fs_entries_list","path":"cloud:/s3/us-east-1/bkt/a","creds":)" +
              s3Creds(server));
  ASSERT_EQ(s3Listing.size(), 1u);
  EXPECT_TRUE(PythonSays(s3Listing[0], "json.loads(m['info'])['folders']==['y']")) << s3Listing[0];
  const std::vector<std::string> s3Created =
      Act(console, "c",
          R"("action":"createDirectory","path":"cloud:/s3/us-east-1/media","creds":)" +
              s3Creds(server));
  ASSERT_EQ(s3Created.size(), 1u);
  EXPECT_TRUE(PythonSays(s3Created[0], "m['info']=='Ok' and 'error' not in m")) << s3Created[0];
  EXPECT_TRUE(aws.Run({"s3api", "head-bucket", "--bucket", "media"}));
  std::string config = s3Creds(server);
  config.insert(1, R"("bucket":"bkt","type":"s3",)");
  const std::vector<std::string> probe =
      Act(console, "t", R"("action":"testCloudConnection","config":)" + config);
  ASSERT_EQ(probe.size(), 5u);
  EXPECT_TRUE(PythonSays(probe[3], "m['info']=='HTTP Code - 200'")) << probe[3];
  EXPECT_TRUE(PythonSays(probe[4], "m['info']=='Storage connection test succeeded'")) << probe[4];

  const std::vector<std::string> azListing = Act(
      console, "al",
      R"("action":"get_fs_entries_list","path":")" + azRoot + R"(/photos/a","creds":)" + azCreds);
  ASSERT_EQ(azListing.size(), 1u);
  EXPECT_TRUE(PythonSays(azListing[0], "json.loads(m['info'])['folders']==['y']")) << azListing[0];
  const std::vector<std::string> azCreated =
      Act(console, "ac",
          R"("action":"createDirectory","path":")" + azRoot + R"(/made","creds":)" + azCreds);
  ASSERT_EQ(azCreated.size(), 1u);
  EXPECT_TRUE(PythonSays(azCreated[0], "m['info']=='Ok' and 'error' not in m")) << azCreated[0];
  const std::vector<std::string> containers =
      Act(console, "ar",
          R"("action":"get_fs_entries_list","path":")" + azRoot + R"(","creds":)" + azCreds);
  ASSERT_EQ(containers.size(), 1u);
  EXPECT_TRUE(PythonSays(containers[0], "json.loads(m['info'])['folders']==['made','photos']"))
      << containers[0];

  const std::string afCreds = R"({"account":"acct","authType":"key","endpoint":"127.0.0.1:)" +
                              std::to_string(files.Port()) + R"(","key":")" +
                              CloudEndpoints::kEmulatorAccountKey + "\"}";
  const std::vector<std::string> afCreated =
      Act(console, "fc",
          R"("action":"createDirectory","path":"cloud:/af/acct/fresh","creds":)" + afCreds);
  ASSERT_EQ(afCreated.size(), 1u);
  EXPECT_TRUE(PythonSays(afCreated[0], "m['info']=='Ok' and 'error' not in m")) << afCreated[0];
  const std::vector<std::string> shares =
      Act(console, "fl",
          R"("action":"get_fs_entries_list","path":"cloud:/af/acct","creds":)" + afCreds);
  ASSERT_EQ(shares.size(), 1u);
  EXPECT_TRUE(PythonSays(shares[0], "json.loads(m['info'])['folders']==['fresh','s']"))
      << shares[0];
  std::string afConfig = afCreds;
  afConfig.insert(1, R"("container":"s","type":"af",)");
  const std::vector<std::string> afProbe =
      Act(console, "ft", R"("action":"testCloudConnection","config":)" + afConfig);
  ASSERT_EQ(afProbe.size(), 5u);
  EXPECT_TRUE(PythonSays(afProbe[4], "m['info']=='Storage connection test succeeded'"))
      << afProbe[4];

  // A server whose certificate another CA signed: the probe fails on the
  // verification.
  config = s3Creds(untrusted);
  config.insert(1, R"("bucket":"bkt","type":"s3",)");
  const std::vector<std::string> refused =
      Act(console, "u", R"("action":"testCloudConnection","config":)" + config);
  ASSERT_EQ(refused.size(), 5u);
  EXPECT_TRUE(
      PythonSays(refused[3], "m['error']=='Cloud provider error - SE_ENC_PEER_VERIFY_ERROR'"))
      << refused[3];
  EXPECT_TRUE(PythonSays(refused[4], "m['error']=='Storage connection test failed'")) << refused[4];

  EXPECT_EQ(agent.Stop(), 0);
  const std::string log = ReadFileText(LogPath());
  EXPECT_NE(log.find("OpenSSL: Loaded X509 trusted CA from \"/etc/ssl/certs/ca-certificates.crt\""),
            std::string::npos);
  EXPECT_NE(log.find(", reason: \"certificate verify failed\""), std::string::npos);
  EXPECT_EQ(log.find(R"("accessSecret":"S3RVER")"), std::string::npos);
}

}  // namespace
