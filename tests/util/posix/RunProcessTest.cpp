#include "util/posix/RunProcess.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/CountedSignal.h"
#include "support/LogCapture.h"
#include "support/MarkedProcesses.h"
#include "support/RunningProgram.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"
#include "util/linux/ProcessHandle.h"

namespace {

constexpr uint32_t kLaunchLogMask = 0x8000;

int CountOpenDescriptors() {
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return -1;
  int count = 0;
  while (const dirent* entry = readdir(folder)) {
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(folder);
  return count;
}

// Without the descriptor that reads the listing.
std::set<int> OpenDescriptors() {
  std::set<int> open;
  DIR* folder = opendir("/proc/self/fd");
  if (folder == nullptr) return open;
  while (const dirent* entry = readdir(folder)) {
    if (entry->d_name[0] != '.') open.insert(atoi(entry->d_name));
  }
  open.erase(dirfd(folder));
  closedir(folder);
  return open;
}

// A process's stat line; empty once it has gone (also mid-read).
std::string ReadProcessStat(const char* processId) {
  const std::string path = std::string("/proc/") + processId + "/stat";
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return "";
  char line[1024];
  const ssize_t got = read(descriptor, line, sizeof(line) - 1);
  close(descriptor);
  return got > 0 ? std::string(line, static_cast<size_t>(got)) : "";
}

// -1 once it has gone.
pid_t ParentOf(pid_t pid) {
  const std::string stat = ReadProcessStat(std::to_string(pid).c_str());
  const size_t nameEnd = stat.rfind(')');
  char state = 0;
  int parent = -1;
  if (nameEnd == std::string::npos ||
      sscanf(stat.c_str() + nameEnd + 1, " %c %d", &state, &parent) != 2) {
    return -1;
  }
  return parent;
}

// The children of a single-threaded process; none once it has gone.
std::vector<pid_t> ChildrenOf(pid_t parent) {
  const std::string id = std::to_string(parent);
  std::vector<pid_t> children;
  const std::string listing = ReadFileText("/proc/" + id + "/task/" + id + "/children");
  const char* next = listing.c_str();
  char* end = nullptr;
  for (long child = strtol(next, &end, 10); end != next; child = strtol(next, &end, 10)) {
    children.push_back(static_cast<pid_t>(child));
    next = end;
  }
  return children;
}

// True when no process of the group is alive. Killed members linger as
// zombies until their new parent reaps them; a zombie runs nothing.
bool ProcessGroupIsGone(pid_t group) {
  DIR* processes = opendir("/proc");
  if (processes == nullptr) return false;
  bool gone = true;
  while (const dirent* entry = readdir(processes)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const std::string stat = ReadProcessStat(entry->d_name);
    // "pid (name) state ppid pgrp ...": the name may hold spaces and brackets.
    const size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos) continue;
    char state = 0;
    int parent = 0;
    int memberGroup = 0;
    if (sscanf(stat.c_str() + nameEnd + 1, " %c %d %d", &state, &parent, &memberGroup) != 3) {
      continue;
    }
    if (memberGroup == group && state != 'Z' && state != 'X') gone = false;
  }
  closedir(processes);
  return gone;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Prints the process id of the parent of the shell's keeper.
const std::string kServerOfTheRun =
    "k=$(sed -n 's/^PPid:\t//p' /proc/$$/status); sed -n 's/^PPid:\t//p' /proc/$k/status";

// Every test runs its scripts in a fresh folder, and every run, failing ones
// included, must give back each descriptor it made.
class RunProcessTest : public ::testing::Test {
 protected:
  // Its socket stays open for the test program's life; started here, it is
  // no descriptor of one test's runs.
  static void SetUpTestSuite() { ASSERT_TRUE(StartRunServer(0, nullptr)); }
  void SetUp() override { descriptorsBefore_ = CountOpenDescriptors(); }
  void TearDown() override { EXPECT_EQ(CountOpenDescriptors(), descriptorsBefore_); }

  ProcessRunParams Shell(const std::string& command, int32_t timeout = 0) const {
    ProcessRunParams params;
    params.arguments = {"/bin/sh", "-c", command};
    params.environment = {"PATH=/usr/bin:/bin", "QM_VALUE=42"};
    params.workingFolder = folder_.Path();
    params.timeout = timeout;
    return params;
  }

  // The run server that forked a run's keeper, as the run sees it: -1 when
  // the run failed.
  pid_t RunServerOfARun() const {
    const ProcessRunResult run = RunProcess(Shell(kServerOfTheRun));
    return run.code == 0 ? atoi(run.outputText.c_str()) : -1;
  }

  // Runs the command while recording the child's process id (its group's id).
  ProcessRunResult RunRecording(ProcessRunParams params) {
    params.onStarted = [this](int processId, int) { processId_ = processId; };
    return RunProcess(params);
  }

  void ExpectGroupGoneAndNoFile() {
    ASSERT_GT(processId_, 0);
    EXPECT_TRUE(
        WaitFor([this] { return ProcessGroupIsGone(processId_); }, std::chrono::seconds(20)))
        << "a member of the child's process group outlived the run";
    struct stat status;
    EXPECT_NE(stat((folder_ / "f").c_str(), &status), 0) << "the killed script went on";
  }

  TempFolder folder_;
  int descriptorsBefore_ = 0;
  pid_t processId_ = -1;
};

TEST_F(RunProcessTest, CollectsOutputErrorAndExitStatus) {
  struct Case {
    const char* command;
    std::string output;
    std::string error;
    int32_t code;
  };
  const Case cases[] = {
      {"head -c 10000 /dev/zero | tr '\\000' x", std::string(10000, 'x'), "", 0},
      {"exit 7", "", "", 7},
      {"echo out; echo err >&2; exit 3", "out\n", "err\n", 3},
      // Each text ends at the first zero byte.
      {"printf 'ab\\000cd'; printf 'e\\000f' >&2", "ab", "e", 0},
      // Exactly the given environment, none of the agent's.
      {"echo \"$QM_VALUE ${HOME-unset}\"", "42 unset\n", "", 0},
      {"pwd", folder_.Path() + "\n", "", 0},
      {"kill -9 $$", "", "", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const ProcessRunResult result = RunProcess(Shell(c.command));
    EXPECT_EQ(result.outputText, c.output);
    EXPECT_EQ(result.errorText, c.error);
    EXPECT_EQ(result.code, c.code);
  }
}

TEST_F(RunProcessTest, ChildSetUpFailuresEndWithTheirStatusAndMessage) {
  struct Case {
    std::vector<std::string> arguments;
    std::string workingFolder;
    // The working folder's identity the caller gives, from the folder of
    // this name (empty: none).
    std::string identityOf;
    std::string message;
    int32_t code;
  };
  const std::string in = folder_.Path() + "/in";
  ASSERT_EQ(mkdir(in.c_str(), 0755), 0);
  const Case cases[] = {
      {{"/bin/sh", "-c", "touch f"}, "/nonexistent", "", "chdir to '/nonexistent' failed 2", 253},
      // The name now leads to another folder than the one the caller reached.
      {{"/bin/sh", "-c", "touch f"},
       in,
       folder_.Path(),
       "chdir to '" + in + "' reached another folder 18",
       253},
      {{"/nonexistent/program"}, "", "", "exec failed 2", 250},
      // Reported, then run as far as it goes.
      {{}, "", "", "exec failed 2", 250},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    ProcessRunParams params;
    params.arguments = c.arguments;
    params.workingFolder = c.workingFolder;
    if (!c.identityOf.empty()) {
      struct stat folder {};
      ASSERT_EQ(stat(c.identityOf.c_str(), &folder), 0);
      params.workingFolderIdentity.emplace(folder.st_dev, folder.st_ino);
    }
    const ProcessRunResult result = RunProcess(params);
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.errorText, c.message);
    EXPECT_EQ(result.outputText, "");
  }
  struct stat status {};
  EXPECT_NE(stat((in + "/f").c_str(), &status), 0) << "run in a folder it was not given";
  EXPECT_NE(stat((folder_ / "f").c_str(), &status), 0) << "run in a folder it was not given";

  // Its own identity runs it there.
  ProcessRunParams params;
  params.arguments = {"/bin/sh", "-c", "touch f"};
  params.workingFolder = in;
  struct stat folder {};
  ASSERT_EQ(stat(in.c_str(), &folder), 0);
  params.workingFolderIdentity.emplace(folder.st_dev, folder.st_ino);
  EXPECT_EQ(RunProcess(params).code, 0);
  EXPECT_EQ(stat((in + "/f").c_str(), &status), 0);
}

TEST_F(RunProcessTest, DataGoesToTheCallbackInChunksAndIsNotCollected) {
  ProcessRunParams params = Shell("head -c 10000 /dev/zero | tr '\\000' x; echo err >&2");
  std::string output;
  std::string error;
  size_t largestChunk = 0;
  params.onData = [&](ByteVector chunk, bool isError) {
    largestChunk = std::max(largestChunk, chunk.size());
    (isError ? error : output).append(chunk.begin(), chunk.end());
  };
  const ProcessRunResult result = RunProcess(params);
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.outputText, "");
  EXPECT_EQ(result.errorText, "");
  EXPECT_EQ(output, std::string(10000, 'x'));
  EXPECT_EQ(error, "err\n");
  EXPECT_LE(largestChunk, 4096u);
}

// The input reaches the child's standard input whole and then ends; without
// one the child reads the agent's own. The bytes never show among the
// arguments.
TEST_F(RunProcessTest, InputGoesToTheChildsStandardInput) {
  struct Case {
    const char* name;
    std::optional<std::string> input;
    const char* command;
    std::string output;
    int32_t code;
  };
  const std::string binary("k\0e\xffy", 5);
  const std::string full(kMaxProcessInput, 'i');
  const Case cases[] = {
      {"binary bytes", binary, "cat", binary, 0},
      {"the largest input", full, "wc -c", std::to_string(kMaxProcessInput) + "\n", 0},
      {"an empty input ends at once", std::string(), "cat; echo end", "end\n", 0},
      // The rest stays in the pipe, which goes with the run.
      {"a child that reads none", full, "exit 4", "", 4},
      {"no input: the agent's", std::nullopt, "cat", "agent's input\n", 0},
  };
  const int savedInput = dup(STDIN_FILENO);
  ASSERT_GE(savedInput, 0);
  const int agentInput = open(folder_.Write("in", "agent's input\n").c_str(), O_RDONLY);
  ASSERT_GE(agentInput, 0);
  ASSERT_EQ(dup2(agentInput, STDIN_FILENO), STDIN_FILENO);
  close(agentInput);
  for (const bool standardClosed : {false, true}) {
    // An agent without descriptor 0 still places the input there.
    if (standardClosed) close(STDIN_FILENO);
    for (const Case& c : cases) {
      if (standardClosed && !c.input) continue;
      SCOPED_TRACE(std::string(c.name) + (standardClosed ? ", agent's stdin closed" : ""));
      ProcessRunParams params = Shell(c.command);
      if (c.input) params.input = std::string_view(*c.input);
      std::string output;
      params.onData = [&](ByteVector chunk, bool isError) {
        if (!isError) output.append(chunk.begin(), chunk.end());
      };
      const ProcessRunResult result = RunProcess(params);
      EXPECT_EQ(output, c.output);
      EXPECT_EQ(result.code, c.code);
    }
  }
  ASSERT_EQ(dup2(savedInput, STDIN_FILENO), STDIN_FILENO);
  close(savedInput);
}

TEST_F(RunProcessTest, LogsTheRunWithoutTheScriptText) {
  LogCapture capture(kLaunchLogMask);
  const ProcessRunResult result = RunProcess(Shell("echo hi # private-marker"));
  EXPECT_EQ(result.outputText, "hi\n");
  // The output's line feed is escaped in the log line, which stays one line.
  EXPECT_TRUE(capture.Contains("AS: run ['/bin/sh', '-c'] - onData = 0, output = 'hi\\n'"));
  EXPECT_TRUE(capture.Contains("AS: exit code 0"));
  EXPECT_TRUE(capture.Contains("the last of 24 bytes"));
  for (const std::string& line : capture.Lines()) {
    EXPECT_EQ(line.find("private-marker"), std::string::npos) << line;
  }
}

TEST_F(RunProcessTest, TimeOutBoundsSilenceNotTheWholeRun) {
  const ProcessRunResult result =
      RunProcess(Shell("for i in 1 2 3 4 5; do echo $i; sleep 0.5; done", 2));
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(result.outputText, "1\n2\n3\n4\n5\n");
}

// A silent script, one that closed its output and runs on, and a background
// grandchild holding the pipes: each is killed with its whole group once the
// time-out has passed. The time-out text carries the status of the child as
// it was reaped: killed, or ended on its own before the grandchild.
TEST_F(RunProcessTest, TimeOutKillsTheWholeProcessGroup) {
  struct Case {
    const char* command;
    const char* error;
  };
  const Case cases[] = {
      {"sleep 5; touch f", "timeout, force cancel result = 1"},
      {"exec >&- 2>&-; sleep 5; touch f", "timeout, force cancel result = 1"},
      {"(sleep 3; touch f) & echo started", "timeout, force cancel result = 0"},
      {"sleep 100 &", "timeout, force cancel result = 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    LogCapture capture(kLaunchLogMask);
    const auto start = std::chrono::steady_clock::now();
    const ProcessRunResult result = RunRecording(Shell(c.command, 1));
    EXPECT_LT(SecondsSince(start), 4.0);
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.errorText, c.error);
    EXPECT_EQ(result.outputText, "");
    EXPECT_TRUE(capture.Contains("AS: Script execution timed out"));
    EXPECT_TRUE(capture.Contains("AS: force kill result = 0"));
    ExpectGroupGoneAndNoFile();
  }
}

// A child that ends while what it started holds its output (`cmd &`, a
// service started without redirecting it): what comes within the short read
// after the end is kept, then the run ends with the child's own status and
// its group is killed. Without a time-out these runs never ended.
TEST_F(RunProcessTest, TheChildsOwnEndEndsTheRunWhateverHoldsItsOutput) {
  struct Case {
    const char* command;
    std::string output;
    int32_t code;
    bool held;
    // The output only begins so: it goes on after the exit.
    bool begins = false;
  };
  const Case cases[] = {
      {"sleep 100 & echo x; exit 3", "x\n", 3, true},
      {"(sleep 100 &); echo x", "x\n", 0, true},
      {"sleep 100 >&2 & exit 0", "", 0, true},
      {"(sleep 0.3; echo late; sleep 100; touch f) & exit 0", "late\n", 0, true},
      // A daemon forked twice that keeps only its standard error.
      {"( (sleep 100 > /dev/null; touch f) & ) ; echo x", "x\n", 0, true},
      // A child that closes its standard output and keeps its error.
      {"(exec >&-; sleep 100; touch f) & echo x", "x\n", 0, true},
      // A child that writes without end after the exit.
      {"(sleep 0.2; yes) & echo x; exit 0", "x\ny\n", 0, true, true},
      // Output redirected: nothing holds the run, nothing is killed.
      {"sleep 0.5 > /dev/null 2>&1 & echo x", "x\n", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const auto start = std::chrono::steady_clock::now();
    const ProcessRunResult result = RunRecording(Shell(c.command));
    EXPECT_LT(SecondsSince(start), 10.0);
    if (c.begins) {
      EXPECT_EQ(result.outputText.substr(0, c.output.size()), c.output);
      EXPECT_GT(result.outputText.size(), size_t{1} << 20) << "what came after the exit";
    } else {
      EXPECT_EQ(result.outputText, c.output);
    }
    EXPECT_EQ(result.code, c.code);
    EXPECT_EQ(result.outputHeldPastExit, c.held);
    ExpectGroupGoneAndNoFile();
  }
}

// What the child starts and leaves behind, having cleared its environment,
// left its group and session and been orphaned, ends with the run however
// the run ends: the child's own exit, a time-out, an abort. A let-go run
// leaves it running.
TEST_F(RunProcessTest, WhatTheChildStartsEndsWithTheRunWhereverItWent) {
  const std::string marker = "86400." + std::to_string(getpid());
  // Each leaves a sleep marked $M, output redirected so that nothing holds
  // the run; the mark is put together in the shell, so only the sleep (and
  // what starts it) carries it whole.
  const std::string shapes[] = {
      "env -i setsid sh -c \"sleep $M &\" > /dev/null 2>&1",
      "( (env -i setsid sleep $M < /dev/null > /dev/null 2>&1 &) & )",
      "env -i setsid sleep $M < /dev/null > /dev/null 2>&1 &",
  };
  enum class End { kExit, kTimeOut, kAbort, kLetGo };
  int number = 0;
  for (const End end : {End::kExit, End::kTimeOut, End::kAbort, End::kLetGo}) {
    for (const std::string& shape : shapes) {
      const std::string mark = marker + std::to_string(++number);
      std::string command = "M=" + marker + "; M=${M}" + std::to_string(number) + "; " + shape;
      SCOPED_TRACE(command + " ending by " + std::to_string(static_cast<int>(end)));
      // The sleep exists before the script goes on to its end.
      command += "\nwhile ! pgrep -f \"$M\" > /dev/null; do sleep 0.05; done";
      command += end == End::kExit ? "\nexit 5" : "\ntouch started; sleep 100";
      ProcessRunParams params = Shell(command, end == End::kTimeOut ? 1 : 0);
      std::promise<int> abortDescriptor;
      params.onStarted = [&](int, int descriptor) { abortDescriptor.set_value(descriptor); };
      std::thread aborter([&] {
        const int descriptor = abortDescriptor.get_future().get();
        if (end != End::kAbort && end != End::kLetGo) return;
        struct stat status;
        ASSERT_TRUE(WaitFor([&] { return stat((folder_ / "started").c_str(), &status) == 0; }));
        const char byte = end == End::kLetGo ? kLetGoByte : 'x';
        ASSERT_EQ(write(descriptor, &byte, 1), 1);
      });
      const ProcessRunResult result = RunProcess(params);
      aborter.join();
      unlink((folder_ / "started").c_str());
      EXPECT_EQ(result.code, end == End::kExit ? 5 : 1) << result.errorText;
      const std::vector<pid_t> left = LiveProcessesMarked(mark);
      if (end == End::kLetGo) {
        EXPECT_FALSE(left.empty()) << "a run let go runs on";
      } else {
        EXPECT_EQ(left, std::vector<pid_t>{}) << "what the run left still runs";
      }
      KillProcessesMarked(marker);
    }
  }
}

// What the run leaves may open the keeper's pipes again through the
// keeper's entry in /proc and hold them open: the run ends all the same, and
// that with it.
TEST_F(RunProcessTest, ALeftoverHoldingTheKeepersPipesEndsWithTheRunAllTheSame) {
  const std::string marker = "86401." + std::to_string(getpid());
  std::atomic<bool> returned{false};
  ProcessRunResult result;
  std::thread run([&] {
    result =
        RunProcess(Shell("for f in /proc/$PPID/fd/*; do case $(readlink $f) in pipe:*) "
                         "eval \"exec ${f##*/}>$f\";; esac; done\n"
                         "sleep " +
                         marker + " < /dev/null > /dev/null 2>&1 &\nexit 3"));
    returned = true;
  });
  EXPECT_TRUE(WaitFor([&] { return returned.load(); })) << "the run waits on what it left";
  const std::vector<pid_t> left = LiveProcessesMarked(marker);
  KillProcessesMarked(marker);
  run.join();
  EXPECT_EQ(result.code, 3) << result.errorText;
  EXPECT_EQ(left, std::vector<pid_t>{}) << "what the run left still runs";
}

TEST_F(RunProcessTest, AbortFromAnotherThreadEndsTheRun) {
  struct Case {
    std::optional<int32_t> delay;
    int32_t timeout;
    const char* logLine;
    std::string error;
    std::string output;
  };
  const Case cases[] = {
      {std::nullopt, 0, "AS: abort pipe signal received, terminating immidiately", "", "ready\n"},
      {0, 30, "AS: abort pipe signal received, terminating immidiately", "", "ready\n"},
      {1, 0, "AS: abort pipe signal received, terminating in = 1 s", "", "ready\n"},
      // A grace period that runs out under a time-out ends as a time-out.
      {1, 30, "AS: abort pipe signal received, terminating in = 1 s",
       "timeout, force cancel result = 1", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logLine);
    LogCapture capture(kLaunchLogMask);
    ProcessRunParams params = Shell("echo ready; touch started; sleep 100; touch f", c.timeout);
    if (c.delay) params.abortDelay = [&c] { return *c.delay; };
    std::promise<int> abortDescriptor;
    params.onStarted = [&](int processId, int descriptor) {
      processId_ = processId;
      abortDescriptor.set_value(descriptor);
    };
    const std::string started = folder_ / "started";
    std::thread aborter([&] {
      const int descriptor = abortDescriptor.get_future().get();
      struct stat status;
      ASSERT_TRUE(WaitFor([&] { return stat(started.c_str(), &status) == 0; }));
      ASSERT_EQ(write(descriptor, "x", 1), 1);
    });
    const auto start = std::chrono::steady_clock::now();
    const ProcessRunResult result = RunProcess(params);
    aborter.join();
    EXPECT_LT(SecondsSince(start), 50.0);
    EXPECT_EQ(result.code, 1);
    EXPECT_EQ(result.errorText, c.error);
    EXPECT_EQ(result.outputText, c.output);
    EXPECT_TRUE(capture.Contains(c.logLine));
    ExpectGroupGoneAndNoFile();
    unlink(started.c_str());
  }
}

// A program another part of the agent starts while a run is under way holds
// none of the run's descriptors (it would keep the run's pipes open).
TEST_F(RunProcessTest, OtherProgramsInheritNoDescriptorOfARun) {
  const std::string listing = "ls /proc/self/fd";
  std::string before;
  ASSERT_EQ(RunCommand(listing, &before), 0);
  ProcessRunParams params = Shell("exit 0");
  std::string during;
  params.onStarted = [&](int, int) { RunCommand(listing, &during); };
  EXPECT_EQ(RunProcess(params).code, 0);
  EXPECT_EQ(during, before);
}

TEST_F(RunProcessTest, RunsOnSeveralThreadsAtOnceKeepTheirOwnResults) {
  constexpr int kThreads = 4;
  constexpr int kRuns = 10;
  std::atomic<int> mismatches{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRuns; ++r) {
        const std::string id = std::to_string(t * kRuns + r);
        const ProcessRunResult result =
            RunProcess(Shell("echo " + id + "; echo e" + id + " >&2; exit " + id));
        if (result.outputText != id + "\n" || result.errorText != "e" + id + "\n" ||
            result.code != t * kRuns + r) {
          mismatches.fetch_add(1);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches.load(), 0);
}

TEST_F(RunProcessTest, SignalsWhilePollingDoNotEndCollection) {
  const CountedSignal signal(SIGUSR1);
  ASSERT_TRUE(signal.Installed());
  const std::string fifo = folder_ / "fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Holding both ends, the test never waits for the script to open it.
  const int line = open(fifo.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(line, 0);

  ProcessRunParams params = Shell("echo first; read line < fifo; echo \"$line\"");
  std::mutex mutex;
  std::string output;
  params.onData = [&](ByteVector chunk, bool) {
    std::lock_guard<std::mutex> lock(mutex);
    output.append(chunk.begin(), chunk.end());
  };
  ProcessRunResult result;
  std::atomic<pid_t> runnerThread{0};
  std::atomic<bool> runEnded{false};
  std::thread runner([&] {
    runnerThread = gettid();
    result = RunProcess(params);
    runEnded = true;
  });
  // On every way out the script gets its line and the runner is joined: a
  // thread left joinable would abort the test program and hide the failure
  // that left it.
  struct Finish {
    int line;
    std::thread& runner;
    ~Finish() {
      if (!runner.joinable()) return;
      EXPECT_EQ(write(line, "second\n", 7), 7);
      runner.join();
    }
  } finish{line, runner};
  ASSERT_TRUE(WaitFor([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return output == "first\n" || runEnded;
  }));
  ASSERT_FALSE(runEnded) << "the run ended early: " << result.code << " " << result.errorText;
  // Asleep, the runner can only be waiting in poll.
  const std::string runnerStat = std::to_string(getpid()) + "/task/" + std::to_string(runnerThread);
  for (int i = 1; i <= 5; ++i) {
    ASSERT_TRUE(WaitFor([&] {
      const std::string stat = ReadProcessStat(runnerStat.c_str());
      const size_t nameEnd = stat.rfind(')');
      return runEnded || (nameEnd != std::string::npos && stat.compare(nameEnd, 4, ") S ") == 0);
    }));
    if (runEnded) break;
    const int before = signal.Count();
    ASSERT_EQ(pthread_kill(runner.native_handle(), SIGUSR1), 0);
    ASSERT_TRUE(WaitFor([&] { return signal.Count() > before; }));
  }
  ASSERT_EQ(write(line, "second\n", 7), 7);
  runner.join();
  close(line);
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(output, "first\nsecond\n");
}

// The run server started before the test changed them: what the program
// gets is the caller's state at the run, not the server's.
TEST_F(RunProcessTest, TheProgramGetsTheCallersLimitsAndIgnoredSignalsAtTheRun) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit lowered = saved;
  lowered.rlim_cur = 77;
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction savedIgnored {};
  ProcessRunResult result;
  {
    const CountedSignal handled(SIGUSR1);
    ASSERT_TRUE(handled.Installed());
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    ASSERT_EQ(sigaction(SIGUSR2, &ignore, &savedIgnored), 0);
    result = RunProcess(Shell("ulimit -n; sed -n 's/^Sig\\(Ign\\|Cgt\\):\t//p' /proc/self/status"));
    setrlimit(RLIMIT_NOFILE, &saved);
    sigaction(SIGUSR2, &savedIgnored, nullptr);
  }
  ASSERT_EQ(result.code, 0) << result.errorText;
  unsigned long long ignored = 0;
  unsigned long long caught = 0;
  ASSERT_EQ(sscanf(result.outputText.c_str(), "77\n%llx\n%llx", &ignored, &caught), 2)
      << result.outputText;
  EXPECT_NE(ignored & (1ULL << (SIGUSR2 - 1)), 0U) << "an ignored signal is ignored there too";
  EXPECT_EQ(ignored & (1ULL << (SIGUSR1 - 1)), 0U);
  EXPECT_EQ(caught, 0U) << "no handler of the caller's reaches the program";
}

// The process that forks each run's keeper keeps no copy of what the test
// program was started with (a key or a password may be there), and none of
// its descriptors but standard error.
TEST_F(RunProcessTest, TheRunServerHoldsNoneOfTheStartingEnvironment) {
  const ProcessRunResult result = RunProcess(
      Shell("k=$(sed -n 's/^PPid:\t//p' /proc/$$/status)\n"
            "s=$(sed -n 's/^PPid:\t//p' /proc/$k/status)\n"
            "cat /proc/$s/comm; tr -d '\\000' < /proc/$s/environ; echo; ls /proc/$s/fd | wc -l"));
  ASSERT_EQ(result.code, 0) << result.errorText;
  EXPECT_EQ(result.outputText, "qm-run-server\n\n4\n");
}

// A run server that was killed is replaced at the next run.
TEST_F(RunProcessTest, ARunAfterTheRunServerIsGoneStartsAnother) {
  const pid_t server = RunServerOfARun();
  ASSERT_GT(server, 1);
  ASSERT_EQ(kill(server, SIGKILL), 0);
  ASSERT_TRUE(WaitFor([&] {
    const std::string stat = ReadProcessStat(std::to_string(server).c_str());
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  }));
  const ProcessRunResult second = RunProcess(Shell(kServerOfTheRun + "; exit 7"));
  EXPECT_EQ(second.code, 7) << second.errorText;
  EXPECT_NE(atoi(second.outputText.c_str()), server);
}

// A run server that holds a run's request and gives it to no keeper (here
// stopped) fails the run once the run's time-out passes, instead of the run
// waiting for it for ever; nothing runs then or later, when the server goes
// on, and the next run gets a server of its own.
TEST_F(RunProcessTest, ARunServerThatNeverTakesTheRunFailsItInItsTimeOut) {
  const pid_t server = RunServerOfARun();
  ASSERT_GT(server, 1);
  ASSERT_EQ(kill(server, SIGSTOP), 0);
  std::future<ProcessRunResult> run =
      std::async(std::launch::async, [&] { return RunProcess(Shell("echo >> ran; exit 3", 2)); });
  const bool ended = run.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the run waited past its time-out for a server that never took it";
  ASSERT_EQ(kill(server, SIGCONT), 0);
  const ProcessRunResult result = run.get();
  if (!ended) return;
  EXPECT_EQ(result.code, ETIMEDOUT) << result.errorText;
  // Going on, it hands the request to a keeper that finds it cut short, and
  // ends at the end of its socket.
  EXPECT_TRUE(WaitFor([&] {
    const std::string stat = ReadProcessStat(std::to_string(server).c_str());
    return stat.empty() || stat.find(") Z ") != std::string::npos;
  }));
  const ProcessRunResult next = RunProcess(Shell(kServerOfTheRun + "; exit 7"));
  EXPECT_EQ(next.code, 7) << next.errorText;
  EXPECT_NE(atoi(next.outputText.c_str()), server);
  EXPECT_FALSE(WaitFor([&] { return access((folder_ / "ran").c_str(), F_OK) == 0; },
                       std::chrono::seconds(2)))
      << "the failed run's program ran after all";
}

// A keeper that took the whole request and whose program's start never ends
// (an exec from a hung network file system; here the program's file is under
// a lease, which holds every other open of it until let go) fails the run
// once its time-out passes, instead of the run waiting for it for ever. When
// the start ends after all, the keeper kills the program at once: nothing of
// the run outlives it. The server was not at fault and serves the next run.
TEST_F(RunProcessTest, AProgramWhoseStartNeverEndsFailsTheRunInItsTimeOut) {
  // Past the kernel's wait for a lease's holder the open goes on: the run's
  // end is awaited well inside it.
  constexpr auto kRunEndsBy = std::chrono::seconds(30);
  if (atoi(ReadFileText("/proc/sys/fs/lease-break-time").c_str()) <= kRunEndsBy.count()) {
    GTEST_SKIP() << "the kernel lets a lease's holder too little time to hold an exec";
  }
  const pid_t server = RunServerOfARun();
  ASSERT_GT(server, 1);
  const std::string marker = "86402." + std::to_string(getpid());
  const std::string program =
      folder_.Write("program", "#!/bin/sh\nsleep " + marker + "\ntouch f\n");
  ASSERT_EQ(chmod(program.c_str(), 0700), 0);
  const int lease = open(program.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lease, 0);
  ASSERT_EQ(fcntl(lease, F_SETLEASE, F_WRLCK), 0) << strerror(errno);
  // Its break is told to nobody: the default signal would end the test.
  ASSERT_EQ(fcntl(lease, F_SETOWN, 0), 0);
  ProcessRunParams params = Shell("", 3);
  params.arguments = {program};
  std::future<ProcessRunResult> run =
      std::async(std::launch::async, [&] { return RunProcess(params); });
  EXPECT_TRUE(WaitFor([&] { return fcntl(lease, F_GETLEASE) != F_WRLCK; }))
      << "the program's exec never opened its file";
  const bool ended = run.wait_for(kRunEndsBy) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the run waited past its time-out for its program's start";
  close(lease);
  const ProcessRunResult result = run.get();
  if (!ended) return;
  EXPECT_EQ(result.code, ETIMEDOUT) << result.errorText;
  EXPECT_EQ(result.errorText, "the program being started never reported in the run's time-out");
  // The keeper ends once it has killed and reaped what it started.
  EXPECT_TRUE(WaitFor([&] { return ChildrenOf(server).empty(); }));
  EXPECT_EQ(LiveProcessesMarked(marker), std::vector<pid_t>{}) << "the program runs unwatched";
  EXPECT_FALSE(PathExists(folder_ / "f"));
  const ProcessRunResult next = RunProcess(Shell(kServerOfTheRun + "; exit 7"));
  EXPECT_EQ(next.code, 7) << next.errorText;
  EXPECT_EQ(atoi(next.outputText.c_str()), server) << "a sound server was given up";
}

// Runs sent while the run server is killed: the requests it held unread
// reach the next server, started once for them all; each run's program runs
// once and its status is its own.
TEST_F(RunProcessTest, RunsSentAsTheRunServerIsKilledEachRunOnceOnTheNext) {
  const pid_t server = RunServerOfARun();
  ASSERT_GT(server, 1);
  constexpr int kRuns = 120;
  std::vector<ProcessRunResult> results(kRuns);
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i) {
    if (i == kRuns / 3) {
      EXPECT_EQ(kill(server, SIGKILL), 0);
    }
    runs.emplace_back([&, i] {
      results[i] = RunProcess(Shell("echo >> ran." + std::to_string(i) + "; " + kServerOfTheRun +
                                    "; exit " + std::to_string(i % 100)));
    });
  }
  for (std::thread& run : runs) run.join();
  std::set<std::string> servers;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    EXPECT_EQ(results[i].code, i % 100) << results[i].errorText;
    EXPECT_EQ(ReadFileText(folder_ / ("ran." + std::to_string(i))), "\n");
    servers.insert(results[i].outputText);
  }
  // A keeper whose server died under it is someone else's child by then.
  servers.erase(std::to_string(server) + "\n");
  int serversAfter = 0;
  for (const std::string& parent : servers) {
    const std::string name = ReadFileText("/proc/" + parent.substr(0, parent.size() - 1) + "/comm");
    EXPECT_NE(name, "") << parent << " took runs and is gone: more than one server was started";
    if (name == "qm-run-server\n") ++serversAfter;
  }
  EXPECT_EQ(serversAfter, 1);
}

// A keeper killed from outside while its program runs on: nothing is left to
// tell the program's status or to end what it starts, so the run ends, and
// its program's group with it, whether the program holds its output, closed
// it, left another member of its group running, or has a time-out.
TEST_F(RunProcessTest, ARunWhoseKeeperIsKilledEndsItsProgramsGroup) {
  struct Case {
    const char* command;
    int32_t timeout;
  };
  const Case cases[] = {
      {"sleep 3071; touch f", 0},
      {"exec >&- 2>&-; sleep 3071; touch f", 0},
      {"exec >&- 2>&-; (sleep 3071; touch f) & sleep 3071; touch f", 0},
      {"exec >&- 2>&-; sleep 3071; touch f", 60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    std::atomic<pid_t> program{-1};
    ProcessRunParams params = Shell(c.command, c.timeout);
    params.onStarted = [&](int pid, int) { program = pid; };
    std::future<ProcessRunResult> run =
        std::async(std::launch::async, [&] { return RunProcess(params); });
    ASSERT_TRUE(WaitFor([&] { return program.load() > 0; }));
    processId_ = program;
    const pid_t keeper = ParentOf(processId_);
    ASSERT_GT(keeper, 1);
    const int handle = OpenProcessHandle(keeper);
    ASSERT_GE(handle, 0);
    // Still the program's parent once held: the handle is of its keeper.
    EXPECT_EQ(ParentOf(processId_), keeper);
    EXPECT_EQ(SignalProcessHandle(handle, SIGKILL), 0);
    close(handle);
    ASSERT_EQ(run.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(run.get().code, 1);
    ExpectGroupGoneAndNoFile();
    KillProcessesMarked("sleep 3071");
  }
}

// For the life of the object, leaves exactly free descriptors below the soft
// limit: the others are taken by placeholders (close-on-exec, so a child has
// the whole limit to itself after its exec; the shell wants some room).
class DescriptorLimit {
 public:
  static constexpr int kLimit = 64;

  explicit DescriptorLimit(int free) {
    getrlimit(RLIMIT_NOFILE, &saved_);
    const std::set<int> open = OpenDescriptors();
    const auto openBelow =
        std::count_if(open.begin(), open.end(), [](int d) { return d < kLimit; });
    for (auto taken = kLimit - openBelow - free; taken > 0; --taken) {
      placeholders_.push_back(::open("/dev/null", O_RDONLY | O_CLOEXEC));
      if (placeholders_.back() < 0 || placeholders_.back() >= kLimit) return;
    }
    rlimit lowered = saved_;
    lowered.rlim_cur = kLimit;
    applied_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
  }
  ~DescriptorLimit() {
    setrlimit(RLIMIT_NOFILE, &saved_);
    for (const int placeholder : placeholders_) {
      if (placeholder >= 0) close(placeholder);
    }
  }
  bool Applied() const { return applied_; }

 private:
  rlimit saved_{};
  std::vector<int> placeholders_;
  bool applied_ = false;
};

// The sanitizers' type check takes a pipe the first time it meets a type: the
// logging path is walked once before descriptors run out.
void WarmUpLogging(const ProcessRunParams& params) {
  LogCapture capture(kLaunchLogMask);
  RunProcess(params);
}

TEST_F(RunProcessTest, PipeFailuresReturnMinusOneAndCloseWhatWasMade) {
  struct Case {
    int free;
    const char* logLine;
  };
  WarmUpLogging(Shell("exit 0"));
  const Case cases[] = {
      {0, "AS: out pipe init failed, err = -1"},    {2, "AS: err pipe init failed, err = -1"},
      {4, "AS: abort pipe init failed, err = -1"},  {6, "AS: keeper pipe init failed, err = -1"},
      {8, "AS: keeper pipe init failed, err = -1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.logLine);
    LogCapture capture(kLaunchLogMask);
    ProcessRunResult result;
    bool started = false;
    ProcessRunParams params = Shell("touch f");
    params.onStarted = [&](int, int) { started = true; };
    {
      const DescriptorLimit limit(c.free);
      ASSERT_TRUE(limit.Applied());
      result = RunProcess(params);
    }
    EXPECT_EQ(result.code, -1);
    EXPECT_EQ(result.outputText, "");
    EXPECT_EQ(result.errorText, "");
    EXPECT_FALSE(started) << "no child may start without every channel";
    EXPECT_TRUE(capture.Contains(c.logLine));
    EXPECT_EQ(access((folder_ / "f").c_str(), F_OK), -1);
  }
}

// With no descriptor to spare beyond the run's own pipes, the wait for a
// child that closed its output still ends with the child, or with the
// time-out.
TEST_F(RunProcessTest, ARunWithNoDescriptorToSpareEndsWithTheChildOrTheTimeOut) {
  WarmUpLogging(Shell("exit 0"));
  ProcessRunResult ended;
  ProcessRunResult killed;
  {
    const DescriptorLimit limit(10);
    ASSERT_TRUE(limit.Applied());
    ended = RunProcess(Shell("exec >&- 2>&-; sleep 0.2; exit 3", 5));
    killed = RunRecording(Shell("exec >&- 2>&-; sleep 5; touch f", 1));
  }
  EXPECT_EQ(ended.code, 3);
  EXPECT_EQ(killed.code, 1);
  EXPECT_EQ(killed.errorText, "timeout, force cancel result = 1");
  ExpectGroupGoneAndNoFile();
}

}  // namespace

namespace pid_reuse {

// The runs and programs of the pid-reuse test, in a pid namespace of their
// own where this program runs again as its first process, so that the ids
// its processes free are taken at once by processes it chooses.
constexpr const char* kInsideVariable = "QM_PID_REUSE_INSIDE";
constexpr const char* kLastPid = "/proc/sys/kernel/ns_last_pid";
// Rounds of the run whose keeper is killed: those in which the bystander held
// the freed id while the run was still on show the fault; on a loaded machine
// the run may end before (its output is held for 1.5 s at most).
constexpr int kKeeperRounds = 12;
constexpr int kShowingRounds = 3;

// A child that leads a process group of its own and waits for ever, forked
// so that it takes the id wanted (which must be free): -1 when another took
// it. Ended (by a signal) means something signalled a process that was none
// of its own.
pid_t BystanderAt(pid_t wanted) {
  for (int attempt = 0; attempt < 600; ++attempt) {
    // A process of the runs beside may hold it for a moment.
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int file = open(kLastPid, O_WRONLY | O_CLOEXEC);
    if (file < 0) return -1;
    const std::string last = std::to_string(wanted - 1);
    const bool written = write(file, last.data(), last.size()) == static_cast<ssize_t>(last.size());
    close(file);
    if (!written) return -1;
    const pid_t child = fork();
    if (child == 0) {
      // Without the runs' pipes that were open at the fork: held here, they
      // would keep those runs from ever seeing their keepers' end.
      syscall(SYS_close_range, 3U, ~0U, 0U);
      setpgid(0, 0);
      for (;;) pause();
    }
    if (child == wanted) return child;
    if (child > 0) {
      kill(child, SIGKILL);
      waitpid(child, nullptr, 0);
    }
  }
  return -1;
}

bool IsZombie(pid_t pid) {
  return ReadProcessStat(std::to_string(pid).c_str()).find(") Z ") != std::string::npos;
}

// A run whose program ends at once, leaving a process of another session
// holding its output, and whose keeper is then killed: the program, left to
// this process (the namespace's first), is reaped here and its id, which is
// also its group's, given to a bystander. The run still ends its output's
// hold as due; nothing of it may reach the bystander. Sets shown when the
// bystander held the id before the run ended.
void KeeperGoneThenIdTaken(const std::string& folder, const std::string& marker,
                           std::vector<pid_t>& bystanders, bool& shown) {
  std::atomic<pid_t> program{-1};
  ProcessRunParams params;
  params.arguments = {"/bin/sh", "-c", "setsid sleep " + marker + " & exit 0"};
  params.environment = {"PATH=/usr/bin:/bin"};
  params.workingFolder = folder;
  params.onStarted = [&](int pid, int) { program = pid; };
  std::future<ProcessRunResult> run =
      std::async(std::launch::async, [&] { return RunProcess(params); });
  ASSERT_TRUE(WaitFor([&] { return program.load() > 0 && IsZombie(program); }));
  const pid_t pid = program;
  const pid_t keeper = ParentOf(pid);
  ASSERT_GT(keeper, 1);
  const int handle = OpenProcessHandle(keeper);
  ASSERT_GE(handle, 0);
  ASSERT_EQ(SignalProcessHandle(handle, SIGKILL), 0);
  close(handle);
  // Left to this process once its keeper is gone.
  ASSERT_TRUE(WaitFor([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }));
  // A process of the runs beside may have taken the id first: the round then
  // shows nothing.
  const pid_t bystander = BystanderAt(pid);
  if (bystander == pid) bystanders.push_back(bystander);
  shown = bystander == pid && run.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
  run.get();
  KillProcessesMarked(marker);
}

// A program the helper started and someone else reaped (a wait for any
// child), its id then taken: its stop must reach no one. Sets shown when the
// bystander took the id.
void ReapedByAnotherThenIdTaken(const std::string& folder, std::vector<pid_t>& bystanders,
                                bool& shown) {
  RunningProgram program({"/bin/true"}, folder, folder + "/true.output");
  const pid_t pid = program.GetPid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(WaitFor([&] { return waitpid(pid, nullptr, WNOHANG) == pid; }));
  const pid_t bystander = BystanderAt(pid);
  shown = bystander == pid;
  if (shown) bystanders.push_back(bystander);
  program.Stop();
}

TEST(RunProcessPidReuseTest, Inside) {
  if (getenv(kInsideVariable) == nullptr) {
    GTEST_SKIP()
        << "run by RunProcessPidReuseTest.RunsAndProgramsSignalNoOneElseWhenTheirIdsAreTaken";
  }
  ASSERT_EQ(getpid(), 1);
  ASSERT_TRUE(StartRunServer(0, nullptr));
  const TempFolder folder;
  std::vector<pid_t> bystanders;
  // Short runs and programs beside, several at once, each freeing ids that
  // the next processes take (the namespace's ids are dense and reused at
  // once); some end by their time-out, which kills their group.
  std::atomic<bool> done{false};
  std::vector<std::thread> churn;
  for (int n = 0; n < 3; ++n) {
    churn.emplace_back([&, n] {
      while (!done) {
        ProcessRunParams params;
        params.arguments = {"/bin/sh", "-c", n == 0 ? "sleep 5" : "sleep 0.01 & exit 0"};
        params.environment = {"PATH=/usr/bin:/bin"};
        params.workingFolder = folder.Path();
        params.timeout = 1;
        RunProcess(params);
        RunningProgram({"/bin/sleep", "0.01"}, folder.Path(), folder / "churn.output").Stop();
      }
    });
  }
  int shown = 0;
  int stopsShown = 0;
  for (int round = 0; round < kKeeperRounds && shown < kShowingRounds && !HasFatalFailure();
       ++round) {
    SCOPED_TRACE(round);
    bool showing = false;
    KeeperGoneThenIdTaken(folder.Path(), "300" + std::to_string(round), bystanders, showing);
    shown += showing ? 1 : 0;
    ReapedByAnotherThenIdTaken(folder.Path(), bystanders, showing);
    stopsShown += showing ? 1 : 0;
  }
  done = true;
  for (std::thread& thread : churn) thread.join();
  std::printf(
      "[ pid reuse ] %d of the runs whose keeper was killed ended after their id was taken; "
      "%d stops of a program reaped by another came after its id was taken\n",
      shown, stopsShown);
  for (const pid_t bystander : bystanders) {
    int status = 0;
    EXPECT_EQ(waitpid(bystander, &status, WNOHANG), 0)
        << "bystander " << bystander << " ended by signal "
        << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    kill(bystander, SIGKILL);
    waitpid(bystander, nullptr, 0);
  }
  if ((shown == 0 || stopsShown == 0) && !HasFailure()) {
    GTEST_SKIP() << "the ids were taken too late to show anything";
  }
}

// Ids freed and taken again at once: the programs' and runs' ends, the
// time-outs' kills, a run whose keeper is killed, a helper's stop of a
// program another reaped, under runs and programs that start and end beside
// them. This program runs the inside test again as the first process of a
// pid namespace of its own (with a /proc of its own), where it picks the ids.
TEST(RunProcessPidReuseTest, RunsAndProgramsSignalNoOneElseWhenTheirIdsAreTaken) {
  if (geteuid() != 0) GTEST_SKIP() << "a pid namespace and its next id need root";
  const TempFolder work;
  const std::string output = work / "inside.output";
  const pid_t outer = fork();
  if (outer == 0) {
    if (unshare(CLONE_NEWPID | CLONE_NEWNS) != 0) _exit(90);
    const pid_t inside = fork();
    if (inside == 0) {
      if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
          mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0) {
        _exit(91);
      }
      const int file = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (file < 0 || dup2(file, STDOUT_FILENO) < 0 || dup2(file, STDERR_FILENO) < 0) _exit(92);
      setenv(kInsideVariable, "1", 1);
      execl("/proc/self/exe", "/proc/self/exe", "--gtest_filter=RunProcessPidReuseTest.Inside",
            static_cast<char*>(nullptr));
      _exit(93);
    }
    int status = 0;
    if (inside < 0 || waitpid(inside, &status, 0) != inside) _exit(94);
    _exit(WIFEXITED(status) ? WEXITSTATUS(status) : 95);
  }
  ASSERT_GT(outer, 0);
  const int code = WaitForChild(outer, std::chrono::seconds(240));
  const std::string said = ReadFileText(output);
  if (code == 90 || code == 91) GTEST_SKIP() << "no pid namespace with a /proc of its own";
  EXPECT_EQ(code, 0) << said;
  if (said.find("[  SKIPPED ] 1 test") != std::string::npos) GTEST_SKIP() << said;
  EXPECT_NE(said.find("[  PASSED  ] 1 test."), std::string::npos) << said;
  const size_t figures = said.find("[ pid reuse ]");
  if (figures != std::string::npos)
    std::printf("%s", said.substr(figures, said.find('\n', figures) - figures + 1).c_str());
}

}  // namespace pid_reuse
