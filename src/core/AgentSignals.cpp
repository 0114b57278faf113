#include "core/AgentSignals.h"

#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <initializer_list>

namespace {

// Written by the signal handlers, which may only touch lock-free atomics.
std::atomic<int> gShutdownSignalReceived{0};
std::atomic<int> gShutdownSignalNumber{0};
std::atomic<int64_t> gFirstShutdownSignalMs{0};
std::atomic<int> gShutdownRequestLogged{0};
std::atomic<int> gShutdownBegun{0};
std::atomic<int> gReloadRequested{0};
std::atomic<sem_t*> gShutdownWakeup{nullptr};
// Who sent the first shutdown signal, written by its handler alone before
// gShutdownSignalReceived is set: read after that only.
ShutdownSignalSender gShutdownSender;
static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<int64_t>::is_always_lock_free);
static_assert(std::atomic<sem_t*>::is_always_lock_free);

// Without SA_RESTART: a call a signal interrupts returns EINTR, so that a
// thread waiting in it gets to look at the flags.
void SetHandler(int signal, void (*handler)(int), std::initializer_list<int> blocked) {
  struct sigaction action = {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  for (int other : blocked) sigaddset(&action.sa_mask, other);
  action.sa_flags = 0;
  sigaction(signal, &action, nullptr);
}

void OnShutdownSignalWithSender(int signal, siginfo_t* info, void*) {
  OnShutdownSignal(signal, info);
}

// The sender's command name and parent, read while the signal is handled: by
// the time the main loop logs them, the sender may have ended and its id may
// be another's. Its name, not its arguments, which may hold a secret. Only
// calls a handler may make.
void RecordSender(const siginfo_t& info) {
  ShutdownSignalSender& sender = gShutdownSender;
  sender.known = true;
  sender.code = info.si_code;
  // Only a process's kill, sigqueue or tgkill names a sender.
  if (info.si_code != SI_USER && info.si_code != SI_QUEUE && info.si_code != SI_TKILL) return;
  sender.fromProcess = true;
  sender.pid = info.si_pid;
  sender.uid = info.si_uid;
  // Outside this pid namespace: /proc/0 is no one.
  if (info.si_pid <= 0) return;
  char path[32] = "/proc/";
  char digits[16];
  int length = 0;
  for (auto value = static_cast<unsigned>(info.si_pid); length == 0 || value != 0; value /= 10) {
    digits[length++] = static_cast<char>('0' + value % 10);
  }
  size_t at = 6;
  while (length > 0) path[at++] = digits[--length];
  for (const char* tail = "/stat"; *tail != '\0';) path[at++] = *tail++;
  path[at] = '\0';
  const int file = open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) return;
  // "pid (name) state ppid ...", the name up to 15 bytes and possibly
  // holding ") ".
  char stat[128];
  ssize_t got = 0;
  for (;;) {
    got = read(file, stat, sizeof(stat));
    if (got >= 0 || errno != EINTR) break;
  }
  close(file);
  ssize_t opening = 0;
  while (opening < got && stat[opening] != '(') ++opening;
  ssize_t closing = got - 1;
  while (closing > opening && stat[closing] != ')') --closing;
  if (closing <= opening) return;
  size_t name = 0;
  for (ssize_t i = opening + 1; i < closing && name + 1 < sizeof(sender.command); ++i) {
    sender.command[name++] = stat[i];
  }
  sender.command[name] = '\0';
  // Past ") S ".
  pid_t parent = 0;
  for (ssize_t i = closing + 4; i < got && stat[i] >= '0' && stat[i] <= '9'; ++i) {
    parent = parent * 10 + (stat[i] - '0');
  }
  sender.parent = parent;
}

// clock_gettime may be called from a signal handler; never 0, which stands
// for "not yet recorded".
int64_t MonotonicMs() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000 + 1;
}

// A shutdown signal after the first: ends the process once the shutdown is
// under way and the signal is no repeat of the first request.
void OnLaterShutdownSignal(int signal, int64_t now) {
  if (gShutdownBegun.load(std::memory_order_acquire) == 0) return;
  const int64_t first = gFirstShutdownSignalMs.load(std::memory_order_acquire);
  if (first == 0 || now - first < kRepeatedShutdownSignalMs) return;
  // The signal is blocked while its handler runs: it is taken, with the
  // default action, as soon as this handler returns.
  SetHandler(signal, SIG_DFL, {});
  raise(signal);
}

}  // namespace

void InstallShutdownSignals() {
  for (const int signal : {SIGINT, SIGTERM}) {
    struct sigaction action = {};
    action.sa_sigaction = OnShutdownSignalWithSender;
    sigemptyset(&action.sa_mask);
    for (const int other : {SIGINT, SIGTERM, SIGHUP}) {
      if (other != signal) sigaddset(&action.sa_mask, other);
    }
    action.sa_flags = SA_SIGINFO;
    sigaction(signal, &action, nullptr);
  }
  SetHandler(SIGHUP, SIG_IGN, {});
}

void OnShutdownSignal(int signal, const siginfo_t* info) {
  const int savedErrno = errno;
  const int64_t now = MonotonicMs();
  int none = 0;
  // Two signals may be handled at once on two threads: one of them is first.
  if (gShutdownSignalNumber.compare_exchange_strong(none, signal, std::memory_order_acq_rel)) {
    if (info != nullptr) RecordSender(*info);
    gFirstShutdownSignalMs.store(now, std::memory_order_release);
    gShutdownSignalReceived.store(1, std::memory_order_release);
    if (sem_t* wakeup = gShutdownWakeup.load(std::memory_order_acquire)) sem_post(wakeup);
  } else {
    OnLaterShutdownSignal(signal, now);
  }
  errno = savedErrno;
}

void SetShutdownSignalWakeup(sem_t* semaphore) {
  gShutdownWakeup.store(semaphore, std::memory_order_release);
}

void MarkShutdownBegun() {
  gShutdownBegun.store(1, std::memory_order_release);
}

void InstallReloadSignal() {
  SetHandler(SIGHUP, OnReloadSignal, {SIGINT, SIGTERM});
}

void OnReloadSignal(int) {
  gReloadRequested.store(1, std::memory_order_release);
}

bool IsShutdownSignalReceived() {
  return gShutdownSignalReceived.load(std::memory_order_acquire) != 0;
}

int GetShutdownSignalNumber() {
  return IsShutdownSignalReceived() ? gShutdownSignalNumber.load(std::memory_order_relaxed) : 0;
}

bool IsShutdownRequestLogged() {
  return gShutdownRequestLogged.load(std::memory_order_acquire) != 0;
}

bool IsShutdownSignalPending() {
  return IsShutdownSignalReceived() && !IsShutdownRequestLogged();
}

bool MarkShutdownRequestLogged() {
  if (!IsShutdownSignalReceived()) return false;
  return gShutdownRequestLogged.exchange(1, std::memory_order_acq_rel) == 0;
}

const ShutdownSignalSender* GetShutdownSignalSender() {
  return IsShutdownSignalReceived() && gShutdownSender.known ? &gShutdownSender : nullptr;
}

bool TakeReloadRequest() {
  return gReloadRequested.exchange(0, std::memory_order_acq_rel) != 0;
}
