#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/CoreDumpLimit.h"
#include "core/CoreLock.h"
#include "core/ExecuteScriptJob.h"
#include "core/RunContext.h"
#include "core/SettingsRecords.h"
#include "core/SyncManager.h"
#include "core/TransferSettings.h"
#include "fs/DiskIO.h"
#include "fs/DiskIOCache.h"
#include "fs/DiskLoadController.h"
#include "fs/jobs-monitor/JobActivityMonitor.h"
#include "support/LogCapture.h"
#include "support/RunningMessageThread.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"
#include "util/ExitStatus.h"
#include "util/linux/SyncPlatformAPI.h"
#include "util/posix/ResourceLimit.h"

namespace {

class SyncManagerServicesTest : public testing::Test {
 protected:
  SyncManagerServicesTest() : manager_(SyncManager::Create()) {}
  ~SyncManagerServicesTest() override { SyncManager::Destroy(); }

  SyncManager* manager_;
};

TEST_F(SyncManagerServicesTest, TheDirectoryRootIsAFolderACloudPathOrNothing) {
  TempFolder folder;
  const std::string file = folder.Write("file", "x");
  struct Case {
    std::string path;
    bool accepted;
  };
  const Case cases[] = {
      {folder.Path(), true},     {file, false}, {folder / "missing", false},
      {"cloud:s3/bucket", true}, {"", true},  // clears the root
  };
  ASSERT_TRUE(manager_->SetDirectoryRoot(folder.Path()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    LogCapture capture(0x8000);
    const std::string before = manager_->GetDefaultFolderLocation(false);
    EXPECT_EQ(manager_->SetDirectoryRoot(c.path), c.accepted);
    const std::string expected = c.accepted ? c.path : before;
    EXPECT_EQ(manager_->GetDefaultFolderLocation(false), expected);
    EXPECT_EQ(manager_->GetDefaultFolderLocation(true), expected);
    EXPECT_EQ(capture.Contains("Directory root is \"" + c.path + "\""), c.accepted);
  }
}

TEST_F(SyncManagerServicesTest,
       TheServicesTakeTheirLimitsFromTheSettingsAndReplaceTheirPredecessors) {
  TransferSettings& settings = *manager_->GetRunContext()->settings;
  ASSERT_TRUE(settings.SetValueFromText(TransferSettings::kDetectStuckJobsTimeout, "42"));
  ASSERT_TRUE(settings.SetValueFromText(TransferSettings::kDiskMaxParallelIo, "3"));
  CoreSettings().diskio_cache_limit.store(200);

  manager_->CreateJobActivityMonitor();
  const std::shared_ptr<JobActivityMonitor> first = manager_->GetJobActivityMonitor();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->GetStuckTimeout(), 42);
  manager_->CreateJobActivityMonitor();
  EXPECT_NE(manager_->GetJobActivityMonitor(), first);

  manager_->CreateDiskLoadController(manager_->GetRunContext());
  ASSERT_TRUE(manager_->GetDiskLoadController());
  EXPECT_EQ(manager_->GetDiskLoadController()->GetMaxParallel(), 3);

  manager_->CreateDiskIOCache();
  ASSERT_TRUE(manager_->GetDiskIOCache());
  EXPECT_EQ(manager_->GetDiskIOCache()->GetLimit(),
            DiskIOCache::ComputeLimit(200, SyncPlatformAPI::GetTotalMemory()));
  CoreSettings().diskio_cache_limit.store(0);
}

class PlainJob : public Worker::Job {
 public:
  bool Execute() override { return true; }
  bool Complete() override { return true; }
};

TEST_F(SyncManagerServicesTest, AWatchedJobReportsToTheGlobalMonitorUnderTheGenericActivity) {
  manager_->CreateJobActivityMonitor();
  PlainJob job;
  manager_->AttachJobMonitor(job);
  EXPECT_EQ(job.GetActivity(), 15);
  EXPECT_EQ(job.GetActivityMonitor(), manager_->GetJobActivityMonitor());
}

TEST_F(SyncManagerServicesTest, StuckJobsReachCoreStateOnlyWhenTheListChanged) {
  ScopedCoreLock lock;
  manager_->ReportStuckJobs();  // no monitor yet: nothing to report
  manager_->CreateJobActivityMonitor();
  PlainJob job;
  manager_->AttachJobMonitor(job);
  manager_->GetJobActivityMonitor()->MarkStuck(&job, 1);
  manager_->ReportStuckJobs();
  const std::shared_ptr<BaseCoreError> first =
      manager_->GetCoreState().GetError(SE_STUCK_JOBS_ACTIVITY_ERROR);
  ASSERT_TRUE(first);
  manager_->ReportStuckJobs();
  EXPECT_EQ(manager_->GetCoreState().GetError(SE_STUCK_JOBS_ACTIVITY_ERROR), first);
  manager_->GetJobActivityMonitor()->UnmarkStuck(&job);
  manager_->ReportStuckJobs();
  EXPECT_FALSE(manager_->GetCoreState().GetError(SE_STUCK_JOBS_ACTIVITY_ERROR));
}

class TakingDiskIO : public DiskIO {
 public:
  int64_t CreateDriveId(uint64_t, bool) override { return 1; }
  bool AddJob(int64_t, std::unique_ptr<Worker::Job>& job, bool) override {
    jobs.push_back(std::move(job));
    return true;
  }
  std::vector<std::unique_ptr<Worker::Job>> jobs;
};

class ScriptJob : public ExecuteScriptJob {
 public:
  explicit ScriptJob(std::string script) : ExecuteScriptJob(std::move(script), "runfunction") {}
  bool Execute() override { return true; }
};

TEST_F(SyncManagerServicesTest, ALaunchedScriptIsLoggedByItsNumberAndLengthNeverItsText) {
  LogCapture capture;
  const std::string secret = "curl -u admin:Hunter2-Secret https://example.invalid/";
  std::unique_ptr<ExecuteScriptJob> job = std::make_unique<ScriptJob>(secret);
  EXPECT_FALSE(manager_->LaunchScript(job)) << "no launcher before the start makes one";
  EXPECT_TRUE(job) << "the job stays with the caller";
  EXPECT_EQ(capture.Count(), 0u);

  const auto diskIO = std::make_shared<TakingDiskIO>();
  manager_->GetRunContext()->diskIO = diskIO;
  manager_->CreateScriptLauncher();
  EXPECT_TRUE(manager_->LaunchScript(job));
  EXPECT_FALSE(job);
  std::unique_ptr<ExecuteScriptJob> second = std::make_unique<ScriptJob>("true");
  EXPECT_TRUE(manager_->LaunchScript(second));

  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{"SyncManager::LaunchScript executing script #1 (" +
                                          std::to_string(secret.size()) + " bytes)",
                                      "SyncManager::LaunchScript executing script #2 (4 bytes)"}));
  EXPECT_FALSE(capture.Contains("Hunter2"));
  EXPECT_EQ(diskIO->jobs.size(), 2u);
}

TEST_F(SyncManagerServicesTest, TheCommandLineIsParsedIntoTheManagersOwnParser) {
  const char* const accepted[] = {"marlund-agent", "--config", "/etc/agent.conf", "--nodaemon"};
  EXPECT_TRUE(manager_->ParseCommandLine(4, accepted));
  ASSERT_NE(manager_->GetCommandLine().Find("CONFIG"), nullptr);
  EXPECT_EQ(manager_->GetCommandLine().Find("config")->count, 2);

  const char* const again[] = {"marlund-agent", "--server", "console.example:443"};
  EXPECT_TRUE(manager_->ParseCommandLine(3, again));
  EXPECT_EQ(manager_->GetCommandLine().Find("config"), nullptr) << "a new parse replaces the old";
  EXPECT_NE(manager_->GetCommandLine().Find("server"), nullptr);
}

TEST_F(SyncManagerServicesTest, TheCoreDumpModeReachesTheProcessLimit) {
  ResourceLimit start;
  ASSERT_EQ(GetCoreDumpLimit(&start), 0);
  ResourceLimit now;
  manager_->ApplyCoreDumpLimit(CoreDumpLimit::kNoDumps, std::nullopt);
  ASSERT_EQ(GetCoreDumpLimit(&now), 0);
  EXPECT_EQ(now.soft, 0u);
  manager_->ApplyCoreDumpLimit(CoreDumpLimit::kStartLimits, CoreDumpLimit::kNoDumps);
  ASSERT_EQ(GetCoreDumpLimit(&now), 0);
  EXPECT_EQ(now, start);
}

TEST(SyncManagerQueries, IsStartedOnlyWhileAStartedManagerExists) {
  EXPECT_FALSE(SyncManager::IsStarted());
  SyncManager* manager = SyncManager::Create();
  EXPECT_FALSE(SyncManager::IsStarted()) << "made, its state not applied";
  EXPECT_FALSE(manager->IsStarted());
  SyncManager::Destroy();
  EXPECT_FALSE(SyncManager::IsStarted());
}

TEST(SyncManagerQueries, DebugLoggingIsOnWhenAnyBitButTheStandardOneIsSet) {
  const std::pair<uint32_t, bool> cases[] = {
      {0x80000000u, false}, {0, false}, {0x80008000u, true}, {0x2, true}, {0xFFFFFFFFu, true}};
  for (const auto& [mask, enabled] : cases) {
    LogCapture capture(mask);
    EXPECT_EQ(SyncManager::IsDebugLogEnabled(), enabled) << std::hex << mask;
  }
}

// The quit status as each posted quit command found it.
struct QuitSeen {
  int32_t code;
  std::string reason;
  int32_t flag;
  bool operator==(const QuitSeen&) const = default;
};
std::mutex quitsMutex;
std::vector<QuitSeen> quitsSeen;

std::vector<QuitSeen> QuitsSeen() {
  std::lock_guard<std::mutex> lock(quitsMutex);
  return quitsSeen;
}

TEST(RequestQuit, EachRequestIsLoggedAndPostsAShutdownMessageWithItsValues) {
  LogCapture capture;
  SetQuitCommandPoster([] {
    std::lock_guard<std::mutex> lock(quitsMutex);
    quitsSeen.push_back({GetExitCode(), GetExitReason(), GetExitFlag()});
  });
  {
    RunningMessageThread thread;
    RequestQuit(-3, "Listening port is busy and auto select is not possible", false);
    RequestQuit(0, "", true);
    EXPECT_TRUE(WaitFor([] { return QuitsSeen().size() == 2; }));
  }
  EXPECT_EQ(QuitsSeen(),
            (std::vector<QuitSeen>{
                {-3, "Listening port is busy and auto select is not possible", 0}, {0, "", 1}}));
  std::vector<std::string> reasons;
  for (const std::string& line : capture.Lines()) {
    if (line.rfind("Quit reason: ", 0) == 0) reasons.push_back(line);
  }
  EXPECT_EQ(reasons, (std::vector<std::string>{
                         "Quit reason: Listening port is busy and auto select is not possible",
                         "Quit reason: "}));
  SetQuitCommandPoster(nullptr);
  SetExitStatus(0, "", 0);
}

}  // namespace
