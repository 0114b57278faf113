// The core manager's handling of setting changes: the settings that act at
// once and the record of settings that wait for a core restart.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/RunContext.h"
#include "core/Settings.h"
#include "core/SettingsFixture.h"
#include "core/SyncManager.h"
#include "core/TransferRegistryFixture.h"
#include "core/TransferSettings.h"
#include "fs/SyncFolderScanner.h"
#include "fs/SyncFolderScannerHolder.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "net/NetQuota.h"
#include "scale/Scaleout.h"
#include "support/LogCapture.h"
#include "util/BencEntity.h"
#include "util/posix/ResourceLimit.h"

namespace {

using Names = std::vector<std::string>;

// A core manager listening to its global settings node, as after its start.
class SyncManagerSettingsTest : public SettingsFixture {
 protected:
  SyncManagerSettingsTest()
      : manager_(SyncManager::Create()), settings_(manager_->GetRunContext()->settings) {
    settings_->AddListener(manager_);
  }
  ~SyncManagerSettingsTest() override {
    settings_->RemoveListener(manager_);
    SyncManager::Destroy();
  }

  void Set(TransferSettings::Key key, const char* text) {
    ASSERT_TRUE(settings_->SetValueFromText(key, text)) << text;
  }

  SyncManager* manager_;
  std::shared_ptr<TransferSettings> settings_;
};

TEST_F(SyncManagerSettingsTest, RestartRequiringChangesAreTrackedUntilTheAppliedValueReturns) {
  constexpr auto kParallel = TransferSettings::kDiskMaxParallelIo;   // 8, needs a restart
  constexpr auto kRequests = TransferSettings::kAsyncIoMaxRequests;  // 32, needs a restart
  struct Step {
    TransferSettings::Key key;
    const char* value;
    const char* logLine;  // null: no line of the tracking
    Names tracked;
  };
  const Step steps[] = {
      {kParallel,
       "16",
       "setting 'disk_max_parallel_io' has been updated, a core restart will be requested",
       {"disk_max_parallel_io"}},
      {kRequests,
       "64",
       "setting 'async_io_max_requests' has been updated, a core restart already requested",
       {"async_io_max_requests", "disk_max_parallel_io"}},
      {kParallel, "24", nullptr, {"async_io_max_requests", "disk_max_parallel_io"}},
      {kParallel,
       "8",
       "setting 'disk_max_parallel_io' reset to applied value",
       {"async_io_max_requests"}},
      {TransferSettings::kDetectStuckJobsTimeout, "60", nullptr, {"async_io_max_requests"}},
      {kRequests, "32", "setting 'async_io_max_requests' reset to applied value", {}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(step.key) + "=" + step.value);
    LogCapture capture(0x80008000);
    Set(step.key, step.value);
    EXPECT_EQ(manager_->GetRestartRequiredSettings(), step.tracked);
    EXPECT_EQ(manager_->IsCoreRestartRequired(), !step.tracked.empty());
    const bool tracking = capture.Contains("a core restart") || capture.Contains("applied value");
    if (step.logLine == nullptr) {
      EXPECT_FALSE(tracking);
    } else {
      EXPECT_TRUE(capture.Contains(step.logLine));
    }
  }
}

TEST_F(SyncManagerSettingsTest, SettingsStoreKeysThatNeedARestartAreTrackedByName) {
  // The manager hears of settings-store changes as a core listener.
  auto policy = [](int64_t lowPriority) {
    BencEntity entity(BENC_DICT);
    entity.InsertInt64("disk_low_priority", lowPriority);
    entity.InsertInt64("notify_complete", lowPriority);  // no restart needed
    return entity;
  };
  ASSERT_TRUE(Settings::ApplyPolicy(policy(1), nullptr, false));
  EXPECT_EQ(manager_->GetRestartRequiredSettings(), Names{"disk_low_priority"});
  ASSERT_TRUE(Settings::ApplyPolicy(policy(0), nullptr, false));
  EXPECT_FALSE(manager_->IsCoreRestartRequired());
}

TEST_F(SyncManagerSettingsTest, TheHardSpeedLimitIsKibibytesPerSecondWithZeroForNone) {
  struct Case {
    const char* kbps;
    uint32_t bytesPerSecond;
  };
  const Case cases[] = {
      {"100", 102400},
      {"0", NetQuota::kNoHardLimit},
      {"1300000", 1331200000},
      {"2000000", 1331200000},  // beyond the quota's range: its top
      {"-5", NetQuota::kNoHardLimit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kbps);
    Set(TransferSettings::kNetSpeedHardLimitKbps, c.kbps);
    EXPECT_EQ(NetQuota::Instance().GetHardLimit(), c.bytesPerSecond);
  }
  settings_->ResetValue(TransferSettings::kNetSpeedHardLimitKbps, false);
}

TEST_F(SyncManagerSettingsTest, TheClusterHeartbeatFollowsItsSetting) {
  struct Case {
    const char* seconds;
    int32_t election;
  };
  const Case cases[] = {{"10", 16}, {"2", 6}, {"7", 11}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    LogCapture capture;
    Set(TransferSettings::kRaftHbSec, c.seconds);
    EXPECT_EQ(Scaleout::GetHeartbeatInterval(), atoi(c.seconds));
    EXPECT_EQ(Scaleout::GetElectionTimeout(), c.election);
    EXPECT_TRUE(capture.Contains(std::string("CL[]: heartbeat interval reset to ") + c.seconds));
  }
}

TEST_F(SyncManagerSettingsTest, TheFolderScannersReadTheirFileDelaysAgain) {
  Set(TransferSettings::kFileDelay, R"({"*.tmp": 5})");  // no scanners yet: nothing to tell
  auto holder = std::make_shared<SyncFolderScannerHolder>(settings_);
  manager_->GetRunContext()->folderScanner = holder;
  const SyncFolderScanner& scanner = SyncFolderScanner::Get(*holder, 0);
  EXPECT_EQ(scanner.GetFileDelayConfig(), R"({"*.tmp": 5})");
  Set(TransferSettings::kFileDelay, R"({"*.log": 30})");
  EXPECT_EQ(scanner.GetFileDelayConfig(), R"({"*.log": 30})");
}

TEST_F(SyncManagerSettingsTest, TheStuckJobTimeoutReachesTheGlobalMonitor) {
  Set(TransferSettings::kDetectStuckJobsTimeout, "90");  // no monitor yet: nothing to tell
  manager_->CreateJobActivityMonitor();
  LogCapture capture(0x80008000);
  Set(TransferSettings::kDetectStuckJobsTimeout, "120");
  EXPECT_EQ(manager_->GetJobActivityMonitor()->GetStuckTimeout(), 120);
  EXPECT_TRUE(capture.Contains("update detect_stuck_jobs_timeout=120 for global job monitor"));
}

TEST_F(SyncManagerSettingsTest, TheCoreDumpModeFollowsItsSettingAndGivesTheStartLimitsBack) {
  ResourceLimit start;
  ASSERT_EQ(GetCoreDumpLimit(&start), 0);
  Set(TransferSettings::kEnableCoreDump, "0");
  ResourceLimit now;
  ASSERT_EQ(GetCoreDumpLimit(&now), 0);
  EXPECT_EQ(now.soft, 0u);
  Set(TransferSettings::kEnableCoreDump, "2");
  ASSERT_EQ(GetCoreDumpLimit(&now), 0);
  EXPECT_EQ(now, start);
}

// Readers on other threads hold the node they read, so a replacement never
// frees one under them.
TEST_F(SyncManagerSettingsTest, TheAgentNodeIsReplacedWhileOtherThreadsReadIt) {
  std::atomic<bool> done{false};
  std::atomic<int> wrongReads{0};
  auto read = [&] {
    while (!done.load()) {
      if (manager_->GetRunContext()->settings->GetInt(TransferSettings::kDiskMaxParallelIo) != 8) {
        ++wrongReads;
      }
      // On a loaded machine two readers that never yield can starve the
      // replacing thread for minutes.
      std::this_thread::yield();
    }
  };
  std::thread first(read);
  std::thread second(read);
  for (int i = 0; i < 300; ++i) {
    manager_->SetGlobalTransferSettings(std::make_shared<TransferSettings>(settings_));
  }
  done = true;
  first.join();
  second.join();
  EXPECT_EQ(wrongReads.load(), 0);
  EXPECT_TRUE(manager_->GetRunContext()->settings->HasListener(manager_));
  manager_->GetRunContext()->settings->RemoveListener(manager_);
}

class SyncManagerSettingsTransfersTest : public TransferRegistryFixture {};

TEST_F(SyncManagerSettingsTransfersTest, Utp2ChangesReloadTheFoldersThenTheJobsDiscovery) {
  std::vector<uint64_t> reloads;
  for (TestTransfer* transfer : {AddFolder(1, 5), AddJob(3, 1), AddFolder(2, 9), AddJob(4, 8)}) {
    transfer->reloads = &reloads;
  }
  const SettingId utp2 = Settings::FindKey("net.enable_utp2");
  manager_->OnSettingChanged({utp2, "net.enable_utp2"}, "true", "false");
  EXPECT_EQ(reloads, (std::vector<uint64_t>{2, 1, 4, 3}));
  reloads.clear();
  manager_->OnSettingChanged({Settings::FindKey("pex"), "pex"}, "true", "false");
  EXPECT_TRUE(reloads.empty());
}

}  // namespace
