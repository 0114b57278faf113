#pragma once

#include <string_view>

// Glob match of the ignore and stream lists and of the file-listing helpers:
// "*" matches any run of bytes (also none), "?" any one byte, every other byte
// only itself (case-sensitive, no escapes, no classes). The pattern must match
// the whole text. Time is at most pattern length × text length, memory
// constant, whatever the pattern. Callable from any thread.
bool WildcardMatch(std::string_view pattern, std::string_view text);
