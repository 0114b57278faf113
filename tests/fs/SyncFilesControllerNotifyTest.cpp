#include <sys/stat.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "core/RunContext.h"
#include "core/Settings.h"
#include "core/TransferSettings.h"
#include "fs/ControllerConfigFixture.h"
#include "fs/FSProbes.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncFolderScanner.h"
#include "fs/SyncFolderScannerHolder.h"
#include "support/ControllerOnPools.h"
#include "support/FakeFilesController.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

namespace {

constexpr int64_t kNotifyMTime = 1700000000;

FakeFilesController::Options OnPools() {
  FakeFilesController::Options options;
  options.recording = true;
  options.runJobs = true;
  return options;
}

// An installed controller on real pools whose run context holds a scanner
// holder; its folder's probes say the file system notifies.
class FolderNotifyTest : public ::testing::Test {
 protected:
  FolderNotifyTest() : savedStorage_(Settings::GetStoragePath()) {
    Settings::SetStoragePath(storage_.Path());
    TransferSettings::RegisterDefaults(*globalSettings_);
    fake_.Install();
    Controller().runContext->folderScanner = holder_;
    fake_.Share().probes = std::make_shared<FSProbesController>();
    fake_.Share().probes->Set(FSProbesController::kFolderNotify, 1);
  }
  ~FolderNotifyTest() override {
    pools_.WaitIdle();
    pools_.OnCore([this] { Controller().StopFolderNotifyIfStarted(); });
    {
      ScopedCoreLock lock;
      Controller().runContext->folderScanner.reset();
      holder_.reset();
    }
    Settings::SetStoragePath(savedStorage_);
  }

  SyncFilesController& Controller() { return fake_.Controller(); }
  SyncFolderScanner& Scanner() { return SyncFolderScanner::Get(*holder_, 0); }
  void OnCore(const std::function<void()>& fn) {
    ASSERT_TRUE(pools_.OnCore(fn));
    ASSERT_TRUE(pools_.WaitIdle());
  }
  void Start() {
    OnCore([this] { Controller().StartFolderNotifyIfAllowed(); });
  }
  bool Registered() {
    bool registered = false;
    pools_.OnCore([&] { registered = Controller().IsNotifyRegistered(); });
    return registered;
  }
  void Tick() {
    OnCore([this] { holder_->SecondsTick(); });
  }

  FakeMonotonicSeconds clock_;
  TempFolder storage_;
  std::string savedStorage_;
  LogCapture log_{0xFFFFFFFFu};
  std::shared_ptr<TransferSettings> globalSettings_ = std::make_shared<TransferSettings>(nullptr);
  std::shared_ptr<SyncFolderScannerHolder> holder_ =
      std::make_shared<SyncFolderScannerHolder>(globalSettings_);
  FakeFilesController fake_{OnPools()};
  ControllerOnPools pools_{fake_.Shared()};
};

TEST_F(FolderNotifyTest, AReportedChangeTakesTheScannerRoadToItsCheckAndBack) {
  Start();
  ASSERT_TRUE(Registered());
  EXPECT_TRUE(Scanner().IsPathWatched(fake_.Folder().Path()));
  fake_.WriteFile("new.txt", "abc", kNotifyMTime);
  const std::string path = fake_.Folder() / "new.txt";
  OnCore([&] { Controller().NotifyFileChanged(path, true); });
  EXPECT_TRUE(fake_.Recording().Requests().empty()) << "held by the scanner until its tick";
  ASSERT_TRUE(Scanner().FindPendingEvent(path).has_value());
  EXPECT_FALSE(Scanner().FindPendingEvent(path)->IsDispatched());

  Tick();
  EXPECT_EQ(fake_.Recording().Requests(), std::vector<std::string>{"new:new.txt"});
  const std::optional<SyncFolderScanner::PendingEvent> record = Scanner().FindPendingEvent(path);
  ASSERT_TRUE(record.has_value());
  EXPECT_TRUE(record->IsDispatched());
  EXPECT_TRUE(record->Has(SyncFolderScanner::PendingEvent::kProcessed))
      << "the check reported back";
  EXPECT_TRUE(log_.Contains("onfseventprocessed: " + path));

  clock_.Advance(10);
  Tick();
  EXPECT_FALSE(Scanner().FindPendingEvent(path).has_value());
}

// A move reaches the check of its new path with the old one as complement: a
// folder that tracks file ids takes it back to its decision; a read-only one
// cannot, reports the event unhandled, and the scanner posts the old path.
TEST_F(FolderNotifyTest, TheOtherPathOfAMoveIsHandedBackOnlyToAWritableFolder) {
  fake_.Set(TransferSettings::kFsQueryFileId, "true");
  Start();
  ASSERT_TRUE(Registered());
  struct Case {
    bool writable;
    const char* from;
    const char* to;
  };
  for (const Case& c :
       {Case{true, "a-old.txt", "a-new.txt"}, Case{false, "b-old.txt", "b-new.txt"}}) {
    SCOPED_TRACE(c.writable ? "writable" : "read-only");
    log_.Clear();
    fake_.SetWriteAccess(c.writable);
    fake_.WriteFile(c.to, "abc", kNotifyMTime);
    const std::string from = fake_.Folder() / c.from;
    Scanner().OnNotifyFileRename(from, fake_.Folder() / c.to);
    Tick();
    EXPECT_EQ(log_.Contains("posting event for complement \"" + from + "\" (cb)"), !c.writable);
    // Either way the old path is checked again: by the controller's own
    // repost when it does not pair the move, or by the scanner's.
    EXPECT_EQ(log_.Contains("wasn't processed as rename, posting event for complement \"" + from),
              c.writable);
    EXPECT_TRUE(Scanner().FindPendingEvent(from).has_value());
  }
}

TEST_F(FolderNotifyTest, AnUnregisteredControllerHandlesItsEventsAtOnce) {
  fake_.WriteFile("new.txt", "abc", kNotifyMTime);
  OnCore([&] { Controller().NotifyFileChanged(fake_.Folder() / "new.txt", true); });
  EXPECT_EQ(fake_.Recording().Requests(), std::vector<std::string>{"new:new.txt"});
  EXPECT_EQ(Scanner().GetPendingCount(), 0u);
}

TEST_F(FolderNotifyTest, WhatTheSettingsAndProbesSayDecidesTheRegistration) {
  struct Case {
    const char* name;
    std::optional<int32_t> probe;
    const char* force;
    const char* enable;
    bool fsNotifications;
    bool registered;
  };
  const std::vector<Case> cases = {
      {"notifying file system", 1, "false", "true", true, true},
      {"file system without notification", 0, "false", "true", true, false},
      {"forced on such a file system", 0, "true", "true", true, true},
      {"notifications disabled", 1, "false", "false", true, false},
      {"folder's switch off", 1, "false", "true", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    OnCore([&] {
      Controller().StopFolderNotifyIfStarted();
      fake_.Share().probes->Set(FSProbesController::kFolderNotify, *c.probe);
      fake_.Set(TransferSettings::kForceFileSystemNotifications, c.force);
      fake_.Set(TransferSettings::kEnableFileSystemNotifications, c.enable);
      Controller().fsNotifications = c.fsNotifications;
    });
    Start();
    EXPECT_EQ(Registered(), c.registered);
    EXPECT_EQ(Scanner().IsPathWatched(fake_.Folder().Path()), c.registered);
    EXPECT_EQ(log_.Contains("Folder notify not supported. Path=" + fake_.Folder().Path()),
              *c.probe == 0 && std::string(c.force) == "false" && std::string(c.enable) == "true");
  }
  OnCore([&] { Controller().StopFolderNotifyIfStarted(); });
  EXPECT_FALSE(Scanner().IsPathWatched(fake_.Folder().Path()));
}

TEST_F(FolderNotifyTest, AStartBeforeTheProbesAnsweredRegistersOnceTheyHaveRun) {
  const std::string drive = fake_.Folder() / "drive";
  OnCore([&] {
    Controller().SetRootPath(drive);
    Controller().initialized = true;
    ShareContext& share = fake_.Share();
    share.probes = std::make_shared<FSProbesController>();
    share.probes->Init(Controller().settings, Controller().GetSharePtr(), drive, '/', nullptr, "T");
  });
  Start();
  EXPECT_FALSE(Registered()) << "the drive is missing: no answer from the probes";
  EXPECT_TRUE(log_.Contains("Folder notify waits for the fs probes. Path=" + drive));
  EXPECT_TRUE(log_.Contains("skip fs probes, path \"" + drive + "\" does not exist"))
      << "the probes were tried again";
  bool awaiting = false;
  OnCore([&] { awaiting = Controller().IsFolderNotifyAwaitingProbes(); });
  EXPECT_TRUE(awaiting);

  ASSERT_EQ(0, mkdir(drive.c_str(), 0755));
  Start();
  EXPECT_TRUE(Registered());
  EXPECT_TRUE(Scanner().IsPathWatched(drive));
  OnCore([&] {
    EXPECT_TRUE(fake_.Share().probes->Find(FSProbesController::kFolderNotify).has_value());
    EXPECT_FALSE(Controller().IsFolderNotifyAwaitingProbes());
  });
}

TEST_F(FolderNotifyTest, ShutdownGivesTheRegistrationUp) {
  Start();
  ASSERT_TRUE(Registered());
  OnCore([&] { Controller().Shutdown(); });
  EXPECT_FALSE(Registered());
  EXPECT_FALSE(Scanner().IsPathWatched(fake_.Folder().Path()));
}

// The folder's own "fs_notifications" key, read from its stored
// configuration, decides whether the initialisation starts the watch.
class StoredNotifySwitchTest : public ControllerConfigFixture {};

TEST_F(StoredNotifySwitchTest, TheFolderSwitchOffInItsConfigurationStartsNothing) {
  ASSERT_EQ(0, mkdir(Root().c_str(), 0755));
  // No mutex file: its first check would hold the start back.
  settingsRoot_->SetValueFromText(TransferSettings::kTransferJobMutexLock, "false");
  auto holder = std::make_shared<SyncFolderScannerHolder>(settingsRoot_);
  for (const bool on : {false, true}) {
    SCOPED_TRACE(on ? "on" : "off");
    BencEntity fc(BENC_DICT);
    // A stored database: the initialisation runs in place.
    fc.AsDict().InsertString("db_name", Hex() + ".db");
    fc.AsDict().InsertInt64("fs_notifications", on ? 1 : 0);
    std::shared_ptr<SyncFilesController> controller = Make();
    controller->runContext = std::make_shared<RunContext>();
    controller->runContext->folderScanner = holder;
    LoadInPlace(*controller, fc);
    {
      ScopedCoreLock lock;
      EXPECT_TRUE(controller->IsFolderNotifyStarted());
      EXPECT_EQ(controller->IsNotifyRegistered(), on);
      EXPECT_EQ(SyncFolderScanner::Get(*holder, 0).IsPathWatched(Root()), on);
      controller->StopFolderNotifyIfStarted();
    }
    Drop(controller);
  }
  ScopedCoreLock lock;
  holder.reset();
}

}  // namespace
