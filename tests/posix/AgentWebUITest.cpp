// The built agent's web UI with curl: the redirects, the page from the
// archive linked into the agent, the token page, the address restriction,
// the credentials, the built-in actions and the script interface's actions
// through the page's own road (the session cookie and the request token),
// the log download, and a long task's result through the events long poll.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/AgentStorageTest.h"
#include "support/LocalApiClient.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/WaitFor.h"

namespace {

struct Reply {
  int status = 0;
  std::string head;
  std::string body;
};

class AgentWebUITest : public AgentStorageTest {
 protected:
  AgentWebUITest() : AgentStorageTest(QM_AGENT_PROGRAM) {}

  // The agent with a web UI on loopback, a console address that nothing
  // answers (so that the web UI stays on) and the extra configuration text.
  void StartAgent(const std::string& extra = "\"agree_to_EULA\": \"yes\"") {
    ASSERT_TRUE(
        WriteFileText(work_ / "sync.conf", R"({"management_server": {"host": "127.0.0.1:8443"}, )" +
                                               extra + R"(, "webui": {"listen": "127.0.0.1:0"}})"));
    agent_.emplace(Arguments(work_ / "sync.log", {"--config", work_ / "sync.conf"}), work_.Path(),
                   work_ / "output", std::vector<std::pair<int, int>>{});
    ASSERT_TRUE(WaitUntilUp(*agent_, work_ / "sync.log")) << ReadFileText(work_ / "output");
    ASSERT_TRUE(WaitFor([&] {
      port_ = Stored("http.port");
      return !port_.empty();
    }));
  }
  void TearDown() override {
    if (agent_) {
      EXPECT_EQ(agent_->Stop(), 0);
    }
  }

  // One curl request with the test's cookie jar.
  Reply Get(const std::string& path, const std::vector<std::string>& extra = {},
            const char* maxTime = "30") {
    const std::string jar = work_ / "cookies";
    std::vector<std::string> arguments = {"curl", "-s", "-i", "--max-time", maxTime,
                                          "-c",   jar,  "-b", jar};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    arguments.push_back("http://127.0.0.1:" + port_ + path);
    const std::string text = RunTool(arguments).output;
    Reply reply;
    const size_t end = text.find("\r\n\r\n");
    reply.head = text.substr(0, end);
    reply.body = end == std::string::npos ? std::string() : text.substr(end + 4);
    if (text.size() > 12) reply.status = atoi(text.c_str() + 9);
    return reply;
  }
  // The request token of the jar's session, from the token page.
  std::string Token() {
    const Reply page = Get("/gui/token.html");
    const size_t start = page.body.find("none;'>");
    return start == std::string::npos
               ? std::string()
               : page.body.substr(start + 7, page.body.find('<', start) - start - 7);
  }
  Reply Action(const std::string& query, const char* maxTime = "30") {
    if (token_.empty()) token_ = Token();
    return Get("/gui/?" + query + "&token=" + token_, {}, maxTime);
  }
  static std::string Header(const Reply& reply, const std::string& name) {
    const size_t at = reply.head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return std::string();
    const size_t start = at + name.size() + 4;
    return reply.head.substr(start, reply.head.find("\r\n", start) - start);
  }

  std::optional<RunningProgram> agent_;
  std::string port_;
  std::string token_;
};

TEST_F(AgentWebUITest, ThePageTheTokenAndTheRedirectsAnswerAsTheConnectionRules) {
  StartAgent();
  for (const char* path : {"/", "/gui"}) {
    const Reply redirect = Get(path);
    EXPECT_EQ(redirect.status, 301) << path;
    EXPECT_EQ(Header(redirect, "Location"), "/gui/") << path;
  }
  const Reply page = Get("/gui/");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(Header(page, "Content-Type"), "text/html");
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  EXPECT_EQ(Get("/gui/index.html").body, page.body);
  EXPECT_EQ(Get("/gui/INDEX.HTML").status, 404);
  EXPECT_EQ(Get("/gui/no-such.js").status, 404);
  EXPECT_EQ(Get("/gui/js/app.js?v=1").status, 200);
  const Reply other = Get("/favicon.icox");
  EXPECT_EQ(other.status, 400);
  const Reply favicon = Get("/favicon.ico");
  EXPECT_EQ(favicon.status, 404);
  EXPECT_EQ(Header(favicon, "Connection"), "close");

  const Reply tokenPage = Get("/gui/token.html");
  EXPECT_TRUE(std::regex_match(tokenPage.body,
                               std::regex("<html><div id='token' style='display:none;'>[^<]+"
                                          "</div></html>")))
      << tokenPage.body;
  const Reply noToken = Get("/gui/?action=version");
  EXPECT_EQ(noToken.status, 400);
  EXPECT_EQ(noToken.head.substr(0, noToken.head.find("\r\n")), "HTTP/1.1 400 Invalid request");
  const Reply version = Action("action=version");
  EXPECT_EQ(version.status, 200);
  EXPECT_EQ(Header(version, "Content-Type"), "application/json; charset=utf-8");
  EXPECT_TRUE(std::regex_search(
      version.body, std::regex(R"re(^\{"status":200,"value":"\d+\.\d+\.\d+ \(\d+\)"\}$)re")))
      << version.body;
}

TEST_F(AgentWebUITest, TheBuiltInActionsBrowseCheckAndCreateFolders) {
  StartAgent();
  const std::string root = work_ / "browse";
  ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileText(root + "/readonly.txt", "x"));
  ASSERT_EQ(chmod((root + "/readonly.txt").c_str(), 0444), 0);
  ASSERT_EQ(mkdir((root + "/b").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root + "/A").c_str(), 0755), 0);
  struct Case {
    std::string query;
    std::string expected;
  };
  const Case cases[] = {
      {"action=getdir&dir=" + root, R"({"folders":[")" + root + "/A\",\"" + root + R"(/b"]})"},
      {"action=getdir&files=&dir=" + root + "/", R"({"files":[")" + root +
                                                     R"(//readonly.txt"],"folders":[")" + root +
                                                     "//A\",\"" + root + R"(//b"]})"},
      {"action=credentials", R"({"value":{"haspassword":false,"username":"admin"}})"},
      {"action=getattr&path=" + root + "/missing",
       R"({"error":1000000000101,"message":"Don't have permissions to write to the selected folder."})"},
      {"action=adddir&dir=" + root + "/A",
       R"({"error":1000000000109,"message":"Destination folder already exists","path":")" + root +
           R"(/A/"})"},
  };
  for (const Case& c : cases) {
    const Reply reply = Action(c.query);
    EXPECT_EQ(reply.status, 200) << c.query;
    EXPECT_EQ(reply.body, c.expected) << c.query;
  }
  const Reply top = Action("action=getdir&dir=/");
  EXPECT_EQ(top.body.rfind(R"({"folders":["//)", 0), 0u) << top.body;
  EXPECT_EQ(top.body.find("\"files\""), std::string::npos) << top.body;
  // Root's access checks pass whatever the mode bits say.
  const Reply attributes = Action("action=getattr&path=" + root + "/readonly.txt");
  EXPECT_NE(attributes.body.find("\"read\":true"), std::string::npos) << attributes.body;
  EXPECT_NE(attributes.body.find("\"dir\":false"), std::string::npos) << attributes.body;
  EXPECT_NE(attributes.body.find("\"available_space\":"), std::string::npos) << attributes.body;
  const Reply made = Action("action=adddir&dir=" + root + "/new/deeper");
  EXPECT_EQ(made.body, R"({"path":")" + root + R"(/new/deeper/"})");
  struct stat status;
  EXPECT_EQ(stat((root + "/new/deeper").c_str(), &status), 0);

  const Reply log = Action("action=downloadlog");
  EXPECT_EQ(log.status, 200);
  EXPECT_TRUE(
      std::regex_match(Header(log, "Content-Disposition"),
                       std::regex(R"(attachment; filename="VaromilentSync\d{14}_\d{8}\.log")")))
      << log.head;
  EXPECT_NE(log.body.find("Configuration from file"), std::string::npos);
}

TEST_F(AgentWebUITest, BeforeConsentCredentialsGoToTheInterfaceAndTheSpecialActionsAreRefused) {
  StartAgent("\"agree_to_EULA\": \"no\"");
  EXPECT_EQ(Action("action=credentials").body, R"({"error":"Unknown action"})");
  EXPECT_EQ(Action("action=downloadlog").status, 400);
  EXPECT_EQ(Action("action=events").status, 400);
}

TEST_F(AgentWebUITest, TheInterfacesActionsAnswerThroughThePagesRoad) {
  StartAgent();
  struct Case {
    std::string query;
    int status;
    std::string expected;  // the body, or a part of it after "~"
  };
  const Case cases[] = {
      {"action=ostype", 200, R"({"status":200,"value":"linux"})"},
      {"action=Version", 400, R"({"error":"Unknown action"})"},
      {"action=setpause", 500, R"({"error":"'value' parameter is required","status":500})"},
      {"action=setpause&value=true", 500, R"({"error":"pausing is not allowed","status":500})"},
      {"action=history&start=abc", 500, R"({"error":"'start' value is invalid","status":500})"},
      {"action=history&order=2", 500, R"({"error":"'order' value is invalid","status":500})"},
      {"action=history&start=5x", 200, "~\"status\":200"},
      {"action=sleep&time=abc", 500,
       R"({"error":"'time' parameter value is invalid","status":500})"},
      {"action=getsyncfolders", 200, R"({"folders":[],"status":200})"},
      {"action=getsyncjobs", 200, R"({"status":200,"value":{"jobs":[]}})"},
      {"action=setsettings&dlrate=5", 500,
       R"({"error":"Bandwidth management is forbidden","status":500})"},
      {"action=getscheduler", 200,
       R"({"status":200,"value":[{"enabled":false,"rules":[]},{"enabled":false,"rules":[]}]})"},
      {"action=setfoldersstoragepath&path=relative/path", 200, "~\"error\":1000000000126"},
      {"action=disconnecttransfer&id=1", 500, R"({"error":"transfer not found","status":500})"},
      {"action=changepathofsyncfolder&id=1&path=/x", 500,
       R"({"error":"transfer not found","status":500})"},
      // The share id is compared in lower-case hex; the console client keeps
      // no job waiting for a path.
      {"action=setpendingjobpath&path=/x&share_id=AB", 500,
       R"({"error":"job not found","status":500})"},
      {"action=getmanagedclientstate", 200, "~\"state\":"},
  };
  for (const Case& c : cases) {
    const Reply reply = Action(c.query);
    EXPECT_EQ(reply.status, c.status) << c.query << " " << reply.body;
    if (c.expected[0] == '~') {
      EXPECT_NE(reply.body.find(c.expected.substr(1)), std::string::npos) << c.query << reply.body;
    } else {
      EXPECT_EQ(reply.body, c.expected) << c.query;
    }
  }
  // The page's text in the log stays one line.
  EXPECT_EQ(Action("action=log&value=forged%0A%5B2026-01-01%5D%20line").status, 200);
  EXPECT_TRUE(WaitFor([&] {
    return ReadFileText(work_ / "sync.log").find("JS: forged\\x0a[2026-01-01] line") !=
           std::string::npos;
  }));
  // A page's sleep of 600 s waits no longer than the cap of 10 s: answered
  // to the second, and a loaded machine adds its own delay, far below what
  // an uncapped sleep would take.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Action("action=sleep&time=600000", "60").status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

// A page's sleep holds up nothing else: while it waits, the actions that the
// core thread answers go on being answered, and the sleep answers once its
// time has passed.
TEST_F(AgentWebUITest, WhileAPageSleepsItsOtherActionsAreAnswered) {
  StartAgent();
  token_ = Token();
  ASSERT_FALSE(token_.empty());
  // The sleeper reads a jar of its own: the other requests' curl rewrites
  // the test's jar as they go, and a read in the middle finds it empty.
  const std::string sleeperJar = work_ / "sleeper-cookies";
  ASSERT_TRUE(WriteFileText(sleeperJar, ReadFileText(work_ / "cookies")));
  std::atomic<bool> slept{false};
  std::string sleepReply;
  std::chrono::steady_clock::duration sleepTook{};
  std::thread sleeper([&] {
    const auto start = std::chrono::steady_clock::now();
    sleepReply = RunTool({"curl", "-s", "--max-time", "60", "-b", sleeperJar,
                          "http://127.0.0.1:" + port_ + "/gui/?action=sleep&time=10000&token=" +
                              token_})
                     .output;
    sleepTook = std::chrono::steady_clock::now() - start;
    slept.store(true);
  });
  int answeredMeanwhile = 0;
  while (!slept.load()) {
    const Reply reply = Action("action=ostype");
    if (reply.status == 200 && !slept.load()) ++answeredMeanwhile;
  }
  sleeper.join();
  EXPECT_EQ(sleepReply, R"({"status":200})");
  EXPECT_GE(sleepTook, std::chrono::seconds(10));
  // Held by the sleep, the core thread would answer the first one after it.
  EXPECT_GE(answeredMeanwhile, 5);
}

TEST_F(AgentWebUITest, AStoragePathTaskAnswers202AndItsResultArrivesThroughTheEvents) {
  StartAgent();
  const std::string target = work_ / "folders";
  const Reply started = Action("action=setfoldersstoragepath&path=" + target);
  EXPECT_EQ(started.status, 202) << started.body;
  std::smatch id;
  ASSERT_TRUE(std::regex_search(started.body, id, std::regex(R"re("task_id":"(\d+)")re")))
      << started.body;
  // The page's long poll, which keeps the session listening for events.
  std::mutex mutex;
  std::string events;
  std::atomic<bool> stop{false};
  std::thread poll([&] {
    while (!stop.load()) {
      const std::string got =
          RunTool({"curl", "-s", "--max-time", "5", "-b", work_ / "cookies",
                   "http://127.0.0.1:" + port_ + "/gui/?action=events&token=" + token_})
              .output;
      std::lock_guard<std::mutex> lock(mutex);
      events += got;
    }
  });
  // A task that completed before the session listened is not queued for
  // it: start tasks until one's result comes through.
  std::vector<std::string> ids = {id[1].str()};
  const bool delivered = WaitFor(
      [&] {
        {
          std::lock_guard<std::mutex> lock(mutex);
          for (const std::string& taskId : ids) {
            if (events.find(taskId) != std::string::npos) return true;
          }
        }
        std::smatch next;
        const Reply again = Action("action=setfoldersstoragepath&path=" + target);
        if (std::regex_search(again.body, next, std::regex(R"re("task_id":"(\d+)")re"))) {
          ids.push_back(next[1].str());
        }
        return false;
      },
      std::chrono::seconds(60), std::chrono::seconds(1));
  stop.store(true);
  poll.join();
  ASSERT_TRUE(delivered) << events;
  EXPECT_NE(events.find("{\"id\":62,"), std::string::npos) << events;
  EXPECT_NE(events.find(target), std::string::npos) << events;
  struct stat status;
  EXPECT_EQ(stat(target.c_str(), &status), 0);
  EXPECT_TRUE(WaitFor([&] {
    return Action("action=getfoldersstoragepath").body.find(target) != std::string::npos;
  }));
}

// A folder added through the local API on the same listener, then listed
// through the page's road once its scan has found both entries.
TEST_F(AgentWebUITest, TheFilesListOfAFolderNamesItsEntriesAndRefusesBadRequests) {
  StartAgent(R"("agree_to_EULA": "yes", "client_api_enabled": true)");
  const std::string dir = work_ / "listed";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileText(dir + "/a.txt", "hello"));
  ASSERT_EQ(mkdir((dir + "/sub").c_str(), 0755), 0);
  const std::string secrets = Get("/api?method=get_secrets").body;
  const std::string secret = LocalApi::Eval(secrets, "v['read_write']");
  ASSERT_FALSE(secret.empty()) << secrets;
  const std::string added =
      Get("/api?method=add_folder&dir=" + LocalApi::Encoded(dir) + "&secret=" + secret + "&force=1")
          .body;
  const std::string id = LocalApi::Eval(added, "v['id']");
  ASSERT_FALSE(id.empty()) << added;

  std::string listing;
  EXPECT_TRUE(WaitFor(
      [&] {
        listing = Action("action=getfileslist&folderid=" + id + "&path=&requestid=r1").body;
        return LocalApi::Eval(listing, "len(v['value']['files'])") == "2";
      },
      std::chrono::seconds(60)))
      << listing;
  EXPECT_EQ(LocalApi::Eval(listing,
                           "(v['status'], v['value']['requestid'], "
                           "v['value']['totalsize'])"),
            "(200, 'r1', 2)")
      << listing;
  EXPECT_EQ(LocalApi::Eval(listing,
                           "sorted((f['name'], f['type'], f['size'], "
                           "f.get('progress')) for f in v['value']['files'])"),
            "[('a.txt', 1, 5, '1.00'), ('sub', 2, 0, None)]")
      << listing;

  const struct {
    std::string query;
    const char* body;
  } kRefused[] = {
      {"action=getfileslist&folderid=x",
       R"({"error":"'folderid' parameter must be a number","status":500})"},
      {"action=getfileslist&folderid=", R"({"error":"No folder with such id","status":500})"},
      {"action=getfileslist&folderid=" + id + "&path=missing",
       R"({"error":"Node for specified path does not exist","status":500})"},
  };
  for (const auto& c : kRefused) EXPECT_EQ(Action(c.query).body, c.body) << c.query;
}

TEST_F(AgentWebUITest, WithMaskOneTheTraceNeverWritesTheRequestToken) {
  ASSERT_TRUE(WriteFileText(StoragePath("debug.txt"), R"({"log_mask":"00000001"})"));
  StartAgent();
  const std::string token = Token();
  token_ = token;
  ASSERT_FALSE(token.empty());
  EXPECT_TRUE(WaitFor(
      [&] {
        Action("action=version");
        return ReadFileText(work_ / "sync.log").find("API: <-- version(") != std::string::npos;
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(ReadFileText(work_ / "sync.log").find(token), std::string::npos);
}

// The page itself in headless Chromium (tools/webui-page-check.js): it loads
// without console errors, every action it calls is answered 200 and carries
// the request token and no secret, the log view shows a line the page wrote,
// and what it draws is not blank.
TEST_F(AgentWebUITest, ThePageRunsInABrowserOnItsOwnActions) {
  StartAgent();
  const std::string screenshot = work_ / "page.png";
  const ToolResult checked = RunTool({"node", SourceDir() + "/tools/webui-page-check.js",
                                      "http://127.0.0.1:" + port_ + "/gui/", screenshot});
  ASSERT_EQ(checked.exitCode, 0) << checked.output;
  const std::string& report = checked.output;
  for (const char* line : {"console_errors 0\n", "bad_status 0\n", "without_token 0\n",
                           "secret_in_url 0\n", "log_line_shown 1\n"}) {
    EXPECT_NE(report.find(line), std::string::npos) << line << report;
  }
  EXPECT_EQ(report.find("actions 0\n"), std::string::npos) << report;
  // The text of each transfer status code: a synced folder once showed "No peers".
  for (const char* line :
       {"status_1 Paused\n", "status_2 Stopped\n", "status_3 Receiving\n", "status_4 Sending\n",
        "status_5 Syncing\n", "status_6 Incomplete\n", "status_7 Synced\n", "status_8 No peers\n",
        "status_9 Pending\n", "status_10 Invalid\n", "status_11 Never connected\n",
        "status_12 Aborted\n"}) {
    EXPECT_NE(report.find(line), std::string::npos) << line << report;
  }
  // More than one colour in the screenshot: the page drew something.
  const ToolResult colours =
      RunTool({"python3", SourceDir() + "/tools/png-colours.py", screenshot});
  ASSERT_EQ(colours.exitCode, 0) << colours.output;
  EXPECT_GT(atoi(colours.output.c_str()), 1) << colours.output;
}

}  // namespace
