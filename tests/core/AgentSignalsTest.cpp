// Each case runs in a child process of its own (a death test): the handlers
// and flags are process-wide and a second shutdown signal ends the process.

#include "core/AgentSignals.h"

#include <signal.h>
#include <unistd.h>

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

// Death-test child: the first shutdown signal is only recorded (once), the
// second one ends the process.
[[noreturn]] void SignalTwice(int signal) {
  InstallShutdownSignals();
  Require(!IsShutdownSignalReceived() && GetShutdownSignalNumber() == 0, 2);
  Require(!MarkShutdownRequestLogged(), 3);
  raise(signal);
  Require(IsShutdownSignalReceived() && GetShutdownSignalNumber() == signal, 4);
  Require(!IsShutdownRequestLogged(), 5);
  Require(MarkShutdownRequestLogged() && IsShutdownRequestLogged(), 6);
  Require(!MarkShutdownRequestLogged(), 7);
  // The other shutdown signal keeps its handler; this one is back to default.
  const int other = signal == SIGINT ? SIGTERM : SIGINT;
  Require(HasDefaultAction(signal) && !HasDefaultAction(other), 8);
  Require(!TakeReloadRequest(), 9);
  raise(signal);
  _exit(10);
}

TEST(AgentSignals, TheFirstShutdownSignalIsRecordedAndTheSecondEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int signal : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    EXPECT_EXIT(SignalTwice(signal), testing::KilledBySignal(signal), "");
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
