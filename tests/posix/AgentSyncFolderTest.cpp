// The built agent keeping the folder its configuration file lists: the first
// start that adds, scans and indexes it, the shutdown that saves it, the
// restart that loads it, changes found by rescans, the folder list following
// the file on SIGHUP, and kills in the middle of the indexing. The databases
// are read with sqlite3 while the agent is stopped; sync.dat with the npm
// bencode package; piece hashes with split and sha1sum.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/SyncSecret.h"
#include "support/AgentStorageTest.h"
#include "support/RunProgram.h"
#include "support/RunSqlite3.h"
#include "support/RunTool.h"
#include "support/RunningProgram.h"
#include "support/ScopedEnv.h"
#include "support/SeededFiles.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

namespace {

constexpr std::chrono::seconds kIndexingDeadline{240};
// A rescan every 10 seconds, and the time the scan itself takes.
constexpr std::chrono::seconds kRescanDeadline{60};

// The keys a folder's record holds, in the order they are written: the
// transfer's, then the sync folder's.
const char* const kRecordKeys =
    "folder_id,job_id,jid,jrid,start_id,status_str,ui_name,local_sync,bytes_written,"
    "path_patterns,key,paused,stopped,mergeWhilePaused,errors,use_known_hosts,"
    "min_allowed_interface,allowed_ssids,date_added,fc,size,down_transferred,up_transferred,"
    "net_down_transferred,net_up_transferred,files_downloaded,disconnects,progress_down,"
    "last_sync_completed,ever_connected,all_owned_files_have_remote_copy,bytes_deduplicated,"
    "files_scanned,files_indexed,bytes_indexed,oldest_alive_cleanup_candidate_atime,"
    "last_disk_filled_up,sett,metadata,is_disconnectable,initial_syncing_state,cluster_info,"
    "path,folder_type,pretty_path,last_modified,selective_sync,fc_type,service_folder,"
    "delete_pending";

// The text after "prefix" up to the end of its line, from the first line of
// log at or after from that holds it; npos in at when there is none.
std::string LineAfter(const std::string& log, const std::string& prefix, size_t from, size_t* at) {
  const size_t found = log.find(prefix, from);
  if (at != nullptr) *at = found;
  if (found == std::string::npos) return "";
  const size_t begin = found + prefix.size();
  return log.substr(begin, log.find('\n', begin) - begin);
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class AgentSyncFolderTest : public AgentStorageTest {
 protected:
  AgentSyncFolderTest()
      : AgentStorageTest(QM_AGENT_PROGRAM), debugAll_("QUORVEX_SYNC_DEBUG_LOG", "FFFFFFFF") {
    EXPECT_EQ(mkdir(root_.c_str(), 0755), 0);
  }

  // sync.conf with the folders (dir and secret) and the folder settings of
  // these tests at the top level.
  void WriteConfig(const std::vector<std::pair<std::string, std::string>>& folders,
                   int dbSaveInterval = 2, int rescanInterval = 10) {
    std::string text = R"({"management_server": {"host": "127.0.0.1:8443"},
      "folder_rescan_interval": )" +
                       std::to_string(rescanInterval) + R"(, "folder_rescan_interval_hot": 0,
      "db_save_interval": )" +
                       std::to_string(dbSaveInterval) + R"(, "fs_query_file_id": true)";
    if (!folders.empty()) {
      text += R"(, "shared_folders": [)";
      for (size_t i = 0; i < folders.size(); ++i) {
        text += std::string(i == 0 ? "" : ", ") + R"({"dir": ")" + folders[i].first +
                R"(", "secret": ")" + folders[i].second + "\"}";
      }
      text += "]";
    }
    ASSERT_TRUE(WriteFileText(config_, text + "}"));
  }

  std::string LogPath(int start) const {
    return work_ / ("sync-" + std::to_string(start) + ".log");
  }
  std::string Log(int start) const { return ReadFileText(LogPath(start)); }
  // The end of the newest start's log, for a shutdown that did not end.
  std::string LogTail() const {
    for (int start = 100; start > 0; --start) {
      const std::string log = Log(start);
      if (!log.empty()) return log.substr(log.size() > 6000 ? log.size() - 6000 : 0);
    }
    return "";
  }
  RunningProgram StartAgent(int start) const {
    return Start(LogPath(start), work_ / ("output-" + std::to_string(start)),
                 {"--config", config_});
  }
  // Waits until the start's log holds text (or the agent ended).
  bool WaitForText(RunningProgram& agent, int start, const std::string& text,
                   std::chrono::milliseconds deadline = kIndexingDeadline) const {
    WaitFor([&] { return Log(start).find(text) != std::string::npos || !agent.IsRunning(); },
            deadline);
    return Log(start).find(text) != std::string::npos;
  }
  // Waits until the start's log holds text at least count times.
  bool WaitForCount(RunningProgram& agent, int start, const std::string& text, size_t count,
                    std::chrono::milliseconds deadline = kRescanDeadline) const {
    WaitFor([&] { return Count(Log(start), text) >= count || !agent.IsRunning(); }, deadline);
    return Count(Log(start), text) >= count;
  }

  // The folder's log tag: what "%R" prints in the controller's lines.
  static std::string FolderTag(const std::string& log, const std::string& line) {
    const size_t at = log.find("]: " + line);
    if (at == std::string::npos) return "";
    const size_t open = log.rfind("FC[", at);
    return open == std::string::npos ? "" : log.substr(open + 3, at - open - 3);
  }

  // The root of the first-start tests: nested folders, empty files, a
  // symbolic link, files of 10 KB and one of 40 MiB.
  void FillRoot() const {
    const std::string commands =
        "cd '" + root_ +
        "' && mkdir -p d/e/f g && : > empty && : > d/e/empty2 && "
        "head -c 10240 /dev/urandom > a.txt && head -c 10240 /dev/urandom > b.txt && "
        "head -c 10240 /dev/urandom > c.bin && head -c 10240 /dev/urandom > d/e/f/deep.txt && "
        "head -c 41943040 /dev/urandom > big.bin && ln -s a.txt link";
    ASSERT_EQ(RunCommand(commands, nullptr), 0);
  }

  // "<storage>/<ID>.<n>" of the database the record names.
  std::string DbStem() const {
    const std::string name = RecordValue("db_name");
    if (name.size() < 3) return "";
    return storage_ + "/" + name.substr(0, name.size() - 3);
  }
  // The records of sync.dat's "folders" as the npm package reads them: two
  // lines each (keys; folder_id, path and db_name).
  std::vector<std::string> FolderRecords() const {
    // An agent killed before its first save has written none.
    if (access(StoragePath("sync.dat").c_str(), F_OK) != 0) return {};
    const ToolResult result = RunTool({"node", SourceDir() + "/tools/bencode-check.js",
                                       "folder-records", StoragePath("sync.dat")});
    EXPECT_EQ(result.exitCode, 0);
    std::vector<std::string> lines;
    for (size_t at = 0; at < result.output.size();) {
      const size_t end = result.output.find('\n', at);
      lines.push_back(result.output.substr(at, end - at));
      at = end == std::string::npos ? result.output.size() : end + 1;
    }
    return lines;
  }
  // A value of the first record's second line ("key=value").
  std::string RecordValue(const std::string& key) const {
    const std::vector<std::string> lines = FolderRecords();
    if (lines.size() < 2) return "";
    const std::string value = LineAfter(lines[1], key + "=", 0, nullptr);
    return value.substr(0, value.find(' '));
  }

  // The files table's paths, sorted, and find's listing of the root.
  std::string DatabasePaths(const std::string& stem) const {
    return RunSqlite3(stem + ".files2.db", "SELECT CAST(path AS TEXT) FROM files ORDER BY 1");
  }
  // The paths of the rows in one state ("created" or "deleted"), decoded
  // from the rows' images by the tools' script, one a line in path order.
  std::string PathsInState(const std::string& stem, const std::string& state) const {
    const ToolResult result = RunTool(
        {"python3", SourceDir() + "/tools/files-row-crc.py", "states", stem + ".files2.db"});
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::string paths;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.compare(0, state.size() + 1, state + " ") == 0) {
        paths += line.substr(state.size() + 1) + "\n";
      }
    }
    return paths;
  }
  std::string FoundPaths(const std::string& root) const {
    std::string output;
    EXPECT_EQ(RunCommand("cd '" + root +
                             "' && find . -mindepth 1 -not -path './.sync' -not -path "
                             "'./.sync/*' -printf '%P\\n' | LC_ALL=C sort",
                         &output),
              0);
    return output;
  }
  uint64_t CountRows(const std::string& stem) const {
    return std::strtoull(RunSqlite3(stem + ".files2.db", "SELECT count(*) FROM files").c_str(),
                         nullptr, 10);
  }

  // The whole check of a stopped agent's folder database against the root.
  void ExpectDatabaseMatchesRoot(const std::string& root) const {
    const std::string stem = DbStem();
    ASSERT_FALSE(stem.empty());
    // A removed file leaves its row, marked deleted: the live rows are what
    // is on disk.
    EXPECT_EQ(PathsInState(stem, "created"), FoundPaths(root));
    for (const std::string& file : {stem + ".db", stem + ".files2.db"}) {
      EXPECT_EQ(RunSqlite3(file, "PRAGMA integrity_check"), "ok\n") << file;
    }
    const ToolResult crc =
        RunTool({"python3", SourceDir() + "/tools/files-row-crc.py", "check", stem + ".files2.db"});
    EXPECT_EQ(crc.exitCode, 0) << crc.output;
    const ToolResult meta =
        RunTool({"python3", SourceDir() + "/tools/folder-meta-check.py", stem + ".db", root});
    EXPECT_EQ(meta.exitCode, 0) << meta.output;
  }

  // Both databases of the record pass SQLite's own check.
  void ExpectIntactDatabases() const {
    const std::string stem = DbStem();
    ASSERT_FALSE(stem.empty());
    for (const std::string& file : {stem + ".db", stem + ".files2.db"}) {
      EXPECT_EQ(RunSqlite3(file, "PRAGMA integrity_check"), "ok\n") << file;
    }
  }

  // The key of the meta row that split and sha1sum confirm for the file.
  std::string MetaKey(const std::string& relative) const {
    const ToolResult result = RunTool({"python3", SourceDir() + "/tools/folder-meta-check.py",
                                       "hash", DbStem() + ".db", root_, relative});
    return result.output;
  }

  // A first start on the filled root, up to the end of its first scan, or of
  // the indexing that follows it (the tree hash computed after it); the
  // folder's tag.
  std::string FirstStartUntilScanned(RunningProgram& agent) {
    EXPECT_TRUE(WaitForText(agent, 1, "finished periodic scan for")) << Log(1);
    return FolderTag(Log(1), "init from scratch");
  }
  std::string FirstStartUntilIndexed(RunningProgram& agent) {
    EXPECT_TRUE(WaitForText(agent, 1, "end calculating tree hash - ")) << Log(1);
    return FolderTag(Log(1), "init from scratch");
  }

  ScopedEnv debugAll_;
  // New read-write folder secrets.
  const std::string secretR_ = SyncSecret::GenerateNew().Text();
  const std::string secretS_ = SyncSecret::GenerateNew().Text();
  const std::string root_ = work_ / "R";
  const std::string config_ = work_ / "sync.conf";
};

// The first start adds the folder although it holds files and scans it;
// SIGTERM saves it; sync.dat holds its record.
TEST_F(AgentSyncFolderTest, TheFirstStartAddsTheFolderAndTheShutdownSavesIt) {
  FillRoot();
  WriteConfig({{root_, secretR_}});
  RunningProgram agent = StartAgent(1);
  const std::string tag = FirstStartUntilScanned(agent);
  ASSERT_FALSE(tag.empty()) << Log(1);
  const std::string fc = "FC[" + tag + "]: ";
  std::string log = Log(1);
  const std::vector<std::string> firstStart = {
      fc + "init from scratch",
      fc + "Initializing database with path \"" + storage_ + "/",
      "\", eh = 0x",
      fc + "init complete",
      fc + "started periodic scan for \"" + root_ + "\", reason = \"Initial scan\"",
      fc + "finished periodic scan for \"" + root_ + "\", hot = 0, duration = ",
  };
  size_t at = 0;
  for (const std::string& line : firstStart) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
  }
  struct stat status;
  ASSERT_EQ(stat((root_ + "/.sync").c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));

  EXPECT_EQ(agent.Stop(), 0) << LogTail();
  log = Log(1);
  const std::vector<std::string> shutdown = {
      "Saving dbs for " + fc.substr(0, fc.size() - 2) + " before exiting",
      fc + "saving DB synchronously...",
      fc + "saved files metadata, saved archive DB",
      fc + "saved ",
      fc + "destroy",
      "Shutdown",
  };
  at = log.find("SIGTERM") != std::string::npos ? log.find("SIGTERM") : 0;
  for (const std::string& line : shutdown) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
  }

  const std::vector<std::string> records = FolderRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0], kRecordKeys);
  EXPECT_EQ(RecordValue("path"), root_);
  EXPECT_NE(RecordValue("folder_id"), "0");
  // The database is named after the share id, whose last two bytes open the
  // tag.
  const std::string dbName = RecordValue("db_name");
  EXPECT_EQ(dbName.substr(36, 5), tag.substr(0, 4) + ".") << dbName;
  EXPECT_NE(log.find(storage_ + "/" + dbName), std::string::npos);
  ExpectIntactDatabases();
}

// The databases hold what the folder holds once its indexing is done, and a
// restart hashes nothing again.
TEST_F(AgentSyncFolderTest, TheDatabaseHoldsTheFolderAndARestartHashesNothing) {
  FillRoot();
  WriteConfig({{root_, secretR_}});
  {
    RunningProgram agent = StartAgent(1);
    ASSERT_TRUE(WaitForText(agent, 1, "end calculating tree hash - ")) << Log(1);
    ASSERT_EQ(agent.Stop(), 0) << LogTail();
  }
  ExpectDatabaseMatchesRoot(root_);
  const std::string indexed = RecordValue("files_indexed");
  EXPECT_NE(indexed, "0");
  RunningProgram agent = StartAgent(2);
  ASSERT_TRUE(WaitForText(agent, 2, "finished periodic scan for")) << Log(2);
  ASSERT_TRUE(WaitForCount(agent, 2, "finished periodic scan for", 2)) << Log(2);
  ASSERT_EQ(agent.Stop(), 0) << LogTail();
  EXPECT_EQ(RecordValue("files_indexed"), indexed);
  ExpectDatabaseMatchesRoot(root_);
}

// The file's folder is added at the first try when its root holds nothing
// or only names beginning with "."; one that holds files is added at the
// second try, after the first one met the non-empty root.
TEST_F(AgentSyncFolderTest, OnlyARootHoldingFilesNeedsTheSecondTry) {
  struct Case {
    const char* name;
    const char* commands;
    bool secondTry;
  };
  const Case cases[] = {
      {"empty", ":", false},
      {"dot-names only", "mkdir .hidden && touch .profile", false},
      {"files", "touch file", true},
  };
  int start = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++start;
    const std::string root = work_ / ("root-" + std::to_string(start));
    ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
    ASSERT_EQ(RunCommand("cd '" + root + "' && " + c.commands, nullptr), 0);
    WriteConfig({{root, SyncSecret::GenerateNew().Text()}});
    RunningProgram agent = StartAgent(start);
    ASSERT_TRUE(WaitForText(agent, start, "finished periodic scan for \"" + root)) << Log(start);
    ASSERT_EQ(agent.Stop(), 0) << LogTail();
    EXPECT_EQ(Log(start).find("error=SE_FS_FOLDER_NOT_EMPTY") != std::string::npos, c.secondTry)
        << Log(start);
    EXPECT_EQ(RecordValue("path"), root);
  }
}

// A new folder's record names its database in sync.dat once the folder's
// initialisation is complete, before its first scan can commit a row: a kill
// at the scan's start leaves a record that names the database.
TEST_F(AgentSyncFolderTest, ANewFoldersRecordNamesItsDatabaseBeforeItsFirstRows) {
  FillRoot();
  WriteConfig({{root_, secretR_}}, 60);
  {
    RunningProgram agent = StartAgent(1);
    ASSERT_TRUE(WaitForText(agent, 1, "started periodic scan for")) << Log(1);
    agent.Kill();
  }
  const std::string stem = DbStem();
  ASSERT_FALSE(stem.empty()) << Log(1);
  EXPECT_NE(Log(1).find("Initializing database with path \"" + stem + ".db\""), std::string::npos);

  // The restart goes on with that database instead of setting the folder up
  // anew beside it.
  RunningProgram agent = StartAgent(2);
  ASSERT_TRUE(WaitForText(agent, 2, "finished periodic scan for")) << Log(2);
  ASSERT_EQ(agent.Stop(), 0) << LogTail();
  EXPECT_EQ(Log(2).find("init from scratch"), std::string::npos);
  EXPECT_EQ(DbStem(), stem);
  ExpectIntactDatabases();
}

// A restart loads the folder from its record and reads the saved rows; the
// secret is in no log line.
TEST_F(AgentSyncFolderTest, ARestartLoadsTheFolderFromItsRecord) {
  FillRoot();
  WriteConfig({{root_, secretR_}});
  {
    RunningProgram agent = StartAgent(1);
    ASSERT_FALSE(FirstStartUntilScanned(agent).empty()) << Log(1);
    ASSERT_EQ(agent.Stop(), 0) << LogTail();
  }
  const std::string stem = DbStem();
  ASSERT_FALSE(stem.empty());
  const uint64_t rows = CountRows(stem);

  RunningProgram agent = StartAgent(2);
  ASSERT_TRUE(WaitForText(agent, 2, "finished periodic scan for")) << Log(2);
  ASSERT_EQ(agent.Stop(), 0) << LogTail();
  const std::string log = Log(2);
  const std::string tag = FolderTag(log, "init with dict");
  ASSERT_FALSE(tag.empty()) << log;
  const std::string fc = "FC[" + tag + "]: ";
  EXPECT_NE(log.find("SF[" + tag + "]: Loaded folder " + root_ +
                     ", selective_sync = 0, delete_pending = 0"),
            std::string::npos)
      << log;
  // The controller's loading, in order.
  const std::vector<std::string> restart = {
      fc + "init with dict {",
      fc + "Loading database with path \"" + stem + ".db\"",
      fc + "end reading files from DB, read " + std::to_string(rows) + " records",
  };
  size_t at = 0;
  for (const std::string& line : restart) {
    at = log.find(line, at);
    ASSERT_NE(at, std::string::npos) << line << "\n" << log;
  }
  ExpectIntactDatabases();
  for (int start : {1, 2}) {
    EXPECT_EQ(Log(start).find(secretR_), std::string::npos) << start;
  }
}

// The tree hash of the first start is logged and loaded again by the restart.
TEST_F(AgentSyncFolderTest, TheTreeHashIsLoggedAndLoadedBack) {
  FillRoot();
  WriteConfig({{root_, secretR_}});
  std::string hash;
  {
    RunningProgram agent = StartAgent(1);
    ASSERT_TRUE(WaitForText(agent, 1, "end calculating tree hash - ")) << Log(1);
    hash = LineAfter(Log(1), "end calculating tree hash - ", 0, nullptr);
    ASSERT_EQ(hash.size(), 40u) << hash;
    ASSERT_EQ(agent.Stop(), 0) << LogTail();
  }
  RunningProgram agent = StartAgent(2);
  ASSERT_TRUE(WaitForText(agent, 2, "loaded tree hash ")) << Log(2);
  EXPECT_EQ(LineAfter(Log(2), "loaded tree hash ", 0, nullptr), hash);
}

// The messages of history.dat's entries as the npm package reads them; none
// while there is no file.
std::vector<std::string> HistoryMessages(const std::string& path) {
  std::vector<std::string> lines;
  if (access(path.c_str(), F_OK) != 0) return lines;
  const ToolResult result =
      RunTool({"node", SourceDir() + "/tools/bencode-check.js", "history-messages", path});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  std::istringstream text(result.output);
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

// Each wanted line follows the one before it in lines, in this order.
bool InOrder(const std::vector<std::string>& lines, const std::vector<std::string>& wanted) {
  size_t next = 0;
  for (const std::string& line : lines) {
    if (next < wanted.size() && line == wanted[next]) ++next;
  }
  return next == wanted.size();
}

// What a shell command prints, or "failed".
std::string CommandOutput(const std::string& command) {
  std::string output;
  return RunCommand(command, &output) == 0 ? output : "failed";
}

// The history through the core's event queue: a file created, changed,
// renamed and deleted on disk gives the catalogue's entries in that order in
// history.dat (as the npm package reads it), and a SIGTERM one second after
// the last change still records it: the queue's Stop delivers what is left.
TEST_F(AgentSyncFolderTest, FileChangesReachTheHistoryInTheirOrder) {
  FillRoot();
  // Each change waits for two whole rescans, every 3 s.
  WriteConfig({{root_, secretR_}}, 2, 3);
  RunningProgram agent = StartAgent(1);
  ASSERT_FALSE(FirstStartUntilIndexed(agent).empty()) << Log(1);
  const std::string history = StoragePath("history.dat");
  const auto change = [&](const std::string& command, size_t scansAfter) {
    const size_t scans = Count(Log(1), "finished periodic scan for");
    ASSERT_EQ(RunCommand("cd '" + root_ + "' && " + command, nullptr), 0);
    ASSERT_TRUE(WaitForCount(agent, 1, "finished periodic scan for", scans + scansAfter)) << Log(1);
  };
  change("echo one > h.txt", 2);
  change("printf more >> h.txt", 2);
  change("mv h.txt h2.txt", 2);
  // After the save delay, without a shutdown.
  EXPECT_TRUE(WaitFor(
      [&] {
        return InOrder(HistoryMessages(history),
                       {"Added file h.txt", "Updated file h.txt", "Renamed file h.txt to h2.txt"});
      },
      std::chrono::seconds(30)))
      << ::testing::PrintToString(HistoryMessages(history)) << Log(1);
  change("rm h2.txt", 2);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  ASSERT_EQ(agent.Stop(), 0) << LogTail();
  EXPECT_TRUE(
      InOrder(HistoryMessages(history), {"Added file h.txt", "Updated file h.txt",
                                         "Renamed file h.txt to h2.txt", "Removed file h2.txt"}))
      << ::testing::PrintToString(HistoryMessages(history));
  EXPECT_EQ(Log(1).find("assert failed"), std::string::npos) << Log(1);
}

// kill -9 while 5,000 files are being created, their entries reaching the
// history and history.dat being saved every few seconds: the restart loads
// history.dat (no damage reported, nothing set aside), and what the killed
// agent had saved stays the start of the history the restart saves.
TEST_F(AgentSyncFolderTest, TheHistoryLoadsAfterAKillDuringManyFileCreations) {
  WriteConfig({{root_, secretR_}}, 2, 5);
  const std::string history = StoragePath("history.dat");
  {
    RunningProgram agent = StartAgent(1);
    ASSERT_TRUE(WaitForText(agent, 1, "finished periodic scan for")) << Log(1);
    // 50 batches of 100 files, half a second apart: several rescans and
    // saves of the history fall within the creations. The second half waits
    // for the kill, which therefore always comes in their middle.
    const std::string go = work_ / "go";
    std::thread creator([&] {
      EXPECT_EQ(RunCommand("cd '" + root_ +
                               "' && for b in $(seq 0 49); do "
                               "if [ $b = 25 ]; then while [ ! -e '" +
                               go +
                               "' ]; do sleep 0.1; done; fi; "
                               "for i in $(seq 1 100); do echo $b.$i > n$((b * 100 + i)).txt; "
                               "done; sleep 0.5; done",
                           nullptr),
                0);
    });
    // The history on disk holds some of the new files.
    const bool saved = WaitFor(
        [&] {
          const std::vector<std::string> lines = HistoryMessages(history);
          return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                   return line.rfind("Added file n", 0) == 0;
                 }) >= 50;
        },
        std::chrono::seconds(120));
    agent.Kill();
    EXPECT_TRUE(WriteFileText(go, ""));
    creator.join();
    ASSERT_TRUE(saved) << LogTail();
    EXPECT_EQ(CommandOutput("ls '" + root_ + "' | grep -c '^n'"), "5000\n");
  }
  const std::vector<std::string> before = HistoryMessages(history);
  ASSERT_FALSE(before.empty());

  RunningProgram agent = StartAgent(2);
  ASSERT_TRUE(WaitForText(agent, 2, "finished periodic scan for")) << Log(2);
  ASSERT_EQ(agent.Stop(), 0) << LogTail();
  EXPECT_EQ(Log(2).find("history.dat cannot be read"), std::string::npos) << Log(2);
  EXPECT_EQ(CommandOutput("ls '" + storage_ + "' | grep -c damaged || true"), "0\n");
  const std::vector<std::string> after = HistoryMessages(history);
  ASSERT_GE(after.size(), before.size());
  EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin()))
      << ::testing::PrintToString(before) << ::testing::PrintToString(after);
  EXPECT_EQ(Log(2).find("assert failed"), std::string::npos) << Log(2);
}

// Each change on disk is found by a rescan and reaches the database.
TEST_F(AgentSyncFolderTest, ChangesOnDiskAreFoundByTheRescans) {
  FillRoot();
  WriteConfig({{root_, secretR_}});
  {
    RunningProgram agent = StartAgent(1);
    ASSERT_FALSE(FirstStartUntilIndexed(agent).empty()) << Log(1);
    ASSERT_EQ(agent.Stop(), 0) << LogTail();
  }
  const std::string oldHashA = MetaKey("a.txt");
  ASSERT_NE(oldHashA, "none\n");

  RunningProgram agent = StartAgent(2);
  ASSERT_TRUE(WaitForText(agent, 2, "finished periodic scan for")) << Log(2);
  ASSERT_EQ(RunCommand("cd '" + root_ +
                           "' && echo new > n.txt && printf more >> a.txt && rm b.txt && "
                           "mkdir d2 && touch d2/f && rm -r d",
                       nullptr),
            0);
  // Two more scans: the one that finds the changes has ended before the
  // second ends.
  const size_t scans = Count(Log(2), "finished periodic scan for");
  ASSERT_TRUE(WaitForCount(agent, 2, "finished periodic scan for", scans + 2)) << Log(2);
  ASSERT_EQ(agent.Stop(), 0) << LogTail();

  // The scans' disk threads never touch the tree without the core lock, and
  // the orderly stop destroys the controller after its last save.
  for (int start : {1, 2}) {
    EXPECT_EQ(Log(start).find("assert failed"), std::string::npos) << Log(start);
  }
  const size_t saving = Log(2).find("Saving dbs for FC[");
  ASSERT_NE(saving, std::string::npos) << LogTail();
  EXPECT_NE(Log(2).find("]: destroy", saving), std::string::npos) << LogTail();

  ExpectDatabaseMatchesRoot(root_);
  // The removed file and every entry of the removed folder stay as deleted
  // rows, and nothing else is deleted.
  EXPECT_EQ(PathsInState(DbStem(), "deleted"),
            "b.txt\nd\nd/e\nd/e/empty2\nd/e/f\nd/e/f/deep.txt\n");
  const std::string newHashA = MetaKey("a.txt");
  EXPECT_NE(newHashA, "none\n");
  EXPECT_NE(newHashA, oldHashA);
}

// A renamed file keeps its hash without being hashed again, and every change
// moves the tree hash; a rescan without changes logs none. Rescans every 3 s
// keep the waits short. A change's hash follows the save of what a scan
// found, within the scan or after it, and on a loaded machine sometimes only
// once the next scan has begun: so a change has settled once a scan that
// started after it has finished, the last hash since the change is one not
// seen before, and a whole scan has then passed with no hash after it.
TEST_F(AgentSyncFolderTest, ARenameKeepsItsHashAndChangesMoveTheTreeHash) {
  FillRoot();
  WriteConfig({{root_, secretR_}}, 1, 3);
  RunningProgram agent = StartAgent(1);
  const std::string tag = FirstStartUntilIndexed(agent);
  const std::string fc = "FC[" + tag + "]: ";
  ASSERT_EQ(agent.Stop(), 0) << LogTail();
  const std::string hashC = MetaKey("c.bin");
  // Two of the changes index a file, n.txt and a.txt (d2/f is empty); the
  // folder counts the files it indexed.
  const std::string indexed = std::to_string(std::stoll(RecordValue("files_indexed")) + 2);

  RunningProgram restarted = StartAgent(2);
  ASSERT_TRUE(WaitForText(restarted, 2, "loaded tree hash ")) << Log(2);
  ASSERT_TRUE(WaitForText(restarted, 2, "finished periodic scan for")) << Log(2);
  const std::vector<std::string> changes = {"echo new > n.txt", "printf more >> a.txt",
                                            "rm b.txt",         "mkdir d2 && touch d2/f",
                                            "rm -r d",          "mv c.bin c2.bin"};
  std::vector<std::string> seen = {LineAfter(Log(2), "loaded tree hash ", 0, nullptr)};
  ASSERT_EQ(seen[0].size(), 40u) << Log(2);
  constexpr const char* kHashLine = "end calculating tree hash - ";
  // A whole scan (its start and its end) after at.
  const auto scanAfter = [](const std::string& log, size_t at) {
    const size_t started = log.find("started periodic scan for", at);
    return started != std::string::npos &&
           log.find("finished periodic scan for", started) != std::string::npos;
  };
  for (const std::string& change : changes) {
    SCOPED_TRACE(change);
    const size_t from = Log(2).size();
    ASSERT_EQ(RunCommand("cd '" + root_ + "' && " + change, nullptr), 0);
    std::string hash;
    const auto settled = [&] {
      const std::string log = Log(2);
      if (!scanAfter(log, from)) return false;
      const size_t hashAt = log.rfind(kHashLine);
      if (hashAt == std::string::npos || hashAt < from) return false;
      hash = LineAfter(log, kHashLine, hashAt, nullptr);
      return std::find(seen.begin(), seen.end(), hash) == seen.end() && scanAfter(log, hashAt);
    };
    ASSERT_TRUE(WaitFor(settled, kRescanDeadline)) << Log(2).substr(from);
    ASSERT_EQ(hash.size(), 40u) << Log(2).substr(from);
    seen.push_back(hash);
  }
  EXPECT_NE(Log(2).find(fc + "processing file renaming \"" + root_ + "/c.bin\" -> \"" + root_ +
                        "/c2.bin\""),
            std::string::npos)
      << Log(2);
  EXPECT_EQ(Log(2).find("\"" + root_ + "/c2.bin\"]: indexing started"), std::string::npos);
  // A scan without changes logs no new hash.
  const size_t hashes = Count(Log(2), "end calculating tree hash - ");
  const size_t scans = Count(Log(2), "finished periodic scan for");
  ASSERT_TRUE(WaitForCount(restarted, 2, "finished periodic scan for", scans + 2)) << Log(2);
  EXPECT_EQ(Count(Log(2), "end calculating tree hash - "), hashes);
  ASSERT_EQ(restarted.Stop(), 0) << LogTail();
  EXPECT_EQ(MetaKey("c2.bin"), hashC);
  // c2.bin was not indexed: the folder counts the files it indexed.
  EXPECT_EQ(RecordValue("files_indexed"), indexed);
  ExpectDatabaseMatchesRoot(root_);
}

// A folder moved inside the root is renamed with its whole subtree: its
// files keep their hashes without being hashed again, the old entries stay as
// deleted rows, and the new folder is scanned.
TEST_F(AgentSyncFolderTest, AMovedFolderKeepsTheHashesOfItsFiles) {
  FillRoot();
  WriteConfig({{root_, secretR_}});
  std::string tag;
  {
    RunningProgram agent = StartAgent(1);
    tag = FirstStartUntilIndexed(agent);
    ASSERT_EQ(agent.Stop(), 0) << LogTail();
  }
  const std::string hashDeep = MetaKey("d/e/f/deep.txt");
  ASSERT_NE(hashDeep, "none\n");
  const std::string indexed = RecordValue("files_indexed");

  RunningProgram agent = StartAgent(2);
  ASSERT_TRUE(WaitForText(agent, 2, "finished periodic scan for")) << Log(2);
  ASSERT_EQ(RunCommand("cd '" + root_ + "' && mv d moved", nullptr), 0);
  const std::string fc = "FC[" + tag + "]: ";
  ASSERT_TRUE(WaitForText(agent, 2, fc + "will scan renamed folder \"" + root_ + "/moved\"",
                          kRescanDeadline))
      << Log(2);
  const size_t scans = Count(Log(2), "finished periodic scan for");
  ASSERT_TRUE(WaitForCount(agent, 2, "finished periodic scan for", scans + 1)) << Log(2);
  ASSERT_EQ(agent.Stop(), 0) << LogTail();

  const std::string log = Log(2);
  for (const char* path : {"d/e/f/deep.txt", "d/e/empty2"}) {
    const std::string moved = std::string("moved") + (path + 1);
    EXPECT_NE(log.find(fc + "processing file renaming \"" + root_ + "/" + path + "\" -> \"" +
                       root_ + "/" + moved + "\""),
              std::string::npos)
        << path;
  }
  EXPECT_EQ(log.find("/moved/e/f/deep.txt\"]: indexing started"), std::string::npos);
  EXPECT_EQ(MetaKey("moved/e/f/deep.txt"), hashDeep);
  EXPECT_EQ(RecordValue("files_indexed"), indexed);
  EXPECT_EQ(PathsInState(DbStem(), "deleted"), "d\nd/e\nd/e/empty2\nd/e/f\nd/e/f/deep.txt\n");
  ExpectDatabaseMatchesRoot(root_);
}

// The folders follow the file on SIGHUP: a folder added is made and scanned;
// taken out, its transfer and record go and its files stay; a file without
// shared folders removes nothing; a folder with an invalid secret is logged
// and the others are added.
TEST_F(AgentSyncFolderTest, TheFoldersFollowTheFileOnReload) {
  const std::string second = work_ / "S";
  ASSERT_EQ(mkdir(second.c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileText(second + "/kept.txt", "kept"));
  WriteConfig({{root_, secretR_}});
  RunningProgram agent = StartAgent(1);
  ASSERT_TRUE(WaitForText(agent, 1, "finished periodic scan for \"" + root_)) << Log(1);

  WriteConfig({{root_, secretR_}, {work_ / "bad", "not a secret"}, {second, secretS_}});
  ASSERT_TRUE(agent.Signal(SIGHUP));
  ASSERT_TRUE(WaitForText(agent, 1, "finished periodic scan for \"" + second)) << Log(1);
  EXPECT_NE(Log(1).find("Error while adding folder " + (work_ / "bad") + ": "), std::string::npos);
  WaitFor([&] { return FolderRecords().size() == 4; });
  EXPECT_EQ(FolderRecords().size(), 4u);

  WriteConfig({{root_, secretR_}});
  ASSERT_TRUE(agent.Signal(SIGHUP));
  EXPECT_TRUE(WaitFor([&] { return FolderRecords().size() == 2; })) << Log(1);
  EXPECT_EQ(ReadFileText(second + "/kept.txt"), "kept");

  // Without shared folders the agent keeps what it has.
  WriteConfig({});
  const size_t reloads = Count(Log(1), "Reloading config file...");
  ASSERT_TRUE(agent.Signal(SIGHUP));
  ASSERT_TRUE(WaitForCount(agent, 1, "Reloading config file...", reloads + 1));
  ASSERT_EQ(agent.Stop(), 0) << LogTail();
  const std::vector<std::string> records = FolderRecords();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(RecordValue("path"), root_);
  // The reloads run on the main thread and still change the folder list
  // under the core lock.
  EXPECT_EQ(Log(1).find("assert failed"), std::string::npos) << Log(1);
}

// SIGKILL at random moments from the first start through the indexing: every
// kill leaves intact databases, a record that names the database with the
// committed rows, and a restart that reads them all and hashes none again.
// The moments come from a seeded generator; QM_TEST_SEED replays one. CI
// kills 8 times; QM_SYNC_FOLDER_FULL=1 20 times.
TEST_F(AgentSyncFolderTest, KillsDuringTheIndexingLoseNoCommittedRow) {
  const char* replay = getenv("QM_TEST_SEED");
  const unsigned long seed =
      replay != nullptr ? strtoul(replay, nullptr, 10) : std::random_device()();
  SCOPED_TRACE("QM_TEST_SEED=" + std::to_string(seed));
  std::mt19937 random(static_cast<std::mt19937::result_type>(seed));
  const char* filesText = getenv("QM_KILL_TEST_FILES");
  const int files = filesText != nullptr ? atoi(filesText) : 2000;
  // Written here, not by a shell: a head and a mkdir process a file cost
  // more than the indexing they feed.
  for (int i = 1; i <= files; ++i) {
    WriteSeededFile(root_ + "/d" + std::to_string(i / 200) + "/f" + std::to_string(i),
                    static_cast<uint64_t>(i) * 7 % 3000 + 1, static_cast<uint32_t>(i));
  }
  WriteConfig({{root_, secretR_}}, 1);

  const char* full = getenv("QM_SYNC_FOLDER_FULL");
  const int kills = full != nullptr && std::string(full) == "1" ? 20 : 8;
  std::string firstDb;
  int start = 0;
  for (int round = 0; round < kills; ++round) {
    ++start;
    SCOPED_TRACE("round " + std::to_string(round));
    {
      RunningProgram agent = StartAgent(start);
      ASSERT_TRUE(agent.Started());
      const int delay = std::uniform_int_distribution<int>(200, 4000)(random);
      std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      agent.Kill();
    }
    const std::string stem = DbStem();
    if (stem.empty()) continue;  // killed before the first save of the record
    if (firstDb.empty()) firstDb = stem;
    // The record never moves to another database: no committed row is left
    // in one it does not name. A start killed between making its database
    // and the first save of the record leaves one without a row (nothing
    // was committed in it); it stays, and is told apart.
    EXPECT_EQ(stem, firstDb);
    for (const std::string& name : ListNames(storage_)) {
      // SQLite's own companions (-wal, -shm, -journal) go with their database.
      const size_t at = name.find(".files2.db");
      if (at == std::string::npos || at + 10 != name.size()) continue;
      const std::string other = storage_ + "/" + name.substr(0, at);
      if (other == stem) continue;
      const uint64_t rows = CountRows(other);
      if (rows != 0) {
        ADD_FAILURE() << "a database the record does not name holds " << rows
                      << " committed rows: " << name;
      } else {
        printf(
            "a database without rows that no record names, left by a start killed before "
            "its record was saved: %s\n",
            name.c_str());
      }
    }
    for (const std::string& file : {stem + ".db", stem + ".files2.db"}) {
      if (access(file.c_str(), F_OK) != 0) continue;
      EXPECT_EQ(RunSqlite3(file, "PRAGMA integrity_check"), "ok\n") << file;
    }
    const ToolResult crc =
        RunTool({"python3", SourceDir() + "/tools/files-row-crc.py", "check", stem + ".files2.db"});
    EXPECT_EQ(crc.exitCode, 0) << crc.output;
    const uint64_t committed = CountRows(stem);

    // The next start reads exactly those rows.
    ++start;
    RunningProgram agent = StartAgent(start);
    ASSERT_TRUE(WaitForText(agent, start, "end reading files from DB, read ")) << Log(start);
    EXPECT_EQ(
        std::strtoull(LineAfter(Log(start), "end reading files from DB, read ", 0, nullptr).c_str(),
                      nullptr, 10),
        committed);
    agent.Kill();
  }
  // The last start hashes no file whose row the kills left committed.
  const std::string stem = DbStem();
  std::vector<std::string> committedFiles;
  if (!stem.empty()) {
    std::istringstream rows(DatabasePaths(stem));
    for (std::string path; std::getline(rows, path);) committedFiles.push_back(path);
  }
  ++start;
  RunningProgram agent = StartAgent(start);
  ASSERT_TRUE(WaitForText(agent, start, "finished periodic scan for")) << Log(start);
  ASSERT_TRUE(WaitForCount(agent, start, "finished periodic scan for", 2)) << Log(start);
  ASSERT_EQ(agent.Stop(), 0) << LogTail();
  const std::string last = Log(start);
  for (const std::string& path : committedFiles) {
    EXPECT_EQ(last.find("\"" + root_ + "/" + path + "\"]: indexing started"), std::string::npos)
        << path;
  }
  ExpectDatabaseMatchesRoot(root_);
}

}  // namespace
