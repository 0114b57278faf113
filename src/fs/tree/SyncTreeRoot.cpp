#include "fs/tree/SyncTreeRoot.h"

#include <utility>

SyncTreeRoot::SyncTreeRoot(std::shared_ptr<BaseAllocator> allocator, uint32_t hashLength,
                           char separator)
    : allocator_(std::move(allocator)), hashLength_(hashLength), separator_(separator) {
  root_.InitTreeRoot();
  root_.flags_[2] |= SyncFileEntry::kInTree;
}

SyncTreeRoot::~SyncTreeRoot() {
  // The pool holds the root's block and children; it goes with its last
  // reference, without visiting entries.
  root_.children_ = nullptr;
  root_.extra_ = nullptr;
  root_.extraMask_ = 0;
}

SyncTreeRoot& SyncTreeRoot::Of(const SyncFileEntry& root) {
  return *reinterpret_cast<SyncTreeRoot*>(const_cast<SyncFileEntry*>(&root));
}
