// The agent as built, in the foreground, answering the signals people send
// it: SIGTERM ends it in order (its worker threads joined), a repeated
// signal is the same request, a signal during the shutdown ends it at once,
// SIGHUP reloads its configuration file.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/AgentSignals.h"
#include "fs/util/GuardedFile.h"
#include "support/OwnNetNamespace.h"
#include "support/RunningProgram.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "support/TextCount.h"
#include "support/WaitFor.h"
#include "util/BencEntity.h"

namespace {

class AgentSignalTest : public testing::Test {
 protected:
  AgentSignalTest()
      : home_("HOME", homeFolder_.Path().c_str()),
        noDaemon_("QUORVEX_SYNC_NO_DAEMON", nullptr),
        debugLog_("QUORVEX_SYNC_DEBUG_LOG", nullptr) {
    EnterOwnNetNamespace();
  }

  std::vector<std::string> Arguments(std::vector<std::string> extra) const {
    std::vector<std::string> arguments = {QM_AGENT_PROGRAM, "--nodaemon", "--storage",
                                          storage_.Path(),  "--log",      LogPath()};
    arguments.insert(arguments.end(), extra.begin(), extra.end());
    return arguments;
  }
  std::string LogPath() const { return storage_ / "sync.log"; }
  std::string Log() const { return ReadFileText(LogPath()); }
  bool LogHas(const std::string& text) const { return Log().find(text) != std::string::npos; }

  // Sends the signal every 100 ms until the log holds text: a signal that
  // comes before the agent handles it is lost, and the main loop acts on it
  // only at its next tick.
  bool SignalUntilLogged(RunningProgram& agent, int signal, const std::string& text) {
    int polls = 0;
    return WaitFor([&] {
      if (LogHas(text)) return true;
      if (polls++ % 50 == 0) agent.Signal(signal);
      return false;
    });
  }

  TempFolder homeFolder_;
  TempFolder storage_;
  ScopedEnv home_;
  ScopedEnv noDaemon_;
  ScopedEnv debugLog_;
};

TEST_F(AgentSignalTest, SigtermIsLoggedOnceAndEndsTheAgentWithStatusZero) {
  RunningProgram agent(Arguments({}), storage_.Path(), storage_ / "output.txt");
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(WaitFor([&] { return LogHas("IPv6 is installed"); }));
  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_TRUE(WaitFor([&] { return !agent.IsRunning(); }));
  EXPECT_EQ(agent.Stop(), 0);
  const std::string log = Log();
  EXPECT_EQ(CountOf(log, "] Received shutdown request via signal 15\n"), 1u) << log;
  // Its sender is named: this test process.
  std::string name = ReadFileText("/proc/self/comm");
  name.erase(name.find_last_not_of('\n') + 1);
  EXPECT_EQ(CountOf(log, "] The shutdown signal came from pid " + std::to_string(getpid()) + " (" +
                             name + ", parent " + std::to_string(getppid()) + ", uid " +
                             std::to_string(getuid()) + ")\n"),
            1u)
      << log;
  // The shutdown ran to its end and left both files whole, not their copies.
  EXPECT_LT(log.find("Received shutdown request"), log.rfind("] Shutdown\n")) << log;
  for (const char* name : {"sync.dat", "settings.dat"}) {
    BencEntity loaded(BENC_DICT);
    EXPECT_EQ(LoadGuardedBencodedFile(storage_ / name, loaded), kGuardedLoaded) << name;
  }
}

// A sender names itself: a line feed in its name stays inside the one line
// that names it, for SIGINT as for SIGTERM, and the sender's parent is its
// own, read while it was there.
TEST_F(AgentSignalTest, ASendersChosenNameStaysInsideTheLineThatNamesIt) {
  for (const int signal : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal);
    std::filesystem::remove(LogPath());
    RunningProgram agent(Arguments({}), storage_.Path(), storage_ / "output.txt");
    ASSERT_TRUE(agent.Started());
    ASSERT_TRUE(WaitFor([&] { return LogHas("IPv6 is installed"); }));
    const pid_t target = agent.GetPid();
    const pid_t sender = fork();
    if (sender == 0) {
      prctl(PR_SET_NAME, "qm\n] Shutdown", 0, 0, 0);
      kill(target, signal);
      for (;;) pause();
    }
    ASSERT_GT(sender, 0);
    EXPECT_TRUE(WaitFor([&] { return !agent.IsRunning(); }));
    kill(sender, SIGKILL);
    waitpid(sender, nullptr, 0);
    const std::string log = Log();
    EXPECT_EQ(CountOf(log, "] The shutdown signal came from pid " + std::to_string(sender) +
                               " (qm\\n] Shutdown, parent " + std::to_string(getpid()) + ", uid " +
                               std::to_string(getuid()) + ")\n"),
              1u)
        << log;
    EXPECT_EQ(CountOf(log, "\n] Shutdown,"), 0u) << log;
  }
}

// An agent in a pid namespace of its own, stopped from outside it (a
// container's host): the sender has no id there, and the log says where it
// was rather than that no process sent the signal.
TEST_F(AgentSignalTest, ASenderOutsideTheAgentsPidNamespaceIsNamedSo) {
  if (geteuid() != 0) GTEST_SKIP() << "a pid namespace needs root";
  std::unique_ptr<RunningProgram> agent;
  bool unshared = false;
  // On a thread of its own: its children, not the test's, go to the namespace.
  std::thread([&] {
    unshared = unshare(CLONE_NEWPID) == 0;
    if (unshared) {
      agent =
          std::make_unique<RunningProgram>(Arguments({}), storage_.Path(), storage_ / "output.txt");
    }
  }).join();
  if (!unshared) GTEST_SKIP() << "no pid namespace: " << strerror(errno);
  ASSERT_TRUE(agent->Started());
  ASSERT_TRUE(WaitFor([&] { return LogHas("IPv6 is installed"); })) << Log();
  ASSERT_TRUE(agent->Signal(SIGTERM));
  EXPECT_TRUE(WaitFor([&] { return !agent->IsRunning(); }));
  EXPECT_EQ(agent->Stop(), 0);
  const std::string log = Log();
  EXPECT_EQ(CountOf(log,
                    "] The shutdown signal came from a process outside the agent's pid namespace "
                    "(uid " +
                        std::to_string(getuid()) + ")\n"),
            1u)
      << log;
}

// The names of the process's threads that are worker threads ("mw" and four
// lower-case hexadecimal digits).
bool IsWorkerThreadName(const std::string& comm) {
  if (comm.size() != 8 || comm.compare(0, 3, "mw ") != 0 || comm[7] != '\n') return false;
  return std::all_of(comm.begin() + 3, comm.begin() + 7,
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

size_t CountWorkerThreads(pid_t pid) {
  size_t count = 0;
  std::error_code error;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
    if (IsWorkerThreadName(ReadFileText(task.path() / "comm"))) ++count;
  }
  return count;
}

TEST_F(AgentSignalTest, WorkerThreadsRunFromTheStartAndAreJoinedAtTheOrderlyEnd) {
  RunningProgram agent(Arguments({}), storage_.Path(), storage_ / "output.txt");
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(WaitFor([&] { return LogHas("IPv6 is installed"); }));
  // One per online processor for the pool, one for the DNS resolver.
  const size_t processors = static_cast<size_t>(sysconf(_SC_NPROCESSORS_ONLN));
  EXPECT_TRUE(WaitFor([&] { return CountWorkerThreads(agent.GetPid()) == processors + 1; }))
      << CountWorkerThreads(agent.GetPid()) << " of " << processors + 1;
  EXPECT_EQ(CountWorkerThreads(agent.GetPid()), processors + 1);

  ASSERT_TRUE(agent.Signal(SIGTERM));
  EXPECT_TRUE(WaitFor([&] { return !agent.IsRunning(); }));
  EXPECT_EQ(agent.Stop(), 0);
  const std::string log = Log();
  // Every thread ended its loop before the shutdown's last line.
  EXPECT_EQ(CountOf(log, ", workers]: thread stop\n"), processors) << log;
  EXPECT_EQ(CountOf(log, ", dns]: thread stop\n"), 1u) << log;
  EXPECT_LT(log.rfind("]: thread stop\n"), log.rfind("] Shutdown\n")) << log;
}

// kill -INT twice in a row, as a double Ctrl-C or timeout's signal to the
// child and to its group delivers it: one request, one orderly shutdown.
TEST_F(AgentSignalTest, TwoQuickSigintsAreOneRequestAndEndInAnOrderlyShutdown) {
  RunningProgram agent(Arguments({}), storage_.Path(), storage_ / "output.txt");
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(WaitFor([&] { return LogHas("IPv6 is installed"); }));
  ASSERT_TRUE(agent.Signal(SIGINT));
  ASSERT_TRUE(agent.Signal(SIGINT));
  EXPECT_TRUE(WaitFor([&] { return !agent.IsRunning(); }));
  EXPECT_EQ(agent.Stop(), 0);
  const std::string log = Log();
  EXPECT_EQ(CountOf(log, "] Received shutdown request via signal 2\n"), 1u) << log;
  EXPECT_LT(log.find("Received shutdown request"), log.rfind("] Shutdown\n")) << log;
}

// The names of a process's threads.
std::vector<std::string> ThreadNames(const std::string& pid) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", error)) {
    // A thread that ends between the listing and the read fails the read
    // (ESRCH): it is simply no longer there.
    const int fd = open((task.path() / "comm").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buffer[64];
    const ssize_t n = read(fd, buffer, sizeof(buffer));
    close(fd);
    if (n <= 0) continue;
    std::string name(buffer, static_cast<size_t>(n));
    if (name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

bool HasThread(const std::string& pid, const std::string& name) {
  const std::vector<std::string> names = ThreadNames(pid);
  return std::find(names.begin(), names.end(), name) != names.end();
}

// The agent logs to standard error, a pipe the test fills once the agent has
// started: its log writer then waits, and so the shutdown cannot end (it
// joins the writer last). The core thread "mt" going shows the shutdown
// under way; a SIGTERM then, more than the repeat time after the first was
// handled, ends the agent by the signal.
TEST_F(AgentSignalTest, ASecondSigtermDuringTheShutdownEndsTheAgentAtOnce) {
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  const int readEnd = ends[0];
  const int writeEnd = ends[1];
  fcntl(readEnd, F_SETFL, O_NONBLOCK);
  fcntl(writeEnd, F_SETFL, O_NONBLOCK);
  std::string output;
  auto readOutput = [&] {
    char buffer[4096];
    for (ssize_t n; (n = read(readEnd, buffer, sizeof(buffer))) > 0;) output.append(buffer, n);
  };
  {
    // Opened anew by the agent through this process's descriptor: the agent's
    // writes block while the pipe is full.
    const std::string pipePath =
        "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(writeEnd);
    RunningProgram agent({QM_AGENT_PROGRAM, "--nodaemon", "--storage", storage_.Path()},
                         storage_.Path(), pipePath);
    ASSERT_TRUE(agent.Started());
    ASSERT_TRUE(WaitFor([&] {
      readOutput();
      return output.find("IPv6 is installed") != std::string::npos;
    })) << output;
    const std::string pid = ReadFileText(storage_ / "sync.pid");
    ASSERT_FALSE(pid.empty());
    const std::string agentPid = pid.substr(0, pid.find('\n'));
    ASSERT_TRUE(WaitFor([&] { return HasThread(agentPid, "mt"); }));

    const std::string filler(4096, '.');
    while (write(writeEnd, filler.data(), filler.size()) > 0) {
    }
    while (write(writeEnd, filler.data(), 1) > 0) {
    }
    ASSERT_TRUE(agent.Signal(SIGTERM));
    ASSERT_TRUE(WaitFor([&] { return !HasThread(agentPid, "mt"); }));
    // The agent times the first signal when its handler runs, which on a busy
    // machine can be well after it was sent; "mt" gone shows it has run.
    const auto firstAt = std::chrono::steady_clock::now();
    ASSERT_TRUE(WaitFor([&] {
      return std::chrono::steady_clock::now() - firstAt >
             std::chrono::milliseconds(kRepeatedShutdownSignalMs);
    }));
    ASSERT_TRUE(agent.IsRunning()) << "the shutdown waits for its log";

    ASSERT_TRUE(agent.Signal(SIGTERM));
    EXPECT_TRUE(WaitFor([&] { return !agent.IsRunning(); }));
    EXPECT_EQ(agent.Stop(), -1) << "ended by the signal, not by the shutdown";
  }
  close(readEnd);
  close(writeEnd);
}

TEST_F(AgentSignalTest, SighupReloadsTheConfigurationAndAnUnreadableFileKeepsTheAgentRunning) {
  storage_.Write("sync.conf",
                 R"({"device_name": "first", "management_server": {"host": "console:8443"}})");
  RunningProgram agent(Arguments({"--config", storage_ / "sync.conf"}), storage_.Path(),
                       storage_ / "output.txt");
  ASSERT_TRUE(agent.Started());
  ASSERT_TRUE(WaitFor([&] { return LogHas("IPv6 is installed"); }));
  EXPECT_TRUE(SignalUntilLogged(agent, SIGHUP, "] Reloading config file...\n"));

  storage_.Write("sync.conf", R"({"device_name": )");
  const std::string error = "] Error while reloading config: Error while parsing config file: ";
  EXPECT_TRUE(SignalUntilLogged(agent, SIGHUP, error)) << Log();
  // Reloads are serial: once the file is broken, none succeeds.
  const std::string log = Log();
  EXPECT_LT(log.rfind("Reloading config file..."), log.find(error));
  EXPECT_TRUE(agent.IsRunning());
  EXPECT_EQ(agent.Stop(), 0);
}

}  // namespace
