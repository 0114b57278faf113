// The local API's agent information methods on a built agent: preferences,
// rates and the console's address.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/AgentGroup.h"
#include "support/LocalApiClient.h"
#include "support/WaitFor.h"

namespace agent_api_info_test {
namespace {

using LocalApi::Call;
using LocalApi::Eval;
using LocalApi::IsOrderedJson;

TEST(AgentApiInfoTest, PreferencesRatesAndTheConsoleAddress) {
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AgentGroup::Member& agent = group.Add("info");
  AgentGroup::FolderConfig config;
  config.extraTop = R"(, "client_api_enabled": true, "download_limit": 300)";
  group.WriteConfig(agent, config);
  agent.extraArguments = {"--apiport", std::to_string(LocalApi::ApiPort(agent))};
  ASSERT_TRUE(group.Start(agent)) << agent.Output();
  ASSERT_TRUE(WaitFor([&] { return Call(agent, "/api?method=get_os").status == 200; },
                      std::chrono::seconds(60)))
      << agent.Log();
  const auto body = [&](const std::string& query) {
    const std::string text = Call(agent, "/api?" + query).body;
    EXPECT_TRUE(IsOrderedJson(text)) << query << ": " << text;
    return text;
  };

  // The configuration's limit reaches the schedule shortly after the API
  // answers (under load the first call may still see none).
  std::string prefs;
  EXPECT_TRUE(WaitFor([&] {
    prefs = body("method=get_prefs");
    return Eval(prefs, "v['download_limit']") == "300";
  })) << prefs;
  EXPECT_EQ(Eval(prefs, "v['device_name']"), "info") << prefs;
  EXPECT_EQ(Eval(prefs, "v['listening_port']"), std::to_string(agent.port)) << prefs;
  EXPECT_EQ(Eval(prefs, "(v['download_limit'], v['upload_limit'])"), "(300, 0)") << prefs;
  EXPECT_EQ(Eval(prefs, "(v['last_policy_id'], type(v['lang']).__name__, v['use_upnp'])"),
            "(-1, 'int', 1)")
      << prefs;
  EXPECT_EQ(Eval(prefs, "type(v['lang_iso']).__name__"), "str") << prefs;

  EXPECT_EQ(body("method=get_speed"), R"({"download":0,"upload":0})");
  const std::string net = body("method=get_net_speed");
  EXPECT_EQ(Eval(net, "sorted(v.keys())"), "['download', 'downloadBytes', 'upload', 'uploadBytes']")
      << net;

  EXPECT_EQ(body("method=set_server_addr"), R"({"error":1})");
  EXPECT_EQ(body("method=set_server_addr&addr="), R"({"error":1})");
  EXPECT_EQ(body("method=set_server_addr&addr=127.0.0.1"), R"({"error":0})");
}

}  // namespace
}  // namespace agent_api_info_test
