// The local API's torrent, speed-test and cloud-credentials methods on built
// agents: curl for the requests, python3 for the replies.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/AgentGroup.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/TestSecret.h"
#include "support/WaitFor.h"

namespace {

constexpr const char* kSpeedSecret = kTestFolderSecret;

std::string SpeedApi(const AgentGroup::Member& member, const std::string& query) {
  return RunTool({"curl", "-s", "--max-time", "30",
                  "http://127.0.0.1:" + std::to_string(member.port + 200) + "/api?" + query})
      .output;
}

bool SpeedReplyHolds(const std::string& text, const std::string& check) {
  const std::string script =
      "import json, sys\n"
      "def ordered(pairs):\n"
      "    keys = [k.encode() for k, v in pairs]\n"
      "    assert keys == sorted(keys), keys\n"
      "    return dict(pairs)\n"
      "v = json.loads(sys.argv[1], object_pairs_hook=ordered)\n" +
      check + "\n";
  return RunTool({"python3", "-c", script, text}).exitCode == 0;
}

std::string FileText(const std::string& path) {
  return RunTool({"cat", path}).output;
}

class AgentApiSpeedTest : public ::testing::Test {
 protected:
  void Start(std::vector<AgentGroup::Member*> members) {
    ASSERT_TRUE(group_.Ready());
    for (AgentGroup::Member* member : members) {
      AgentGroup::FolderConfig config;
      config.secret = kSpeedSecret;
      for (AgentGroup::Member* other : members) {
        if (other != member)
          config.knownHosts.push_back("127.0.0.1:" + std::to_string(other->port));
      }
      config.extraTop = R"(, "client_api_enabled": true)";
      group_.WriteConfig(*member, config);
      member->extraArguments = {"--apiport", std::to_string(member->port + 200)};
      ASSERT_TRUE(group_.Start(*member)) << member->Output();
      ASSERT_TRUE(WaitFor([&] { return !SpeedApi(*member, "method=get_os").empty(); },
                          std::chrono::seconds(60)));
    }
  }

  AgentGroup group_{QM_AGENT_PROGRAM};
};

TEST_F(AgentApiSpeedTest, ATestBetweenTwoAgentsCompletesAndPullsOnlyNewLines) {
  AgentGroup::Member& a = group_.Add("a");
  AgentGroup::Member& b = group_.Add("b");
  Start({&a, &b});
  ASSERT_TRUE(group_.WaitForLog(a, "Found peer ")) << a.Log();
  EXPECT_EQ(SpeedApi(a, "method=get_num_active_torrents"), R"({"num":0})");
  EXPECT_EQ(SpeedApi(a, "method=get_active_torrents&file_pieces_info=True"), R"({"torrents":[]})");

  struct Case {
    std::string query;
    std::string reply;
  };
  const Case before[] = {
      {"method=test_net_speed&action=stop", R"({"error":1000000000002})"},
      {"method=test_net_speed&action=pull", R"({"complete":false,"error":0,"status":""})"},
      {"method=test_net_speed&action=other", R"({"error":0})"},
      {"method=test_net_speed&action=start&duration=2&direction=download&secret=" +
           std::string(kSpeedSecret),
       R"({"error":0})"},
      {"method=test_net_speed&action=start", R"({"error":1000000000002})"},
  };
  for (const Case& c : before) EXPECT_EQ(SpeedApi(a, c.query), c.reply) << c.query;

  std::string all;
  std::string last;
  EXPECT_TRUE(WaitFor(
      [&] {
        last = SpeedApi(a, "method=test_net_speed&action=pull");
        const size_t at = last.find(R"("status":")");
        if (at != std::string::npos) all += last.substr(at);
        return last.find(R"("complete":true)") != std::string::npos;
      },
      std::chrono::seconds(120)))
      << all << "\n"
      << a.Log();
  // What a pull took is not given again.
  const std::string again = SpeedApi(a, "method=test_net_speed&action=pull");
  EXPECT_EQ(again, R"({"complete":true,"error":0,"status":""})");
  EXPECT_EQ(SpeedApi(a, "method=test_net_speed&action=start"), R"({"error":1000000000002})")
      << "a completed test stays until it is stopped";
  EXPECT_EQ(SpeedApi(a, "method=test_net_speed&action=stop"), R"({"error":0})");
  // The start without "proto" left the agent's transports as they were.
  EXPECT_EQ(FileText(a.storage + "/settings.dat").find("16:tunnel_protocols0:"), std::string::npos);
  EXPECT_TRUE(
      SpeedReplyHolds(SpeedApi(a, "method=get_num_active_torrents"), "assert v['num'] == 0"));
}

TEST_F(AgentApiSpeedTest, CloudCredentialsAreCheckedAndNeverStoredInTheClear) {
  AgentGroup::Member& member = group_.Add("cloud");
  Start({&member});
  EXPECT_EQ(SpeedApi(member, "method=set_debug_options&log_mask=0x400"), R"({"error":0})");
  const std::string key = "AKIAQMTESTKEY7Q3W9ZX";
  const std::string secret = TestSecret("Zq8vTextThatMustNotLeak4411");
  const std::string full =
      "method=set_cloud_credentials&provider=s3&bucket=qm-bucket&region=eu-west-1&key=" + key +
      "&secret=" + secret;
  struct Case {
    std::string query;
    std::string reply;
  };
  const Case cases[] = {
      {"method=set_cloud_credentials&provider=S3&bucket=x&region=r&key=k&secret=s",
       R"({"error":3,"message":"Invalid parameter"})"},
      {"method=set_cloud_credentials&provider=s3&region=r&key=k&secret=s",
       R"({"error":2,"message":"Specify all the required parameters for set_cloud_credentials."})"},
      {"method=set_cloud_credentials",
       R"({"error":2,"message":"Specify all the required parameters for set_cloud_credentials."})"},
      {full, R"({"error":0})"},
      {full, R"({"error":0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(SpeedApi(member, c.query), c.reply) << c.query;
  // The state is saved within a few seconds of the change.
  EXPECT_TRUE(WaitFor(
      [&] { return FileText(member.storage + "/sync.dat").find("qm-bucket") != std::string::npos; },
      std::chrono::seconds(30)));
  for (const std::string& file : {member.LogPath(member.starts), member.storage + "/sync.dat",
                                  member.storage + "/settings.dat"}) {
    const std::string text = FileText(file);
    EXPECT_FALSE(text.empty()) << file;
    EXPECT_EQ(text.find(key), std::string::npos) << file;
    EXPECT_EQ(text.find(secret), std::string::npos) << file;
  }
}

// Credentials given through the local API are in sync.dat once the agent
// stops, as the npm bencode package reads the file, and a start loads them
// so that the next stop writes them again; no secret is ever in the clear.
TEST_F(AgentApiSpeedTest, CloudCredentialsOutliveARestart) {
  AgentGroup::Member& member = group_.Add("cloud");
  Start({&member});
  const std::string key = "AKIAQMRESTARTKEY4H2J";
  const std::string secret = TestSecret("Wp3kRestartThatMustNotLeak8812");
  ASSERT_EQ(SpeedApi(member,
                     "method=set_cloud_credentials&provider=s3&bucket=qm-kept&region="
                     "eu-west-1&key=" +
                         key + "&secret=" + secret),
            R"({"error":0})");
  const std::string syncDat = member.storage + "/sync.dat";
  for (int stop = 1; stop <= 2; ++stop) {
    ASSERT_EQ(group_.Stop(member), 0) << member.Log();
    const ToolResult records =
        RunTool({"node", SourceDir() + "/tools/bencode-check.js", "cloud-records", syncDat});
    EXPECT_EQ(records.exitCode, 0) << records.output;
    EXPECT_EQ(records.output,
              "s3_creds access_id,access_secret,auth_type,bucket,endpoint,proto,region "
              "bucket=qm-kept region=eu-west-1 auth_type=1\nuploads=0\n")
        << "stop " << stop;
    const std::string text = FileText(syncDat);
    EXPECT_EQ(text.find(key), std::string::npos) << "stop " << stop;
    EXPECT_EQ(text.find(secret), std::string::npos) << "stop " << stop;
    if (stop == 1) {
      ASSERT_TRUE(group_.Start(member)) << member.Output();
      ASSERT_TRUE(WaitFor([&] { return !SpeedApi(member, "method=get_os").empty(); },
                          std::chrono::seconds(60)));
    }
  }
}

}  // namespace
