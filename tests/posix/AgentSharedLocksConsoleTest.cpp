// The built agent's lock actions through the test console: a folder the
// console's policy makes with shared_locks on and this agent named its lock
// server, another without, and the answers the console gets for each; then
// the locks of a lock client of ours (tools/lock-client) that joins the
// folder with its secret, listed in pages and revoked.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "core/FolderKey.h"
#include "core/SyncSecret.h"
#include "shared-locks/SharedLocksServer.h"
#include "support/AgentStorageTest.h"
#include "support/LockClientScript.h"
#include "support/ResidentMemory.h"
#include "support/RunTool.h"
#include "support/RunningProgram.h"
#include "support/ScopedEnv.h"
#include "support/TcpTestChain.h"
#include "support/TestConsole.h"
#include "support/WaitFor.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"

namespace agent_shared_locks_console_test {
namespace {

constexpr const char* kApprove = R"({"m":"status","subsystem":"auth","status":"approved"})";

// The word after label in text ("" when absent).
std::string LockWordAfter(const std::string& text, const std::string& label) {
  const size_t at = text.find(label);
  if (at == std::string::npos) return "";
  const size_t begin = at + label.size();
  const size_t end = text.find_first_of(" \n", begin);
  return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

std::string TunnelConfig(uint16_t port, uint16_t other, const std::string& console);

// The end of a log, for a failure's message.
std::string Tail(const std::string& log) {
  return log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
}

// The lines of a log that tell where its agent listens, or failed to: an
// agent whose port was busy listens on the next, where its peers never look.
std::string ListenLines(const std::string& log) {
  std::string lines;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    if (line.find("] bound listening socket") != std::string::npos ||
        line.find("TcpSocket::Listen FAILED") != std::string::npos) {
      lines += line + "\n";
    }
  }
  return lines;
}

// The replies a lock client logged, in order, as hexadecimal text.
std::vector<std::string> LockReplies(const std::string& log) {
  std::vector<std::string> replies;
  for (size_t at = 0; (at = log.find("LockClient: reply ", at)) != std::string::npos; at += 18) {
    replies.push_back(LockWordAfter(log.substr(at), "LockClient: reply "));
  }
  return replies;
}

// The milliseconds into its day a log line was written at ("[2027-01-02
// 09:52:28.250] ..."), -1 for a line without a time.
int64_t LineMilliseconds(const std::string& line) {
  if (line.size() < 25 || line[0] != '[' || line[24] != ']') return -1;
  const auto field = [&](size_t at, size_t length) {
    return std::strtoll(line.substr(at, length).c_str(), nullptr, 10);
  };
  return ((field(12, 2) * 60 + field(15, 2)) * 60 + field(18, 2)) * 1000 + field(21, 3);
}

// The time of the first line of log holding text, -1 when none does.
int64_t TimeOfLine(const std::string& log, const std::string& text) {
  const size_t at = log.find(text);
  if (at == std::string::npos) return -1;
  const size_t start = log.rfind('\n', at);
  return LineMilliseconds(log.substr(start == std::string::npos ? 0 : start + 1));
}

// Each request a lock client sent, as when it went and how long its reply
// took, in milliseconds.
std::vector<std::pair<int64_t, int64_t>> LockAnswerTimes(const std::string& log) {
  constexpr int64_t kDay = int64_t{24} * 3600 * 1000;
  std::vector<std::pair<int64_t, int64_t>> times;
  int64_t sent = -1;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("LockClient: sent ") != std::string::npos) {
      sent = LineMilliseconds(line);
    } else if (line.find("LockClient: reply ") != std::string::npos && sent >= 0) {
      const int64_t took = LineMilliseconds(line) - sent;
      times.emplace_back(sent, took < 0 ? took + kDay : took);
      sent = -1;
    }
  }
  return times;
}

std::string Upper(std::string hex) {
  for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return hex;
}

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
  // Sends the policy until the folder's lock server has started (or, with
  // started, until the log shows that line). The console
  // sends on its newest link, which the agent replaces once its network is up
  // at its start, and a policy on a link it drops is lost: it goes again at
  // each new registration.
  bool SendPolicyUntilServed(TestConsole& console, const std::string& policy,
                             const std::string& started = "]: start") {
    size_t registrations = 0;
    const bool served = WaitFor(
        [&] {
          if (Log().find(started) != std::string::npos) return true;
          const size_t now = console.CountReceived("id");
          if (now > registrations) {
            registrations = now;
            console.Send(policy);
          }
          return false;
        },
        std::chrono::seconds(60));
    EXPECT_TRUE(served) << registrations << " registrations\n" << Tail(Log());
    return served;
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
  // Starts a lock client of secretText on storage, listening on port where
  // the server at serverPort knows its peer, with its script.
  std::unique_ptr<RunningProgram> StartLockClient(const std::string& name,
                                                  const std::string& storage,
                                                  const std::string& secretText,
                                                  const std::string& script, uint16_t port,
                                                  uint16_t serverPort) {
    const std::string client = Dir(name);
    std::filesystem::create_directories(storage);
    EXPECT_TRUE(WriteFileText(client + "/script", script));
    EXPECT_TRUE(WriteFileText(client + "/secret", secretText + "\n"));
    chmod((client + "/secret").c_str(), 0600);
    EXPECT_TRUE(
        WriteFileText(client + "/sync.conf", TunnelConfig(port, serverPort, "127.0.0.1:1")));
    return std::make_unique<RunningProgram>(
        std::vector<std::string>{QM_LOCK_CLIENT_PROGRAM, "--nodaemon", "--storage", storage,
                                 "--log", client + "/client.log", "--config", client + "/sync.conf",
                                 "--lock-secret-file", client + "/secret", "--lock-script",
                                 client + "/script"},
        work_.Path(), client + "/output");
  }
  std::string ClientLog(const std::string& name) { return ReadFileText(Dir(name) + "/client.log"); }
  // Runs a lock client as StartLockClient does until its script is done;
  // its replies.
  // With held, the client is left running once its script is done (its
  // connection stays open) and given to held.
  std::vector<std::string> RunLockClient(
      const std::string& name, const std::string& storage, const std::string& secretText,
      const std::string& script, uint16_t port, uint16_t serverPort,
      std::vector<std::unique_ptr<RunningProgram>>* held = nullptr) {
    std::unique_ptr<RunningProgram> lockClient =
        StartLockClient(name, storage, secretText, script, port, serverPort);
    const auto log = [&] { return ClientLog(name); };
    // Generous: a client's start, its tunnel and a script of 20,000 opens
    // took 121 s once on a loaded machine beside the sanitizer builds of
    // every other test.
    EXPECT_TRUE(WaitFor([&] { return log().find("LockClient: done") != std::string::npos; },
                        std::chrono::seconds(300)))
        << "the client was given port " << port << "; its listeners:\n"
        << ListenLines(log()) << Tail(log());
    if (held != nullptr) {
      held->push_back(std::move(lockClient));
    } else {
      EXPECT_EQ(lockClient->Stop(), 0);
    }
    return LockReplies(log());
  }
  // The number of locks the console lists for job 12.
  int64_t ListedLocks(TestConsole& console, const std::string& token) {
    const std::string reply =
        Ask(console, token, "getSharedLocksList", R"(,"jobId":12,"maxCacheAge":-1)");
    const BencEntity info =
        BencodedDict::FromJson(BencodedDict::FromJson(reply).AsDict().GetString("info"));
    return info.IsDict() ? info.AsDict().GetInt64("numberOfLocks", -1) : -1;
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
  ASSERT_TRUE(SendPolicyUntilServed(
      console,
      R"([{"m":"policy","id":1,"folders":{"items":[{"id":"L","name":"L","jid":12,"secret":")" +
          served + R"(","path":")" + Dir("locked") +
          R"(","preferences":{"shared_locks":true,"shared_locks_server_peer":")" + peer +
          R"("}},{"id":"P","name":"P","jid":13,"secret":")" + plain + R"(","path":")" +
          Dir("plain") + R"("}]}}])"));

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

// The tunnel settings both agents need without console tokens, this side's
// port and the other's as its known host.
std::string TunnelConfig(uint16_t port, uint16_t other, const std::string& console) {
  return R"({"management_server": {"host": ")" + console +
         R"("}, "use_upnp": false,)"
         R"( "listening_port": )" +
         std::to_string(port) +
         R"(, "net.tls.require_mc_tokens": false,)"
         R"( "tunnel_ciphers": "DHE-PSK-AES128-GCM-SHA256;DHE-PSK-AES256-GCM-SHA384",)"
         R"( "tunnel_protocols": "tcp", "folder_defaults.lan_discovery_mode": 0,)"
         R"( "folder_defaults.known_hosts": "127.0.0.1:)" +
         std::to_string(other) + "\"}";
}

TEST_F(AgentSharedLocksConsoleTest, TheLocksOfALockClientArePagedAndRevoked) {
  const uint16_t serverPort = TcpTestFreePort();
  uint16_t clientPort = TcpTestFreePort();
  while (clientPort == serverPort) clientPort = TcpTestFreePort();
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApprove + "]}]}");
  ASSERT_TRUE(console.Started());
  ASSERT_TRUE(WriteFileText(StoragePath("debug.txt"), R"({"log_mask":"FFFFFFFF"})"));
  ASSERT_TRUE(
      WriteFileText(work_ / "sync.conf", TunnelConfig(serverPort, clientPort, console.Address())));
  RunningProgram agent = Start(LogPath(), work_ / "output", {"--config", work_ / "sync.conf"});
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(console.WaitForReceived("id"));
  const std::string peer =
      BencodedDict::FromJson(console.LastReceived("id").text).AsDict().GetString("peer");
  const Secrets::String secret = SyncSecret::GenerateNew();
  const std::string shareId = FolderKey::FromSecretString(secret, 1)->GetHexID();
  ASSERT_TRUE(SendPolicyUntilServed(
      console,
      R"([{"m":"policy","id":1,"folders":{"items":[{"id":"L","name":"L","jid":12,"secret":")" +
          secret.Text() + R"(","path":")" + Dir("locked") +
          R"(","preferences":{"shared_locks":true,"shared_locks_server_peer":")" + peer +
          R"("}}]}}])"));

  // 25 files, one with a line feed in its name. The client has written
  // nothing in the folder, so it is no known writer: read opens only.
  std::string script;
  for (int i = 0; i < 24; ++i) script += LockHex(SlOpen("f" + std::to_string(10 + i), 1)) + "\n";
  script += LockHex(SlOpen("line\nfeed", 1)) + "\n";
  // A name that names no file is refused and enters nothing.
  script += LockHex(SlOpen("..", 1)) + "\n";
  const std::string client = work_ / "client";
  std::filesystem::create_directories(client + "/storage");
  ASSERT_TRUE(WriteFileText(client + "/script", script));
  ASSERT_TRUE(WriteFileText(client + "/secret", secret.Text() + "\n"));
  chmod((client + "/secret").c_str(), 0600);
  ASSERT_TRUE(
      WriteFileText(client + "/sync.conf", TunnelConfig(clientPort, serverPort, "127.0.0.1:1")));
  RunningProgram lockClient(
      {QM_LOCK_CLIENT_PROGRAM, "--nodaemon", "--storage", client + "/storage", "--log",
       client + "/client.log", "--config", client + "/sync.conf", "--lock-secret-file",
       client + "/secret", "--lock-script", client + "/script"},
      work_.Path(), client + "/output");
  const auto clientLog = [&] { return ReadFileText(client + "/client.log"); };
  ASSERT_TRUE(WaitFor([&] { return clientLog().find("LockClient: done") != std::string::npos; },
                      std::chrono::seconds(90)))
      << clientLog().substr(0, 4000);
  const std::string clientPeer = LockWordAfter(clientLog(), "LockClient: peer ");
  ASSERT_EQ(clientPeer.size(), 32u) << clientLog().substr(0, 2000);
  std::vector<std::string> replies;
  for (size_t at = 0; (at = clientLog().find("LockClient: reply ", at)) != std::string::npos;
       at += 18) {
    replies.push_back(LockWordAfter(clientLog().substr(at), "LockClient: reply "));
  }
  ASSERT_EQ(replies.size(), 26u);
  // Accepted: the command and the server's token only; the last refused.
  const auto upper = [](std::string hex) {
    for (char& c : hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return hex;
  };
  const std::string accepted = upper(LockHex("d1:c5:locks20:server_startup_tokeni"));
  for (size_t i = 0; i < 25; ++i) EXPECT_EQ(replies[i].rfind(accepted, 0), 0u) << replies[i];
  EXPECT_EQ(
      replies[25].rfind(upper(LockHex("d1:c5:locks8:rejectedd4:docsd2:..d1:si-1073741757eeee")), 0),
      0u)
      << replies[25];

  std::string token;
  std::vector<std::string> names;
  for (int page = 0; page < 3; ++page) {
    std::string fields = R"(,"shareId":")" + shareId +
                         R"(","maxEntries":10,"maxCacheAge":600,"sort":{"column":"fileName"})";
    if (!token.empty()) fields += R"(,"continuationToken":")" + token + "\"";
    const std::string reply =
        Ask(console, "p" + std::to_string(page), "getSharedLocksList", fields);
    const BencEntity info =
        BencodedDict::FromJson(BencodedDict::FromJson(reply).AsDict().GetString("info"));
    ASSERT_TRUE(info.IsDict()) << reply;
    EXPECT_EQ(info.AsDict().GetInt64("numberOfLocks", 0), 25) << reply;
    EXPECT_TRUE(PythonSays(
        reply,
        "all(sorted(e)==['access','duration','exclusiveOwner','exclusiveOwnerName',"
        "'fileName','lockAquiryTime','lockOwner','lockOwnerName','path','processName',"
        "'shareAccess','userName'] and e['lockOwner']=='" +
            clientPeer + "' and e['path']=='docs' for e in json.loads(m['info'])['lockedFiles'])"))
        << reply;
    for (const BencEntity& file : info.AsDict().Find("lockedFiles")->GetVectorUnchecked()) {
      names.push_back(file.AsDict().GetString("fileName"));
    }
    const std::string previous = token;
    token = info.AsDict().GetString("continuationToken");
    EXPECT_EQ(token.empty(), page == 2) << reply;
    if (page == 1) {
      const std::string again =
          Ask(console, "again", "getSharedLocksList",
              R"(,"shareId":")" + shareId + R"(","continuationToken":")" + previous + "\"");
      EXPECT_TRUE(PythonSays(again,
                             "m.get('error')=='This continuation token was invalidated, "
                             "send full request again'"))
          << again;
    }
  }
  ASSERT_EQ(names.size(), 25u);
  EXPECT_EQ(names.front(), "f10");
  EXPECT_EQ(names.back(), "line\nfeed");
  const std::string csv = Ask(console, "csv", "getSharedLocksList",
                              R"(,"jobId":12,"responseFormat":"csv","sort":{"column":"access"})");
  EXPECT_TRUE(PythonSays(csv,
                         "m['info'].startswith('access,duration,exclusiveOwner,') and "
                         "',\"line\\nfeed\",' in m['info'] and m['info'].count('\\n')==26"))
      << csv;

  // The client's own lock on one file, by its id, then every other.
  const std::string one =
      Ask(console, "v1", "forceRevokeSharedLocks",
          R"(,"jobId":12,"locksToRevoke":[{"path":"docs","fileName":"f10","lockOwner":")" +
              clientPeer + R"("}])");
  EXPECT_TRUE(PythonSays(one, "json.loads(m['info'])=={'failedToRevoke':[]}")) << one;
  const std::string all =
      Ask(console, "v2", "forceRevokeSharedLocks", R"(,"jobId":12,"revokeAllLocks":true)");
  EXPECT_TRUE(PythonSays(all, "json.loads(m['info'])['numberOfLocks']==24")) << all;
  const std::string after =
      Ask(console, "after", "getSharedLocksList", R"(,"jobId":12,"maxCacheAge":-1)");
  EXPECT_TRUE(PythonSays(after, "json.loads(m['info'])['numberOfLocks']==0")) << after;
  EXPECT_EQ(lockClient.Stop(), 0);
  EXPECT_EQ(agent.Stop(), 0);
}

// Peers of both secrets reach the lock server alike; a writer is a peer that
// proves it with the folder's signing key, never one that announces a
// writer's id. A full agent with the read-write secret writes a file into
// the served folder and stops. A lock client of the read-only secret whose
// storage carries that writer's peer id is refused the write open, without
// and with a (forged) proof, and still gets a read open; a lock client of the
// read-write secret on a fresh storage proves itself and gets the write open.
TEST_F(AgentSharedLocksConsoleTest, AWriterIsWhoProvesItNotWhoseIdItAnnounces) {
  const uint16_t serverPort = TcpTestFreePort();
  uint16_t writerPort = TcpTestFreePort();
  while (writerPort == serverPort) writerPort = TcpTestFreePort();
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApprove + "]}]}");
  ASSERT_TRUE(console.Started());
  ASSERT_TRUE(WriteFileText(StoragePath("debug.txt"), R"({"log_mask":"FFFFFFFF"})"));
  ASSERT_TRUE(
      WriteFileText(work_ / "sync.conf", TunnelConfig(serverPort, writerPort, console.Address())));
  RunningProgram agent = Start(LogPath(), work_ / "output", {"--config", work_ / "sync.conf"});
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(console.WaitForReceived("id"));
  const std::string peer =
      BencodedDict::FromJson(console.LastReceived("id").text).AsDict().GetString("peer");
  const Secrets::String secret = SyncSecret::GenerateNew();
  const std::string readOnly =
      FolderKey::FromSecretString(secret, 2)->GetSecret()->DeriveReadOnly().Text();
  const std::string served = Dir("locked");
  ASSERT_TRUE(SendPolicyUntilServed(
      console,
      R"([{"m":"policy","id":1,"folders":{"items":[{"id":"L","name":"L","jid":12,"secret":")" +
          secret.Text() + R"(","path":")" + served +
          R"(","preferences":{"shared_locks":true,"shared_locks_server_peer":")" + peer +
          R"("}}]}}])"));

  // The writer: a folder of the read-write secret holding one file.
  const std::string writer = work_ / "writer";
  std::filesystem::create_directories(writer + "/storage");
  // The file comes once the folder is indexed: a new folder's root that
  // already holds files is taken only at a second try.
  const std::string folder = Dir("writer/folder");
  std::string writerConfig = TunnelConfig(writerPort, serverPort, "127.0.0.1:1");
  writerConfig.pop_back();
  writerConfig += R"(, "folder_rescan_interval": 2, "folder_rescan_interval_hot": 0,)"
                  R"( "shared_folders": [{"dir": ")" +
                  folder + R"(", "secret": ")" + secret.Text() + "\"}]}";
  ASSERT_TRUE(WriteFileText(writer + "/sync.conf", writerConfig));
  {
    RunningProgram writerAgent({QM_AGENT_PROGRAM, "--nodaemon", "--storage", writer + "/storage",
                                "--log", writer + "/sync.log", "--config", writer + "/sync.conf"},
                               work_.Path(), writer + "/output");
    ASSERT_TRUE(WaitFor(
        [&] {
          return ReadFileText(writer + "/sync.log").find("finished periodic scan for") !=
                 std::string::npos;
        },
        std::chrono::seconds(60)))
        << Tail(ReadFileText(writer + "/sync.log"));
    // The writer's tree hash once the file is in it, then the server holding
    // the same tree: the writer's version is in the served folder.
    const std::string label = "end calculating tree hash - ";
    const auto lastHash = [&](size_t from) {
      const std::string log = ReadFileText(writer + "/sync.log");
      const size_t at = log.rfind(label);
      return at == std::string::npos || at < from ? std::string()
                                                  : LockWordAfter(log.substr(at), label);
    };
    const std::string empty = lastHash(0);
    const size_t before = ReadFileText(writer + "/sync.log").size();
    ASSERT_TRUE(WriteFileText(Dir("writer/folder/docs") + "/report.txt", "the writer's report"));
    std::string root;
    ASSERT_TRUE(WaitFor(
        [&] {
          root = lastHash(before);
          return root.size() == 40 && root != empty;
        },
        std::chrono::seconds(120)))
        << Tail(ReadFileText(writer + "/sync.log"));
    ASSERT_TRUE(WaitForLog("my hash: " + root)) << Tail(Log());
    EXPECT_EQ(writerAgent.Stop(), 0);
  }

  const auto runClient = [&](const std::string& name, const std::string& storage,
                             const std::string& secretText, const std::string& script) {
    return RunLockClient(name, storage, secretText, script, writerPort, serverPort);
  };
  const std::string accepted = Upper(LockHex("d1:c5:locks20:server_startup_tokeni"));
  const std::string refused =
      Upper(LockHex("d1:c5:locks8:rejectedd4:docsd9:notes.txtd1:si-1073741757eeee"));
  const std::string notGranted = Upper(LockHex("d1:c5:prove7:grantedi0e"));
  const std::string granted = Upper(LockHex("d1:c5:prove7:grantedi1e"));

  // The reader's storage is a copy of the writer's, so it has its peer id.
  const std::string readerStorage = work_ / "reader/storage";
  std::filesystem::create_directories(readerStorage);
  std::filesystem::copy(writer + "/storage", readerStorage,
                        std::filesystem::copy_options::recursive);
  const std::vector<std::string> reader =
      runClient("reader", readerStorage, readOnly,
                LockHex(SlOpen("notes.txt", 2)) + "\nprove\n" + LockHex(SlOpen("notes.txt", 2)) +
                    "\n" + LockHex(SlOpen("notes.txt", 1)) + "\n");
  ASSERT_FALSE(reader.empty());
  EXPECT_EQ(reader[0].rfind(refused, 0), 0u)
      << "a write open of the read-only secret with the writer's id: " << reader[0];
  ASSERT_EQ(reader.size(), 5u);
  EXPECT_EQ(reader[2].rfind(notGranted, 0), 0u) << "its forged proof: " << reader[2];
  EXPECT_EQ(reader[3].rfind(refused, 0), 0u) << "its write open after it: " << reader[3];
  EXPECT_EQ(reader[4].rfind(accepted, 0), 0u) << "its read open: " << reader[4];
  EXPECT_TRUE(WaitForLog("refused a write proof that does not hold"));

  const std::vector<std::string> writes =
      runClient("writer-client", work_ / "writer-client/storage", secret.Text(),
                "prove\n" + LockHex(SlOpen("notes.txt", 2)) + "\n");
  ASSERT_EQ(writes.size(), 3u);
  EXPECT_EQ(writes[1].rfind(granted, 0), 0u) << "the writer's proof: " << writes[1];
  EXPECT_EQ(writes[2].rfind(accepted, 0), 0u) << "the writer's write open: " << writes[2];

  const std::string list =
      Ask(console, "l", "getSharedLocksList", R"(,"jobId":12,"maxCacheAge":-1)");
  EXPECT_TRUE(PythonSays(list,
                         "[e['access'] for e in json.loads(m['info'])['lockedFiles']]"
                         ".count(2)==1"))
      << list;
  EXPECT_EQ(agent.Stop(), 0);
}

// The per-peer bound is no bound when a peer id costs nothing: lock clients
// of the read-only secret on fresh storages, so with fresh ids, each place
// the per-peer maximum of read opens, spread over the given number of
// loopback addresses (the server reaches each client at its own). Past the
// bound of an address, or past the readers' share of the server, their
// files are refused and counted on one line, and the server's memory stays
// under a fixed figure. With writer, a client of the read-write secret at
// an address of its own then proves itself and is granted a write open.
class AgentSharedLocksFloodTest : public AgentSharedLocksConsoleTest {
 protected:
  // The lock server: an agent whose console gives it a folder of a new
  // secret whose locks it serves, dialing every lock client of hosts
  // ("address:port,...") where it listens; the clients dial no one. Without
  // servesLocks, a plain agent of the folder, serving no locks.
  void ServeLocks(uint16_t serverPort, const std::string& hosts, bool servesLocks = true) {
    console_ = std::make_unique<TestConsole>(std::string(R"({"rules":[{"on":"id","send":[)") +
                                             kApprove + "]}]}");
    TestConsole& console = *console_;
    ASSERT_TRUE(console.Started());
    ASSERT_TRUE(WriteFileText(StoragePath("debug.txt"), R"({"log_mask":"FFFFFFFF"})"));
    std::string config = TunnelConfig(serverPort, 1, console.Address());
    config.replace(config.find("127.0.0.1:1"), 11, hosts);
    ASSERT_TRUE(WriteFileText(work_ / "sync.conf", config));
    server_ = std::make_unique<RunningProgram>(
        Arguments(LogPath(), {"--config", work_ / "sync.conf"}), work_.Path(), work_ / "output");
    ASSERT_TRUE(WaitUntilUp(*server_, LogPath()));
    ASSERT_TRUE(console.WaitForReceived("id"));
    const std::string peer =
        BencodedDict::FromJson(console.LastReceived("id").text).AsDict().GetString("peer");
    secret_ = SyncSecret::GenerateNew();
    readOnly_ = FolderKey::FromSecretString(secret_, 2)->GetSecret()->DeriveReadOnly().Text();
    ASSERT_TRUE(SendPolicyUntilServed(
        console,
        R"([{"m":"policy","id":1,"folders":{"items":[{"id":"L","name":"L","jid":12,"secret":")" +
            secret_.Text() + R"(","path":")" + Dir("locked") +
            (servesLocks ? R"(","preferences":{"shared_locks":true,"shared_locks_server_peer":")" +
                               peer + R"("}}]}}])"
                         : std::string(R"(","preferences":{"shared_locks":false}}]}}])")),
        servesLocks ? "]: start" : "]: init discovery"));
  }
  // The lock server (or without servesLocks a plain agent) for count
  // clients, each at an address of its own; their ports.
  std::vector<uint16_t> ServeLocksToClients(size_t count, bool servesLocks = true) {
    const uint16_t serverPort = TcpTestFreePort();
    const std::vector<uint16_t> ports = ClientPorts(serverPort, count);
    std::string hosts;
    for (size_t c = 0; c < ports.size(); ++c)
      hosts += std::string(hosts.empty() ? "" : ",") + ClientAddress(c, count) + ":" +
               std::to_string(ports[c]);
    ServeLocks(serverPort, hosts, servesLocks);
    return ports;
  }
  // Free ports for count clients, none the server's.
  static std::vector<uint16_t> ClientPorts(uint16_t serverPort, size_t count) {
    std::vector<uint16_t> ports;
    while (ports.size() < count) {
      const uint16_t port = TcpTestFreePort();
      if (port != serverPort && std::find(ports.begin(), ports.end(), port) == ports.end())
        ports.push_back(port);
    }
    return ports;
  }

  // What a failed flood shows: when each phase ended, the lock server's
  // lines other than those of single files (grace ends, refusals, budgets),
  // and each client's lines other than its requests and replies.
  std::string FloodReport(const std::vector<std::pair<std::string, double>>& phases,
                          size_t clients) {
    std::string report = "phases (s since the server was up):";
    for (const auto& [phase, seconds] : phases) {
      report += " " + phase + " " + std::to_string(seconds).substr(0, 6);
    }
    const auto keep = [](const std::string& line, const std::vector<const char*>& marks,
                         const std::vector<const char*>& skips) {
      return std::any_of(marks.begin(), marks.end(),
                         [&](const char* m) { return line.find(m) != std::string::npos; }) &&
             std::none_of(skips.begin(), skips.end(),
                          [&](const char* s) { return line.find(s) != std::string::npos; });
    };
    const auto lines = [&](const std::string& title, const std::string& log,
                           const std::vector<const char*>& marks,
                           const std::vector<const char*>& skips) {
      std::string kept;
      size_t count = 0;
      std::istringstream in(log);
      for (std::string line; std::getline(in, line);) {
        if (!keep(line, marks, skips)) continue;
        if (++count <= 60) kept += "  " + line.substr(0, 300) + "\n";
      }
      report += "\n" + title + " (" + std::to_string(count) + " lines):\n" + kept;
    };
    lines("the lock server", Log(), {"SV["},
          {"[open]", "[close]", "[force close]", "remove node", "sending nodes"});
    for (size_t c = 0; c <= clients; ++c) {
      const std::string name = c < clients ? "client" + std::to_string(c) : "writer";
      if (std::filesystem::exists(work_ / name)) {
        lines(name, ClientLog(name), {"LockClient: "}, {"LockClient: reply", "LockClient: sent"});
      }
    }
    return report;
  }

  // Reader c's address among addresses; with none, the writer's (one host,
  // or one NAT, with the writer).
  static std::string ReaderAddress(size_t c, size_t addresses) {
    return addresses > 0 ? ClientAddress(c, addresses) : kWriterAddress;
  }
  // clients readers, each opening a peer's most, from addresses (0: the
  // writer's); each takes what its address's and all readers' shares leave,
  // and with writer a proven writer opens beside them.
  void Flood(size_t addresses, size_t clients, bool writer = false) {
    const std::string options = FreedMemoryReturnedAsanOptions();
    const ScopedEnv sanitizer("ASAN_OPTIONS", options.c_str());
    const uint16_t serverPort = TcpTestFreePort();
    const std::vector<uint16_t> ports = ClientPorts(serverPort, clients + (writer ? 1 : 0));
    std::string hosts;
    for (size_t c = 0; c < ports.size(); ++c) {
      const std::string address = c < clients ? ReaderAddress(c, addresses) : kWriterAddress;
      hosts += std::string(hosts.empty() ? "" : ",") + address + ":" + std::to_string(ports[c]);
    }
    ServeLocks(serverPort, hosts);
    ASSERT_FALSE(HasFatalFailure());
    TestConsole& console = *console_;
    RunningProgram& agent = *server_;
    const Secrets::String& secret = secret_;
    const std::string& readOnly = readOnly_;
    const int64_t before = ResidentMemoryKiB(std::to_string(agent.GetPid()));
    ASSERT_GT(before, 0);
    const auto up = std::chrono::steady_clock::now();
    std::vector<std::pair<std::string, double>> phases;
    const auto phase = [&](const std::string& name) {
      phases.emplace_back(
          name, std::chrono::duration<double>(std::chrono::steady_clock::now() - up).count());
    };

    const size_t perPeer = SharedLocksServer::kMaxHeldPerPeer;
    std::vector<std::unique_ptr<RunningProgram>> readers;
    std::map<std::string, size_t> held;
    size_t total = 0;
    for (size_t c = 0; c < clients; ++c) {
      std::string files;
      for (size_t i = 0; i < perPeer; ++i) {
        const std::string name = "c" + std::to_string(c) + "-" + std::to_string(i);
        files += std::to_string(name.size()) + ":" + name + "d1:ai1e1:si7ee";
      }
      const std::string request =
          "d1:c5:locks1:m2:sl1:nd4:docsd1:nd" + files + "eee13:startup_tokeni5ee";
      const std::string name = "client" + std::to_string(c);
      // Readers stay connected while the writer comes, so that their opens
      // stay too: as peers that keep their copy of the locks do, they ask
      // for the root well within the network's time-out of silence (which
      // would close their connections, and the grace after it end their
      // opens, however long the phases take on a loaded machine).
      const std::string script = LockHex(request) + "\n" + (writer ? ClientPoll() : std::string());
      const std::vector<std::string> replies = RunLockClient(
          name, (work_ / name) + "/s", readOnly, script, ports[c], 1, writer ? &readers : nullptr);
      ASSERT_EQ(replies.size(), 1u);
      const bool refused = replies[0].find(Upper(LockHex("8:rejected"))) != std::string::npos;
      // Each open is taken while its address and the readers' share have
      // room for it.
      size_t& atAddress = held[ReaderAddress(c, addresses)];
      const size_t taken = std::min({perPeer, SharedLocksServer::kMaxHeldPerAddress / 2 - atAddress,
                                     SharedLocksServer::kMaxHeldInAll / 2 - total});
      EXPECT_EQ(refused, taken < perPeer) << "client " << c;
      atAddress += taken;
      total += taken;
      phase(name);
    }
    EXPECT_EQ(ListedLocks(console, "n"), static_cast<int64_t>(total));
    phase("listed");
    const std::string log = Log();
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("holds as many opens, locks", at)) != std::string::npos;
         ++at) {
      ++lines;
    }
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, 2 * clients) << "one line per second at most";
    const int64_t after = ResidentMemoryKiB(std::to_string(agent.GetPid()));
    // What the server may hold in all, at some 2.7 KiB an open in a
    // sanitizer build, with room to spare; without the bounds it grows with
    // every client.
    EXPECT_LT(after - before, 512 * 1024) << before << " KiB before, " << after << " KiB after";
    if (writer) {
      // The writer too stays while its open is listed.
      const std::vector<std::string> replies =
          RunLockClient("writer", (work_ / "writer") + "/s", secret.Text(),
                        "prove\n" + LockHex(SlOpen("written.txt", 2)) + "\n" + ClientPoll(),
                        ports[clients], 1, &readers);
      phase("writer");
      ASSERT_EQ(replies.size(), 3u) << FloodReport(phases, clients);
      EXPECT_EQ(replies[1].rfind(Upper(LockHex("d1:c5:prove7:grantedi1e")), 0), 0u) << replies[1];
      EXPECT_EQ(replies[2].rfind(Upper(LockHex("d1:c5:locks20:server_startup_tokeni")), 0), 0u)
          << "the writer's open beside the readers: " << replies[2];
      const int64_t listed = ListedLocks(console, "w");
      phase("listed again");
      EXPECT_EQ(listed, static_cast<int64_t>(total + 1)) << FloodReport(phases, clients);
      for (const auto& reader : readers) EXPECT_EQ(reader->Stop(), 0);
    }
    EXPECT_EQ(agent.Stop(), 0);
  }
  static constexpr const char* kWriterAddress = "127.0.0.20";
  // The script line of a client that asks for the root every 10 s, a third
  // of the network's default time-out of silence.
  static std::string ClientPoll() { return "every 10 " + LockHex("d1:c4:root1:m2:sle") + "\n"; }

  // Client c's loopback address: 127.0.0.2 and on, in turn.
  static std::string ClientAddress(size_t c, size_t addresses) {
    return "127.0.0." + std::to_string(2 + c % addresses);
  }

  std::unique_ptr<TestConsole> console_;
  std::unique_ptr<RunningProgram> server_;
  Secrets::String secret_;
  std::string readOnly_;
};

// A writer's lock outlives the writer only for the grace, whoever speaks in
// its name: a client of the read-only secret on a copy of the writer's
// storage (so with its peer id) keeps a connection open and sends "root"
// every 20 s after the writer left; past the grace the lock goes, and a
// second writer that proves itself is granted the file.
TEST_F(AgentSharedLocksFloodTest, AReaderSpeakingForADepartedWriterKeepsItsLockOnlyForTheGrace) {
  const std::vector<uint16_t> ports = ServeLocksToClients(3);
  ASSERT_FALSE(HasFatalFailure());
  const std::string accepted = Upper(LockHex("d1:c5:locks20:server_startup_tokeni"));
  const std::string granted = Upper(LockHex("d1:c5:prove7:grantedi1e"));
  const std::string write = "prove\n" + LockHex(SlOpen("held.txt", 2)) + "\n";
  const std::string writerStorage = work_ / "writer/s";
  const std::vector<std::string> first =
      RunLockClient("writer", writerStorage, secret_.Text(), write, ports[0], 1);
  ASSERT_EQ(first.size(), 3u);
  ASSERT_EQ(first[1].rfind(granted, 0), 0u) << first[1];
  ASSERT_EQ(first[2].rfind(accepted, 0), 0u) << first[2];

  // The impostor, for longer than the grace and then some.
  const std::string impostorStorage = work_ / "impostor/s";
  std::filesystem::create_directories(impostorStorage);
  std::filesystem::copy(writerStorage, impostorStorage, std::filesystem::copy_options::recursive);
  const std::string root = LockHex("d1:c4:root1:m2:sle") + "\n";
  std::string speaking = root;
  const int64_t rounds = SharedLocksServer::kConnectionlessGraceSeconds / 20 + 2;
  for (int64_t i = 0; i < rounds; ++i) speaking += "wait 20\n" + root;
  const std::vector<std::string> spoken =
      RunLockClient("impostor", impostorStorage, readOnly_, speaking, ports[1], 1);
  EXPECT_EQ(spoken.size(), static_cast<size_t>(rounds + 1));

  const std::vector<std::string> second =
      RunLockClient("second-writer", work_ / "second/s", secret_.Text(), write, ports[2], 1);
  ASSERT_EQ(second.size(), 3u);
  EXPECT_EQ(second[1].rfind(granted, 0), 0u) << second[1];
  EXPECT_EQ(second[2].rfind(accepted, 0), 0u)
      << "the second writer's write open after the grace: " << second[2];
  EXPECT_EQ(server_->Stop(), 0);
}

// Readers of four addresses asking again and again for the nodes of a
// folder where two others hold the most opens peers may (each answer lists
// 40,000 files, a little more than an address's budget a second) cost a proven
// writer no more than a turn of the lock server's thread: the writer,
// opening a file a second all along, is answered beside the bursts (the
// median of ten opens) within a second of the time it took before the readers
// came, every reader is answered, and no reader's address is given full
// answers faster than its budget.
TEST_F(AgentSharedLocksFloodTest, AGetNodesBurstOfAReaderLeavesAProvenWriterAnswered) {
  constexpr size_t kHolders = 2;
  constexpr size_t kReaders = 4;
  // The holders of the opens, the readers that ask, the writer.
  const std::vector<uint16_t> ports = ServeLocksToClients(kHolders + kReaders + 1);
  ASSERT_FALSE(HasFatalFailure());
  const std::string granted = Upper(LockHex("d1:c5:prove7:grantedi1e"));
  const std::string accepted = Upper(LockHex("d1:c5:locks20:server_startup_tokeni"));
  // Far more opens than the measure needs: the writer is stopped after it.
  std::string script = "prove\n";
  for (int i = 0; i < 600; ++i) {
    script += LockHex(SlOpen("w" + std::to_string(i) + ".txt", 2)) + "\nwait 1\n";
  }
  std::unique_ptr<RunningProgram> writer =
      StartLockClient("writer", (work_ / "writer") + "/s", secret_.Text(), script, ports.back(), 1);
  ASSERT_TRUE(WaitFor(
      [&] { return ClientLog("writer").find("LockClient: reply " + granted) != std::string::npos; },
      std::chrono::seconds(300)))
      << Tail(ClientLog("writer"));

  std::vector<std::unique_ptr<RunningProgram>> readers;
  int64_t came = -1;
  for (size_t h = 0; h < kHolders; ++h) {
    std::string files;
    for (size_t i = 0; i < SharedLocksServer::kMaxHeldPerPeer; ++i) {
      const std::string name = "r" + std::to_string(h) + "-" + std::to_string(i);
      files += std::to_string(name.size()) + ":" + name + "d1:ai1e1:si7ee";
    }
    const std::string name = "holder" + std::to_string(h);
    RunLockClient(
        name, (work_ / name) + "/s", readOnly_,
        LockHex("d1:c5:locks1:m2:sl1:nd4:docsd1:nd" + files + "eee13:startup_tokeni5ee") + "\n",
        ports[h], 1, &readers);
    if (came < 0) came = TimeOfLine(ClientLog(name), "LockClient: connected");
  }
  ASSERT_GE(came, 0) << Tail(ClientLog("holder0"));
  std::string bursts;
  for (int i = 0; i < 120; ++i) {
    bursts += "burst 50 " + LockHex("d1:c9:get_nodes1:m2:sl1:p4:docse") + "\nwait 1\n";
  }
  for (size_t r = 0; r < kReaders; ++r) {
    const std::string name = "burst" + std::to_string(r);
    readers.push_back(
        StartLockClient(name, (work_ / name) + "/s", readOnly_, bursts, ports[kHolders + r], 1));
  }
  // Once every reader bursts: the writer's next opens.
  int64_t bursting = -1;
  ASSERT_TRUE(WaitFor(
      [&] {
        bursting = -1;
        for (size_t r = 0; r < kReaders; ++r) {
          const int64_t first =
              TimeOfLine(ClientLog("burst" + std::to_string(r)), "LockClient: sent a burst");
          if (first < 0) return false;
          bursting = std::max(bursting, first);
        }
        return true;
      },
      std::chrono::seconds(300)));
  constexpr size_t kBeside = 10;
  const auto beside = [&] {
    std::vector<int64_t> took;
    for (const auto& [sent, ms] : LockAnswerTimes(ClientLog("writer"))) {
      if (sent >= bursting && took.size() < kBeside) took.push_back(ms);
    }
    return took;
  };
  EXPECT_TRUE(WaitFor([&] { return beside().size() == kBeside; }, std::chrono::seconds(300)))
      << Tail(ClientLog("writer"));
  // The server's own lines, by reader: when each answer to it started, while
  // the folder held every name. A holder whose connection a busy machine
  // lost has its opens dropped after the grace: answers of the smaller
  // folder that are left cost less and may come faster.
  const std::string starts = "]: sending nodes for 'docs'";
  const auto answers = [&] {
    std::map<std::string, std::vector<int64_t>> answersOf;
    std::istringstream lines(Log());
    for (std::string line; std::getline(lines, line);) {
      if (line.find("peers without a connection") != std::string::npos) break;
      const size_t at = line.find(starts);
      if (at != std::string::npos && at >= 4)
        answersOf[line.substr(at - 4, 4)].push_back(LineMilliseconds(line));
    }
    return answersOf;
  };
  // The writer may be answered ten times before the last reader to come is
  // answered once; each reader is answered while it bursts, whenever that is.
  EXPECT_TRUE(WaitFor([&] { return answers().size() == kReaders; }, std::chrono::seconds(100)));
  EXPECT_EQ(writer->Stop(), 0);
  const std::string writerLog = ClientLog("writer");
  for (const std::string& reply : LockReplies(writerLog)) {
    if (reply.rfind(Upper(LockHex("d1:c5:locks")), 0) == 0) {
      EXPECT_EQ(reply.rfind(accepted, 0), 0u);
    }
  }
  int64_t alone = -1;
  for (const auto& [sent, ms] : LockAnswerTimes(writerLog)) {
    if (sent + ms < came) alone = std::max(alone, ms);
  }
  ASSERT_GE(alone, 0) << "the writer opened before the readers came";
  std::vector<int64_t> during = beside();
  ASSERT_FALSE(during.empty());
  std::sort(during.begin(), during.end());
  const int64_t median = during[during.size() / 2];
  std::printf(
      "a writer's open: at most %.2f s alone, median %.2f s and at most %.2f s beside the "
      "bursts\n",
      alone / 1000.0, median / 1000.0, during.back() / 1000.0);
  // A server that made the writer wait behind the readers' answers slows
  // every open; one open stalled by a machine shared with other runs of
  // agents is not that, so the median is judged.
  EXPECT_LT(median, alone + 1000);
  // Each reader's address is listed at most a budget's worth of nodes a
  // second (an answer here spends more than it): whether a burst passes the
  // budget, and so is answered busy, depends on how fast the machine builds
  // the answers, but the server starts no reader's answers faster than one
  // a second, as its own lines show.
  const std::map<std::string, std::vector<int64_t>> answersOf = answers();
  EXPECT_EQ(answersOf.size(), kReaders);
  for (const auto& [id, times] : answersOf) {
    const int64_t span = times.back() - times.front();
    EXPECT_LE(times.size(), static_cast<size_t>(span / 1000 + 2)) << id;
  }
  // A client that ended otherwise than by its stop shows why: its last lines.
  for (size_t r = 0; r < readers.size(); ++r) {
    const std::string name =
        r < kHolders ? "holder" + std::to_string(r) : "burst" + std::to_string(r - kHolders);
    EXPECT_EQ(readers[r]->Stop(), 0)
        << name << "\n"
        << ReadFileText(Dir(name) + "/output") << Tail(ClientLog(name));
  }
  EXPECT_EQ(server_->Stop(), 0);
}

// Readers of 24 addresses sending "locks" frames of 540 KB at once, each
// closing 20,000 names nobody holds, cost a proven writer opening a file a
// second no more than a second beside the time it took before they
// came (the median of ten opens), and the server grows within a bound: a
// connection is read no further while its requests wait, and what waits is
// bounded.
TEST_F(AgentSharedLocksFloodTest, LargeLocksFramesOfReadersLeaveAProvenWriterAnswered) {
  constexpr size_t kReaders = 24;
  const std::vector<uint16_t> ports = ServeLocksToClients(kReaders + 1);
  ASSERT_FALSE(HasFatalFailure());
  const std::string options = FreedMemoryReturnedAsanOptions();
  const ScopedEnv sanitizer("ASAN_OPTIONS", options.c_str());
  const std::string granted = Upper(LockHex("d1:c5:prove7:grantedi1e"));
  const std::string accepted = Upper(LockHex("d1:c5:locks20:server_startup_tokeni"));
  std::string script = "prove\n";
  for (int i = 0; i < 600; ++i) {
    script += LockHex(SlOpen("w" + std::to_string(i) + ".txt", 2)) + "\nwait 1\n";
  }
  std::unique_ptr<RunningProgram> writer =
      StartLockClient("writer", (work_ / "writer") + "/s", secret_.Text(), script, ports.back(), 1);
  // A few answers alone: the baseline.
  ASSERT_TRUE(WaitFor([&] { return LockAnswerTimes(ClientLog("writer")).size() >= 5; },
                      std::chrono::seconds(300)))
      << Tail(ClientLog("writer"));
  const int64_t before = ResidentMemoryKiB(std::to_string(server_->GetPid()));
  ASSERT_GT(before, 0);

  std::string files;
  for (size_t i = 0; i < 20000; ++i) {
    const std::string name = "x" + std::to_string(1000000000 + i).substr(1);
    files += std::to_string(name.size()) + ":" + name + "d1:ai0e1:si7ee";
  }
  const std::string frame =
      LockHex("d1:c5:locks1:m2:sl1:nd4:docsd1:nd" + files + "eee13:startup_tokeni5ee");
  ASSERT_GT(frame.size() / 2, 530000u);
  std::vector<std::unique_ptr<RunningProgram>> readers;
  for (size_t r = 0; r < kReaders; ++r) {
    const std::string name = "flood" + std::to_string(r);
    readers.push_back(StartLockClient(name, (work_ / name) + "/s", readOnly_,
                                      "burst 100 " + frame + "\nwait 300\n", ports[r], 1));
  }
  int64_t flooding = -1;
  ASSERT_TRUE(WaitFor(
      [&] {
        flooding = -1;
        for (size_t r = 0; r < kReaders; ++r) {
          const int64_t first =
              TimeOfLine(ClientLog("flood" + std::to_string(r)), "LockClient: sent a burst");
          if (first < 0) return false;
          flooding = std::max(flooding, first);
        }
        return true;
      },
      std::chrono::seconds(300)));
  constexpr size_t kBeside = 10;
  const auto beside = [&] {
    std::vector<int64_t> took;
    for (const auto& [sent, ms] : LockAnswerTimes(ClientLog("writer"))) {
      if (sent >= flooding && took.size() < kBeside) took.push_back(ms);
    }
    return took;
  };
  int64_t most = 0;
  EXPECT_TRUE(WaitFor(
      [&] {
        most = std::max(most, ResidentMemoryKiB(std::to_string(server_->GetPid())));
        return beside().size() == kBeside;
      },
      std::chrono::seconds(120)))
      << Tail(ClientLog("writer"));
  EXPECT_EQ(writer->Stop(), 0);
  const std::string writerLog = ClientLog("writer");
  int64_t alone = -1;
  for (const auto& [sent, ms] : LockAnswerTimes(writerLog)) {
    if (sent < flooding) alone = std::max(alone, ms);
  }
  ASSERT_GE(alone, 0);
  std::vector<int64_t> during = beside();
  ASSERT_FALSE(during.empty());
  std::sort(during.begin(), during.end());
  const int64_t median = during[during.size() / 2];
  std::printf(
      "a writer's open: at most %.2f s alone, median %.2f s and at most %.2f s beside the "
      "frames; server %ld KiB before, %ld KiB at most\n",
      alone / 1000.0, median / 1000.0, during.back() / 1000.0, static_cast<long>(before),
      static_cast<long>(most));
  // A server that makes the writer wait behind the frames slows every open;
  // one open stalled by a machine shared with other runs is not that.
  EXPECT_LT(median, alone + 1000);
  for (const std::string& reply : LockReplies(writerLog)) {
    if (reply.rfind(Upper(LockHex("d1:c5:locks")), 0) == 0) {
      EXPECT_EQ(reply.rfind(accepted, 0), 0u);
    }
  }
  // What may wait in all, parsed, with room to spare.
  EXPECT_LT(most - before, 512 * 1024) << before << " KiB before, " << most << " KiB at most";
  for (const auto& reader : readers) reader->Kill();
  EXPECT_EQ(server_->Stop(), 0);
}

// One "sl" message of a reader whose "x" holds millions of empty lists, a
// few KB as the client's connection compresses it, costs an agent of the
// folder no more than what a peer message may build, whether it serves the
// folder's locks or not: the message is refused and the agent stays up; the
// lock server grants the next reader's open.
class AgentCheapElementsTest : public AgentSharedLocksFloodTest,
                               public ::testing::WithParamInterface<bool> {};

TEST_P(AgentCheapElementsTest, AMessageOfMillionsOfEmptyListsIsRefusedWithinItsBound) {
  const bool servesLocks = GetParam();
  const std::string options = FreedMemoryReturnedAsanOptions();
  const ScopedEnv sanitizer("ASAN_OPTIONS", options.c_str());
  const std::vector<uint16_t> ports = ServeLocksToClients(2, servesLocks);
  ASSERT_FALSE(HasFatalFailure());
  const std::string pid = std::to_string(server_->GetPid());
  const int64_t before = ResidentMemoryKiB(pid);
  ASSERT_GT(before, 0);
  // Some 150 MiB of tree in the sanitizer build, parsed whole.
  constexpr size_t kLists = 4000000;
  const std::unique_ptr<RunningProgram> flooder =
      StartLockClient("flood", (work_ / "flood") + "/s", readOnly_,
                      "empty-lists " + std::to_string(kLists) + " " +
                          LockHex("d1:c5:locks1:m2:sl13:startup_tokeni5ee") + "\nwait 300\n",
                      ports[0], 1);
  const std::string sent = "LockClient: sent " + std::to_string(kLists) + " empty lists";
  ASSERT_TRUE(WaitFor([&] { return ClientLog("flood").find(sent) != std::string::npos; },
                      std::chrono::seconds(300)))
      << Tail(ClientLog("flood"));
  int64_t most = before;
  const auto sample = [&] { most = std::max(most, ResidentMemoryKiB(pid)); };
  EXPECT_TRUE(WaitFor(
      [&] {
        sample();
        return Log().find("received invalid compressed message") != std::string::npos;
      },
      std::chrono::seconds(120)))
      << Tail(Log());
  if (servesLocks) {
    const std::vector<std::string> replies =
        RunLockClient("reader", (work_ / "reader") + "/s", readOnly_,
                      LockHex(SlOpen("read.txt", 1)) + "\n", ports[1], 1);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].rfind(Upper(LockHex("d1:c5:locks20:server_startup_tokeni")), 0), 0u)
        << replies[0];
  }
  sample();
  EXPECT_TRUE(server_->IsRunning());
  std::printf("%s: %ld KiB before the message, %ld KiB at most\n",
              servesLocks ? "lock server" : "plain agent", static_cast<long>(before),
              static_cast<long>(most));
  EXPECT_LT(most - before, 64 * 1024) << before << " KiB before, " << most << " KiB at most";
  flooder->Kill();
  EXPECT_EQ(server_->Stop(), 0);
}

INSTANTIATE_TEST_SUITE_P(LockServerAndPlainAgent, AgentCheapElementsTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "LockServer" : "PlainAgent";
                         });

TEST_F(AgentSharedLocksFloodTest, FreshPeerIdsFromOneAddressMeetItsBound) {
  Flood(1, SharedLocksServer::kMaxHeldPerAddress / SharedLocksServer::kMaxHeldPerPeer + 1);
}

TEST_F(AgentSharedLocksFloodTest, ReadersOfFreshIdsFromThreeAddressesLeaveAProvenWriterItsRoom) {
  Flood(3, SharedLocksServer::kMaxHeldInAll / SharedLocksServer::kMaxHeldPerPeer + 1, true);
}

TEST_F(AgentSharedLocksFloodTest, TwoReadersAtAProvenWritersAddressLeaveItItsRoom) {
  Flood(0, 2, true);
}

// Names longer than any file system or user has are refused with the
// sharing-violation status, counted on one line, and take no memory: a lock
// client opens files with user ids of 1 MiB and names of 64 KiB.
TEST_F(AgentSharedLocksConsoleTest, OverlongNamesAreRefusedAndHeldNowhere) {
  const std::string options = FreedMemoryReturnedAsanOptions();
  const ScopedEnv sanitizer("ASAN_OPTIONS", options.c_str());
  const uint16_t serverPort = TcpTestFreePort();
  uint16_t clientPort = TcpTestFreePort();
  while (clientPort == serverPort) clientPort = TcpTestFreePort();
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApprove + "]}]}");
  ASSERT_TRUE(console.Started());
  ASSERT_TRUE(WriteFileText(StoragePath("debug.txt"), R"({"log_mask":"FFFFFFFF"})"));
  ASSERT_TRUE(
      WriteFileText(work_ / "sync.conf", TunnelConfig(serverPort, clientPort, console.Address())));
  RunningProgram agent = Start(LogPath(), work_ / "output", {"--config", work_ / "sync.conf"});
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(console.WaitForReceived("id"));
  const std::string peer =
      BencodedDict::FromJson(console.LastReceived("id").text).AsDict().GetString("peer");
  const Secrets::String secret = SyncSecret::GenerateNew();
  ASSERT_TRUE(SendPolicyUntilServed(
      console,
      R"([{"m":"policy","id":1,"folders":{"items":[{"id":"L","name":"L","jid":12,"secret":")" +
          secret.Text() + R"(","path":")" + Dir("locked") +
          R"(","preferences":{"shared_locks":true,"shared_locks_server_peer":")" + peer +
          R"("}}]}}])"));
  const int64_t before = ResidentMemoryKiB(std::to_string(agent.GetPid()));
  ASSERT_GT(before, 0);

  constexpr int kUsers = 40;
  const std::string user(1 << 20, 'u');
  std::string script;
  for (int i = 0; i < kUsers; ++i) {
    const std::string name = "f" + std::to_string(i);
    script += LockHex("d1:c5:locks1:m2:sl1:nd4:docsd1:nd" + std::to_string(name.size()) + ":" +
                      name + "d1:ai1e1:si7e2:un" + std::to_string(user.size()) + ":" + user +
                      "eeee13:startup_tokeni5ee") +
              "\n";
  }
  const std::string longName(64 << 10, 'n');
  script += LockHex(SlOpen(longName, 1)) + "\n";
  const std::vector<std::string> replies = RunLockClient(
      "client", work_ / "client/storage", secret.Text(), script, clientPort, serverPort);
  ASSERT_EQ(replies.size(), static_cast<size_t>(kUsers + 1));
  for (int i = 0; i < kUsers; ++i) {
    const std::string name = "f" + std::to_string(i);
    EXPECT_EQ(replies[i].rfind(
                  Upper(LockHex("d1:c5:locks8:rejectedd4:docsd" + std::to_string(name.size()) +
                                ":" + name + "d1:si-1073741757eeee")),
                  0),
              0u)
        << replies[i].substr(0, 200);
  }
  EXPECT_NE(replies[kUsers].find(Upper(LockHex("8:rejected"))), std::string::npos);
  EXPECT_EQ(ListedLocks(console, "n"), 0);
  EXPECT_TRUE(WaitForLog("longer than any real one"));
  EXPECT_EQ(Log().find(user.substr(0, 4096)), std::string::npos) << "no name is written out";
  const int64_t after = ResidentMemoryKiB(std::to_string(agent.GetPid()));
  EXPECT_LT(after - before, 24 * 1024) << before << " KiB before, " << after << " KiB after";
  EXPECT_EQ(agent.Stop(), 0);
}

}  // namespace
}  // namespace agent_shared_locks_console_test
