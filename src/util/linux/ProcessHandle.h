#pragma once

#include <sys/types.h>

// A process held by a descriptor (a pidfd) rather than by its id. A signal
// sent through it reaches that process or none: once the process has been
// reaped its id may be another's, but the descriptor still names the one it
// was opened on. Any thread; no state.

// A close-on-exec descriptor of the process with that id now, which polls
// readable once it has ended; -1 with errno set (ESRCH: no such process,
// ENOSYS: a kernel without them). Opened on an id read earlier, it may be of
// another process: only a child not yet reaped, or a process checked after
// the descriptor was opened, is surely the one meant.
int OpenProcessHandle(pid_t pid);

// Sends signal (0 only checks) to the process of handle: 0, or -1 with errno
// set, ESRCH once that process has been reaped (a process that has ended and
// is not yet reaped still takes it, as kill does).
int SignalProcessHandle(int handle, int signal);
