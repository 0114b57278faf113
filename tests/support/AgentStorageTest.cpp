/*
 * Gives a test its own folders, environment and network namespace, and runs the agent program
 * inside them. The constructor must finish before Start, because a started agent inherits the
 * environment and the namespace. Start passes the log path to the agent and WaitUntilUp polls that
 * file, so both need the same path.
 */
#include "support/AgentStorageTest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <utility>

#include "fs/util/GuardedFile.h"
#include "support/OwnNetNamespace.h"
#include "support/TestSecret.h"
#include "support/WaitFor.h"
#include "util/BencEntity.h"

std::string LoggedId(const std::string& log, const std::string& label) {
  const size_t at = log.find(label + ": ");
  // With the label "My PeerID" (9 characters) the id begins 11 past the match; a log cut off there
  // yields fewer than 40 characters.
  return at == std::string::npos ? "" : log.substr(at + label.size() + 2, 40);
}

AgentStorageTest::AgentStorageTest(std::string program)
    : program_(std::move(program)),
      tmpdir_("TMPDIR", temporary_.Path().c_str()),
      home_("HOME", homeFolder_.Path().c_str()),
      noDaemon_("QUORVEX_SYNC_NO_DAEMON", nullptr),
      debugLog_("QUORVEX_SYNC_DEBUG_LOG", nullptr),
      storage_(work_ / "storage") {
  // As open to other users as the system's own, for tests that run a program as one.
  EXPECT_EQ(chmod(temporary_.Path().c_str(), 01777), 0);
  EnterOwnNetNamespace();
  EXPECT_EQ(mkdir(storage_.c_str(), 0700), 0);
}

AgentStorageTest::~AgentStorageTest() {
  // The destructor's body runs before the members are destroyed, so the logs in the work folder
  // still exist here.
  ScanLogsForTestSecrets(work_.Path());
}

std::vector<std::string> AgentStorageTest::Arguments(const std::string& logPath,
                                                     const std::vector<std::string>& extra) const {
  std::vector<std::string> arguments = {program_, "--nodaemon", "--storage",
                                        storage_, "--log",      logPath};
  arguments.insert(arguments.end(), extra.begin(), extra.end());
  return arguments;
}

RunningProgram AgentStorageTest::Start(const std::string& logPath, const std::string& outputPath,
                                       const std::vector<std::string>& extra,
                                       const std::vector<std::pair<int, int>>& refusedCalls) const {
  return RunningProgram(Arguments(logPath, extra), work_.Path(), outputPath, refusedCalls);
}

bool AgentStorageTest::LogSaysUp(const std::string& logPath) {
  return ReadFileText(logPath).find(kAgentUpLine) != std::string::npos;
}

bool AgentStorageTest::WaitUntilUp(RunningProgram& agent, const std::string& logPath) {
  // An agent that ends also ends the wait, so the last check turns down one that logged the line
  // and then exited.
  return agent.Started() && WaitFor([&] { return LogSaysUp(logPath) || !agent.IsRunning(); }) &&
         agent.IsRunning();
}

bool AgentStorageTest::LoadsByItself(const std::string& path) const {
  const std::string probe = work_ / "probe";
  // link() fails on an existing name, so a leftover probe has to go first.
  unlink(probe.c_str());
  if (link(path.c_str(), probe.c_str()) != 0) return false;
  BencEntity loaded(BENC_DICT);
  const bool intact = LoadGuardedBencodedFile(probe, loaded) == kGuardedLoaded;
  unlink(probe.c_str());
  return intact;
}
