#include "fs/jobs/DirectPostDownloadJob.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/TransferSettings.h"
#include "fs/FSProbes.h"
#include "fs/SyncTrashFolderKey.h"
#include "fs/jobs/DirectPostDownloadWithSuffixJob.h"
#include "support/LogCapture.h"
#include "support/PostDownloadFolder.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"
#include "torrent/BaseTorrentFile.h"

namespace {

constexpr const char* kContent = "the whole file, held in memory";

std::unique_ptr<PostDownloadJob> MakeDirectJob(bool withSuffix, SyncFileEntry* entry,
                                               SyncFilesController* controller) {
  if (withSuffix) return std::make_unique<DirectPostDownloadWithSuffixJob>(entry, controller);
  return std::make_unique<DirectPostDownloadJob>(entry, controller);
}

// Writes text to path with a modification time ten seconds past the one it
// had: a change made here a while after the tree recorded the file.
void WriteLater(const std::string& path, const std::string& text) {
  ASSERT_TRUE(WriteFileText(path, text));
  struct stat info;
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  const struct timespec times[2] = {{info.st_mtime + 10, 0}, {info.st_mtime + 10, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// Runs a direct job for entry whose torrent holds all of kContent.
void RunWithWholeContent(PostDownloadFolder& folder, SyncFileEntry* entry, bool withSuffix) {
  std::shared_ptr<FakeTorrent> torrent =
      folder.MakeTorrent(entry, BaseTorrentFile::kKindDirect, std::string());
  folder.OnCore([&](SyncFilesController&) {
    torrent->receivedData = ByteVector(kContent, std::char_traits<char>::length(kContent));
  });
  folder.Run(MakeDirectJob(withSuffix, entry, &folder.Fixture().Controller()), torrent);
}

// Each case runs both direct jobs (straight into the destination, and
// through the download file) for "d", whose content the torrent holds, and
// reads the disk back: the destination, the archive and any download file
// left.
TEST(DirectPostDownloadJobTest, TheContentReachesItsDestinationOrTheAttemptIsMarkedFailed) {
  // clang-format off
  const struct {
    const char* name;
    const char* old;  // on disk before; "big" stands for 1 MiB and a byte, "gone" for a
                      // recorded version no longer there
    bool recorded;    // the tree records old as the version there
    bool continuous;
    size_t contentCut;  // bytes the torrent lacks
    uint32_t perm;
    const char* versioningMiB;
    const char* expected;  // what "d" holds at the end; nullptr: not the content
    std::vector<const char*> archived;
    int result;
    const char* logged;
    bool downloadLeft = false;  // through the download file: it stays for the next attempt
  } cases[] = {
      {"an empty destination is created", nullptr, false, true, 0, 0644, "1000", kContent, {}, 1,
       nullptr},
      {"the owner's execute bit", nullptr, false, true, 0, 0755, "1000", kContent, {}, 1, nullptr},
      {"the previous version is archived", "version one", true, true, 0, 0644, "1000", kContent,
       {"version one"}, 1, "moving old version of file"},
      {"a previous version above the limit is removed", "big", true, true, 0, 0644, "1", kContent,
       {}, 1, "removing old version of file"},
      {"a recorded version already gone from its path", "gone", true, true, 0, 0644, "1000",
       kContent, {}, 1, nullptr},
      {"an untracked file is archived first", "appeared meanwhile", false, false, 0, 0644, "1000",
       kContent, {"appeared meanwhile"}, 1, nullptr},
      {"an acceptable untracked file in a continuous transfer is kept", "appeared meanwhile", false,
       true, 0, 0644, "1000", "appeared meanwhile", {}, 0,
       "found original file while trying to fix suffix on file"},
      // As a restart after a kill finds it: the content placed by an earlier
      // run that the tree does not record.
      {"the content placed unknown to the tree is kept", kContent, false, true, 0, 0644, "1000",
       kContent, {}, 0, "found original file while trying to fix suffix on file"},
      {"content shorter than the entry is no file", nullptr, false, true, 3, 0644, "1000", nullptr,
       {}, 0, "unable to write data to", true},
  };
  // clang-format on
  for (const bool withSuffix : {false, true}) {
    for (const auto& test : cases) {
      SCOPED_TRACE(std::string(test.name) + (withSuffix ? " (download file)" : " (direct)"));
      PostDownloadFolder folder;
      folder.Fixture().Set(TransferSettings::kMaxFileSizeForVersioning, test.versioningMiB);
      folder.OnCore([&](SyncFilesController& c) { c.SetContinuousFileTransfer(test.continuous); });
      const std::string path = folder.Path("d");
      SyncFileEntry* entry = folder.AddFile("d", kContent, test.perm);
      if (test.old != nullptr) {
        const std::string old =
            std::string(test.old) == "big" ? std::string(1048577, 'o') : test.old;
        ASSERT_TRUE(WriteFileText(path, old));
        if (test.recorded) folder.RecordDiskVersion(entry);
        // As a completion killed between the archive and the rename left it.
        if (std::string(test.old) == "gone") {
          ASSERT_EQ(unlink(path.c_str()), 0);
        }
      }
      std::shared_ptr<FakeTorrent> torrent =
          folder.MakeTorrent(entry, BaseTorrentFile::kKindDirect, std::string());
      std::string content = kContent;
      content.resize(content.size() - test.contentCut);
      folder.OnCore([&](SyncFilesController&) {
        torrent->receivedData = ByteVector(content.data(), content.size());
      });

      LogCapture log(0xFFFFFFFF);
      folder.Run(MakeDirectJob(withSuffix, entry, &folder.Fixture().Controller()), torrent);

      EXPECT_TRUE(log.Contains("FC[T]: Finished post-download-work for entry \"" + path +
                               "\", result: " + std::to_string(test.result)));
      if (test.logged != nullptr) {
        EXPECT_TRUE(log.Contains(test.logged)) << test.logged;
      }
      if (test.expected != nullptr) {
        EXPECT_EQ(ReadFileText(path), test.expected);
      } else {
        EXPECT_NE(ReadFileText(path), kContent) << "what was written is kept, not completed";
      }
      std::vector<std::string> archived;
      for (const char* old : test.archived) archived.push_back(PostDownloadFolder::Sha1Of(old));
      EXPECT_EQ(folder.ArchivedSums(), archived);
      bool failedMark = false;
      folder.OnCore([&](SyncFilesController&) {
        failedMark = entry->HasFlag(3, SyncFileEntry::kDirectTorrentDownloadAttemptFailed);
      });
      EXPECT_EQ(failedMark, test.result == 0);
      EXPECT_EQ(folder.DownloadFilesLeft().size(), withSuffix && test.downloadLeft ? 1u : 0u);
      if (test.result == 1) {
        struct stat info;
        ASSERT_EQ(stat(path.c_str(), &info), 0);
        EXPECT_EQ(info.st_mtime, PostDownloadFolder::kMTime);
        EXPECT_EQ(info.st_mode & 0100, test.perm & 0100);
      }
    }
  }
}

// A download file that cannot be renamed into place fails the attempt with
// kind 18 and leaves the destination alone.
TEST(DirectPostDownloadJobTest, TheDownloadFileRouteNeedsStorageThatRenames) {
  PostDownloadFolder folder;
  folder.Bridge().renames = false;
  const std::string path = folder.Path("d");
  SyncFileEntry* entry = folder.AddFile("d", kContent);
  std::shared_ptr<FakeTorrent> torrent =
      folder.MakeTorrent(entry, BaseTorrentFile::kKindDirect, std::string());
  folder.OnCore([&](SyncFilesController&) {
    torrent->receivedData = ByteVector(kContent, std::char_traits<char>::length(kContent));
  });
  folder.Run(MakeDirectJob(true, entry, &folder.Fixture().Controller()), torrent);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(folder.ErrorKinds(entry), std::vector<uint32_t>{18});
  EXPECT_EQ(torrent->GetFsError().kind, 18u);
}

// A write refused after the job created the destination (a store that
// creates an object at its size in zeros before taking its content) leaves
// no file there and no version on the entry: the next scan must not take
// the zeros for a local change and send them to peers. What stood there
// before stays in the archive, and the next attempt brings the whole file.
TEST(DirectPostDownloadJobTest, ARefusedWriteLeavesNothingTheNextScanCouldSend) {
  for (const bool previous : {false, true}) {
    SCOPED_TRACE(previous ? "over an archived version" : "a new file");
    PostDownloadFolder folder;
    const std::string path = folder.Path("d");
    SyncFileEntry* entry = folder.AddFile("d", kContent);
    if (previous) {
      ASSERT_TRUE(WriteFileText(path, "version one"));
      folder.RecordDiskVersion(entry);
    }
    folder.Bridge().writeRefused = path;
    LogCapture log(0xFFFFFFFF);
    RunWithWholeContent(folder, entry, false);
    EXPECT_TRUE(log.Contains("unable to write data to file \"" + path + "\""));
    EXPECT_FALSE(std::filesystem::exists(path)) << "the zeros the job created are left";
    bool failedMark = false;
    uint32_t recordedType = 1;
    folder.OnCore([&](SyncFilesController&) {
      failedMark = entry->HasFlag(3, SyncFileEntry::kDirectTorrentDownloadAttemptFailed);
      recordedType = entry->GetPVInfo().type;
    });
    EXPECT_TRUE(failedMark);
    EXPECT_EQ(recordedType, 0u);
    const std::vector<std::string> archived =
        previous ? std::vector<std::string>{PostDownloadFolder::Sha1Of("version one")}
                 : std::vector<std::string>{};
    EXPECT_EQ(folder.ArchivedSums(), archived);

    folder.Bridge().writeRefused.clear();
    RunWithWholeContent(folder, entry, false);
    EXPECT_EQ(ReadFileText(path), kContent);
    EXPECT_EQ(folder.ArchivedSums(), archived);
  }
}

// The same refusal with the delete refused too: the zeros stay. The entry
// keeps the mark that they are the attempt's leftover until they are gone
// or replaced, so a scan's look at the path takes nothing from them (the
// entry neither gains them as its content nor sends them), and the next
// attempt moves them to the archive and writes the whole file. A leftover
// that someone removed meanwhile takes the mark with it.
TEST(DirectPostDownloadJobTest, AFileTheAttemptCouldNotRemoveIsItsLeftoverUntilReplaced) {
  for (const bool removedMeanwhile : {false, true}) {
    SCOPED_TRACE(removedMeanwhile ? "removed before the next look"
                                  : "replaced by the next attempt");
    PostDownloadFolder folder;
    const std::string path = folder.Path("d");
    SyncFileEntry* entry = folder.AddFile("d", kContent);
    ByteVector hash;
    folder.OnCore([&](SyncFilesController&) { hash = entry->GetHashVector(); });
    folder.Bridge().writeRefused = path;
    folder.Bridge().deleteRefused = true;
    LogCapture log(0xFFFFFFFF);
    RunWithWholeContent(folder, entry, false);
    EXPECT_TRUE(log.Contains("unable to remove incomplete file \"" + path + "\""));
    const std::string zeros(std::char_traits<char>::length(kContent), '\0');
    ASSERT_EQ(ReadFileText(path), zeros);
    bool marked = false;
    folder.OnCore([&](SyncFilesController&) { marked = entry->IsCreatedByAttempt(); });
    EXPECT_TRUE(marked);

    if (removedMeanwhile) {
      ASSERT_TRUE(std::filesystem::remove(path));
    }
    folder.LookAt(path);
    bool onDisk = true;
    ByteVector now;
    folder.OnCore([&](SyncFilesController&) {
      marked = entry->IsCreatedByAttempt();
      onDisk = entry->ExistsOnDisk(false);
      now = entry->GetHashVector();
    });
    EXPECT_EQ(marked, !removedMeanwhile);
    EXPECT_FALSE(onDisk) << "the leftover was taken for the entry's content";
    EXPECT_EQ(now, hash);
    if (!removedMeanwhile) {
      EXPECT_TRUE(log.Contains("is what a failed download left there, not a local change"));
    }

    folder.Bridge().writeRefused.clear();
    folder.Bridge().deleteRefused = false;
    RunWithWholeContent(folder, entry, false);
    EXPECT_EQ(ReadFileText(path), kContent);
    folder.OnCore([&](SyncFilesController&) { marked = entry->IsCreatedByAttempt(); });
    EXPECT_FALSE(marked);
    const std::vector<std::string> archived =
        removedMeanwhile ? std::vector<std::string>{}
                         : std::vector<std::string>{PostDownloadFolder::Sha1Of(zeros)};
    EXPECT_EQ(folder.ArchivedSums(), archived);
  }
}

// The mark covers the file the attempt left, known by its identity, and no
// other: a user's write over the leftover is the user's change, whether a
// scan sees it first (taken, the mark gone) or the next attempt does (kept
// in place, neither archived nor written over).
TEST(DirectPostDownloadJobTest, AUsersWriteOverTheLeftoverIsTheirChange) {
  for (const bool scanFirst : {true, false}) {
    SCOPED_TRACE(scanFirst ? "a scan sees it first" : "the next attempt meets it");
    PostDownloadFolder folder;
    const std::string path = folder.Path("d");
    SyncFileEntry* entry = folder.AddFile("d", kContent);
    folder.Bridge().writeRefused = path;
    folder.Bridge().deleteRefused = true;
    LogCapture log(0xFFFFFFFF);
    RunWithWholeContent(folder, entry, false);
    bool marked = false;
    bool identified = false;
    folder.OnCore([&](SyncFilesController&) {
      marked = entry->IsCreatedByAttempt();
      identified = entry->HasAttemptsLeftoverIdentity();
    });
    ASSERT_TRUE(marked);
    EXPECT_TRUE(identified);
    folder.Bridge().deleteRefused = false;
    // Emptied for the scan: this folder cannot index content.
    const std::string users = scanFirst ? "" : "the user's own words, written over it";
    WriteLater(path, users);
    if (scanFirst) {
      folder.LookAt(path);
      bool onDisk = false;
      folder.OnCore([&](SyncFilesController&) {
        marked = entry->IsCreatedByAttempt();
        onDisk = entry->ExistsOnDisk(false);
      });
      EXPECT_FALSE(marked);
      EXPECT_TRUE(onDisk) << "the user's write was not taken";
      EXPECT_FALSE(log.Contains("is what a failed download left there, not a local change"));
    } else {
      folder.Bridge().writeRefused.clear();
      RunWithWholeContent(folder, entry, false);
      EXPECT_TRUE(log.Contains("found original file while trying to fix suffix on file"));
    }
    EXPECT_EQ(ReadFileText(path), users);
    EXPECT_EQ(folder.ArchivedSums(), std::vector<std::string>{});
  }
}

// A mark read back without the leftover's identity (the write cut by a stop
// or a kill, a record of an agent that kept none) covers whatever is at the
// path only until the first look, which records what it sees: a user's
// write after that is the user's change.
TEST(DirectPostDownloadJobTest, AMarkReadBackWithoutItsIdentityKnowsTheFileTheFirstLookSees) {
  PostDownloadFolder folder;
  const std::string path = folder.Path("d");
  SyncFileEntry* entry = folder.AddFile("d", kContent);
  folder.Bridge().writeRefused = path;
  folder.Bridge().deleteRefused = true;
  RunWithWholeContent(folder, entry, false);
  // As a restart reads the mark of a record that holds no identity.
  folder.OnCore([&](SyncFilesController&) { entry->MarkAttemptsLeftoverUnseen(); });
  LogCapture log(0xFFFFFFFF);
  folder.LookAt(path);
  bool marked = false;
  bool identified = false;
  bool onDisk = true;
  folder.OnCore([&](SyncFilesController&) {
    marked = entry->IsCreatedByAttempt();
    identified = entry->HasAttemptsLeftoverIdentity();
    onDisk = entry->ExistsOnDisk(false);
  });
  EXPECT_TRUE(marked);
  EXPECT_TRUE(identified);
  EXPECT_FALSE(onDisk) << "the leftover was taken for a local change";
  EXPECT_TRUE(log.Contains("is what a failed download left there, not a local change"));

  // Emptied for the scan: this folder cannot index content.
  WriteLater(path, "");
  folder.LookAt(path);
  folder.OnCore([&](SyncFilesController&) {
    marked = entry->IsCreatedByAttempt();
    onDisk = entry->ExistsOnDisk(false);
  });
  EXPECT_FALSE(marked);
  EXPECT_TRUE(onDisk) << "the user's write was taken for the leftover";
}

// A job that leaves the queue and is dropped before its disk step (a stop,
// a kill while it waits) wrote nothing: it leaves no mark, so a user's edit
// of the recorded version afterwards is a change like any other.
TEST(DirectPostDownloadJobTest, AJobDroppedBeforeItsDiskStepLeavesNoMark) {
  PostDownloadFolder folder;
  const std::string path = folder.Path("d");
  SyncFileEntry* entry = folder.AddFile("d", kContent);
  ASSERT_TRUE(WriteFileText(path, "version one"));
  folder.OnCore([&](SyncFilesController& c) {
    entry->SetPVInfo(PVInfo::FromFileInfo(SyncFileInfo::CreateLocal(path, 0), c.GetShare()),
                     c.GetShare());
  });
  std::shared_ptr<FakeTorrent> torrent =
      folder.MakeTorrent(entry, BaseTorrentFile::kKindDirect, std::string());
  std::unique_ptr<PostDownloadJob> job =
      MakeDirectJob(false, entry, &folder.Fixture().Controller());
  bool marked = true;
  folder.OnCore([&](SyncFilesController& c) {
    job->SetTorrent(torrent);
    job->GetNextStep(c);
    job.reset();
    marked = entry->IsCreatedByAttempt();
  });
  EXPECT_FALSE(marked);
  LogCapture log(0xFFFFFFFF);
  // Emptied: this folder cannot index content.
  WriteLater(path, "");
  folder.LookAt(path);
  EXPECT_FALSE(log.Contains("is what a failed download left there, not a local change"));
  uint64_t size = 0;
  folder.OnCore([&](SyncFilesController&) { size = entry->GetPVInfo().size; });
  EXPECT_NE(size, std::string("version one").size()) << "the user's edit was not taken";
}

// An attempt that failed to make the download the file records why on the
// entry (and the folder's warnings show it); the attempt that succeeds
// clears those records, through the download file or straight, while a
// record of another kind (the archive's) stays.
TEST(DirectPostDownloadJobTest, ASuccessClearsTheEarlierAttemptsWriteErrors) {
  for (const bool withSuffix : {true, false}) {
    SCOPED_TRACE(withSuffix ? "through the download file" : "straight");
    PostDownloadFolder folder;
    SyncFileEntry* entry = folder.AddFile("d", kContent);
    if (withSuffix) {
      // A real failure first: the download file cannot be renamed.
      folder.Bridge().renames = false;
      RunWithWholeContent(folder, entry, true);
      ASSERT_EQ(folder.ErrorKinds(entry), std::vector<uint32_t>{18});
      folder.Bridge().renames = true;
    } else {
      folder.OnCore([&](SyncFilesController& c) {
        for (const uint32_t kind : {PostDownloadJob::kWriteFile, PostDownloadJob::kCreateFile}) {
          c.AddEntryFSError(entry, SyncFileEntry::MakeFSError(kind, c.GetShare(),
                                                              ErrorInfo::FromSystemError(EIO)));
        }
      });
    }
    folder.OnCore([&](SyncFilesController& c) {
      c.AddEntryFSError(
          entry, SyncFileEntry::MakeFSError(PostDownloadJob::kMoveFileToArchive, c.GetShare(),
                                            ErrorInfo::FromSystemError(EIO)));
    });
    RunWithWholeContent(folder, entry, withSuffix);
    EXPECT_EQ(PostDownloadFolder::Sha1(folder.Path("d")), PostDownloadFolder::Sha1Of(kContent));
    EXPECT_EQ(folder.ErrorKinds(entry), std::vector<uint32_t>{PostDownloadJob::kMoveFileToArchive});
  }
}

// The version a download replaces goes to the archive under its recorded
// hash, which a later restore of that version looks for. Bytes changed
// since they were indexed are a local change the download is the first to
// find, later than the version it brings: a continuous transfer keeps them
// in place; otherwise they go to the archive without the hash, or a restore
// by it would bring back other bytes.
TEST(DirectPostDownloadJobTest, AVersionChangedSinceItsIndexIsKeptOrArchivedWithoutItsHash) {
  const ByteVector recordedHash(std::string(20, 'h').data(), 20);
  for (const bool withSuffix : {false, true}) {
    for (const bool continuous : {false, true}) {
      for (const bool changed : {false, true}) {
        SCOPED_TRACE(std::string(changed ? "changed" : "as indexed") +
                     (continuous ? ", continuous" : "") +
                     (withSuffix ? " (download file)" : " (direct)"));
        PostDownloadFolder folder;
        folder.OnCore([&](SyncFilesController& c) { c.SetContinuousFileTransfer(continuous); });
        const std::string path = folder.Path("d");
        SyncFileEntry* entry = folder.AddFile("d", kContent);
        ASSERT_TRUE(WriteFileText(path, "version one"));
        folder.OnCore([&](SyncFilesController& c) {
          PVInfo indexed = PVInfo::FromFileInfo(SyncFileInfo::CreateLocal(path, 0), c.GetShare());
          indexed.hash = recordedHash;
          entry->SetPVInfo(indexed, c.GetShare());
        });
        // Rewritten in place, its size kept, a while after the index.
        if (changed) WriteLater(path, "version two");
        RunWithWholeContent(folder, entry, withSuffix);
        const bool kept = changed && continuous;
        EXPECT_EQ(ReadFileText(path), kept ? "version two" : kContent);
        EXPECT_EQ(folder.ArchivedSums(), kept ? std::vector<std::string>{}
                                              : std::vector<std::string>{PostDownloadFolder::Sha1Of(
                                                    changed ? "version two" : "version one")});
        bool underTheHash = false;
        folder.OnCore([&](SyncFilesController& c) {
          underTheHash =
              !c.trashFolder->FindArchivedVersion(SyncTrashFolderKey(recordedHash)).IsEmpty();
        });
        EXPECT_EQ(underTheHash, !changed);
        std::string downloadFile;
        folder.OnCore(
            [&](SyncFilesController& c) { downloadFile = entry->GetDownloadPath(c.GetShare()); });
        EXPECT_FALSE(withSuffix && std::filesystem::exists(downloadFile))
            << "the download file is left behind";
      }
    }
  }
}

// A recorded empty version (or one above the versioning limit) is removed,
// not archived, while it still stands as recorded; bytes written there since
// are a file of their own, which the download never deletes: kept in a
// continuous transfer, archived otherwise.
TEST(DirectPostDownloadJobTest, AFileWrittenOverARemovableVersionIsNeverDeleted) {
  constexpr const char* kEdit = "written here over the empty file";
  for (const bool withSuffix : {false, true}) {
    for (const bool continuous : {false, true}) {
      for (const bool edited : {false, true}) {
        SCOPED_TRACE(std::string(edited ? "edited" : "as recorded") +
                     (continuous ? ", continuous" : "") +
                     (withSuffix ? " (download file)" : " (direct)"));
        PostDownloadFolder folder;
        folder.OnCore([&](SyncFilesController& c) { c.SetContinuousFileTransfer(continuous); });
        const std::string path = folder.Path("d");
        SyncFileEntry* entry = folder.AddFile("d", kContent);
        ASSERT_TRUE(WriteFileText(path, ""));
        folder.RecordDiskVersion(entry);
        if (edited) WriteLater(path, kEdit);
        RunWithWholeContent(folder, entry, withSuffix);
        const std::vector<std::string> archived = folder.ArchivedSums();
        if (!edited) {
          EXPECT_EQ(ReadFileText(path), kContent);
          EXPECT_TRUE(archived.empty()) << "an empty file is not archived";
        } else if (continuous) {
          EXPECT_EQ(ReadFileText(path), kEdit) << "the edit is kept instead of the download";
        } else {
          EXPECT_EQ(ReadFileText(path), kContent);
          EXPECT_EQ(archived, std::vector<std::string>{PostDownloadFolder::Sha1Of(kEdit)});
        }
      }
    }
  }
}

// The file a download put in place is the download's own change to its
// entry: the torrent's release still finds the entry, clears its torrent
// mark and leaves the download files alone. Only a download that ended
// without its file in place has them checked (the tree-wide clean-up job).
TEST(DirectPostDownloadJobTest, ATorrentReleasedAfterItsFileIsInPlaceStillFindsItsEntry) {
  for (const bool withSuffix : {false, true}) {
    for (const bool whole : {true, false}) {
      SCOPED_TRACE(std::string(whole ? "in place" : "content short") +
                   (withSuffix ? " (download file)" : " (direct)"));
      PostDownloadFolder folder;
      SyncFileEntry* entry = folder.AddFile("d", kContent);
      std::shared_ptr<FakeTorrent> torrent =
          folder.MakeTorrent(entry, BaseTorrentFile::kKindDirect, std::string());
      std::string content = kContent;
      if (!whole) content.resize(content.size() - 3);
      folder.OnCore([&](SyncFilesController&) {
        // As a torrent's binding to its entry marks it.
        torrent->SetEntryRef(entry);
        entry->SetTorrentActive(true);
        torrent->receivedData = ByteVector(content.data(), content.size());
      });
      folder.Run(MakeDirectJob(withSuffix, entry, &folder.Fixture().Controller()), torrent);
      LogCapture log(0xFFFFFFFF);
      torrent.reset();
      const bool released = WaitFor(
          [&] {
            bool active = true;
            folder.OnCore([&](SyncFilesController&) { active = entry->IsTorrentActive(); });
            return !active;
          },
          std::chrono::seconds(20));
      EXPECT_TRUE(released) << "the release notice did not find the entry";
      ASSERT_TRUE(folder.Fixture().WaitIdle());
      bool onDisk = false;
      folder.OnCore([&](SyncFilesController&) { onDisk = entry->ExistsOnDisk(false); });
      EXPECT_EQ(onDisk, whole);
      EXPECT_EQ(log.Contains("CleanTempFilesJob["), !whole);
    }
  }
}

}  // namespace
