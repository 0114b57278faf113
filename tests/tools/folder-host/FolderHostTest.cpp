// One folder's files controller in the built host program: a new folder's
// preferences folder and databases, saving, a clean stop, a restart that
// loads what was saved, damaged rows, and kills while saves commit; and two
// folders of one share whose merges are killed.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/AgentStorageTest.h"
#include "support/FolderLoadLines.h"
#include "support/RunProgram.h"
#include "support/RunSqlite3.h"
#include "support/RunTool.h"
#include "support/RunningProgram.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

namespace {

bool IsHex(const std::string& text, size_t from, size_t count) {
  if (text.size() < from + count || count == 0) return false;
  for (size_t i = from; i < from + count; ++i) {
    const char c = text[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The text of every log line "... FC[XXXX:XXXX]: <text>", in order.
std::vector<std::string> ControllerLines(const std::string& log) {
  std::vector<std::string> found;
  for (size_t at = log.find("] FC["); at != std::string::npos; at = log.find("] FC[", at + 1)) {
    const size_t tag = at + 5;
    if (!IsHex(log, tag, 4) || log[tag + 4] != ':' || !IsHex(log, tag + 5, 4) ||
        log.compare(tag + 9, 3, "]: ") != 0) {
      continue;
    }
    const size_t begin = tag + 12;
    const size_t end = log.find('\n', begin);
    found.push_back(log.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
  }
  return found;
}

// Index of the first line at or after from that starts with prefix; -1 when none.
int FindLine(const std::vector<std::string>& lines, const std::string& prefix, int from = 0) {
  for (size_t i = static_cast<size_t>(from); i < lines.size(); ++i) {
    if (lines[i].rfind(prefix, 0) == 0) return static_cast<int>(i);
  }
  return -1;
}

// The counts of the save jobs' lines "SaveFileEntriesJob[..][..]: <verb> <n>
// files" in the log, in order, for verb "saved" or "failed to save".
std::vector<uint64_t> SaveJobCounts(const std::string& log, const std::string& verb) {
  std::vector<uint64_t> counts;
  const std::string marker = "]: " + verb + " ";
  for (size_t at = log.find("SaveFileEntriesJob["); at != std::string::npos;
       at = log.find("SaveFileEntriesJob[", at + 1)) {
    const size_t end = log.find('\n', at);
    const std::string line =
        log.substr(at, end == std::string::npos ? std::string::npos : end - at);
    const size_t found = line.find(marker);
    if (found == std::string::npos) continue;
    char* rest = nullptr;
    const char* number = line.c_str() + found + marker.size();
    const uint64_t count = std::strtoull(number, &rest, 10);
    if (rest != number && std::strcmp(rest, " files") == 0) counts.push_back(count);
  }
  return counts;
}

uint64_t Sum(const std::vector<uint64_t>& counts) {
  uint64_t sum = 0;
  for (const uint64_t count : counts) sum += count;
  return sum;
}

// While it lives, SIGXFSZ is ignored here, and so in the programs started
// meanwhile: a write past the file-size limit fails with EFBIG instead of
// ending the program.
class IgnoredFileSizeSignal {
 public:
  IgnoredFileSizeSignal() {
    struct sigaction ignore = {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &previous_);
  }
  ~IgnoredFileSizeSignal() { sigaction(SIGXFSZ, &previous_, nullptr); }
  IgnoredFileSizeSignal(const IgnoredFileSizeSignal&) = delete;
  IgnoredFileSizeSignal& operator=(const IgnoredFileSizeSignal&) = delete;

 private:
  struct sigaction previous_ = {};
};

int CountLines(const std::vector<std::string>& lines, const std::string& prefix) {
  int count = 0;
  for (const std::string& text : lines) count += text.rfind(prefix, 0) == 0 ? 1 : 0;
  return count;
}

// The lines of each periodic scan, from its "started" line to its
// "finished" line, of the scans that finished, in order.
std::vector<std::vector<std::string>> ScanLines(const std::vector<std::string>& lines) {
  std::vector<std::vector<std::string>> scans;
  std::vector<std::string> current;
  bool inScan = false;
  for (const std::string& text : lines) {
    if (text.rfind("started periodic scan for ", 0) == 0) {
      current.clear();
      inScan = true;
    }
    if (inScan) current.push_back(text);
    if (inScan && text.rfind("finished periodic scan for ", 0) == 0) {
      scans.push_back(current);
      inScan = false;
    }
  }
  return scans;
}

// The text after "hash:" of the line, up to the next blank.
std::string HashOf(const std::string& line) {
  const size_t at = line.find(" hash:");
  if (at == std::string::npos) return "";
  const size_t begin = at + 6;
  return line.substr(begin, line.find(' ', begin) - begin);
}

class FolderHostTest : public AgentStorageTest {
 protected:
  FolderHostTest() : AgentStorageTest(QM_FOLDER_HOST_PROGRAM) {
    EXPECT_EQ(mkdir(root_.c_str(), 0755), 0);
  }

  std::string LogPath(int start) const {
    return work_ / ("start-" + std::to_string(start) + ".log");
  }
  std::string Log(int start) const { return ReadFileText(LogPath(start)); }

  // The host over R with the folder settings given as name=value.
  RunningProgram Host(int start, const std::vector<std::string>& settings,
                      const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> arguments = {"--host-folder", root_, "--host-state", state_};
    for (const std::string& setting : settings) {
      arguments.push_back("--host-set");
      arguments.push_back(setting);
    }
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return Start(LogPath(start), work_ / ("output-" + std::to_string(start)), arguments);
  }

  // Waits until a controller line starting with prefix is logged.
  bool WaitForLine(RunningProgram& host, int start, const std::string& prefix) const {
    return WaitFor([&] {
             return FindLine(ControllerLines(Log(start)), prefix) >= 0 || !host.IsRunning();
           }) &&
           FindLine(ControllerLines(Log(start)), prefix) >= 0;
  }

  // "<storage>/<ID>.<n>" of the folder's databases; "" when there are none.
  std::string DbStem() const {
    const std::vector<std::string> stems = DbStems();
    return stems.empty() ? "" : stems.front();
  }
  // The same of every hosted folder.
  std::vector<std::string> DbStems() const {
    std::vector<std::string> stems;
    for (const std::string& file : ListNames(storage_)) {
      const size_t dot = file.find('.');
      if (dot == std::string::npos || !IsHex(file, 0, dot) || file.size() < 4 ||
          file.compare(file.size() - 3, 3, ".db") != 0) {
        continue;
      }
      const std::string number = file.substr(dot + 1, file.size() - 3 - dot - 1);
      if (!number.empty() && number.find_first_not_of("0123456789") == std::string::npos) {
        stems.push_back(storage_ + "/" + file.substr(0, file.size() - 3));
      }
    }
    return stems;
  }

  uint64_t CountRows(const std::string& stem) const {
    return std::strtoull(RunSqlite3(stem + ".files2.db", "SELECT count(*) FROM files").c_str(),
                         nullptr, 10);
  }

  // What "end reading files from DB, read <N> records" says; -1 when absent.
  static int64_t RecordsRead(const std::vector<std::string>& lines) {
    const int at = FindLine(lines, "end reading files from DB, read ");
    if (at < 0) return -1;
    return std::strtoll(lines[at].c_str() + std::strlen("end reading files from DB, read "),
                        nullptr, 10);
  }

  // The seed of a kill test's moments: QM_TEST_SEED when set (it replays a
  // run), else a random one.
  static unsigned long KillSeed() {
    const char* replay = getenv("QM_TEST_SEED");
    return replay != nullptr ? strtoul(replay, nullptr, 10) : std::random_device()();
  }

  const std::string root_ = work_ / "R";
  const std::string state_ = work_ / "folder.dat";
};

// A new folder: its preferences folder, both databases named after the share
// id in the storage folder, the initialisation lines and the files table's
// schema.
TEST_F(FolderHostTest, ANewFolderGetsItsPreferencesFolderAndDatabases) {
  RunningProgram host = Host(1, {});
  ASSERT_TRUE(WaitForLine(host, 1, "init complete")) << Log(1);
  struct stat status;
  ASSERT_EQ(stat((root_ + "/.sync").c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));

  const std::string stem = DbStem();
  ASSERT_FALSE(stem.empty());
  EXPECT_EQ(access((stem + ".files2.db").c_str(), F_OK), 0);
  const std::vector<std::string> lines = ControllerLines(Log(1));
  const int scratch = FindLine(lines, "init from scratch");
  const int database =
      FindLine(lines, "Initializing database with path \"" + stem + ".db\", eh = 0x");
  const int complete = FindLine(lines, "init complete");
  EXPECT_GE(scratch, 0);
  EXPECT_GT(database, scratch);
  EXPECT_GT(complete, database);
  EXPECT_EQ(host.Stop(), 0);

  EXPECT_EQ(RunSqlite3(stem + ".files2.db", ".schema"),
            "CREATE TABLE files(path BLOB NOT NULL PRIMARY KEY, data BLOB NOT NULL) WITHOUT "
            "ROWID;\nCREATE TABLE files_state(key BLOB NOT NULL PRIMARY KEY, value BLOB NOT "
            "NULL) WITHOUT ROWID;\n");
}

// Entries marked modified are saved each second; a clean stop saves
// synchronously and leaves every entry in the files table; the restart logs
// its load in order and reads exactly the stored rows.
TEST_F(FolderHostTest, SavedEntriesSurviveACleanStopAndLoadInOrderAtRestart) {
  const std::vector<std::string> settings = {"db_save_interval=1"};
  {
    RunningProgram host = Host(1, settings, {"--host-entries", "2500"});
    ASSERT_TRUE(WaitForLine(host, 1, "init complete")) << Log(1);
    ASSERT_TRUE(WaitFor(
        [&] { return Log(1).find("FolderHost: added 2500 entries") != std::string::npos; }));
    EXPECT_EQ(host.Stop(), 0);
  }
  const std::string log = Log(1);
  EXPECT_NE(log.find("]: going to save "), std::string::npos) << log;
  const std::vector<std::string> lines = ControllerLines(log);
  const int synchronous = FindLine(lines, "saving DB synchronously...");
  const int metadata = FindLine(lines, "saved files metadata, saved archive DB", synchronous);
  const int saved = FindLine(lines, "saved ", metadata + 1);
  const int destroy = FindLine(lines, "destroy", saved + 1);
  ASSERT_GE(synchronous, 0) << log;
  EXPECT_GT(metadata, synchronous);
  EXPECT_GT(saved, metadata);
  EXPECT_GT(destroy, saved);

  // 2500 files in the folders d0 to d2.
  const std::string stem = DbStem();
  ASSERT_FALSE(stem.empty());
  EXPECT_EQ(CountRows(stem), 2503u);
  const std::string paths =
      RunSqlite3(stem + ".files2.db",
                 "SELECT CAST(path AS TEXT) FROM files WHERE "
                 "CAST(path AS TEXT) IN ('d0', 'd0/f0', 'd2/f2499') ORDER BY 1");
  EXPECT_EQ(paths, "d0\nd0/f0\nd2/f2499\n");

  RunningProgram again = Host(2, settings);
  ASSERT_TRUE(WaitForLine(again, 2, "db load complete")) << Log(2);
  EXPECT_EQ(again.Stop(), 0);
  const std::vector<std::string> restart = ControllerLines(Log(2));
  int at = 0;
  for (const std::string& text : FolderLoadLines()) {
    const int found = FindLine(restart, text, at);
    ASSERT_GE(found, 0) << "missing or out of order: " << text << "\n" << Log(2);
    at = found + 1;
  }
  EXPECT_EQ(RecordsRead(restart), static_cast<int64_t>(CountRows(stem)));
  EXPECT_EQ(FindLine(restart, "init from scratch"), -1);
}

// Twenty SIGKILLs at random moments while entries change every second and
// saves commit each second: after every kill both databases pass sqlite3's
// integrity check, and the next start reads exactly the rows sqlite3 counts,
// none failing its check. The moments come from a seeded generator; the seed
// is in every failure (QM_TEST_SEED replays one).
TEST_F(FolderHostTest, KilledWhileSavingLosesNothingCommitted) {
  const unsigned long seed = KillSeed();
  SCOPED_TRACE("QM_TEST_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  const std::vector<std::string> settings = {"db_save_interval=1"};
  const std::vector<std::string> churn = {"--host-entries", "3000", "--host-churn", "400"};

  int64_t expected = -1;
  for (int round = 1; round <= 21; ++round) {
    SCOPED_TRACE("start " + std::to_string(round));
    RunningProgram host = Host(round, settings, churn);
    ASSERT_TRUE(WaitForLine(host, round, "init complete")) << Log(round);
    const std::vector<std::string> lines = ControllerLines(Log(round));
    if (expected >= 0) {
      EXPECT_EQ(RecordsRead(lines), expected) << Log(round);
      EXPECT_EQ(CountLines(lines, "failed to construct entry"), 0) << Log(round);
    }
    // The stored configuration names the databases before any kill, as a
    // transfer's sync.dat would.
    ASSERT_TRUE(
        WaitFor([&] { return ReadFileText(state_).find("7:db_name") != std::string::npos; }));
    if (round == 21) {
      EXPECT_EQ(host.Stop(), 0);
      break;
    }
    // Some kills land before the first save, most among the saves.
    const int delay = std::uniform_int_distribution<int>(0, 4000)(random);
    std::this_thread::sleep_for(std::chrono::milliseconds(delay));
    host.Kill();

    const std::string stem = DbStem();
    ASSERT_FALSE(stem.empty());
    EXPECT_EQ(RunSqlite3(stem + ".db", "PRAGMA integrity_check"), "ok\n");
    EXPECT_EQ(RunSqlite3(stem + ".files2.db", "PRAGMA integrity_check"), "ok\n");
    expected = static_cast<int64_t>(CountRows(stem));
  }
}

// A save that cannot reach the disk: the running host's files may grow only
// so far (its RLIMIT_FSIZE lowered from here, SIGXFSZ ignored), so the pages
// of a batch cannot be written, as on a full disk. The batches fail and say
// so, nothing counts as saved, and once the limit is lifted the next saves
// write every entry; the counts of all "saved <n> files" lines together are
// exactly the stored rows, so no failed batch was counted.
TEST_F(FolderHostTest, AFailedSaveIsWrittenByALaterOneAndNeverCounted) {
  constexpr uint64_t kEntries = 30000;
  // 30000 files in the folders d0 to d29.
  constexpr uint64_t kRows = kEntries + 30;
  // Far above what the log and a new folder's databases take before the
  // entries come, far below what one batch of 10000 rows takes.
  constexpr rlim_t kFileSizeLimit = 1 << 20;
  const IgnoredFileSizeSignal ignored;
  RunningProgram host =
      Host(1, {"db_save_interval=1"}, {"--host-entries", std::to_string(kEntries)});
  ASSERT_TRUE(host.Started());
  const struct rlimit limited = {kFileSizeLimit, RLIM_INFINITY};
  ASSERT_EQ(prlimit(host.GetPid(), RLIMIT_FSIZE, &limited, nullptr), 0) << strerror(errno);
  ASSERT_TRUE(WaitForLine(host, 1, "init complete")) << Log(1);
  ASSERT_TRUE(WaitFor([&] { return !SaveJobCounts(Log(1), "failed to save").empty(); })) << Log(1);
  EXPECT_EQ(Sum(SaveJobCounts(Log(1), "saved")), 0u) << Log(1);

  const struct rlimit lifted = {RLIM_INFINITY, RLIM_INFINITY};
  ASSERT_EQ(prlimit(host.GetPid(), RLIMIT_FSIZE, &lifted, nullptr), 0) << strerror(errno);
  ASSERT_TRUE(WaitFor([&] { return Sum(SaveJobCounts(Log(1), "saved")) >= kRows; })) << Log(1);
  EXPECT_EQ(host.Stop(), 0);

  const std::string log = Log(1);
  EXPECT_EQ(Sum(SaveJobCounts(log, "saved")), kRows) << log;
  const std::vector<std::string> lines = ControllerLines(log);
  EXPECT_GE(FindLine(lines, "saved 0 file entries"), 0) << "the stop found nothing left\n" << log;
  const std::string stem = DbStem();
  ASSERT_FALSE(stem.empty());
  EXPECT_EQ(CountRows(stem), kRows);
  EXPECT_EQ(RunSqlite3(stem + ".files2.db", "PRAGMA integrity_check"), "ok\n");
}

// A file with a user attribute that the folder's stream white list names:
// the scan makes its stream entry, of the attribute's bytes as getfattr reads
// them (the same size and hash as a file holding them), and once the
// attribute is removed a scan reports the stream missing and removes it.
TEST_F(FolderHostTest, AttributesOnDiskBecomeStreamEntriesAndRemovedOnesGo) {
  const std::string file = root_ + "/f.txt";
  ASSERT_TRUE(WriteFileText(file, "content\n"));
  ASSERT_EQ(RunTool({"setfattr", "-n", "user.note", "-v", "hello", file}).exitCode, 0);
  const ToolResult value = RunTool({"getfattr", "--only-values", "-n", "user.note", file});
  ASSERT_EQ(value.exitCode, 0);
  ASSERT_EQ(value.output, "hello");
  ASSERT_TRUE(WriteFileText(root_ + "/value.txt", value.output));
  ASSERT_EQ(mkdir((root_ + "/.sync").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileText(root_ + "/.sync/StreamsList", "note\n"));

  RunningProgram host = Host(1, {"folder_rescan_interval=1"});
  const std::string stream = "new entry: \"" + file + "/note\" state: size:5 ";
  const std::string copy = "new entry: \"" + root_ + "/value.txt\" state: size:5 ";
  ASSERT_TRUE(WaitForLine(host, 1, stream)) << Log(1);
  ASSERT_TRUE(WaitForLine(host, 1, copy)) << Log(1);
  std::vector<std::string> lines = ControllerLines(Log(1));
  const std::string streamLine = lines[FindLine(lines, stream)];
  EXPECT_NE(streamLine.find(" type:stream "), std::string::npos) << streamLine;
  EXPECT_EQ(HashOf(streamLine), HashOf(lines[FindLine(lines, copy)]));
  EXPECT_FALSE(HashOf(streamLine).empty()) << streamLine;

  ASSERT_EQ(RunTool({"setfattr", "-x", "user.note", file}).exitCode, 0);
  ASSERT_NE(RunTool({"getfattr", "-n", "user.note", file}).exitCode, 0);
  ASSERT_TRUE(
      WaitForLine(host, 1, "stream \"note\" was not found in file \"" + file + "\", removing"))
      << Log(1);
  EXPECT_GE(FindLine(ControllerLines(Log(1)),
                     "processing entry removal \"" + file + "/note\", type = stream"),
            0)
      << Log(1);
  EXPECT_EQ(host.Stop(), 0);
}

// A rescan leaves the streams of a file that has not changed alone: once a
// whole scan has read them after the file's last change, later scans read
// them no more, until a change of the attribute (which moves the inode's
// change time, not the size or modification time) has them read again.
TEST_F(FolderHostTest, StreamsOfAnUnchangedFileAreReadAgainOnlyAfterItsInodeChanged) {
  const std::string file = root_ + "/f.txt";
  ASSERT_TRUE(WriteFileText(file, "content\n"));
  ASSERT_EQ(RunTool({"setfattr", "-n", "user.note", "-v", "hello", file}).exitCode, 0);
  ASSERT_EQ(mkdir((root_ + "/.sync").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileText(root_ + "/.sync/StreamsList", "note\n"));
  struct stat before;
  ASSERT_EQ(stat(file.c_str(), &before), 0);

  RunningProgram host = Host(1, {"folder_rescan_interval=1"});
  const std::string processing = "processing alternate stream \"note\" for file \"" + file + "\"";
  // Scans run two seconds apart: the fourth starts seconds after the
  // file's last change, and so after a whole scan that read its streams.
  ASSERT_TRUE(WaitFor([&] { return ScanLines(ControllerLines(Log(1))).size() >= 4; })) << Log(1);
  std::vector<std::vector<std::string>> scans = ScanLines(ControllerLines(Log(1)));
  EXPECT_EQ(CountLines(scans[0], processing), 1) << Log(1);
  EXPECT_EQ(CountLines(scans[3], processing), 0) << Log(1);
  const size_t unchanged = scans.size();

  ASSERT_EQ(RunTool({"setfattr", "-n", "user.note", "-v", "changed", file}).exitCode, 0);
  struct stat after;
  ASSERT_EQ(stat(file.c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  ASSERT_TRUE(WaitForLine(host, 1, "new entry: \"" + file + "/note\" state: size:7 ")) << Log(1);
  ASSERT_TRUE(WaitFor([&] { return ScanLines(ControllerLines(Log(1))).size() >= unchanged + 4; }))
      << Log(1);
  scans = ScanLines(ControllerLines(Log(1)));
  int read = 0;
  for (size_t i = unchanged; i < scans.size(); ++i) read += CountLines(scans[i], processing);
  EXPECT_GE(read, 1) << Log(1);
  EXPECT_EQ(CountLines(scans.back(), processing), 0) << Log(1);
  EXPECT_EQ(host.Stop(), 0);
}

// A file whose name holds a line feed and a terminal escape: the log names
// it with both escaped, inside one line, and no byte of the name can start
// a line of its own or colour the terminal that shows the log.
TEST_F(FolderHostTest, ANameWithControlBytesStaysInsideItsLogLine) {
  const std::string name = "bad\n[2026-01-01 00:00:00.000] forged \x1b[31mred.txt";
  ASSERT_TRUE(WriteFileText(root_ + "/" + name, "data"));
  RunningProgram host = Host(1, {});
  const std::string escaped = "bad\\n[2026-01-01 00:00:00.000] forged \\x1b[31mred.txt";
  ASSERT_TRUE(WaitForLine(host, 1, "new entry: \"" + root_ + "/" + escaped + "\" ")) << Log(1);
  EXPECT_EQ(host.Stop(), 0);
  const std::string log = Log(1);
  EXPECT_EQ(log.find('\x1b'), std::string::npos);
  EXPECT_EQ(log.find("\n[2026-01-01 00:00:00.000] forged"), std::string::npos);
  EXPECT_EQ(log.find(name), std::string::npos);
}

// What the host writes for download "dl/<kind><index>", and what the test
// left there before: 10,000 and 7,000 bytes that name it.
std::string KillDownloadBytes(const std::string& word, char kind, uint64_t index, size_t size) {
  const std::string name = word + std::string(1, kind) + std::to_string(index) + " ";
  std::string content;
  while (content.size() < size) content += name;
  content.resize(size);
  return content;
}

// path -> sha1sum of the files, by one sha1sum run; a file that cannot be
// read is left out.
std::map<std::string, std::string> KillSums(const std::vector<std::string>& paths) {
  std::map<std::string, std::string> sums;
  if (paths.empty()) return sums;
  std::vector<std::string> arguments = {"sha1sum"};
  arguments.insert(arguments.end(), paths.begin(), paths.end());
  const ToolResult result = RunTool(arguments);
  size_t at = 0;
  while (at < result.output.size()) {
    const size_t end = result.output.find('\n', at);
    const std::string line = result.output.substr(at, end - at);
    if (line.size() > 42) sums[line.substr(42)] = line.substr(0, 40);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return sums;
}

// The regular files below folder, recursively.
std::vector<std::string> KillFilesBelow(const std::string& folder) {
  std::vector<std::string> files;
  std::error_code error;
  for (const auto& item : std::filesystem::recursive_directory_iterator(folder, error)) {
    if (item.is_regular_file()) files.push_back(item.path().string());
  }
  return files;
}

// 500 downloads through a download file and 500 held in memory, over files
// already there, killed with SIGKILL as their hand-over begins and then at
// 19 random moments while they complete, and restarted on the folder's
// database each time (a folder that never scanned). After each
// kill every destination holds its old or its new bytes in full (sha1sum),
// or, between the archive and the rename of a completion, nothing while its
// old version is archived and its new one waits in a download file; every
// file in the archive is a whole version (a completion done again after a
// kill before its save archives the new bytes it finds), every old version
// that left its path is in the archive, and no row of the database says
// deleted.
// After the last start every destination holds its new bytes. The moments
// come from a seeded generator (QM_TEST_SEED replays one).
TEST_F(FolderHostTest, KilledWhileCompletingDownloadsLosesNoVersion) {
  constexpr uint64_t kEach = 500;
  const unsigned long seed = KillSeed();
  SCOPED_TRACE("QM_TEST_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);

  ASSERT_EQ(mkdir((root_ + "/dl").c_str(), 0755), 0);
  const std::string scratch = work_ / "new";
  ASSERT_EQ(mkdir(scratch.c_str(), 0755), 0);
  std::vector<std::string> destinations;
  std::vector<std::string> newCopies;
  for (uint64_t i = 0; i < kEach; ++i) {
    for (const char kind : {'s', 'd'}) {
      const std::string name = std::string(1, kind) + std::to_string(i);
      destinations.push_back(root_ + "/dl/" + name);
      ASSERT_TRUE(WriteFileText(destinations.back(), KillDownloadBytes("old ", kind, i, 7000)));
      newCopies.push_back(scratch + "/" + name);
      ASSERT_TRUE(WriteFileText(newCopies.back(), KillDownloadBytes("", kind, i, 10000)));
    }
  }
  const std::map<std::string, std::string> oldByPath = KillSums(destinations);
  const std::map<std::string, std::string> newByName = KillSums(newCopies);
  ASSERT_EQ(oldByPath.size(), destinations.size());
  std::set<std::string> oldSums;
  for (const auto& [path, sum] : oldByPath) oldSums.insert(sum);
  std::set<std::string> newSums;
  for (const auto& [path, sum] : newByName) newSums.insert(sum);

  const std::vector<std::string> settings = {"folder_rescan_interval=0"};
  const std::vector<std::string> downloads = {"--host-downloads", std::to_string(kEach)};
  for (int round = 1; round <= 21; ++round) {
    SCOPED_TRACE("start " + std::to_string(round));
    std::filesystem::remove(state_ + ".handing");
    RunningProgram host = Host(round, settings, downloads);
    ASSERT_TRUE(WaitForLine(host, round, "init complete")) << Log(round);
    const auto finished = [&] {
      return CountLines(ControllerLines(Log(round)), "Finished post-download-work for entry ");
    };
    const auto handedOver = [&]() -> int {
      const std::string log = Log(round);
      const size_t at = log.find("FolderHost: handed over ");
      return at == std::string::npos ? -1 : std::atoi(log.c_str() + at + 24);
    };
    if (round == 21) {
      ASSERT_TRUE(WaitFor([&] { return handedOver() >= 0; }, std::chrono::seconds(120)))
          << Log(round);
      ASSERT_TRUE(WaitFor([&] { return finished() >= handedOver(); }, std::chrono::seconds(120)))
          << Log(round);
      EXPECT_EQ(host.Stop(), 0);
    } else {
      // The log shows the completions too late to aim at them; the host's
      // marker file says at once that it begins to hand the downloads over;
      // the jobs run as they are handed over and are all done within about
      // a second. Some kills come before, some after all are done. The
      // first comes as the hand-over begins, the entries saved: on any
      // machine most downloads are then cut before their completion, and
      // the next start must take them up again.
      const int drawn = std::uniform_int_distribution<int>(-100, 1000)(random);
      const int delay = round == 1 ? 0 : drawn;
      if (delay >= 0) {
        const std::string handing = state_ + ".handing";
        ASSERT_TRUE(WaitFor([&] { return PathExists(handing) || !host.IsRunning(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
      }
      host.Kill();
    }

    std::vector<std::string> present;
    for (const std::string& path : destinations) {
      if (std::filesystem::exists(path)) present.push_back(path);
    }
    const std::map<std::string, std::string> now = KillSums(present);
    std::vector<std::string> archived;
    std::vector<std::string> waiting;
    for (const std::string& file : KillFilesBelow(root_ + "/.sync")) {
      (file.size() > 6 && file.compare(file.size() - 6, 6, ".!sync") == 0 ? waiting : archived)
          .push_back(file);
    }
    std::multiset<std::string> archivedSums;
    for (const auto& [path, sum] : KillSums(archived)) {
      if (path.find("/Archive/") == std::string::npos) continue;
      EXPECT_EQ(oldSums.count(sum) + newSums.count(sum), 1u)
          << "not a whole version in the archive: " << path;
      archivedSums.insert(sum);
    }
    std::set<std::string> waitingSums;
    for (const auto& [path, sum] : KillSums(waiting)) waitingSums.insert(sum);
    int completed = 0;
    for (const std::string& path : destinations) {
      const std::string name = path.substr(path.rfind('/') + 1);
      const std::string& oldSum = oldByPath.at(path);
      const std::string& newSum = newByName.at(scratch + "/" + name);
      const auto found = now.find(path);
      if (found != now.end() && found->second == oldSum) {
        EXPECT_NE(round, 21) << name << " was never completed";
        continue;
      }
      EXPECT_GE(archivedSums.count(oldSum), 1u) << name << "'s old version is lost";
      if (found == now.end()) {
        EXPECT_NE(round, 21) << name << " is missing";
        EXPECT_EQ(waitingSums.count(newSum), 1u) << name << " is missing and so is its download";
        continue;
      }
      EXPECT_EQ(found->second, newSum) << name << " holds a part";
      ++completed;
    }
    const std::string stem = DbStem();
    ASSERT_FALSE(stem.empty());
    const ToolResult states = RunTool(
        {"python3", SourceDir() + "/tools/files-row-crc.py", "states", stem + ".files2.db"});
    EXPECT_EQ(states.exitCode, 0);
    EXPECT_EQ(states.output.find("deleted "), std::string::npos) << states.output;
    EXPECT_EQ(states.output.find("invalid "), std::string::npos) << states.output;
    if (HasFailure()) break;
    std::printf("start %d: %d of %d destinations hold their new bytes\n", round, completed,
                static_cast<int>(destinations.size()));
  }
}

// Prints how many conversion_table rows the databases given hold and how
// many of them do not hold the SHA-1 of what their ids name: the PeerIDs of
// the peer_id rows for row 0, the SHA-1 of each fs_acl row for row 1 (a
// named id without its row counts as wrong).
const char kConversionRowsCheck[] = R"(
import hashlib, sqlite3, sys
rows = bad = 0
for path in sys.argv[1:]:
    db = sqlite3.connect(path)
    peers = {int.from_bytes(k, "little"): bytes(v)
             for k, v in db.execute("SELECT key, value FROM peer_id")}
    acls = {int.from_bytes(k, "little"): hashlib.sha1(bytes(v)).digest()
            for k, v in db.execute("SELECT key, value FROM fs_acl")}
    for key, value in db.execute("SELECT key, value FROM conversion_table"):
        named = peers if int.from_bytes(key, "little") & 0xFFFFFFFF == 0 else acls
        value = bytes(value)
        ids = [int.from_bytes(value[i:i + 4], "little") for i in range(20, len(value), 4)]
        rows += 1
        if any(i not in named for i in ids) or \
                hashlib.sha1(b"".join(named[i] for i in ids)).digest() != value[:20]:
            bad += 1
print(rows, bad)
)";

// Two folders of one share in the host, merging: the first merge of a start
// is killed (SIGKILL) at seeded random moments, from the root exchange to
// the entries' saves at the other side (QM_TEST_SEED replays a run), and the
// host restarted each time with new files on both sides. After every kill
// each database passes sqlite3's integrity check and every conversion_table
// row holds the hash of the ids it maps; after the last start both merges
// complete and the roots agree. CI kills 8 times; QM_FOLDER_HOST_FULL=1
// kills 20 times.
TEST_F(FolderHostTest, AFirstMergeKilledAtRandomKeepsBothDatabasesWhole) {
  const char* full = getenv("QM_FOLDER_HOST_FULL");
  const int lastStart = full != nullptr && std::string(full) == "1" ? 21 : 9;
  const unsigned long seed = KillSeed();
  SCOPED_TRACE("QM_TEST_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
  const std::string peerRoot = work_ / "P";
  ASSERT_EQ(mkdir(peerRoot.c_str(), 0755), 0);
  for (int folder = 0; folder < 10; ++folder) {
    const std::string path = root_ + "/d" + std::to_string(folder);
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(WriteFileText(path + "/f" + std::to_string(i),
                                "file " + std::to_string(folder) + "/" + std::to_string(i)));
    }
  }
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(WriteFileText(peerRoot + "/p" + std::to_string(i), "peer " + std::to_string(i)));
  }
  const std::vector<std::string> settings = {"prioritize_initial_indexing=false",
                                             "db_save_interval=1", "tree_hash_calc_interval=1"};
  const std::vector<std::string> pair = {"--host-peer-folder", peerRoot, "--host-peer-state",
                                         work_ / "peer.dat"};
  const std::string merging = "FolderHost: merging " + root_ + " into " + peerRoot;
  int rowsSeen = 0;
  for (int round = 1; round <= lastStart; ++round) {
    SCOPED_TRACE("start " + std::to_string(round));
    if (round > 1) {
      // Each start's first merge carries new files of both sides, besides
      // whatever the last kill left unsaved.
      for (const auto& [side, count] :
           {std::make_pair(root_ + "/n", 150), std::make_pair(peerRoot + "/q", 50)}) {
        const std::string folder = side + std::to_string(round);
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        for (int i = 0; i < count; ++i) {
          ASSERT_TRUE(WriteFileText(folder + "/g" + std::to_string(i), folder + std::to_string(i)));
        }
      }
    }
    RunningProgram host = Host(round, settings, pair);
    if (round == lastStart) {
      ASSERT_TRUE(WaitFor(
          [&] {
            return Log(round).find("FolderHost: merges done") != std::string::npos ||
                   !host.IsRunning();
          },
          std::chrono::seconds(120)))
          << Log(round);
      const std::string log = Log(round);
      EXPECT_NE(log.find("FolderHost: merge " + root_ + " into " + peerRoot + " finished with 0"),
                std::string::npos)
          << log;
      EXPECT_NE(log.find("FolderHost: merge " + peerRoot + " into " + root_ + " finished with 0"),
                std::string::npos);
      EXPECT_NE(log.find("FolderHost: merges done, root hashes equal"), std::string::npos);
      EXPECT_EQ(host.Stop(), 0);
    } else {
      ASSERT_TRUE(WaitFor(
          [&] { return Log(round).find(merging) != std::string::npos || !host.IsRunning(); },
          std::chrono::seconds(120)))
          << Log(round);
      ASSERT_TRUE(host.IsRunning()) << Log(round);
      // The moment of the kill, not a wait for anything: the exchange takes
      // a tenth of a second or more and the other side applies and saves
      // what came for a second more; every other start, the first among
      // them, aims at the exchange.
      const int within = round % 2 == 1 ? 150 : 1500;
      std::this_thread::sleep_for(
          std::chrono::milliseconds(std::uniform_int_distribution<int>(0, within)(random)));
      host.Kill();
    }
    const std::vector<std::string> stems = DbStems();
    ASSERT_EQ(stems.size(), 2u);
    std::vector<std::string> check = {"python3", "-c", kConversionRowsCheck};
    for (const std::string& stem : stems) {
      EXPECT_EQ(RunSqlite3(stem + ".db", "PRAGMA integrity_check"), "ok\n") << stem;
      EXPECT_EQ(RunSqlite3(stem + ".files2.db", "PRAGMA integrity_check"), "ok\n") << stem;
      check.push_back(stem + ".db");
    }
    const ToolResult rows = RunTool(check);
    ASSERT_EQ(rows.exitCode, 0) << rows.output;
    int count = -1;
    int wrong = -1;
    ASSERT_EQ(sscanf(rows.output.c_str(), "%d %d", &count, &wrong), 2) << rows.output;
    EXPECT_EQ(wrong, 0) << rows.output;
    rowsSeen = std::max(rowsSeen, count);
    if (round == lastStart) {
      // Merged both ways and saved: both databases list the same paths.
      const std::string paths = "SELECT hex(path) FROM files ORDER BY path";
      const std::string left = RunSqlite3(stems[0] + ".files2.db", paths);
      EXPECT_FALSE(left.empty());
      EXPECT_EQ(left, RunSqlite3(stems[1] + ".files2.db", paths));
    }
    if (HasFailure()) break;
    const std::string log = Log(round);
    std::printf("start %d: %s, files rows %Lu and %Lu\n", round,
                log.find("FolderHost: merges done") != std::string::npos ? "merges done"
                : log.find(" finished with ") != std::string::npos       ? "after the first merge"
                                                                         : "during the first merge",
                static_cast<unsigned long long>(CountRows(stems[0])),
                static_cast<unsigned long long>(CountRows(stems[1])));
  }
  // Each side confirmed the other's table at least once.
  EXPECT_GE(rowsSeen, 2);
}

}  // namespace
