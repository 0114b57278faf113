#pragma once

#include <cstddef>
#include <cstdint>
#include <new>

// The allocator of a dictionary's map nodes. A parsed document holds
// hundreds of thousands of equal-sized nodes; taken one by one from the heap
// they made parsing and freeing wait on the heap's bin searches more than on
// the parse itself. Nodes are cut instead one after another from 16 KiB
// slabs, each thread cutting from a slab of its own, and a slab goes back to
// the heap when the last node cut from it is freed, by whichever thread.
// Freed nodes are not reused one by one: a document freed as a whole gives
// its slabs back whole, and a node that outlives its neighbours keeps at
// most one slab alive.
namespace BencNodeSlabs {

constexpr size_t kSlabSize = 16 * 1024;

struct Slab;

// The slab one thread cuts nodes of one size from; it is let go when full and
// when the thread ends.
struct Cutter {
  Slab* slab = nullptr;
  char* next = nullptr;
  char* end = nullptr;
  uint64_t cut = 0;

  ~Cutter() { Retire(); }
  void Retire();
};

// A node of nodeSize bytes (a multiple of its alignment, at most 16).
void* Cut(Cutter& cutter, size_t nodeSize);
// A node from Cut, from any thread.
void Free(void* node, size_t nodeSize);

template <size_t kNodeSize>
void* Allocate() {
  static thread_local Cutter cutter;
  return Cut(cutter, kNodeSize);
}

}  // namespace BencNodeSlabs

template <typename T>
class BencNodeAllocator {
 public:
  using value_type = T;

  BencNodeAllocator() noexcept = default;
  template <typename U>
  BencNodeAllocator(const BencNodeAllocator<U>&) noexcept {}

  T* allocate(size_t count) {
    if (count == 1 && kFromSlabs) return static_cast<T*>(BencNodeSlabs::Allocate<sizeof(T)>());
    return static_cast<T*>(::operator new(count * sizeof(T)));
  }
  void deallocate(T* node, size_t count) noexcept {
    if (count == 1 && kFromSlabs) {
      BencNodeSlabs::Free(node, sizeof(T));
    } else {
      ::operator delete(node);
    }
  }

  template <typename U>
  bool operator==(const BencNodeAllocator<U>&) const noexcept {
    return true;
  }

 private:
  static constexpr bool kFromSlabs = alignof(T) <= 16 && sizeof(T) <= BencNodeSlabs::kSlabSize / 4;
};
