// The places a folder may take, from the sources of a folder path on one
// built agent: sync.conf and the local API's add_folder and set_folder_path
// (with force; the web UI's change of a folder's path makes the same call),
// and the destination of a slave job that add_transfer makes. The agent's
// storage folder, a place inside it or around it (also through a link), a
// relative path, one with a NUL and an empty one are refused with their
// reason, and none of them is ever made a folder or a destination: nothing
// of the storage folder is indexed, shared or written to, and nothing is
// made where the agent was started.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/AgentGroup.h"
#include "support/LocalApiClient.h"
#include "support/TestSecret.h"
#include "support/WaitFor.h"

namespace agent_folder_admission_test {
namespace {

using LocalApi::Call;
using LocalApi::Encoded;
using LocalApi::Eval;

constexpr const char* kFolderSecret = kTestFolderSecret;
constexpr const char* kNoFolder = "1000000000100";
constexpr const char* kRestricted = "1000000000108";
constexpr const char* kInvalidPath = "1000000000126";

bool Exists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

std::string Parent(const std::string& path) {
  return path.substr(0, path.rfind('/'));
}

struct Case {
  std::string path;
  const char* error;
};

// An agent with the local API on, started and answering, and what the
// tables need of it.
class AdmissionAgent {
 public:
  explicit AdmissionAgent(AgentGroup& group) : group_(group), agent_(group.Add("admit")) {
    config_.extraTop = R"(, "client_api_enabled": true)";
  }

  // Also makes the link to the storage folder that the table names.
  bool Start() {
    const std::string link = group_.Work() / "link-to-storage";
    if (access(link.c_str(), F_OK) != 0 && symlink(agent_.storage.c_str(), link.c_str()) != 0) {
      return false;
    }
    group_.WriteConfig(agent_, config_);
    agent_.extraArguments = {"--apiport", std::to_string(LocalApi::ApiPort(agent_))};
    if (!group_.Start(agent_)) return false;
    return WaitFor([&] { return Call(agent_, "/api?method=get_os").status == 200; },
                   std::chrono::seconds(60));
  }

  // The folder the agent was started in.
  std::string StartedIn() const {
    char started[4096];
    const std::string cwdLink = "/proc/" + std::to_string(agent_.program->GetPid()) + "/cwd";
    const ssize_t length = readlink(cwdLink.c_str(), started, sizeof(started) - 1);
    return length > 0 ? std::string(started, static_cast<size_t>(length)) : std::string();
  }

  // Every place no folder may take, with the error it is refused with; the
  // relative one is "rel-by-api/x".
  std::vector<Case> RefusedPaths() const {
    const std::string storage = agent_.storage;
    const std::string link = group_.Work() / "link-to-storage";
    return {
        {"", kNoFolder},
        {"rel-by-api/x", kInvalidPath},
        {std::string("/tmp/a\0b", 8), kInvalidPath},
        {storage, kRestricted},
        {storage + "/", kRestricted},
        {storage + "/inside", kRestricted},
        {storage + "/../" + storage.substr(storage.rfind('/') + 1), kRestricted},
        {Parent(storage), kRestricted},
        {link, kRestricted},
        {link + "/inside", kRestricted},
    };
  }

  AgentGroup::FolderConfig& Config() { return config_; }
  AgentGroup::Member& Member() { return agent_; }

 private:
  AgentGroup& group_;
  AgentGroup::Member& agent_;
  AgentGroup::FolderConfig config_;
};

TEST(AgentFolderAdmissionTest, NoSourceMakesAFolderOfTheStorageFolderOrOfARelativePath) {
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AdmissionAgent admit(group);
  AgentGroup::Member& agent = admit.Member();
  AgentGroup::FolderConfig& config = admit.Config();
  ASSERT_TRUE(admit.Start()) << agent.Log() << agent.Output();

  const std::string storage = agent.storage;
  const std::string startedIn = admit.StartedIn();
  ASSERT_FALSE(startedIn.empty());
  const std::vector<Case> cases = admit.RefusedPaths();

  for (const Case& c : cases) {
    const std::string shown = Encoded(c.path);
    const std::string api =
        Call(agent, "/api?method=add_folder&force=1&dir=" + Encoded(c.path)).body;
    EXPECT_EQ(Eval(api, "v['error']"), c.error) << shown << ": " << api;
    EXPECT_EQ(Eval(api, "'id' in v"), "False") << shown << ": " << api;
  }

  // A folder of its own may not move to any of them either.
  const std::string fine = group.Work() / "fine";
  const std::string added = Call(agent, "/api?method=add_folder&dir=" + Encoded(fine)).body;
  const std::string id = Eval(added, "v['id']");
  ASSERT_FALSE(id.empty()) << added;
  for (const Case& c : cases) {
    const std::string moved =
        Call(agent, "/api?method=set_folder_path&force=1&id=" + id + "&dir=" + Encoded(c.path))
            .body;
    if (c.path.empty()) {
      EXPECT_NE(Eval(moved, "v['error']"), "0") << moved;
    } else {
      EXPECT_EQ(Eval(moved, "v['error']"), c.error) << Encoded(c.path) << ": " << moved;
    }
  }

  const std::string folders = Call(agent, "/api?method=get_folders").body;
  EXPECT_EQ(Eval(folders, "[f['dir'] for f in v]"), "['" + fine + "']") << folders;
  // Nothing was made a folder: no preferences folder in or around the
  // storage folder, nothing inside it, nothing where the agent started.
  for (const std::string& path : {storage + "/.sync", storage + "/inside",
                                  Parent(storage) + "/.sync", startedIn + "/rel-by-api"}) {
    EXPECT_FALSE(Exists(path)) << path;
  }
  EXPECT_EQ(agent.Log().find("assert failed"), std::string::npos) << agent.Log();

  // sync.conf naming the storage folder as its folder: the start logs the
  // refusal and goes on without it.
  EXPECT_EQ(group.Stop(agent), 0);
  agent.folder = storage;
  config.secret = kFolderSecret;
  group.WriteConfig(agent, config);
  ASSERT_TRUE(group.Start(agent)) << agent.Output();
  ASSERT_TRUE(group.WaitForLog(agent, "Error while adding folder " + storage)) << agent.Log();
  EXPECT_NE(agent.Log().find("it is the agent's storage folder"), std::string::npos) << agent.Log();
  ASSERT_TRUE(WaitFor([&] { return Call(agent, "/api?method=get_os").status == 200; },
                      std::chrono::seconds(60)))
      << agent.Log() << agent.Output();
  EXPECT_EQ(Call(agent, "/api?method=get_folders").body, "[]");
  EXPECT_FALSE(Exists(storage + "/.sync"));
  EXPECT_EQ(agent.Log().find("assert failed"), std::string::npos) << agent.Log();
}

// A slave job writes what it receives into its destination and cleans it of
// whatever the job lacks: add_transfer with a read-only secret takes none of
// the places a folder may not take, and makes nothing there, while a
// destination of its own is taken.
TEST(AgentFolderAdmissionTest, NoSlaveJobReceivesIntoTheStorageFolderOrARelativePath) {
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AdmissionAgent admit(group);
  AgentGroup::Member& agent = admit.Member();
  ASSERT_TRUE(admit.Start()) << agent.Log() << agent.Output();
  const std::string storage = agent.storage;
  const std::string startedIn = admit.StartedIn();
  ASSERT_FALSE(startedIn.empty());
  const std::string readOnly = Eval(Call(agent, "/api?method=get_secrets").body, "v['read_only']");
  ASSERT_FALSE(readOnly.empty());
  const auto addSlave = [&](const std::string& dir) {
    return Call(agent, "/api?method=add_transfer&secret=" + readOnly + "&dir=" + Encoded(dir)).body;
  };

  for (const Case& c : admit.RefusedPaths()) {
    const std::string reply = addSlave(c.path);
    EXPECT_EQ(Eval(reply, "v['error']"), c.error) << Encoded(c.path) << ": " << reply;
    EXPECT_EQ(Eval(reply, "'id' in v"), "False") << Encoded(c.path) << ": " << reply;
  }
  EXPECT_EQ(Call(agent, "/api?method=get_transfers").body, "[]");
  for (const std::string& path : {storage + "/.sync", storage + "/inside",
                                  Parent(storage) + "/.sync", startedIn + "/rel-by-api"}) {
    EXPECT_FALSE(Exists(path)) << path;
  }

  const std::string own = group.Work() / "slave-destination";
  const std::string taken = addSlave(own);
  EXPECT_EQ(Eval(taken, "('id' in v, v['error'])"), "(True, 0)") << taken;
  EXPECT_EQ(Eval(Call(agent, "/api?method=get_transfers").body, "[t['dir'] for t in v]"),
            "['" + own + "']");
  EXPECT_EQ(agent.Log().find("assert failed"), std::string::npos) << agent.Log();
  EXPECT_EQ(group.Stop(agent), 0);
}

}  // namespace
}  // namespace agent_folder_admission_test
