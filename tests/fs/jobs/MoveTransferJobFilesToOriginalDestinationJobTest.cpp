#include "fs/jobs/MoveTransferJobFilesToOriginalDestinationJob.h"

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/TransferSettings.h"
#include "fs/FileEntryFSError.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/ControllerOnPools.h"
#include "support/EventTapHarness.h"
#include "support/FakeFilesController.h"
#include "support/FakeTorrent.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/ScanFolderFixture.h"
#include "support/TempFolder.h"
#include "support/Undeletable.h"
#include "support/WaitFor.h"
#include "torrent/TorrentController.h"

namespace {

bool MoveTestExists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

// Every file under folder whose content is text.
std::vector<std::string> MoveTestFilesHolding(const std::string& folder, const std::string& text) {
  std::vector<std::string> found;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file() && ReadFileText(it->path().string()) == text) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

// Queues the move on the fixture's controller and waits for its callback;
// what it was called with.
std::optional<bool> MoveTestRun(ScanFolderFixture& fixture,
                                std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
  std::shared_ptr<std::atomic<int>> result = std::make_shared<std::atomic<int>>(-1);
  fixture.OnCore([&](SyncFilesController& c) {
    c.QueueEntryJob(std::make_unique<MoveTransferJobFilesToOriginalDestinationJob>(
        c, [result](bool success) { result->store(success ? 1 : 0); }));
  });
  if (!WaitFor([&] { return result->load() != -1; }, deadline)) return std::nullopt;
  EXPECT_TRUE(fixture.WaitIdle());
  return result->load() == 1;
}

// A destination folder with its preferences folder and archive, the files
// controller rooted there, and received files in ".sync/tmp_files".
class MoveTransferJobFilesTest : public testing::Test {
 protected:
  void SetUp() override {
    fixture_.UseArchive(std::make_shared<FSBridgeImpl>(fixture_.Root()));
    fixture_.OnCore([](SyncFilesController& c) { c.databaseLoaded = true; });
    ASSERT_EQ(mkdir(Tmp("").c_str(), 0755), 0);
  }
  void TearDown() override { fixture_.DropArchive(); }

  std::string Tmp(const std::string& relative) const {
    return fixture_.Path(".sync/tmp_files") + (relative.empty() ? "" : "/" + relative);
  }
  // A received file: the tree entry and its bytes in the temporary folder.
  SyncFileEntry* Received(const std::string& relative, const std::string& bytes, int64_t mtime) {
    SyncFileEntry* added = nullptr;
    fixture_.OnCore([&](SyncFilesController& c) {
      const PathVector path = PathVector::FromString(relative, '/');
      const SyncFileEntry detached(c.GetShare(), path, ByteVector(std::string(20, 'h').data(), 20),
                                   1, bytes.size(), SyncFileEntry::kTypeFile);
      added = c.GetTree().InsertEntryCopy(detached);
      ASSERT_NE(added, nullptr);
      added->SetMTime(mtime);
      added->SetOTime(5);
      added->SetFlag(1, SyncFileEntry::kExists, true);
      added->SetModified(false);
    });
    const std::string path = Tmp(relative);
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    EXPECT_TRUE(WriteFileText(path, bytes));
    return added;
  }
  void Folder(const std::string& relative) {
    fixture_.AddEntry(relative, true);
    std::filesystem::create_directories(Tmp(relative));
  }
  // Queues the move and waits for its callback; what it was called with.
  std::optional<bool> Run(std::chrono::milliseconds deadline = std::chrono::seconds(60)) {
    log_.Clear();
    return MoveTestRun(fixture_, deadline);
  }
  std::vector<FileEntryFSError> Errors(SyncFileEntry* entry) {
    std::vector<FileEntryFSError> errors;
    EXPECT_TRUE(WaitFor([&] {
      fixture_.OnCore([&](SyncFilesController&) { errors = entry->GetFSErrorsVector(); });
      return !errors.empty();
    }));
    return errors;
  }
  std::string StoredMessage(const FileEntryFSError& record) {
    std::string message;
    fixture_.OnCore(
        [&](SyncFilesController& c) { message = c.GetStoredError(record).GetMessage(); });
    return message;
  }

  LogCapture log_{0xFFFFFFFF};
  ScanFolderFixture fixture_;
};

// Every tree file ends under its own path in the destination with its bytes
// and the entry's modification time; an emptied temporary folder goes, one
// holding a file the tree does not know stays with it, and so does the file.
TEST_F(MoveTransferJobFilesTest, MovesTheTreeIntoPlaceAndLeavesWhatItDoesNotKnow) {
  Folder("a");
  Folder("a/b");
  Folder("c");
  Received("top.txt", "top", 1500000000);
  Received("a/x.txt", "x", 1500000001);
  Received("a/b/y.txt", "y", 1500000002);
  Received("c/z.txt", "z", 1500000003);
  ASSERT_TRUE(WriteFileText(Tmp("a/stray.txt"), "stray"));

  EXPECT_EQ(Run(), std::optional<bool>(true));

  const struct {
    const char* path;
    const char* bytes;
    int64_t mtime;
  } kMoved[] = {{"top.txt", "top", 1500000000},
                {"a/x.txt", "x", 1500000001},
                {"a/b/y.txt", "y", 1500000002},
                {"c/z.txt", "z", 1500000003}};
  for (const auto& moved : kMoved) {
    SCOPED_TRACE(moved.path);
    EXPECT_EQ(ReadFileText(fixture_.Path(moved.path)), moved.bytes);
    EXPECT_FALSE(MoveTestExists(Tmp(moved.path)));
    struct stat status {};
    ASSERT_EQ(stat(fixture_.Path(moved.path).c_str(), &status), 0);
    EXPECT_EQ(status.st_mtime, moved.mtime);
  }
  EXPECT_FALSE(MoveTestExists(Tmp("a/b")));
  EXPECT_FALSE(MoveTestExists(Tmp("c")));
  EXPECT_EQ(ReadFileText(Tmp("a/stray.txt")), "stray");
  EXPECT_FALSE(MoveTestExists(fixture_.Path("a/stray.txt")));
  EXPECT_TRUE(log_.Contains("FC[T]: [move] directory not empty: \"" + Tmp("a") + "\""));
  EXPECT_TRUE(log_.Contains("FC[T]: [move] complete - 1"));
}

// sha1sum's digest of each file, by its path under root.
std::map<std::string, std::string> MoveTestDigests(const std::string& root,
                                                   const std::vector<std::string>& relatives) {
  std::vector<std::string> arguments = {"sha1sum"};
  for (const std::string& relative : relatives) arguments.push_back(root + "/" + relative);
  std::string output;
  std::map<std::string, std::string> digests;
  if (!RunProgram(arguments, output)) return digests;
  size_t at = 0;
  while (at < output.size()) {
    const size_t end = output.find('\n', at);
    const std::string line = output.substr(at, end == std::string::npos ? end : end - at);
    at = end == std::string::npos ? output.size() : end + 1;
    if (line.size() < 42) continue;
    digests[line.substr(42 + root.size() + 1)] = line.substr(0, 40);
  }
  return digests;
}

// 2,000 received files in 20 folders: each ends under its path in the
// destination with its content (by sha1sum) and its entry's modification
// time; the emptied temporary folders go, and the one that still holds a
// file the tree does not know stays with it.
TEST_F(MoveTransferJobFilesTest, TwoThousandFilesEndInPlaceAndOnlyEmptiedFoldersGo) {
  std::vector<std::string> files;
  for (int folder = 0; folder < 20; ++folder) {
    const std::string name = "d" + std::to_string(folder);
    Folder(name);
    for (int file = 0; file < 100; ++file) {
      const int index = folder * 100 + file;
      files.push_back(name + "/f" + std::to_string(file));
      Received(files.back(), "content of file " + std::to_string(index), 1500000000 + index);
    }
  }
  ASSERT_TRUE(WriteFileText(Tmp("d7/left-over.txt"), "left over"));
  const std::map<std::string, std::string> received = MoveTestDigests(Tmp(""), files);
  ASSERT_EQ(received.size(), files.size());

  EXPECT_EQ(Run(std::chrono::seconds(240)), std::optional<bool>(true));

  EXPECT_EQ(MoveTestDigests(fixture_.Root(), files), received);
  for (size_t index = 0; index < files.size(); ++index) {
    struct stat status {};
    ASSERT_EQ(stat(fixture_.Path(files[index]).c_str(), &status), 0) << files[index];
    EXPECT_EQ(status.st_mtime, 1500000000 + static_cast<int64_t>(index)) << files[index];
    EXPECT_FALSE(MoveTestExists(Tmp(files[index]))) << files[index];
  }
  for (int folder = 0; folder < 20; ++folder) {
    const std::string name = "d" + std::to_string(folder);
    EXPECT_EQ(MoveTestExists(Tmp(name)), folder == 7) << name;
  }
  EXPECT_EQ(ReadFileText(Tmp("d7/left-over.txt")), "left over");
  EXPECT_FALSE(MoveTestExists(fixture_.Path("d7/left-over.txt")));
}

// A controller that stops while a file moves (held at the tap's move event
// until the stop is done): the move ends as cancelled, the callback is never
// called, the files not yet moved stay received and no temporary folder is
// removed. The folder holds more files than the move keeps in flight, so the
// walk is still listing it when the stop comes. A completion step already
// under way when the stop came logs "complete" and then "cancelled", and
// does nothing else.
TEST_F(MoveTransferJobFilesTest, AStopDuringTheMoveCancelsItWithoutCallbackOrRemovals) {
  Folder("d");
  constexpr int kFiles = 300;
  for (int file = 0; file < kFiles; ++file) {
    Received("d/" + std::to_string(file), std::to_string(file), 1500000000);
  }
  TempFolder tapFolder;
  ASSERT_EQ(chmod(tapFolder.Path().c_str(), 0700), 0);
  std::mutex mutex;
  std::condition_variable changed;
  bool held = false;
  bool stopped = false;
  std::atomic<int> called{0};
  {
    EventTapHarness tap(tapFolder, [&](const std::string& line) {
      if (line.find("\"id\": 8") == std::string::npos) return;
      std::unique_lock<std::mutex> lock(mutex);
      if (held) return;
      held = true;
      changed.notify_all();
      changed.wait_for(lock, std::chrono::seconds(120), [&] { return stopped; });
    });
    log_.Clear();
    fixture_.OnCore([&](SyncFilesController& c) {
      c.QueueEntryJob(std::make_unique<MoveTransferJobFilesToOriginalDestinationJob>(
          c, [&called](bool) { ++called; }));
    });
    {
      std::unique_lock<std::mutex> lock(mutex);
      ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(120), [&] { return held; }));
    }
    fixture_.OnCore([](SyncFilesController& c) { c.Stop(); });
    {
      const std::lock_guard<std::mutex> lock(mutex);
      stopped = true;
    }
    changed.notify_all();
    // The walk says "cancel move due to shutdown" when it meets the stop
    // between two files, which one loaded run never showed within 2 minutes;
    // the job's end says "cancelled" in every case, and what was moved
    // and removed is checked below.
    EXPECT_TRUE(fixture_.WaitIdle());
    EXPECT_TRUE(WaitFor([&] { return log_.Contains("FC[T]: [move] cancelled"); },
                        std::chrono::seconds(120)));
  }
  fixture_.OnCore([](SyncFilesController&) {});
  EXPECT_EQ(called.load(), 0);
  int left = 0;
  for (int file = 0; file < kFiles; ++file) {
    if (MoveTestExists(Tmp("d/" + std::to_string(file)))) ++left;
  }
  EXPECT_GT(left, kFiles / 2);
  EXPECT_TRUE(MoveTestExists(Tmp("")));
  EXPECT_FALSE(log_.Contains("FC[T]: [move] removing empty directory"));
}

// A file that failed to move before loses its error record once it moves;
// a file that never failed gets none.
TEST_F(MoveTransferJobFilesTest, AnEarlierMoveErrorIsTakenOffWhenTheFileMoves) {
  constexpr uint32_t kKind = MoveTransferJobFilesToOriginalDestinationJob::kMoveErrorKind;
  SyncFileEntry* failed = Received("failed.txt", "f", 1500000000);
  SyncFileEntry* fresh = Received("fresh.txt", "n", 1500000000);
  fixture_.OnCore([&](SyncFilesController& c) {
    c.AddEntryFSError(
        failed, SyncFileEntry::MakeFSError(kKind, c.GetShare(), ErrorInfo::FromSystemError(EPERM)));
    ASSERT_TRUE(failed->HasFSErrorOfKind(kKind));
  });
  EXPECT_EQ(Run(), std::optional<bool>(true));
  EXPECT_EQ(ReadFileText(fixture_.Path("failed.txt")), "f");
  EXPECT_EQ(ReadFileText(fixture_.Path("fresh.txt")), "n");
  bool cleared = false;
  EXPECT_TRUE(WaitFor([&] {
    fixture_.OnCore([&](SyncFilesController&) { cleared = !failed->HasFSErrorOfKind(kKind); });
    return cleared;
  }));
  fixture_.OnCore([&](SyncFilesController&) { EXPECT_FALSE(fresh->HasFSErrorOfKind(kKind)); });
}

// What stands in the way: a small replaced file goes to the archive, one
// above max_file_size_for_versioning is deleted, and a folder where a file
// goes is archived whole, never deleted unseen.
TEST_F(MoveTransferJobFilesTest, WhatStandsInTheWayIsArchivedOrDeleted) {
  fixture_.Set(TransferSettings::kMaxFileSizeForVersioning, "1");
  Received("small.txt", "new small", 1500000000);
  Received("big.bin", "new big", 1500000000);
  Received("was-folder", "new file", 1500000000);
  ASSERT_TRUE(WriteFileText(fixture_.Path("small.txt"), "old small"));
  ASSERT_TRUE(WriteFileText(fixture_.Path("big.bin"), std::string(1048577, 'o')));
  ASSERT_EQ(mkdir(fixture_.Path("was-folder").c_str(), 0755), 0);
  ASSERT_TRUE(WriteFileText(fixture_.Path("was-folder/inside.txt"), "kept inside"));

  EXPECT_EQ(Run(), std::optional<bool>(true));

  EXPECT_EQ(ReadFileText(fixture_.Path("small.txt")), "new small");
  EXPECT_EQ(ReadFileText(fixture_.Path("big.bin")), "new big");
  EXPECT_EQ(ReadFileText(fixture_.Path("was-folder")), "new file");
  EXPECT_EQ(MoveTestFilesHolding(fixture_.Path(".sync/Archive"), "old small").size(), 1u);
  EXPECT_EQ(MoveTestFilesHolding(fixture_.Path(".sync/Archive"), "kept inside").size(), 1u);
  EXPECT_TRUE(MoveTestFilesHolding(fixture_.Path(".sync"), std::string(1048577, 'o')).empty());
}

// A move the storage refuses (an immutable destination folder: EPERM)
// fails: the file stays in the temporary folder, its entry carries the move
// error, the callback hears false, and the other files still move.
TEST_F(MoveTransferJobFilesTest, ARefusedMoveLeavesTheSourceAndFails) {
  Folder("locked");
  SyncFileEntry* refused = Received("locked/file.txt", "refused", 1500000000);
  Received("free.txt", "free", 1500000000);
  ASSERT_EQ(mkdir(fixture_.Path("locked").c_str(), 0755), 0);
  std::optional<bool> result;
  {
    Undeletable held(fixture_.Path("locked"), Undeletable::OnRefusal::kReport);
    if (!held.IsHeld()) GTEST_SKIP() << held.Refusal();
    result = Run();
  }
  EXPECT_EQ(result, std::optional<bool>(false));
  EXPECT_EQ(ReadFileText(Tmp("locked/file.txt")), "refused");
  EXPECT_FALSE(MoveTestExists(fixture_.Path("locked/file.txt")));
  EXPECT_EQ(ReadFileText(fixture_.Path("free.txt")), "free");
  const std::vector<FileEntryFSError> errors = Errors(refused);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].kind, MoveTransferJobFilesToOriginalDestinationJob::kMoveErrorKind);
  EXPECT_EQ(StoredMessage(errors[0]).rfind("Failed to move file in place", 0), 0u)
      << StoredMessage(errors[0]);
  EXPECT_TRUE(log_.Contains("FC[T]: [move] complete - 0"));
}

// A link in the destination where the tree has a folder is not gone
// through: nothing lands where it points, the files stay received, and the
// move fails.
TEST_F(MoveTransferJobFilesTest, ALinkInTheDestinationIsNeverGoneThrough) {
  TempFolder outside;
  Folder("a");
  Received("a/x.txt", "x", 1500000000);
  ASSERT_EQ(symlink(outside.Path().c_str(), fixture_.Path("a").c_str()), 0);
  EXPECT_EQ(Run(), std::optional<bool>(false));
  EXPECT_FALSE(MoveTestExists(outside / "x.txt"));
  EXPECT_EQ(ReadFileText(Tmp("a/x.txt")), "x");
}

// A controller that receives inside the temporary folder (its configured
// path is the destination) is re-rooted there before the files move: its
// tree then names the files where they now are.
TEST(MoveTransferJobFilesRelocateTest, AControllerRootedInTheTemporaryFolderEndsAtTheDestination) {
  TempFolder destination;
  const std::string dest = RealPath(destination.Path().c_str(), false);
  const std::string tmp = dest + "/.sync/tmp_files";
  std::filesystem::create_directories(tmp + "/.sync");
  std::filesystem::create_directories(tmp + "/sub");
  ASSERT_TRUE(WriteFileText(tmp + "/sub/moved.txt", "moved"));
  ScanFolderFixture fixture(tmp);
  fixture.OnCore([&](SyncFilesController& c) {
    c.databaseLoaded = true;
    c.folderPath = dest;
    c.GetShare().serviceFolderPath = tmp + "/.sync";
  });
  fixture.AddEntry("sub", true);
  SyncFileEntry* file = fixture.AddEntry("sub/moved.txt", false);
  EXPECT_EQ(MoveTestRun(fixture), std::optional<bool>(true));
  EXPECT_EQ(ReadFileText(dest + "/sub/moved.txt"), "moved");
  EXPECT_FALSE(MoveTestExists(tmp + "/sub"));
  std::string root;
  std::string full;
  std::string prefs;
  fixture.OnCore([&](SyncFilesController& c) {
    root = c.GetFolderRootPath();
    full = file->GetFullPath();
    prefs = c.GetPrefsFolderPath();
  });
  EXPECT_EQ(root, dest);
  EXPECT_EQ(full, dest + "/sub/moved.txt");
  EXPECT_EQ(prefs, dest + "/.sync");
}

// Before a controller rooted in the temporary folder moves to the
// destination, the share's torrents (which read and write the received
// files where they are) are removed with "relocate", another share's stay,
// and the jobs queued for the temporary root are dropped unrun. The queue's
// root is held here, so the jobs wait and the move's first step is taken by
// hand.
TEST(MoveTransferJobFilesRelocateTest, TheSharesTorrentsAndQueuedJobsEndBeforeTheControllerMoves) {
  ScopedCoreLock lock;
  FakeFilesController fake;
  SyncFilesController& c = fake.Controller();
  const std::string dest = fake.Folder().Path();
  std::filesystem::create_directories(dest + "/.sync/tmp_files/.sync");
  c.folderPath = dest;
  c.SetRootPath(dest + "/.sync/tmp_files");
  c.GetShare().serviceFolderPath = dest + "/.sync/tmp_files/.sync";
  TorrentController torrents;
  c.torrentController = &torrents;
  auto ours = std::make_shared<FakeTorrent>("ours");
  ours->SetShareId(c.GetFolderKey()->GetShareId());
  auto other = std::make_shared<FakeTorrent>("other");
  other->SetShareId(ByteVector(std::string(20, 'o').data(), 20));
  torrents.AddTorrent(ours);
  torrents.AddTorrent(other);
  JobRecorder recorder;
  c.QueueEntryJob(std::make_unique<TestEntryJob>(c, "a.txt", 3, BaseEntryJob::COMPLETE, &recorder,
                                                 nullptr, "waiting"),
                  QueueJobParams());
  ASSERT_EQ(fake.CountJobs("waiting"), 1u);

  LogCapture log(0xFFFFFFFF);
  auto move = std::make_unique<MoveTransferJobFilesToOriginalDestinationJob>(c, [](bool) {});
  EXPECT_EQ(move->GetNextStep(c), BaseEntryJob::PERFORM_DISK);
  EXPECT_EQ(ours->removals, std::vector<std::string>{"relocate"});
  EXPECT_TRUE(other->removals.empty());
  EXPECT_TRUE(fake.JobNames().empty());
  EXPECT_EQ(recorder.Events(), std::vector<std::string>{"unrun waiting"});
  EXPECT_TRUE(log.Contains("FC[FAKE:0001]: removing all queued jobs"));
  EXPECT_EQ(c.GetFolderRootPath(), dest);
  move.reset();
  torrents.RemoveTorrentsOfShare(other->GetShareId(), "test over");
  c.torrentController = nullptr;
}

// A controller that names no preferences folder has no temporary folder
// either: nothing moves (a relative "tmp_files" would be looked for in the
// process's own folder) and the move fails.
TEST(MoveTransferJobFilesNoRootTest, WithoutAPreferencesFolderNothingMovesAndTheMoveFails) {
  ScanFolderFixture fixture;
  fixture.OnCore([](SyncFilesController& c) { c.databaseLoaded = true; });
  fixture.AddEntry("f", false);
  EXPECT_EQ(MoveTestRun(fixture), std::optional<bool>(false));
}

// Received files on another file system than the destination are copied
// into place and the copies' sources go.
TEST_F(MoveTransferJobFilesTest, AcrossFileSystemsTheFilesAreCopiedAndTheSourcesGo) {
  struct stat shm {};
  struct stat here {};
  if (stat("/dev/shm", &shm) != 0 || stat(fixture_.Root().c_str(), &here) != 0 ||
      shm.st_dev == here.st_dev) {
    GTEST_SKIP() << "no second file system at /dev/shm";
  }
  char pattern[] = "/dev/shm/move-test-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string elsewhere = pattern;
  // Mounted there, not linked: no link below the root is followed for a
  // write. Every thread of the program sees the mount, which goes with the
  // test.
  if (mount(elsewhere.c_str(), Tmp("").c_str(), nullptr, MS_BIND, nullptr) != 0) {
    std::filesystem::remove_all(elsewhere);
    GTEST_SKIP() << "cannot mount the second file system (needs root)";
  }
  struct Unmount {
    std::string path;
    std::string elsewhere;
    ~Unmount() {
      umount2(path.c_str(), MNT_DETACH);
      std::filesystem::remove_all(elsewhere);
    }
  } unmount{Tmp(""), elsewhere};
  Folder("d");
  Received("d/far.txt", "far away", 1500000000);

  EXPECT_EQ(Run(), std::optional<bool>(true));
  EXPECT_EQ(ReadFileText(fixture_.Path("d/far.txt")), "far away");
  EXPECT_FALSE(MoveTestExists(elsewhere + "/d/far.txt"));
}

}  // namespace
