// The master job over a virtual files controller whose jobs stay queued: its
// sources, how they are placed into the tree, the commit and what holds it,
// its record keys, the reference peers of its clean-up and its paths.
#include "transfer/MasterTransferJob.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/ListenerList.h"
#include "api/SyncCoreListener.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FileEntryError.h"
#include "core/FolderKey.h"
#include "core/ReferencePeerAvailabilityResolver.h"
#include "core/RunContext.h"
#include "core/ScheduledTask.h"
#include "core/Settings.h"
#include "core/SyncManager.h"
#include "core/SyncManagerTestPeer.h"
#include "core/SyncMessageThread.h"
#include "core/SyncPeer.h"
#include "core/SyncSecret.h"
#include "core/TransferError.h"
#include "core/TransferSettings.h"
#include "core/TransferWarning.h"
#include "fs/DiskIO.h"
#include "fs/FSBridge.h"
#include "fs/SharedScanState.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesControllerVirtual.h"
#include "fs/storage/SyncDb.h"
#include "logging/LogCategory.h"
#include "support/BencBuilders.h"
#include "support/FakeFilesController.h"
#include "support/HexBytes.h"
#include "support/JobRecord.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"
#include "transfer/ContinuousMasterTransferJob.h"
#include "util/Base32.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"

namespace {

// The fixture's Virtual() casts the fake's controller to SyncFilesControllerVirtual with
// static_cast, so that cast is valid only for a fake built with these options.
FakeFilesController::Options MasterVirtualKind() {
  FakeFilesController::Options options;
  options.virtualKind = true;
  return options;
}

// As the fixture's first base it is built before every member and destroyed after them, so the
// job, the fake and the log capture live and die under the core lock. The lock member is taken
// before the constructor body runs, so the stop flag and the clocks are set with it held.
struct MasterLock {
  MasterLock() {
    SyncMessageThread::Instance().SetStopFlag(false);
    UpdateCachedClocks();
  }
  ScopedCoreLock lock;
};

// The files a job sets aside, with their reasons.
struct SkippedFiles : SyncCoreListener {
  // Path and reason are joined into one string so that a single comparison checks both, their
  // order and how many files were reported.
  void OnFileSkipped(BaseTransfer*, const std::string& path, const std::string& reason) override {
    skipped.push_back(path + ": " + reason);
  }
  std::vector<std::string> skipped;
};

// Disk pools that keep every job handed to them, with the drive and the
// wake flag it came with, for the test to run.
class KeptJobsDrive : public DiskIO {
 public:
  struct Kept {
    int64_t driveId;
    bool notify;
    std::unique_ptr<Worker::Job> job;
  };
  // The job is moved out of the caller's pointer, which is empty afterwards, and true reports that
  // it was taken. The notify flag is only recorded; nothing is woken or run until RunKept.
  bool AddJob(int64_t driveId, std::unique_ptr<Worker::Job>& job, bool notify) override {
    std::lock_guard<std::mutex> lock(mutex_);
    kept.push_back(Kept{driveId, notify, std::move(job)});
    return true;
  }
  // Runs the kept jobs on a thread of their own, as a disk thread would,
  // then completes them here.
  void RunKept() {
    // The list is swapped out under the mutex and run outside it. A job that queues another while
    // it executes can then enter AddJob without blocking on a mutex held here, and what it adds
    // stays in kept for the next RunKept.
    std::vector<Kept> jobs;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      jobs.swap(kept);
    }
    std::thread disk([&] {
      for (Kept& item : jobs) item.job->Execute();
    });
    // Joining first means that every Execute has ended before the first Complete, and that
    // Complete runs on the calling thread, which is the one holding the core lock.
    disk.join();
    for (Kept& item : jobs) item.job->Complete();
  }

  std::mutex mutex_;
  std::vector<Kept> kept;
};

// Job and controller are linked both ways: the job shares the controller and the controller
// reports to the job as its listener. Member order matters. log_ is declared before job_, so it
// can catch lines from the job's construction, and job_ comes last, so it is destroyed while the
// fake is still alive.
class MasterTransferJobTest : protected MasterLock, public ::testing::Test {
 protected:
  MasterTransferJobTest() : log_(LogCategory::kCore | LogCategory::kFiles) {
    job_.filesController = fake_.Shared();
    job_.folderKey = fake_.Share().key;
    fake_.Controller().SetListener(&job_);
  }
  // The listener is cleared first because the controller outlives job_ and would otherwise keep a
  // pointer to a destroyed job. Then the job gives up its share of the controller.
  ~MasterTransferJobTest() override {
    fake_.Controller().SetListener(nullptr);
    job_.filesController.reset();
  }

  // "TRANSFER[<tag>]: ", the start of the job's lines.
  std::string Tag(const std::string& prefix) const {
    // The tag is a byte vector, so its length is passed explicitly instead of relying on a
    // terminating zero.
    const ByteVector& tag = job_.GetLogTag();
    return prefix + "[" + std::string(reinterpret_cast<const char*>(tag.data()), tag.size()) +
           "]: ";
  }
  SyncFilesControllerVirtual& Virtual() {
    return static_cast<SyncFilesControllerVirtual&>(fake_.Controller());
  }
  // The tree paths the controller was handed, in order, with their sources.
  std::vector<std::string> Registered() const {
    // This list is rebuilt from the log, so it follows the wording of the controller's line and
    // needs log_ to capture that line's category. A registration without a source gives an empty
    // right side, such as "a=".
    std::vector<std::string> added;
    const std::string prefix = "]: add file with path \"";
    for (const std::string& line : log_.Lines()) {
      const size_t at = line.find(prefix);
      if (at == std::string::npos) continue;
      const std::string rest = line.substr(at + prefix.size());
      const std::string source = rest.substr(0, rest.find('"'));
      const size_t as = rest.find(" as \"");
      // The marker found at as is five characters long and the line ends in one quote, hence + 5
      // and - 6. With rest being /src/b" as "a/b" the marker is at 7 and the length 16, so the
      // tree path starts at 12 and takes 16 - 7 - 6 = 3 characters, giving "a/b=/src/b".
      added.push_back(rest.substr(as + 5, rest.size() - as - 6) + "=" + source);
    }
    return added;
  }
  // A job that has indexed its sources and waits for its commit.
  void ReadyToCommit() {
    // The flags are set by hand instead of running the indexing. ApplyCommit refuses while either
    // of them is false, so a test that expects a commit needs both, along with the working state.
    fake_.Controller().initialized = true;
    fake_.Controller().indexingStarted = true;
    job_.SetJobState(TransferJob::kWorking);
  }

  TempFolder temp_;
  FakeFilesController fake_{MasterVirtualKind()};
  LogCapture log_;
  MasterTransferJob job_{std::make_shared<RunContext>()};
};

TEST_F(MasterTransferJobTest, ASourceKeepsItsTreePathAndAnotherSourceThereIsRefused) {
  temp_.Write("one/f", "1");
  temp_.Write("two/f", "2");
  const std::string first = temp_ / "one";
  const std::string other = temp_ / "two";
  ASSERT_EQ(symlink(first.c_str(), (temp_ / "link").c_str()), 0);
  // Links are followed where the folder's storage follows them.
  fake_.Share().bridge = FSBridge::CreateDefault(FSBridge::kLocal).Get();
  fake_.Set(TransferSettings::kFollowSymlinks, "true");
  struct Case {
    const char* name;
    std::string path;
    std::string treePath;
    bool added;
  };
  // The cases build on one another because they share one job. The first adds an entry, the next
  // three resolve to that same source and are accepted without adding, the fifth meets the taken
  // tree path, and the sixth adds the second entry. Reordering them changes the results.
  const Case cases[] = {
      {"first", first, "t/one", true},
      {"the same again", first, "t/one", true},
      {"through a symbolic link", temp_ / "link", "t/one", true},
      {"with a trailing separator", first + "/", "t/one", true},
      {"another under the same tree path", other, "t/one", false},
      {"another elsewhere", other, "t/two", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorInfo error;
    EXPECT_EQ(job_.AddFile(c.path, c.treePath, false, &error), c.added);
    if (c.added) {
      EXPECT_FALSE(error.IsError()) << error.Format(true);
      continue;
    }
    EXPECT_EQ(error.sync_error, SE_SM_DUPLICATE_FOLDER);
    // The number is checked beside the name, so that renumbering the error codes shows up here as
    // a failure.
    EXPECT_EQ(static_cast<uint64_t>(error.sync_error), 1000000000200u);
    EXPECT_EQ(error.http_code, 200);
    EXPECT_EQ(error.message, other + " => t/one already defined as " + first);
  }
  const MasterTransferJob::PathList& list = job_.GetPathList();
  // Five of the six calls were accepted, yet there are two entries: a repeated source counts as
  // success and leaves the list alone, and a refused one leaves no trace in it.
  ASSERT_EQ(list.entries.size(), 2u);
  EXPECT_EQ(list.entries[0].path, first);
  EXPECT_EQ(list.entries[1].path, other);
  EXPECT_FALSE(list.createParents);
  EXPECT_EQ(job_.GetJobPath(), first);
}

TEST_F(MasterTransferJobTest, NestedTreePathsRegisterEachFolderBeforeItsChildren) {
  const std::string b = temp_.Write("b", "b");
  const std::string c = temp_.Write("c", "c");
  const std::string d = temp_.Write("d", "d");
  // The child is added before its parent on purpose, so list order and tree order differ and the
  // expected result can only come from sorting by tree path.
  ASSERT_TRUE(job_.AddFile(c, "a/b/c", true, nullptr));
  ASSERT_TRUE(job_.AddFile(b, "a/b", false, nullptr));
  ASSERT_TRUE(job_.AddFile(d, "x", false, nullptr));
  // Only the first call asked for parents. The two later calls pass false and do not take the
  // request back.
  EXPECT_TRUE(job_.GetPathList().createParents);
  job_.RegisterPaths(fake_.Controller());
  // No source was given for "a", so it is registered with an empty source just to exist before
  // "a/b". The folder "a/b" has a source of its own and is registered once, with that source.
  EXPECT_EQ(Registered(), (std::vector<std::string>{"a=", "a/b=" + b, "a/b/c=" + c, "x=" + d}));
  // The controller's disk path is the source that was added first, c, although c was registered
  // third.
  EXPECT_EQ(Virtual().GetDiskPath(), c);
}

TEST_F(MasterTransferJobTest, WithoutCreateParentsEverySourceIsRegisteredInListOrder) {
  const std::string root = temp_.Write("root/f", "r");
  const std::string c = temp_.Write("c", "c");
  ASSERT_TRUE(job_.AddFile(c, "a/b/c", false, nullptr));
  ASSERT_TRUE(job_.AddFile(temp_ / "root", "", false, nullptr));
  job_.RegisterPaths(fake_.Controller());
  // Nothing is created for "a" or "a/b", and the root, which has the empty tree path, comes after
  // its descendant because it was added later. Compare the next test, where the parents' flag puts
  // the root first.
  EXPECT_EQ(Registered(), (std::vector<std::string>{"a/b/c=" + c, "=" + temp_ / "root"}));
}

TEST_F(MasterTransferJobTest, AnEntryForTheRootIsRegisteredFirstWithCreateParents) {
  const std::string x = temp_.Write("x", "x");
  ASSERT_TRUE(job_.AddFile(x, "x", true, nullptr));
  // The folder is never created on disk here; AddFile takes the path all the same, and
  // registration only has to hand it over in the right order.
  ASSERT_TRUE(job_.AddFile(temp_ / "root", "", true, nullptr));
  job_.RegisterPaths(fake_.Controller());
  EXPECT_EQ(Registered(), (std::vector<std::string>{"=" + temp_ / "root", "x=" + x}));
}

TEST_F(MasterTransferJobTest, ACommitNeedsSourcesAndIsAppliedOnce) {
  job_.SetJobState(TransferJob::kWaitingCommit);
  job_.Commit();
  EXPECT_TRUE(log_.Contains(Tag("TRANSFER") + "paths is empty"));
  EXPECT_EQ(job_.GetJobState(), TransferJob::kWaitingCommit);

  // Two separate lists are filled: this call puts an entry into the controller's tree, the next
  // one adds a source to the job. ReadyToCommit then stands in for the indexing that would connect
  // them.
  fake_.AddFile("f", 100, 1700000000);
  ASSERT_TRUE(job_.AddFile(temp_.Write("f", "f"), "f", true, nullptr));
  ReadyToCommit();
  ASSERT_TRUE(job_.ApplyCommit());
  EXPECT_EQ(job_.GetJobState(), TransferJob::kSeeding);
  ASSERT_TRUE(Virtual().GetCommitInfo().has_value());
  // The state is put back by hand so that the second Commit starts where the first one did. What
  // refuses it is then the commit already applied, as the log line says, and not the state.
  job_.SetJobState(TransferJob::kWaitingCommit);
  job_.Commit();
  EXPECT_TRUE(log_.Contains(Tag("TRANSFER") + "won't apply commit twice"));
  EXPECT_EQ(job_.GetJobState(), TransferJob::kWaitingCommit);
}

// An empty pre-indexing script passes at once: the sources go to the tree
// and the commit waits for their indexing.
TEST_F(MasterTransferJobTest, AnEmptyMasterCommandGoesStraightToWorkingAndArmsTheCommit) {
  ASSERT_TRUE(job_.AddFile(temp_.Write("f", "f"), "f", true, nullptr));
  fake_.Controller().initialized = true;
  job_.SetJobState(TransferJob::kWaitingCommit);
  // One call goes the whole way: the script step passes, the state becomes working, the sources
  // are registered and the commit message is queued. The controller must be initialized
  // beforehand, or the sources would be held back as in the next test.
  job_.Commit();
  EXPECT_EQ(job_.GetJobState(), TransferJob::kWorking);
  EXPECT_TRUE(log_.Contains(Tag("TRANSFER") + "queued apply_commit message"));
  EXPECT_EQ(Registered(), (std::vector<std::string>{"f=" + temp_ / "f"}));
  // The fake leaves its jobs queued, so the indexing job of the source can still be counted here,
  // and it is still outstanding when ApplyCommit is tried below.
  EXPECT_EQ(fake_.CountJobs("AddFileWithAbsolutePathFlatJob"), 1u);
  // The queued indexing of the source holds the commit.
  EXPECT_FALSE(job_.ApplyCommit());
  EXPECT_EQ(job_.GetJobState(), TransferJob::kWorking);
}

// A controller that still loads gets the sources once it has loaded: added
// earlier they would reach its tree under the load.
TEST_F(MasterTransferJobTest, TheSourcesWaitForTheFilesControllersLoad) {
  ASSERT_TRUE(job_.AddFile(temp_.Write("f", "f"), "f", true, nullptr));
  job_.SetJobState(TransferJob::kWaitingCommit);
  job_.Commit();
  // The state moves on although nothing was registered. Working therefore does not mean that the
  // sources are in the tree; they may still be waiting for the load.
  EXPECT_EQ(job_.GetJobState(), TransferJob::kWorking);
  EXPECT_TRUE(Registered().empty());
  // The flag and the callback are separate steps in this test. The flag is set first so that the
  // callback finds a controller that has loaded.
  fake_.Controller().initialized = true;
  job_.OnFilesControllerInitialized(&fake_.Controller());
  EXPECT_EQ(Registered(), (std::vector<std::string>{"f=" + temp_ / "f"}));
  // Once only.
  job_.OnFilesControllerInitialized(&fake_.Controller());
  EXPECT_EQ(Registered().size(), 1u);
}

TEST_F(MasterTransferJobTest, TheCommitWaitsUntilTheControllerIsIdleAndEveryFileHashed) {
  struct Case {
    const char* name;
    std::function<void(SyncFilesController&)> hold;
  };
  // Each case spoils exactly one condition of an otherwise ready job, so a refusal can be traced
  // to that condition alone.
  std::vector<Case> cases = {
      {"still loading", [](SyncFilesController& c) { c.initialized = false; }},
      {"never indexed", [](SyncFilesController& c) { c.indexingStarted = false; }},
      {"an indexing job", [](SyncFilesController& c) { c.liveIndexingJobs.store(1); }},
      {"a trash scan", [](SyncFilesController& c) { c.trashScanRunning = true; }},
      {"shutting down", [](SyncFilesController& c) { c.Stop(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fake and job are made anew for every case, since a hold such as Stop() or a raised job
    // counter would carry over and make later cases refuse for the wrong reason.
    FakeFilesController fake(MasterVirtualKind());
    MasterTransferJob job(std::make_shared<RunContext>());
    job.filesController = fake.Shared();
    fake.AddFile("f", 100, 1700000000);
    fake.Controller().initialized = true;
    fake.Controller().indexingStarted = true;
    job.SetJobState(TransferJob::kWorking);
    // The hold comes after the ready flags are set. Applied earlier, "still loading" and "never
    // indexed" would be overwritten by the setup.
    c.hold(fake.Controller());
    EXPECT_FALSE(job.ApplyCommit());
    EXPECT_EQ(job.GetJobState(), TransferJob::kWorking);
    job.filesController.reset();
  }
}

TEST_F(MasterTransferJobTest, ARunningScanOrAFolderErrorHoldsTheCommit) {
  fake_.AddFile("f", 100, 1700000000);
  ReadyToCommit();
  auto scan = std::make_shared<SharedScanState>();
  scan->record.SetStatus(ScanHistoryRecord::kRunning);
  // The test keeps its own pointer to the scan, and letting go of it below is what ends the scan's
  // hold: the final ApplyCommit succeeds with nothing but the folder error cleared in between.
  fake_.Controller().liveScans.push_back(scan);
  EXPECT_FALSE(job_.ApplyCommit());
  scan.reset();
  job_.folderState->HandleTransferError(
      std::make_shared<TransferError>(3, SE_FS_NO_FOLDER, "gone"));
  // The scan is gone by now, so the folder error alone refuses this commit. The error was raised
  // with scope 3, the same number that ClearErrorsOfScope is given next.
  EXPECT_FALSE(job_.ApplyCommit());
  job_.folderState->ClearErrorsOfScope(3);
  EXPECT_TRUE(job_.ApplyCommit());
  EXPECT_EQ(job_.GetJobState(), TransferJob::kSeeding);
}

// A master with peers of its own, each with its state task.
class MasterWithPeers : public MasterTransferJob {
 public:
  using MasterTransferJob::MasterTransferJob;
  // Each peer was given this job's address when it was created and may still be held by a test, so
  // the peers are detached here, while the job they point to is still whole.
  ~MasterWithPeers() override {
    for (const std::shared_ptr<SyncPeer>& peer : peers_) peer->Detach();
  }
  std::shared_ptr<SyncPeer> AddPeer(uint8_t fill) {
    uint8_t bytes[20];
    // One byte value repeated over all 20 bytes gives identifiers that are distinct and easy to
    // order: a peer filled with 0x01 sorts far below one filled with 0xFE.
    std::fill(std::begin(bytes), std::end(bytes), fill);
    std::shared_ptr<SyncPeer> peer = SyncPeer::Create(nullptr, PeerID::FromBytes(bytes, 20), this,
                                                      SyncPeer::kStoredPeer, nullptr);
    peer->SetAddress(SockAddr::FromIPv4(0x0A000001u, 4000), TRANSPORT::TCP, PeerVersion(0x04010000),
                     ByteVector(), SyncPeer::kStoredPeer);
    peers_.push_back(peer);
    // The tests use stateSyncTask as soon as AddPeer returns, so the task has to be set up before
    // that, once the peer has its address and is in the job's list.
    SetupPeerStateTask(peer);
    return peer;
  }
};

// The receivers start on the commit entry, which they fetch with the state
// the master tells: once the tree it covers has its hash, every peer's state
// task (a notify to a greater peer, a merge with a smaller one) runs at the
// next turn, not an interval after its last run. With the hash on demand
// that is at the commit itself. A commit of the same tree tells nothing.
TEST_F(MasterTransferJobTest, APeersStateTaskRunsAtOnceOnceTheCommittedTreeIsHashed) {
  for (const bool onDemand : {false, true}) {
    SCOPED_TRACE(onDemand ? "hash on demand" : "the tree-hash task");
    // The fixture's own capture is opened for core and files lines only. This one takes the
    // network lines counted below, and being local to the pass it starts empty, so the count of
    // two covers one pass and not both.
    LogCapture log(LogCategory::kNetwork);
    FakeFilesController fake(MasterVirtualKind());
    MasterWithPeers job(std::make_shared<RunContext>());
    job.filesController = fake.Shared();
    job.folderKey = fake.Share().key;
    fake.Controller().SetListener(&job);
    // Hashing on demand takes three steps here: the setting, the refresh of the hash task and the
    // tree's own flag. All are done before the file is added, so that the tree is in the right
    // mode when it first changes.
    if (onDemand) {
      fake.Set(TransferSettings::kMergeFullAvailability, "true");
      fake.Controller().UpdateTreeHashTask();
      fake.Controller().GetTree().SetMergeFullAvailability(true);
    }
    fake.AddFile("f", 100, 1700000000);
    ASSERT_TRUE(job.AddFile(temp_.Write("f", "f"), "f", true, nullptr));
    fake.Controller().initialized = true;
    fake.Controller().indexingStarted = true;
    job.SetJobState(TransferJob::kWorking);
    std::vector<std::shared_ptr<ScheduledTask>> tasks;
    for (const uint8_t fill : {uint8_t{0x01}, uint8_t{0xFE}}) {
      const std::shared_ptr<SyncPeer> peer = job.AddPeer(fill);
      ASSERT_NE(peer->stateSyncTask, nullptr);
      // The task has just run and is armed again for its interval, as after
      // the merge that took the master's tree while it indexed.
      peer->stateSyncTask->RunNow("test");
      peer->stateSyncTask->OnRunRequest();
      // This leaves a reason other than the one expected later, so finding "commit entry written"
      // proves that the commit replaced it.
      peer->stateSyncTask->Schedule("OnLocalTreeChanged");
      tasks.push_back(peer->stateSyncTask);
    }
    ASSERT_TRUE(job.ApplyCommit());
    ASSERT_EQ(job.GetJobState(), TransferJob::kSeeding);
    if (!onDemand) {
      // The hash still pending, the peers are not told yet.
      for (const std::shared_ptr<ScheduledTask>& task : tasks) {
        EXPECT_NE(task->GetReason(), "commit entry written");
      }
      CoUtil::Scheduler scheduler;
      // No loop runs in the test, so the hashing coroutine is resumed by hand until it is done.
      // Its completion is what tells the peers in this mode, and the check after it confirms that
      // the root's hash is up to date.
      SyncFilesController::ListUpdateCoroutine hashing = fake.Controller().CalcTreeHash(scheduler);
      while (!hashing.IsDone()) hashing.ResumeInnermost();
      ASSERT_TRUE(fake.Controller().GetTree().GetRoot().IsTreeHashCurrent());
    }
    for (const std::shared_ptr<ScheduledTask>& task : tasks) {
      EXPECT_EQ(task->GetReason(), "commit entry written");
      // The loop's next turn runs it, within the same second.
      task->OnRunRequest();
      EXPECT_FALSE(task->IsArmed());
    }
    // Two lines are expected, one for each peer, the low identifier as well as the high one.
    EXPECT_EQ(log.CountContaining("invoked: immediately, reason:commit entry written"), 2u);
    // Applying the commit again to an unchanged tree still returns true, but the tasks, which have
    // run and are disarmed, must stay so.
    ASSERT_TRUE(job.ApplyCommit());
    for (const std::shared_ptr<ScheduledTask>& task : tasks) EXPECT_FALSE(task->IsArmed());
    // The job is declared after the fake and is destroyed first, so the controller's pointer to it
    // is cleared while both still exist.
    fake.Controller().SetListener(nullptr);
    job.filesController.reset();
  }
}

// The end of the pre-indexing script runs the state task of the folder's
// cluster leader at once, so that a follower fetches the leader's commit
// entry without waiting for the interval; other peers' tasks wait, and
// without a known leader nothing runs.
TEST_F(MasterTransferJobTest, TheScriptsEndAsksTheLeaderAtOnceForItsCommitEntry) {
  for (const bool leaderKnown : {true, false}) {
    SCOPED_TRACE(leaderKnown ? "leader known" : "no leader");
    FakeFilesController fake(MasterVirtualKind());
    MasterWithPeers job(std::make_shared<RunContext>());
    job.filesController = fake.Shared();
    job.folderKey = fake.Share().key;
    fake.Controller().SetListener(&job);
    fake.AddFile("f", 100, 1700000000);
    ASSERT_TRUE(job.AddFile(temp_.Write("f", "f"), "f", true, nullptr));
    std::vector<std::shared_ptr<SyncPeer>> peers;
    for (const uint8_t fill : {uint8_t{0x01}, uint8_t{0xFE}}) {
      peers.push_back(job.AddPeer(fill));
      peers.back()->stateSyncTask->RunNow("test");
      peers.back()->stateSyncTask->OnRunRequest();
      peers.back()->stateSyncTask->Schedule("OnLocalTreeChanged");
    }
    // The second peer is made the leader, so the first one serves as the control: its task must
    // keep the old reason in both passes.
    if (leaderKnown) fake.Controller().leaderId = peers[1]->GetPeerID();
    job.SetJobState(TransferJob::kExecutingPreScript);
    // Zero is the script's exit code and counts as success, which moves the job to working. A
    // later test passes 2 and gets the critical error instead.
    job.OnCommandExecuted(0);
    EXPECT_EQ(job.GetJobState(), TransferJob::kWorking);
    EXPECT_EQ(peers[0]->stateSyncTask->GetReason(), "OnLocalTreeChanged");
    EXPECT_EQ(peers[1]->stateSyncTask->GetReason(),
              leaderKnown ? "follower wants commit entry" : "OnLocalTreeChanged");
    fake.Controller().SetListener(nullptr);
    job.filesController.reset();
  }
}

TEST_F(MasterTransferJobTest, WithLazyIndexingAnUnhashedFileHoldsTheCommitUnlessSetAside) {
  SyncFileEntry* file = fake_.AddFile("big", 100, 1700000000);
  // An empty hash turns "big" into the unhashed file of this test while it keeps its size of 100.
  // The zero-length file added next is present in every case and does not hold back the three that
  // pass.
  file->SetHash(ByteVector(), 100, 1);
  fake_.AddFile("empty", 0, 1700000000);
  ReadyToCommit();
  struct Case {
    const char* name;
    const char* lazy;
    const char* force;
    bool ignoredModified;
    bool commits;
  };
  // Only lazy indexing together with the forced hashing holds the commit, and only for a file not
  // set aside. Each of the last three rows changes one of these conditions from the first row and
  // thereby lets the commit through.
  const Case cases[] = {
      {"lazy, forced", "true", "true", false, false},
      {"set aside", "true", "true", true, true},
      {"not lazy", "false", "true", false, true},
      {"not forced", "true", "false", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.Set(TransferSettings::kLazyIndexing, c.lazy);
    fake_.Set(TransferSettings::kTransferJobForceOwnerToHashFile, c.force);
    // The option is written to the folder's settings and to the job's own, so that the two agree
    // in every case.
    job_.settings->SetValueFromText(TransferSettings::kTransferJobForceOwnerToHashFile, c.force);
    // The flag is written in both directions. Setting it only when wanted would let the value of
    // the "set aside" case leak into the cases after it.
    file->SetFlag(1, SyncFileEntry::kIgnoredModified, c.ignoredModified);
    EXPECT_EQ(job_.AreAllFilesHashed(), c.commits);
  }
}

TEST_F(MasterTransferJobTest, APreIndexingScriptsFailureEndsTheJob) {
  job_.SetJobState(TransferJob::kExecutingPreScript);
  job_.OnCommandExecuted(2);
  EXPECT_EQ(job_.GetJobState(), TransferJob::kCriticalError);
  // Script failures are recorded under the job's own error scope, which keeps them apart from
  // folder errors such as the one with scope 3 used elsewhere in these tests.
  EXPECT_EQ(job_.folderState->GetErrorCodeOfScope(TransferJob::kJobErrorScope),
            SE_PRE_COMMAND_FAILED);
  EXPECT_NE(job_.GetFinishTime(), 0);
}

TEST_F(MasterTransferJobTest, AFailedPlacementEndsTheJobWithOneError) {
  job_.SetJobState(TransferJob::kWorking);
  job_.OnOperationFailed("/src/x", ErrorInfo(SE_FS_NO_FOLDER, "gone"));
  EXPECT_EQ(job_.GetJobState(), TransferJob::kCriticalError);
  // The job reports its own code, not the SE_FS_NO_FOLDER it was handed; the path of the failed
  // placement appears in the log line.
  EXPECT_EQ(job_.folderState->GetErrorCodeOfScope(TransferJob::kJobErrorScope),
            SE_OPERATION_ABORTED);
  EXPECT_TRUE(log_.Contains(Tag("TRANSFER") + "operation failed, path: \"/src/x\""));
  EXPECT_NE(job_.GetFinishTime(), 0);
}

// The virtual tree has no folder root: the job answers its peers' merges
// all the same (a plain folder without one is still loading).
TEST_F(MasterTransferJobTest, AMasterIsNeverHeldBackByInitialIndexing) {
  fake_.Controller().SetRootPath(std::string());
  EXPECT_FALSE(job_.IsBlockedByInitialIndexing());
  // This fake is built without the virtual option. Both controllers have an empty root path, so
  // the difference in the answers comes from their kind.
  FakeFilesController plain;
  plain.Controller().SetRootPath(std::string());
  MasterTransferJob folder(std::make_shared<RunContext>());
  folder.filesController = plain.Shared();
  EXPECT_TRUE(folder.IsBlockedByInitialIndexing());
  folder.filesController.reset();
}

// A folder error keeps the job from showing progress unless a file could
// still come now.
TEST_F(MasterTransferJobTest, AFolderErrorMakesTheStatusInvalidWhileNoFileCanCome) {
  fake_.AddFile("f", 100, 1700000000);
  job_.SetJobState(TransferJob::kSeeding);
  constexpr int32_t kInvalidStatus = 10;
  // The status is read before the error is raised, so the last check can show a return to this
  // very value.
  const int32_t without = job_.GetStatusCode();
  EXPECT_NE(without, kInvalidStatus);
  job_.folderState->HandleTransferError(
      std::make_shared<TransferError>(3, SE_FS_NO_FOLDER, "gone"));
  EXPECT_EQ(job_.GetStatusCode(), kInvalidStatus);
  // The final false makes this an entry whose content is still wanted, which the next line
  // confirms. The folder error is not cleared, so the status recovers only because a file could
  // now be downloaded.
  SyncFileEntry* wanted = fake_.AddFile("wanted", 100, 1700000000, 'w', false);
  ASSERT_TRUE(wanted->ShouldDownload(fake_.Share()));
  EXPECT_EQ(job_.GetStatusCode(), without);
}

// A source changed under the job: the folder's warning, and the listeners
// hear of it once while the warning is shown.
TEST_F(MasterTransferJobTest, AChangedSourceRaisesTheFileModifiedWarning) {
  struct ModifiedListener : SyncCoreListener {
    void OnLocalFileUpdated(const SyncFileEntry& entry, BaseTransfer*) override {
      events.push_back("updated:" + entry.GetRelativePath());
    }
    void OnFileModified(const SyncFileEntry& entry, BaseTransfer*) override {
      events.push_back("modified:" + entry.GetRelativePath());
    }
    std::vector<std::string> events;
  } listener;
  ASSERT_TRUE(job_.AddListener(ListenerList<SyncCoreListener*>::Entry(&listener, "modified")));
  SyncFileEntry* file = fake_.AddFile("f", 100, 1700000000);
  job_.NotifyLocalFileUpdated(file);
  // Both callbacks write to one list, so their order is checked too: the update is reported before
  // the modification.
  EXPECT_EQ(listener.events, (std::vector<std::string>{"updated:f", "modified:f"}));
  EXPECT_TRUE(job_.folderState->HasWarningOfType(TransferWarningFileModified::kType));
  // The listener lives on this function's stack while the job belongs to the fixture and outlives
  // it, so it has to be removed before the test returns.
  job_.RemoveListener(&listener);
}

TEST_F(MasterTransferJobTest, TheRecordBeginsWithTheSources) {
  ASSERT_TRUE(job_.AddFile(temp_.Write("a", "a"), "a", true, nullptr));
  ASSERT_TRUE(job_.AddFile(temp_.Write("b", "b"), "b/c", true, nullptr));
  BencStreamWriter writer;
  // SerializeFields writes only keys and values. The opening "d" and closing "e" make them a
  // complete bencoded dictionary, without which the parsing below would fail.
  writer.AddToken("d");
  ASSERT_TRUE(job_.SerializeFields(writer));
  writer.AddToken("e");
  const ByteVector bytes = writer.TakeBuffer();
  // The keys are taken from the raw bytes because their order is what is tested. It is the order
  // of writing and not an alphabetical one: "path_list_create_parents" precedes "path_list", and
  // "finish_time" follows "working_dir".
  const std::vector<std::string> keys = DictKeysInOrder(bytes);
  ASSERT_GE(keys.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
            (std::vector<std::string>{"path_list_create_parents", "path_list", "working_dir",
                                      "finish_time"}));
  EXPECT_TRUE(log_.Contains(Tag("TRANSFER") + "save config. num_paths = 2"));
  BencEntity record;
  ASSERT_TRUE(
      Bencoding::ParseAll(reinterpret_cast<const char*>(bytes.data()), bytes.size(), record));
  EXPECT_EQ(record.AsDict().Find("path_list")->ToJson(),
            "[{\"path\":\"" + temp_ / "a" + "\",\"tree_path\":\"a\"},{\"path\":\"" + temp_ / "b" +
                "\",\"tree_path\":\"b/c\"}]");
}

TEST_F(MasterTransferJobTest, ReferencePeersAreReadFromTheSettingsText) {
  const std::string hex = "000102030405060708090A0B0C0D0E0F10111213";
  // This text has the same length as a hexadecimal identifier, 40 characters, and differs by one
  // letter. It shows that length alone does not decide: all characters must be hexadecimal, or the
  // text is read as Base32.
  const std::string notHex = std::string(39, 'A') + "Z";
  struct Case {
    const char* name;
    std::string text;
    std::vector<ByteVector> ids;
  };
  // Empty tokens vanish, but a repeated identifier is kept twice. Duplicates are merged later,
  // when the resolvers are stored by identifier, as the clean-up test shows.
  const std::vector<Case> cases = {
      {"empty tokens dropped",
       "MFRGG;;MFRGG;",
       {DecodeBase32Lenient("MFRGG"), DecodeBase32Lenient("MFRGG")}},
      {"hexadecimal", hex, {HexBytes(hex)}},
      {"forty characters that are not hexadecimal", notHex, {DecodeBase32Lenient(notHex)}},
      {"nothing", ";;", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MasterTransferJob::ParseReferencePeers(c.text), c.ids);
  }
  EXPECT_EQ(MasterTransferJob::ParseReferencePeers(hex)[0].size(), 20u);
  // Read as Base32, 40 characters of 5 bits make 200 bits, or 25 bytes; read as hexadecimal, 40
  // characters make 20. The two sizes show which decoder was used.
  EXPECT_EQ(MasterTransferJob::ParseReferencePeers(notHex)[0].size(), 25u);
}

TEST_F(MasterTransferJobTest, AReferencePeerMatchesOnTheLastNineBytesOfItsIdentifier) {
  const ByteVector tail = HexBytes("A1A2A3A4A5A6A7A8A9");
  // The identifier is eleven bytes, two of filler and nine of tail. The filler appears in no peer,
  // so a match proves that only the last nine bytes are compared.
  ByteVector id = HexBytes("FFFF");
  id.insert(id.end(), tail.begin(), tail.end());
  auto peerWith = [&](uint8_t first, size_t at) {
    // Bytes not named are zero. The tail is nine bytes long, so at may be 11 at the most: 11 + 9 =
    // 20 fills the array exactly.
    uint8_t bytes[20] = {first};
    std::copy(tail.begin(), tail.end(), bytes + at);
    return PeerID::FromBytes(bytes, sizeof bytes);
  };
  struct Case {
    const char* name;
    PeerID peer;
    ByteVector id;
    bool matches;
  };
  // A tail at the end matches even for first byte 0x20, while one at offset 1 counts only with
  // 0x24, and offset 5 counts for neither purpose. The five bytes of the last row equal the end of
  // the peer's identifier, yet an identifier shorter than nine bytes is refused.
  const Case cases[] = {
      {"bytes 11 to 19", peerWith(0x20, 11), id, true},
      {"bytes 1 to 9 of a kind-4 peer", peerWith(0x24, 1), id, true},
      {"bytes 1 to 9 of another kind", peerWith(0x20, 1), id, false},
      {"elsewhere", peerWith(0x24, 5), id, false},
      {"an identifier of five bytes", peerWith(0x20, 11), HexBytes("A5A6A7A8A9"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MasterTransferJob::MatchesReferencePeer(c.id, c.peer), c.matches);
  }
}

TEST_F(MasterTransferJobTest, TheCleanUpNeedsReferencePeersInTheProfile) {
  // Job and controller share one folder state, so a message recorded through either of them is
  // found by the last-error check below.
  fake_.Controller().folderState = job_.folderState;
  job_.settings->SetValueFromText(TransferSettings::kDeleteSyncedFiles, "true");
  job_.SetJobState(TransferJob::kExecutingCompleteScript);
  job_.OnCommandExecuted(0);
  EXPECT_TRUE(log_.Contains(Tag("TRANSFER") + "Skip cleanup, no ref peers in job profile: "));
  // Without reference peers the clean-up is skipped and not failed: the job still completes, and
  // the reason is left as the last error.
  EXPECT_EQ(job_.GetJobState(), TransferJob::kCompleted);
  EXPECT_EQ(job_.folderState->GetLastErrorInfo().message, "No reference peers in job profile");

  // Two tokens for one identifier leave one resolver; the job waits for it.
  MasterTransferJob waiting(std::make_shared<RunContext>());
  waiting.filesController = fake_.Shared();
  waiting.settings->SetValueFromText(TransferSettings::kDeleteSyncedFiles, "true");
  // The parser returns this identifier twice, but the resolvers are stored by identifier, so one
  // remains.
  waiting.settings->SetValueFromText(TransferSettings::kTransferPriorityPeers, "MFRGG;MFRGG");
  waiting.SetJobState(TransferJob::kExecutingCompleteScript);
  waiting.OnCommandExecuted(0);
  EXPECT_EQ(waiting.GetJobState(), TransferJob::kCleaningUpSrc);
  EXPECT_EQ(waiting.GetReferencePeers().size(), 1u);
  EXPECT_EQ(waiting.GetStatus(), "resolving peers availability before cleanup");
  // No peer is here: the task runs again.
  EXPECT_FALSE(waiting.OnResolveReferencePeersAvailabilityTask());
  // A restart in the clean-up asks again, with fresh resolvers.
  const ReferencePeerAvailabilityResolver* before =
      waiting.GetReferencePeers().begin()->second.get();
  // The earlier resolver is remembered by address for comparison only. It must not be used after
  // this call, which replaces it.
  waiting.OnFilesControllerInitialized(&fake_.Controller());
  EXPECT_NE(waiting.GetReferencePeers().begin()->second.get(), before);
  // Without its files the clean-up ends.
  waiting.filesController.reset();
  // The return value tells whether the task is finished: true ends it, while the false above, with
  // no peer present, asks for another run.
  EXPECT_TRUE(waiting.OnResolveReferencePeersAvailabilityTask());
  EXPECT_TRUE(log_.Contains("cancel cleanup, job expired"));
}

// The resolvers go to the clean-up job, which the files controller runs;
// the job then says it cleans up.
TEST_F(MasterTransferJobTest, TheCleanUpJobTakesTheResolvers) {
  job_.settings->SetValueFromText(TransferSettings::kDeleteSyncedFiles, "true");
  job_.settings->SetValueFromText(TransferSettings::kTransferPriorityPeers, "MFRGG");
  job_.SetJobState(TransferJob::kExecutingCompleteScript);
  job_.OnCommandExecuted(0);
  ASSERT_EQ(job_.GetJobState(), TransferJob::kCleaningUpSrc);
  ASSERT_EQ(job_.GetReferencePeers().size(), 1u);
  // Cleanup is called directly, without waiting for the resolvers to find their peers. The state
  // stays the same afterwards; the status text and the emptied resolver list show that the second
  // phase has begun.
  job_.Cleanup();
  EXPECT_TRUE(log_.Contains(Tag("TRANSFER") + "starting cleanup job"));
  EXPECT_TRUE(job_.GetReferencePeers().empty());
  EXPECT_EQ(fake_.CountJobs("CleanupMasterTransferJob"), 1u);
  EXPECT_EQ(job_.GetStatus(), "cleaning up source folder");
  EXPECT_EQ(job_.GetJobState(), TransferJob::kCleaningUpSrc);
  // The queued clean-up holds its controller until the queue lets it go.
  fake_.Controller().RemoveQueuedJobs(false);
}

// A finished run keeps the configuration of its files controller; its
// removal deletes the database that configuration names, on a disk thread,
// and nothing else of the storage folder.
TEST_F(MasterTransferJobTest, RemovingAFinishedRunDeletesThatRunsDatabaseOnly) {
  TempFolder storage;
  struct StorageScope {
    explicit StorageScope(const std::string& path) { Settings::SetStoragePath(path); }
    ~StorageScope() { Settings::SetStoragePath(saved); }
    // Although declared last, this member is initialized before the constructor body sets the new
    // path, so it holds the old one. The destructor restores it even when a failed ASSERT leaves
    // the test early, and before the temporary storage folder is removed.
    const std::string saved = Settings::GetStoragePath();
  } scope(storage.Path());
  const std::string outside = temp_.Write("outside.db", "not the run's");
  struct Case {
    const char* name;
    int32_t state;
    std::string dbName;
    bool makeDb;
    bool inStorage;
  };
  // The last name climbs out of the storage folder and into temp_: for a temp_ ending in /T1 it is
  // "../T1/outside.db". It reaches the file only if both temporary folders have the same parent.
  // No database is made for it, since the file already exists and must survive.
  const Case cases[] = {
      {"a completed run", TransferJob::kCompleted, "run1.db", true, true},
      {"an expired run", TransferJob::kExpired, "run2.db", true, true},
      {"a run whose database is gone", TransferJob::kCompleted, "gone.db", false, true},
      {"a name that leads out of the storage folder", TransferJob::kCompleted,
       "../" + temp_.Path().substr(temp_.Path().rfind('/') + 1) + "/outside.db", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string other = storage.Write("other.db", "another folder's");
    const std::string dbPath = storage / c.dbName;
    if (c.makeDb) {
      // Real databases are created and closed, main and files part alike, and their presence is
      // asserted. Otherwise their absence at the end would not prove a deletion.
      SyncDb db(dbPath);
      ASSERT_TRUE(db.OpenMainDb(nullptr, kDbPreloadNone));
      ASSERT_TRUE(db.OpenFilesDb(nullptr, kDbPreloadNone));
      db.Close();
      ASSERT_EQ(access(dbPath.c_str(), F_OK), 0);
      ASSERT_EQ(access(SyncDb::GetFilesDbPath(dbPath).c_str(), F_OK), 0);
    }
    BencEntity record =
        MakeJobRecord(TransferJob::kMaster, c.state, SyncSecret::GenerateNew().Text());
    BencEntity fc(BENC_DICT);
    fc.AsDict().InsertString("db_name", c.dbName);
    record.AsDict().Insert("fc", std::move(fc));
    const auto drive = std::make_shared<KeptJobsDrive>();
    ErrorInfo error;
    std::unique_ptr<TransferJob> job = TransferJob::CreateFromRecord(
        std::make_shared<RunContext>(), record.AsDict(), true, drive, nullptr, error);
    ASSERT_TRUE(job) << error.Format(true);
    // A finished run comes back without a files controller, so the database name can only come
    // from the saved "fc" configuration.
    ASSERT_EQ(job->filesController, nullptr);

    EXPECT_TRUE(job->Remove(false));
    // The job is destroyed before the kept work runs, so the clean-up has to carry all that it
    // needs and must not refer back to the job.
    job.reset();
    // One clean-up is queued in every case, including the missing database and the name that leads
    // outside; the differences show only in what is left on disk after it ran.
    ASSERT_EQ(drive->kept.size(), 1u);
    EXPECT_STREQ(drive->kept[0].job->GetName(), "CleanupPreviousRunJob");
    EXPECT_EQ(drive->kept[0].driveId, DiskIO::kServiceDriveId);
    EXPECT_TRUE(drive->kept[0].notify);
    drive->RunKept();
    // A name leading outside names the file kept below.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      if (!c.inStorage) break;
      // The suffixes are those of SQLite's write-ahead log and shared-memory files. They are
      // checked for both databases, so a left-over side file fails the test as well.
      EXPECT_NE(access((dbPath + suffix).c_str(), F_OK), 0) << suffix;
      EXPECT_NE(access((SyncDb::GetFilesDbPath(dbPath) + suffix).c_str(), F_OK), 0) << suffix;
    }
    EXPECT_EQ(access(other.c_str(), F_OK), 0);
    EXPECT_EQ(access(outside.c_str(), F_OK), 0);
  }
}

// Of the earlier runs of the same job, only an expired plain master with a
// smaller run id hands its file hashes over; the largest such run id wins.
TEST(MasterTransferJobPreviousRunTest, TheLatestExpiredEarlierRunOfTheJobIsTaken) {
  // This test has no fixture, so it takes the lock itself. Declared first, the lock is released
  // last, after the manager has been destroyed.
  MasterLock lock;
  SyncManager* manager = SyncManager::Create();
  struct Run {
    int32_t type;
    int32_t state;
    int64_t jobId;
    int64_t runId;
  };
  // For job 5 at run 10 only the first two rows qualify. The others fail on one point each: the
  // continuous type, the completed state, the job id 6, and the run id 12, which is not smaller
  // than 10. Of 3 and 7 the larger wins, so index 1 is expected.
  const Run runs[] = {
      {TransferJob::kMaster, TransferJob::kExpired, 5, 3},
      {TransferJob::kMaster, TransferJob::kExpired, 5, 7},
      {TransferJob::kContinuousMaster, TransferJob::kExpired, 5, 8},
      {TransferJob::kMaster, TransferJob::kCompleted, 5, 9},
      {TransferJob::kMaster, TransferJob::kExpired, 6, 9},
      {TransferJob::kMaster, TransferJob::kExpired, 5, 12},
  };
  const auto context = std::make_shared<RunContext>();
  std::vector<MasterTransferJob*> registered;
  for (const Run& run : runs) {
    MasterTransferJob* job = run.type == TransferJob::kMaster
                                 ? new MasterTransferJob(context)
                                 : new ContinuousMasterTransferJob(context, "/data/folder");
    // The ids and the state are filled in before registration, so the manager never holds a job
    // that is only half described.
    job->mcInfo.jobId = run.jobId;
    job->mcInfo.jobRunId = run.runId;
    job->SetJobState(run.state);
    ASSERT_TRUE(manager->RegisterTransferJob(job));
    registered.push_back(job);
  }
  MasterTransferJob current(context);
  current.mcInfo.jobId = 5;
  current.mcInfo.jobRunId = 10;
  EXPECT_EQ(current.FindPreviousRun(), registered[1]);
  // A first run has none.
  current.mcInfo.jobRunId = 3;
  // The comparison is strict: the registered run 3 has the same id as the current one and does not
  // count as earlier.
  EXPECT_EQ(current.FindPreviousRun(), nullptr);
  // The registered jobs are taken out while the manager still exists; only then is it destroyed.
  for (MasterTransferJob* job : registered) manager->RemoveTransfer(job, false);
  SyncManager::Destroy();
}

// A job asks for the core state to be saved only once it seeds, so that
// the commit it reached outlives a restart; the other states wait for the
// periodic save.
TEST(MasterTransferJobSaveTest, OnlyEnteringSeedingMarksTheCoreStateForSaving) {
  MasterLock lock;
  SyncManager* manager = SyncManager::Create();
  struct Case {
    int32_t from;
    int32_t to;
    bool marked;
  };
  // The second row separates entering from being: a job already seeding that is set to seeding
  // again marks nothing.
  const Case cases[] = {
      {TransferJob::kWorking, TransferJob::kSeeding, true},
      {TransferJob::kSeeding, TransferJob::kSeeding, false},
      {TransferJob::kWaitingCommit, TransferJob::kWorking, false},
      {TransferJob::kSeeding, TransferJob::kExecutingCompleteScript, false},
      {TransferJob::kExecutingCompleteScript, TransferJob::kCompleted, false},
      {TransferJob::kWorking, TransferJob::kCriticalError, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(TransferJob::StateName(c.from)) + " -> " +
                 TransferJob::StateName(c.to));
    MasterTransferJob job(std::make_shared<RunContext>());
    job.SetJobState(c.from);
    // The value is set after the starting state, so a mark made while reaching that state is
    // overwritten. Marking resets the last check to zero, and a value still at 100 means that no
    // save was asked for.
    SyncManagerTestPeer::SetLastSaveCheck(*manager, 100);
    job.SetJobState(c.to);
    EXPECT_EQ(SyncManagerTestPeer::LastSaveCheck(*manager) == 0, c.marked);
  }
  SyncManager::Destroy();
}

// An archive move the source clean-up could not make is the clean-up's
// failure; in any other state, or of any other kind, the file is set aside.
TEST_F(MasterTransferJobTest, AnArchiveFailureDuringTheCleanUpIsNoSkippedFile) {
  fake_.Set(TransferSettings::kTransferJobSkipLockedFiles, "true");
  SkippedFiles skips;
  ASSERT_TRUE(job_.AddListener(ListenerList<SyncCoreListener*>::Entry(&skips, "skips")));
  struct Case {
    const char* name;
    int32_t state;
    uint32_t kind;
    bool skipped;
  };
  const Case cases[] = {
      {"archive move while cleaning up", TransferJob::kCleaningUpSrc,
       FileEntryFSError::kMoveFileToArchive, false},
      {"another kind while cleaning up", TransferJob::kCleaningUpSrc, 1, true},
      {"archive move while seeding", TransferJob::kSeeding, FileEntryFSError::kMoveFileToArchive,
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    skips.skipped.clear();
    job_.SetJobState(c.state);
    // Every case gets a file of its own, f0 to f2, because the flag set on a skipped entry would
    // remain and blur the next case.
    SyncFileEntry* file = fake_.AddFile("f" + std::to_string(n++), 100, 1700000000);
    // The error enters through the controller, which passes it to the job as its listener. The
    // job's state at that moment decides the outcome, which is why it is set first.
    fake_.Controller().AddEntryFSError(
        file, SyncFileEntry::MakeFSError(c.kind, fake_.Share(), ErrorInfo::FromSystemError(5)));
    EXPECT_EQ(skips.skipped.size(), c.skipped ? 1u : 0u);
    EXPECT_EQ(file->HasFlag(1, SyncFileEntry::kIgnoredModified), c.skipped);
  }
  job_.RemoveListener(&skips);
}

// A finished torrent's failure, as the files controller hands it over: a
// source found changed raises the file-modified warning, or, with
// transfer_job_skip_locked_files, the file is reported as skipped; the
// transfer's own handling follows in every case.
TEST_F(MasterTransferJobTest, ADownloadFailureWarnsOfAChangedSourceOrSkipsTheFile) {
  struct Case {
    const char* name;
    const char* skipLocked;
    std::function<std::shared_ptr<BaseFileEntryError>()> error;
    bool ignoredModified;
    bool warned;
    bool skipped;
  };
  // The helper returns a factory and not an error, so each case builds its object when it runs,
  // and the time-out row can supply a different class through the same field.
  const auto ofKind = [](int32_t kind, SYNC_ERROR code = SE_NO_ERROR) {
    return [kind, code] {
      return std::make_shared<FileEntryError>(kind, ErrorInfo(code, std::string()));
    };
  };
  // With the skip option off, a changed file or parent gives the warning, unless the error code
  // says that the program is shutting down. With it on, the same kind gives a skipped file and no
  // warning. A file already set aside yields neither.
  const Case cases[] = {
      {"file changed", "false", ofKind(BaseFileEntryError::ERROR_FILE_CHANGED), false, true, false},
      {"parent changed", "false", ofKind(BaseFileEntryError::ERROR_PARENT_CHANGED), false, true,
       false},
      {"file changed at shutdown", "false",
       ofKind(BaseFileEntryError::ERROR_FILE_CHANGED, SE_SHUTTING_DOWN), false, false, false},
      {"a bad hash", "false", ofKind(BaseFileEntryError::ERROR_BAD_FILE_HASH), false, false, false},
      {"skipped", "true", ofKind(BaseFileEntryError::ERROR_FILE_CHANGED), false, false, true},
      {"kind 13 is not skipped", "true", ofKind(13), false, false, false},
      {"a time-out is not skipped", "true", [] { return std::make_shared<TimeoutTorrentError>(); },
       false, false, false},
      {"already set aside", "true", ofKind(BaseFileEntryError::ERROR_WRITE_TO_DISK), true, false,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFilesController fake(MasterVirtualKind());
    MasterTransferJob job(std::make_shared<RunContext>());
    job.filesController = fake.Shared();
    fake.Controller().SetListener(&job);
    fake.Set(TransferSettings::kTransferJobSkipLockedFiles, c.skipLocked);
    SkippedFiles skips;
    ASSERT_TRUE(job.AddListener(ListenerList<SyncCoreListener*>::Entry(&skips, "skips")));
    SyncFileEntry* file = fake.AddFile("src.bin", 100, 1700000000);
    file->SetFlag(1, SyncFileEntry::kIgnoredModified, c.ignoredModified);
    // The capture is opened after the setup, so the search for the download error sees only lines
    // written from the release on.
    LogCapture log(LogCategory::kCore);
    fake.Controller().OnTorrentReleased(file, c.error(), FileEntryFSError(), false, false);
    EXPECT_EQ(job.folderState->HasWarningOfType(TransferWarningFileModified::kType), c.warned);
    if (c.skipped) {
      // The full path appears twice, once as the path argument and once inside the reason text.
      EXPECT_EQ(skips.skipped, std::vector<std::string>{file->GetFullPath() + ": Cannot download " +
                                                        file->GetFullPath()});
    } else {
      EXPECT_TRUE(skips.skipped.empty());
    }
    // The transfer's own handling ran after the job's.
    EXPECT_EQ(log.Contains("Error downloading file"), !c.ignoredModified);
    job.RemoveListener(&skips);
    fake.Controller().SetListener(nullptr);
    job.filesController.reset();
  }
}

TEST_F(MasterTransferJobTest, WithTheCleanUpOnTheJobKeepsSynchronisingUntilItsLogsAreArchived) {
  for (const char* clean : {"false", "true"}) {
    SCOPED_TRACE(clean);
    job_.settings->SetValueFromText(TransferSettings::kDeleteSyncedFiles, clean);
    const bool on = std::string(clean) == "true";
    // In these three states the answer is simply the opposite of the clean-up option: the files
    // must stay loaded and in sync while peers may still have to be checked before sources are
    // deleted.
    for (const int32_t state : {TransferJob::kSeeding, TransferJob::kExecutingCompleteScript,
                                TransferJob::kCleaningUpSrc}) {
      EXPECT_EQ(job_.ShouldStopSyncInState(state), !on) << state;
      EXPECT_EQ(job_.ShouldUnloadFilesInState(state), !on) << state;
    }
    // Both checks run in each pass, so they hold with the clean-up on as well as off.
    EXPECT_TRUE(job_.ShouldStopSyncInState(TransferJob::kArchivingLogs));
    EXPECT_TRUE(job_.ShouldUnloadFilesInState(TransferJob::kCompleted));
  }
}

TEST_F(MasterTransferJobTest, ACloudSourceRunsItsScriptsInTheTemporaryFolder) {
  ASSERT_TRUE(job_.AddFile("cloud:s3/bucket/data", "", false, nullptr));
  // A search from the end that is limited to position 0 succeeds only if the text starts with the
  // prefix. The rest of the path is left open and printed on failure.
  EXPECT_EQ(job_.GetJobPath().rfind("cloud:", 0), 0u) << job_.GetJobPath();
  {
    // The inner block ends this override before the next one is made, so the two changes to TMPDIR
    // do not overlap.
    ScopedEnv env("TMPDIR", "/var/tmp/jobs");
    EXPECT_EQ(job_.GetPath(), "/var/tmp/jobs");
  }
  ScopedEnv unset("TMPDIR", nullptr);
  // With TMPDIR unset the job falls back to /tmp.
  EXPECT_EQ(job_.GetPath(), "/tmp");
}

// The job's file listing: the tree's top level only, names under the job
// path without it, ignored ones left out.
TEST_F(MasterTransferJobTest, TheJobFilesAreTheTopLevelNamesUnderTheJobPath) {
  const std::string jobPath = temp_ / "job";
  ASSERT_TRUE(job_.AddFile(jobPath, "", false, nullptr));
  // The listing uses the name on disk and not the tree name: this entry is "a" in the tree but is
  // listed as "a/b", which is what remains once the job path and its separator are removed.
  fake_.AddFile("a", 1, 1)->SetNameOnDisk(jobPath + "/a/b");
  fake_.AddFile("c/deep", 1, 1);
  // Adding "c/deep" also created the folder "c". Only "c" is listed, since the walk stays at the
  // top level, and its disk name does not begin with the job path, so it is kept unchanged.
  fake_.Find("c")->SetNameOnDisk("c");
  // This name equals the job path with nothing after it. Stripping would leave an empty name, and
  // the whole path is listed instead.
  fake_.AddFile("x", 1, 1)->SetNameOnDisk(jobPath);
  const TransferJob::JobFiles files = job_.GetJobFiles();
  EXPECT_EQ(files.path, jobPath);
  EXPECT_EQ(files.files, (std::vector<std::string>{"a/b", "c", jobPath}));
}

}  // namespace
