// The built agent's HTTP listener: which address it binds for the web UI and
// the local API, its "http.port" file, its start-up errors, and requests
// over curl and raw sockets. Listeners are read with ss, a busy port is held
// by socat, all inside the test's own network namespace.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/AgentStorageTest.h"
#include "support/RunTool.h"
#include "support/RunningProgram.h"
#include "support/ScopedEnv.h"
#include "support/TestCertificates.h"
#include "support/TextCount.h"
#include "support/WaitFor.h"

namespace {

// The local addresses of the listening TCP sockets of one process.
std::vector<std::string> HttpListenersOf(pid_t pid) {
  const ToolResult result = RunTool({"ss", "-ltnpH"});
  std::vector<std::string> found;
  // The trailing comma makes the match exact: ss prints "pid=12,fd=3", so looking for pid 12 does
  // not also match a line of pid 123.
  const std::string tag = "pid=" + std::to_string(pid) + ",";
  std::istringstream lines(result.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(tag) == std::string::npos) continue;
    std::istringstream fields(line);
    std::string state, receiveQueue, sendQueue, local;
    // With only TCP asked for, ss prints no protocol column, so the local address is the fourth
    // field.
    fields >> state >> receiveQueue >> sendQueue >> local;
    found.push_back(local);
  }
  return found;
}

// Runs the agent against a sync.conf that each test writes first. A test then starts the agent,
// waits for the network's start, makes its requests and stops it. Starts are numbered, and the log
// helpers follow the number, so they refer to the latest start.
class AgentHttpServerTest : public AgentStorageTest {
 protected:
  AgentHttpServerTest()
      : AgentStorageTest(QM_AGENT_PROGRAM), debugAll_("QUORVEX_SYNC_DEBUG_LOG", "FFFFFFFF") {}

  // sync.conf with the settings given as JSON members.
  void WriteConfig(const std::string& members) {
    // The outer object is left open here and closed when the file is written. Members come without
    // a leading comma or outer braces, as in "webui": {...}; an empty string leaves just the
    // management server.
    std::string text = R"({"management_server": {"host": "127.0.0.1:8443"})";
    if (!members.empty()) text += ", " + members;
    ASSERT_TRUE(WriteFileText(work_ / "sync.conf", text + "}"));
  }
  std::string LogPath() const { return work_ / ("sync-" + std::to_string(starts_) + ".log"); }
  std::string Log() const { return ReadFileText(LogPath()); }
  RunningProgram StartAgent(std::vector<std::string> extra = {}) {
    // Counted before the paths are built, so the first start writes sync-1.log and output-1, and
    // Log() reads that same file afterwards.
    ++starts_;
    extra.insert(extra.begin(), {"--config", work_ / "sync.conf"});
    return Start(LogPath(), work_ / ("output-" + std::to_string(starts_)), extra);
  }
  // Up, and the network's start has run its listen step.
  bool WaitNetwork(RunningProgram& agent) {
    // Also ends when the agent exits, so a failed start does not use up the whole wait. The log is
    // searched once more afterwards because ending the wait does not tell which of the two
    // happened.
    WaitFor([&] {
      return Log().find("TorrentSession: network resumed") != std::string::npos ||
             !agent.IsRunning();
    });
    return Log().find("TorrentSession: network resumed") != std::string::npos;
  }
  static std::string Curl(const std::string& url, const std::vector<std::string>& extra = {}) {
    // The body goes to /dev/null and -w prints the status, so the output is just a code such as
    // "404". Without any HTTP response curl prints "000", which no expectation here accepts.
    std::vector<std::string> arguments = {"curl", "-s",        "--max-time", "30",
                                          "-o",   "/dev/null", "-w",         "%{http_code}"};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back(url);
    return RunTool(arguments).output;
  }

  // Stopped with status 0 and no failed assertion in its log.
  void StopCleanly(RunningProgram& agent) {
    // Stopping comes first so that the log searched next includes what the shutdown wrote.
    EXPECT_EQ(agent.Stop(), 0);
    EXPECT_EQ(CountOf(Log(), "assert failed"), 0u) << Log();
  }

  ScopedEnv debugAll_;
  int starts_ = 0;
};

TEST_F(AgentHttpServerTest, TheApiAddressServesBothAndTheWebUIAddressIsNotBound) {
  WriteConfig(R"("webui": {"listen": "127.0.0.1:8888"})");
  // The configuration names port 8888 for the web UI while the API is turned on at 3840, so the
  // test can tell which of the two addresses is used.
  RunningProgram agent = StartAgent({"--apiport", "3840", "--setting", "client_api_enabled=true"});
  ASSERT_TRUE(WaitNetwork(agent)) << Log();
  ASSERT_TRUE(WaitFor([&] { return Stored("http.port") == "3840"; })) << Log();
  // Without this, an empty list would pass the loop below without checking anything.
  EXPECT_EQ(HttpListenersOf(agent.GetPid()).size() >= 1, true);
  for (const std::string& local : HttpListenersOf(agent.GetPid())) {
    EXPECT_NE(local, "127.0.0.1:8888");
  }
  bool apiBound = false;
  for (const std::string& local : HttpListenersOf(agent.GetPid()))
    apiBound |= local == "127.0.0.1:3840";
  EXPECT_TRUE(apiBound);
  // A 404 is still an answer over HTTP: it shows that /gui paths reach a server on the API's port.
  EXPECT_EQ(Curl("http://127.0.0.1:3840/gui/x"), "404");
  // The token route, admitted without a token.
  EXPECT_EQ(Curl("http://127.0.0.1:3840/api/v3/token"), "200");
  EXPECT_EQ(Curl("http://127.0.0.1:3840/gui", {"-H", "Host: attacker.example"}), "403");
  StopCleanly(agent);
}

TEST_F(AgentHttpServerTest, WithTheWebUIAndTheApiOffNothingIsBoundOrWritten) {
  WriteConfig("");
  RunningProgram agent = StartAgent();
  ASSERT_TRUE(WaitNetwork(agent)) << Log();
  // Checked only after the listen step has run, since before that the file could be missing just
  // because the start was not that far.
  EXPECT_EQ(access(StoragePath("http.port").c_str(), F_OK), -1);
  for (const std::string& local : HttpListenersOf(agent.GetPid())) {
    EXPECT_NE(local, "127.0.0.1:8888");
    EXPECT_NE(local, "127.0.0.1:3840");
  }
  StopCleanly(agent);
}

TEST_F(AgentHttpServerTest, TheWebUIAddressWithPortZeroGetsThePortTheSystemChose) {
  WriteConfig(R"("webui": {"listen": "127.0.0.1:0"})");
  // The old text starts with digits but has a space after "999999", so the digits-only test below
  // refuses it and the wait goes on until the agent has replaced the file.
  ASSERT_TRUE(WriteFileText(StoragePath("http.port"), "999999 left from before\n"));
  RunningProgram agent = StartAgent();
  ASSERT_TRUE(WaitNetwork(agent)) << Log();
  std::string port;
  ASSERT_TRUE(WaitFor([&] {
    // Kept outside the lambda, so the value that ended the wait is the one used for the listener
    // check and the URL.
    port = Stored("http.port");
    return !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
  })) << port;
  const std::vector<std::string> listeners = HttpListenersOf(agent.GetPid());
  bool bound = false;
  for (const std::string& local : listeners) bound |= local == "127.0.0.1:" + port;
  EXPECT_TRUE(bound) << port;
  EXPECT_EQ(Curl("http://127.0.0.1:" + port + "/gui/x"), "404");
  StopCleanly(agent);
}

TEST_F(AgentHttpServerTest, ABusyPortOrABadAddressIsACoreErrorAndLeavesThePortFile) {
  RunningProgram holder({"socat", "TCP-LISTEN:3841,bind=127.0.0.1,reuseaddr,fork", "SYSTEM:true"},
                        work_.Path(), work_ / "socat-output");
  // The port must be held before the agent starts, or the agent could bind it first and no error
  // would be logged.
  ASSERT_TRUE(WaitFor([] { return RunTool({"ss", "-ltnH", "sport = :3841"}).output.size() > 0; }));
  WriteConfig(R"("webui": {"listen": "127.0.0.1:8888"})");
  ASSERT_TRUE(WriteFileText(StoragePath("http.port"), "old"));
  RunningProgram agent =
      StartAgent({"--setting", "client_api_port=3841", "--setting", "client_api_enabled=true"});
  ASSERT_TRUE(WaitNetwork(agent)) << Log();
  EXPECT_TRUE(WaitFor([&] {
    // 98 is EADDRINUSE on Linux.
    return Log().find(
               "HTTPSERV: SE_HTTP_API_INIT_ERROR - Failed to bind to 127.0.0.1:3841, "
               "error = 98") != std::string::npos;
  })) << Log();
  // Read after the error has appeared, so the bind attempt is over and the old content has
  // outlived it.
  EXPECT_EQ(Stored("http.port"), "old");
  StopCleanly(agent);
  holder.Kill();

  WriteConfig(R"("webui": {"listen": "nonsense"})");
  // The first start's command line stays in the stored settings.
  RunningProgram second = StartAgent({"--setting", "client_api_enabled=false"});
  ASSERT_TRUE(WaitNetwork(second)) << Log();
  // Log() now reads the second start's file, so the bind error of the first start plays no part.
  EXPECT_TRUE(WaitFor([&] {
    return Log().find(
               "HTTPSERV: SE_HTTP_UI_INIT_ERROR - Failed to parse WebUI listen address "
               "nonsense") != std::string::npos;
  })) << Log();
  StopCleanly(second);
}

TEST_F(AgentHttpServerTest, CurlReusesAKeptConnectionAndHttp10Closes) {
  WriteConfig(R"("webui": {"listen": "127.0.0.1:8889"})");
  RunningProgram agent = StartAgent();
  ASSERT_TRUE(WaitNetwork(agent)) << Log();
  ASSERT_TRUE(WaitFor([&] { return Stored("http.port") == "8889"; })) << Log();
  // num_connects is 0 for a transfer that rode an open connection.
  const std::vector<std::string> twice = {"curl",
                                          "-s",
                                          "--max-time",
                                          "30",
                                          "-o",
                                          "/dev/null",
                                          "-o",
                                          "/dev/null",
                                          "-w",
                                          "%{http_code} %{num_connects};",
                                          "http://127.0.0.1:8889/gui/y",
                                          "http://127.0.0.1:8889/gui/x"};
  // The -w text is printed once for each URL: the first transfer opened one connection, the second
  // opened none.
  EXPECT_EQ(RunTool(twice).output, "404 1;404 0;");
  std::vector<std::string> older = twice;
  // Placed right after the program name, -0 makes curl speak HTTP/1.0, and then each transfer has
  // to open its own connection.
  older.insert(older.begin() + 1, "-0");
  EXPECT_EQ(RunTool(older).output, "404 1;404 1;");
  StopCleanly(agent);
}

TEST_F(AgentHttpServerTest, ForcedHttpsServesTlsClientsAndRedirectsPlainOnes) {
  TestCertificates certificates(work_.Path());
  certificates.MakeKey("ca");
  certificates.MakeSelfSigned("ca", "/CN=Agent Test CA", "ca");
  // Issued for localhost, the name the clients below verify; the CA's key and certificate have to
  // exist before this.
  certificates.MakeIssued("server", "/CN=localhost", "ca", false, "localhost");
  WriteConfig(R"("webui": {"listen": "127.0.0.1:8890", "force_https": true, "ssl_certificate": ")" +
              certificates.Path("server.crt") + R"(", "ssl_private_key": ")" +
              certificates.Path("server.key") + R"("})");
  RunningProgram agent = StartAgent();
  ASSERT_TRUE(WaitNetwork(agent)) << Log();
  ASSERT_TRUE(WaitFor([&] { return Stored("http.port") == "8890"; })) << Log();
  EXPECT_EQ(Curl("https://localhost:8890/gui/x", {"--resolve", "localhost:8890:127.0.0.1",
                                                  "--cacert", certificates.Path("ca.crt")}),
            "404");
  // The echo gives s_client a line and then end of input, so it finishes after the handshake
  // instead of waiting for more.
  const ToolResult handshake =
      RunTool({"sh", "-c",
               "echo | openssl s_client -connect 127.0.0.1:8890 -servername localhost -CAfile " +
                   ShellQuoted(certificates.Path("ca.crt")) + " 2>/dev/null"});
  EXPECT_NE(handshake.output.find("Verify return code: 0 (ok)"), std::string::npos)
      << handshake.output;
  // -i puts the response headers into the output, and without -L curl stops at the redirect, so
  // the redirect itself can be examined.
  const ToolResult plain = RunTool({"curl", "-s", "-i", "--max-time", "30", "-H",
                                    "Host: localhost:8890", "http://127.0.0.1:8890/gui/"});
  EXPECT_EQ(plain.exitCode, 0);
  // Searching backwards from position 0 can match only at the very start, so 0 means the output
  // begins with this status line.
  EXPECT_EQ(plain.output.rfind("HTTP/1.1 301 Moved Permanently\r\n", 0), 0u) << plain.output;
  for (const char* header : {"Location: https://localhost:8890\r\n", "Connection: close\r\n",
                             "Content-Length: 0\r\n"}) {
    EXPECT_NE(plain.output.find(header), std::string::npos) << header << plain.output;
  }
  // A name the listener does not serve is not sent on.
  EXPECT_EQ(Curl("http://127.0.0.1:8890/gui/", {"-H", "Host: attacker.example"}), "400");
  StopCleanly(agent);
}

}  // namespace
