#include "fs/jobs/InitFilesControllerJob.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "core/RunContext.h"
#include "core/SyncError.h"
#include "core/SyncMessageThread.h"
#include "fs/ControllerConfigFixture.h"
#include "fs/DiskIO.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/WorkerPool.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "fs/util/OsFile.h"
#include "fs/util/PathVector.h"
#include "support/RunAsNobody.h"
#include "support/RunTool.h"
#include "support/RunningMessageThread.h"
#include "support/ScopedEnv.h"
#include "support/WaitFor.h"
#include "util/BencEntity.h"

namespace {

const std::string kDuplicateError = "error 1 " + std::to_string(SE_SM_DUPLICATE_FOLDER);
const std::string kDuplicateClear = "clear 1 " + std::to_string(SE_SM_DUPLICATE_FOLDER);

// The job with its retries recorded instead of armed: the test runs each
// pass itself.
class RecordedRetryJob : public InitFilesControllerJob {
 public:
  using InitFilesControllerJob::InitFilesControllerJob;
  std::vector<int64_t> delays;

 protected:
  bool ScheduleRetry(int64_t delay) override {
    delays.push_back(delay);
    return true;
  }
};

class InitFilesControllerJobTest : public ControllerConfigFixture {};

// Another live controller on the same preferences folder: quiet passes,
// then one log line and one report however long it lasts, the waits
// growing and, once the quiet passes are used up, no longer waking the disk
// thread; once it is gone the error is cleared and the folder comes up.
TEST_F(InitFilesControllerJobTest, WaitsForTheOldControllerAndReportsOnce) {
  std::shared_ptr<SyncFilesController> old = Make();
  SetUpNewInPlace(*old);
  ASSERT_TRUE(old->initialized);
  log_.Clear();
  // The new folder's state of its own.
  const std::shared_ptr<RecordingHandler> oldHandler = handler_;
  handler_ = std::make_shared<RecordingHandler>();

  std::shared_ptr<SyncFilesController> fresh = Make();
  PrepareNew(*fresh);
  ASSERT_EQ(fresh->GetPrefsFolderPath(), old->GetPrefsFolderPath());
  const std::string aliveLine = "old fc still alive, folder=" + Root();
  RecordedRetryJob job(*fresh, BencEntity(BENC_DICT), 0);
  ScopedCoreLock lock;
  ASSERT_EQ(job.PerformMain(*fresh), BaseEntryJob::PERFORM_DISK);
  EXPECT_EQ(job.GetDiskPriority(), 1);
  for (int32_t pass = 1; pass <= 14; ++pass) {
    SCOPED_TRACE(pass);
    ASSERT_EQ(job.PerformDisk(*fresh), BaseEntryJob::DETACHED);
    EXPECT_EQ(job.GetDiskPriority(), pass < InitFilesControllerJob::kQuietRetries ? 1 : 0);
    const size_t reported = pass > InitFilesControllerJob::kQuietRetries ? 1u : 0u;
    EXPECT_EQ(CountStarting(aliveLine), reported);
    EXPECT_EQ(handler_->Events().size(), reported);
  }
  EXPECT_EQ(handler_->Events(), std::vector<std::string>{kDuplicateError});
  EXPECT_EQ(job.delays, (std::vector<int64_t>{1, 1, 1, 1, 2, 2, 2, 2, 4, 4, 4, 4, 8, 8}));
  EXPECT_EQ(InitFilesControllerJob::RetryDelay(1000), InitFilesControllerJob::kMaxRetryDelay);
  EXPECT_FALSE(fresh->initialized);

  Drop(old);
  EXPECT_EQ(job.PerformDisk(*fresh), BaseEntryJob::COMPLETE);
  EXPECT_EQ(handler_->Events(), (std::vector<std::string>{kDuplicateError, kDuplicateClear}));
  EXPECT_TRUE(job.Complete(*fresh));
  EXPECT_TRUE(fresh->initialized);
  EXPECT_EQ(CountStarting("init complete"), 1u);
  EXPECT_EQ(CountStarting(aliveLine), 1u);
}

// The wait on the core thread's timer: the queued job finds the old
// controller, waits, and comes up after it is gone.
TEST_F(InitFilesControllerJobTest, QueuedJobResumesOnTheCoreTimer) {
  auto runContext = std::make_shared<RunContext>();
  auto workers = std::make_shared<WorkerPool>("workers", 2);
  auto diskIO = std::make_shared<DiskIO>(runContext);
  runContext->workers = workers;
  runContext->diskIO = diskIO;
  std::shared_ptr<SyncFilesController> old = Make();
  SetUpNewInPlace(*old);
  auto core = std::make_unique<RunningMessageThread>(runContext);
  std::shared_ptr<SyncFilesController> fresh = Make();
  fresh->runContext = runContext;
  ASSERT_TRUE(core->RunAndWait([&] {
    fresh->LoadConfig(Params(), BencEntity(BENC_DICT).AsDict(), &listener_, diskIO, handler_,
                      nullptr, true);
  }));
  // The job has met the old controller once its retry timer is armed.
  const auto timers = [&core] {
    size_t count = 0;
    core->RunAndWait([&count] { count = SyncMessageThread::Instance().GetCoarseTimers().Count(); });
    return count;
  };
  const size_t before = timers();
  ASSERT_EQ(CountStarting("init from scratch"), 2u);
  ASSERT_TRUE(WaitFor([&] { return timers() > before; }));
  EXPECT_EQ(listener_.initialized.load(), 1);
  ASSERT_TRUE(core->RunAndWait([&] { Drop(old); }));
  ASSERT_TRUE(WaitFor([&] { return listener_.initialized.load() == 2; }));
  // The listener hears of the initialisation before the job logs its end.
  EXPECT_TRUE(WaitFor([&] { return CountStarting("init complete") == 2u; }));
  // The end of the initialisation starts the first mutex check; its job must
  // be done before the pools stop and the controller goes.
  ASSERT_TRUE(core->RunAndWait([&] { fresh->Shutdown(); }));
  ASSERT_TRUE(WaitFor([&] {
    bool idle = false;
    core->RunAndWait([&] { idle = fresh->IsIdle(); });
    return idle;
  }));
  core->Stop();
  workers->Stop();
  diskIO->Stop();
  Drop(fresh);
}

// A controller removed while its job ran: the job finishes the removal
// instead of handing the tree over, and says so.
TEST_F(InitFilesControllerJobTest, RemovedWhileLoadingIsNotInitialised) {
  std::shared_ptr<SyncFilesController> controller = Make();
  PrepareNew(*controller);
  InitFilesControllerJob job(*controller, BencEntity(BENC_DICT), 0);
  ScopedCoreLock lock;
  ASSERT_EQ(job.PerformMain(*controller), BaseEntryJob::PERFORM_DISK);
  ASSERT_EQ(job.PerformDisk(*controller), BaseEntryJob::COMPLETE);
  controller->RemovePrefsFolder();
  EXPECT_TRUE(job.Complete(*controller));

  std::vector<std::string> lines;
  for (const std::string& line : Tagged()) {
    if (line.rfind("not initialized", 0) == 0 || line.rfind("init complete", 0) == 0) {
      lines.push_back(line);
    }
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "not initialized, removed while loading / shut down while first run",
                       "init complete"}));
  EXPECT_FALSE(controller->initialized);
  EXPECT_TRUE(controller->IsStopped());
  EXPECT_EQ(listener_.initialized.load(), 0);
}

// The last step on a controller that shut down meanwhile installs nothing.
TEST_F(InitFilesControllerJobTest, CompleteInitAfterShutdownInstallsNothing) {
  std::filesystem::create_directories(Root());
  std::shared_ptr<SyncFilesController> controller = Make();
  PrepareNew(*controller);
  ScopedCoreLock lock;
  controller->Shutdown();
  SyncFileEntryTree* before = &controller->GetTree();
  EXPECT_FALSE(controller->CompleteInit(true, nullptr, false, false, {}));
  EXPECT_EQ(&controller->GetTree(), before);
  EXPECT_EQ(CountStarting("not initialized, shutdown"), 1u);
  EXPECT_EQ(listener_.initialized.load(), 0);
}

// A stored configuration creates no folder even when the root is missing,
// and takes the stored root id when the root has none.
TEST_F(InitFilesControllerJobTest, StoredConfigurationCreatesNothing) {
  std::shared_ptr<SyncFilesController> controller = Make();
  BencEntity fc(BENC_DICT);
  fc.AsDict().InsertString("db_name", Hex() + ".9.db");
  fc.AsDict().InsertInt64("id_high", 7);
  fc.AsDict().InsertInt64("id_low", 8);
  LoadInPlace(*controller, fc);
  EXPECT_FALSE(std::filesystem::exists(Root()));
  EXPECT_EQ(controller->rootFileId.id_high, 7u);
  EXPECT_EQ(controller->rootFileId.id_low, 8u);
  EXPECT_EQ(CountStarting("init complete"), 1u);
}

// A root that cannot be made (its parent is not writable by this user):
// logged and reported, and the initialisation goes on. The check runs as
// nobody, in a child started through setpriv: the disabled test below.
TEST_F(InitFilesControllerJobTest, UncreatableRootIsReportedAndInitGoesOn) {
  ASSERT_EQ(chmod(storage_.Path().c_str(), 0777), 0);
  const std::string closed = storage_ / "closed";
  ASSERT_TRUE(std::filesystem::create_directory(closed));
  ASSERT_EQ(chmod(closed.c_str(), 0755), 0);
  const ScopedEnv fixture("QM_INIT_JOB_OTHER_USER_FOLDER", storage_.Path().c_str());
  const ToolResult result = RunThisProgramAsNobody("InitFilesControllerJobAsAnotherUser.*");
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

// The main tree publishes its entries by owner time from the start, and a
// tree the load hands over, whose entries came in database order without
// being published, is published again whole: the fast merge reads both.
TEST_F(InitFilesControllerJobTest, TheMainTreePublishesItsEntriesByOwnerTime) {
  std::filesystem::create_directories(Root());
  std::shared_ptr<SyncFilesController> controller = Make();
  PrepareNew(*controller);
  ScopedCoreLock lock;
  EXPECT_TRUE(controller->GetTree().IsOwnerTimeListEnabled());

  auto loaded =
      std::make_unique<SyncFileEntryTree>(controller->GetSharePtr(), controller->settings, '/');
  // (path, owner, otime) in the order the rows come.
  const struct {
    const char* path;
    uint32_t owner;
    uint64_t otime;
  } rows[] = {{"b", 2, 20}, {"a", 1, 30}, {"a/x", 1, 10}, {"c", 2, 5}, {"a/y", 0, 7}};
  for (const auto& row : rows) {
    SyncFileEntry detached(*controller->GetSharePtr(), PathVector::FromString(row.path, '/'),
                           ByteVector(), 0, 0, SyncFileEntry::kTypeEmpty);
    detached.SetOwner(row.owner);
    detached.SetOTime(row.otime);
    ASSERT_NE(loaded->InsertEntryCopy(detached), nullptr) << row.path;
  }
  EXPECT_TRUE(controller->CompleteInit(true, std::move(loaded), false, false, {}));
  SyncFileEntryTree& tree = controller->GetTree();
  ASSERT_TRUE(tree.IsOwnerTimeListEnabled());
  EXPECT_EQ(tree.GetOwnerOtimes(), (std::vector<uint64_t>{7, 30, 20}));
  // Along the list each owner's entries come in rising otime.
  std::vector<std::string> order;
  for (SyncFileEntry* entry = tree.GetRoot().NextLink(); entry != &tree.GetRoot();
       entry = entry->NextLink()) {
    order.push_back(entry->GetRelativePath());
  }
  EXPECT_EQ(order, (std::vector<std::string>{"c", "b", "a/y", "a/x", "a"}));
}

class InitFilesControllerJobAsAnotherUser : public ControllerConfigFixture {};

TEST_F(InitFilesControllerJobAsAnotherUser, DISABLED_UncreatableRoot) {
  const char* folder = std::getenv("QM_INIT_JOB_OTHER_USER_FOLDER");
  ASSERT_NE(folder, nullptr);
  ASSERT_NE(geteuid(), 0u);
  // The agent's storage folder is the one the parent made for this user.
  Settings::SetStoragePath(folder);
  const std::string root = std::string(folder) + "/closed/R";
  std::shared_ptr<SyncFilesController> controller = Make();
  SyncFilesController::InitParams params = Params();
  params.folderPath = root;
  {
    ScopedCoreLock lock;
    controller->TakeTransferParts(params, &listener_, handler_);
    controller->SettleRoot(params, BencEntity(BENC_DICT).AsDict());
    controller->ResetTrees();
    controller->RegisterTasks();
    controller->InstallFirstStrategy();
    controller->FinishShareSetup(nullptr);
    controller->StartInit(BencEntity(BENC_DICT), 0, false);
  }
  EXPECT_EQ(CountStarting("Failed to create root folder \"" + root + "\" - "), 1u);
  EXPECT_EQ(CountStarting("Failed to create prefs folder \"" + root + "/.sync\" - "), 1u);
  const std::string noFolder = "error 3 " + std::to_string(SE_FS_NO_FOLDER);
  std::vector<std::string> folderErrors;
  for (const std::string& event : handler_->Events()) {
    if (event.rfind("error 3 ", 0) == 0) folderErrors.push_back(event);
  }
  EXPECT_EQ(folderErrors, (std::vector<std::string>{noFolder, noFolder}));
  EXPECT_EQ(CountStarting("init complete"), 1u);
  EXPECT_TRUE(controller->initialized);
}

}  // namespace
