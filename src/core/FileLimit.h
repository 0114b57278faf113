#pragma once

#include <cstdint>

// The soft limit on open files that the core counts with: the limit the
// process started with, read when the program is loaded, until the core
// manager's start raises the limit and remembers the new one. Any thread.

// What the core assumes when the limit cannot be read.
constexpr int64_t kDefaultFileLimit = 1024;

int64_t GetFileLimit();
void SetFileLimit(int64_t limit);

// The remembered limit to start with, from the soft limit as read (-1 when
// the read failed, which is reported as a non-fatal assertion).
int64_t StartingFileLimit(int64_t readLimit);
