// The agent as built, in the foreground, answering the signals people send
// it: SIGTERM ends it in order, SIGHUP reloads its configuration file.

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "fs/util/GuardedFile.h"
#include "support/RunningProgram.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"
#include "util/BencEntity.h"

namespace {

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class AgentSignalTest : public testing::Test {
 protected:
  AgentSignalTest()
      : home_("HOME", homeFolder_.Path().c_str()),
        noDaemon_("QUORVEX_SYNC_NO_DAEMON", nullptr),
        debugLog_("QUORVEX_SYNC_DEBUG_LOG", nullptr) {}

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
  // The shutdown ran to its end and left both files whole, not their copies.
  EXPECT_LT(log.find("Received shutdown request"), log.rfind("] Shutdown\n")) << log;
  for (const char* name : {"sync.dat", "settings.dat"}) {
    BencEntity loaded(BENC_DICT);
    EXPECT_EQ(LoadGuardedBencodedFile(storage_ / name, loaded), kGuardedLoaded) << name;
  }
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
