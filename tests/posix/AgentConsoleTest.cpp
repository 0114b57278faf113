// The built agent against the test console (tools/test-console) on loopback
// of the test's own network namespace: registration, approval and the
// pinned certificate, the instructions an unapproved console cannot give,
// the console's refusals, policies, status reports and malformed frames.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/SyncSecret.h"
#include "fs/util/GuardedFile.h"
#include "orx/TestFolder.h"
#include "support/AgentStorageTest.h"
#include "support/ResidentMemory.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/RunningProgram.h"
#include "support/TcpTestChain.h"
#include "support/TestCertificates.h"
#include "support/TestConsole.h"
#include "support/TestSecret.h"
#include "support/TextCount.h"
#include "support/WaitFor.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"

namespace {

constexpr const char* kApprove = R"({"m":"status","subsystem":"auth","status":"approved"})";

std::string Hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char c : bytes) {
    hex.push_back(digits[c >> 4]);
    hex.push_back(digits[c & 15]);
  }
  return hex;
}

// The second of the day of a log line's "[YYYY-MM-DD hh:mm:ss.mmm] "
// prefix; negative without one.
double ConsoleLogLineSeconds(const char* line) {
  int hours = 0;
  int minutes = 0;
  double seconds = 0;
  if (sscanf(line, "[%*d-%*d-%*d %d:%d:%lf]", &hours, &minutes, &seconds) != 3) return -1;
  return hours * 3600.0 + minutes * 60 + seconds;
}

// b - a in seconds of the day, across midnight.
double ConsoleSecondsApart(double a, double b) {
  return b >= a ? b - a : b + 86400 - a;
}

class AgentConsoleTest : public AgentStorageTest {
 protected:
  AgentConsoleTest() : AgentStorageTest(QM_AGENT_PROGRAM) {}

  // The agent with the console as its management server and every console
  // line in its log.
  RunningProgram StartAgent(TestConsole& console, const std::vector<std::string>& extra = {}) {
    EXPECT_TRUE(console.Started());
    EXPECT_TRUE(WriteFileText(StoragePath("debug.txt"), R"({"log_mask":"FFFFFFFF"})"));
    EXPECT_TRUE(WriteFileText(
        work_ / "sync.conf", R"({"management_server": {"host": ")" + console.Address() + R"("}})"));
    std::vector<std::string> arguments = {"--config", work_ / "sync.conf"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return Start(LogPath(), work_ / "output", arguments);
  }
  // A 64 MiB tmpfs at work_/name, mounted in a mount namespace that this test
  // program enters now, so that nothing of it reaches the machine; "" when
  // the namespace cannot be made. A failed mount fails the test.
  std::string OwnTmpfs(const std::string& name) {
    if (unshare(CLONE_NEWNS) != 0 ||
        mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return "";
    }
    const std::string target = work_ / name;
    EXPECT_EQ(mkdir(target.c_str(), 0755), 0);
    EXPECT_EQ(mount("tmpfs", target.c_str(), "tmpfs", 0, "size=64m"), 0) << strerror(errno);
    return target;
  }
  // The same with the management_server section's further keys (",..."
  // after the host) and top-level settings (", ..." after the section).
  RunningProgram StartAgentWith(TestConsole& console, const std::string& section,
                                const std::string& settings, const std::string& logPath) {
    EXPECT_TRUE(WriteFileText(StoragePath("debug.txt"), R"({"log_mask":"FFFFFFFF"})"));
    EXPECT_TRUE(WriteFileText(work_ / "sync.conf", R"({"management_server": {"host": ")" +
                                                       console.Address() + "\"" + section + "}" +
                                                       settings + "}"));
    return Start(logPath, work_ / "output", {"--config", work_ / "sync.conf"});
  }
  std::string LogPath() const { return work_ / "sync.log"; }
  std::string Log() const { return ReadFileText(LogPath()); }
  // The log's lines that hold text, for a failure's message.
  std::string LogLines(const std::string& text) const {
    std::string lines;
    std::istringstream log(Log());
    for (std::string line; std::getline(log, line);) {
      if (line.find(text) != std::string::npos) lines += line.substr(0, 300) + "\n";
    }
    return lines;
  }
  bool WaitForLog(const std::string& text,
                  std::chrono::seconds deadline = std::chrono::seconds(60)) {
    return WaitFor([&] { return Log().find(text) != std::string::npos; }, deadline);
  }
  // sync.dat as the agent last saved it.
  BencEntity SavedState() const {
    BencEntity state(BENC_DICT);
    LoadGuardedBencodedFile(StoragePath("sync.dat"), state);
    return state;
  }
  std::string SavedFingerprint() const {
    const BencEntity state = SavedState();
    const BencEntity* pin = state.AsDict().FindPath("ORX.context.fingerprint");
    return pin != nullptr && pin->IsString() ? pin->GetString() : std::string();
  }
  // A python3 expression over the frame's JSON text (bound to m) that must
  // print True.
  static bool PythonSays(const std::string& frame, const std::string& expression) {
    const ToolResult python = RunTool(
        {"python3", "-c",
         "import json,re,sys\nm=json.loads(sys.argv[1])\nprint(" + expression + ")", frame});
    return python.exitCode == 0 && python.output == "True\n";
  }
};

TEST_F(AgentConsoleTest, RegistrationApprovalPinsTheCertificateWhichARestartChecks) {
  TestConsole console;
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(console.WaitForReceived("id"));
  const TestConsole::Frame id = console.LastReceived("id");
  ASSERT_EQ(console.Received().front().type, "id");
  // Keys in byte order, exactly these; the token in full; the settings.
  EXPECT_TRUE(PythonSays(
      id.text,
      "list(m)==sorted(m) and set(m)=={'bind_port','can_restart','client_token','cpu_model',"
      "'hostname','m','macros','name','os','os_user','os_version','peer','settings','storage',"
      "'tags','ts','uiv','v'}"))
      << id.text;
  EXPECT_TRUE(PythonSays(id.text,
                         "len(m['client_token'])==52 and set(m['client_token'])<="
                         "set('ABCDEFGHIJKLMNOPQRSTUVWXYZ234567') and m['uiv']=='4.1.1.2449' and "
                         "m['os']=='linux' and m['os_version']=='linux'"))
      << id.text;
  EXPECT_TRUE(
      PythonSays(id.text, "{'foldersStorage','restrictedAccess','bandwidth'}<=set(m['settings'])"))
      << id.text;
  // The log copy masks the token that the frame carries.
  EXPECT_TRUE(WaitForLog("\"client_token\":\"***\""));
  EXPECT_EQ(Log().find(BencodedDict::FromJson(id.text).AsDict().GetString("client_token")),
            std::string::npos);

  // Unapproved: only registration and pings.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  for (const TestConsole::Frame& frame : console.Received()) {
    EXPECT_TRUE(frame.type == "id" || frame.type == "ping") << frame.text;
  }
  console.Send(std::string("[") + kApprove + "]");
  const std::string expected = console.CertificateFingerprint();
  ASSERT_TRUE(
      WaitFor([&] { return Hex(SavedFingerprint()) == expected; }, std::chrono::seconds(90)))
      << Hex(SavedFingerprint()) << " " << expected;
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(Log().find("assert failed"), std::string::npos) << LogLines("assert failed");

  // Another certificate on the same address: the handshake fails.
  console.NewCertificate();
  ASSERT_TRUE(console.Restart());
  const size_t before = console.CountReceived("id");
  RunningProgram again = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(again, LogPath()));
  EXPECT_TRUE(WaitForLog("CoreState: activated error - code: 1000000000031"))
      << LogLines("ORX") << LogLines("TLS") << LogLines("CoreState");
  EXPECT_EQ(console.CountReceived("id"), before);
  EXPECT_EQ(again.Stop(), 0);
}

// A bootstrap token lets the agent in without the console's approval of a
// pending agent: the console that first approves it is pinned all the same.
// A host that answers at the console's address afterwards (a spoofed name)
// with another certificate gets no registration, so neither token, and no
// instruction of it is applied; the agent keeps its pin and its policy.
TEST_F(AgentConsoleTest, ABootstrapTokenAgentPinsItsFirstConsoleAndRefusesAnother) {
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApprove +
                      R"(,{"m":"policy","id":4}]}]})");
  RunningProgram agent = StartAgentWith(
      console, R"(, "bootstrap_token": ")" + TestSecret("-boot-1") + "\"", "", LogPath());
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  const std::string expected = console.CertificateFingerprint();
  ASSERT_TRUE(
      WaitFor([&] { return Hex(SavedFingerprint()) == expected; }, std::chrono::seconds(90)))
      << Hex(SavedFingerprint()) << " " << expected << LogLines("ORX");
  const std::string token =
      BencodedDict::FromJson(console.LastReceived("id").text).AsDict().GetString("client_token");
  ASSERT_FALSE(token.empty());
  const size_t before = console.CountReceived("id");
  const int lastGenuine = console.Received().back().connection;

  console.NewCertificate();
  console.SetScript(std::string(R"({"rules":[{"on":"id","send":[)") + kApprove +
                    R"(,{"m":"policy","id":9,"schedule":[{"day":0,"start":0,"end":24,)"
                    R"("down_limit":1,"up_limit":1}]}]}]})");
  ASSERT_TRUE(console.Restart());
  ASSERT_TRUE(WaitForLog("its certificate is not the pinned one", std::chrono::seconds(120)))
      << LogLines("ORX") << LogLines("TLS");
  EXPECT_TRUE(WaitForLog("CoreState: activated error - code: 1000000000031"))
      << LogLines("CoreState");
  EXPECT_EQ(console.CountReceived("id"), before);
  EXPECT_EQ(agent.Stop(), 0);
  // The impostor got no frame at all, so neither token.
  for (const TestConsole::Frame& frame : console.Received()) {
    EXPECT_LE(frame.connection, lastGenuine) << frame.text;
  }
  EXPECT_EQ(Log().find("policy[9]"), std::string::npos) << LogLines("policy[");
  EXPECT_EQ(Hex(SavedFingerprint()), expected);
  const BencEntity state = SavedState();
  const BencEntity* id = state.AsDict().FindPath("ORX.context.policy_id");
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->GetInt64(0), 4);
}

// With mc_ca_path the console's certificate must come from that CA and be
// made out to the name (or address) the agent dialled, as for HTTPS.
TEST_F(AgentConsoleTest, ACaCheckedConsoleMustCarryTheNameItWasDialledBy) {
  const std::string certificates = work_ / "certificates";
  ASSERT_EQ(mkdir(certificates.c_str(), 0700), 0);
  TestCertificates tool(certificates);
  tool.MakeKey("ca");
  tool.MakeSelfSigned("ca", "/CN=Console CA", "ca");
  struct Case {
    const char* name;
    const char* subjectAltName;
    const char* dialled;
    bool accepted;
  };
  const Case cases[] = {
      {"right-name", "DNS:localhost", "localhost", true},
      {"wrong-name", "DNS:console.elsewhere.test", "localhost", false},
      {"ip-in-certificate", "IP:127.0.0.1", "127.0.0.1", true},
      {"other-ip", "IP:127.0.0.2", "127.0.0.1", false},
      {"name-for-an-ip", "DNS:localhost", "127.0.0.1", false},
  };
  TestConsole console;
  for (const Case& each : cases) {
    SCOPED_TRACE(each.name);
    const std::string stem = each.name;
    tool.MakeKey(stem);
    ASSERT_TRUE(WriteFileText(tool.Path(stem + ".ext"), std::string("basicConstraints=CA:FALSE\n"
                                                                    "subjectAltName=") +
                                                            each.subjectAltName + "\n"));
    tool.OpenSsl(
        {"req", "-new", "-key", stem + ".key", "-subj", "/CN=" + stem, "-out", stem + ".csr"});
    tool.OpenSsl({"x509", "-req", "-in", stem + ".csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                  "-CAcreateserial", "-days", "2", "-sha256", "-extfile", stem + ".ext", "-out",
                  stem + ".crt"});
    console.UseCertificate(tool.Path(stem + ".crt"), tool.Path(stem + ".key"));
    ASSERT_TRUE(console.Restart());
    const size_t before = console.CountReceived("id");
    const std::string log = work_ / (stem + ".log");
    ASSERT_TRUE(WriteFileText(StoragePath("debug.txt"), R"({"log_mask":"FFFFFFFF"})"));
    ASSERT_TRUE(WriteFileText(work_ / "sync.conf",
                              std::string(R"({"management_server": {"host": ")") + each.dialled +
                                  ":" + std::to_string(console.Port()) + R"("}, "mc_ca_path": ")" +
                                  tool.Path("ca.crt") + "\"}"));
    RunningProgram agent = Start(log, work_ / "output", {"--config", work_ / "sync.conf"});
    ASSERT_TRUE(WaitUntilUp(agent, log));
    if (each.accepted) {
      EXPECT_TRUE(console.WaitForReceived("id", before + 1)) << ReadFileText(log).size();
    } else {
      EXPECT_TRUE(WaitFor([&] {
        return ReadFileText(log).find("its certificate is not the trusted one") !=
               std::string::npos;
      }));
      EXPECT_EQ(console.CountReceived("id"), before);
    }
    EXPECT_EQ(agent.Stop(), 0);
  }
}

// A console that takes the TCP connection and never answers the handshake
// holds an attempt for a bounded time: the cycle then fails and the agent
// dials again.
TEST_F(AgentConsoleTest, ASilentHandshakeEndsTheAttemptAndTheAgentDialsAgain) {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  socklen_t length = sizeof address;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  const std::string host = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  ASSERT_TRUE(WriteFileText(StoragePath("debug.txt"), R"({"log_mask":"FFFFFFFF"})"));
  ASSERT_TRUE(
      WriteFileText(work_ / "sync.conf", R"({"management_server": {"host": ")" + host + R"("}})"));
  RunningProgram agent = Start(LogPath(), work_ / "output", {"--config", work_ / "sync.conf"});
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  // Connections are taken and held open, never answered.
  std::vector<int> held;
  const auto take = [&] {
    pollfd ready{listener, POLLIN, 0};
    while (poll(&ready, 1, 0) == 1) {
      const int connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) break;
      held.push_back(connection);
    }
  };
  EXPECT_TRUE(WaitFor(
      [&] {
        take();
        return Log().find("did not complete its handshake in 30 seconds") != std::string::npos;
      },
      std::chrono::seconds(120)))
      << LogLines("ORX");
  const size_t before = held.size();
  EXPECT_GE(before, 1u);
  EXPECT_TRUE(WaitFor(
      [&] {
        take();
        return held.size() > before;
      },
      std::chrono::seconds(90)))
      << LogLines("ORX");
  EXPECT_EQ(agent.Stop(), 0);
  for (const int connection : held) close(connection);
  close(listener);
}

TEST_F(AgentConsoleTest, APendingAgentNeitherAppliesNorAnswersInstructions) {
  TestConsole console(
      R"({"rules":[{"on":"id","send":[{"m":"status","subsystem":"auth","status":"pending",)"
      R"("message":"wait"}]}]})");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(WaitForLog("Auth req pending approval"));
  console.Send(
      R"([{"m":"policy","id":3,"schedule":[{"day":0,"start":0,"end":24,"down_limit":1,"up_limit":1}]},)"
      R"({"m":"action","action":"getDirectory","token":"t1"},{"m":"action_cancel","token":"t2"}])");
  ASSERT_TRUE(WaitForLog("dropped \"action_cancel\" message before approval"));
  const std::string log = Log();
  EXPECT_NE(log.find("dropped \"policy\" message before approval"), std::string::npos);
  EXPECT_NE(log.find("dropped \"action\" message before approval"), std::string::npos);
  EXPECT_EQ(log.find("applying - schedule"), std::string::npos);
  for (const TestConsole::Frame& frame : console.Received()) {
    EXPECT_TRUE(frame.type == "id" || frame.type == "ping") << frame.text;
  }
  EXPECT_EQ(agent.Stop(), 0);
}

TEST_F(AgentConsoleTest, AnUnknownActionGetsNoReplyAndACancelOfNothingIsNotFound) {
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApprove +
                      R"(,{"m":"policy","id":1}]}]})");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(console.WaitForReceived("status"));
  console.Send(R"([{"m":"action","action":"noSuchAction","token":"t1"},)"
               R"({"m":"action_cancel","token":"zz"}])");
  ASSERT_TRUE(console.WaitForReceived("action_cancel"));
  EXPECT_TRUE(PythonSays(console.LastReceived("action_cancel").text,
                         "{k: v for k, v in m.items() if k != 'ts'} == "
                         "{'error': 'Not Found', 'm': 'action_cancel', 'token': 'zz'}"))
      << console.LastReceived("action_cancel").text;
  // Frames are handled in order: the action came first.
  EXPECT_TRUE(WaitForLog("]: Got unexpected action request: noSuchAction"))
      << LogLines("MCActionsHandler");
  EXPECT_EQ(console.CountReceived("action"), 0u);
  EXPECT_EQ(agent.Stop(), 0);
}

// The frames of the agent's replies to the token, as JSON texts.
std::vector<std::string> RepliesTo(const TestConsole& console, const std::string& token) {
  std::vector<std::string> replies;
  for (const TestConsole::Frame& frame : console.Received()) {
    if (frame.type != "action") continue;
    if (BencodedDict::FromJson(frame.text).AsDict().GetString("token") == token) {
      replies.push_back(frame.text);
    }
  }
  return replies;
}

// A console's frames that are no message, or whose text is not UTF-8, are
// refused with one line each and reach no assertion; its paths mean what
// they say or nothing: a NUL, a relative path or a path that is no text is
// refused, never cut, resolved against the working folder or read as empty.
TEST_F(AgentConsoleTest, FramesThatAreNoMessageAndPathsThatMeanTwoThingsAreRefused) {
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApprove +
                      R"(,{"m":"policy","id":1}]}]})");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(console.WaitForReceived("status"));
  const std::string storage = StoragePath("");
  console.Send(
      R"([{"raw":"[1,2]"},{"raw":"\"text\""},{"raw":"42"},{"raw":"{\"x\":1}"},)"
      R"({"raw":"{\"m\":\"action_cancel\",\"token\":\"lone\\ud800\"}"},)"
      R"({"raw":"{\"m\":\"action_cancel\",\"token\":\"low\\udc00\"}"},)"
      R"({"raw":"{\"m\":\"action_cancel\",\"token\":\"pair\\ud83d\\ude00\"}"},)"
      R"({"m":"action","action":"get_fs_entries_list","token":"list-type","path":["/"]},)"
      R"({"m":"action","action":"get_fs_entries_list","token":"list-nul","path":")" +
      storage +
      R"(\u0000/etc"},)"
      R"({"m":"action","action":"get_fs_entries_list","token":"list-relative","path":"."},)"
      R"({"m":"action","action":"createDirectory","token":"make-relative","path":"made-here"},)"
      R"({"m":"action","action":"createDirectory","token":"make-nul","path":")" +
      (work_ / "made") +
      R"(\u0000x"},)"
      R"({"m":"action_cancel","token":"last"}])");
  ASSERT_TRUE(WaitFor([&] { return !RepliesTo(console, "make-nul").empty(); }));
  ASSERT_TRUE(console.WaitForReceived("action_cancel", 2));
  // The log's own thread writes its lines, which a loaded machine may run
  // after the console has the answers; they are written in order, so the
  // second lone surrogate's line comes after those of the frames before it.
  ASSERT_TRUE(WaitFor([&] { return CountOf(Log(), "(lone surrogate)") >= 2; }))
      << LogLines("failed to parse");
  const std::string log = Log();
  for (const char* kind : {"an array", "a string", "a number", "an object without \"m\""}) {
    EXPECT_NE(log.find(std::string("received invalid message: ") + kind), std::string::npos)
        << kind << LogLines("invalid message");
  }
  EXPECT_EQ(CountOf(log, "(lone surrogate)"), 2u) << LogLines("failed to parse");
  // Only the pair and the last cancel were read.
  std::vector<std::string> cancelled;
  for (const TestConsole::Frame& frame : console.Received()) {
    if (frame.type == "action_cancel") {
      cancelled.push_back(BencodedDict::FromJson(frame.text).AsDict().GetString("token"));
    }
  }
  EXPECT_EQ(cancelled, (std::vector<std::string>{"pair\xF0\x9F\x98\x80", "last"}));

  const auto only = [&](const std::string& token) {
    const std::vector<std::string> replies = RepliesTo(console, token);
    return replies.size() == 1 ? replies[0]
                               : std::string("replies: ") + std::to_string(replies.size());
  };
  EXPECT_TRUE(PythonSays(only("list-type"),
                         "m.get('error_code')=='SE_INVALID_PARAMETER' and 'entries' not in m"))
      << only("list-type");
  EXPECT_TRUE(PythonSays(only("list-nul"),
                         "m.get('error')=='Invalid path: it holds a NUL character' and "
                         "m.get('error_code')=='SE_INVALID_PARAMETER' and 'entries' not in m"))
      << only("list-nul");
  EXPECT_TRUE(
      PythonSays(only("list-relative"),
                 "m.get('error')=='Invalid path: it is not absolute' and 'entries' not in m"))
      << only("list-relative");
  EXPECT_TRUE(
      PythonSays(only("make-relative"), "m.get('error')=='Invalid path: it is not absolute'"))
      << only("make-relative");
  EXPECT_TRUE(
      PythonSays(only("make-nul"), "m.get('error')=='Invalid path: it holds a NUL character'"))
      << only("make-nul");
  EXPECT_FALSE(PathExists(work_ / "made-here"));
  EXPECT_FALSE(PathExists(work_ / "made"));
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(Log().find("assert failed"), std::string::npos) << LogLines("assert failed");
}

// A console that stops reading while it floods the agent with requests of
// large answers, a realtime feed running: the agent holds a bounded backlog
// for it, drops and counts what would go beyond, and once the console reads
// again the link serves it as before. The same flood against a console that
// reads comes first, so that what the agent's own work on it takes is
// resident already and the growth after it is the backlog.
TEST_F(AgentConsoleTest, AConsoleThatStopsReadingCannotMakeTheAgentHoldUnboundedMemory) {
  const std::string big = work_ / "big";
  ASSERT_EQ(mkdir(big.c_str(), 0700), 0);
  for (int i = 0; i < 2000; ++i) {
    ASSERT_TRUE(WriteFileText(big + "/" + std::string(150, 'n') + std::to_string(i), ""));
  }
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApprove +
                      R"(,{"m":"policy","id":1}]},{"on":"action_cancel","stall":30}]})");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(console.WaitForReceived("status"));
  const std::string pid = std::to_string(agent.GetPid());
  console.Send(R"([{"m":"action","action":"sendRealtimeStats","token":"rt","source":"s1",)"
               R"("interval":1,"duration":600}])");
  // Each answer lists 2000 names of 150 characters and more: about 400 KB.
  // The attacker paces its requests, 16 a second for 25 seconds, so that
  // the agent's own work on them never piles up.
  int token = 0;
  int64_t peak = 0;
  const auto flood = [&] {
    for (int second = 0; second < 25; ++second) {
      std::string batch = "[";
      for (int i = 0; i < 16; ++i) {
        if (i != 0) batch += ",";
        batch += R"({"m":"action","action":"get_fs_entries_list","token":"f)" +
                 std::to_string(++token) + R"(","entry":"file","maxEntries":5000,"path":")" + big +
                 "\"}";
      }
      console.Send(batch + "]");
      std::this_thread::sleep_for(std::chrono::seconds(1));
      peak = std::max(peak, ResidentMemoryKiB(pid));
    }
  };
  flood();
  ASSERT_TRUE(WaitFor([&] { return RepliesTo(console, "f" + std::to_string(token)).size() == 1; }))
      << LogLines("ORX");
  const int64_t reading = peak;
  ASSERT_GT(reading, 0);

  // The console's answer to this cancel is the last it reads for 30 s.
  console.Send(R"([{"m":"action_cancel","token":"stall"}])");
  ASSERT_TRUE(console.WaitForReceived("action_cancel"));
  const double stalled = console.LastReceived("action_cancel").time;
  flood();
  // Watched until the console reads again.
  EXPECT_TRUE(WaitFor([&] {
    peak = std::max(peak, ResidentMemoryKiB(pid));
    return console.Received().back().time >= stalled + 30;
  }));
  EXPECT_LT(peak - reading, 64 * 1024) << "KiB while read " << reading << ", peak " << peak;
  EXPECT_TRUE(WaitForLog("frames dropped")) << LogLines("ORX");
  // The link recovers: an action sent now is answered.
  console.Send(R"([{"m":"action_cancel","token":"after"}])");
  EXPECT_TRUE(console.WaitForReceived("action_cancel", 2, std::chrono::seconds(120)))
      << LogLines("ORX");
  EXPECT_TRUE(agent.IsRunning());
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(Log().find("assert failed"), std::string::npos) << LogLines("assert failed");
}

TEST_F(AgentConsoleTest, ListingsComePageByPageWithOneContinuationToken) {
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApprove +
                      R"(,{"m":"policy","id":1}]}]})");
  const std::string listed = work_ / "listed";
  ASSERT_EQ(RunTool({"mkdir", "-p", listed, work_ / "empty"}).exitCode, 0);
  for (int i = 0; i < 25; ++i) WriteFileText(listed + "/file" + std::to_string(i), "x");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(console.WaitForReceived("status"));
  console.Send(
      R"([{"m":"action","action":"get_fs_entries_list","token":"e","entry":"file","path":")" +
      (work_ / "empty") + R"("}])");
  ASSERT_TRUE(WaitFor([&] { return RepliesTo(console, "e").size() == 1; }));
  EXPECT_TRUE(PythonSays(RepliesTo(console, "e")[0],
                         "list(m)==sorted(m) and set(m)=={'info','m','token','ts'} and "
                         "json.loads(m['info'])=={'files':[],'isEmpty':True,'path':'" +
                             (work_ / "empty") + "'}"))
      << RepliesTo(console, "e")[0];
  std::string continuation;
  std::vector<size_t> sizes;
  for (int page = 0; page < 3; ++page) {
    const std::string token = "p" + std::to_string(page);
    std::string request = R"({"m":"action","action":"get_fs_entries_list","token":")" + token +
                          R"(","entry":"file","maxEntries":10,"path":")" + listed + "\"";
    if (!continuation.empty()) request += R"(,"continuationToken":")" + continuation + "\"";
    console.Send("[" + request + "}]");
    ASSERT_TRUE(WaitFor([&] { return RepliesTo(console, token).size() == 1; }));
    const std::string reply = RepliesTo(console, token)[0];
    BencEntity info =
        BencodedDict::FromJson(BencodedDict::FromJson(reply).AsDict().GetString("info"));
    ASSERT_TRUE(info.IsDict()) << reply;
    const BencEntity* files = info.AsDict().Find("files");
    ASSERT_NE(files, nullptr) << reply;
    sizes.push_back(files->AsList().GetCount());
    if (page < 2) {
      EXPECT_TRUE(PythonSays(reply,
                             "re.fullmatch('[0-9A-F]{32}', json.loads(m['info'])"
                             "['continuationToken']) is not None"))
          << reply;
      const std::string next = info.AsDict().GetString("continuationToken");
      if (!continuation.empty()) {
        EXPECT_EQ(next, continuation);
      }
      continuation = next;
    } else {
      EXPECT_EQ(info.AsDict().Find("continuationToken"), nullptr) << reply;
    }
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{10, 10, 5}));
  EXPECT_EQ(agent.Stop(), 0);
}

TEST_F(AgentConsoleTest, ARenamedAgentShowsItsNameInTheDetailedInformation) {
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApprove +
                      R"(,{"m":"policy","id":1}]}]})");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(console.WaitForReceived("status"));
  console.Send(R"([{"m":"action","action":"set_device_name","token":"n","name":"box-2"},)"
               R"({"m":"action","action":"get_detailed_info","token":"d"},)"
               R"({"m":"action","action":"getSettings","token":"s"}])");
  ASSERT_TRUE(WaitFor([&] { return RepliesTo(console, "s").size() == 1; }));
  EXPECT_TRUE(
      PythonSays(RepliesTo(console, "n")[0],
                 "{k: v for k, v in m.items() if k != 'ts'} == {'m': 'action', 'token': 'n'}"))
      << RepliesTo(console, "n")[0];
  const std::string detailed = RepliesTo(console, "d")[0];
  EXPECT_TRUE(
      PythonSays(detailed,
                 "list(json.loads(m['info'])) == ['base','settings','trackers','transfers'] "
                 "and json.loads(m['info'])['base']['name'] == 'box-2' and "
                 "re.fullmatch(r'\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} GMT[+-]?\\d+', "
                 "json.loads(m['info'])['base']['date']) is not None"))
      << detailed.substr(0, 600);
  const std::string settings = RepliesTo(console, "s")[0];
  EXPECT_TRUE(PythonSays(settings,
                         "all('value' not in e and 'type' in e and 'restart' in e for e in "
                         "json.loads(m['info'])['settings'].values())"))
      << settings.substr(0, 300);
  EXPECT_EQ(agent.Stop(), 0);
}

// The storage folder on a small file system of its own, filled: the
// console's rename is refused with the write's error and is not made, so a
// normal stop while the disk is still full loses nothing that was answered
// as done. Once there is room the rename is made, saved before it is
// answered, and outlives a kill.
TEST_F(AgentConsoleTest, ARenameOnAFullStorageDiskIsRefusedWithTheWritesError) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace of our own: " << strerror(errno);
  }
  ASSERT_EQ(mount("tmpfs", storage_.c_str(), "tmpfs", 0, "size=8m,mode=0700"), 0)
      << strerror(errno);
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApprove +
                      R"(,{"m":"policy","id":1}]}]})");
  size_t statuses = 0;
  const auto up = [&](RunningProgram& agent) {
    ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
    ASSERT_TRUE(console.WaitForReceived("status", ++statuses)) << Log();
    statuses = console.CountReceived("status");
  };
  const auto reply = [&](const std::string& token, const std::string& frame) {
    console.Send("[" + frame + "]");
    EXPECT_TRUE(WaitFor([&] { return RepliesTo(console, token).size() == 1; })) << token;
    const std::vector<std::string> replies = RepliesTo(console, token);
    return replies.empty() ? BencEntity(BENC_DICT) : BencodedDict::FromJson(replies[0]);
  };
  int asked = 0;
  // Asked again until answered: a start's first status may come before the
  // policy that lets actions in.
  const auto name = [&] {
    std::string token;
    EXPECT_TRUE(WaitFor(
        [&] {
          token = "d" + std::to_string(++asked);
          console.Send(R"([{"m":"action","action":"get_detailed_info","token":")" + token + "\"}]");
          return WaitFor([&] { return !RepliesTo(console, token).empty(); },
                         std::chrono::seconds(5));
        },
        std::chrono::seconds(60)));
    const std::vector<std::string> replies = RepliesTo(console, token);
    if (replies.empty()) return std::string();
    const BencEntity info =
        BencodedDict::FromJson(BencodedDict::FromJson(replies[0]).AsDict().GetString("info"));
    const BencEntity* found = info.IsDict() ? info.AsDict().FindPath("base.name") : nullptr;
    return found != nullptr && found->IsString() ? found->GetString() : std::string();
  };
  RunningProgram agent = StartAgent(console);
  up(agent);
  const std::string before = name();
  ASSERT_FALSE(before.empty());
  const std::string fill = StoragePath("fill");
  // Page by page: a tmpfs holds whole pages, so not one is left.
  RunTool({"dd", "if=/dev/zero", "of=" + fill, "bs=4k"});
  const BencEntity refused =
      reply("n1", R"({"m":"action","action":"set_device_name","token":"n1","name":"box-full"})");
  EXPECT_EQ(refused.AsDict().GetString("error"),
            "the state cannot be saved: No space left on device")
      << refused.ToJson();
  EXPECT_EQ(name(), before);
  // A stop that cannot save ends with a failure status.
  const int stopped = agent.Stop();
  EXPECT_TRUE(stopped == 0 || stopped == 1) << stopped;
  ASSERT_EQ(unlink(fill.c_str()), 0);

  RunningProgram again = StartAgent(console);
  up(again);
  // The refused rename was not made, nor saved.
  EXPECT_EQ(name(), before);
  const BencEntity done =
      reply("n2", R"({"m":"action","action":"set_device_name","token":"n2","name":"box-2"})");
  EXPECT_EQ(done.AsDict().Find("error"), nullptr) << done.ToJson();
  EXPECT_EQ(done.AsDict().Find("info"), nullptr) << done.ToJson();
  again.Kill();

  RunningProgram last = StartAgent(console);
  up(last);
  EXPECT_EQ(name(), "box-2");
  EXPECT_EQ(last.Stop(), 0);
  EXPECT_EQ(Log().find("assert failed"), std::string::npos);
  umount2(storage_.c_str(), MNT_DETACH);
}

// The received frames of type m whose "source" is source, in order.
std::vector<TestConsole::Frame> FeedFrames(const TestConsole& console, const std::string& m,
                                           const std::string& source) {
  std::vector<TestConsole::Frame> frames;
  for (const TestConsole::Frame& frame : console.Received()) {
    if (frame.type == m &&
        BencodedDict::FromJson(frame.text).AsDict().GetString("source") == source) {
      frames.push_back(frame);
    }
  }
  return frames;
}

TEST_F(AgentConsoleTest, RealtimeFeedsSendTheirDataAndEndAtTheirExpiryOrAtOnce) {
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApprove +
                      R"(,{"m":"policy","id":1}]}]})");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(console.WaitForReceived("status"));
  console.Send(R"([{"m":"action","action":"sendRealtimeStats","token":"a","source":"s1",)"
               R"("interval":2,"duration":6}])");
  // The first tick, then every 2 seconds; the one at or after 6 seconds is
  // the last.
  ASSERT_TRUE(WaitFor([&] { return FeedFrames(console, "rtstats", "s1").size() == 4; }))
      << FeedFrames(console, "rtstats", "s1").size();
  const std::vector<TestConsole::Frame> stats = FeedFrames(console, "rtstats", "s1");
  EXPECT_TRUE(PythonSays(stats[0].text,
                         "set(m) == {'m', 'source', 'stats', 'ts'} and "
                         "{'cpu','mem','up','dn','mtl','ntl'} <= set(json.loads(m['stats']))"))
      << stats[0].text;
  EXPECT_GE(stats[3].time - stats[0].time, 5.0);

  // A feed of every second stopped by "interval": -1; the frames after it are
  // handled in order, so nothing of s2 follows the connections frame.
  console.Send(R"([{"m":"action","action":"sendRealtimeStats","token":"b","source":"s2",)"
               R"("interval":1,"duration":600}])");
  ASSERT_TRUE(WaitFor([&] { return FeedFrames(console, "rtstats", "s2").size() >= 2; }));
  console.Send(R"([{"m":"action","action":"sendRealtimeStats","token":"b","source":"s2",)"
               R"("interval":-1},)"
               R"({"m":"action","action":"sendActiveConnections","token":"c","source":"p",)"
               R"("interval":1}])");
  ASSERT_TRUE(WaitFor([&] { return FeedFrames(console, "connections", "p").size() == 1; }));
  const size_t s2Count = FeedFrames(console, "rtstats", "s2").size();
  EXPECT_TRUE(
      PythonSays(FeedFrames(console, "connections", "p")[0].text, "m['connections'] == '[]'"))
      << FeedFrames(console, "connections", "p")[0].text;
  console.Send(R"([{"m":"action","action":"sendTransfersActivity","token":"d","source":"q",)"
               R"("interval":1,"duration":2,"folderIds":["777"]}])");
  ASSERT_TRUE(WaitFor([&] { return FeedFrames(console, "activity", "q").size() >= 2; }));
  EXPECT_TRUE(PythonSays(FeedFrames(console, "activity", "q")[0].text, "m['activity'] == '[]'"))
      << FeedFrames(console, "activity", "q")[0].text;
  EXPECT_TRUE(
      WaitForLog("MCRealtimeTransfersActivitySession error: not found transfer with id: 777"));
  // Seconds went by: neither the expired feed nor the stopped one sent more.
  EXPECT_EQ(FeedFrames(console, "rtstats", "s1").size(), 4u);
  EXPECT_EQ(FeedFrames(console, "rtstats", "s2").size(), s2Count);
  EXPECT_EQ(FeedFrames(console, "connections", "p").size(), 1u);
  // None of the realtime actions has an action reply.
  EXPECT_EQ(console.CountReceived("action"), 0u);
  EXPECT_EQ(agent.Stop(), 0);
}

TEST_F(AgentConsoleTest, ARestartAnswersOkAndTheAgentComesBackWithItsCommandLine) {
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApprove +
                      R"(,{"m":"policy","id":1}]}]})");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(console.WaitForReceived("status"));
  const std::string cmdline = "/proc/" + std::to_string(agent.GetPid()) + "/cmdline";
  const std::string before = ReadFileText(cmdline);
  const size_t registrations = console.CountReceived("id");
  // A second request before the exit is refused (the class test shows it):
  // here the agent may be gone before it reads one.
  console.Send(R"([{"m":"action","action":"restart","token":"r1"}])");
  ASSERT_TRUE(WaitFor([&] { return RepliesTo(console, "r1").size() == 1; }))
      << LogLines("MCActionsHandler");
  EXPECT_TRUE(PythonSays(RepliesTo(console, "r1")[0],
                         "{k: v for k, v in m.items() if k != 'ts'} == "
                         "{'info': 'Ok', 'm': 'action', 'token': 'r1'}"))
      << RepliesTo(console, "r1")[0];
  // The same process runs the agent again and registers anew.
  ASSERT_TRUE(console.WaitForReceived("id", registrations + 1, std::chrono::seconds(120)))
      << LogLines("Restart") << LogLines("quit");
  EXPECT_TRUE(agent.IsRunning());
  EXPECT_EQ(ReadFileText(cmdline), before);
  EXPECT_EQ(agent.Stop(), 0);
}

// The test console records a frame before it sends it, so that an answer is
// never recorded ahead of its request, however its threads are scheduled:
// here each of its sends is followed by a second's pause, as of a sender
// thread the system put aside, within which the agent's answer to a listing
// arrives and is recorded. A reader of the record that pairs each answer with
// the request before it (bench/listing-vs-find) once waited for an answer it
// had already got.
TEST_F(AgentConsoleTest, TheConsoleRecordsARequestBeforeTheAnswerToIt) {
  const std::string slowSender =
      "import runpy, ssl, sys, time\n"
      "send = ssl.SSLSocket.sendall\n"
      "def slow(self, data, *rest):\n"
      "    send(self, data, *rest)\n"
      "    time.sleep(1)\n"
      "ssl.SSLSocket.sendall = slow\n"
      "sys.argv = sys.argv[2:]\n"
      "runpy.run_path(sys.argv[0], run_name='__main__')\n";
  TestConsole console(
      std::string(R"({"rules":[{"on":"id","send":[)") + kApprove + R"(,{"m":"policy","id":1}]}]})",
      {"python3", "-c", slowSender}, "127.0.0.1");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(console.WaitForReceived("status", 1, std::chrono::seconds(60)));
  console.Send(R"([{"m":"action","action":"get_fs_entries_list","token":"in-order",)"
               R"("entry":"file","maxEntries":1000,"path":")" +
               work_.Path() + R"("}])");
  ASSERT_TRUE(
      WaitFor([&] { return !RepliesTo(console, "in-order").empty(); }, std::chrono::seconds(60)));
  int request = -1;
  int answer = -1;
  const std::vector<TestConsole::Frame> frames = console.Frames();
  for (size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].text.find("\"in-order\"") == std::string::npos) continue;
    int& at = frames[i].incoming ? answer : request;
    if (at < 0) at = static_cast<int>(i);
  }
  ASSERT_GE(request, 0);
  ASSERT_GE(answer, 0);
  EXPECT_LT(request, answer) << "the answer was recorded before its request";
  EXPECT_EQ(agent.Stop(), 0);
}

// The disk write test through the console: progress lines while it writes,
// its report, the count of deleted files, then one final reply; nothing of
// the test is left in the folder.
TEST_F(AgentConsoleTest, ADiskWriteTestReportsAndLeavesNothingBehind) {
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApprove +
                      R"(,{"m":"policy","id":1}]}]})");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(console.WaitForReceived("status"));
  const std::string target = work_ / "disk";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  console.Send(R"([{"m":"action","action":"testDiskWritePerformance","token":"dw1","path":")" +
               target +
               R"(","fileCount":2,"fileSize":1048576,"buffered":true,"blockSize":65536,)"
               R"("threadCount":2}])");
  const auto finalReplies = [&] {
    size_t count = 0;
    for (const TestConsole::Frame& frame : console.Received()) {
      if (frame.type == "action" && frame.text.find("\"complete\":false") == std::string::npos) {
        ++count;
      }
    }
    return count;
  };
  ASSERT_TRUE(WaitFor([&] { return finalReplies() == 1; }, std::chrono::seconds(120)))
      << LogLines("DISK_WRITE");
  std::string texts;
  for (const TestConsole::Frame& frame : console.Received()) {
    if (frame.type == "action") texts += frame.text + "\n";
  }
  EXPECT_NE(texts.find("Starting Disk Write Performance Test"), std::string::npos) << texts;
  EXPECT_NE(texts.find("Test Complete"), std::string::npos) << texts;
  EXPECT_NE(texts.find("Total Written: 2.0 MB"), std::string::npos) << texts;
  EXPECT_NE(texts.find("Deleted 2 of 2 temp files."), std::string::npos) << texts;
  EXPECT_EQ(texts.find("error"), std::string::npos) << texts;
  EXPECT_TRUE(std::filesystem::is_empty(target));
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_EQ(finalReplies(), 1u) << "nothing follows the final reply";
  EXPECT_EQ(agent.Stop(), 0);
}

// The disk write test on a 64 MiB tmpfs of this test's own mount namespace
// asked for 96 MiB: the preparation lowers the test to the free space above
// the least reserve (5% of the drive, with the settings' reserve 0), the
// writers stop before that reserve (one byte budget and the free space read
// as they write, not a limit seen only at the samples), no write fails, the
// drive never has less than the reserve free, and the report says why it
// stopped.
TEST_F(AgentConsoleTest, ADiskWriteTestStopsAtTheFreeSpaceWithoutAFailedWrite) {
  const std::string target = OwnTmpfs("small");
  if (target.empty()) GTEST_SKIP() << "no mount namespace of our own: " << strerror(errno);
  ASSERT_FALSE(HasFailure());
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApprove +
                      R"(,{"m":"policy","id":1}]}]})");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(console.WaitForReceived("status"));
  console.Send(R"([{"m":"action","action":"testDiskWritePerformance","token":"dw2","path":")" +
               target +
               R"(","fileCount":4,"fileSize":25165824,"buffered":true,"blockSize":1048576,)"
               R"("threadCount":2}])");
  std::string texts;
  uint64_t leastFree = UINT64_MAX;
  const auto finished = [&] {
    struct statvfs record {};
    if (statvfs(target.c_str(), &record) == 0) {
      leastFree = std::min<uint64_t>(leastFree, uint64_t{record.f_bavail} * record.f_frsize);
    }
    texts.clear();
    bool final = false;
    for (const TestConsole::Frame& frame : console.Received()) {
      if (frame.type != "action") continue;
      texts += frame.text + "\n";
      final |= frame.text.find("\"complete\":false") == std::string::npos;
    }
    return final;
  };
  ASSERT_TRUE(WaitFor(finished, std::chrono::seconds(120))) << texts;
  EXPECT_NE(texts.find("Stopped disk write test since storage ran out of space, total: "),
            std::string::npos)
      << texts;
  // Between the writers' end and the clean-up a tick passes at least: the
  // polls see the fullest moment.
  EXPECT_GE(leastFree, (uint64_t{64} << 20) / 100 * 5) << texts;
  EXPECT_LT(leastFree, uint64_t{8} << 20) << "the test wrote up to the reserve";
  EXPECT_EQ(texts.find("Total Written: 64.0 MB"), std::string::npos) << texts;
  EXPECT_EQ(texts.find("error"), std::string::npos) << texts;
  EXPECT_EQ(texts.find("Test Complete"), std::string::npos) << texts;
  // Each writer may have opened its second file before the space ran out.
  EXPECT_TRUE(texts.find("Deleted 3 of 3 temp files.") != std::string::npos ||
              texts.find("Deleted 4 of 4 temp files.") != std::string::npos)
      << texts;
  EXPECT_TRUE(std::filesystem::is_empty(target));
  EXPECT_EQ(agent.Stop(), 0);
  umount(target.c_str());
}

// Two disk write tests sent in one batch to a tmpfs of this test's own mount
// namespace run side by side: each deletes its own test folder and counts
// only its own files, so that after both final replies the tmpfs holds
// nothing (they used to share one clean-up record: the first clean-up stood
// for both, and the other test's folder stayed with all its data).
TEST_F(AgentConsoleTest, TwoDiskWriteTestsAtOnceEachRemoveTheirOwnFiles) {
  const std::string target = OwnTmpfs("shared");
  if (target.empty()) GTEST_SKIP() << "no mount namespace of our own: " << strerror(errno);
  ASSERT_FALSE(HasFailure());
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApprove +
                      R"(,{"m":"policy","id":1}]}]})");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(console.WaitForReceived("status"));
  const auto request = [&](const std::string& token) {
    return R"({"m":"action","action":"testDiskWritePerformance","token":")" + token +
           R"(","path":")" + target +
           R"(","fileCount":2,"fileSize":2097152,"buffered":true,"blockSize":65536,)"
           R"("threadCount":1})";
  };
  console.Send("[" + request("dwa") + "," + request("dwb") + "]");
  const auto ended = [&](const std::string& token) {
    for (const std::string& reply : RepliesTo(console, token)) {
      if (reply.find("\"complete\":false") == std::string::npos) return true;
    }
    return false;
  };
  const auto texts = [&](const std::string& token) {
    std::string joined;
    for (const std::string& reply : RepliesTo(console, token)) joined += reply + "\n";
    return joined;
  };
  ASSERT_TRUE(WaitFor([&] { return ended("dwa") && ended("dwb"); }, std::chrono::seconds(120)))
      << texts("dwa") << texts("dwb") << LogLines("DISK_WRITE");
  for (const char* token : {"dwa", "dwb"}) {
    const std::string replies = texts(token);
    EXPECT_NE(replies.find("Test Complete"), std::string::npos) << replies;
    EXPECT_NE(replies.find("Deleted 2 of 2 temp files."), std::string::npos) << replies;
    EXPECT_EQ(replies.find("error"), std::string::npos) << replies;
  }
  std::string left;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(target)) {
    left += entry.path().native() + "\n";
  }
  EXPECT_EQ(left, "");
  EXPECT_EQ(agent.Stop(), 0);
  umount(target.c_str());
}

// An agent killed while its disk write test writes leaves the test's folder;
// its next start removes that folder and the note that named it, and
// nothing else: a file beside it and a test folder of the same form that no
// note names stay.
TEST_F(AgentConsoleTest, AKilledDiskWriteTestsFolderIsGoneAfterTheNextStart) {
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApprove +
                      R"(,{"m":"policy","id":1}]}]})");
  const std::string target = work_ / "disk";
  const std::string unnoted = target + "/quorvex-disk-write-speed-test-tmp-20260101-000000-7";
  std::filesystem::create_directories(unnoted);
  ASSERT_TRUE(WriteFileText(unnoted + "/test7-file1.tmp", "x"));
  ASSERT_TRUE(WriteFileText(target + "/keep.txt", "x"));
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(console.WaitForReceived("status"));
  // Writes of one byte: the test runs far longer than the wait below.
  console.Send(R"([{"m":"action","action":"testDiskWritePerformance","token":"dw3","path":")" +
               target +
               R"(","fileCount":2,"fileSize":67108864,"buffered":true,"blockSize":1,)"
               R"("threadCount":1}])");
  std::string testFolder;
  ASSERT_TRUE(WaitFor([&] {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(target, error)) {
      const std::string path = entry.path().native();
      if (path != unnoted && path.find(kTestFolderPrefix) != std::string::npos &&
          std::filesystem::exists(path + "/test1-file1.tmp", error)) {
        testFolder = path;
      }
    }
    return !testFolder.empty();
  })) << LogLines("DISK_WRITE");
  agent.Kill();
  ASSERT_TRUE(std::filesystem::exists(testFolder + "/test1-file1.tmp")) << "killed mid-test";

  RunningProgram again = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(again, LogPath()));
  EXPECT_TRUE(WaitFor([&] { return !std::filesystem::exists(testFolder); }))
      << LogLines("DISK_WRITE") << LogLines("DeleteFiles");
  EXPECT_TRUE(WaitFor([&] { return std::filesystem::is_empty(StoragePath("disk-write-tests")); }));
  EXPECT_TRUE(std::filesystem::exists(unnoted + "/test7-file1.tmp"));
  EXPECT_TRUE(std::filesystem::exists(target + "/keep.txt"));
  EXPECT_EQ(again.Stop(), 0);
}

// The disk performance test through the console: a hidden transfer lists a
// folder of 40 files and the console gets the "Complete" summary as the one
// final reply; the agent's own folders never show the test's transfer.
TEST_F(AgentConsoleTest, ADiskPerformanceTestListsAFolderAndEndsWithOneSummary) {
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApprove +
                      R"(,{"m":"policy","id":1}]}]})");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(console.WaitForReceived("status"));
  const std::string target = work_ / "tree";
  ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(WriteFileText(target + "/f" + std::to_string(i), std::string(1000 + i, 'x')));
  }
  console.Send(R"([{"m":"action","action":"testDiskPerformance","token":"dp1","path":")" + target +
               R"("}])");
  const auto actionTexts = [&] {
    std::vector<std::string> texts;
    for (const TestConsole::Frame& frame : console.Received()) {
      if (frame.type == "action") texts.push_back(frame.text);
    }
    return texts;
  };
  ASSERT_TRUE(WaitFor(
      [&] {
        for (const std::string& text : actionTexts()) {
          if (text.find("\"complete\":false") == std::string::npos) return true;
        }
        return false;
      },
      std::chrono::seconds(120)))
      << LogLines("DISK_SPEED");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const std::vector<std::string> texts = actionTexts();
  std::string all;
  size_t finals = 0;
  for (const std::string& text : texts) {
    all += text + "\n";
    if (text.find("\"complete\":false") == std::string::npos) ++finals;
  }
  EXPECT_EQ(finals, 1u) << all;
  EXPECT_TRUE(PythonSays(texts.back(),
                         "m['info'].startswith('Complete, average listing speed ') and "
                         "m['info'].endswith(' files/s, 40 files total') and 'error' not in m"))
      << all;

  // Without lazy indexing the same folder is hashed: 40 files of 1000 to
  // 1039 bytes, 40,780 bytes in all.
  console.Send(R"([{"m":"action","action":"testDiskPerformance","token":"dp2","path":")" + target +
               R"(","preferences":{"lazy_indexing":false}}])");
  const auto finalOf = [&](const std::string& token) {
    for (const std::string& text : actionTexts()) {
      if (text.find("\"token\":\"" + token + "\"") != std::string::npos &&
          text.find("\"complete\":false") == std::string::npos) {
        return text;
      }
    }
    return std::string();
  };
  ASSERT_TRUE(WaitFor([&] { return !finalOf("dp2").empty(); }, std::chrono::seconds(120)))
      << LogLines("DISK_SPEED");
  EXPECT_TRUE(PythonSays(finalOf("dp2"),
                         "m['info'].startswith('Complete, average hashing speed ') and "
                         "m['info'].endswith(' total in 40 files)')"))
      << finalOf("dp2");
  EXPECT_EQ(Log().find("assert failed"), std::string::npos) << LogLines("assert failed");
  EXPECT_EQ(agent.Stop(), 0);
}

TEST_F(AgentConsoleTest, ADeclinedAgentStopsConnectingAndAnErrorRetriesWithinFifteenMinutes) {
  {
    TestConsole console(
        R"({"rules":[{"on":"id","send":[{"m":"status","subsystem":"auth","status":"declined"}]}]})");
    RunningProgram agent = StartAgent(console);
    ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
    ASSERT_TRUE(WaitForLog("to \"DECLINED\""));
    // Past the 30-second recheck: no connection after the decline. A loaded
    // machine may lose the first connection before the answer, which the
    // agent dials again at once; that one is the one declined.
    const size_t declinedAt = console.CountReceived("id");
    std::this_thread::sleep_for(std::chrono::seconds(35));
    EXPECT_EQ(console.CountReceived("id"), declinedAt) << LogLines("ORX");
    EXPECT_LE(declinedAt, 2u) << LogLines("ORX");
    EXPECT_EQ(agent.Stop(), 0);
  }
  unlink(LogPath().c_str());
  unlink(StoragePath("sync.dat").c_str());
  TestConsole console(
      R"({"rules":[{"on":"id","send":[{"m":"status","subsystem":"auth","status":"error",)"
      R"("error":5}]}]})");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  // The first two losses retry at once; then the console's error picks a
  // delay below 900 seconds.
  ASSERT_TRUE(WaitForLog("connection will be rechecked in "));
  const std::string log = Log();
  const size_t at = log.find("connection will be rechecked in ") + 32;
  EXPECT_LT(std::stoi(log.substr(at)), 900);
  EXPECT_GE(console.CountReceived("id"), 2u);
  EXPECT_EQ(agent.Stop(), 0);
}

TEST_F(AgentConsoleTest, APolicyScheduleSetsTheLimitsTheStatusReportsAndSyncDatKeeps) {
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApprove +
                      R"(,{"m":"policy","id":7,"schedule":[)"
                      R"({"day":0,"start":0,"end":24,"down_limit":100,"up_limit":50},)"
                      R"({"day":1,"start":0,"end":24,"down_limit":100,"up_limit":50},)"
                      R"({"day":2,"start":0,"end":24,"down_limit":100,"up_limit":50},)"
                      R"({"day":3,"start":0,"end":24,"down_limit":100,"up_limit":50},)"
                      R"({"day":4,"start":0,"end":24,"down_limit":100,"up_limit":50},)"
                      R"({"day":5,"start":0,"end":24,"down_limit":100,"up_limit":50},)"
                      R"({"day":6,"start":0,"end":24,"down_limit":100,"up_limit":50}]}]}]})");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  // A report can go out between the approval and the policy's application
  // (it then holds the old id); the policy's id is in the next one, which
  // carries what changed.
  ASSERT_TRUE(WaitFor([&] {
    for (const TestConsole::Frame& frame : console.Received()) {
      if (frame.type == "status" && PythonSays(frame.text, "m.get('policy_id')==7")) return true;
    }
    return false;
  })) << LogLines("policy[");
  ASSERT_TRUE(WaitFor([&] {
    for (const TestConsole::Frame& frame : console.Received()) {
      if (frame.type == "status" &&
          PythonSays(frame.text,
                     "m.get('settings',{}).get('bandwidth',{}).get('down')==100 and "
                     "m['settings']['bandwidth'].get('up')==50")) {
        return true;
      }
    }
    return false;
  }));
  // Nothing changes from here: the short reports that follow every five
  // seconds send nothing.
  const size_t reports = console.CountReceived("status");
  std::this_thread::sleep_for(std::chrono::seconds(12));
  EXPECT_EQ(console.CountReceived("status"), reports);
  ASSERT_TRUE(WaitFor([&] {
    const BencEntity state = SavedState();
    const BencEntity* rules = state.AsDict().FindPath("speed_schedule.mc.rules");
    return rules != nullptr && rules->IsList() && rules->GetVectorUnchecked().size() == 168;
  }));

  // What follows happens on this link (a network reload at the start may
  // have made an earlier one).
  const int links = console.Connections();
  const size_t registrations = console.CountReceived("id");
  // A policy with a JSON null is not applied and the next status says so.
  console.Send(R"([{"raw":"{\"m\":\"policy\",\"id\":8,\"x\":null}"}])");
  ASSERT_TRUE(WaitFor([&] {
    for (const TestConsole::Frame& frame : console.Received()) {
      if (frame.type == "status" && frame.text.find("SE_POLICY_JSON_ERROR") != std::string::npos) {
        return true;
      }
    }
    return false;
  })) << LogLines("ORX[")
      << LogLines("CoreState") << ReadFileText(console.Folder() + "/record.jsonl");
  EXPECT_EQ(Log().find("policy[8]"), std::string::npos);
  // An unknown type leaves the link up; so does a frame nested too deeply.
  const std::string deep = std::string(600, '[') + std::string(600, ']');
  console.Send(R"([{"m":"foo"},{"raw":"{\"m\":\"x\",\"d\":)" + deep + R"(}"}])");
  ASSERT_TRUE(WaitForLog("unsupported \"foo\" message type"));
  ASSERT_TRUE(WaitForLog("more than 512 nested"));
  EXPECT_EQ(console.Connections(), links);
  // A length above the message socket's bound closes the link, not the
  // agent, which connects again.
  console.Send(R"([{"raw_frame_hex":"7fffffff00"}])");
  ASSERT_TRUE(WaitFor([&] { return console.CountReceived("id") > registrations; },
                      std::chrono::seconds(90)));
  EXPECT_TRUE(agent.IsRunning());
  // A schedule whose rules set no limit is the console's choice: applied,
  // the policy id advances and nothing is retried.
  console.Send(R"([{"m":"policy","id":9,"schedule":[{"day":0,"start":5,"end":5,"down_limit":1,)"
               R"("up_limit":1}]}])");
  ASSERT_TRUE(WaitForLog("policy[9] applying - old id: 7, new id: 9, status: 2"));
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(Log().find("assert failed"), std::string::npos) << LogLines("assert failed");
}

TEST_F(AgentConsoleTest, AKilledAgentKeepsItsTokenPinAndPolicyId) {
  TestConsole console(std::string(R"({"rules":[{"on":"id","nth":1,"send":[)") + kApprove +
                      R"(,{"m":"policy","id":5}]}]})");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(WaitFor([&] {
    const BencEntity state = SavedState();
    const BencEntity* id = state.AsDict().FindPath("ORX.context.policy_id");
    return id != nullptr && id->GetInt64(0) == 5 && !SavedFingerprint().empty();
  }));
  const std::string token =
      BencodedDict::FromJson(console.LastReceived("id").text).AsDict().GetString("client_token");
  const size_t before = console.CountReceived("id");
  agent.Kill();
  RunningProgram again = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(again, LogPath()));
  ASSERT_TRUE(console.WaitForReceived("id", before + 1));
  const std::string second = console.LastReceived("id").text;
  EXPECT_EQ(BencodedDict::FromJson(second).AsDict().GetString("client_token"), token);
  // Pinned and holding a policy: straight to CONNECTING, not awaiting
  // approval; the stored policy is applied again at the start.
  EXPECT_TRUE(WaitForLog("Reapplying policy"));
  EXPECT_EQ(again.Stop(), 0);
}

// The policy's storages become the cloud store's credentials, which sync.dat
// keeps; their secrets never stand in the clear in sync.dat (the stored
// policy included) or the log. A policy that leaves a storage out makes it
// stale, and stale credentials are no longer saved.
TEST_F(AgentConsoleTest, PolicyStoragesReachTheCloudStoreWithTheirSecretsProtected) {
  const std::string secret = TestSecret("Pol1cyNeverInClear");
  TestConsole console(std::string(R"({"rules":[{"on":"id","nth":1,"send":[)") + kApprove +
                      R"(,{"m":"policy","id":4,"storages":[{"type":"s3","bucket":"bkt1",)"
                      R"("region":"eu-west-1","accessID":"AKIDPOLICY","accessSecret":")" +
                      secret + R"(","authType":"key","useSSL":true}]}]}]})");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  const auto savedBuckets = [&] {
    std::vector<std::string> buckets;
    const BencEntity state = SavedState();
    const BencEntity* list = state.AsDict().FindPath("cloud.s3_creds");
    if (list == nullptr || !list->IsList()) return buckets;
    for (const BencEntity& record : list->GetVectorUnchecked()) {
      if (record.IsDict()) buckets.push_back(record.AsDict().GetString("bucket"));
    }
    return buckets;
  };
  ASSERT_TRUE(WaitFor([&] {
    const BencEntity state = SavedState();
    const BencEntity* id = state.AsDict().FindPath("ORX.context.policy_id");
    return id != nullptr && id->GetInt64(0) == 4 && savedBuckets().size() == 1;
  })) << LogLines("ORX[");
  EXPECT_EQ(savedBuckets(), std::vector<std::string>{"bkt1"});
  EXPECT_EQ(ReadFileText(StoragePath("sync.dat")).find(secret), std::string::npos);
  EXPECT_EQ(Log().find(secret), std::string::npos);

  console.Send(R"([{"m":"policy","id":6,"storages":[]}])");
  ASSERT_TRUE(WaitFor([&] {
    const BencEntity state = SavedState();
    const BencEntity* id = state.AsDict().FindPath("ORX.context.policy_id");
    return id != nullptr && id->GetInt64(0) == 6 && savedBuckets().empty();
  })) << LogLines("ORX[");
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(ReadFileText(StoragePath("sync.dat")).find(secret), std::string::npos);
}

// A policy whose connectivity names no events server sends the console's
// events over the console connection itself: the first upload, once the
// policy is applied, is a probe at priority 2 with no events, awaiting the
// console's confirmation, and carries neither "peer" nor "agent_name"; the
// cache's metadata is saved in the storage folder.
TEST_F(AgentConsoleTest, WithoutAnEventsServerEventsGoOverTheConsoleConnection) {
  TestConsole console(std::string(R"({"rules":[{"on":"id","nth":1,"send":[)") + kApprove +
                      R"(,{"m":"policy","id":5,"connectivity_settings":{}}]}]})");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(console.WaitForReceived("events")) << LogLines("MCEvents");
  const std::string events = console.LastReceived("events").text;
  EXPECT_TRUE(PythonSays(events,
                         "m['priority']==2 and m['events']==[] and 'confirmId' in m and "
                         "'peer' not in m and 'agent_name' not in m"))
      << events;
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_TRUE(PathExists(StoragePath("clienthistory.dat"))) << LogLines("MCEvents");
  EXPECT_EQ(Log().find("assert failed"), std::string::npos) << LogLines("assert failed");
}

// Events that the console has not taken survive an orderly stop: the
// metadata lists the cache item whose file holds the start-up record, and
// the next start keeps that file and numbers on above it.
TEST_F(AgentConsoleTest, UnsentEventsSurviveAStop) {
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApprove +
                      R"(,{"m":"policy","id":5,"connectivity_settings":{}}]}]})");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(console.WaitForReceived("events"));
  EXPECT_EQ(agent.Stop(), 0);
  const std::string metadata = ReadFileText(StoragePath("clienthistory.dat"));
  const BencEntity parsed = BencodedDict::FromBytes(metadata.data(), metadata.size());
  ASSERT_TRUE(parsed.IsDict()) << metadata;
  const BencEntity* items = parsed.AsDict().Find("cache");
  ASSERT_TRUE(items != nullptr && items->IsList() && !items->GetVectorUnchecked().empty())
      << metadata;
  const BencodedDict& first = items->GetVectorUnchecked()[0].AsDict();
  const std::string file = first.GetString("file_name");
  EXPECT_GE(first.GetInt64("total_events", 0), 1);
  const std::string events = ReadFileText(StoragePath(file));
  EXPECT_EQ(events.rfind("d11:events_jsonl", 0), 0u) << events;
  EXPECT_NE(events.find("\"e\":\"Startup\""), std::string::npos) << events;
  const int64_t next = parsed.AsDict().GetInt64("next_event_id", 0);
  EXPECT_GT(next, first.GetInt64("last_id", -1));

  const size_t probes = console.CountReceived("events");
  RunningProgram again = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(again, LogPath()));
  ASSERT_TRUE(console.WaitForReceived("events", probes + 1));
  EXPECT_EQ(again.Stop(), 0);
  EXPECT_TRUE(PathExists(StoragePath(file)));
  const std::string after = ReadFileText(StoragePath("clienthistory.dat"));
  const BencEntity reread = BencodedDict::FromBytes(after.data(), after.size());
  ASSERT_TRUE(reread.IsDict()) << after;
  EXPECT_GT(reread.AsDict().GetInt64("next_event_id", 0), next);
  EXPECT_NE(after.find(file), std::string::npos) << after;
}

// With an events server named by the console, the events go to it as an
// HTTPS POST that the agent checks against mc_ca_path: the message has its
// keys in order, with the agent's peer id and name, and carries the
// start-up record; the service's echo of the last id acknowledges it.
TEST_F(AgentConsoleTest, EventsArePostedToTheEventsServiceOverHttps) {
  const std::string certificates = work_ / "certificates";
  ASSERT_EQ(mkdir(certificates.c_str(), 0700), 0);
  TestCertificates tool(certificates);
  tool.MakeKey("ca");
  tool.MakeSelfSigned("ca", "/CN=Events CA", "ca");
  tool.MakeIssued("server", "/CN=localhost", "ca", false, "localhost");
  const std::string portFile = work_ / "events-port";
  const std::string record = work_ / "events-record.jsonl";
  RunningProgram service({"python3", SourceDir() + "/tools/events-service/events-service.py",
                          "--cert", tool.Path("server.crt"), "--key", tool.Path("server.key"),
                          "--port-file", portFile, "--record", record},
                         work_.Path(), work_ / "events-output");
  ASSERT_TRUE(WaitFor([&] { return PathExists(portFile); }))
      << ReadFileText(work_ / "events-output");
  const std::string port = ReadFileText(portFile);
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApprove +
                      R"(,{"m":"policy","id":5,"advanced_settings":{"mc_ca_path":")" +
                      tool.Path("ca.crt") +
                      R"("},"connectivity_settings":{"events_servers":"https://localhost:)" + port +
                      R"(/events"}}]}]})");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(WaitFor([&] { return !ReadFileText(record).empty(); }))
      << LogLines("MCEvents") << LogLines("HTTPS");
  const std::string first = ReadFileText(record).substr(0, ReadFileText(record).find('\n'));
  EXPECT_TRUE(PythonSays(first,
                         "m['method']=='POST' and m['path']=='/events' and "
                         "m['content_type']=='application/json'"))
      << first;
  EXPECT_TRUE(PythonSays(first,
                         "list(json.loads(m['body']).keys())==['m','priority','peer','agent_name',"
                         "'events'] and json.loads(m['body'])['priority']==0 and "
                         "any(e['e']=='Startup' and e['eid']==1 for e in json.loads(m['body'])"
                         "['events'])"))
      << first;
  EXPECT_EQ(agent.Stop(), 0);
  service.Stop();
}

// Answers that acknowledge nothing (a 503, a body that is not JSON, an id
// that is not the last event's) are logged with their own texts, and the
// same events come again in the next upload until an echo takes them.
TEST_F(AgentConsoleTest, UnacknowledgedUploadsComeAgain) {
  const std::string certificates = work_ / "certificates";
  ASSERT_EQ(mkdir(certificates.c_str(), 0700), 0);
  TestCertificates tool(certificates);
  tool.MakeKey("ca");
  tool.MakeSelfSigned("ca", "/CN=Events CA", "ca");
  tool.MakeIssued("server", "/CN=localhost", "ca", false, "localhost");
  const std::string portFile = work_ / "events-port";
  const std::string record = work_ / "events-record.jsonl";
  RunningProgram service({"python3", SourceDir() + "/tools/events-service/events-service.py",
                          "--cert", tool.Path("server.crt"), "--key", tool.Path("server.key"),
                          "--port-file", portFile, "--record", record, "--script",
                          R"([{"status":503},{"raw":"not json"},{"id":987654},{"echo":true}])"},
                         work_.Path(), work_ / "events-output");
  ASSERT_TRUE(WaitFor([&] { return PathExists(portFile); }))
      << ReadFileText(work_ / "events-output");
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApprove +
                      R"(,{"m":"policy","id":5,"advanced_settings":{"mc_ca_path":")" +
                      tool.Path("ca.crt") +
                      R"(","mc_events_send_interval":1},"connectivity_settings":)"
                      R"({"events_servers":"https://localhost:)" +
                      ReadFileText(portFile) + R"(/events"}}]}]})");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  const auto requests = [&] {
    std::vector<std::string> lines;
    std::istringstream text(ReadFileText(record));
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  };
  ASSERT_TRUE(WaitFor([&] { return requests().size() >= 4; }, std::chrono::seconds(120)))
      << LogLines("MCEvents");
  EXPECT_TRUE(WaitForLog("MCEvents: received invalid response from events server - code: 503"));
  EXPECT_TRUE(
      WaitForLog("MCEvents: received invalid response from the events server: \"not json\""));
  EXPECT_TRUE(WaitForLog("MCEvents: Got unexpected server response. Expected id is"));
  const std::vector<std::string> sent = requests();
  // Each of them carried the same first event as the one before.
  const auto firstId = [&](const std::string& line) {
    const BencEntity request = BencodedDict::FromJson(line);
    const BencEntity body = BencodedDict::FromJson(request.AsDict().GetString("body"));
    const BencEntity* events = body.AsDict().Find("events");
    if (events == nullptr || !events->IsList() || events->GetVectorUnchecked().empty()) return -1L;
    return static_cast<long>(events->GetVectorUnchecked()[0].AsDict().GetInt64("id", -1));
  };
  EXPECT_GE(firstId(sent[0]), 0);
  EXPECT_EQ(firstId(sent[1]), firstId(sent[0]));
  EXPECT_EQ(firstId(sent[2]), firstId(sent[0]));
  EXPECT_EQ(firstId(sent[3]), firstId(sent[0]));
  EXPECT_EQ(agent.Stop(), 0);
  service.Stop();
}

// The event ids and contents of an events item file of the cache.
std::map<int64_t, std::string> StoredEvents(const std::string& path) {
  std::map<int64_t, std::string> events;
  const std::string bytes = ReadFileText(path);
  const BencEntity parsed = BencodedDict::FromBytes(bytes.data(), bytes.size());
  if (!parsed.IsDict()) return events;
  const BencEntity* list = parsed.AsDict().Find("events_json");
  if (list == nullptr || !list->IsList()) return events;
  for (const BencEntity& event : list->GetVectorUnchecked()) {
    if (event.IsDict()) events[event.AsDict().GetInt64("i", -1)] = event.AsDict().GetString("e");
  }
  return events;
}

// Events made while the events service is down stay in the cache through
// five kill -9 at random moments while a folder's files are being indexed:
// the metadata is never short or missing once written; after the service
// comes up every stored event is uploaded, no id comes twice with other
// contents, and the ids made after the last kill lie above those stored.
TEST_F(AgentConsoleTest, CachedEventsSurviveKillsAndReachTheServiceOnce) {
  const std::string certificates = work_ / "certificates";
  ASSERT_EQ(mkdir(certificates.c_str(), 0700), 0);
  TestCertificates tool(certificates);
  tool.MakeKey("ca");
  tool.MakeSelfSigned("ca", "/CN=Events CA", "ca");
  tool.MakeIssued("server", "/CN=localhost", "ca", false, "localhost");
  const uint16_t port = TcpTestFreePort();
  const std::string folder = work_ / "folder";
  std::filesystem::create_directories(folder);
  for (int index = 0; index < 400; ++index) {
    ASSERT_TRUE(WriteFileText(folder + "/file" + std::to_string(index) + ".txt",
                              std::string(static_cast<size_t>(index), 'x')));
  }
  const std::string item = R"({"id":"F","name":"F","jid":1,"secret":")" +
                           SyncSecret::GenerateNew().Text() + R"(","path":")" + folder + "\"}";
  TestConsole console(
      std::string(R"({"rules":[{"on":"id","send":[)") + kApprove +
      R"(,{"m":"policy","id":5,"advanced_settings":{"mc_ca_path":")" + tool.Path("ca.crt") +
      R"(","mc_events_send_interval":1},"connectivity_settings":)"
      R"({"events_servers":"https://localhost:)" +
      std::to_string(port) + R"(/events"},"folders":{"items":[)" + item + "]}}]}]}");
  ASSERT_TRUE(console.Started()) << ReadFileText(console.Folder() + "/output.txt");
  ASSERT_TRUE(WriteFileText(StoragePath("debug.txt"), R"({"log_mask":"FFFFFFFF"})"));
  ASSERT_TRUE(WriteFileText(work_ / "sync.conf", R"({"management_server": {"host": ")" +
                                                     console.Address() +
                                                     R"("}, "config_save_interval": 1})"));
  const auto startAgent = [&] {
    return Start(LogPath(), work_ / "output", {"--config", work_ / "sync.conf"});
  };
  const auto metadata = [&] {
    const std::string bytes = ReadFileText(StoragePath("clienthistory.dat"));
    return BencodedDict::FromBytes(bytes.data(), bytes.size());
  };
  std::mt19937 random(std::random_device{}());
  bool written = false;
  for (int kill = 0; kill < 5; ++kill) {
    RunningProgram agent = startAgent();
    ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
    std::this_thread::sleep_for(std::chrono::milliseconds(500 + random() % 3000));
    agent.Kill();
    if (PathExists(StoragePath("clienthistory.dat"))) written = true;
    if (written) {
      ASSERT_TRUE(metadata().IsDict()) << "kill " << kill;
    }
  }
  // What the cache holds now, by the files its metadata lists.
  const BencEntity stored = metadata();
  ASSERT_TRUE(stored.IsDict());
  std::map<int64_t, std::string> kept;
  // Both queues: ordinary events and errors and warnings. A queue that holds
  // no event is not in the metadata: on two loaded cores no error or warning
  // may come before the kills.
  for (const char* queue : {"cache", "cache_ew"}) {
    const BencEntity* items = stored.AsDict().Find(queue);
    if (items == nullptr) continue;
    ASSERT_TRUE(items->IsList()) << queue;
    for (const BencEntity& entry : items->GetVectorUnchecked()) {
      for (const auto& [id, text] :
           StoredEvents(StoragePath(entry.AsDict().GetString("file_name")))) {
        kept[id] = text;
      }
    }
  }
  ASSERT_FALSE(kept.empty());
  const int64_t largest = kept.rbegin()->first;

  const std::string record = work_ / "events-record.jsonl";
  RunningProgram service(
      {"python3", SourceDir() + "/tools/events-service/events-service.py", "--cert",
       tool.Path("server.crt"), "--key", tool.Path("server.key"), "--port-file",
       work_ / "events-port", "--record", record, "--port", std::to_string(port)},
      work_.Path(), work_ / "events-output");
  ASSERT_TRUE(WaitFor([&] { return PathExists(work_ / "events-port"); }))
      << ReadFileText(work_ / "events-output");
  RunningProgram agent = startAgent();
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  std::map<int64_t, std::string> received;
  bool sameContents = true;
  const auto collect = [&] {
    received.clear();
    std::istringstream lines(ReadFileText(record));
    for (std::string line; std::getline(lines, line);) {
      const BencEntity request = BencodedDict::FromJson(line);
      const BencEntity body = BencodedDict::FromJson(request.AsDict().GetString("body"));
      const BencEntity* events = body.AsDict().Find("events");
      if (events == nullptr || !events->IsList()) continue;
      for (const BencEntity& event : events->GetVectorUnchecked()) {
        const int64_t id = event.AsDict().GetInt64("id", -1);
        const std::string text = event.ToJson();
        const auto [at, added] = received.emplace(id, text);
        if (!added && at->second != text) sameContents = false;
      }
    }
    for (const auto& [id, text] : kept) {
      if (!received.contains(id)) return false;
    }
    return true;
  };
  ASSERT_TRUE(WaitFor(collect, std::chrono::seconds(180)))
      << kept.size() << " stored, " << received.size() << " received";
  EXPECT_TRUE(sameContents);
  for (const auto& [id, text] : received) {
    if (!kept.contains(id)) {
      EXPECT_GT(id, largest) << text;
    }
  }
  // Ids below the largest stored that no file holds were made and lost by
  // a kill before their save.
  std::cout << "events stored through the kills: " << kept.size() << ", largest id " << largest
            << ", lost: " << largest + 1 - static_cast<int64_t>(kept.size()) << "\n";
  EXPECT_EQ(agent.Stop(), 0);
  service.Stop();
}

// Checked against another authority than the one that issued its
// certificate, the events service is refused: the TLS handshake fails and
// no request reaches it.
TEST_F(AgentConsoleTest, AnEventsServiceTheCaDoesNotVouchForGetsNoRequest) {
  const std::string certificates = work_ / "certificates";
  ASSERT_EQ(mkdir(certificates.c_str(), 0700), 0);
  TestCertificates tool(certificates);
  tool.MakeKey("ca");
  tool.MakeSelfSigned("ca", "/CN=Events CA", "ca");
  tool.MakeIssued("server", "/CN=localhost", "ca", false, "localhost");
  tool.MakeKey("other");
  tool.MakeSelfSigned("other", "/CN=Other CA", "other");
  const std::string portFile = work_ / "events-port";
  const std::string record = work_ / "events-record.jsonl";
  RunningProgram service({"python3", SourceDir() + "/tools/events-service/events-service.py",
                          "--cert", tool.Path("server.crt"), "--key", tool.Path("server.key"),
                          "--port-file", portFile, "--record", record},
                         work_.Path(), work_ / "events-output");
  ASSERT_TRUE(WaitFor([&] { return PathExists(portFile); }))
      << ReadFileText(work_ / "events-output");
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApprove +
                      R"(,{"m":"policy","id":6,"advanced_settings":{"mc_ca_path":")" +
                      tool.Path("other.crt") +
                      R"("},"connectivity_settings":{"events_servers":"https://localhost:)" +
                      ReadFileText(portFile) + R"(/events"}}]}]})");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  EXPECT_TRUE(WaitForLog("HTTPS: connection [localhost] has been aborted")) << LogLines("HTTPS");
  EXPECT_NE(Log().find("certificate verify failed"), std::string::npos) << LogLines("HTTPS");
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(ReadFileText(record), "");
  service.Stop();
}

// Nothing listens at the console's address: each failed cycle dials it
// once over TCP; from the fifth the recovery targets join, marked. The last
// failing attempt of a cycle, not an earlier one, makes the state
// NOT_CONNECTED; after the third cycle a drop waits 30 seconds.
TEST_F(AgentConsoleTest, FailedCyclesDialTheAddressAloneUntilRecoveryTargetsJoin) {
  TestConsole console;
  const std::string address = console.Address();
  console.Stop();
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  const std::string plain = "connecting to " + address + "/TCP \n";
  ASSERT_TRUE(WaitForLog("connection will be rechecked in 30 seconds"));
  ASSERT_TRUE(WaitForLog("(recovery)", std::chrono::seconds(150)));
  const std::string log = Log();
  const std::string recovery = log.substr(0, log.find("(recovery)"));
  // Every cycle before the recovery one made one plain attempt (the
  // recovery cycle dials its relayed targets first).
  size_t cycles = 0;
  for (size_t at = recovery.find("creating new connection"); at != std::string::npos;
       at = recovery.find("creating new connection", at + 1)) {
    ++cycles;
  }
  size_t attempts = 0;
  for (size_t at = recovery.find(plain); at != std::string::npos;
       at = recovery.find(plain, at + 1)) {
    ++attempts;
  }
  EXPECT_EQ(cycles, 5u);
  EXPECT_EQ(attempts, cycles - 1);
  EXPECT_NE(log.find("connecting to " + address + "/PROXY (recovery)"), std::string::npos);
  EXPECT_EQ(agent.Stop(), 0);
}

// The relay-server role never dials: it waits for the console to come in.
TEST_F(AgentConsoleTest, TheRelayServerRoleWaitsForTheConsoleAndNeverDials) {
  TestConsole console;
  RunningProgram agent = StartAgent(console, {"--proxy"});
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(WaitForLog("RelayServer: waiting for incoming connection from management console"));
  std::this_thread::sleep_for(std::chrono::seconds(5));
  EXPECT_EQ(Log().find("creating new connection"), std::string::npos);
  EXPECT_EQ(console.Connections(), 0);
  EXPECT_EQ(agent.Stop(), 0);
}

// A confirmation the console never sends fails after 30 seconds: the
// events upload waiting for it is then free to go again, on the same link
// (without the time-out it would wait for ever and no event would leave).
TEST_F(AgentConsoleTest, AnUnconfirmedUploadFailsAfterThirtySecondsAndGoesAgain) {
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApprove +
                      R"(,{"m":"policy","id":5,"connectivity_settings":{}}]}]})");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(console.WaitForReceived("events")) << LogLines("MCEvents");
  const TestConsole::Frame first = console.LastReceived("events");
  ASSERT_TRUE(console.WaitForReceived("events", 2, std::chrono::seconds(120)))
      << LogLines("MCEvents") << LogLines("ORX[");
  TestConsole::Frame second;
  for (const TestConsole::Frame& frame : console.Received()) {
    if (frame.type == "events" && frame.time > first.time) {
      second = frame;
      break;
    }
  }
  EXPECT_EQ(second.connection, first.connection);
  EXPECT_GE(second.time - first.time, 29.0);
  // The same probe again, under a confirmation id of its own.
  EXPECT_TRUE(PythonSays(second.text, "m['priority']==2 and m['events']==[]")) << second.text;
  EXPECT_NE(BencodedDict::FromJson(second.text).AsDict().GetString("confirmId"),
            BencodedDict::FromJson(first.text).AsDict().GetString("confirmId"));
  EXPECT_EQ(agent.Stop(), 0);
}

// A "tags" list that does not parse fails the policy: the applied id stays
// -1, and more than 30 seconds later the stored policy is applied again,
// without its tags (a re-application keeps the agent's own), which succeeds
// and takes the id.
TEST_F(AgentConsoleTest, AFailingTagsListFailsThePolicyWhichIsAppliedAgainThirtySecondsLater) {
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApprove +
                      R"(,{"m":"policy","id":9,"tags":[42]}]}]})");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  const std::string failed = "policy[9] applying - old id: -1, new id: 9, status: 1\n";
  const std::string applied = "policy[9] applying - old id: -1, new id: 9, status: 0\n";
  ASSERT_TRUE(WaitForLog(failed)) << LogLines("ORX[");
  const auto savedPolicyId = [&] {
    const BencEntity state = SavedState();
    const BencEntity* id = state.AsDict().FindPath("ORX.context.policy_id");
    return id != nullptr ? id->GetInt64(0) : 0;
  };
  ASSERT_TRUE(WaitForLog(applied, std::chrono::seconds(120))) << LogLines("ORX[");
  const std::string log = Log();
  // The two results' log times.
  const auto lineTime = [&log](size_t at) {
    const size_t start = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
    return ConsoleLogLineSeconds(log.c_str() + start);
  };
  const double first = lineTime(log.find(failed));
  const double second = lineTime(log.find(applied));
  ASSERT_GE(first, 0.0);
  ASSERT_GE(second, 0.0);
  EXPECT_GT(ConsoleSecondsApart(first, second), 30.0);
  EXPECT_NE(log.find("Reapplying policy", log.find(failed)), std::string::npos);
  EXPECT_TRUE(WaitFor([&] { return savedPolicyId() == 9; }));
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(Log().find("assert failed"), std::string::npos) << LogLines("assert failed");
}

// A policy's ping interval of 10 s: with nothing else to send, the agent
// pings the console every 10 s or a little more (by default it would wait
// 300 s). Judged by the agent's own log times of its sends, which load
// does not shift the way it shifts the console's times of receipt. The
// statistics report, every 5 s by default, is turned off: it would keep the
// link from ever being quiet.
TEST_F(AgentConsoleTest, APolicysPingIntervalPingsAQuietLinkThatOften) {
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApprove +
                      R"(,{"m":"policy","id":3,"connectivity_settings":{"ping_interval":10}}]}]})");
  RunningProgram agent = StartAgent(console, {"--setting", "agent_stats_update_interval=0"});
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(WaitForLog("policy[3] applying - old id: -1, new id: 3, status: 2",
                         std::chrono::seconds(120)))
      << LogLines("ORX[");
  const size_t before = console.CountReceived("ping");
  ASSERT_TRUE(console.WaitForReceived("ping", before + 3, std::chrono::seconds(180)))
      << LogLines("ORX[");
  EXPECT_EQ(agent.Stop(), 0);
  // Each send's log time ("[YYYY-MM-DD hh:mm:ss.mmm] ") and whether it was
  // a ping; only the sends after the policy.
  struct Send {
    double time = 0;
    bool ping = false;
  };
  std::vector<Send> sends;
  std::istringstream lines(Log().substr(Log().find("policy[3] applying - old id")));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("]: sending message: ") == std::string::npos) continue;
    const double at = ConsoleLogLineSeconds(line.c_str());
    if (at < 0) continue;
    sends.push_back(Send{at, line.find(R"({"m":"ping","ts":)") != std::string::npos});
  }
  int pings = 0;
  for (size_t i = 1; i < sends.size(); ++i) {
    if (!sends[i].ping) continue;
    ++pings;
    const double gap = ConsoleSecondsApart(sends[i - 1].time, sends[i].time);
    EXPECT_GE(gap, 9.5) << LogLines("sending message");
    EXPECT_LE(gap, 60.0) << LogLines("sending message");
  }
  EXPECT_GE(pings, 2) << LogLines("sending message");
}

}  // namespace

namespace {

// Connectivity settings that name hosts: the policy's result waits for
// their look-up, then the console's relays are every folder's default and
// the policy is recorded as applied, once.
TEST_F(AgentConsoleTest, ConnectivityServicesByHostNameApplyOnceTheyAreResolved) {
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApprove +
                      R"(,{"m":"policy","id":4,"connectivity_settings":{"relays":"localhost:3001",)"
                      R"("trackers":"{MANAGEMENT_HOST}:3000"}}]}]})");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(WaitForLog("ApplyConnectivitySettings: new settins are applied, folder config set: 1",
                         std::chrono::seconds(120)))
      << LogLines("ORX[");
  ASSERT_TRUE(WaitForLog("policy[4] applying - old id: -1, new id: 4, status: "))
      << LogLines("ORX[");
  EXPECT_EQ(CountOf(Log(), "policy[4] applying - old id: -1, new id: 4, status: "), 1u)
      << LogLines("policy[4]");
  EXPECT_TRUE(WaitFor([&] {
    const BencEntity state = SavedState();
    const BencEntity* id = state.AsDict().FindPath("ORX.context.policy_id");
    return id != nullptr && id->GetInt64(0) == 4;
  })) << LogLines("policy[4]");
  EXPECT_EQ(agent.Stop(), 0);
}

}  // namespace
