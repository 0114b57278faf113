#include "fs/jobs/NewEntryJob.h"
#include "fs/jobs/NewEntryWithAbsolutePathJob.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/Settings.h"
#include "fs/FileChangeStamp.h"
#include "fs/FileInfoImpl.h"
#include "fs/FullFileIndexer.h"
#include "fs/PreviousJobRunContext.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/storage/SQLiteStatement.h"
#include "fs/storage/SQLiteTransaction.h"
#include "fs/storage/SyncDb.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/BadFileHandle.h"
#include "fs/util/Handle.h"
#include "logging/LogCategory.h"
#include "logging/LogClass.h"
#include "support/IndexingFolder.h"
#include "support/LogCapture.h"
#include "support/StorageFolder.h"
#include "support/TempFolder.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/linux/FileTimes.h"
#include "util/string/HexText.h"

namespace {

constexpr uint64_t kMiB = 1048576;

std::string Hex(const std::pair<const uint8_t*, size_t>& bytes) {
  std::string hex = UpperHex(bytes.first, bytes.second);
  for (char& c : hex) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return hex;
}

// The entry at relative once the controller is idle; its fields are read on
// the core thread.
struct Seen {
  bool found = false;
  uint32_t type = 0;
  uint64_t size = 0;
  uint32_t pieces = 0;
  std::string hash;
  bool signedByKey = false;
  bool forceUpdate = false;
  std::vector<uint32_t> errorKinds;
};

Seen Look(IndexingFolder& folder, const std::string& relative) {
  Seen seen;
  folder.OnCore([&] {
    SyncFilesController& controller = folder.Controller();
    const SyncFileEntry* entry = controller.FindEntry(relative);
    if (entry == nullptr) return;
    seen.found = true;
    seen.type = entry->GetType();
    seen.size = entry->GetSize();
    seen.pieces = entry->GetTotalPieces();
    seen.hash = Hex(entry->GetHash());
    seen.signedByKey = controller.GetFolderKey()->VerifyEntrySignature(
        *entry, controller.GetShare(), controller.GetShare().GetHashingMode());
    seen.forceUpdate = entry->IsForceUpdate();
    for (const FileEntryFSError& record : entry->GetFSErrorsVector()) {
      seen.errorKinds.push_back(record.kind);
    }
  });
  return seen;
}

uint64_t PieceSize(IndexingFolder& folder, uint64_t size) {
  return FullFileIndexer::CalcPieceSizeFromSettings(*folder.Controller().runContext, size);
}

TEST(NewEntryJobTest, ANewFileIsHashedIntoTheToolsPiecesSignedAndPutInTheTree) {
  IndexingFolder folder;
  const uint64_t size = 3 * kMiB + 12345;  // a partial last piece
  const std::string path = folder.WriteFile("dir/f.bin", size, 7);
  // The folder entry the file goes under.
  folder.QueueNewEntry("dir");
  ASSERT_TRUE(folder.WaitIdle());
  folder.QueueNewEntry("dir/f.bin");
  ASSERT_TRUE(folder.WaitIdle());

  const std::vector<std::string> pieces = ToolPieceDigests(path, PieceSize(folder, size));
  ASSERT_GT(pieces.size(), 1u);
  const Seen seen = Look(folder, "dir/f.bin");
  ASSERT_TRUE(seen.found);
  EXPECT_EQ(seen.type, SyncFileEntry::kTypeFile);
  EXPECT_EQ(seen.size, size);
  EXPECT_EQ(seen.pieces, pieces.size());
  EXPECT_EQ(seen.hash, ToolFileHash(pieces));
  EXPECT_TRUE(seen.signedByKey);
  EXPECT_TRUE(Look(folder, "dir").found);
  // The file's metadata row: its key the file hash, its pieces the tools'.
  std::string meta;
  folder.OnCore([&] {
    const auto [hash, length] = folder.Controller().FindEntry("dir/f.bin")->GetHash();
    const ByteVector value =
        folder.Controller().database->GetQueuedMeta(ByteVector(hash, length)).value;
    meta.assign(value.begin(), value.end());
  });
  std::string joined;
  for (const std::string& piece : pieces) joined += piece;
  const std::string marker = "6:pieces" + std::to_string(pieces.size() * 20) + ":";
  const size_t at = meta.find(marker);
  ASSERT_NE(at, std::string::npos) << meta.substr(0, 80);
  const std::string digests = meta.substr(at + marker.size(), pieces.size() * 20);
  EXPECT_EQ(Hex({reinterpret_cast<const uint8_t*>(digests.data()), digests.size()}), joined);
  const std::vector<std::string> notices = folder.Notices();
  EXPECT_NE(std::find(notices.begin(), notices.end(), "added:dir/f.bin"), notices.end());
}

// What a scan finds is published for the fast merge: each new entry joins
// the tree's list of changes in the order of its otime and raises this
// agent's own watermark, so a peer asking for what lies past the watermark
// it knows gets every one of them.
TEST(NewEntryJobTest, NewEntriesArePublishedInTheOrderOfTheirOtimes) {
  IndexingFolder folder;
  folder.WriteFile("first", 3 * kMiB, 1);
  folder.WriteFile("second", 100, 2);
  folder.OnCore([&] {
    folder.QueueNewEntryOnCore("first");
    folder.QueueNewEntryOnCore("second");
  });
  ASSERT_TRUE(folder.WaitIdle());
  folder.OnCore([&] {
    SyncFileEntryTree& tree = folder.Controller().GetTree();
    std::vector<std::string> published;
    uint64_t previous = 0;
    for (SyncFileEntry* entry = tree.GetRoot().NextLink(); entry != &tree.GetRoot();
         entry = entry->NextLink()) {
      published.push_back(entry->GetRelativePath());
      EXPECT_GT(entry->GetOTime(), previous) << entry->GetRelativePath();
      previous = entry->GetOTime();
    }
    std::sort(published.begin(), published.end());
    EXPECT_EQ(published, (std::vector<std::string>{"first", "second"}));
    ASSERT_FALSE(tree.GetOwnerOtimes().empty());
    EXPECT_EQ(tree.GetOwnerOtimes()[0], previous);
    EXPECT_EQ(tree.GetHeldEntryCount(), 0u);
  });
}

TEST(NewEntryJobTest, AFileUnchangedSinceThePreviousRunTakesItsHashesOver) {
  StorageFolder storage;
  LogCapture log(0xFFFFFFFFu);
  IndexingFolder folder;
  const int64_t mtime = 1700000000;
  folder.WriteFile("same.bin", 5000, 1, mtime);
  const std::string changed = folder.WriteFile("changed.bin", 5000, 2, mtime + 10);
  // The previous run's hash of both, unlike any that hashing gives.
  const std::string fake(20, '\xAB');
  folder.OnCore([&] {
    SyncFilesController& controller = folder.Controller();
    {
      SyncDb db(storage.Folder() / "prev.db");
      ASSERT_TRUE(db.Init(nullptr, kDbPreloadNone));
      SyncFileEntryTree tree(controller.GetSharePtr(), controller.settings, '/');
      SQLiteStatement statement;
      SQLiteTransaction transaction(db.GetFilesDb());
      for (const char* name : {"same.bin", "changed.bin"}) {
        SyncFileEntry detached(controller.GetShare(), PathVector::FromString(name, '/'),
                               ByteVector(fake.data(), fake.size()), 1, 5000,
                               SyncFileEntry::kTypeFile);
        detached.SetState(SyncFileEntry::kStateCreated);
        detached.SetMTime(mtime);
        ASSERT_TRUE(db.SaveFile(*tree.InsertEntryCopy(detached), statement));
      }
    }
    BencEntity config(BENC_DICT);
    config.AsDict().InsertString("db_name", "prev.db");
    controller.previousRunContext = std::make_shared<PreviousJobRunContext>(&controller, config);
    ASSERT_TRUE(controller.previousRunContext->Initialize());
    controller.previousRunContext->ReadFiles(controller.GetTree());
  });

  const uint64_t before = folder.Controller().GetBytesRead();
  folder.QueueNewEntry("same.bin");
  folder.QueueNewEntry("changed.bin");
  ASSERT_TRUE(folder.WaitIdle());

  std::string fakeHex;
  for (int i = 0; i < 20; ++i) fakeHex += "ab";
  EXPECT_EQ(Look(folder, "same.bin").hash, fakeHex) << "taken over without hashing";
  EXPECT_EQ(Look(folder, "changed.bin").hash,
            ToolFileHash(ToolPieceDigests(changed, PieceSize(folder, 5000))));
  EXPECT_EQ(folder.Controller().GetBytesRead() - before, 5000u) << "only the changed file read";
  EXPECT_TRUE(log.Contains("found previous run entry for tree path (same.bin)"));
  folder.OnCore([&] {
    const PreviousJobRunContext& context = *folder.Controller().previousRunContext;
    EXPECT_EQ(context.FindEntry(PathVector::FromString("same.bin", '/')), nullptr);
    EXPECT_EQ(context.FindEntry(PathVector::FromString("changed.bin", '/')), nullptr);
  });
}

TEST(NewEntryJobTest, OnlyFilesAboveTheThresholdAreIndexedAloneAtTheRoot) {
  struct Case {
    uint64_t size;
    bool alone;
  };
  const Case cases[] = {{3 * kMiB, true}, {2097152, false}, {2097153, true}, {10240, false}};
  IndexingFolder folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string name = "f" + std::to_string(c.size);
    folder.WriteFile(name, c.size, 3);
    folder.OnCore([&] {
      NewEntryJob job(folder.Controller(), folder.EventFor(name), SyncFileEntry::kTypeFile,
                      ScanContext(), 0);
      ASSERT_EQ(job.GetTargetPath() != nullptr, c.alone);
      if (c.alone) {
        EXPECT_TRUE(job.GetTargetPath()->IsEmpty()) << "held at the folder root";
      }
    });
    folder.QueueNewEntry(name);
    ASSERT_TRUE(folder.WaitIdle());
    EXPECT_EQ(Look(folder, name).size, c.size);
  }
}

TEST(NewEntryJobTest, AFileUnchangedAgainstItsEntryIsNotHashedAgain) {
  IndexingFolder folder;
  folder.WriteFile("a.bin", 100000, 1, 1700000000);
  folder.QueueNewEntry("a.bin");
  ASSERT_TRUE(folder.WaitIdle());
  const Seen first = Look(folder, "a.bin");
  ASSERT_FALSE(first.hash.empty());

  // A peer's version inserted for download holds no piece yet: its hash
  // says nothing of the bytes on disk, which may be a local change of the
  // same size and second.
  struct Case {
    const char* what;
    int64_t mtime;
    bool awaitingDownload;
    bool hashed;
  };
  const Case cases[] = {{"same size and time", 1700000000, false, false},
                        {"a new modification time", 1700000100, false, true},
                        {"a peer's version without pieces", 1700000100, true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    folder.WriteFile("a.bin", 100000, 1, c.mtime);
    if (c.awaitingDownload) {
      folder.OnCore([&] { folder.Controller().FindEntry("a.bin")->SetHavePieces(0); });
    }
    const uint64_t before = folder.Controller().GetBytesRead();
    folder.OnCore([&] {
      NewEntryJob job(folder.Controller(), folder.EventFor("a.bin"), SyncFileEntry::kTypeFile,
                      ScanContext(), 0);
      job.PerformMain(folder.Controller());
      EXPECT_EQ(job.NeedsHashingNow(), c.hashed);
    });
    folder.QueueNewEntry("a.bin");
    ASSERT_TRUE(folder.WaitIdle());
    EXPECT_EQ(folder.Controller().GetBytesRead() - before, c.hashed ? 100000u : 0u);
    EXPECT_EQ(Look(folder, "a.bin").hash, first.hash) << "same content, same hash";
  }
}

// A 40 MiB file whose hashing meets a waiting job: only a job of a higher
// class pauses it, and the resumed run goes on where it stopped.
TEST(NewEntryJobTest, AHigherClassJobPausesTheHashingWhichResumesAndHashesEachByteOnce) {
  struct Case {
    FCPriority waiting;
    bool paused;
  };
  const Case cases[] = {{2, false}, {4, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.waiting);
    IndexingFolder folder;
    const uint64_t size = 40 * kMiB;
    const std::string path = folder.WriteFile("big.bin", size, 9);
    JobRecorder recorder;
    LogCapture log(0xFFFFFFFF);
    bool bigInTreeAtOtherStart = false;
    uint64_t hashedAtOtherStart = 0;
    folder.OnCore([&] {
      SyncFilesController& controller = folder.Controller();
      folder.QueueNewEntryOnCore("big.bin");
      // Held back by the large file's registration at the root, it waits in
      // its list while the hashing runs.
      auto other = std::make_unique<TestEntryJob>(controller, "other", c.waiting,
                                                  BaseEntryJob::COMPLETE, &recorder);
      other->onStart = [&] {
        bigInTreeAtOtherStart = controller.FindEntry("big.bin") != nullptr;
        hashedAtOtherStart = controller.GetBytesRead();
      };
      controller.QueueEntryJob(std::move(other));
    });
    ASSERT_TRUE(folder.WaitIdle());
    // Not paused, the file is hashed alone; paused, only after some progress.
    EXPECT_EQ(bigInTreeAtOtherStart, !c.paused);
    EXPECT_GT(hashedAtOtherStart, 0u);
    EXPECT_EQ(log.Contains("indexing resumed"), c.paused);
    EXPECT_EQ(log.Contains("FC[T]: preempting torrent creation for \"" + path +
                           "\" due to high-prio jobs in FC queue"),
              c.paused);
    EXPECT_EQ(recorder.Events(), std::vector<std::string>{"other"});
    EXPECT_EQ(folder.Controller().GetBytesRead(), size) << "every byte hashed once";
    const Seen seen = Look(folder, "big.bin");
    EXPECT_EQ(seen.hash, ToolFileHash(ToolPieceDigests(path, PieceSize(folder, size))));
  }
}

TEST(NewEntryJobTest, WithoutItsDiskPoolTheJobCancelsWithItsLogLine) {
  IndexingFolder folder;
  const std::string path = folder.WriteFile("f.bin", 5000, 2);
  LogCapture log(0xFFFFFFFF);
  folder.OnCore([&] {
    SyncFilesController& controller = folder.Controller();
    NewEntryJob job(controller, folder.EventFor("f.bin"), SyncFileEntry::kTypeFile, ScanContext(),
                    0);
    ASSERT_EQ(job.PerformMain(controller), BaseEntryJob::PERFORM_DISK);
    // The pools go at shutdown before the last jobs.
    const std::shared_ptr<RunContext> saved = controller.runContext;
    auto withoutDisk = std::make_shared<RunContext>();
    withoutDisk->workers = saved->workers;
    controller.runContext = withoutDisk;
    EXPECT_EQ(job.PerformIndexing(controller), BaseEntryJob::COMPLETE);
    EXPECT_TRUE(job.Complete(controller));
    controller.runContext = saved;
  });
  EXPECT_TRUE(log.Contains("FC[T]: cancelling new entry job for \"" + path +
                           "\" - disk thread pool is unavailable"));
  EXPECT_FALSE(Look(folder, "f.bin").found);
}

// The local bridge whose file handles for one path never open, failing
// with a chosen system error.
// Fails every open of one path with error, or only the first one with once
// (a file replaced between its listing and its opening).
class FailingOpenBridge : public FSBridgeImpl {
 public:
  FailingOpenBridge(std::string path, int error, bool once = false)
      : path_(std::move(path)), error_(error), once_(once) {}
  std::shared_ptr<SyncHandle> CreateHandle(const std::string& path,
                                           uint32_t entryType) const override {
    if (path == path_ && !(once_ && failed_.exchange(true))) {
      return std::make_shared<BadFileHandle>(path, error_);
    }
    return FSBridgeImpl::CreateHandle(path, entryType);
  }

 private:
  std::string path_;
  int error_;
  bool once_;
  mutable std::atomic<bool> failed_{false};
};

TEST(NewEntryJobTest, AFileThatCannotBeIndexedIsRecordedByItsErrorNumber) {
  struct Case {
    int error;
    uint32_t kind;
  };
  const Case cases[] = {
      {EACCES, 2}, {SyncFileEntry::kLockedSystemError, 1}, {EIO, 14}, {ENXIO, 14}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    IndexingFolder folder;
    const std::string path = folder.WriteFile("locked.bin", 5000, 4);
    folder.OnCore([&] {
      folder.Controller().GetShare().bridge = std::make_shared<FailingOpenBridge>(path, c.error);
    });
    LogCapture log(0xFFFFFFFF);
    folder.QueueNewEntry("locked.bin");
    ASSERT_TRUE(folder.WaitIdle());
    EXPECT_TRUE(
        log.Contains("FC[T]: cancelling new entry job for \"" + path + "\" - failed to init tf"));
    const Seen seen = Look(folder, "locked.bin");
    ASSERT_TRUE(seen.found) << "kept with its error, to be indexed again";
    EXPECT_EQ(seen.errorKinds, std::vector<uint32_t>{c.kind});
    EXPECT_TRUE(seen.forceUpdate);
    EXPECT_TRUE(seen.hash.empty());
    uint64_t withErrors = 0;
    int stored = 0;
    folder.OnCore([&] {
      SyncFilesController& controller = folder.Controller();
      withErrors = controller.entriesWithErrors;
      const SyncFileEntry* entry = controller.FindEntry("locked.bin");
      stored = controller.GetStoredError(entry->GetFSErrorsVector().front()).system_error;
    });
    EXPECT_EQ(withErrors, 1u);
    EXPECT_EQ(stored, c.error);
  }
}

// A failed job's path is checked again on its own back-off, never at once:
// here a file that cannot be opened, with locked files skipped, which once
// was posted again and failed again as fast as the jobs ran. The path waits
// 1 s, then 2 s; meanwhile no new entry job is made for it, and another
// file is indexed; once it opens, the entry is made and the back-off goes.
TEST(NewEntryJobTest, AFailedPathIsCheckedAgainOnItsOwnBackOff) {
  IndexingFolder folder;
  folder.Set(TransferSettings::kTransferJobSkipLockedFiles, "true");
  const std::string path = folder.WriteFile("locked.bin", 5000, 4);
  folder.WriteFile("other.bin", 5000, 5);
  std::shared_ptr<FSBridgeImplBase> opening;
  folder.OnCore([&] {
    opening = folder.Controller().GetShare().bridge;
    folder.Controller().GetShare().bridge = std::make_shared<FailingOpenBridge>(path, EACCES);
  });
  LogCapture log(0xFFFFFFFF);
  const std::string failed = "cancelling new entry job for \"" + path + "\" - failed to init tf";
  folder.QueueNewEntry("locked.bin");
  ASSERT_TRUE(folder.WaitIdle());
  EXPECT_EQ(log.CountContaining(failed), 1u) << "not posted again at once";
  EXPECT_TRUE(log.Contains("fs event for path \"" + path + "\" posted again in 1 s"));

  int64_t now = CachedMonotonicSeconds();
  folder.OnCore([&] {
    SyncFilesController& controller = folder.Controller();
    EXPECT_TRUE(controller.GetEntryRetries().IsWaiting(path, now));
    // What a scan finds meanwhile waits too; the other file does not.
    controller.QueueNewEntryJob(folder.EventFor("locked.bin"), SyncFileEntry::kTypeFile,
                                ScanContext());
    controller.QueueNewEntryJob(folder.EventFor("other.bin"), SyncFileEntry::kTypeFile,
                                ScanContext());
  });
  ASSERT_TRUE(folder.WaitIdle());
  EXPECT_EQ(log.CountContaining(failed), 1u);
  EXPECT_TRUE(Look(folder, "other.bin").found);

  // Due: the check runs and fails again, now waiting 2 s.
  now += 1;
  folder.OnCore([&] {
    CoreClock::seconds.store(now);
    folder.Controller().PostDueEntryRetries();
  });
  ASSERT_TRUE(folder.WaitIdle());
  EXPECT_EQ(log.CountContaining(failed), 2u);
  EXPECT_TRUE(log.Contains("fs event for path \"" + path + "\" posted again in 2 s"));

  // The file opens now: the next check makes its entry and clears the wait.
  folder.OnCore([&] {
    folder.Controller().GetShare().bridge = opening;
    CoreClock::seconds.store(now + 2);
    folder.Controller().PostDueEntryRetries();
  });
  ASSERT_TRUE(folder.WaitIdle());
  EXPECT_TRUE(Look(folder, "locked.bin").found);
  folder.OnCore([&] { EXPECT_EQ(folder.Controller().GetEntryRetries().Size(), 0u); });
}

// A local file handle that runs a change of its file once, right after its
// first read has returned: the file changes while it is being hashed.
class ChangingFileHandle : public FileHandle {
 public:
  ChangingFileHandle(std::string path, std::function<void()> change)
      : FileHandle(std::move(path)), change_(std::move(change)) {}
  uint32_t ReadAsync(void* buffer, uint32_t length, uint64_t offset, IOResult* result) override {
    const uint32_t count = FileHandle::ReadAsync(buffer, length, offset, result);
    if (!changed_.exchange(true)) change_();
    return count;
  }

 private:
  std::function<void()> change_;
  std::atomic<bool> changed_{false};
};

// Local file information as a file system that keeps whole seconds only
// gives it.
class WholeSecondsFileInfo : public FileInfoImpl {
 public:
  using FileInfoImpl::FileInfoImpl;
  FileChangeStamp GetChangeStamp() const override {
    FileChangeStamp stamp = FileInfoImpl::GetChangeStamp();
    stamp.mtime.tv_nsec = 0;
    stamp.ctime.tv_nsec = 0;
    return stamp;
  }
};

// The local bridge whose indexing handles of one path change the file during
// the first run only, or during every run; its file information is in whole
// seconds where asked.
class ChangingFileBridge : public FSBridgeImpl {
 public:
  ChangingFileBridge(std::string path, std::function<void()> change, bool everyRun,
                     bool wholeSeconds)
      : path_(std::move(path)),
        change_(std::move(change)),
        everyRun_(everyRun),
        wholeSeconds_(wholeSeconds) {}
  SyncFileInfo CreateFileInfo(const std::string& path, uint32_t flags) const override {
    if (!wholeSeconds_) return FSBridgeImpl::CreateFileInfo(path, flags);
    return SyncFileInfo(std::make_shared<WholeSecondsFileInfo>(path, flags));
  }
  std::shared_ptr<SyncHandle> CreateHandle(const std::string& path,
                                           uint32_t entryType) const override {
    if (path == path_ && entryType == SyncHandle::kTypeFile &&
        (everyRun_ || !used_.exchange(true))) {
      return std::make_shared<ChangingFileHandle>(path, change_);
    }
    return FSBridgeImpl::CreateHandle(path, entryType);
  }
  // Reads go through CreateHandle's handles.
  std::shared_ptr<SyncHandle> CreateAsyncFileHandle(const std::string& /*path*/,
                                                    AsyncIO* /*target*/) const override {
    return nullptr;
  }

 private:
  std::string path_;
  std::function<void()> change_;
  bool everyRun_;
  bool wholeSeconds_;
  mutable std::atomic<bool> used_{false};
};

void WriteAt(const std::string& path, uint64_t offset, const std::string& bytes) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(static_cast<std::streamoff>(offset));
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Rewrites the first page in place and puts the modification time back to
// seconds and nanoseconds: size, file id and the time in whole seconds stay.
void RewriteKeepingTheSecond(const std::string& path, int64_t seconds, long nanoseconds) {
  WriteAt(path, 0, std::string(4096, 'w'));
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(seconds), nanoseconds}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A file changed while it is hashed, in each of the ways that leave the bytes
// the indexer asked for in place (so that the indexer itself sees nothing),
// each changing one of size, modification time, inode change time and file
// id: the hash is not taken, the file is hashed again and its entry
// describes the file as it is now. On a file system with whole seconds only,
// a rewrite within the second of the file's last change leaves even those
// as they were: the file is hashed again once that second has passed. A file
// that changes during every run gets the indexing error after three runs.
TEST(NewEntryJobTest, AFileChangedWhileItIsHashedIsHashedAgain) {
  constexpr int64_t kOldMTime = 1600000000;
  constexpr uint64_t kSize = 3 * kMiB;  // whole pages: an append ends on a page boundary
  struct Case {
    const char* name;
    std::function<void(const std::string& path)> change;
    bool everyRun;
    bool wholeSeconds = false;
  };
  const Case cases[] = {
      {"append of a page, time kept",
       [](const std::string& path) {
         std::ofstream(path, std::ios::app | std::ios::binary) << std::string(4096, 'a');
         FileTimes::SetTimes(path.c_str(), kOldMTime, true);
       },
       false},
      {"overwrite in place",
       [](const std::string& path) {
         WriteAt(path, 0, std::string(4096, 'o'));
         WriteAt(path, kSize - 4096, std::string(4096, 'o'));
       },
       false},
      {"rename over it, same size and time",
       [](const std::string& path) {
         const std::string other = path + ".new";
         std::ofstream(other, std::ios::binary) << std::string(kSize, 'r');
         FileTimes::SetTimes(other.c_str(), kOldMTime, true);
         std::rename(other.c_str(), path.c_str());
       },
       false},
      {"rewrite in place, time put back to its second with new nanoseconds",
       [](const std::string& path) { RewriteKeepingTheSecond(path, kOldMTime, 123456789); }, false},
      {"rewrite in place within the second, whole-second file system",
       [](const std::string& path) { RewriteKeepingTheSecond(path, kOldMTime, 0); }, false, true},
      {"appended during every run",
       [](const std::string& path) {
         std::ofstream(path, std::ios::app | std::ios::binary) << std::string(4096, 'e');
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IndexingFolder folder;
    const std::string path = folder.WriteFile("f.bin", kSize, 11, kOldMTime);
    folder.OnCore([&] {
      folder.Controller().GetShare().bridge = std::make_shared<ChangingFileBridge>(
          path, [&c, path] { c.change(path); }, c.everyRun, c.wholeSeconds);
    });
    LogCapture log(LogCategory::kFiles);
    folder.QueueNewEntry("f.bin");
    ASSERT_TRUE(folder.WaitIdle());
    LogClass::Instance().Flush();
    // Whole seconds: where the clock passed a second between the writing of
    // the file and the rewrite, the inode change time tells the change.
    const bool changed = log.Contains("FC[T]: file \"" + path + "\" changed while it was indexed");
    const bool mayHave =
        log.Contains("FC[T]: file \"" + path + "\" may have changed while it was indexed");
    EXPECT_TRUE(c.wholeSeconds ? changed || mayHave : changed && !mayHave);
    const Seen seen = Look(folder, "f.bin");
    ASSERT_TRUE(seen.found);
    if (c.everyRun) {
      EXPECT_TRUE(log.Contains("FC[T]: indexing file \"" + path + "\" again (run 3)"));
      EXPECT_EQ(seen.errorKinds, std::vector<uint32_t>{14});
      EXPECT_TRUE(seen.hash.empty());
      EXPECT_TRUE(seen.forceUpdate);
      continue;
    }
    const uint64_t size = static_cast<uint64_t>(SyncFileInfo::CreateLocal(path).GetSize());
    EXPECT_EQ(seen.size, size);
    EXPECT_EQ(seen.hash, ToolFileHash(ToolPieceDigests(path, PieceSize(folder, size))));
    EXPECT_TRUE(seen.errorKinds.empty());
  }
}

TEST(NewEntryJobTest, AFileGoneBeforeItsHashingMakesNoEntryAndIsCheckedAgain) {
  IndexingFolder folder;
  const std::string path = folder.WriteFile("gone.bin", 5000, 4);
  folder.QueueNewEntry("gone.bin");
  ASSERT_TRUE(folder.WaitIdle());
  ASSERT_TRUE(Look(folder, "gone.bin").found);
  // Changed on disk, and gone for a moment when the disk step opens it, as
  // when a file is replaced by a rename over it.
  folder.WriteFile("gone.bin", 6000, 5);
  folder.OnCore([&] {
    folder.Controller().GetShare().bridge = std::make_shared<FailingOpenBridge>(path, ENOENT, true);
  });
  LogCapture log(0xFFFFFFFF);
  folder.QueueNewEntry("gone.bin");
  ASSERT_TRUE(folder.WaitIdle());
  EXPECT_TRUE(
      log.Contains("FC[T]: cancelling NewEntryJob, file \"" + path + "\" does not exist anymore"));
  // The path is looked at again by an event check, which indexes what is
  // there now; the failed attempt left no error behind.
  LogClass::Instance().Flush();
  EXPECT_TRUE(log.Contains("FC[T]: fs event for entry \"" + path + "\""));
  const Seen seen = Look(folder, "gone.bin");
  EXPECT_EQ(seen.size, 6000u);
  EXPECT_TRUE(seen.errorKinds.empty());
}

// A file there at every check but gone at every open (an object listed and
// found whose reads a service answers "no such key"): the first check again
// goes at once, as for a file replaced under its hashing, the next waits 2 s
// of back-off, where once the checks and jobs went round as fast as they
// ran.
TEST(NewEntryJobTest, AFileGoneAtEveryOpenWaitsItsBackOff) {
  IndexingFolder folder;
  const std::string path = folder.WriteFile("gone.bin", 5000, 4);
  folder.QueueNewEntry("gone.bin");
  ASSERT_TRUE(folder.WaitIdle());
  ASSERT_TRUE(Look(folder, "gone.bin").found);
  folder.WriteFile("gone.bin", 6000, 5);
  folder.OnCore([&] {
    folder.Controller().GetShare().bridge = std::make_shared<FailingOpenBridge>(path, ENOENT);
  });
  LogCapture log(0xFFFFFFFF);
  folder.QueueNewEntry("gone.bin");
  ASSERT_TRUE(folder.WaitIdle());
  EXPECT_EQ(
      log.CountContaining("cancelling NewEntryJob, file \"" + path + "\" does not exist anymore"),
      2u);
  EXPECT_TRUE(log.Contains("fs event for path \"" + path + "\" posted again in 2 s"));
}

TEST(NewEntryJobTest, AnAbsolutePathJobNamesItsEntryByThePathAndReportsItsFailureOnce) {
  struct Case {
    bool fails;
    bool skipLocked;
    size_t failures;
  };
  const Case cases[] = {{false, false, 0}, {true, false, 1}, {true, true, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.fails << c.skipLocked);
    IndexingFolder folder;
    const std::string path = folder.WriteFile("outside.bin", 5000, 6);
    if (c.fails) {
      folder.OnCore([&] {
        folder.Controller().GetShare().bridge = std::make_shared<FailingOpenBridge>(path, EIO);
      });
    }
    folder.OnCore([&] {
      SyncFilesController& controller = folder.Controller();
      controller.QueueEntryJob(std::make_unique<NewEntryWithAbsolutePathJob>(
          controller, SyncFileInfo::CreateLocal(path), PathVector::FromString("item", '/'),
          ScanContext(), c.skipLocked, true));
    });
    ASSERT_TRUE(folder.WaitIdle());
    const std::vector<std::string> notices = folder.Notices();
    EXPECT_EQ(std::count(notices.begin(), notices.end(), "failed:" + path), c.failures);
    std::string nameOnDisk;
    folder.OnCore([&] {
      const SyncFileEntry* entry = folder.Controller().FindEntry("item");
      if (entry != nullptr) nameOnDisk = entry->GetDiskNameCStr();
    });
    if (!c.fails) {
      EXPECT_EQ(nameOnDisk, path);
    }
  }
}

TEST(NewEntryJobTest, ANameThatIsNotUtf8MakesNoEntry) {
  IndexingFolder folder;
  const std::string name = "bad\xff.txt";
  const std::string path = folder.WriteFile(name, 10, 5);
  LogCapture log(0xFFFFFFFF);
  folder.QueueNewEntry(name);
  ASSERT_TRUE(folder.WaitIdle());
  EXPECT_TRUE(log.Contains("FC[T]: Won't create new entry \"" + path + "\", invalid unicode"));
  EXPECT_FALSE(Look(folder, name).found);
  const std::vector<std::string> notices = folder.Notices();
  EXPECT_NE(std::find(notices.begin(), notices.end(), "skipped:" + name + ":invalid unicode"),
            notices.end());
}

}  // namespace
