#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The live processes (zombies left out: they run nothing) whose command line
// holds marker, its words joined by spaces.
std::vector<pid_t> LiveProcessesMarked(const std::string& marker);

// SIGKILL to each process whose command line holds marker, through a handle
// opened before its command line is read: a process that ends meanwhile is
// left, and so is whoever takes its id after it.
void KillProcessesMarked(const std::string& marker);

// SIGKILL to each of pids, ids read earlier, whose environment now holds one
// of entries ("NAME=value"): through a handle opened before the environment
// is read, so that an id that is another process's by now is left alone.
void KillProcessesWithEntry(const std::vector<pid_t>& pids,
                            const std::vector<std::string>& entries);
