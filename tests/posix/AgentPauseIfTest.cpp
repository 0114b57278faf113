// A folder's "pause_if" condition on a built agent, driven only through its
// local face: the condition set with set_folder_prefs, the agent's tags with
// PATCH /api/v3/tags, the condition's syntax error read with the web UI's
// getcoreerrors; an empty condition removes it; the pause holds across a
// restart.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/AgentGroup.h"
#include "support/LocalApiClient.h"
#include "support/RunTool.h"
#include "support/WaitFor.h"

namespace {

using LocalApi::Call;
using LocalApi::Encoded;
using LocalApi::Eval;

class AgentPauseIfTest : public ::testing::Test {
 protected:
  void Start() {
    ASSERT_TRUE(group_.Start(*agent_)) << agent_->Output();
    ASSERT_TRUE(WaitFor([&] { return Call(*agent_, "/api?method=get_os").status == 200; },
                        std::chrono::seconds(60)))
        << agent_->Log() << agent_->Output();
  }
  std::string Api(const std::string& query) {
    return Call(*agent_, "/api?method=" + query).body;
  }
  // A REST v3 call with the API token, curl's extra arguments first.
  std::string Rest(const std::string& path, const std::vector<std::string>& extra = {}) {
    if (restToken_.empty()) {
      restToken_ = Eval(Call(*agent_, "/api/v3/token").body, "v['token']");
    }
    return Call(*agent_, path + "?token=" + restToken_, extra).body;
  }
  std::string SetTags(const std::string& value) {
    return Rest("/api/v3/tags", {"-X", "PATCH", "-H", "Content-Type: application/json",
                                 "--data-binary",
                                 R"({"tags":[{"name":"ENV","value":")" + value + R"("}]})"});
  }
  // The web UI's core errors, through its session and request token.
  std::string CoreErrors() {
    const std::string jar = agent_->storage + "/cookies";
    const std::string page =
        Call(*agent_, "/gui/token.html", {"-c", jar, "-b", jar}).body;
    const size_t start = page.find("none;'>");
    if (start == std::string::npos) return page;
    const std::string token = page.substr(start + 7, page.find('<', start) - start - 7);
    return Call(*agent_, "/gui/?action=getcoreerrors&token=" + token, {"-c", jar, "-b", jar})
        .body;
  }
  std::string Paused() {
    return Eval(Api("get_folder_prefs&id=" + id_), "v['paused']");
  }

  AgentGroup group_{QM_AGENT_PROGRAM};
  AgentGroup::Member* agent_ = nullptr;
  std::string id_;
  std::string restToken_;
};

}  // namespace

TEST_F(AgentPauseIfTest, TagsPauseAndResumeAFolderAndABadConditionIsACoreError) {
  ASSERT_TRUE(group_.Ready());
  agent_ = &group_.Add("pause");
  AgentGroup::FolderConfig config;
  config.extraTop =
      R"(, "client_api_enabled": true, "agree_to_EULA": "yes", "webui": {"listen": "127.0.0.1:0"})";
  group_.WriteConfig(*agent_, config);
  agent_->extraArguments = {"--apiport", std::to_string(LocalApi::ApiPort(*agent_))};
  Start();

  const std::string secret = Eval(Api("get_secrets"), "v['read_write']");
  ASSERT_FALSE(secret.empty());
  const std::string added = Api("add_folder&dir=" + Encoded(agent_->folder) + "&secret=" + secret);
  id_ = Eval(added, "v['id']");
  ASSERT_FALSE(id_.empty()) << added;
  ASSERT_EQ(Eval(Api("set_folder_prefs&id=" + id_ + "&pause_if=" + Encoded("ENV=prod")),
                 "v.get('error', 0)"),
            "0");

  // Tag values compare without case: ENV=Prod holds the condition.
  EXPECT_EQ(SetTags("Prod"), "{}");
  EXPECT_TRUE(WaitFor([&] { return Paused() == "1"; })) << agent_->Log();
  EXPECT_EQ(SetTags("test"), "{}");
  EXPECT_TRUE(WaitFor([&] { return Paused() == "0"; })) << agent_->Log();

  // A condition that does not parse is a core error with its text.
  Api("set_folder_prefs&id=" + id_ + "&pause_if=" + Encoded("ENV=prod)"));
  std::string errors;
  EXPECT_TRUE(WaitFor([&] {
    errors = CoreErrors();
    return errors.find(R"("error":1000000000212,"message":"The pausing rule for this job has a )"
                       R"(wrong syntax)") != std::string::npos;
  })) << errors;
  // Cleared: no error and no pause.
  Api("set_folder_prefs&id=" + id_ + "&pause_if=");
  EXPECT_TRUE(WaitFor([&] { return CoreErrors().find("1000000000212") == std::string::npos; }))
      << CoreErrors();
  EXPECT_EQ(Paused(), "0");

  // Paused by its tags again, then restarted: tags and pause stay.
  Api("set_folder_prefs&id=" + id_ + "&pause_if=" + Encoded("ENV=prod"));
  EXPECT_EQ(SetTags("prod"), "{}");
  ASSERT_TRUE(WaitFor([&] { return Paused() == "1"; })) << agent_->Log();
  ASSERT_EQ(group_.Stop(*agent_), 0);
  restToken_.clear();
  Start();
  EXPECT_TRUE(WaitFor([&] { return Paused() == "1"; })) << agent_->Log();
  EXPECT_NE(Rest("/api/v3/tags").find(R"("value":"prod")"), std::string::npos)
      << Rest("/api/v3/tags");
}
