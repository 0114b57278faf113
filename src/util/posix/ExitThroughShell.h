#pragma once

// The last step of shutdown, after the log has stopped: the process replaces
// itself with "/bin/sh -c 'exit <code>'", so that it ends with that code
// whatever threads are still running. Pending standard output is flushed
// first. Does not return.
[[noreturn]] void ExitThroughShell(int code);
