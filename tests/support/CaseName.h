#pragma once

#include <string>
#include <string_view>

// A table case's text made fit for a test's name, where CTest shows the
// value of a parameterised case: every character that is not a letter, a
// digit or one of " .:=?&%+-/" becomes "_" (so that brackets, quotes and ";"
// never reach CTest's lists), and a text longer than 48 characters keeps its
// first 40 followed by "~" and a digest of the whole text, so that cases that
// share a long start still get names of their own.
std::string CaseName(std::string_view text);
