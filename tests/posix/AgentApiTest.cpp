// The local API of a built agent, driven as local programs drive it: curl
// for the requests, python3's json.loads for every reply (and the keys'
// byte order checked on the raw text). Admission and dispatch.

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/AgentGroup.h"
#include "support/LocalApiClient.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "support/TestSecret.h"
#include "support/WaitFor.h"

namespace {

using LocalApi::ApiPort;
using LocalApi::Call;
using LocalApi::IsOrderedJson;
using LocalApi::Reply;

std::string ReadConfig(const std::string& path) {
  return RunTool({"cat", path}).output;
}

constexpr const char* kApiFolderSecret = kTestFolderSecret;

class AgentApiTest : public ::testing::Test {
 protected:
  void StartAgent(const std::string& extraTop, AgentGroup::FolderConfig config = {}) {
    ASSERT_TRUE(group_.Ready());
    member_ = &group_.Add("api");
    config.extraTop = R"(, "client_api_enabled": true)" + extraTop;
    group_.WriteConfig(*member_, config);
    member_->extraArguments = {"--apiport", std::to_string(ApiPort(*member_))};
    ASSERT_TRUE(group_.Start(*member_)) << member_->Output();
    ASSERT_TRUE(WaitFor([&] { return Call(*member_, "/api?method=get_os").status == 200; },
                        std::chrono::seconds(60)))
        << member_->Log() << member_->Output() << ReadConfig(member_->config);
  }

  void TearDown() override {
    if (member_ != nullptr) {
      EXPECT_EQ(member_->Log().find("assert failed"), std::string::npos) << member_->Log();
    }
  }

  AgentGroup group_{QM_AGENT_PROGRAM};
  AgentGroup::Member* member_ = nullptr;
};

TEST_F(AgentApiTest, AdmissionByPathTokenMethodAndBrowserHeaders) {
  StartAgent("");
  struct Case {
    const char* target;
    std::vector<std::string> extra;
    int status;
    const char* body;  // null: not checked
  };
  const Case cases[] = {
      // The token route needs no token.
      {"/api/v3/token", {}, 200, nullptr},
      {"/api/v3/token?x=1", {}, 400, ""},
      {"/api/v3/tags", {}, 400, ""},
      {"/api/v3/tags?token=a&token=b", {}, 400, ""},
      {"/api/v3/tags?token=WRONGTOKENWRONGTOKENWRONG2", {}, 400, ""},
      // Modifying APIv1 requests need a web UI request token.
      {"/api/?method=get_os", {"-X", "POST"}, 400, ""},
      {"/api?method=get_os", {"-H", "Sec-Fetch-Site: cross-site"}, 400, ""},
      {"/api?method=get_os", {"-H", "Origin: http://attacker.example"}, 400, ""},
      {"/api?method=get_os", {"-H", "Sec-Fetch-Site: same-origin"}, 200, R"({"os":"linux"})"},
      {"/api?method=get_os", {"-H", "Sec-Fetch-Site: none"}, 200, R"({"os":"linux"})"},
  };
  for (const Case& c : cases) {
    const Reply reply = Call(*member_, c.target, c.extra);
    EXPECT_EQ(reply.status, c.status) << c.target << " " << (c.extra.empty() ? "" : c.extra[1]);
    if (c.body != nullptr) {
      EXPECT_EQ(reply.body, c.body) << c.target;
    }
  }
  EXPECT_TRUE(group_.WaitForLog(*member_, "REST API: Can't fulfill request without valid token"));
  EXPECT_TRUE(group_.WaitForLog(*member_, "REST API: cross-site request refused"));
}

TEST_F(AgentApiTest, DispatchAnswersAndErrors) {
  StartAgent("");
  const std::string pid = std::to_string(member_->program->GetPid());
  struct Case {
    std::string target;
    std::string body;
    bool json;
  };
  const Case cases[] = {
      {"/api", R"({"error":1,"message":"Invalid API method name or format."})", true},
      {"/api?method=GET_OS", R"({"error":1,"message":"Invalid API method name or format."})", true},
      {"/api?method=", R"({"error":1,"message":"Invalid API method name or format."})", true},
      {"/api?method=get_os&pid_as_token=" + pid, R"({"os":"linux"})", true},
      {"/api?method=get_os&pid_as_token=1", R"({"error":6,"message":"Unknown error"})", true},
      {"/api?method=get_os&pid_as_token=x", R"({"error":6,"message":"Unknown error"})", true},
      {"/api?method=get_os", R"({"os":"linux"})", true},
      {"/api?method=get_os&callback=cb", R"(cb({"os":"linux"}))", false},
      {"/api?method=get_os&callback=%3Cx%3E", R"({"os":"linux"})", true},
      {"/api?method=get_max_event_id", "97", true},
      {"/api?method=no_such&callback=cb",
       R"({"error":1,"message":"Invalid API method name or format."})", true},
  };
  for (const Case& c : cases) {
    const Reply reply = Call(*member_, c.target);
    EXPECT_EQ(reply.status, 200) << c.target;
    EXPECT_EQ(reply.body, c.body) << c.target;
    if (c.json) {
      EXPECT_TRUE(IsOrderedJson(reply.body)) << reply.body;
    }
  }
  const Reply version = Call(*member_, "/api?method=get_version");
  EXPECT_TRUE(IsOrderedJson(version.body)) << version.body;
  const size_t commit = version.body.find(R"("commit":")");
  ASSERT_NE(commit, std::string::npos) << version.body;
  const std::string digits = version.body.substr(commit + 10, 41);
  EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), 40u) << version.body;
  // The revision the build was configured with, not a constant.
  const std::string generated = ReadFileText(QM_BUILD_REVISION_FILE);
  const size_t quote = generated.find('"');
  ASSERT_NE(quote, std::string::npos) << generated;
  EXPECT_EQ(digits.substr(0, 40), generated.substr(quote + 1, 40)) << generated;
}

TEST_F(AgentApiTest, LimitsDebugOptionsAndSecrets) {
  StartAgent("");
  struct Case {
    const char* target;
    const char* body;
  };
  const Case cases[] = {
      {"/api?method=get_speed_limits", R"({"error":0,"recv":-1,"send":-1})"},
      {"/api?method=set_speed_limits&up=1&down=1&transport=bogus",
       R"({"error":3,"message":"Invalid parameter"})"},
      {"/api?method=set_speed_limits&up=-1&down=1&transport=tcp",
       R"({"error":3,"message":"Invalid parameter"})"},
      {"/api?method=set_speed_limits&up=1&transport=tcp",
       R"({"error":2,"message":"Specify all the required parameters for set_speed_limits."})"},
      {"/api?method=set_speed_limits&up=100&down=200&transport=tcp", R"({"error":0})"},
      {"/api?method=get_speed_limits", R"({"error":0,"recv":200,"send":100})"},
      {"/api?method=set_speed_limits&up=0&down=0&transport=utp", R"({"error":0})"},
      {"/api?method=get_speed_limits", R"({"error":0,"recv":-1,"send":-1})"},
      {"/api?method=set_debug_options&log_mask=abc",
       R"({"error":3,"message":"Invalid parameter"})"},
      {"/api?method=set_debug_options",
       R"({"error":2,"message":"Specify all the required parameters for set_debug_options."})"},
      {"/api?method=set_debug_options&flags=", R"({"error":3,"message":"Invalid parameter"})"},
      {"/api?method=set_debug_options&log_mask=0x1F", R"({"error":0})"},
      {"/api?method=get_secrets&secret=xyz", R"({"error":3,"message":"Invalid secret."})"},
      {"/api?method=get_secrets&type=encryption",
       R"({"error":3,"message":"Encryption secret type is not supported"})"},
  };
  for (const Case& c : cases) {
    const Reply reply = Call(*member_, c.target);
    EXPECT_EQ(reply.body, c.body) << c.target;
    EXPECT_TRUE(IsOrderedJson(reply.body)) << reply.body;
  }
  EXPECT_TRUE(group_.WaitForLog(*member_, "Debug log mask has been set to 1F"));

  // A new secret each time, with its read-only form and share id; the
  // read-only one described alone.
  const Reply first = Call(*member_, "/api?method=get_secrets");
  const Reply second = Call(*member_, "/api?method=get_secrets");
  EXPECT_NE(first.body, second.body);
  EXPECT_TRUE(IsOrderedJson(first.body)) << first.body;
  const std::string key = R"("read_only":")";
  const size_t at = first.body.find(key);
  ASSERT_NE(at, std::string::npos) << first.body;
  EXPECT_NE(first.body.find(R"("read_write":")"), std::string::npos) << first.body;
  const std::string readOnly =
      first.body.substr(at + key.size(), first.body.find('"', at + key.size()) - at - key.size());
  const Reply described = Call(*member_, "/api?method=get_secrets&secret=" + readOnly);
  EXPECT_EQ(described.body.find("read_write"), std::string::npos) << described.body;
  EXPECT_NE(described.body.find(key + readOnly + "\""), std::string::npos) << described.body;
  const size_t share = first.body.find(R"("share_id":)");
  ASSERT_NE(share, std::string::npos);
  EXPECT_NE(described.body.find(first.body.substr(share, first.body.find('"', share + 12) - share)),
            std::string::npos)
      << "the same share id";
}

TEST_F(AgentApiTest, AFolderOfTheConfigurationIsFoundByItsSecretOrId) {
  AgentGroup::FolderConfig config;
  config.secret = kApiFolderSecret;
  config.knownHosts = {"127.0.0.1:41001", "127.0.0.1:41002"};
  StartAgent("", config);
  const std::string hosts = R"({"hosts":["127.0.0.1:41001","127.0.0.1:41002"]})";
  struct Case {
    std::string target;
    std::string body;
  };
  const Case cases[] = {
      {std::string("/api?method=get_folder_hosts&secret=") + kApiFolderSecret, hosts},
      {"/api?method=get_folder_hosts&id=99&secret=" + std::string(kApiFolderSecret),
       R"({"error":3,"message":"Invalid parameter"})"},
      {"/api?method=get_folder_hosts&share_id=X",
       R"({"error":2,"message":"Specify all the required parameters for get_folder_hosts."})"},
  };
  for (const Case& c : cases) {
    // The folder may still be loading at the first call.
    const bool answered =
        WaitFor([&] { return Call(*member_, c.target).body == c.body; }, std::chrono::seconds(30));
    EXPECT_TRUE(answered) << c.target << ": " << Call(*member_, c.target).body;
  }
  // The agent's own id, also for a folder whose key has none of its own;
  // an id that names no folder is refused.
  const Reply own = Call(*member_, "/api?method=get_peerid");
  EXPECT_TRUE(IsOrderedJson(own.body)) << own.body;
  EXPECT_EQ(own.body.size(), std::string(R"({"error":0,"peerid":""})").size() + 32) << own.body;
  EXPECT_EQ(Call(*member_, "/api?method=get_peerid&id=0").body,
            R"({"error":3,"message":"Invalid parameter"})");
  EXPECT_EQ(
      Call(*member_, std::string("/api?method=get_peerid&id=0&secret=") + kApiFolderSecret).body,
      own.body);
  // The request lines (mask 0x400 is on) show the secret masked.
  EXPECT_TRUE(group_.WaitForLog(
      *member_, R"(APIv1: [get_folder_hosts] <- {"method":"get_folder_hosts","secret":"RW***"})"));
  // Judged once the last request that held the secret is in the file.
  EXPECT_TRUE(group_.WaitForLog(*member_, R"("method":"get_peerid","secret":"RW***"})"));
  EXPECT_EQ(member_->Log().find(kApiFolderSecret), std::string::npos);
}

TEST_F(AgentApiTest, ShutdownAnswersAndTheAgentExitsCleanly) {
  StartAgent("");
  const Reply reply = Call(*member_, "/api?method=shutdown");
  EXPECT_EQ(reply.body, R"({"error":0})");
  ASSERT_TRUE(WaitFor([&] { return !member_->program->IsRunning(); }, std::chrono::seconds(60)));
  EXPECT_EQ(member_->program->Stop(), 0);
  // The line says who asked.
  EXPECT_NE(member_->Log().find("Quit reason: shutdown asked through the local API\n"),
            std::string::npos)
      << member_->Log();
}

TEST_F(AgentApiTest, SimulatedFaultEndsTheAgentBySegv) {
  StartAgent("");
  const Reply reply = Call(*member_, "/api?method=simulate_unhandled_exception");
  EXPECT_EQ(reply.body, R"({"error":0})");
  ASSERT_TRUE(WaitFor([&] { return !member_->program->IsRunning(); }, std::chrono::seconds(60)));
  EXPECT_EQ(member_->program->Stop(), -1) << "ended by a signal";
}

}  // namespace
