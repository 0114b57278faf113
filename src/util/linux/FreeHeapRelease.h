#pragma once

#include <cstddef>
#include <cstdint>

// Gives freed heap memory back to the system after a burst. The agent's large
// pieces of work allocate at once and free at their end (an indexing makes
// a job of about 1.6 KB with its file information for every item the scan
// found, a save its rows): the C library keeps those pages in its arenas for
// reuse, tens of MiB after a large folder, and would hold them resident for
// the rest of the process's life.
//
// Core thread only: its one-second tick.
class FreeHeapRelease {
 public:
  using FreeBytesCall = size_t (*)();
  using ReleaseCall = bool (*)();

  // Releases once kThreshold bytes more lie free than after the last release
  // (or than the lowest figure since, when later allocations reused freed
  // memory), at most once every kMinSeconds ticks. The calls are the C
  // library's (MemoryAdvice) unless a test gives its own.
  static constexpr size_t kThreshold = size_t{2} << 20;
  static constexpr uint32_t kMinSeconds = 5;

  FreeHeapRelease();
  FreeHeapRelease(FreeBytesCall freeBytes, ReleaseCall release);

  // True when this tick released.
  bool Tick();

 private:
  FreeBytesCall freeBytes_;
  ReleaseCall release_;
  size_t baseline_ = 0;
  uint32_t sinceRelease_ = kMinSeconds;
};
