// The built program's core state file and peer id: a first start, a
// restart, and the start on state another version wrote. The agent runs until
// it is killed; each test waits for the lines and files the start leaves.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "fs/util/GuardedFile.h"
#include "fs/util/OsFile.h"
#include "support/OwnNetNamespace.h"
#include "support/RunTool.h"
#include "support/RunningProgram.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "support/TextCount.h"
#include "support/WaitFor.h"
#include "util/Base32.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"
#include "util/ByteVector.h"
#include "util/linux/SyncPlatformAPI.h"

namespace {

constexpr const char* kNewerRefusal =
    "Older version of Quorvex Marlund Agent is attempted to be launched. Version downgrade is not "
    "supported and the Marlund Agent won't start.";
// "d10:.fileguard40:" and the 40 digits of the digest.
constexpr size_t kGuardLength = 57;

// The 40 characters logged after "label: ", or "".
std::string LoggedId(const std::string& log, const std::string& label) {
  const size_t at = log.find(label + ": ");
  return at == std::string::npos ? "" : log.substr(at + label.size() + 2, 40);
}

// The keys of a bencoded dictionary's top level in the order they are stored.
std::vector<std::string> TopLevelKeys(const std::string& bytes) {
  std::vector<std::string> keys;
  const char* at = bytes.data() + 1;
  const char* const end = bytes.data() + bytes.size();
  while (at != nullptr && at < end && *at != 'e') {
    BencEntity key;
    BencEntity value;
    at = Bencoding::Parse(at, key, end);
    if (at == nullptr || !key.IsString()) return {};
    keys.push_back(key.GetString());
    at = Bencoding::Parse(at, value, end);
  }
  return keys;
}

class AgentStateFileTest : public ::testing::Test {
 protected:
  AgentStateFileTest()
      : home_("HOME", homeFolder_.Path().c_str()),
        noDaemon_("QUORVEX_SYNC_NO_DAEMON", nullptr),
        // The key store's lines tell when the state has been applied.
        debugLog_("QUORVEX_SYNC_DEBUG_LOG", "FFFFFFFF"),
        storage_(work_ / "storage") {
    EnterOwnNetNamespace();
    EXPECT_EQ(mkdir(storage_.c_str(), 0700), 0);
  }

  std::vector<std::string> Arguments() const {
    std::vector<std::string> arguments = {QM_AGENT_PROGRAM, "--nodaemon", "--storage",
                                          storage_,         "--log",      "agent.log"};
    arguments.insert(arguments.end(), extraArguments_.begin(), extraArguments_.end());
    return arguments;
  }
  std::string Log() const { return ReadFileText(work_ / "agent.log"); }
  std::string Stored(const std::string& name) const { return ReadFileText(storage_ + "/" + name); }

  // Starts the agent in the work folder, waits until the log holds every
  // text of until, then kills it. False when the texts did not come.
  bool RunUntil(const std::vector<std::string>& until) {
    RunningProgram agent(Arguments(), work_.Path(), work_ / "output");
    if (!agent.Started()) return false;
    const bool came = WaitFor([&] {
      const std::string log = Log();
      for (const std::string& text : until) {
        if (log.find(text) == std::string::npos) return false;
      }
      return true;
    });
    agent.Kill();
    return came;
  }

  void WriteState(const std::string& body) {
    const std::string bytes = "d" + body + "e";
    ASSERT_TRUE(SaveGuardedBencodedFile(storage_ + "/sync.dat", bytes.data(), bytes.size()));
  }

  TempFolder homeFolder_;
  TempFolder work_;
  ScopedEnv home_;
  ScopedEnv noDaemon_;
  ScopedEnv debugLog_;
  std::string storage_;
  std::vector<std::string> extraArguments_;
};

TEST_F(AgentStateFileTest, AFirstStartMakesThePeerIdAndARestartKeepsIt) {
  // A first start saves the state twice: empty, then with the new key; the
  // start's last line comes after both.
  ASSERT_TRUE(RunUntil({"My new PeerID: ", "AS: saved to", "IPv6 is installed"})) << Log();
  EXPECT_EQ(CountOf(Log(), "Saving config to sync.dat"), 2u);
  const std::string hex = LoggedId(Log(), "My new PeerID");
  ASSERT_EQ(hex.size(), 40u);
  EXPECT_EQ(hex.find_first_not_of("0123456789ABCDEF"), std::string::npos);

  const std::string base32 = Stored("sync.peerid");
  ASSERT_EQ(base32.size(), 32u);
  unsigned char id[20];
  ASSERT_TRUE(DecodeBase32(id, sizeof(id), base32.data(), base32.size()));
  EXPECT_EQ(ByteVector(id, sizeof(id)).ToString(), hex);

  const std::string state = Stored("sync.dat");
  ASSERT_GT(state.size(), kGuardLength);
  EXPECT_EQ(state.substr(0, 17), "d10:.fileguard40:");
  EXPECT_EQ(state.substr(17, 40).find_first_not_of("0123456789ABCDEF"), std::string::npos);
  EXPECT_EQ(state.substr(kGuardLength, 9), "7:version");
  const std::vector<std::string> keys = TopLevelKeys("d" + state.substr(kGuardLength));
  const std::vector<std::string> fixedOrder = {"version",       "volume_id",    "device",
                                               "next_event_id", "paused",       "folders",
                                               "transfer_jobs", "total_entries"};
  ASSERT_GE(keys.size(), fixedOrder.size());
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 8), fixedOrder);
  EXPECT_EQ(PermissionBits(storage_ + "/sync.dat"), 0600);
  BencEntity loaded(BENC_DICT);
  ASSERT_EQ(LoadGuardedBencodedFile(storage_ + "/sync.dat", loaded), kGuardedLoaded);
  EXPECT_EQ(loaded.AsDict().GetString("device"), SyncPlatformAPI::GetHostName());

  ASSERT_EQ(unlink((work_ / "agent.log").c_str()), 0);
  ASSERT_TRUE(RunUntil({"My PeerID: ", "AS: loaded from"})) << Log();
  EXPECT_EQ(LoggedId(Log(), "My PeerID"), hex);
  EXPECT_EQ(CountOf(Log(), "My new PeerID"), 0u);
  EXPECT_EQ(Stored("sync.peerid"), base32);
}

TEST_F(AgentStateFileTest, ANewerStateRefusesTheStartAndStaysAsItWas) {
  WriteState("6:device4:else7:version7:4.1.2.0");
  const std::string before = Stored("sync.dat");
  const ToolResult result = RunTool(Arguments(), work_.Path());
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_NE(Log().find(kNewerRefusal), std::string::npos) << Log();
  EXPECT_EQ(Stored("sync.dat"), before);
  EXPECT_FALSE(OsFile::Exists((storage_ + "/sync.peerid").c_str()));
}

TEST_F(AgentStateFileTest, AnOlderStateIsBackedUpBeforeItIsTaken) {
  WriteState("6:device6:stored7:version7:4.0.0.0");
  const std::string before = Stored("sync.dat");
  ASSERT_TRUE(RunUntil({"Loading sync.dat version 4.0.0.0, current version 4.1.1.2449",
                        "Backup completed, folder ", "AS: saved to"}))
      << Log();
  std::string backup;
  for (const std::string& name : ListNames(storage_)) {
    if (name.rfind("sync-v4.0.0.0-", 0) == 0) backup = name;
  }
  ASSERT_FALSE(backup.empty());
  const std::string time = backup.substr(14, backup.size() - 14 - 7);
  EXPECT_EQ(backup.substr(backup.size() - 7), ".backup");
  EXPECT_FALSE(time.empty());
  EXPECT_EQ(time.find_first_not_of("0123456789"), std::string::npos) << backup;
  EXPECT_EQ(Stored(backup + "/sync.dat"), before);
}

// A backup that cannot be made leaves the older ones in place: they may be the
// only copy of the state. Folders of every name the start can choose make the
// new backup fail as it would on a full disk; a later start that can back up
// removes them.
TEST_F(AgentStateFileTest, AFailedBackupKeepsTheOlderOnesAndASuccessfulOneRemovesThem) {
  WriteState("6:device6:stored7:version7:2.5.0.0");
  const std::string older = "sync-v2.0.0.0-5.backup";
  ASSERT_EQ(mkdir((storage_ + "/" + older).c_str(), 0700), 0);
  const time_t start = time(nullptr);
  for (time_t t = start - 2; t < start + 300; ++t) {
    const std::string taken = storage_ + "/sync-v2.5.0.0-" + std::to_string(t) + ".backup";
    ASSERT_EQ(mkdir(taken.c_str(), 0700), 0);
  }
  ASSERT_TRUE(RunUntil({"Backup folder already exists, exiting",
                        "Unable to create backup, skeep it.", "AS: saved to"}))
      << Log();
  EXPECT_EQ(CountOf(Log(), "Found old backup settings, removing"), 0u);
  EXPECT_TRUE(OsFile::IsDirectory((storage_ + "/" + older).c_str()));

  for (time_t t = start - 2; t < start + 300; ++t) {
    const std::string taken = storage_ + "/sync-v2.5.0.0-" + std::to_string(t) + ".backup";
    ASSERT_EQ(rmdir(taken.c_str()), 0);
  }
  WriteState("6:device6:stored7:version7:2.5.0.0");
  ASSERT_EQ(unlink((work_ / "agent.log").c_str()), 0);
  ASSERT_TRUE(RunUntil({"Backup completed, folder ", "AS: saved to"})) << Log();
  EXPECT_FALSE(OsFile::Exists((storage_ + "/" + older).c_str()));
  EXPECT_EQ(CountOf(Log(), "Found old backup settings, removing: " + storage_ + "/" + older), 1u);
}

// The folder configuration cache keeps the first of two entries for a host.
TEST_F(AgentStateFileTest, TwoCachedEntriesForOneHostLoadTheFirst) {
  const auto entry = [](const std::string& address) {
    return "d4:host9:h.example6:configd8:trackersld5:addrsl" + std::to_string(address.size()) +
           ":" + address + "eeeee";
  };
  WriteState("14:folder_configsl" + entry("t.example:1") + entry("u.example:2") + "e" +
             "7:version10:4.1.1.2449");
  ASSERT_TRUE(RunUntil(
      {"Skipping duplicate cache entry for \"h.example\"", "AS: saved to", "IPv6 is installed"}))
      << Log();
  EXPECT_EQ(CountOf(Log(), "FolderConfigCache: Initializing domain h.example:"), 1u);
  // The state saved after the start holds the first entry's servers only.
  const std::string state = Stored("sync.dat");
  EXPECT_NE(state.find("t.example:1"), std::string::npos);
  EXPECT_EQ(state.find("u.example:2"), std::string::npos);
}

// Servers from the configuration file stand for every folder while the file
// names them: they are never kept in the state file.
TEST_F(AgentStateFileTest, TheConfigurationFilesServersAreNotCached) {
  extraArguments_ = {
      "--config",
      work_.Write("sync.conf", R"({"management_server": {"host": "console:8443"},)"
                               R"( "folder_config": {"trackers": [{"addr": "t1:3000"}]}})")};
  ASSERT_TRUE(RunUntil(
      {"FolderConfig: Setting new default folder config", "AS: saved to", "IPv6 is installed"}))
      << Log();
  BencEntity loaded(BENC_DICT);
  ASSERT_EQ(LoadGuardedBencodedFile(storage_ + "/sync.dat", loaded), kGuardedLoaded);
  const BencEntity* configs = loaded.AsDict().Find("folder_configs");
  ASSERT_NE(configs, nullptr);
  ASSERT_TRUE(configs->IsList());
  EXPECT_TRUE(configs->GetVectorUnchecked().empty());
  EXPECT_EQ(Stored("sync.dat").find("t1:3000"), std::string::npos);
}

}  // namespace
