#pragma once

#include <cstddef>
#include <cstdint>

// Small helpers over byte ranges and C strings. Reentrant; any thread.

// memcpy that returns destination + length.
void* MemCopyEnd(void* destination, const void* source, size_t length);

// A malloc'ed, NUL-terminated copy of length bytes (free() it) in which every
// byte outside the printable ASCII range (0x20 to 0x7E) is replacement. Null
// when it cannot be allocated.
char* MakePrintableCopy(const void* bytes, size_t length, char replacement);

// Where two C strings first differ: the difference of the two bytes there (as
// unsigned values) and its index; 0 and the common length when equal.
struct CStringDifference {
  int difference;
  size_t index;
};
CStringDifference CompareCStrings(const char* first, const char* second);

// Compares count bytes that end right before firstEnd and secondEnd, from the
// last byte backward: the difference of the first differing bytes (as
// unsigned values), or 0.
int CompareBytesBackward(const void* firstEnd, const void* secondEnd, size_t count);

// Stores size in the record's first 32-bit word and zeroes the rest of its
// size bytes. A size below 4 only zeroes.
void InitSizedRecord(void* record, uint32_t size);
