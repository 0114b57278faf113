#include "util/posix/RunProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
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
// The keeper could not start the program.
constexpr int kStatusStart = 248;

static_assert(kMaxProcessInput <= PIPE_BUF, "a fresh pipe must take the whole input at once");

constexpr size_t kReadSize = 4096;
constexpr int64_t kNanosecondsPerMillisecond = 1000000;
constexpr int64_t kNanosecondsPerSecond = 1000000000;
// Without a process descriptor to poll, how often the keeper looks whether
// the program has ended.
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
  // The keeper's ends: it sends the program's process id on the first and
  // closes it once the program has ended; the agent's end of the second
  // closing (or a let-go byte) tells it to end the run.
  int statusWrite = -1;
  int controlRead = -1;
  std::string redirectStdoutFailed = "failed to redirect stdout ";
  std::string redirectStderrFailed = "failed to redirect stderr ";
  std::string redirectStdinFailed = "failed to redirect stdin ";
  std::string chdirFailed;
  std::string getrlimitFailed = "getrlimit failed ";
  std::string setpgidFailed = "setpgid failed ";
  std::string execFailed = "exec failed ";
  std::string startFailed = "fork failed ";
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
                        int inputRead, int statusWrite, int controlRead) {
  ChildPlan plan;
  plan.argv = MakeVector(params.arguments);
  plan.envp = MakeVector(params.environment);
  if (!params.arguments.empty()) plan.program = params.arguments[0].c_str();
  if (!params.workingFolder.empty()) plan.workingFolder = params.workingFolder.c_str();
  plan.outputWrite = outputWrite;
  plan.errorWrite = errorWrite;
  plan.inputRead = inputRead;
  plan.statusWrite = statusWrite;
  plan.controlRead = controlRead;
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

// None of the agent's handlers may run in a process of the run (the program
// shares the agent's memory until exec; the keeper runs the agent's code
// without its threads), so each is reset before any signal is let in. The
// handler table is the process's own (no shared handlers), the agent's stays.
void ResetSignalHandlers() {
  for (int number = 1; number < NSIG; ++number) {
    struct sigaction current {};
    if (sigaction(number, nullptr, &current) != 0) continue;
    if (current.sa_handler == SIG_DFL || current.sa_handler == SIG_IGN) continue;
    struct sigaction reset {};
    reset.sa_handler = SIG_DFL;
    sigemptyset(&reset.sa_mask);
    sigaction(number, &reset, nullptr);
  }
}

[[noreturn]] void RunChild(const ChildPlan& plan) {
  ResetSignalHandlers();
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

int OpenProcessWatch(pid_t pid);

// Closes every descriptor from 3 up but those the keeper and the program
// use: the keeper never execs, and any other it held (another run's pipes, a
// socket) would stay open for as long as it runs.
void CloseAllBut(const ChildPlan& plan) {
  int keep[] = {plan.outputWrite, plan.errorWrite, plan.inputRead, plan.statusWrite,
                plan.controlRead};
  std::sort(std::begin(keep), std::end(keep));
  unsigned from = STDERR_FILENO + 1;
  for (const int descriptor : keep) {
    if (descriptor < static_cast<int>(from)) continue;
    if (descriptor > static_cast<int>(from)) {
      syscall(SYS_close_range, from, static_cast<unsigned>(descriptor - 1), 0U);
    }
    from = static_cast<unsigned>(descriptor) + 1;
  }
  syscall(SYS_close_range, from, ~0U, 0U);
}

int StatusCode(int status) {
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

// Kills every child the keeper has (the program, what it started, and what
// their ends gave to the keeper to adopt) and reaps them, until none is left
// or only those it may not kill (a program that changed its user) remain.
// The program's status goes to code when it is reaped here.
void EndDescendants(pid_t program, int& code) {
  for (;;) {
    bool killed = false;
    const int listing = open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
    if (listing >= 0) {
      char bytes[512];
      long value = 0;
      bool inNumber = false;
      for (;;) {
        const ssize_t got = read(listing, bytes, sizeof(bytes));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) {
          if (bytes[i] >= '0' && bytes[i] <= '9') {
            value = value * 10 + (bytes[i] - '0');
            inNumber = true;
            continue;
          }
          if (inNumber && value > 0 && kill(static_cast<pid_t>(value), SIGKILL) == 0) {
            killed = true;
          }
          value = 0;
          inNumber = false;
        }
      }
      if (inNumber && value > 0 && kill(static_cast<pid_t>(value), SIGKILL) == 0) killed = true;
      close(listing);
    } else if (program > 0 && kill(program, SIGKILL) == 0) {
      killed = true;
    }
    int status = 0;
    const pid_t reaped = waitpid(-1, &status, killed ? 0 : WNOHANG);
    if (reaped > 0) {
      if (reaped == program) code = StatusCode(status);
      continue;
    }
    if (reaped < 0 && errno == EINTR) continue;
    // None left (ECHILD), or only children it cannot end.
    return;
  }
}

// The keeper: a fork of the agent, the parent of the program, which every
// orphan of the run is given to (a child subreaper), so that what the
// program starts ends with the run whatever it does to its environment,
// group or session. It tells the agent the program's id and, by closing the
// status pipe, its end; it ends every process left once the agent closes the
// control pipe (the run's end, a kill, or the agent's own death), and exits
// with the program's status. A let-go byte leaves them running. It runs no
// code of the agent's beyond system calls: another thread may have held a
// lock at the fork. Every signal stays blocked: only the agent ends it.
[[noreturn]] void RunKeeper(const ChildPlan& plan) {
  ResetSignalHandlers();
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  CloseAllBut(plan);
  const pid_t program = StartChild(plan);
  if (program < 0) FailChild(plan.errorWrite, plan.startFailed, errno, kStatusStart);
  close(plan.outputWrite);
  close(plan.errorWrite);
  if (plan.inputRead >= 0) close(plan.inputRead);
  WriteAll(plan.statusWrite, &program, sizeof(program));
  int watch = OpenProcessWatch(program);
  bool ended = false;
  int code = 1;
  for (;;) {
    pollfd descriptors[] = {
        {plan.controlRead, POLLIN, 0},
        {ended ? -1 : watch, POLLIN, 0},
    };
    const int wait = !ended && watch < 0 ? kExitCheckMilliseconds : -1;
    const int ready = poll(descriptors, std::size(descriptors), wait);
    if (ready < 0 && errno != EINTR) break;
    if (!ended && (watch < 0 || descriptors[1].revents != 0)) {
      // Not reaped yet: while it waits, its process group cannot be taken
      // by another, which the agent may still kill.
      siginfo_t info{};
      const int waited =
          waitid(P_PID, static_cast<id_t>(program), &info, WEXITED | WNOHANG | WNOWAIT);
      if (waited != 0 || info.si_pid == program) {
        ended = true;
        close(plan.statusWrite);
        if (watch >= 0) close(watch);
      }
    }
    if (descriptors[0].revents != 0) {
      char byte = 0;
      const ssize_t got = read(plan.controlRead, &byte, 1);
      if (got < 0 && errno == EINTR) continue;
      if (got == 1 && byte == kLetGoByte) _exit(1);
      break;
    }
  }
  EndDescendants(program, code);
  _exit(code);
}

// The run's keeper, forked under the caller's full signal mask; the child
// never returns from it.
[[gnu::noinline]] pid_t StartKeeper(const ChildPlan& plan) {
  const pid_t pid = fork();
  if (pid == 0) RunKeeper(plan);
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

// The group cannot have been taken by another process: its leader, the
// program, is not reaped before the keeper is told to end the run. A child that ended before either
// side made its group is the only one left to signal.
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

// One run from a successful fork to the reaped keeper; the calling thread's.
class ChildRun {
 public:
  ChildRun(const ProcessRunParams& params, pid_t keeper, pid_t pid, Pipe& output, Pipe& error,
           Pipe& abortChannel, Descriptor& childWatch, Descriptor& control)
      : params_(params),
        keeper_(keeper),
        pid_(pid),
        output_(output.readEnd),
        error_(error.readEnd),
        abortRead_(abortChannel.readEnd),
        childWatch_(childWatch),
        control_(control),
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
  void ReadStream(Descriptor& stream, bool isError, std::string& collected);
  bool AbortNow();
  int Reap() const;

  const ProcessRunParams& params_;
  const pid_t keeper_;
  // The program, its group's leader; -1 when the keeper could not start it.
  const pid_t pid_;
  Descriptor& output_;
  Descriptor& error_;
  const Descriptor& abortRead_;
  // The keeper's status pipe: its end of file tells the program has ended.
  Descriptor& childWatch_;
  // Closing it tells the keeper to end what is left of the run.
  Descriptor& control_;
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
    const int wait = WaitMilliseconds(now);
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
    if (waitpid(keeper_, &status, WUNTRACED | WCONTINUED) < 0) {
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
    // The keeper leaves at once and the run's processes go on without it.
    WriteAllWithoutSigpipe(control_.Get(), &kLetGoByte, 1);
    control_.Close();
    Reap();
    result.code = 1;
    return result;
  }
  if (terminate_ && pid_ > 0) {
    LogDebug(LogCategory::kCore, "AS: force kill result = %d", KillProcessGroup(pid_));
  }
  // The keeper ends what the program left, in any group or session, and
  // exits with the program's status.
  control_.Close();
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
  Pipe status;
  Pipe control;
  if (!MakePipe(status) || !MakePipe(control)) {
    LogDebug(LogCategory::kCore, "AS: keeper pipe init failed, err = %d", -1);
    return failed;
  }
  const ChildPlan plan =
      MakeChildPlan(params, output.writeEnd.Get(), error.writeEnd.Get(), input.readEnd.Get(),
                    status.writeEnd.Get(), control.readEnd.Get());
  // The keeper is forked; it starts the program by vfork, which waits until
  // the program has exec'd, and copies no page table. Until exec the program
  // only reads the plan and makes system calls; every signal stays blocked
  // in both until the agent's handlers are reset.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t keeper = StartKeeper(plan);
  const int forkError = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  status.writeEnd.Close();
  control.readEnd.Close();
  pid_t pid = -1;
  if (keeper > 0) {
    // Sent once the program has exec'd (or failed to); an end of file first
    // means the keeper could not start it, as its error text says.
    pid_t sent = -1;
    size_t got = 0;
    while (got < sizeof(sent)) {
      const ssize_t part =
          read(status.readEnd.Get(), reinterpret_cast<char*>(&sent) + got, sizeof(sent) - got);
      if (part < 0 && errno == EINTR) continue;
      if (part <= 0) break;
      got += static_cast<size_t>(part);
    }
    if (got == sizeof(sent)) pid = sent;
    LogDebug(LogCategory::kCore, "AS: started pid = %d, %d arguments, the last of %d bytes", pid,
             static_cast<int>(params.arguments.size()),
             params.arguments.empty() ? 0 : static_cast<int>(params.arguments.back().size()));
  }
  if (params.onStarted) params.onStarted(keeper > 0 ? pid : -1, abortChannel.writeEnd.Get());
  output.writeEnd.Close();
  error.writeEnd.Close();
  input.readEnd.Close();
  if (pid > 0 && params.input) FeedInput(input, *params.input);
  if (keeper < 0) {
    LogDebug(LogCategory::kCore, "AS: fork failed, err = %d", forkError);
    failed.code = forkError;
    return failed;
  }
  ChildRun run(params, keeper, pid, output, error, abortChannel, status.readEnd, control.writeEnd);
  run.Collect();
  return run.Finish();
}
