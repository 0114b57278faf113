#include "util/BencNodeAllocator.h"

#include <atomic>
#include <cstdlib>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define QM_POISON(address, size) ASAN_POISON_MEMORY_REGION(address, size)
#define QM_UNPOISON(address, size) ASAN_UNPOISON_MEMORY_REGION(address, size)
#else
#define QM_POISON(address, size) ((void)(address), (void)(size))
#define QM_UNPOISON(address, size) ((void)(address), (void)(size))
#endif

namespace BencNodeSlabs {

// The head of a slab, at its start (slabs are aligned to their size, so a
// node finds its slab by masking its address); nodes follow it.
struct alignas(64) Slab {
  // kCutting while a thread still cuts nodes from the slab, less one for
  // every node freed since; the cutting thread takes off what it did not cut
  // when it lets the slab go. Whoever brings it to 0 frees the slab.
  std::atomic<uint64_t> live;
};

namespace {

constexpr uint64_t kCutting = uint64_t{1} << 48;

void Release(Slab* slab, uint64_t count) {
  if (slab->live.fetch_sub(count, std::memory_order_acq_rel) == count) {
    slab->~Slab();
    QM_UNPOISON(slab, kSlabSize);
    free(slab);
  }
}

}  // namespace

void Cutter::Retire() {
  if (slab == nullptr) return;
  Release(slab, kCutting - cut);
  slab = nullptr;
  next = end = nullptr;
}

void* Cut(Cutter& cutter, size_t nodeSize) {
  if (static_cast<size_t>(cutter.end - cutter.next) < nodeSize) {
    cutter.Retire();
    void* memory = aligned_alloc(kSlabSize, kSlabSize);
    if (memory == nullptr) throw std::bad_alloc();
    cutter.slab = new (memory) Slab{kCutting};
    cutter.next = static_cast<char*>(memory) + sizeof(Slab);
    cutter.end = static_cast<char*>(memory) + kSlabSize;
    cutter.cut = 0;
  }
  void* node = cutter.next;
  cutter.next += nodeSize;
  ++cutter.cut;
  return node;
}

void Free(void* node, size_t nodeSize) {
  // Never handed out again: a use after free trips the address sanitizer.
  QM_POISON(node, nodeSize);
  const auto address = reinterpret_cast<uintptr_t>(node);
  Release(reinterpret_cast<Slab*>(address & ~uintptr_t{kSlabSize - 1}), 1);
}

}  // namespace BencNodeSlabs
