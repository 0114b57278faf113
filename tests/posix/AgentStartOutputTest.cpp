// What a first start of a built agent, in the test's own network namespace,
// writes where its user sees it: started in the foreground without a log
// file, as scripts/run starts it, its log goes to standard error, and there
// the TPM tools' own failure messages, a list of fault-injection categories
// that lists nothing and an "error" for a protocol the settings turned off
// have no place. The tools' messages stay in a log file, once.

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/AgentGroup.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "support/TestSecret.h"
#include "support/TextCount.h"
#include "support/WaitFor.h"

namespace {

constexpr const char* kStartOutputSecret = kTestFolderSecret;
// Written by the tools when they cannot reach the TPM they were pointed at.
constexpr const char* kToolLine =
    "AS: tpm2_createprimary: ERROR:tcti:src/tss2-tcti/tcti-swtpm.c:614:Tss2_Tcti_Swtpm_Init() "
    "Cannot connect to swtpm TPM socket";
constexpr const char* kNoTpm =
    "AS: no usable TPM 2.0 found; the key is stored with 'Local (HW)' instead";

TEST(AgentStartOutputTest, AFirstStartWithoutTpmKeepsTheToolsMessagesOffTheTerminal) {
  // The tools look for the TPM at a port of the namespace where nothing
  // listens: the probe fails the same way on a machine that has one.
  const ScopedEnv tcti("TPM2TOOLS_TCTI", "swtpm:host=127.0.0.1,port=9");
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AgentGroup::Member& terminal = group.Add("terminal");
  AgentGroup::Member& file = group.Add("file");
  terminal.logOnStandardError = true;
  AgentGroup::FolderConfig config;
  config.secret = kStartOutputSecret;
  group.WriteConfig(terminal, config);
  group.WriteConfig(file, config);
  ASSERT_TRUE(group.Start(terminal)) << terminal.Output();
  ASSERT_TRUE(group.Start(file)) << file.Output();
  // The first scan of the folder ends the start.
  EXPECT_TRUE(
      WaitFor([&] { return terminal.Output().find("finished periodic scan") != std::string::npos; },
              std::chrono::seconds(60)))
      << terminal.Output();
  ASSERT_TRUE(group.WaitForLog(file, "finished periodic scan")) << file.Log();

  const std::string shown = terminal.Output();
  EXPECT_EQ(CountOf(shown, kNoTpm), 1u) << shown;
  EXPECT_NE(shown.find("bound listening socket"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("AS: tpm2_createprimary: "), std::string::npos) << shown;
  EXPECT_EQ(shown.find("Unexpected errors: will fail on:"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("SE_NET_PROTOCOL_DISABLED"), std::string::npos) << shown;

  const std::string log = file.Log();
  EXPECT_EQ(CountOf(log, kNoTpm), 1u) << log;
  EXPECT_EQ(CountOf(log, kToolLine), 1u) << log;
  EXPECT_EQ(log.find("Unexpected errors: will fail on:"), std::string::npos) << log;
  EXPECT_EQ(log.find("SE_NET_PROTOCOL_DISABLED"), std::string::npos) << log;
  EXPECT_EQ(file.Output().find("tpm2_createprimary"), std::string::npos) << file.Output();
}

}  // namespace
