// A master job on one built agent and a slave job on another, both restored
// from their sync.dat records: the master runs its pre-indexing script,
// places its sources and commits; the slave takes the commit, receives the
// tree into its temporary folder, runs its pre-move script, moves the files
// under its path and runs its post-download script, each script once; a
// slave killed while it moves ends the same way after a restart. The saved
// records are read back with the npm bencode package, which keeps key order.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/SyncSecret.h"
#include "support/AgentGroup.h"
#include "support/AgentJobFiles.h"
#include "support/EventTapHarness.h"
#include "support/JobRecord.h"
#include "support/RunTool.h"
#include "support/TestSecret.h"
#include "support/WaitFor.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"

namespace {

constexpr const char* kSlaveJobSecret = kTestJobFolderSecret;

// What both records share: the key in clear (a first start reads it so) and
// the other agent as the one known host.
void SlaveJobKnowHost(BencEntity& job, const std::string& peer) {
  BencEntity settings(BENC_DICT);
  settings.AsDict().InsertString("folder_defaults.known_hosts", peer);
  job.AsDict().Insert("sett", std::move(settings));
  job.AsDict().InsertInt("use_known_hosts", 1);
}

// The targets of the job's "change state from" lines, in order (the
// torrents' lines of the same words left out).
std::vector<std::string> SlaveJobStates(const std::string& log) {
  std::vector<std::string> states;
  const std::string marker = "]: change state from \"";
  size_t start = 0;
  for (size_t end; (end = log.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = log.substr(start, end - start);
    const size_t at = line.find(marker);
    if (line.find("TRANSFER[") == std::string::npos || at == std::string::npos) continue;
    const size_t to = line.find("\" to \"", at);
    if (to == std::string::npos) continue;
    states.push_back(line.substr(to + 6, line.find('"', to + 6) - to - 6));
  }
  return states;
}

class SlaveJobTransferTest : public ::testing::Test {
 protected:
  SlaveJobTransferTest() : master_(group_.Add("master")), slave_(group_.Add("slave")) {}

  static std::string Host(const AgentGroup::Member& member) {
    return "127.0.0.1:" + std::to_string(member.port);
  }
  // The master restored in its pre-indexing script with two sources placed
  // at "a" and "b/c"; the pre-move slave waiting for the commit.
  void Prepare(const std::string& slaveTop = std::string()) {
    AgentJobWriteRandom(sources_ + "/a/x.txt", "7");
    AgentJobWriteRandom(sources_ + "/a/sub/y.bin", "300000");
    AgentJobWriteRandom(sources_ + "/one.bin", "70000");
    BencEntity master = MakeJobRecord(0, 2, kSlaveJobSecret, true);
    master.AsDict().InsertInt("path_list_create_parents", 1);
    BencEntity list(BENC_LIST);
    for (const auto& [path, treePath] : std::vector<std::pair<std::string, std::string>>{
             {sources_ + "/a", "a"}, {sources_ + "/one.bin", "b/c"}}) {
      BencEntity entry(BENC_DICT);
      entry.AsDict().InsertString("path", path);
      entry.AsDict().InsertString("tree_path", treePath);
      list.AsList().Append(std::move(entry));
    }
    master.AsDict().Insert("path_list", std::move(list));
    master.AsDict().Insert("master_command", AgentJobScript(marker_, "pre-indexing"));
    SlaveJobKnowHost(master, Host(slave_));

    BencEntity slave = MakeJobRecord(2, 1, kSlaveJobSecret, true);
    slave.AsDict().InsertString("path", destination_);
    slave.AsDict().InsertInt("pre_move", 1);
    slave.AsDict().Insert("pre_move_command", AgentJobScript(marker_, "pre-move"));
    slave.AsDict().Insert("command", AgentJobScript(marker_, "post-download"));
    SlaveJobKnowHost(slave, Host(master_));

    // Neither agent has folders of its configuration file. Beside its job
    // each holds a record it cannot run: a state of no number (restored as
    // CRITICAL_ERROR) and a type of none (kept as it is).
    group_.WriteConfig(master_, {"", {}, "", ""});
    group_.WriteConfig(slave_, {"", {}, slaveTop, ""});
    std::vector<BencEntity> masterOthers;
    masterOthers.push_back(MakeJobRecord(0, 40, SyncSecret::GenerateNew().Text(), true));
    std::vector<BencEntity> slaveOthers;
    slaveOthers.push_back(MakeJobRecord(7, 1, SyncSecret::GenerateNew().Text(), true));
    ASSERT_TRUE(AgentJobWriteState(master_.storage, std::move(master), std::move(masterOthers)));
    ASSERT_TRUE(AgentJobWriteState(slave_.storage, std::move(slave), std::move(slaveOthers)));
  }
  // Every tree path under the destination holds its source's bytes; the
  // paths that do not, else empty.
  std::string Missing() const {
    std::string missing;
    for (const auto& [tree, source] : std::vector<std::pair<std::string, std::string>>{
             {"a/x.txt", "a/x.txt"}, {"a/sub/y.bin", "a/sub/y.bin"}, {"b/c", "one.bin"}}) {
      if (AgentJobSha1(destination_ + "/" + tree) != AgentJobSha1(sources_ + "/" + source)) {
        missing += tree + " ";
      }
    }
    return missing;
  }
  std::string AllSlaveLogs() const {
    std::string logs;
    for (int start = slave_.starts - 1; start >= 0; --start) logs += slave_.Log(start);
    return logs;
  }
  std::string Logs() const {
    return "--- master ---\n" + master_.Log() + "\n--- slave ---\n" + AllSlaveLogs();
  }
  // The slave seeds with the tree in place, its temporary folder empty and
  // the three scripts run once each, in order.
  void ExpectDelivered() {
    EXPECT_EQ(Missing(), "") << Logs();
    EXPECT_EQ(RunTool({"find", destination_ + "/.sync/tmp_files", "-mindepth", "1", "-not", "-path",
                       "*/.sync/tmp_files/.sync*"})
                  .output,
              "");
    EXPECT_EQ(RunTool({"cat", marker_}).output, "pre-indexing\npre-move\npost-download\n");
  }

  AgentGroup group_{QM_AGENT_PROGRAM};
  AgentGroup::Member& master_;
  AgentGroup::Member& slave_;
  const std::string sources_ = group_.Work() / "sources";
  const std::string destination_ = group_.Work() / "destination";
  const std::string marker_ = group_.Work() / "scripts.txt";
};

TEST_F(SlaveJobTransferTest, TheTreeArrivesUnderTheSlavesPathWithItsScriptsRunOnce) {
  ASSERT_TRUE(group_.Ready());
  Prepare();
  ASSERT_TRUE(group_.Start(master_)) << master_.Log();
  ASSERT_TRUE(group_.Start(slave_)) << slave_.Log();

  ASSERT_TRUE(group_.WaitForLog(slave_, "to \"SEEDING\"", std::chrono::seconds(120))) << Logs();
  ExpectDelivered();
  const std::vector<std::string> masterStates = SlaveJobStates(master_.Log());
  const std::vector<std::string> slaveStates = SlaveJobStates(slave_.Log());
  EXPECT_EQ(std::vector<std::string>(masterStates.end() - 2, masterStates.end()),
            (std::vector<std::string>{"WORKING", "SEEDING"}))
      << Logs();
  EXPECT_EQ(slaveStates,
            (std::vector<std::string>{"WAITING_COMMIT", "WORKING", "EXECUTING_PRE_MOVE_SCRIPT",
                                      "MOVING", "EXECUTING_POST_SCRIPT", "SEEDING"}))
      << Logs();
  EXPECT_EQ(group_.Stop(master_), 0);
  EXPECT_EQ(group_.Stop(slave_), 0);

  // The records as saved at the end, read by the npm package: the slave's
  // keys begin with the job's and end with its own, without an environment;
  // the master's begin with its sources' keys; the record of no type stays
  // and the one of no state is CRITICAL_ERROR.
  const std::vector<std::string> slaveRecords = AgentJobRecords(slave_.storage);
  const std::string seeding = AgentJobRecordKeys(slaveRecords, 2, 10);
  EXPECT_EQ(seeding.rfind("finish_time,job_type,job_state,job_state_version,expiration,", 0), 0u)
      << seeding;
  const std::string end = ",path,desired_tree_hash,pre_move";
  EXPECT_TRUE(seeding.size() > end.size() &&
              seeding.compare(seeding.size() - end.size(), end.size(), end) == 0)
      << seeding;
  EXPECT_EQ(seeding.find("env_vars"), std::string::npos) << seeding;
  EXPECT_NE(AgentJobRecordKeys(slaveRecords, 7, 1), "") << testing::PrintToString(slaveRecords);
  const std::vector<std::string> masterRecords = AgentJobRecords(master_.storage);
  EXPECT_EQ(AgentJobRecordKeys(masterRecords, 0, 10).rfind("path_list_create_parents,", 0), 0u)
      << testing::PrintToString(masterRecords);
  EXPECT_NE(AgentJobRecordKeys(masterRecords, 0, 16), "") << testing::PrintToString(masterRecords);
}

// Held by the event tap on its first file move, the slave is killed in
// MOVING; restarted (without the tap) it resumes the move from its record
// and ends as an undisturbed slave: every file in place, the pre-move script
// not run again.
TEST_F(SlaveJobTransferTest, ASlaveKilledWhileMovingEndsTheSameWayAfterARestart) {
  ASSERT_TRUE(group_.Ready());
  ASSERT_EQ(chmod(slave_.storage.c_str(), 0700), 0);
  Prepare(", \"ftests_interceptor_pipe\": \"tap\"");
  std::atomic<bool> moving{false};
  auto release = std::make_shared<std::promise<void>>();
  std::shared_future<void> released = release->get_future().share();
  {
    EventTapHarness tap(slave_.storage, [&](const std::string& line) {
      if (line.find("\"id\": 8") == std::string::npos || moving.exchange(true)) return;
      released.wait_for(std::chrono::seconds(120));
    });
    ASSERT_TRUE(group_.Start(master_)) << master_.Log();
    ASSERT_TRUE(group_.Start(slave_)) << slave_.Log();
    const bool held = WaitFor([&] { return moving.load(); }, std::chrono::seconds(120));
    if (!held) release->set_value();
    ASSERT_TRUE(held) << Logs();
    EXPECT_TRUE(group_.Kill(slave_));
    release->set_value();
  }
  // Killed in MOVING: the record saved before the first file went says so.
  // The killed log is only a witness of the order, since the log's writer
  // thread may not have written its last lines when the kill came.
  EXPECT_NE(AgentJobRecordKeys(AgentJobRecords(slave_.storage), 2, 6), "")
      << testing::PrintToString(AgentJobRecords(slave_.storage));
  const std::vector<std::string> undisturbed{"WAITING_COMMIT", "WORKING",
                                             "EXECUTING_PRE_MOVE_SCRIPT", "MOVING"};
  group_.WriteConfig(slave_, {"", {}, "", ""});
  ASSERT_TRUE(group_.Start(slave_)) << slave_.Log();
  ASSERT_TRUE(group_.WaitForLog(slave_, "to \"SEEDING\"", std::chrono::seconds(120))) << Logs();
  ExpectDelivered();
  const std::vector<std::string> killed = SlaveJobStates(slave_.Log(1));
  EXPECT_TRUE(killed.size() <= undisturbed.size() &&
              std::equal(killed.begin(), killed.end(), undisturbed.begin()))
      << testing::PrintToString(killed) << Logs();
  // The restart resumes the move from the record: no download, no second
  // pre-move script.
  EXPECT_EQ(SlaveJobStates(slave_.Log()),
            (std::vector<std::string>{"MOVING", "EXECUTING_POST_SCRIPT", "SEEDING"}))
      << Logs();
  EXPECT_EQ(group_.Stop(master_), 0);
  EXPECT_EQ(group_.Stop(slave_), 0);
}

}  // namespace
