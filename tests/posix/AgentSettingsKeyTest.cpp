// The settings key of the built agent, read from outside with the openssl
// program: a first start with QUORVEX_KEY set stores the key in the "dc"
// section of sync.dat under the SHA-256 of the variable's value, with the
// SHA-256 of the key beside it.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "fs/util/GuardedFile.h"
#include "support/OwnNetNamespace.h"
#include "support/RunTool.h"
#include "support/RunningProgram.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"
#include "util/BencEntity.h"

namespace {

class AgentSettingsKeyTest : public testing::Test {
 protected:
  AgentSettingsKeyTest()
      : home_("HOME", homeFolder_.Path().c_str()),
        noDaemon_("QUORVEX_SYNC_NO_DAEMON", nullptr),
        // The key store's lines say where the key went.
        debugLog_("QUORVEX_SYNC_DEBUG_LOG", "FFFFFFFF"),
        key_("QUORVEX_KEY", "abc"),
        storage_(work_ / "storage") {
    EnterOwnNetNamespace();
    EXPECT_EQ(mkdir(storage_.c_str(), 0700), 0);
  }

  // The output of a shell command run in the work folder; a failure fails
  // the test.
  std::string Shell(const std::string& command) {
    const ToolResult result = RunTool({"sh", "-c", command}, work_.Path());
    EXPECT_EQ(result.exitCode, 0) << command;
    return result.output;
  }

  TempFolder homeFolder_;
  TempFolder work_;
  ScopedEnv home_;
  ScopedEnv noDaemon_;
  ScopedEnv debugLog_;
  ScopedEnv key_;
  std::string storage_;
};

TEST_F(AgentSettingsKeyTest, TheEnvironmentKeyProtectsTheSettingsKeyInSyncDat) {
  const std::string log = work_ / "agent.log";
  {
    RunningProgram agent({QM_AGENT_PROGRAM, "--nodaemon", "--storage", storage_, "--log", log},
                         work_.Path(), work_ / "output");
    ASSERT_TRUE(agent.Started());
    ASSERT_TRUE(WaitFor([&] {
      const std::string text = ReadFileText(log);
      return text.find("AS: saved to 'Local (ENV)'") != std::string::npos &&
             text.find("IPv6 is installed") != std::string::npos;
    })) << ReadFileText(log);
    EXPECT_EQ(agent.Stop(), 0) << ReadFileText(work_ / "output");
  }

  BencEntity state(BENC_DICT);
  ASSERT_EQ(LoadGuardedBencodedFile(storage_ + "/sync.dat", state), kGuardedLoaded);
  const BencEntity* dc = state.AsDict().Find("dc");
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(dc->AsDict().GetInt("ver", 0), 1);
  ASSERT_TRUE(work_.Write("local", dc->AsDict().GetString("local")).size() > 0);
  const std::string valid = dc->AsDict().GetString("valid");

  // The environment key is the SHA-256 of the variable's value.
  const std::string environmentKey = Shell("printf %s abc | sha256sum | cut -c1-64 | tr -d '\\n'");
  ASSERT_EQ(environmentKey.size(), 64u);
  const std::string settingsKey = Shell("openssl enc -d -aes-256-ecb -nopad -K " + environmentKey +
                                        " -in local -out key && cat key");
  EXPECT_EQ(settingsKey.size(), 32u);
  EXPECT_EQ(Shell("openssl dgst -sha256 -binary key"), valid);
  EXPECT_EQ(valid.size(), 32u);
  // The key itself is nowhere in the file.
  EXPECT_EQ(ReadFileText(storage_ + "/sync.dat").find(settingsKey), std::string::npos);
}

}  // namespace
