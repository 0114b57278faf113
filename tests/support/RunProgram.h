#pragma once

#include <string>
#include <vector>

// Runs a program found on PATH with the arguments (arguments[0] names it) and
// collects its standard output. False when it could not be started or did not
// exit with status 0.
bool RunProgram(const std::vector<std::string>& arguments, std::string& output);
