// The same-storage check of a High Availability group, the switch to the
// faulty bridge and the storage health the cluster reads, on real pools.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ControllerConfigFixture.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/PeerID.h"
#include "fs/FSBridgeImplBase.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileInfo.h"
#include "fs/SyncFilesController.h"
#include "fs/storage/SyncDb.h"
#include "fs/util/DiskInfo.h"
#include "scale/SameStorageCheckRequest.h"
#include "support/ControllerOnPools.h"
#include "support/FakeFilesController.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

namespace {

using Request = Scaleout::SameStorageCheckRequest;

const std::string kProbeLogTag = "FC[FAKE:0001]: ";
const std::string kMisconfigured =
    ": agents are not synchronizing the same storage. Please check storage mounting "
    "configuration.";

// An id of 20 equal bytes. This agent is Peer('A'); 'A' is 0x41, which is why IsProbeForm() wants
// its names to end in 4141.
PeerID Peer(char fill) {
  const std::string bytes(20, fill);
  return PeerID::FromBytes(bytes.data(), bytes.size());
}

bool Exists(const std::string& path) {
  struct stat info;
  return lstat(path.c_str(), &info) == 0;
}

// ".fsprobe.", 40 upper-case hexadecimal digits, ".", and 4141 for this
// agent.
bool IsProbeForm(const std::string& name) {
  const std::string head = ".fsprobe.";
  // The length is tested first: 9 + 40 + 5 = 54 characters. A shorter name leaves here, before
  // substr() below could be given a position past its end and throw.
  if (name.size() != head.size() + 40 + 5 || name.compare(0, head.size(), head) != 0) return false;
  const std::string hex = name.substr(head.size(), 40);
  return hex.find_first_not_of("0123456789ABCDEF") == std::string::npos &&
         name.substr(head.size() + 40) == ".4141";
}

void Touch(const std::string& path) {
  // The temporary stream is closed at the end of the statement, so the byte is in the file when
  // Touch() returns. An existing file is cut to that one byte, and a missing parent folder raises
  // nothing: the file is simply not made.
  std::ofstream(path).put('x');
}

FakeFilesController::Options ProbeOnPools() {
  FakeFilesController::Options options;
  options.runJobs = true;
  return options;
}

// A controller whose jobs run on pools, with its log and its error events recorded. Members are
// built from the top down: pools_ needs fake_, and both are gone before log_ and state_, so what
// they log or report on the way out still has somewhere to go.
class StorageProbeTest : public testing::Test {
 protected:
  explicit StorageProbeTest(uint32_t features = 0) : log_(0xFFFFFFFFu, features) {
    fake_.Install();
    Controller().folderState = state_;
  }
  ~StorageProbeTest() override {
    // Jobs end first, since one may still use the database; then the database is closed on the
    // core thread, while pools_ is still alive to run that call.
    pools_.WaitIdle();
    pools_.OnCore([this] { Controller().database.reset(); });
  }

  SyncFilesController& Controller() { return fake_.Controller(); }
  // fn on the core thread, then every job it queued has ended.
  void Run(const std::function<void()>& fn) {
    // A failed ASSERT leaves Run() alone, not the test that called it, so a test goes on and its
    // own expectations must notice.
    ASSERT_TRUE(pools_.OnCore(fn));
    ASSERT_TRUE(pools_.WaitIdle());
    pools_.Settle();
  }
  bool HasLine(const std::string& text) { return log_.Contains(kProbeLogTag + text); }
  std::string ProbeOf(char creator) {
    std::string name;
    Run([&] { name = Controller().MakeSameStorageProbeName(Peer(creator)); });
    return name;
  }
  // Asks twice. The first call starts the work on the pools and Run() waits for it; the second
  // picks up the result and overwrites the first answer. In the pair, first says that the answer
  // is ready and second that the storage is the same: {true, false} is a finished check that
  // failed.
  std::pair<bool, bool> Check(const Request& request) {
    std::pair<bool, bool> answer;
    Run([&] { answer = Controller().CheckStorageProbe(request); });
    Run([&] { answer = Controller().CheckStorageProbe(request); });
    return answer;
  }

  LogCapture log_;
  std::shared_ptr<RecordingHandler> state_ = std::make_shared<RecordingHandler>();
  FakeFilesController fake_{ProbeOnPools()};
  ControllerOnPools pools_{fake_.Shared()};
};

TEST_F(StorageProbeTest, TheLeadersProbeLivesUntilTheCheckIsFinished) {
  Request request;
  bool ready = true;
  Run([&] { ready = Controller().GetSameStorageProbe(request); });
  EXPECT_FALSE(ready) << "the probe is made on the disk pool first";
  Run([&] { ready = Controller().GetSameStorageProbe(request); });
  ASSERT_TRUE(ready);
  EXPECT_TRUE(IsProbeForm(request.probeName)) << request.probeName;
  EXPECT_EQ(request.creator, Peer('A'));
  const DiskInfo disk = DiskInfo::Create(0, fake_.Folder().Path(), false);
  EXPECT_EQ(request.deviceId, disk->deviceId);
  const std::string probe = fake_.Folder() / request.probeName;
  EXPECT_TRUE(Exists(probe));
  EXPECT_EQ(state_->Events(), std::vector<std::string>{"clear 13"});

  // Asked again while followers answer: the same probe.
  Request again;
  Run([&] { EXPECT_TRUE(Controller().GetSameStorageProbe(again)); });
  EXPECT_EQ(again, request);
  EXPECT_TRUE(Exists(probe));

  Run([&] { Controller().FinishSameStorageCheck(false); });
  EXPECT_FALSE(Exists(probe));
  EXPECT_TRUE(HasLine("same storage probe " + request.probeName + " removed with err="));
}

TEST_F(StorageProbeTest, ShutdownRemovesTheLeadersProbe) {
  Request request;
  Run([&] { Controller().GetSameStorageProbe(request); });
  Run([&] { ASSERT_TRUE(Controller().GetSameStorageProbe(request)); });
  // Without this the wait at the end would also pass for a probe that was never made.
  ASSERT_TRUE(Exists(fake_.Folder() / request.probeName));
  Run([&] { Controller().Shutdown(); });
  EXPECT_TRUE(WaitFor([&] { return !Exists(fake_.Folder() / request.probeName); }));
}

TEST_F(StorageProbeTest, AFollowerOnTheSameDirectoryPassesByTheFile) {
  // The leader, another agent, made its probe in the shared folder; its
  // storage ids are unknown.
  const std::string name = ProbeOf('B');
  Touch(fake_.Folder() / name);
  Request request;
  request.probeName = name;
  request.creator = Peer('B');
  EXPECT_EQ(Check(request), std::make_pair(true, true));
  EXPECT_TRUE(HasLine("same storage check succeeded with fsprobe " + name));
  EXPECT_EQ(state_->Events(), std::vector<std::string>{"clear 13"});

  // The follower's finish deletes nothing: the probe is not its own.
  Run([&] { Controller().FinishSameStorageCheck(true); });
  EXPECT_TRUE(Exists(fake_.Folder() / name));
  Run([&] { EXPECT_NE(Controller().GetSameStorageCheck(), nullptr); });
}

TEST_F(StorageProbeTest, AFollowerWithEqualStorageIdsPassesWithoutAProbe) {
  const DiskInfo disk = DiskInfo::Create(0, fake_.Folder().Path(), false);
  Request request;
  request.creator = Peer('B');
  request.diskId = static_cast<uint64_t>(disk->id);
  request.deviceId = disk->deviceId;
  // The second value depends on the machine: a disk with id 3 gives {true, true}, while a negative
  // id stands for an unknown disk and must not count as a match, so {true, false}.
  EXPECT_EQ(Check(request), std::make_pair(true, disk->id >= 0));
}

// The leader's storage is a tmpfs of its own: another device, and its probe
// is not in this folder.
class OtherStorageTest : public StorageProbeTest {
 protected:
  // A name is made but no file of that name, and the ids are those of /dev/shm, so neither the
  // file nor the ids can match. This holds as long as the test folder is not itself under
  // /dev/shm.
  Request LeaderOnOtherStorage() {
    const DiskInfo shm = DiskInfo::Create(0, "/dev/shm", false);
    Request request;
    request.probeName = ProbeOf('B');
    request.creator = Peer('B');
    request.diskId = shm->id < 0 ? Request::kUnknownId : static_cast<uint64_t>(shm->id);
    request.deviceId = shm->deviceId;
    return request;
  }
  std::string ErrorText() {
    std::string text;
    Run([&] {
      ASSERT_NE(Controller().GetSameStorageCheck(), nullptr);
      text = Controller().GetSameStorageCheck()->error.message;
    });
    return text;
  }
};

TEST_F(OtherStorageTest, AFollowerOnAnotherStorageRaisesTheMisconfigurationError) {
  Run([&] { Controller().groupName = "east"; });
  const Request request = LeaderOnOtherStorage();
  // The failure is answered once, so that the leader hears of it.
  EXPECT_EQ(Check(request), std::make_pair(true, false));
  EXPECT_EQ(ErrorText(),
            "Storage path is misconfigured for High Availability group east" + kMisconfigured);
  // Check() asked twice, yet the error is raised once: collecting the finished answer does not
  // raise it again.
  EXPECT_EQ(state_->Events(), (std::vector<std::string>{"error 13 1000000036931"}));
  EXPECT_TRUE(HasLine("same storage check failed, probe=" + (fake_.Folder() / request.probeName) +
                      " err="));

  // Asked again, it runs again: a storage mended meanwhile would pass.
  Run([&] { Controller().groupName.clear(); });
  EXPECT_EQ(Check(request), std::make_pair(true, false));
  EXPECT_EQ(ErrorText(),
            "Storage path is misconfigured for High Availability group" + kMisconfigured);
  // One event for each of the two Check() calls, so the second one really ran instead of repeating
  // the stored failure.
  EXPECT_EQ(state_->Events().size(), 2u);
}

TEST_F(OtherStorageTest, ARequestCannotTestOrDeleteOtherFiles) {
  // A path out of the folder, and this agent named as the creator.
  std::filesystem::create_directories(fake_.Folder() / "inner");
  // With the root moved to inner below, "../x" leads to this file. It must exist, or the check
  // would fail for want of a file and prove nothing about the name.
  Touch(fake_.Folder() / "x");
  Request outside = LeaderOnOtherStorage();
  outside.creator = Peer('A');
  outside.probeName = "../x";
  Run([&] { Controller().SetRootPath(fake_.Folder() / "inner"); });
  EXPECT_EQ(Check(outside), std::make_pair(true, false));
  EXPECT_TRUE(HasLine("ignoring same storage probe name \"../x\": not a probe of this folder"));
  // The request names this agent as the creator, so a finish that went by the creator alone would
  // delete x here.
  Run([&] { Controller().FinishSameStorageCheck(true); });
  EXPECT_TRUE(Exists(fake_.Folder() / "x"));

  // Another agent's probe, claimed as this agent's: found, never deleted.
  const std::string other = ProbeOf('B');
  Touch(fake_.Folder() / ("inner/" + other));
  Request claimed = LeaderOnOtherStorage();
  claimed.creator = Peer('A');
  claimed.probeName = other;
  EXPECT_EQ(Check(claimed), std::make_pair(true, true));
  Run([&] { Controller().FinishSameStorageCheck(true); });
  EXPECT_TRUE(Exists(fake_.Folder() / ("inner/" + other)));
  // Nor is it given out as this agent's probe.
  Request mine;
  Run([&] { EXPECT_FALSE(Controller().GetSameStorageProbe(mine)); });
}

TEST_F(StorageProbeTest, BreakingFileSystemAccessNeedsTheDebugOption) {
  Run([&] { Controller().BreakFSAccess(); });
  EXPECT_TRUE(HasLine("refusing to break fs access: the debug options do not allow it"));
  EXPECT_FALSE(HasLine("switching fs bridge"));
  Run([&] { EXPECT_EQ(Controller().GetShare().bridge, nullptr); });
}

class BreakFSAccessTest : public StorageProbeTest {
 protected:
  BreakFSAccessTest() : StorageProbeTest(SyncFilesController::kBreakFSAccessFeature) {}
};

TEST_F(BreakFSAccessTest, TheBridgeIsSwitchedOnceTheFolderIsIdle) {
  JobHolder holder;
  // Uses the pools directly, because Run() waits for the jobs to end and this one is held until
  // ReleaseAll().
  ASSERT_TRUE(pools_.OnCore([&] {
    Controller().QueueJob(15,
                          std::make_unique<TestEntryJob>(Controller(), "busy", 3,
                                                         BaseEntryJob::COMPLETE, nullptr, &holder),
                          QueueJobParams());
  }));
  // The job has to be running before the switch is asked for; otherwise the folder could still be
  // idle and the bridge change at once.
  ASSERT_TRUE(holder.WaitCount(1));
  ASSERT_TRUE(pools_.OnCore([&] { Controller().BreakFSAccess(); }));
  pools_.Settle();
  EXPECT_FALSE(HasLine("switching fs bridge")) << "a job still runs";

  holder.ReleaseAll();
  EXPECT_TRUE(WaitFor([&] { return HasLine("switching fs bridge"); }));
  ASSERT_TRUE(pools_.WaitIdle());
  Run([&] {
    const std::shared_ptr<FSBridgeImplBase> bridge = Controller().GetShare().bridge;
    ASSERT_NE(bridge, nullptr);
    // Two signs of the switch: the bridge names itself, and a lookup of a folder that does exist
    // comes back as an error, so the controller's own calls go through it.
    EXPECT_EQ(bridge->GetFileSystemName(fake_.Folder().Path()), "FaultyFS");
    EXPECT_TRUE(Controller().GetFileInfo(fake_.Folder().Path(), 0).GetError().IsError());
  });
}

TEST_F(StorageProbeTest, HealthIsGoodOnlyWithAnOpenDatabaseAndReachableStorage) {
  uint8_t health = 0;
  Run([&] { health = Controller().GetStorageHealth(); });
  EXPECT_EQ(health, 5) << "no database";

  // A folder below the test folder, so that it can be removed later while the database next to it
  // stays open. That leaves the storage as the one thing that changed.
  const std::string root = fake_.Folder() / "root";
  std::filesystem::create_directories(root);
  Run([&] {
    Controller().SetRootPath(root);
    Controller().database =
        std::make_unique<SyncDb>(fake_.Folder() / "folder.db", fake_.Share().key);
    ASSERT_TRUE(Controller().database->Init(nullptr, kDbPreloadNone));
    health = Controller().GetStorageHealth();
  });
  EXPECT_EQ(health, 6);

  // The storage goes away: the first answer still comes from the last check,
  // the next one from the check that call started.
  std::filesystem::remove_all(root);
  // Run() waits for the check that this call queues; without that wait the second call might still
  // read 6.
  Run([&] { health = Controller().GetStorageHealth(); });
  EXPECT_EQ(health, 6);
  Run([&] { health = Controller().GetStorageHealth(); });
  EXPECT_EQ(health, 5);
}

}  // namespace
