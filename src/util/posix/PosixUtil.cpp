#include "util/posix/PosixUtil.h"

#include <cstdlib>
#include <cstring>

void* MemDup(const void* block, size_t size) {
  if (block == nullptr) return nullptr;
  void* copy = malloc(size);
  if (copy == nullptr) return nullptr;
  memcpy(copy, block, size);
  return copy;
}

std::string GetEnvString(const char* name) {
  const char* value = getenv(name);
  return value != nullptr ? std::string(value) : std::string();
}
