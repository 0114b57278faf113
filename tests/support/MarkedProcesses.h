#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// The live processes (zombies left out: they run nothing) whose command line
// holds marker, its words joined by spaces.
std::vector<pid_t> LiveProcessesMarked(const std::string& marker);
