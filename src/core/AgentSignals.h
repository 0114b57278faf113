#pragma once

// SIGINT, SIGTERM and SIGHUP of the agent. The handlers only record what
// arrived in lock-free atomic flags; the main thread's loop reads and clears
// them on its tick and does the work (an orderly quit, a configuration
// reload). Installed by start-up on the main thread; the flags are read from
// any thread.

// SIGINT and SIGTERM get OnShutdownSignal (each blocking the other two while
// it runs, and without restarting interrupted calls); SIGHUP is ignored
// until InstallReloadSignal.
void InstallShutdownSignals();
// Puts back the default action for the signal, so that a second one ends the
// process at once, then records the signal. Nothing else: no log, no lock.
void OnShutdownSignal(int signal);

// Once the core manager runs: SIGHUP gets OnReloadSignal (blocking SIGINT and
// SIGTERM while it runs).
void InstallReloadSignal();
// Records that a reload was asked for.
void OnReloadSignal(int signal);

// Whether SIGINT or SIGTERM has arrived, and which (0 before).
bool IsShutdownSignalReceived();
int GetShutdownSignalNumber();
// Whether the main loop has acted on the shutdown signal.
bool IsShutdownRequestLogged();
// For the main loop, which acts on the signal once: true on the first call
// after the signal arrived, false before it and on every later call.
bool MarkShutdownRequestLogged();
// True when a SIGHUP came since the last call; clears the request, so that
// several SIGHUPs between two calls give one reload.
bool TakeReloadRequest();
