// Placeholder until the formatter lands: the C library's vsnprintf.
#include "util/FormatArgs.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

size_t GetMaxStackBuffer() { return 500000; }

char* VFormatToBufferOrNew(char* buffer, size_t size, const char* format, size_t* lengthOut,
                           va_list args) {
  va_list copy;
  va_copy(copy, args);
  int length = vsnprintf(buffer, size, format, copy);
  va_end(copy);
  if (length < 0) length = 0;
  if (static_cast<size_t>(length) < size) {
    if (lengthOut) *lengthOut = length;
    return buffer;
  }
  char* text = static_cast<char*>(malloc(length + 1));
  vsnprintf(text, length + 1, format, args);
  if (lengthOut) *lengthOut = length;
  return text;
}

size_t FormatToBuffer(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int length = vsnprintf(buffer, size, format, args);
  va_end(args);
  if (length < 0) length = 0;
  return static_cast<size_t>(length) < size ? static_cast<size_t>(length) : size - 1;
}

char* FormatToNewString(const char* format, ...) {
  va_list args;
  va_start(args, format);
  char* text = VFormatToBufferOrNew(nullptr, 0, format, nullptr, args);
  va_end(args);
  return text;
}
