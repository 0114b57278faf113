/*
 * Rounds ranges to whole huge pages for madvise, with the page size read from sysfs and cached at
 * first use, and asks the C library about its free heap.
 */
#include "util/linux/MemoryAdvice.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>

#include "util/linux/ProcFiles.h"

namespace MemoryAdvice {

size_t HugePageSize() {
  static const size_t size = [] {
    char text[32];
    if (ReadFileHead("/sys/kernel/mm/transparent_hugepage/hpage_pmd_size", text, sizeof(text)) <=
        0) {
      return size_t{0};
    }
    // Text without a number parses as 0, which passes the test and means no huge pages.
    const unsigned long long value = strtoull(text, nullptr, 10);
    // A page size is a power of two; anything else is not one we can align to.
    return (value & (value - 1)) == 0 ? static_cast<size_t>(value) : size_t{0};
  }();
  return size;
}

bool AdviseHugePages(void* data, size_t size) {
  const uintptr_t page = HugePageSize();
  if (page == 0 || data == nullptr) return false;
  const auto start = reinterpret_cast<uintptr_t>(data);
  // With 2 MiB pages, a range from 3 to 9 MiB becomes 4 to 8 MiB; the masks need page to be a
  // power of two.
  const uintptr_t first = (start + page - 1) & ~(page - 1);
  const uintptr_t last = (start + size) & ~(page - 1);
  if (last <= first) return false;
  return madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE) == 0;
}

size_t FreeHeapBytes() { return mallinfo2().fordblks; }

bool ReleaseFreeHeap() { return malloc_trim(0) != 0; }

}  // namespace MemoryAdvice
