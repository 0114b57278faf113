#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <string>

struct GrowableArray;

// The agent's printf-style formatter with its own conversions (%B %D %h %H %R
// %O %I %V %A %a %U %e %Y %Z %t %z and the colon flag). It is not a wrapper
// over the C library: every conversion is written here, so the output is the
// same on every platform and locale. Any thread may format at any time.

// Bound for temporary buffers that a caller builds on the stack.
size_t GetMaxStackBuffer();

// Formats into buffer (size >= 1); at most size - 1 characters and a NUL.
// Returns the number of characters written.
size_t FormatToBuffer(char* buffer, size_t size, const char* format, ...);
size_t VFormatToBuffer(char* buffer, size_t size, const char* format, va_list args);

// Formats into buffer while the text fits, else into a new heap text (at most
// 1 MiB). Returns buffer or the heap text, which the caller frees with free().
// A null buffer formats on the heap from the start.
char* VFormatToBufferOrNew(char* buffer, size_t size, const char* format, size_t* lengthOut,
                           va_list args);

// New NUL-terminated heap texts (never null, at most 1 MiB); the caller frees
// them with free().
char* FormatToNewString(const char* format, ...);
char* VFormatToNewString(const char* format, va_list args);
char* FormatToNewStringWithLength(size_t* lengthOut, const char* format, ...);
char* VFormatToNewStringWithLength(const char* format, size_t* lengthOut, va_list args);

// The text stays owned by the calling thread until its next call.
const char* FormatToThreadString(const char* format, ...);

// Writes the text to standard output; returns 0.
int PrintToStdout(const char* format, ...);

// out holds the text up to its first NUL.
void FormatString(std::string& out, const char* format, ...);

// Appends at most 32767 formatted characters to a byte array.
void* AppendFormat(GrowableArray* array, const char* format, ...);
