#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/RunningProgram.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"

// The line an agent logs once its start is done and it is up.
constexpr const char* kAgentUpLine = "IPv6 is installed";

// The 40 characters logged after "label: " (a peer id), or "".
std::string LoggedId(const std::string& log, const std::string& label);

// Tests of the built agent program on a storage folder of its own, in a
// network namespace of the test's own with only loopback up: a fresh
// home folder, no background agent and no debug log from the test's
// environment, a temporary folder of its own (TMPDIR, so that nothing the
// agent or its scripts leave there outlives the test), and an empty "storage" folder in a work folder that also holds
// the logs and outputs. The program's path comes from the test program.
class AgentStorageTest : public ::testing::Test {
 protected:
  explicit AgentStorageTest(std::string program);
  // Scans the agents' logs for test secrets before the work folder goes.
  ~AgentStorageTest() override;

  // The agent on the storage folder in the foreground, logging to logPath,
  // with extra arguments after the others.
  std::vector<std::string> Arguments(const std::string& logPath,
                                     const std::vector<std::string>& extra = {}) const;
  // Starts the agent in the work folder, its output appended to outputPath,
  // with refusedCalls failing in it (RunningProgram).
  RunningProgram Start(const std::string& logPath, const std::string& outputPath,
                       const std::vector<std::string>& extra = {},
                       const std::vector<std::pair<int, int>>& refusedCalls = {}) const;
  // True when the log at logPath says the agent is up.
  static bool LogSaysUp(const std::string& logPath);
  // Waits until the agent is up or has ended; true when it is up and runs.
  static bool WaitUntilUp(RunningProgram& agent, const std::string& logPath);

  std::string StoragePath(const std::string& name) const { return storage_ + "/" + name; }
  std::string Stored(const std::string& name) const { return ReadFileText(StoragePath(name)); }
  // True when the file at path, without the copies beside it ("<path>.new",
  // "<path>.old"), holds an intact state file.
  bool LoadsByItself(const std::string& path) const;

  const std::string program_;
  TempFolder temporary_;
  ScopedEnv tmpdir_;
  TempFolder homeFolder_;
  TempFolder work_;
  ScopedEnv home_;
  ScopedEnv noDaemon_;
  ScopedEnv debugLog_;
  const std::string storage_;
};
