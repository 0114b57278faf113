#pragma once

#include <cstddef>

// The agent's heap hooks. Every container built on the agent's allocator
// (ByteVector, GrowableArray storage, ...) takes and returns memory here, so
// blocks can be handed from one such container to another.
namespace Memory {

// Same contract as malloc: null on failure.
void* Alloc(size_t size);

// Null is ignored. Memory inside the calling thread's large-block pool is left
// alone (the pool owns it); everything else goes back to free().
void Free(void* pointer);

}  // namespace Memory
