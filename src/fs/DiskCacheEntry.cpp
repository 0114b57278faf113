/*
 * Tracks which blocks of a piece have arrived and hands out views of them: writes go through
 * GetWriteAddress, which sets the flags that GetReadBuffer and IsComplete test.
 */
#include "fs/DiskCacheEntry.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "fs/DiskBuffer.h"
#include "logging/Log.h"

// For 70000 bytes the block size is 32768 and there are (70000 + 32767) / 32768 = 3 blocks, the
// last one short; 20000 bytes make a single block of 20000.
CachePiece::CachePiece(const void* owner, uint64_t index, uint64_t size,
                       SharedBufferPool::Ref buffer, uint64_t offset, bool allPresent)
    : buffer_(std::move(buffer)),
      offset_(offset),
      owner_(owner),
      index_(index),
      size_(size),
      // A piece of 0 bytes has no block; its block size of 1 keeps the
      // arithmetic defined.
      blockSize_(std::clamp<uint64_t>(size, 1, kMaxBlockSize)),
      present_((size + blockSize_ - 1) / blockSize_, allPresent ? 1 : 0) {}

uint8_t* CachePiece::GetWriteAddress(uint64_t offset, uint64_t length) {
  if (!IsInside(offset, length) || offset % blockSize_ != 0) {
    ASSERT_FAILED();
    return nullptr;
  }
  if (length > 0) {
    const uint64_t last = (offset + length - 1) / blockSize_;
    // The flags are set before the caller copies, so the copy has to be finished before
    // GetReadBuffer is next asked for these blocks.
    for (uint64_t block = offset / blockSize_; block <= last; ++block) present_[block] = 1;
  }
  return buffer_->Data() + offset_ + offset;
}

bool CachePiece::Write(uint64_t offset, uint64_t length, const void* source) {
  uint8_t* address = GetWriteAddress(offset, length);
  if (address == nullptr) return false;
  if (length > 0) memcpy(address, source, length);
  return true;
}

std::shared_ptr<DiskBuffer> CachePiece::GetReadBuffer(uint64_t offset, uint64_t checkLength,
                                                      uint64_t viewLength) const {
  if (!IsInside(offset, checkLength) || !IsInside(offset, viewLength)) return nullptr;
  if (checkLength > 0) {
    const uint64_t last = (offset + checkLength - 1) / blockSize_;
    for (uint64_t block = offset / blockSize_; block <= last; ++block) {
      if (present_[block] == 0) return nullptr;
    }
  }
  // offset_ is where the piece starts in the buffer. Share adds a reference, so the view may
  // outlive the piece.
  const uint64_t begin = offset_ + offset;
  return std::make_shared<DiskBuffer>(SharedBufferPool::Share(buffer_.get()), begin,
                                      begin + viewLength);
}

bool CachePiece::IsComplete() const {
  // A piece without blocks counts as complete.
  return std::all_of(present_.begin(), present_.end(), [](uint8_t flag) { return flag != 0; });
}
