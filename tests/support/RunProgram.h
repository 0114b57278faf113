#pragma once

#include <string>
#include <vector>

// Runs a program (looked up in PATH) with arguments and waits for it; its
// standard output goes to stdoutPath (truncated first) and its standard error
// stays the test's. Returns the exit status, or -1 when it could not run or
// ended by a signal.
int RunProgram(const std::vector<std::string>& arguments, const std::string& stdoutPath);

// The tree the tests were configured from (QM_SOURCE_DIR, set by CTest).
std::string SourceDir();
