#include "util/Memory.h"

#include <cstdlib>

#include "util/LargeBlockAlloc.h"

namespace Memory {

void* Alloc(size_t size) {
  return malloc(size);
}

void Free(void* pointer) {
  if (pointer == nullptr || LargeBlockAlloc::InCallingThreadPool(pointer)) return;
  free(pointer);
}

}  // namespace Memory
