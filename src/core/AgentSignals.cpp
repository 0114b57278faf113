#include "core/AgentSignals.h"

#include <signal.h>

#include <atomic>
#include <cerrno>
#include <initializer_list>

namespace {

// Written by the signal handlers, which may only touch lock-free atomics.
std::atomic<int> gShutdownSignalReceived{0};
std::atomic<int> gShutdownSignalNumber{0};
std::atomic<int> gShutdownRequestLogged{0};
std::atomic<int> gReloadRequested{0};
static_assert(std::atomic<int>::is_always_lock_free);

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

}  // namespace

void InstallShutdownSignals() {
  SetHandler(SIGINT, OnShutdownSignal, {SIGTERM, SIGHUP});
  SetHandler(SIGTERM, OnShutdownSignal, {SIGINT, SIGHUP});
  SetHandler(SIGHUP, SIG_IGN, {});
}

void OnShutdownSignal(int signal) {
  const int savedErrno = errno;
  SetHandler(signal, SIG_DFL, {});
  gShutdownSignalNumber.store(signal, std::memory_order_relaxed);
  gShutdownSignalReceived.store(1, std::memory_order_release);
  errno = savedErrno;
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

bool MarkShutdownRequestLogged() {
  if (!IsShutdownSignalReceived()) return false;
  return gShutdownRequestLogged.exchange(1, std::memory_order_acq_rel) == 0;
}

bool TakeReloadRequest() {
  return gReloadRequested.exchange(0, std::memory_order_acq_rel) != 0;
}
