// The built agent's lock actions through the test console: a folder the
// console's policy makes with shared_locks on and this agent named its lock
// server, another without, and the answers the console gets for each.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "core/FolderKey.h"
#include "core/SyncSecret.h"
#include "support/AgentStorageTest.h"
#include "support/RunTool.h"
#include "support/TestConsole.h"
#include "support/WaitFor.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"

namespace {

constexpr const char* kApprove = R"({"m":"status","subsystem":"auth","status":"approved"})";

class AgentSharedLocksConsoleTest : public AgentStorageTest {
 protected:
  AgentSharedLocksConsoleTest() : AgentStorageTest(QM_AGENT_PROGRAM) {}

  RunningProgram StartAgent(TestConsole& console) {
    EXPECT_TRUE(console.Started());
    EXPECT_TRUE(WriteFileText(StoragePath("debug.txt"), R"({"log_mask":"FFFFFFFF"})"));
    EXPECT_TRUE(WriteFileText(
        work_ / "sync.conf", R"({"management_server": {"host": ")" + console.Address() + R"("}})"));
    return Start(LogPath(), work_ / "output", {"--config", work_ / "sync.conf"});
  }
  std::string LogPath() const { return work_ / "sync.log"; }
  std::string Log() const { return ReadFileText(LogPath()); }
  bool WaitForLog(const std::string& text) {
    return WaitFor([&] { return Log().find(text) != std::string::npos; }, std::chrono::seconds(60));
  }
  std::string Dir(const std::string& name) {
    const std::string path = work_ / name;
    std::filesystem::create_directories(path);
    return path;
  }
  // The one reply to the token (empty when none came in time).
  std::string Ask(TestConsole& console, const std::string& token, const std::string& action,
                  const std::string& fields) {
    console.Send(R"([{"m":"action","action":")" + action + R"(","token":")" + token + "\"" +
                 fields + "}]");
    std::string reply;
    WaitFor(
        [&] {
          for (const TestConsole::Frame& frame : console.Received()) {
            if (frame.type == "action" &&
                BencodedDict::FromJson(frame.text).AsDict().GetString("token") == token) {
              reply = frame.text;
              return true;
            }
          }
          return false;
        },
        std::chrono::seconds(60));
    return reply;
  }
  static bool PythonSays(const std::string& frame, const std::string& expression) {
    const ToolResult python = RunTool(
        {"python3", "-c",
         "import json,re,sys\nm=json.loads(sys.argv[1])\nprint(" + expression + ")", frame});
    return python.exitCode == 0 && python.output == "True\n";
  }
};

TEST_F(AgentSharedLocksConsoleTest, TheConsoleListsAndRevokesTheLocksOfTheServedFolderOnly) {
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApprove + "]}]}");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(console.WaitForReceived("id"));
  const std::string peer =
      BencodedDict::FromJson(console.LastReceived("id").text).AsDict().GetString("peer");
  ASSERT_EQ(peer.size(), 32u);

  const Secrets::String servedSecret = SyncSecret::GenerateNew();
  const Secrets::String plainSecret = SyncSecret::GenerateNew();
  const std::string served = servedSecret.Text();
  const std::string plain = plainSecret.Text();
  const std::string servedId = FolderKey::FromSecretString(servedSecret, 1)->GetHexID();
  const std::string plainId = FolderKey::FromSecretString(plainSecret, 1)->GetHexID();
  console.Send(
      R"([{"m":"policy","id":1,"folders":{"items":[{"id":"L","name":"L","jid":12,"secret":")" +
      served + R"(","path":")" + Dir("locked") +
      R"(","preferences":{"shared_locks":true,"shared_locks_server_peer":")" + peer +
      R"("}},{"id":"P","name":"P","jid":13,"secret":")" + plain + R"(","path":")" + Dir("plain") +
      R"("}]}}])");
  ASSERT_TRUE(WaitForLog("]: start")) << "the served folder's lock server";

  const std::string list = Ask(console, "l1", "getSharedLocksList",
                               R"(,"shareId":")" + servedId + R"(","sort":{"column":"path"})");
  EXPECT_TRUE(PythonSays(list,
                         "list(json.loads(m['info']))==['cacheAge','currentTime','lockedFiles',"
                         "'numberOfLocks'] and json.loads(m['info'])['lockedFiles']==[] and "
                         "json.loads(m['info'])['numberOfLocks']==0"))
      << list;
  // The same by job id, as CSV: no locks, so no text at all.
  const std::string csv =
      Ask(console, "l2", "getSharedLocksList", R"(,"jobId":12,"responseFormat":"csv")");
  EXPECT_TRUE(PythonSays(csv, "'info' not in m and 'error' not in m")) << csv;

  const std::string noServer =
      "This agent has no shared locks server for the folder, review the agent's configuration";
  const struct {
    std::string action;
    std::string fields;
    std::string error;
  } refusals[] = {
      {"getSharedLocksList", R"(,"shareId":")" + plainId + "\"", noServer},
      {"forceRevokeSharedLocks", R"(,"jobId":13,"revokeAllLocks":true)", noServer},
      {"getSharedLocksList", "", "Invalid shareId or jobId"},
      {"forceRevokeSharedLocks", R"(,"shareId":"00")", "Invalid shareId or jobId"},
      {"getSharedLocksList", R"(,"jobId":12,"sort":[{"column":"size"}])",
       "Invalid sort column size"},
      {"forceRevokeSharedLocks", R"(,"jobId":12,"locksToRevoke":[1])",
       "Invalid lock entry in locks to revoke"},
  };
  int count = 0;
  for (const auto& refusal : refusals) {
    const std::string token = "r" + std::to_string(count++);
    const std::string reply = Ask(console, token, refusal.action, refusal.fields);
    EXPECT_TRUE(PythonSays(reply, "m.get('error')==\"" + refusal.error + "\" and 'info' not in m"))
        << refusal.action << refusal.fields << ": " << reply;
  }

  const std::string none = Ask(console, "v1", "forceRevokeSharedLocks", R"(,"jobId":12)");
  EXPECT_TRUE(PythonSays(none, "m['info']=='{}'")) << none;
  const std::string listed =
      Ask(console, "v2", "forceRevokeSharedLocks",
          R"(,"shareId":")" + servedId +
              R"(","locksToRevoke":[{"path":"a","fileName":"b"}],"revokeAllLocks":true)");
  EXPECT_TRUE(PythonSays(listed,
                         "json.loads(m['info'])=={'failedToRevoke':[{'fileName':'b','path':'a',"
                         "'reason':'NO_LOCKS_ON_FILE'}],'numberOfLocks':0,'revokedWithFilter':[]}"))
      << listed;
  EXPECT_EQ(agent.Stop(), 0);
}

}  // namespace
