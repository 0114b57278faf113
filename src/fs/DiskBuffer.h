#pragma once

#include <cstdint>

#include "core/SharedBufferPool.h"

// A view of the bytes [begin, end) of one shared large buffer: disk reads fill
// it, hash jobs and peer connections read it, without copies. Held by
// std::shared_ptr. The view never changes after construction; any thread (the
// buffer's reference count is atomic, the bytes are written by one thread
// before the view is handed on).
class DiskBuffer {
 public:
  // A new buffer of size bytes (tag 0) viewed whole. When no memory can be had
  // the view is empty: no buffer, begin and end 0.
  explicit DiskBuffer(uint64_t size);
  // A view of [begin, end) of the buffer whose reference is moved in.
  DiskBuffer(SharedBufferPool::Ref buffer, uint64_t begin, uint64_t end);
  DiskBuffer(const DiskBuffer&) = delete;
  DiskBuffer& operator=(const DiskBuffer&) = delete;

  // The first byte of the view; null when empty.
  uint8_t* Data() const { return buffer_ ? buffer_->Data() + begin_ : nullptr; }
  uint64_t Size() const { return end_ - begin_; }
  uint64_t GetBegin() const { return begin_; }
  uint64_t GetEnd() const { return end_; }
  bool IsEmpty() const { return buffer_ == nullptr; }
  AlignedBufWithStorage* GetStorage() const { return buffer_.get(); }

 private:
  SharedBufferPool::Ref buffer_;
  uint64_t end_;
  uint64_t begin_;
};
