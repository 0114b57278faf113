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

}  // namespace MemoryAdvice
