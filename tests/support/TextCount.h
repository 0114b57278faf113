#pragma once

#include <cstddef>
#include <string>

// How many times piece occurs in text, overlapping occurrences included.
size_t CountOf(const std::string& text, const std::string& piece);

// The lines of text that hold piece, each with its line end. A regular
// expression that matches within one line and holds piece finds the same in
// them; over a whole agent log, std::regex at the tests' optimisation took
// seconds of CPU a call.
std::string LinesWith(const std::string& text, const std::string& piece);

// The length of the longest line of text, without its line end.
size_t LongestLine(const std::string& text);
