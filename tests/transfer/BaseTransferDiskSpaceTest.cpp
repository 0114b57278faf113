// A folder whose drive runs short of space: the core's drive statistics find
// it, the folder gets its not-enough-free-space error naming the drive, and
// loses it once a later sampling finds room again.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "core/FileEntryError.h"
#include "core/RunContext.h"
#include "core/SyncError.h"
#include "core/SyncManager.h"
#include "core/TransferError.h"
#include "core/TransferSettings.h"
#include "fs/strategy/FilesControllerStrategy.h"
#include "fs/strategy/ReadWriteStrategy.h"
#include "fs/util/DiskInfo.h"
#include "support/FakeFilesController.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/RunningMessageThread.h"
#include "support/TestTransfer.h"
#include "support/FakeTorrent.h"
#include "torrent/BaseTorrentFile.h"
#include "torrent/TorrentController.h"
#include "util/posix/SystemResources.h"

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kDevice = 42;

DiskInfo Drive(const std::string& path, uint64_t deviceId, uint64_t capacity, uint64_t freeSpace) {
  DiskInfo drive(std::make_shared<DiskInfoImpl>(path, false));
  drive->deviceId = deviceId;
  drive->id = static_cast<int64_t>(deviceId);
  drive->capacity = capacity;
  drive->freeSpace = freeSpace;
  return drive;
}

// A core manager with one folder on device 42, whose initialised files
// controller has its strategy; 10 GiB of a drive must stay free. The drive
// samplings are handed to the manager's monitor on the running core thread,
// as a sampling's completion is.
class BaseTransferDiskSpaceTest : public testing::Test {
 protected:
  BaseTransferDiskSpaceTest() : manager_(SyncManager::Create()) {
    EXPECT_TRUE(manager_->GetRunContext()->settings->SetValueFromText(
        TransferSettings::kDiskMinFreeSpaceGb, "10"));
    folder_->Install();
    folder_->Controller().deviceId = kDevice;
    folder_->Controller().initialized = true;
    transfer_ = new TestTransfer(BaseTransfer::kSyncFolder, 1, 0);
    transfer_->filesController = folder_->Shared();
    ScopedCoreLock lock;
    manager_->RegisterSyncFolder(transfer_);
  }
  ~BaseTransferDiskSpaceTest() override {
    thread_.Stop();
    {
      ScopedCoreLock lock;
      transfer_->filesController.reset();
      manager_->RemoveTransfer(transfer_, false);
    }
    // No files controller may outlive the core manager.
    folder_.reset();
    SyncManager::Destroy();
  }

  // A drive sampling that measured the folder's drive with freeSpace bytes
  // free of 100 GiB, and the reports it caused, delivered.
  void Sample(uint64_t freeSpace) {
    ASSERT_TRUE(thread_.RunAndWait([&] {
      manager_->GetSystemResources()->OnDiskStats(
          {Drive("/data", kDevice, 100 * kGiB, freeSpace), Drive("/", 1, kGiB, kGiB)}, {});
    }));
    ASSERT_TRUE(thread_.RunAndWait([] {}));
  }
  // The folder's errors of the drive's scope: "<code>:<text>" each.
  std::vector<std::string> SpaceErrors() {
    std::vector<std::string> errors;
    EXPECT_TRUE(thread_.RunAndWait([&] {
      for (const auto& error : transfer_->folderState->GetErrorList()) {
        const std::shared_ptr<TransferError> transferError = error->AsTransferError();
        if (transferError == nullptr || transferError->GetScope() != 3) continue;
        errors.push_back(std::to_string(transferError->GetCode() - kSyncErrorBase) + ":" +
                         transferError->GetText());
      }
    }));
    return errors;
  }

  FakeMonotonicSeconds clock_;
  SyncManager* manager_;
  RunningMessageThread thread_{manager_->GetRunContext()};
  std::unique_ptr<FakeFilesController> folder_ = std::make_unique<FakeFilesController>();
  TestTransfer* transfer_ = nullptr;
};

TEST_F(BaseTransferDiskSpaceTest, AShortDriveRaisesTheFolderErrorOnceUntilRoomReturns) {
  Sample(20 * kGiB);
  EXPECT_TRUE(SpaceErrors().empty());

  Sample(5 * kGiB);
  const std::vector<std::string> expected = {
      "102:Not enough free space on the drive \"/data\": total size 100.0 GB, available space "
      "5.0 GB. Free space on the drive, or lower the thresholds \"disk_min_free_space_gb\" and "
      "\"disk_min_free_space\" (\"Free disk space threshold\" in the Agent profile of a "
      "Management Console)."};
  EXPECT_EQ(SpaceErrors(), expected);
  // Another sampling still short: the error stays, once.
  Sample(4 * kGiB);
  EXPECT_EQ(SpaceErrors(), expected);

  Sample(11 * kGiB);
  EXPECT_TRUE(SpaceErrors().empty());
}

TEST_F(BaseTransferDiskSpaceTest, NoErrorWhileTheCheckIsOffOrTheControllerLoads) {
  struct Case {
    const char* check;
    bool initialized;
  };
  const Case cases[] = {{"false", true}, {"true", false}};
  for (const Case& test : cases) {
    ASSERT_TRUE(thread_.RunAndWait([&] {
      manager_->GetRunContext()->settings->SetValueFromText(TransferSettings::kDiskCheckFreeSpace,
                                                            test.check);
      folder_->Controller().initialized = test.initialized;
    }));
    Sample(kGiB);
    EXPECT_TRUE(SpaceErrors().empty()) << test.check << " " << test.initialized;
  }
}

TEST_F(BaseTransferDiskSpaceTest, TheStrategyAsksTheCoreForItsDrive) {
  FilesControllerStrategy& strategy = folder_->Strategy();
  Sample(20 * kGiB);
  bool enough = false;
  bool more = false;
  ASSERT_TRUE(thread_.RunAndWait([&] {
    EXPECT_EQ(strategy.GetDriveTotalSpace(), 100 * kGiB);
    EXPECT_EQ(strategy.GetDriveFreeSpace(), 20 * kGiB);
    enough = strategy.CheckFreeSpace(10 * kGiB);
    more = strategy.CheckFreeSpace(10 * kGiB + 1);
  }));
  EXPECT_TRUE(enough);
  EXPECT_FALSE(more);

  // A drive the statistics do not know: all ones, and room.
  ASSERT_TRUE(thread_.RunAndWait([&] {
    folder_->Controller().deviceId = 7;
    EXPECT_EQ(strategy.GetDriveTotalSpace(), UINT64_MAX);
    EXPECT_EQ(strategy.GetDriveFreeSpace(), UINT64_MAX);
    EXPECT_TRUE(strategy.CheckFreeSpace(UINT64_MAX));
  }));
}

// A drive whose figures the test sets: it takes what fits in its free
// bytes.
class SpaceFigureStrategy : public ReadWriteStrategy {
 public:
  using ReadWriteStrategy::ReadWriteStrategy;
  uint64_t GetDriveTotalSpace() const override { return total; }
  uint64_t GetDriveFreeSpace() const override { return free; }
  // full: below the configured free-space threshold whatever is written.
  bool CheckFreeSpace(uint64_t bytes) const override { return !full && bytes <= free; }
  bool IsCacheMode() const override { return cacheMode; }

  uint64_t total = 100 * kGiB;
  uint64_t free = 0;
  bool full = false;
  bool cacheMode = false;
};

// A download in progress that holds bytes reserved on its folder's device
// (none without a folder).
std::shared_ptr<FakeTorrent> SpaceReservingTorrent(std::shared_ptr<SyncFilesController> folder,
                                                   uint64_t bytes) {
  auto torrent = std::make_shared<FakeTorrent>("reserving", BaseTorrentFile::kKindFile,
                                               BaseTorrentFile::DOWNLOAD, std::move(folder));
  torrent->bytesLeft = bytes;
  return torrent;
}

constexpr uint64_t kMiB = uint64_t{1} << 20;

// The folder's drive has the figures the test sets (the drive statistics
// still name it "/data").
class BaseTransferDiskFigureTest : public BaseTransferDiskSpaceTest {
 protected:
  BaseTransferDiskFigureTest() {
    Sample(20 * kGiB);
    EXPECT_TRUE(thread_.RunAndWait([&] {
      strategy_ = std::make_shared<SpaceFigureStrategy>(folder_->Controller());
      folder_->Controller().strategy = strategy_;
      folder_->Controller().torrentController = &torrents_;
      entry_ = folder_->AddFile("big.bin", 10 * kMiB, 10, 'h', false);
    }));
  }
  ~BaseTransferDiskFigureTest() override {
    EXPECT_TRUE(thread_.RunAndWait([&] { folder_->Controller().torrentController = nullptr; }));
  }
  // Runs on the core thread, then lets the reports it posted arrive.
  void OnCore(const std::function<void()>& step) {
    ASSERT_TRUE(thread_.RunAndWait(step));
    ASSERT_TRUE(thread_.RunAndWait([] {}));
  }

  TorrentController torrents_;
  std::shared_ptr<SpaceFigureStrategy> strategy_;
  SyncFileEntry* entry_ = nullptr;
};

TEST_F(BaseTransferDiskFigureTest, NoBytesNeededHoldsNothingAndRaisesNothing) {
  OnCore([&] { transfer_->OnNotEnoughDiskSpace(entry_, 0); });
  EXPECT_TRUE(SpaceErrors().empty());
  // Nothing is held: a full drive is found full by itself.
  OnCore([&] {
    strategy_->full = true;
    transfer_->CheckDiskSpace();
  });
  const std::vector<std::string> errors = SpaceErrors();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors.front().rfind("102:Not enough free space on the drive \"/data\"", 0), 0u);
}

TEST_F(BaseTransferDiskFigureTest, ACacheFolderNamesItsCacheAndItsLimit) {
  struct Case {
    bool cacheMode;
    const char* text;
  };
  const Case cases[] = {
      // The file held for space and what it needs.
      {false,
       "102:Not enough free space on the drive \"/data\" for the file 'big.bin', which needs "
       "10.0 MB: total size 100.0 GB, available space 0.0 kB. Free space on the drive, or lower "
       "the thresholds \"disk_min_free_space_gb\" and \"disk_min_free_space\" (\"Free disk "
       "space threshold\" in the Agent profile of a Management Console)."},
      {true,
       "102:Not enough free space on the cache \"/data\", size limit 100.0 GB, available space "
       "0.0 kB. Check \"File Policy\" configuration."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cacheMode);
    OnCore([&] {
      strategy_->cacheMode = c.cacheMode;
      transfer_->OnNotEnoughDiskSpace(entry_, 10 * kMiB);
    });
    EXPECT_EQ(SpaceErrors(), (std::vector<std::string>{c.text}));
    // Gone again once the held file is.
    OnCore([&] {
      entry_->SetState(SyncFileEntry::kStateDeleted);
      transfer_->CheckDiskSpace();
      entry_->SetState(SyncFileEntry::kStateCreated);
    });
    EXPECT_TRUE(SpaceErrors().empty());
  }
}

TEST_F(BaseTransferDiskFigureTest, AHeldFileClearsOnlyWhenItFitsBesideTheReservedBytes) {
  OnCore([&] {
    torrents_.AddTorrent(SpaceReservingTorrent(folder_->Shared(), 2 * kMiB));
    torrents_.AddTorrent(SpaceReservingTorrent(nullptr, 50 * kMiB));
    // The pass sums what each device's downloads still write.
    torrents_.ProcessTorrents();
    transfer_->OnNotEnoughDiskSpace(entry_, 10 * kMiB);
  });
  ASSERT_EQ(SpaceErrors().size(), 1u);
  // A second report while held changes nothing.
  OnCore([&] { transfer_->OnNotEnoughDiskSpace(entry_, kMiB); });
  ASSERT_EQ(SpaceErrors().size(), 1u);
  struct Step {
    uint64_t free;
    bool cleared;
  };
  for (const Step step : {Step{10 * kMiB, false}, Step{12 * kMiB - 1, false}, Step{12 * kMiB, true}}) {
    OnCore([&] {
      strategy_->free = step.free;
      transfer_->CheckDiskSpace();
    });
    EXPECT_EQ(SpaceErrors().empty(), step.cleared) << step.free;
  }
}

TEST_F(BaseTransferDiskFigureTest, ADeletedHeldFileClearsOnAFullDriveAndTheNextFailureRaisesAgain) {
  OnCore([&] { transfer_->OnNotEnoughDiskSpace(entry_, 10 * kMiB); });
  ASSERT_EQ(SpaceErrors().size(), 1u);
  OnCore([&] {
    entry_->SetState(SyncFileEntry::kStateDeleted);
    transfer_->CheckDiskSpace();
  });
  EXPECT_TRUE(SpaceErrors().empty());

  SyncFileEntry* next = nullptr;
  OnCore([&] { next = folder_->AddFile("next.bin", kMiB, 10, 'h', false); });
  OnCore([&] { transfer_->OnNotEnoughDiskSpace(next, kMiB); });
  EXPECT_EQ(SpaceErrors().size(), 1u);
}

TEST_F(BaseTransferDiskFigureTest, AWriteThatFoundNoSpaceIsNoDownloadFailure) {
  bool busy = false;
  OnCore([&] {
    ErrorInfo error;
    error.system_error = ENOSPC;
    transfer_->OnFileDownloadFailed(entry_, std::make_shared<FileEntryError>(error), 0);
    busy = transfer_->IsEntryBusy(entry_);
  });
  EXPECT_TRUE(busy);
  EXPECT_EQ(SpaceErrors().size(), 1u);
}

}  // namespace
