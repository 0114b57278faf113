// The places a folder may take, from the sources of a folder path on one
// built agent: sync.conf and the local API's add_folder and set_folder_path
// (with force; the web UI's change of a folder's path makes the same call).
// The agent's storage folder, a place inside it or around it (also through
// a link), a relative path, one with a NUL and an empty one are refused with
// their reason, and none of them is ever made a folder: nothing of the
// storage folder is indexed or shared, and nothing is made where the agent
// was started.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/AgentGroup.h"
#include "support/LocalApiClient.h"
#include "support/WaitFor.h"

namespace agent_folder_admission_test {
namespace {

using LocalApi::Call;
using LocalApi::Encoded;
using LocalApi::Eval;

constexpr const char* kFolderSecret = "AZXQLJ4U5DNNL2EEE4T7JAYJ5E3GNH6CL";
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

TEST(AgentFolderAdmissionTest, NoSourceMakesAFolderOfTheStorageFolderOrOfARelativePath) {
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AgentGroup::Member& agent = group.Add("admit");
  AgentGroup::FolderConfig config;
  config.extraTop = R"(, "client_api_enabled": true)";
  group.WriteConfig(agent, config);
  agent.extraArguments = {"--apiport", std::to_string(LocalApi::ApiPort(agent))};
  ASSERT_TRUE(group.Start(agent)) << agent.Output();
  ASSERT_TRUE(WaitFor([&] { return Call(agent, "/api?method=get_os").status == 200; },
                      std::chrono::seconds(60)))
      << agent.Log() << agent.Output();

  const std::string storage = agent.storage;
  const std::string link = group.Work() / "link-to-storage";
  ASSERT_EQ(symlink(storage.c_str(), link.c_str()), 0);
  char started[4096];
  const std::string cwdLink = "/proc/" + std::to_string(agent.program->GetPid()) + "/cwd";
  const ssize_t cwdLength = readlink(cwdLink.c_str(), started, sizeof(started) - 1);
  ASSERT_GT(cwdLength, 0);
  const std::string startedIn(started, static_cast<size_t>(cwdLength));

  struct Case {
    std::string path;
    const char* error;
  };
  const std::vector<Case> cases = {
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
  EXPECT_NE(agent.Log().find("it is the agent's storage folder"), std::string::npos)
      << agent.Log();
  ASSERT_TRUE(WaitFor([&] { return Call(agent, "/api?method=get_os").status == 200; },
                      std::chrono::seconds(60)))
      << agent.Log() << agent.Output();
  EXPECT_EQ(Call(agent, "/api?method=get_folders").body, "[]");
  EXPECT_FALSE(Exists(storage + "/.sync"));
  EXPECT_EQ(agent.Log().find("assert failed"), std::string::npos) << agent.Log();
}

}  // namespace
}  // namespace agent_folder_admission_test
