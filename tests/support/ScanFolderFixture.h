#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/FolderKey.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "fs/FSEvent.h"
#include "fs/FSEventCheckParams.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncTrashFolder.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/strategy/ReadWriteStrategy.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/ControllerOnPools.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"
#include "util/posix/PosixUtil.h"

// A read-write strategy whose storage has the capacity the test gives and
// that records what it is asked to free.
class SpaceStrategy : public ReadWriteStrategy {
 public:
  using ReadWriteStrategy::ReadWriteStrategy;
  uint64_t GetStorageCapacity() const override { return capacity; }
  void RequestUnusedFilesCleanup(uint64_t bytesToFree) override { requests.push_back(bytesToFree); }

  uint64_t capacity = 0;
  std::vector<uint64_t> requests;
};

// A controller that keeps the paths its scans hand to event checks, and
// what came with them, instead of checking them.
class CheckRecordingController : public SyncFilesController {
 public:
  struct Check {
    std::string path;
    SyncFileEntry* entry = nullptr;
    bool hasInfo = false;
    int64_t size = 0;
    FSEventCheckParams params;
    // Whether the check came with its scan's shared state, which the record
    // does not keep: a kept state would hold the scan open for ever.
    bool heldScanState = false;
  };

  bool QueueCheckFileOnFSEvent(const FSEvent& event, const FSEventCheckParams& params) override {
    std::lock_guard<std::mutex> lock(mutex_);
    checks_.push_back(event.path);
    Check check{event.path,
                event.entry,
                event.info != nullptr,
                event.info != nullptr ? event.info->GetSize() : 0,
                params,
                params.context.scanState != nullptr};
    check.params.context.scanState.reset();
    events_.push_back(std::move(check));
    return true;
  }
  std::vector<std::string> Checks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return checks_;
  }
  std::vector<Check> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> checks_;
  std::vector<Check> events_;
};

// The controller on pools, rooted at a folder on disk (the test's own, or
// the one given), read-write, watched, with its periodic-scan flags settled
// as after a restart.
class ScanFolderFixture {
 public:
  explicit ScanFolderFixture(const std::string& root = std::string()) : root_(root) {
    if (root_.empty()) {
      EXPECT_EQ(chmod(folder_.Path().c_str(), 0755), 0);
      root_ = RealPath(folder_.Path().c_str(), false);
    }
    OnCore([this](SyncFilesController& c) {
      c.SetRootPath(root_);
      ShareContext& share = c.GetShare();
      share.bridge = std::make_shared<FSBridgeImpl>(root_);
      share.key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2);
      share.settings = c.settings;
      c.InitEntryTrees(c.GetSharePtr(), '/');
      auto strategy = std::make_shared<SpaceStrategy>(c);
      strategy_ = strategy.get();
      c.strategy = std::move(strategy);
      c.initialized = true;
      c.UpdatePeriodicScan(true);
      c.StartFolderNotifyIfAllowed();
    });
  }
  ~ScanFolderFixture() {
    EXPECT_TRUE(pools_.WaitIdle());
    OnCore([](SyncFilesController& c) { c.strategy.reset(); });
  }

  SyncFilesController& Controller() { return pools_.Controller(); }
  // Waits until the controller has nothing queued or running.
  bool WaitIdle() { return pools_.WaitIdle(); }
  const std::string& Root() const { return root_; }
  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }
  SpaceStrategy& Strategy() { return *strategy_; }

  void OnCore(const std::function<void(SyncFilesController&)>& fn) {
    ASSERT_TRUE(pools_.OnCore([&] { fn(Controller()); }));
  }
  void Set(TransferSettings::Key key, const char* text) {
    OnCore([&](SyncFilesController& c) { ASSERT_TRUE(c.settings->SetValueFromText(key, text)); });
  }
  // A folder or empty file of the tree, present on disk.
  SyncFileEntry* AddEntry(const std::string& relative, bool folder) {
    SyncFileEntry* added = nullptr;
    OnCore([&](SyncFilesController& c) {
      const PathVector path = PathVector::FromString(relative, '/');
      const SyncFileEntry detached =
          folder ? SyncFileEntry(c.GetShare(), path, SyncFileEntry::kTypeFolder)
                 : SyncFileEntry(c.GetShare(), path, ByteVector(), 0, 0, SyncFileEntry::kTypeEmpty);
      added = c.GetTree().InsertEntryCopy(detached);
      ASSERT_NE(added, nullptr);
      added->SetOTime(5);
      added->SetMTime(CachedWallClockSeconds());
      added->SetFlag(1, SyncFileEntry::kExists, true);
      added->SetModified(false);
    });
    return added;
  }
  // A preferences folder ".sync" in the root with the folder's archive in
  // it, and the storage bridge; DropArchive before the fixture goes.
  void UseArchive(std::shared_ptr<FSBridgeImplBase> bridge) {
    ASSERT_EQ(mkdir(Path(".sync").c_str(), 0755), 0);
    OnCore([&](SyncFilesController& c) {
      c.GetShare().serviceFolderPath = Path(".sync");
      c.GetShare().bridge = std::move(bridge);
      c.trashFolder = std::make_unique<SyncTrashFolder>(c, true);
      c.trashFolder->SetRootPath(Path(".sync"), c.settings, c.GetSharePtr());
    });
  }
  void DropArchive() {
    OnCore([](SyncFilesController& c) { c.trashFolder.reset(); });
  }
  // Runs a requested periodic scan to its end (its trash scan included).
  void RunScan(bool user = false, const std::string& reason = std::string()) {
    const std::vector<ScanHistoryRecord> before = History();
    OnCore([&](SyncFilesController& c) { c.RequestRescan(user, reason); });
    WaitScanFiled(before.empty() ? 0 : before[0].id);
  }
  // Waits until a record other than the one with id heads the history and
  // the trash scan after it has ended.
  void WaitScanFiled(int32_t previousId) {
    ASSERT_TRUE(WaitFor([&] {
      bool done = false;
      pools_.OnCore([&] {
        const SyncFilesController& c = Controller();
        done = !c.scanHistory.empty() && c.scanHistory[0].id != previousId &&
               !c.IsPeriodicScanRunning() && !c.trashScanRunning;
      });
      return done;
    }));
    ASSERT_TRUE(pools_.WaitIdle());
  }
  std::vector<ScanHistoryRecord> History() {
    std::vector<ScanHistoryRecord> records;
    OnCore([&](SyncFilesController& c) { records = c.scanHistory; });
    return records;
  }
  // The absolute paths handed to the event checks so far, sorted.
  std::vector<std::string> Checks() {
    std::vector<std::string> checks;
    checks = recorder_->Checks();
    std::sort(checks.begin(), checks.end());
    return checks;
  }
  // The checks with what came with them, in the order they were handed.
  std::vector<CheckRecordingController::Check> CheckEvents() { return recorder_->Events(); }
  int64_t NextScan() {
    int64_t next = 0;
    OnCore([&](SyncFilesController& c) { next = c.NextPeriodicScanTime(); });
    return next;
  }
  std::vector<std::string> ErrorNames(SyncFileEntry* entry) {
    std::vector<std::string> names;
    OnCore([&](SyncFilesController&) {
      for (const FileEntryFSError& error : entry->GetFSErrorsVector()) {
        names.push_back(std::to_string(error.kind));
      }
    });
    return names;
  }

 private:
  TempFolder folder_;
  std::string root_;
  // Set up as ControllerOnPools sets up its own: a settings level of its own
  // and the log tag "T".
  static std::shared_ptr<CheckRecordingController> MakeRecorder(
      const std::shared_ptr<TransferSettings>& settingsRoot) {
    TransferSettings::RegisterDefaults(*settingsRoot);
    auto controller = std::make_shared<CheckRecordingController>();
    controller->settings = std::make_shared<TransferSettings>(settingsRoot);
    controller->shareId = ByteVector("share-T", 7);
    controller->GetShare().logTag = ByteVector("T", 1);
    return controller;
  }

  std::shared_ptr<TransferSettings> settingsRoot_ = std::make_shared<TransferSettings>(nullptr);
  std::shared_ptr<CheckRecordingController> recorder_ = MakeRecorder(settingsRoot_);
  ControllerOnPools pools_{recorder_};
  SpaceStrategy* strategy_ = nullptr;
};
