// Two built agents with no folder in their configuration files, set up,
// steered and watched only from outside: the local API and REST v3 with
// curl, the web UI in headless Chromium (tools/web-ui-check.js), and the
// update check against an update double of ours (tools/test-update-server.py),
// all on the loopback of the test's own network namespace.
//
// QM_LOCAL_FACE_FULL=1 runs the full sizes (2,000 files of 10 KB and one of
// 256 MiB) instead of the CI's (200 and 32 MiB); QM_LOCAL_FACE_AGENT=<path>
// runs another build of the agent (scripts/build-release's) instead of the
// test build's.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/AgentGroup.h"
#include "support/LocalApiClient.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/RunningProgram.h"
#include "support/TempFolder.h"
#include "support/TestConsole.h"
#include "support/TestSecret.h"
#include "support/WaitFor.h"

namespace agent_local_face_test {
namespace {

using LocalApi::Encoded;
using LocalApi::Eval;

const std::string kPassword = TestSecret("-Face-Pass-7319");
constexpr int kUpdatePort = 41700;
// The whole of a change: found by a rescan (every 5 s), sent and applied.
constexpr std::chrono::seconds kChange(45);

std::string AgentProgram() {
  const char* other = getenv("QM_LOCAL_FACE_AGENT");
  return other != nullptr && *other != '\0' ? std::string(other) : std::string(QM_AGENT_PROGRAM);
}

bool FullSizes() {
  const char* full = getenv("QM_LOCAL_FACE_FULL");
  return full != nullptr && std::string(full) == "1";
}

// size bytes of a repeatable pattern that differs from file to file.
bool WritePatternFile(const std::string& path, size_t size, uint32_t seed) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::string block(1 << 16, '\0');
  uint32_t state = seed * 2654435761u + 1;
  for (size_t written = 0; written < size;) {
    for (char& c : block) {
      state = state * 1664525u + 1013904223u;
      c = static_cast<char>(state >> 24);
    }
    const size_t chunk = std::min(block.size(), size - written);
    out.write(block.data(), static_cast<std::streamsize>(chunk));
    written += chunk;
  }
  return static_cast<bool>(out);
}

// text as a JSON string (for the browser runner's steps).
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

class AgentLocalFaceTest : public ::testing::Test {
 protected:
  AgentLocalFaceTest() {
    answer_ = group_.Work() / "update-answer";
    requests_ = group_.Work() / "update-requests";
  }

  void SetUp() override {
    ASSERT_TRUE(group_.Ready());
    ASSERT_TRUE(WriteFileText(answer_, "d6:updated5:u.veri1e5:u.url16:http://127.0.0.1/ee"));
    ASSERT_TRUE(WriteFileText(requests_, ""));
    update_ = std::make_unique<RunningProgram>(
        std::vector<std::string>{"python3", SourceDir() + "/tools/test-update-server.py", requests_,
                                 answer_, std::to_string(kUpdatePort)},
        group_.Work().Path(), group_.Work() / "update-server.output");
    ASSERT_TRUE(WaitFor([&] {
      return !ReadFileText(group_.Work() / "update-server.output").empty();
    })) << "the update double did not start";
    // Every packet that would leave the namespace, counted.
    for (const std::string& rule :
         {std::string("add table inet qmleak"),
          std::string("add chain inet qmleak out { type filter hook output priority 0; }"),
          std::string("add rule inet qmleak out oifname != \"lo\" counter")}) {
      ASSERT_EQ(RunTool({"nft", rule}).exitCode, 0) << rule;
    }
  }

  void TearDown() override {
    for (AgentGroup::Member* member : members_) {
      for (int start = 1; start <= member->starts; ++start) {
        EXPECT_EQ(member->Log(start).find("assert failed"), std::string::npos)
            << member->name << " start " << start;
      }
    }
    if (update_) update_->Kill();
  }

  static int WebUIPort(const AgentGroup::Member& member) { return member.port - 9000; }

  // A member as the README sets one up: no folder, the API and the web UI
  // on, the update double as its update server, a web UI password.
  // With a console's address, the member registers there.
  AgentGroup::Member& AddMember(const std::string& name, const std::string& console = "") {
    AgentGroup::Member& member = group_.Add(name);
    AgentGroup::FolderConfig config;
    if (!console.empty()) config.managementServer = console;
    config.extraTop = R"(,
  "agree_to_EULA": "yes",
  "check_for_updates": true,
  "allow_pause_from_ui": true,
  "webui": {"listen": "127.0.0.1:)" +
                      std::to_string(WebUIPort(member)) + R"("},
  "client_api_enabled": true)";
    group_.WriteConfig(member, config);
    EXPECT_TRUE(WriteFileText(member.storage + "/debug.txt",
                              R"({"log_mask": "FFFFFFFF", "update_server": "http://127.0.0.1:)" +
                                  std::to_string(kUpdatePort) + R"("})"));
    member.extraArguments = {"--apiport", std::to_string(LocalApi::ApiPort(member)), "--setting",
                             std::string("webui.password=") + kPassword};
    members_.push_back(&member);
    return member;
  }

  void Start(AgentGroup::Member& member) {
    ASSERT_TRUE(group_.Start(member)) << member.Output();
    ASSERT_TRUE(
        WaitFor([&] { return Api(member, "get_os").status == 200; }, std::chrono::seconds(60)))
        << member.Log() << member.Output();
    token_[&member] = RestToken(member);
  }

  // curl on the member's API port; the credentials unless noCredentials.
  static Reply Curl(const AgentGroup::Member& member, const std::string& target,
                    std::vector<std::string> extra = {}, bool credentials = true) {
    std::vector<std::string> command = {"curl", "-s", "-i", "--max-time", "30"};
    if (credentials) {
      command.push_back("-u");
      command.push_back(std::string("admin:") + kPassword);
    }
    command.insert(command.end(), extra.begin(), extra.end());
    command.push_back("http://127.0.0.1:" + std::to_string(LocalApi::ApiPort(member)) + target);
    const std::string text = RunTool(command).output;
    Reply reply;
    const size_t end = text.find("\r\n\r\n");
    reply.head = text.substr(0, end);
    reply.body = end == std::string::npos ? std::string() : text.substr(end + 4);
    if (text.size() > 12) reply.status = atoi(text.c_str() + 9);
    return reply;
  }
  static Reply Api(const AgentGroup::Member& member, const std::string& query) {
    return Curl(member, "/api?method=" + query);
  }
  static std::string Body(const AgentGroup::Member& member, const std::string& query) {
    const Reply reply = Api(member, query);
    EXPECT_EQ(reply.status, 200) << query << ": " << reply.head << reply.body;
    return reply.body;
  }
  static std::string RestToken(const AgentGroup::Member& member) {
    return Eval(Curl(member, "/api/v3/token").body, "v['token']");
  }
  Reply Rest(const AgentGroup::Member& member, const std::string& path,
             const std::string& patch = "") {
    const std::string target =
        path + (path.find('?') == std::string::npos ? "?" : "&") + "token=" + token_[&member];
    if (patch.empty()) return Curl(member, target);
    return Curl(member, target,
                {"-X", "PATCH", "-H", "Content-Type: application/json", "--data-binary", patch});
  }
  // A web UI action through the page's road: the session cookie and the
  // request token of a jar of the member's own.
  Reply Gui(const AgentGroup::Member& member, const std::string& query) {
    const std::string jar = group_.Work() / (member.name + "-cookies");
    std::string& token = guiToken_[&member];
    if (token.empty()) {
      const std::string page = Curl(member, "/gui/token.html", {"-c", jar, "-b", jar}).body;
      const size_t start = page.find("none;'>");
      if (start != std::string::npos)
        token = page.substr(start + 7, page.find('<', start) - start - 7);
    }
    return Curl(member, "/gui/?" + query + "&token=" + token, {"-c", jar, "-b", jar});
  }

  // The folder's id on the member, "" when it has none.
  static std::string FolderId(const AgentGroup::Member& member) {
    return Eval(Body(member, "get_folders"), "v[0]['id']");
  }

  // One step of a browser runner (tools/web-ui-check.js) with its step
  // folder, its output beside it as "<folder>.output"; the answer, which
  // must say ok.
  static std::string BrowserStep(const std::string& folder, int& step, RunningProgram& browser,
                                 const std::string& json,
                                 std::chrono::seconds deadline = std::chrono::seconds(90)) {
    ++step;
    const std::string name = folder + "/step-" + std::to_string(step) + ".json";
    EXPECT_TRUE(WriteFileText(name + ".tmp", json));
    EXPECT_EQ(rename((name + ".tmp").c_str(), name.c_str()), 0);
    const std::string done = folder + "/done-" + std::to_string(step) + ".json";
    EXPECT_TRUE(WaitFor([&] { return access(done.c_str(), F_OK) == 0 || !browser.IsRunning(); },
                        deadline + std::chrono::seconds(30), std::chrono::milliseconds(100)))
        << json;
    const std::string answer = ReadFileText(done);
    EXPECT_EQ(Eval(answer, "v['ok']"), "True")
        << "step " << step << " " << json << ": " << answer << ReadFileText(folder + ".output");
    return answer;
  }

  // A (with the files) and B (empty) joined through the API alone: a secret
  // of A's, the folder added on both, each pointed at the other. B is killed
  // two seconds after its folder was added and started again, and must keep
  // the folder.
  void Join(AgentGroup::Member& a, AgentGroup::Member& b) {
    const std::string secret = Eval(Body(a, "get_secrets"), "v['read_write']");
    ASSERT_FALSE(secret.empty());
    secret_ = secret;
    for (AgentGroup::Member* member : {&a, &b}) {
      const std::string added =
          Body(*member, "add_folder&force=1&dir=" + Encoded(member->folder) + "&secret=" + secret);
      ASSERT_EQ(Eval(added, "v['error']"), "0") << added;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    ASSERT_TRUE(group_.Kill(b));
    Start(b);
    ASSERT_EQ(Eval(Body(b, "get_folders"), "[f['dir'] for f in v]"), "['" + b.folder + "']");
    for (auto [from, to] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      const std::string id = FolderId(*from);
      const std::string host = "127.0.0.1:" + std::to_string(to->port);
      EXPECT_EQ(
          Eval(Body(*from, "set_folder_hosts&id=" + id + "&hosts=" + Encoded(host)), "v['hosts']"),
          "['" + host + "']");
      EXPECT_EQ(Eval(Body(*from, "set_folder_prefs&id=" + id + "&use_hosts=1"), "v['use_hosts']"),
                "1");
    }
  }

  // Waits until the two folders hold the same tree; what differs when not.
  std::string WaitEqual(const AgentGroup::Member& a, const AgentGroup::Member& b,
                        std::chrono::seconds deadline = kChange) {
    std::string difference;
    WaitFor(
        [&] {
          difference = AgentGroup::FolderDifference(a.folder, b.folder);
          return difference.empty();
        },
        deadline, std::chrono::milliseconds(500));
    return difference;
  }

  // Waits until get_folders shows one settled tree hash on both; "" then,
  // else the two hashes.
  static std::string SameTreeHash(const AgentGroup::Member& a, const AgentGroup::Member& b) {
    // What a stale tree shows: 0x01, then zeros.
    const std::string kPendingHash = "01" + std::string(38, '0');
    std::string hashA;
    std::string hashB;
    const bool same = WaitFor(
        [&] {
          hashA = Eval(Body(a, "get_folders"), "v[0]['tree_hash']");
          hashB = Eval(Body(b, "get_folders"), "v[0]['tree_hash']");
          return hashA.size() == 40 && hashA == hashB && hashA != kPendingHash;
        },
        kChange, std::chrono::milliseconds(500));
    return same ? "" : hashA + " " + hashB;
  }

  std::string Logs(const AgentGroup::Member& a, const AgentGroup::Member& b) const {
    return "--- " + a.name + " ---\n" + a.Log() + "\n--- " + b.name + " ---\n" + b.Log();
  }

  // The update double's request lines.
  std::vector<std::string> UpdateRequests() const {
    std::vector<std::string> lines;
    const std::string text = ReadFileText(requests_);
    for (size_t start = 0; start < text.size();) {
      const size_t end = text.find('\n', start);
      if (end == std::string::npos) break;
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

  // The bytes the namespace sent on any interface but loopback.
  static uint64_t LeakedBytes() {
    const ToolResult listed = RunTool({"nft", "list", "chain", "inet", "qmleak", "out"});
    std::smatch match;
    static const std::regex kBytes("bytes ([0-9]+)");
    if (listed.exitCode != 0 || !std::regex_search(listed.output, match, kBytes)) {
      ADD_FAILURE() << "no leak counter: " << listed.output;
      return 0;
    }
    return std::stoull(match[1].str());
  }

  // Shuts the member down through the API; its exit code.
  int ShutDown(AgentGroup::Member& member) {
    const Reply answered = Api(member, "shutdown");
    EXPECT_EQ(answered.status, 200) << answered.body;
    EXPECT_EQ(answered.body, R"({"error":0})");
    EXPECT_TRUE(WaitFor([&] { return !member.program->IsRunning(); }, std::chrono::seconds(120)))
        << member.name << " did not end";
    return member.program->Stop();
  }

  // "ok" from every database of the member's storage and folder.
  static void ExpectIntact(const AgentGroup::Member& member) {
    const std::string listed =
        RunTool({"sh", "-c",
                 "find " + ShellQuoted(member.storage) + " " +
                     ShellQuoted(member.folder + "/.sync") + " -name '*.db' -type f"})
            .output;
    int databases = 0;
    for (size_t start = 0; start < listed.size();) {
      const size_t end = listed.find('\n', start);
      const std::string path = listed.substr(start, end - start);
      start = end == std::string::npos ? listed.size() : end + 1;
      if (path.empty()) continue;
      ++databases;
      EXPECT_EQ(RunTool({"sqlite3", path, "PRAGMA integrity_check"}).output, "ok\n") << path;
    }
    EXPECT_GT(databases, 0) << member.name;
  }

  AgentGroup group_{AgentProgram()};
  std::vector<AgentGroup::Member*> members_;
  std::map<const AgentGroup::Member*, std::string> token_;
  std::map<const AgentGroup::Member*, std::string> guiToken_;
  std::string secret_;  // the folder's, once Join made it
  std::string answer_;
  std::string requests_;
  std::unique_ptr<RunningProgram> update_;
};

// One listener for the API, REST v3 and the page, behind the credentials
// and the address rules; the update check at each start; no secret in the
// log or the settings file.
TEST_F(AgentLocalFaceTest, OneListenerBehindTheCredentialsAndTheUpdateCheckAtEachStart) {
  AgentGroup::Member& a = AddMember("a");
  Start(a);
  const std::string api = "127.0.0.1:" + std::to_string(LocalApi::ApiPort(a));
  const std::string listening = RunTool({"ss", "-ltnH"}).output;
  EXPECT_NE(listening.find(api + " "), std::string::npos) << listening;
  EXPECT_NE(listening.find(":" + std::to_string(a.port) + " "), std::string::npos) << listening;
  EXPECT_EQ(listening.find(":" + std::to_string(WebUIPort(a)) + " "), std::string::npos)
      << listening;
  EXPECT_EQ(ReadFileText(a.storage + "/http.port"), std::to_string(LocalApi::ApiPort(a)));

  // The page challenges a browser for the password; the API's programs send
  // it unasked and get no challenge.
  for (const char* target : {"/api?method=get_os", "/gui/", "/gui/token.html"}) {
    const Reply refused = Curl(a, target, {}, false);
    EXPECT_EQ(refused.status, 401) << target;
    const bool page = std::string(target).rfind("/gui/", 0) == 0;
    EXPECT_EQ(refused.head.find("\r\nWWW-Authenticate: Basic realm=\"") != std::string::npos, page)
        << target << ": " << refused.head;
  }
  // The REST v3 token route needs the credentials too (it opens every other
  // route); every other REST v3 route is admitted by the token.
  EXPECT_EQ(Curl(a, "/api/v3/token", {}, false).status, 401);
  EXPECT_EQ(Curl(a, "/api/v3/token").status, 200);
  EXPECT_EQ(Eval(Body(a, "get_os"), "v['os']"), "linux");
  const std::string token = token_[&a];
  ASSERT_EQ(token.size(), 26u) << token;
  EXPECT_EQ(Rest(a, "/api/v3/client").status, 200);
  EXPECT_EQ(Curl(a, "/api/v3/client").status, 400);
  EXPECT_EQ(Curl(a, "/api?method=get_os", {"-H", "Sec-Fetch-Site: cross-site"}).status, 400);
  EXPECT_EQ(Curl(a, "/gui/", {"-H", "Host: attacker.example"}).status, 403);
  EXPECT_EQ(Curl(a, "/gui/").status, 200);

  // The daily check, soon after each start, with the keys in byte order.
  const std::regex kCheck(
      "GET /cfu\\.php\\?arch=x86_64&b=it&lang=[a-z]{2}(_[A-Za-z]+)?&pl=linux&rn=[0-9]{1,2}"
      "&sysver=linux&v=[0-9]+ HTTP/1\\.1");
  for (int start = 1; start <= 2; ++start) {
    EXPECT_TRUE(WaitFor([&] { return UpdateRequests().size() == static_cast<size_t>(start); },
                        std::chrono::seconds(60)))
        << ReadFileText(requests_);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::vector<std::string> lines = UpdateRequests();
    ASSERT_EQ(lines.size(), static_cast<size_t>(start)) << ReadFileText(requests_);
    EXPECT_TRUE(std::regex_match(lines.back(), kCheck)) << lines.back();
    if (start == 1) {
      EXPECT_EQ(ShutDown(a), 0);
      EXPECT_NE(a.Log().find("Quit reason: "), std::string::npos);
      Start(a);
    }
  }
  EXPECT_EQ(LeakedBytes(), 0u);

  // Neither the log nor the stored settings hold the password, its digest
  // or the REST token; the settings keep the salt and the digest.
  const std::string settings = ReadFileText(a.storage + "/settings.dat");
  EXPECT_NE(settings.find("webui.salt"), std::string::npos);
  EXPECT_NE(settings.find("webui.hashword"), std::string::npos);
  EXPECT_EQ(settings.find(kPassword), std::string::npos);
  const std::string hashword =
      RunTool({"python3", "-c",
               "import sys\n"
               "d = open(sys.argv[1], 'rb').read()\n"
               "k = b'14:webui.hashword20:'\n"
               "i = d.find(k)\n"
               "sys.stdout.write(d[i + len(k):i + len(k) + 20].hex() if i >= 0 else '')\n",
               a.storage + "/settings.dat"})
          .output;
  EXPECT_EQ(hashword.size(), 40u) << "no 20-byte digest stored";
  for (int start = 1; start <= a.starts; ++start) {
    const std::string log = a.Log(start);
    EXPECT_EQ(log.find(kPassword), std::string::npos) << "start " << start;
    EXPECT_EQ(log.find(token), std::string::npos) << "start " << start;
    std::string upperHash = hashword;
    for (char& c : upperHash) c = static_cast<char>(toupper(c));
    if (!hashword.empty()) {
      EXPECT_EQ(log.find(hashword), std::string::npos) << "start " << start;
      EXPECT_EQ(log.find(upperHash), std::string::npos) << "start " << start;
    }
  }
  EXPECT_EQ(ShutDown(a), 0);
}

// Two agents joined through the API alone sync, report it through APIv1
// and REST v3, obey tags, survive kills and a shutdown through the API.
TEST_F(AgentLocalFaceTest, TwoAgentsSetUpThroughTheApiSyncObeyTagsAndOutliveKills) {
  AgentGroup::Member& a = AddMember("a");
  AgentGroup::Member& b = AddMember("b");
  const int smallFiles = FullSizes() ? 2000 : 200;
  const size_t large = FullSizes() ? (256u << 20) : (32u << 20);
  ASSERT_EQ(mkdir((a.folder + "/small").c_str(), 0755), 0);
  for (int i = 0; i < smallFiles; ++i) {
    ASSERT_TRUE(WritePatternFile(a.folder + "/small/f" + std::to_string(i), 10240, i));
  }
  ASSERT_TRUE(WritePatternFile(a.folder + "/large.bin", large, 99999));
  Start(a);
  Start(b);
  const auto started = std::chrono::steady_clock::now();
  Join(a, b);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(WaitEqual(a, b, std::chrono::seconds(FullSizes() ? 600 : 240)), "") << Logs(a, b);
  const auto took = std::chrono::steady_clock::now() - started;
  std::cout << "joined and equal after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";

  // Both trees on one hash, every file complete by REST v3, the other
  // online and direct.
  EXPECT_EQ(SameTreeHash(a, b), "");
  for (const AgentGroup::Member* member : {&a, &b}) {
    std::string runs;
    EXPECT_TRUE(WaitFor(
        [&] {
          runs = Rest(*member, "/api/v3/runs").body;
          return Eval(runs, "(v[0]['files_completed'], v[0]['files_total'])") ==
                 "(" + std::to_string(smallFiles + 1) + ", " + std::to_string(smallFiles + 1) + ")";
        },
        kChange, std::chrono::milliseconds(500)))
        << member->name << ": " << runs;
    const AgentGroup::Member& other = member == &a ? b : a;
    const std::string peers = Body(*member, "get_folder_peers&id=" + FolderId(*member));
    EXPECT_EQ(Eval(peers, "[(p['name'], p['is_online'], p['connection']) for p in v]"),
              "[('" + other.name + "', True, 'direct')]")
        << member->name << ": " << peers;
  }

  // Tags: ENV=prod pauses B's folder, ENV=test resumes it.
  const std::string folderB = FolderId(b);
  const auto SetPauseIf = [&](const char* condition) {
    const std::string prefs =
        Body(b, "set_folder_prefs&id=" + folderB + "&pause_if=" + Encoded(condition));
    EXPECT_EQ(Eval(prefs, "'paused' in v"), "True") << prefs;
  };
  const auto setTag = [&](const char* value) {
    const Reply patched = Rest(
        b, "/api/v3/tags", R"({"tags":[{"name":"ENV","value":")" + std::string(value) + R"("}]})");
    EXPECT_EQ(patched.status, 200) << patched.body;
  };
  SetPauseIf("ENV=prod");
  const auto paused = [&] {
    return Eval(Body(b, "get_folder_prefs&id=" + folderB), "v['paused']");
  };
  setTag("prod");
  EXPECT_TRUE(WaitFor([&] { return paused() == "1"; }, kChange)) << paused();
  ASSERT_TRUE(WriteFileText(a.folder + "/while-paused.txt", "held back\n"));
  EXPECT_TRUE(WaitFor([&] { return a.Scans() >= 2; }, kChange));
  const int scans = a.Scans();
  EXPECT_TRUE(WaitFor([&] { return a.Scans() >= scans + 2; }, kChange));
  EXPECT_NE(access((b.folder + "/while-paused.txt").c_str(), F_OK), 0);
  setTag("test");
  EXPECT_EQ(WaitEqual(a, b), "") << Logs(a, b);

  // A bad condition is a core error with its code.
  SetPauseIf("ENV=prod)");
  std::string errors;
  EXPECT_TRUE(WaitFor(
      [&] {
        errors = Gui(b, "action=getcoreerrors").body;
        return errors.find("1000000000212") != std::string::npos;
      },
      kChange, std::chrono::milliseconds(500)))
      << errors;
  SetPauseIf("ENV=prod");
  setTag("prod");
  EXPECT_TRUE(WaitFor([&] { return paused() == "1"; }, kChange)) << paused();

  // Shut down through the API: exit 0 with the reason, and a restart loads
  // the state, the settings and the history with nothing lost.
  const std::string historyBefore = Gui(b, "action=history&length=100").body;
  const std::string historyCount = Eval(historyBefore, "len(v['value'])");
  EXPECT_NE(historyCount, "0") << historyBefore;
  for (AgentGroup::Member* member : {&a, &b}) {
    EXPECT_EQ(ShutDown(*member), 0) << member->name;
    EXPECT_NE(member->Log().find("Quit reason: "), std::string::npos) << member->name;
  }
  for (AgentGroup::Member* member : {&a, &b}) Start(*member);
  guiToken_.clear();
  EXPECT_EQ(Eval(Rest(b, "/api/v3/tags").body, "v['tags']"), "[{'name': 'ENV', 'value': 'prod'}]");
  EXPECT_EQ(paused(), "1");
  const std::string historyAfter = Gui(b, "action=history&length=100").body;
  EXPECT_EQ(Eval(historyAfter, "len(v['value']) >= " + historyCount), "True") << historyAfter;
  setTag("test");
  EXPECT_TRUE(WaitFor([&] { return paused() == "0"; }, kChange)) << paused();
  EXPECT_EQ(WaitEqual(a, b), "") << Logs(a, b);
  EXPECT_EQ(SameTreeHash(a, b), "");

  // kill -9 of A while B receives, then a restart: the folders end equal
  // and every database is intact.
  ASSERT_TRUE(group_.LimitRate(a, b, 1024));
  ASSERT_TRUE(WritePatternFile(a.folder + "/during-kill.bin", 8u << 20, 4242));
  EXPECT_TRUE(WaitFor(
      [&] {
        struct stat status;
        return stat((b.folder + "/.sync").c_str(), &status) == 0 &&
               RunTool({"sh", "-c",
                        "find " + ShellQuoted(b.folder + "/.sync") +
                            " -name '*during-kill*' -o -name '*.!sync' | head -1"})
                       .output.size() > 0;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(200)))
      << "B never began receiving";
  ASSERT_TRUE(group_.Kill(a));
  EXPECT_TRUE(group_.LiftRateLimits());
  Start(a);
  EXPECT_EQ(WaitEqual(a, b, std::chrono::seconds(90)), "") << Logs(a, b);
  for (AgentGroup::Member* member : {&a, &b}) {
    EXPECT_EQ(ShutDown(*member), 0) << member->name;
    ExpectIntact(*member);
    // The API's traces wrote every reply that holds the secret, masked.
    for (int start = 1; start <= member->starts; ++start) {
      EXPECT_EQ(member->Log(start).find(secret_), std::string::npos)
          << member->name << " start " << start;
    }
  }
  EXPECT_EQ(LeakedBytes(), 0u);
}

// The page in headless Chromium on B, with the folder A shares: it shows the
// folder and its peer, files arriving, the pause and resume, a device name
// through the long poll, the history, the log and its download, and the
// storage path's task result; a screenshot after each step, none blank. The
// storage path is typed in and sent more than one refresh period apart: the
// page's refresh once put the old path back into the field before it was
// sent.
// A peer's last sync time is a time once a file has arrived from it, in
// each place that shows it: the local API's peers, the page's folder list
// and the console's detailed information.
TEST_F(AgentLocalFaceTest, APeersLastSyncTimeShowsOnceAFileHasArrived) {
  TestConsole console(
      R"({"rules":[{"on":"id","send":[{"m":"status","subsystem":"auth","status":"approved"}]}]})");
  ASSERT_TRUE(console.Started());
  AgentGroup::Member& a = AddMember("a", console.Address());
  AgentGroup::Member& b = AddMember("b");
  const int64_t before = static_cast<int64_t>(time(nullptr));
  Start(a);
  Start(b);
  Join(a, b);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(WriteFileText(b.folder + "/arrived.txt", "from b"));
  ASSERT_EQ(WaitEqual(a, b), "") << Logs(a, b);
  ASSERT_TRUE(console.WaitForReceived("id"));
  const std::string consolePeer = console.LastReceived("id").peer;

  // Each place's text and the expression giving its peers' times as a list.
  int asked = 0;
  const struct {
    const char* place;
    std::function<std::string()> ask;
    const char* times;
  } places[] = {
      {"get_folder_peers", [&] { return Body(a, "get_folder_peers&id=" + FolderId(a)); },
       "[p['synced'] for p in v]"},
      {"the page's folders", [&] { return Gui(a, "action=getsyncfolders").body; },
       "[p['lastsynctime'] for p in v['folders'][0]['peers']]"},
      {"the console's detailed information",
       [&] {
         const std::string token = "info-" + std::to_string(++asked);
         console.SendTo(consolePeer, R"([{"m":"action","action":"get_detailed_info","token":")" +
                                         token + R"("}])");
         std::string reply;
         WaitFor([&] {
           for (const TestConsole::Frame& frame : console.Received()) {
             if (frame.text.find(R"("token":")" + token + "\"") != std::string::npos) {
               reply = frame.text;
             }
           }
           return !reply.empty();
         });
         return reply;
       },
       "[p['last_synced'] for t in json.loads(v['info'])['transfers'] for p in t['peers'] if "
       "p['online']]"},
  };
  for (const auto& place : places) {
    SCOPED_TRACE(place.place);
    std::string text;
    std::string times;
    const bool shown = WaitFor(
        [&] {
          text = place.ask();
          times = Eval(text, "(lambda t: len(t) == 1 and " + std::to_string(before) +
                                 " <= t[0] <= __import__('time').time())(" + place.times + ")");
          return times == "True";
        },
        kChange, std::chrono::milliseconds(500));
    EXPECT_TRUE(shown) << text.substr(0, 3000);
  }
}

TEST_F(AgentLocalFaceTest, ThePageInABrowserWatchesAndSteersTheFolder) {
  AgentGroup::Member& a = AddMember("a");
  AgentGroup::Member& b = AddMember("b");
  ASSERT_TRUE(WritePatternFile(a.folder + "/first.bin", 65536, 1));
  Start(a);
  Start(b);
  Join(a, b);
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(WaitEqual(a, b, std::chrono::seconds(120)), "") << Logs(a, b);

  const std::string steps = group_.Work() / "browser";
  ASSERT_EQ(mkdir(steps.c_str(), 0755), 0);
  RunningProgram browser({"node", SourceDir() + "/tools/web-ui-check.js",
                          "http://127.0.0.1:" + std::to_string(LocalApi::ApiPort(b)) + "/gui/",
                          steps, std::string("admin:") + kPassword},
                         steps, group_.Work() / "browser.output");
  int step = 0;
  const auto Step = [&](const std::string& json,
                        std::chrono::seconds deadline = std::chrono::seconds(90)) {
    return BrowserStep(steps, step, browser, json, deadline);
  };
  // The answer's value: a text as it stands, anything else as JSON.
  const auto Value = [](const std::string& answer) {
    return Eval(answer,
                "v['value'] if isinstance(v.get('value'), str) else json.dumps(v.get('value'))");
  };
  const auto Wait = [&](const std::string& until, int seconds = 45) {
    return Step(R"({"do": "wait", "seconds": )" + std::to_string(seconds) + R"(, "until": )" +
                    Quoted(until) + "}",
                std::chrono::seconds(std::max(90, seconds + 30)));
  };
  const std::string row = "document.querySelector('#folders tbody tr')";

  // The folder with its name and one online peer, once the page loaded: the
  // peer says it is connected and when it last synced.
  Wait("document.getElementById('version').textContent !== '' && " + row + " && " + row +
       ".querySelector('.folder-name').textContent === 'folder' && " + row +
       ".cells[3].textContent.startsWith('a (connected, last synced ')");
  const std::string sizeBefore =
      Value(Step(R"({"do": "eval", "expression": )" +
                 Quoted(row + ".querySelector('.folder-size').textContent") + "}"));

  // The page opened at an address that carries the credentials, as a user
  // may type it, lists the same folder; the console that does not answer
  // (the members name one where nothing listens) stands as a notice.
  {
    const std::string typed = group_.Work() / "browser-typed";
    ASSERT_EQ(mkdir(typed.c_str(), 0755), 0);
    RunningProgram second({"node", SourceDir() + "/tools/web-ui-check.js",
                           "http://admin:" + Encoded(kPassword) +
                               "@127.0.0.1:" + std::to_string(LocalApi::ApiPort(b)) + "/gui/",
                           typed, std::string("admin:") + kPassword},
                          typed, typed + ".output");
    int typedStep = 0;
    BrowserStep(typed, typedStep, second,
                R"({"do": "wait", "seconds": 45, "until": )" +
                    Quoted(row + " && " + row +
                           ".querySelector('.folder-name').textContent === 'folder' && " +
                           "[...document.querySelectorAll('#core-errors div')].some(d => " +
                           "d.className === 'notice' && d.textContent.includes('No connection " +
                           "to Management Console')) && !document.querySelector(" +
                           "'#core-errors div:not(.notice)')") +
                    "}");
    const std::string report = Value(BrowserStep(typed, typedStep, second, R"({"do": "report"})"));
    EXPECT_EQ(Eval(report, "(v['console_errors'], v['bad_status'], v['requests'] > 3)"),
              "(0, 0, True)")
        << report << ReadFileText(typed + ".output");
    EXPECT_TRUE(WaitFor([&] { return !second.IsRunning(); }, std::chrono::seconds(60)));
    second.Stop();
  }

  // A file made on A grows the size B's page shows, within two rescans.
  ASSERT_TRUE(WritePatternFile(a.folder + "/second.bin", 3u << 20, 2));
  Wait(row + ".querySelector('.folder-size').textContent !== " + Quoted(sizeBefore));
  // The README's picture of the page: this step's screenshot, where
  // QM_WEB_UI_SCREENSHOT names.
  if (const char* picture = getenv("QM_WEB_UI_SCREENSHOT"); picture != nullptr && *picture) {
    EXPECT_EQ(RunTool({"cp", steps + "/step-" + std::to_string(step) + ".png", picture}).exitCode,
              0);
  }

  // Pause: the folder reports paused and holds back A's new file until
  // Resume.
  Step(R"({"do": "click", "selector": "#pause-button"})");
  EXPECT_TRUE(WaitFor(
      [&] {
        return Eval(Gui(b, "action=getsyncfolders").body, "v['folders'][0]['paused']") == "True";
      },
      kChange, std::chrono::milliseconds(500)));
  Wait("document.getElementById('pause-button').textContent === 'Resume'");
  ASSERT_TRUE(WriteFileText(a.folder + "/while-paused.txt", "held back\n"));
  const int scans = a.Scans();
  EXPECT_TRUE(WaitFor([&] { return a.Scans() >= scans + 2; }, kChange));
  EXPECT_NE(access((b.folder + "/while-paused.txt").c_str(), F_OK), 0);
  Step(R"({"do": "click", "selector": "#pause-button"})");
  EXPECT_EQ(WaitEqual(a, b), "") << Logs(a, b);
  EXPECT_EQ(Eval(Gui(b, "action=getsyncfolders").body, "v['folders'][0]['paused']"), "False");

  // A device name set through the API reaches the page by the long poll.
  EXPECT_EQ(Eval(Body(b, "set_prefs&device_name=renamed-b"), "v['device_name']"), "renamed-b");
  Wait("document.getElementById('device-name').textContent === 'renamed-b'");

  // The history lists the received files.
  Step(R"({"do": "click", "selector": "nav button[data-view='history']"})");
  if (Eval(Wait("document.getElementById('history').textContent.includes('while-paused.txt')"),
           "v['ok']") != "True") {
    ADD_FAILURE() << Gui(b, "action=history&length=30").body;
  }

  // The log view shows a line the page wrote, and the download holds it.
  Step(
      R"js({"do": "eval", "expression": "window.QmApi.call('log', {value: 'face-check-line'}).then(() => true)"})js");
  Step(R"({"do": "click", "selector": "nav button[data-view='log']"})");
  Wait("document.getElementById('log').textContent.includes('JS: face-check-line')");
  const std::string downloaded = Value(Step(R"({"do": "download", "selector": "#download-log"})"));
  EXPECT_NE(ReadFileText(downloaded).find("JS: face-check-line"), std::string::npos) << downloaded;

  // The storage path's setting reports its task's result.
  const std::string storagePath = group_.Work() / "b-folders";
  Step(R"({"do": "click", "selector": "nav button[data-view='settings']"})");
  Wait("!document.getElementById('storage-path').disabled");
  Step(R"({"do": "eval", "expression": )" +
       Quoted("document.getElementById('storage-path').value = " + Quoted(storagePath) + "; true") +
       "}");
  // Past the page's refresh period of 3 s, the typed path still stands.
  std::this_thread::sleep_for(std::chrono::seconds(4));
  Step(R"({"do": "click", "selector": "#storage-form button"})");
  if (Eval(Wait("document.getElementById('storage-result').textContent.includes(" +
                    Quoted(storagePath) + ")",
                90),
           "v['ok']") != "True") {
    ADD_FAILURE() << "the page shows: "
                  << Value(Step(R"({"do": "eval", "expression": )"
                                R"("document.getElementById('storage-result').textContent"})"));
  }

  // kill -9 of A while the page polls B and a file is on its way: after a
  // restart the folders end equal.
  Step(R"({"do": "click", "selector": "nav button[data-view='folders']"})");
  ASSERT_TRUE(WritePatternFile(a.folder + "/during-kill.bin", 4u << 20, 3));
  std::this_thread::sleep_for(std::chrono::seconds(6));
  ASSERT_TRUE(group_.Kill(a));
  Start(a);
  EXPECT_EQ(WaitEqual(a, b, std::chrono::seconds(90)), "") << Logs(a, b);
  Wait(row + ".cells[3].textContent.startsWith('a (connected, last synced ')");

  const std::string report = Value(Step(R"({"do": "report"})"));
  EXPECT_EQ(Eval(report,
                 "(v['console_errors'], v['bad_status'], v['without_token'], "
                 "v['secret_in_url'], v['events_answered'] > 0, v['requests'] > 20)"),
            "(0, 0, 0, 0, True, True)")
      << report << ReadFileText(group_.Work() / "browser.output");
  EXPECT_TRUE(WaitFor([&] { return !browser.IsRunning(); }, std::chrono::seconds(60)));
  EXPECT_EQ(browser.Stop(), 0) << ReadFileText(group_.Work() / "browser.output");
  for (int n = 1; n < step; ++n) {
    const std::string shot = steps + "/step-" + std::to_string(n) + ".png";
    const ToolResult colours = RunTool({"python3", SourceDir() + "/tools/png-colours.py", shot});
    EXPECT_EQ(colours.exitCode, 0) << shot;
    EXPECT_GT(atoi(colours.output.c_str()), 1) << shot;
  }
  for (AgentGroup::Member* member : {&a, &b}) {
    EXPECT_EQ(ShutDown(*member), 0) << member->name;
    ExpectIntact(*member);
  }
}

// A script-only job through the API runs its script, and REST v3 lists its
// run with the finish time.
TEST_F(AgentLocalFaceTest, AScriptJobRunsItsScriptAndItsRunIsListed) {
  AgentGroup::Member& a = AddMember("a");
  Start(a);
  const std::string added = Body(a, "add_transfer&type=3");
  const std::string id = Eval(added, "v['id']");
  ASSERT_FALSE(id.empty()) << added;
  std::string runs = Rest(a, "/api/v3/runs").body;
  const std::string runId =
      Eval(runs, "[r['run_id'] for r in v if str(r['id']) == '" + id + "'][0]");
  ASSERT_FALSE(runId.empty()) << runs;
  const std::string done = group_.Work() / "done.txt";
  EXPECT_EQ(Body(a, "set_transfer_command&id=" + id +
                        "&commit=1&command=" + Encoded("echo done > " + done)),
            R"({"error":0})");
  EXPECT_TRUE(WaitFor([&] { return ReadFileText(done) == "done\n"; }, kChange)) << a.Log();
  std::string run;
  EXPECT_TRUE(WaitFor(
      [&] {
        run = Rest(a, "/api/v3/runs/" + runId).body;
        return Eval(run, "[r['finish_time'] > 0 for r in v if str(r['id']) == '" + id + "']") ==
               "[True]";
      },
      kChange, std::chrono::milliseconds(500)))
      << run;
  EXPECT_EQ(ShutDown(a), 0);
}

}  // namespace
}  // namespace agent_local_face_test
