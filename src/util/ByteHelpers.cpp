#include "util/ByteHelpers.h"

#include <cstdlib>
#include <cstring>

void* MemCopyEnd(void* destination, const void* source, size_t length) {
  if (length == 0) return destination;
  memcpy(destination, source, length);
  return static_cast<char*>(destination) + length;
}

char* MakePrintableCopy(const void* bytes, size_t length, char replacement) {
  char* copy = static_cast<char*>(malloc(length + 1));
  if (copy == nullptr) return nullptr;
  const unsigned char* in = static_cast<const unsigned char*>(bytes);
  for (size_t i = 0; i < length; ++i) {
    copy[i] = in[i] >= 0x20 && in[i] <= 0x7E ? static_cast<char>(in[i]) : replacement;
  }
  copy[length] = '\0';
  return copy;
}

CStringDifference CompareCStrings(const char* first, const char* second) {
  size_t index = 0;
  while (first[index] != '\0' && first[index] == second[index]) ++index;
  const int difference =
      static_cast<unsigned char>(first[index]) - static_cast<unsigned char>(second[index]);
  return {difference, index};
}

int CompareBytesBackward(const void* firstEnd, const void* secondEnd, size_t count) {
  const unsigned char* first = static_cast<const unsigned char*>(firstEnd);
  const unsigned char* second = static_cast<const unsigned char*>(secondEnd);
  for (; count > 0; --count) {
    --first;
    --second;
    if (*first != *second) return *first - *second;
  }
  return 0;
}

void InitSizedRecord(void* record, uint32_t size) {
  memset(record, 0, size);
  if (size >= sizeof(size)) memcpy(record, &size, sizeof(size));
}
