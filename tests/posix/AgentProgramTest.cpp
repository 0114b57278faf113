// The built program, started the way a user starts it: in a folder of its
// own, with HOME pointing at another.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "support/FileLockHolder.h"
#include "support/OwnNetNamespace.h"
#include "support/RunTool.h"
#include "support/RunningProgram.h"
#include "support/ScopedEnv.h"
#include "support/TempFolder.h"
#include "support/TextCount.h"
#include "support/WaitFor.h"

namespace {

using OptionLine = std::pair<std::string, std::string>;

const std::vector<OptionLine> kAgentOptionLines = {
    {"--help ", "Print this message"},
    {"--config <path>", "Use a configuration file"},
    {"--storage <path>", "Keep the agent's identity, settings and state in this folder"},
    {"--proxyport <port>",
     "Proxy listening and data transfer port . Default is 3328. Implies that proxy mode is "
     "enabled"},
    {"--socksport <port>",
     "Proxy socks server will listen on this port. Default is 1080. Implies that proxy mode is "
     "enabled"},
    {"--bindport <port>", "Agent listening and data transfer port. Default is random"},
    {"--foldersstorage <dir>", "Set folders storage to specified path. Empty if not set"},
    {"--apiport <port>", "Client API should listen on specified port. Default is 3840"},
    {"--setting <name>=<value> ...",
     "Set policy parameter, specified value will be used and stored"},
    {"--nodaemon ", "Do not daemonize"},
    {"--log <file>", "Set log file"},
    {"--server <IP>:<port>", "Set Management Console address"},
    {"--proxy ", "Start as proxy"},
};

std::string UsageText(const std::string& title, size_t optionCount) {
  std::string text = "\n" + title +
                     " 4.1.1.2449 (2449)\nUsage:\n\t  marlund-agent [ options ... ]\n"
                     "Options:\n";
  for (size_t i = 0; i < optionCount; ++i) {
    char line[512];
    snprintf(line, sizeof(line), "\t%-65s %s\n", kAgentOptionLines[i].first.c_str(),
             kAgentOptionLines[i].second.c_str());
    text += line;
  }
  return text +
         "\nFor additional info please visit help center.\nhttps://www.quorvex.example/help\n";
}

const std::string kAgentUsage = UsageText("Quorvex Marlund Agent", 13);
const std::string kProxyUsage = UsageText("Quorvex Marlund Proxy", 11);

class AgentProgramTest : public ::testing::Test {
 protected:
  AgentProgramTest()
      : home_("HOME", homeFolder_.Path().c_str()),
        noDaemon_("QUORVEX_SYNC_NO_DAEMON", nullptr),
        debugLog_("QUORVEX_SYNC_DEBUG_LOG", nullptr) {
    EnterOwnNetNamespace();
  }

  ToolResult Run(std::vector<std::string> arguments,
                 const std::string& program = QM_AGENT_PROGRAM) {
    arguments.insert(arguments.begin(), program);
    return RunTool(arguments, work_.Path());
  }

  bool IsFolder(const std::string& path) const {
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
  }
  bool Exists(const std::string& path) const { return access(path.c_str(), F_OK) == 0; }

  // Starts the agent, waits until logPath shows it running, then ends it.
  bool RunUntilStarted(std::vector<std::string> arguments, const std::string& logPath,
                       const std::string& outputPath) {
    arguments.insert(arguments.begin(), QM_AGENT_PROGRAM);
    RunningProgram agent(arguments, work_.Path(), outputPath);
    return agent.Started() && WaitFor([&] {
             return ReadFileText(logPath).find("IPv6 is installed") != std::string::npos;
           });
  }

  TempFolder homeFolder_;
  TempFolder work_;
  ScopedEnv home_;
  ScopedEnv noDaemon_;
  ScopedEnv debugLog_;
};

TEST_F(AgentProgramTest, HelpPrintsTheVisibleOptionsWhateverTheLetterCase) {
  for (const char* help : {"--help", "--HeLp", "--HELP"}) {
    SCOPED_TRACE(help);
    const ToolResult result = Run({help});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, kAgentUsage);
  }
  // Help comes after the storage folder has been chosen and made, before
  // anything is written into it.
  EXPECT_TRUE(IsFolder(work_ / ".sync"));
  EXPECT_EQ(PermissionBits(work_ / ".sync"), 0700);
  EXPECT_EQ(ListNames(work_ / ".sync"), std::vector<std::string>{});
}

TEST_F(AgentProgramTest, HelpLeavesAStorageFolderInUseAsItWas) {
  const std::string storage = work_ / "storage";
  work_.Write("storage/settings.dat", "not a settings file");
  work_.Write("storage/sync.dat", "state");
  work_.Write("sync.conf", R"({"management_server": {"host": "console:8443"}, "storage_path": ")" +
                               storage + R"(", "listening_port": 4000, "device_name": "lab"})");
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"--storage", storage, "--help"},
        std::vector<std::string>{"--config", work_ / "sync.conf", "--help"}}) {
    SCOPED_TRACE(arguments.front());
    const ToolResult result = Run(arguments);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, kAgentUsage);
    EXPECT_EQ(ListNames(storage), (std::vector<std::string>{"settings.dat", "sync.dat"}));
    EXPECT_EQ(ReadFileText(storage + "/settings.dat"), "not a settings file");
    EXPECT_EQ(ReadFileText(storage + "/sync.dat"), "state");
  }
}

TEST_F(AgentProgramTest, TheProxyRoleRetitlesTheUsageAndHidesServerAndProxy) {
  const std::string proxyLink = work_ / "marlund-proxy";
  ASSERT_EQ(symlink(QM_AGENT_PROGRAM, proxyLink.c_str()), 0);
  const std::string folderLink = work_ / "Relay-PROXY";
  ASSERT_EQ(mkdir(folderLink.c_str(), 0700), 0);
  ASSERT_EQ(symlink(QM_AGENT_PROGRAM, (folderLink + "/agent").c_str()), 0);
  struct Case {
    std::string program;
    std::vector<std::string> arguments;
  };
  const std::vector<Case> cases = {
      {proxyLink, {"--help"}},
      {folderLink + "/agent", {"--help"}},
      {QM_AGENT_PROGRAM, {"--proxy", "--help"}},
      {QM_AGENT_PROGRAM, {"--socksport", "1080", "--help"}},
      {QM_AGENT_PROGRAM, {"--proxyport", "3328", "--help"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.program + " " + test.arguments.front());
    const ToolResult result = Run(test.arguments, test.program);
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, kProxyUsage);
  }
}

TEST_F(AgentProgramTest, RejectedWordsAreListedBeforeTheUsage) {
  struct Case {
    std::vector<std::string> arguments;
    std::string errors;
  };
  const std::vector<Case> cases = {
      {{"--xyz"}, "Can't accept '--xyz' as argument\n"},
      {{"-help"}, "Can't accept '-help' as argument\n"},
      {{"help"}, "Can't accept 'help' as argument\n"},
      {{"--"}, "Can't accept '--' as argument\n"},
      {{"--h"}, "Can't accept '--h' as argument\n"},
      {{"value", "--help", "--xyz", "1"},
       "Can't accept 'value' as argument\nCan't accept '--xyz' as argument\n"},
      // Words the option table has no room for.
      {{"--bindport", "abc"},
       "Can't accept 'abc' as port of '--bindport' (a number from 1 to 65535)\n"},
      {{"--proxyport", "70000", "--help"},
       "Can't accept '70000' as port of '--proxyport' (a number from 1 to 65535)\n"},
      {{"--nodaemon", "--storage", "s", "extra"}, "Can't accept 'extra' as argument\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.arguments.front());
    const ToolResult result = Run(test.arguments);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, test.errors + kAgentUsage);
  }
  // A rejected command line ends start-up before any folder is made.
  EXPECT_FALSE(Exists(work_ / ".sync"));
}

TEST_F(AgentProgramTest, ConfigWithoutValueAsksForTheFileName) {
  const ToolResult result = Run({"--config"});
  EXPECT_EQ(result.exitCode, 1);
  const std::string report = "Specify config file name.\n" + kAgentUsage;
  EXPECT_EQ(result.output.substr(0, report.size()), report);
  // A load that sets no storage folder is made twice, so the report comes twice.
  EXPECT_EQ(CountOf(result.output, "Specify config file name.\n"), 2u);
  EXPECT_FALSE(Exists(work_ / ".sync"));
}

TEST_F(AgentProgramTest, AConfigurationFileThatFailsEndsStartUpBeforeHelp) {
  work_.Write("syntax.conf", "{ // a comment is fine\n \"device_name\": }");
  work_.Write("missing-storage.conf", R"({"management_server": {"host": "console:8443"},
                                         "storage_path": "/nonexistent/storage"})");
  struct Case {
    std::string file;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"syntax.conf", "Error while parsing config file: parse error"},
      {"missing-storage.conf", "Storage path specified in config file does not exist.\n"},
      {"absent.conf", "Error while opening config file " + work_ / "absent.conf" +
                          ": No such file or directory\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.file);
    // The relative path is taken from the folder the program starts in.
    const ToolResult result = Run({"--config", test.file, "--help"});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(CountOf(result.output, test.message), 2u) << result.output;
    EXPECT_EQ(result.output.find("Options:"), std::string::npos);
    // Whole lines, so that the shell's prompt starts on a line of its own.
    ASSERT_FALSE(result.output.empty());
    EXPECT_EQ(result.output.back(), '\n');
    EXPECT_EQ(result.output.find("\n\n"), std::string::npos) << result.output;
  }
  EXPECT_FALSE(Exists(work_ / ".sync"));
}

TEST_F(AgentProgramTest, AStorageFolderThatCannotBeUsedEndsStartUp) {
  work_.Write("file", "");
  const std::string tooLong = work_ / (std::string(200, 'a') + "/" + std::string(200, 'b') + "/" +
                                       std::string(200, 'c') + "/" + std::string(200, 'd') + "/" +
                                       std::string(200, 'e') + "/" + std::string(200, 'f'));
  struct Case {
    std::vector<std::string> arguments;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"--storage", "file/sub", "--help"},
       "Can't use storage folder \"file/sub\": Not a directory\n"},
      {{"--storage", "file", "--help"}, "Can't use storage folder \"file\": Not a directory\n"},
      {{"--storage", "--help"}, "Specify storage folder path.\n"},
      {{"--storage", "cloud:s3/bucket", "--help"},
       "Can't use storage folder \"cloud:s3/bucket\": it is in cloud storage\n"},
      {{"--storage", "", "--help"}, "Specify storage folder path.\n"},
      {{"--storage", tooLong, "--help"},
       "Storage folder path is longer than 1023 characters: " + tooLong + "\n"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.arguments[1]);
    const ToolResult result = Run(test.arguments);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, test.message);
  }
  // Never the default folder instead.
  EXPECT_FALSE(Exists(work_ / ".sync"));
}

TEST_F(AgentProgramTest, TheStorageOptionMakesItsFolder) {
  const ToolResult result = Run({"--storage", "state/agent", "--help"});
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.output, kAgentUsage);
  EXPECT_EQ(PermissionBits(work_ / "state/agent"), 0700);
  EXPECT_FALSE(Exists(work_ / ".sync"));
}

TEST_F(AgentProgramTest, TheConfigurationFilesStorageFolderWinsOverTheOption) {
  const std::string configured = work_ / "configured";
  ASSERT_EQ(mkdir(configured.c_str(), 0700), 0);
  work_.Write("sync.conf", R"({"management_server": {"host": "console:8443"},
                             "storage_path": ")" +
                               configured + R"(/"})");
  const std::string output = work_ / "output.txt";
  EXPECT_TRUE(RunUntilStarted({"--config", "sync.conf", "--storage", "option", "--nodaemon"},
                              output, output));
  EXPECT_TRUE(Exists(configured + "/settings.dat"));
  EXPECT_FALSE(Exists(work_ / "option/settings.dat"));
}

TEST_F(AgentProgramTest, TheDefaultStorageFoldersConfigurationFileIsRead) {
  work_.Write(".sync/sync.conf",
              R"({"management_server": {"host": "console:8443"}, "storage_path": "elsewhere"})");
  const ToolResult result = Run({"--help"});
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(CountOf(result.output, "Storage path specified in config file does not exist.\n"), 2u);
}

TEST_F(AgentProgramTest, TheLogGoesWhereTheOptionsSay) {
  ASSERT_EQ(mkdir((work_ / "logs").c_str(), 0700), 0);
  const std::string output = work_ / "output.txt";
  EXPECT_TRUE(
      RunUntilStarted({"--nodaemon", "--log", "logs/agent.log"}, work_ / "logs/agent.log", output));
  EXPECT_FALSE(Exists(work_ / ".sync/sync.log"));

  // An empty value leaves the log in the storage folder.
  EXPECT_TRUE(RunUntilStarted({"--nodaemon", "--log", ""}, work_ / ".sync/sync.log", output));
  ASSERT_EQ(unlink((work_ / ".sync/sync.log").c_str()), 0);

  // In the foreground without `log` it goes to standard error.
  EXPECT_TRUE(RunUntilStarted({"--nodaemon"}, output, output));
  ASSERT_EQ(unlink(output.c_str()), 0);
  {
    ScopedEnv noDaemon("QUORVEX_SYNC_NO_DAEMON", "1");
    EXPECT_TRUE(RunUntilStarted({}, output, output));
  }
  EXPECT_FALSE(Exists(work_ / ".sync/sync.log"));
}

TEST_F(AgentProgramTest, TheLegalNoticeStaysOnStandardOutputWhenTheLogTakesIt) {
  const std::string output = work_ / "output.txt";
  const std::string log = work_ / "agent.log";
  // Standard output is a file, so stdio holds the notice until it is flushed.
  EXPECT_TRUE(RunUntilStarted({"--nodaemon", "--log", "agent.log"}, log, output));
  const std::string notice = "By using this application, you agree to our Privacy Policy";
  EXPECT_EQ(ReadFileText(output).rfind(notice, 0), 0u) << ReadFileText(output);
  EXPECT_EQ(ReadFileText(log).find(notice), std::string::npos);
}

TEST_F(AgentProgramTest, ASecondAgentOnTheStorageFolderGivesUpAfterThreeSeconds) {
  ASSERT_EQ(mkdir((work_ / "state").c_str(), 0700), 0);
  const std::string pidFile = work_ / "state/sync.pid";
  FileLockHolder first(pidFile);
  ASSERT_TRUE(first.Holds());
  const std::string pidText = std::to_string(first.Pid()) + "\n";
  ASSERT_TRUE(WriteFileText(pidFile, pidText));

  const auto start = std::chrono::steady_clock::now();
  const ToolResult second = Run({"--nodaemon", "--storage", "state"});
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(second.exitCode, 1);
  EXPECT_EQ(
      second.output,
      "Can't lock pid file. It seems Quorvex Marlund Agent is already running with pid " + pidText);
  // It kept trying, 30 times 100 ms apart, before it gave up.
  EXPECT_GE(waited, std::chrono::milliseconds(2900));
  EXPECT_EQ(ReadFileText(pidFile), pidText);
  // It gave up before writing anything into the folder in use.
  EXPECT_FALSE(Exists(work_ / "state/settings.dat"));
  EXPECT_FALSE(Exists(work_ / "state/sync.lng"));
}

// While it lives, orphaned descendants (the background agent, once its first
// process has ended) become the test's children, so that the test can end
// them and wait for them.
class ScopedSubreaper {
 public:
  ScopedSubreaper() { EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  ~ScopedSubreaper() { prctl(PR_SET_CHILD_SUBREAPER, 0); }
};

TEST_F(AgentProgramTest, WithoutNodaemonTheFirstProcessEndsOnceTheBackgroundAgentIsUp) {
  // Started through a name found on PATH, the way people start it.
  const std::string bin = work_ / "bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
  ASSERT_EQ(symlink(QM_AGENT_PROGRAM, (bin + "/marlund-agent").c_str()), 0);
  ScopedEnv path("PATH", (bin + ":" + getenv("PATH")).c_str());
  ScopedSubreaper subreaper;
  const std::string legalNotice =
      "By using this application, you agree to our Privacy Policy, Terms of Use and End User "
      "License Agreement.\nhttps://www.quorvex.example/legal/privacy-policy\n"
      "https://www.quorvex.example/legal/terms-of-use\nhttps://www.quorvex.example/legal/eula\n\n";
  const std::string forked = "Quorvex Marlund Agent forked to background. pid = ";
  struct Case {
    std::vector<std::string> arguments;
    std::string notice;
    // Started with standard input closed, as some service managers do.
    bool inputClosed = false;
  };
  const std::vector<Case> cases = {
      {{"--storage", "state"}, legalNotice},
      // A restart skips the notice but still daemonises.
      {{"--storage", "state", "--after-restart"}, ""},
      {{"--storage", "state"}, legalNotice, true},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.arguments.back() + (test.inputClosed ? " <&-" : ""));
    // Left by an agent that has ended: taken over.
    work_.Write("state/sync.pid", "999999\n");
    ToolResult result;
    if (test.inputClosed) {
      result.exitCode = RunCommand(
          "cd '" + work_.Path() + "' && exec marlund-agent --storage state <&-", &result.output);
    } else {
      result = Run(test.arguments, "marlund-agent");
    }
    EXPECT_EQ(result.exitCode, 0);
    const std::string start = test.notice + forked;
    ASSERT_EQ(result.output.substr(0, start.size()), start) << result.output;
    const pid_t background = atoi(result.output.c_str() + start.size());
    ASSERT_GT(background, 0);
    EXPECT_EQ(result.output, start + std::to_string(background) + "\n");
    // Up means the pid is written by the time the first process has ended.
    EXPECT_EQ(ReadFileText(work_ / "state/sync.pid"), std::to_string(background) + "\n");
    // ps and pgrep know it by the program's name.
    const std::string process = "/proc/" + std::to_string(background);
    EXPECT_EQ(ReadFileText(process + "/comm"), "marlund-agent\n");
    std::string found;
    EXPECT_EQ(RunCommand("pgrep -x -s " + std::to_string(background) + " marlund-agent", &found),
              0);
    // A child the agent forks for a tool is named after it until its exec.
    EXPECT_NE(("\n" + found).find("\n" + std::to_string(background) + "\n"), std::string::npos)
        << found;
    kill(background, SIGKILL);
    EXPECT_EQ(waitpid(background, nullptr, 0), background);
  }
}

// Started with its output and error on one pipe, as a command substitution
// or a remote shell starts it: once the first process has ended, nothing of
// the background agent's holds that pipe, so that whoever reads it is not
// kept waiting for as long as the agent runs.
TEST_F(AgentProgramTest, TheBackgroundAgentHoldsNoneOfTheStreamsItWasStartedWith) {
  ScopedSubreaper subreaper;
  int ends[2];
  ASSERT_EQ(pipe2(ends, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, ends[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, work_.Path().c_str());
  std::vector<std::string> arguments = {QM_AGENT_PROGRAM, "--storage", "state", "--log",
                                        "agent.log"};
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  pid_t first = 0;
  const int spawned = posix_spawn(&first, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  ASSERT_EQ(spawned, 0);
  EXPECT_EQ(WaitForChild(first), 0);
  const std::string forked = "forked to background. pid = ";
  std::string output;
  ASSERT_EQ(fcntl(ends[0], F_SETFL, O_NONBLOCK), 0);
  const bool released = WaitFor([&] {
    char bytes[4096];
    const ssize_t got = read(ends[0], bytes, sizeof(bytes));
    if (got > 0) output.append(bytes, static_cast<size_t>(got));
    return got == 0;
  });
  close(ends[0]);
  EXPECT_TRUE(released) << "the pipe the agent was started with is still held open";
  const size_t at = output.find(forked);
  ASSERT_NE(at, std::string::npos) << output;
  const pid_t background = atoi(output.c_str() + at + forked.size());
  ASSERT_GT(background, 0);
  kill(background, SIGKILL);
  EXPECT_EQ(waitpid(background, nullptr, 0), background);
  // What the agent left to this test to reap ends with it.
  EXPECT_TRUE(WaitFor([] { return waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD; }));
}

TEST_F(AgentProgramTest, CommandLineSettingsApplyOnAFirstStart) {
  ASSERT_FALSE(Exists(work_ / ".sync"));
  EXPECT_TRUE(
      RunUntilStarted({"--setting", "net_default_timeout=45", "--log", "agent.log", "--nodaemon"},
                      work_ / "agent.log", work_ / "output.txt"));
  EXPECT_EQ(PermissionBits(work_ / ".sync/settings.dat"), 0600);
  EXPECT_NE(
      ReadFileText(work_ / "agent.log").find("Command line: using net_default_timeout = \"45\""),
      std::string::npos);
}

}  // namespace
