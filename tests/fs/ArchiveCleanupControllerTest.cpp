/*
 * Runs the archive clean-up controller on temporary folders with real worker threads, but with a
 * clock and a completion queue that the test drives itself. AddPath files a request by due time,
 * SecondsTick starts the first one once it is due, and results come back through the queue when
 * DrainUntil drains it. Success drops the request, while failure puts it off by 3600 seconds. A
 * gate in the bridge and a counting disk service hold a clean-up halfway, which lets the tests
 * look at pending deletions, blocked requests and a pool in use.
 */
#include "fs/ArchiveCleanupController.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/TransferSettings.h"
#include "fs/DiskIO.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/util/OsFile.h"
#include "support/LogCapture.h"
#include "support/RunAsNobody.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "support/Undeletable.h"
#include "support/WaitFor.h"
#include "util/BencEntity.h"
#include "util/BencStreamWriter.h"
#include "util/Bencoding.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kDay = 86400;

// A root settings node holding the defaults.
std::shared_ptr<TransferSettings> MakeSettings() {
  auto settings = std::make_shared<TransferSettings>(nullptr);
  TransferSettings::RegisterDefaults(*settings);
  return settings;
}

// The core's cached clocks, moved only by the test; the real ones come back
// with the object.
class FakeCoreClock {
 public:
  // Fixed starting values make the due times in the tests repeatable. The clocks are static, so
  // two of these objects alive at once share one time.
  FakeCoreClock() {
    CoreClock::wallTime.store(1800000000);
    CoreClock::seconds.store(946090000);
  }
  ~FakeCoreClock() { CoreClock::Update(); }
  FakeCoreClock(const FakeCoreClock&) = delete;
  FakeCoreClock& operator=(const FakeCoreClock&) = delete;

  void Advance(int64_t seconds) {
    CoreClock::wallTime += seconds;
    CoreClock::seconds += seconds;
  }
  int64_t Now() const { return CoreClock::wallTime.load(); }
};

// The disk I/O service, noting for every deletion queued how many deletions
// had passed the bridge's gate by then.
class CountingDiskIO : public DiskIO {
 public:
  // Jobs other than the controller's own, told apart by name, count as deletions. The note is
  // taken before the base class queues the job, so a deletion cannot pass the gate before its own
  // entry is written. The lock is released before the base call.
  bool AddJob(int64_t driveId, std::unique_ptr<Worker::Job>& job, bool notify) override {
    if (std::string(job->GetName()) != "ArchiveCleanupControllerJob") {
      std::lock_guard<std::mutex> lock(mutex_);
      passedWhenQueued_.push_back(passed_);
    }
    return DiskIO::AddJob(driveId, job, notify);
  }

  // Pools removed are noted; while keepPools is set they stay, so that a
  // removal cannot wait forever for threads held at a gate.
  void RemoveDrive(int64_t driveId) override {
    removals_.fetch_add(1);
    if (!keepPools_.load()) DiskIO::RemoveDrive(driveId);
  }
  void KeepPools(bool keep) { keepPools_.store(keep); }
  int Removals() const { return removals_.load(); }

  // GatedBridge calls this while holding its own mutex, so the order is the bridge's lock first,
  // then this one. Code in this class must not call into the bridge with mutex_ held.
  void NotePassed() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++passed_;
  }
  std::vector<int> PassedWhenQueued() {
    std::lock_guard<std::mutex> lock(mutex_);
    return passedWhenQueued_;
  }

 private:
  std::mutex mutex_;
  int passed_ = 0;
  std::vector<int> passedWhenQueued_;
  std::atomic<int> removals_{0};
  std::atomic<bool> keepPools_{false};
};

// The local bridge, whose handles of entries that are not folders are made
// only once the gate is open.
class GatedBridge : public FSBridgeImpl {
 public:
  // The pointer is not owned, so the service must outlive the last use of the bridge by a worker
  // thread.
  explicit GatedBridge(CountingDiskIO* io) : io_(io) {}

  // The method is const, hence the mutable mutex and condition. Folder handles pass straight
  // through, so the walk can go on listing the tree and queueing deletions while the workers that
  // delete are held.
  std::shared_ptr<SyncHandle> CreateHandle(const std::string& path,
                                           uint32_t entryType) const override {
    if (entryType != SyncFileInfo::kTypeFolder) {
      std::unique_lock<std::mutex> lock(mutex_);
      opened_.wait(lock, [this] { return open_; });
      io_->NotePassed();
    }
    return FSBridgeImpl::CreateHandle(path, entryType);
  }

  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    opened_.notify_all();
  }

 private:
  CountingDiskIO* const io_;
  mutable std::mutex mutex_;
  mutable std::condition_variable opened_;
  bool open_ = false;
};

class ArchiveCleanupControllerTest : public testing::Test {
 protected:
  ArchiveCleanupControllerTest() {
    queueId_ = static_cast<int32_t>(io_->RegisterQueue([] {}));
  }

  ~ArchiveCleanupControllerTest() override {
    // The controller goes first because its Core callbacks reach io_ through this fixture.
    // Resetting both here also ends them before folder_, which is declared last and would
    // otherwise be destroyed ahead of them.
    controller_.reset();
    io_.reset();
  }

  void MakeController(std::function<FSBridge(int32_t, const std::string&)> createBridge = nullptr) {
    // The callbacks read the fixture's members at the time of the call. On a second call the new
    // controller is built before the old one is destroyed, and dirtyMarks_ runs on across both.
    controller_ = std::make_unique<ArchiveCleanupController>(
        settings_,
        ArchiveCleanupController::Core{[this] { return io_; }, [this] { return queueId_; },
                                       [this] { ++dirtyMarks_; }, createBridge});
  }

  // Runs the completion steps, as the core thread does, until the condition
  // holds.
  bool DrainUntil(const std::function<bool()>& condition) {
    return WaitFor([&] {
      // Draining here runs the completion steps on the test's own thread, so the condition can
      // read the controller's requests without a lock.
      io_->DrainQueue(static_cast<uint32_t>(queueId_));
      return condition();
    });
  }

  bool FirstRunning() const {
    return !controller_->GetRequests().empty() && controller_->GetRequests().front().running;
  }

  // The request's clean-up, due now, run to its end; the request is gone
  // (success) or waiting again (failure).
  void CleanUp(const std::string& path, int32_t poolSize = 1) {
    // The time is exact, so the 30-day minimum does not apply, and it is now, so one tick starts
    // the request. This holds only if no earlier request waits in front of it. A failed ASSERT
    // leaves this helper, not the calling test.
    controller_->AddPath(0, path, clock_.Now(), poolSize, true);
    controller_->SecondsTick();
    ASSERT_TRUE(FirstRunning());
    ASSERT_TRUE(DrainUntil([&] { return !FirstRunning(); }));
  }

  std::string Saved() const {
    BencStreamWriter writer;
    // Save writes its key and value into a dictionary that is already open, so the test supplies
    // the start and the end.
    writer.AddToken(BencStreamWriter::kDictStart);
    controller_->Save(writer);
    writer.AddToken(BencStreamWriter::kDictEnd);
    const ByteVector bytes = writer.TakeBuffer();
    return std::string(bytes.begin(), bytes.end());
  }

  FakeCoreClock clock_;
  std::shared_ptr<CountingDiskIO> io_ = std::make_shared<CountingDiskIO>();
  int32_t queueId_ = 0;
  std::shared_ptr<TransferSettings> settings_ = MakeSettings();
  std::unique_ptr<ArchiveCleanupController> controller_;
  int dirtyMarks_ = 0;
  TempFolder folder_;
};

TEST_F(ArchiveCleanupControllerTest, RequestsAreSavedInTheirOwnKeyOrderAndLoadBack) {
  MakeController();
  const int64_t now = clock_.Now();
  controller_->AddPath(0, "/archive/b", now + 40 * kDay, 4, false);
  // Asks for 10 days without an exact time and is raised to the 30-day minimum. That is still
  // before 40 days, so this request is saved first though it was added last.
  controller_->AddPath(8, "/archive/a", now + 10 * kDay, 2, false);
  EXPECT_EQ(dirtyMarks_, 2);
  const std::string t30 = std::to_string(now + ArchiveCleanupController::kMinimumDelay);
  const std::string t40 = std::to_string(now + 40 * kDay);
  const std::string saved = Saved();
  // The keys stand in the order time, path, fs_bridge_id, worker_pool_size, which is not bencode's
  // sorted order. A writer that sorts keys would change these bytes; the decoded copy further down
  // has them sorted.
  EXPECT_EQ(saved, "d5:pathsld4:timei" + t30 +
                       "e4:path10:/archive/a12:fs_bridge_idi8e16:worker_pool_sizei2eed4:timei" +
                       t40 + "e4:path10:/archive/b12:fs_bridge_idi0e16:worker_pool_sizei4eeee");

  // The npm package reads the same values.
  const std::string in = folder_.Write("archive.benc", saved);
  const std::string out = folder_.Path() + "/canonical.benc";
  ASSERT_EQ(RunTool({"node", SourceDir() + "/tools/bencode-check.js", "decode", in, out}).exitCode,
            0);
  std::ifstream canonical(out, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(canonical), {}),
            "d5:pathsld12:fs_bridge_idi8e4:path10:/archive/a4:timei" + t30 +
                "e16:worker_pool_sizei2eed12:fs_bridge_idi0e4:path10:/archive/b4:timei" + t40 +
                "e16:worker_pool_sizei4eeee");

  // A restart keeps the requests, not yet running.
  BencEntity state;
  ASSERT_TRUE(Bencoding::ParseAll(saved.data(), saved.size(), state));
  // The fixture's counter keeps its two marks from the old controller, so the last check here
  // shows that Load adds none.
  MakeController();
  controller_->Load(state.AsDict());
  EXPECT_EQ(Saved(), saved);
  EXPECT_FALSE(FirstRunning());
  EXPECT_EQ(dirtyMarks_, 2) << "a load marks nothing";
}

TEST_F(ArchiveCleanupControllerTest, LoadTakesWhatItCanRead) {
  struct Case {
    const char* name;
    std::string state;
    std::vector<std::string> paths;
  };
  // In the third case the times 9, 5, 9 of b, c, a give c, b, a: sorted by time, with equal times
  // left in the order they were read. The last case skips the integer 3 and still takes the
  // dictionary after it, which has a path and no other key.
  const Case cases[] = {
      {"no paths", "de", {}},
      {"paths not a list", "d5:pathsi1ee", {}},
      {"equal times in their order, the earlier first",
       "d5:pathsld4:timei9e4:path1:bed4:timei5e4:path1:ced4:timei9e4:path1:aeee",
       {"c", "b", "a"}},
      {"an element that is no dictionary", "d5:pathsli3ed4:path1:xeee", {"x"}},
  };
  for (const Case& c : cases) {
    MakeController();
    BencEntity state;
    ASSERT_TRUE(Bencoding::ParseAll(c.state.data(), c.state.size(), state)) << c.name;
    controller_->Load(state.AsDict());
    std::vector<std::string> paths;
    for (const auto& request : controller_->GetRequests()) paths.push_back(request.path);
    EXPECT_EQ(paths, c.paths) << c.name;
  }
}

TEST_F(ArchiveCleanupControllerTest, WithoutExactTimeAFolderIsKeptThirtyDays) {
  struct Case {
    const char* name;
    int64_t offset;
    bool exact;
    int64_t stored;
  };
  // Ten days and 30 days less one second both become 30 days, while 40 days is past the minimum
  // and stays. An exact time is taken as it is, even a day in the past.
  const Case cases[] = {
      {"10 days", 10 * kDay, false, ArchiveCleanupController::kMinimumDelay},
      {"one second short of 30 days", ArchiveCleanupController::kMinimumDelay - 1, false,
       ArchiveCleanupController::kMinimumDelay},
      {"40 days", 40 * kDay, false, 40 * kDay},
      {"exact, in the past", -kDay, true, -kDay},
  };
  MakeController();
  for (const Case& c : cases) {
    controller_->AddPath(0, "/p", clock_.Now() + c.offset, 1, c.exact);
    ASSERT_EQ(controller_->GetRequests().size(), 1u) << c.name << ": the path is replaced";
    EXPECT_EQ(controller_->GetRequests().front().time, clock_.Now() + c.stored) << c.name;
  }
}

TEST_F(ArchiveCleanupControllerTest, ARunFolderIsDeletedDepthFirstAndALinkAsALink) {
  const std::string run = folder_.Path() + "/Archive.1A2B-run.7";
  const std::string kept = folder_.Path() + "/kept";
  for (const char* name : {"a.txt", "sub/b.txt", "sub/deeper/c.txt", "sub/empty/.keep"}) {
    folder_.Write(std::string("Archive.1A2B-run.7/") + name, "x");
  }
  folder_.Write("kept/inside.txt", "keep me");
  // The link leads out of the run folder: a walk that followed it would delete kept/inside.txt.
  fs::create_directory_symlink(kept, run + "/sub/link");
  MakeController();
  LogCapture log(0xFFFFFFFF);
  CleanUp(run);
  EXPECT_TRUE(controller_->GetRequests().empty()) << "success removes the request";
  // One mark comes from AddPath and one from the removal of the request.
  EXPECT_EQ(dirtyMarks_, 2);
  EXPECT_TRUE(log.Contains("ARCHIVE_CC: cleaning up: " + run));
  EXPECT_FALSE(log.Contains("ARCHIVE_CC: can't"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(run)));
  EXPECT_TRUE(fs::exists(kept + "/inside.txt")) << "the link's target stays";
  // The pool stays until five minutes after the last clean-up.
  EXPECT_NE(controller_->GetDriveId(), -1);
}

TEST_F(ArchiveCleanupControllerTest, AMissingRootIsASuccess) {
  MakeController();
  LogCapture log(0xFFFFFFFF);
  CleanUp(folder_.Path() + "/never-made");
  EXPECT_TRUE(controller_->GetRequests().empty());
  EXPECT_FALSE(log.Contains("ARCHIVE_CC: can't"));
}

// Run by nobody, or by the test itself when it is not root: a file in a
// folder the user may not write stays, and the clean-up is tried again an
// hour later.
void CheckUndeletableFileIsRetried(const std::string& run) {
  // The function has its own clock, service and controller because it also runs in a child
  // process, from a plain TEST without the fixture.
  FakeCoreClock clock;
  auto io = std::make_shared<DiskIO>();
  const auto queue = io->RegisterQueue([] {});
  ArchiveCleanupController controller(
      MakeSettings(),
      ArchiveCleanupController::Core{
          [io] { return io; }, [queue] { return static_cast<int32_t>(queue); }, [] {}, nullptr});
  auto running = [&] { return controller.GetRequests().front().running; };
  auto finished = [&] {
    io->DrainQueue(queue);
    return !running();
  };
  LogCapture log(0xFFFFFFFF);
  controller.AddPath(0, run, clock.Now(), 1, true);
  controller.SecondsTick();
  ASSERT_TRUE(running());
  ASSERT_TRUE(WaitFor(finished));
  EXPECT_TRUE(
      log.Contains("ARCHIVE_CC: can't delete file \"" + run + "/locked/stuck.txt\", error: "));
  EXPECT_TRUE(fs::exists(run + "/locked/stuck.txt"));
  EXPECT_FALSE(fs::exists(run + "/gone.txt"));
  ASSERT_EQ(controller.GetRequests().size(), 1u);
  EXPECT_EQ(controller.GetRequests().front().time, clock.Now() + 3600);
  clock.Advance(3599);
  controller.SecondsTick();
  EXPECT_FALSE(running());
  clock.Advance(1);
  controller.SecondsTick();
  EXPECT_TRUE(running());
  // Waits for the retry to end, so that no job is under way when the controller and the service
  // are destroyed.
  ASSERT_TRUE(WaitFor(finished));
}

TEST_F(ArchiveCleanupControllerTest, AFailedCleanUpIsRetriedAnHourLater) {
  const std::string run = folder_.Path() + "/run";
  folder_.Write("run/gone.txt", "x");
  folder_.Write("run/locked/stuck.txt", "x");
  if (geteuid() != 0) {
    // Deleting a file needs write permission on its folder, not on the file, so mode 0555 on
    // locked is what keeps stuck.txt.
    ASSERT_EQ(chmod((run + "/locked").c_str(), 0555), 0);
    CheckUndeletableFileIsRetried(run);
    chmod((run + "/locked").c_str(), 0755);
    return;
  }
  // Root may delete anything: nobody runs the clean-up, in a child.
  const struct passwd* nobody = getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  ASSERT_EQ(chmod(folder_.Path().c_str(), 0755), 0);
  // The run folder and gone.txt go to nobody, but locked stays with root at mode 0755: nobody can
  // list it yet cannot delete from it. Mode 0755 on the temporary folder lets nobody reach the
  // path at all.
  ASSERT_EQ(chown(run.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(chown((run + "/gone.txt").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(chmod((run + "/locked").c_str(), 0755), 0);
  const ScopedEnv folder("QM_ARCHIVE_CC_RUN", run.c_str());
  const ToolResult result = RunThisProgramAsNobody("ArchiveCleanupAsAnotherUser.*");
  EXPECT_EQ(result.exitCode, 0) << result.output;
  // A filter that matches no test can also end with exit code 0, so the summary has to show that
  // one test ran.
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

// A folder that cannot be deleted fails the clean-up, which says so for it
// and for the folder it keeps from being empty, and is tried again an hour
// later; once it can go, the retry removes the run and its request.
TEST_F(ArchiveCleanupControllerTest, AnUndeletableFolderIsReportedAndRetriedAnHourLater) {
  const std::string run = folder_.Path() + "/run";
  folder_.Write("run/gone.txt", "x");
  folder_.Write("run/sub/also-gone.txt", "x");
  fs::create_directories(run + "/locked/stuck");
  MakeController();
  {
    // The hold lasts until the end of this block, so the retry after it finds a folder that can be
    // deleted.
    const Undeletable stuck(run + "/locked/stuck", Undeletable::OnRefusal::kReport);
    if (!stuck.IsHeld()) GTEST_SKIP() << stuck.Refusal();
    LogCapture log(0xFFFFFFFF);
    CleanUp(run);
    for (const std::string& folder : {run + "/locked/stuck", run + "/locked", run}) {
      EXPECT_TRUE(log.Contains("ARCHIVE_CC: can't delete directory \"" + folder + "\"")) << folder;
    }
    EXPECT_TRUE(fs::is_directory(run + "/locked/stuck"));
    EXPECT_FALSE(fs::exists(run + "/gone.txt"));
    EXPECT_FALSE(fs::exists(run + "/sub"));
    ASSERT_EQ(controller_->GetRequests().size(), 1u) << "the request stays";
    EXPECT_EQ(controller_->GetRequests().front().time, clock_.Now() + 3600);
    clock_.Advance(3599);
    controller_->SecondsTick();
    EXPECT_FALSE(FirstRunning());
  }
  clock_.Advance(1);
  controller_->SecondsTick();
  ASSERT_TRUE(FirstRunning());
  ASSERT_TRUE(DrainUntil([&] { return controller_->GetRequests().empty(); }));
  EXPECT_FALSE(fs::exists(run));
}

// The DISABLED_ prefix keeps this out of ordinary runs, where neither the environment variable nor
// the other user is set up.
TEST(ArchiveCleanupAsAnotherUser, DISABLED_UndeletableFile) {
  const char* run = getenv("QM_ARCHIVE_CC_RUN");
  ASSERT_NE(run, nullptr);
  ASSERT_NE(geteuid(), 0u);
  CheckUndeletableFileIsRetried(run);
}

TEST_F(ArchiveCleanupControllerTest, ATwoThreadPoolKeepsTwentyOneDeletionsPending) {
  const std::string run = folder_.Path() + "/run";
  for (int i = 0; i < 30; ++i) folder_.Write("run/f" + std::to_string(i), "x");
  auto bridge = std::make_shared<GatedBridge>(io_.get());
  MakeController([bridge](int32_t, const std::string&) { return FSBridge(bridge); });
  controller_->AddPath(0, run, clock_.Now(), 2, true);
  controller_->SecondsTick();
  // With every deletion held at the gate, 21 are queued and no more.
  ASSERT_TRUE(DrainUntil([&] { return io_->PassedWhenQueued().size() >= 21; }));
  bridge->Open();
  ASSERT_TRUE(DrainUntil([&] { return controller_->GetRequests().empty(); }));
  const std::vector<int> passed = io_->PassedWhenQueued();
  ASSERT_EQ(passed.size(), 30u);
  // The entry passed[i] is how many deletions had got through when number i + 1 was queued. With
  // at most 21 pending, the 22nd (i = 21) needs at least 1 passed and the 30th (i = 29) at least
  // 9. The first wait accepts 21 or more, so this loop is what catches a deletion queued too
  // early.
  for (size_t i = 21; i < passed.size(); ++i) {
    EXPECT_GE(passed[i], static_cast<int>(i) - 20) << "deletion " << i + 1 << " came too early";
  }
  EXPECT_FALSE(fs::exists(run));
}

TEST_F(ArchiveCleanupControllerTest, OnlyTheFirstRequestStartsAndOnlyWhenDue) {
  auto bridge = std::make_shared<GatedBridge>(io_.get());
  MakeController([bridge](int32_t, const std::string&) { return FSBridge(bridge); });
  folder_.Write("first/f", "x");
  // The requests are added out of order: due times of -5, -10 and +10 seconds sort to first,
  // second, later.
  controller_->AddPath(0, folder_.Path() + "/second", clock_.Now() - 5, 1, true);
  controller_->AddPath(0, folder_.Path() + "/first", clock_.Now() - 10, 1, true);
  controller_->AddPath(0, folder_.Path() + "/later", clock_.Now() + 10, 1, true);
  controller_->SecondsTick();
  ASSERT_TRUE(FirstRunning());
  EXPECT_EQ(controller_->GetRequests().front().path, folder_.Path() + "/first");
  controller_->SecondsTick();
  EXPECT_FALSE(controller_->GetRequests()[1].running) << "a running first request blocks the rest";
  bridge->Open();
  ASSERT_TRUE(DrainUntil([&] { return controller_->GetRequests().size() == 2; }));
  // Nothing was written at the second path, so its clean-up succeeds as that of a missing root.
  controller_->SecondsTick();
  EXPECT_EQ(controller_->GetRequests().front().path, folder_.Path() + "/second");
  ASSERT_TRUE(DrainUntil([&] { return controller_->GetRequests().size() == 1; }));
  controller_->SecondsTick();
  EXPECT_FALSE(FirstRunning()) << "not due for ten more seconds";
}

TEST_F(ArchiveCleanupControllerTest, ARequestOfNoKnownBridgeKindWaitsWithoutAJob) {
  MakeController();
  // The kind does not tell requests apart: the same path with another kind replaces the request,
  // which is why one remains after each round. AddPath also sets the time back to now, so each
  // tick finds something due to put off.
  for (int32_t kind : {5, -1, 9}) {
    controller_->AddPath(kind, folder_.Path() + "/k", clock_.Now(), 1, true);
    controller_->SecondsTick();
    ASSERT_EQ(controller_->GetRequests().size(), 1u) << kind;
    EXPECT_FALSE(FirstRunning()) << kind;
    EXPECT_EQ(controller_->GetRequests().front().time, clock_.Now() + 3600) << kind;
  }
}

TEST_F(ArchiveCleanupControllerTest, ThePoolGrowsButNeverShrinks) {
  MakeController();
  LogCapture log(0xFFFFFFFF);
  CleanUp(folder_.Path() + "/a", 4);
  const int64_t drive = controller_->GetDriveId();
  EXPECT_EQ(io_->FindDrive(drive), 4u);
  CleanUp(folder_.Path() + "/b", 2);
  EXPECT_EQ(io_->FindDrive(drive), 4u);
  EXPECT_FALSE(log.Contains("ARCHIVE_CC: resizing worker pool"));
  CleanUp(folder_.Path() + "/c", 8);
  EXPECT_EQ(controller_->GetDriveId(), drive);
  EXPECT_EQ(io_->FindDrive(drive), 8u);
  EXPECT_TRUE(log.Contains("ARCHIVE_CC: resizing worker pool from 4 to 8"));
  // A request without a pool size makes a pool of one thread.
  MakeController();
  // The new controller has no pool yet, so the size comes from this request alone and 0 is raised
  // to 1.
  CleanUp(folder_.Path() + "/d", 0);
  EXPECT_EQ(io_->FindDrive(controller_->GetDriveId()), 1u);
}

TEST_F(ArchiveCleanupControllerTest, AnIdlePoolIsUnloadedAfterFiveMinutes) {
  struct Case {
    const char* name;
    int64_t idle;       // seconds since the last clean-up ended
    int64_t nextDueIn;  // of a waiting request; 0 for none
    bool deleteEnabled;
    bool unloaded;
  };
  // Both limits are inclusive: 300 idle seconds unload the pool, provided the next request is at
  // least 300 seconds away. With deletions off, a request one second overdue keeps the pool though
  // it cannot start, while with nothing waiting the pool goes.
  const Case cases[] = {
      {"idle 299 seconds", 299, 0, true, false},
      {"idle 300 seconds", 300, 0, true, true},
      {"the next due in 299 seconds", 300, 299, true, false},
      {"the next due in 300 seconds", 300, 300, true, true},
      {"the next overdue while deletions are off", 300, -1, false, false},
      {"deletions off, nothing waiting", 300, 0, false, true},
  };
  for (const Case& c : cases) {
    MakeController();
    // A clean-up with deletions on creates the pool.
    ASSERT_TRUE(settings_->SetValueFromText(TransferSettings::kDeleteSyncedFilesEnabled, "true"));
    // This needs deletions enabled, or its tick would start nothing; the case's own value is set
    // only afterwards.
    CleanUp(folder_.Path() + "/gone");
    ASSERT_TRUE(settings_->SetValueFromText(TransferSettings::kDeleteSyncedFilesEnabled,
                                            c.deleteEnabled ? "true" : "false"));
    if (c.nextDueIn != 0) {
      // The idle time is added because the clock moves by that much before the tick. In the
      // overdue case 300 - 1 puts the request 299 seconds ahead now and one second past due at the
      // tick.
      controller_->AddPath(0, folder_.Path() + "/next", clock_.Now() + c.idle + c.nextDueIn, 1,
                           true);
    }
    clock_.Advance(c.idle);
    controller_->SecondsTick();
    EXPECT_EQ(controller_->GetDriveId() == -1, c.unloaded) << c.name;
    if (!c.deleteEnabled) {
      EXPECT_FALSE(FirstRunning()) << c.name;
    }
  }
}

TEST_F(ArchiveCleanupControllerTest, ARegistrationDuringItsCleanUpOutlivesTheRunningJob) {
  auto bridge = std::make_shared<GatedBridge>(io_.get());
  MakeController([bridge](int32_t, const std::string&) { return FSBridge(bridge); });
  const std::string run = folder_.Path() + "/run";
  folder_.Write("run/f", "x");
  controller_->AddPath(0, run, clock_.Now(), 1, true);
  controller_->SecondsTick();
  ASSERT_TRUE(FirstRunning());
  const int64_t drive = controller_->GetDriveId();
  // Removing the pool while its thread is held at the gate could not finish. With pools kept, a
  // wrong removal shows up in Removals() instead of hanging the test.
  io_->KeepPools(true);

  // Registered again while its job runs: the new request waits for its job,
  // and the pool stays while the job exists.
  controller_->AddPath(0, run, clock_.Now() + 60 * kDay, 1, true);
  // Due in a day, so it stands ahead of the run folder's request, which is at the back from now
  // on. After the 600 seconds it is still more than 300 seconds away, so the running job is what
  // keeps the pool.
  controller_->AddPath(0, folder_.Path() + "/other", clock_.Now() + kDay, 1, true);
  clock_.Advance(600);
  controller_->SecondsTick();
  EXPECT_EQ(controller_->GetDriveId(), drive);
  EXPECT_EQ(io_->Removals(), 0);
  EXPECT_EQ(controller_->GetRequests().back().path, run);
  EXPECT_TRUE(controller_->GetRequests().back().running);

  // The old job's success does not settle the new registration.
  bridge->Open();
  ASSERT_TRUE(DrainUntil([&] { return !controller_->GetRequests().back().running; }));
  ASSERT_EQ(controller_->GetRequests().size(), 2u);
  // Taking off the 600 seconds gives the time set when the folder was registered again: the end of
  // the old job neither removed this request nor put it off by an hour.
  EXPECT_EQ(controller_->GetRequests().back().time, clock_.Now() - 600 + 60 * kDay);
}

}  // namespace
