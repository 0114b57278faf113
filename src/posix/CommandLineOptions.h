#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "util/CommandLineParser.h"

// The agent's 23 long options, in the order the usage text lists them. Built
// before main runs and read-only afterwards; the start-up's parser reads it.
constexpr int32_t kCommandLineOptionCount = 23;
extern const CommandLineOption kCommandLineOptions[kCommandLineOptionCount];

// Writes the title with the version, the usage line and every option whose
// shown predicate holds to standard output. Any thread; cannot fail.
void PrintUsage();

// The values of every option of a parsed command line, checked against the
// table: an option shown without an argument name takes none, one with an
// argument name takes one (a name ending in "..." takes any number), and a
// port is a whole decimal number from 1 to 65535. One text per refused word,
// in command-line order; empty when all are accepted.
std::vector<std::string> CheckOptionValues(const CommandLineParser& parser);
