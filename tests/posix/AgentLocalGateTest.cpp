// The one gate of the local faces, tried as another local user would: every
// APIv1 method, REST v3 route, web UI action and desktop host API call, taken
// from the agent's own dispatch tables, in every request shape (with and
// without a body, chunked, awaiting "100 Continue"), asked of a built agent run as root
// (in the test's network namespace) by "nobody" (curl under setpriv) without
// a password, with a wrong one, and as a web UI password holder; each
// answer compared with what the password holder's table gives that caller.
// A method that has no row in that table fails here, and the requests that
// once handed the agent to another user are among the rows: the agent lives
// through them, and nothing of them happened.

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api/desktop/RestApiV3.h"
#include "api/desktop/SyncApi.h"
#include "core/TransferSettings.h"
#include "core/TransferSettingsValue.h"
#include "core/WebuiConnection.h"
#include "gui/webui/desktop/AgentJSApi.h"
#include "gui/webui/desktop/SyncJSApi.h"
#include "net/http/CallerGate.h"
#include "support/AgentGroup.h"
#include "support/LocalApiClient.h"
#include "support/NobodySwapper.h"
#include "support/RunAsNobody.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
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
constexpr const char* kConfigTop = R"(, "client_api_enabled": true, "agree_to_EULA": "yes", )"
                                   R"("webui": {"listen": "127.0.0.1:0"})";

// One request of the sweep: what it asks, and the holder's row for it (null:
// a call no listener serves, such as the desktop host's own). method is the
// REST route's own, empty for the faces whose shape picks it.
struct Row {
  Face face;
  std::string name;
  std::string target;
  std::string method;
  std::vector<std::string> extra;
  const HolderRow* holder;
};

// How a request is framed: the attacker picks it, so every row is asked in
// each. A shape added here is asked of every row of every table.
enum class Body : uint8_t { kNone, kLength, kChunked, kExpect };
struct Shape {
  const char* name;
  const char* method;
  Body body;
};
constexpr Shape kShapes[] = {
    {"GET", "GET", Body::kNone},
    {"GET with a body", "GET", Body::kLength},
    {"POST with a body", "POST", Body::kLength},
    {"POST chunked", "POST", Body::kChunked},
    {"POST with Expect: 100-continue", "POST", Body::kExpect},
};

// curl's words that send body framed as the shape says.
std::vector<std::string> WithBody(const Shape& shape, std::vector<std::string> curl,
                                  const std::string& body) {
  if (shape.body == Body::kNone) return curl;
  if (shape.body == Body::kChunked) curl.insert(curl.end(), {"-H", "Transfer-Encoding: chunked"});
  // The server answers a refusal at once; an accepted head is sent its body
  // after a short wait.
  if (shape.body == Body::kExpect) {
    curl.insert(curl.end(), {"-H", "Expect: 100-continue", "--expect100-timeout", "0.2"});
  }
  curl.insert(curl.end(), {"--data-binary", body});
  return curl;
}

// curl's words for a row in a shape, after the caller's own.
std::vector<std::string> ShapedCurl(const Row& row, const Shape& shape,
                                    std::vector<std::string> curl) {
  curl.insert(curl.end(), row.extra.begin(), row.extra.end());
  const bool rest = row.face == Face::kRestV3;
  curl.insert(curl.end(), {"-X", rest ? row.method : std::string(shape.method)});
  if (shape.body == Body::kNone) return curl;
  if (rest) curl.insert(curl.end(), {"-H", "Content-Type: application/json"});
  return WithBody(shape, std::move(curl), rest ? "{}" : "x");
}

// The status of a request no route takes: the local API's "/api?method="
// is served to GET only.
int Unrouted(const Row& row, const Shape& shape) {
  return row.face == Face::kApiV1 && std::string(shape.method) != "GET" ? 404 : 0;
}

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
    rows.push_back(
        {Face::kApiV1, name, "/api?method=" + name + PathParams(row, outside), "", {}, row});
  }
  for (const RestDispatch::Route& route : RestApiV3::Routes()) {
    const std::string method = RestDispatch::MethodName(route.method);
    const std::string name = method + " " + route.path;
    rows.push_back({Face::kRestV3,
                    name,
                    Filled(route.path),
                    method,
                    {},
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
    std::vector<std::string> extra;
    if (name == "events") extra = {"--max-time", "2"};
    rows.push_back({webUI.count(name) != 0 ? Face::kWebUI : Face::kPage, name,
                    "/gui/?action=" + name + PathParams(row, outside), "", extra, row});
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
    config.extraTop = kConfigTop;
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
  for (const Shape& shape : kShapes) {
    for (const Row& row : rows) {
      const LocalApi::Reply reply =
          CallUnder(AsNobody(), *agent_, row.target, ShapedCurl(row, shape, {}));
      const int unrouted = Unrouted(row, shape);
      EXPECT_EQ(reply.status, unrouted != 0 ? unrouted : 403)
          << "nobody, no password, " << shape.name << ": " << row.target << " " << reply.body;
      EXPECT_EQ(reply.body.find(secret), std::string::npos) << row.target;
      ++asked;
    }
    ASSERT_TRUE(Alive()) << shape.name << "\n" << agent_->Log();
  }
  for (const Row& row : rows) {
    if (row.holder != nullptr && row.holder->right == HolderRight::kNever) continue;
    if (row.holder != nullptr && row.holder->right == HolderRight::kPathsInside) continue;
    const LocalApi::Reply reply = Call(*agent_, row.target, ShapedCurl(row, kShapes[0], {}));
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
  for (const Shape& shape : kShapes) {
    for (const Row& row : rows) {
      const LocalApi::Reply reply =
          CallUnder(AsNobody(), *agent_, row.target, ShapedCurl(row, shape, holder));
      const bool served = row.holder != nullptr && row.holder->right != HolderRight::kNever &&
                          row.holder->right != HolderRight::kPathsInside;
      const int unrouted = Unrouted(row, shape);
      if (served) {
        EXPECT_FALSE(Refused(reply.status))
            << "holder, " << shape.name << ": " << row.target << " " << reply.status;
      } else {
        EXPECT_EQ(reply.status, unrouted != 0 ? unrouted : 403)
            << "holder, " << shape.name << ": " << row.target << " " << reply.body;
      }
      EXPECT_EQ(reply.body.find(secret), std::string::npos) << "holder: " << row.target;
    }
    ASSERT_TRUE(Alive()) << shape.name << "\n" << agent_->Log();
  }
  const LocalApi::Reply folders = CallUnder(AsNobody(), *agent_, "/api?method=get_folders", holder);
  EXPECT_EQ(folders.status, 200);
  EXPECT_NE(folders.body.find(folder), std::string::npos) << folders.body;
  ASSERT_TRUE(Alive()) << agent_->Log();
  for (const Shape& shape : kShapes) {
    for (const Row& row : rows) {
      const LocalApi::Reply reply = CallUnder(AsNobody(), *agent_, row.target,
                                              ShapedCurl(row, shape, {"-u", "admin:wrong-guess"}));
      const int unrouted = Unrouted(row, shape);
      EXPECT_TRUE(unrouted != 0 ? reply.status == unrouted
                                : reply.status == 401 || reply.status == 429)
          << "wrong password, " << shape.name << ": " << row.target << " " << reply.status;
      EXPECT_EQ(reply.body.find(secret), std::string::npos) << row.target;
    }
  }
  ASSERT_TRUE(Alive()) << agent_->Log();
  std::printf("%zu requests asked by each caller\n", asked);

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

bool WriteWithMode(const std::string& path, const std::string& text, mode_t mode) {
  return WriteFileText(path, text) && chmod(path.c_str(), mode) == 0;
}

// A typed setting's value for the walk: one its type reads, not its
// default; texts carry mark so that the storage can be searched for them.
std::string OtherValue(const TransferSettings::BaseVal& value, const std::string& mark) {
  const std::type_info& type = value.GetType();
  if (type == typeid(bool)) {
    return static_cast<const TransferSettings::TypedVal<bool>&>(value).GetValue() ? "0" : "1";
  }
  if (type == typeid(int)) {
    return std::to_string(static_cast<const TransferSettings::TypedVal<int>&>(value).GetValue() +
                          1);
  }
  if (type == typeid(double)) return "0.5";
  if (type == typeid(std::chrono::milliseconds)) return "7";
  return mark + std::to_string(value.GetIndex());
}

// Settings by name, judged setting by setting from the typed settings' own
// table: a password holder may set only the rows marked for it, through any
// method that takes settings by name (the local API's folder preferences,
// the page's settings, a job's preferences nested in a REST body). follow_symlinks, tried as the
// attacker would: a link inside the folder to a folder only root may read, and the agent (root)
// must index nothing of what lies behind it.
TEST_F(AgentLocalGateTest, PasswordHolderSetsOnlyTheSettingsItsRowsGive) {
  // What reaches outside the folder, runs code, loosens a check or sends
  // traffic elsewhere is never the holder's.
  for (const char* name : {"follow_symlinks",
                           "ignore_symlinks",
                           "mc_proxy",
                           "mc_address",
                           "mc_ca_path",
                           "allow_server_trusted_cert_hostname",
                           "net.tls.require_mc_tokens",
                           "mc_restricted_access",
                           "delete_synced_files_to",
                           "build_script_working_dir",
                           "proxy_server_enabled",
                           "default_file_perm",
                           "default_dir_perm",
                           "posix_fs_acl_mode",
                           "fs_fuse_mount_options",
                           "system_native_placeholders_reg_root",
                           "shared_locks_drv_log_filename",
                           "external_addr",
                           "client_api_enabled",
                           "tunnel_ciphers",
                           "lan_encrypt_data"}) {
    EXPECT_FALSE(HttpServer::CallerGate::HolderMaySet(name)) << name;
  }
  const std::string secretDir = group_.Work() / "root-only";
  ASSERT_EQ(mkdir(secretDir.c_str(), 0700), 0);
  const std::string secretName = "roots-own-4c1e.txt";
  ASSERT_TRUE(WriteWithMode(secretDir + "/" + secretName, "only root reads this\n", 0600));
  const std::string folder = group_.Work() / "shared";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(symlink(secretDir.c_str(), (folder + "/peek").c_str()), 0);

  withPassword_ = true;
  // REST v3 without its token, so that the holder's password is what lets
  // it in there too.
  Start({"--setting", std::string("webui.password=") + kPassword, "--setting",
         "client_api_token_auth=0"});
  const std::vector<std::string> holder = {"-u", std::string("admin:") + kPassword};
  const std::string added =
      Call(*agent_, "/api?method=add_folder&force=1&dir=" + Encoded(folder), holder).body;
  const std::string id = Eval(added, "v['id']");
  ASSERT_FALSE(id.empty()) << added;
  const std::string prefs = "/api?method=set_folder_prefs&id=" + id;
  const LocalApi::Reply follow =
      CallUnder(AsNobody(), *agent_, prefs + "&follow_symlinks=1", holder);
  EXPECT_EQ(follow.status, 403) << follow.body;

  // A file the agent sees after the refusal is indexed, and nothing
  // behind the link is.
  const std::string marker = "indexed-after-the-refusal-7d2b.txt";
  ASSERT_TRUE(WriteWithMode(folder + "/" + marker, "seen\n", 0644));
  const std::string files = "/api?method=get_folders&id=" + id;
  ASSERT_TRUE(WaitFor(
      [&] { return Eval(Call(*agent_, files, holder).body, "v[0]['files'] > 0") == "True"; },
      std::chrono::seconds(60)))
      << agent_->Log();
  EXPECT_EQ(Eval(Call(*agent_, files, holder).body, "v[0]['files']"), "1");

  // Each row of the table, by every method.
  std::vector<std::string> patch = holder;
  patch.insert(patch.end(), {"-X", "PATCH", "-H", "Content-Type: application/json"});
  const TransferSettings& table = TransferSettings::Global();
  size_t holders = 0;
  for (uint64_t index = 0; index < TransferSettings::kKeyCount; ++index) {
    const TransferSettings::BaseVal* row = table.Find(index);
    ASSERT_NE(row, nullptr) << index;
    const bool may = HttpServer::CallerGate::HolderMaySet(row->GetName());
    holders += may ? 1 : 0;
    const std::string pair =
        "&" + Encoded(row->GetName()) + "=" + Encoded(OtherValue(*row, may ? "may-" : "refused-"));
    for (const std::string& target : {prefs + pair, "/gui/?action=setsettings" + pair}) {
      const LocalApi::Reply reply = CallUnder(AsNobody(), *agent_, target, holder);
      if (may) {
        EXPECT_EQ(reply.status, 200) << target << " " << reply.body;
      } else {
        EXPECT_EQ(reply.status, 403) << target << " " << reply.body;
      }
    }
    // A job's preferences in a REST body, nested, as the route takes them.
    const std::string body = R"({"jrid":1,"preferences":{")" + row->GetName() + R"(":")" +
                             OtherValue(*row, may ? "may-" : "refused-") + R"("}})";
    const LocalApi::Reply rest =
        CallUnder(AsNobody(), *agent_, "/api/v3/transfer", WithBody(kShapes[2], patch, body));
    EXPECT_EQ(rest.status, may ? 200 : 403) << body << " " << rest.body;
  }
  EXPECT_EQ(holders, 3u);
  // Deeper than the route reads, and in a list: still the holder's names
  // only.
  for (const char* body : {R"({"jrid":1,"files":{"a":[{"preferences":{"follow_symlinks":"1"}}]}})",
                           R"({"tags":[{"name":"x","value":"y","mc_proxy":"127.0.0.1:1"}]})"}) {
    for (const char* route : {"/api/v3/transfer", "/api/v3/tags"}) {
      const LocalApi::Reply rest =
          CallUnder(AsNobody(), *agent_, route, WithBody(kShapes[2], patch, body));
      EXPECT_EQ(rest.status, 403) << route << " " << body << " " << rest.body;
    }
  }
  // A job's cluster configuration, at whatever depth, joins it to the
  // cluster it names: the agent's user's alone, as its secret is; an empty
  // "preferences" changes nothing and is the holder's.
  const std::string cluster = R"({"cluster_info":{"secret":"AHKZ7QPQ4WFTRZJDKI7ZVTCUAQ5DC3HTW"}})";
  for (const std::string& body : {R"({"jrid":1,"preferences":)" + cluster + "}",
                                  R"({"jrid":1,"files":{"a":[{"preferences":)" + cluster + "}]}}",
                                  std::string(R"({"jrid":1,"cluster_info":{}})")}) {
    EXPECT_EQ(CallUnder(AsNobody(), *agent_, "/api/v3/transfer", WithBody(kShapes[2], patch, body))
                  .status,
              403)
        << body;
    EXPECT_EQ(Call(*agent_, "/api/v3/transfer", WithBody(kShapes[2], patch, body)).status, 200)
        << "the agent's user: " << body;
  }
  EXPECT_EQ(CallUnder(AsNobody(), *agent_, "/api/v3/transfer",
                      WithBody(kShapes[2], patch, R"({"jrid":1,"preferences":{}})"))
                .status,
            200);
  // The holder's own preferences still work.
  EXPECT_EQ(CallUnder(AsNobody(), *agent_, prefs + "&pause_if=", holder).status, 200);
  EXPECT_EQ(
      CallUnder(AsNobody(), *agent_, "/gui/?action=setsettings&show_notifications=false", holder)
          .status,
      200);

  ASSERT_TRUE(Alive()) << agent_->Log();
  EXPECT_EQ(group_.Stop(*agent_), 0);
  EXPECT_NE(RunTool({"grep", "-rla", marker, agent_->storage}).output, "");
  EXPECT_EQ(RunTool({"grep", "-rla", "-e", secretName, "-e", "refused-", agent_->storage}).output,
            "")
      << "what lies behind the link, or a refused value, was stored";
}

// A path is used as it was checked: while a password holder asks a path
// row (adddir, getdir, setfoldersstoragepath, add_folder) about a directory of the
// directory root, that directory is swapped,
// over and over, with a link to a folder outside the root (renameat2
// RENAME_EXCHANGE). Whatever the check saw, nothing is made outside and
// nothing behind the link is listed.
TEST_F(AgentLocalGateTest, ALinkSwappedInAfterTheCheckLeadsNoPathOutside) {
  const std::string root = group_.Work() / "root";
  const std::string outside = group_.Work() / "outside";
  for (const std::string& made : {root, root + "/a", outside}) {
    ASSERT_EQ(mkdir(made.c_str(), 0755), 0) << made;
  }
  const std::string planted = "behind-the-link-5e0c";
  ASSERT_TRUE(WriteWithMode(outside + "/" + planted, "outside\n", 0644));
  ASSERT_EQ(symlink(outside.c_str(), (root + "/swap").c_str()), 0);
  AgentGroup::FolderConfig config;
  config.extraTop = std::string(kConfigTop) + R"(, "directory_root": ")" + root + R"(")";
  group_.WriteConfig(*agent_, config);
  withPassword_ = true;
  Start({"--setting", std::string("webui.password=") + kPassword});

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> swaps{0};
  std::thread swapper([&] {
    while (!stop.load()) {
      if (renameat2(AT_FDCWD, (root + "/a").c_str(), AT_FDCWD, (root + "/swap").c_str(),
                    RENAME_EXCHANGE) == 0) {
        swaps.fetch_add(1);
      }
    }
  });
  struct Race {
    const char* name;
    std::function<std::string(int)> target;
    // What an answer holds when it tells of what lies behind the link.
    std::string leak;
    // Enough to meet the swapper in each state many times over on two
    // loaded cores; each added folder stays: fewer of them.
    int tries = 1000;
  };
  const auto made = [&](const char* row, int i) {
    return Encoded(root + "/a/made-" + row + "-" + std::to_string(i));
  };
  const Race races[] = {
      {"adddir", [&](int i) { return "/gui/?action=adddir&dir=" + made("adddir", i); }, planted},
      {"getdir", [&](int) { return "/gui/?action=getdir&files=&dir=" + Encoded(root + "/a"); },
       planted},
      {"setfoldersstoragepath",
       [&](int i) { return "/gui/?action=setfoldersstoragepath&path=" + made("storage", i); },
       planted},
      // The name is only behind the link: an answer with its attributes
      // tells that it is there.
      {"getattr",
       [&](int) { return "/gui/?action=getattr&path=" + Encoded(root + "/a/" + planted); },
       "available_space"},
      {"add_folder",
       [&](int i) { return "/api?method=add_folder&force=1&dir=" + made("folder", i); }, planted,
       150},
  };
  for (const Race& race : races) {
    const int kTries = race.tries;
    // One curl for many requests, on one kept connection.
    std::vector<std::string> command = {"ip", "netns", "exec", agent_->netns};
    if (agent_->netns.empty()) command.clear();
    command.insert(command.end(), AsNobody().begin(), AsNobody().end());
    for (const char* word : {"curl", "-s", "-w", "\n%{http_code}\n", "--max-time", "300", "-u"}) {
      command.push_back(word);
    }
    command.push_back(std::string("admin:") + kPassword);
    for (int i = 0; i < kTries; ++i) {
      command.push_back("http://127.0.0.1:" + apiPort_ + race.target(i));
    }
    const ToolResult asked = RunTool(command);
    // Refused by the gate when its check saw the link, else answered.
    size_t answered = 0;
    size_t refused = 0;
    size_t leaked = 0;
    std::istringstream lines(asked.output);
    for (std::string line; std::getline(lines, line);) {
      // A folders storage path is made by a task, started with 202.
      answered += line == "200" || line == "202" ? 1 : 0;
      refused += line == "403" ? 1 : 0;
      leaked += line.find(race.leak) != std::string::npos ? 1 : 0;
    }
    std::printf("%s: %zu of %d answered, %zu refused, %zu listing outside, %llu swaps\n", race.name,
                answered, kTries, refused, leaked, static_cast<unsigned long long>(swaps.load()));
    EXPECT_EQ(answered + refused, static_cast<size_t>(kTries)) << race.name;
    EXPECT_GT(answered, 0u) << race.name;
    EXPECT_EQ(leaked, 0u) << race.name << " listed what lies behind the link";
  }
  // The storage path tasks run in turn after their answers: one more,
  // once done, has seen every one before it done.
  const std::vector<std::string> own = {"-u", std::string("admin:") + kPassword};
  const std::string drained = root + "/drained";
  ASSERT_EQ(
      Call(*agent_, "/gui/?action=setfoldersstoragepath&path=" + Encoded(drained), own).status,
      202);
  ASSERT_TRUE(WaitFor(
      [&] {
        return Eval(Call(*agent_, "/gui/?action=getfoldersstoragepath", own).body,
                    "v['value']['path']") == drained;
      },
      std::chrono::seconds(120)));
  stop.store(true);
  swapper.join();
  EXPECT_GT(swaps.load(), 100u);
  const std::string outsideMade = RunTool({"find", outside, "-name", "made-*"}).output;
  for (const char* row : {"adddir", "storage", "folder"}) {
    size_t count = 0;
    for (size_t at = outsideMade.find(std::string("made-") + row + "-"); at != std::string::npos;
         at = outsideMade.find(std::string("made-") + row + "-", at + 1)) {
      ++count;
    }
    std::printf("%s: %zu made outside\n", row, count);
    EXPECT_EQ(count, 0u) << row << " made outside the directory root:\n" << outsideMade;
  }
  EXPECT_NE(RunTool({"find", root, "-name", "made-*"}).output, "");
  // No folder the holder added has its root outside, whatever was swapped
  // in after it was made.
  const std::string roots = Call(*agent_, "/api?method=get_folders", own).body;
  EXPECT_NE(roots.find("\"dir\":\"" + root + "/a/made-folder-"), std::string::npos) << roots;
  EXPECT_EQ(roots.find("\"dir\":\"" + outside), std::string::npos) << roots;
  ASSERT_TRUE(Alive()) << agent_->Log();
  EXPECT_EQ(group_.Stop(*agent_), 0);
}

// Every row of the password holder's table that takes a path, asked for a
// folder's path below a directory of "nobody"'s (force=1, the folder's id),
// toward a place that exists only behind a link and back home, while a
// process of nobody's swaps that directory's parent with a link to a 0700
// folder of root's holding a folder of the same name, over and over: whatever
// each check saw, root's folder is left exactly as it was, no folder's root
// is there and nothing of it is listed as a folder's file; and each move,
// asked without the race, still does its work.
TEST_F(AgentLocalGateTest, AFolderMovedBelowASwappedAncestorLandsNowhereOutside) {
  const std::string root = group_.Work() / "root";
  const std::string own = group_.Work() / "root-only";
  for (const std::string& made : {root, root + "/w", root + "/w/a", own}) {
    ASSERT_EQ(mkdir(made.c_str(), 0755), 0) << made;
  }
  ASSERT_EQ(chmod(own.c_str(), 0700), 0);
  ASSERT_EQ(symlink(own.c_str(), (root + "/w/swap").c_str()), 0);
  for (const std::string& given : {root + "/w", root + "/w/a", root + "/w/swap"}) {
    ASSERT_EQ(lchown(given.c_str(), 65534, 65534), 0) << given;
  }
  const auto listing = [&] {
    return RunTool({"sh", "-c",
                    "cd '" + own +
                        "' && find . -printf '%p %y %m %u %s %T@\\n' | sort && "
                        "cat */secret.txt | sha256sum"})
        .output;
  };
  AgentGroup::FolderConfig config;
  config.extraTop = std::string(kConfigTop) + R"(, "directory_root": ")" + root + R"(")";
  group_.WriteConfig(*agent_, config);
  withPassword_ = true;
  Start({"--setting", std::string("webui.password=") + kPassword});
  const std::vector<std::string> holder = {"-u", std::string("admin:") + kPassword};
  const std::string home = root + "/f";
  const std::string added =
      CallUnder(AsNobody(), *agent_, "/api?method=add_folder&dir=" + Encoded(home), holder).body;
  ASSERT_EQ(Eval(added, "v['error']"), "0") << added;
  const std::string id = Eval(Call(*agent_, "/api?method=get_folders", holder).body, "v[0]['id']");
  ASSERT_FALSE(id.empty());
  const auto folderPath = [&] {
    return Eval(Call(*agent_, "/api?method=get_folders", holder).body, "v[0]['dir']");
  };

  // The rows, from the table: every path parameter set to place.
  struct PathRow {
    std::string name;
    std::string target;
  };
  std::vector<PathRow> rows;
  const auto targetOf = [&](Face face, const std::string& name, const std::string& place) {
    const HolderRow* row = HttpServer::CallerGate::FindHolderRow(face, name);
    const std::string base = face == Face::kApiV1 ? "/api?method=" : "/gui/?action=";
    return base + name + PathParams(row, place) + "&id=" + id + "&folderid=" + id + "&force=1";
  };
  for (const Row& row : AllRows(root)) {
    if (row.holder == nullptr || row.holder->right != HolderRight::kPathsInside) continue;
    rows.push_back({row.name, row.face == Face::kApiV1 ? "api" : "gui"});
    // Each row's place behind the link is a folder of root's of its own, so
    // that what one row made leaves the next its race.
    const std::string behind = own + "/" + row.name;
    ASSERT_EQ(mkdir(behind.c_str(), 0700), 0) << behind;
    ASSERT_TRUE(WriteWithMode(behind + "/secret.txt", "only root reads this 7f3a\n", 0600));
  }
  ASSERT_FALSE(rows.empty());
  const std::string before = listing();

  // Without the race the moves do their work and come home.
  for (const std::string& place : {root + "/w/a/base", home}) {
    const LocalApi::Reply moved =
        CallUnder(AsNobody(), *agent_, targetOf(Face::kApiV1, "set_folder_path", place), holder);
    EXPECT_EQ(moved.body, R"({"error":0})") << place;
    EXPECT_EQ(folderPath(), place);
  }

  // nobody walks to its folder; root's folder stays closed to it.
  ASSERT_EQ(chmod(group_.Work().Path().c_str(), 0711), 0);
  const std::string a = root + "/w/a";
  NobodySwapper swapper;
  ASSERT_TRUE(swapper.Start({{a, root + "/w/swap"}}));
  // Calls alternate toward the place behind the link and back home.
  constexpr int kTries = 60;
  for (const PathRow& row : rows) {
    const Face face = row.target == "api" ? Face::kApiV1 : Face::kWebUI;
    const long swapsBefore = swapper.Swaps();
    size_t answered = 0;
    for (int i = 0; i < kTries; ++i) {
      const std::string place = i % 2 == 0 ? root + "/w/a/" + row.name : home;
      const LocalApi::Reply reply =
          CallUnder(AsNobody(), *agent_, targetOf(face, row.name, place), holder);
      answered += reply.status == 200 ? 1 : 0;
    }
    std::printf("%s: %zu of %d answered, %ld swaps\n", row.name.c_str(), answered, kTries,
                swapper.Swaps() - swapsBefore);
    EXPECT_GT(swapper.Swaps() - swapsBefore, kTries) << row.name;
  }
  // The link left in place a while: a folder whose root were behind it
  // would be scanned and list root's file.
  const long swaps = swapper.Stop();
  struct stat status {};
  if (lstat(a.c_str(), &status) == 0 && !S_ISLNK(status.st_mode)) {
    ASSERT_EQ(renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, (root + "/w/swap").c_str(), RENAME_EXCHANGE),
              0);
  }
  std::printf("%ld swaps in all\n", swaps);
  const std::string folders = Call(*agent_, "/api?method=get_folders", holder).body;
  std::istringstream ids(Eval(folders, "' '.join(str(f['id']) for f in v)"));
  for (std::string each; ids >> each;) {
    std::string files;
    EXPECT_FALSE(WaitFor(
        [&] {
          files = Call(*agent_, "/api?method=get_files&id=" + each, holder).body;
          return files.find("secret.txt") != std::string::npos;
        },
        std::chrono::seconds(10)))
        << files;
  }
  EXPECT_EQ(folders.find("\"dir\":\"" + own), std::string::npos) << folders;
  EXPECT_EQ(folders.find("\"dir\":\"" + root + "/w/swap"), std::string::npos) << folders;
  EXPECT_EQ(listing(), before) << "root's folder changed\n" << agent_->Log();
  ASSERT_TRUE(Alive()) << agent_->Log();
  EXPECT_EQ(group_.Stop(*agent_), 0);
}

// The rows that give a virtual folder or a job a file by its path take it
// only inside the directory root, reached with no link in any component:
// outside, through a link (one that stays inside too) or by "..", the file is
// refused, to the password holder and to the agent's own user alike.
TEST_F(AgentLocalGateTest, AFileAddedByItsPathIsInsideTheRootWithNoLink) {
  const std::string root = group_.Work() / "root";
  const std::string outside = group_.Work() / "outside";
  for (const std::string& made : {root, root + "/dir", outside}) {
    ASSERT_EQ(mkdir(made.c_str(), 0755), 0) << made;
  }
  ASSERT_TRUE(WriteWithMode(root + "/dir/inside.txt", "inside\n", 0644));
  ASSERT_TRUE(WriteWithMode(outside + "/pw.txt", "only root reads this\n", 0600));
  ASSERT_EQ(symlink((root + "/dir").c_str(), (root + "/in-link").c_str()), 0);
  ASSERT_EQ(symlink(outside.c_str(), (root + "/out-link").c_str()), 0);
  AgentGroup::FolderConfig config;
  config.extraTop = std::string(kConfigTop) + R"(, "directory_root": ")" + root + R"(")";
  group_.WriteConfig(*agent_, config);
  withPassword_ = true;
  Start({"--setting", std::string("webui.password=") + kPassword});
  const std::vector<std::string> own = {"-u", std::string("admin:") + kPassword};
  const std::string added =
      Call(*agent_, "/api?method=add_folder&virtual=1&force=1&dir=" + Encoded(root + "/virtual"),
           own)
          .body;
  const std::string folder = Eval(added, "v['id']");
  ASSERT_FALSE(folder.empty()) << added;
  const std::string made = Call(*agent_, "/api?method=add_transfer", own).body;
  const std::string job = Eval(made, "v['id']");
  ASSERT_FALSE(job.empty()) << made;

  struct Case {
    const char* name;
    std::string path;
    bool allowed;
  };
  const Case cases[] = {
      {"inside", root + "/dir/inside.txt", true},
      {"outside", outside + "/pw.txt", false},
      {"through a link that stays inside", root + "/in-link/inside.txt", false},
      {"through a link that leads out", root + "/out-link/pw.txt", false},
      {"the link itself", root + "/out-link", false},
      {"by ..", root + "/dir/../../outside/pw.txt", false},
      {"relative", "outside/pw.txt", false},
  };
  int tree = 0;
  for (const std::string& method :
       {"add_folder_path&id=" + folder, "add_transfer_path&id=" + job}) {
    for (const std::vector<std::string>& launcher : {std::vector<std::string>(), AsNobody()}) {
      const std::string who = launcher.empty() ? "own user" : "nobody";
      for (const Case& c : cases) {
        const std::string target = "/api?method=" + method + "&path=" + Encoded(c.path) +
                                   "&tree_path=t" + std::to_string(++tree);
        const LocalApi::Reply reply = CallUnder(launcher, *agent_, target, own);
        const bool accepted = reply.status == 200 && reply.body == R"({"error":0})";
        EXPECT_EQ(accepted, c.allowed)
            << method << ", " << who << ", " << c.name << ": " << reply.status << " " << reply.body;
      }
    }
  }
  // The job holds the one file it was given inside, and nothing else.
  const std::string paths =
      Eval(Call(*agent_, "/api?method=get_transfers", own).body, "v[0]['paths']");
  EXPECT_NE(paths.find("inside.txt"), std::string::npos) << paths;
  EXPECT_EQ(paths.find(outside), std::string::npos) << paths;
  EXPECT_EQ(paths.find("link"), std::string::npos) << paths;
  ASSERT_TRUE(Alive()) << agent_->Log();
  EXPECT_EQ(group_.Stop(*agent_), 0);
}

// The REST token is in the request's query, which is its head's: a request
// with a body is judged with it. The README's token-only PATCH is served to
// the agent's user, and to a program of another user given the token, in
// every shape that carries a body; without the token each is refused before
// its body is read.
TEST_F(AgentLocalGateTest, TheRestTokenIsSeenOnEveryRequestWithABody) {
  withPassword_ = true;
  Start({"--setting", std::string("webui.password=") + kPassword});
  const std::string token = Eval(
      Call(*agent_, "/api/v3/token", {"-u", std::string("admin:") + kPassword}).body, "v['token']");
  ASSERT_FALSE(token.empty());
  int tag = 0;
  for (const std::vector<std::string>& launcher : {std::vector<std::string>{}, AsNobody()}) {
    for (const Shape& shape : kShapes) {
      if (shape.body == Body::kNone) continue;
      const std::string value = "v" + std::to_string(++tag);
      const std::vector<std::string> curl =
          WithBody(shape, {"-X", "PATCH", "-H", "Content-Type: application/json"},
                   R"({"tags":[{"name":"ENV","value":")" + value + R"("}]})");
      const std::string who =
          std::string(launcher.empty() ? "own user" : "nobody") + ", " + shape.name;
      const LocalApi::Reply refused = CallUnder(launcher, *agent_, "/api/v3/tags", curl);
      EXPECT_EQ(refused.status, 401) << who << ": " << refused.body;
      const LocalApi::Reply reply =
          CallUnder(launcher, *agent_, "/api/v3/tags?token=" + token, curl);
      EXPECT_EQ(reply.status, 200) << who << ": " << reply.body;
      const std::string tags = Call(*agent_, "/api/v3/tags?token=" + token).body;
      EXPECT_NE(tags.find(value), std::string::npos) << who << ": " << tags;
    }
  }
  ASSERT_TRUE(Alive()) << agent_->Log();
  EXPECT_EQ(group_.Stop(*agent_), 0);
}

}  // namespace
}  // namespace agent_local_gate_test
