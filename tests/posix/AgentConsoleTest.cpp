// The built agent against the test console (tools/test-console) on loopback
// of the test's own network namespace: registration, approval and the
// pinned certificate, the instructions an unapproved console cannot give,
// the console's refusals, policies, status reports and malformed frames.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <sstream>
#include <string>
#include <thread>

#include "fs/util/GuardedFile.h"
#include "support/AgentStorageTest.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/RunningProgram.h"
#include "support/TestCertificates.h"
#include "support/TestConsole.h"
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
    const ToolResult python =
        RunTool({"python3", "-c",
                 "import json,sys\nm=json.loads(sys.argv[1])\nprint(" + expression + ")", frame});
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

TEST_F(AgentConsoleTest, ADeclinedAgentStopsConnectingAndAnErrorRetriesWithinFifteenMinutes) {
  {
    TestConsole console(
        R"({"rules":[{"on":"id","send":[{"m":"status","subsystem":"auth","status":"declined"}]}]})");
    RunningProgram agent = StartAgent(console);
    ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
    ASSERT_TRUE(WaitForLog("to \"DECLINED\""));
    // Past the 30-second recheck: no second connection.
    std::this_thread::sleep_for(std::chrono::seconds(35));
    EXPECT_EQ(console.CountReceived("id"), 1u);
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
  ASSERT_TRUE(console.WaitForReceived("status"));
  EXPECT_TRUE(PythonSays(console.LastReceived("status").text, "m['policy_id']==7"));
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
  ASSERT_TRUE(WaitFor([&] { return PathExists(portFile); })) << ReadFileText(work_ / "events-output");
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
  ASSERT_TRUE(WaitFor([&] { return PathExists(portFile); })) << ReadFileText(work_ / "events-output");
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
  EXPECT_TRUE(WaitForLog("MCEvents: received invalid response from the events server: \"not json\""));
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
  ASSERT_TRUE(WaitFor([&] { return PathExists(portFile); })) << ReadFileText(work_ / "events-output");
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

}  // namespace
