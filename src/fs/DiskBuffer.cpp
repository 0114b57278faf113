/*
 * Builds views of a shared buffer, whose end falls to 0 when allocation fails.
 */
#include "fs/DiskBuffer.h"

#include <utility>

DiskBuffer::DiskBuffer(uint64_t size)
    : buffer_(SharedBufferPool::Alloc(size, 0)), end_(buffer_ ? size : 0), begin_(0) {}

DiskBuffer::DiskBuffer(SharedBufferPool::Ref buffer, uint64_t begin, uint64_t end)
    : buffer_(std::move(buffer)), end_(end), begin_(begin) {}
