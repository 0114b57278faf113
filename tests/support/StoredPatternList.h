#pragma once

#include <string>

class PatternList;

// The list's stored form inside a dictionary of its own, as its owner writes
// it under its key: "d", the list's entries, "e".
std::string StoredPatternList(const PatternList& list);
