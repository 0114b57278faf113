#include "core/ExecuteScriptJob.h"

#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/RunningScripts.h"
#include "logging/LogCategory.h"
#include "support/LogCapture.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

namespace {

// What one run of a script job emitted.
struct ScriptRunRecord {
  std::vector<std::pair<std::string, bool>> lines;
  std::vector<std::pair<std::string, bool>> chunks;
  std::vector<int32_t> finished;
};

class ExecuteScriptJobTest : public testing::Test {
 protected:
  // Runs the job on this thread as its drive and completion would.
  ScriptRunRecord Run(ExecuteScriptJob& job) {
    ScriptRunRecord record;
    boost::signals2::scoped_connection lines = job.OutputLine.connect(
        [&](const std::string& line, bool isError) { record.lines.emplace_back(line, isError); });
    boost::signals2::scoped_connection chunks =
        job.OutputData.connect([&](const ByteVector& data, uint64_t length, bool isError) {
          record.chunks.emplace_back(
              std::string(reinterpret_cast<const char*>(data.data()), length), isError);
        });
    boost::signals2::scoped_connection finished =
        job.Finished.connect([&](int32_t code) { record.finished.push_back(code); });
    EXPECT_TRUE(job.Execute());
    EXPECT_TRUE(job.Complete());
    return record;
  }
  static std::vector<std::string> Texts(const ScriptRunRecord& record) {
    std::vector<std::string> texts;
    for (const auto& [line, isError] : record.lines) texts.push_back(line);
    return texts;
  }

  TempFolder temp_;
};

TEST_F(ExecuteScriptJobTest, OutputIsCutIntoNonEmptyLinesAndTheLastLinesAreFlushedErrorsFirst) {
  ExecuteScriptJob job(
      {"printf 'a\\r\\n\\r\\nb'; printf 'e1\\ne' >&2; sleep 0.1; printf '2' >&2; exit 3", "/bin/sh",
       "sh"},
      "", false, "Post-download script", {});
  EXPECT_EQ(job.GetDescription(), "");
  const ScriptRunRecord record = Run(job);
  EXPECT_EQ(record.finished, std::vector<int32_t>{3});
  // "e" and "2" arrive in two chunks: one line.
  const std::vector<std::pair<std::string, bool>> expected = {
      {"a", false}, {"e1", true}, {"e2", true}, {"b", false}};
  std::vector<std::pair<std::string, bool>> errors;
  std::vector<std::pair<std::string, bool>> outputs;
  for (const auto& line : record.lines) (line.second ? errors : outputs).push_back(line);
  EXPECT_EQ(outputs, (std::vector<std::pair<std::string, bool>>{{"a", false}, {"b", false}}));
  EXPECT_EQ(errors, (std::vector<std::pair<std::string, bool>>{{"e1", true}, {"e2", true}}));
  // Flushed at the end: the error stream's last line before the output's.
  ASSERT_GE(record.lines.size(), 2u);
  EXPECT_EQ(record.lines[record.lines.size() - 2], (std::pair<std::string, bool>{"e2", true}));
  EXPECT_EQ(record.lines.back(), (std::pair<std::string, bool>{"b", false}));
  // One line feed per stream once the process ended.
  ASSERT_GE(record.chunks.size(), 2u);
  EXPECT_EQ(record.chunks[record.chunks.size() - 2], (std::pair<std::string, bool>{"\n", true}));
  EXPECT_EQ(record.chunks.back(), (std::pair<std::string, bool>{"\n", false}));
  EXPECT_NE(job.GetDescription(), "") << "a started job describes its run";
}

TEST_F(ExecuteScriptJobTest, TheShellDecidesHowTheFileRunsAndTheExtensionEndsItsName) {
  struct Case {
    const char* name;
    ScriptParams params;
    std::vector<std::string> lines;
  };
  // Scripts carry credentials: the file is the owner's alone whatever the
  // mask leaves to others.
  const mode_t mask = umask(022);
  const Case cases[] = {
      {"/bin/sh gets the file", {"stat -c %a \"$0\"", "/bin/sh", ""}, {"600"}},
      {"empty shell executes the file", {"#!/bin/sh\nstat -c %a \"$0\"", "", ""}, {"700"}},
      // The prefix "cat" shows the file itself: the text, byte for byte.
      {"a prefix runs through sh -c", {"one\ntwo", "cat", "txt"}, {"one", "two"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExecuteScriptJob job(c.params, "", false, "Script", {});
    const ScriptRunRecord record = Run(job);
    EXPECT_EQ(record.finished, std::vector<int32_t>{0});
    EXPECT_EQ(Texts(record), c.lines);
  }
  umask(mask);
  // The file's name: the prefix, the drive id, a random number and, when
  // given, the extension after a dot.
  for (const char* extension : {"marlund", ""}) {
    SCOPED_TRACE(extension);
    ExecuteScriptJob job({"basename \"$0\"", "/bin/sh", extension}, "", false, "Script", {});
    job.SetDriveId(42);
    const std::vector<std::string> lines = Texts(Run(job));
    ASSERT_EQ(lines.size(), 1u);
    const std::string& name = lines[0];
    const std::string prefix = "com.quorvex.MarlundAgent.42.";
    ASSERT_EQ(name.compare(0, prefix.size(), prefix), 0) << name;
    const std::string rest = name.substr(prefix.size());
    const size_t dot = rest.find('.');
    const std::string number = rest.substr(0, dot);
    EXPECT_FALSE(number.empty());
    EXPECT_EQ(number.find_first_not_of("0123456789"), std::string::npos) << name;
    EXPECT_EQ(dot == std::string::npos ? std::string() : rest.substr(dot + 1), extension);
  }
}

// A prefix runs the file by its path quoted for the shell: a temporary folder
// with a blank and a quote in its name still names the script.
TEST_F(ExecuteScriptJobTest, APrefixedShellRunsAScriptInAFolderWithABlankAndAQuote) {
  const std::string folder = temp_ / "it's a folder";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  ScopedEnv tmpdir("TMPDIR", folder.c_str());
  ExecuteScriptJob job({"import os, sys\nprint(os.path.dirname(sys.argv[0]))", "python3", "py"}, "",
                       false, "Script", {});
  const ScriptRunRecord record = Run(job);
  EXPECT_EQ(record.finished, std::vector<int32_t>{0});
  EXPECT_EQ(Texts(record), std::vector<std::string>{folder});
}

// A script file that cannot be made runs nothing and finishes with the
// reason, never with the 0 of success, and says so in the log without debug
// logging.
TEST_F(ExecuteScriptJobTest, AScriptFileThatCannotBeMadeFinishesWithItsErrorNumber) {
  const std::string file = temp_.Write("not-a-folder", "x");
  ScopedEnv tmpdir("TMPDIR", file.c_str());
  LogCapture capture;
  ExecuteScriptJob job({"echo ran", "/bin/sh", ""}, "", false, "Script", {});
  const ScriptRunRecord record = Run(job);
  EXPECT_EQ(record.finished, std::vector<int32_t>{ENOTDIR});
  EXPECT_TRUE(record.lines.empty()) << "nothing ran";
  EXPECT_TRUE(capture.Contains("SCRIPT: Unable to create script file " + file + "/"));
}

// A script whose record of running scripts cannot be written (a full disk,
// here a folder that is gone) is not started: a kill would leave it running
// where no later start finds it. It finishes with the record's error.
TEST_F(ExecuteScriptJobTest, AScriptWhoseRecordCannotBeWrittenIsNotStarted) {
  const std::string ran = temp_.Path() + "/ran";
  auto scripts = std::make_shared<RunningScripts>(temp_.Path() + "/gone/running_scripts.dat");
  ExecuteScriptJob job({"touch " + ran, "/bin/sh", ""}, "", false, "Script", {});
  job.SetRunningScripts(scripts);
  LogCapture capture;
  const ScriptRunRecord record = Run(job);
  EXPECT_EQ(record.finished, std::vector<int32_t>{ENOENT});
  EXPECT_FALSE(PathExists(ran)) << "the script ran";
  EXPECT_TRUE(capture.Contains("SCRIPT: Not started: its record cannot be written, err = 2"));
}

TEST_F(ExecuteScriptJobTest, TheJobsVariablesReplaceTheAgentsAndTheEnvironmentIsSorted) {
  ScopedEnv inherited("QM_SCRIPT_TEST_INHERITED", "agent");
  ExecuteScriptJob job({"env | grep ^QM_SCRIPT_TEST_ | LC_ALL=C sort", "/bin/sh", ""}, "", false,
                       "Script", {{"QM_SCRIPT_TEST_INHERITED", "job"}, {"QM_SCRIPT_TEST_A", "1"}});
  // The shell passes its variables on in an order of its own: the order is
  // the job's list as handed over.
  const std::vector<std::string> environment = job.BuildEnvironment();
  EXPECT_TRUE(std::is_sorted(environment.begin(), environment.end()));
  EXPECT_EQ(std::count(environment.begin(), environment.end(), "QM_SCRIPT_TEST_INHERITED=job"), 1);
  const ScriptRunRecord record = Run(job);
  EXPECT_EQ(Texts(record),
            (std::vector<std::string>{"QM_SCRIPT_TEST_A=1", "QM_SCRIPT_TEST_INHERITED=job"}));
}

TEST_F(ExecuteScriptJobTest, TheWorkingFolderIsBuiltOnlyWhenAskedAndAFailureIsItsErrorNumber) {
  const std::string nested = temp_ / "a/b/c";
  {
    ExecuteScriptJob job({"pwd", "/bin/sh", ""}, nested, true, "Script", {});
    const ScriptRunRecord record = Run(job);
    EXPECT_EQ(record.finished, std::vector<int32_t>{0});
    EXPECT_EQ(Texts(record), std::vector<std::string>{nested});
  }
  {
    // Not built: the child cannot enter it and reports a set-up failure.
    ExecuteScriptJob job({"pwd", "/bin/sh", ""}, temp_ / "missing", false, "Script", {});
    const ScriptRunRecord record = Run(job);
    ASSERT_EQ(record.finished.size(), 1u);
    EXPECT_NE(record.finished[0], 0);
    EXPECT_TRUE(record.lines.empty() || record.lines[0].first != temp_ / "missing");
  }
  {
    const std::string blocked = temp_.Write("file", "x") + "/dir";
    LogCapture capture(LogCategory::kFiles);
    ExecuteScriptJob job({"echo ran", "/bin/sh", ""}, blocked, true, "Script", {});
    const ScriptRunRecord record = Run(job);
    EXPECT_EQ(record.finished, std::vector<int32_t>{ENOTDIR});
    EXPECT_TRUE(record.lines.empty()) << "nothing ran";
    EXPECT_TRUE(capture.Contains("SCRIPT: Unable to build script working dir \"" + blocked +
                                 "\", error = 20"));
  }
}

TEST_F(ExecuteScriptJobTest, AnAbortEndsTheRunningScriptAndOneBeforeTheStartOnlyStoresTheGrace) {
  ExecuteScriptJob job({"echo started; sleep 600", "/bin/sh", ""}, "", false, "Script", {});
  {
    LogCapture capture(LogCategory::kFiles);
    ExecuteScriptJob idle({"true", "/bin/sh", ""}, "", false, "Script", {});
    IScriptControl* control = nullptr;
    boost::signals2::scoped_connection ready =
        idle.ControlReady.connect([&](IScriptControl* started) { control = started; });
    Run(idle);
    ASSERT_NE(control, nullptr);
    // After its end the control only logs.
    control->Abort(0);
    EXPECT_TRUE(capture.Contains("SCRIPT: Unable to abort the script: abortPipeFd == -1"));
  }
  std::atomic<IScriptControl*> control{nullptr};
  std::atomic<bool> started{false};
  boost::signals2::scoped_connection ready =
      job.ControlReady.connect([&](IScriptControl* c) { control = c; });
  boost::signals2::scoped_connection line =
      job.OutputLine.connect([&](const std::string&, bool) { started = true; });
  std::vector<int32_t> finished;
  boost::signals2::scoped_connection done =
      job.Finished.connect([&](int32_t code) { finished.push_back(code); });
  std::atomic<bool> ended{false};
  std::thread runner([&] {
    job.Execute();
    ended = true;
  });
  ASSERT_TRUE(WaitFor([&] { return started.load(); }));
  ASSERT_NE(control.load(), nullptr);
  control.load()->Abort(0);
  const bool stopped = WaitFor([&] { return ended.load(); });
  runner.join();
  EXPECT_TRUE(stopped);
  job.Complete();
  EXPECT_EQ(finished, std::vector<int32_t>{1}) << "ended by a signal";
}

TEST_F(ExecuteScriptJobTest, OutputPastItsBoundsIsCountedAndOneLineSaysWhatWasCut) {
  // A line of 100,000 bytes, then 6,000 short ones.
  ExecuteScriptJob job({"head -c 100000 /dev/zero | tr '\\000' a; echo; seq 6000", "/bin/sh", ""},
                       "", false, "Script", {});
  const std::vector<std::string> lines = Texts(Run(job));
  ASSERT_EQ(lines.size(), ExecuteScriptJob::kMaxReportedLines + 1);
  EXPECT_EQ(lines[0], std::string(ExecuteScriptJob::kMaxLineBytes, 'a'));
  EXPECT_EQ(lines[1], "1");
  EXPECT_EQ(lines[ExecuteScriptJob::kMaxReportedLines - 1], "4999");
  // The long line's cut part and the 1,001 lines from 5000 on, four bytes
  // each.
  const uint64_t cutBytes = 100000 - ExecuteScriptJob::kMaxLineBytes + 1001 * 4;
  EXPECT_EQ(lines.back().rfind("Script output cut: " + std::to_string(cutBytes) +
                                   " bytes of 1002 lines not reported",
                               0),
            0u)
      << lines.back();
}

// Runs the job on a thread of its own; what it wrote to the files pidFiles
// name, once each holds a process id.
class RunningScriptJob {
 public:
  RunningScriptJob(ExecuteScriptJob& job, const std::vector<std::string>& pidFiles)
      : job_(job), runner_([this] {
          job_.Execute();
          ended_ = true;
        }) {
    for (const std::string& file : pidFiles) {
      std::string text;
      EXPECT_TRUE(WaitFor([&] {
        text = ReadText(file);
        return text.find('\n') != std::string::npos;
      })) << file;
      pids_.push_back(std::atoi(text.c_str()));
    }
  }
  ~RunningScriptJob() {
    if (runner_.joinable()) runner_.join();
  }
  bool WaitForEnd() {
    const bool ended = WaitFor([&] { return ended_.load(); });
    if (ended) runner_.join();
    return ended;
  }
  const std::vector<pid_t>& Pids() const { return pids_; }

  static std::string ReadText(const std::string& path) {
    std::string text;
    FILE* file = fopen(path.c_str(), "r");
    if (file == nullptr) return text;
    char buffer[256];
    const size_t got = fread(buffer, 1, sizeof(buffer), file);
    fclose(file);
    return std::string(buffer, got);
  }
  // Ended: no such process, or one that only waits to be reaped.
  static bool IsGone(pid_t pid) {
    const std::string stat = ReadText("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0;
  }

 private:
  ExecuteScriptJob& job_;
  std::atomic<bool> ended_{false};
  std::thread runner_;
  std::vector<pid_t> pids_;
};

TEST_F(ExecuteScriptJobTest, AStopEndsEveryProcessOfTheScriptASessionOfItsOwnIncluded) {
  const std::string own = temp_.Path() + "/own";
  const std::string group = temp_.Path() + "/group";
  const std::string script = "setsid sleep 300 > /dev/null 2>&1 & echo $! > " + own +
                             "; sleep 300 & echo $! > " + group + "; echo $$ > " + group +
                             ".sh; wait";
  ExecuteScriptJob job({script, "/bin/sh", ""}, "", false, "Script", {});
  RunningScriptJob running(job, {own, group, group + ".sh"});
  // setsid forks when it leads the group: wait for its sleep to be in a
  // session of its own.
  ASSERT_TRUE(WaitFor([&] { return getsid(running.Pids()[0]) == running.Pids()[0]; }));
  job.GetControl().lock()->EndForStop();
  ASSERT_TRUE(running.WaitForEnd());
  for (const pid_t pid : running.Pids()) {
    EXPECT_TRUE(WaitFor([&] { return RunningScriptJob::IsGone(pid); })) << pid;
  }
}

TEST_F(ExecuteScriptJobTest, AStopBeforeTheStartEndsTheScriptOnceItStarts) {
  ExecuteScriptJob job({"sleep 300", "/bin/sh", ""}, "", false, "Script", {});
  job.GetControl().lock()->EndForStop();
  std::vector<int32_t> finished;
  boost::signals2::scoped_connection done =
      job.Finished.connect([&](int32_t code) { finished.push_back(code); });
  job.Execute();
  job.Complete();
  EXPECT_EQ(finished, std::vector<int32_t>{1});
}

TEST_F(ExecuteScriptJobTest, AScriptLetGoRunsOnAndTheNextStartEndsItAndRemovesItsFile) {
  const std::string record = temp_.Path() + "/running_scripts.dat";
  const std::string pidFile = temp_.Path() + "/pid";
  const std::string pathFile = temp_.Path() + "/path";
  auto scripts = std::make_shared<RunningScripts>(record);
  ExecuteScriptJob job(
      {"echo \"$0\" > " + pathFile + "; (sleep 300; true) & echo $! > " + pidFile + "; wait",
       "/bin/sh", ""},
      "", false, "Script", {});
  job.SetRunningScripts(scripts);
  RunningScriptJob running(job, {pidFile});
  job.GetControl().lock()->LetGo();
  ASSERT_TRUE(running.WaitForEnd()) << "nothing waits for a script let go";
  const pid_t pid = running.Pids()[0];
  EXPECT_FALSE(RunningScriptJob::IsGone(pid));
  std::string scriptPath = RunningScriptJob::ReadText(pathFile);
  scriptPath = scriptPath.substr(0, scriptPath.find('\n'));
  EXPECT_NE(RunningScriptJob::ReadText(record).find(scriptPath), std::string::npos);
  // The file as a kill would have left it.
  FILE* left = fopen(scriptPath.c_str(), "w");
  ASSERT_NE(left, nullptr);
  fclose(left);
  RunningScripts(record).EndLeftovers();
  EXPECT_TRUE(WaitFor([&] { return RunningScriptJob::IsGone(pid); }));
  struct stat info {};
  EXPECT_NE(stat(scriptPath.c_str(), &info), 0) << scriptPath;
  EXPECT_EQ(RunningScriptJob::ReadText(record), "");
}

}  // namespace
