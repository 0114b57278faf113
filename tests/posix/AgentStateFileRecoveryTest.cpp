// The built program's state files when something went wrong: a damaged file
// loads from its kept copy, which the next save keeps; a disk that is full at
// shutdown ends the agent with a failure status and a logged reason; the
// history reaches its file while the agent runs.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "fs/util/GuardedFile.h"
#include "support/AgentStorageTest.h"
#include "support/RunTool.h"
#include "support/RunningProgram.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"

namespace {

// Past the integrity record of 57 bytes: the digest no longer matches. An
// empty history is shorter: its last byte but one.
constexpr size_t kDamagedByte = 150;

bool FlipByte(const std::string& path, size_t offset) {
  std::string bytes = ReadFileText(path);
  if (bytes.size() < 60) return false;
  offset = std::min(offset, bytes.size() - 2);
  bytes[offset] = static_cast<char>(bytes[offset] ^ 0x20);
  return WriteFileText(path, bytes);
}

class AgentStateFileRecoveryTest : public AgentStorageTest {
 protected:
  AgentStateFileRecoveryTest() : AgentStorageTest(QM_AGENT_PROGRAM) {}

  std::string LogPath() const { return work_ / "agent.log"; }
  std::string Log() const { return ReadFileText(LogPath()); }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }

  // Starts the agent with a fresh log (refusedCalls failing in it), waits
  // until it is up, stops it with SIGTERM: its exit status, or -2 when it did
  // not come up.
  int RunUntilUpThenStop(const std::vector<std::pair<int, int>>& refusedCalls = {}) {
    unlink(LogPath().c_str());
    RunningProgram agent = Start(LogPath(), work_ / "output", {}, refusedCalls);
    return WaitUntilUp(agent, LogPath()) ? agent.Stop() : -2;
  }

  // The files set aside as damaged copies of name.
  std::vector<std::string> DamagedCopies(const std::string& name) const {
    std::vector<std::string> copies;
    for (const std::string& entry : ListNames(storage_)) {
      if (entry.rfind(name + ".damaged-", 0) == 0) copies.push_back(entry);
    }
    return copies;
  }
};

// Each state file damaged twice in a row: both starts load the kept copy,
// set the damaged file aside, and the saves in between leave the kept copy
// as it was.
TEST_F(AgentStateFileRecoveryTest, ADamagedFileLoadsFromItsKeptCopyWhichTheNextSaveKeeps) {
  // Two orderly runs: every file has been saved twice and has a kept copy.
  ASSERT_EQ(RunUntilUpThenStop(), 0) << Log();
  const std::string peerId = LoggedId(Log(), "My new PeerID");
  ASSERT_EQ(peerId.size(), 40u) << Log();
  ASSERT_EQ(RunUntilUpThenStop(), 0) << Log();

  for (const std::string name : {"sync.dat", "settings.dat", "history.dat"}) {
    SCOPED_TRACE(name);
    const std::string kept = Stored(name + ".old");
    ASSERT_TRUE(LoadsByItself(StoragePath(name + ".old")));
    for (size_t damage = 1; damage <= 2; ++damage) {
      SCOPED_TRACE("damage " + std::to_string(damage));
      ASSERT_TRUE(FlipByte(StoragePath(name), kDamagedByte));
      const std::string damaged = Stored(name);

      ASSERT_EQ(RunUntilUpThenStop(), 0) << ReadFileText(work_ / "output") << Log();
      const std::string log = Log();
      EXPECT_NE(log.find("] " + name +
                         " cannot be read (the file is damaged): loaded from the kept "
                         "copy " +
                         name + ".old; the file is kept as " + name + ".damaged-"),
                std::string::npos)
          << log;
      EXPECT_EQ(log.find("Restart required"), std::string::npos) << log;
      EXPECT_EQ(LoggedId(log, "My PeerID"), peerId) << log;
      // The first save after the load keeps the copy; a later save of the
      // same run may rotate a good file it wrote into its place.
      EXPECT_TRUE(LoadsByItself(StoragePath(name + ".old")));
      if (name == "sync.dat") {
        // Saved once a run, at shutdown.
        EXPECT_EQ(Stored(name + ".old"), kept) << "the kept copy did not survive the save";
      }
      EXPECT_TRUE(LoadsByItself(StoragePath(name)));
      const std::vector<std::string> copies = DamagedCopies(name);
      ASSERT_EQ(copies.size(), damage);
      EXPECT_EQ(Stored(copies.back()), damaged);
    }
  }
}

// Storage on a file system that refuses hard links (vfat, exfat, many network
// and FUSE mounts), some also the rename that never replaces: the three state
// files damaged at once, twice, still start from their kept copies. Where
// nothing can set the damaged file aside, the next save replaces it and
// leaves the kept copy as it is.
TEST_F(AgentStateFileRecoveryTest, ADamagedFileWithoutHardLinksStillStartsFromTheKeptCopy) {
  const std::pair<int, int> noLink = {SYS_link, EPERM};
  const std::pair<int, int> noLinkat = {SYS_linkat, EPERM};
  struct Case {
    const char* name;
    std::vector<std::pair<int, int>> refused;
    // The end of the load's line.
    const char* aside;
  };
  const Case cases[] = {
      {"no hard links", {noLink, noLinkat}, "the file is kept as "},
      {"no hard links and no rename that refuses a target",
       {noLink, noLinkat, {SYS_renameat2, EINVAL}},
       "the file is kept as "},
      {"nothing sets the file aside",
       {noLink, noLinkat, {SYS_renameat2, EPERM}},
       "the file could not be set aside: Operation not permitted\n"},
  };
  const char* const names[] = {"sync.dat", "settings.dat", "history.dat"};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    for (const std::string& entry : ListNames(storage_)) unlink(StoragePath(entry).c_str());
    ASSERT_EQ(RunUntilUpThenStop(test.refused), 0) << Log();
    const std::string peerId = LoggedId(Log(), "My new PeerID");
    ASSERT_EQ(peerId.size(), 40u) << Log();
    ASSERT_EQ(RunUntilUpThenStop(test.refused), 0) << Log();
    const std::string keptState = Stored("sync.dat.old");

    for (size_t damage = 1; damage <= 2; ++damage) {
      SCOPED_TRACE("damage " + std::to_string(damage));
      std::vector<std::string> damaged;
      for (const std::string name : names) {
        ASSERT_TRUE(FlipByte(StoragePath(name), kDamagedByte)) << name;
        damaged.push_back(Stored(name));
      }
      ASSERT_EQ(RunUntilUpThenStop(test.refused), 0) << ReadFileText(work_ / "output") << Log();
      const std::string log = Log();
      EXPECT_EQ(LoggedId(log, "My PeerID"), peerId) << log;
      EXPECT_EQ(log.find("Restart required"), std::string::npos) << log;
      // Saved once a run, at shutdown: the copy loaded is the copy kept.
      EXPECT_EQ(Stored("sync.dat.old"), keptState);
      for (size_t file = 0; file < std::size(names); ++file) {
        const std::string name = names[file];
        SCOPED_TRACE(name);
        EXPECT_NE(log.find("] " + name +
                           " cannot be read (the file is damaged): loaded from the kept copy " +
                           name + ".old; " + test.aside),
                  std::string::npos)
            << log;
        EXPECT_TRUE(LoadsByItself(StoragePath(name)));
        EXPECT_TRUE(LoadsByItself(StoragePath(name + ".old")));
        const std::vector<std::string> copies = DamagedCopies(name);
        if (std::string(test.aside).rfind("the file is kept", 0) == 0) {
          ASSERT_EQ(copies.size(), damage);
          EXPECT_EQ(Stored(copies.back()), damaged[file]);
        } else {
          EXPECT_TRUE(copies.empty());
        }
      }
    }
  }
}

TEST_F(AgentStateFileRecoveryTest, AMissingFileIsNotCalledDamaged) {
  ASSERT_EQ(RunUntilUpThenStop(), 0) << Log();
  ASSERT_EQ(RunUntilUpThenStop(), 0) << Log();
  ASSERT_EQ(unlink(StoragePath("sync.dat").c_str()), 0);
  ASSERT_EQ(RunUntilUpThenStop(), 0) << Log();
  const std::string log = Log();
  EXPECT_NE(log.find("] sync.dat is missing: loaded from the kept copy sync.dat.old\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("damaged"), std::string::npos) << log;
  EXPECT_TRUE(DamagedCopies("sync.dat").empty());
}

// What a kill left of a save is gone after the next start: a ".new" written
// in part, and a replacement's file named between its link and its rename.
TEST_F(AgentStateFileRecoveryTest, LeftoversOfAnInterruptedSaveAreRemovedAtTheNextStart) {
  ASSERT_EQ(RunUntilUpThenStop(), 0) << Log();
  const std::string settings = Stored("settings.dat");
  ASSERT_TRUE(WriteFileText(StoragePath("sync.dat.new"), "d10:.fileguard40:0123"));
  ASSERT_TRUE(WriteFileText(StoragePath("history.dat.new"), ""));
  ASSERT_TRUE(WriteFileText(StoragePath("sync.lng.0123456789ab"), "part"));
  ASSERT_TRUE(WriteFileText(StoragePath("sync.peerid.ba9876543210"), "part"));
  ASSERT_TRUE(WriteFileText(StoragePath("FileDelayConfig.00aa11bb22cc"), "{\"par"));
  // Whole: a save killed between its read-back and its renames.
  ASSERT_TRUE(WriteFileText(StoragePath("settings.dat.new"), settings));

  ASSERT_EQ(RunUntilUpThenStop(), 0) << Log();
  for (const char* name : {"sync.dat.new", "history.dat.new", "sync.lng.0123456789ab",
                           "sync.peerid.ba9876543210", "FileDelayConfig.00aa11bb22cc"}) {
    EXPECT_EQ(PermissionBits(StoragePath(name)), -1) << name;
  }
  const std::string log = Log();
  EXPECT_NE(log.find("] sync.dat: removed the unfinished save sync.dat.new\n"), std::string::npos)
      << log;
  EXPECT_NE(log.find("] settings.dat: finished the interrupted save of settings.dat.new\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("] Removed 3 files of interrupted replacements\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("loaded from the kept copy"), std::string::npos) << log;
}

// The storage folder on a small file system of its own (a private mount
// namespace), filled up once the agent runs: the saves at shutdown fail, each
// with its reason. Then, with room again, the files the saves left load at
// the next start as they are.
TEST_F(AgentStateFileRecoveryTest, AFullDiskAtShutdownEndsWithAFailureStatusAndALoggedReason) {
  if (geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
  const std::string script = R"sh(
    storage=$1 agent=$2 log=$3 output=$4 next=$5
    mount -t tmpfs -o size=8m,mode=0700 tmpfs "$storage" || exit 91
    # Starts the agent logging to $1 (the shell's only job, %1) and waits
    # until it is up. Signalled by its job, never by its pid: an agent that
    # ended is reaped by whichever wait comes next, and its pid may be
    # another's by then; bash signals a job's processes only while they live.
    start() {
      "$agent" --nodaemon --storage "$storage" --log "$1" >>"$output" 2>&1 &
      pid=$!
      deadline=$((SECONDS + 60))
      until grep -q 'IPv6 is installed' "$1" 2>/dev/null; do
        if [ -z "$(jobs -r)" ] || [ $SECONDS -ge $deadline ]; then
          kill -KILL %1 2>/dev/null
          exit 92
        fi
        sleep 0.05
      done
    }
    start "$log"
    dd if=/dev/zero of="$storage/fill" bs=64k 2>/dev/null
    kill -TERM %1
    wait $pid
    status=$?
    rm "$storage/fill"
    start "$next"
    kill -TERM %1
    wait $pid || exit 93
    exit $status
  )sh";
  const std::string nextLog = work_ / "next.log";
  const ToolResult result =
      RunTool({"unshare", "--mount", "--propagation", "private", "bash", "-c", script, "bash",
               storage_, QM_AGENT_PROGRAM, LogPath(), work_ / "output", nextLog},
              work_.Path());
  const std::string log = Log();
  EXPECT_EQ(result.exitCode, 1) << ReadFileText(work_ / "output") << log;
  EXPECT_NE(log.find("] SyncManager::DoShutdown: failed to save configuration file\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find(" sync.dat: No space left on device"), std::string::npos) << log;
  // Once: the history's destruction does not try again what just failed.
  const std::string historyFailure = "] Failed to save history.dat: No space left on device\n";
  const size_t historyAt = log.find(historyFailure);
  EXPECT_NE(historyAt, std::string::npos) << log;
  EXPECT_EQ(log.find(historyFailure, historyAt + 1), std::string::npos) << log;
  // Said once more after the log's end, on standard error, which is the log;
  // settings.dat is saved after that end, so its reason is told there.
  const size_t error = log.find("**** ERROR ****\n");
  ASSERT_NE(error, std::string::npos) << log;
  EXPECT_LT(log.rfind("] Shutdown\n"), error);
  for (const char* file : {"sync.dat", "settings.dat", "history.dat"}) {
    EXPECT_NE(log.find(std::string(file) + " could not be saved at shutdown", error),
              std::string::npos)
        << file;
  }
  EXPECT_NE(log.find("settings.dat could not be saved at shutdown: No space left on device", error),
            std::string::npos)
      << log;

  // The next start loads what the first one saved before the disk was full.
  const std::string next = ReadFileText(nextLog);
  EXPECT_EQ(LoggedId(next, "My PeerID"), LoggedId(log, "My new PeerID")) << next;
  EXPECT_EQ(LoggedId(next, "My new PeerID"), "") << next;
  for (const char* fallback : {"kept copy", "cannot be read", "Failed to load", "unfinished save",
                               "Unsupported or empty sync.dat"}) {
    EXPECT_EQ(next.find(fallback), std::string::npos) << fallback << "\n" << next;
  }
}

// A change of "history_max_events" while the agent runs trims the history,
// and the trimmed history reaches history.dat after the save delay, without
// a shutdown.
TEST_F(AgentStateFileRecoveryTest, TheHistoryReachesItsFileWhileTheAgentRuns) {
  const char events[] =
      "d6:eventsl"
      "d2:idi1e3:msg5:first9:timestampi1e4:typei0ee"
      "d2:idi2e3:msg6:second9:timestampi2e4:typei0ee"
      "d2:idi3e3:msg5:third9:timestampi3e4:typei0ee"
      "ee";
  ASSERT_TRUE(SaveGuardedBencodedFile(StoragePath("history.dat"), events, sizeof(events) - 1));
  // A configuration file names a console; none is reached here.
  const std::string console = R"("management_server": {"host": "console:8443"})";
  const std::string config =
      work_.Write("sync.conf", R"({"history_max_events": 3, )" + console + "}");
  RunningProgram agent = Start(LogPath(), work_ / "output", {"--config", config});
  ASSERT_TRUE(WaitUntilUp(agent, LogPath())) << Log();

  work_.Write("sync.conf", R"({"history_max_events": 1, )" + console + "}");
  int polls = 0;
  // A SIGHUP before the agent handles it is lost: sent again until logged.
  ASSERT_TRUE(WaitFor([&] {
    if (LogHas("] Reloading config file...\n")) return true;
    if (polls++ % 50 == 0) agent.Signal(SIGHUP);
    return false;
  })) << Log();
  const auto storedMessages = [&] {
    std::vector<std::string> messages;
    BencEntity stored(BENC_DICT);
    if (LoadGuardedBencodedFile(StoragePath("history.dat"), stored) != kGuardedLoaded) {
      return messages;
    }
    const BencEntity* list = stored.AsDict().Find("events");
    if (list == nullptr || !list->IsList()) return messages;
    for (auto& event : list->AsList()) {
      if (const BencodedDict* dict = event.GetDict()) {
        messages.emplace_back(dict->GetStringView("msg"));
      }
    }
    return messages;
  };
  // The agent's own events reach the history too (a socket buffer warning,
  // say): the one entry kept is the newest, "third" or a later one.
  EXPECT_TRUE(WaitFor([&] {
    const std::vector<std::string> stored = storedMessages();
    return stored.size() == 1 && stored[0] != "first" && stored[0] != "second";
  })) << Log();
  EXPECT_TRUE(agent.IsRunning());
  EXPECT_EQ(agent.Stop(), 0);
}

}  // namespace
