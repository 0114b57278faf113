// Built agents restore master transfer jobs from their sync.dat records and
// seed them to a second built agent's folder of the same share: a master in
// the middle of its pre-indexing script runs it again, places its sources
// at their tree paths, commits and seeds; a continuous master commits its
// folder and again after each change.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "support/AgentGroup.h"
#include "support/AgentJobFiles.h"
#include "support/JobRecord.h"
#include "support/RunAsNobody.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "support/TestSecret.h"
#include "support/WaitFor.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"

namespace {

constexpr const char* kMasterJobSecret = kTestJobFolderSecret;

// A job's record as the agent stores it, reduced to what a restore reads:
// the key, the kind and state, the sources and the peer to reach.
BencEntity MasterSeedRecord(int32_t type, int32_t state,
                            const std::vector<std::pair<std::string, std::string>>& sources,
                            const std::string& peer) {
  BencEntity job = MakeJobRecord(type, state, kMasterJobSecret, true);
  BencodedDict& record = job.AsDict();
  record.InsertInt("path_list_create_parents", 1);
  BencEntity list(BENC_LIST);
  for (const auto& [path, treePath] : sources) {
    BencEntity entry(BENC_DICT);
    entry.AsDict().InsertString("path", path);
    entry.AsDict().InsertString("tree_path", treePath);
    list.AsList().Append(std::move(entry));
  }
  record.Insert("path_list", std::move(list));
  BencEntity settings(BENC_DICT);
  settings.AsDict().InsertString("folder_defaults.known_hosts", peer);
  record.Insert("sett", std::move(settings));
  record.InsertInt("use_known_hosts", 1);
  return job;
}

class MasterJobSeedTest : public ::testing::Test {
 protected:
  MasterJobSeedTest() : master_(group_.Add("master")), receiver_(group_.Add("receiver")) {}

  // The master keeps no folder of its configuration file, whose folders
  // would replace the job; the receiver's folder knows the master.
  void Start(BencEntity job) {
    group_.WriteConfig(master_, {"", {}, "", ""});
    group_.WriteConfig(receiver_, {kMasterJobSecret, {Host(master_)}, "", ""});
    ASSERT_TRUE(AgentJobWriteState(master_.storage, std::move(job)));
    ASSERT_TRUE(group_.Start(master_)) << master_.Log();
    ASSERT_TRUE(group_.Start(receiver_)) << receiver_.Log();
  }
  static std::string Host(const AgentGroup::Member& member) {
    return "127.0.0.1:" + std::to_string(member.port);
  }
  // Waits until every tree path of the receiver's folder holds its source's
  // bytes; the paths that do not, else empty.
  std::string WaitReceived(const std::vector<std::pair<std::string, std::string>>& expected) {
    std::string missing;
    WaitFor(
        [&] {
          missing.clear();
          for (const auto& [tree, source] : expected) {
            if (AgentJobSha1(receiver_.folder + "/" + tree) != AgentJobSha1(source)) {
              missing += tree + " ";
            }
          }
          return missing.empty();
        },
        std::chrono::seconds(60));
    return missing;
  }
  std::string Logs() const {
    return "--- master ---\n" + master_.Log() + "\n--- receiver ---\n" + receiver_.Log();
  }

  AgentGroup group_{QM_AGENT_PROGRAM};
  AgentGroup::Member& master_;
  AgentGroup::Member& receiver_;
};

// The script's text, which may hold a secret, reaches no line of either log
// with every log category on.
TEST_F(MasterJobSeedTest, ARestoredMasterRunsItsUnloggedScriptCommitsAndSeedsItsTree) {
  ASSERT_TRUE(group_.Ready());
  const std::string sources = group_.Work() / "sources";
  const std::string marker = group_.Work() / "pre-indexing.txt";
  AgentJobWriteRandom(sources + "/a/x.txt", "7");
  AgentJobWriteRandom(sources + "/a/sub/y.bin", "300000");
  AgentJobWriteRandom(sources + "/one.bin", "70000");
  BencEntity job = MasterSeedRecord(0, 2, {{sources + "/a", "a"}, {sources + "/one.bin", "b/c"}},
                                    Host(receiver_));
  BencEntity linuxEntry(BENC_DICT);
  const std::string secret = TestSecret("-script-5f3a9c");
  linuxEntry.AsDict().InsertString("script", "TOKEN=" + secret + "; echo pre >> '" + marker + "'");
  linuxEntry.AsDict().InsertString("shell", "/bin/sh");
  linuxEntry.AsDict().InsertString("ext", "sh");
  BencEntity command(BENC_DICT);
  command.AsDict().Insert("linux", std::move(linuxEntry));
  job.AsDict().Insert("master_command", std::move(command));
  Start(std::move(job));

  ASSERT_TRUE(group_.WaitForLog(master_, "change state from \"WORKING\" to \"SEEDING\"")) << Logs();
  EXPECT_TRUE(
      group_.WaitForLog(master_, "change state from \"EXECUTING_PRE_SCRIPT\" to \"WORKING\""));
  const std::string missing = WaitReceived({{"a/x.txt", sources + "/a/x.txt"},
                                            {"a/sub/y.bin", sources + "/a/sub/y.bin"},
                                            {"b/c", sources + "/one.bin"}});
  EXPECT_EQ(missing, "") << Logs();
  // The script ran once, again after the restart in its state.
  EXPECT_EQ(RunTool({"cat", marker}).output, "pre\n");
  EXPECT_EQ(group_.Stop(master_), 0);
  EXPECT_EQ(group_.Stop(receiver_), 0);
  const std::string logs = Logs();
  EXPECT_EQ(logs.find(secret), std::string::npos) << logs;
  // The line that tells of the run names the script by its size and digest.
  EXPECT_NE(master_.Log().find("will execute Pre-indexing script ("), std::string::npos)
      << master_.Log();
}

TEST_F(MasterJobSeedTest, AContinuousMasterCommitsItsFolderAgainAfterAChange) {
  ASSERT_TRUE(group_.Ready());
  const std::string folder = group_.Work() / "continuous";
  AgentJobWriteRandom(folder + "/first.bin", "50000");
  Start(MasterSeedRecord(1, 1, {{folder, ""}}, Host(receiver_)));

  ASSERT_TRUE(group_.WaitForLog(master_, "change state from \"WORKING\" to \"SEEDING\"")) << Logs();
  EXPECT_TRUE(group_.WaitForLog(master_, "]: Tree hash has been changed,  != "));
  EXPECT_EQ(WaitReceived({{"first.bin", folder + "/first.bin"}}), "") << Logs();

  // The change is found by the next scan and committed as a new tree.
  AgentJobWriteRandom(folder + "/second.bin", "20000");
  const bool recommitted = WaitFor(
      [&] {
        const std::string log = master_.Log();
        size_t count = 0;
        for (size_t at = log.find("]: Tree hash has been changed, "); at != std::string::npos;
             at = log.find("]: Tree hash has been changed, ", at + 1)) {
          ++count;
        }
        return count >= 2;
      },
      std::chrono::seconds(45));
  EXPECT_TRUE(recommitted) << Logs();
  EXPECT_EQ(
      WaitReceived({{"first.bin", folder + "/first.bin"}, {"second.bin", folder + "/second.bin"}}),
      "")
      << Logs();
  EXPECT_EQ(group_.Stop(master_), 0);
  EXPECT_EQ(group_.Stop(receiver_), 0);
  // Its saved record, read by the npm package, begins with its tree hash.
  const std::vector<std::string> records = AgentJobRecords(master_.storage);
  ASSERT_EQ(records.size(), 1u) << testing::PrintToString(records);
  EXPECT_EQ(records[0].rfind("job_type=1 ", 0), 0u) << records[0];
  const size_t keys = records[0].find(": ");
  ASSERT_NE(keys, std::string::npos) << records[0];
  EXPECT_EQ(records[0].compare(keys + 2, 10, "tree_hash,"), 0) << records[0];
}

// A master's sources laid out for the tests below: a and p plain folders, e
// below w/a, where w is nobody's; with swapped, w/a is nobody's link to a
// 0700 folder of root's holding an e with root's 0600 file (the folder that
// was there moved aside to w/a.old), as if nobody swapped it since the
// source was added. The sources and where they go.
std::vector<std::pair<std::string, std::string>> SwappedSources(const std::string& work,
                                                                bool swapped) {
  const std::string w = work + "/w";
  const std::string roots = work + "/roots";
  AgentJobWriteRandom(work + "/sources/a/x.txt", "7");
  AgentJobWriteRandom(work + "/sources/p/y.txt", "9");
  AgentJobWriteRandom(w + (swapped ? "/a.old" : "/a") + "/e/own.txt", "5");
  AgentJobWriteRandom(roots + "/e/rootsonlyfile.txt", "11");
  EXPECT_EQ(chmod((roots + "/e/rootsonlyfile.txt").c_str(), 0600), 0);
  EXPECT_EQ(chmod(roots.c_str(), 0700), 0);
  if (swapped) {
    EXPECT_EQ(symlink(roots.c_str(), (w + "/a").c_str()), 0);
  }
  EXPECT_EQ(lchown((w + "/a").c_str(), 65534, 65534), 0);
  EXPECT_EQ(chown(w.c_str(), 65534, 65534), 0);
  return {{work + "/sources/a", "a"}, {w + "/a/e", "e"}, {work + "/sources/p", "p"}};
}

// Every source of a master is read through its hold, not by its name: one
// whose ancestor nobody swapped for a link to root's folder is read nowhere
// and the job ends refused, naming it; root's file reaches neither agent.
TEST_F(MasterJobSeedTest, ASourceBehindAnAncestorSwappedForALinkIsReadNowhere) {
  if (!CanRunAsNobody()) GTEST_SKIP() << "needs root and the user nobody";
  ASSERT_TRUE(group_.Ready());
  const auto sources = SwappedSources(group_.Work().Path(), true);
  Start(MasterSeedRecord(0, 2, sources, Host(receiver_)));
  EXPECT_TRUE(group_.WaitForLog(master_, "operation failed, path: \"" + sources[1].first + "\""))
      << Logs();
  EXPECT_TRUE(group_.WaitForLog(master_, "to \"CRITICAL_ERROR\"")) << Logs();
  EXPECT_EQ(group_.Stop(master_), 0);
  EXPECT_EQ(group_.Stop(receiver_), 0);
  EXPECT_FALSE(PathExists(receiver_.folder + "/e/rootsonlyfile.txt"));
  const std::string logs = Logs();
  EXPECT_EQ(logs.find("rootsonlyfile"), std::string::npos) << logs;
}

// The same sources with no link: each, held, arrives.
TEST_F(MasterJobSeedTest, EveryHeldSourceArrives) {
  if (!CanRunAsNobody()) GTEST_SKIP() << "needs root and the user nobody";
  ASSERT_TRUE(group_.Ready());
  const auto sources = SwappedSources(group_.Work().Path(), false);
  Start(MasterSeedRecord(0, 2, sources, Host(receiver_)));
  EXPECT_EQ(WaitReceived({{"a/x.txt", sources[0].first + "/x.txt"},
                          {"e/own.txt", sources[1].first + "/own.txt"},
                          {"p/y.txt", sources[2].first + "/y.txt"}}),
            "")
      << Logs();
  EXPECT_EQ(group_.Stop(master_), 0);
  EXPECT_EQ(group_.Stop(receiver_), 0);
}

}  // namespace
