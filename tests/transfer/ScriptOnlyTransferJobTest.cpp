// The transfer job family over its script-only kind, which needs no files
// controller: states, expiry, the record in sync.dat, the status file, and
// scripts run through /bin/sh by a drive the test runs itself.
#include "transfer/ScriptOnlyTransferJob.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/ListenerList.h"
#include "api/SyncCoreListener.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/RunContext.h"
#include "core/ScriptLauncher.h"
#include "core/SyncSecret.h"
#include "core/TransferError.h"
#include "core/TransferSettings.h"
#include "fs/DiskIO.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/util/PathVector.h"
#include "logging/LogCategory.h"
#include "orx/HistoryReporter.h"
#include "support/EventTapHarness.h"
#include "support/LogCapture.h"
#include "support/RunProgram.h"
#include "support/RunTool.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"

namespace {

// Drive pools that keep every script job for the test, which runs it on a
// thread of its own (the job's disk thread) and completes it on the test
// thread (the core thread).
class ScriptJobDrive : public DiskIO {
 public:
  int64_t CreateDriveId(uint64_t, bool) override { return 7; }
  bool AddJob(int64_t, std::unique_ptr<Worker::Job>& job, bool) override {
    std::lock_guard<std::mutex> lock(mutex_);
    jobs_.push_back(std::move(job));
    return true;
  }
  void RemoveDrive(int64_t) override {}

  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return jobs_.size();
  }
  // Starts the oldest job that has not run on its own thread.
  void StartNext() {
    std::lock_guard<std::mutex> lock(mutex_);
    ASSERT_LT(started_, jobs_.size());
    Worker::Job* job = jobs_[started_++].get();
    threads_.emplace_back([job, this] {
      job->Execute();
      ++executed_;
    });
  }
  // Waits for the started jobs to end and completes them in order.
  void FinishStarted() {
    ASSERT_TRUE(WaitFor([this] { return executed_.load() == started_; }));
    for (std::thread& thread : threads_) thread.join();
    threads_.clear();
    std::vector<std::unique_ptr<Worker::Job>> done;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      for (size_t i = completed_; i < started_; ++i) done.push_back(std::move(jobs_[i]));
      completed_ = started_;
    }
    for (std::unique_ptr<Worker::Job>& job : done) job->Complete();
  }
  void RunNext() {
    StartNext();
    FinishStarted();
  }

 private:
  std::mutex mutex_;
  std::vector<std::unique_ptr<Worker::Job>> jobs_;
  std::vector<std::thread> threads_;
  size_t started_ = 0;
  size_t completed_ = 0;
  std::atomic<size_t> executed_{0};
};

class ScriptOnlyHistory : public HistoryEventHandler {
 public:
  void OnHistoryEvent(const HistoryEventPtr& event, uint64_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    events.push_back(*event);
  }
  std::vector<HistoryEvent> Events() {
    std::lock_guard<std::mutex> lock(mutex_);
    return events;
  }
  std::mutex mutex_;
  std::vector<HistoryEvent> events;
};

class ScriptOnlyListener : public SyncCoreListener {
 public:
  void OnTransferStateChanged(BaseTransfer* job) override {
    states.push_back(static_cast<TransferJob*>(job)->GetStateName());
  }
  void OnTransferScriptStarted(BaseTransfer*) override { ++scriptsStarted; }
  void OnTransferCommandFinished(BaseTransfer*, int result) override { results.push_back(result); }
  void OnTransferStatusChanged(BaseTransfer*) override { ++statusChanges; }
  void OnFileSkipped(BaseTransfer*, const std::string& path, const std::string& reason) override {
    skipped.push_back(path + ": " + reason);
  }
  std::vector<std::string> states;
  std::vector<std::string> skipped;
  int scriptsStarted = 0;
  std::vector<int> results;
  int statusChanges = 0;
};

// A command dictionary with a "linux" entry run by /bin/sh.
BencEntity ShellCommand(const std::string& script) {
  BencEntity linuxEntry(BENC_DICT);
  linuxEntry.AsDict().InsertString("script", script);
  linuxEntry.AsDict().InsertString("shell", "/bin/sh");
  linuxEntry.AsDict().InsertString("ext", "sh");
  BencEntity command(BENC_DICT);
  command.AsDict().Insert("linux", std::move(linuxEntry));
  return command;
}

int64_t windowTestClock = 0;
int64_t WindowTestClock() { return windowTestClock; }

class ScriptOnlyTransferJobTest : public testing::Test {
 protected:
  ScriptOnlyTransferJobTest() {
    CoreClock::wallTime.store(kNow);
    context_->diskIO = drive_;
    launcher_ = std::make_shared<ScriptLauncher>(context_);
    ListenerList<SyncCoreListener*>::Core().Add(
        ListenerList<SyncCoreListener*>::Entry(&listener_, "recorder"));
    HistoryReporter::Instance().AddHandler(&history_);
  }
  ~ScriptOnlyTransferJobTest() override {
    HistoryReporter::Instance().RemoveHandler(&history_);
    ListenerList<SyncCoreListener*>::Core().Remove(&listener_);
    ListenerList<SyncCoreListener*>::Core().Compact();
    TransferJob::SetWindowClock(nullptr);
  }

  std::unique_ptr<TransferJob> NewJob(const std::string& path, const BencodedDict* settings = nullptr) {
    TransferJob::CreateParams params;
    params.runContext = context_;
    params.type = TransferJob::kScriptOnly;
    params.key = FolderKey::FromSecretString(secret_, 1);
    params.diskIO = drive_;
    params.path = path;
    params.scriptLauncher = launcher_;
    params.settings = settings;
    ErrorInfo error;
    std::unique_ptr<TransferJob> job = TransferJob::Create(params, error);
    EXPECT_TRUE(job) << error.Format(true);
    return job;
  }
  static ByteVector Record(const TransferJob& job) {
    BencStreamWriter writer;
    EXPECT_TRUE(job.Serialize(writer));
    return writer.TakeBuffer();
  }
  std::unique_ptr<TransferJob> FromRecord(const ByteVector& bytes, ErrorInfo& error) {
    BencEntity record;
    EXPECT_TRUE(Bencoding::ParseAll(reinterpret_cast<const char*>(bytes.data()), bytes.size(),
                                    record));
    return TransferJob::CreateFromRecord(context_, record.AsDict(), true, drive_, launcher_, error);
  }
  static const TransferError* LastError(const TransferJob& job) {
    return static_cast<const TransferError*>(job.folderState->GetLastError().get());
  }
  // Sets the command, commits and runs the script to its end.
  void CommitAndRun(TransferJob& job, const std::string& script) {
    job.SetCommand(ShellCommand(script));
    job.Commit();
    ASSERT_EQ(job.GetStateName(), std::string("EXECUTING_COMPLETE_SCRIPT"));
    drive_->RunNext();
  }

  static constexpr int64_t kNow = 1'700'000'000;
  const std::shared_ptr<RunContext> context_ = std::make_shared<RunContext>();
  const std::shared_ptr<ScriptJobDrive> drive_ = std::make_shared<ScriptJobDrive>();
  std::shared_ptr<ScriptLauncher> launcher_;
  const Secrets::String secret_ = SyncSecret::GenerateNew();
  ScriptOnlyListener listener_;
  ScriptOnlyHistory history_;
  TempFolder temp_;
  ScopedCoreLock lock_;
};

TEST_F(ScriptOnlyTransferJobTest, ANewJobWaitsForItsCommitInItsPathWithItsPreferencesFolder) {
  const std::unique_ptr<TransferJob> job = NewJob(temp_ / "job/");
  ASSERT_TRUE(job);
  EXPECT_EQ(job->GetJobType(), TransferJob::kScriptOnly);
  std::string type;
  job->GetJobTypeName(type);
  EXPECT_EQ(type, "slave");
  EXPECT_EQ(job->GetTransferType(), BaseTransfer::kTransferJob);
  EXPECT_EQ(job->GetPath(), temp_ / "job");
  EXPECT_EQ(job->GetStateName(), std::string("WAITING_COMMIT"));
  EXPECT_EQ(listener_.states, std::vector<std::string>{"WAITING_COMMIT"});
  struct stat status {};
  EXPECT_EQ(stat((temp_ / "job/.sync").c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(job->GetStatus(), "executing script");
  EXPECT_EQ(job->GetStatusCode(), 10) << "no files controller";
  ErrorInfo error;
  EXPECT_FALSE(job->AddFile("a", "", true, &error));
  EXPECT_EQ(error.message, "transfer does not support files selection");
  EXPECT_EQ(error.sync_error, SE_SM_INVALID_FOLDER_TYPE);
  // A skipped file reaches the job's listeners.
  job->OnFileSkipped("/data/a", "File is opened by another application");
  EXPECT_EQ(listener_.skipped,
            std::vector<std::string>{"/data/a: File is opened by another application"});
}

TEST(TransferJobServiceEntryTest, OnlySymbolicLinksOfTheTwoNamesAreServiceEntries) {
  const ShareContext share;
  struct Case {
    const char* name;
    uint32_t type;
    bool service;
  };
  const Case cases[] = {
      {"transfer_job_commit", SyncFileEntry::kTypeSymlink, true},
      {"transfer_job_prefs.!sync", SyncFileEntry::kTypeSymlink, true},
      {"transfer_job_commit", SyncFileEntry::kTypeFile, false},
      {"transfer_job_commit2", SyncFileEntry::kTypeSymlink, false},
      {"transfer_job_prefs", SyncFileEntry::kTypeSymlink, false},
  };
  for (const Case& c : cases) {
    const SyncFileEntry entry(share, PathVector::FromString(std::string("sub/") + c.name, '/'),
                              c.type);
    EXPECT_EQ(TransferJob::IsJobServiceEntry(entry), c.service) << c.name << " " << c.type;
  }
}

TEST_F(ScriptOnlyTransferJobTest, StateNamesLookUpScriptNamesFirstAndAnUnknownNameIsAnError) {
  const std::unique_ptr<TransferJob> job = NewJob(temp_.Path());
  ASSERT_TRUE(job);
  const std::pair<const char*, int32_t> cases[] = {
      {"Complete script", 11}, {"EXECUTING_COMPLETE_SCRIPT", 11}, {"Pre-move script", 5},
      {"Post-download script", 9}, {"SEEDING", 10}, {"INVALID", 0},
      {"working", 16}, {"WORKING ", 16}, {"", 16},
  };
  for (const auto& [name, state] : cases) EXPECT_EQ(job->StateFromName(name), state) << name;
  EXPECT_EQ(job->ScriptStateFromName("Pre-indexing script"), 2);
  EXPECT_EQ(job->ScriptStateFromName("EXECUTING_PRE_SCRIPT"), 16) << "state names are no script names";
  EXPECT_TRUE(job->IsPastState("INVALID"));
  EXPECT_FALSE(job->IsPastState("WAITING_COMMIT"));
  EXPECT_EQ(job->GetStateDisplayName(), "WAITING_COMMIT");
  job->SetJobState(TransferJob::kExecutingCompleteScript);
  EXPECT_EQ(job->GetStateDisplayName(), "Script");
}

TEST_F(ScriptOnlyTransferJobTest, TheSameStateTwiceChangesNothingAndAnUnknownNumberIsAnError) {
  const std::unique_ptr<TransferJob> job = NewJob(temp_.Path());
  ASSERT_TRUE(job);
  LogCapture capture(LogCategory::kCore);
  listener_.states.clear();
  job->SetJobState(TransferJob::kWaitingCommit);
  EXPECT_EQ(capture.Count(), 0u);
  EXPECT_TRUE(listener_.states.empty());

  job->SetJobState(40);
  EXPECT_EQ(job->GetJobState(), TransferJob::kCriticalError);
  EXPECT_TRUE(capture.Contains("invalid job state 40"));
  EXPECT_TRUE(capture.Contains("change state from \"WAITING_COMMIT\" to \"CRITICAL_ERROR\""));
  EXPECT_EQ(listener_.states, std::vector<std::string>{"CRITICAL_ERROR"});
}

TEST_F(ScriptOnlyTransferJobTest, WithTheEventTapOpenEachChangeSendsOneLine) {
  TempFolder tapFolder;
  ASSERT_EQ(chmod(tapFolder.Path().c_str(), 0700), 0);
  std::vector<std::string> lines;
  {
    EventTapHarness tap(tapFolder);
    const std::unique_ptr<TransferJob> job = NewJob(temp_.Path());
    ASSERT_TRUE(job);
    job->SetJobState(TransferJob::kWaitingCommit);
    job->SetJobState(TransferJob::kWaitingScriptExecution);
    lines = tap.Lines();
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "{\"id\": 4, \"from\": \"INVALID\", \"to\": \"WAITING_COMMIT\"}",
                       "{\"id\": 4, \"from\": \"WAITING_COMMIT\", \"to\": "
                       "\"WAITING_SCRIPT_EXECUTION\"}"}));
}

TEST_F(ScriptOnlyTransferJobTest, StatusTextsFollowTheStateUnlessTheTransfersOwnIsSet) {
  const std::unique_ptr<TransferJob> job = NewJob(temp_.Path());
  ASSERT_TRUE(job);
  const std::pair<int32_t, const char*> cases[] = {
      {TransferJob::kWaitingScriptExecution, "executing script"},
      {TransferJob::kExecutingCompleteScript, "executing script"},
      {TransferJob::kCompleted, "successfully finished"},
      {TransferJob::kExpired, "expired"},
      {TransferJob::kCriticalError, "executing script"},
  };
  for (const auto& [state, text] : cases) {
    job->jobState = state;
    EXPECT_EQ(job->GetStatus(), text) << state;
  }
  job->SetStatusText("from the status file");
  EXPECT_EQ(job->GetStatus(), "from the status file");
  job->jobState = TransferJob::kCompleted;
  EXPECT_EQ(job->GetStatusCode(), 12) << "ended without a finish time";
  job->Finish();
  EXPECT_EQ(job->GetStatusCode(), 7);
  EXPECT_EQ(job->GetFinishTime(), kNow);
}

TEST_F(ScriptOnlyTransferJobTest, AJobExpiresAtTheFirstTickAfterItsExpirationWithoutAController) {
  const std::unique_ptr<TransferJob> job = NewJob(temp_.Path());
  ASSERT_TRUE(job);
  job->SetExpiration(3600);
  EXPECT_EQ(job->GetExpiration(), kNow + 3600);
  CoreClock::wallTime.store(kNow + 3600);
  job->SecondsTick();
  EXPECT_EQ(job->GetStateName(), std::string("WAITING_COMMIT")) << "not at that second";
  CoreClock::wallTime.store(kNow + 3601);
  job->SecondsTick();
  EXPECT_EQ(job->GetStateName(), std::string("EXPIRED"));
  EXPECT_EQ(job->GetExpiration(), kNow + 3601) << "the expiration becomes the time of expiry";
  EXPECT_EQ(job->GetStatus(), "expired");
  listener_.states.clear();
  CoreClock::wallTime.store(kNow + 4000);
  job->SecondsTick();
  EXPECT_TRUE(listener_.states.empty()) << "an expired job is not expired again";

  const std::unique_ptr<TransferJob> never = NewJob(temp_ / "never");
  never->SetExpiration(5);
  never->SetExpiration(0);
  EXPECT_EQ(never->GetExpiration(), 0);
  CoreClock::wallTime.store(kNow + 90000);
  never->SecondsTick();
  EXPECT_EQ(never->GetStateName(), std::string("WAITING_COMMIT"));
}

TEST_F(ScriptOnlyTransferJobTest, TheStatusFileSitsInThePreferencesFolder) {
  struct Case {
    std::string path;
    const char* folderName;
    std::string expected;
  };
  const Case cases[] = {
      {temp_ / "data/job", nullptr, temp_ / "data/job/.sync/transfer_job_status.txt"},
      {"/", nullptr, "/.sync/transfer_job_status.txt"},
      {temp_ / "data/job", "", temp_ / "data/job/transfer_job_status.txt"},
      {temp_ / "data/job", "prefs", temp_ / "data/job/prefs/transfer_job_status.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    BencEntity settings(BENC_DICT);
    if (c.folderName != nullptr) {
      settings.AsDict().InsertString("transfer_job_prefs_folder_name", c.folderName);
    }
    // "/" is refused as a place for a job's folder: the path is only read.
    ScriptOnlyTransferJob job(context_, c.path);
    if (c.folderName != nullptr) job.ApplySettingsDict(settings.AsDict(), nullptr);
    EXPECT_EQ(job.GetStatusFilePath(), c.expected);
  }
}

TEST_F(ScriptOnlyTransferJobTest, TheStatusFileSetsTheStatusTextUpToItsFirstZeroByte) {
  const std::unique_ptr<TransferJob> job = NewJob(temp_.Path());
  ASSERT_TRUE(job);
  const std::string path = job->GetStatusFilePath();
  LogCapture capture(LogCategory::kCore);
  EXPECT_TRUE(job->ReadStatus()) << "a missing file ends the polling";
  EXPECT_EQ(capture.Count(), 0u);

  struct Case {
    std::string content;
    std::string status;
    bool over;
  };
  const Case cases[] = {
      {std::string("abc\0def", 7), "abc", false},
      {"one line\n", "one line\n", false},
      {std::string(10 * 1024 * 1024, 'x'), std::string(4096, 'x'), false},
      {"", std::string(4096, 'x'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content.substr(0, 10));
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.content;
    EXPECT_EQ(job->ReadStatus(), c.over);
    EXPECT_EQ(job->GetStatus(), c.status);
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << "same";
  job->ReadStatus();
  capture.Clear();
  listener_.statusChanges = 0;
  EXPECT_FALSE(job->ReadStatus());
  EXPECT_EQ(capture.Count(), 0u) << "the same content again logs nothing";
  EXPECT_EQ(listener_.statusChanges, 0);
  ASSERT_EQ(unlink(path.c_str()), 0);
  EXPECT_TRUE(job->ReadStatus());
  EXPECT_EQ(job->GetStatus(), "same") << "the last text stays";
  EXPECT_EQ(capture.Count(), 0u);
}

TEST_F(ScriptOnlyTransferJobTest, TheRecordKeepsTheJobKeysInOrderAndRestoresTheJob) {
  const std::unique_ptr<TransferJob> job = NewJob(temp_ / "job");
  ASSERT_TRUE(job);
  // The tool reads numbers as JavaScript does: the random folder id would
  // not fit.
  job->transferId = 5;
  const std::string path = temp_.Write("never.benc", [&] {
    const ByteVector bytes = Record(*job);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }());
  const ToolResult keys = RunTool({"node", SourceDir() + "/tools/bencode-check.js", "keys", path});
  ASSERT_EQ(keys.exitCode, 0) << keys.output;
  const std::string firstLine = keys.output.substr(0, keys.output.find('\n'));
  const std::string jobKeys =
      "finish_time,job_type,job_state,job_state_version,expiration,master_command,"
      "pre_move_command,command,complete_command,script_execution_window_start,"
      "script_execution_window_duration,pre_move_script_execution_window_start,"
      "pre_move_script_execution_window_duration,";
  EXPECT_EQ(firstLine.rfind(jobKeys + "folder_id,", 0), 0u) << firstLine;
  EXPECT_EQ(firstLine.substr(firstLine.size() - 5), ",path") << firstLine;
  EXPECT_EQ(firstLine.find("env_vars"), std::string::npos);
  // The values after the key line, in key order: the four commands empty,
  // the windows -1, the version 18.
  EXPECT_NE(keys.output.find("\ni18e\n"), std::string::npos) << keys.output;
  EXPECT_NE(keys.output.find("\nde\nde\nde\nde\ni-1e\ni-1e\ni-1e\ni-1e\n"), std::string::npos)
      << keys.output;

  job->SetCompleteCommand(ShellCommand("echo restored"));
  job->SetScriptWindow(TransferJobScripts::kCommand, {3600, 60});
  job->SetEnvVars({{"JOB_NAME", "nightly"}, {"EMPTY", ""}});
  job->SetExpiration(100);
  job->SetJobState(TransferJob::kWaitingScriptExecution);
  ErrorInfo error;
  listener_.states.clear();
  const std::unique_ptr<TransferJob> restored = FromRecord(Record(*job), error);
  ASSERT_TRUE(restored) << error.Format(true);
  EXPECT_EQ(listener_.states, std::vector<std::string>{"WAITING_SCRIPT_EXECUTION"});
  EXPECT_EQ(restored->GetJobType(), TransferJob::kScriptOnly);
  EXPECT_EQ(restored->GetPath(), temp_ / "job");
  EXPECT_EQ(restored->GetExpiration(), kNow + 100);
  EXPECT_EQ(restored->GetScriptWindow(TransferJobScripts::kCommand).start, 3600);
  EXPECT_EQ(restored->GetScriptWindow(TransferJobScripts::kCommand).duration, 60);
  EXPECT_EQ(restored->GetScripts().GetEnvironment(),
            (TransferJobScripts::Environment{{"JOB_NAME", "nightly"}, {"EMPTY", ""}}));
  EXPECT_EQ(restored->MakeScriptParams(TransferJobScripts::kComplete).script, "echo restored");
  EXPECT_EQ(Record(*restored), Record(*job)) << "written back the same";
}

TEST_F(ScriptOnlyTransferJobTest, DamagedRecordsNeverStopTheAgent) {
  const std::unique_ptr<TransferJob> job = NewJob(temp_ / "job");
  ASSERT_TRUE(job);
  BencEntity record;
  const ByteVector bytes = Record(*job);
  ASSERT_TRUE(Bencoding::ParseAll(reinterpret_cast<const char*>(bytes.data()), bytes.size(), record));
  record.MakeOwned();
  {
    BencEntity copy = record;
    copy.AsDict().ReplaceCopy("job_type", [] {
      BencEntity type;
      type.SetInt(7);
      return type;
    }());
    ErrorInfo error;
    EXPECT_FALSE(TransferJob::CreateFromRecord(context_, copy.AsDict(), true, drive_, launcher_, error));
    EXPECT_TRUE(error.IsError());
  }
  {
    BencEntity copy = record;
    BencEntity state;
    state.SetInt(40);
    copy.AsDict().ReplaceCopy("job_state", state);
    BencEntity variables;
    variables.SetString("not a list");
    copy.AsDict().ReplaceCopy("env_vars", variables);
    LogCapture capture(LogCategory::kCore);
    ErrorInfo error;
    const std::unique_ptr<TransferJob> damaged =
        TransferJob::CreateFromRecord(context_, copy.AsDict(), true, drive_, launcher_, error);
    ASSERT_TRUE(damaged);
    EXPECT_EQ(damaged->GetStateName(), std::string("CRITICAL_ERROR"));
    EXPECT_TRUE(capture.Contains("invalid job state 40"));
    EXPECT_TRUE(capture.Contains("damaged \"env_vars\""));
    EXPECT_TRUE(damaged->GetScripts().GetEnvironment().empty());
  }
}

TEST_F(ScriptOnlyTransferJobTest, AScriptsExitCodeEndsTheJobAndItsOutputBecomesHistoryEvents) {
  struct Case {
    const char* name;
    std::string script;
    const char* state;
    int result;
  };
  const Case cases[] = {
      {"success", "printf 'a\\n\\nb\\n'; echo e >&2", "COMPLETED", 0},
      {"failure", "exit 1", "CRITICAL_ERROR", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<TransferJob> job = NewJob(temp_ / c.name);
    ASSERT_TRUE(job);
    job->SetMetadata("meta-" + std::string(c.name));
    listener_ = ScriptOnlyListener();
    history_.events.clear();
    CommitAndRun(*job, c.script);
    EXPECT_EQ(job->GetStateName(), std::string(c.state));
    EXPECT_EQ(listener_.states,
              (std::vector<std::string>{"SEEDING", "EXECUTING_COMPLETE_SCRIPT", c.state}));
    EXPECT_EQ(listener_.scriptsStarted, 1);
    EXPECT_EQ(listener_.results, std::vector<int>{c.result});
    EXPECT_EQ(job->GetFinishTime(), kNow);
    EXPECT_FALSE(job->IsScriptRunning());
    const TransferError* error = LastError(*job);
    if (c.result == 0) {
      EXPECT_EQ(error, nullptr);
      const std::vector<HistoryEvent> events = history_.Events();
      ASSERT_EQ(events.size(), 3u);
      std::vector<std::pair<std::string, std::string>> seen;
      for (const HistoryEvent& event : events) {
        EXPECT_EQ(event.type, 31);
        EXPECT_EQ(event.level, 4);
        EXPECT_EQ(event.code, 4u);
        EXPECT_EQ(event.source, "Script");
        EXPECT_EQ(event.meta, "meta-success");
        seen.emplace_back(event.message, std::string(event.data.begin(), event.data.end()));
      }
      std::sort(seen.begin(), seen.end());
      EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                          {"a", "{\"isError\":false}"},
                          {"b", "{\"isError\":false}"},
                          {"e", "{\"isError\":true}"}}));
      continue;
    }
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->GetScope(), 7);
    EXPECT_EQ(error->GetCode(), SE_COMPLETE_COMMAND_FAILED);
    EXPECT_EQ(error->GetDescription(), "Script failed with error code 1");
  }
}

// A failure that arrives in a state without a script must still show: the
// job ends in CRITICAL_ERROR with an error, not with its scope cleared.
TEST_F(ScriptOnlyTransferJobTest, AFailedResultOutsideAScriptStateLeavesAnError) {
  const std::unique_ptr<TransferJob> job = NewJob(temp_.Path());
  ASSERT_TRUE(job);
  LogCapture capture(LogCategory::kCore);
  job->OnCommandExecuted(3);
  EXPECT_EQ(job->GetStateName(), std::string("CRITICAL_ERROR"));
  EXPECT_TRUE(capture.Contains("OnCommandExecuted: unexpected job state 1"));
  const TransferError* error = LastError(*job);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->GetScope(), 7);
  EXPECT_EQ(error->GetCode(), SE_OPERATION_ABORTED);
  EXPECT_EQ(error->GetDescription(), "Script failed with error code 3");
  EXPECT_EQ(job->GetFinishTime(), kNow);
  // A result once the job has ended changes nothing.
  job->ChangeState(TransferJob::kExpired);
  job->OnCommandExecuted(4);
  EXPECT_EQ(job->GetStateName(), std::string("EXPIRED"));
}

TEST_F(ScriptOnlyTransferJobTest, ACommandWithoutThisSystemsEntryCountsAsSuccessAndIsLoggedMasked) {
  const std::unique_ptr<TransferJob> job = NewJob(temp_.Path());
  ASSERT_TRUE(job);
  BencEntity windows(BENC_DICT);
  windows.AsDict().InsertString("script", "net use secret-token-1");
  windows.AsDict().InsertString("shell", "cmd.exe /q /c");
  BencEntity command(BENC_DICT);
  command.AsDict().Insert("win", std::move(windows));
  // Every category on: no line of any of them may show the script.
  LogCapture capture(0xFFFFFFFFu);
  job->SetCommand(command);
  job->Commit();
  EXPECT_EQ(job->GetStateName(), std::string("COMPLETED"));
  EXPECT_EQ(listener_.scriptsStarted, 0);
  EXPECT_EQ(drive_->Count(), 0u);
  EXPECT_TRUE(capture.Contains(
      "TRANSFER: no command for my os \"linux\", command is "
      "\"{\"win\":{\"script\":\"***\",\"shell\":\"cmd.exe /q /c\"}}\""))
      << testing::PrintToString(capture.Lines());
  EXPECT_FALSE(capture.Contains("secret-token-1"));
}

TEST_F(ScriptOnlyTransferJobTest, AScriptSeesTheJobsVariablesAndPathAndNeverReachesTheLog) {
  const std::unique_ptr<TransferJob> job = NewJob(temp_ / "work");
  ASSERT_TRUE(job);
  job->SetEnvVars({{"JOB_NAME", "nightly"}, {"JOB_ROLE", "slave"}});
  LogCapture capture(0xFFFFFFFFu);
  CommitAndRun(*job, "TOKEN=secret-token-2; echo \"$JOB_NAME $JOB_ROLE\"; pwd");
  EXPECT_EQ(job->GetStateName(), std::string("COMPLETED"));
  std::vector<std::string> titles;
  for (const HistoryEvent& event : history_.Events()) titles.push_back(event.message);
  EXPECT_EQ(titles, (std::vector<std::string>{"nightly slave", temp_ / "work"}));
  EXPECT_FALSE(capture.Contains("secret-token-2")) << testing::PrintToString(capture.Lines());
  EXPECT_TRUE(capture.Contains("set complete command \"{\"linux\":{\"ext\":\"sh\",\"script\":\"***\""))
      << testing::PrintToString(capture.Lines());
  EXPECT_TRUE(capture.Contains("will execute Script ("));
}

TEST_F(ScriptOnlyTransferJobTest, TheWindowOpensAtItsStartAndDoesNotWrapPastMidnight) {
  ScopedEnv zone("TZ", "UTC");
  tzset();
  TransferJob::SetWindowClock(&WindowTestClock);
  struct Case {
    int64_t start;
    int64_t duration;
    int64_t timeOfDay;
    bool opens;
  };
  constexpr int64_t kMidnight = 1'699'920'000;  // 2023-11-14 00:00:00 UTC
  const Case cases[] = {
      {3600, 60, 3599, false},   {3600, 60, 3600, true},     {3600, 60, 3659, true},
      {3600, 60, 3660, false},   {82800, 7200, 82800, true}, {82800, 7200, 86399, true},
      {82800, 7200, 86400 + 30, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.start) + "+" + std::to_string(c.duration) + " at " +
                 std::to_string(c.timeOfDay));
    const std::unique_ptr<TransferJob> job = NewJob(temp_ / std::to_string(c.timeOfDay));
    ASSERT_TRUE(job);
    job->SetCommand(ShellCommand(""));
    job->SetScriptWindow(TransferJobScripts::kCommand, {c.start, c.duration});
    job->Commit();
    ASSERT_EQ(job->GetStateName(), std::string("WAITING_SCRIPT_EXECUTION"));
    windowTestClock = kMidnight + c.timeOfDay;
    job->SecondsTick();
    // An empty script completes at once.
    EXPECT_EQ(job->GetStateName(), std::string(c.opens ? "COMPLETED" : "WAITING_SCRIPT_EXECUTION"));
  }
}

TEST_F(ScriptOnlyTransferJobTest, AShutdownEndsARunningScriptOnlyWhenConfiguredTo) {
  for (bool terminate : {true, false}) {
    SCOPED_TRACE(terminate);
    BencEntity settings(BENC_DICT);
    settings.AsDict().InsertInt("transfer_job_terminate_script_on_shutdown", terminate ? 1 : 0);
    settings.AsDict().InsertInt("transfer_job_script_timeout_on_termination", 2);
    const std::unique_ptr<TransferJob> job =
        NewJob(temp_ / (terminate ? "on" : "off"), &settings.AsDict());
    ASSERT_TRUE(job);
    history_.events.clear();
    job->SetCommand(ShellCommand("echo $$; exec sleep 600"));
    job->Commit();
    drive_->StartNext();
    ASSERT_TRUE(WaitFor([&] { return !history_.Events().empty() && job->IsScriptRunning(); }));
    const pid_t pid = std::stoi(history_.Events()[0].message);
    job->Shutdown();
    if (!terminate) {
      EXPECT_EQ(job->GetStateName(), std::string("EXECUTING_COMPLETE_SCRIPT"));
      EXPECT_EQ(kill(pid, 0), 0) << "still running";
      // The test ends it itself.
      kill(pid, SIGKILL);
      drive_->FinishStarted();
      continue;
    }
    EXPECT_EQ(job->GetStateName(), std::string("SCRIPT_ABORTED_ON_SHUTDOWN"));
    const TransferError* error = LastError(*job);
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->GetScope(), 7);
    EXPECT_EQ(error->GetCode(), SE_SCRIPT_ABORTED_DURING_SHUTDOWN);
    EXPECT_EQ(error->GetDescription(), "Script was aborted during shutdown of the agent");
    EXPECT_EQ(job->GetFinishTime(), kNow);
    drive_->FinishStarted();
    EXPECT_NE(kill(pid, 0), 0) << "the script is gone";
    EXPECT_EQ(job->GetStateName(), std::string("SCRIPT_ABORTED_ON_SHUTDOWN"))
        << "the result after the abort changes nothing";
  }
}

}  // namespace
