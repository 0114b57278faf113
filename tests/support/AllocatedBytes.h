#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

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

#if defined(QM_ADDRESS_SANITIZER) || defined(QM_THREAD_SANITIZER)
extern "C" int __sanitizer_install_malloc_and_free_hooks(
    void (*malloc_hook)(const volatile void*, size_t), void (*free_hook)(const volatile void*));
extern "C" size_t __sanitizer_get_allocated_size(const volatile void* pointer);
#endif

// The most heap bytes held at once, above what was held at the start,
// between the start and the end of one PeakAllocatedBytes: every thread's
// blocks count. Only a sanitizer's runtime tells every allocation
// (Available() is false elsewhere); blocks made before the start and freed
// meanwhile lower the figure, so a caller frees no large one then.
class PeakAllocatedBytes {
 public:
  static bool Available() {
#if defined(QM_ADDRESS_SANITIZER) || defined(QM_THREAD_SANITIZER)
    // Installed once: the runtime takes a few hooks and none back.
    static const bool installed = __sanitizer_install_malloc_and_free_hooks(OnMalloc, OnFree) != 0;
    return installed;
#else
    return false;
#endif
  }
  PeakAllocatedBytes() {
    if (!Available()) return;
    Held() = 0;
    Peak() = 0;
    Counting().store(true);
  }
  ~PeakAllocatedBytes() { Counting().store(false); }
  PeakAllocatedBytes(const PeakAllocatedBytes&) = delete;
  PeakAllocatedBytes& operator=(const PeakAllocatedBytes&) = delete;

  int64_t Bytes() const { return Peak().load(); }

 private:
  static std::atomic<bool>& Counting() {
    static std::atomic<bool> counting{false};
    return counting;
  }
  static std::atomic<int64_t>& Held() {
    static std::atomic<int64_t> held{0};
    return held;
  }
  static std::atomic<int64_t>& Peak() {
    static std::atomic<int64_t> peak{0};
    return peak;
  }
#if defined(QM_ADDRESS_SANITIZER) || defined(QM_THREAD_SANITIZER)
  static void OnMalloc(const volatile void*, size_t size) {
    if (!Counting().load(std::memory_order_relaxed)) return;
    const int64_t now = Held().fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
    int64_t peak = Peak().load(std::memory_order_relaxed);
    while (now > peak && !Peak().compare_exchange_weak(peak, now)) {
    }
  }
  static void OnFree(const volatile void* pointer) {
    if (!Counting().load(std::memory_order_relaxed) || pointer == nullptr) return;
    Held().fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(pointer)));
  }
#endif
};
