// The one gate of the local faces, tried as another local user would: every
// APIv1 method, REST v3 route, web UI action and desktop host API call, taken
// from the agent's own dispatch tables, asked of a built agent run as root
// (in the test's network namespace) by "nobody" (curl under setpriv) without
// a password, with a wrong one, and as a web UI password holder; each
// answer compared with what the password holder's table gives that caller.
// A method that has no row in that table fails here, and the requests that
// once handed the agent to another user are among the rows: the agent lives
// through them, and nothing of them happened.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "api/desktop/RestApiV3.h"
#include "api/desktop/SyncApi.h"
#include "core/WebuiConnection.h"
#include "gui/webui/desktop/AgentJSApi.h"
#include "gui/webui/desktop/SyncJSApi.h"
#include "net/http/CallerGate.h"
#include "support/AgentGroup.h"
#include "support/LocalApiClient.h"
#include "support/RunAsNobody.h"
#include "support/RunTool.h"
#include "support/WaitFor.h"

namespace agent_local_gate_test {
namespace {

using HttpServer::Face;
using HttpServer::HolderRight;
using HttpServer::HolderRow;
using LocalApi::Call;
using LocalApi::CallUnder;
using LocalApi::Encoded;
using LocalApi::Eval;

constexpr const char* kPassword = "Gate-Pass-40d2";

// One request of the sweep: what it asks, and the holder's row for it (null:
// a call no listener serves, such as the desktop host's own).
struct Row {
  Face face;
  std::string name;
  std::string target;
  std::vector<std::string> curl;
  const HolderRow* holder;
};

// text with its first "{...}" segment replaced by "1".
std::string Filled(std::string path) {
  const size_t open = path.find('{');
  if (open != std::string::npos) path.replace(open, path.find('}', open) - open + 1, "1");
  return path;
}

// The path parameters of a kPathsInside row, each set to outside.
std::string PathParams(const HolderRow* row, const std::string& outside) {
  if (row == nullptr || row->right != HolderRight::kPathsInside) return std::string();
  std::string query;
  std::string names = row->detail;
  while (!names.empty()) {
    const size_t comma = names.find(',');
    query += "&" + names.substr(0, comma) + "=" + Encoded(outside);
    names = comma == std::string::npos ? std::string() : names.substr(comma + 1);
  }
  return query;
}

// Every call of every face, from the dispatch tables; the web UI's and the
// desktop host's actions both go to "/gui/?action=".
std::vector<Row> AllRows(const std::string& outside) {
  std::vector<Row> rows;
  for (const std::string& name : SyncApi::MethodNames()) {
    const HolderRow* row = HttpServer::CallerGate::FindHolderRow(Face::kApiV1, name);
    rows.push_back({Face::kApiV1, name, "/api?method=" + name + PathParams(row, outside), {}, row});
  }
  for (const RestDispatch::Route& route : RestApiV3::Routes()) {
    const std::string method = RestDispatch::MethodName(route.method);
    const std::string name = method + " " + route.path;
    std::vector<std::string> curl = {"-X", method};
    if (method != "GET") curl = {"-X", method, "-H", "Content-Type: application/json", "-d", "{}"};
    rows.push_back({Face::kRestV3, name, Filled(route.path), curl,
                    HttpServer::CallerGate::FindHolderRow(Face::kRestV3, name)});
  }
  std::set<std::string> webUI;
  for (const char* name : WebuiConnection::ServerActions()) webUI.insert(name);
  for (const std::string& name : AgentJSApi().ActionNames()) webUI.insert(name);
  std::set<std::string> all = webUI;
  for (const std::string& name : SyncJSApi().ActionNames()) all.insert(name);
  for (const std::string& name : all) {
    const HolderRow* row = HttpServer::CallerGate::FindHolderRow(Face::kWebUI, name);
    // The events long poll waits for events: its answer is not awaited.
    std::vector<std::string> curl;
    if (name == "events") curl = {"--max-time", "2"};
    rows.push_back({webUI.count(name) != 0 ? Face::kWebUI : Face::kPage, name,
                    "/gui/?action=" + name + PathParams(row, outside), curl, row});
  }
  return rows;
}

bool Exists(const std::string& path) {
  struct stat status {};
  return stat(path.c_str(), &status) == 0;
}

bool Refused(int status) {
  return status == 401 || status == 403 || status == 429;
}

class AgentLocalGateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!CanRunAsNobody()) {
      GTEST_SKIP() << "needs root and a user \"nobody\" to switch to";
    }
    ASSERT_TRUE(group_.Ready());
    agent_ = &group_.Add("gate");
    AgentGroup::FolderConfig config;
    config.extraTop = R"(, "client_api_enabled": true, "agree_to_EULA": "yes", )"
                      R"("webui": {"listen": "127.0.0.1:0"})";
    group_.WriteConfig(*agent_, config);
    apiPort_ = std::to_string(LocalApi::ApiPort(*agent_));
  }

  void Start(const std::vector<std::string>& extra) {
    agent_->extraArguments = {"--apiport", apiPort_, "--setting", "webui.token_auth=0"};
    agent_->extraArguments.insert(agent_->extraArguments.end(), extra.begin(), extra.end());
    ASSERT_TRUE(group_.Start(*agent_)) << agent_->Output();
    ASSERT_TRUE(WaitFor([&] { return Alive(); }, std::chrono::seconds(60)))
        << agent_->Log() << agent_->Output();
  }

  // The agent's own user (root) is answered.
  bool Alive() {
    std::vector<std::string> credentials;
    if (withPassword_) credentials = {"-u", std::string("admin:") + kPassword};
    return Call(*agent_, "/api?method=get_os", credentials).status == 200;
  }

  void TearDown() override {
    if (agent_ != nullptr && agent_->starts > 0) {
      EXPECT_EQ(agent_->Log().find("assert failed"), std::string::npos) << agent_->Log();
    }
  }

  AgentGroup group_{QM_AGENT_PROGRAM};
  AgentGroup::Member* agent_ = nullptr;
  std::string apiPort_;
  bool withPassword_ = false;
};

TEST_F(AgentLocalGateTest, EveryCallOfEveryFaceAnswersOnlyWhomTheTableLets) {
  const std::string outside = group_.Work() / "outside/made-by-nobody";
  const std::vector<Row> rows = AllRows(outside);
  // Every call a listener serves has its row: one added later without one
  // fails here (and is refused to password holders meanwhile).
  for (const Row& row : rows) {
    if (row.face != Face::kPage) {
      EXPECT_NE(row.holder, nullptr) << row.name;
    }
  }
  // The requests that once gave the agent away are rows of the sweep, and
  // none is the password holder's.
  for (const auto& [face, name] : std::vector<std::pair<Face, std::string>>{
           {Face::kApiV1, "set_server_addr"},
           {Face::kApiV1, "simulate_unhandled_exception"},
           {Face::kApiV1, "shutdown"},
           {Face::kApiV1, "set_transfer_command"},
           {Face::kApiV1, "get_secrets"},
           {Face::kApiV1, "set_prefs"},
           {Face::kWebUI, "getlog"},
           {Face::kWebUI, "setserveraddr"},
       }) {
    const HolderRow* row = HttpServer::CallerGate::FindHolderRow(face, name);
    ASSERT_NE(row, nullptr) << name;
    EXPECT_EQ(row->right, HolderRight::kNever) << name;
  }

  // Without a password: nobody is refused everything; the agent's own user
  // is served what does not stop the agent.
  Start({});
  const std::string folder = group_.Work() / "shared";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string added = Call(*agent_, "/api?method=add_folder&dir=" + Encoded(folder)).body;
  ASSERT_EQ(Eval(added, "v['error']"), "0") << added;
  const std::string secret = Eval(Call(*agent_, "/api?method=get_folders").body, "v[0]['secret']");
  ASSERT_EQ(secret.size(), 33u);
  size_t asked = 0;
  for (const Row& row : rows) {
    const LocalApi::Reply reply = CallUnder(AsNobody(), *agent_, row.target, row.curl);
    EXPECT_EQ(reply.status, 403) << "nobody, no password: " << row.target << " " << reply.body;
    EXPECT_EQ(reply.body.find(secret), std::string::npos) << row.target;
    ++asked;
  }
  ASSERT_TRUE(Alive()) << agent_->Log();
  for (const Row& row : rows) {
    if (row.holder != nullptr && row.holder->right == HolderRight::kNever) continue;
    if (row.holder != nullptr && row.holder->right == HolderRight::kPathsInside) continue;
    const LocalApi::Reply reply = Call(*agent_, row.target, row.curl);
    EXPECT_FALSE(Refused(reply.status)) << "owner: " << row.target << " " << reply.status;
  }
  EXPECT_EQ(Call(*agent_, "/api?method=get_secrets").status, 200);
  EXPECT_EQ(Call(*agent_, "/api/v3/token").status, 200);
  ASSERT_TRUE(Alive()) << agent_->Log();
  EXPECT_EQ(group_.Stop(*agent_), 0);

  // With a password: the holder (nobody with it) is served its table's
  // rows, secrets masked, paths outside the folders it may see refused; a
  // wrong password is refused every call.
  withPassword_ = true;
  Start({"--setting", std::string("webui.password=") + kPassword});
  const std::vector<std::string> holder = {"-u", std::string("admin:") + kPassword};
  for (const Row& row : rows) {
    std::vector<std::string> curl = holder;
    curl.insert(curl.end(), row.curl.begin(), row.curl.end());
    const LocalApi::Reply reply = CallUnder(AsNobody(), *agent_, row.target, curl);
    const bool served = row.holder != nullptr && row.holder->right != HolderRight::kNever &&
                        row.holder->right != HolderRight::kPathsInside;
    if (served) {
      EXPECT_FALSE(Refused(reply.status)) << "holder: " << row.target << " " << reply.status;
    } else {
      EXPECT_EQ(reply.status, 403) << "holder: " << row.target << " " << reply.body;
    }
    EXPECT_EQ(reply.body.find(secret), std::string::npos) << "holder: " << row.target;
  }
  const LocalApi::Reply folders = CallUnder(AsNobody(), *agent_, "/api?method=get_folders", holder);
  EXPECT_EQ(folders.status, 200);
  EXPECT_NE(folders.body.find(folder), std::string::npos) << folders.body;
  ASSERT_TRUE(Alive()) << agent_->Log();
  for (const Row& row : rows) {
    std::vector<std::string> curl = {"-u", "admin:wrong-guess"};
    curl.insert(curl.end(), row.curl.begin(), row.curl.end());
    const LocalApi::Reply reply = CallUnder(AsNobody(), *agent_, row.target, curl);
    EXPECT_TRUE(reply.status == 401 || reply.status == 429)
        << "wrong password: " << row.target << " " << reply.status;
    EXPECT_EQ(reply.body.find(secret), std::string::npos) << row.target;
  }
  ASSERT_TRUE(Alive()) << agent_->Log();
  std::printf("%zu calls asked by each caller\n", asked);

  // Nothing of the refused calls happened: no directory made outside, one
  // folder and no job, the folder's file still there.
  EXPECT_FALSE(Exists(outside));
  EXPECT_FALSE(Exists(group_.Work() / "outside"));
  const std::vector<std::string> own = {"-u", std::string("admin:") + kPassword};
  EXPECT_EQ(Eval(Call(*agent_, "/api?method=get_folders", own).body, "len(v)"), "1");
  EXPECT_EQ(Call(*agent_, "/api?method=get_transfers", own).body, "[]");
  EXPECT_EQ(Eval(Call(*agent_, "/api?method=get_secrets", own).body, "v['read_write']").size(),
            33u);
  EXPECT_EQ(agent_->Log().find(secret), std::string::npos);
  EXPECT_EQ(group_.Stop(*agent_), 0);
}

// set_prefs sets any agent setting by its name: a password holder who is not
// the agent's user must not route the console's connection through a proxy
// of its own nor loosen the console's TLS checks. Each setting the holder
// asks for is stored nowhere.
TEST_F(AgentLocalGateTest, PasswordHolderSetsNoAgentSettingByName) {
  withPassword_ = true;
  Start({"--setting", std::string("webui.password=") + kPassword});
  const std::vector<std::string> holder = {"-u", std::string("admin:") + kPassword};
  const std::string asked =
      "/api?method=set_prefs&mc_proxy=127.0.0.1:3128"
      "&allow_server_trusted_cert_hostname=console.holder.example"
      "&net.tls.require_mc_tokens=0&proxy_server_enabled=1";
  const LocalApi::Reply reply = CallUnder(AsNobody(), *agent_, asked, holder);
  EXPECT_EQ(reply.status, 403) << reply.body;
  ASSERT_TRUE(Alive()) << agent_->Log();
  EXPECT_EQ(group_.Stop(*agent_), 0);
  const ToolResult stored = RunTool(
      {"grep", "-rla", "-e", "127.0.0.1:3128", "-e", "console.holder.example", agent_->storage});
  EXPECT_EQ(stored.output, "") << "the holder's settings were stored";
}

}  // namespace
}  // namespace agent_local_gate_test
