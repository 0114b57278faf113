#include "core/AgentSignals.h"

#include <signal.h>
#include <time.h>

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
  SetHandler(SIGINT, OnShutdownSignal, {SIGTERM, SIGHUP});
  SetHandler(SIGTERM, OnShutdownSignal, {SIGINT, SIGHUP});
  SetHandler(SIGHUP, SIG_IGN, {});
}

void OnShutdownSignal(int signal) {
  const int savedErrno = errno;
  const int64_t now = MonotonicMs();
  int none = 0;
  // Two signals may be handled at once on two threads: one of them is first.
  if (gShutdownSignalNumber.compare_exchange_strong(none, signal, std::memory_order_acq_rel)) {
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

bool TakeReloadRequest() {
  return gReloadRequested.exchange(0, std::memory_order_acq_rel) != 0;
}
