#include "util/linux/FreeHeapRelease.h"

#include <algorithm>

#include "util/linux/MemoryAdvice.h"

FreeHeapRelease::FreeHeapRelease()
    : FreeHeapRelease(&MemoryAdvice::FreeHeapBytes, &MemoryAdvice::ReleaseFreeHeap) {}

FreeHeapRelease::FreeHeapRelease(FreeBytesCall freeBytes, ReleaseCall release)
    : freeBytes_(freeBytes), release_(release) {}

bool FreeHeapRelease::Tick() {
  if (sinceRelease_ < kMinSeconds) ++sinceRelease_;
  const size_t free = freeBytes_();
  // Freed bytes that were taken again are resident anyway: only what lies
  // free beyond the lowest figure is new since the last release.
  baseline_ = std::min(baseline_, free);
  if (free - baseline_ < kThreshold || sinceRelease_ < kMinSeconds) return false;
  release_();
  // The bytes given back stay counted as free: the next release waits for
  // that much more.
  baseline_ = free;
  sinceRelease_ = 0;
  return true;
}
