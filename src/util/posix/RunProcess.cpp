#include "util/posix/RunProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>

#include "logging/Log.h"
#include "util/FormatArgs.h"
#include "util/TimeBase.h"
#include "util/posix/PosixUtil.h"
#include "util/posix/PrivateFifo.h"

namespace {

// Exit statuses of a child that could not start its program.
constexpr int kStatusRedirectStdout = 255;
constexpr int kStatusRedirectStderr = 254;
constexpr int kStatusChdir = 253;
constexpr int kStatusGetrlimit = 252;
constexpr int kStatusSetpgid = 251;
constexpr int kStatusExec = 250;
constexpr int kStatusRedirectStdin = 249;

static_assert(kMaxProcessInput <= PIPE_BUF, "a fresh pipe must take the whole input at once");

constexpr size_t kReadSize = 4096;
constexpr int64_t kNanosecondsPerMillisecond = 1000000;
constexpr int64_t kNanosecondsPerSecond = 1000000000;
// Without a process descriptor to poll, how often the wait for a child that
// has closed its output looks whether it has ended.
constexpr int kExitCheckMilliseconds = 50;
// Once the child has ended, how long what it left may still write to its
// output: the run ends then, so that a child started with "&" that keeps the
// output open never holds the run.
constexpr int64_t kDrainAfterExitNanoseconds = 1500 * kNanosecondsPerMillisecond;

class Descriptor {
 public:
  Descriptor() = default;
  explicit Descriptor(int descriptor) : descriptor_(descriptor) {}
  ~Descriptor() { Close(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;

  int Get() const { return descriptor_; }
  bool IsOpen() const { return descriptor_ >= 0; }
  void Reset(int descriptor) {
    Close();
    descriptor_ = descriptor;
  }
  void Close() {
    if (descriptor_ >= 0) close(descriptor_);
    descriptor_ = -1;
  }

 private:
  int descriptor_ = -1;
};

struct Pipe {
  Descriptor readEnd;
  Descriptor writeEnd;
};

// Close-on-exec, so that the child of a run on another thread, forked while
// this pipe is open, never holds an end of it past its exec.
bool MakePipe(Pipe& channel) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return false;
  channel.readEnd.Reset(ends[0]);
  channel.writeEnd.Reset(ends[1]);
  return true;
}

// Everything the child uses, made before fork: the child of a threaded process
// may make only async-signal-safe calls until it execs (another thread may
// have held the allocator's or the log's lock at the fork), so it allocates,
// formats and logs nothing. Its failure messages get the error number appended.
struct ChildPlan {
  std::vector<char*> argv;
  std::vector<char*> envp;
  const char* program = "";
  const char* workingFolder = nullptr;
  int outputWrite = -1;
  int errorWrite = -1;
  // -1: standard input stays the agent's.
  int inputRead = -1;
  std::string redirectStdoutFailed = "failed to redirect stdout ";
  std::string redirectStderrFailed = "failed to redirect stderr ";
  std::string redirectStdinFailed = "failed to redirect stdin ";
  std::string chdirFailed;
  std::string getrlimitFailed = "getrlimit failed ";
  std::string setpgidFailed = "setpgid failed ";
  std::string execFailed = "exec failed ";
};

// execve takes non-const vectors but changes nothing in them.
std::vector<char*> MakeVector(const std::vector<std::string>& texts) {
  std::vector<char*> vector;
  vector.reserve(texts.size() + 1);
  for (const std::string& text : texts) vector.push_back(const_cast<char*>(text.c_str()));
  vector.push_back(nullptr);
  return vector;
}

ChildPlan MakeChildPlan(const ProcessRunParams& params, int outputWrite, int errorWrite,
                        int inputRead) {
  ChildPlan plan;
  plan.argv = MakeVector(params.arguments);
  plan.envp = MakeVector(params.environment);
  if (!params.arguments.empty()) plan.program = params.arguments[0].c_str();
  if (!params.workingFolder.empty()) plan.workingFolder = params.workingFolder.c_str();
  plan.outputWrite = outputWrite;
  plan.errorWrite = errorWrite;
  plan.inputRead = inputRead;
  plan.chdirFailed = "chdir to '" + params.workingFolder + "' failed ";
  return plan;
}

// ---- In the child: async-signal-safe calls only.

[[noreturn]] void FailChild(int descriptor, const std::string& message, int error, int status) {
  WriteChildFailure(descriptor, message, error, "");
  _exit(status);
}

// A pipe end that already sits at its target (descriptors 0 to 2 were closed
// in the agent) only loses its close-on-exec flag: dup2 onto itself would not
// clear it, and closing it would close the target.
bool MoveDescriptor(int descriptor, int target) {
  if (descriptor == target) return fcntl(target, F_SETFD, 0) == 0;
  if (dup2(descriptor, target) < 0) return false;
  close(descriptor);
  return true;
}

[[noreturn]] void RunChild(const ChildPlan& plan) {
  // The child shares the agent's memory until exec: none of the agent's
  // handlers may run in it, so each is reset before any signal is let in.
  // Its handler table is its own (no shared handlers), the agent's stays.
  for (int number = 1; number < NSIG; ++number) {
    struct sigaction current {};
    if (sigaction(number, nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) continue;
    struct sigaction reset {};
    reset.sa_handler = SIG_DFL;
    sigemptyset(&reset.sa_mask);
    sigaction(number, &reset, nullptr);
  }
  // The forking thread's blocked signals would otherwise stay blocked in the
  // program.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  if (!MoveDescriptor(plan.outputWrite, STDOUT_FILENO)) {
    FailChild(plan.errorWrite, plan.redirectStdoutFailed, errno, kStatusRedirectStdout);
  }
  if (!MoveDescriptor(plan.errorWrite, STDERR_FILENO)) {
    FailChild(plan.errorWrite, plan.redirectStderrFailed, errno, kStatusRedirectStderr);
  }
  // Last: its end sits above the standard descriptors, so the moves above
  // cannot have overwritten it.
  if (plan.inputRead >= 0 && !MoveDescriptor(plan.inputRead, STDIN_FILENO)) {
    FailChild(STDERR_FILENO, plan.redirectStdinFailed, errno, kStatusRedirectStdin);
  }
  if (plan.workingFolder != nullptr && chdir(plan.workingFolder) != 0) {
    FailChild(STDERR_FILENO, plan.chdirFailed, errno, kStatusChdir);
  }
  if (!MarkDescriptorsCloseOnExec()) {
    FailChild(STDERR_FILENO, plan.getrlimitFailed, errno, kStatusGetrlimit);
  }
  // The parent makes the same group from its side; whichever comes first,
  // the group exists before the program runs.
  if (setpgid(0, 0) != 0) FailChild(STDERR_FILENO, plan.setpgidFailed, errno, kStatusSetpgid);
  execve(plan.program, plan.argv.data(), plan.envp.data());
  FailChild(STDERR_FILENO, plan.execFailed, errno, kStatusExec);
}

// ---- In the parent.

// Its own function, so that nothing of the caller's frame lives across the
// vfork; the child never returns from it.
[[gnu::noinline]] pid_t StartChild(const ChildPlan& plan) {
  const pid_t pid = vfork();
  if (pid == 0) RunChild(plan);
  return pid;
}

// The pipe for the child's standard input, its read end moved above the
// standard descriptors (which the agent may have closed), so that placing the
// child's output and error never lands on it.
bool MakeInputPipe(Pipe& channel) {
  if (!MakePipe(channel)) return false;
  if (channel.readEnd.Get() > STDERR_FILENO) return true;
  const int moved = fcntl(channel.readEnd.Get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (moved < 0) return false;
  channel.readEnd.Reset(moved);
  return true;
}

// The whole input goes into the fresh pipe at once (it fits), then its end.
// A child that is gone already fails the write with EPIPE; its status tells.
void FeedInput(Pipe& channel, std::string_view input) {
  if (!WriteAllWithoutSigpipe(channel.writeEnd.Get(), input.data(), input.size())) {
    LogDebug(LogCategory::kCore, "AS: writing the input failed, err = %d", errno);
  }
  channel.writeEnd.Close();
}

// A descriptor that polls readable once the child has ended (close-on-exec);
// -1 with errno set when the kernel gives none. The C library's own wrapper is
// declared without C linkage in the headers of this platform.
int OpenProcessWatch(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

// The group cannot have been taken by another process: its leader, the child,
// is not reaped before this. A child that ended before either side made its
// group is the only one left to signal.
int KillProcessGroup(pid_t pid) {
  if (kill(-pid, SIGKILL) == 0) return 0;
  return kill(pid, SIGKILL);
}

void TruncateAtZero(std::string& text) {
  const size_t zero = text.find('\0');
  if (zero != std::string::npos) text.resize(zero);
}

// The arguments but the last (the script, which may hold anything) for the log.
std::string JoinLoggedArguments(const std::vector<std::string>& arguments) {
  std::string joined;
  for (size_t i = 0; i + 1 < arguments.size(); ++i) {
    if (i > 0) joined += "', '";
    joined += arguments[i];
  }
  return joined;
}

// One run from a successful fork to the reaped child; the calling thread's.
class ChildRun {
 public:
  ChildRun(const ProcessRunParams& params, pid_t pid, Pipe& output, Pipe& error, Pipe& abortChannel,
           Descriptor& childWatch)
      : params_(params),
        pid_(pid),
        output_(output.readEnd),
        error_(error.readEnd),
        abortRead_(abortChannel.readEnd),
        childWatch_(childWatch),
        timeoutNanoseconds_(params.timeout > 0 ? params.timeout * kNanosecondsPerSecond : 0),
        lastWake_(GetMonotonicNanoseconds()) {}

  // Returns once both pipes have closed and the child has ended, or when the
  // run is to be killed.
  void Collect();
  // Kills when due, reaps the child and makes the result.
  ProcessRunResult Finish();

 private:
  std::optional<int64_t> Deadline() const;
  int WaitMilliseconds(int64_t now) const;
  bool ChildHasEnded() const;
  void ReadStream(Descriptor& stream, bool isError, std::string& collected);
  bool AbortNow();
  int Reap() const;

  const ProcessRunParams& params_;
  const pid_t pid_;
  Descriptor& output_;
  Descriptor& error_;
  const Descriptor& abortRead_;
  // Readable once the child has ended; not open when the kernel gives none.
  Descriptor& childWatch_;
  bool childEnded_ = false;
  bool abortClosed_ = false;
  const int64_t timeoutNanoseconds_;
  int64_t lastWake_;
  std::optional<int64_t> abortDeadline_;
  // Set when the child is seen to have ended while its output is open.
  std::optional<int64_t> drainDeadline_;
  bool outputHeld_ = false;
  bool terminate_ = false;
  bool letGo_ = false;
  bool timedOut_ = false;
  std::string outputText_;
  std::string errorText_;
};

// An armed abort bounds the run whatever the child writes; otherwise the
// time-out bounds each silence, the wait for the child's end included.
std::optional<int64_t> ChildRun::Deadline() const {
  std::optional<int64_t> deadline;
  if (abortDeadline_) {
    deadline = abortDeadline_;
  } else if (timeoutNanoseconds_ > 0) {
    deadline = lastWake_ + timeoutNanoseconds_;
  }
  // The end of the read after the child's end, when that comes first.
  if (drainDeadline_ && (!deadline || *drainDeadline_ < *deadline)) deadline = drainDeadline_;
  return deadline;
}

int ChildRun::WaitMilliseconds(int64_t now) const {
  const std::optional<int64_t> deadline = Deadline();
  if (!deadline) return -1;
  const int64_t milliseconds =
      (*deadline - now + kNanosecondsPerMillisecond - 1) / kNanosecondsPerMillisecond;
  return static_cast<int>(std::clamp<int64_t>(milliseconds, 0, INT_MAX));
}

bool ChildRun::ChildHasEnded() const {
  siginfo_t info{};
  // A failure (the child reaped elsewhere) leaves nothing to wait for either;
  // the reaping reports it.
  if (waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return true;
  return info.si_pid == pid_;
}

void ChildRun::Collect() {
  while (output_.IsOpen() || error_.IsOpen() || !childEnded_) {
    const int64_t now = GetMonotonicNanoseconds();
    if (childEnded_ && !drainDeadline_) drainDeadline_ = now + kDrainAfterExitNanoseconds;
    if (drainDeadline_ && now >= *drainDeadline_) {
      LogDebug(LogCategory::kCore,
               "AS: pid = %d has ended, what it left holds its output: the run ends", pid_);
      outputHeld_ = true;
      terminate_ = true;
      return;
    }
    const std::optional<int64_t> deadline = Deadline();
    if (deadline && now >= *deadline) {
      LogDebug(LogCategory::kCore, "AS: Script execution timed out");
      terminate_ = true;
      timedOut_ = timeoutNanoseconds_ > 0;
      return;
    }
    int wait = WaitMilliseconds(now);
    const bool pipesClosed = !output_.IsOpen() && !error_.IsOpen();
    if (pipesClosed && !childWatch_.IsOpen()) {
      if (ChildHasEnded()) {
        childEnded_ = true;
        continue;
      }
      wait = wait < 0 ? kExitCheckMilliseconds : std::min(wait, kExitCheckMilliseconds);
    }
    pollfd descriptors[] = {
        {output_.Get(), POLLIN, 0},
        {error_.Get(), POLLIN, 0},
        {abortClosed_ ? -1 : abortRead_.Get(), POLLIN, 0},
        {childWatch_.Get(), POLLIN, 0},
    };
    const int ready = poll(descriptors, std::size(descriptors), wait);
    if (ready < 0) {
      // A signal handled on this thread is no reason to stop listening.
      if (errno == EINTR) continue;
      LogDebug(LogCategory::kCore, "AS: poll failed, err = %d", errno);
      terminate_ = true;
      return;
    }
    if (ready == 0) continue;
    lastWake_ = GetMonotonicNanoseconds();
    if (descriptors[0].revents != 0) ReadStream(output_, false, outputText_);
    if (descriptors[1].revents != 0) ReadStream(error_, true, errorText_);
    if (descriptors[2].revents != 0 && AbortNow()) {
      terminate_ = true;
      return;
    }
    if (descriptors[3].revents != 0) {
      childEnded_ = true;
      childWatch_.Close();
    }
  }
}

void ChildRun::ReadStream(Descriptor& stream, bool isError, std::string& collected) {
  char bytes[kReadSize];
  const ssize_t got = read(stream.Get(), bytes, sizeof(bytes));
  if (got > 0) {
    const auto length = static_cast<size_t>(got);
    if (params_.onData) {
      params_.onData(ByteVector(bytes, length), isError);
    } else {
      collected.append(bytes, length);
    }
    // What a child writes may be a secret (an unsealed key).
    explicit_bzero(bytes, length);
    return;
  }
  if (got < 0 && errno == EINTR) return;
  // End of file (every writer gone) or a broken pipe: nothing more comes.
  stream.Close();
}

// True when the run is to be killed at once.
bool ChildRun::AbortNow() {
  char bytes[kReadSize];
  const ssize_t got = read(abortRead_.Get(), bytes, sizeof(bytes));
  if (got < 0) return false;
  // A caller that closed the write end has aborted for good; its end of file
  // would wake every wait and push the deadline on without end.
  if (got == 0) abortClosed_ = true;
  if (std::find(bytes, bytes + got, kLetGoByte) != bytes + got) {
    LogDebug(LogCategory::kCore, "AS: abort pipe signal received, letting pid = %d go", pid_);
    letGo_ = true;
    return true;
  }
  const int32_t delay = params_.abortDelay ? params_.abortDelay() : 0;
  if (delay > 0) {
    LogDebug(LogCategory::kCore, "AS: abort pipe signal received, terminating in = %d s", delay);
    abortDeadline_ = GetMonotonicNanoseconds() + delay * kNanosecondsPerSecond;
    return false;
  }
  LogDebug(LogCategory::kCore, "AS: abort pipe signal received, terminating immidiately");
  return true;
}

int ChildRun::Reap() const {
  for (;;) {
    int status = 0;
    if (waitpid(pid_, &status, WUNTRACED | WCONTINUED) < 0) {
      if (errno == EINTR) {
        LogDebug(LogCategory::kCore,
                 "AS: waitpid: caught EINTR, continue waiting for child process");
        continue;
      }
      const int failure = errno;
      LogDebug(LogCategory::kCore, "AS: waitpid failed, err = %d", failure);
      return failure;
    }
    if (WIFEXITED(status)) {
      const int code = WEXITSTATUS(status);
      LogDebug(LogCategory::kCore, "AS: exit code %d", code);
      return code;
    }
    if (WIFSTOPPED(status)) {
      LogDebug(LogCategory::kCore, "AS: post-command script was stopped - %d", WSTOPSIG(status));
      continue;
    }
    if (WIFCONTINUED(status)) {
      LogDebug(LogCategory::kCore, "AS: post-command script was continued");
      continue;
    }
    LogDebug(LogCategory::kCore, "AS: uncaught signal %d in post-command script", WTERMSIG(status));
    return 1;
  }
}

ProcessRunResult ChildRun::Finish() {
  output_.Close();
  error_.Close();
  childWatch_.Close();
  TruncateAtZero(outputText_);
  TruncateAtZero(errorText_);
  LogDebug(LogCategory::kCore, "AS: run ['%s'] - onData = %d, output = '%s', error = '%s'",
           JoinLoggedArguments(params_.arguments).c_str(), params_.onData ? 1 : 0,
           outputText_.c_str(), errorText_.c_str());
  ProcessRunResult result;
  if (letGo_) {
    result.code = 1;
    return result;
  }
  if (terminate_) {
    LogDebug(LogCategory::kCore, "AS: force kill result = %d", KillProcessGroup(pid_));
  }
  const int code = Reap();
  result.outputHeldPastExit = outputHeld_;
  if (timedOut_) {
    FormatString(result.errorText, "timeout, force cancel result = %d", code);
    result.code = 1;
    return result;
  }
  result.errorText = std::move(errorText_);
  result.outputText = std::move(outputText_);
  result.code = code;
  return result;
}

}  // namespace

ProcessRunResult RunProcess(const ProcessRunParams& params) {
  ASSERT_OR_REPORT(!params.arguments.empty());
  ProcessRunResult failed;
  failed.code = -1;
  Pipe output;
  Pipe error;
  Pipe abortChannel;
  if (!MakePipe(output)) {
    LogDebug(LogCategory::kCore, "AS: out pipe init failed, err = %d", -1);
    return failed;
  }
  if (!MakePipe(error)) {
    LogDebug(LogCategory::kCore, "AS: err pipe init failed, err = %d", -1);
    return failed;
  }
  // Made before the fork too, so that a failure here leaves no child behind;
  // close-on-exec keeps it from the program.
  if (!MakePipe(abortChannel)) {
    LogDebug(LogCategory::kCore, "AS: abort pipe init failed, err = %d", -1);
    return failed;
  }
  Pipe input;
  if (params.input) {
    if (params.input->size() > kMaxProcessInput) {
      ASSERT_FAILED();
      return failed;
    }
    if (!MakeInputPipe(input)) {
      LogDebug(LogCategory::kCore, "AS: in pipe init failed, err = %d", -1);
      return failed;
    }
  }
  const ChildPlan plan =
      MakeChildPlan(params, output.writeEnd.Get(), error.writeEnd.Get(), input.readEnd.Get());
  // vfork: the parent waits until the child has exec'd, and no page table
  // is copied nor any page copied on write meanwhile, which for an agent of
  // many mappings costs more than a short script itself. Until exec the child
  // only reads the plan and makes system calls; every signal stays blocked
  // until it has reset the agent's handlers.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t pid = StartChild(plan);
  const int forkError = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  Descriptor childWatch;
  if (pid > 0) {
    // Fails harmlessly once the child has exec'd: it made the group itself.
    setpgid(pid, pid);
    LogDebug(LogCategory::kCore, "AS: started pid = %d, %d arguments, the last of %d bytes", pid,
             static_cast<int>(params.arguments.size()),
             params.arguments.empty() ? 0 : static_cast<int>(params.arguments.back().size()));
    childWatch.Reset(OpenProcessWatch(pid));
    if (!childWatch.IsOpen()) {
      LogDebug(LogCategory::kCore, "AS: pidfd_open failed, err = %d, polling for the child's end",
               errno);
    }
  }
  if (params.onStarted) params.onStarted(pid, abortChannel.writeEnd.Get());
  output.writeEnd.Close();
  error.writeEnd.Close();
  input.readEnd.Close();
  if (pid > 0 && params.input) FeedInput(input, *params.input);
  if (pid < 0) {
    LogDebug(LogCategory::kCore, "AS: fork failed, err = %d", forkError);
    failed.code = forkError;
    return failed;
  }
  ChildRun run(params, pid, output, error, abortChannel, childWatch);
  run.Collect();
  return run.Finish();
}
