// Two built agents, each under a test console of its own, move a folder
// through the scripted command processor: "sendfiles" on one publishes it,
// "recvfiles" on the other receives it until it holds the same tree hash,
// "checkrecv" reports it and removes the folder, and a listed file the
// sender lacks is reported missing.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/FolderKey.h"
#include "core/SyncSecret.h"
#include "support/AgentGroup.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "support/TestConsole.h"
#include "support/WaitFor.h"

namespace {

constexpr const char* kFolderSyncApprove =
    R"({"m":"status","subsystem":"auth","status":"approved"})";

std::string FolderSyncHost(const AgentGroup::Member& member) {
  return "127.0.0.1:" + std::to_string(member.port);
}

// The console's policy: a command-processor job and its folder's entry.
std::string FolderSyncScript(const std::string& secret) {
  const std::string policy =
      R"({"m":"policy","id":1,"folders":{"items":[{"id":"W","name":"W","jid":1,)"
      R"("type":"workflowJob","workflowRunId":"run1","secret":")" +
      SyncSecret::GenerateNew().Text() +
      R"("},{"id":"T","name":"T","jid":2,"type":"workflowTransfer",)"
      R"("workflowTransferId":"W","secret":")" +
      secret + R"("}]}})";
  return std::string(R"({"rules":[{"on":"id","send":[)") + kFolderSyncApprove + "," + policy +
         "]}]}";
}

class AgentConsoleFolderSyncTest : public testing::Test {
 protected:
  AgentConsoleFolderSyncTest()
      : sender_(group_.Add("sender")),
        receiver_(group_.Add("receiver")),
        secret_(SyncSecret::GenerateNew()),
        rw_(secret_.Text()),
        ro_(FolderKey::FromSecretString(secret_, 2)->GetSecret()->DeriveReadOnly().Text()),
        senderConsole_(FolderSyncScript(rw_)),
        receiverConsole_(FolderSyncScript(ro_)) {}

  void Configure(AgentGroup::Member& member, const TestConsole& console) {
    ASSERT_TRUE(console.Started());
    ASSERT_TRUE(WriteFileText(member.config, R"({
  "device_name": ")" + member.name + R"(",
  "listening_port": )" + std::to_string(member.port) +
                                                 R"(,
  "management_server": {"host": ")" + console.Address() +
                                                 R"("},
  "net.tls.require_mc_tokens": false,
  "tunnel_protocols": "tcp",
  "tunnel_ciphers": "DHE-PSK-AES128-GCM-SHA256;DHE-PSK-AES256-GCM-SHA384",
  "folder_rescan_interval": 5,
  "folder_rescan_interval_hot": 0
}
)"));
  }
  std::string Dir(const std::string& name) const {
    const std::string path = group_.Work().Path() + "/" + name;
    std::filesystem::create_directories(path);
    return path;
  }
  // The console's reply to request n of the job (empty before there is one).
  static std::string Reply(const TestConsole& console, int n) {
    for (const TestConsole::Frame& frame : console.Received()) {
      if (frame.type == "marlundCpu" &&
          frame.text.find(R"("reqId":{"job":"run1","n":)" + std::to_string(n) + "}") !=
              std::string::npos) {
        return frame.text;
      }
    }
    return std::string();
  }
  // The console sends on its newest link, which a network reload at the
  // agent's start may replace: the request goes again until it is answered
  // (a repeat is skipped while it runs and answered from the cache after).
  static bool Ask(TestConsole& console, const std::string& frame, int n,
                  std::chrono::seconds deadline = std::chrono::seconds(120)) {
    return WaitFor(
        [&] {
          console.Send("[" + frame + "]");
          return WaitFor([&] { return !Reply(console, n).empty(); }, std::chrono::seconds(5));
        },
        deadline);
  }
  // The agent's log lines holding text, for a failure's message.
  static std::string LogLines(const AgentGroup::Member& member, const std::string& text) {
    std::string lines;
    const std::string log = member.Log();
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
      const size_t start = log.rfind('\n', at) + 1;
      lines += log.substr(start, std::min<size_t>(log.find('\n', at) - start, 300)) + "\n";
    }
    return lines;
  }
  // A python3 expression over the reply's JSON (bound to r) that must print
  // True.
  static bool Says(const std::string& reply, const std::string& expression) {
    const ToolResult python =
        RunTool({"python3", "-c",
                 "import json,sys\nr=json.loads(sys.argv[1])\nprint(" + expression + ")", reply});
    return python.exitCode == 0 && python.output == "True\n";
  }
  static std::string Request(int n, const char* cmd, const std::string& opts) {
    return std::string(R"({"m":"marlundCpu","id":{"job":"run1","n":)") + std::to_string(n) +
           R"(},"cmd":")" + cmd + R"(","opts":)" + opts + "}";
  }
  std::string Opts(const char* secretKey, const std::string& secret, const std::string& location,
                   const AgentGroup::Member& peer, const std::string& extra = "") const {
    return std::string(R"({")") + secretKey + R"(":")" + secret + R"(","location":")" + location +
           R"(","options":{"folder_defaults.known_hosts":")" + FolderSyncHost(peer) + R"("})" +
           extra + "}";
  }

  AgentGroup group_{QM_AGENT_PROGRAM};
  AgentGroup::Member& sender_;
  AgentGroup::Member& receiver_;
  const Secrets::String secret_;
  const std::string rw_;
  const std::string ro_;
  TestConsole senderConsole_;
  TestConsole receiverConsole_;
};

TEST_F(AgentConsoleFolderSyncTest, TheReceiverHoldsTheSendersHashThenChecksAndRemovesTheFolder) {
  ASSERT_TRUE(group_.Ready());
  Configure(sender_, senderConsole_);
  Configure(receiver_, receiverConsole_);
  const std::string outbox = Dir("outbox");
  ASSERT_TRUE(WriteFileText(outbox + "/a.txt", "alpha"));
  std::filesystem::create_directories(outbox + "/sub");
  ASSERT_TRUE(WriteFileText(outbox + "/sub/b.txt", std::string(300000, 'b')));
  const std::string inbox = Dir("inbox");
  ASSERT_TRUE(group_.Start(sender_));
  ASSERT_TRUE(group_.Start(receiver_));
  ASSERT_TRUE(group_.WaitForLog(sender_, "MCPU Job=run1 created"));
  ASSERT_TRUE(group_.WaitForLog(receiver_, "MCPU Job=run1 created"));

  // Receiving may start first: it waits for the sender's tree.
  receiverConsole_.Send("[" + Request(1, "recvfiles", Opts("ro_secret", ro_, inbox, sender_)) +
                        "]");
  ASSERT_TRUE(
      Ask(senderConsole_, Request(1, "sendfiles", Opts("rw_secret", rw_, outbox, receiver_)), 1));
  const std::string sent = Reply(senderConsole_, 1);
  ASSERT_TRUE(Says(sent, "'value' in r")) << sent;
  ASSERT_TRUE(Ask(receiverConsole_, Request(1, "recvfiles", Opts("ro_secret", ro_, inbox, sender_)),
                  1, std::chrono::seconds(180)))
      << LogLines(receiver_, "MCPU") << LogLines(receiver_, "Finished downloading");
  const std::string received = Reply(receiverConsole_, 1);

  const std::string sentHash =
      RunTool({"python3", "-c", "import json,sys\nprint(json.loads(sys.argv[1])['value'])", sent})
          .output;
  const std::string receivedHash =
      RunTool({"python3", "-c", "import json,sys\nprint(json.loads(sys.argv[1]).get('value'))",
               received})
          .output;
  EXPECT_EQ(receivedHash, sentHash) << received;
  EXPECT_EQ(AgentGroup::FileSums(inbox), AgentGroup::FileSums(outbox))
      << LogLines(receiver_, "ownload") << LogLines(receiver_, "orrent");
  EXPECT_EQ(RunTool({"diff", "-r", "--exclude=.sync", outbox, inbox}).exitCode, 0);

  // "checkrecv" finds the folder idle: the hash, where it is and what is
  // missing (nothing); the folder leaves the agent, its files stay.
  ASSERT_TRUE(Ask(receiverConsole_,
                  Request(2, "checkrecv",
                          Opts("ro_secret", ro_, inbox, sender_,
                               R"(,"response":{"location":true,"missingFiles":true})")),
                  2));
  const std::string checked = Reply(receiverConsole_, 2);
  EXPECT_TRUE(Says(checked, "r['value']=={'hash':" + std::string("'") +
                                sentHash.substr(0, sentHash.size() - 1) + "','location':'" + inbox +
                                "','missingFiles':[]}"))
      << checked;
  ASSERT_TRUE(group_.WaitForLog(receiver_, "MCPU Job=run1 removing folder id="));
  EXPECT_EQ(AgentGroup::FileSums(inbox), AgentGroup::FileSums(outbox));

  // A listed file the sender does not have is reported once the trees have
  // met.
  const std::string partial = Dir("partial");
  ASSERT_TRUE(
      Ask(receiverConsole_,
          Request(3, "recvfiles",
                  Opts("ro_secret", ro_, partial, sender_, R"(,"files":["a.txt","missing.txt"])")),
          3, std::chrono::seconds(180)));
  EXPECT_TRUE(Says(Reply(receiverConsole_, 3),
                   "r.get('error')=='Files are unavailable on remote peer: missing.txt'"))
      << Reply(receiverConsole_, 3);

  EXPECT_EQ(group_.Stop(receiver_), 0);
  EXPECT_EQ(group_.Stop(sender_), 0);
  for (const AgentGroup::Member* member : {&sender_, &receiver_}) {
    EXPECT_EQ(member->Log().find("assert failed"), std::string::npos) << member->name;
  }
}


// The receiver's tree-hash task is set to run once an hour: its reply can
// only come from the files' landing, which has the hash computed at once,
// never from the task's timer.
TEST_F(AgentConsoleFolderSyncTest, TheReceiverRepliesOnceItsFilesLandNotAtItsHashTimer) {
  ASSERT_TRUE(group_.Ready());
  Configure(sender_, senderConsole_);
  Configure(receiver_, receiverConsole_);
  const std::string outbox = Dir("outbox");
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(WriteFileText(outbox + "/f" + std::to_string(i) + ".txt",
                              std::string(20000 + i, static_cast<char>('a' + i))));
  }
  const std::string inbox = Dir("inbox");
  ASSERT_TRUE(group_.Start(sender_));
  ASSERT_TRUE(group_.Start(receiver_));
  ASSERT_TRUE(group_.WaitForLog(sender_, "MCPU Job=run1 created"));
  ASSERT_TRUE(group_.WaitForLog(receiver_, "MCPU Job=run1 created"));

  ASSERT_TRUE(
      Ask(senderConsole_, Request(1, "sendfiles", Opts("rw_secret", rw_, outbox, receiver_)), 1));
  const std::string sent = Reply(senderConsole_, 1);
  ASSERT_TRUE(Says(sent, "'value' in r")) << sent;
  const std::string opts = R"({"ro_secret":")" + ro_ + R"(","location":")" + inbox +
                           R"(","options":{"folder_defaults.known_hosts":")" +
                           FolderSyncHost(sender_) + R"(","tree_hash_calc_interval":3600}})";
  ASSERT_TRUE(
      Ask(receiverConsole_, Request(1, "recvfiles", opts), 1, std::chrono::seconds(180)))
      << LogLines(receiver_, "MCPU") << LogLines(receiver_, "CalcTreeHash");
  const std::string received = Reply(receiverConsole_, 1);
  EXPECT_TRUE(Says(received, "r.get('value')==" + std::string("'") +
                                 RunTool({"python3", "-c",
                                          "import json,sys\nprint(json.loads(sys.argv[1])['value'],"
                                          "end='')",
                                          sent})
                                     .output +
                                 "'"))
      << received << sent;
  EXPECT_EQ(AgentGroup::FileSums(inbox), AgentGroup::FileSums(outbox));

  EXPECT_EQ(group_.Stop(receiver_), 0);
  EXPECT_EQ(group_.Stop(sender_), 0);
  for (const AgentGroup::Member* member : {&sender_, &receiver_}) {
    EXPECT_EQ(member->Log().find("assert failed"), std::string::npos) << member->name;
  }
}


TEST_F(AgentConsoleFolderSyncTest, AFileListReceivesTheListedFilesAndNoOthers) {
  ASSERT_TRUE(group_.Ready());
  Configure(sender_, senderConsole_);
  Configure(receiver_, receiverConsole_);
  const std::string outbox = Dir("outbox");
  ASSERT_TRUE(WriteFileText(outbox + "/a.txt", "alpha"));
  ASSERT_TRUE(WriteFileText(outbox + "/left.txt", "not asked for"));
  std::filesystem::create_directories(outbox + "/sub");
  ASSERT_TRUE(WriteFileText(outbox + "/sub/b.txt", std::string(300000, 'b')));
  ASSERT_TRUE(WriteFileText(outbox + "/sub/c.txt", "not asked for either"));
  const std::string inbox = Dir("inbox");
  ASSERT_TRUE(group_.Start(sender_));
  ASSERT_TRUE(group_.Start(receiver_));
  ASSERT_TRUE(group_.WaitForLog(sender_, "MCPU Job=run1 created"));
  ASSERT_TRUE(group_.WaitForLog(receiver_, "MCPU Job=run1 created"));

  ASSERT_TRUE(
      Ask(senderConsole_, Request(1, "sendfiles", Opts("rw_secret", rw_, outbox, receiver_)), 1));
  ASSERT_TRUE(Says(Reply(senderConsole_, 1), "'value' in r")) << Reply(senderConsole_, 1);
  const std::string files = R"(,"files":["a.txt","sub/b.txt"])";
  ASSERT_TRUE(Ask(receiverConsole_,
                  Request(1, "recvfiles", Opts("ro_secret", ro_, inbox, sender_, files)), 1,
                  std::chrono::seconds(180)))
      << LogLines(receiver_, "MCPU");
  const std::string received = Reply(receiverConsole_, 1);
  ASSERT_TRUE(Says(received, "'value' in r")) << received;
  EXPECT_EQ(ReadFileText(inbox + "/a.txt"), "alpha") << LogLines(receiver_, "FC[");
  EXPECT_TRUE(ReadFileText(inbox + "/sub/b.txt") == std::string(300000, 'b'));
  EXPECT_FALSE(std::filesystem::exists(inbox + "/left.txt"));
  EXPECT_FALSE(std::filesystem::exists(inbox + "/sub/c.txt"));

  // Nothing listed is missing; the files not listed are not counted.
  ASSERT_TRUE(Ask(receiverConsole_,
                  Request(2, "checkrecv",
                          Opts("ro_secret", ro_, inbox, sender_,
                               files + R"(,"response":{"missingFiles":true})")),
                  2));
  EXPECT_TRUE(Says(Reply(receiverConsole_, 2), "r['value']['missingFiles']==[]"))
      << Reply(receiverConsole_, 2);

  EXPECT_EQ(group_.Stop(receiver_), 0);
  EXPECT_EQ(group_.Stop(sender_), 0);
  for (const AgentGroup::Member* member : {&sender_, &receiver_}) {
    EXPECT_EQ(member->Log().find("assert failed"), std::string::npos) << member->name;
  }
}


TEST_F(AgentConsoleFolderSyncTest, ASentFileListArrivesUnderTheFilesNames) {
  ASSERT_TRUE(group_.Ready());
  Configure(sender_, senderConsole_);
  Configure(receiver_, receiverConsole_);
  // Listed files live anywhere on the sending machine; the folder shows each
  // under its name alone.
  const std::string elsewhere = Dir("elsewhere");
  std::filesystem::create_directories(elsewhere + "/deep");
  ASSERT_TRUE(WriteFileText(elsewhere + "/x.txt", "ex"));
  ASSERT_TRUE(WriteFileText(elsewhere + "/deep/y.txt", std::string(300000, 'y')));
  ASSERT_TRUE(WriteFileText(elsewhere + "/unlisted.txt", "not listed"));
  const std::string virtualFolder = Dir("virtual");
  const std::string inbox = Dir("inbox");
  ASSERT_TRUE(group_.Start(sender_));
  ASSERT_TRUE(group_.Start(receiver_));
  ASSERT_TRUE(group_.WaitForLog(sender_, "MCPU Job=run1 created"));
  ASSERT_TRUE(group_.WaitForLog(receiver_, "MCPU Job=run1 created"));

  const std::string files =
      R"(,"files":[")" + elsewhere + R"(/x.txt",")" + elsewhere + R"(/deep/y.txt"])";
  ASSERT_TRUE(Ask(senderConsole_,
                  Request(1, "sendfiles", Opts("rw_secret", rw_, virtualFolder, receiver_, files)),
                  1))
      << LogLines(sender_, "MCPU");
  const std::string sent = Reply(senderConsole_, 1);
  ASSERT_TRUE(Says(sent, "'value' in r")) << sent;
  ASSERT_TRUE(Ask(receiverConsole_, Request(1, "recvfiles", Opts("ro_secret", ro_, inbox, sender_)),
                  1, std::chrono::seconds(180)))
      << LogLines(receiver_, "MCPU");
  const std::string received = Reply(receiverConsole_, 1);
  EXPECT_TRUE(Says(received, "r.get('value')==" + std::string("'") +
                                 RunTool({"python3", "-c",
                                          "import json,sys\nprint(json.loads(sys.argv[1])['value'],"
                                          "end='')",
                                          sent})
                                     .output +
                                 "'"))
      << received << sent;
  EXPECT_EQ(ReadFileText(inbox + "/x.txt"), "ex");
  EXPECT_TRUE(ReadFileText(inbox + "/y.txt") == std::string(300000, 'y'));
  EXPECT_FALSE(std::filesystem::exists(inbox + "/unlisted.txt"));
  EXPECT_FALSE(std::filesystem::exists(inbox + "/deep"));
  // The sender's files stay where they are.
  EXPECT_EQ(ReadFileText(elsewhere + "/x.txt"), "ex");

  EXPECT_EQ(group_.Stop(receiver_), 0);
  EXPECT_EQ(group_.Stop(sender_), 0);
  for (const AgentGroup::Member* member : {&sender_, &receiver_}) {
    EXPECT_EQ(member->Log().find("assert failed"), std::string::npos)
        << member->name << LogLines(*member, "assert failed");
  }
}

}  // namespace
