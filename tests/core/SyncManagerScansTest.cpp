// Which folders the core manager's once-a-second scheduling asks to scan.
#include <gtest/gtest.h>

#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/ErrorHandler.h"
#include "core/RunContext.h"
#include "core/TransferRegistryFixture.h"
#include "core/TransferSettings.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "fs/storage/SyncDb.h"
#include "support/HeldScan.h"

namespace {

constexpr int64_t kHotInterval = 3600;

using Reasons = std::vector<std::string>;

// A files controller whose periodic scan runs from the moment the manager
// asks for one until the test ends it: what the manager reads of it is
// whether a scan runs and when the next is due.
class RecordingController : public SyncFilesController {
 public:
  void RequestRescan(bool /*user*/, const std::string& reason) override {
    if (!scan) scan = reason;
  }
  bool IsPeriodicScanRunning() const override {
    return scan.has_value() || SyncFilesController::IsPeriodicScanRunning();
  }
  // Ends the recorded scan now, full or hot, with the trash scan after it.
  void EndScan(bool full) {
    scan.reset();
    HeldScan(*this, !full).End();
    if (trashScanRunning) OnTrashScanFinished(CachedMonotonicSeconds());
  }

  std::optional<std::string> scan;
};

class SyncManagerScansTest : public TransferRegistryFixture {
 protected:
  // A sync folder with a started files controller; folders added later come
  // later in the list (lower priority).
  RecordingController& Folder() {
    TestTransfer* folder =
        AddFolder(folders_.size() + 1, 100 - static_cast<int32_t>(folders_.size()));
    auto controller = std::make_shared<RecordingController>();
    controller->initialized = true;
    controller->SetRootPath("/data/" + std::to_string(folders_.size()));
    controller->settings = std::make_shared<TransferSettings>(manager_->GetRunContext()->settings);
    folder->filesController = controller;
    folders_.push_back(folder);
    controllers_.push_back(controller.get());
    return *controller;
  }
  // A folder whose last full scan ended now.
  RecordingController& ScannedFolder() {
    RecordingController& controller = Folder();
    controller.EndScan(true);
    return controller;
  }
  void SetAgent(TransferSettings::Key key, const char* text) {
    ASSERT_TRUE(manager_->GetRunContext()->settings->SetValueFromText(key, text));
  }
  // The scan each folder runs, in list order: "-" for none, "periodic" for
  // a periodic scan, else its reason.
  std::vector<std::string> Scans() const {
    std::vector<std::string> scans;
    for (const RecordingController* controller : controllers_) {
      const std::optional<std::string>& reason = controller->scan;
      scans.push_back(!reason ? "-" : reason->empty() ? "periodic" : *reason);
    }
    return scans;
  }

  std::vector<TestTransfer*> folders_;
  std::vector<RecordingController*> controllers_;
};

TEST_F(SyncManagerScansTest, WithoutControllersNothingHappens) {
  for (const char* parallel : {"false", "true"}) {
    SetAgent(TransferSettings::kParallelIndexing, parallel);
    manager_->ScheduleFolderScans();
    AddFolder(50, 1);  // no files controller
    manager_->ScheduleFolderScans();
  }
}

TEST_F(SyncManagerScansTest, SequentialScansStartOneAtATimeInListOrder) {
  RecordingController& first = ScannedFolder();
  ScannedFolder();
  clock_.Advance(kHotInterval + 1);
  manager_->ScheduleFolderScans();
  EXPECT_EQ(Scans(), (Reasons{"periodic", "-"})) << "equal due times: the first in the list";
  manager_->ScheduleFolderScans();
  EXPECT_EQ(Scans(), (Reasons{"periodic", "-"})) << "none starts while one scans";
  first.EndScan(false);
  manager_->ScheduleFolderScans();
  EXPECT_EQ(Scans(), (Reasons{"-", "periodic"}));
}

// A folder scans at its interval, not a second later, in either strategy.
TEST_F(SyncManagerScansTest, AFolderDueThisSecondScansInIt) {
  for (const char* parallel : {"false", "true"}) {
    SCOPED_TRACE(parallel);
    SetAgent(TransferSettings::kParallelIndexing, parallel);
    RecordingController& folder = ScannedFolder();
    clock_.Advance(kHotInterval - 1);
    manager_->ScheduleFolderScans();
    EXPECT_EQ(folder.scan, std::nullopt) << "a second early";
    clock_.Advance(1);
    manager_->ScheduleFolderScans();
    EXPECT_EQ(folder.scan, std::optional<std::string>("")) << "due this second";
    folder.EndScan(false);
  }
}

TEST_F(SyncManagerScansTest, ParallelScansStartEveryDueFolderAtOnce) {
  RecordingController& scanning = Folder();
  scanning.scan = "running";
  ScannedFolder();  // due
  SyncFilesController& trash = ScannedFolder();
  trash.trashScanRunning = true;
  clock_.Advance(kHotInterval + 1);
  ScannedFolder();  // not due
  Folder().initialScanPending = true;
  SetAgent(TransferSettings::kParallelIndexing, "true");
  manager_->ScheduleFolderScans();
  EXPECT_EQ(Scans(), (Reasons{"running", "periodic", "-", "-", "periodic"}))
      << "an initial scan is started only as a periodic scan due at once";
}

// The sequential strategy with a folder whose initial scan is pending, behind
// a folder that scans or is idle and before an ordinary due folder.
struct InitialCase {
  const char* name;
  bool prioritize;
  bool force;
  bool otherScanning;
  Reasons scans;
};

class SyncManagerInitialScansTest : public SyncManagerScansTest,
                                    public testing::WithParamInterface<InitialCase> {};

TEST_P(SyncManagerInitialScansTest, PendingInitialScansStartAtOnceWhenPrioritisedOrForced) {
  const InitialCase& test = GetParam();
  SetAgent(TransferSettings::kPrioritizeInitialIndexing, test.prioritize ? "true" : "false");
  SetAgent(TransferSettings::kForceStartInitialIndexing, test.force ? "true" : "false");
  RecordingController& other = ScannedFolder();
  if (test.otherScanning) other.scan = "running";
  Folder().initialScanPending = true;
  Folder();  // never scanned: due at once as well
  manager_->ScheduleFolderScans();
  EXPECT_EQ(Scans(), test.scans);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SyncManagerInitialScansTest,
    testing::Values(
        InitialCase{
            "PrioritisedWhileAnotherScans", true, false, true, {"running", "Initial scan", "-"}},
        InitialCase{"PrioritisedAndForced", true, true, false, {"-", "Initial scan", "-"}},
        InitialCase{"ForcedWhileAnotherScans", false, true, true, {"running", "Initial scan", "-"}},
        InitialCase{"NeitherStartsAsTheCandidate", false, false, false, {"-", "periodic", "-"}},
        InitialCase{"NeitherWhileAnotherScans", false, false, true, {"running", "-", "-"}}),
    [](const testing::TestParamInfo<InitialCase>& info) { return info.param.name; });

TEST_F(SyncManagerScansTest, SeveralInitialScansStartInTheSameSecond) {
  for (int i = 0; i < 3; ++i) Folder().initialScanPending = true;
  manager_->ScheduleFolderScans();
  EXPECT_EQ(Scans(), (Reasons{"Initial scan", "Initial scan", "Initial scan"}));
}

// A folder state whose storage scope holds an error.
class MissingFolderState : public ErrorHandler {
 public:
  void HandleTransferError(const std::shared_ptr<BaseTransferError>&) override {}
  void ClearError(int32_t, SYNC_ERROR) override {}
  void ClearTransferErrors(int32_t) override {}
  void RemoveErrorsIf(const ErrorPredicate&) override {}
  SYNC_ERROR GetErrorCodeOfScope(int32_t scope) const override {
    return scope == 10 ? SE_FS_NO_FOLDER : SE_NO_ERROR;
  }
};

// A folder that cannot scan is never asked, by either strategy, though it is
// due at once and its initial scan is pending.
TEST_F(SyncManagerScansTest, FoldersThatCannotScanAreNeverAsked) {
  struct Case {
    const char* name;
    void (*block)(SyncFilesController&);
  };
  const Case cases[] = {
      {"folder storage error",
       [](SyncFilesController& c) {
         static const auto state = std::make_shared<MissingFolderState>();
         c.folderState = state;
       }},
      {"database error",
       [](SyncFilesController& c) {
         // Its folder does not exist: the database cannot open.
         c.database = std::make_unique<SyncDb>("/nonexistent-folder/f.db");
         c.database->Init(nullptr, kDbPreloadNone);
       }},
      {"periodic scans off", [](SyncFilesController& c) { c.periodicEnabled = false; }},
      {"cluster role without scans",
       [](SyncFilesController& c) {
         c.GetShare().clusterRole = SyncFilesController::kClusterRoleWithoutScans;
       }},
      {"transfer_job_rescan_enabled off",
       [](SyncFilesController& c) {
         c.settings->SetValueFromText(TransferSettings::kTransferJobRescanEnabled, "false");
       }},
  };
  for (const Case& test : cases) {
    SyncFilesController& controller = Folder();
    controller.initialScanPending = true;
    test.block(controller);
  }
  for (const char* parallel : {"false", "true"}) {
    SCOPED_TRACE(parallel);
    SetAgent(TransferSettings::kParallelIndexing, parallel);
    manager_->ScheduleFolderScans();
    EXPECT_EQ(Scans(), Reasons(std::size(cases), "-"));
  }
}

TEST_F(SyncManagerScansTest, AgentWideRescansOffStopEveryFolder) {
  ScannedFolder();
  clock_.Advance(kHotInterval + 1);
  SetAgent(TransferSettings::kTransferJobRescanEnabled, "false");
  manager_->ScheduleFolderScans();
  EXPECT_EQ(Scans(), Reasons{"-"});
  SetAgent(TransferSettings::kTransferJobRescanEnabled, "true");
  manager_->ScheduleFolderScans();
  EXPECT_EQ(Scans(), Reasons{"periodic"});
}

TEST_F(SyncManagerScansTest, AChangeOfStrategyActsAtTheNextTick) {
  Folder().scan = "running";
  ScannedFolder();
  clock_.Advance(kHotInterval + 1);
  manager_->ScheduleFolderScans();
  EXPECT_EQ(Scans(), (Reasons{"running", "-"}));
  SetAgent(TransferSettings::kParallelIndexing, "true");
  manager_->ScheduleFolderScans();
  EXPECT_EQ(Scans(), (Reasons{"running", "periodic"}));
}

}  // namespace
