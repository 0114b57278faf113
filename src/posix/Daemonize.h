#pragma once

#include <sys/types.h>

#include <string>

class AppSecrets;
class CommandLineParser;

// Detaching the agent from its terminal. A daemonising start runs in two
// processes: the first one (started by the user) forks and re-executes the
// program with "--background"; that background process runs the whole
// start-up again and becomes the agent, while the first one waits until the
// background process is up or has failed and ends with a status that says
// which. Everything here runs on the main thread during start-up.

// Whether the agent stays in the foreground: the `nodaemon` option, or the
// environment variable QUORVEX_SYNC_NO_DAEMON holding exactly "1".
bool IsNoDaemon(CommandLineParser& parser);

// The first step of start-up in every process. Takes the key that protects
// stored secrets out of the environment (AppSecrets::TakeEnvKey) or, in a
// background process, out of the pipe the first process handed down (read
// whole and closed at once), and keeps the descriptor through which the first
// process waits (close-on-exec from here on). The descriptors are named by
// variables of the first process's making, which are removed; the key itself
// never passes through the environment.
void TakeStartupHandover(AppSecrets& secrets);

// The legal notice on standard output, for a start by hand: skipped by
// start-up with `after-restart` or `background`.
void PrintLegalNotice();

// Continues in this process (false) when the agent stays in the foreground or
// this is the background process. Otherwise starts the background process:
// this program again, by the resolved path of its file (so a program found
// through PATH comes up too, under its own name; through /proc/self/exe when
// that file is gone), with the same words and "--background", in a session of its
// own, with the secrets key in a pipe. Then this process releases the pid
// file for it, prints "Quorvex Marlund Agent forked to background. pid = N"
// and waits (WaitForBackgroundStart); it ends there, with status 0 when the
// background process is up, else with the background process's failure
// status and the reason on standard output. True, with exitStatus 1, when the
// fork fails ("failed to daemonize" and the system's reason on standard
// error).
bool Daemonize(CommandLineParser& parser, int argc, char** argv, int& exitStatus);

// The standard input becomes "/dev/null" (read-only); a failure is logged.
void RedirectStdinToNull();

// In a background process, once it holds the pid file lock and wrote its pid:
// tells the waiting first process that it is up. Nothing in other processes.
void ReportBackgroundStarted();

// The first process's wait for the background process child, whose
// readyDescriptor (a pipe's read end; closed here) gets one byte once it is
// up, and its end when the child ends first. 0 when the child is up;
// otherwise reason tells why and the result is non-zero: the child's exit
// status (1 for a child that ended with 0 before it was up), or 128 plus the
// number of the signal that ended it.
int WaitForBackgroundStart(pid_t child, int readyDescriptor, std::string& reason);
