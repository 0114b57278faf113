#pragma once

#include <cstddef>
#include <string>

// Small helpers through which the agent reaches the C library and the
// operating system. Safe on any thread; none keeps state of its own.

// A new malloc block holding a copy of size bytes; null for a null block or
// when the allocation fails. The caller frees it with free().
void* MemDup(const void* block, size_t size);

// The value of the environment variable; the empty string when it is unset.
std::string GetEnvString(const char* name);
