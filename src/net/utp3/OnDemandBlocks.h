#pragma once

#include <cstddef>
#include <cstdint>

#include "util/MemArena.h"

namespace Utp3 {

// The block size of the next new block an allocator takes from a socket's
// arena that starts with `count` blocks of `size` bytes made at their first
// use rather than with the socket (so that a connection that never carries
// data holds none), and grows by blocks of `later` bytes after them.
inline uint64_t OnDemandBlockSize(const Memory::Arena& arena, size_t count, uint64_t size,
                                  uint64_t later = 1048576) {
  return arena.Blocks().size() < count ? size : later;
}

}  // namespace Utp3
