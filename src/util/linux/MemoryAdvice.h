#pragma once

#include <cstddef>

// Advice to the kernel about how memory the process already holds is used.
// Any thread.
namespace MemoryAdvice {

// The size of a transparent huge page (/sys/kernel/mm/transparent_hugepage/
// hpage_pmd_size), read once; 0 when the kernel has none.
size_t HugePageSize();

// Asks for transparent huge pages on the whole huge pages inside
// [data, data + size), for memory reached in random order, where small pages
// cost a TLB miss on nearly every access. Pages the range only partly covers
// are left alone, so no memory outside it is ever faulted in with it. Only
// a hint: false when nothing was advised (no huge pages, a range holding no
// whole huge page, a refusal), and the memory works the same either way.
bool AdviseHugePages(void* data, size_t size);

// The bytes the C library's heap holds free for reuse, in all its arenas
// (mallinfo2's fordblks): pages already given back stay counted until reused.
size_t FreeHeapBytes();

// Gives the pages of freed heap memory back to the system (malloc_trim). The
// C library keeps what is freed in its arenas for reuse and returns only the
// top of each arena, so a burst of short-lived objects (the jobs of a large
// indexing) leaves its peak resident long after it ended. It walks every
// arena under its lock: for the end of such a burst, not for a loop. True
// when the C library gave memory back.
bool ReleaseFreeHeap();

}  // namespace MemoryAdvice
