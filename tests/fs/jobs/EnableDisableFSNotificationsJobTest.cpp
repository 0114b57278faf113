/*
 * Drives the job in two ways, by changing the notification setting and by queueing it directly,
 * then checks whether the scanner still watches the folder and which entries keep their pending
 * event mark. Controller work goes through OnCore, which returns once the pools are idle, so an
 * assertion that follows sees finished jobs. Tests set up a watch and marks first, because a
 * stopped watch is what separates cleared marks from untouched ones.
 */
#include "fs/jobs/EnableDisableFSNotificationsJob.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "core/RunContext.h"
#include "core/Settings.h"
#include "core/TransferSettings.h"
#include "fs/FSProbes.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncFolderScanner.h"
#include "fs/SyncFolderScannerHolder.h"
#include "support/ControllerOnPools.h"
#include "support/FakeFilesController.h"
#include "support/TempFolder.h"

namespace {

constexpr int64_t kNotificationsMTime = 1700000000;

FakeFilesController::Options OnPools() {
  FakeFilesController::Options options;
  options.runJobs = true;
  return options;
}

// A folder of four entries, on real pools, whose settings listener is
// registered; the run context holds a scanner holder and the probes say the
// file system notifies.
class EnableDisableFSNotificationsJobTest : public ::testing::Test {
 protected:
  // Must name the entries the constructor adds: the helpers look up each path and dereference the
  // result, and tests expect kPaths.size() marks.
  const std::vector<std::string> kPaths = {"d", "d/a.txt", "d/b.txt", "c.txt"};

  // The old storage path is read in the initializer list, before the body replaces it, so the
  // destructor can put it back.
  EnableDisableFSNotificationsJobTest() : savedStorage_(Settings::GetStoragePath()) {
    Settings::SetStoragePath(storage_.Path());
    fake_.Install();
    Controller().runContext->folderScanner = holder_;
    fake_.Share().probes = std::make_shared<FSProbesController>();
    fake_.Share().probes->Set(FSProbesController::kFolderNotify, 1);
    OnCore([this] {
      Controller().RegisterTasks();
      fake_.AddFolder("d");
      fake_.AddFile("d/a.txt", 3, kNotificationsMTime);
      fake_.AddFile("d/b.txt", 3, kNotificationsMTime);
      fake_.AddFile("c.txt", 3, kNotificationsMTime);
    });
  }
  ~EnableDisableFSNotificationsJobTest() override {
    // Queued work finishes before the watch is stopped, and the watch stops before the scanner
    // holder is let go.
    pools_.WaitIdle();
    pools_.OnCore([this] { Controller().StopFolderNotifyIfStarted(); });
    {
      // The run context and the fixture each own a reference to the holder, so both are dropped
      // under the core lock.
      ScopedCoreLock lock;
      Controller().runContext->folderScanner.reset();
      holder_.reset();
    }
    Settings::SetStoragePath(savedStorage_);
  }

  SyncFilesController& Controller() { return fake_.Controller(); }
  // A failed ASSERT here returns from this helper only; the calling test carries on.
  void OnCore(const std::function<void()>& fn) {
    ASSERT_TRUE(pools_.OnCore(fn));
    ASSERT_TRUE(pools_.WaitIdle());
  }
  void SetEnabled(const char* value) {
    OnCore([&] { fake_.Set(TransferSettings::kEnableFileSystemNotifications, value); });
  }
  // Asks the scanner through the fixture's own holder reference, so the answer doesn't depend on
  // what the run context holds.
  bool Watched() {
    return SyncFolderScanner::Get(*holder_, 0).IsPathWatched(fake_.Folder().Path());
  }
  void MarkAllPending() {
    OnCore([this] {
      for (const std::string& path : kPaths) fake_.Find(path)->SetPendingFSEvent(true);
    });
  }
  size_t CountPending() {
    size_t count = 0;
    OnCore([&] {
      for (const std::string& path : kPaths) {
        count += fake_.Find(path)->HasFlag(2, SyncFileEntry::kPendingFSEvent) ? 1 : 0;
      }
    });
    return count;
  }

  TempFolder storage_;
  std::string savedStorage_;
  std::shared_ptr<SyncFolderScannerHolder> holder_ =
      std::make_shared<SyncFolderScannerHolder>(nullptr);
  FakeFilesController fake_{OnPools()};
  // Declared after fake_ because it is built from fake_.Shared(); it is therefore destroyed first.
  ControllerOnPools pools_{fake_.Shared()};
};

TEST_F(EnableDisableFSNotificationsJobTest, OffStopsTheWatchAndClearsEveryPendingMarkOnRestarts) {
  OnCore([this] { Controller().StartFolderNotifyIfAllowed(); });
  ASSERT_TRUE(Watched());
  MarkAllPending();
  SetEnabled("false");
  EXPECT_FALSE(Watched());
  EXPECT_EQ(CountPending(), 0u) << "every entry, walked in slices";
  OnCore([this] { EXPECT_FALSE(Controller().IsNotifyRegistered()); });

  // No start call is made here: the setting alone must bring the watch back.
  SetEnabled("true");
  EXPECT_TRUE(Watched());
  OnCore([this] { EXPECT_TRUE(Controller().IsNotifyRegistered()); });
}

TEST_F(EnableDisableFSNotificationsJobTest, OffWithoutARunningWatchVisitsNoEntry) {
  // With no watch started, all four marks must survive the switch to off.
  MarkAllPending();
  SetEnabled("false");
  EXPECT_EQ(CountPending(), kPaths.size());
  EXPECT_FALSE(Watched());
}

TEST_F(EnableDisableFSNotificationsJobTest, TheFolderSwitchOffStartsNothingAndStopsARunningWatch) {
  OnCore([this] { Controller().fsNotifications = false; });
  OnCore([this] { Controller().StartFolderNotifyIfAllowed(); });
  OnCore([this] {
    Controller().QueueEntryJob(std::make_unique<EnableDisableFSNotificationsJob>(Controller()));
  });
  EXPECT_FALSE(Watched()) << "nothing starts";

  OnCore([this] {
    Controller().fsNotifications = true;
    Controller().StartFolderNotify();
  });
  ASSERT_TRUE(Watched());
  MarkAllPending();
  OnCore([this] {
    // The switch is cleared before the job is queued in the same call, so the job finds it already
    // off.
    Controller().fsNotifications = false;
    Controller().QueueEntryJob(std::make_unique<EnableDisableFSNotificationsJob>(Controller()));
  });
  EXPECT_FALSE(Watched()) << "a running watch stops";
  EXPECT_EQ(CountPending(), 0u);
}

TEST_F(EnableDisableFSNotificationsJobTest, AFolderWithoutScannersIsLeftAlone) {
  OnCore([this] { Controller().StartFolderNotifyIfAllowed(); });
  MarkAllPending();
  std::shared_ptr<SyncFolderScannerHolder> saved;
  OnCore([&] {
    saved = Controller().runContext->folderScanner;
    Controller().runContext->folderScanner.reset();
    fake_.Set(TransferSettings::kEnableFileSystemNotifications, "false");
  });
  // Put back only after the previous OnCore went idle, so the job ran while the run context had no
  // scanner.
  OnCore([&] { Controller().runContext->folderScanner = saved; });
  EXPECT_TRUE(Watched());
  EXPECT_EQ(CountPending(), kPaths.size());
}

}  // namespace
