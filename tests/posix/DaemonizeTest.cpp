#include "posix/Daemonize.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "crypto/AppSecrets.h"
#include "posix/CommandLineOptions.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "util/CommandLineParser.h"

namespace {

constexpr const char* kKeyPipeVariable = "QUORVEX_SYNC_KEY_PIPE";
constexpr const char* kReadyPipeVariable = "QUORVEX_SYNC_READY_PIPE";

struct Pipe {
  Pipe() {
    int ends[2];
    EXPECT_EQ(pipe2(ends, O_CLOEXEC), 0);
    readEnd = ends[0];
    writeEnd = ends[1];
  }
  ~Pipe() {
    Close(readEnd);
    Close(writeEnd);
  }
  static void Close(int& descriptor) {
    if (descriptor >= 0) close(descriptor);
    descriptor = -1;
  }
  int readEnd = -1;
  int writeEnd = -1;
};

bool IsOpen(int descriptor) {
  return fcntl(descriptor, F_GETFD) >= 0;
}

TEST(Daemonize, TheAgentStaysInTheForegroundOnlyWhenAskedExactly) {
  struct Case {
    const char* variable;  // QUORVEX_SYNC_NO_DAEMON; null: unset
    bool option;           // --nodaemon given
    bool noDaemon;
  };
  const std::vector<Case> cases = {
      {nullptr, false, false}, {"1", false, true},    {"yes", false, false},
      {"11", false, false},    {"", false, false},    {"0", false, false},
      {" 1", false, false},    {nullptr, true, true}, {"0", true, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(std::string(test.variable == nullptr ? "(unset)" : test.variable) +
                 (test.option ? " --nodaemon" : ""));
    ScopedEnv variable("QUORVEX_SYNC_NO_DAEMON", test.variable);
    std::vector<const char*> arguments = {"marlund-agent", "--storage", "x"};
    if (test.option) arguments.push_back("--NoDaemon");
    CommandLineParser parser(kCommandLineOptions, kCommandLineOptionCount);
    ASSERT_TRUE(parser.Parse(static_cast<int>(arguments.size()), arguments.data()));
    EXPECT_EQ(IsNoDaemon(parser), test.noDaemon);
  }
}

TEST(Daemonize, TheFirstProcessTellsWhetherTheBackgroundProcessCameUp) {
  struct Case {
    const char* behaviour;
    int status;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"up", 0, ""},
      {"exit 1", 1, "exit status 1"},
      {"exit 254", 254, "exit status 254"},
      // Ending before being up is a failure whatever the status says.
      {"exit 0", 1, "exit status 0"},
      {"killed", 128 + SIGKILL, "ended by signal 9"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.behaviour);
    Pipe ready;
    const std::string behaviour = test.behaviour;
    const pid_t child = fork();
    if (child == 0) {
      close(ready.readEnd);
      if (behaviour == "up") {
        const char up = '1';
        if (write(ready.writeEnd, &up, 1) != 1) _exit(100);
        _exit(3);
      }
      if (behaviour == "killed") raise(SIGKILL);
      _exit(atoi(behaviour.c_str() + 5));
    }
    ASSERT_GT(child, 0);
    Pipe::Close(ready.writeEnd);
    std::string reason;
    EXPECT_EQ(WaitForBackgroundStart(child, ready.readEnd, reason), test.status);
    EXPECT_FALSE(IsOpen(ready.readEnd));
    ready.readEnd = -1;
    const std::string expected =
        test.reason.empty() ? ""
                            : "Quorvex Marlund Agent failed to start in the background (pid " +
                                  std::to_string(child) + "): " + test.reason;
    EXPECT_EQ(reason, expected);
    // A process that is up is left running; this one ends by itself.
    if (test.status == 0) {
      EXPECT_EQ(waitpid(child, nullptr, 0), child);
    }
  }
}

class StartupHandoverTest : public ::testing::Test {
 protected:
  ScopedEnv key_{AppSecrets::kKeyVariable, nullptr};
  ScopedEnv keyPipe_{kKeyPipeVariable, nullptr};
  ScopedEnv readyPipe_{kReadyPipeVariable, nullptr};
};

// The digest the key text gives when it comes through the environment.
Secrets::Blob KeyFromEnvironment(const char* text) {
  ScopedEnv key(AppSecrets::kKeyVariable, text);
  return AppSecrets().GetEnvKey();
}

TEST_F(StartupHandoverTest, TheKeyComesThroughThePipeWhichIsClosedAtOnce) {
  for (const char* text : {"pipe key", ""}) {
    SCOPED_TRACE(text);
    Pipe key;
    ASSERT_EQ(write(key.writeEnd, text, strlen(text)), static_cast<ssize_t>(strlen(text)));
    Pipe::Close(key.writeEnd);
    setenv(kKeyPipeVariable, std::to_string(key.readEnd).c_str(), 1);
    AppSecrets secrets;
    TakeStartupHandover(secrets);
    EXPECT_EQ(getenv(kKeyPipeVariable), nullptr);
    EXPECT_FALSE(IsOpen(key.readEnd));
    key.readEnd = -1;
    EXPECT_TRUE(secrets.HasEnvKey());
    EXPECT_EQ(secrets.GetEnvKey(), KeyFromEnvironment(text));
  }
}

TEST_F(StartupHandoverTest, TheKeyInTheEnvironmentIsTakenOut) {
  setenv(AppSecrets::kKeyVariable, "environment key", 1);
  AppSecrets secrets;
  TakeStartupHandover(secrets);
  EXPECT_EQ(getenv(AppSecrets::kKeyVariable), nullptr);
  EXPECT_EQ(secrets.GetEnvKey(), KeyFromEnvironment("environment key"));
}

TEST_F(StartupHandoverTest, TheBackgroundProcessReportsThroughTheReadyPipe) {
  Pipe ready;
  const int writeEnd = ready.writeEnd;
  // Inherited across the exec, as the first process hands it down.
  ASSERT_EQ(fcntl(writeEnd, F_SETFD, 0), 0);
  setenv(kReadyPipeVariable, std::to_string(writeEnd).c_str(), 1);
  AppSecrets secrets;
  TakeStartupHandover(secrets);
  EXPECT_EQ(getenv(kReadyPipeVariable), nullptr);
  EXPECT_FALSE(secrets.HasEnvKey());
  // No program the agent runs inherits it.
  EXPECT_EQ(fcntl(writeEnd, F_GETFD), FD_CLOEXEC);

  ReportBackgroundStarted();
  EXPECT_FALSE(IsOpen(writeEnd));
  ready.writeEnd = -1;
  char bytes[4];
  EXPECT_EQ(read(ready.readEnd, bytes, sizeof(bytes)), 1);
  EXPECT_EQ(read(ready.readEnd, bytes, sizeof(bytes)), 0);
  // Once only.
  ReportBackgroundStarted();
}

TEST_F(StartupHandoverTest, VariablesThatNameNoPipeAreDroppedAndTheirDescriptorsLeftAlone) {
  TempFolder folder;
  const std::string file = folder.Write("file", "not a pipe");
  const int fileDescriptor = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fileDescriptor, 0);
  for (const std::string& value :
       {std::string("abc"), std::string("1"), std::string("-5"), std::string("7x"),
        std::string("99999"), std::to_string(fileDescriptor)}) {
    SCOPED_TRACE(value);
    setenv(kKeyPipeVariable, value.c_str(), 1);
    setenv(kReadyPipeVariable, value.c_str(), 1);
    AppSecrets secrets;
    TakeStartupHandover(secrets);
    EXPECT_EQ(getenv(kKeyPipeVariable), nullptr);
    EXPECT_EQ(getenv(kReadyPipeVariable), nullptr);
    EXPECT_FALSE(secrets.HasEnvKey());
    EXPECT_TRUE(IsOpen(STDOUT_FILENO));
  }
  EXPECT_TRUE(IsOpen(fileDescriptor));
  close(fileDescriptor);
}

}  // namespace
