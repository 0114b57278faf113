/*
 * Drives a SyncFilesController by hand, mostly on the test's own thread, and then reads its
 * fields, its log or what its listener was told. The first group uses a fixture with a settable
 * clock and follows one controller from scan to scan, so the order of its steps matters. The next
 * builds controllers of the different kinds and covers their list, paths, lookups, drive and
 * traffic. The last two break the database or the folder state, and swap in StorageLikeBridge to
 * see which settings a storage forces. NewNode() gives tests settings of their own over registered
 * defaults.
 */
#include "fs/SyncFilesController.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/CoreLock.h"
#include "core/ErrorHandler.h"
#include "core/FolderKey.h"
#include "core/FolderParams.h"
#include "core/PeerID.h"
#include "core/SyncSecret.h"
#include "core/TransferSettings.h"
#include "core/TransferSize.h"
#include "fs/FilesControllerListener.h"
#include "fs/ShareContext.h"
#include "fs/SyncFilesControllerVirtual.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/storage/SyncDb.h"
#include "support/FakeFilesController.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/HeldScan.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

namespace {

// A started controller over a settings level of its own, under a test clock.
class SyncFilesControllerTest : public testing::Test {
 protected:
  // The defaults live in root_ and the controller gets a child of it, so Set() changes the
  // controller's level and leaves root_ as it is. initialized is set by hand, in place of a
  // start-up.
  SyncFilesControllerTest() {
    TransferSettings::RegisterDefaults(*root_);
    controller_.settings = std::make_shared<TransferSettings>(root_);
    controller_.initialized = true;
    controller_.SetRootPath("/data/docs");
  }

  void Set(TransferSettings::Key key, const char* text) {
    ASSERT_TRUE(controller_.settings->SetValueFromText(key, text));
  }
  // A scan of that kind runs from now and ends after seconds.
  void Scan(bool full, int64_t seconds) {
    // The second parameter asks for a hot scan, hence !full. The scan lasts as long as this
    // object, which ends after the clock has moved, so its end time is the new now.
    HeldScan scan(controller_, !full);
    ASSERT_TRUE(controller_.IsPeriodicScanRunning());
    clock_.Advance(seconds);
  }

  // Declared first so that the test clock is in place before the controller is built and stays
  // until it is gone.
  FakeMonotonicSeconds clock_;
  std::shared_ptr<TransferSettings> root_ = std::make_shared<TransferSettings>(nullptr);
  SyncFilesController controller_;
};

TEST_F(SyncFilesControllerTest, PeriodicScansNeedEverySwitchOn) {
  EXPECT_TRUE(controller_.IsPeriodicScanAllowed());
  struct Case {
    const char* name;
    void (*change)(SyncFilesController&);
  };
  const Case cases[] = {
      {"cluster role without scans",
       [](SyncFilesController& c) {
         c.GetShare().clusterRole = SyncFilesController::kClusterRoleWithoutScans;
       }},
      {"stored switch off", [](SyncFilesController& c) { c.periodicEnabled = false; }},
      {"interval 0",
       [](SyncFilesController& c) {
         c.settings->SetValueFromText(TransferSettings::kFolderRescanInterval, "0");
       }},
      {"rescans off",
       [](SyncFilesController& c) {
         c.settings->SetValueFromText(TransferSettings::kTransferJobRescanEnabled, "false");
       }},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    // A new controller with its own settings node for each case, so one switch is off at a time
    // and a value set in one case does not reach the next.
    SyncFilesController controller;
    controller.settings = std::make_shared<TransferSettings>(root_);
    test.change(controller);
    EXPECT_FALSE(controller.IsPeriodicScanAllowed());
    // -1 means that no scan is due at all, while 0 means due at once.
    EXPECT_EQ(controller.NextPeriodicScanTime(), -1);
  }
  const auto files =
      SyncFilesController::Create(std::make_shared<TransferSettings>(root_), nullptr, 2);
  EXPECT_FALSE(files->IsPeriodicScanAllowed()) << "files added by path are never rescanned";
}

TEST_F(SyncFilesControllerTest, TheNextScanFollowsTheLastFullAndTheLastHotScan) {
  EXPECT_EQ(controller_.NextPeriodicScanTime(), 0) << "never scanned: due at once";
  Scan(false, 5);
  EXPECT_EQ(controller_.NextPeriodicScanTime(), 0) << "only a full scan ends that";

  Scan(true, 10);
  const int64_t fullEnd = clock_.Now();
  // Two times compete and the earlier one wins: the hot interval of 3600 from the last scan and
  // the full interval of 86400 from the last full one. A hot interval of 0 drops out, and 90000
  // loses to 86400.
  EXPECT_EQ(controller_.NextPeriodicScanTime(), fullEnd + 3600);
  Set(TransferSettings::kFolderRescanIntervalHot, "0");
  EXPECT_EQ(controller_.NextPeriodicScanTime(), fullEnd + 86400);
  Set(TransferSettings::kFolderRescanIntervalHot, "90000");
  EXPECT_EQ(controller_.NextPeriodicScanTime(), fullEnd + 86400) << "the full interval is earlier";

  Set(TransferSettings::kFolderRescanIntervalHot, "3600");
  clock_.Advance(100);
  Scan(false, 20);
  // The hot scan started 100 seconds after the full one ended and took 20, so the next is due at
  // fullEnd + 120 + 3600 = fullEnd + 3720, well before fullEnd + 86400.
  EXPECT_EQ(controller_.NextPeriodicScanTime(), clock_.Now() + 3600);
  Set(TransferSettings::kFolderRescanInterval, "60");
  // The clock stands at fullEnd + 120, so this time is already past. It is returned as it is and
  // not moved up to now.
  EXPECT_EQ(controller_.NextPeriodicScanTime(), fullEnd + 60);

  controller_.ForceNextPeriodicScan("IgnoreList change");
  EXPECT_EQ(controller_.NextPeriodicScanTime(), 0);
  {
    HeldScan running(controller_, true);
    EXPECT_EQ(controller_.NextPeriodicScanTime(), -1) << "a scan is under way";
  }
  EXPECT_EQ(controller_.NextPeriodicScanTime(), 0) << "the reason waits for a scan to take it";
}

// The first-scan flags: a restart is pending whenever periodic scans may
// run; a new folder starts its initial scan, a restored one keeps its own.
TEST_F(SyncFilesControllerTest, TheFirstScanFlagsFollowWhetherScansMayRun) {
  // Each row sets both inputs, as the same controller serves all of them. Row 1 is a new folder,
  // which turns the initial scan on; row 2 a restored one, which keeps its stored false; in the
  // last two rows scans may not run and a stored true is cleared.
  const struct {
    bool allowed;
    bool restored;
    bool storedInitial;
    bool initialAfter;
  } cases[] = {
      {true, false, false, true},  {true, true, false, false}, {true, true, true, true},
      {false, false, true, false}, {false, true, true, false},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(std::to_string(test.allowed) + std::to_string(test.restored) +
                 std::to_string(test.storedInitial));
    controller_.periodicEnabled = test.allowed;
    controller_.initialPeriodic = test.storedInitial;
    EXPECT_EQ(controller_.UpdatePeriodicScan(test.restored), test.allowed);
    EXPECT_EQ(controller_.restartPending, test.allowed);
    EXPECT_EQ(controller_.initialPeriodic, test.initialAfter);
  }
  controller_.DisablePeriodicScan();
  EXPECT_FALSE(controller_.periodicEnabled);
  EXPECT_FALSE(controller_.restartPending);
  EXPECT_FALSE(controller_.IsPeriodicScanAllowed());
}

// Requests are posted to the queue only while the folder's notification runs
// and never in the cluster role without scans; a scheduled request waits
// alone, a user's always goes.
TEST_F(SyncFilesControllerTest, ARescanRequestIsPostedOnceWhileTheFolderIsWatched) {
  controller_.RequestRescan(false, "");
  EXPECT_TRUE(controller_.GetDeferredJobs().empty()) << "not watched yet";
  controller_.StartFolderNotifyIfAllowed();
  controller_.RequestRescan(false, "");
  controller_.RequestRescan(false, "");
  EXPECT_EQ(controller_.GetDeferredJobs().size(), 1u) << "a duplicate waits for nothing";
  controller_.RequestRescan(true, "Manually initiated");
  EXPECT_EQ(controller_.GetDeferredJobs().size(), 2u);

  // Dropping the queue must also forget that a scheduled request is waiting, or the next one would
  // be taken for a duplicate.
  controller_.RemoveQueuedJobs(false);
  controller_.RequestRescan(false, "");
  EXPECT_EQ(controller_.GetDeferredJobs().size(), 1u) << "a dropped request lets the next go";
  controller_.RemoveQueuedJobs(false);
  // The folder is still watched at this point, so it is the role alone that stops even a user's
  // request.
  controller_.GetShare().clusterRole = SyncFilesController::kClusterRoleWithoutScans;
  controller_.RequestRescan(true, "Manually initiated");
  EXPECT_TRUE(controller_.GetDeferredJobs().empty());
}

TEST_F(SyncFilesControllerTest, MisuseIsFatal) {
  // The threadsafe style runs the test program again for the death check instead of going on in a
  // bare fork, which is unreliable once other threads exist. The empty pattern below accepts any
  // message, so dying is all that is asked for.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(controller_.GetStorageError(true), "") << "without the core lock";
}

// The local bridge with the capabilities of another storage.
class StorageLikeBridge : public FSBridgeImpl {
 public:
  struct Capabilities {
    bool cloud = false;
    bool acl = true;
    bool fileTimes = true;
    bool multipart = false;
    bool streams = true;
    bool preallocation = false;
  };
  explicit StorageLikeBridge(const Capabilities& caps) : caps_(caps) {}
  bool IsCloud() const override { return caps_.cloud; }
  bool SupportsAcl() const override { return caps_.acl; }
  bool SupportsSetFileTimes() const override { return caps_.fileTimes; }
  bool UsesMultipartUpload() const override { return caps_.multipart; }
  bool SupportsStreams() const override { return caps_.streams; }
  bool RequiresPreallocation() const override { return caps_.preallocation; }

 private:
  Capabilities caps_;
};

// A cloud storage with none of the local capabilities.
StorageLikeBridge::Capabilities CloudCapabilities() {
  StorageLikeBridge::Capabilities caps;
  caps.cloud = true;
  caps.acl = caps.fileTimes = caps.streams = false;
  return caps;
}

// ---- Kinds and lifecycle

std::shared_ptr<TransferSettings> NewNode() {
  auto root = std::make_shared<TransferSettings>(nullptr);
  TransferSettings::RegisterDefaults(*root);
  // The child starts with no values of its own, so Has() on it tells a forced value from a default
  // inherited from root.
  return std::make_shared<TransferSettings>(root);
}

// Compares addresses and never follows the pointer, so a destroyed controller may be asked for.
// One that is not listed gets the size of the list as its position.
size_t PositionOf(const SyncFilesController* controller) {
  ScopedCoreLock lock;
  const std::vector<SyncFilesController*>& all = SyncFilesController::GetControllers();
  return static_cast<size_t>(std::find(all.begin(), all.end(), controller) - all.begin());
}

TEST(SyncFilesControllerKindsTest, CreateMakesTheClassOfTheKindOrNone) {
  struct Case {
    // int and not uint8_t, so that the trace prints a number; a uint8_t would be printed as a
    // character.
    int fcType;
    bool made;
    bool virtualKind;
  };
  const Case cases[] = {{0, true, false}, {1, true, false},  {2, true, true},
                        {3, true, true},  {4, false, false}, {200, false, false}};
  for (const Case& test : cases) {
    SCOPED_TRACE(test.fcType);
    const int64_t before = SyncFilesController::GetLiveCount();
    auto share = std::make_shared<ShareContext>();
    // Kept as a bare address, because share is empty once Create() has taken it.
    const ShareContext* given = share.get();
    const std::shared_ptr<SyncFilesController> made =
        SyncFilesController::Create(NewNode(), std::move(share), static_cast<uint8_t>(test.fcType));
    ASSERT_EQ(made != nullptr, test.made);
    EXPECT_EQ(SyncFilesController::GetLiveCount(), before + (test.made ? 1 : 0));
    if (!test.made) {
      // std::move() by itself moves nothing. Create() must leave its argument alone when it makes
      // no controller, so the caller can still use the share.
      EXPECT_EQ(share.get(), given) << "the share stays with the caller";
      continue;
    }
    EXPECT_EQ(&made->GetShare(), given);
    EXPECT_EQ(made->IsVirtualKind(), test.virtualKind);
    EXPECT_EQ(dynamic_cast<SyncFilesControllerVirtual*>(made.get()) != nullptr, test.virtualKind);
    EXPECT_EQ(made->shared_from_this(), made) << "the shared link is set before Create returns";
    EXPECT_EQ(&made->GetListener(), &FilesControllerListenerStub::Get());
  }
}

TEST(SyncFilesControllerKindsTest, LivingControllersAreListedInCreationOrder) {
  auto settings = NewNode();
  auto share = std::make_shared<ShareContext>();
  auto first = SyncFilesController::Create(settings, std::shared_ptr<ShareContext>(share), 0);
  auto second = SyncFilesController::Create(settings, std::shared_ptr<ShareContext>(share), 0);
  const size_t end = [] {
    ScopedCoreLock lock;
    return SyncFilesController::GetControllers().size();
  }();
  // Positions are compared with each other and with the size, not with fixed numbers, so
  // controllers that are already alive for other reasons would do no harm.
  EXPECT_EQ(PositionOf(first.get()) + 1, PositionOf(second.get()));
  EXPECT_EQ(PositionOf(second.get()) + 1, end) << "the newest is last";

  const SyncFilesController* gone = first.get();
  const int64_t live = SyncFilesController::GetLiveCount();
  first.reset();
  EXPECT_EQ(SyncFilesController::GetLiveCount(), live - 1);
  // With one entry gone the list has end - 1 entries, which is also the position PositionOf()
  // gives for a controller it cannot find.
  EXPECT_EQ(PositionOf(gone), end - 1) << "not listed any more";
  EXPECT_EQ(PositionOf(second.get()) + 1, end - 1);
}

// A folder key and log tag on the share, so that the controller logs.
std::shared_ptr<ShareContext> KeyedShare() {
  auto share = std::make_shared<ShareContext>();
  share->key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2);
  const std::string tag = "KIND:0001";
  share->logTag = ByteVector(tag.data(), tag.size());
  return share;
}

TEST(SyncFilesControllerKindsTest, OnlyAControllerWithADatabaseSavesWhenDestroyed) {
  TempFolder folder;
  for (const bool withDatabase : {false, true}) {
    SCOPED_TRACE(withDatabase ? "database open" : "no database");
    LogCapture log(0xFFFFFFFFu);
    auto controller = SyncFilesController::Create(NewNode(), KeyedShare(), 0);
    // Saving takes a loaded, initialised folder.
    controller->initialized = true;
    controller->databaseLoaded = true;
    // Init() is not called: having the database object is enough for the save to be logged.
    if (withDatabase) controller->database = std::make_unique<SyncDb>(folder / "f.db");
    controller.reset();
    EXPECT_TRUE(log.Contains("FC[KIND:0001]: destroy"));
    EXPECT_EQ(log.Contains("FC[KIND:0001]: saving DB synchronously..."), withDatabase);
  }
}

TEST(SyncFilesControllerKindsTest, PathsJoinAndSplitAtTheRoot) {
  SyncFilesController controller;
  controller.SetRootPath("/data/docs");
  EXPECT_EQ(controller.MakeAbsolutePath(""), "/data/docs/") << "the separator always goes in";
  EXPECT_EQ(controller.MakeAbsolutePath("a/b.txt"), "/data/docs/a/b.txt");
  // The root's 10 characters and the separator are cut off, 11 in all, and the root itself gives
  // an empty path.
  EXPECT_EQ(controller.RelativePathView("/data/docs"), "");
  EXPECT_EQ(controller.RelativePathView("/data/docs/a/b.txt"), "a/b.txt");
  EXPECT_EQ(controller.MakeRelativePath("/data/docs/a"), "a");
  EXPECT_EQ(*controller.GetShare().rootPath, "/data/docs");

  SyncFilesController rootless;
  EXPECT_EQ(rootless.MakeAbsolutePath(""), "/");
  EXPECT_EQ(rootless.RelativePathView("x/y"), "x/y") << "no root: the whole path";
}

TEST(SyncFilesControllerKindsTest, ListingOptionsWidenUntilTheFirstPeriodicScanEnds) {
  SyncFilesController controller;
  controller.initialPeriodic = true;
  // The caller's options are kept and 6 is added to them: 0 becomes 6 and 1 becomes 7. After the
  // first scan they pass through unchanged.
  EXPECT_EQ(controller.MakeDirectoryEnumOptions(0), 6u);
  EXPECT_EQ(controller.MakeDirectoryEnumOptions(1), 7u);
  controller.initialPeriodic = false;
  EXPECT_EQ(controller.MakeDirectoryEnumOptions(0), 0u);
  EXPECT_EQ(controller.MakeDirectoryEnumOptions(1), 1u);
}

TEST(SyncFilesControllerKindsTest, NamesOnDiskAreFoundOnlyByTheDiskLookups) {
  FakeFilesController fake;
  SyncFileEntry* renamed = fake.AddFile("a/c", 3, 100);
  renamed->SetNameOnDisk("C");
  const SyncFilesController& controller = fake.Controller();
  // The folder a has no name on disk of its own and is matched by its entry name, while the
  // renamed file is matched by "C" alone.
  EXPECT_EQ(controller.FindEntryByDiskPath("a/C"), renamed);
  EXPECT_EQ(controller.FindEntryByDiskPathVector(PathVector::FromString("a/C", '/')), renamed);
  EXPECT_EQ(controller.FindEntry("a/C"), nullptr) << "entry names only";
  EXPECT_EQ(controller.FindEntryByDiskPath("a/c"), nullptr) << "its name on disk replaces it";
  EXPECT_EQ(controller.FindEntryByDiskPath(""), nullptr);
  EXPECT_EQ(controller.FindEntry(""), nullptr);
}

TEST(SyncFilesControllerKindsTest, CreatedFilesMissingOnDiskAreCountedWithTheirSizes) {
  FakeFilesController fake;
  fake.AddFile("a/wanted.bin", 300, 100, 'h', false);
  fake.AddFile("a/b/also.bin", 20, 100, 'h', false);
  fake.AddFile("a/here.bin", 4000, 100);
  SyncFileEntry* deleted = fake.AddFile("gone.bin", 7, 100, 'h', false);
  deleted->SetState(SyncFileEntry::kStateDeleted);
  fake.AddFolder("empty");
  // 300 + 20 = 320 bytes in 2 files. The 4000-byte file is on disk, the 7-byte one is deleted and
  // the folder is no file, so none of these adds anything.
  EXPECT_EQ(fake.Controller().CountCreatedFilesNotOnDisk(), std::make_pair(2ul, 320ul));
}

TEST(SyncFilesControllerKindsTest, TheRootsDeviceIsReadFromLocalStorageOnly) {
  TempFolder folder;
  struct stat info {};
  ASSERT_EQ(stat(folder.Path().c_str(), &info), 0);
  for (const bool cloud : {false, true}) {
    SCOPED_TRACE(cloud ? "cloud" : "local");
    auto share = std::make_shared<ShareContext>();
    auto bridge = std::make_shared<StorageLikeBridge>(StorageLikeBridge::Capabilities{});
    if (cloud) bridge = std::make_shared<StorageLikeBridge>(CloudCapabilities());
    share->bridge = bridge;
    auto node = NewNode();
    SyncFilesController controller(node, share);
    controller.UpdateRootInfo(folder.Path());
    // UINT64_MAX is the value of a device that was not read. For local storage the number has to
    // equal the one stat() gave above.
    EXPECT_EQ(controller.deviceId, cloud ? UINT64_MAX : static_cast<uint64_t>(info.st_dev));
    EXPECT_EQ(node->Has(TransferSettings::kFileDeduplication), cloud)
        << "the settings are adjusted either way";
  }
}

// What the drive choice and the disk traffic ask of a listener.
class DriveListener : public FilesControllerListenerStub {
 public:
  bool UsesAgentStorageDrive() override { return agentDrive; }
  void AddDiskTraffic(uint64_t bytes, uint32_t flag) override {
    traffic.push_back(std::to_string(bytes) + "/" + std::to_string(flag));
  }
  bool agentDrive = false;
  std::vector<std::string> traffic;
};

TEST(SyncFilesControllerKindsTest, TheStubStandsInForAMissingListener) {
  SyncFilesController controller;
  DriveListener listener;
  controller.SetListener(&listener);
  EXPECT_EQ(&controller.GetListener(), &listener);
  controller.SetListener(nullptr);
  FilesControllerListener& stub = controller.GetListener();
  EXPECT_EQ(&stub, &FilesControllerListenerStub::Get());
  EXPECT_TRUE(stub.OnFileError(nullptr, 3)) << "errors are taken";
  EXPECT_EQ(stub.GetJobId(), 0u) << "a %JOBID% template expands with 0";
  EXPECT_EQ(stub.FindPeerForFile(PeerID()), nullptr);
  ASSERT_NE(stub.GetPeers(), nullptr);
  EXPECT_TRUE(stub.GetPeers()->empty());
  const std::shared_ptr<TransferSize> sizes = stub.GetTransferSize();
  ASSERT_NE(sizes, nullptr);
  EXPECT_NE(sizes, stub.GetTransferSize()) << "each caller counts into a set of its own";
  EXPECT_EQ(stub.GetTransferValue(), -1);
}

TEST(SyncFilesControllerKindsTest, TheDriveFollowsThePathAndTheListener) {
  SyncFilesController controller;
  DriveListener listener;
  controller.SetListener(&listener);
  listener.agentDrive = true;
  controller.SelectDiskDrive();
  // The listener already offers the agent's drive, yet without a root path it is not used: the
  // path is looked at first.
  EXPECT_EQ(controller.driveId, -1) << "no disk path: no drive";
  controller.SetRootPath("/data/docs");
  controller.SelectDiskDrive();
  EXPECT_EQ(controller.driveId, -2) << "the agent's storage drive";
  EXPECT_FALSE(controller.ownDiskDrive);
  EXPECT_EQ(controller.GetDbDriveId(), -2);
}

TEST(SyncFilesControllerKindsTest, DiskTrafficReachesTheListenerOnlyWhenThereIsSome) {
  SyncFilesController controller;
  DriveListener listener;
  controller.SetListener(&listener);
  // Nothing to report, so the listener hears nothing, but the call still marks that a scan has
  // started. Zero bytes with a flag of 1 does reach it, as "0/1".
  controller.RecordDiskTraffic(0, 0);
  EXPECT_TRUE(controller.scanEverStarted) << "a scan job reported";
  controller.RecordDiskTraffic(4096, 0);
  controller.RecordDiskTraffic(0, 1);
  EXPECT_EQ(listener.traffic, (std::vector<std::string>{"4096/0", "0/1"}));
  EXPECT_EQ(controller.GetBytesRead(), 4096u);
}

// What the indexer's threads count reaches the listener from the core
// thread only, once, when the controller reports it.
TEST(SyncFilesControllerKindsTest, IndexedBytesAndFilesReachTheListenerFromTheCoreThread) {
  SyncFilesController controller;
  DriveListener listener;
  controller.SetListener(&listener);
  std::thread indexer([&controller] {
    controller.MarkActivity(4096, 0);
    controller.MarkActivity(1000, 1);
  });
  // After the join both counts are final: 4096 + 1000 = 5096 bytes and 0 + 1 = 1 file.
  indexer.join();
  EXPECT_TRUE(listener.traffic.empty()) << "never from the indexer's thread";
  EXPECT_EQ(controller.GetBytesRead(), 5096u);
  controller.ReportIndexedActivity();
  // The first report takes the counts away, so this one finds none and adds no second entry.
  controller.ReportIndexedActivity();
  EXPECT_EQ(listener.traffic, (std::vector<std::string>{"5096/1"}));
}

TEST(SyncFilesControllerKindsTest, TheMutexFileSuffixIsTheShareIdsLastTwoBytes) {
  auto share = KeyedShare();
  SyncFilesController controller(NewNode(), share);
  const ByteVector& id = share->key->GetSecret()->GetShareId();
  ASSERT_GE(id.size(), 2u);
  // Room for a dot, four digits and the terminator, 6 of the 8 characters. Bytes 0x0A and 0xF3
  // would give ".0AF3".
  char expected[8];
  std::snprintf(expected, sizeof(expected), ".%02X%02X", id[id.size() - 2], id[id.size() - 1]);
  EXPECT_EQ(controller.GetMutexFileSuffix(), expected);
}

// ---- Storage errors

// A folder state that answers one storage error.
class StorageErrorState : public ErrorHandler {
 public:
  explicit StorageErrorState(SYNC_ERROR code) : code_(code) {}
  void HandleTransferError(const std::shared_ptr<BaseTransferError>&) override {}
  void ClearError(int32_t, SYNC_ERROR) override {}
  void ClearTransferErrors(int32_t) override {}
  void RemoveErrorsIf(const ErrorPredicate&) override {}
  SYNC_ERROR GetErrorCodeOfScope(int32_t scope) const override {
    // Answers for the one scope; a controller that asked with another number would be told of no
    // error.
    return scope == 10 ? code_ : SE_NO_ERROR;
  }

 private:
  SYNC_ERROR code_;
};

TEST(SyncFilesControllerStorageErrorTest, TheDatabaseThenTheFolderStateOnceInitialised) {
  TempFolder folder;
  // A database whose files cannot be made: the connection is in error.
  auto broken = [&folder] {
    // The folder "missing" is not created, so the files cannot be made and Init() fails. A new
    // object is returned each time, since a case that needs one hands it over to its controller.
    auto db = std::make_unique<SyncDb>(folder / "missing/f.db");
    db->Init(nullptr, kDbPreloadNone);
    return db;
  };
  ASSERT_NE(broken()->HasError(), 0);
  struct Case {
    const char* name;
    bool initialized;
    bool brokenDatabase;
    SYNC_ERROR stateError;  // SE_NO_ERROR with stateAlive: a clean state
    bool stateAlive;
    bool skipDatabase;
    SYNC_ERROR expected;
  };
  // Some rows set two sources of error at once to show the order: with a broken database and a
  // folder-state error, the database wins unless it is skipped, and before initialisation neither
  // counts.
  const Case cases[] = {
      {"not initialised", false, true, SE_FS_NO_FOLDER, true, false, SE_NO_ERROR},
      {"database first", true, true, SE_FS_NO_FOLDER, true, false, SE_FS_DATABASE_ERROR},
      {"database skipped", true, true, SE_FS_NO_FOLDER, true, true, SE_FS_NO_FOLDER},
      {"folder state's storage error", true, false, SE_FS_NO_FOLDER, true, false, SE_FS_NO_FOLDER},
      {"clean folder state", true, false, SE_NO_ERROR, true, false, SE_NO_ERROR},
      {"folder state gone", true, false, SE_FS_NO_FOLDER, false, false, SE_NO_ERROR},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    SyncFilesController controller;
    controller.initialized = test.initialized;
    if (test.brokenDatabase) controller.database = broken();
    auto state = std::make_shared<StorageErrorState>(test.stateError);
    controller.folderState = state;
    // The controller holds its folder state weakly, so dropping the last owner here makes it
    // vanish.
    if (!test.stateAlive) state.reset();
    // GetStorageError() ends the program without this lock. Declared last, it is released before
    // state and controller are destroyed.
    ScopedCoreLock lock;
    EXPECT_EQ(controller.GetStorageError(test.skipDatabase), test.expected);
  }
}

// ---- Settings forced by the storage

// Counts the change notices of a settings node after it was registered.
class NoticeCounter : public TransferSettings::CallbackListener {
 public:
  void OnTransferSettingsChanged(uint64_t, const TransferSettings::BaseVal*,
                                 const TransferSettings::BaseVal*) override {
    ++notices;
  }
  int notices = 0;
};

TEST(SyncFilesControllerSettingsTest, TheStorageForcesWhatItCannotHonour) {
  using S = TransferSettings;
  // Every setting the adjustment may force, with its default.
  const std::vector<std::pair<S::Key, bool>> forcible = {
      {S::kFsWriteFileAttributes, true},  {S::kSeedPartiallyCompletedFiles, true},
      {S::kSyncExtendedAttributes, true}, {S::kFsPreferSequentialIndexing, true},
      {S::kPreallocate, false},           {S::kPreferNetOverDiskOperationsForced, false},
      {S::kFileDeduplication, false},     {S::kEnableFileSystemNotifications, true},
      {S::kDirectTorrentUseSuffix, true}, {S::kFixConflictingPaths, true},
  };
  // kFileDeduplication is forced to false although that is its default: forcing also makes the
  // value read-only, so it cannot be turned on afterwards.
  const std::vector<std::pair<S::Key, bool>> cloudForced = {
      {S::kPreferNetOverDiskOperationsForced, true},
      {S::kFileDeduplication, false},
      {S::kEnableFileSystemNotifications, false},
      {S::kDirectTorrentUseSuffix, false},
  };
  struct Case {
    const char* name;
    std::optional<StorageLikeBridge::Capabilities> bridge;  // none: no bridge
    uint8_t fcType;
    std::vector<std::pair<S::Key, bool>> forced;
  };
  std::vector<Case> cases;
  cases.push_back({"no bridge", std::nullopt, 0, {}});
  cases.push_back({"local", StorageLikeBridge::Capabilities{}, 0, {}});
  StorageLikeBridge::Capabilities s3;
  s3.cloud = true;
  s3.acl = s3.fileTimes = s3.streams = false;
  s3.multipart = true;
  std::vector<std::pair<S::Key, bool>> s3Forced = {{S::kFsWriteFileAttributes, false},
                                                   {S::kSeedPartiallyCompletedFiles, false},
                                                   {S::kSyncExtendedAttributes, false},
                                                   {S::kFsPreferSequentialIndexing, false}};
  s3Forced.insert(s3Forced.end(), cloudForced.begin(), cloudForced.end());
  cases.push_back({"S3", s3, 0, s3Forced});
  StorageLikeBridge::Capabilities azureFiles;
  // Next to S3 this storage can set file times, has no multipart upload and needs preallocation.
  // So the three settings missing from its list against S3 go with file times and multipart, and
  // kPreallocate goes with preallocation.
  azureFiles.cloud = azureFiles.preallocation = true;
  azureFiles.acl = azureFiles.streams = false;
  std::vector<std::pair<S::Key, bool>> azureForced = {{S::kSyncExtendedAttributes, false},
                                                      {S::kPreallocate, true}};
  azureForced.insert(azureForced.end(), cloudForced.begin(), cloudForced.end());
  cases.push_back({"Azure Files", azureFiles, 0, azureForced});
  // Forced by the kind and not by the storage, which is the same as in the "local" row.
  cases.push_back({"local, files added by path",
                   StorageLikeBridge::Capabilities{},
                   2,
                   {{S::kFixConflictingPaths, false}}});

  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    auto share = std::make_shared<ShareContext>();
    if (test.bridge) share->bridge = std::make_shared<StorageLikeBridge>(*test.bridge);
    auto node = NewNode();
    auto child = std::make_shared<TransferSettings>(node);
    for (const auto& [key, value] : forcible) {
      // Each value equals the default, which does not matter: what counts is that the child has a
      // value of its own whose loss can be seen.
      ASSERT_TRUE(child->SetValueFromText(key, value ? "true" : "false"));
    }
    auto controller = SyncFilesController::Create(node, std::move(share), test.fcType);
    NoticeCounter counter;
    node->AddListener(&counter);
    counter.notices = 0;
    controller->AdjustSettingsToStorage();
    controller->AdjustSettingsToStorage();  // local storage runs it twice
    EXPECT_EQ(counter.notices, 0) << "forced values send no change notice";
    // counter is a local of this round, so it must be taken off before node could call it again.
    node->RemoveListener(&counter);

    for (const auto& [key, defaultValue] : forcible) {
      SCOPED_TRACE(key);
      // The capture key = key makes a plain copy, because C++17 lambdas cannot capture a
      // structured binding directly. Searching for each key of forcible also checks the ones that
      // must stay untouched.
      const auto forced = std::find_if(test.forced.begin(), test.forced.end(),
                                       [key = key](const auto& item) { return item.first == key; });
      if (forced == test.forced.end()) {
        EXPECT_FALSE(node->Has(key)) << "left as it was";
        EXPECT_TRUE(child->Has(key)) << "the child keeps its own value";
        continue;
      }
      ASSERT_TRUE(node->Has(key));
      EXPECT_TRUE(node->Find(key)->IsReadOnly());
      EXPECT_EQ(node->GetBool(key), forced->second);
      EXPECT_FALSE(child->Has(key)) << "the child's own value is dropped";
      EXPECT_EQ(child->GetBool(key), forced->second);
      // Tries to write the opposite value, which a read-only setting must refuse.
      EXPECT_FALSE(node->SetValueFromText(key, forced->second ? "false" : "true"));
    }
  }
}

}  // namespace
