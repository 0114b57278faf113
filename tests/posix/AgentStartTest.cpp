// The agent as built, started in the foreground until its core runs: what the
// core's start writes to the log.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <sys/stat.h>

#include "support/OwnNetNamespace.h"
#include "support/RunSqlite3.h"
#include "support/RunningProgram.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

namespace {

class AgentStartTest : public testing::Test {
 protected:
  AgentStartTest()
      : home_("HOME", homeFolder_.Path().c_str()),
        debugLog_("QUORVEX_SYNC_DEBUG_LOG", "FFFFFFFF"),
        features_("QUORVEX_SYNC_DEBUG_FEATURES", nullptr) {
    EnterOwnNetNamespace();
  }

  // The log of one start, up to the line that follows the core's start;
  // with stop, of the whole run ended by SIGTERM.
  std::string StartedLog(std::vector<std::string> arguments, bool stop = false) {
    const std::string log = storage_ / "sync.log";
    arguments.insert(arguments.end(),
                     {QM_AGENT_PROGRAM, "--nodaemon", "--storage", storage_.Path(), "--log", log});
    RunningProgram agent(arguments, storage_.Path(), storage_ / "output.txt");
    EXPECT_TRUE(agent.Started());
    EXPECT_TRUE(
        WaitFor([&] { return ReadFileText(log).find("IPv6 is installed") != std::string::npos; }));
    EXPECT_TRUE(agent.IsRunning());
    if (stop) {
      EXPECT_EQ(agent.Stop(), 0);
    }
    return ReadFileText(log);
  }

  TempFolder homeFolder_;
  TempFolder storage_;
  ScopedEnv home_;
  ScopedEnv debugLog_;
  ScopedEnv features_;
};

bool Has(const std::string& log, const std::string& line) {
  return log.find(line) != std::string::npos;
}

TEST_F(AgentStartTest, TheSelfTestsLogTheirFixedResults) {
  const std::string log = StartedLog({});
  EXPECT_TRUE(Has(log, "] test sha1: AE5BD8EFEA5322C4D9986D06680A781392F9A642\n"));
  EXPECT_TRUE(
      Has(log, "] test sha2: 630DCD2966C4336691125448BBB25B4FF412A49C732DB2C8ABC1B8581BD710DD\n"));
  EXPECT_TRUE(
      Has(log, "] test aes: 0A940BB5416EF045F1C39458C653EA5A07FEEF74E1D5036E900EEE118E949293\n"));
}

TEST_F(AgentStartTest, TheOpenFileLimitIsRaisedToTheHardLimit) {
  const std::string log = StartedLog({"prlimit", "--nofile=1024:4096", "--"});
  EXPECT_TRUE(Has(log, "] File limit: 4096\n"));
}

TEST_F(AgentStartTest, TheUnexpectedErrorCategoriesAreReadFromTheEnvironment) {
  ScopedEnv categories("QUORVEX_SYNC_UNEXPECTED_ERRORS", "Tunnel,bencodingdecode");
  const std::string log = StartedLog({});
  EXPECT_TRUE(Has(log, "] Unexpected errors: will fail on: Tunnel, BencodingDecode\n"));
}

// The index of file copies: made by the start in the storage folder, closed
// by the shutdown, and readable by the agent's user alone.
TEST_F(AgentStartTest, TheFileIndexIsOpenedAtTheStartAndClosedAtTheShutdown) {
  const std::string log = StartedLog({}, true);
  EXPECT_TRUE(Has(log, "] GS: shutdown\n"));
  EXPECT_EQ(RunSqlite3(storage_ / "storage.db", ".schema"),
            "CREATE TABLE files(hash BLOB NOT NULL PRIMARY KEY, folder_id INTEGER, path TEXT NOT "
            "NULL) WITHOUT ROWID;\nCREATE INDEX folder_id_idx ON files(folder_id);\n");
  EXPECT_EQ(RunSqlite3(storage_ / "storage.db", "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(PermissionBits(storage_ / "storage.db"), 0600);
}

TEST_F(AgentStartTest, AnIndexThatCannotBeOpenedLeavesTheAgentRunning) {
  ASSERT_EQ(mkdir((storage_ / "storage.db").c_str(), 0700), 0);
  const std::string log = StartedLog({}, true);
  EXPECT_TRUE(Has(log, "SQLITE[" + storage_ / "storage.db" + "]"));
  EXPECT_TRUE(Has(log, "] GS: shutdown\n"));
}

}  // namespace
