#pragma once

#include <string>
#include <vector>

// Splitting of a command text into arguments. Reentrant.
//
// Spaces and tabs separate arguments. An argument that starts with a double
// quote runs to the next double quote not preceded by a backslash (or to the
// end of the text); the quotes are dropped and each backslash-quote pair
// inside becomes a double quote. Any other argument runs to the next space or
// tab, quotes and backslashes included as they are.

// Appends the arguments of text to arguments; text is cut up in place (NULs are
// written into it). A null text gives nothing.
void SplitCommandLine(char* text, std::vector<std::string>& arguments);

// Splits a copy of text and stores in *argv a new[] array of count + 1 entries:
// one malloc'd copy per argument, then a null. The array is allocated also when
// there are no arguments (or text is null). Returns the count.
int BuildArgv(const char* text, char*** argv);

// Frees the count strings of argv, then the array; a null argv is allowed.
void FreeArgv(char** argv, int count);
