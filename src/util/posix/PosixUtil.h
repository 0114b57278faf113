#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Small helpers through which the agent reaches the C library and the
// operating system. Safe on any thread; none keeps state of its own.

// A new malloc block holding a copy of size bytes; null for a null block or
// when the allocation fails. The caller frees it with free().
void* MemDup(const void* block, size_t size);

// The value of the environment variable; the empty string when it is unset.
std::string GetEnvString(const char* name);

// Reads exactly length bytes from the descriptor's current position, retrying
// interrupted and partial reads: 0 when all arrived, 2 when the file ended
// first, else the system error number.
int ReadExact(int descriptor, void* buffer, size_t length);

// A file's modification time, to the nanosecond, so that a file rewritten
// within one second still reads as changed.
struct FileModTime {
  int64_t seconds = 0;
  int64_t nanoseconds = 0;
  bool operator==(const FileModTime& other) const = default;
};

// The modification time of the open file (fstat); false when it cannot be
// read.
bool GetFileModTime(int descriptor, FileModTime* modTime);
