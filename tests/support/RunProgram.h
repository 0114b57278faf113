#pragma once

#include <string>
#include <vector>

// Runs a program found on PATH with the arguments (arguments[0] names it) and
// collects its standard output. False when it could not be started or did not
// exit with status 0.
bool RunProgram(const std::vector<std::string>& arguments, std::string& output);

// Runs a program found on PATH and waits for it; its standard output goes to
// stdoutPath (truncated first) and its standard error stays the test's.
// Returns the exit status, or -1 when it could not run or ended by a signal.
int RunProgramToFile(const std::vector<std::string>& arguments, const std::string& stdoutPath);

// The tree the tests were configured from (QM_SOURCE_DIR, set by CTest).
std::string SourceDir();
