#include "fs/jobs/CleanTempFilesJob.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/FakeFilesController.h"
#include "support/FakeTorrent.h"
#include "support/LogCapture.h"
#include "support/RunTool.h"
#include "support/ScanFolderFixture.h"
#include "support/TempFolder.h"
#include "support/Undeletable.h"
#include "support/WaitFor.h"
#include "torrent/TorrentController.h"

namespace {

class CleanTempFilesJobTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(mkdir(Prefs().c_str(), 0755), 0);
    UsePrefs(Prefs());
  }
  std::string Prefs() const { return fixture_.Path(".sync"); }
  void UsePrefs(const std::string& path) {
    fixture_.OnCore([&](SyncFilesController& c) { c.GetShare().serviceFolderPath = path; });
  }
  void Write(const std::string& path) { ASSERT_TRUE(WriteFileText(path, "leftover")); }
  // Queues the job and waits for its last line.
  void Run(bool validate) {
    log_.Clear();
    fixture_.OnCore([&](SyncFilesController& c) { c.QueueCleanTempFiles(validate); });
    ASSERT_TRUE(WaitFor([&] { return CompletedLine() != nullptr; }));
  }
  const std::string* CompletedLine() {
    lines_ = log_.Lines();
    for (const std::string& line : lines_) {
      if (line.find("CleanTempFilesJob[T][") != std::string::npos &&
          line.find("]: completed") != std::string::npos) {
        return &line;
      }
    }
    return nullptr;
  }
  // The line of the job that ends with text (after the job's own prefix).
  bool HasJobLine(const std::string& text) {
    lines_ = log_.Lines();
    return std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) {
      return line.rfind("CleanTempFilesJob[T][", 0) == 0 && line.size() > text.size() &&
             line.compare(line.size() - text.size(), text.size(), text) == 0;
    });
  }
  // A non-empty file of the tree, selected for download and created, with
  // none of its two pieces yet.
  SyncFileEntry* AddDownload(const std::string& relative) {
    SyncFileEntry* added = nullptr;
    fixture_.OnCore([&](SyncFilesController& c) {
      const SyncFileEntry detached(c.GetShare(), PathVector::FromString(relative, '/'),
                                   ByteVector("hhhhhhhhhhhhhhhhhhhh", 20), 2, 100,
                                   SyncFileEntry::kTypeFile);
      added = c.GetTree().InsertEntryCopy(detached);
      ASSERT_NE(added, nullptr);
      added->SetSelectedForDownload(true);
    });
    return added;
  }

  // The download file of the entry at relative, as the job names it.
  std::string DownloadOf(const std::string& relative) {
    return Prefs() + "/" +
           SyncFileEntry::MakePathHashName(PathVector::FromString(relative, '/')) + ".!sync";
  }
  // A torrent of the folder, loaded, whose transfer file is path.
  std::shared_ptr<FakeTorrent> LoadTorrent(const std::string& relative, const std::string& path) {
    auto torrent = std::make_shared<FakeTorrent>(fixture_.Path(relative), BaseTorrentFile::kKindFile,
                                                 BaseTorrentFile::POST_DOWNLOAD_WORK,
                                                 fixture_.Controller().shared_from_this());
    torrent->transferPath = path;
    fixture_.OnCore([&](SyncFilesController& c) {
      c.torrentController = &torrents_;
      torrents_.AddTorrent(torrent);
    });
    return torrent;
  }
  void UnloadTorrent(const std::shared_ptr<FakeTorrent>& torrent) {
    fixture_.OnCore([&](SyncFilesController&) {
      torrent->Remove("test over");
      torrents_.ReleaseIfDone(torrent.get());
    });
  }
  void TearDown() override {
    fixture_.OnCore([&](SyncFilesController& c) {
      torrents_.RemoveAllTorrents();
      for (BaseTorrentFile* torrent : torrents_.GetLoadedTorrents()) {
        torrents_.ReleaseIfDone(torrent);
      }
      c.torrentController = nullptr;
    });
  }

  ScanFolderFixture fixture_;
  TorrentController torrents_;
  LogCapture log_{0xFFFFFFFF};
  std::vector<std::string> lines_;
};

// The leftovers of downloads and drive tests at the top of the preferences
// folder go, with or without validation (no entry names these); what only
// looks like them, or lies in a sub-folder, stays.
TEST_F(CleanTempFilesJobTest, ClearsDownloadAndDriveTestLeftoversAtTheTopOnly) {
  ASSERT_EQ(mkdir((Prefs() + "/sub").c_str(), 0755), 0);
  const std::vector<std::string> gone = {"ABC.!sync", ".!sync", "drive_test_1_2"};
  const std::vector<std::string> kept = {"drive_tes", "x.!syn", "sub/y.!sync"};
  for (const bool validate : {true, false}) {
    SCOPED_TRACE(validate ? "validated" : "not validated");
    for (const std::string& name : gone) Write(Prefs() + "/" + name);
    for (const std::string& name : kept) Write(Prefs() + "/" + name);
    Run(validate);
    for (const std::string& name : gone) EXPECT_FALSE(PathExists(Prefs() + "/" + name)) << name;
    for (const std::string& name : kept) EXPECT_TRUE(PathExists(Prefs() + "/" + name)) << name;
    EXPECT_TRUE(HasJobLine("]: will be cleared '" + Prefs() +
                           "', validate with tree=" + (validate ? "1" : "0") + ", recursively=0"));
    EXPECT_TRUE(HasJobLine("]: created"));
  }
}

// A leftover that cannot be deleted is logged with the reason and stays;
// the job goes on with the others and completes.
TEST_F(CleanTempFilesJobTest, ALeftoverThatCannotBeDeletedIsLoggedAndTheJobGoesOn) {
  const std::string stuck = Prefs() + "/drive_test_9";
  Write(stuck);
  Write(Prefs() + "/A.!sync");
  {
    const Undeletable keep(stuck, Undeletable::OnRefusal::kReport);
    if (!keep.IsHeld()) GTEST_SKIP() << keep.Refusal();
    Run(false);
    lines_ = log_.Lines();
    EXPECT_TRUE(std::any_of(lines_.begin(), lines_.end(), [&](const std::string& line) {
      return line.find("]: can't delete file=" + stuck + ", err=") != std::string::npos;
    }));
  }
  EXPECT_TRUE(PathExists(stuck));
  EXPECT_FALSE(PathExists(Prefs() + "/A.!sync"));
}

// The download file of file.bin is named by the upper-case SHA-1 of its path
// with a zero byte after each name. It stays while its entry still expects
// the download and goes once the entry has all its pieces; a name that
// differs only in letter case is no entry's and goes at once.
TEST_F(CleanTempFilesJobTest, KeepsTheDownloadFileOfAnExpectedDownload) {
  const ToolResult digest = RunTool({"sh", "-c", "printf 'file.bin\\0' | sha1sum"});
  ASSERT_EQ(digest.exitCode, 0);
  std::string name = digest.output.substr(0, 40);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  EXPECT_EQ(name, "0B7A4D6143A5DE8D7A6761417FA6EE291DD5DF78");
  const std::string download = Prefs() + "/" + name + ".!sync";
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const std::string otherCase = Prefs() + "/" + lower + ".!sync";

  SyncFileEntry* entry = AddDownload("file.bin");
  Write(download);
  Write(otherCase);
  Run(true);
  EXPECT_TRUE(PathExists(download));
  EXPECT_FALSE(PathExists(otherCase));

  fixture_.OnCore([&](SyncFilesController&) { entry->SetHavePieces(2); });
  Run(true);
  EXPECT_FALSE(PathExists(download));
}

// A finished download waits for its move into place with all its pieces,
// so the tree no longer expects it; its torrent, still loaded, owns the
// file, as a torrent does whose entry the tree does not hold yet. Once the
// torrent has gone the files are leftovers.
TEST_F(CleanTempFilesJobTest, ADownloadFileALoadedTorrentHoldsStays) {
  SyncFileEntry* entry = AddDownload("done.bin");
  fixture_.OnCore([&](SyncFilesController&) { entry->SetHavePieces(2); });
  const std::vector<std::string> held = {DownloadOf("done.bin"), DownloadOf("new.bin")};
  std::vector<std::shared_ptr<FakeTorrent>> loaded;
  for (const std::string& path : held) {
    Write(path);
    loaded.push_back(LoadTorrent(path == held[0] ? "done.bin" : "new.bin", path));
  }
  Run(true);
  for (const std::string& path : held) EXPECT_TRUE(PathExists(path)) << path;
  for (const std::shared_ptr<FakeTorrent>& torrent : loaded) UnloadTorrent(torrent);
  Run(true);
  for (const std::string& path : held) EXPECT_FALSE(PathExists(path)) << path;
}

// The job's steps by hand, with a change between its snapshot of the tree
// and its removals: a download that began meanwhile, or an entry that
// expects its download again (a newer version), keeps its file; without
// either the file goes.
TEST_F(CleanTempFilesJobTest, WhatChangedSinceTheSnapshotIsLookedAtAgainBeforeARemoval) {
  const struct {
    const char* change;
    bool startsDownload;
    bool expectsAgain;
    bool kept;
  } cases[] = {
      {"nothing", false, false, false},
      {"a download began", true, false, true},
      {"a newer version is expected", false, true, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.change);
    const std::string relative = std::string(test.change) + ".bin";
    SyncFileEntry* entry = AddDownload(relative);
    fixture_.OnCore([&](SyncFilesController&) { entry->SetHavePieces(2); });
    const std::string download = DownloadOf(relative);
    Write(download);
    CleanTempFilesJob job(fixture_.Controller(), true);
    fixture_.OnCore([&](SyncFilesController& c) {
      ASSERT_EQ(job.PerformMain(c), BaseEntryJob::PERFORM_DISK);
    });
    ASSERT_EQ(job.PerformDisk(fixture_.Controller()), BaseEntryJob::PERFORM);
    ASSERT_EQ(job.PerformWorker(fixture_.Controller()), BaseEntryJob::PERFORM_DISK);
    std::shared_ptr<FakeTorrent> torrent;
    if (test.startsDownload) torrent = LoadTorrent(relative, download);
    if (test.expectsAgain) {
      fixture_.OnCore([&](SyncFilesController&) { entry->SetHavePieces(0); });
    }
    EXPECT_EQ(job.PerformDisk(fixture_.Controller()), BaseEntryJob::COMPLETE);
    EXPECT_EQ(PathExists(download), test.kept);
    if (torrent != nullptr) {
      // Its release queues a check of its own, which the next case must
      // not meet.
      UnloadTorrent(torrent);
      torrent.reset();
      ASSERT_TRUE(fixture_.WaitIdle());
    }
  }
}

// A download that ends without its file in place (its move refused, its
// torrent abandoned) is checked when its torrent goes, not at the next whole
// scan: the file goes unless the entry expects the download again or another
// torrent writes it now.
TEST_F(CleanTempFilesJobTest, ADownloadFileIsCheckedWhenItsTorrentGoes) {
  const struct {
    const char* end;
    bool expectsAgain;
    bool reloaded;
    bool kept;
  } cases[] = {
      {"its entry is no longer expected", false, false, false},
      {"its entry expects the download again", true, false, true},
      {"a new torrent writes the file", false, true, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.end);
    const std::string relative = std::string(test.end) + ".bin";
    SyncFileEntry* entry = AddDownload(relative);
    const std::string download = DownloadOf(relative);
    Write(download);
    std::shared_ptr<FakeTorrent> torrent = LoadTorrent(relative, download);
    if (!test.expectsAgain) {
      fixture_.OnCore([&](SyncFilesController&) { entry->SetState(SyncFileEntry::kStateDeleted); });
    }
    const std::shared_ptr<FakeTorrent> next =
        test.reloaded ? LoadTorrent(relative, download) : nullptr;
    log_.Clear();
    UnloadTorrent(torrent);
    torrent.reset();
    ASSERT_TRUE(WaitFor([&] { return CompletedLine() != nullptr; }));
    EXPECT_EQ(PathExists(download), test.kept);
    if (next != nullptr) UnloadTorrent(next);
  }
}

// Each condition of an expected download: without it the download file is
// the controller's to remove.
TEST_F(CleanTempFilesJobTest, ADownloadIsExpectedOnlyWhenEveryConditionHolds) {
  const struct {
    const char* change;
    void (*apply)(SyncFileEntry*);
    bool expected;
  } cases[] = {
      {"none", [](SyncFileEntry*) {}, true},
      {"not selected", [](SyncFileEntry* e) { e->SetSelectedForDownload(false); }, false},
      {"ignored", [](SyncFileEntry* e) { e->SetIgnored(true); }, false},
      {"deleted", [](SyncFileEntry* e) { e->SetState(SyncFileEntry::kStateDeleted); }, false},
      {"all pieces", [](SyncFileEntry* e) { e->SetHavePieces(2); }, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.change);
    SyncFileEntry* entry = AddDownload(std::string(test.change) + ".bin");
    fixture_.OnCore([&](SyncFilesController&) {
      test.apply(entry);
      EXPECT_EQ(CleanTempFilesJob::IsDownloadExpected(*entry), test.expected);
    });
  }
}

// A preferences folder that is the folder root, or lies above it, is not
// cleared: its "leftovers" would be the folder's own files.
TEST_F(CleanTempFilesJobTest, RefusesAPreferencesFolderAtOrAboveTheRoot) {
  Write(fixture_.Path("movie.!sync"));
  Write(fixture_.Path("drive_test_report.txt"));
  for (const std::string& prefs : {fixture_.Root(), fixture_.Root() + "/", std::string("/")}) {
    SCOPED_TRACE(prefs);
    UsePrefs(prefs);
    Run(false);
    EXPECT_TRUE(PathExists(fixture_.Path("movie.!sync")));
    EXPECT_TRUE(PathExists(fixture_.Path("drive_test_report.txt")));
    EXPECT_TRUE(HasJobLine("not a folder of its own below the folder root"));
  }
}

// A virtual folder keeps no temporary files: the job completes from its
// first step without listing anything.
TEST(CleanTempFilesJobVirtualTest, AVirtualFolderHasNoTempFiles) {
  FakeFilesController::Options options;
  options.virtualKind = true;
  FakeFilesController fake(options);
  fake.Install();
  ScopedCoreLock lock;
  LogCapture log(0xFFFFFFFF);
  CleanTempFilesJob job(fake.Controller(), true);
  EXPECT_EQ(job.PerformMain(fake.Controller()), BaseEntryJob::COMPLETE);
  EXPECT_TRUE(job.Complete(fake.Controller()));
  std::vector<std::string> lines;
  for (const std::string& line : log.Lines()) {
    if (line.rfind("CleanTempFilesJob[", 0) == 0) lines.push_back(line.substr(line.find("]: ")));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"]: created", "]: no temp files", "]: completed"}));
}

}  // namespace
