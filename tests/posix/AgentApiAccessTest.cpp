// Who may use what the local API can do as the agent's user: a built agent
// without a web UI password, run as root, and requests from another local
// user (curl under setpriv as "nobody") that would reveal secrets, run a
// command, change a job's command or share a folder. Each is refused and
// leaves no trace; the agent's own user, and anyone holding the token only
// that user can get, gets the same requests answered.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/AgentGroup.h"
#include "support/LocalApiClient.h"
#include "support/RunAsNobody.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "support/TestSecret.h"
#include "support/WaitFor.h"

namespace agent_api_access_test {
namespace {

using LocalApi::Call;
using LocalApi::CallUnder;
using LocalApi::Encoded;
using LocalApi::Eval;

bool Exists(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0;
}

class AgentApiAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanRunAsNobody()) {
      GTEST_SKIP() << "needs root and a user \"nobody\" to switch to";
    }
    ASSERT_TRUE(group_.Ready());
    agent_ = &group_.Add("api");
    AgentGroup::FolderConfig config;
    config.extraTop = R"(, "client_api_enabled": true)";
    group_.WriteConfig(*agent_, config);
    agent_->extraArguments = {"--apiport", std::to_string(LocalApi::ApiPort(*agent_))};
    ASSERT_TRUE(group_.Start(*agent_)) << agent_->Output();
    ASSERT_TRUE(WaitFor([&] { return Call(*agent_, "/api?method=get_os").status == 200; },
                        std::chrono::seconds(60)))
        << agent_->Log() << agent_->Output();
  }

  void TearDown() override {
    if (agent_ != nullptr) {
      EXPECT_EQ(agent_->Log().find("assert failed"), std::string::npos) << agent_->Log();
    }
  }

  AgentGroup group_{QM_AGENT_PROGRAM};
  AgentGroup::Member* agent_ = nullptr;
};

TEST_F(AgentApiAccessTest, AnotherLocalUserGetsNothingTheAgentsUserMay) {
  const std::string job = Eval(Call(*agent_, "/api?method=add_transfer&type=3").body, "v['id']");
  ASSERT_FALSE(job.empty());
  const std::string byNobody = group_.Work() / "ran-for-nobody";
  const std::string byRoot = group_.Work() / "ran-for-root";
  const std::string shared = group_.Work() / "shared-by-nobody";
  ASSERT_EQ(mkdir(shared.c_str(), 0777), 0);
  const std::string secrets = Call(*agent_, "/api?method=get_secrets").body;
  const std::string secret = Eval(secrets, "v['read_write']");
  ASSERT_EQ(secret.size(), 33u) << secrets;

  const std::string wrongToken = "&token=" + std::string(26, 'A');
  const std::vector<std::string> refused = {
      "/api/v3/token",
      "/api?method=get_secrets",
      "/api?method=get_secrets" + wrongToken,
      "/api?method=get_folders",
      "/api?method=get_transfers",
      "/api?method=add_transfer&type=3&commit=1",
      "/api?method=set_transfer_command&commit=1&id=" + job +
          "&command=" + Encoded("touch " + byNobody),
      "/api?method=add_folder&force=1&dir=" + Encoded(shared),
      "/api?method=add_folder&force=1&secret=" + secret + "&dir=" + Encoded(shared),
  };
  for (const std::string& target : refused) {
    const LocalApi::Reply reply = CallUnder(AsNobody(), *agent_, target);
    EXPECT_EQ(reply.status, 403) << target << ": " << reply.body;
    EXPECT_EQ(reply.body.find(secret), std::string::npos) << target;
    EXPECT_EQ(reply.body.find("token"), std::string::npos) << target;
  }
  // Nor is anything else answered to another local user.
  EXPECT_EQ(CallUnder(AsNobody(), *agent_, "/api?method=get_version").status, 403);

  // Nothing of the refused requests happened: no folder, no second job.
  const std::string folders = Call(*agent_, "/api?method=get_folders").body;
  EXPECT_EQ(folders, "[]");
  EXPECT_FALSE(Exists(shared + "/.sync"));
  const std::string jobs = Call(*agent_, "/api?method=get_transfers").body;
  EXPECT_EQ(Eval(jobs, "[str(j['id']) for j in v]"), "['" + job + "']") << jobs;

  // The agent's own user (root here) gets the same requests answered, the
  // command run; the refused command never ran before it.
  const std::string command = Call(*agent_, "/api?method=set_transfer_command&commit=1&id=" + job +
                                                "&command=" + Encoded("touch " + byRoot))
                                  .body;
  EXPECT_EQ(command, R"({"error":0})");
  EXPECT_TRUE(WaitFor([&] { return Exists(byRoot); }, std::chrono::seconds(60))) << agent_->Log();
  EXPECT_FALSE(Exists(byNobody));
  const LocalApi::Reply tokenReply = Call(*agent_, "/api/v3/token");
  EXPECT_EQ(tokenReply.status, 200);
  const std::string token = Eval(tokenReply.body, "v['token']");
  ASSERT_EQ(token.size(), 26u) << tokenReply.body;
  const std::string added =
      Call(*agent_, "/api?method=add_folder&dir=" + Encoded(group_.Work() / "root-folder")).body;
  EXPECT_EQ(Eval(added, "v['error']"), "0") << added;

  // Whoever holds the token holds what it opens: the agent's user can hand
  // it to a program of another user on purpose.
  const LocalApi::Reply withToken =
      CallUnder(AsNobody(), *agent_, "/api?method=get_secrets&token=" + token);
  EXPECT_EQ(withToken.status, 200);
  EXPECT_EQ(Eval(withToken.body, "len(v['read_write'])"), "33") << withToken.body;
  EXPECT_EQ(CallUnder(AsNobody(), *agent_, "/api/v3/client?token=" + token).status, 200);
}

// Another local user's requests, each sent corked in one segment and its
// connection closed at once, thousands of them, while its own slow heads
// keep the agent busy: by the time the agent reads such a request the
// caller's socket is closed, which the kernel lists as root's. Each is
// still judged as that user's, as its socket was when accepted: no
// setting is set, no folder of root's shared with the caller's secret.
TEST_F(AgentApiAccessTest, RequestsOfACallerThatClosedAtOnceAreStillThatCallers) {
  const std::string folder = group_.Work() / "root-only";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  const std::string before =
      Eval(Call(*agent_, "/api?method=get_prefs").body, "v['download_limit']");
  ASSERT_FALSE(before.empty());
  const std::string secret = Eval(Call(*agent_, "/api?method=get_secrets").body, "v['read_write']");
  ASSERT_EQ(secret.size(), 33u);
  std::vector<std::string> command = AsNobody();
  command.insert(
      command.end(),
      {"/usr/bin/python3", "-c", ReadFileText(SourceDir() + "/tests/support/http-flood.py"),
       "closers", "127.0.0.1", std::to_string(LocalApi::ApiPort(*agent_)), "0", "1500", "4000",
       "120", "/api?method=set_prefs&download_limit=777",
       "/api?method=add_folder&force=1&secret=" + secret + "&dir=" + Encoded(folder)});
  const ToolResult flood = RunTool(command);
  std::printf("%s", flood.output.c_str());
  ASSERT_NE(flood.output.find("sent "), std::string::npos) << flood.output;
  EXPECT_GE(atoi(flood.output.c_str() + flood.output.find("sent ") + 5), 2000) << flood.output;
  // The agent's own next request is answered once those before it are.
  std::string after;
  EXPECT_TRUE(WaitFor(
      [&] {
        after = Eval(Call(*agent_, "/api?method=get_prefs").body, "v['download_limit']");
        return !after.empty();
      },
      std::chrono::seconds(240)));
  EXPECT_EQ(after, before) << "another user's set_prefs was applied";
  EXPECT_EQ(Call(*agent_, "/api?method=get_folders").body, "[]");
  EXPECT_FALSE(Exists(folder + "/.sync"));
  // They reached the agent and were refused as another user's, or as
  // nobody's where the socket had closed before it was accepted.
  const std::string log = agent_->Log();
  EXPECT_TRUE(log.find("the caller is not the agent's user") != std::string::npos ||
              log.find("no longer open when it was accepted") != std::string::npos);
}

// The web UI's password given on the command line is gone from the
// process's command line (which every local user may read) once the agent
// runs, and still guards the API; one given in the environment, which only
// the agent's user may read, guards it the same way.
TEST(AgentApiPasswordTest, ThePasswordLeavesTheCommandLineAndTheEnvironmentGivesOne) {
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AgentGroup::Member& agent = group.Add("password");
  AgentGroup::FolderConfig config;
  config.extraTop = R"(, "client_api_enabled": true)";
  group.WriteConfig(agent, config);
  const std::string apiPort = std::to_string(LocalApi::ApiPort(agent));
  const std::string password = TestSecret("-Pass-7f3e9a1c");
  auto answers = [&](const std::string& credentials) {
    return Call(agent, "/api?method=get_os", {"-u", credentials}).status;
  };

  agent.extraArguments = {"--apiport", apiPort, "--setting", "webui.password=" + password};
  ASSERT_TRUE(group.Start(agent)) << agent.Output();
  ASSERT_TRUE(
      WaitFor([&] { return answers("admin:" + password) == 200; }, std::chrono::seconds(60)))
      << agent.Log() << agent.Output();
  const std::string cmdline = "/proc/" + std::to_string(agent.program->GetPid()) + "/cmdline";
  std::string shown;
  EXPECT_TRUE(WaitFor(
      [&] {
        shown = ReadFileText(cmdline);
        return !shown.empty() && shown.find(password) == std::string::npos;
      },
      std::chrono::seconds(60)))
      << shown;
  EXPECT_NE(shown.find("--apiport"), std::string::npos) << shown;
  EXPECT_EQ(answers("admin:wrong"), 401);
  EXPECT_EQ(group.Stop(agent), 0);

  // The environment's password, on a fresh storage folder.
  AgentGroup::Member& second = group.Add("environment");
  group.WriteConfig(second, config);
  second.extraArguments = {"--apiport", std::to_string(LocalApi::ApiPort(second))};
  const std::string other = "Env-Pass-2b81";
  {
    ScopedEnv variable("QUORVEX_SYNC_WEBUI_PASSWORD", other.c_str());
    ASSERT_TRUE(group.Start(second)) << second.Output();
  }
  auto secondAnswers = [&](const std::string& credentials) {
    return Call(second, "/api?method=get_os", {"-u", credentials}).status;
  };
  ASSERT_TRUE(
      WaitFor([&] { return secondAnswers("admin:" + other) == 200; }, std::chrono::seconds(60)))
      << second.Log() << second.Output();
  EXPECT_EQ(secondAnswers("admin:" + password), 401);
  EXPECT_EQ(Call(second, "/api?method=get_os").status, 401);
  EXPECT_EQ(second.Log().find(other), std::string::npos);
}

}  // namespace
}  // namespace agent_api_access_test
