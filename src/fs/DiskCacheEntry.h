#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/SharedBufferPool.h"

class DiskBuffer;

// One piece of a file held in memory by the piece cache (DiskIOCache): its
// bytes at an offset of a shared buffer (several pieces of a pinned run share
// one), and which of its blocks of up to kMaxBlockSize bytes have arrived.
// Presence flags only ever go from absent to present. Held by std::shared_ptr;
// core thread only (read views taken from it go anywhere).
class CachePiece {
 public:
  static constexpr uint64_t kMaxBlockSize = 32768;

  // A piece of size bytes (at least 1) of owner's piece index, at offset in
  // the buffer whose reference is moved in; with allPresent every block is
  // present (a whole piece handed over), else none is.
  CachePiece(const void* owner, uint64_t index, uint64_t size, SharedBufferPool::Ref buffer,
             uint64_t offset, bool allPresent);
  CachePiece(const CachePiece&) = delete;
  CachePiece& operator=(const CachePiece&) = delete;

  // Where the caller copies length bytes at offset into the piece; the blocks
  // they touch are marked present. Writers start at a block boundary and fill
  // whole blocks. A range outside the piece or an offset off a block boundary
  // is reported and gives null, marking nothing: chunk offsets come from
  // peers.
  uint8_t* GetWriteAddress(uint64_t offset, uint64_t length);
  // GetWriteAddress, then the copy from source; false when refused.
  bool Write(uint64_t offset, uint64_t length, const void* source);
  // A view of viewLength bytes at offset sharing the piece's buffer, when
  // every block of [offset, offset + checkLength) is present and both ranges
  // lie inside the piece; else null (the caller reads from disk).
  std::shared_ptr<DiskBuffer> GetReadBuffer(uint64_t offset, uint64_t checkLength,
                                            uint64_t viewLength) const;
  bool IsComplete() const;
  // The piece lies on a buffer that a run of pieces holds pinned.
  bool IsPinned() const { return buffer_->Tag() == 1; }

  const void* GetOwner() const { return owner_; }
  uint64_t GetIndex() const { return index_; }
  uint64_t GetSize() const { return size_; }
  uint64_t GetBlockSize() const { return blockSize_; }
  AlignedBufWithStorage* GetBuffer() const { return buffer_.get(); }

 private:
  bool IsInside(uint64_t offset, uint64_t length) const {
    return length <= size_ && offset <= size_ - length;
  }

  SharedBufferPool::Ref buffer_;
  const uint64_t offset_;
  const void* const owner_;
  const uint64_t index_;
  const uint64_t size_;
  const uint64_t blockSize_;
  std::vector<uint8_t> present_;
};
