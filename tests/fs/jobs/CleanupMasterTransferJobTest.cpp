#include "fs/jobs/CleanupMasterTransferJob.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/BaseTransferError.h"
#include "core/ErrorHandler.h"
#include "core/FolderKey.h"
#include "core/ReferencePeerAvailabilityResolver.h"
#include "core/SyncError.h"
#include "core/TransferSettings.h"
#include "fs/FilesControllerListener.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/posix/FSBridgeImpl.h"
#include "support/EventTapHarness.h"
#include "support/LogCapture.h"
#include "support/ScanFolderFixture.h"
#include "support/TempFolder.h"
#include "support/Undeletable.h"
#include "support/WaitFor.h"
#include "util/Interceptor.h"

namespace {

bool MasterPathExists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

// A reference peer that holds the files at the relative paths it is given.
class PeerDouble : public ReferencePeerAvailabilityResolver {
 public:
  explicit PeerDouble(std::set<std::string> held)
      : ReferencePeerAvailabilityResolver(nullptr), held_(std::move(held)) {}
  bool HasFile(const SyncFileEntry& entry) override {
    return held_.count(entry.GetRelativePath()) != 0;
  }

 private:
  std::set<std::string> held_;
};

// The transfer's side: what it hears of archived and deleted files, and the
// folder state's transfer errors.
class TransferDouble : public FilesControllerListenerStub, public ErrorHandler {
 public:
  void OnFileArchived(SyncFileEntry* entry, const ByteVector&, uint64_t, int64_t,
                      const std::string& archivedPath) override {
    std::lock_guard<std::mutex> lock(mutex_);
    archived_.push_back(entry->GetRelativePath() + " -> " + archivedPath);
  }
  void OnLocalFileDeleted(SyncFileEntry* entry) override {
    std::lock_guard<std::mutex> lock(mutex_);
    deleted_.push_back(entry->GetRelativePath());
  }
  void HandleTransferError(const std::shared_ptr<BaseTransferError>& error) override {
    std::lock_guard<std::mutex> lock(mutex_);
    errors_.push_back(error->GetDescription());
  }
  void ClearError(int32_t, SYNC_ERROR) override {}
  void ClearTransferErrors(int32_t) override {}
  void RemoveErrorsIf(const ErrorPredicate&) override {}
  SYNC_ERROR GetErrorCodeOfScope(int32_t) const override { return SE_NO_ERROR; }

  std::vector<std::string> Archived() { return Sorted(archived_); }
  std::vector<std::string> Deleted() { return Sorted(deleted_); }
  std::vector<std::string> Errors() { return Sorted(errors_); }

 private:
  std::vector<std::string> Sorted(const std::vector<std::string>& list) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> copy = list;
    std::sort(copy.begin(), copy.end());
    return copy;
  }
  std::mutex mutex_;
  std::vector<std::string> archived_;
  std::vector<std::string> deleted_;
  std::vector<std::string> errors_;
};

// A local storage that calls itself a cloud one.
class CloudLikeBridge : public FSBridgeImpl {
 public:
  using FSBridgeImpl::FSBridgeImpl;
  bool IsCloud() const override { return true; }
};

class CleanupMasterTransferJobTest : public testing::Test {
 protected:
  void SetUp() override {
    fixture_.OnCore([&](SyncFilesController& c) {
      c.SetListener(transfer_.get());
      c.folderState = transfer_;
    });
  }
  void TearDown() override {
    fixture_.OnCore([](SyncFilesController& c) { c.SetListener(nullptr); });
  }
  std::string Data(const std::string& relative) const { return fixture_.Path(relative); }
  std::string RunFolder() {
    std::string name;
    fixture_.OnCore([&](SyncFilesController& c) {
      name = CleanupMasterTransferJobImpl::MakeRunFolderName(c.GetShare().key->GetShareId(), 7);
    });
    return Data(".sync/" + name);
  }
  // A file of the tree with the given content on disk, the entry knowing the
  // version on disk.
  SyncFileEntry* AddFile(const std::string& relative, const std::string& bytes) {
    EXPECT_TRUE(WriteFileText(Data(relative), bytes));
    SyncFileEntry* entry = fixture_.AddEntry(relative, false);
    fixture_.OnCore([&](SyncFilesController& c) {
      const SyncFileInfo info = c.GetShare().bridge->CreateFileInfo(Data(relative), 0);
      entry->SetPVInfo(PVInfo::FromFileInfo(info, c.GetShare()), c.GetShare());
    });
    return entry;
  }
  void AddFolder(const std::string& relative) {
    ASSERT_EQ(mkdir(Data(relative).c_str(), 0755), 0);
    fixture_.AddEntry(relative, true);
  }
  // Runs the clean-up with peers that hold the given paths to its
  // completion; the completion's error.
  ErrorInfo Run(const std::vector<std::set<std::string>>& peers) {
    CleanupMasterTransferJobImpl::ReferencePeers resolvers;
    uint8_t last = 0x10;
    for (const std::set<std::string>& held : peers) {
      const uint8_t id[] = {0xAA, 0xBB, 0xCC, last++};
      resolvers.emplace(ByteVector(id, sizeof(id)), std::make_unique<PeerDouble>(held));
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto result = std::make_shared<ErrorInfo>();
    fixture_.OnCore([&](SyncFilesController& c) {
      c.QueueJob(15,
                 std::make_unique<CleanupMasterTransferJob>(
                     c, std::move(resolvers),
                     [done, result](const ErrorInfo& error) {
                       *result = error;
                       *done = true;
                     },
                     7),
                 QueueJobParams());
    });
    EXPECT_TRUE(WaitFor([&] { return done->load(); }));
    EXPECT_TRUE(fixture_.Controller().liveMasterCleanups.load() == 0 ||
                WaitFor([&] { return fixture_.Controller().liveMasterCleanups.load() == 0; }));
    return *result;
  }
  // The message and code of the entry's clean-up error (kind 16).
  std::string CleanupError(SyncFileEntry* entry) {
    std::string text;
    fixture_.OnCore([&](SyncFilesController& c) {
      for (const FileEntryFSError& record : entry->GetFSErrorsVector()) {
        if (record.kind != 16) continue;
        const ErrorInfo error = c.GetStoredError(record);
        text = error.message + " (" + std::to_string(error.sync_error) + ")";
      }
    });
    return text;
  }

  LogCapture log_{0xFFFFFFFF};
  TempFolder top_;
  std::shared_ptr<TransferDouble> transfer_ = std::make_shared<TransferDouble>();
  ScanFolderFixture fixture_{MakeData(top_)};

 private:
  static std::string MakeData(const TempFolder& top) {
    EXPECT_EQ(mkdir((top / "data").c_str(), 0755), 0);
    return top / "data";
  }
};

TEST(CleanupMasterTransferJobNames, RunFolderNamesTakeTheShareIdsLastTwoBytes) {
  const struct {
    std::vector<uint8_t> id;
    uint64_t run;
    const char* name;
  } cases[] = {
      {{0x00, 0x11, 0x1A, 0x2B}, 7, "Archive.1A2B-run.7"},
      {{0x01, 0x0a, 0x0b}, 18446744073709551615u, "Archive.0A0B-run.18446744073709551615"},
      {{0x1A, 0x2B}, 3, "Archive.0000-run.3"},
      {{}, 0, "Archive.0000-run.0"},
  };
  for (const auto& test : cases) {
    EXPECT_EQ(CleanupMasterTransferJobImpl::MakeRunFolderName(
                  ByteVector(test.id.data(), test.id.size()), test.run),
              test.name);
  }
  std::string joined;
  CleanupMasterTransferJobImpl::JoinPath(joined, '/', "/", ".sync");
  EXPECT_EQ(joined, "//.sync");
}

// Files every peer holds move into the run folder under their relative
// paths; a file one peer lacks stays; emptied sub-folders go, the root
// stays; items the tree does not know are not touched.
TEST_F(CleanupMasterTransferJobTest, ArchivesWhatEveryPeerHoldsAndRemovesEmptiedFolders) {
  AddFile("a.txt", "a");
  AddFolder("sub");
  AddFile("sub/b.txt", "bb");
  AddFolder("sub/inner");
  AddFolder("part");
  AddFile("part/kept.txt", "k");
  ASSERT_TRUE(WriteFileText(Data("unknown.txt"), "u"));
  const std::set<std::string> all = {"a.txt", "sub/b.txt", "part/kept.txt"};
  EXPECT_FALSE(Run({all, {"a.txt", "sub/b.txt"}}).IsError());

  const std::string run = RunFolder();
  EXPECT_EQ(ReadFileText(run + "/a.txt"), "a");
  EXPECT_EQ(ReadFileText(run + "/sub/b.txt"), "bb");
  EXPECT_FALSE(MasterPathExists(Data("sub")));
  EXPECT_TRUE(MasterPathExists(Data("part/kept.txt")));
  EXPECT_TRUE(MasterPathExists(Data("unknown.txt")));
  EXPECT_TRUE(MasterPathExists(fixture_.Root()));
  EXPECT_EQ(transfer_->Archived(),
            (std::vector<std::string>{"a.txt -> " + run + "/a.txt",
                                      "sub/b.txt -> " + run + "/sub/b.txt"}));
  EXPECT_TRUE(log_.Contains("CLEANUP_JOB[T]: skip file \"" + Data("part/kept.txt") +
                            "\", not available on peer [CC11]"));
  EXPECT_TRUE(log_.Contains("CLEANUP_JOB[T]: calculated archive path is \"" + run + "\""));
}

// A file changed after the transfer stays, with the entry error "File
// changed on disk".
TEST_F(CleanupMasterTransferJobTest, KeepsAFileChangedOnDisk) {
  SyncFileEntry* entry = AddFile("changed.txt", "before");
  ASSERT_TRUE(WriteFileText(Data("changed.txt"), "after, longer"));
  EXPECT_FALSE(Run({}).IsError());
  EXPECT_EQ(ReadFileText(Data("changed.txt")), "after, longer");
  EXPECT_EQ(CleanupError(entry),
            "File changed on disk (" + std::to_string(SE_FS_FILE_CHANGED) + ")");
  EXPECT_EQ(SE_FS_FILE_CHANGED, 1000000000145);
}

// A link where the tree has a file is not the file: it stays, and what it
// points to is not touched; a link where the tree has a folder is never
// entered, and the folder gets an entry error.
TEST_F(CleanupMasterTransferJobTest, NeverMovesOrEntersThroughALink) {
  TempFolder outside;
  outside.Write("secret/x.txt", "x");
  outside.Write("target.txt", "t");
  SyncFileEntry* file = fixture_.AddEntry("file-link", false);
  SyncFileEntry* folder = fixture_.AddEntry("dir-link", true);
  fixture_.AddEntry("dir-link/x.txt", false);
  ASSERT_EQ(symlink((outside / "target.txt").c_str(), Data("file-link").c_str()), 0);
  ASSERT_EQ(symlink((outside / "secret").c_str(), Data("dir-link").c_str()), 0);
  EXPECT_FALSE(Run({}).IsError());
  EXPECT_TRUE(MasterPathExists(Data("file-link")));
  EXPECT_TRUE(MasterPathExists(Data("dir-link")));
  EXPECT_EQ(ReadFileText(outside / "target.txt"), "t");
  EXPECT_EQ(ReadFileText(outside / "secret/x.txt"), "x");
  EXPECT_TRUE(transfer_->Archived().empty());
  EXPECT_EQ(CleanupError(file),
            "File changed on disk (" + std::to_string(SE_FS_FILE_CHANGED) + ")");
  EXPECT_NE(CleanupError(folder).find("Unable to list directory"), std::string::npos);
}

// Delete mode: the files go, the listener hears of each deletion, emptied
// sub-folders go, and nothing is made in the preferences folder.
TEST_F(CleanupMasterTransferJobTest, DeletesInDeleteMode) {
  fixture_.Set(TransferSettings::kDeleteSyncedFilesUseArchive, "false");
  AddFile("a.txt", "a");
  AddFolder("sub");
  AddFile("sub/b.txt", "b");
  EXPECT_FALSE(Run({}).IsError());
  EXPECT_FALSE(MasterPathExists(Data("a.txt")));
  EXPECT_FALSE(MasterPathExists(Data("sub")));
  EXPECT_FALSE(MasterPathExists(Data(".sync")));
  EXPECT_EQ(transfer_->Deleted(), (std::vector<std::string>{"a.txt", "sub/b.txt"}));
}

// A single-file transfer: the run folder goes beside the file.
TEST_F(CleanupMasterTransferJobTest, PutsTheRunFolderBesideASingleFile) {
  AddFile("file.bin", "single");
  fixture_.OnCore([&](SyncFilesController& c) { c.nativeTransferPath = Data("file.bin"); });
  EXPECT_FALSE(Run({}).IsError());
  EXPECT_EQ(ReadFileText(RunFolder() + "/file.bin"), "single");
}

// An archive base that is no valid cloud path on a cloud storage: the
// transfer error stays visible, nothing is touched, and the completion hears
// a failure.
TEST_F(CleanupMasterTransferJobTest, FailsTheRunOnAnInvalidCloudBase) {
  AddFile("a.txt", "a");
  fixture_.Set(TransferSettings::kDeleteSyncedFilesTo, "cloud://nowhere/x");
  fixture_.OnCore([&](SyncFilesController& c) {
    c.GetShare().bridge = std::make_shared<CloudLikeBridge>(fixture_.Root());
  });
  const ErrorInfo result = Run({});
  EXPECT_TRUE(result.IsError());
  EXPECT_EQ(result.sync_error, SE_CLEANUP_FAILED);
  EXPECT_EQ(result.message, "Invalid cloud path \"cloud://nowhere/x\"");
  EXPECT_TRUE(MasterPathExists(Data("a.txt")));
  EXPECT_TRUE(log_.Contains("CLEANUP_JOB[T]: invalid cloud path \"cloud://nowhere/x\""));
  const std::vector<std::string> errors = transfer_->Errors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_NE(errors[0].find("Invalid cloud path"), std::string::npos) << errors[0];
}

}  // namespace

namespace {

// With the event tap open, each file is announced by one line before it is
// moved (in archive mode) or deleted (in delete mode).
TEST_F(CleanupMasterTransferJobTest, AnnouncesEachFileToTheEventTapFirst) {
  for (const bool archive : {true, false}) {
    SCOPED_TRACE(archive ? "archive" : "delete");
    fixture_.Set(TransferSettings::kDeleteSyncedFilesUseArchive, archive ? "true" : "false");
    AddFile("a.txt", "a");
    AddFolder("sub");
    AddFile("sub/b.txt", "b");
    TempFolder tapFolder;
    ASSERT_EQ(chmod(tapFolder.Path().c_str(), 0700), 0);
    // Each line with whether the path it names was still there when it
    // arrived.
    std::vector<std::pair<std::string, bool>> lines;
    {
      EventTapHarness tap(tapFolder, [&lines](const std::string& line) {
        const std::string key = "\"path\": \"";
        const size_t start = line.find(key);
        const std::string path =
            start == std::string::npos
                ? std::string()
                : line.substr(start + key.size(), line.size() - start - key.size() - 2);
        lines.emplace_back(line, MasterPathExists(path));
      });
      EXPECT_FALSE(Run({}).IsError());
    }
    std::sort(lines.begin(), lines.end());
    const std::vector<std::pair<std::string, bool>> expected = {
        {"{\"id\": 7, \"path\": \"" + Data("a.txt") + "\"}", true},
        {"{\"id\": 7, \"path\": \"" + Data("sub/b.txt") + "\"}", true}};
    EXPECT_EQ(lines, expected);
    EXPECT_FALSE(MasterPathExists(Data("a.txt")));
    EXPECT_FALSE(MasterPathExists(Data("sub")));
  }
}

}  // namespace

namespace {

// A controller that stops while the clean-up is under way: the walk is
// cancelled, no folder is removed and the completion is not called.
TEST_F(CleanupMasterTransferJobTest, AStopCancelsTheWalkWithoutCompletion) {
  AddFile("a.txt", "a");
  AddFolder("sub");
  AddFile("sub/b.txt", "b");
  bool completed = false;
  fixture_.OnCore([&](SyncFilesController& c) {
    // The disk step reads the tree under the core lock, so it finds the
    // controller stopped whatever the timing.
    c.QueueJob(15,
               std::make_unique<CleanupMasterTransferJob>(
                   c, CleanupMasterTransferJobImpl::ReferencePeers(),
                   [&completed](const ErrorInfo&) { completed = true; }, 7),
               QueueJobParams());
    c.Stop();
  });
  EXPECT_TRUE(WaitFor([&] { return fixture_.Controller().liveMasterCleanups.load() == 0; }));
  fixture_.OnCore([](SyncFilesController&) {});
  EXPECT_FALSE(completed);
  EXPECT_TRUE(log_.Contains("CLEANUP_JOB[T]: cancel cleanup due to shutdown"));
  EXPECT_TRUE(MasterPathExists(Data("a.txt")));
  EXPECT_TRUE(MasterPathExists(Data("sub/b.txt")));
}

}  // namespace

namespace {

// Files whose name on disk differs from their tree name are found by that
// name: one inside the folder, one by an absolute path elsewhere (as a
// transfer job's files added by absolute path are). Both land in the run
// folder under their tree paths.
TEST_F(CleanupMasterTransferJobTest, FindsFilesByTheirOwnNameOnDisk) {
  TempFolder elsewhere;
  const std::vector<std::pair<std::string, std::string>> files = {
      {"renamed.txt", Data("renamed-on-disk.txt")}, {"abs.txt", elsewhere / "abs.txt"}};
  for (const auto& file : files) {
    const std::string& relative = file.first;
    const std::string& onDisk = file.second;
    ASSERT_TRUE(WriteFileText(onDisk, relative));
    SyncFileEntry* entry = fixture_.AddEntry(relative, false);
    fixture_.OnCore([&](SyncFilesController& c) {
      entry->SetNameOnDisk(onDisk[0] == '/' && onDisk.rfind(fixture_.Root(), 0) != 0
                               ? onDisk
                               : onDisk.substr(onDisk.rfind('/') + 1));
      const SyncFileInfo info = c.GetShare().bridge->CreateFileInfo(onDisk, 0);
      entry->SetPVInfo(PVInfo::FromFileInfo(info, c.GetShare()), c.GetShare());
    });
  }
  EXPECT_FALSE(Run({}).IsError());
  for (const auto& [relative, onDisk] : files) {
    EXPECT_FALSE(MasterPathExists(onDisk)) << onDisk;
    EXPECT_EQ(ReadFileText(RunFolder() + "/" + relative), relative);
  }
}

}  // namespace

namespace {

// Reports wait until more than 1000 are pending, then go as one batch; the
// rest go when the clean-up ends.
TEST_F(CleanupMasterTransferJobTest, ReportsGoInBatchesAboveAThousand) {
  SyncFileEntry* entry = AddFile("a.txt", "a");
  fixture_.OnCore([&](SyncFilesController& c) {
    auto impl = std::make_shared<CleanupMasterTransferJobImpl>(
        c, CleanupMasterTransferJobImpl::ReferencePeers(), nullptr, 7);
    const FileEntryWeakPtr weak(entry);
    for (int i = 0; i < 1000; ++i) impl->NotifyArchivedOrDeletedEntry(weak, "x");
    EXPECT_EQ(transfer_->Archived().size(), 0u);
    impl->NotifyArchivedOrDeletedEntry(weak, "x");
    EXPECT_EQ(transfer_->Archived().size(), 1001u);
    impl->NotifyArchivedOrDeletedEntry(weak, "x");
    impl.reset();
    EXPECT_EQ(transfer_->Archived().size(), 1002u);
    EXPECT_EQ(c.liveMasterCleanups.load(), 0);
  });
}

}  // namespace

namespace {

// A file that cannot be deleted stays with the entry error "Unable to
// delete file"; the folder holding it stays too.
TEST_F(CleanupMasterTransferJobTest, AFileThatCannotBeDeletedGetsAnEntryError) {
  fixture_.Set(TransferSettings::kDeleteSyncedFilesUseArchive, "false");
  AddFolder("sub");
  SyncFileEntry* stuck = AddFile("sub/stuck.txt", "s");
  {
    const Undeletable keep(Data("sub/stuck.txt"));
    EXPECT_FALSE(Run({}).IsError());
  }
  EXPECT_TRUE(MasterPathExists(Data("sub/stuck.txt")));
  EXPECT_EQ(CleanupError(stuck).rfind("Unable to delete file", 0), 0u) << CleanupError(stuck);
  EXPECT_TRUE(transfer_->Deleted().empty());
}

}  // namespace
