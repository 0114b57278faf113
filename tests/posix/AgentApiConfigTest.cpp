// The local API's transfer job, configuration and preference methods on a
// built agent, driven as local programs drive them (curl, python3): jobs
// made, scripted, timed and removed; a folder's preferences, hosts and
// secret; the agent's preferences; and changes that survive a kill -9.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fs/util/GuardedFile.h"
#include "fs/util/OsFile.h"
#include "support/AgentGroup.h"
#include "support/LocalApiClient.h"
#include "support/RunAsNobody.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "support/TestSecret.h"
#include "support/TextCount.h"
#include "support/WaitFor.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"

namespace agent_api_config_test {
namespace {

using LocalApi::Call;
using LocalApi::Encoded;
using LocalApi::Eval;
using LocalApi::IsOrderedJson;

constexpr const char* kFolderSecret = kTestFolderSecret;
constexpr const char* kInvalid = R"({"error":3,"message":"Invalid parameter"})";

class AgentApiConfigTest : public ::testing::Test {
 protected:
  // The agent with the API on and, with a secret, one folder of its
  // configuration.
  void StartAgent(const std::string& secret = "") {
    ASSERT_TRUE(group_.Ready());
    agent_ = &group_.Add("api");
    AgentGroup::FolderConfig config;
    config.secret = secret;
    config.extraTop = R"(, "client_api_enabled": true)";
    group_.WriteConfig(*agent_, config);
    agent_->extraArguments = {"--apiport", std::to_string(LocalApi::ApiPort(*agent_))};
    Start();
  }

  void Start() {
    ASSERT_TRUE(group_.Start(*agent_)) << agent_->Output();
    ASSERT_TRUE(WaitFor([&] { return Call(*agent_, "/api?method=get_os").status == 200; },
                        std::chrono::seconds(60)))
        << agent_->Log() << agent_->Output();
  }

  // The body of an APIv1 call, checked for JSON in byte order.
  std::string Body(const std::string& query) {
    const LocalApi::Reply reply = Call(*agent_, "/api?method=" + query);
    EXPECT_EQ(reply.status, 200) << query;
    EXPECT_TRUE(IsOrderedJson(reply.body)) << query << ": " << reply.body;
    return reply.body;
  }

  // The id of the configuration's folder, once it is loaded.
  std::string FolderId() {
    std::string id;
    EXPECT_TRUE(WaitFor(
        [&] {
          id = Eval(Body("get_folders"), "v[0]['id']");
          return !id.empty();
        },
        std::chrono::seconds(30)));
    return id;
  }

  // A mount namespace of the test's own, where nothing reaches the machine's.
  static bool OwnMountNamespace() {
    return unshare(CLONE_NEWNS) == 0 &&
           mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
  }

  // The agent with the API on and the configuration's folder, its storage
  // folder an 8 MiB file system of its own.
  void AddAgentOnSmallStorage() {
    ASSERT_TRUE(group_.Ready());
    agent_ = &group_.Add("api");
    ASSERT_EQ(mount("tmpfs", agent_->storage.c_str(), "tmpfs", 0, "size=8m,mode=0700"), 0)
        << strerror(errno);
    AgentGroup::FolderConfig config;
    config.secret = kFolderSecret;
    config.extraTop = R"(, "client_api_enabled": true)";
    group_.WriteConfig(*agent_, config);
    agent_->extraArguments = {"--apiport", std::to_string(LocalApi::ApiPort(*agent_))};
  }

  void TearDown() override {
    if (agent_ != nullptr) {
      EXPECT_EQ(agent_->Log().find("assert failed"), std::string::npos) << agent_->Log();
    }
  }

  AgentGroup group_{QM_AGENT_PROGRAM};
  AgentGroup::Member* agent_ = nullptr;
};

TEST_F(AgentApiConfigTest, JobsAreMadeScriptedTimedAndRemoved) {
  StartAgent(kFolderSecret);
  EXPECT_EQ(Body("get_transfers"), "[]");
  EXPECT_EQ(Body("get_postponed_jobs"), "[]");
  EXPECT_EQ(Body("set_postponed_job_path&path=/x&share_id=AAAA"),
            R"({"error":1000000000009,"message":"Job entry not found"})");

  // A master without parameters, a slave from a read-only secret, no job of
  // type 7.
  const std::string master = Eval(Body("add_transfer"), "v['id']");
  ASSERT_FALSE(master.empty());
  const std::string readOnly = Eval(Body("get_secrets"), "v['read_only']");
  const std::string slave =
      Eval(Body("add_transfer&secret=" + readOnly + "&dir=" + Encoded(agent_->folder + "-slave")),
           "v['id']");
  ASSERT_FALSE(slave.empty());
  EXPECT_EQ(Body("add_transfer&type=7"), kInvalid);
  const std::string jobs = Body("get_transfers");
  EXPECT_EQ(Eval(jobs, "[(str(j['id']), j['job_type'], j['state']) for j in v]"),
            "[('" + master + "', 'master', 'WAITING_COMMIT'), ('" + slave +
                "', 'slave', 'WAITING_COMMIT')]")
      << jobs;
  EXPECT_EQ(Eval(jobs, "v[1]['dir']"), agent_->folder + "-slave") << jobs;

  // Only the complete command; a commit asked by presence.
  const std::string idOf = "&id=" + master;
  EXPECT_EQ(Body("set_transfer_command&command=&complete_command=true" + idOf), R"({"error":0})");
  EXPECT_TRUE(group_.WaitForLog(*agent_, "set complete command"));
  EXPECT_EQ(agent_->Log().find("set command"), std::string::npos);
  EXPECT_EQ(
      Body("set_transfer_command&complete_command=true" + idOf),
      R"({"error":2,"message":"Specify all the required parameters for set_transfer_command."})");
  EXPECT_EQ(Body("set_transfer_command&command=true&commit=0" + idOf), R"({"error":0})");
  EXPECT_TRUE(group_.WaitForLog(*agent_, "paths is empty")) << "the commit was tried";
  // Not on a folder; a slave takes neither a master command nor a commit.
  EXPECT_EQ(Body("set_transfer_command&command=true&id=" + FolderId()), kInvalid);
  EXPECT_EQ(Body("set_transfer_command&command=&master_command=true&id=" + slave), kInvalid);
  EXPECT_EQ(Body("set_transfer_command&command=&commit=1&id=" + slave), kInvalid);
  EXPECT_EQ(Body("add_transfer&commit=1&secret=" + readOnly), kInvalid);
  EXPECT_EQ(agent_->Log().find("master command refused"), std::string::npos);

  // Lifetimes: hexadecimal, none, and numbers that are not.
  const int64_t before = time(nullptr);
  const std::string expiration = Eval(Body("set_transfer_ttl&ttl=0x10" + idOf), "v['expiration']");
  EXPECT_GE(atoll(expiration.c_str()), before + 16 - 2) << expiration;
  EXPECT_LE(atoll(expiration.c_str()), time(nullptr) + 16 + 2) << expiration;
  EXPECT_EQ(Body("set_transfer_ttl&ttl=0" + idOf), R"({"expiration":0})");
  for (const char* bad : {"12abc", "-1", "", "18446744073709551615"}) {
    EXPECT_EQ(Body(std::string("set_transfer_ttl&ttl=") + bad + idOf), kInvalid) << bad;
  }

  // A job waiting for its commit cannot complete.
  EXPECT_EQ(Body("set_transfer_completed" + idOf), R"({"error":1})");
  EXPECT_TRUE(group_.WaitForLog(*agent_, "Can't complete transfer in state WAITING_COMMIT"));

  // Paths go to masters only; a folder is no job to remove.
  EXPECT_EQ(Body("add_transfer_path&path=" + Encoded(agent_->folder) + "&tree_path=a" + idOf),
            R"({"error":0})");
  EXPECT_EQ(Eval(Body("get_transfers"), "v[0]['paths'][0]['tree_path']"), "a");
  EXPECT_EQ(Body("add_transfer_path&path=/tmp&tree_path=b&id=" + slave), kInvalid);
  EXPECT_EQ(Body("remove_transfer&id=" + FolderId()), kInvalid);
  EXPECT_EQ(Body("remove_transfer" + idOf), R"({"error":0})");
  EXPECT_EQ(Body("remove_transfer" + idOf), kInvalid);
  EXPECT_EQ(Eval(Body("get_transfers"), "len(v)"), "1");
}

TEST_F(AgentApiConfigTest, FolderPreferencesHostsAndSecret) {
  StartAgent(kFolderSecret);
  const std::string id = "&id=" + FolderId();
  const std::string prefs = Body("get_folder_prefs" + id);
  EXPECT_EQ(Eval(prefs, "(v['paused'], v['use_tracker'], v['use_hosts'], 'use_sync_trash' in v)"),
            "(0, 0, 0, True)")
      << prefs;

  // Pausing, and a text that is no number changes nothing.
  EXPECT_EQ(Eval(Body("set_folder_prefs&paused=1" + id), "v['paused']"), "1");
  EXPECT_TRUE(group_.WaitForLog(*agent_, "paused: API request"));
  EXPECT_EQ(Body("set_folder_prefs&paused=yes" + id), kInvalid);
  EXPECT_EQ(Body("set_folder_prefs&use_hosts=1&paused=yes" + id), kInvalid);
  EXPECT_EQ(Eval(Body("get_folder_prefs" + id), "(v['paused'], v['use_hosts'])"), "(1, 0)");
  EXPECT_EQ(Eval(Body("set_folder_prefs&paused=0" + id), "v['paused']"), "0");

  // A dedicated change keeps the by-name pass from running; alone, the
  // setting is set by its name.
  const std::string dedicated =
      Body("set_folder_prefs&use_hosts=1&folder_defaults.use_tracker=1" + id);
  EXPECT_EQ(Eval(dedicated, "(v['use_hosts'], v['use_tracker'])"), "(1, 0)") << dedicated;
  EXPECT_EQ(Eval(Body("set_folder_prefs&folder_defaults.use_tracker=1" + id), "v['use_tracker']"),
            "1");
  EXPECT_EQ(Eval(Body("set_folder_prefs&folder_defaults.use_tracker=0" + id), "v['use_tracker']"),
            "0")
      << "an API value does not lock itself";
  EXPECT_EQ(Body("set_folder_prefs&paused=1&id=999"), kInvalid);
  // The configuration file fixes folder_rescan_interval (read-only at the
  // agent's level): a folder's by-name pass leaves it, logged.
  const auto roLines = [&] {
    const std::string log = agent_->Log();
    size_t count = 0;
    for (size_t at = log.find("\"folder_rescan_interval\" is RO"); at != std::string::npos;
         at = log.find("\"folder_rescan_interval\" is RO", at + 1)) {
      ++count;
    }
    return count;
  };
  const size_t before = roLines();
  Body("set_folder_prefs&folder_rescan_interval=600" + id);
  EXPECT_TRUE(WaitFor([&] { return roLines() == before + 1; }, std::chrono::seconds(10)));

  // Hosts, as set and as read back.
  EXPECT_EQ(Body("set_folder_hosts&hosts=127.0.0.1%3A41005%2C127.0.0.1%3A41006" + id),
            R"({"hosts":["127.0.0.1:41005","127.0.0.1:41006"]})");
  EXPECT_EQ(Body("get_folder_hosts" + id), R"({"hosts":["127.0.0.1:41005","127.0.0.1:41006"]})");
  EXPECT_EQ(Body("set_folder_hosts" + id),
            R"({"error":2,"message":"Specify all the required parameters for set_folder_hosts."})");

  // Secrets: none, one no version takes and one of another share are
  // refused and the folder keeps its key; its own read-only form is taken.
  for (const std::string& bad : {std::string(), std::string("&secret=xyz"),
                                 "&secret=" + Eval(Body("get_secrets"), "v['read_write']")}) {
    EXPECT_EQ(Body("set_transfer_secret" + bad + id), kInvalid) << bad;
  }
  EXPECT_EQ(Eval(Body("get_folders"), "v[0]['secret']"), kFolderSecret);
  const std::string readOnly =
      Eval(Body(std::string("get_secrets&secret=") + kFolderSecret), "v['read_only']");
  EXPECT_EQ(Body("set_transfer_secret&secret=" + readOnly + id), R"({"error":0})");
  EXPECT_TRUE(WaitFor([&] { return Eval(Body("get_folders"), "v[0]['type']") == "read_only"; },
                      std::chrono::seconds(30)));

  // A folder's path needs its dir.
  EXPECT_EQ(Body("set_folder_path" + id),
            R"({"error":2,"message":"Specify all the required parameters for set_folder_path."})");
}

TEST_F(AgentApiConfigTest, AgentPreferences) {
  StartAgent();
  const std::string zero = Body("set_prefs&download_limit=0&upload_limit=0");
  EXPECT_EQ(Eval(zero, "(v['download_limit'], v['upload_limit'])"), "(0, 0)") << zero;
  EXPECT_EQ(Body("get_speed_limits"), R"({"error":0,"recv":-1,"send":-1})");
  EXPECT_EQ(Eval(Body("set_prefs&download_limit=300"), "v['download_limit']"), "300");
  EXPECT_EQ(Body("get_speed_limits"), R"({"error":0,"recv":300,"send":-1})");
  // A text that is no number changes nothing.
  EXPECT_EQ(Body("set_prefs&download_limit=abc&device_name=x"), kInvalid);
  EXPECT_EQ(Eval(Body("get_prefs"), "(v['download_limit'], v['device_name'] != 'x')"),
            "(300, True)");

  // A preference set by name that does not parse is refused, and keeps its value.
  const std::string prefs = Body("get_prefs");
  const std::string byName =
      Eval(prefs,
           "[k for k in sorted(v) if type(v[k]) is int and k not in ('listening_port', 'use_upnp', "
           "'download_limit', 'upload_limit', 'lang', 'last_policy_id')][0]");
  ASSERT_FALSE(byName.empty()) << prefs;
  const std::string before = Eval(prefs, "v['" + byName + "']");
  EXPECT_EQ(Body("set_prefs&download_limit=400&" + byName + "=not-a-number"), kInvalid) << byName;
  EXPECT_EQ(Eval(Body("get_prefs"), "(v['" + byName + "'], v['download_limit'])"),
            "(" + before + ", 300)")
      << byName;

  // Every number the list shows that is not below zero refuses a value
  // below zero, and keeps its own (config_save_interval among them).
  const std::string numbers =
      Eval(prefs,
           "','.join(k for k in sorted(v) if k not in ('lang', 'last_policy_id') and "
           "str(v[k]).isdigit())");
  EXPECT_NE(numbers.find("config_save_interval"), std::string::npos) << prefs;
  std::vector<std::string> names;
  for (size_t at = 0; at < numbers.size();) {
    const size_t comma = std::min(numbers.find(',', at), numbers.size());
    names.push_back(numbers.substr(at, comma - at));
    at = comma + 1;
  }
  for (const std::string& name : names) {
    EXPECT_EQ(Body("set_prefs&" + name + "=-5"), kInvalid) << name;
  }
  EXPECT_EQ(Eval(Body("get_prefs"), "v['config_save_interval']"), "600");
  const std::string after = Body("get_prefs");
  for (const std::string& name : names) {
    EXPECT_EQ(Eval(after, "str(v['" + name + "'])"), Eval(prefs, "str(v['" + name + "'])")) << name;
  }

  EXPECT_EQ(Eval(Body("set_prefs&lang=de"), "(v['lang'], v['lang_iso'])"), "(25956, 'de')");
  EXPECT_EQ(Eval(Body("set_prefs&lang=0"), "v['lang']"), "0");
  EXPECT_EQ(Eval(Body("set_prefs&device_name="), "v['device_name']"), "");
  EXPECT_EQ(Eval(Body("set_prefs&device_name=api%20box"), "v['device_name']"), "api box");

  // The command line's API port is fixed: the agent goes on answering there.
  Body("set_prefs&client_api_port=5");
  EXPECT_TRUE(group_.WaitForLog(*agent_, "\"client_api_port\" is RO, has not been changed"));
  EXPECT_EQ(Call(*agent_, "/api?method=get_os").body, R"({"os":"linux"})");

  EXPECT_EQ(Eval(Body("set_prefs&network_reload=1"), "'device_name' in v"), "True");
  EXPECT_TRUE(group_.WaitForLog(*agent_, "Posting message to change network"));
}

TEST_F(AgentApiConfigTest, ChangesSurviveAKill) {
  // No folder of the configuration: a file that lists folders keeps the
  // agent to those at every start.
  StartAgent();
  const std::string added =
      Body("add_folder&dir=" + Encoded(agent_->folder) + "&secret=" + kFolderSecret);
  const std::string id = "&id=" + Eval(added, "v['id']");
  EXPECT_EQ(Eval(Body("set_folder_prefs&paused=1" + id), "v['paused']"), "1");
  const std::string tracker =
      Eval(Body("get_folder_prefs" + id), "v['use_tracker']") == "1" ? "0" : "1";
  EXPECT_EQ(Eval(Body("set_folder_prefs&folder_defaults.use_tracker=" + tracker + id),
                 "v['use_tracker']"),
            tracker);
  EXPECT_EQ(Eval(Body("set_prefs&download_limit=700&upload_limit=9"), "v['download_limit']"),
            "700");
  const std::string job = Eval(Body("add_transfer"), "v['id']");
  ASSERT_FALSE(job.empty());
  EXPECT_EQ(Body("set_transfer_ttl&ttl=0&id=" + job), R"({"expiration":0})");
  // The state file is written within the next seconds, not at the next
  // periodic save: two seconds later the process is killed.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(group_.Kill(*agent_));
  Start();
  const std::string id2 = "&id=" + FolderId();
  EXPECT_TRUE(WaitFor(
      [&] {
        return Eval(Body("get_folder_prefs" + id2), "(v['paused'], v['use_tracker'])") ==
               "(1, " + tracker + ")";
      },
      std::chrono::seconds(30)))
      << Body("get_folder_prefs" + id2);
  EXPECT_EQ(Eval(Body("get_prefs"), "(v['download_limit'], v['upload_limit'])"), "(700, 9)")
      << agent_->Log();
  EXPECT_EQ(Eval(Body("get_transfers"), "[str(j['id']) for j in v]"), "['" + job + "']");
}

// The v1 methods that take a JSON parameter refuse one that does not parse
// whole, before anything is made.
TEST_F(AgentApiConfigTest, AJsonParameterThatDoesNotParseWholeIsRefused) {
  StartAgent();
  const std::string dir = Encoded(agent_->folder);
  for (const std::string& json :
       {std::string(R"({"secret":"x")"), std::string(R"({"secret":"x"}})"),
        std::string(R"({"secret":"x"} x)"), std::string(R"([{"id":1})")}) {
    const std::string value = Encoded(json);
    EXPECT_EQ(Body("add_transfer&cluster_info=" + value), kInvalid) << json;
    EXPECT_EQ(Body("add_folder&dir=" + dir + "&secret=" + kFolderSecret + "&cluster_info=" + value),
              kInvalid)
        << json;
    EXPECT_EQ(Body("set_allowed_merge_peers&peers=" + value), kInvalid) << json;
  }
  EXPECT_EQ(Body("get_transfers"), "[]");
  EXPECT_EQ(Body("get_folders"), "[]");
  EXPECT_FALSE(OsFile::Exists((agent_->folder + "/.sync").c_str()));
  // Whole texts still apply.
  EXPECT_FALSE(Eval(Body("add_transfer&cluster_info=" + Encoded("{}")), "v['id']").empty());
}

// A slave job from a read-only secret and no dir once logged its missing
// drive with a directive the formatter did not read, died of it within two
// seconds, and again at every start, since the job was saved first. It is
// refused now; the agent stays up, and so does its next start.
TEST_F(AgentApiConfigTest, ASlaveWithoutDestinationIsRefusedAndTheAgentStaysUp) {
  StartAgent(kFolderSecret);
  const std::string readOnly = Eval(Body("get_secrets"), "v['read_only']");
  const std::string reply = Body("add_transfer&secret=" + readOnly);
  EXPECT_EQ(Eval(reply, "(v['error'] != 0, 'id' in v, 'message' in v)"), "(True, False, True)")
      << reply;
  EXPECT_TRUE(group_.WaitForLog(*agent_, "a slave job needs a destination folder"));
  EXPECT_EQ(Body("get_transfers"), "[]");
  ASSERT_EQ(group_.Stop(*agent_), 0) << agent_->Log();
  Start();
  EXPECT_EQ(Body("get_transfers"), "[]");
  EXPECT_EQ(group_.Stop(*agent_), 0) << agent_->Log();
}

// A saved job that its start refuses (here a slave whose destination an
// older agent let be empty) is logged once and left out; its record stays in
// sync.dat for a later version, and the agent goes on.
TEST_F(AgentApiConfigTest, ASavedJobRefusedAtStartIsLeftOutAndKept) {
  StartAgent(kFolderSecret);
  const std::string readOnly = Eval(Body("get_secrets"), "v['read_only']");
  const std::string slave =
      Eval(Body("add_transfer&secret=" + readOnly + "&dir=" + Encoded(agent_->folder + "-slave")),
           "v['id']");
  ASSERT_FALSE(slave.empty());
  ASSERT_EQ(group_.Stop(*agent_), 0) << agent_->Log();

  const std::string statePath = agent_->storage + "/sync.dat";
  const auto jobRecords = [&] {
    BencEntity state(BENC_DICT);
    EXPECT_EQ(LoadGuardedBencodedFile(statePath, state), kGuardedLoaded);
    const BencEntity* jobs = state.AsDict().Find("transfer_jobs");
    return jobs != nullptr && jobs->IsList() ? jobs->GetVectorUnchecked() : BencVector();
  };
  {
    BencEntity state(BENC_DICT);
    ASSERT_EQ(LoadGuardedBencodedFile(statePath, state), kGuardedLoaded);
    const ByteVector bytes = Bencoding::Serialize(state);
    std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    const size_t jobs = text.find("13:transfer_jobs");
    const size_t key = text.find("4:path", jobs);
    ASSERT_NE(key, std::string::npos) << text;
    const size_t colon = text.find(':', key + 6);
    const size_t length = std::stoul(text.substr(key + 6, colon - key - 6));
    text.replace(key + 6, colon + 1 + length - (key + 6), "0:");
    ASSERT_TRUE(SaveGuardedBencodedFile(statePath, text.data(), text.size()));
  }
  ASSERT_EQ(jobRecords().size(), 1u);

  for (int start = 0; start < 2; ++start) {
    Start();
    EXPECT_EQ(Body("get_transfers"), "[]");
    EXPECT_EQ(Body("add_transfer&type=7"), kInvalid) << "the API goes on";
    ASSERT_EQ(group_.Stop(*agent_), 0) << agent_->Log();
    const std::string log = agent_->Log();
    EXPECT_EQ(CountOf(log, "a slave job needs a destination folder"), 1u) << log;
    EXPECT_EQ(CountOf(log, "SM: job record 0 is not loaded"), 1u) << log;
    const BencVector kept = jobRecords();
    ASSERT_EQ(kept.size(), 1u);
    ASSERT_TRUE(kept[0].IsDict());
    EXPECT_EQ(kept[0].AsDict().GetInt64("job_type", -1), 2);
    EXPECT_EQ(kept[0].AsDict().GetString("path"), "");
  }
}

// Two agents given one folder and each other's address through the API
// alone; the LAN search is dropped, so only the known hosts can join them.
TEST_F(AgentApiConfigTest, TwoAgentsJoinedByTheirKnownHosts) {
  ASSERT_TRUE(group_.Ready());
  ASSERT_TRUE(group_.DropLanDiscovery());
  std::vector<AgentGroup::Member*> members;
  for (const char* name : {"a", "b"}) {
    AgentGroup::Member& member = group_.Add(name);
    AgentGroup::FolderConfig config;
    config.extraTop = R"(, "client_api_enabled": true)";
    group_.WriteConfig(member, config);
    member.extraArguments = {"--apiport", std::to_string(LocalApi::ApiPort(member))};
    ASSERT_TRUE(group_.Start(member)) << member.Output();
    ASSERT_TRUE(WaitFor([&] { return Call(member, "/api?method=get_os").status == 200; },
                        std::chrono::seconds(60)));
    members.push_back(&member);
  }
  AgentGroup::Member& a = *members[0];
  AgentGroup::Member& b = *members[1];
  const auto body = [](const AgentGroup::Member& member, const std::string& query) {
    const std::string text = Call(member, "/api?method=" + query).body;
    EXPECT_TRUE(IsOrderedJson(text)) << query << ": " << text;
    return text;
  };
  const std::string secret = Eval(body(a, "get_secrets"), "v['read_write']");
  ASSERT_FALSE(secret.empty());
  for (AgentGroup::Member* member : members) {
    const AgentGroup::Member& other = member == &a ? b : a;
    const std::string id =
        Eval(body(*member, "add_folder&dir=" + Encoded(member->folder) + "&secret=" + secret),
             "v['id']");
    ASSERT_FALSE(id.empty());
    const std::string host = "127.0.0.1:" + std::to_string(other.port);
    EXPECT_EQ(body(*member, "set_folder_hosts&hosts=" + Encoded(host) + "&id=" + id),
              R"({"hosts":[")" + host + R"("]})");
    EXPECT_EQ(Eval(body(*member, "set_folder_prefs&use_hosts=1&id=" + id), "v['use_hosts']"), "1");
  }
  std::string payload;
  for (int i = 0; i < 4096; ++i) payload += "row " + std::to_string(i) + "\n";
  ASSERT_TRUE(WriteFileText(a.folder + "/from-a.txt", payload));
  const auto logs = [&] { return "--- a ---\n" + a.Log() + "\n--- b ---\n" + b.Log(); };
  EXPECT_TRUE(WaitFor(
      [&] {
        return AgentGroup::FileSums(a.folder) == AgentGroup::FileSums(b.folder) &&
               AgentGroup::FileSums(b.folder).find("from-a.txt") != std::string::npos;
      },
      std::chrono::seconds(120)))
      << logs();
  std::string hashA;
  std::string hashB;
  EXPECT_TRUE(WaitFor(
      [&] {
        hashA = Eval(body(a, "get_folders"), "v[0]['tree_hash']");
        hashB = Eval(body(b, "get_folders"), "v[0]['tree_hash']");
        return !hashA.empty() && hashA == hashB;
      },
      std::chrono::seconds(60)))
      << hashA << " " << hashB;
  for (const AgentGroup::Member* member : members) {
    EXPECT_EQ(member->Log().find("assert failed"), std::string::npos) << member->Log();
  }
}

// The storage folder on a small file system of its own (a private mount
// namespace), made unwritable mid-run: filled, or remounted read-only. A
// folder added and settings changed meanwhile (kept in sync.dat, in
// settings.dat, or both) are each refused with the write's error, or else
// must outlive a normal stop made while the disk is still unwritable. A
// refused change is not made either. Once the disk is writable again the same
// changes are answered as done and outlive a kill.
TEST_F(AgentApiConfigTest, ChangesWhileTheStorageDiskIsFullAreRefusedOrKept) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    GTEST_SKIP() << "no mount namespace of our own: " << strerror(errno);
  }
  ASSERT_TRUE(group_.Ready());
  struct Blocker {
    const char* name;
    // The end of the write's error.
    const char* error;
    std::function<void(const std::string& storage)> block;
    std::function<void(const std::string& storage)> unblock;
    // The agent runs as nobody, not as root whom no mode stops.
    bool asNobody = false;
  };
  const Blocker blockers[] = {
      {"full", "No space left on device",
       [](const std::string& storage) {
         // Page by page: a tmpfs holds whole pages, so not one is left.
         RunTool({"dd", "if=/dev/zero", "of=" + storage + "/fill", "bs=4k"});
       },
       [](const std::string& storage) {
         EXPECT_EQ(unlink((storage + "/fill").c_str()), 0) << strerror(errno);
       }},
      // A read-only mount of the folder over it: the agent's open files stay
      // writable below, as a remount of a disk in use keeps them.
      {"read-only", "Read-only file system",
       [](const std::string& storage) {
         EXPECT_EQ(mount(storage.c_str(), storage.c_str(), nullptr, MS_BIND, nullptr), 0)
             << strerror(errno);
         EXPECT_EQ(
             mount(nullptr, storage.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
             << strerror(errno);
       },
       [](const std::string& storage) {
         EXPECT_EQ(umount2(storage.c_str(), MNT_DETACH), 0) << strerror(errno);
       }},
      // The storage folder's mode taken from its owner (an admin's chmod).
      {"no access", "Permission denied",
       [](const std::string& storage) { EXPECT_EQ(chmod(storage.c_str(), 0500), 0); },
       [](const std::string& storage) { EXPECT_EQ(chmod(storage.c_str(), 0700), 0); }, true},
  };
  for (const Blocker& blocker : blockers) {
    SCOPED_TRACE(blocker.name);
    if (blocker.asNobody && !CanRunAsNobody()) continue;
    agent_ = &group_.Add(std::string("api-") + blocker.name);
    ASSERT_EQ(mount("tmpfs", agent_->storage.c_str(), "tmpfs", 0, "size=8m,mode=0700"), 0)
        << strerror(errno);
    if (blocker.asNobody) {
      const std::string placed = PlaceForNobody(QM_AGENT_PROGRAM, group_.Work() / "program");
      ASSERT_FALSE(placed.empty());
      ASSERT_EQ(chmod(group_.Work().Path().c_str(), 0755), 0);
      // The build tree's program ($1) replaced by the placed one run as
      // nobody.
      std::string run = "shift; exec env LD_LIBRARY_PATH=" + group_.Work() / "program";
      for (const std::string& word : AsNobody()) run += " " + word;
      run += " " + placed + " \"$@\"";
      agent_->launcher = {"sh", "-c", run, "sh"};
      ASSERT_EQ(RunTool({"chown", "-R", "nobody:", agent_->storage + "/.."}).exitCode, 0);
    }
    AgentGroup::FolderConfig config;
    config.extraTop =
        R"(, "client_api_enabled": true, "agree_to_EULA": "yes", "webui": {"listen": "127.0.0.1:)" +
        std::to_string(agent_->port + 300) + R"("})";
    group_.WriteConfig(*agent_, config);
    // Without a name of the file's, which every start would apply.
    std::string text = ReadFileText(agent_->config);
    const size_t name = text.find("\"device_name\"");
    ASSERT_NE(name, std::string::npos);
    text.erase(name, text.find('\n', name) + 1 - name);
    ASSERT_TRUE(WriteFileText(agent_->config, text));
    agent_->extraArguments = {"--apiport", std::to_string(LocalApi::ApiPort(*agent_))};
    Start();
    blocker.block(agent_->storage);
    const std::string added = group_.Work() / (std::string("added-") + blocker.name);
    std::filesystem::create_directories(added);
    if (blocker.asNobody) {
      ASSERT_EQ(RunTool({"chown", "nobody:", added}).exitCode, 0);
    }
    // Each face's answer: "" when it says the change is done, else the
    // refusal's text.
    const auto apiV1 = [&](const std::string& query) {
      return [&, query] {
        const std::string reply = Body(query);
        if (Eval(reply, "v.get('error', 0)") == "0") return std::string();
        EXPECT_EQ(Eval(reply, "v['error']"), "1000000000029") << reply;
        return Eval(reply, "v['message']");
      };
    };
    const auto rest = [&](const std::string& path, const std::string& json) {
      return [&, path, json] {
        const std::string token = Eval(Call(*agent_, "/api/v3/token").body, "v['token']");
        const LocalApi::Reply reply =
            Call(*agent_, path + "?token=" + token,
                 {"-X", "PATCH", "-H", "Content-Type: application/json", "--data-binary", json});
        if (reply.status == 200) return std::string();
        EXPECT_EQ(reply.status, 507) << reply.body;
        return reply.body;
      };
    };
    const std::string jar = group_.Work() / "cookies";
    // The web UI answers on the API port.
    const auto webUiGet = [&](const std::string& target) {
      return RunTool({"curl", "-s", "--max-time", "30", "-c", jar, "-b", jar,
                      "http://127.0.0.1:" + std::to_string(LocalApi::ApiPort(*agent_)) + target})
          .output;
    };
    // An action's reply through the page's own road: the session cookie and
    // the request token.
    const auto webUiReply = [&](const std::string& query) {
      const std::string page = webUiGet("/gui/token.html");
      const size_t start = page.find("'>");
      if (start == std::string::npos) {
        ADD_FAILURE() << "no token page: " << page << agent_->Log();
        return std::string("{}");
      }
      const std::string token = page.substr(start + 2, page.find('<', start) - start - 2);
      return webUiGet("/gui/?" + query + "&token=" + token);
    };
    const auto webUiAction = [&](const std::string& query) {
      return [&, query] {
        const std::string reply = webUiReply(query);
        if (Eval(reply, "v.get('status')") == "200") return std::string();
        EXPECT_EQ(Eval(reply, "v.get('status')"), "507") << reply;
        return Eval(reply, "v.get('error')");
      };
    };
    struct Change {
      std::string what;
      std::function<std::string()> make;
      // What the agent shows once the change is made.
      std::string shown;
      std::function<std::string()> look;
    };
    const auto prefs = [&](const std::string& key) {
      return [&, key] { return Eval(Body("get_prefs"), "v['" + key + "']"); };
    };
    const Change changes[] = {
        {"API v1 add_folder",
         apiV1("add_folder&dir=" + Encoded(added) + "&secret=" + kFolderSecret),
         "['" + added + "']", [&] { return Eval(Body("get_folders"), "[f['dir'] for f in v]"); }},
        {"API v1 device_name", apiV1("set_prefs&device_name=renamed"), "renamed",
         prefs("device_name")},
        {"API v1 download_limit", apiV1("set_prefs&download_limit=321"), "321",
         prefs("download_limit")},
        {"API v1 log_size", apiV1("set_prefs&log_size=2000"), "2000", prefs("log_size")},
        {"REST tags", rest("/api/v3/tags", R"({"tags":[{"name":"site","value":"north"}]})"),
         R"({"tags":[{"name":"site","value":"north"}]})",
         [&] {
           const std::string token = Eval(Call(*agent_, "/api/v3/token").body, "v['token']");
           return Call(*agent_, "/api/v3/tags?token=" + token).body;
         }},
        {"web UI setsettings", webUiAction("action=setsettings&show_notifications=false"), "False",
         [&] { return Eval(webUiReply("action=settings"), "v['value']['show_notifications']"); }},
        {"web UI setlocalstorage", webUiAction("action=setlocalstorage&value=kept"), "kept",
         [&] { return Eval(webUiReply("action=localstorage"), "v.get('value')"); }},
    };
    const auto shown = [&](const Change& change) { return change.look(); };
    std::vector<bool> answeredDone;
    for (const Change& change : changes) {
      SCOPED_TRACE(change.what);
      const std::string refused = change.make();
      const bool done = refused.empty();
      answeredDone.push_back(done);
      if (!done) {
        EXPECT_NE(refused.find(std::string(" cannot be saved: ") + blocker.error),
                  std::string::npos)
            << refused;
        EXPECT_NE(shown(change), change.shown);
      }
    }
    // A stop that cannot save ends with a failure status.
    const int stopped = group_.Stop(*agent_);
    EXPECT_TRUE(stopped == 0 || stopped == 1) << stopped << agent_->Output();
    blocker.unblock(agent_->storage);
    Start();
    for (size_t i = 0; i < std::size(changes); ++i) {
      SCOPED_TRACE(changes[i].what);
      if (answeredDone[i]) {
        EXPECT_EQ(shown(changes[i]), changes[i].shown);
      } else {
        EXPECT_NE(shown(changes[i]), changes[i].shown);
      }
    }

    // With room, each is made, and saved before it is answered.
    for (const Change& change : changes) EXPECT_EQ(change.make(), "") << change.what;
    ASSERT_TRUE(group_.Kill(*agent_));
    Start();
    for (const Change& change : changes) EXPECT_EQ(shown(change), change.shown) << change.what;
    EXPECT_EQ(group_.Stop(*agent_), 0);
    EXPECT_EQ(agent_->Log().find("assert failed"), std::string::npos) << agent_->Log();
    umount2(agent_->storage.c_str(), MNT_DETACH);
  }
}

// A folder of the configuration file set up while the storage disk is full
// cannot make its database; once there is room it comes up by itself, its
// error gone and its files indexed, without a restart.
TEST_F(AgentApiConfigTest, AFolderSetUpOnAFullStorageDiskComesUpOnceThereIsRoom) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  if (!OwnMountNamespace()) GTEST_SKIP() << "no mount namespace of our own: " << strerror(errno);
  ASSERT_NO_FATAL_FAILURE(AddAgentOnSmallStorage());
  ASSERT_TRUE(WriteFileText(agent_->folder + "/kept.txt", "kept\n"));
  const std::string fill = agent_->storage + "/fill";
  // Page by page: a tmpfs holds whole pages, so not one is left.
  RunTool({"dd", "if=/dev/zero", "of=" + fill, "bs=4k"});
  Start();
  const auto folder = [&] { return Body("get_folders"); };
  ASSERT_TRUE(WaitFor([&] { return Eval(folder(), "v[0]['error']") == "1000000000110"; },
                      std::chrono::seconds(60)))
      << folder() << agent_->Log();
  ASSERT_EQ(unlink(fill.c_str()), 0);
  EXPECT_TRUE(WaitFor([&] { return Eval(folder(), "(v[0]['error'], v[0]['files'])") == "(0, 1)"; },
                      std::chrono::seconds(120)))
      << folder();
  EXPECT_EQ(group_.Stop(*agent_), 0);
  umount2(agent_->storage.c_str(), MNT_DETACH);
}

// The set-up's later tries close and reopen the database's connections; the
// folder is used meanwhile (files written, renamed and removed, its entries
// and state listed) while the disk fills and frees again and again. Every try
// waits for the folder's other users to be idle: no sanitizer report, no
// assertion, and the folder comes up with every file once the disk stays
// free.
TEST_F(AgentApiConfigTest, AFolderSetUpAgainWhileItIsInUseAsTheDiskFillsAndFreesComesUpWhole) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  if (!OwnMountNamespace()) GTEST_SKIP() << "no mount namespace of our own: " << strerror(errno);
  ASSERT_NO_FATAL_FAILURE(AddAgentOnSmallStorage());
  const std::string fill = agent_->storage + "/fill";
  RunTool({"dd", "if=/dev/zero", "of=" + fill, "bs=4k"});
  Start();
  const auto folder = [&] { return Body("get_folders"); };
  ASSERT_TRUE(WaitFor([&] { return Eval(folder(), "v[0]['error']") == "1000000000110"; },
                      std::chrono::seconds(60)))
      << folder() << agent_->Log();

  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread user([&] {
    const std::string secret = std::string("&secret=") + kFolderSecret;
    for (int i = 0; !stop.load(); ++i) {
      const std::string name = agent_->folder + "/h-" + std::to_string(i % 40) + ".txt";
      WriteFileText(name, "round " + std::to_string(i) + "\n");
      if (i % 3 == 0) rename(name.c_str(), (name + ".moved").c_str());
      if (i % 5 == 0) unlink((name + ".moved").c_str());
      Call(*agent_, "/api?method=get_files" + secret);
      Call(*agent_, "/api?method=get_folders");
      Call(*agent_, "/api?method=get_folder_peers" + secret);
      written.store(i);
    }
  });
  // Free and full again across several tries of the set-up (ten seconds
  // apart), each time for a different part of the period.
  for (int round = 0; round < 4; ++round) {
    ASSERT_EQ(unlink(fill.c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500 + 2100 * round));
    RunTool({"dd", "if=/dev/zero", "of=" + fill, "bs=4k"});
    std::this_thread::sleep_for(std::chrono::seconds(3));
  }
  unlink(fill.c_str());
  // Still in use while the set-up comes up on the free disk.
  const bool up =
      WaitFor([&] { return Eval(folder(), "v[0]['error']") == "0"; }, std::chrono::seconds(120));
  stop.store(true);
  user.join();
  ASSERT_TRUE(up) << folder() << agent_->Log();
  EXPECT_GT(written.load(), 0);
  // Every file on disk is an entry once the folder is scanned again.
  size_t onDisk = 0;
  for (const auto& entry : std::filesystem::directory_iterator(agent_->folder)) {
    if (entry.path().filename().string()[0] != '.') ++onDisk;
  }
  EXPECT_TRUE(WaitFor(
      [&] {
        return Eval(folder(), "(v[0]['error'], v[0]['files'])") ==
               "(0, " + std::to_string(onDisk) + ")";
      },
      std::chrono::seconds(120)))
      << onDisk << " " << folder();
  EXPECT_EQ(agent_->Log().find("ERROR: AddressSanitizer"), std::string::npos);
  EXPECT_EQ(agent_->Output().find("ERROR: AddressSanitizer"), std::string::npos)
      << agent_->Output();
  EXPECT_EQ(group_.Stop(*agent_), 0) << agent_->Output();
  umount2(agent_->storage.c_str(), MNT_DETACH);
}

// A database that holds rows is never set up again in the running folder,
// whatever its first set-up met on a full disk: after room comes back and a
// restart, its entries are the ones it held.
TEST_F(AgentApiConfigTest, ADatabaseWithRowsOpenedOnAFullDiskIsNeverSetUpAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  if (!OwnMountNamespace()) GTEST_SKIP() << "no mount namespace of our own: " << strerror(errno);
  ASSERT_NO_FATAL_FAILURE(AddAgentOnSmallStorage());
  for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
    ASSERT_TRUE(WriteFileText(agent_->folder + "/" + name, std::string(name) + "\n"));
  }
  Start();
  const auto folder = [&] { return Body("get_folders"); };
  ASSERT_TRUE(WaitFor([&] { return Eval(folder(), "(v[0]['error'], v[0]['files'])") == "(0, 3)"; },
                      std::chrono::seconds(60)))
      << folder();
  ASSERT_EQ(group_.Stop(*agent_), 0);
  // Its files database's journal cannot grow: each start meets a full disk.
  const std::string fill = agent_->storage + "/fill";
  RunTool({"dd", "if=/dev/zero", "of=" + fill, "bs=4k"});
  Start();
  ASSERT_TRUE(
      WaitFor([&] { return !Eval(folder(), "v[0]['error']").empty(); }, std::chrono::seconds(60)));
  // The upkeep's tries come every ten seconds: two of them pass on the full
  // disk, then it frees.
  std::this_thread::sleep_for(std::chrono::seconds(21));
  ASSERT_EQ(unlink(fill.c_str()), 0);
  ASSERT_TRUE(WaitFor([&] { return Eval(folder(), "(v[0]['error'], v[0]['files'])") == "(0, 3)"; },
                      std::chrono::seconds(120)))
      << folder() << agent_->Log();
  EXPECT_EQ(agent_->Log().find("database set up on a later try"), std::string::npos);
  ASSERT_EQ(group_.Stop(*agent_), 0);
  Start();
  EXPECT_TRUE(WaitFor([&] { return Eval(folder(), "(v[0]['error'], v[0]['files'])") == "(0, 3)"; },
                      std::chrono::seconds(60)))
      << folder();
  EXPECT_EQ(group_.Stop(*agent_), 0);
  umount2(agent_->storage.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace agent_api_config_test
