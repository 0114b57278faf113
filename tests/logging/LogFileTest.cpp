#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "logging/LogClass.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "support/TestLog.h"
#include "support/TextCount.h"
#include "support/WaitFor.h"
#include "util/Version.h"

namespace {

constexpr char kByteOrderMark[] = "\xEF\xBB\xBF";
constexpr uint64_t kMiB = 1 << 20;
constexpr int64_t kDay = 86400;

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    lines.push_back(text.substr(start, end - start));
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// A log file: the byte order mark, header lines of "name: value", then lines
// that each begin with the time prefix.
struct LogFile {
  bool byteOrderMark = false;
  std::vector<std::string> header;
  std::vector<std::string> lines;
};

LogFile ParseLogFile(const std::string& text) {
  LogFile file;
  file.byteOrderMark = text.rfind(kByteOrderMark, 0) == 0;
  for (const std::string& line : SplitLines(file.byteOrderMark ? text.substr(3) : text)) {
    (HasLogTimePrefix(line) || !file.lines.empty() ? file.lines : file.header).push_back(line);
  }
  return file;
}

std::vector<std::string> Texts(const std::vector<std::string>& lines) {
  std::vector<std::string> texts;
  for (const std::string& line : lines) texts.push_back(line.substr(LogClass::kPrefixLength));
  return texts;
}

// "line 000042 " padded with dots to 100 characters.
std::string PaddedLine(int number) {
  std::string text = "line " + std::to_string(1000000 + number).substr(1) + " ";
  text.resize(100, '.');
  return text;
}

std::vector<std::string> PaddedLines(int first, int last) {
  std::vector<std::string> texts;
  for (int i = first; i <= last; ++i) texts.push_back(PaddedLine(i));
  return texts;
}

std::vector<std::string> NamesEndingWith(const std::string& folder, const std::string& suffix) {
  std::vector<std::string> names;
  for (const std::string& name : ListNames(folder)) {
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      names.push_back(name);
    }
  }
  return names;
}

std::string Unzipped(const std::string& archive) {
  std::string content;
  EXPECT_EQ(RunCommand("unzip -p '" + archive + "'", &content), 0) << archive;
  return content;
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    UpdateCachedClocks();
    ASSERT_TRUE(log_.Init(folder_.Path()));
    ASSERT_TRUE(OpenFileIn(log_, folder_.Path()));
  }
  void TearDown() override { UpdateCachedClocks(); }

  std::string LogText(const std::string& name = "sync.log") {
    log_.Flush();
    return ReadFileText(folder_ / name);
  }
  std::string ArchiveName(int64_t time) { return "sync.log." + std::to_string(time) + ".zip"; }

  void SetWallClock(int64_t seconds) { CoreClock::wallTime.store(seconds); }
  void SetMonotonicClock(int64_t seconds) { CoreClock::seconds.store(seconds); }

  // Installs a handler that records every failure and logs a line about it
  // into the log itself.
  void RecordErrors() {
    log_.SetErrorHandler([this](int32_t code, const std::string& message) {
      {
        std::lock_guard<std::mutex> lock(errorsMutex_);
        errors_.emplace_back(code, message);
      }
      LogTo(log_, "handler saw: " + message);
    });
  }
  std::vector<std::pair<int32_t, std::string>> Errors() {
    std::lock_guard<std::mutex> lock(errorsMutex_);
    return errors_;
  }

  TempFolder folder_;
  TestLog log_;
  std::mutex errorsMutex_;
  std::vector<std::pair<int32_t, std::string>> errors_;
};

TEST_F(LogFileTest, ANewFileBeginsWithTheByteOrderMarkAndTheHeader) {
  log_.SetHeaderValue("My PeerID", "0123ABCD");
  ASSERT_TRUE(OpenFileIn(log_, folder_.Path(), "other.log"));
  LogTo(log_, "hello");
  LogTo(log_, "");
  const LogFile file = ParseLogFile(LogText("other.log"));
  EXPECT_TRUE(file.byteOrderMark);
  ASSERT_EQ(file.header.size(), 3u);
  EXPECT_EQ(file.header[0], "My PeerID: 0123ABCD");
  EXPECT_EQ(file.header[1].rfind("platform: ", 0), 0u) << file.header[1];
  EXPECT_EQ(file.header[2].rfind("version: ", 0), 0u) << file.header[2];
  EXPECT_EQ(CountOf(file.header[2], "."), 3u) << file.header[2];
  // The version the agent also writes into sync.dat, not a second source.
  EXPECT_EQ(file.header[2], "version: " + Version::Current().ToString(4));
  for (const std::string& line : file.lines) EXPECT_TRUE(HasLogTimePrefix(line)) << line;
  EXPECT_EQ(Texts(file.lines), (std::vector<std::string>{"hello", ""}));

  // A file that is not empty is continued without a new header.
  log_.Close();
  ASSERT_TRUE(OpenFileIn(log_, folder_.Path(), "other.log"));
  LogTo(log_, "again");
  const std::string text = LogText("other.log");
  EXPECT_EQ(CountOf(text, kByteOrderMark), 1u);
  EXPECT_EQ(CountOf(text, "My PeerID: "), 1u);
  EXPECT_EQ(Texts(ParseLogFile(text).lines), (std::vector<std::string>{"hello", "", "again"}));
}

TEST_F(LogFileTest, FilesAndFoldersItMakesAreTheUsersAlone) {
  EXPECT_EQ(PermissionBits(folder_ / "sync.log"), 0600);
  const std::string nested = folder_ / "new/sub";
  ASSERT_TRUE(OpenFileIn(log_, nested));
  EXPECT_EQ(PermissionBits(folder_ / "new"), 0700);
  EXPECT_EQ(PermissionBits(nested), 0700);
  EXPECT_EQ(PermissionBits(nested + "/sync.log"), 0600);
  // A file made wider by someone else is narrowed.
  ASSERT_TRUE(WriteFileText(folder_ / "wide.log", "old\n"));
  ASSERT_EQ(chmod((folder_ / "wide.log").c_str(), 0644), 0);
  ASSERT_TRUE(OpenFileIn(log_, folder_.Path(), "wide.log"));
  EXPECT_EQ(PermissionBits(folder_ / "wide.log"), 0600);
}

TEST_F(LogFileTest, WithoutOutputLinesStillReachTheRingAndTheHook) {
  const std::string before = LogText();
  LogOptions none;
  ASSERT_TRUE(log_.Open(none));
  EXPECT_FALSE(log_.HasOutput());
  const uint64_t written = log_.linesWritten.load();
  for (int i = 0; i < 3; ++i) LogTo(log_, "unseen");
  log_.Flush();
  EXPECT_EQ(log_.linesWritten.load(), written + 3);
  EXPECT_EQ(ReadFileText(folder_ / "sync.log"), before);
  EXPECT_EQ(log_.GetLineCount(), 3u);
  EXPECT_EQ(log_.GetFileName(), "");
}

TEST_F(LogFileTest, RotatesBySizeIntoAZipArchiveOfLevelNine) {
  log_.logSizeMb = 1;
  for (const std::string& text : PaddedLines(1, 10000)) LogTo(log_, text);
  log_.Flush();
  ASSERT_TRUE(WaitFor([&] {
    return NamesEndingWith(folder_.Path(), ".logtozip").empty() &&
           NamesEndingWith(folder_.Path(), ".zip").size() == 1;
  }));
  const std::vector<std::string> archives = NamesEndingWith(folder_.Path(), ".zip");
  ASSERT_EQ(archives.size(), 1u);
  EXPECT_EQ(ListNames(folder_.Path()), (std::vector<std::string>{"sync.log", archives[0]}));
  const std::string archive = folder_ / archives[0];
  EXPECT_EQ(PermissionBits(archive), 0600);

  std::string output;
  EXPECT_EQ(RunCommand("unzip -t '" + archive + "'", &output), 0) << output;
  output.clear();
  EXPECT_EQ(RunCommand("unzip -Z1 '" + archive + "'", &output), 0);
  EXPECT_EQ(output, "sync.log\n");
  output.clear();
  EXPECT_EQ(RunCommand("unzip -Z -v '" + archive + "'", &output), 0);
  EXPECT_NE(output.find("compression method:                             deflated"),
            std::string::npos)
      << output;
  EXPECT_NE(output.find("compression sub-type (deflation):               maximum"),
            std::string::npos)
      << output;

  // Rotated right after the line that took the counted size (the header
  // aside) past 1 MiB.
  const std::string rotatedText = Unzipped(archive);
  const LogFile rotated = ParseLogFile(rotatedText);
  EXPECT_TRUE(rotated.byteOrderMark);
  EXPECT_EQ(rotated.header.size(), 2u);
  const uint64_t lineBytes = LogClass::kPrefixLength + 100 + 1;
  const uint64_t counted = rotated.lines.size() * lineBytes;
  EXPECT_GT(counted, kMiB);
  EXPECT_LE(counted - lineBytes, kMiB);

  const LogFile current = ParseLogFile(LogText());
  EXPECT_TRUE(current.byteOrderMark);
  EXPECT_EQ(current.header.size(), 2u);
  std::vector<std::string> all = Texts(rotated.lines);
  for (const std::string& text : Texts(current.lines)) all.push_back(text);
  EXPECT_EQ(all, PaddedLines(1, 10000));
}

TEST_F(LogFileTest, ALogSizeOfZeroNeverRotates) {
  log_.logSizeMb = 0;
  for (const std::string& text : PaddedLines(1, 10000)) LogTo(log_, text);
  EXPECT_EQ(Texts(ParseLogFile(LogText()).lines), PaddedLines(1, 10000));
  EXPECT_EQ(ListNames(folder_.Path()), std::vector<std::string>{"sync.log"});
}

TEST_F(LogFileTest, StandardErrorIsNeverRotatedEvenWithAFolder) {
  const int savedError = dup(STDERR_FILENO);
  const int capture = open((folder_ / "stderr.txt").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(capture, 0);
  dup2(capture, STDERR_FILENO);
  close(capture);
  LogOptions standardError;
  standardError.mode = LogOptions::kStandardError;
  ASSERT_TRUE(log_.Open(standardError));
  log_.logSizeMb = 1;
  for (const std::string& text : PaddedLines(1, 10000)) LogTo(log_, text);
  log_.Flush();
  dup2(savedError, STDERR_FILENO);
  close(savedError);
  EXPECT_EQ(log_.RotateNow(true), 0);
  EXPECT_EQ(ListNames(folder_.Path()), (std::vector<std::string>{"stderr.txt", "sync.log"}));
  EXPECT_EQ(Texts(SplitLines(ReadFileText(folder_ / "stderr.txt"))), PaddedLines(1, 10000));
}

TEST_F(LogFileTest, RotationsWithinOneSecondKeepEveryFile) {
  const int64_t now = CachedWallClockSeconds();
  std::vector<int64_t> times;
  for (int i = 0; i < 3; ++i) {
    LogTo(log_, "before rotation " + std::to_string(i));
    times.push_back(log_.RotateNow(false));
  }
  EXPECT_EQ(times, (std::vector<int64_t>{now, now + 1, now + 2}));
  for (int i = 0; i < 3; ++i) {
    const LogFile file = ParseLogFile(Unzipped(folder_ / ArchiveName(times[i])));
    EXPECT_EQ(Texts(file.lines), std::vector<std::string>{"before rotation " + std::to_string(i)});
  }
}

TEST_F(LogFileTest, TheCountLimitDeletesTheOldestArchives) {
  log_.maxCompressedLogs = 2;
  std::vector<int64_t> times;
  for (int i = 0; i < 4; ++i) {
    LogTo(log_, "line " + std::to_string(i));
    times.push_back(log_.RotateNow(false));
  }
  EXPECT_EQ(NamesEndingWith(folder_.Path(), ".zip"),
            (std::vector<std::string>{ArchiveName(times[2]), ArchiveName(times[3])}));
}

TEST_F(LogFileTest, TheAgeLimitDeletesOldArchivesOfAnyName) {
  const int64_t now = CachedWallClockSeconds();
  for (const std::string& name :
       {ArchiveName(1000), "other.log." + std::to_string(now - 91 * kDay) + ".zip",
        ArchiveName(now - 89 * kDay)}) {
    ASSERT_TRUE(WriteFileText(folder_ / name, "archived"));
  }
  LogTo(log_, "line");
  const int64_t time = log_.RotateNow(false);
  EXPECT_EQ(NamesEndingWith(folder_.Path(), ".zip"),
            (std::vector<std::string>{ArchiveName(now - 89 * kDay), ArchiveName(time)}));

  // With an age limit of 0 nothing is kept, not even what was just rotated.
  log_.logTtlDays = 0;
  LogTo(log_, "line");
  log_.RotateNow(false);
  EXPECT_EQ(ListNames(folder_.Path()), std::vector<std::string>{"sync.log"});
}

TEST_F(LogFileTest, AnArchiveFoundOverTheCountLimitStartsTheCompressor) {
  log_.maxCompressedLogs = 3;
  const int64_t now = CachedWallClockSeconds();
  for (int64_t age = 4; age >= 1; --age) {
    ASSERT_TRUE(WriteFileText(folder_ / ArchiveName(now - age), "archived"));
  }
  log_.EnsureArchive();
  ASSERT_TRUE(WaitFor([&] { return NamesEndingWith(folder_.Path(), ".zip").size() == 3; }));
  EXPECT_EQ(
      NamesEndingWith(folder_.Path(), ".zip"),
      (std::vector<std::string>{ArchiveName(now - 3), ArchiveName(now - 2), ArchiveName(now - 1)}));
}

TEST_F(LogFileTest, AnotherFolderGetsAnArchiveOfItsOwn) {
  LogTo(log_, "in the first folder");
  log_.RotateNow(false);
  TempFolder second;
  ASSERT_TRUE(OpenFileIn(log_, second.Path()));
  LogTo(log_, "in the second folder");
  const int64_t time = log_.RotateNow(false);
  EXPECT_EQ(NamesEndingWith(folder_.Path(), ".zip").size(), 1u);
  EXPECT_EQ(NamesEndingWith(second.Path(), ".zip"), std::vector<std::string>{ArchiveName(time)});
  EXPECT_EQ(Texts(ParseLogFile(Unzipped(second / ArchiveName(time))).lines),
            std::vector<std::string>{"in the second folder"});
}

TEST_F(LogFileTest, PendingFilesOfAnEarlierRunAreCompressed) {
  const int64_t now = CachedWallClockSeconds();
  const std::string older = ArchiveName(now - 20);
  const std::string newer = ArchiveName(now - 10);
  ASSERT_TRUE(WriteFileText(folder_ / (older + ".logtozip"), "older\n"));
  ASSERT_TRUE(WriteFileText(folder_ / (newer + ".logtozip"), "newer\n"));
  // A half-written archive of the same name is replaced.
  ASSERT_TRUE(WriteFileText(folder_ / newer, "damaged"));
  log_.EnsureArchive();
  ASSERT_TRUE(WaitFor([&] { return NamesEndingWith(folder_.Path(), ".logtozip").empty(); }));
  EXPECT_EQ(Unzipped(folder_ / older), "older\n");
  EXPECT_EQ(Unzipped(folder_ / newer), "newer\n");
  std::vector<std::pair<int64_t, std::string>> walked;
  log_.EnumerateArchives([&](int64_t time, const std::string& path) {
    walked.emplace_back(time, path);
    return true;
  });
  EXPECT_EQ(walked, (std::vector<std::pair<int64_t, std::string>>{{now - 20, folder_ / older},
                                                                  {now - 10, folder_ / newer}}));
}

TEST_F(LogFileTest, AFailedCompressionKeepsThePendingFileAndIsReported) {
  RecordErrors();
  const std::string archive = ArchiveName(CachedWallClockSeconds() - 5);
  // A folder under the pending name: it opens, but cannot be read.
  ASSERT_EQ(mkdir((folder_ / (archive + ".logtozip")).c_str(), 0700), 0);
  log_.EnsureArchive();
  ASSERT_TRUE(WaitFor([&] { return !Errors().empty(); }));
  const std::vector<std::pair<int32_t, std::string>> errors = Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].first, EISDIR);
  EXPECT_EQ(errors[0].second, "Failed writing zip, filename=" + (folder_ / archive));
  EXPECT_EQ(NamesEndingWith(folder_.Path(), ".zip"), std::vector<std::string>{});
  EXPECT_EQ(NamesEndingWith(folder_.Path(), ".logtozip"),
            std::vector<std::string>{archive + ".logtozip"});
}

TEST_F(LogFileTest, AHandlerThatLogsNeverBlocksTheLog) {
  RecordErrors();
  // Too old to keep and impossible to delete: reported by the compressor
  // while a rotation waits for it.
  const std::string stuck = folder_ / ArchiveName(1000);
  ASSERT_EQ(mkdir(stuck.c_str(), 0700), 0);
  ASSERT_TRUE(WriteFileText(stuck + "/inside", "x"));
  LogTo(log_, "line");
  log_.RotateNow(false);
  ASSERT_TRUE(WaitFor([&] { return !Errors().empty(); }));
  EXPECT_EQ(Errors()[0],
            std::make_pair(int32_t{EISDIR}, "Failed removing log file " + stuck + ": "));
  ASSERT_TRUE(WaitFor([&] { return CountOf(LogText(), "handler saw: Failed removing") == 1; }));
}

TEST_F(LogFileTest, TheErrorHandlerGetsOneFailureEvery30Seconds) {
  RecordErrors();
  ASSERT_EQ(mkdir((folder_ / "folder.log").c_str(), 0700), 0);
  const std::string expected =
      "Can't open log file '" + (folder_ / "folder.log") + "': " + strerror(EISDIR);
  struct Step {
    int64_t seconds;
    size_t delivered;
  };
  // Times of dropped failures do not count.
  for (const Step& step : {Step{100000, 1}, Step{100010, 1}, Step{100030, 1}, Step{100031, 2},
                           Step{100061, 2}, Step{100062, 3}}) {
    SetMonotonicClock(step.seconds);
    // Reported to the handler after the log's locks are released: the
    // handler's own line reaches the log.
    EXPECT_FALSE(OpenFileIn(log_, folder_.Path(), "folder.log"));
    EXPECT_EQ(Errors().size(), step.delivered) << step.seconds;
  }
  for (const auto& [code, message] : Errors()) {
    EXPECT_EQ(code, EISDIR);
    EXPECT_EQ(message, expected);
  }
  // The previous output stays in use.
  LogTo(log_, "still here");
  const std::vector<std::string> texts = Texts(ParseLogFile(LogText()).lines);
  std::vector<std::string> wanted(3, "handler saw: " + expected);
  wanted.push_back("still here");
  EXPECT_EQ(texts, wanted);
}

TEST_F(LogFileTest, AFailureBeforeAnyHandlerIsPassedOnOnlyWhenOld) {
  ASSERT_EQ(mkdir((folder_ / "folder.log").c_str(), 0700), 0);
  struct Case {
    int64_t failedAt;
    int64_t installedAt;
    size_t delivered;
  };
  for (const Case& c : {Case{200000, 200010, 0}, Case{300000, 300031, 1}}) {
    log_.SetErrorHandler(nullptr);
    errors_.clear();
    SetMonotonicClock(c.failedAt);
    EXPECT_FALSE(OpenFileIn(log_, folder_.Path(), "folder.log"));
    SetMonotonicClock(c.installedAt);
    RecordErrors();
    EXPECT_EQ(Errors().size(), c.delivered) << c.failedAt;
  }
}

}  // namespace
