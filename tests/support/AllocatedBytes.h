#pragma once

#include <cstddef>

#include "util/Sanitizers.h"

#if defined(QM_ADDRESS_SANITIZER)
// The address sanitizer's runtime has it; GCC ships no header of it.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

// Bytes the process holds from the heap right now: the address sanitizer's
// own count in a sanitizer build (its allocator replaces malloc's), else
// malloc's (in-use chunks and mapped blocks). Differences around an action
// on one thread tell what it allocated and kept.
inline size_t AllocatedBytes() {
#if defined(QM_ADDRESS_SANITIZER)
  return __sanitizer_get_current_allocated_bytes();
#else
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
#endif
}
