// The local API's folder methods on built agents, driven as local programs
// drive them (curl, python3): folders added, described, changed and removed
// through the API alone, kept across a kill and across a restart on a machine
// without an id, and two agents that sync a folder they were given through it.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "fs/util/GuardedFile.h"
#include "support/AgentGroup.h"
#include "support/LocalApiClient.h"
#include "support/RunAsNobody.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "support/TestSecret.h"
#include "support/WaitFor.h"
#include "util/BencEntity.h"

namespace agent_api_folders_test {
namespace {

using LocalApi::Call;
using LocalApi::Encoded;
using LocalApi::Eval;
using LocalApi::IsOrderedJson;

std::string StoredClientToken(const AgentGroup::Member& member);

class AgentApiFoldersTest : public ::testing::Test {
 protected:
  // A member with the API on and no folder of its configuration.
  AgentGroup::Member& StartMember(const std::string& name,
                                  const std::vector<std::string>& launcher = {}) {
    AgentGroup::Member& member = group_.Add(name);
    member.launcher = launcher;
    AgentGroup::FolderConfig config;
    config.extraTop = R"(, "client_api_enabled": true)";
    group_.WriteConfig(member, config);
    member.extraArguments = {"--apiport", std::to_string(LocalApi::ApiPort(member))};
    Restart(member);
    return member;
  }

  void Restart(AgentGroup::Member& member) {
    EXPECT_TRUE(group_.Start(member)) << member.Output();
    EXPECT_TRUE(WaitFor([&] { return Call(member, "/api?method=get_os").status == 200; },
                        std::chrono::seconds(60)))
        << member.Log() << member.Output();
  }

  // The body of an APIv1 call, checked for JSON in byte order.
  std::string Body(const AgentGroup::Member& member, const std::string& query) {
    const LocalApi::Reply reply = Call(member, "/api?" + query);
    EXPECT_EQ(reply.status, 200) << query;
    EXPECT_TRUE(IsOrderedJson(reply.body)) << query << ": " << reply.body;
    return reply.body;
  }

  // A new read-write secret from the agent.
  std::string NewSecret(const AgentGroup::Member& member) {
    return Eval(Body(member, "method=get_secrets"), "v['read_write']");
  }

  // Adds the member's folder with secret and waits until sync.dat holds it
  // and a console client token; its id, or "" when either does not come.
  std::string AddFolderStored(const AgentGroup::Member& member, const std::string& secret) {
    const std::string id =
        Eval(Body(member, "method=add_folder&dir=" + Encoded(member.folder) + "&secret=" + secret),
             "v['id']");
    const bool stored = WaitFor(
        [&] {
          return ReadFileText(member.storage + "/sync.dat").find(member.folder) !=
                     std::string::npos &&
                 !StoredClientToken(member).empty();
        },
        std::chrono::seconds(30));
    return stored ? id : std::string();
  }

  // A start and a stop of the member: its folder id read-write with secret,
  // and the stored client token still token.
  void RestartAndExpectKept(AgentGroup::Member& member, const std::string& id,
                            const std::string& secret, const std::string& token) {
    Restart(member);
    const std::string folders = Body(member, "method=get_folders");
    EXPECT_EQ(Eval(folders, "[(str(f['id']), f['type'], f['secret']) for f in v]"),
              "[('" + id + "', 'read_write', '" + secret + "')]")
        << folders;
    ASSERT_EQ(Group().Stop(member), 0) << member.Output();
    EXPECT_EQ(StoredClientToken(member), token);
  }

  void TearDown() override {
    for (const AgentGroup::Member* member : started_) {
      EXPECT_EQ(member->Log().find("assert failed"), std::string::npos) << member->Log();
    }
  }

  AgentGroup& Group() { return group_; }
  void Watch(const AgentGroup::Member& member) { started_.push_back(&member); }

 private:
  AgentGroup group_{QM_AGENT_PROGRAM};
  std::vector<const AgentGroup::Member*> started_;
};

TEST_F(AgentApiFoldersTest, FoldersAreAddedDescribedAndRemoved) {
  ASSERT_TRUE(Group().Ready());
  AgentGroup::Member& agent = StartMember("api");
  Watch(agent);
  EXPECT_EQ(Body(agent, "method=add_folder"),
            R"({"error":2,"message":"Specify all the required parameters for add_folder."})");

  const std::string secrets = Body(agent, "method=get_secrets");
  const std::string secret = Eval(secrets, "v['read_write']");
  ASSERT_FALSE(secret.empty()) << secrets;
  const std::string added =
      Body(agent, "method=add_folder&dir=" + Encoded(agent.folder) + "&secret=" + secret);
  const std::string id = Eval(added, "v['id']");
  EXPECT_EQ(added, R"({"error":0,"id":)" + id + "}");

  // The core's refusals come back in the reply, with its code and text.
  struct Refused {
    std::string query;
    const char* code;
  };
  const Refused refusals[] = {
      {"method=add_folder&secret=xyz&dir=" + Encoded(Group().Work() / "bad-secret"),
       "1000000000201"},
      {"method=add_folder&secret=" + secret + "&dir=" + Encoded(Group().Work() / "same-share"),
       "1000000000200"},
      {"method=add_folder&dir=" + Encoded(agent.folder), "1000000000200"},
  };
  for (const Refused& r : refusals) {
    const std::string reply = Body(agent, r.query);
    EXPECT_EQ(Eval(reply, "(v['error'], len(v['message']) > 0, 'id' in v)"),
              std::string("(") + r.code + ", True, False)")
        << r.query << ": " << reply;
  }

  // The description: the secret's share, read-write, at its path; named by
  // an id of no folder, every folder is listed.
  for (const std::string& query : {std::string("method=get_folders"), "method=get_folders&id=" + id,
                                   std::string("method=get_folders&id=424242")}) {
    const std::string folders = Body(agent, query);
    EXPECT_EQ(Eval(folders, "len(v)"), "1") << folders;
    EXPECT_EQ(Eval(folders, "v[0]['type']"), "read_write") << folders;
    EXPECT_EQ(Eval(folders, "v[0]['share_id']"), Eval(secrets, "v['share_id']")) << folders;
    EXPECT_EQ(Eval(folders, "v[0]['secret']"), secret) << folders;
    EXPECT_EQ(Eval(folders, "v[0]['dir']"), agent.folder) << folders;
    EXPECT_EQ(Eval(folders, "(v[0]['error'], v[0]['errors'], v[0]['selective'])"), "(0, [], 0)")
        << folders;
    EXPECT_EQ(Eval(folders, "len(v[0]['tree_hash']) == 40 and 'tree_ts' in v[0]"), "True")
        << folders;
  }

  // "virtual" is read as a number: "yes" makes an ordinary folder, which
  // takes no added paths; "1" a virtual one, which does.
  const std::string ordinaryDir = Group().Work() / "ordinary";
  const std::string virtualDir = Group().Work() / "virtual";
  const std::string ordinary =
      Eval(Body(agent, "method=add_folder&virtual=yes&dir=" + Encoded(ordinaryDir)), "v['id']");
  const std::string virtualFolder =
      Eval(Body(agent, "method=add_folder&virtual=1&dir=" + Encoded(virtualDir)), "v['id']");
  ASSERT_FALSE(ordinary.empty());
  ASSERT_FALSE(virtualFolder.empty());
  const std::string file = Group().Work() / "added.txt";
  ASSERT_TRUE(WriteFileText(file, "added\n"));
  const std::string addPath = "method=add_folder_path&path=" + Encoded(file) + "&tree_path=a";
  EXPECT_EQ(Body(agent, addPath + "&id=" + ordinary),
            R"({"error":3,"message":"Invalid parameter"})");
  EXPECT_EQ(Body(agent, addPath + "&id=" + virtualFolder), R"({"error":0})");
  EXPECT_EQ(Body(agent, addPath),
            R"({"error":2,"message":"Specify all the required parameters for add_folder_path."})");

  // A cluster secret is kept only in its protected form.
  const std::string clusterSecret = TestSecret("ClusterText0123456789");
  const std::string clusterDir = Group().Work() / "clustered";
  const std::string clustered =
      Body(agent, "method=add_folder&dir=" + Encoded(clusterDir) +
                      "&cluster_info=" + Encoded(R"({"secret":")" + clusterSecret + R"(","x":1})"));
  EXPECT_EQ(Eval(clustered, "v['error']"), "0") << clustered;
  // A cluster_info that is no object adds the folder without one.
  EXPECT_EQ(Eval(Body(agent, "method=add_folder&cluster_info=%5B1%5D&dir=" +
                                 Encoded(Group().Work() / "listed")),
                 "v['error']"),
            "0");
  EXPECT_EQ(Eval(Body(agent, "method=get_folders"), "len(v)"), "5");

  // A path of the folder's tree is removed from disk.
  ASSERT_TRUE(WriteFileText(agent.folder + "/gone.txt", "gone\n"));
  EXPECT_TRUE(WaitFor(
      [&] {
        return Eval(Body(agent, "method=get_folders&id=" + id), "v[0]['total_files']") == "1";
      },
      std::chrono::seconds(60)));
  EXPECT_EQ(Body(agent, "method=remove_path&path=gone.txt&id=" + id), R"({"error":0})");
  EXPECT_TRUE(WaitFor([&] { return access((agent.folder + "/gone.txt").c_str(), F_OK) != 0; },
                      std::chrono::seconds(30)));

  struct Case {
    std::string query;
    std::string body;
  };
  const Case cases[] = {
      {"method=clean_folder&id=" + id, R"({"error":3,"message":"Invalid parameter"})"},
      {"method=clean_folder",
       R"({"error":2,"message":"Specify all the required parameters for clean_folder."})"},
      {"method=remove_path&path=missing.txt&id=" + id, R"({"error":1000000000009})"},
      {"method=remove_path&path=missing.txt&id=424242", R"({"error":1000000000008})"},
      {"method=remove_folder&share_id=" + Eval(secrets, "v['share_id']"),
       R"({"error":2,"message":"Specify all the required parameters for remove_folder."})"},
      {"method=remove_folder&id=" + id, R"({"error":0})"},
      {"method=remove_folder&id=" + id, R"({"error":3,"message":"Invalid parameter"})"},
      {"method=remove_folder&secret=" + secret, R"({"error":3,"message":"Invalid parameter"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Body(agent, c.query), c.body) << c.query;
  }
  const std::string left = Body(agent, "method=get_folders");
  EXPECT_EQ(Eval(left, "len(v)"), "4") << left;
  EXPECT_EQ(Eval(left, "[f['id'] for f in v if str(f['id']) == '" + id + "']"), "[]") << left;
  // The removed folder's files stay.
  EXPECT_EQ(access(agent.folder.c_str(), F_OK), 0);

  // sync.dat takes the new folders within seconds; neither it nor the log
  // holds the cluster secret in the clear.
  const std::string state = agent.storage + "/sync.dat";
  EXPECT_TRUE(WaitFor([&] { return ReadFileText(state).find(clusterDir) != std::string::npos; },
                      std::chrono::seconds(30)));
  EXPECT_EQ(ReadFileText(state).find(clusterSecret), std::string::npos);
  EXPECT_EQ(agent.Log().find(clusterSecret), std::string::npos);
}

TEST_F(AgentApiFoldersTest, AnAddedFolderOutlivesAKill) {
  ASSERT_TRUE(Group().Ready());
  AgentGroup::Member& agent = StartMember("api");
  const std::string secret = NewSecret(agent);
  const std::string added =
      Body(agent, "method=add_folder&dir=" + Encoded(agent.folder) + "&secret=" + secret);
  const std::string id = Eval(added, "v['id']");
  ASSERT_FALSE(id.empty()) << added;
  // The change is saved within seconds, not at the next periodic save.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  ASSERT_TRUE(Group().Kill(agent));
  Restart(agent);
  Watch(agent);
  std::string folders;
  EXPECT_TRUE(WaitFor(
      [&] {
        folders = Body(agent, "method=get_folders");
        return Eval(folders, "[(str(f['id']), f['secret']) for f in v]") ==
               "[('" + id + "', '" + secret + "')]";
      },
      std::chrono::seconds(30)))
      << folders;
}

// The stored form of the console client token in the member's sync.dat; ""
// while there is none.
std::string StoredClientToken(const AgentGroup::Member& member) {
  BencEntity state(BENC_DICT);
  if (LoadGuardedBencodedFile(member.storage + "/sync.dat", state) != kGuardedLoaded) return "";
  const BencEntity* token = state.AsDict().FindPath("ORX.context.client_token");
  return token != nullptr && token->IsString() ? token->GetString() : std::string();
}

// On a machine without an id of its own (/etc/machine-id and
// /var/lib/dbus/machine-id empty or missing in the agent's mount namespace,
// the TPM tools pointed at no TPM) the key that protects the stored secrets
// survives a stop and a start: a folder added through the API comes back
// read-write with its secret, and the console client token (stored under
// that key, in a form that changes with the key) is the same. The key's
// source is said at the normal log level, and the id it comes from is
// readable by the agent's user alone.
TEST_F(AgentApiFoldersTest, StoredSecretsOutliveARestartOnAMachineWithoutAnId) {
  ASSERT_TRUE(Group().Ready());
  const std::string empty = Group().Work() / "no-machine-id";
  ASSERT_TRUE(WriteFileText(empty, ""));
  const std::string hideIds =
      "for id in /etc/machine-id /var/lib/dbus/machine-id; do"
      " [ ! -e \"$id\" ] || mount --bind \"$0\" \"$id\" || exit 97; done; exec \"$@\"";
  AgentGroup::Member& agent =
      StartMember("api", {"env", "TPM2TOOLS_TCTI=device:/nonexistent-tpm", "unshare", "--mount",
                          "--propagation", "private", "sh", "-c", hideIds, empty});
  Watch(agent);
  const std::string secret = NewSecret(agent);
  const std::string id = AddFolderStored(agent, secret);
  ASSERT_FALSE(id.empty()) << agent.Log();
  ASSERT_EQ(Group().Stop(agent), 0) << agent.Output();
  const std::string token = StoredClientToken(agent);
  const std::string firstLog = agent.Log();

  RestartAndExpectKept(agent, id, secret, token);

  EXPECT_NE(firstLog.find("AS: no machine id; the hardware key comes from a new host id in"),
            std::string::npos)
      << firstLog;
  EXPECT_NE(agent.Log().find("AS: no machine id; the hardware key comes from the host id in"),
            std::string::npos);
  struct stat hostId {};
  EXPECT_EQ(stat((agent.storage + "/host_uid.txt").c_str(), &hostId), 0);
  EXPECT_EQ(hostId.st_mode & 07777, 0600u);
}

// A non-root agent on a machine without an id whose host id file it cannot
// read at one start (an admin's chown made it root's, or it grew past what an
// id can be): the file is kept as it was, that start says which file and why
// and keeps the folder without its secret, and once the file reads again the
// folder comes back read-write with its secret. A machine that later gains an
// id of its own still reads the key through the host id file.
TEST_F(AgentApiFoldersTest, AHostIdFileThatCannotBeReadAtOneStartIsKept) {
  ASSERT_TRUE(Group().Ready());
  if (!CanRunAsNobody()) GTEST_SKIP() << "needs root and the user nobody";
  const passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  const std::string placed = PlaceForNobody(QM_AGENT_PROGRAM, Group().Work() / "program");
  ASSERT_FALSE(placed.empty());
  ASSERT_EQ(chmod(Group().Work().Path().c_str(), 0755), 0);
  // The machine's ids replaced by the content of $0 (none at first), then the
  // placed agent run as nobody in place of the build tree's ($1).
  const std::string machineId = Group().Work() / "machine-id";
  ASSERT_TRUE(WriteFileText(machineId, ""));
  std::string runAsNobody =
      "for id in /etc/machine-id /var/lib/dbus/machine-id; do"
      " [ ! -e \"$id\" ] || mount --bind \"$0\" \"$id\" || exit 97; done; shift; exec env"
      " LD_LIBRARY_PATH=" +
      Group().Work() / "program";
  for (const std::string& word : AsNobody()) runAsNobody += " " + word;
  runAsNobody += " " + placed + " \"$@\"";
  AgentGroup::Member& agent = Group().Add("api");
  AgentGroup::FolderConfig config;
  config.extraTop = R"(, "client_api_enabled": true)";
  Group().WriteConfig(agent, config);
  agent.extraArguments = {"--apiport", std::to_string(LocalApi::ApiPort(agent))};
  agent.launcher = {"env",
                    "TPM2TOOLS_TCTI=device:/nonexistent-tpm",
                    "unshare",
                    "--mount",
                    "--propagation",
                    "private",
                    "sh",
                    "-c",
                    runAsNobody,
                    machineId};
  ASSERT_EQ(RunTool({"chown", "-R", "nobody:", agent.storage + "/.."}).exitCode, 0);
  Restart(agent);
  Watch(agent);
  const std::string secret = NewSecret(agent);
  const std::string id =
      Eval(Body(agent, "method=add_folder&dir=" + Encoded(agent.folder) + "&secret=" + secret),
           "v['id']");
  ASSERT_FALSE(id.empty()) << agent.Log();
  const std::string deviceName = Eval(Body(agent, "method=get_prefs"), "v['device_name']");
  ASSERT_FALSE(deviceName.empty());
  ASSERT_TRUE(WaitFor(
      [&] {
        return ReadFileText(agent.storage + "/sync.dat").find(agent.folder) != std::string::npos;
      },
      std::chrono::seconds(30)))
      << agent.Log();
  ASSERT_EQ(Group().Stop(agent), 0) << agent.Output();
  const std::string hostIdPath = agent.storage + "/host_uid.txt";
  const std::string hostId = ReadFileText(hostIdPath);
  ASSERT_EQ(hostId.size(), 65u);
  struct stat made {};
  ASSERT_EQ(stat(hostIdPath.c_str(), &made), 0);
  EXPECT_EQ(made.st_uid, nobody->pw_uid);

  // Another folder a change would add.
  const std::string other = Group().Work() / "other-folder";
  ASSERT_EQ(mkdir(other.c_str(), 0700), 0);
  ASSERT_EQ(chown(other.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const auto listed = [&] {
    return Eval(Body(agent, "method=get_folders"),
                "[(str(f['id']), f['type'], f['secret']) for f in v]");
  };
  const std::string readWrite = "[('" + id + "', 'read_write', '" + secret + "')]";
  struct Case {
    const char* how;
    std::function<bool()> spoil;
    std::function<bool()> mend;
    const char* error;
  };
  const std::string grown = hostId + std::string(5000, '0');
  // Something else put in the file's place while the file itself is aside:
  // nobody's, so that only its kind keeps it from being read.
  const std::string aside = agent.storage + "/host_uid.aside";
  const auto replaced = [&](const std::function<bool()>& make) {
    return [&, make] {
      return rename(hostIdPath.c_str(), aside.c_str()) == 0 && make() &&
             lchown(hostIdPath.c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
    };
  };
  const auto restored = [&](const std::function<bool()>& remove) {
    return [&, remove] { return remove() && rename(aside.c_str(), hostIdPath.c_str()) == 0; };
  };
  const auto unlinked = [&] { return unlink(hostIdPath.c_str()) == 0; };
  const Case cases[] = {
      {"root's, mode 0600", [&] { return chown(hostIdPath.c_str(), 0, 0) == 0; },
       [&] { return chown(hostIdPath.c_str(), nobody->pw_uid, nobody->pw_gid) == 0; },
       "Permission denied"},
      {"grown past 4 KiB", [&] { return WriteFileText(hostIdPath, grown); },
       [&] { return truncate(hostIdPath.c_str(), 65) == 0; }, "File too large"},
      {"a FIFO in its place", replaced([&] { return mkfifo(hostIdPath.c_str(), 0600) == 0; }),
       restored(unlinked), "Invalid argument"},
      {"a folder in its place", replaced([&] { return mkdir(hostIdPath.c_str(), 0700) == 0; }),
       restored([&] { return rmdir(hostIdPath.c_str()) == 0; }), "Is a directory"},
      // A link to a mount that is not there yet: the id is behind it.
      {"a link to a file that is not there",
       replaced([&] { return symlink((aside + ".gone").c_str(), hostIdPath.c_str()) == 0; }),
       restored(unlinked), "No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    ASSERT_TRUE(c.spoil());
    struct stat spoilt {};
    ASSERT_EQ(lstat(hostIdPath.c_str(), &spoilt), 0);
    // Read only what cannot block the test.
    const bool regular = S_ISREG(spoilt.st_mode);
    const std::string spoiltText = regular ? ReadFileText(hostIdPath) : std::string();
    Restart(agent);
    EXPECT_EQ(listed(), "[('" + id + "', 'invalid', '')]");
    // Stored now, a change would be under a key that is not: refused with
    // the reason, as a write that fails is.
    const std::string refused = "the settings cannot be saved: the host id in '" + hostIdPath +
                                "' cannot be read (" + c.error + ")";
    for (const std::string& change :
         {"method=add_folder&dir=" + Encoded(other) + "&secret=" + NewSecret(agent),
          std::string("method=set_prefs&device_name=renamed-while-unreadable")}) {
      const std::string reply = Body(agent, change);
      EXPECT_EQ(Eval(reply, "v['error'] != 0"), "True") << change << ": " << reply;
      EXPECT_EQ(Eval(reply, "v['message']"), refused) << change;
    }
    ASSERT_EQ(Group().Stop(agent), 0) << agent.Output();
    EXPECT_NE(agent.Log().find("AS: no machine id, and the host id in '" + hostIdPath +
                               "' cannot be read (" + c.error + ")"),
              std::string::npos)
        << agent.Log();
    struct stat kept {};
    ASSERT_EQ(lstat(hostIdPath.c_str(), &kept), 0);
    EXPECT_EQ(std::make_tuple(kept.st_ino, kept.st_uid, kept.st_mode),
              std::make_tuple(spoilt.st_ino, spoilt.st_uid, spoilt.st_mode));
    if (regular) {
      EXPECT_EQ(kept.st_mode & 07777, 0600u);
      EXPECT_EQ(ReadFileText(hostIdPath), spoiltText);
    }

    ASSERT_TRUE(c.mend());
    ASSERT_EQ(ReadFileText(hostIdPath), hostId);
    Restart(agent);
    EXPECT_EQ(listed(), readWrite) << agent.Log();
    EXPECT_EQ(Eval(Body(agent, "method=get_prefs"), "v['device_name']"), deviceName);
    ASSERT_EQ(Group().Stop(agent), 0) << agent.Output();
    EXPECT_NE(agent.Log().find("AS: no machine id; the hardware key comes from the host id in"),
              std::string::npos)
        << agent.Log();
  }

  // A machine that has gained an id reads the key from its host id file.
  ASSERT_TRUE(WriteFileText(machineId, "00112233445566778899aabbccddeeff\n"));
  Restart(agent);
  EXPECT_EQ(listed(), readWrite) << agent.Log();
}

// A folder whose stored secret no longer reads (the settings key changed
// under it: another QUORVEX_KEY) still keeps its path: add_folder of that
// path with another secret is refused, never taken as a second folder on the
// same files. The refusal is the stored key's: nothing added now would read
// after a restart.
TEST_F(AgentApiFoldersTest, APathKeptByAFolderWhoseSecretNoLongerReadsIsNotAddedAgain) {
  ASSERT_TRUE(Group().Ready());
  AgentGroup::Member& agent = StartMember("api", {"env", "QUORVEX_KEY=first"});
  Watch(agent);
  ASSERT_FALSE(Eval(Body(agent, "method=add_folder&dir=" + Encoded(agent.folder) +
                                    "&secret=" + NewSecret(agent)),
                    "v['id']")
                   .empty());
  ASSERT_TRUE(WaitFor(
      [&] {
        return ReadFileText(agent.storage + "/sync.dat").find(agent.folder) != std::string::npos;
      },
      std::chrono::seconds(30)));
  ASSERT_EQ(Group().Stop(agent), 0) << agent.Output();

  agent.launcher = {"env", "QUORVEX_KEY=second"};
  Restart(agent);
  const std::string kept = Body(agent, "method=get_folders");
  ASSERT_EQ(Eval(kept, "[(f['type'], f['secret'], f['dir']) for f in v]"),
            "[('invalid', '', '" + agent.folder + "')]")
      << kept;
  const std::string again =
      Body(agent, "method=add_folder&dir=" + Encoded(agent.folder) + "&secret=" + NewSecret(agent));
  EXPECT_EQ(Eval(again, "(v['error'] != 0, v['message'], 'id' in v)"),
            "(True, 'the settings cannot be saved: the stored settings key cannot be read', "
            "False)")
      << again;
  EXPECT_EQ(Eval(Body(agent, "method=get_folders"), "len(v)"), "1");
}

// A run whose stored settings key does not read (another QUORVEX_KEY) writes
// nothing over the stored state: its console client token, made under that
// run's temporary key, would not read at any later start. Once the right key
// is given again, the folder and the token are the stored ones.
TEST_F(AgentApiFoldersTest, ARunWhoseStoredKeyDoesNotReadKeepsTheStoredState) {
  ASSERT_TRUE(Group().Ready());
  AgentGroup::Member& agent = StartMember("api", {"env", "QUORVEX_KEY=first"});
  Watch(agent);
  const std::string secret = NewSecret(agent);
  const std::string id = AddFolderStored(agent, secret);
  ASSERT_FALSE(id.empty()) << agent.Log();
  ASSERT_EQ(Group().Stop(agent), 0) << agent.Output();
  const std::string token = StoredClientToken(agent);
  const std::string stored = ReadFileText(agent.storage + "/sync.dat");

  agent.launcher = {"env", "QUORVEX_KEY=second"};
  Restart(agent);
  ASSERT_EQ(Eval(Body(agent, "method=get_folders"), "[f['type'] for f in v]"), "['invalid']");
  ASSERT_EQ(Group().Stop(agent), 0) << agent.Output();
  EXPECT_EQ(StoredClientToken(agent), token);
  EXPECT_TRUE(ReadFileText(agent.storage + "/sync.dat") == stored) << "sync.dat was written";
  EXPECT_NE(agent.Log().find("sync.dat is not saved while the stored settings key cannot be read"),
            std::string::npos);

  agent.launcher = {"env", "QUORVEX_KEY=first"};
  RestartAndExpectKept(agent, id, secret, token);
}

// Each agent is given the same secret by add_folder and nothing else; they
// find each other on the namespace's loopback by LAN discovery.
TEST_F(AgentApiFoldersTest, TwoAgentsSyncAFolderTheyWereGivenThroughTheApi) {
  ASSERT_TRUE(Group().Ready());
  AgentGroup::Member& a = StartMember("a");
  AgentGroup::Member& b = StartMember("b");
  Watch(a);
  Watch(b);
  const std::string secret = NewSecret(a);
  ASSERT_FALSE(secret.empty());
  for (AgentGroup::Member* member : {&a, &b}) {
    const std::string added =
        Body(*member, "method=add_folder&dir=" + Encoded(member->folder) + "&secret=" + secret);
    EXPECT_EQ(Eval(added, "v['error']"), "0") << added;
  }
  std::string payload;
  for (int i = 0; i < 4096; ++i) payload += "line " + std::to_string(i) + "\n";
  ASSERT_TRUE(WriteFileText(a.folder + "/from-a.txt", payload));
  const auto logs = [&] { return "--- a ---\n" + a.Log() + "\n--- b ---\n" + b.Log(); };
  EXPECT_TRUE(WaitFor([&] { return ReadFileText(b.folder + "/from-a.txt") == payload; },
                      std::chrono::seconds(120)))
      << logs();
  EXPECT_EQ(AgentGroup::FileSums(a.folder), AgentGroup::FileSums(b.folder));
  // Both trees settle on one hash.
  // What a stale tree shows: 0x01, then zeros.
  const std::string kPendingHash = "01" + std::string(38, '0');
  std::string hashA;
  std::string hashB;
  EXPECT_TRUE(WaitFor(
      [&] {
        hashA = Eval(Body(a, "method=get_folders"), "v[0]['tree_hash']");
        hashB = Eval(Body(b, "method=get_folders"), "v[0]['tree_hash']");
        return !hashA.empty() && hashA == hashB &&
               hashA.find_first_not_of('0') != std::string::npos && hashA != kPendingHash;
      },
      std::chrono::seconds(60)))
      << hashA << " " << hashB << "\n"
      << logs();
}

}  // namespace
}  // namespace agent_api_folders_test
