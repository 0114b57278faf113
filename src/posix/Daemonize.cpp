#include "posix/Daemonize.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "core/PidFile.h"
#include "crypto/AppSecrets.h"
#include "lang/SyncLocalization.h"
#include "logging/Log.h"
#include "logging/LogGlobal.h"
#include "util/CommandLineParser.h"
#include "util/FormatArgs.h"
#include "util/posix/PosixUtil.h"
#include "util/posix/PrivateFifo.h"

namespace {

// The variables through which the first process names the descriptors it
// hands down: the secrets key's pipe and the pipe it waits on.
constexpr const char* kKeyPipeVariable = "QUORVEX_SYNC_KEY_PIPE";
constexpr const char* kReadyPipeVariable = "QUORVEX_SYNC_READY_PIPE";

// The way back into this very program, wherever it was started from, when
// its file is no longer at the path it was started from.
constexpr const char* kSelfExecutable = "/proc/self/exe";

constexpr int kStatusGetrlimitFailed = 255;
constexpr int kStatusExecFailed = 254;

// The write end of the ready pipe in a background process until it reports;
// -1 otherwise. Main thread.
int gReadyDescriptor = -1;

std::string ProductTitle() {
  return std::string(SyncLocalization::kProductTitle);
}

// The descriptor a variable names, taken out of the environment; -1 when it
// is unset or does not name an open pipe above the standard descriptors.
int TakeDescriptorVariable(const char* name) {
  const char* value = getenv(name);
  if (value == nullptr) return -1;
  char* end = nullptr;
  errno = 0;
  const long number = strtol(value, &end, 10);
  const bool parsed =
      errno == 0 && end != value && *end == '\0' && number > STDERR_FILENO && number <= INT32_MAX;
  unsetenv(name);
  if (!parsed) return -1;
  const int descriptor = static_cast<int>(number);
  struct stat status;
  if (fstat(descriptor, &status) != 0 || !S_ISFIFO(status.st_mode)) return -1;
  return descriptor;
}

// Everything the forked child uses, made before the fork: the first process
// runs the log's writer thread, so the child may make only async-signal-safe
// calls until it execs.
struct BackgroundPlan {
  // The program's resolved path: executed by its own name, the background
  // process shows as that name in ps and pgrep (through /proc/self/exe it
  // would be "exe").
  std::string program;
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::string getrlimitFailed;
  std::string execFailed;
  // The child's ends of the pipes: -1, or kept across the exec.
  int keyRead = -1;
  int readyWrite = -1;
};

std::vector<char*> PointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

bool IsHandoverEntry(std::string_view entry) {
  for (std::string_view name :
       {std::string_view(AppSecrets::kKeyVariable), std::string_view(kKeyPipeVariable),
        std::string_view(kReadyPipeVariable)}) {
    if (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
        entry[name.size()] == '=') {
      return true;
    }
  }
  return false;
}

BackgroundPlan MakeBackgroundPlan(int argc, char** argv) {
  BackgroundPlan plan;
  plan.program = GetExecutablePath();
  plan.arguments.assign(argv, argv + argc);
  plan.arguments.emplace_back("--background");
  for (std::string& entry : GetEnvironmentEntries()) {
    if (!IsHandoverEntry(entry)) plan.environment.push_back(std::move(entry));
  }
  plan.getrlimitFailed = ProductTitle() + " failed to exec itself, getrlimit() error ";
  plan.execFailed = ProductTitle() + " failed to exec itself, error ";
  return plan;
}

void AddDescriptorVariable(BackgroundPlan& plan, const char* name, int descriptor) {
  std::string entry;
  FormatString(entry, "%s=%d", name, descriptor);
  plan.environment.push_back(std::move(entry));
}

// A pipe that holds the key text whole before anyone reads it, so that the
// write never waits on the reader.
int MakeKeyPipe(const AppSecrets& secrets) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  const int capacity = fcntl(ends[1], F_GETPIPE_SZ);
  const size_t length = AppSecrets::kMaxEnvKeyText;
  if (capacity >= 0 && static_cast<size_t>(capacity) < length) {
    fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(length));
  }
  const int flags = fcntl(ends[1], F_GETFL);
  const bool written =
      fcntl(ends[1], F_SETFL, flags | O_NONBLOCK) == 0 && secrets.WriteEnvKey(ends[1]);
  const int error = errno;
  close(ends[1]);
  if (written) return ends[0];
  close(ends[0]);
  errno = error;
  return -1;
}

// The pipes of the hand-over, each named by its variable in the child's
// environment: the key's (only when a key was given) and the one this
// process waits on, whose read end goes to readyRead. False, with errno set,
// when one cannot be made.
bool AddHandoverPipes(BackgroundPlan& plan, int& readyRead) {
  const AppSecrets& secrets = AppSecrets::Instance();
  if (secrets.HasEnvKey()) {
    plan.keyRead = MakeKeyPipe(secrets);
    if (plan.keyRead < 0) return false;
    AddDescriptorVariable(plan, kKeyPipeVariable, plan.keyRead);
  }
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  readyRead = ends[0];
  plan.readyWrite = ends[1];
  AddDescriptorVariable(plan, kReadyPipeVariable, plan.readyWrite);
  return true;
}

// After the fork the child's ends belong to the child alone: the wait sees
// the end of the ready pipe only once no one else holds its write end.
void CloseChildEnds(BackgroundPlan& plan) {
  for (int* descriptor : {&plan.keyRead, &plan.readyWrite}) {
    if (*descriptor >= 0) close(*descriptor);
    *descriptor = -1;
  }
}

// ---- In the child: async-signal-safe calls only.

[[noreturn]] void RunBackgroundChild(const BackgroundPlan& plan) {
  if (!MarkDescriptorsCloseOnExec()) {
    WriteChildFailure(STDOUT_FILENO, plan.getrlimitFailed, errno, "\n");
    _exit(kStatusGetrlimitFailed);
  }
  for (int descriptor : {plan.keyRead, plan.readyWrite}) {
    if (descriptor >= 0) fcntl(descriptor, F_SETFD, 0);
  }
  setsid();
  // The forking thread's blocked signals would stay blocked in the new
  // program; handlers are reset by the exec.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  if (!plan.program.empty()) execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
  execve(kSelfExecutable, plan.argv.data(), plan.envp.data());
  WriteChildFailure(STDOUT_FILENO, plan.execFailed, errno, "\n");
  _exit(kStatusExecFailed);
}

// ---- In the first process.

[[noreturn]] void EndFirstProcess(int status) {
  fflush(stdout);
  LogFlush();
  // Nothing of the agent may run down here: the background process owns the
  // storage folder now.
  _exit(status);
}

}  // namespace

bool IsNoDaemon(CommandLineParser& parser) {
  return parser.Find("nodaemon") != nullptr || GetEnvString("QUORVEX_SYNC_NO_DAEMON") == "1";
}

void TakeStartupHandover(AppSecrets& secrets) {
  secrets.TakeEnvKey();
  const int keyPipe = TakeDescriptorVariable(kKeyPipeVariable);
  if (keyPipe >= 0) {
    if (!secrets.ReadEnvKey(keyPipe)) {
      LogAlways("Can't read the key handed down by the first process: %s", strerror(errno));
    }
    close(keyPipe);
  }
  gReadyDescriptor = TakeDescriptorVariable(kReadyPipeVariable);
  if (gReadyDescriptor >= 0) fcntl(gReadyDescriptor, F_SETFD, FD_CLOEXEC);
}

void PrintLegalNotice() {
  PrintToStdout(
      "By using this application, you agree to our Privacy Policy, Terms of Use and End User "
      "License Agreement.\n"
      "https://www.quorvex.example/legal/privacy-policy\n"
      "https://www.quorvex.example/legal/terms-of-use\n"
      "https://www.quorvex.example/legal/eula\n"
      "\n");
}

bool Daemonize(CommandLineParser& parser, int argc, char** argv, int& exitStatus) {
  if (IsNoDaemon(parser) || parser.Find("background") != nullptr) return false;

  BackgroundPlan plan = MakeBackgroundPlan(argc, argv);
  int readyRead = -1;
  pid_t child = -1;
  if (AddHandoverPipes(plan, readyRead)) {
    plan.argv = PointersTo(plan.arguments);
    plan.envp = PointersTo(plan.environment);
    // Whatever is buffered would otherwise be written twice or lost.
    fflush(stdout);
    fflush(stderr);
    LogFlush();
    child = fork();
    if (child == 0) RunBackgroundChild(plan);
  }
  const int error = errno;
  CloseChildEnds(plan);
  if (child < 0) {
    if (readyRead >= 0) close(readyRead);
    errno = error;
    perror("failed to daemonize");
    exitStatus = 1;
    return true;
  }

  // Nothing is left here to shut down in order: an interrupt while this
  // process waits ends it at once, and the background process (in a session
  // of its own) goes on.
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  // The background process takes the lock over once its exec has closed the
  // copy it inherited.
  PidFile::Unlock();
  PrintToStdout("%s forked to background. pid = %d\n", ProductTitle().c_str(),
                static_cast<int>(child));
  fflush(stdout);
  std::string reason;
  const int status = WaitForBackgroundStart(child, readyRead, reason);
  if (!reason.empty()) PrintToStdout("%s\n", reason.c_str());
  EndFirstProcess(status);
}

void RedirectStdinToNull() {
  const int descriptor = open("/dev/null", O_RDONLY);
  if (descriptor < 0) {
    LogAlways("Can't open /dev/null: %s", strerror(errno));
    return;
  }
  if (descriptor == STDIN_FILENO) return;
  if (dup2(descriptor, STDIN_FILENO) < 0) {
    LogAlways("Can't read standard input from /dev/null: %s", strerror(errno));
  }
  close(descriptor);
}

void ReportBackgroundStarted() {
  if (gReadyDescriptor < 0) return;
  const char up = '1';
  // A first process that is gone already needs no answer.
  WriteAllWithoutSigpipe(gReadyDescriptor, &up, 1);
  close(gReadyDescriptor);
  gReadyDescriptor = -1;
}

int WaitForBackgroundStart(pid_t child, int readyDescriptor, std::string& reason) {
  char up = 0;
  ssize_t got;
  do {
    got = read(readyDescriptor, &up, 1);
  } while (got < 0 && errno == EINTR);
  close(readyDescriptor);
  if (got == 1) return 0;

  int status = 0;
  pid_t ended;
  do {
    ended = waitpid(child, &status, 0);
  } while (ended < 0 && errno == EINTR);
  const std::string failed =
      ProductTitle() + " failed to start in the background (pid " + std::to_string(child) + "): ";
  if (ended != child) {
    reason = failed + "its end cannot be awaited: " + strerror(errno);
    return 1;
  }
  if (WIFSIGNALED(status)) {
    reason = failed + "ended by signal " + std::to_string(WTERMSIG(status));
    return 128 + WTERMSIG(status);
  }
  const int code = WEXITSTATUS(status);
  reason = failed + "exit status " + std::to_string(code);
  return code != 0 ? code : 1;
}
