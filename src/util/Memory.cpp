#include "util/Memory.h"

#include <cstdlib>

namespace Memory {

void* Alloc(size_t size) { return malloc(size); }

void Free(void* pointer) {
  if (pointer != nullptr) free(pointer);
}

}  // namespace Memory
