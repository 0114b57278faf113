#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

// The process-wide registry of per-worker pools of large blocks. A worker
// thread (and the core message thread) acquires a pool when it starts and
// releases it when it ends; Memory::Free leaves alone memory inside the
// calling thread's pool. The registry is configured at the core's start but
// carves no pools, so every worker runs with the empty pool.
class LargeBlockAlloc {
 public:
  // One pool. The taken flag is claimed by compare-and-set, so two workers
  // never hold the same pool; the free list is guarded by mutex_.
  class Pool {
   public:
    // The free list starts empty, so the pool starts drained.
    Pool(void* base, uint64_t size) : base_(static_cast<uint8_t*>(base)), size_(size) {}
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Claims the pool for the calling worker; false when another holds it.
    bool TryAcquire();
    bool Contains(const void* pointer) const;
    // Puts a block of the pool back on the free list; false for a pointer
    // outside the pool.
    bool Free(void* pointer);
    // Empties the free list, 32 addresses per turn of the mutex. The
    // addresses lie in the pool's own region, so nothing goes to the system.
    void Drain();
    // Called by the holder when it ends: drains, then lets another worker
    // take the pool.
    void Release();

    bool IsDrained() const { return drained_.load(std::memory_order_acquire); }
    bool IsTaken() const { return taken_.load(std::memory_order_acquire); }

   private:
    uint8_t* const base_;
    const uint64_t size_;
    std::mutex mutex_;
    std::vector<void*> freeList_;
    std::atomic<bool> drained_{true};
    std::atomic<bool> taken_{false};
  };

  // Called once by the core's start with the configured sizes in bytes.
  static void Configure(uint64_t bytesPerWorker, uint64_t workerCount, uint64_t smallestBlock,
                        uint64_t largestBlock);
  // A free pool for the calling thread when wanted, else (and when none is
  // free) the empty pool.
  static Pool& AcquirePool(bool wanted);
  // True when pointer lies in the pool the calling thread holds.
  static bool InCallingThreadPool(const void* pointer);
  static Pool& EmptyPool();
};
