// The built agent's uploads of its logs as the test console orders them,
// received by the responder in place of the console's upload address.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "core/SyncSecret.h"
#include "fs/util/GuardedFile.h"
#include "support/AgentStorageTest.h"
#include "support/FeedbackFixture.h"
#include "support/HttpResponder.h"
#include "support/LogReportCheck.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/TcpTestChain.h"
#include "support/TestCertificates.h"
#include "support/TestConsole.h"
#include "support/WaitFor.h"
#include "util/Base32.h"
#include "util/Base64.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"

namespace {

constexpr const char* kUploadApprove = R"({"m":"status","subsystem":"auth","status":"approved"})";
const char kUploadOk[] = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// The requests the events-service double recorded, with their exact bodies.
std::vector<RecordedRequest> ServiceRequests(const std::string& record) {
  std::vector<RecordedRequest> requests;
  std::ifstream lines(record);
  for (std::string line; std::getline(lines, line);) {
    const BencEntity entry = BencodedDict::FromJson(line);
    if (!entry.IsDict()) continue;
    RecordedRequest request;
    request.method = entry.AsDict().GetString("method");
    request.target = entry.AsDict().GetString("path");
    request.contentType = entry.AsDict().GetString("content_type");
    const ByteVector body = DecodeBase64(entry.AsDict().GetString("body_b64"));
    request.body.assign(reinterpret_cast<const char*>(body.data()), body.size());
    requests.push_back(std::move(request));
  }
  return requests;
}

class AgentFeedbackUploadTest : public AgentStorageTest {
 protected:
  AgentFeedbackUploadTest() : AgentStorageTest(QM_AGENT_PROGRAM) {}

  // The agent's settings for the console: uploads go straight to their
  // server in slices of 4096 bytes, and every line is logged.
  bool WriteDirectUploadConfig(const TestConsole& console) {
    return WriteFileText(StoragePath("debug.txt"), R"({"log_mask":"FFFFFFFF"})") &&
           WriteFileText(work_ / "sync.conf", R"({"management_server": {"host": ")" +
                                                  console.Address() +
                                                  R"("}, "events_connection_use_mc": false,)"
                                                  R"( "mc_file_upload_part_size": 4096})");
  }

  void ExpectWholeReport(const std::function<std::vector<RecordedRequest>()>& requests,
                         const std::string& token = "tok%201", const std::string& type = "2") {
    ExpectWholeLogReport(requests, work_.Path(), token, type);
  }

  // The events-service double over HTTPS with a certificate of a test CA;
  // trusted_ holds that CA and the console's own certificate, for
  // mc_ca_path. The console relays uploads to it.
  void StartEventsService(TestConsole& console) {
    const std::string certificates = work_ / "certificates";
    ASSERT_EQ(mkdir(certificates.c_str(), 0700), 0);
    TestCertificates tool(certificates);
    tool.MakeKey("ca");
    tool.MakeSelfSigned("ca", "/CN=Events CA", "ca");
    tool.MakeIssued("server", "/CN=localhost", "ca", false, "localhost");
    trusted_ = work_ / "trusted.pem";
    ASSERT_TRUE(WriteFileText(trusted_, ReadFileText(tool.Path("ca.crt")) +
                                            ReadFileText(console.Folder() + "/cert.pem")));
    const std::string portFile = work_ / "events-port";
    record_ = work_ / "events-record.jsonl";
    service_ = std::make_unique<RunningProgram>(
        std::vector<std::string>{"python3", SourceDir() + "/tools/events-service/events-service.py",
                                 "--cert", tool.Path("server.crt"), "--key",
                                 tool.Path("server.key"), "--port-file", portFile, "--record",
                                 record_},
        work_.Path(), work_ / "events-output");
    ASSERT_TRUE(WaitFor([&] { return PathExists(portFile); }))
        << ReadFileText(work_ / "events-output");
    servicePort_ = ReadFileText(portFile);
    while (!servicePort_.empty() && servicePort_.back() == '\n') servicePort_.pop_back();
    console.SetEventsForward("127.0.0.1:" + servicePort_);
  }

  // Orders a log upload to the events service (on the console's newest
  // link, or on that of the agent whose registration named peer) until its
  // first request arrives, then checks the whole report reached it, each
  // connection opened by the bencoded relay request for that agent and the
  // token.
  void ExpectUploadThroughTheRelay(TestConsole& console, const std::string& log,
                                   const std::string& peerText = "") {
    const std::string base = "https://localhost:" + servicePort_;
    const std::string order =
        R"([{"m":"action","action":"upload_logs","token":"tok 1","server":")" + base +
        R"(/up","ping_url":")" + base + R"(/ping"}])";
    ASSERT_TRUE(WaitFor(
        [&] {
          if (peerText.empty()) {
            console.Send(order);
          } else {
            console.SendTo(peerText, order);
          }
          return WaitFor([&] { return !ServiceRequests(record_).empty(); },
                         std::chrono::seconds(5));
        },
        std::chrono::seconds(60), std::chrono::milliseconds(0)))
        << ReadFileText(log).substr(0, 20000);
    ASSERT_NO_FATAL_FAILURE(ExpectWholeReport([&] { return ServiceRequests(record_); }));

    const BencEntity id = BencodedDict::FromJson(console.LastReceived("id").text);
    const ByteVector peer =
        DecodeBase32Lenient(peerText.empty() ? id.AsDict().GetString("peer") : peerText);
    ASSERT_EQ(peer.size(), 20u);
    std::string hex;
    for (size_t at = 0; at < peer.size(); ++at) {
      hex += "0123456789ABCDEF"[peer.data()[at] >> 4];
      hex += "0123456789ABCDEF"[peer.data()[at] & 15];
    }
    const std::string relayRequest = "d1:m11:fwdToEvents4:peer40:" + hex + "5:token5:tok 1e";
    size_t relays = 0;
    for (const TestConsole::Frame& frame : console.Received()) {
      if (!frame.relay) continue;
      ++relays;
      EXPECT_EQ(frame.text, relayRequest);
    }
    // One connection per slice and attempt, each opened by the frame.
    EXPECT_GE(relays, ServiceRequests(record_).size());
  }

  // The agent's configuration at path: the console at host, uploads
  // through the console checked against trusted_, in slices of 4096 bytes,
  // more keys in extra (", ..."); every line of the storage's agent logged.
  bool WriteRelayedUploadConfig(const std::string& path, const std::string& host,
                                const std::string& extra = "") {
    return WriteFileText(StoragePath("debug.txt"), R"({"log_mask":"FFFFFFFF"})") &&
           WriteFileText(path, R"({"management_server": {"host": ")" + host +
                                   R"("}, "mc_ca_path": ")" + trusted_ +
                                   R"(", "mc_file_upload_part_size": 4096)" + extra + "}");
  }
  // The storage's agent in the relay-server role on free relay and SOCKS
  // ports; the console is told to come in through the SOCKS port (from
  // source, when given).
  RunningProgram StartRelayRole(TestConsole& console, const std::string& config,
                                const std::string& log, uint16_t* relayPort,
                                const std::string& source = "") {
    *relayPort = TcpTestFreePort();
    const uint16_t socksPort = TcpTestFreePort();
    EXPECT_NE(*relayPort, 0);
    EXPECT_NE(socksPort, 0);
    // The console retries until the port listens.
    console.SetSocksTarget("127.0.0.1:" + std::to_string(socksPort), source);
    return Start(log, log + ".output",
                 {"--config", config, "--proxy", "--proxyport", std::to_string(*relayPort),
                  "--socksport", std::to_string(socksPort)});
  }

  std::unique_ptr<RunningProgram> service_;
  std::string record_;
  std::string servicePort_;
  std::string trusted_;
};

TEST_F(AgentFeedbackUploadTest, UploadLogsDeliversTheLogArchivesSliceBySlice) {
  HttpResponder responder("answer", kUploadOk);
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kUploadApprove + "]}]}");
  ASSERT_TRUE(console.Started());
  ASSERT_TRUE(WriteDirectUploadConfig(console));
  const std::string log = work_ / "sync.log";
  RunningProgram agent = Start(log, work_ / "output", {"--config", work_ / "sync.conf"});
  ASSERT_TRUE(WaitUntilUp(agent, log));
  ASSERT_TRUE(console.WaitForReceived("id"));
  const std::string order = R"([{"m":"action","action":"upload_logs","token":"tok 1","server":")" +
                            responder.Url("/up") + R"(","ping_url":")" + responder.Url("/ping") +
                            R"("}])";
  // The console sends on its newest link, which the agent's start may
  // replace: the order goes again until an upload comes.
  ASSERT_TRUE(WaitFor(
      [&] {
        console.Send(order);
        return WaitFor([&] { return !ParseRequests(responder.Requests()).empty(); },
                       std::chrono::seconds(5));
      },
      std::chrono::seconds(60), std::chrono::milliseconds(0)));
  ASSERT_NO_FATAL_FAILURE(ExpectWholeReport([&] { return ParseRequests(responder.Requests()); }));
  EXPECT_EQ(agent.Stop(), 0);
}

// A "cancel_upload" with the upload's token while its first slice waits for
// its answer: the report's part files go with it, the slice's answer finds
// no sender, no later slice or attempt of that report reaches the server,
// and an upload under another token still goes through whole.
TEST_F(AgentFeedbackUploadTest, CancelUploadStopsARunningUploadAndALaterOneStillWorks) {
  HttpResponder responder("hold", kUploadOk);
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kUploadApprove + "]}]}");
  ASSERT_TRUE(console.Started());
  ASSERT_TRUE(WriteDirectUploadConfig(console));
  // A dump is packed into the report's own folder, behind the log archives
  // (which go as they stand).
  ASSERT_TRUE(WriteFileText(StoragePath("agent.dmp"), std::string(10000, 'd')));
  const std::string log = work_ / "sync.log";
  RunningProgram agent = Start(log, work_ / "output", {"--config", work_ / "sync.conf"});
  ASSERT_TRUE(WaitUntilUp(agent, log));
  ASSERT_TRUE(console.WaitForReceived("id"));
  const auto order = [&](const std::string& action, const std::string& token) {
    return R"([{"m":"action","action":")" + action + R"(","token":")" + token + R"(","server":")" +
           responder.Url("/up") + R"(","ping_url":")" + responder.Url("/ping") +
           R"(","include_dumps":true}])";
  };
  // The first report's slices, as the server has seen them.
  std::string report;
  const auto firstReportSlices = [&] {
    std::vector<std::string> slices;
    for (const RecordedRequest& request : ParseRequests(responder.Requests())) {
      if (request.target.rfind("/up?", 0) != 0) continue;
      if (UploadParameter(request.target, "token") != "tok%201") continue;
      if (report.empty()) report = UploadParameter(request.target, "reportid");
      if (UploadParameter(request.target, "reportid") == report) slices.push_back(request.target);
    }
    return slices;
  };
  // The console sends on its newest link, which the agent's start may
  // replace: each order goes again until it shows.
  ASSERT_TRUE(WaitFor(
      [&] {
        console.Send(order("upload_logs", "tok 1"));
        return WaitFor([&] { return !firstReportSlices().empty(); }, std::chrono::seconds(5));
      },
      std::chrono::seconds(60), std::chrono::milliseconds(0)));
  const std::string parts = StoragePath("feedback." + report);
  ASSERT_TRUE(PathExists(parts));
  ASSERT_FALSE(std::filesystem::is_empty(parts));
  // More parts wait, which a report left running would send.
  ASSERT_EQ(UploadParameter(firstReportSlices().front(), "last_query"), "0");

  ASSERT_TRUE(WaitFor(
      [&] {
        console.Send(R"([{"m":"action","action":"cancel_upload","token":"tok 1"}])");
        return WaitFor([&] { return !PathExists(parts); }, std::chrono::seconds(5));
      },
      std::chrono::seconds(60), std::chrono::milliseconds(0)))
      << "the cancelled report's part files stay";
  const std::vector<std::string> beforeRelease = firstReportSlices();
  for (const std::string& slice : beforeRelease) EXPECT_EQ(UploadParameter(slice, "part"), "1") << slice;
  responder.Release();

  console.Send(order("upload_logs", "tok 2"));
  ASSERT_NO_FATAL_FAILURE(
      ExpectWholeReport([&] { return ParseRequests(responder.Requests()); }, "tok%202"));
  // The later report has ended by now; nothing of the first went out since.
  EXPECT_EQ(firstReportSlices(), beforeRelease);
  EXPECT_TRUE(WaitFor([&] {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(StoragePath(""), error)) {
      if (entry.path().filename().string().rfind("feedback.", 0) == 0) return false;
    }
    return !error;
  })) << "a report's part files stay after it ended";
  EXPECT_EQ(agent.Stop(), 0);
}

// The same for the events logs of a console transfer job
// ("upload_events_log"): its current hour's log goes packed, in slices of 64
// bytes; a "cancel_upload" while the first slice waits for its answer ends
// the report with its part files, nothing more of it reaches the server, and
// a later request under another token delivers the log whole.
TEST_F(AgentFeedbackUploadTest, CancelUploadStopsARunningEventsLogUploadAndALaterOneStillWorks) {
  HttpResponder responder("hold", kUploadOk);
  const std::string source = work_ / "source";
  std::filesystem::create_directories(source);
  ASSERT_TRUE(WriteFileText(source + "/one.txt", "one"));
  const std::string item = R"({"id":"J","name":"N","jid":1,"type":"transfer","secret":")" +
                           SyncSecret::GenerateNew().Text() + R"(","path":")" + source + "\"}";
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kUploadApprove +
                      R"(,{"m":"policy","id":1,"folders":{"items":[)" + item + "]}}]}]}");
  ASSERT_TRUE(console.Started());
  ASSERT_TRUE(WriteFileText(StoragePath("debug.txt"), R"({"log_mask":"FFFFFFFF"})"));
  ASSERT_TRUE(WriteFileText(work_ / "sync.conf", R"({"management_server": {"host": ")" +
                                                     console.Address() +
                                                     R"("}, "events_connection_use_mc": false,)"
                                                     R"( "mc_file_upload_part_size": 64})"));
  const std::string log = work_ / "sync.log";
  RunningProgram agent = Start(log, work_ / "output", {"--config", work_ / "sync.conf"});
  ASSERT_TRUE(WaitUntilUp(agent, log));
  ASSERT_TRUE(console.WaitForReceived("id"));
  const std::string events = StoragePath("events/N");
  ASSERT_TRUE(WaitFor(
      [&] {
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(events, error)) {
          if (entry.path().filename().string().rfind("events_log_J_", 0) == 0) return true;
        }
        return false;
      },
      std::chrono::seconds(60)))
      << "the job wrote no events log";
  const auto order = [&](const std::string& token) {
    return R"([{"m":"action","action":"upload_events_log","token":")" + token +
           R"(","server":")" + responder.Url("/up") + R"(","folders":["J"]}])";
  };
  std::string report;
  const auto firstReportSlices = [&] {
    std::vector<std::string> slices;
    for (const RecordedRequest& request : ParseRequests(responder.Requests())) {
      if (request.target.rfind("/up?", 0) != 0) continue;
      if (UploadParameter(request.target, "token") != "tok%201") continue;
      if (report.empty()) report = UploadParameter(request.target, "reportid");
      if (UploadParameter(request.target, "reportid") == report) slices.push_back(request.target);
    }
    return slices;
  };
  ASSERT_TRUE(WaitFor(
      [&] {
        console.Send(order("tok 1"));
        return WaitFor([&] { return !firstReportSlices().empty(); }, std::chrono::seconds(5));
      },
      std::chrono::seconds(60), std::chrono::milliseconds(0)));
  const std::string first = firstReportSlices().front();
  EXPECT_EQ(UploadParameter(first, "type"), "3");
  EXPECT_NE(UploadParameter(first, "file_name").find(".part.zip"), std::string::npos) << first;
  // More slices wait, which a report left running would send.
  ASSERT_EQ(UploadParameter(first, "part"), "1");
  ASSERT_GT(std::stoi(UploadParameter(first, "total_parts")), 1) << first;
  const std::string parts = StoragePath("feedback." + report);
  ASSERT_TRUE(PathExists(parts));

  ASSERT_TRUE(WaitFor(
      [&] {
        console.Send(R"([{"m":"action","action":"cancel_upload","token":"tok 1"}])");
        return WaitFor([&] { return !PathExists(parts); }, std::chrono::seconds(5));
      },
      std::chrono::seconds(60), std::chrono::milliseconds(0)))
      << "the cancelled report's part files stay";
  const std::vector<std::string> beforeRelease = firstReportSlices();
  for (const std::string& slice : beforeRelease) EXPECT_EQ(UploadParameter(slice, "part"), "1") << slice;
  responder.Release();

  console.Send(order("tok 2"));
  ASSERT_NO_FATAL_FAILURE(
      ExpectWholeReport([&] { return ParseRequests(responder.Requests()); }, "tok%202", "3"));
  EXPECT_EQ(firstReportSlices(), beforeRelease);
  EXPECT_EQ(agent.Stop(), 0);
}

// A stock agent (events_connection_use_mc on) sends its log upload through a
// second connection to the console: its first frame is the bencoded relay
// request with the agent's peer id in hex and the upload's token, and the
// HTTPS upload that follows reaches the events service through the
// console's relay unchanged, checked against mc_ca_path.
TEST_F(AgentFeedbackUploadTest, AStockAgentsUploadTravelsTheConsoleRelayToTheEventsService) {
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kUploadApprove + "]}]}");
  ASSERT_TRUE(console.Started());
  ASSERT_NO_FATAL_FAILURE(StartEventsService(console));
  ASSERT_TRUE(WriteRelayedUploadConfig(work_ / "sync.conf", console.Address()));
  const std::string log = work_ / "sync.log";
  RunningProgram agent = Start(log, work_ / "output", {"--config", work_ / "sync.conf"});
  ASSERT_TRUE(WaitUntilUp(agent, log));
  ASSERT_TRUE(console.WaitForReceived("id"));
  ASSERT_NO_FATAL_FAILURE(ExpectUploadThroughTheRelay(console, log));
  EXPECT_EQ(agent.Stop(), 0);
  service_->Stop();
}

// In the relay-server role the agent has no route of its own to the console:
// the console comes in through its SOCKS port, and the upload takes another
// of the console's tunnels, which the relay server attaches it to once the
// console link is validated; the relay request and the HTTPS upload follow
// on it unchanged.
TEST_F(AgentFeedbackUploadTest, TheRelayServerRolesUploadTakesAnotherTunnelOfTheConsole) {
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kUploadApprove + "]}]}");
  ASSERT_TRUE(console.Started());
  ASSERT_NO_FATAL_FAILURE(StartEventsService(console));
  ASSERT_TRUE(WriteRelayedUploadConfig(work_ / "sync.conf", console.Address()));
  const std::string log = work_ / "sync.log";
  uint16_t relayPort = 0;
  RunningProgram agent = StartRelayRole(console, work_ / "sync.conf", log, &relayPort);
  ASSERT_TRUE(WaitUntilUp(agent, log));
  ASSERT_TRUE(console.WaitForReceived("status")) << ReadFileText(log).substr(0, 20000);
  ASSERT_NO_FATAL_FAILURE(ExpectUploadThroughTheRelay(console, log));
  for (const TestConsole::Frame& frame : console.Frames()) {
    EXPECT_TRUE(frame.socks) << "the agent dialled the console: " << frame.text;
  }
  EXPECT_EQ(agent.Stop(), 0);
  service_->Stop();
}

// B has no route to the console: its configured address is A's relay port,
// where TLS fails, so from its fifth cycle it asks that relay for the
// console. A, in the relay-server role, joins the request to one of the
// console's tunnels (the console comes in from inside A's site, B from
// outside), B registers over it, and B's log upload opens another relayed
// connection the same way and reaches the events service whole.
TEST_F(AgentFeedbackUploadTest, AnAgentWithoutARouteUploadsThroughARelayingAgent) {
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kUploadApprove + "]}]}");
  ASSERT_TRUE(console.Started());
  ASSERT_NO_FATAL_FAILURE(StartEventsService(console));
  ASSERT_TRUE(WriteRelayedUploadConfig(work_ / "a.conf", console.Address(),
                                       R"(, "proxy_server_local_addrs": ["127.0.0.3/32"])"));
  const std::string logA = work_ / "a.log";
  uint16_t relayPort = 0;
  RunningProgram relayAgent =
      StartRelayRole(console, work_ / "a.conf", logA, &relayPort, "127.0.0.3");
  ASSERT_TRUE(WaitUntilUp(relayAgent, logA));
  ASSERT_TRUE(WaitFor([&] { return console.Peers().size() == 1; })) << ReadFileText(logA);

  const std::string storageB = work_ / "storage-b";
  ASSERT_EQ(mkdir(storageB.c_str(), 0700), 0);
  ASSERT_TRUE(WriteFileText(storageB + "/debug.txt", R"({"log_mask":"FFFFFFFF"})"));
  ASSERT_TRUE(
      WriteRelayedUploadConfig(work_ / "b.conf", "127.0.0.1:" + std::to_string(relayPort),
                               R"(, "listening_port": )" + std::to_string(TcpTestFreePort())));
  const std::string logB = work_ / "b.log";
  RunningProgram agentB(
      {program_, "--nodaemon", "--storage", storageB, "--log", logB, "--config", work_ / "b.conf"},
      work_.Path(), work_ / "b-output");
  ASSERT_TRUE(WaitUntilUp(agentB, logB));
  // Four failed cycles, two of them 30 s apart, before the relay is asked.
  ASSERT_TRUE(WaitFor([&] { return console.Peers().size() == 2; }, std::chrono::seconds(180)))
      << ReadFileText(logB).substr(0, 30000);
  const std::string peerB = console.Peers()[1];
  ASSERT_TRUE(WaitFor([&] {
    for (const TestConsole::Frame& frame : console.Received()) {
      if (frame.peer == peerB && frame.type == "status") return true;
    }
    return false;
  })) << ReadFileText(logB).substr(0, 30000);
  EXPECT_NE(ReadFileText(logB).find("(recovery)"), std::string::npos);
  ASSERT_NO_FATAL_FAILURE(ExpectUploadThroughTheRelay(console, logB, peerB));
  for (const TestConsole::Frame& frame : console.Frames()) {
    EXPECT_TRUE(frame.socks) << "an agent dialled the console: " << frame.text;
  }
  EXPECT_EQ(agentB.Stop(), 0);
  EXPECT_EQ(relayAgent.Stop(), 0);
  service_->Stop();
}

class AgentUsageStatisticsTest : public AgentStorageTest {
 protected:
  AgentUsageStatisticsTest() : AgentStorageTest(QM_AGENT_PROGRAM) {}

  // The stored random number of the usage statistics; -1 when absent.
  int64_t StoredRandomNumber() {
    BencEntity state(BENC_DICT);
    if (LoadGuardedBencodedFile(StoragePath("sync.dat"), state) != kGuardedLoaded) return -1;
    const BencEntity* stat = state.AsDict().Find("stat");
    return stat != nullptr && stat->IsDict() ? stat->AsDict().GetInt64("randomNumber", -1) : -1;
  }
  void RunOnce(const std::string& log) {
    RunningProgram agent = Start(log, work_ / "output", {});
    ASSERT_TRUE(WaitUntilUp(agent, log));
    EXPECT_EQ(agent.Stop(), 0);
  }
};

TEST_F(AgentUsageStatisticsTest, AStockAgentSendsNoUsageEventAndKeepsItsStatisticsAcrossARestart) {
  ASSERT_TRUE(WriteFileText(StoragePath("debug.txt"), R"({"log_mask":"FFFFFFFF"})"));
  ASSERT_NO_FATAL_FAILURE(RunOnce(work_ / "first.log"));
  const int64_t first = StoredRandomNumber();
  ASSERT_GE(first, 0);
  ASSERT_LE(first, 99);
  ASSERT_NO_FATAL_FAILURE(RunOnce(work_ / "second.log"));
  EXPECT_EQ(StoredRandomNumber(), first);
  // HTTP requests are logged with their URLs: none went to a usage event's
  // host.
  for (const char* name : {"first.log", "second.log"}) {
    EXPECT_EQ(ReadFileText(work_ / name).find(".b-4-1-1."), std::string::npos) << name;
  }
}

}  // namespace
