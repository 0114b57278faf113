// The REST v3 routes of a built agent, driven as local programs drive them:
// curl for the requests, python3 for every reply (json.loads, and the keys'
// byte order checked on the raw text).

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/AgentGroup.h"
#include "support/RunTool.h"
#include "support/TestSecret.h"
#include "support/WaitFor.h"

namespace {

struct RestReply {
  int status = 0;
  std::string body;
  std::string headers;
};

int RestPort(const AgentGroup::Member& member) {
  return member.port + 200;
}

RestReply RestCall(const AgentGroup::Member& member, const std::string& target,
                   const std::vector<std::string>& extra = {}) {
  std::vector<std::string> command = {"curl",          "-s", "-i", "--max-time", "30", "-w",
                                      "\n%{http_code}"};
  command.insert(command.end(), extra.begin(), extra.end());
  command.push_back("http://127.0.0.1:" + std::to_string(RestPort(member)) + target);
  const ToolResult result = RunTool(command);
  RestReply reply;
  const size_t end = result.output.rfind('\n');
  if (end == std::string::npos) return reply;
  const size_t split = result.output.find("\r\n\r\n");
  if (split == std::string::npos || split > end) return reply;
  reply.headers = result.output.substr(0, split);
  reply.body = result.output.substr(split + 4, end - split - 4);
  reply.status = atoi(result.output.c_str() + end + 1);
  return reply;
}

RestReply Patch(const AgentGroup::Member& member, const std::string& target,
                const std::string& json) {
  return RestCall(member, target,
                  {"-X", "PATCH", "-H", "Content-Type: application/json", "--data-binary", json});
}

// Runs the python3 program on the reply text (argv[1]); true when it exits 0.
// Every object must list its keys in byte order.
bool PythonAccepts(const std::string& text, const std::string& check) {
  const std::string script =
      "import json, sys\n"
      "def ordered(pairs):\n"
      "    keys = [k.encode() for k, v in pairs]\n"
      "    assert keys == sorted(keys), keys\n"
      "    return dict(pairs)\n"
      "v = json.loads(sys.argv[1], object_pairs_hook=ordered)\n" +
      check + "\n";
  return RunTool({"python3", "-c", script, text}).exitCode == 0;
}

constexpr const char* kRestFolderSecret = kTestFolderSecret;

class AgentRestApiTest : public ::testing::Test {
 protected:
  void StartAgent(const std::string& extraTop, AgentGroup::FolderConfig config = {}) {
    ASSERT_TRUE(group_.Ready());
    member_ = &group_.Add("rest");
    config.extraTop = R"(, "client_api_enabled": true)" + extraTop;
    group_.WriteConfig(*member_, config);
    member_->extraArguments = {"--apiport", std::to_string(RestPort(*member_))};
    ASSERT_TRUE(group_.Start(*member_)) << member_->Output();
    ASSERT_TRUE(WaitFor([&] { return RestCall(*member_, "/api/v3/token").status == 200; },
                        std::chrono::seconds(60)))
        << member_->Log() << member_->Output();
    token_ = Token();
  }

  std::string Token() {
    const RestReply reply = RestCall(*member_, "/api/v3/token");
    const std::string prefix = R"({"token":")";
    if (reply.body.compare(0, prefix.size(), prefix) != 0) return "";
    return reply.body.substr(prefix.size(), reply.body.size() - prefix.size() - 2);
  }

  std::string WithToken(const std::string& path) const { return path + "?token=" + token_; }

  void TearDown() override {
    if (member_ != nullptr) {
      EXPECT_EQ(member_->Log().find("assert failed"), std::string::npos) << member_->Log();
    }
  }

  AgentGroup group_{QM_AGENT_PROGRAM};
  AgentGroup::Member* member_ = nullptr;
  std::string token_;
};

TEST_F(AgentRestApiTest, TokenGuardsTheClientAndThePauseTimerShows) {
  StartAgent("");
  EXPECT_EQ(token_.size(), 26u);
  EXPECT_EQ(token_.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos)
      << token_;
  EXPECT_EQ(Token(), token_);

  const std::string wrong(26, 'A');
  for (const std::string& target : {std::string("/api/v3/client"), "/api/v3/client?token=" + wrong,
                                    "/api/v3/client?token=" + token_ + "&token=" + token_}) {
    const RestReply reply = RestCall(*member_, target);
    EXPECT_EQ(reply.status, 400) << target;
    EXPECT_EQ(reply.body, "") << target;
  }

  const RestReply client = RestCall(*member_, WithToken("/api/v3/client"));
  EXPECT_EQ(client.status, 200);
  EXPECT_NE(client.headers.find("application/json; charset=utf-8"), std::string::npos);
  EXPECT_TRUE(PythonAccepts(client.body,
                            "import base64\n"
                            "raw = base64.b32decode(v['deviceid'])\n"
                            "assert len(v['deviceid']) == 32 and len(raw) == 20\n"
                            "assert v['deviceidHex'] == raw.hex().upper()\n"
                            "assert v['paused'] is False and isinstance(v['name'], str)\n"
                            "assert 'restartRequired' not in v\n"
                            // Every member names a console nobody answers.
                            "assert v['server']['addr'] == '127.0.0.1:8443'\n"
                            "assert v['server']['state'] in ('NOT_CONNECTED', 'CONNECTING')\n"
                            "assert 'resume_timer' not in v"))
      << client.body;

  EXPECT_EQ(Patch(*member_, WithToken("/api/v3/client"), R"({"paused":"yes"})").body, "");
  EXPECT_TRUE(PythonAccepts(RestCall(*member_, WithToken("/api/v3/client")).body,
                            "assert v['paused'] is False"));
  const RestReply paused =
      Patch(*member_, WithToken("/api/v3/client"), R"({"paused":true,"resume_timer":"0x3c"})");
  EXPECT_EQ(paused.status, 200);
  EXPECT_EQ(paused.body, "");
  EXPECT_TRUE(PythonAccepts(RestCall(*member_, WithToken("/api/v3/client")).body,
                            "assert v['paused'] is True and 1 <= v['resume_timer'] <= 60"));
  Patch(*member_, WithToken("/api/v3/client"), R"({"paused":false})");
  const RestReply resumed = RestCall(*member_, WithToken("/api/v3/client"));
  EXPECT_TRUE(
      PythonAccepts(resumed.body, "assert v['paused'] is False and 'resume_timer' not in v"))
      << resumed.body;
  EXPECT_EQ(Patch(*member_, WithToken("/api/v3/client"), R"({"restart":false})").body, "");
}

TEST_F(AgentRestApiTest, WithoutTokenAuthTheClientAnswersAnyone) {
  StartAgent(R"(, "client_api_token_auth": false)");
  EXPECT_EQ(RestCall(*member_, "/api/v3/client").status, 200);
  EXPECT_EQ(RestCall(*member_, "/api/v3/runs").body, "[]");
}

TEST_F(AgentRestApiTest, TagsAreReplacedWholeAndUnknownRoutesAreNotFound) {
  StartAgent("");
  EXPECT_EQ(RestCall(*member_, WithToken("/api/v3/tags")).body, R"({"tags":[]})");
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {R"({"tags":{}})", 400, ""},
      {R"({"tags":"x"})", 400, ""},
      {R"({"tags":[{"name":"","value":"x"}]})", 400, ""},
      {R"({"tags":[{"name":"site","value":"north"},{"name":"rack","value":"7"}]})", 200, "{}"},
  };
  for (const Case& c : cases) {
    const RestReply reply = Patch(*member_, WithToken("/api/v3/tags"), c.body);
    EXPECT_EQ(reply.status, c.status) << c.body;
    EXPECT_EQ(reply.body, c.reply) << c.body;
  }
  const RestReply tags = RestCall(*member_, WithToken("/api/v3/tags"));
  EXPECT_EQ(tags.body, R"({"tags":[{"name":"rack","value":"7"},{"name":"site","value":"north"}]})");
  EXPECT_TRUE(PythonAccepts(tags.body, "assert all('modified' not in t for t in v['tags'])"));
  EXPECT_TRUE(group_.WaitForLog(*member_, "AgentTags: invalid agent tags: "));

  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{"-X", "DELETE"}, std::vector<std::string>{}}) {
    const std::string target =
        extra.empty() ? WithToken("/api/v3/nothing") : WithToken("/api/v3/tags");
    const RestReply reply = RestCall(*member_, target, extra);
    EXPECT_EQ(reply.status, 404) << target;
    EXPECT_EQ(reply.body, "Not found.") << target;
    for (const char* header : {"X-Content-Type-Options: nosniff", "X-XSS-Protection: 1; mode=block",
                               "X-Frame-Options: sameorigin"}) {
      EXPECT_NE(reply.headers.find(header), std::string::npos) << header << reply.headers;
    }
  }
}

TEST_F(AgentRestApiTest, RunsListTheFolderAndTransferChangesNeedARealRun) {
  AgentGroup::FolderConfig config;
  config.secret = kRestFolderSecret;
  StartAgent("", config);
  RestReply runs;
  ASSERT_TRUE(WaitFor(
      [&] {
        runs = RestCall(*member_, WithToken("/api/v3/runs"));
        return runs.body.size() > 2;
      },
      std::chrono::seconds(30)))
      << runs.body;
  EXPECT_TRUE(PythonAccepts(runs.body,
                            "assert len(v) == 1\n"
                            "r = v[0]\n"
                            "assert r['type'] == 'folder' and r['permission'] == 'rw'\n"
                            "assert 'last_synced' in r and 'finish_time' not in r\n"
                            "assert 'files_selected' not in r and r['run_id'] == 0\n"
                            "assert r['errors'] == [] and isinstance(r['eta'], int)"))
      << runs.body;
  EXPECT_EQ(RestCall(*member_, WithToken("/api/v3/runs/abc")).body, "[]");
  EXPECT_EQ(RestCall(*member_, WithToken("/api/v3/runs/12345678901")).body, "[]");

  struct Case {
    const char* body;
    const char* check;
  };
  const Case cases[] = {
      {"{}",
       "assert v['error'] == 1000000000007 and \"missing job run id, 'jrid'\" in v['message']"},
      {R"({"jrid":999})", "assert v['error'] == 1000000000009 and 'job not found' in v['message']"},
      {R"({"jrid":"x"})", "assert v['error'] == 1000000000009"},
  };
  for (const Case& c : cases) {
    const RestReply reply = Patch(*member_, WithToken("/api/v3/transfer"), c.body);
    EXPECT_EQ(reply.status, 200);
    EXPECT_TRUE(PythonAccepts(reply.body, c.check)) << c.body << ": " << reply.body;
  }
}

// A JSON body cut short or followed by more text is refused whole: a
// truncated {"paused":true once paused the agent.
TEST_F(AgentRestApiTest, ABodyThatDoesNotParseWholeIsRefusedAndNothingApplied) {
  StartAgent("");
  for (const char* body :
       {R"({"paused":true)", R"({"paused":true,)", R"({"paused":tru)", R"({"paused":true}})",
        R"({"paused":true} x)", R"({"paused":true}{"paused":true})", R"([{"paused":true})"}) {
    const RestReply reply = Patch(*member_, WithToken("/api/v3/client"), body);
    EXPECT_EQ(reply.status, 400) << body;
    EXPECT_EQ(reply.body.rfind("Invalid JSON body: ", 0), 0u) << body << ": " << reply.body;
    EXPECT_TRUE(PythonAccepts(RestCall(*member_, WithToken("/api/v3/client")).body,
                              "assert v['paused'] is False"))
        << body;
  }
  // The whole object still applies.
  EXPECT_EQ(Patch(*member_, WithToken("/api/v3/client"), R"({"paused":true})").status, 200);
  EXPECT_TRUE(PythonAccepts(RestCall(*member_, WithToken("/api/v3/client")).body,
                            "assert v['paused'] is True"));
}

// The lines that quote a refused request mask the secrets of its URL, quote
// no body, and cut what they quote: the log holds neither the token nor a
// secret of the URL or of the body.
TEST_F(AgentRestApiTest, RefusedRequestsLeaveNoSecretInTheLog) {
  StartAgent("");
  const std::string pad(3000, 'p');
  const std::string urlSecrets = "&secret=URLSECRETONE&password=URLSECRETTWO&pad=" + pad;
  const std::string bodySecret = R"({"secret":"BODYSECRETONE","access_key":"BODYSECRETTWO")";
  // No route and a web UI action that does not exist (without bodies: one
  // with a body is refused at its head, before any line quotes it); a body
  // that does not parse.
  EXPECT_NE(RestCall(*member_, WithToken("/no-route") + urlSecrets).status, 200);
  EXPECT_NE(RestCall(*member_, "/gui/?action=no-such-action&token=" + token_ + urlSecrets).status,
            200);
  EXPECT_EQ(
      Patch(*member_, WithToken("/api/v3/client") + urlSecrets, bodySecret + R"(,"paused":true)")
          .status,
      400);
  ASSERT_EQ(group_.Stop(*member_), 0);
  const std::string log = member_->Log();
  for (const char* line : {"HTTPSERV: invalid request: /no-route?token=[token]&secret=[secret]"
                           "&password=[password]&pad=ppp",
                           "HTTPSERV: invalid request: /gui/?action=no-such-action&token="
                           "[token]&secret=[secret]&password=[password]&pad=ppp",
                           "REST API: Could not parse from PATCH Content-Type=application/"
                           "json /api/v3/client?token=[token]&secret=[secret]"}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  for (const std::string& secret :
       {token_, std::string("URLSECRET"), std::string("BODYSECRET"), std::string(400, 'p')}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
  }
}

TEST_F(AgentRestApiTest, RestartReExecutesTheAgent) {
  StartAgent("");
  const RestReply reply = Patch(*member_, WithToken("/api/v3/client"), R"({"restart":true})");
  EXPECT_EQ(reply.status, 200);
  RecordProperty("restart_reply", reply.body.empty() ? "re-executed" : reply.body);
  if (!reply.body.empty()) {
    EXPECT_EQ(reply.body, R"({"code":-1,"error":"not supported"})");
    return;
  }
  // The same process, a new image: it answers again, with a new token.
  std::string fresh;
  EXPECT_TRUE(WaitFor(
      [&] {
        fresh = Token();
        return !fresh.empty() && fresh != token_;
      },
      std::chrono::seconds(90)))
      << member_->Log() << member_->Output();
  EXPECT_TRUE(member_->program->IsRunning());
}

}  // namespace
