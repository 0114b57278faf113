#include "util/posix/RunProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>

#include "logging/Log.h"
#include "util/FormatArgs.h"
#include "util/TimeBase.h"
#include "util/linux/ProcessHandle.h"
#include "util/posix/FullTransfer.h"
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
// Tells a keeper to end the run. Its control pipe's end would too, but
// something the run left may have opened that pipe again through the
// keeper's entry in /proc and hold it open.
constexpr char kEndRunByte = 'e';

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

// What a keeper needs of a run, all of it in memory the keeper mapped itself:
// it is a fork of the run server, which may itself be a fork of a threaded
// agent, so that from the fork to the program's exec only system calls are
// made (another thread may have held the allocator's or the log's lock).
struct ChildPlan {
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* program = "";
  const char* workingFolder = nullptr;
  // The directory the working folder must be, when the agent named one.
  bool checksWorkingFolder = false;
  uint64_t workingDevice = 0;
  uint64_t workingInode = 0;
  int outputWrite = -1;
  int errorWrite = -1;
  // -1: standard input stays the run server's (/dev/null).
  int inputRead = -1;
  // The keeper's ends: it sends the program's process id on the first, then
  // its status, and the pipe closes once every process of the run is gone;
  // an end byte on the second, or the agent's end of it closing, tells it to
  // end the run (a let-go byte, to leave it running).
  int statusWrite = -1;
  int controlRead = -1;
};

// The head of a run's request, which the agent writes into the control pipe
// ahead of the run: the program's arguments, environment and working folder
// follow as texts ending in a zero byte, and what the program inherits from
// the agent as it is now, not as it was when the run server started.
struct RunRequestHead {
  // The whole request, this head included.
  uint64_t bytes = 0;
  uint32_t argumentCount = 0;
  uint32_t environmentCount = 0;
  uint32_t hasWorkingFolder = 0;
  uint32_t checksWorkingFolder = 0;
  uint64_t workingDevice = 0;
  uint64_t workingInode = 0;
  // Bit n - 1: the agent ignores signal n.
  uint64_t ignoredSignals = 0;
  rlimit limits[RLIM_NLIMITS] = {};
};

// Past this a request is taken for damage: the kernel takes at most a few MiB
// of arguments and environment for a program.
constexpr uint64_t kMaxRequestBytes = 64ULL << 20;

// What the run server hands a keeper, in this order; the input is left out
// when the agent has no standard input to give.
enum RunDescriptor { kOutput, kError, kStatus, kControl, kInput, kRunDescriptors };

// ---- In the keeper and the program: system calls only.

[[noreturn]] void FailChild(int descriptor, std::string_view message, int error, int status) {
  WriteChildFailure(descriptor, message, error, "");
  _exit(status);
}

// Points count entries of table at the texts from *next on, each ending in a
// zero byte before end; false when they run past it.
bool TakeTexts(char*& next, const char* end, uint32_t count, char** table) {
  for (uint32_t i = 0; i < count; ++i) {
    auto* zero = static_cast<char*>(memchr(next, '\0', static_cast<size_t>(end - next)));
    if (zero == nullptr) return false;
    table[i] = next;
    next = zero + 1;
  }
  table[count] = nullptr;
  return true;
}

// Reads the agent's request from the control pipe into memory of its own and
// points the plan into it; false when it is cut or damaged.
bool ReadRunRequest(ChildPlan& plan, RunRequestHead& head) {
  if (ReadExact(plan.controlRead, &head, sizeof(head)) != 0) return false;
  if (head.bytes < sizeof(head) || head.bytes > kMaxRequestBytes ||
      head.argumentCount + uint64_t{head.environmentCount} > head.bytes) {
    return false;
  }
  const size_t textBytes = head.bytes - sizeof(head);
  const size_t tableBytes =
      (head.argumentCount + size_t{head.environmentCount} + 2) * sizeof(char*);
  void* memory = mmap(nullptr, textBytes + tableBytes, PROT_READ | PROT_WRITE,
                      MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (memory == MAP_FAILED) return false;
  auto** argv = static_cast<char**>(memory);
  char** envp = argv + head.argumentCount + 1;
  char* texts = static_cast<char*>(memory) + tableBytes;
  if (ReadExact(plan.controlRead, texts, textBytes) != 0) return false;
  char* next = texts;
  const char* end = texts + textBytes;
  if (!TakeTexts(next, end, head.argumentCount, argv) ||
      !TakeTexts(next, end, head.environmentCount, envp)) {
    return false;
  }
  char* folder[2] = {};
  if (head.hasWorkingFolder != 0 && !TakeTexts(next, end, 1, folder)) return false;
  plan.argv = argv;
  plan.envp = envp;
  // Without arguments the exec fails, and says so.
  plan.program = head.argumentCount > 0 ? argv[0] : "";
  plan.workingFolder = folder[0];
  plan.checksWorkingFolder = head.checksWorkingFolder != 0;
  plan.workingDevice = head.workingDevice;
  plan.workingInode = head.workingInode;
  return true;
}

// The program gets the agent's ignored signals and limits as they are now.
// Every handler is the default: no code of the agent's runs here.
void TakeAgentsInheritance(const RunRequestHead& head) {
  for (int number = 1; number < NSIG && number <= 64; ++number) {
    if (number == SIGKILL || number == SIGSTOP) continue;
    const bool ignored = number != SIGCHLD && (head.ignoredSignals >> (number - 1) & 1) != 0;
    struct sigaction disposition {};
    disposition.sa_handler = ignored ? SIG_IGN : SIG_DFL;
    sigemptyset(&disposition.sa_mask);
    sigaction(number, &disposition, nullptr);
  }
  for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
    setrlimit(static_cast<__rlimit_resource>(resource), &head.limits[resource]);
  }
}

// A pipe end that already sits at its target only loses its close-on-exec
// flag: dup2 onto itself would not clear it, and closing it would close the
// target.
bool MoveDescriptor(int descriptor, int target) {
  if (descriptor == target) return fcntl(target, F_SETFD, 0) == 0;
  if (dup2(descriptor, target) < 0) return false;
  close(descriptor);
  return true;
}

[[noreturn]] void RunChild(const ChildPlan& plan) {
  // The keeper's blocked signals would otherwise stay blocked in the program.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);

  if (!MoveDescriptor(plan.outputWrite, STDOUT_FILENO)) {
    FailChild(plan.errorWrite, "failed to redirect stdout ", errno, kStatusRedirectStdout);
  }
  if (!MoveDescriptor(plan.errorWrite, STDERR_FILENO)) {
    FailChild(plan.errorWrite, "failed to redirect stderr ", errno, kStatusRedirectStderr);
  }
  // Last: its end sits above the standard descriptors, so the moves above
  // cannot have overwritten it.
  if (plan.inputRead >= 0 && !MoveDescriptor(plan.inputRead, STDIN_FILENO)) {
    FailChild(STDERR_FILENO, "failed to redirect stdin ", errno, kStatusRedirectStdin);
  }
  if (plan.workingFolder != nullptr && chdir(plan.workingFolder) != 0) {
    const int failure = errno;
    WriteFullyAt(STDERR_FILENO, "chdir to '", 10, nullptr);
    WriteFullyAt(STDERR_FILENO, plan.workingFolder, strlen(plan.workingFolder), nullptr);
    FailChild(STDERR_FILENO, "' failed ", failure, kStatusChdir);
  }
  // Judged on the folder entered, not its name: one swapped in since the
  // agent looked (a link above it) is refused.
  struct stat entered {};
  if (plan.workingFolder != nullptr && plan.checksWorkingFolder &&
      (stat(".", &entered) != 0 || entered.st_dev != plan.workingDevice ||
       entered.st_ino != plan.workingInode)) {
    WriteFullyAt(STDERR_FILENO, "chdir to '", 10, nullptr);
    WriteFullyAt(STDERR_FILENO, plan.workingFolder, strlen(plan.workingFolder), nullptr);
    FailChild(STDERR_FILENO, "' reached another folder ", EXDEV, kStatusChdir);
  }
  if (!MarkDescriptorsCloseOnExec()) {
    FailChild(STDERR_FILENO, "getrlimit failed ", errno, kStatusGetrlimit);
  }
  // The agent makes the same group from its side; whichever comes first,
  // the group exists before the program runs.
  if (setpgid(0, 0) != 0) FailChild(STDERR_FILENO, "setpgid failed ", errno, kStatusSetpgid);
  execve(plan.program, plan.argv, plan.envp);
  FailChild(STDERR_FILENO, "exec failed ", errno, kStatusExec);
}

// Its own function, so that nothing of the caller's frame lives across the
// vfork; the child never returns from it.
[[gnu::noinline]] pid_t StartChild(const ChildPlan& plan) {
  const pid_t pid = vfork();
  if (pid == 0) RunChild(plan);
  return pid;
}

// Closes every descriptor from 3 up but those the keeper and the program
// use: the keeper never execs, and any other it held (the run server's
// socket, a descriptor the agent had when it started one) would stay open
// for as long as it runs.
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
      if (reaped == program) {
        code = StatusCode(status);
        // Reaped, its id may be another's.
        program = -1;
      }
      continue;
    }
    if (reaped < 0 && errno == EINTR) continue;
    // None left (ECHILD), or only children it cannot end.
    return;
  }
}

// Tells the agent that the program did not start: the message with the error
// number on its error pipe, no process id and code as its status.
void ReportNoStart(const ChildPlan& plan, std::string_view message, int error, int32_t code) {
  const int32_t status[] = {-1, code};
  WriteChildFailure(plan.errorWrite, message, error, "");
  WriteFullyAt(plan.statusWrite, status, sizeof(status), nullptr);
}

// The keeper: a fork of the run server, the parent of the program, which
// every orphan of the run is given to (a child subreaper), so that what the
// program starts ends with the run whatever it does to its environment,
// group or session. It tells the agent the program's id and, once it has
// ended, its status; it ends every process left once the agent sends the end
// byte or its end of the control pipe closes (the run's end, a kill, or the
// agent's own death), and its status pipe closes as it exits. A let-go byte
// leaves them running. Every signal stays blocked: only the agent ends it.
[[noreturn]] void RunKeeper(ChildPlan plan) {
  CloseAllBut(plan);
  RunRequestHead head;
  if (!ReadRunRequest(plan, head)) {
    ReportNoStart(plan, "the run's request did not arrive whole ", errno, kStatusStart);
    _exit(kStatusStart);
  }
  TakeAgentsInheritance(head);
  prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  const pid_t program = StartChild(plan);
  if (program < 0) {
    ReportNoStart(plan, "fork failed ", errno, kStatusStart);
    _exit(kStatusStart);
  }
  close(plan.outputWrite);
  close(plan.errorWrite);
  if (plan.inputRead >= 0) close(plan.inputRead);
  const int32_t sentId = program;
  WriteFullyAt(plan.statusWrite, &sentId, sizeof(sentId), nullptr);
  // Polls readable once the program has ended.
  int watch = OpenProcessHandle(program);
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
        if (waited == 0 && info.si_code == CLD_EXITED) code = info.si_status;
        const int32_t sentCode = code;
        WriteFullyAt(plan.statusWrite, &sentCode, sizeof(sentCode), nullptr);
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
  if (!ended) {
    const int32_t sentCode = code;
    WriteFullyAt(plan.statusWrite, &sentCode, sizeof(sentCode), nullptr);
  }
  _exit(code);
}

// ---- The run server: a small process started before the agent grows, which
// forks a keeper for each run, so that a run costs the fork of a process of
// its size, not of the agent's. It holds nothing of the agent's: its own
// copy of the environment and command line is wiped (a key or a password may
// be there), its standard descriptors are /dev/null and its others closed, and it leaves
// the agent's session, so that a signal to the agent's group or terminal
// leaves it to the agent's end. It ends when the agent's end of its socket
// closes; each keeper ends its run on its own control pipe.

// The agent's end of the socket, or -1 before one is started. Under
// gRunServerMutex.
int gRunServer = -1;
// Counts the servers started, so that a run knows whether the one that took
// its request is still the one there. Under gRunServerMutex.
uint64_t gRunServerGeneration = 0;
std::mutex gRunServerMutex;

// The agent's stop (EndRunsForStop), for runs that end with it: the read end
// stays readable once a byte is written, so that every wait of such a run
// wakes and each later one returns at once.
std::once_flag gStopPipeMade;
int gStopPipe[2] = {-1, -1};
std::atomic<bool> gStopping{false};

int StopDescriptor() {
  std::call_once(gStopPipeMade, [] {
    if (pipe2(gStopPipe, O_CLOEXEC | O_NONBLOCK) != 0) gStopPipe[0] = gStopPipe[1] = -1;
  });
  return gStopPipe[0];
}

bool IsStopping(const ProcessRunParams& params) {
  return params.endsAtStop && gStopping.load();
}

// How long a keeper told to end its run at the stop may take before the run
// is left to it: a stopped keeper (SIGSTOP) or a program stuck in the kernel
// never answers, and the stop must end.
constexpr int64_t kKeeperGraceAtStopMilliseconds = 5000;

// Every descriptor the message carried, in order; the count.
size_t TakeDescriptors(msghdr& message, int (&received)[kRunDescriptors]) {
  size_t count = 0;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header != nullptr;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    const size_t carried = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const auto* descriptors = reinterpret_cast<const int*>(CMSG_DATA(header));
    for (size_t i = 0; i < carried; ++i) {
      if (count < kRunDescriptors) {
        received[count++] = descriptors[i];
      } else {
        close(descriptors[i]);
      }
    }
  }
  return count;
}

[[noreturn]] void ServeRuns(int socket) {
  for (;;) {
    char byte = 0;
    iovec part{&byte, 1};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kRunDescriptors)];
    msghdr message{};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof(control);
    const ssize_t got = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    if (got < 0 && errno == EINTR) continue;
    // The agent is gone.
    if (got <= 0) _exit(0);
    int received[kRunDescriptors] = {-1, -1, -1, -1, -1};
    const size_t count = TakeDescriptors(message, received);
    if (count >= kInput) {
      ChildPlan plan;
      plan.outputWrite = received[kOutput];
      plan.errorWrite = received[kError];
      plan.statusWrite = received[kStatus];
      plan.controlRead = received[kControl];
      plan.inputRead = received[kInput];
      const pid_t keeper = fork();
      if (keeper == 0) RunKeeper(plan);
      if (keeper < 0) ReportNoStart(plan, "fork failed ", errno, errno);
    }
    for (const int descriptor : received) {
      if (descriptor >= 0) close(descriptor);
    }
  }
}

// The run server's own copy of what the agent was started with.
void WipeStartingTexts(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) explicit_bzero(argv[i], strlen(argv[i]));
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    explicit_bzero(*entry, strlen(*entry));
  }
}

[[noreturn]] void BecomeRunServer(int socket, int argc, char** argv) {
  setsid();
  // Keepers are reaped as they exit: nothing here waits for them.
  struct sigaction reaped {};
  reaped.sa_handler = SIG_IGN;
  sigemptyset(&reaped.sa_mask);
  sigaction(SIGCHLD, &reaped, nullptr);
  // Standard error too: started in the background, the agent moves its own
  // to the log, and a copy kept here would hold the starting shell's pipe or
  // terminal open for as long as the agent runs.
  const int nothing = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (nothing >= 0) {
    dup2(nothing, STDIN_FILENO);
    dup2(nothing, STDOUT_FILENO);
    dup2(nothing, STDERR_FILENO);
  }
  const int moved =
      socket == STDERR_FILENO + 1 ? socket : dup3(socket, STDERR_FILENO + 1, O_CLOEXEC);
  if (moved < 0) _exit(1);
  syscall(SYS_close_range, STDERR_FILENO + 2, ~0U, 0U);
  WipeStartingTexts(argc, argv);
  // The system call itself: a server started again from the agent's many
  // threads is a fork of them, where a wrapper that takes a lock (as a
  // sanitizer's does) can wait for a thread that is not there.
  syscall(SYS_prctl, PR_SET_NAME, "qm-run-server", 0, 0, 0);
  ServeRuns(moved);
}

// Under gRunServerMutex. The server is a grandchild (its parent exits at
// once), so that the agent never has to reap it.
bool StartRunServerLocked(int argc, char** argv) {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  const pid_t between = fork();
  if (between == 0) {
    const pid_t server = fork();
    if (server == 0) BecomeRunServer(ends[1], argc, argv);
    _exit(server < 0 ? 1 : 0);
  }
  const int forkError = errno;
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  close(ends[1]);
  int status = 0;
  bool started = between > 0;
  while (started && waitpid(between, &status, 0) < 0) {
    if (errno != EINTR) started = false;
  }
  if (!started || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    close(ends[0]);
    errno = between < 0 ? forkError : EAGAIN;
    return false;
  }
  if (gRunServer >= 0) close(gRunServer);
  gRunServer = ends[0];
  ++gRunServerGeneration;
  return true;
}

// Hands the run's descriptors to the run server, starting one when none runs
// or the one there was has gone; false with errno set when none can take it.
// The server that took it is told by its generation.
bool SendRunRequest(const int* descriptors, size_t count, uint64_t& generation) {
  char byte = 'r';
  iovec part{&byte, 1};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kRunDescriptors)] = {};
  msghdr message{};
  message.msg_iov = &part;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = CMSG_SPACE(sizeof(int) * count);
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int) * count);
  memcpy(CMSG_DATA(header), descriptors, sizeof(int) * count);
  std::lock_guard<std::mutex> lock(gRunServerMutex);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (gRunServer < 0 && !StartRunServerLocked(0, nullptr)) return false;
    if (sendmsg(gRunServer, &message, MSG_NOSIGNAL) == 1) {
      generation = gRunServerGeneration;
      return true;
    }
    if (errno == EINTR) {
      --attempt;
      continue;
    }
    const int failure = errno;
    LogDebug(LogCategory::kCore, "AS: the run server is gone, err = %d", failure);
    close(gRunServer);
    gRunServer = -1;
    if (failure != EPIPE && failure != ECONNRESET && failure != ENOTCONN) {
      errno = failure;
      return false;
    }
  }
  return false;
}

// Past a keeper's pipes closing unanswered, how long the socket of a run
// server that died with them may take to show it: a dying process releases
// what it held one after another, the socket maybe last. Only a keeper
// killed from outside, its server alive, waits this long.
constexpr int kServerGoneMilliseconds = 1000;

// True when the run server of that generation has gone: a request it still
// held unread went with it, and no keeper ever saw it.
bool RunServerGone(uint64_t generation) {
  std::lock_guard<std::mutex> lock(gRunServerMutex);
  if (generation != gRunServerGeneration || gRunServer < 0) return true;
  pollfd socket{gRunServer, 0, 0};
  int ready = 0;
  do {
    ready = poll(&socket, 1, kServerGoneMilliseconds);
  } while (ready < 0 && errno == EINTR);
  if (ready != 1 || (socket.revents & (POLLHUP | POLLERR)) == 0) return false;
  close(gRunServer);
  gRunServer = -1;
  return true;
}

// Forgets the run server of that generation, which took a request and gave
// it to no keeper in the run's time: the next run starts another. Once it
// reads the end of its socket, it ends.
void ForgetRunServer(uint64_t generation) {
  std::lock_guard<std::mutex> lock(gRunServerMutex);
  if (generation != gRunServerGeneration || gRunServer < 0) return;
  close(gRunServer);
  gRunServer = -1;
}

// Hands the request to the keeper through the control pipe, whose read end
// the caller still holds, and reads the keeper's status, both by the
// deadline (in the monotonic clock's nanoseconds), or until stop (-1: none)
// turns readable before a keeper answered. got is ReadExact's result
// for the status, or ETIMEDOUT when a keeper holds the whole request and its
// program's start (an exec on a hung file system) has not ended by then.
// False when the deadline passed with no keeper holding the whole request:
// what it may have read of it is cut short, so no keeper that comes later
// runs it. The read end is closed either way.
bool HandOverBy(int64_t deadline, int stop, const std::string& request, Pipe& control,
                Descriptor& status, int32_t& started, int& got) {
  const int flags = fcntl(control.writeEnd.Get(), F_GETFL);
  fcntl(control.writeEnd.Get(), F_SETFL, flags | O_NONBLOCK);
  size_t written = 0;
  bool answered = false;
  for (;;) {
    const int64_t left = (deadline - GetMonotonicNanoseconds()) / 1000000;
    if (left <= 0) break;
    pollfd descriptors[3] = {
        {status.Get(), POLLIN, 0},
        {control.writeEnd.Get(), static_cast<short>(written < request.size() ? POLLOUT : 0), 0},
        {stop, POLLIN, 0}};
    const int ready = poll(descriptors, 3, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
    if (ready < 0 && errno != EINTR) break;
    if (ready <= 0) continue;
    if (descriptors[0].revents != 0) {
      answered = true;
      break;
    }
    if (descriptors[2].revents != 0) break;
    if ((descriptors[1].revents & POLLOUT) != 0) {
      const ssize_t wrote =
          write(control.writeEnd.Get(), request.data() + written, request.size() - written);
      if (wrote > 0) written += static_cast<size_t>(wrote);
    }
  }
  fcntl(control.writeEnd.Get(), F_SETFL, flags);
  if (!answered) {
    // Taken back: a keeper that read all of it has the run; any other gets
    // less than the whole once the pipe's write end closes.
    fcntl(control.readEnd.Get(), F_SETFL, fcntl(control.readEnd.Get(), F_GETFL) | O_NONBLOCK);
    size_t taken = 0;
    char bytes[4096];
    for (ssize_t back = 0; (back = read(control.readEnd.Get(), bytes, sizeof(bytes))) > 0;) {
      taken += static_cast<size_t>(back);
    }
    control.readEnd.Close();
    if (taken > 0 || written < request.size()) return false;
  }
  control.readEnd.Close();
  // A keeper gone before it read the whole request fails the write: its
  // status says why.
  if (written < request.size()) {
    WriteAllWithoutSigpipe(control.writeEnd.Get(), request.data() + written,
                           request.size() - written);
  }
  got = ReadExactBy(deadline, status.Get(), &started, sizeof(started));
  return true;
}

// What the program inherits of the agent, and the program itself, as the
// request the keeper reads.
std::string MakeRunRequest(const ProcessRunParams& params) {
  RunRequestHead head;
  head.argumentCount = static_cast<uint32_t>(params.arguments.size());
  head.environmentCount = static_cast<uint32_t>(params.environment.size());
  head.hasWorkingFolder = params.workingFolder.empty() ? 0 : 1;
  if (params.workingFolderIdentity.has_value()) {
    head.checksWorkingFolder = 1;
    head.workingDevice = params.workingFolderIdentity->first;
    head.workingInode = params.workingFolderIdentity->second;
  }
  for (int number = 1; number < NSIG && number <= 64; ++number) {
    struct sigaction current {};
    if (sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      head.ignoredSignals |= uint64_t{1} << (number - 1);
    }
  }
  for (int resource = 0; resource < RLIM_NLIMITS; ++resource) {
    getrlimit(static_cast<__rlimit_resource>(resource), &head.limits[resource]);
  }
  std::string request(sizeof(head), '\0');
  // Up to a text's first zero byte, as the program's exec would take it.
  auto add = [&request](const std::string& text) {
    request.append(text.c_str());
    request.push_back('\0');
  };
  for (const std::string& argument : params.arguments) add(argument);
  for (const std::string& entry : params.environment) add(entry);
  if (!params.workingFolder.empty()) add(params.workingFolder);
  head.bytes = request.size();
  memcpy(request.data(), &head, sizeof(head));
  return request;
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

// The program's group, and the program when it made none. Its keeper reaps
// the program, the group's leader, only once it is told to end the run, so
// until then neither id can be another's. A keeper that is gone (killed) may
// have left the program to be reaped by another, whose ids are then free for
// anyone: the program's handle, opened while its keeper held it, tells
// whether it is still there, and without a handle nothing is signalled once
// the keeper is gone. -1 when nothing was signalled.
int KillProcessGroup(pid_t pid, int handle, bool keeperGone) {
  if (handle >= 0 ? SignalProcessHandle(handle, 0) != 0 : keeperGone) return -1;
  if (kill(-pid, SIGKILL) == 0) return 0;
  return handle >= 0 ? SignalProcessHandle(handle, SIGKILL) : kill(pid, SIGKILL);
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

// One run from the keeper's start to its end; the calling thread's.
class ChildRun {
 public:
  ChildRun(const ProcessRunParams& params, pid_t pid, Descriptor& programHandle, Pipe& output,
           Pipe& error, Pipe& abortChannel, Descriptor& childWatch, Descriptor& control)
      : params_(params),
        pid_(pid),
        programHandle_(programHandle),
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
  void ReadStatus();
  int WaitForKeeper();

  const ProcessRunParams& params_;
  // The program, its group's leader; -1 when the keeper could not start it.
  const pid_t pid_;
  // The program's handle, or not open (none taken, or the kernel has none).
  const Descriptor& programHandle_;
  Descriptor& output_;
  Descriptor& error_;
  const Descriptor& abortRead_;
  // The keeper's status pipe after the program's id: the program's status
  // once it has ended, then the end of file once the keeper has ended every
  // process of the run.
  Descriptor& childWatch_;
  char status_[sizeof(int32_t)] = {};
  size_t statusGot_ = 0;
  // Closing it tells the keeper to end what is left of the run.
  Descriptor& control_;
  bool childEnded_ = false;
  // The keeper's status pipe ended before the end of the run was asked for.
  bool keeperGone_ = false;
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
        {childEnded_ ? -1 : childWatch_.Get(), POLLIN, 0},
        {params_.endsAtStop ? StopDescriptor() : -1, POLLIN, 0},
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
    if (descriptors[3].revents != 0) ReadStatus();
    if (descriptors[4].revents != 0) {
      LogMessage(LogCategory::kCore, "AS: the agent stops: pid = %d and its run are ended", pid_);
      terminate_ = true;
      return;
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

// The program has ended once its status has come, or the keeper is gone.
void ChildRun::ReadStatus() {
  const ssize_t got = read(childWatch_.Get(), status_ + statusGot_, sizeof(status_) - statusGot_);
  if (got < 0 && errno == EINTR) return;
  if (got > 0) statusGot_ += static_cast<size_t>(got);
  if (got <= 0) keeperGone_ = true;
  if (got <= 0 || statusGot_ == sizeof(status_)) childEnded_ = true;
}

// Waits until the keeper has ended every process of the run (its status
// pipe's end of file): the program's status, or 1 when it was killed.
int ChildRun::WaitForKeeper() {
  std::optional<int64_t> leaveAt;
  for (;;) {
    if (params_.endsAtStop) {
      if (!leaveAt && gStopping.load()) {
        leaveAt =
            GetMonotonicNanoseconds() + kKeeperGraceAtStopMilliseconds * kNanosecondsPerMillisecond;
      }
      const int64_t left =
          leaveAt ? (*leaveAt - GetMonotonicNanoseconds()) / kNanosecondsPerMillisecond : -1;
      if (leaveAt && left <= 0) {
        LogMessage(LogCategory::kCore,
                   "AS: the agent stops: the keeper of pid = %d did not end the run in %d ms, "
                   "which is left to it",
                   pid_, static_cast<int>(kKeeperGraceAtStopMilliseconds));
        childWatch_.Close();
        return 1;
      }
      pollfd descriptors[] = {{childWatch_.Get(), POLLIN, 0},
                              {leaveAt ? -1 : StopDescriptor(), POLLIN, 0}};
      const int ready = poll(descriptors, 2, static_cast<int>(std::min<int64_t>(left, INT_MAX)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0 || (ready > 0 && descriptors[0].revents == 0)) continue;
    }
    char bytes[sizeof(status_)];
    const size_t wanted = sizeof(status_) - statusGot_;
    const ssize_t got = read(childWatch_.Get(), wanted > 0 ? status_ + statusGot_ : bytes,
                             wanted > 0 ? wanted : sizeof(bytes));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (wanted > 0) statusGot_ += static_cast<size_t>(got);
  }
  childWatch_.Close();
  if (statusGot_ != sizeof(status_)) {
    LogDebug(LogCategory::kCore, "AS: the keeper of pid = %d ended without its status", pid_);
    return 1;
  }
  int32_t code = 0;
  memcpy(&code, status_, sizeof(code));
  LogDebug(LogCategory::kCore, "AS: exit code %d", code);
  return code;
}

ProcessRunResult ChildRun::Finish() {
  output_.Close();
  error_.Close();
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
    WaitForKeeper();
    result.code = 1;
    return result;
  }
  // A keeper gone before the run's end can no longer end what the run left:
  // the run ends here, and the program's group with it while the program is
  // there.
  if ((terminate_ || keeperGone_) && pid_ > 0) {
    LogDebug(LogCategory::kCore, "AS: force kill result = %d",
             KillProcessGroup(pid_, programHandle_.Get(), keeperGone_));
  }
  // The keeper ends what the program left, in any group or session, and
  // exits with the program's status.
  WriteAllWithoutSigpipe(control_.Get(), &kEndRunByte, 1);
  control_.Close();
  const int code = WaitForKeeper();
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
  // The run server forks the keeper, which reads the request from the
  // control pipe and starts the program by vfork (which waits until the
  // program has exec'd). Without input of its own the program reads the
  // agent's standard input as it is now.
  int descriptors[kRunDescriptors] = {output.writeEnd.Get(), error.writeEnd.Get(), -1, -1,
                                      input.readEnd.Get()};
  size_t count = kRunDescriptors;
  if (!params.input) {
    descriptors[kInput] = STDIN_FILENO;
    if (fcntl(STDIN_FILENO, F_GETFD) < 0) count = kInput;
  }
  const std::string request = MakeRunRequest(params);
  Pipe status;
  Pipe control;
  bool sent = false;
  int sendError = 0;
  // A keeper took the run and its program's start did not end in the time-out.
  bool startHung = false;
  pid_t pid = -1;
  Descriptor programHandle;
  // A server killed with the request still queued took it to no keeper:
  // nothing ran, so the next server gets it rather than the run failing
  // unstarted and unexplained.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (!MakePipe(status) || !MakePipe(control)) {
      LogDebug(LogCategory::kCore, "AS: keeper pipe init failed, err = %d", -1);
      return failed;
    }
    descriptors[kStatus] = status.writeEnd.Get();
    descriptors[kControl] = control.readEnd.Get();
    uint64_t server = 0;
    sent = SendRunRequest(descriptors, count, server);
    sendError = errno;
    status.writeEnd.Close();
    if (!sent) break;
    // Sent once the program has exec'd (or failed to): -1 when it could not
    // start, as its error text says.
    int32_t started = -1;
    int got = 2;
    if (params.timeout > 0 || params.endsAtStop) {
      // A server that never gives the request to a keeper (stopped, or
      // stuck) is silence too: past the run's time-out it failed the run,
      // and the next run gets another. The stop ends the wait too.
      const int64_t deadline = params.timeout > 0 ? GetMonotonicNanoseconds() +
                                                        int64_t{params.timeout} * 1000 * 1000 * 1000
                                                  : INT64_MAX;
      if (!HandOverBy(deadline, params.endsAtStop ? StopDescriptor() : -1, request, control,
                      status.readEnd, started, got)) {
        ForgetRunServer(server);
        sent = false;
        if (IsStopping(params)) {
          LogMessage(LogCategory::kCore,
                     "AS: the agent stops: no keeper took the run, which is not started");
          sendError = ECANCELED;
        } else {
          LogDebug(LogCategory::kCore, "AS: the run server took no run in %d s",
                   static_cast<int>(params.timeout));
          sendError = ETIMEDOUT;
        }
        break;
      }
      if (got == ETIMEDOUT) {
        // The keeper is the run's alone: its server serves the next run. It
        // ends the run on this, killing the program at once if its start
        // ever ends, so that nothing runs on unwatched.
        LogDebug(LogCategory::kCore, "AS: the program's start did not end in %d s",
                 static_cast<int>(params.timeout));
        WriteAllWithoutSigpipe(control.writeEnd.Get(), &kEndRunByte, 1);
        control.writeEnd.Close();
        sent = false;
        sendError = ETIMEDOUT;
        startHung = true;
        break;
      }
    } else {
      control.readEnd.Close();
      // A keeper gone before it read the whole request fails the write: its
      // status says why.
      WriteAllWithoutSigpipe(control.writeEnd.Get(), request.data(), request.size());
      got = ReadExact(status.readEnd.Get(), &started, sizeof(started));
    }
    if (got == 0) {
      pid = started;
      // Its keeper holds it unreaped until told to end the run: the handle
      // is surely of the program.
      if (pid > 0) programHandle.Reset(OpenProcessHandle(pid));
    }
    if (got != 2 || !RunServerGone(server)) break;
    LogDebug(LogCategory::kCore, "AS: the run server went before a keeper took the run");
  }
  if (sent) {
    LogDebug(LogCategory::kCore, "AS: started pid = %d, %d arguments, the last of %d bytes", pid,
             static_cast<int>(params.arguments.size()),
             params.arguments.empty() ? 0 : static_cast<int>(params.arguments.back().size()));
  }
  if (params.onStarted) params.onStarted(pid, abortChannel.writeEnd.Get());
  output.writeEnd.Close();
  error.writeEnd.Close();
  input.readEnd.Close();
  if (pid > 0 && params.input) FeedInput(input, *params.input);
  if (!sent) {
    LogDebug(LogCategory::kCore, "AS: fork failed, err = %d", sendError);
    failed.code = sendError;
    if (sendError == ETIMEDOUT) {
      failed.errorText = startHung
                             ? "the program being started never reported in the run's time-out"
                             : "no run server took the run in its time-out";
    } else if (sendError == ECANCELED) {
      failed.errorText = "the agent stops: the run was not started";
    }
    return failed;
  }
  ChildRun run(params, pid, programHandle, output, error, abortChannel, status.readEnd,
               control.writeEnd);
  run.Collect();
  return run.Finish();
}

void EndRunsForStop() {
  const int stop = StopDescriptor();
  if (gStopping.exchange(true) || stop < 0) return;
  WriteAllWithoutSigpipe(gStopPipe[1], &kEndRunByte, 1);
}

bool StartRunServer(int argc, char** argv) {
  std::lock_guard<std::mutex> lock(gRunServerMutex);
  return gRunServer >= 0 || StartRunServerLocked(argc, argv);
}
