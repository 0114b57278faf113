#pragma once

#include <semaphore.h>
#include <signal.h>
#include <sys/types.h>

#include <cstdint>

// SIGINT, SIGTERM and SIGHUP of the agent. The handlers only record what
// arrived in lock-free atomic flags and wake the main thread's loop, which
// reads and clears the flags and does the work (an orderly quit, a
// configuration reload). Installed by start-up on the main thread; the flags
// are read from any thread.

// One request can reach the agent more than once: a terminal's Ctrl-C goes to
// the whole process group and a wrapper such as timeout signals both the child
// and its group. A repeat of SIGINT or SIGTERM within this time of the first
// is therefore the same request, even once the shutdown has begun.
constexpr int64_t kRepeatedShutdownSignalMs = 1000;

// SIGINT and SIGTERM get OnShutdownSignal with what the kernel says of their
// sender (each blocking the other two while it runs, and without restarting
// interrupted calls); SIGHUP is ignored until InstallReloadSignal.
void InstallShutdownSignals();
// The first SIGINT or SIGTERM is recorded, with its sender when info names
// one, and wakes the main loop. A later one is the same request until the
// shutdown has begun (MarkShutdownBegun); after that, one that comes later
// than kRepeatedShutdownSignalMs after the first ends the process at once
// with the signal's default action. No log, no lock.
void OnShutdownSignal(int signal, const siginfo_t* info = nullptr);

// Who sent the first shutdown signal, so that a stop nobody expected names
// its cause. fromProcess when a process sent it (kill, sigqueue, tgkill), as
// against the kernel (si_code says how); pid is 0 for a process outside the
// agent's pid namespace, which has no id here. command (the sender's name)
// and parent are as they were when the signal was handled, empty and 0 when
// they could not be read.
struct ShutdownSignalSender {
  bool known = false;
  bool fromProcess = false;
  int code = 0;
  pid_t pid = 0;
  uid_t uid = 0;
  pid_t parent = 0;
  char command[32] = {};
};
// Once a shutdown signal whose handler was told of its sender has arrived;
// nullptr before, and for one recorded without (OnShutdownSignal called
// directly).
const ShutdownSignalSender* GetShutdownSignalSender();
// Posted (sem_post, which a signal handler may call) by the first shutdown
// signal, so that the main loop waiting on it acts at once. The semaphore
// must live until the process ends.
void SetShutdownSignalWakeup(sem_t* semaphore);
// The main loop has ended and the agent is shutting down; main thread.
void MarkShutdownBegun();

// Once the core manager runs: SIGHUP gets OnReloadSignal (blocking SIGINT and
// SIGTERM while it runs).
void InstallReloadSignal();
// Records that a reload was asked for.
void OnReloadSignal(int signal);

// Whether SIGINT or SIGTERM has arrived, and which came first (0 before).
bool IsShutdownSignalReceived();
int GetShutdownSignalNumber();
// Whether the main loop has acted on the shutdown signal.
bool IsShutdownRequestLogged();
// A shutdown signal has arrived and the main loop has not acted on it yet.
bool IsShutdownSignalPending();
// For the main loop, which acts on the signal once: true on the first call
// after the signal arrived, false before it and on every later call.
bool MarkShutdownRequestLogged();
// True when a SIGHUP came since the last call; clears the request, so that
// several SIGHUPs between two calls give one reload.
bool TakeReloadRequest();
