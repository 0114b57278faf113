// Changes of key, cluster role and overwrite mode: each runs as a message
// alone on the entry-job queue, drops the jobs written for the old strategy
// and keeps the other change messages, in their order.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/PeerID.h"
#include "core/RunContext.h"
#include "core/Settings.h"
#include "core/SyncSecret.h"
#include "fs/FSProbes.h"
#include "fs/FilesControllerListener.h"
#include "fs/ScanHistoryRecord.h"
#include "fs/ShareContext.h"
#include "fs/SharedScanState.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/SyncFolderScanner.h"
#include "fs/SyncFolderScannerHolder.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "support/ControllerOnPools.h"
#include "support/FakeFilesController.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"
#include "util/BencEntity.h"
#include "util/ByteVector.h"

namespace {

PeerID ChangePeer(char fill) {
  const std::string bytes(20, fill);
  return PeerID::FromBytes(bytes.data(), bytes.size());
}

// What the controller tells its transfer about roles, in order. Any thread.
class RoleListener : public FilesControllerListenerStub {
 public:
  // A null entry asks for the whole folder to be announced, which is how a rebuilt strategy shows
  // in the event lists below.
  void OnEntryToAnnounce(SyncFileEntry* entry) override {
    Add(entry == nullptr ? "announce all" : "announce");
  }
  void OnBecameFollower() override { Add("follower"); }
  void OnBecameLeader() override { Add("leader"); }
  void StopDownloadsUntilLeaderReady() override { Add("wait for leader"); }
  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }

 private:
  void Add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
  }
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

FakeFilesController::Options OnPools(uint8_t role) {
  FakeFilesController::Options options;
  options.runJobs = true;
  options.clusterRole = role;
  return options;
}

// A folder on real pools whose key starts read-only; the read-write key of
// the same share is at hand. This agent is 20 'A' bytes.
class StrategyChangeTest : public testing::Test {
 protected:
  explicit StrategyChangeTest(uint8_t role = 0) : fake_(OnPools(role)) {
    rwKey_ = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2);
    rwKey_->SetPeerID(ChangePeer('A'));
    // The read-only secret is derived from the read-write one, so both keys belong to one share
    // and switching between them changes the access, not the folder. Two generated secrets would
    // be two shares.
    roKey_ = FolderKey::FromSecretString(rwKey_->GetSecret()->DeriveReadOnly(), 2);
    roKey_->SetPeerID(ChangePeer('A'));
    fake_.Share().key = roKey_;
    fake_.Install();
    Controller().SetListener(&listener_);
  }
  ~StrategyChangeTest() override {
    pools_.WaitIdle();
    pools_.OnCore([this] {
      holder_.ReleaseAll();
      scan_.reset();
      Controller().SetListener(nullptr);
    });
  }

  SyncFilesController& Controller() { return fake_.Controller(); }
  void OnCore(const std::function<void()>& fn) { ASSERT_TRUE(pools_.OnCore(fn)); }
  // A job for the whole folder that holds it until released: what is queued
  // meanwhile waits.
  void HoldFolder() {
    OnCore([this] {
      Controller().QueueJob(
          15,
          std::make_unique<TestEntryJob>(Controller(), "", 3, BaseEntryJob::COMPLETE, &recorder_,
                                         &holder_, "holder"),
          QueueJobParams());
    });
    // Queueing is not enough: the job must be running, or what a test queues next could get ahead
    // of it.
    ASSERT_TRUE(holder_.WaitCount(1));
  }
  void ReleaseFolder() {
    holder_.ReleaseAll();
    ASSERT_TRUE(pools_.WaitIdle());
  }
  // Must be called on the core thread, as the tests do from inside OnCore(). The job reports to
  // recorder_, which writes "unrun" and the path when the job is dropped without having run.
  void QueueTestJob(const std::string& path) {
    Controller().QueueJob(
        15, std::make_unique<TestEntryJob>(Controller(), path, 3, BaseEntryJob::SKIP, &recorder_),
        QueueJobParams());
  }

  LogCapture log_{0xFFFFFFFFu};
  RoleListener listener_;
  FakeFilesController fake_;
  ControllerOnPools pools_{fake_.Shared()};
  std::shared_ptr<FolderKey> rwKey_;
  std::shared_ptr<FolderKey> roKey_;
  // recorder_ and holder_ are declared after pools_ and so destroyed before it. Jobs hold pointers
  // to both, which is why the destructor waits for the pools first.
  JobRecorder recorder_;
  JobHolder holder_;
  std::shared_ptr<SharedScanState> scan_;
};

TEST_F(StrategyChangeTest, ReadOnlyToReadWriteAbortsScansDropsJobsAndRescansInFull) {
  OnCore([this] {
    ASSERT_TRUE(Controller().strategy->IsReadOnly());
    // Started before the folder is held, so a scan is live when the change runs. scan_ keeps its
    // state, whose record is read after the abort.
    scan_ = Controller().StartPeriodicScanState(fake_.Folder().Path(), "By schedule", true, false);
  });
  HoldFolder();
  OnCore([this] {
    // Both wait behind the holder: the stale job is first in line and would run before the change
    // if the change did not drop it.
    QueueTestJob("stale");
    Controller().OnFolderKeyChanged(rwKey_);
  });
  ReleaseFolder();

  EXPECT_EQ(recorder_.Events(), (std::vector<std::string>{"holder", "unrun stale"}))
      << "the stale job was dropped";
  const std::string tag(rwKey_->GetLogTag().begin(), rwKey_->GetLogTag().end());
  EXPECT_TRUE(log_.Contains("FC[" + tag + "]: Switch RW/RO to 1"));
  OnCore([this] {
    EXPECT_EQ(scan_->record.GetStatus(), ScanHistoryRecord::kAborted);
    // The change gives one reason in two places: "Aborted by " in front of it here, and the bare
    // text as the reason of the rescan to come.
    EXPECT_EQ(scan_->record.abortReason, "Aborted by Job permissions change");
    EXPECT_FALSE(Controller().strategy->IsReadOnly());
    EXPECT_EQ(Controller().GetFolderKey(), rwKey_);
    EXPECT_EQ(Controller().pendingRescanReason,
              std::optional<std::string>("Job permissions change"));
    EXPECT_TRUE(Controller().restartPending);
    EXPECT_EQ(Controller().pendingStrategyChanges, 0);
  });
  EXPECT_EQ(listener_.Events(), std::vector<std::string>{"announce all"});
}

TEST_F(StrategyChangeTest, AKeyOfTheSameAccessQueuesNothing) {
  auto sameAccess = FolderKey::FromSecretString(rwKey_->GetSecret()->DeriveReadOnly(), 2);
  OnCore([&] { Controller().OnFolderKeyChanged(sameAccess); });
  ASSERT_TRUE(pools_.WaitIdle());
  EXPECT_TRUE(listener_.Events().empty());
  EXPECT_FALSE(log_.Contains("Switch RW/RO"));
  // Pointers are compared: sameAccess is a new object with the same rights, and the folder still
  // holds its old one.
  OnCore([this] { EXPECT_EQ(Controller().GetFolderKey(), roKey_); });
}

TEST_F(StrategyChangeTest, ChangesQueuedBackToBackBothRunInOrder) {
  HoldFolder();
  OnCore([this] {
    Controller().OnFolderKeyChanged(rwKey_);
    // The third argument becomes leaderId. It is this agent here, so the change ends in "leader"
    // and role 1.
    Controller().QueueClusterRoleChange(true, std::nullopt, ChangePeer('A'));
    QueueTestJob("stale");
    // Changes are counted when queued and taken off when done, so the count is 2 while the holder
    // blocks both and 0 at the end.
    EXPECT_EQ(Controller().pendingStrategyChanges, 2);
  });
  ReleaseFolder();
  // The key's rebuild, then the role's, then the lead: the first change's
  // abort kept the second.
  EXPECT_EQ(listener_.Events(),
            (std::vector<std::string>{"announce all", "announce all", "leader"}));
  // The stale job stood behind both changes, so a job's place in the queue does not save it.
  EXPECT_EQ(recorder_.Events(), (std::vector<std::string>{"holder", "unrun stale"}));
  OnCore([this] {
    EXPECT_EQ(Controller().GetShare().clusterRole, 1);
    EXPECT_EQ(Controller().leaderId, std::optional<PeerID>(ChangePeer('A')));
    EXPECT_EQ(Controller().pendingStrategyChanges, 0);
  });
}

class LeaderTest : public StrategyChangeTest {
 protected:
  LeaderTest() : StrategyChangeTest(1) {}
};

TEST_F(LeaderTest, ALeaderToldOfAnotherLeaderFollows) {
  // This agent is 'A' and hears that 'B' leads, so role 1 turns into 5 and downloads wait until
  // the new leader is ready.
  OnCore([this] { Controller().QueueClusterRoleChange(false, ChangePeer('A'), ChangePeer('B')); });
  ASSERT_TRUE(pools_.WaitIdle());
  EXPECT_EQ(listener_.Events(),
            (std::vector<std::string>{"announce all", "follower", "wait for leader"}));
  OnCore([this] {
    EXPECT_EQ(Controller().GetShare().clusterRole, 5);
    EXPECT_EQ(Controller().leaderId, std::optional<PeerID>(ChangePeer('B')));
  });
  // The same news again changes nothing.
  OnCore([this] { Controller().QueueClusterRoleChange(false, ChangePeer('A'), ChangePeer('B')); });
  ASSERT_TRUE(pools_.WaitIdle());
  EXPECT_EQ(listener_.Events().size(), 3u);
}

class FollowerTest : public StrategyChangeTest {
 protected:
  FollowerTest() : StrategyChangeTest(5) {}
};

TEST_F(FollowerTest, TakingTheLeadRunsTheMutexCheckAndTheErrorFixAtOnce) {
  OnCore([this] {
    // Puts the key in place directly and not through OnFolderKeyChanged(), so no key change is
    // queued and the one "announce all" below belongs to the role.
    fake_.Share().key = rwKey_;
    Controller().RegisterTasks();
    Controller().QueueClusterRoleChange(true, ChangePeer('B'), ChangePeer('A'));
  });
  // Both texts must be on one line. A task may be invoked for another reason as well, and such a
  // run must not count as started by taking the lead.
  const auto ran = [this](const std::string& task) {
    for (const std::string& line : log_.Lines()) {
      if (line.find("ScheduledTask: \"" + task + "\" invoked") != std::string::npos &&
          line.find("reason:taking the lead") != std::string::npos) {
        return true;
      }
    }
    return false;
  };
  EXPECT_TRUE(WaitFor([&] { return ran("CheckMutex") && ran("FixFSErrors"); }));
  ASSERT_TRUE(pools_.WaitIdle());
  EXPECT_EQ(listener_.Events(), (std::vector<std::string>{"announce all", "leader"}));
  OnCore([this] {
    EXPECT_EQ(Controller().GetShare().clusterRole, 1);
    Controller().DestroyTasks();
  });
}

TEST_F(StrategyChangeTest, JoiningAndLeavingAClusterFollowTheClusterObject) {
  const ByteVector clusterId("cluster-1", 9);
  SyncFilesController::ClusterObject made;
  OnCore([&] {
    // Refers to made and copies it at each call, so the test chooses the next cluster by changing
    // made. That is done after WaitIdle(), when no change is running that could read it.
    Controller().clusterFactory = [&](const BencEntity&) {
      return std::make_shared<const SyncFilesController::ClusterObject>(made);
    };
  });
  // A member cluster: this agent follows.
  made.id = clusterId;
  made.type = 1;
  // false joins and true leaves. Here type 1 gives the role 5 and one rebuild of the strategy.
  OnCore([&] { Controller().QueueClusterChange(false, BencEntity(BENC_DICT)); });
  ASSERT_TRUE(pools_.WaitIdle());
  OnCore([&] {
    EXPECT_EQ(Controller().GetShare().clusterRole, 5);
    EXPECT_EQ(Controller().GetShare().clusterId, clusterId);
  });
  EXPECT_EQ(listener_.Events(), std::vector<std::string>{"announce all"});

  // Leaving: no cluster id, no role.
  made = SyncFilesController::ClusterObject();
  OnCore([&] { Controller().QueueClusterChange(true, BencEntity(BENC_DICT)); });
  ASSERT_TRUE(pools_.WaitIdle());
  OnCore([&] {
    EXPECT_EQ(Controller().GetShare().clusterRole, 0);
    EXPECT_TRUE(Controller().GetShare().clusterId.empty());
  });
  EXPECT_EQ(listener_.Events(), (std::vector<std::string>{"announce all", "announce all"}));

  // A gateway cluster takes no role and leaves the strategy alone.
  made.id = clusterId;
  made.type = 2;
  OnCore([&] { Controller().QueueClusterChange(false, BencEntity(BENC_DICT)); });
  ASSERT_TRUE(pools_.WaitIdle());
  OnCore([&] {
    EXPECT_EQ(Controller().GetShare().clusterRole, 0);
    EXPECT_EQ(Controller().GetShare().clusterId, clusterId);
  });
  // Still two: type 2 stores the cluster id but keeps role 0, so no strategy is rebuilt.
  EXPECT_EQ(listener_.Events().size(), 2u);
}

TEST(FixInvalidatedFilesTest, OnlyAReadOnlyFolderRestoresAndOnlyPathsItHolds) {
  ScopedCoreLock lock;
  // Each round builds its own folder with one invalidated file, dir/file.bin. "dir/none" and
  // "other" are not in the tree and give false with either access; "dir" is, and gives true for
  // the read-only folder and false for the read-write one.
  for (const bool writable : {false, true}) {
    SCOPED_TRACE(writable ? "read-write" : "read-only");
    FakeFilesController::Options options;
    options.writeAccess = writable;
    FakeFilesController fake(options);
    fake.Install();
    SyncFileEntry* file = fake.AddFile("dir/file.bin", 100, 1700000000);
    fake.Strategy().SetInvalidated(file, true, false);
    SyncFilesController& controller = fake.Controller();
    EXPECT_FALSE(controller.FixInvalidatedFiles(PathVector::FromString("dir/none", '/')));
    EXPECT_FALSE(controller.FixInvalidatedFiles(PathVector::FromString("other", '/')));
    EXPECT_EQ(controller.FixInvalidatedFiles(PathVector::FromString("dir", '/')), !writable);
  }
}

// A folder whose notifications run, for its relocation.
class RelocationTest : public testing::Test {
 protected:
  static FakeFilesController::Options Recording() {
    FakeFilesController::Options options;
    options.recording = true;
    options.runJobs = true;
    return options;
  }
  // The storage path is one setting for the whole process. The old value is kept and put back by
  // the destructor, or later tests would use a folder that is already deleted.
  RelocationTest() : savedStorage_(Settings::GetStoragePath()) {
    Settings::SetStoragePath(storage_.Path());
    TransferSettings::RegisterDefaults(*globalSettings_);
    fake_.Install();
    fake_.Controller().shareId = fake_.Share().key->GetShareId();
    fake_.Controller().runContext->folderScanner = holder_;
    fake_.Share().probes = std::make_shared<FSProbesController>();
    fake_.Share().probes->Set(FSProbesController::kFolderNotify, 1);
  }
  ~RelocationTest() override {
    pools_.WaitIdle();
    pools_.OnCore([this] { fake_.Controller().StopFolderNotifyIfStarted(); });
    {
      ScopedCoreLock lock;
      // The recording controller keeps the rescan's context beyond its own
      // end: the scan must not report to it then.
      for (const std::weak_ptr<SharedScanState>& scan : fake_.Controller().liveScans) {
        // The list holds weak pointers, so a scan that has ended locks to null and is skipped.
        // Clearing finish cuts the way back to the controller.
        if (const std::shared_ptr<SharedScanState> state = scan.lock()) state->finish = nullptr;
      }
      // This fixture holds two references to the scanner holder, in the run context and in
      // holder_. Both are given up here while the core lock is held.
      fake_.Controller().runContext->folderScanner.reset();
      holder_.reset();
    }
    Settings::SetStoragePath(savedStorage_);
  }
  SyncFolderScanner& Scanner() { return SyncFolderScanner::Get(*holder_, 0); }

  TempFolder storage_;
  TempFolder moved_;
  std::string savedStorage_;
  LogCapture log_{0xFFFFFFFFu};
  std::shared_ptr<TransferSettings> globalSettings_ = std::make_shared<TransferSettings>(nullptr);
  std::shared_ptr<SyncFolderScannerHolder> holder_ =
      std::make_shared<SyncFolderScannerHolder>(globalSettings_);
  FakeFilesController fake_{Recording()};
  ControllerOnPools pools_{fake_.Shared()};
};

TEST_F(RelocationTest, RelocationMovesTheWatchAndRescansWithItsReason) {
  SyncFilesController& controller = fake_.Controller();
  ASSERT_TRUE(pools_.OnCore([&] { controller.StartFolderNotifyIfAllowed(); }));
  ASSERT_TRUE(pools_.WaitIdle());
  // The old path has to be watched at the start, or finding it unwatched at the end would say
  // nothing about the move.
  ASSERT_TRUE(Scanner().IsPathWatched(fake_.Folder().Path()));

  // The folder moved with its preferences folder.
  ASSERT_EQ(mkdir((moved_ / ".sync").c_str(), 0700), 0);
  bool queued = false;
  // true means that the change was queued. It takes effect later, so the test waits for the log
  // line of the rescan before it looks at the paths.
  ASSERT_TRUE(pools_.OnCore([&] { queued = controller.ChangeRootFolder(moved_.Path()); }));
  ASSERT_TRUE(queued);
  ASSERT_TRUE(WaitFor([&] {
    return log_.Contains("started periodic scan for \"" + moved_.Path() +
                         "\", reason = \"Job path change\"");
  }));
  ASSERT_TRUE(pools_.WaitIdle());
  EXPECT_TRUE(Scanner().IsPathWatched(moved_.Path()));
  EXPECT_FALSE(Scanner().IsPathWatched(fake_.Folder().Path()));
  ASSERT_TRUE(pools_.OnCore([&] {
    EXPECT_EQ(controller.GetFolderRootPath(), moved_.Path());
    EXPECT_EQ(controller.GetTree().GetRoot().GetName(), moved_.Path());
    // With the change finished, another one may be queued again.
    EXPECT_TRUE(controller.CanChangeRootFolder());
  }));
}

}  // namespace
