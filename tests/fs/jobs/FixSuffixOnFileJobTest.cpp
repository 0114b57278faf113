#include "fs/jobs/FixSuffixOnFileJob.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/PeerID.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "fs/DiskStampIndex.h"
#include "fs/jobs/DirectPostDownloadJob.h"
#include "fs/jobs/SaveFileEntriesJob.h"
#include "fs/storage/ConversionTableStorage.h"
#include "fs/storage/FSAclStorage.h"
#include "fs/storage/HaveBitfieldStorage.h"
#include "fs/storage/PeerIDStorage.h"
#include "fs/storage/SQLiteRow.h"
#include "fs/storage/SyncDb.h"
#include "fs/strategy/ReadOnlyStrategy.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/FakeFilesController.h"
#include "support/LogCapture.h"
#include "support/PostDownloadFolder.h"
#include "support/TempFolder.h"
#include "torrent/BaseTorrentFile.h"
#include "torrent/FileStorage.h"

namespace {

constexpr const char* kNew = "the downloaded version, whole";

std::string FixSuffixLine(const std::string& text) {
  return "FC[T]: " + text;
}

// Each case downloads kNew into "f" through a suffix file in the preferences
// folder and reads the disk back: what "f" holds, what went to the archive,
// whether the download file is left, the post-download result and the
// error kinds the entry carries.
TEST(FixSuffixOnFileJobTest, TheDownloadReplacesThePreviousVersionUnlessItWasEditedHere) {
  // clang-format off
  const struct {
    const char* name;
    const char* old;   // at the destination before, as the tree recorded it
    const char* edit;  // written over it afterwards, unknown to the tree
    const char* overwriteChanges;
    int suffixDelta;  // bytes more (or fewer) in the download file than the entry's size
    int failRenames;
    bool renames;
    bool refuseTimes;
    bool copyFails;
    const char* expected;  // what "f" holds at the end, nullptr for nothing
    std::vector<const char*> archived;
    bool downloadLeft;
    int result;
    std::vector<uint32_t> kinds;
    const char* logged;
  } cases[] = {
      {"nothing at the destination", nullptr, nullptr, "0", 0, 0, true, false, false, kNew, {},
       false, 1, {}, nullptr},
      {"the previous version goes to the archive", "version one", nullptr, "0", 0, 0, true, false,
       false, kNew, {"version one"}, false, 1, {}, "moving old version of file"},
      {"a local edit is kept", "version one", "edited here meanwhile", "0", 0, 0, true, false,
       false, "edited here meanwhile", {}, false, 0, {},
       "found original file while trying to fix suffix on file"},
      // As a restart after a kill finds it: the download's content placed by
      // an earlier run that the tree does not record.
      {"the content placed unknown to the tree is kept", nullptr, kNew, "0", 0, 0, true, false,
       false, kNew, {}, false, 0, {}, "will fetch current state and retry"},
      {"a local edit is archived with overwrite_changes", "version one", "edited here meanwhile",
       "1", 0, 0, true, false, false, kNew, {"edited here meanwhile"}, false, 1, {}, nullptr},
      {"a longer download file is cut", nullptr, nullptr, "0", 1, 0, true, false, false, kNew, {},
       false, 1, {}, "will truncate before move"},
      {"a shorter download file is not moved", nullptr, nullptr, "0", -1, 0, true, false, false,
       nullptr, {}, true, 0, {18}, "is shorter than expected"},
      {"a rename failing once is retried", nullptr, nullptr, "0", 0, 1, true, false, false, kNew,
       {}, false, 1, {}, "will fetch current state and retry"},
      {"a rename failing twice ends it", nullptr, nullptr, "0", 0, 2, true, false, false, nullptr,
       {}, true, 0, {18}, "TorrentFile: failed to fix suffix on file"},
      {"refused times leave the file in place", nullptr, nullptr, "0", 0, 0, true, true, false,
       kNew, {}, false, 0, {5}, "unable to write attrs to file"},
      {"storage without rename copies", "version one", nullptr, "0", 0, 0, false, false, false,
       kNew, {"version one"}, false, 1, {}, nullptr},
      {"an unknown file where a copy goes is kept", nullptr, "not the tree's", "0", 0, 0, false,
       false, false, "not the tree's", {}, false, 0, {},
       "found original file while trying to fix suffix on file"},
      {"a failed copy keeps the download and removes what it wrote", nullptr, nullptr, "0", 0, 0,
       false, false, true, nullptr, {}, true, 0, {18}, nullptr},
  };
  // clang-format on
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    PostDownloadFolder folder;
    folder.Fixture().Set(TransferSettings::kOverwriteChanges, test.overwriteChanges);
    if (std::string(test.overwriteChanges) != "0") {
      // overwrite_changes counts only where this agent may not write.
      folder.OnCore([](SyncFilesController& c) {
        const ScopedCoreLock lock;
        ShareContext& share = c.GetShare();
        share.key = FolderKey::FromSecretString(share.key->GetSecret()->DeriveReadOnly(), 2);
        c.strategy = std::make_shared<ReadOnlyStrategy>(c);
      });
    }
    const std::string path = folder.Path("f");
    SyncFileEntry* entry = folder.AddFile("f", kNew);
    // The number the controller gives every entry it inserts.
    folder.OnCore([&](SyncFilesController&) { entry->SetInode(41); });
    if (test.old != nullptr) {
      ASSERT_TRUE(WriteFileText(path, test.old));
      folder.RecordDiskVersion(entry);
    }
    if (test.edit != nullptr) {
      ASSERT_TRUE(WriteFileText(path, test.edit));
      struct timespec times[2] = {{0, UTIME_OMIT}, {PostDownloadFolder::kMTime + 100, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    }
    const std::string suffix = folder.DownloadPath(entry);
    std::string download = kNew;
    if (test.suffixDelta > 0) download += std::string(static_cast<size_t>(test.suffixDelta), 'x');
    if (test.suffixDelta < 0) download.resize(download.size() - 1);
    ASSERT_TRUE(WriteFileText(suffix, download));
    folder.Bridge().renames = test.renames;
    folder.Bridge().failRenames = test.failRenames;
    folder.Bridge().timesRefused = test.refuseTimes ? path : std::string();
    folder.Bridge().copyFails = test.copyFails ? path : std::string();

    LogCapture log(0xFFFFFFFF);
    folder.Run(
        std::make_unique<FixSuffixOnFileJob>(entry, &folder.Fixture().Controller(), std::nullopt),
        folder.MakeTorrent(entry, BaseTorrentFile::kKindFile, suffix));

    EXPECT_TRUE(log.Contains(FixSuffixLine("Finished post-download-work for entry \"" + path +
                                           "\", result: " + std::to_string(test.result))));
    if (test.logged != nullptr) {
      EXPECT_TRUE(log.Contains(test.logged)) << test.logged;
    }
    if (test.expected != nullptr) {
      EXPECT_EQ(PostDownloadFolder::Sha1(path), PostDownloadFolder::Sha1Of(test.expected));
    } else {
      EXPECT_FALSE(std::filesystem::exists(path));
    }
    std::vector<std::string> archived;
    for (const char* content : test.archived)
      archived.push_back(PostDownloadFolder::Sha1Of(content));
    std::sort(archived.begin(), archived.end());
    EXPECT_EQ(folder.ArchivedSums(), archived);
    EXPECT_EQ(std::filesystem::exists(suffix), test.downloadLeft);
    if (test.downloadLeft) {
      EXPECT_EQ(ReadFileText(suffix), download) << "the download file stays as it was";
    } else {
      EXPECT_TRUE(folder.DownloadFilesLeft().empty());
    }
    EXPECT_EQ(folder.ErrorKinds(entry), test.kinds);
    if (test.result == 1) {
      struct stat info;
      ASSERT_EQ(stat(path.c_str(), &info), 0);
      EXPECT_EQ(info.st_mtime, PostDownloadFolder::kMTime);
      bool present = false;
      folder.OnCore([&](SyncFilesController&) { present = entry->ExistsOnDisk(false); });
      EXPECT_TRUE(present);
      // What the download placed is known content, recorded as placed: a
      // later look that finds it so does not read it again.
      auto verdict = DiskStampIndex::Verdict::kUnknown;
      bool mustIndex = true;
      folder.OnCore([&](SyncFilesController& c) {
        const SyncFileInfo placed = c.GetFileInfo(path, 0);
        verdict = c.GetDiskStamps().Check(entry->GetInode(), placed.GetChangeStamp());
        mustIndex = c.CheckEntryUpdatedOnDiskAndVerifyFileID(entry, placed);
      });
      EXPECT_EQ(verdict, DiskStampIndex::Verdict::kSame);
      EXPECT_FALSE(mustIndex);
    }
    if (test.refuseTimes) {
      bool pending = false;
      folder.OnCore([&](SyncFilesController&) { pending = entry->IsPendingDiskOperation(); });
      EXPECT_TRUE(pending) << "FixFSErrors tries the attributes again";
    }
  }
}

// With max_file_size_for_versioning 1 a previous version of one byte above
// 1 MiB is deleted, one of exactly 1 MiB archived.
TEST(FixSuffixOnFileJobTest, APreviousVersionAboveTheVersioningLimitIsDeleted) {
  for (const size_t size : {size_t{1048577}, size_t{1048576}}) {
    SCOPED_TRACE(size);
    PostDownloadFolder folder;
    folder.Fixture().Set(TransferSettings::kMaxFileSizeForVersioning, "1");
    const std::string path = folder.Path("big");
    const std::string old(size, 'o');
    ASSERT_TRUE(WriteFileText(path, old));
    SyncFileEntry* entry = folder.AddFile("big", kNew);
    folder.RecordDiskVersion(entry);
    const std::string suffix = folder.DownloadPath(entry);
    ASSERT_TRUE(WriteFileText(suffix, kNew));
    folder.Run(
        std::make_unique<FixSuffixOnFileJob>(entry, &folder.Fixture().Controller(), std::nullopt),
        folder.MakeTorrent(entry, BaseTorrentFile::kKindFile, suffix));
    EXPECT_EQ(ReadFileText(path), kNew);
    const std::vector<std::string> expected =
        size > 1048576 ? std::vector<std::string>{}
                       : std::vector<std::string>{PostDownloadFolder::Sha1Of(old)};
    EXPECT_EQ(folder.ArchivedSums(), expected);
  }
}

// An archive restore tells its torrent once the copy is in place; a retry
// that ends with the local edit kept does not, though the first attempt
// marked the retry, and the archived copy stays in the archive.
TEST(FixSuffixOnFileJobTest, OnlyARestoreThatMovedTellsItsTorrent) {
  for (const bool edited : {false, true}) {
    SCOPED_TRACE(edited ? "edited" : "moved");
    PostDownloadFolder folder;
    const std::string path = folder.Path("r");
    SyncFileEntry* entry = folder.AddFile("r", kNew);
    if (edited) {
      ASSERT_TRUE(WriteFileText(path, "edited here"));
    }
    const std::string copy = folder.Path(".sync/restored-copy");
    ASSERT_TRUE(WriteFileText(copy, kNew));
    folder.Bridge().failRenames = 1;
    std::shared_ptr<FakeTorrent> torrent =
        folder.MakeTorrent(entry, BaseTorrentFile::kKindArchive, copy);
    folder.Run(
        std::make_unique<FixSuffixOnFileJob>(entry, &folder.Fixture().Controller(), std::nullopt),
        torrent);
    EXPECT_EQ(ReadFileText(path), edited ? "edited here" : kNew);
    EXPECT_EQ(torrent->archivedCopyReleases, edited ? 0 : 1);
    if (edited) {
      EXPECT_EQ(ReadFileText(copy), kNew);
    }
  }
}

// An object store's upload handle of a download written in place: open,
// its parts pending until Flush completes the upload, which puts the whole
// file at its path (or is refused, EIO, and puts nothing); with sizeFails
// the look at the object's size afterwards fails (EIO), as a service that
// fails right after the completion answers.
class CompletingUploadHandle final : public FileHandle {
 public:
  CompletingUploadHandle(std::string path, bool refuseCompletion, bool sizeFails)
      : FileHandle(std::move(path)), refuse_(refuseCompletion), sizeFails_(sizeFails) {}
  bool IsOpen() const override { return open_; }
  void Close() override {
    open_ = false;
    FileHandle::Close();
  }
  bool HasPendingParts() const override { return !completed_; }
  bool Flush(ErrorInfo* err) override {
    if (refuse_) {
      RecordError(EIO, err);
      return false;
    }
    completed_ = WriteFileText(GetPath(), kNew);
    return completed_;
  }
  uint64_t GetSize(IOResult* result) override {
    if (!sizeFails_) return FileHandle::GetSize(result);
    RecordError(EIO, &result->error);
    return 0;
  }

 private:
  const bool refuse_;
  const bool sizeFails_;
  bool open_ = true;
  bool completed_ = false;
};

// A download written in place appears at its destination only when its
// upload completes. A completion whose check then fails leaves a file no
// record holds: the attempt's leftover, marked with its identity, which a
// scan never takes for a local change (a user's write over it it does); a
// refused completion leaves nothing and no mark; a whole one is the
// download's version.
TEST(FixSuffixOnFileJobTest, AnInPlaceUploadCompletedButNotRecordedIsTheAttemptsLeftover) {
  const struct {
    const char* name;
    bool refuseCompletion;
    bool sizeFails;
    bool fileThere;
    bool marked;
  } cases[] = {
      {"the completion is refused", true, false, false, false},
      {"the look after the completion fails", false, true, true, true},
      {"the completion and its look succeed", false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PostDownloadFolder folder;
    const std::string path = folder.Path("f");
    SyncFileEntry* entry = folder.AddFile("f", kNew);
    FileStorage storage(nullptr);
    FileStorage::InitArgs args;
    args.original_path = path;
    args.suffix_path = path;
    args.file_size = std::char_traits<char>::length(kNew);
    args.multipart_upload = true;
    args.make_handle = [&](const std::string& at) {
      return std::make_shared<CompletingUploadHandle>(at, c.refuseCompletion, c.sizeFails);
    };
    storage.Init(args);
    std::shared_ptr<FakeTorrent> torrent =
        folder.MakeTorrent(entry, BaseTorrentFile::kKindFile, std::string());
    torrent->SetWritesInPlace(true);
    torrent->fileStorage = &storage;
    folder.Run(
        std::make_unique<FixSuffixOnFileJob>(entry, &folder.Fixture().Controller(), std::nullopt),
        torrent);
    EXPECT_EQ(std::filesystem::exists(path), c.fileThere);
    bool marked = false;
    bool onDisk = false;
    bool isLeftover = false;
    folder.OnCore([&](SyncFilesController&) {
      marked = entry->IsCreatedByAttempt();
      onDisk = entry->ExistsOnDisk(false);
      isLeftover = entry->IsAttemptsLeftover(SyncFileInfo::CreateLocal(path, 0));
    });
    EXPECT_EQ(marked, c.marked);
    EXPECT_EQ(onDisk, c.fileThere && !c.marked);
    if (!c.marked) continue;
    EXPECT_TRUE(isLeftover);
    LogCapture log(0xFFFFFFFF);
    folder.LookAt(path);
    folder.OnCore([&](SyncFilesController&) { onDisk = entry->ExistsOnDisk(false); });
    EXPECT_FALSE(onDisk) << "the leftover was taken for a local change";
    EXPECT_TRUE(log.Contains("is what a failed download left there, not a local change"));
    // A user's write over it (another inode, as a save by rename makes).
    const std::string users = path + ".users";
    ASSERT_TRUE(WriteFileText(users, ""));
    ASSERT_EQ(rename(users.c_str(), path.c_str()), 0);
    folder.LookAt(path);
    folder.OnCore([&](SyncFilesController&) {
      marked = entry->IsCreatedByAttempt();
      onDisk = entry->ExistsOnDisk(false);
    });
    EXPECT_FALSE(marked);
    EXPECT_TRUE(onDisk) << "the user's write was not taken";
  }
}

// A local file handle that calls beginsWrite as its write at the path
// begins: the create (Open), the copy onto it (CopyFrom), or, with
// completesUpload, the completion of an upload written in place (Flush),
// which puts kNew there.
class WriteWatchingHandle final : public FileHandle {
 public:
  WriteWatchingHandle(std::string path, std::function<void()> beginsWrite, bool completesUpload)
      : FileHandle(std::move(path)),
        beginsWrite_(std::move(beginsWrite)),
        completesUpload_(completesUpload) {}
  bool Open(int32_t mode, bool unbuffered, int32_t extraFlags, uint32_t attributes,
            bool executable) override {
    beginsWrite_();
    return FileHandle::Open(mode, unbuffered, extraFlags, attributes, executable);
  }
  using FileHandle::CopyFrom;
  bool CopyFrom(const std::string& from, int32_t type, uint32_t flags) override {
    beginsWrite_();
    return FileHandle::CopyFrom(from, type, flags);
  }
  bool IsOpen() const override { return completesUpload_ || FileHandle::IsOpen(); }
  bool HasPendingParts() const override { return completesUpload_ && !completed_; }
  bool Flush(ErrorInfo* err) override {
    if (!completesUpload_) return FileHandle::Flush(err);
    beginsWrite_();
    completed_ = WriteFileText(GetPath(), kNew);
    return completed_;
  }

 private:
  const std::function<void()> beginsWrite_;
  const bool completesUpload_;
  bool completed_ = false;
};

// A local store that cannot rename, whose handles of one path watch their
// writes.
class WriteWatchingBridge final : public FSBridgeImpl {
 public:
  using FSBridgeImpl::FSBridgeImpl;
  bool SupportsRename() const override { return false; }
  std::shared_ptr<SyncHandle> CreateHandle(const std::string& path,
                                           uint32_t entryType) const override {
    if (path == watched && entryType == SyncHandle::kTypeFile) {
      return std::make_shared<WriteWatchingHandle>(path, beginsWrite, false);
    }
    return FSBridgeImpl::CreateHandle(path, entryType);
  }

  std::string watched;
  std::function<void()> beginsWrite;
};

// The mark as the folder's database at mainPath holds it for relative.
struct StoredMark {
  bool found = false;
  bool marked = false;
  bool unseen = false;
};

StoredMark ReadStoredMark(const std::string& mainPath, const std::string& relative) {
  SyncDb db(mainPath);
  EXPECT_TRUE(db.Init(nullptr, kDbPreloadNone)) << mainPath;
  StoredMark stored;
  for (SyncDb::RowIter rows = db.FileIter(); SQLiteRow row = rows.Next();) {
    ByteVector path;
    ByteVector image;
    row.GetBlob(path).GetBlob(image);
    if (std::string(path.begin(), path.end()) != relative) continue;
    const ShareContext share;
    SyncFileEntry entry;
    EXPECT_TRUE(SyncFileEntry::ConstructFromDb(
        entry, image.data(), image.size(),
        SyncFileEntry::ComputeDbCrc(image.data(), image.size(), relative, '/'), share));
    stored = {true, entry.IsCreatedByAttempt(), entry.IsAttemptsLeftoverUnseen()};
  }
  db.Close();
  return stored;
}

// What a kill leaves of the folder's database at mainPath: its files as
// they stand now, copied into folder.
std::string CopyDatabaseFiles(const std::string& mainPath, const std::string& folder) {
  const std::string copy = folder + "/copy.db";
  for (const auto& [from, to] :
       {std::pair{mainPath, copy},
        std::pair{SyncDb::GetFilesDbPath(mainPath), SyncDb::GetFilesDbPath(copy)}}) {
    for (const char* ending : {"", "-wal", "-journal"}) {
      std::error_code error;
      if (!std::filesystem::exists(from + ending)) continue;
      std::filesystem::copy_file(from + ending, to + ending,
                                 std::filesystem::copy_options::overwrite_existing, error);
      EXPECT_FALSE(error) << from + ending << ": " << error.message();
    }
  }
  return copy;
}

enum class WriteShape { kCopy, kInPlace, kDirect };

// "f" brought by each job that writes at its destination: a copy of the
// download onto a store that cannot rename, an upload written in place
// completed at its path, a small file created there whole. The folder keeps
// its database at dbPath; the write's beginning calls beginsWrite.
class WriteAtDestination {
 public:
  WriteAtDestination(WriteShape shape, const std::string& dbPath, std::function<void()> beginsWrite)
      : shape_(shape), path_(folder_.Path("f")), dbPath_(dbPath) {
    bridge_->watched = path_;
    bridge_->beginsWrite = beginsWrite;
    folder_.OnCore([&](SyncFilesController& c) {
      c.GetShare().bridge = bridge_;
      auto db = std::make_unique<SyncDb>(dbPath_);
      EXPECT_TRUE(db->Init(c.settings, kDbPreloadNone));
      c.database = std::move(db);
    });
    entry_ = folder_.AddFile("f", kNew);
    storage_args_.original_path = path_;
    storage_args_.suffix_path = path_;
    storage_args_.file_size = std::char_traits<char>::length(kNew);
    storage_args_.multipart_upload = true;
    storage_args_.make_handle = [beginsWrite](const std::string& at) {
      return std::make_shared<WriteWatchingHandle>(at, beginsWrite, true);
    };
    storage_.Init(storage_args_);
  }

  PostDownloadFolder& Folder() { return folder_; }
  SyncFileEntry* Entry() const { return entry_; }
  const std::string& Path() const { return path_; }

  void Run() {
    SyncFilesController& controller = folder_.Fixture().Controller();
    if (shape_ == WriteShape::kDirect) {
      std::shared_ptr<FakeTorrent> torrent =
          folder_.MakeTorrent(entry_, BaseTorrentFile::kKindDirect, std::string());
      folder_.OnCore([&](SyncFilesController&) {
        torrent->receivedData = ByteVector(kNew, std::char_traits<char>::length(kNew));
      });
      folder_.Run(std::make_unique<DirectPostDownloadJob>(entry_, &controller), torrent);
      return;
    }
    std::string suffix;
    if (shape_ == WriteShape::kCopy) {
      suffix = folder_.DownloadPath(entry_);
      ASSERT_TRUE(WriteFileText(suffix, kNew));
    }
    std::shared_ptr<FakeTorrent> torrent =
        folder_.MakeTorrent(entry_, BaseTorrentFile::kKindFile, suffix);
    if (shape_ == WriteShape::kInPlace) {
      torrent->SetWritesInPlace(true);
      torrent->fileStorage = &storage_;
    }
    folder_.Run(std::make_unique<FixSuffixOnFileJob>(entry_, &controller, std::nullopt), torrent);
  }

 private:
  const WriteShape shape_;
  PostDownloadFolder folder_;
  std::shared_ptr<WriteWatchingBridge> bridge_ =
      std::make_shared<WriteWatchingBridge>(folder_.Fixture().Root());
  const std::string path_;
  const std::string dbPath_;
  SyncFileEntry* entry_ = nullptr;
  FileStorage storage_{nullptr};
  FileStorage::InitArgs storage_args_;
};

constexpr struct {
  const char* name;
  WriteShape shape;
} kWriteShapes[] = {
    {"a copy onto a store that cannot rename", WriteShape::kCopy},
    {"an upload completed in place", WriteShape::kInPlace},
    {"a small file created whole", WriteShape::kDirect},
};

// A kill during a write at the destination (or a power cut) restarts from
// the folder's database as it stood: the mark that the file there is the
// attempt's must be in it before the write begins, or the restart takes a
// partial file for a local change and sends it over every peer's copy. A
// save whose image of the entry was taken before the mark, committing
// during the write, must not put the unmarked image back.
TEST(FixSuffixOnFileJobTest, TheMarkIsStoredBeforeAWriteAtTheDestinationBegins) {
  for (const auto& shape : kWriteShapes) {
    for (const bool saveTakenBefore : {false, true}) {
      SCOPED_TRACE(std::string(shape.name) +
                   (saveTakenBefore ? ", a save taken before committing during the write" : ""));
      TempFolder stored;
      const std::string dbPath = stored.Path() + "/folder.db";
      std::unique_ptr<SaveFileEntriesJob> save;
      std::optional<StoredMark> atWrite;
      SyncFilesController* controller = nullptr;
      WriteAtDestination write(shape.shape, dbPath, [&] {
        if (atWrite.has_value()) return;
        if (save != nullptr) save->Perform(*controller);
        atWrite = ReadStoredMark(CopyDatabaseFiles(dbPath, stored.Path()), "f");
      });
      controller = &write.Folder().Fixture().Controller();
      if (saveTakenBefore) {
        write.Folder().OnCore([&](SyncFilesController& c) {
          write.Entry()->SetModified(true);
          std::vector<TreeEntryRef> refs;
          refs.push_back(TreeEntryRef{FileEntryWeakPtr(write.Entry()), "f"});
          save = std::make_unique<SaveFileEntriesJob>(c, std::move(refs));
          ASSERT_EQ(save->GetNextStep(c), BaseEntryJob::PERFORM_DISK);
        });
      }
      write.Run();
      ASSERT_TRUE(atWrite.has_value()) << "the write never began";
      EXPECT_TRUE(atWrite->found) << "no row of the entry in the file";
      EXPECT_TRUE(atWrite->marked) << "the row holds no mark";
      EXPECT_TRUE(atWrite->unseen) << "the mark names a leftover before the write ended";
      EXPECT_EQ(ReadFileText(write.Path()), kNew);
      save.reset();
    }
  }
}

// A download from a peer new to the folder: the row written at once names
// that peer (as the entry's owner, or as the agent that renamed it), whose
// id is still only queued for the periodic save. A kill during the write
// restarts from what the files hold: the restart must find the peer too, or
// it refuses the row as broken and takes the attempt's file for a new one.
TEST(FixSuffixOnFileJobTest, AMarkNamingAPeerNewToTheFolderLoadsAfterAKill) {
  enum class Naming { kOwner, kRenamer };
  constexpr struct {
    const char* name;
    Naming naming;
  } kNamings[] = {{"owned by the new peer", Naming::kOwner},
                  {"renamed by the new peer", Naming::kRenamer}};
  for (const auto& shape : kWriteShapes) {
    for (const auto& naming : kNamings) {
      SCOPED_TRACE(std::string(shape.name) + ", " + naming.name);
      TempFolder stored;
      const std::string dbPath = stored.Path() + "/folder.db";
      std::string killed;
      WriteAtDestination write(shape.shape, dbPath, [&] {
        if (killed.empty()) killed = CopyDatabaseFiles(dbPath, stored.Path());
      });
      write.Folder().OnCore([&](SyncFilesController& c) {
        ShareContext& share = c.GetShare();
        share.peerIds = std::make_shared<PeerIDStorage>(share.key, c.database.get());
        const std::string bytes(PeerID::kSize, 'N');
        const PeerID peer = PeerID::FromBytes(bytes.data(), bytes.size());
        const uint32_t index = share.peerIds->Add(peer).first;
        ASSERT_NE(index, 0U);
        if (naming.naming == Naming::kOwner) {
          write.Entry()->SetOwner(index);
        } else {
          write.Entry()->SetRenameInfo(PeerIDStorage::ShortIdOf(peer), 1700000000);
        }
      });
      write.Run();
      write.Folder().OnCore([](SyncFilesController& c) { c.GetShare().peerIds->SetDb(nullptr); });
      ASSERT_FALSE(killed.empty()) << "the write never began";

      // The restart: a folder that knows no peer reads the copy.
      FakeFilesController restarted;
      SyncFilesController& controller = restarted.Controller();
      ShareContext& share = restarted.Share();
      share.peerIds = std::make_shared<PeerIDStorage>(nullptr);
      controller.database = std::make_unique<SyncDb>(killed);
      share.peerIds->SetDb(controller.database.get());
      share.acls->SetDb(controller.database.get());
      share.pieces->SetDb(controller.database.get());
      share.conversionTables->SetDb(controller.database.get());
      SyncFileEntryTree tree(controller.GetSharePtr(), controller.settings, '/');
      std::list<SyncFileEntry*> errors;
      LogCapture log(0xFFFFFFFF);
      controller.ReadDB(tree, errors);
      share.peerIds->SetDb(nullptr);
      share.acls->SetDb(nullptr);
      share.pieces->SetDb(nullptr);
      share.conversionTables->SetDb(nullptr);
      EXPECT_FALSE(log.Contains("failed to construct entry f"));
      const SyncFileEntry* loaded = tree.FindEntry(&tree.GetRoot(), "f");
      if (loaded == nullptr || SyncFileEntryTree::IsStub(*loaded)) {
        ADD_FAILURE() << "the row was refused at the restart";
        continue;
      }
      EXPECT_TRUE(loaded->IsCreatedByAttempt()) << "loaded without its mark";
    }
  }
}

// The mark cannot be stored (a database that refuses writes, as on a full
// disk): the write at the destination does not begin, the attempt fails
// with the database's error as a refused write does, and the entry's mark
// is what it was.
TEST(FixSuffixOnFileJobTest, AMarkThatCannotBeStoredStopsTheWriteBeforeItBegins) {
  for (const auto& shape : kWriteShapes) {
    SCOPED_TRACE(shape.name);
    TempFolder stored;
    const std::string dbPath = stored.Path() + "/folder.db";
    bool began = false;
    WriteAtDestination write(shape.shape, dbPath, [&] { began = true; });
    write.Folder().OnCore([&](SyncFilesController& c) {
      ASSERT_TRUE(c.database->GetFilesDb().Exec("PRAGMA query_only = 1"));
    });
    LogCapture log(0xFFFFFFFF);
    write.Run();
    EXPECT_FALSE(began) << "written without its mark stored";
    EXPECT_FALSE(std::filesystem::exists(write.Path()));
    EXPECT_TRUE(log.Contains("FC[T]: Finished post-download-work for entry \"" + write.Path() +
                             "\", result: 0"));
    EXPECT_TRUE(log.Contains("cannot be stored, not written"));
    bool marked = true;
    write.Folder().OnCore(
        [&](SyncFilesController&) { marked = write.Entry()->IsCreatedByAttempt(); });
    EXPECT_FALSE(marked);
    EXPECT_FALSE(write.Folder().ErrorKinds(write.Entry()).empty()) << "the failure is not recorded";
    write.Folder().OnCore([&](SyncFilesController& c) {
      // The refused write left its code on the connection.
      c.database->GetFilesDb().ClearError();
      ASSERT_TRUE(c.database->GetFilesDb().Exec("PRAGMA query_only = 0"));
      c.database->Close();
    });
    EXPECT_FALSE(ReadStoredMark(dbPath, "f").marked);
  }
}

// A small file's exclusive create meets a file that appeared at the path
// (an untracked one, kept in a continuous transfer): the stored mark is
// undone before the job ends, since after a kill it would hide that file,
// which is nobody's leftover, as the attempt's.
TEST(FixSuffixOnFileJobTest, AMarkUndoneBecauseTheCreateMetAFileIsUndoneInStore) {
  TempFolder stored;
  const std::string dbPath = stored.Path() + "/folder.db";
  WriteAtDestination write(WriteShape::kDirect, dbPath, [] {});
  write.Folder().OnCore([](SyncFilesController& c) { c.SetContinuousFileTransfer(true); });
  ASSERT_TRUE(WriteFileText(write.Path(), "appeared meanwhile"));
  LogCapture log(0xFFFFFFFF);
  write.Run();
  EXPECT_TRUE(log.Contains("found original file while trying to fix suffix on file"));
  EXPECT_EQ(ReadFileText(write.Path()), "appeared meanwhile");
  write.Folder().OnCore([](SyncFilesController& c) { c.database->Close(); });
  const StoredMark mark = ReadStoredMark(dbPath, "f");
  EXPECT_TRUE(mark.found);
  EXPECT_FALSE(mark.marked) << "the kept file would read as the attempt's leftover";
}

}  // namespace
