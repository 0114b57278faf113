#pragma once

#include <cstddef>
#include <string>

// How many times piece occurs in text, overlapping occurrences included.
size_t CountOf(const std::string& text, const std::string& piece);
