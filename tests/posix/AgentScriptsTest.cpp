// Scripts a console gives a built agent, as a script that prints without end
// or never ends would run them: the agent's memory stays within the output's
// bounds, its stop is never held by a script, a restart after a kill runs a
// job's script once, and no script file is left in the temporary folder.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/wait.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/SyncSecret.h"
#include "support/AgentStorageTest.h"
#include "support/MarkedProcesses.h"
#include "support/ResidentMemory.h"
#include "support/RunAsNobody.h"
#include "support/RunTool.h"
#include "support/ScopedEnv.h"
#include "support/TestConsole.h"
#include "support/TestSecret.h"
#include "support/WaitFor.h"

namespace {

constexpr const char* kApproveJobs = R"({"m":"status","subsystem":"auth","status":"approved"})";

// A figure of /proc/<pid>/status in KiB ("VmHWM", "VmRSS"); -1 when unreadable.
int64_t StatusKiB(pid_t pid, const std::string& name) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind(name + ":", 0) == 0) return std::stoll(line.substr(name.size() + 1));
  }
  return -1;
}

// Gone and reaped: no zombie either.
bool ProcessIsReaped(pid_t pid) {
  return !std::filesystem::exists("/proc/" + std::to_string(pid));
}

// Gone, or only waiting to be reaped.
bool ProcessIsGone(pid_t pid) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  return close == std::string::npos || stat.compare(close + 1, 3, " Z ") == 0;
}

// The lines of text that hold part.
std::string LinesWith(const std::string& text, const std::string& part) {
  std::string lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    if (line.find(part) != std::string::npos) lines += line.substr(0, 300) + "\n";
  }
  return lines;
}

// The process ids a script wrote to path, one a line.
std::vector<pid_t> PidsIn(const std::string& path) {
  std::vector<pid_t> pids;
  std::istringstream lines(ReadFileText(path));
  for (std::string line; std::getline(lines, line);) {
    // Never 0 or below: kill() would take them for a whole process group.
    if (const int pid = std::atoi(line.c_str()); pid > 0) pids.push_back(pid);
  }
  return pids;
}

// The agent's disk threads ("dw ...") held still while this lives, as a
// disk that writes nothing would hold them: each seized and interrupted
// with ptrace, let go at the end.
class HeldDiskThreads {
 public:
  explicit HeldDiskThreads(pid_t pid) {
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const auto& entry : std::filesystem::directory_iterator(tasks)) {
      if (ReadFileText(entry.path() / "comm").rfind("dw ", 0) != 0) continue;
      const pid_t tid = std::atoi(entry.path().filename().c_str());
      if (tid <= 0 || ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) != 0) continue;
      int status = 0;
      if (ptrace(PTRACE_INTERRUPT, tid, nullptr, nullptr) == 0 &&
          waitpid(tid, &status, __WALL) == tid) {
        held_.push_back(tid);
      } else {
        ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
      }
    }
  }
  ~HeldDiskThreads() {
    for (const pid_t tid : held_) ptrace(PTRACE_DETACH, tid, nullptr, nullptr);
  }
  HeldDiskThreads(const HeldDiskThreads&) = delete;
  HeldDiskThreads& operator=(const HeldDiskThreads&) = delete;
  size_t Count() const { return held_.size(); }

 private:
  std::vector<pid_t> held_;
};

class AgentScriptsTest : public AgentStorageTest {
 protected:
  AgentScriptsTest()
      : AgentStorageTest(QM_AGENT_PROGRAM), temporary_(MakeTemporary(work_ / "tmp")) {}
  ~AgentScriptsTest() override {
    // What a script let go left running goes with the test: only processes
    // of this test's agents, which hold its temporary folder and home, since
    // most ids in the files have ended long ago and may be others' by now.
    for (const std::string& file : pidFiles_) {
      KillProcessesWithEntry(PidsIn(file), {"TMPDIR=" + temporary_, "HOME=" + homeFolder_.Path()});
    }
  }

  static std::string MakeTemporary(const std::string& path) {
    std::filesystem::create_directories(path);
    return path;
  }
  // A file a script writes its process ids to; the test kills them at its end.
  std::string PidFile(const std::string& name) {
    pidFiles_.push_back(work_ / name);
    return pidFiles_.back();
  }
  RunningProgram StartAgent(TestConsole& console) {
    EXPECT_TRUE(console.Started());
    EXPECT_TRUE(WriteFileText(StoragePath("debug.txt"), R"({"log_mask":"FFFFFFFF"})"));
    EXPECT_TRUE(WriteFileText(
        work_ / "sync.conf", R"({"management_server": {"host": ")" + console.Address() + R"("}})"));
    // The agent's scripts go to a temporary folder of the test's own; its
    // memory figures follow what it holds.
    const ScopedEnv tmpdir("TMPDIR", temporary_.c_str());
    const std::string options = FreedMemoryReturnedAsanOptions();
    const ScopedEnv sanitizer("ASAN_OPTIONS", options.c_str());
    return Start(LogPath(), work_ / "output", {"--config", work_ / "sync.conf"});
  }
  std::string LogPath() const { return work_ / "sync.log"; }
  std::string Log() const { return ReadFileText(LogPath()); }
  bool WaitForLog(const std::string& text,
                  std::chrono::seconds deadline = std::chrono::seconds(60)) {
    return WaitFor([&] { return Log().find(text) != std::string::npos; }, deadline);
  }
  // The console's first scripted request goes again until it is answered:
  // a network reload at the agent's start may replace its link.
  bool FirstRequestAnswered(TestConsole& console) {
    return WaitFor(
        [&] {
          console.Send(RunFunction(0, "true"));
          return console.WaitForReceived("marlundCpu", 1, std::chrono::seconds(5));
        },
        std::chrono::seconds(90));
  }
  // A "runfunction" request of the workflow job's, its text run by /bin/sh.
  static std::string RunFunction(int n, const std::string& text) {
    return R"([{"m":"marlundCpu","cmd":"runfunction","id":{"job":"run1","n":)" + std::to_string(n) +
           R"(},"lang":"sh","name":"f","shell":"/bin/sh","args":[],"text":")" + text + "\"}]";
  }
  static std::string WorkflowPolicy() {
    return R"({"m":"policy","id":1,"folders":{"items":[{"id":"W","name":"W",)"
           R"("type":"workflowJob","workflowRunId":"run1","secret":")" +
           SyncSecret::GenerateNew().Text() + R"("}]}})";
  }
  // A policy with a script-only job whose script is text (no double quotes).
  std::string ScriptJobPolicy(int id, const std::string& text) {
    const std::string folder = work_ / "scripted";
    std::filesystem::create_directories(folder);
    return R"({"m":"policy","id":)" + std::to_string(id) +
           R"(,"folders":{"items":[{"id":"X","name":"X","jid":4,"secret":")" +
           SyncSecret::GenerateNew().Text() + R"(","path":")" + folder +
           R"(","type":"script","pre_command":{"linux":{"script":")" + text +
           R"(","shell":"/bin/sh","ext":"sh"}}}]}})";
  }
  // The script files the agent left in its temporary folder.
  std::vector<std::string> ScriptFiles() const {
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(temporary_)) {
      const std::string name = entry.path().filename();
      if (name.rfind("com.quorvex.MarlundAgent.", 0) == 0) files.push_back(name);
    }
    return files;
  }

  const std::string temporary_;
  std::vector<std::string> pidFiles_;
};

// Half a GiB without a line break from a console function, then a million
// lines from a job's script: what the agent holds stays within the reply's
// cap and the bounds of a script's reported lines, and both say what was cut.
TEST_F(AgentScriptsTest, AScriptsOutputIsBoundedInTheAgentsMemoryAndSaysWhatWasCut) {
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApproveJobs + "," +
                      WorkflowPolicy() + "]}]}");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(WaitForLog("MCPU Job=run1 created"));
  ASSERT_TRUE(FirstRequestAnswered(console));
  const int64_t before = StatusKiB(agent.GetPid(), "VmRSS");
  ASSERT_GT(before, 0);

  // The reply's 16 MiB of each stream are all the agent may hold of a
  // script's output, beside the bounded lines.
  const auto expectBounded = [&](const char* script) {
    const int64_t peak = StatusKiB(agent.GetPid(), "VmHWM");
    EXPECT_LT(peak - before, 96 * 1024)
        << script << ": VmRSS before " << before << " KiB, VmHWM " << peak << " KiB";
  };
  console.Send(RunFunction(1, "head -c 536870912 /dev/zero | tr '\\\\000' a"));
  ASSERT_TRUE(console.WaitForReceived("marlundCpu", 2, std::chrono::seconds(240)));
  EXPECT_NE(console.LastReceived("marlundCpu")
                .text.find("Script output too large: 520093697 bytes past the limit of 16777216 "
                           "were dropped"),
            std::string::npos)
      << console.LastReceived("marlundCpu").text;
  expectBounded("half a GiB without a line break");

  console.Send("[" + ScriptJobPolicy(2, "seq 1000000") + "]");
  EXPECT_TRUE(WaitForLog("bytes of 995000 lines not reported", std::chrono::seconds(240)))
      << LinesWith(Log(), "Script output cut: ");
  expectBounded("a million lines");
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(ScriptFiles(), std::vector<std::string>{});
}

// Started with the web UI password in its environment, the agent gives a
// console function that reads the environments (the one the function
// inherited, the agent's as the system shows it) no password, and a
// function that prints the password back has it masked in the agent's log.
TEST_F(AgentScriptsTest, AConsoleFunctionGetsNoWebUIPasswordFromTheAgentsEnvironment) {
  const std::string password = TestSecret("webuiPwFn-3k");
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApproveJobs + "," +
                      WorkflowPolicy() + "]}]}");
  RunningProgram agent = [&] {
    const ScopedEnv variable("QUORVEX_SYNC_WEBUI_PASSWORD", password.c_str());
    return StartAgent(console);
  }();
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(WaitForLog("MCPU Job=run1 created"));
  ASSERT_TRUE(FirstRequestAnswered(console));
  const std::string agentEnvironment = "/proc/" + std::to_string(agent.GetPid()) + "/environ";
  console.Send(RunFunction(1, "env; tr '\\\\000' '\\\\n' < " + agentEnvironment));
  ASSERT_TRUE(console.WaitForReceived("marlundCpu", 2, std::chrono::seconds(60)));
  const std::string environments = console.LastReceived("marlundCpu").text;
  EXPECT_NE(environments.find("TMPDIR="), std::string::npos) << environments;
  EXPECT_EQ(environments.find(password), std::string::npos) << environments;

  // Nor does the process that starts each function's keeper, forked before
  // the agent took the password out of its environment.
  console.Send(RunFunction(
      3,
      "p=$$; while [ $p -gt 1 ] && [ $(cat /proc/$p/comm) != qm-run-server ]; do "
      "p=$(awk '/^PPid:/ {print $2}' /proc/$p/status); done; [ $p -gt 1 ] || echo missing; "
      "tr '\\\\000' '\\\\n' < /proc/$p/environ; tr '\\\\000' ' ' < /proc/$p/cmdline"));
  ASSERT_TRUE(console.WaitForReceived("marlundCpu", 3, std::chrono::seconds(60)));
  const std::string server = console.LastReceived("marlundCpu").text;
  EXPECT_EQ(server.find("missing"), std::string::npos) << server;
  EXPECT_EQ(server.find(password), std::string::npos) << server;
  EXPECT_EQ(server.find(work_.Path()), std::string::npos) << "its arguments are wiped too";

  console.Send(RunFunction(2, "echo " + password));
  ASSERT_TRUE(console.WaitForReceived("marlundCpu", 4, std::chrono::seconds(60)));
  EXPECT_NE(console.LastReceived("marlundCpu").text.find(password), std::string::npos);
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(Log().find(password), std::string::npos) << LinesWith(Log(), "***");
}

// Eight functions at once, each printing one byte past its own bound of
// 16 MiB and waiting until all have printed: together they hold no more than
// the agent's 64 MiB, and the replies say how much that bound dropped, 64 MiB
// in all.
TEST_F(AgentScriptsTest, RunningFunctionsHoldTheAgentsBoundOfOutputTogether) {
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApproveJobs + "," +
                      WorkflowPolicy() + "]}]}");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(WaitForLog("MCPU Job=run1 created"));
  ASSERT_TRUE(FirstRequestAnswered(console));
  const size_t before = console.CountReceived("marlundCpu");
  const std::string printed = PidFile("printed");
  const std::string go = work_ / "go";
  constexpr int kFunctions = 8;
  for (int n = 1; n <= kFunctions; ++n) {
    console.Send(RunFunction(n, "head -c 16777217 /dev/zero | tr '\\\\000' a; echo $$ >> " +
                                    printed + "; while [ ! -e " + go + " ]; do sleep 0.1; done"));
  }
  ASSERT_TRUE(WaitFor([&] { return PidsIn(printed).size() == size_t{kFunctions}; },
                      std::chrono::seconds(120)))
      << LinesWith(Log(), "SCRIPT");
  ASSERT_TRUE(WriteFileText(go, "go"));
  ASSERT_TRUE(
      console.WaitForReceived("marlundCpu", before + kFunctions, std::chrono::seconds(120)));
  // What each reply says was dropped: the rest was held.
  const auto numberAfter = [](const std::string& text, const std::string& before) -> uint64_t {
    const size_t at = text.find(before);
    return at == std::string::npos ? 0
                                   : std::strtoull(text.c_str() + at + before.size(), nullptr, 10);
  };
  uint64_t dropped = 0;
  uint64_t agentDropped = 0;
  int tooLarge = 0;
  std::string texts;
  for (const TestConsole::Frame& frame : console.Received()) {
    if (frame.type != "marlundCpu" || frame.text.find("too large") == std::string::npos) continue;
    texts += frame.text + "\n";
    ++tooLarge;
    dropped += numberAfter(frame.text, "Script output too large: ");
    agentDropped += numberAfter(frame.text, "were dropped (");
  }
  EXPECT_EQ(tooLarge, kFunctions) << texts;
  // The bound, less what the agent held of other output meanwhile (a few
  // bytes of the scripts' errors), is what was held.
  const uint64_t held = uint64_t{kFunctions} * 16777217 - dropped;
  EXPECT_LE(held, uint64_t{64} << 20) << texts;
  EXPECT_GE(held, (uint64_t{64} << 20) - 4096) << texts;
  EXPECT_GE(agentDropped, uint64_t{kFunctions - 4} * (uint64_t{16} << 20) - 4096) << texts;
  // Answered, they hold nothing: a later function gets its whole output.
  console.Send(RunFunction(kFunctions + 1, "head -c 65536 /dev/zero | tr '\\\\000' b"));
  ASSERT_TRUE(
      console.WaitForReceived("marlundCpu", before + kFunctions + 1, std::chrono::seconds(120)));
  const std::string last = console.LastReceived("marlundCpu").text;
  EXPECT_NE(last.find(std::string(65536, 'b')), std::string::npos) << last.substr(0, 300);
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(ScriptFiles(), std::vector<std::string>{});
}

// Two hundred functions at once, each printing 2.7 MB, while the agent's
// disk writes nothing: the replies not yet sent or stored hold the agent's
// bound together, and every request is answered, with its whole output or
// an error that says why not.
TEST_F(AgentScriptsTest, RepliesOfManyFunctionsAtOnceHoldTheAgentsBoundAndAllAreAnswered) {
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApproveJobs + "," +
                      WorkflowPolicy() + "]}]}");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(WaitForLog("MCPU Job=run1 created"));
  ASSERT_TRUE(FirstRequestAnswered(console));
  const int64_t before = StatusKiB(agent.GetPid(), "VmRSS");
  ASSERT_GT(before, 0);
  const size_t first = console.CountReceived("marlundCpu");
  constexpr int kFunctions = 200;
  constexpr size_t kSize = 2700000;
  {
    const HeldDiskThreads held(agent.GetPid());
    ASSERT_GT(held.Count(), 0u);
    for (int n = 1; n <= kFunctions; ++n) {
      console.Send(
          RunFunction(n, "head -c " + std::to_string(kSize) + " /dev/zero | tr '\\\\000' p"));
    }
    EXPECT_TRUE(
        console.WaitForReceived("marlundCpu", first + kFunctions, std::chrono::seconds(240)))
        << console.CountReceived("marlundCpu") - first << " answered\n"
        << LinesWith(Log(), "ORX[") << LinesWith(Log(), "SCRIPT");
  }
  // Each request's reply: its whole value, or an error.
  const auto answers = [&] {
    std::map<int, char> byRequest;
    const std::string value = "\"value\":\"" + std::string(4096, 'p');
    for (const TestConsole::Frame& frame : console.Received()) {
      if (frame.type != "marlundCpu") continue;
      const size_t at = frame.text.find("\"n\":");
      if (at == std::string::npos) continue;
      const int n = std::atoi(frame.text.c_str() + at + 4);
      if (frame.text.size() > kSize && frame.text.find(value) != std::string::npos) {
        byRequest[n] = 'w';
      } else if (frame.text.find("\"error\":") != std::string::npos) {
        byRequest.emplace(n, 'e');
      }
    }
    return byRequest;
  };
  const std::map<int, char> answered = answers();
  int whole = 0;
  for (int n = 1; n <= kFunctions; ++n) {
    EXPECT_EQ(answered.count(n), 1u) << "request " << n;
    if (answered.count(n) != 0 && answered.at(n) == 'w') ++whole;
  }
  EXPECT_GT(whole, 0);
  // The running functions' 64 MiB of output, the replies waiting to be
  // sent or stored (8 and 32 MiB) and the copies a reply takes on its way.
  const int64_t peak = StatusKiB(agent.GetPid(), "VmHWM");
  EXPECT_LT(peak - before, 320 * 1024)
      << "VmRSS before " << before << " KiB, VmHWM " << peak << " KiB, " << whole << " whole";
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(ScriptFiles(), std::vector<std::string>{});
}

// Console functions that never end, one in a session of its own and one
// that leaves a process on its output: the stop ends them all at once.
TEST_F(AgentScriptsTest, AStopEndsEveryConsoleScriptAtOnceASessionOfItsOwnIncluded) {
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApproveJobs + "," +
                      WorkflowPolicy() + "]}]}");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(WaitForLog("MCPU Job=run1 created"));
  ASSERT_TRUE(FirstRequestAnswered(console));
  const std::string waits = PidFile("waits");
  const std::string session = PidFile("session");
  const std::string output = PidFile("output");
  console.Send(
      RunFunction(1, "echo $$ > " + waits + "; sleep 100000 & echo $! >> " + waits + "; wait"));
  console.Send(RunFunction(2, "setsid sleep 100000 > /dev/null 2>&1 & echo $! > " + session +
                                  "; sleep 100000 & echo $! >> " + session + "; wait"));
  // The script ends at once; what it started holds its output.
  console.Send(RunFunction(3, "sleep 100000 & echo $! > " + output + "; exit 0"));
  for (const std::string& file : {waits, session, output}) {
    ASSERT_TRUE(WaitFor([&] { return PidsIn(file).size() == (file == output ? 1u : 2u); })) << file;
  }
  ASSERT_TRUE(WaitFor([&] { return getsid(PidsIn(session)[0]) == PidsIn(session)[0]; }));
  const auto stopping = std::chrono::steady_clock::now();
  EXPECT_EQ(agent.Stop(), 0);
  const auto took = std::chrono::steady_clock::now() - stopping;
  // No grace: the stop takes what a stop without scripts takes.
  EXPECT_LT(took, std::chrono::seconds(20))
      << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
  for (const std::string& file : {waits, session, output}) {
    for (const pid_t pid : PidsIn(file)) {
      EXPECT_TRUE(WaitFor([&] { return ProcessIsGone(pid); }, std::chrono::seconds(10)))
          << file << " " << pid;
    }
  }
  EXPECT_EQ(ScriptFiles(), std::vector<std::string>{});
}

// A job's script that never ends: a kill of the agent leaves it, a stop lets
// it run on without waiting; each next start ends what is left and runs the
// script again, so that one copy runs at any time, and removes the file the
// killed agent left.
TEST_F(AgentScriptsTest, AJobsScriptRunsOnceAcrossAKillAndAStopOfTheAgent) {
  const std::string starts = PidFile("starts");
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApproveJobs + "," +
                      ScriptJobPolicy(1, "echo $$ >> " + starts + "; sleep 100000 & echo $! >> " +
                                             starts + "; wait") +
                      "]}]}");
  const auto copyRunning = [&](size_t copies) {
    return WaitFor([&] { return PidsIn(starts).size() == 2 * copies; }, std::chrono::seconds(90));
  };
  const auto expectOnlyTheLastCopy = [&] {
    const std::vector<pid_t> pids = PidsIn(starts);
    for (size_t i = 0; i + 2 < pids.size(); ++i) {
      EXPECT_TRUE(WaitFor([&] { return ProcessIsGone(pids[i]); }, std::chrono::seconds(10)))
          << "copy " << i / 2 << " still runs: " << pids[i];
    }
    EXPECT_FALSE(ProcessIsGone(pids[pids.size() - 2]));
    EXPECT_FALSE(ProcessIsGone(pids.back()));
  };
  {
    RunningProgram agent = StartAgent(console);
    ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
    ASSERT_TRUE(copyRunning(1)) << ReadFileText(starts);
    EXPECT_EQ(ScriptFiles().size(), 1u);
    agent.Kill();
  }
  {
    RunningProgram agent = StartAgent(console);
    ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
    ASSERT_TRUE(copyRunning(2)) << ReadFileText(starts);
    expectOnlyTheLastCopy();
    EXPECT_EQ(ScriptFiles().size(), 1u) << "the killed agent's file is gone";
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(agent.Stop(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - stopping, std::chrono::seconds(20));
    EXPECT_FALSE(ProcessIsGone(PidsIn(starts).back())) << "the script runs on past the stop";
  }
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(copyRunning(3)) << ReadFileText(starts);
  expectOnlyTheLastCopy();
  EXPECT_EQ(agent.Stop(), 0);
  EXPECT_EQ(ScriptFiles(), std::vector<std::string>{});
}

// Functions whose shell exits at once while what it started holds its
// output (`cmd &`, a service started without redirecting its output, a
// daemon forked twice, `setsid cmd &`, a child that keeps only its standard
// error or writes on after the exit), as many as the agent runs at once
// (max_running_scripts, 32), then a plain function: each is answered with
// what it printed, as JSON text, within seconds; each shell is reaped, what
// it left is ended, no file stays, and the last one gets a place.
TEST_F(AgentScriptsTest, AScriptsOwnExitEndsItsRunWhateverItLeftOnItsOutput) {
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApproveJobs + "," +
                      WorkflowPolicy() + "]}]}");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(WaitForLog("MCPU Job=run1 created"));
  ASSERT_TRUE(FirstRequestAnswered(console));
  const size_t before = console.CountReceived("marlundCpu");
  const std::string shells = PidFile("shells");
  const std::string left = PidFile("left");
  constexpr int kHolding = 32;
  // The shapes, in turn: each records what it left and prints %s, its
  // answer.
  const std::string shapes[] = {
      "sleep 100001 & echo $! >> " + left + "; echo %s; exit 0",
      "(sleep 100000 & echo $! >> " + left + ") ; echo %s",
      // A daemon forked twice that keeps only its standard error.
      "( (sleep 100002 > /dev/null & echo $! >> " + left + ") & ) ; echo %s",
      // A session and group of its own: only the run's mark finds it.
      "setsid sleep 100003 & echo $! >> " + left + "; echo %s; exit 0",
      // A child that closes its standard output and keeps its error.
      "(exec >&-; sleep 100004) & echo $! >> " + left + "; echo %s",
      // A child that writes a megabyte after the exit, then waits (the
      // replies together stay below what the console link holds unread).
      "(sleep 0.2; head -c 1000000 /dev/zero | tr '\\\\0' z; sleep 100005) & echo $! >> " + left +
          "; echo %s; exit 0",
  };
  const auto sent = std::chrono::steady_clock::now();
  for (int n = 1; n <= kHolding; ++n) {
    const std::string answer = "answer" + std::to_string(n) + "-";
    std::string text = shapes[static_cast<size_t>(n) % std::size(shapes)];
    text.replace(text.find("%s"), 2, answer);
    console.Send(RunFunction(n, "echo $$ >> " + shells + "; " + text));
  }
  // Not UTF-8: the reply carries U+FFFD in its place.
  console.Send(RunFunction(kHolding + 1, "printf 'plain\\\\377'"));
  // A NUL byte stays, escaped, with what follows it.
  console.Send(RunFunction(kHolding + 2, "printf 'before\\\\000after'"));
  const auto replies = [&] {
    std::string texts;
    for (const TestConsole::Frame& frame : console.Received()) {
      if (frame.type == "marlundCpu") texts += frame.text + "\n";
    }
    return texts;
  };
  ASSERT_TRUE(
      console.WaitForReceived("marlundCpu", before + kHolding + 2, std::chrono::seconds(60)))
      << LinesWith(Log(), "SCRIPT") << replies();
  const auto took = std::chrono::steady_clock::now() - sent;
  // 1.5 s of reading after each exit; the rest is a loaded machine's margin.
  EXPECT_LT(took, std::chrono::seconds(30))
      << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
  const std::string texts = replies();
  for (int n = 1; n <= kHolding; ++n) {
    EXPECT_NE(texts.find("\"answer" + std::to_string(n) + "-"), std::string::npos) << n;
  }
  EXPECT_NE(texts.find("\"plain\xEF\xBF\xBD\""), std::string::npos) << texts;
  EXPECT_EQ(texts.find('\xFF'), std::string::npos) << texts;
  EXPECT_NE(texts.find("\"before\\u0000after\""), std::string::npos) << texts;
  EXPECT_TRUE(WaitForLog("SCRIPT: f: ended, what it started held its output"))
      << LinesWith(Log(), "SCRIPT:");
  ASSERT_EQ(PidsIn(shells).size(), static_cast<size_t>(kHolding));
  ASSERT_EQ(PidsIn(left).size(), static_cast<size_t>(kHolding));
  for (const pid_t pid : PidsIn(shells)) {
    EXPECT_TRUE(WaitFor([&] { return ProcessIsReaped(pid); }, std::chrono::seconds(10)))
        << "the shell " << pid << " is not reaped";
  }
  for (const pid_t pid : PidsIn(left)) {
    EXPECT_TRUE(WaitFor([&] { return ProcessIsGone(pid); }, std::chrono::seconds(10)))
        << "what a shell left, " << pid << ", still runs";
  }
  EXPECT_EQ(ScriptFiles(), std::vector<std::string>{});
  EXPECT_EQ(agent.Stop(), 0);
}

// Functions whose scripts leave a process that cleared its environment (the
// run's mark with it), left the session and was orphaned: it ends with the
// run, whether the script ends on its own, the agent stops, or the agent is
// killed.
TEST_F(AgentScriptsTest, WhatAScriptLeavesEndsWithItsRunWhateverItShed) {
  const std::string marker = "86400." + std::to_string(getpid());
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApproveJobs + "," +
                      WorkflowPolicy() + "]}]}");
  // The mark is put together in the shell: only the sleep (and what starts
  // it) carries it whole. The script goes on once the sleep runs.
  const auto leaving = [&](int n, const std::string& then) {
    return "M=" + marker + "; M=${M}" + std::to_string(n) +
           "; env -i M=$M setsid sh -c 'sleep $M &' > /dev/null 2>&1\\n"
           "while ! pgrep -f $M > /dev/null; do sleep 0.05; done; " +
           then;
  };
  const auto marked = [&](int n) { return LiveProcessesMarked(marker + std::to_string(n)); };
  const auto gone = [&](int n) {
    return WaitFor([&] { return marked(n).empty(); }, std::chrono::seconds(10));
  };
  struct KillLeft {
    std::string marker;
    ~KillLeft() { KillProcessesMarked(marker); }
  } killLeft{marker};
  for (const bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "the agent killed" : "the agent stopped");
    RunningProgram agent = StartAgent(console);
    ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
    ASSERT_TRUE(WaitForLog("MCPU Job=run1 created"));
    // The console's count goes on from the last start: this start's link
    // is up once a request of its own is answered.
    size_t before = console.CountReceived("marlundCpu");
    ASSERT_TRUE(WaitFor(
        [&] {
          console.Send(RunFunction(killed ? 10 : 0, "true"));
          return console.WaitForReceived("marlundCpu", before + 1, std::chrono::seconds(5));
        },
        std::chrono::seconds(90)));
    before = console.CountReceived("marlundCpu");
    const int ends = killed ? 3 : 1;
    const int stays = ends + 1;
    console.Send(RunFunction(ends, leaving(ends, "echo ended")));
    ASSERT_TRUE(console.WaitForReceived("marlundCpu", before + 1, std::chrono::seconds(60)))
        << LinesWith(Log(), "SCRIPT");
    EXPECT_TRUE(gone(ends)) << "what a finished run left still runs";
    console.Send(RunFunction(stays, leaving(stays, "sleep 100000")));
    ASSERT_TRUE(WaitFor([&] { return !marked(stays).empty(); }, std::chrono::seconds(60)));
    if (killed) {
      agent.Kill();
    } else {
      EXPECT_EQ(agent.Stop(), 0);
    }
    EXPECT_TRUE(gone(stays)) << "what a running script left outlived the agent";
  }
}

// A job whose pre-script exits leaving a process on its output goes on past
// the script.
TEST_F(AgentScriptsTest, AJobsScriptThatLeavesAProcessOnItsOutputLetsTheJobGoOn) {
  const std::string left = PidFile("left");
  TestConsole console(
      std::string(R"({"rules":[{"on":"id","send":[)") + kApproveJobs + "," +
      ScriptJobPolicy(1, "echo $$ > " + left + "; sleep 100001 & echo $! >> " + left + "; exit 0") +
      "]}]}");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(WaitFor([&] { return PidsIn(left).size() == 2u; }, std::chrono::seconds(90)));
  EXPECT_TRUE(
      WaitForLog(R"(from "EXECUTING_COMPLETE_SCRIPT" to "COMPLETED")", std::chrono::seconds(30)))
      << LinesWith(Log(), "TRANSFER[");
  const std::vector<pid_t> pids = PidsIn(left);
  EXPECT_TRUE(WaitFor([&] { return ProcessIsReaped(pids[0]); }, std::chrono::seconds(10)));
  EXPECT_TRUE(WaitFor([&] { return ProcessIsGone(pids[1]); }, std::chrono::seconds(10)));
  EXPECT_EQ(ScriptFiles(), std::vector<std::string>{});
  EXPECT_EQ(agent.Stop(), 0);
}

// The answers a console got to its requests, in the order they came:
// the "n" of each one's id, with 'w' for the whole value of count times c
// or 'e' for an error asking again.
std::vector<std::pair<int, char>> AnswersInOrder(const TestConsole& console, size_t count, char c) {
  std::vector<std::pair<int, char>> answers;
  const std::string whole(count, c);
  for (const TestConsole::Frame& frame : console.Received()) {
    if (frame.type != "marlundCpu") continue;
    const size_t at = frame.text.find("\"n\":");
    if (at == std::string::npos) continue;
    const int n = std::atoi(frame.text.c_str() + at + 4);
    if (frame.text.find(whole) != std::string::npos) {
      answers.emplace_back(n, 'w');
    } else if (frame.text.find("reads slower than the agent answers; ask again") !=
               std::string::npos) {
      answers.emplace_back(n, 'e');
    }
  }
  return answers;
}

// The same by request: a whole value counts over an error.
std::map<int, char> AnswersByRequest(const TestConsole& console, size_t count, char c) {
  std::map<int, char> answers;
  for (const auto& [n, kind] : AnswersInOrder(console, count, c)) {
    if (kind == 'w') {
      answers[n] = 'w';
    } else {
      answers.emplace(n, 'e');
    }
  }
  return answers;
}

// A console that reads slower than its functions answer: past the link's
// unread bound a reply gives way to a short error naming its request, so
// that every request is answered, none in silence.
TEST_F(AgentScriptsTest, EveryRequestOfAConsoleThatReadsSlowerThanTheRepliesComeIsAnswered) {
  TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApproveJobs + "," +
                      WorkflowPolicy() + R"(]},{"on":"marlundCpu","nth":1,"rate":2000000}]})");
  RunningProgram agent = StartAgent(console);
  ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
  ASSERT_TRUE(WaitForLog("MCPU Job=run1 created"));
  ASSERT_TRUE(FirstRequestAnswered(console));
  // 24 MB owed at once, read at 2 MB a second.
  constexpr int kReplies = 8;
  constexpr size_t kSize = 3000000;
  for (int n = 1; n <= kReplies; ++n) {
    console.Send(
        RunFunction(n, "head -c " + std::to_string(kSize) + " /dev/zero | tr '\\\\000' r"));
  }
  EXPECT_TRUE(WaitFor([&] { return AnswersByRequest(console, kSize, 'r').size() == kReplies; },
                      std::chrono::seconds(180)))
      << LinesWith(Log(), "ORX[");
  const std::map<int, char> answers = AnswersByRequest(console, kSize, 'r');
  for (int n = 1; n <= kReplies; ++n) EXPECT_EQ(answers.count(n), 1u) << "request " << n;
  // The link held some whole: the first to come, whichever function ended
  // first, went on an empty link; the rest were answered by the error, on a
  // line.
  const std::vector<std::pair<int, char>> inOrder = AnswersInOrder(console, kSize, 'r');
  ASSERT_FALSE(inOrder.empty());
  EXPECT_EQ(inOrder.front().second, 'w') << "request " << inOrder.front().first;
  EXPECT_TRUE(WaitForLog("replies answered by an error instead")) << LinesWith(Log(), "ORX[");
  EXPECT_EQ(agent.Stop(), 0);
}

}  // namespace

// The stop while the run server is stopped (SIGSTOP) with a function waiting
// for it, and while the keeper of a running function is stopped: neither
// answers, and the agent still ends within the stop's bound, the run not
// started or ended, as its log says.
TEST_F(AgentScriptsTest, TheStopEndsWhateverTheRunServerOrAKeeperDoes) {
  const struct {
    const char* held;
    const char* logged;
  } cases[] = {{"the run server", "no keeper took the run, which is not started"},
               {"a keeper", "did not end the run in"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.held);
    TestConsole console(std::string(R"({"rules":[{"on":"id","send":[)") + kApproveJobs + "," +
                        WorkflowPolicy() + "]}]}");
    RunningProgram agent = StartAgent(console);
    ASSERT_TRUE(WaitUntilUp(agent, LogPath()));
    ASSERT_TRUE(WaitForLog("MCPU Job=run1 created"));
    ASSERT_TRUE(FirstRequestAnswered(console));
    const bool server = std::string(c.held) == "the run server";
    const std::string held = PidFile(server ? "held-server" : "held-keeper");
    if (server) {
      // The script's parent is its keeper, whose parent is the run server.
      console.Send(RunFunction(1, "awk '/^PPid:/ {print $2}' /proc/$PPID/status > " + held));
      ASSERT_TRUE(console.WaitForReceived("marlundCpu", 2, std::chrono::seconds(60)));
    } else {
      // The script's parent is its keeper.
      console.Send(RunFunction(1, "echo $PPID > " + held + "; sleep 100; echo done"));
    }
    ASSERT_TRUE(WaitFor([&] { return PidsIn(held).size() == 1; })) << Log();
    const pid_t pid = PidsIn(held)[0];
    ASSERT_GT(pid, 1);
    ASSERT_EQ(kill(pid, SIGSTOP), 0) << pid << " " << strerror(errno) << " " << ReadFileText(held);
    if (server) {
      // The second function's script is written; its run waits for the server.
      console.Send(RunFunction(2, "echo two"));
      ASSERT_TRUE(WaitFor([&] { return !ScriptFiles().empty(); })) << Log();
    }
    const auto stopping = std::chrono::steady_clock::now();
    EXPECT_EQ(agent.Stop(), 0);
    const auto took = std::chrono::steady_clock::now() - stopping;
    kill(pid, SIGCONT);
    std::printf("the stop with %s stopped took %.2f s\n", c.held,
                std::chrono::duration<double>(took).count());
    EXPECT_LT(took, std::chrono::seconds(30))
        << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s";
    const std::string log = Log();
    EXPECT_NE(log.find(c.logged), std::string::npos)
        << log.substr(log.size() - std::min<size_t>(log.size(), 6000));
    // Let go again, the server or keeper ends on its own: its agent is gone.
    EXPECT_TRUE(WaitFor([&] { return ProcessIsGone(pid); }, std::chrono::seconds(30))) << pid;
    pidFiles_.pop_back();
  }
}

// The agent as nobody under a process limit of nobody's tasks on the machine
// and a few more than it runs on once it is up, 200 functions asked at once:
// the threads and keepers the system refuses fail the functions that asked
// for them, each answered with its error, and the agent lives on and runs
// the next.
TEST_F(AgentScriptsTest, FunctionsTheSystemHasNoTasksForFailAndTheAgentServesTheNext) {
  if (!CanRunAsNobody()) GTEST_SKIP() << "needs root and a user \"nobody\" to switch to";
  const std::string placed = PlaceForNobody(QM_AGENT_PROGRAM, work_ / "program");
  ASSERT_FALSE(placed.empty());
  ASSERT_TRUE(WriteFileText(StoragePath("debug.txt"), R"({"log_mask":"FFFFFFFF"})"));
  for (const std::string& folder :
       {work_.Path(), homeFolder_.Path(), AgentStorageTest::temporary_.Path()}) {
    ASSERT_EQ(RunTool({"chown", "-R", "nobody:", folder}).exitCode, 0) << folder;
  }
  const ScopedEnv tmpdir("TMPDIR", temporary_.c_str());
  const auto nobodysTasks = [] {
    return std::atoi(RunTool({"sh", "-c", "ps -L -u nobody --no-headers | wc -l"}).output.c_str());
  };
  // The agent as nobody under the process limit, on a console of its own.
  const auto start = [&](TestConsole& console, int limit) {
    EXPECT_TRUE(WriteFileText(
        work_ / "sync.conf", R"({"management_server": {"host": ")" + console.Address() + R"("}})"));
    std::string run = "shift; exec env LD_LIBRARY_PATH=" + work_ / "program" +
                      " prlimit --nproc=" + std::to_string(limit);
    for (const std::string& word : AsNobody()) run += " " + word;
    run += " " + placed + " \"$@\"";
    std::vector<std::string> command = {"sh", "-c", run, "sh"};
    const std::vector<std::string> arguments =
        Arguments(LogPath(), {"--config", work_ / "sync.conf"});
    command.insert(command.end(), arguments.begin(), arguments.end());
    return std::make_unique<RunningProgram>(command, work_.Path(), work_ / "output");
  };
  const std::string rules = std::string(R"({"rules":[{"on":"id","send":[)") + kApproveJobs + "," +
                            WorkflowPolicy() + "]}]}";
  TestConsole console(rules);
  const int limit = nobodysTasks() + 120;
  const std::unique_ptr<RunningProgram> agent = start(console, limit);
  ASSERT_TRUE(WaitUntilUp(*agent, LogPath())) << ReadFileText(work_ / "output");
  ASSERT_TRUE(FirstRequestAnswered(console));
  const int agentsTasks = static_cast<int>(std::distance(
      std::filesystem::directory_iterator("/proc/" + std::to_string(agent->GetPid()) + "/task"),
      std::filesystem::directory_iterator()));
  // Then its soft limit a few tasks above what nobody holds now, set as
  // nobody (who may lower its own): most of the burst's threads and keepers
  // are refused, whatever the machine's pace.
  const auto softLimit = [&](int tasks) {
    std::vector<std::string> set = AsNobody();
    for (const std::string& word :
         {std::string("prlimit"), std::string("--pid"), std::to_string(agent->GetPid()),
          "--nproc=" + std::to_string(tasks) + ":" + std::to_string(limit)}) {
      set.push_back(word);
    }
    const ToolResult result = RunTool(set);
    EXPECT_EQ(result.exitCode, 0) << result.output;
    return result.exitCode == 0;
  };
  // Never above the hard limit: nobody's tasks of other tests (another
  // copy of this one included) may have grown past it since the start.
  ASSERT_TRUE(softLimit(std::min(nobodysTasks() + 8, limit)));
  const size_t before = console.CountReceived("marlundCpu");
  constexpr int kFunctions = 200;
  std::string frames;
  for (int n = 1; n <= kFunctions; ++n) {
    const std::string frame = RunFunction(n, "sleep 3; echo ok" + std::to_string(n));
    frames += (frames.empty() ? "[" : ",") + frame.substr(1, frame.size() - 2);
  }
  console.Send(frames + "]");
  EXPECT_TRUE(console.WaitForReceived("marlundCpu", before + kFunctions, std::chrono::seconds(150)))
      << console.CountReceived("marlundCpu") - before << " of " << kFunctions << " answered";
  ASSERT_TRUE(agent->IsRunning()) << ReadFileText(work_ / "output");
  size_t ran = 0;
  for (const TestConsole::Frame& frame : console.Received()) {
    for (size_t at = frame.text.find("ok"); frame.type == "marlundCpu" && at != std::string::npos;
         at = frame.text.find("ok", at + 1)) {
      if (at + 2 < frame.text.size() &&
          std::isdigit(static_cast<unsigned char>(frame.text[at + 2]))) {
        ++ran;
        break;
      }
    }
  }
  std::printf(
      "the agent serves on %d tasks; %zu of %d functions ran, the rest answered with "
      "their error\n",
      agentsTasks, ran, kFunctions);
  EXPECT_LT(ran, static_cast<size_t>(kFunctions)) << "nothing was refused";
  EXPECT_TRUE(WaitForLog("the system refused a new thread"));
  // The next function runs once the tasks of the burst are free again (the
  // limit counts all of nobody's, other tests' included): asked again until
  // it does, under the limit the agent started with.
  ASSERT_TRUE(softLimit(limit));
  int next = kFunctions;
  std::string reply;
  EXPECT_TRUE(WaitFor(
      [&] {
        const size_t answered = console.CountReceived("marlundCpu");
        console.Send(RunFunction(++next, "echo after"));
        if (!console.WaitForReceived("marlundCpu", answered + 1, std::chrono::seconds(30))) {
          return false;
        }
        reply = console.LastReceived("marlundCpu").text;
        return reply.find("after") != std::string::npos;
      },
      std::chrono::seconds(90), std::chrono::seconds(2)))
      << reply;
  EXPECT_TRUE(agent->IsRunning());
  EXPECT_EQ(agent->Stop(), 0);
}
