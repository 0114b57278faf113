// A built agent restores a master transfer job from its sync.dat record in
// the middle of its pre-indexing script: the script runs again, the sources
// are placed at their tree paths, the job commits and seeds, and a second
// built agent's folder of the same share receives the tree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/util/GuardedFile.h"
#include "support/AgentGroup.h"
#include "support/RunTool.h"
#include "support/WaitFor.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"

namespace {

constexpr const char* kMasterJobSecret = "AMRJ7ZCQ3VJSGU2O2K6UIXXGJ7ANXJ5QE";

std::string MasterSeedSha1(const std::string& path) {
  const ToolResult result = RunTool({"sha1sum", path});
  return result.exitCode == 0 ? result.output.substr(0, 40) : "missing " + path;
}

BencEntity MasterSeedString(const std::string& text) {
  BencEntity value;
  value.SetString(text.c_str(), text.size());
  return value;
}

// The job's record as the agent stores it, reduced to what a restore reads:
// the key, the kind and state, the sources under "a" and "b/c" (nested
// folders), the pre-indexing script and the peer to reach.
std::string MasterSeedState(const std::string& sources, const std::string& marker,
                            const std::string& peer) {
  BencEntity job(BENC_DICT);
  BencodedDict& record = job.AsDict();
  record.InsertInt("job_type", 0);
  record.InsertInt("job_state", 2);
  record.InsertInt("job_state_version", 18);
  record.InsertInt("script_execution_window_start", -1);
  record.InsertInt("script_execution_window_duration", -1);
  // In clear: the agent protects what it stores once it has its key, and a
  // first start reads a record's secret as it stands.
  BencEntity key(BENC_DICT);
  key.AsDict().InsertString("secret", kMasterJobSecret);
  record.Insert("key", std::move(key));
  record.InsertInt("path_list_create_parents", 1);
  BencEntity list(BENC_LIST);
  for (const auto& [path, treePath] :
       std::vector<std::pair<std::string, std::string>>{{sources + "/a", "a"},
                                                        {sources + "/one.bin", "b/c"}}) {
    BencEntity entry(BENC_DICT);
    entry.AsDict().InsertString("path", path);
    entry.AsDict().InsertString("tree_path", treePath);
    list.AsList().Append(std::move(entry));
  }
  record.Insert("path_list", std::move(list));
  BencEntity linuxEntry(BENC_DICT);
  linuxEntry.AsDict().InsertString("script", "echo pre >> '" + marker + "'");
  linuxEntry.AsDict().InsertString("shell", "/bin/sh");
  linuxEntry.AsDict().InsertString("ext", "sh");
  BencEntity command(BENC_DICT);
  command.AsDict().Insert("linux", std::move(linuxEntry));
  record.Insert("master_command", std::move(command));
  BencEntity settings(BENC_DICT);
  settings.AsDict().InsertString("folder_defaults.known_hosts", peer);
  record.Insert("sett", std::move(settings));
  record.InsertInt("use_known_hosts", 1);

  BencEntity state(BENC_DICT);
  state.AsDict().Insert("version", MasterSeedString("4.1.1.2449"));
  BencEntity jobs(BENC_LIST);
  jobs.AsList().Append(std::move(job));
  state.AsDict().Insert("transfer_jobs", std::move(jobs));
  ByteVector bytes;
  Bencoding::SerializeTo(bytes, state);
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

TEST(MasterJobSeedTest, ARestoredMasterRunsItsScriptCommitsAndSeedsItsTree) {
  AgentGroup group(QM_AGENT_PROGRAM);
  ASSERT_TRUE(group.Ready());
  AgentGroup::Member& master = group.Add("master");
  AgentGroup::Member& receiver = group.Add("receiver");
  const std::string sources = group.Work() / "sources";
  const std::string marker = group.Work() / "pre-indexing.txt";
  for (const auto& [path, size] : std::vector<std::pair<std::string, const char*>>{
           {sources + "/a/x.txt", "7"}, {sources + "/a/sub/y.bin", "300000"},
           {sources + "/one.bin", "70000"}}) {
    ASSERT_EQ(RunTool({"sh", "-c",
                       "mkdir -p \"$(dirname '" + path + "')\" && head -c " + size +
                           " /dev/urandom > '" + path + "'"})
                  .exitCode,
              0);
  }
  // No folder of the file's: the file's folders would replace the job.
  group.WriteConfig(master, {"", {}, "", ""});
  group.WriteConfig(receiver,
                    {kMasterJobSecret, {"127.0.0.1:" + std::to_string(master.port)}, "", ""});
  const std::string state =
      MasterSeedState(sources, marker, "127.0.0.1:" + std::to_string(receiver.port));
  ASSERT_TRUE(SaveGuardedBencodedFile(master.storage + "/sync.dat", state.data(), state.size()));

  ASSERT_TRUE(group.Start(master)) << master.Log();
  ASSERT_TRUE(group.Start(receiver)) << receiver.Log();
  const auto logs = [&] { return "--- master ---\n" + master.Log() + "\n--- receiver ---\n" + receiver.Log(); };
  ASSERT_TRUE(group.WaitForLog(master, "change state from \"WORKING\" to \"SEEDING\"")) << logs();
  EXPECT_TRUE(group.WaitForLog(master, "change state from \"EXECUTING_PRE_SCRIPT\" to \"WORKING\""));

  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a/x.txt", sources + "/a/x.txt"},
      {"a/sub/y.bin", sources + "/a/sub/y.bin"},
      {"b/c", sources + "/one.bin"}};
  std::string missing;
  const bool arrived = WaitFor(
      [&] {
        missing.clear();
        for (const auto& [tree, source] : expected) {
          if (MasterSeedSha1(receiver.folder + "/" + tree) != MasterSeedSha1(source)) {
            missing += tree + " ";
          }
        }
        return missing.empty();
      },
      std::chrono::seconds(60));
  EXPECT_TRUE(arrived) << "not received: " << missing << "\n" << logs();
  // The script ran once, again after the restart in its state.
  EXPECT_EQ(RunTool({"cat", marker}).output, "pre\n");
  EXPECT_EQ(group.Stop(master), 0);
  EXPECT_EQ(group.Stop(receiver), 0);
}

}  // namespace
