// The web UI password given in the environment, as a built agent keeps it:
// gone from the environment that other programs see, and masked in every
// line that quotes it back, whatever the parameter it comes under.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/AgentGroup.h"
#include "support/LocalApiClient.h"
#include "support/RunTool.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "support/TestSecret.h"
#include "support/WaitFor.h"

namespace {

constexpr const char* kVariable = "QUORVEX_SYNC_WEBUI_PASSWORD";

class AgentWebUIPasswordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(group_.Ready());
    agent_ = &group_.Add("webui-pw");
    AgentGroup::FolderConfig config;
    config.extraTop = R"(, "client_api_enabled": true, "agree_to_EULA": "yes", )"
                      R"("webui": {"listen": "127.0.0.1:0"})";
    group_.WriteConfig(*agent_, config);
    agent_->extraArguments = {"--apiport", std::to_string(LocalApi::ApiPort(*agent_))};
  }

  const std::string password_ = TestSecret("webuiPw-7x2Q");
  AgentGroup group_{QM_AGENT_PROGRAM};
  AgentGroup::Member* agent_ = nullptr;
};

// Started with the password in its environment, the agent no longer shows it
// there (what a console function reading the agent's environment, or any
// program it runs, would get), and a request that quotes it back under a
// parameter whose name says nothing of a password is logged with it masked.
TEST_F(AgentWebUIPasswordTest, ThePasswordLeavesTheEnvironmentAndIsMaskedUnderAnyName) {
  {
    const ScopedEnv password(kVariable, password_.c_str());
    ASSERT_TRUE(group_.Start(*agent_)) << agent_->Output();
  }
  const std::vector<std::string> credentials = {"-u", "admin:" + password_};
  ASSERT_TRUE(WaitFor([&] {
    return LocalApi::Call(*agent_, "/api?method=get_os", credentials).status == 200;
  })) << agent_->Log();

  // This test's agent only: another test's, just started with the same
  // password, holds it until its own start has cleared it.
  const std::string environment =
      ReadFileText("/proc/" + std::to_string(agent_->program->GetPid()) + "/environ");
  EXPECT_FALSE(environment.empty()) << "the agent's environment was not read";
  EXPECT_EQ(environment.find(password_), std::string::npos) << "the password is in an environment";

  // A route that serves nothing logs the request it refuses, query and all.
  for (const char* name : {"p", "x", "pass"}) {
    LocalApi::Call(*agent_, std::string("/nowhere?") + name + "=" + LocalApi::Encoded(password_),
                   credentials);
  }
  // A client escapes what it likes: here the "-" alone, in lower case.
  std::string spelled = password_;
  spelled.replace(spelled.find('-'), 1, "%2d");
  LocalApi::Call(*agent_, "/nowhere?q=" + spelled, credentials);
  ASSERT_TRUE(WaitFor([&] { return agent_->Log().find("/nowhere?q=") != std::string::npos; }))
      << agent_->Log();
  EXPECT_EQ(agent_->Log().find(password_), std::string::npos) << agent_->Log();
  EXPECT_EQ(agent_->Log().find(spelled), std::string::npos) << agent_->Log();
  EXPECT_NE(agent_->Log().find("/nowhere?p=***"), std::string::npos) << agent_->Log();
  EXPECT_NE(agent_->Log().find("/nowhere?q=***"), std::string::npos) << agent_->Log();
  EXPECT_EQ(group_.Stop(*agent_), 0);
}

// The salt and digest that settings.dat holds for the password.
struct StoredPassword {
  std::string salt;
  std::string digest;
};

StoredPassword ReadStoredPassword(const std::string& settings) {
  StoredPassword stored;
  const auto bytesAfter = [&settings](const std::string& key, size_t length) {
    const size_t at = settings.find(key);
    return at == std::string::npos ? std::string() : settings.substr(at + key.size(), length);
  };
  stored.salt = bytesAfter("10:webui.salt44:", 44);
  stored.digest = bytesAfter("14:webui.hashword20:", 20);
  return stored;
}

std::string Hex(const std::string& bytes, bool upper) {
  static constexpr char kUpper[] = "0123456789ABCDEF";
  static constexpr char kLower[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    hex += (upper ? kUpper : kLower)[byte >> 4];
    hex += (upper ? kUpper : kLower)[byte & 0x0F];
  }
  return hex;
}

// Logged in once, stopped and started again with no password given: the
// agent holds only the digest and salt. A request quoting the password
// before any right login (the page's "p" with no login and with a wrong
// one), and one quoting the digest (hexadecimal, either case) or the salt
// (as stored, percent-encoded), with no login and with the right one, is
// answered and logged without a readable piece of any of them.
TEST_F(AgentWebUIPasswordTest, AfterARestartThePasswordDigestAndSaltAreMaskedBeforeAnyLogin) {
  const std::vector<std::string> right = {"-u", "admin:" + password_};
  // Every category logged: the requests' lines and the server's own.
  ASSERT_TRUE(WriteFileText(agent_->storage + "/debug.txt", R"({"log_mask":"FFFFFFFF"})"));
  {
    const ScopedEnv password(kVariable, password_.c_str());
    ASSERT_TRUE(group_.Start(*agent_)) << agent_->Output();
  }
  ASSERT_TRUE(WaitFor([&] {
    return LocalApi::Call(*agent_, "/api?method=get_os", right).status == 200;
  })) << agent_->Log();
  ASSERT_EQ(group_.Stop(*agent_), 0);
  const StoredPassword stored = ReadStoredPassword(ReadFileText(agent_->storage + "/settings.dat"));
  ASSERT_EQ(stored.salt.size(), 44u);
  ASSERT_EQ(stored.digest.size(), 20u);

  ASSERT_TRUE(group_.Start(*agent_)) << agent_->Output();
  ASSERT_TRUE(WaitFor([&] { return LocalApi::Call(*agent_, "/api?method=get_os").status != 0; }))
      << agent_->Log();
  const std::vector<std::string> wrong = {"-u", "admin:" + password_ + "-not"};
  const std::string upper = Hex(stored.digest, true);
  const std::string lower = Hex(stored.digest, false);
  std::vector<std::string> targets;
  for (const char* path : {"/gui/?p=", "/nowhere?p="}) {
    targets.push_back(std::string(path) + LocalApi::Encoded(password_));
  }
  // Behind many values, short ones or long ones, all still within what the
  // refusal's line quotes of the request.
  std::string crowdedShort = "/nowhere?";
  std::string crowdedLong = "/nowhere?";
  for (int value = 10; value < 28; ++value) {
    crowdedShort += "a=&";
    crowdedLong += "v" + std::to_string(value) + "=filler" + std::to_string(value) + "&";
  }
  // Asked first: a request that quotes it plainly would make it known.
  targets.insert(targets.begin(), {crowdedShort + "q=" + LocalApi::Encoded(password_),
                                   crowdedLong + "q=" + LocalApi::Encoded(password_)});
  const std::vector<std::string> quotedStored = {
      "/nowhere?d=" + upper, "/nowhere?d=" + lower, "/nowhere?s=" + stored.salt,
      "/nowhere?s=" + LocalApi::Encoded(stored.salt),
      "/nowhere?d=x&e=" + upper.substr(0, 20) + "%0A" + upper.substr(20)};
  size_t answered = 0;
  size_t asked = 0;
  // The listener writes a few refusal lines a second and counts the rest
  // into a later one: each request here waits for a line of its own (a
  // line is written before its answer).
  const auto ask = [&](const std::string& target, const std::vector<std::string>& login) {
    if (asked++ % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    answered += LocalApi::Call(*agent_, target, login).status != 0 ? 1 : 0;
  };
  for (const std::vector<std::string>& login : {std::vector<std::string>(), wrong}) {
    for (const std::string& target : targets) ask(target, login);
  }
  for (const std::vector<std::string>& login : {std::vector<std::string>(), right}) {
    for (const std::string& target : quotedStored) ask(target, login);
  }
  EXPECT_EQ(answered, asked);
  const auto refusals = [&] {
    const std::string log = agent_->Log();
    size_t count = 0;
    for (size_t at = log.find("/nowhere?"); at != std::string::npos;
         at = log.find("/nowhere?", at + 1)) {
      ++count;
    }
    return count;
  };
  EXPECT_TRUE(WaitFor([&] { return refusals() >= 2 * (targets.size() - 1 + quotedStored.size()); }))
      << agent_->Log();
  ASSERT_EQ(group_.Stop(*agent_), 0);
  std::string logs;
  for (int start = 1; start <= agent_->starts; ++start)
    logs += ReadFileText(agent_->LogPath(start));
  EXPECT_LT(LongestReadRunOf(logs, password_), kReadRun) << logs;
  EXPECT_LT(LongestReadRunOf(logs, upper), kReadHexRun) << logs;
  EXPECT_LT(LongestReadRunOf(logs, stored.salt), kReadRun) << logs;
  printf(
      "%zu of %zu requests answered; longest readable run of the password %zu, the digest %zu, "
      "the salt %zu\n",
      answered, asked, LongestReadRunOf(logs, password_), LongestReadRunOf(logs, upper),
      LongestReadRunOf(logs, stored.salt));
}

}  // namespace
