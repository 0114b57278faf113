#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/SyncMessageThread.h"
#include "core/TransferSettings.h"
#include "fs/AclMap.h"
#include "fs/FSBridge.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/jobs/ApplyRootACLJob.h"
#include "fs/jobs/ScanRootACLJob.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/PathVector.h"
#include "support/FakeFilesController.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"

namespace {

constexpr int64_t kNow = 946100000;
const std::string kIgnoreTag = "FC[FAKE:0001]: ";

std::string BaseName(const std::string& path) {
  return path.substr(path.find_last_of('/') + 1);
}

// A folder whose preferences folder R/.sync exists, with the update tasks
// made; the core loop's passes are driven on the test's thread under the
// core lock.
class SyncFilesControllerIgnoreTest : public testing::Test {
 protected:
  SyncFilesControllerIgnoreTest() {
    SyncMessageThread::Instance().SetStopFlag(false);
    CoreClock::seconds.store(kNow);
    PrepareFolder(fake_);
  }

  static void PrepareFolder(FakeFilesController& fake) {
    fake.Share().serviceFolderPath = fake.Folder().Path() + "/.sync";
    mkdir(fake.Share().serviceFolderPath.c_str(), 0755);
    fake.Controller().InitTasks();
  }

  SyncFilesController& Controller() { return fake_.Controller(); }

  // Lines of the log after the tag, in order.
  std::vector<std::string> TaggedLines() const {
    std::vector<std::string> lines;
    for (const std::string& line : log_.Lines()) {
      const size_t at = line.find(kIgnoreTag);
      if (at != std::string::npos) lines.push_back(line.substr(at + kIgnoreTag.size()));
    }
    return lines;
  }
  size_t CountLines(const std::string& text) const {
    size_t count = 0;
    for (const std::string& line : TaggedLines()) count += line == text ? 1 : 0;
    return count;
  }

  // Passes of the core loop until no list task is running or armed.
  void RunTasks() {
    for (int pass = 0; pass < 1000; ++pass) {
      SyncMessageThread::Instance().PumpMessages();
      const auto busy = [](const SyncFilesController::ListUpdateTask& task) {
        return task.IsRunning() || task.IsArmed();
      };
      if (!busy(*Controller().updateIgnoreListTask) &&
          !busy(*Controller().updateStreamWhiteListTask)) {
        return;
      }
    }
    FAIL() << "the list tasks did not finish";
  }

  ScopedCoreLock coreLock_;
  LogCapture log_{0xFFFFFFFFu};
  FakeFilesController fake_;
};

TEST_F(SyncFilesControllerIgnoreTest, NewLocalFolderHasInternalsAndIgnoreListFileFeeds) {
  Controller().InitIgnoreList();

  const std::string filePath = fake_.Folder().Path() + "/.sync/IgnoreList";
  const std::vector<std::string> lines = TaggedLines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(),
            "init ignore list defaults, ignoreDefaults = 1, ignoreFilePath = " + filePath);
  // The list sits between two marker lines, one quoted pattern a line.
  const std::string marker = "++++++++++++++++++++++++++++";
  ASSERT_EQ(CountLines(marker), 2u);
  size_t first = 0;
  while (lines[first] != marker) ++first;
  size_t last = first + 1;
  while (lines[last] != marker) ++last;
  std::vector<std::string> listed(lines.begin() + first + 1, lines.begin() + last);
  // A pattern's control bytes ("Icon\r") are escaped in its line.
  std::vector<std::string> quoted;
  for (std::string text : Controller().ignoreList.GetPatternTexts()) {
    for (size_t at = 0; (at = text.find('\r', at)) != std::string::npos;)
      text.replace(at, 1, "\\r");
    quoted.push_back("\"" + text + "\"");
  }
  EXPECT_EQ(listed, quoted);
  // Both feeds: an internal name and a name of the file made with defaults.
  struct stat info {};
  EXPECT_EQ(stat(filePath.c_str(), &info), 0);
  EXPECT_TRUE(Controller().ignoreList.IsIgnored(".sync"));
  EXPECT_TRUE(Controller().ignoreList.IsIgnored("docs/Thumbs.db"));
  EXPECT_FALSE(Controller().ignoreList.IsIgnored("docs/report.txt"));
}

TEST_F(SyncFilesControllerIgnoreTest, IgnoreListSwitchedOffKeepsOnlyTheInternals) {
  fake_.Set(TransferSettings::kCreateIgnorelist, "false");
  Controller().InitIgnoreList();

  EXPECT_EQ(TaggedLines().front(),
            "init ignore list defaults, ignoreDefaults = 0, ignoreFilePath = " +
                fake_.Folder().Path() + "/.sync/IgnoreList");
  struct stat info {};
  EXPECT_NE(stat((fake_.Folder().Path() + "/.sync/IgnoreList").c_str(), &info), 0);
  EXPECT_TRUE(Controller().ignoreList.IsIgnored(".sync"));
  EXPECT_FALSE(Controller().ignoreList.IsIgnored("docs/Thumbs.db"));
}

// The stored form restores the same list; an IgnoreList file edited while
// the agent was down is reported once the list is restored.
TEST_F(SyncFilesControllerIgnoreTest, RestoreReportsOnlyAChangedList) {
  Controller().InitIgnoreList();
  Controller().InitStreamWhiteList();
  BencEntity config(BENC_DICT);
  Controller().WriteListsConfig(config.AsDict());
  ASSERT_NE(config.AsDict().Find("file_ignore_list"), nullptr);
  ASSERT_NE(config.AsDict().Find("stream_white_list"), nullptr);

  const std::string changed = "ignore list contents changed after restart";
  {
    FakeFilesController restarted;
    restarted.Share().serviceFolderPath = fake_.Share().serviceFolderPath;
    restarted.Controller().InitTasks();
    restarted.Controller().LoadIgnoreList(config.AsDict());
    EXPECT_EQ(CountLines(changed), 0u);
    EXPECT_TRUE(restarted.Controller().ignoreList.IsIgnored("a/Thumbs.db"));
  }
  fake_.Folder().Write(".sync/IgnoreList", "*.tmp\n");
  {
    FakeFilesController restarted;
    restarted.Share().serviceFolderPath = fake_.Share().serviceFolderPath;
    restarted.Controller().InitTasks();
    restarted.Controller().LoadIgnoreList(config.AsDict());
    EXPECT_EQ(CountLines(changed), 1u);
    EXPECT_TRUE(restarted.Controller().ignoreList.IsIgnored("a/b.tmp"));
    EXPECT_FALSE(restarted.Controller().ignoreList.IsIgnored("a/Thumbs.db"));
  }
  // A missing or malformed stored list starts without stored feeds.
  BencEntity malformed(BENC_DICT);
  malformed.AsDict().InsertString("file_ignore_list", "not a dictionary");
  FakeFilesController fresh;
  PrepareFolder(fresh);
  fresh.Controller().LoadIgnoreList(malformed.AsDict());
  EXPECT_TRUE(fresh.Controller().ignoreList.IsIgnored(".sync"));
}

// The console's patterns, queued as the console client sends them, reach the
// list and run the update once; the same text again changes nothing and runs
// nothing.
TEST_F(SyncFilesControllerIgnoreTest, SameConsolePatternsTwiceChangeNothing) {
  // The fake's whole-folder lock would keep the queued message waiting.
  Controller().GetJobTree().Unlock(PathVector('/'));
  Controller().InitIgnoreList();
  SyncFileEntry* log = fake_.AddFile("build/out.log", 10, kNow);
  const std::string updated = "updated ignore list";

  Controller().SetManagementIgnorePatterns("*.log\r\nbuild/cache", false);
  RunTasks();
  EXPECT_EQ(CountLines(updated), 1u);
  EXPECT_TRUE(log->IsIgnored());
  EXPECT_EQ(Controller().pendingRescanReason, "IgnoreList change");
  const ByteVector hash = Controller().ignoreList.ComputeHash();

  Controller().SetManagementIgnorePatterns("*.log\r\nbuild/cache", false);
  RunTasks();
  EXPECT_EQ(CountLines(updated), 1u);
  EXPECT_EQ(Controller().ignoreList.ComputeHash(), hash);
  EXPECT_TRUE(log->IsIgnored());

  // An empty text with no console feed is nothing either.
  FakeFilesController other;
  PrepareFolder(other);
  other.Controller().GetJobTree().Unlock(PathVector('/'));
  other.Controller().InitIgnoreList();
  const ByteVector before = other.Controller().ignoreList.ComputeHash();
  other.Controller().SetManagementIgnorePatterns("", false);
  RunTasks();
  EXPECT_EQ(CountLines(updated), 1u);
  EXPECT_EQ(other.Controller().ignoreList.ComputeHash(), before);
}

// The two settings, changed once the folder is initialised, change the
// list's feeds and run one update each: the built-in names stop being
// ignored when the IgnoreList is switched off, a new internal name starts
// being.
TEST_F(SyncFilesControllerIgnoreTest, SettingChangesRunOneUpdate) {
  Controller().InitIgnoreList();
  Controller().initialized = true;
  Controller().RegisterTasks();
  SyncFileEntry* thumbs = fake_.AddFile("a/Thumbs.db", 10, kNow);
  SyncFileEntry* notes = fake_.AddFile("a/notes.bak", 10, kNow);
  Controller().updateIgnoreListTask->Schedule("test");
  RunTasks();
  ASSERT_TRUE(thumbs->IsIgnored());
  ASSERT_FALSE(notes->IsIgnored());
  const std::string updated = "updated ignore list";

  fake_.Set(TransferSettings::kCreateIgnorelist, "false");
  RunTasks();
  EXPECT_EQ(CountLines(updated), 2u);
  EXPECT_FALSE(thumbs->IsIgnored());

  fake_.Set(TransferSettings::kLowLevelIgnorelist, ".sync\n*.bak");
  RunTasks();
  EXPECT_EQ(CountLines(updated), 3u);
  EXPECT_TRUE(notes->IsIgnored());
  EXPECT_TRUE(Controller().ignoreList.IsIgnored(".sync"));
}

// An entry ignored by a pattern of the IgnoreList file is taken back by one
// run of the update task once the pattern is gone from the file: selected,
// and due for its disk work. A deleted entry loses the flag too, so that a
// new file at its path is not ignored.
TEST_F(SyncFilesControllerIgnoreTest, RemovedPatternUnignoresByOneRun) {
  fake_.Folder().Write(".sync/IgnoreList", "*.tmp\n");
  Controller().InitIgnoreList();
  SyncFileEntry* created = fake_.AddFile("a/keep.tmp", 10, kNow);
  SyncFileEntry* deleted = fake_.AddFile("a/gone.tmp", 10, kNow);
  SyncFileEntry* other = fake_.AddFile("a/plain.txt", 10, kNow);
  Controller().updateIgnoreListTask->Schedule("test");
  RunTasks();
  ASSERT_TRUE(created->IsIgnored());
  ASSERT_TRUE(deleted->IsIgnored());
  EXPECT_FALSE(created->IsSelectedForDownload());
  EXPECT_FALSE(other->IsIgnored());
  deleted->SetState(SyncFileEntry::kStateDeleted);
  created->SetPendingDiskOperation(false);
  deleted->SetPendingDiskOperation(false);

  // The file edited: the forced refresh a scan asks for finds it changed.
  fake_.Folder().Write(".sync/IgnoreList", "*.log\n# no more tmp\n");
  Controller().ignoreList.Reload(true);
  RunTasks();
  EXPECT_EQ(CountLines("updated ignore list"), 2u);
  EXPECT_FALSE(created->IsIgnored());
  EXPECT_TRUE(created->IsSelectedForDownload());
  EXPECT_TRUE(created->IsPendingDiskOperation());
  EXPECT_FALSE(deleted->IsIgnored());
  EXPECT_FALSE(deleted->IsPendingDiskOperation());
}

// The update yields between entries; an entry removed while it waits is
// skipped, and the entries after it are still tested.
TEST_F(SyncFilesControllerIgnoreTest, EntryRemovedDuringTheUpdateIsSkipped) {
  Controller().SetManagementIgnorePatterns("*.tmp", true);
  Controller().InitIgnoreList();
  std::vector<SyncFileEntry*> files;
  for (int i = 0; i < 6; ++i) {
    files.push_back(fake_.AddFile("d" + std::to_string(i) + "/f.tmp", 10, kNow));
  }
  Controller().updateIgnoreListTask->Schedule("test");
  SyncMessageThread::Instance().PumpMessages();
  SyncMessageThread::Instance().PumpMessages();
  ASSERT_TRUE(Controller().updateIgnoreListTask->IsRunning());
  // The walk has just handled d0, after d0/f.tmp.
  ASSERT_TRUE(files[0]->IsIgnored());
  Controller().GetTree().RemoveEntry(files[0]->GetParent());
  RunTasks();
  EXPECT_EQ(CountLines("updated ignore list"), 1u);
  for (int i = 1; i < 6; ++i) EXPECT_TRUE(files[i]->IsIgnored()) << i;
}

TEST_F(SyncFilesControllerIgnoreTest, UnignoredInSelectiveFolderStaysUnselected) {
  FakeFilesController::Options options;
  options.selective = true;
  FakeFilesController selective(options);
  PrepareFolder(selective);
  selective.Install();
  SyncFilesController& controller = selective.Controller();
  controller.InitIgnoreList();
  SyncFileEntry* file = selective.AddFile("a/x.tmp", 10, kNow);

  controller.SetEntryIgnored(file, true);
  EXPECT_FALSE(file->IsSelectedForDownload());
  controller.SetEntryIgnored(file, false);
  EXPECT_FALSE(file->IsIgnored());
  EXPECT_FALSE(file->IsSelectedForDownload());
}

// Entries are tested by their path inside the folder: a component of the
// root's own path never matches.
TEST_F(SyncFilesControllerIgnoreTest, PatternNamingTheRootFolderIgnoresNothingBelowIt) {
  const std::string rootName = BaseName(fake_.Folder().Path());
  Controller().SetManagementIgnorePatterns(rootName, true);
  Controller().InitIgnoreList();
  SyncFileEntry* below = fake_.AddFile("a/b.txt", 10, kNow);
  SyncFileEntry* named = fake_.AddFile(rootName + "/c.txt", 10, kNow);

  Controller().updateIgnoreListTask->Schedule("test");
  RunTasks();
  EXPECT_FALSE(below->IsIgnored());
  EXPECT_FALSE(below->GetParent()->IsIgnored());
  EXPECT_TRUE(named->IsIgnored());
}

// Streams follow the white list and stay ignored with an ignored file.
TEST_F(SyncFilesControllerIgnoreTest, StreamsFollowTheWhiteListAndTheirFile) {
  fake_.Folder().Write(".sync/StreamsList", "color\n");
  Controller().SetManagementIgnorePatterns("*.tmp", true);
  Controller().InitIgnoreList();
  Controller().InitStreamWhiteList();
  SyncFileEntry* file = fake_.AddFile("a/f.txt", 10, kNow);
  SyncFileEntry* ignoredFile = fake_.AddFile("a/g.tmp", 10, kNow);
  SyncFileEntry* listed = fake_.AddStream(file, "color");
  SyncFileEntry* unlisted = fake_.AddStream(file, "other");
  SyncFileEntry* listedOfIgnored = fake_.AddStream(ignoredFile, "color");

  Controller().updateIgnoreListTask->Schedule("test");
  RunTasks();
  Controller().updateStreamWhiteListTask->Schedule("test");
  RunTasks();
  EXPECT_EQ(CountLines("updated stream white list"), 1u);
  EXPECT_EQ(Controller().pendingRescanReason, "StreamsList change");
  EXPECT_FALSE(listed->IsIgnored());
  EXPECT_TRUE(unlisted->IsIgnored());
  EXPECT_TRUE(listedOfIgnored->IsIgnored());
}

// A remote entry with a local one is judged by the local flag alone; without
// one, by the lists on its path.
TEST_F(SyncFilesControllerIgnoreTest, RemoteEntryIgnoredByLocalFlagOrLists) {
  fake_.Folder().Write(".sync/StreamsList", "color\n");
  Controller().InitIgnoreList();
  Controller().InitStreamWhiteList();
  Controller().SetManagementIgnorePatterns("*.tmp", true);
  SyncFileEntry* plain = fake_.AddFile("a/f.txt", 10, kNow);
  SyncFileEntry* tmp = fake_.AddFile("a/g.tmp", 10, kNow);
  SyncFileEntry* listed = fake_.AddStream(plain, "color");
  SyncFileEntry* unlisted = fake_.AddStream(plain, "other");
  SyncFileEntry* listedOfTmp = fake_.AddStream(tmp, "color");
  SyncFileEntry* flagged = fake_.AddFile("a/flagged.txt", 10, kNow);
  flagged->SetIgnored(true);

  struct Case {
    const char* name;
    const SyncFileEntry* local;
    const SyncFileEntry* remote;
    bool ignored;
  };
  const Case cases[] = {
      {"local flag set", flagged, flagged, true},
      {"local flag clear, path matched", tmp, tmp, false},
      {"no local, plain path", nullptr, plain, false},
      {"no local, matched path", nullptr, tmp, true},
      {"no local, listed stream", nullptr, listed, false},
      {"no local, unlisted stream", nullptr, unlisted, true},
      {"no local, listed stream of an ignored file", nullptr, listedOfTmp, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Controller().IsRemoteEntryIgnored(c.local, *c.remote), c.ignored) << c.name;
  }
}

TEST_F(SyncFilesControllerIgnoreTest, StreamsStorageIsMadeOnceAndRetriedAfterAFailure) {
  FakeFilesController broken;
  broken.Share().serviceFolderPath = broken.Folder().Path() + "/missing/.sync";
  broken.Controller().InitStreamsStorage();
  EXPECT_FALSE(broken.Controller().streamsStorageReady);
  EXPECT_TRUE(log_.Contains(kIgnoreTag + "Unable to initialize Streams storage, error = "));

  Controller().InitStreamsStorage();
  EXPECT_TRUE(Controller().streamsStorageReady);
  struct stat info {};
  ASSERT_EQ(stat((fake_.Folder().Path() + "/.sync/Streams").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  Controller().InitStreamsStorage();
  EXPECT_EQ(Controller().GetTmpFilesPath(), fake_.Folder().Path() + "/.sync/tmp_files");
}

// A folder whose preferences folder is not known keeps no file of its own
// anywhere: each caller takes the name as "no such file here" and nothing
// lands at the machine's root.
TEST_F(SyncFilesControllerIgnoreTest, WithoutAPreferencesFolderNothingIsKeptAtTheRoot) {
  FakeFilesController bare;
  bare.Share().serviceFolderPath.clear();
  // The local storage, as a folder on disk has it.
  bare.Share().bridge = FSBridge::CreateDefault(0).Get();
  bare.Controller().InitTasks();
  SyncFilesController& controller = bare.Controller();
  const auto atRoot = [](const char* name) {
    struct stat info {};
    return lstat((std::string("/") + name).c_str(), &info) == 0;
  };
  struct Case {
    const char* name;
    std::function<void()> use;
    std::function<void()> check;
  };
  const std::vector<Case> cases = {
      {"IgnoreList", [&] { controller.InitIgnoreList(); },
       [&] {
         EXPECT_EQ(CountLines("init ignore list defaults, ignoreDefaults = 1, ignoreFilePath = "),
                   1u);
         // The built-in defaults stand in for the file.
         EXPECT_TRUE(controller.ignoreList.IsIgnored("docs/Thumbs.db"));
       }},
      {"StreamsList", [&] { controller.InitStreamWhiteList(); },
       [&] { EXPECT_FALSE(controller.streamWhiteList.IsMatch("com.apple.ResourceFork")); }},
      {"Streams", [&] { controller.InitStreamsStorage(); },
       [&] { EXPECT_FALSE(controller.streamsStorageReady); }},
      {"root_acl_entry",
       [&] {
         EXPECT_FALSE(ApplyRootACLJob::WriteRootAcl(controller, AclMap()).IsError());
         AclMap read;
         EXPECT_FALSE(ScanRootACLJob::ReadRootAclFile(controller, read));
       },
       [&] {
         EXPECT_TRUE(
             log_.Contains(kIgnoreTag + "no preferences folder, root acl file not written"));
         EXPECT_TRUE(
             log_.Contains(kIgnoreTag + "ScanRootACLJob: no preferences folder, no root acl file"));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(controller.MakePrefsFolderPath(c.name), "");
    // Another run on this machine may have left one; only a new one is ours.
    const bool before = atRoot(c.name);
    c.use();
    c.check();
    if (!before) {
      EXPECT_FALSE(atRoot(c.name)) << "made at the machine's root";
    }
  }
}

}  // namespace
