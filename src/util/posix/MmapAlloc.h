#pragma once

#include <atomic>
#include <cstddef>

#include "util/MemArena.h"

// The arena block allocator of a running core: anonymous private mappings.
// A mapping that fails ends the process with a diagnostic, so Alloc never
// returns null. Any thread.
class MmapAlloc final : public Memory::ArenaMemAlloc {
 public:
  // numaNode: the node whose memory new mappings prefer; negative for none.
  explicit MmapAlloc(int numaNode) : numaNode_(numaNode) {}

  void Free(void* pointer, size_t size) override;
  void* Alloc(size_t size) override;

  void SetNumaNode(int numaNode) { numaNode_.store(numaNode, std::memory_order_relaxed); }

 private:
  std::atomic<int> numaNode_;
};

// Makes the process's mapping allocator the current arena block allocator.
// Called at the core's start with the net.numa_node setting.
void InstallMmapAlloc(int numaNode);
