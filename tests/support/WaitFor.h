#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

// Checks condition until it holds or the deadline passes, every interval at
// first and then every tenth of the time waited so far (at most every
// 100 ms); true when it held. For states another thread reaches in its own
// time (a file compressed, a handler called); never for timing. A condition
// that costs much (reading whole folders) takes a longer interval.
bool WaitFor(const std::function<bool()>& condition,
             std::chrono::milliseconds deadline = std::chrono::seconds(60),
             std::chrono::milliseconds interval = std::chrono::milliseconds(2));

// Waits for a child process to end: its exit code, or -1 when it ended by a
// signal or did not end within the deadline (it is then killed). rawStatus,
// when given, takes waitpid's status, or -1 for a child that did not end.
int WaitForChild(pid_t pid, std::chrono::milliseconds deadline = std::chrono::seconds(60),
                 int* rawStatus = nullptr);
