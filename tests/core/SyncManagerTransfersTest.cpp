/*
 * Tests the registry of transfers: adding, finding, removing, summing up and unloading them. A
 * transfer is kept in a list of all and in one for its kind, folders or jobs, each sorted with the
 * highest priority first. The finders rely on that order and return the first match, so priority
 * settles which of several candidates wins. Removing may be put off by the transfer itself, which
 * then stays registered, and a removal that goes through destroys it. Unloading happens in two
 * steps: one call begins it, and another is asked repeatedly until every transfer is done.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "api/ListenerList.h"
#include "core/TransferRegistryFixture.h"
#include "fs/SyncFilesController.h"
#include "statistics/Stat.h"
#include "support/LogCapture.h"

namespace {

// Is registered exactly as long as it exists, so it has to be a local of the test and end before
// the fixture takes the manager down.
class AddedListener final : public SyncCoreListener {
 public:
  AddedListener() { ListenerList<SyncCoreListener*>::Entry(this, "AddedListener").Register(); }
  ~AddedListener() { ListenerList<SyncCoreListener*>::Entry::Unregister(this); }
  void OnTransferAdded(BaseTransfer* transfer) override { added.push_back(transfer); }
  std::vector<BaseTransfer*> added;
};

using SyncManagerTransfersTest = TransferRegistryFixture;

TEST_F(SyncManagerTransfersTest, RegistrationKeepsEachListInPriorityOrder) {
  AddedListener listener;
  TestTransfer* low = AddFolder(1, 1);
  TestTransfer* job = AddJob(2, 5);
  TestTransfer* high = AddFolder(3, 9);
  // Added with priorities 1, 5 and 9 and listed the other way round, while the listener sees them
  // in the order they were added.
  EXPECT_EQ(manager_->GetAllTransfers(), (std::vector<BaseTransfer*>{high, job, low}));
  EXPECT_EQ(manager_->GetSyncFolders(), (std::vector<BaseTransfer*>{high, low}));
  EXPECT_EQ(manager_->GetTransferJobs(), std::vector<BaseTransfer*>{job});
  EXPECT_EQ(listener.added, (std::vector<BaseTransfer*>{low, job, high}));

  // None of these refused calls may change a list or send an event; the counts below check both.
  EXPECT_FALSE(manager_->AddTransfer(nullptr));
  EXPECT_FALSE(manager_->AddTransfer(low));
  EXPECT_FALSE(manager_->RegisterTransferJob(job));
  manager_->RegisterSyncFolder(job);
  EXPECT_EQ(manager_->GetSyncFolders().size(), 2u) << "a registered transfer is not added again";
  EXPECT_EQ(listener.added.size(), 3u);

  // Starts at a value that no position here can have. The position counts within the sync folders,
  // where the lower folder is second and so at 1; in the list of all it would be at 2.
  size_t rank = 99;
  EXPECT_EQ(manager_->FindTransferPosition(1, &rank), low);
  EXPECT_EQ(rank, 1u);
  EXPECT_EQ(manager_->FindTransferPosition(2, &rank), nullptr) << "jobs are not sync folders";
}

TEST_F(SyncManagerTransfersTest, FindersTakeTheHighestPriorityAndSkipLocalSyncCopies) {
  const ByteVector share("\x01\x02\x03", 3);
  // Has the higher priority and the same share, so it would be found first if local copies were
  // not skipped.
  TestTransfer* localCopy = AddFolder(1, 9, "/data/a");
  localCopy->shareId = share;
  localCopy->localSync = true;
  TestTransfer* folder = AddFolder(2, 1, "/data/b");
  folder->shareId = share;
  TestTransfer* lowJob = AddJob(3, 2);
  TestTransfer* highJob = AddJob(4, 7);
  // Both jobs carry the same job id, so the priority decides between them; the run id is set on
  // one only.
  lowJob->mcInfo.jobId = highJob->mcInfo.jobId = 40;
  highJob->mcInfo.jobRunId = 41;

  EXPECT_EQ(manager_->GetTransferByShareID(share), folder);
  EXPECT_EQ(manager_->FindSyncFolderByShareID(share), folder);
  // The first two bytes of the share id are not enough: the whole id has to match.
  EXPECT_EQ(manager_->GetTransferByShareID(ByteVector("\x01\x02", 2)), nullptr);
  EXPECT_EQ(manager_->GetTransferByJobId(40), highJob);
  EXPECT_EQ(manager_->GetTransferByJobRunId(41), highJob);
  EXPECT_EQ(manager_->GetTransferById(3), lowJob);
  EXPECT_EQ(manager_->GetTransferById(5), nullptr);
  EXPECT_EQ(manager_->FindSyncFolderByPath("/data/b"), folder);
  // Paths are compared as they are, so a slash at the end makes a different path.
  EXPECT_EQ(manager_->FindSyncFolderByPath("/data/b/"), nullptr);
}

TEST_F(SyncManagerTransfersTest, FindSyncFolderContainingLooksBelowFoldersWithAController) {
  // Lies above the next folder and has a higher priority, but is passed over as long as it has no
  // controller.
  TestTransfer* unloaded = AddFolder(1, 9, "/data");
  TestTransfer* folder = AddFolder(2, 5, "/data/a");
  folder->filesController = std::make_shared<SyncFilesController>();
  folder->virtualFolder = "/mnt/v";
  // This root ends in a slash, so a search that always added one of its own would miss the files
  // below it.
  TestTransfer* slashed = AddFolder(3, 1, "/srv/");
  slashed->filesController = std::make_shared<SyncFilesController>();
  // The folder's root itself does not count as below it, but the root of its virtual folder does.
  // "/data/ab" begins with the text "/data/a" and is still not inside it, as the match must end at
  // a slash.
  const struct {
    const char* path;
    BaseTransfer* found;
  } kCases[] = {
      {"/data/a/x", folder}, {"/data/a", nullptr}, {"/data/ab", nullptr},
      {"/data/x", nullptr},  {"/mnt/v", folder},   {"/mnt/v/y", folder},
      {"/mnt/vw", nullptr},  {"/srv/x", slashed},  {"/srv/", nullptr},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(manager_->FindSyncFolderContaining(c.path), c.found) << c.path;
  }
  // With a controller the upper folder now wins, although the other one is the closer match:
  // priority counts, not depth.
  unloaded->filesController = std::make_shared<SyncFilesController>();
  EXPECT_EQ(manager_->FindSyncFolderContaining("/data/a/x"), unloaded) << "priority order";
}

TEST_F(SyncManagerTransfersTest, ADeferredRemovalKeepsTheFolderRegistered) {
  TestTransfer* other = AddFolder(1, 5, "/a");
  TestTransfer* folder = AddFolder(2, 1, "/b");
  bool destroyed = false;
  folder->destroyed = &destroyed;
  // Makes the transfer refuse to go at once. The call then returns false, but the wish to delete
  // the files has already been passed on to it.
  folder->removable = false;
  EXPECT_FALSE(manager_->RemoveSyncFolderById(2, true));
  EXPECT_TRUE(folder->lastDeleteFiles);
  EXPECT_EQ(manager_->GetTransferById(2), folder);
  EXPECT_EQ(manager_->GetSyncFolders(), (std::vector<BaseTransfer*>{other, folder}));

  folder->removable = true;
  // Destroys the folder, so the pointer must not be used after this line; the checks that follow
  // search by id or name the other folder.
  EXPECT_TRUE(manager_->RemoveSyncFolder(folder, false));
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(manager_->GetTransferById(2), nullptr);
  EXPECT_EQ(manager_->GetSyncFolders(), std::vector<BaseTransfer*>{other});

  TestTransfer* job = AddJob(3, 0);
  LogCapture log(0x80000000u);
  // Null is refused quietly, while a job or an unknown id is a mistake of the caller and leaves an
  // assertion line in the log.
  EXPECT_FALSE(manager_->RemoveSyncFolder(nullptr, false));
  EXPECT_FALSE(log.Contains("assert failed"));
  EXPECT_FALSE(manager_->RemoveSyncFolder(job, false));
  EXPECT_TRUE(log.Contains("assert failed")) << "a job is no sync folder";
  log.Clear();
  EXPECT_FALSE(manager_->RemoveSyncFolderById(77, false));
  EXPECT_TRUE(log.Contains("assert failed"));
  // The general call takes either kind, which is how a job is removed.
  EXPECT_TRUE(manager_->RemoveTransfer(job, false));
  EXPECT_TRUE(manager_->GetTransferJobs().empty());
}

TEST_F(SyncManagerTransfersTest, RemovingAnUnregisteredTransferIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Never registered and owned by the test. The call must end the process and not return false,
  // unlike the refusals in the test above.
  TestTransfer stranger(BaseTransfer::kSyncFolder, 1, 0);
  EXPECT_DEATH(manager_->RemoveTransfer(&stranger, false), "");
}

TEST_F(SyncManagerTransfersTest, TotalsLeaveExpiredJobsOutAndTakeTheUsageByteTotals) {
  TestTransfer* folder = AddFolder(1, 0);
  TestTransfer* job = AddJob(2, 0);
  TestTransfer* expired = AddJob(3, 0);
  folder->stats.downloadRate = 100;
  folder->stats.filesDown = 2;
  job->stats.filesDown = 3;
  expired->stats.filesDown = 50;
  expired->jobState = BaseTransfer::kJobStateExpired;
  Stat::Instance().dataTotalDownBytes = 4096;

  manager_->UpdateTransferTotals();
  // 2 from the folder and 3 from the job make 5; the 50 of the expired job are left out. The byte
  // total is not summed from the transfers but read from the usage counter.
  EXPECT_EQ(manager_->GetTransferTotals().filesDown, 5);
  EXPECT_EQ(manager_->GetTransferTotals().dataDown, 4096);
  EXPECT_TRUE(manager_->IsSyncing());

  // The folder still shows a rate of 100 here, so only the stop source can turn the result to
  // false. The totals are updated after each change, before the result is read.
  manager_->GetStopState().Add(SuspendState::kNetworkChange, 0, nullptr);
  manager_->UpdateTransferTotals();
  EXPECT_FALSE(manager_->IsSyncing()) << "stopped";
  manager_->GetStopState().Remove(SuspendState::kNetworkChange);
  folder->stats.downloadRate = 0;
  manager_->UpdateTransferTotals();
  EXPECT_FALSE(manager_->IsSyncing()) << "nothing moves";

  // Clears the shared usage counter along with the sums, as the next update would otherwise bring
  // the 4096 bytes back.
  manager_->ResetTransferTotals();
  EXPECT_EQ(manager_->GetTransferTotals().filesDown, 0);
  EXPECT_EQ(Stat::Instance().dataTotalDownBytes.load(), 0u);
}

TEST_F(SyncManagerTransfersTest, UnloadingCountsTheLastBytesStopsTheIoAndWaitsForEveryTransfer) {
  TestTransfer* folder = AddFolder(1, 0);
  folder->shareId = ByteVector("\xAB", 1);
  // The test keeps its own reference, so it can still look at the controller after the folder has
  // given it up.
  auto controller = std::make_shared<SyncFilesController>();
  folder->filesController = controller;
  TestTransfer* busy = AddFolder(2, 0);
  // Holds the unloading back until the test releases it at the end.
  busy->unloaded = false;

  // Bytes received since the last tick still count in the totals saved.
  folder->OnBytesReceived(5000);

  manager_->UnloadTransfers();
  // No tick has run since the bytes came in, so the unloading itself must have added them.
  EXPECT_EQ(folder->downTransferred, 5000);
  EXPECT_TRUE(folder->folderState->IsUploadPaused());
  EXPECT_TRUE(folder->folderState->IsDownloadPaused());
  EXPECT_TRUE(controller->IsStopped());
  EXPECT_EQ(folder->filesController, nullptr) << "handed to the manager";

  LogCapture log(0x8000);
  // Adds 1 for each line with this beginning and 0 for any other.
  const auto unloadLines = [&log] {
    size_t lines = 0;
    for (const std::string& line : log.Lines()) lines += line.starts_with("unloading transfer [");
    return lines;
  };
  EXPECT_FALSE(manager_->AreTransfersUnloaded());
  // The first call wrote a line at second 0. At second 9 the next one is held back, and at second
  // 10 it may be written. The answer stays false throughout, as the limit applies to the log
  // alone.
  clock_.Advance(9);
  EXPECT_FALSE(manager_->AreTransfersUnloaded());
  EXPECT_EQ(unloadLines(), 1u) << "at most one line per ten seconds";
  clock_.Advance(1);
  EXPECT_FALSE(manager_->AreTransfersUnloaded());
  EXPECT_EQ(unloadLines(), 2u);
  busy->unloaded = true;
  EXPECT_TRUE(manager_->AreTransfersUnloaded());
}

}  // namespace
