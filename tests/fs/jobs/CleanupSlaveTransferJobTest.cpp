#include "fs/jobs/CleanupSlaveTransferJob.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "core/BaseTransferError.h"
#include "core/ErrorHandler.h"
#include "core/ErrorInfo.h"
#include "core/SyncError.h"
#include "core/TransferSettings.h"
#include "fs/FilesControllerListener.h"
#include "fs/SyncFilesController.h"
#include "support/LogCapture.h"
#include "support/ScanFolderFixture.h"
#include "support/TempFolder.h"
#include "support/Undeletable.h"
#include "support/WaitFor.h"
#include "transfer/CleanupSlaveTransferJobListener.h"

namespace {

bool SlavePathExists(const std::string& path) {
  struct stat status;
  return lstat(path.c_str(), &status) == 0;
}

// Stands in for the slave transfer job, its transfer and its folder state:
// hears that the clean-up is done and which operations failed, and reports
// the storage error it is given.
class SlaveDouble : public CleanupSlaveTransferJobListener,
                    public FilesControllerListenerStub,
                    public ErrorHandler {
 public:
  void HandleTransferError(const std::shared_ptr<BaseTransferError>&) override {}
  void ClearError(int32_t, SYNC_ERROR) override {}
  void ClearTransferErrors(int32_t) override {}
  void RemoveErrorsIf(const ErrorPredicate&) override {}
  SYNC_ERROR GetErrorCodeOfScope(int32_t) const override { return storageError.load(); }
  std::atomic<SYNC_ERROR> storageError{SE_NO_ERROR};
  void OnCleanupSlaveTransferJobDone() override { done = true; }
  void OnOperationFailed(const std::string& path, const ErrorInfo&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    failed_.push_back(path);
  }
  std::vector<std::string> Failed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
  }
  std::atomic<bool> done{false};

 private:
  std::mutex mutex_;
  std::vector<std::string> failed_;
};

class CleanupSlaveTransferJobTest : public testing::Test {
 protected:
  void SetUp() override {
    fixture_.Set(TransferSettings::kFolderDefaultsDeleteUnknownFiles, "true");
    fixture_.OnCore([&](SyncFilesController& c) {
      c.databaseLoaded = true;
      c.SetListener(slave_.get());
      c.folderState = slave_;
    });
    fixture_.AddEntry("keep", true);
    fixture_.AddEntry("keep/known.txt", false);
    for (const char* folder : {".sync", "keep", "keep/.sync", "old"}) {
      ASSERT_EQ(mkdir(fixture_.Path(folder).c_str(), 0755), 0);
    }
    for (const char* file : {"junk.txt", "old/x", "keep/known.txt", "keep/stray.txt"}) {
      ASSERT_TRUE(WriteFileText(fixture_.Path(file), file));
    }
  }
  void TearDown() override {
    fixture_.OnCore([&](SyncFilesController& c) { c.SetListener(nullptr); });
  }
  // Queues the job and waits until the slave has heard of its end; false
  // when no job was made.
  bool Run() {
    bool queued = false;
    log_.Clear();
    slave_->done = false;
    fixture_.OnCore([&](SyncFilesController& c) {
      queued = CleanupSlaveTransferJob::Queue(c, slave_.get(), nullptr);
    });
    if (queued) {
      EXPECT_TRUE(WaitFor([&] { return slave_->done.load(); }));
    }
    return queued;
  }
  std::vector<std::string> RemovalLines() {
    std::vector<std::string> found;
    for (const std::string& line : log_.Lines()) {
      if (line.find("CLEANUP_JOB[T]: Will remove unknown entry") != std::string::npos) {
        found.push_back(line);
      }
    }
    std::sort(found.begin(), found.end());
    return found;
  }
  std::string RemovalLine(const std::string& relative) {
    return "CLEANUP_JOB[T]: Will remove unknown entry \"" + fixture_.Path(relative) + "\"";
  }

  LogCapture log_{0xFFFFFFFF};
  std::shared_ptr<SlaveDouble> slave_ = std::make_shared<SlaveDouble>();
  ScanFolderFixture fixture_;
};

// What the tree does not know goes, one line per removed item (an unknown
// folder whole, never entered); known folders stay and are cleaned inside,
// where a folder named like the preferences folder is nothing special; the
// preferences folder at the top stays.
TEST_F(CleanupSlaveTransferJobTest, RemovesWhatTheTreeDoesNotKnow) {
  ASSERT_TRUE(Run());
  EXPECT_FALSE(SlavePathExists(fixture_.Path("junk.txt")));
  EXPECT_FALSE(SlavePathExists(fixture_.Path("old")));
  EXPECT_FALSE(SlavePathExists(fixture_.Path("keep/stray.txt")));
  EXPECT_FALSE(SlavePathExists(fixture_.Path("keep/.sync")));
  EXPECT_TRUE(SlavePathExists(fixture_.Path("keep/known.txt")));
  EXPECT_TRUE(SlavePathExists(fixture_.Path(".sync")));
  const std::vector<std::string> expected = {RemovalLine("junk.txt"), RemovalLine("keep/.sync"),
                                             RemovalLine("keep/stray.txt"), RemovalLine("old")};
  EXPECT_EQ(RemovalLines(), expected);
  EXPECT_TRUE(log_.Contains("CLEANUP_JOB[T]: Cleanup for folder \"" + fixture_.Root() + "\""));
  EXPECT_TRUE(slave_->Failed().empty());
}

// An unknown link to a folder outside is removed as a link; a link where
// the tree has a folder is neither entered nor removed.
TEST_F(CleanupSlaveTransferJobTest, NeverReachesThroughALink) {
  TempFolder outside;
  outside.Write("secret/keep.txt", "keep");
  ASSERT_EQ(symlink((outside / "secret").c_str(), fixture_.Path("out").c_str()), 0);
  fixture_.AddEntry("known-link", true);
  ASSERT_EQ(symlink((outside / "secret").c_str(), fixture_.Path("known-link").c_str()), 0);
  ASSERT_TRUE(Run());
  EXPECT_FALSE(SlavePathExists(fixture_.Path("out")));
  EXPECT_TRUE(SlavePathExists(fixture_.Path("known-link")));
  EXPECT_EQ(ReadFileText(outside / "secret/keep.txt"), "keep");
}

// A removal that fails is logged and reported to the transfer as a failed
// operation; the walk goes on with the rest.
TEST_F(CleanupSlaveTransferJobTest, ReportsEachFailedRemoval) {
  {
    const Undeletable stuck(fixture_.Path("old/x"));
    ASSERT_TRUE(Run());
  }
  EXPECT_TRUE(SlavePathExists(fixture_.Path("old/x")));
  EXPECT_FALSE(SlavePathExists(fixture_.Path("junk.txt")));
  EXPECT_EQ(slave_->Failed(), std::vector<std::string>{fixture_.Path("old/x")});
  EXPECT_TRUE(log_.Contains("CLEANUP_JOB[T]: failed to remove \"" + fixture_.Path("old/x") + "\""));
}

// A controller whose database is not loaded, or whose storage reports an
// error, cleans nothing: its tree would make every file look unknown. The
// slave still goes on.
TEST_F(CleanupSlaveTransferJobTest, CleansNothingWithoutALoadedTreeOnSoundStorage) {
  const struct {
    bool loaded;
    SYNC_ERROR storageError;
    const char* line;
  } cases[] = {
      {false, SE_NO_ERROR, "initialized = 1, loaded = 0, storage error = 0"},
      {true, SE_FS_DATABASE_ERROR, "initialized = 1, loaded = 1, storage error = "},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.line);
    slave_->storageError = test.storageError;
    fixture_.OnCore([&](SyncFilesController& c) { c.databaseLoaded = test.loaded; });
    ASSERT_TRUE(Run());
    EXPECT_TRUE(SlavePathExists(fixture_.Path("junk.txt")));
    EXPECT_TRUE(RemovalLines().empty());
    EXPECT_TRUE(log_.Contains("CLEANUP_JOB[T]: won't clean up folder \"" + fixture_.Root() +
                              "\": " + test.line));
  }
}

// With folder_defaults.delete_unknown_files off no job is made.
TEST_F(CleanupSlaveTransferJobTest, MakesNoJobWhenTheSettingIsOff) {
  fixture_.Set(TransferSettings::kFolderDefaultsDeleteUnknownFiles, "false");
  EXPECT_FALSE(Run());
  EXPECT_TRUE(SlavePathExists(fixture_.Path("junk.txt")));
}

}  // namespace

namespace {

// A controller that stops before the walk reaches a folder: nothing is
// removed, and the slave is not told (the transfer job is not moved on).
TEST_F(CleanupSlaveTransferJobTest, AStopRemovesNothingAndTellsNoOne) {
  bool queued = false;
  long holders = 0;
  fixture_.OnCore([&](SyncFilesController& c) {
    // The job reads the controller's state under the core lock first, so it
    // finds the controller stopped whatever the timing, and it still holds
    // the controller here.
    queued = CleanupSlaveTransferJob::Queue(c, slave_.get(), nullptr);
    c.Stop();
    holders = c.weak_from_this().use_count() - 1;
  });
  ASSERT_TRUE(queued);
  EXPECT_TRUE(WaitFor([&] { return log_.Contains("CLEANUP_JOB[T]: aborting due to shutdown"); }));
  // The job lets the controller go once it has completed and gone.
  EXPECT_TRUE(
      WaitFor([&] { return fixture_.Controller().weak_from_this().use_count() == holders; }));
  EXPECT_TRUE(SlavePathExists(fixture_.Path("junk.txt")));
  EXPECT_TRUE(RemovalLines().empty());
  EXPECT_FALSE(slave_->done.load());
}

}  // namespace
