// Each case runs in a child process of its own (a death test): the handlers
// and flags are process-wide and a signal during the shutdown ends the
// process.

#include "core/AgentSignals.h"

#include <semaphore.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>

#include <gtest/gtest.h>

namespace {

// Ends the child with code unless the check holds.
void Require(bool holds, int code) {
  if (!holds) _exit(code);
}

bool HasDefaultAction(int signal) {
  struct sigaction action = {};
  return sigaction(signal, nullptr, &action) == 0 && action.sa_handler == SIG_DFL;
}

int64_t NowMs() {
  timespec now = {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Death-test child: the first shutdown signal is recorded once and wakes the
// loop; repeats, of either signal, are the same request until the shutdown
// has begun, and also in its first second; a later one ends the process.
[[noreturn]] void SignalRepeatedly(int signal) {
  const int other = signal == SIGINT ? SIGTERM : SIGINT;
  sem_t wakeup;
  sem_init(&wakeup, 0, 0);
  SetShutdownSignalWakeup(&wakeup);
  InstallShutdownSignals();
  Require(!IsShutdownSignalReceived() && GetShutdownSignalNumber() == 0, 2);
  Require(!MarkShutdownRequestLogged() && !IsShutdownSignalPending(), 3);
  raise(signal);
  const int64_t firstAt = NowMs();
  Require(IsShutdownSignalReceived() && GetShutdownSignalNumber() == signal, 4);
  Require(IsShutdownSignalPending() && !IsShutdownRequestLogged(), 5);
  Require(sem_trywait(&wakeup) == 0, 6);
  raise(signal);
  raise(other);
  Require(GetShutdownSignalNumber() == signal, 7);
  Require(sem_trywait(&wakeup) != 0, 8);
  Require(MarkShutdownRequestLogged() && IsShutdownRequestLogged(), 9);
  Require(!MarkShutdownRequestLogged() && !IsShutdownSignalPending(), 10);
  Require(!HasDefaultAction(signal) && !HasDefaultAction(other), 11);
  Require(!TakeReloadRequest(), 12);

  MarkShutdownBegun();
  raise(signal);  // still the first second: delivered twice, not asked twice
  while (NowMs() - firstAt <= kRepeatedShutdownSignalMs) usleep(10 * 1000);
  raise(other);
  _exit(13);
}

TEST(AgentSignals, RepeatsAreOneRequestAndOnlyALaterSignalDuringTheShutdownEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    const int other = signal == SIGINT ? SIGTERM : SIGINT;
    EXPECT_EXIT(SignalRepeatedly(signal), testing::KilledBySignal(other), "");
  }
}

// Death-test child: SIGHUP does nothing until the reload handler is in;
// afterwards SIGHUPs between two looks give one reload.
[[noreturn]] void HangUp() {
  InstallShutdownSignals();
  raise(SIGHUP);
  Require(!TakeReloadRequest(), 2);
  InstallReloadSignal();
  raise(SIGHUP);
  raise(SIGHUP);
  Require(TakeReloadRequest(), 3);
  Require(!TakeReloadRequest(), 4);
  raise(SIGHUP);
  Require(TakeReloadRequest(), 5);
  Require(!IsShutdownSignalReceived(), 6);
  _exit(0);
}

TEST(AgentSignals, SighupIsIgnoredUntilTheReloadHandlerAndThenAsksForOneReload) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(HangUp(), testing::ExitedWithCode(0), "");
}

}  // namespace
