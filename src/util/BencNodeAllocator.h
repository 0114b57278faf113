#pragma once

#include <bit>
#include <cstddef>
#include <new>

// The allocator of dictionaries' members, of their small arrays of member pointers
// and of the element arrays of small lists. A parsed document holds hundreds of
// thousands of equal-sized members; taken one by one from the heap they made
// parsing and freeing wait on the heap's bin searches more than on the parse
// itself. Blocks of up to kMaxNodeSize bytes ("nodes" below) are cut instead
// from slabs, and freed nodes are handed out again before a new slab is cut, so
// that what the agent keeps stays bounded by what it holds: a long-lived
// dictionary that gains a key between many short-lived messages does not pin a slab per key.
//
// Each thread serves a home of slabs of its own (one per node size). Nodes
// may be freed on any thread; a thread that ends leaves its home to the next
// thread that starts allocating, and until then whichever thread frees one
// of its nodes gives back the slabs that become wholly free.
namespace BencNodeSlabs {

// Larger nodes come from the heap.
constexpr size_t kMaxNodeSize = 512;
// Slabs are cut from regions of this size that the allocator maps itself.
constexpr size_t kRegionSize = 2 * 1024 * 1024;
// Wholly free regions kept mapped for the next document, over all threads;
// the others go back to the system.
constexpr size_t kKeptRegions = 8;

// A node of nodeSize bytes (at most kMaxNodeSize; aligned to 16 if that is a multiple of 16, else
// to 8, all a type of that size may need). Throws std::bad_alloc when the system has no memory for
// a slab.
void* Allocate(size_t nodeSize);
// A node from Allocate with the same size, from any thread.
void Free(void* node, size_t nodeSize);
// Slabs in use or kept by a thread, over all threads; for tests.
size_t LiveSlabs();
// Regions of slabs mapped and not given back to the system; for tests.
size_t MappedRegions();

}  // namespace BencNodeSlabs

template <typename T>
class BencNodeAllocator {
 public:
  using value_type = T;

  BencNodeAllocator() noexcept = default;
  template <typename U>
  BencNodeAllocator(const BencNodeAllocator<U>&) noexcept {}

  T* allocate(size_t count) {
    if (FromSlabs(count)) return static_cast<T*>(BencNodeSlabs::Allocate(SlabBytes(count)));
    return static_cast<T*>(::operator new(count * sizeof(T)));
  }
  void deallocate(T* node, size_t count) noexcept {
    if (FromSlabs(count)) {
      BencNodeSlabs::Free(node, SlabBytes(count));
    } else {
      ::operator delete(node);
    }
  }

  template <typename U>
  bool operator==(const BencNodeAllocator<U>&) const noexcept {
    return true;
  }

 private:
  // Arrays take power-of-two sizes: each size a thread uses keeps a slab of
  // its own, so arrays of every length would keep a slab per length.
  static constexpr size_t SlabBytes(size_t count) {
    return count == 1 ? sizeof(T) : std::bit_ceil(count * sizeof(T));
  }
  static constexpr bool FromSlabs(size_t count) {
    return alignof(T) <= 16 && sizeof(T) >= sizeof(void*) &&
           count <= BencNodeSlabs::kMaxNodeSize / sizeof(T);
  }
};
