#pragma once

#include <cstdint>
#include <memory>

#include "fs/SyncFileEntry.h"
#include "fs/tree/BaseAllocator.h"

// The head of an entry tree: its root entry first, then what the tree's
// entries reach through that root (their pool, the children-hash length, the
// separator of textual paths, the names-on-disk mark). An entry finds it by
// following parents to the root, so the root must stay the first member and
// the head must not move while entries hang below it. Core thread or under
// the core lock.
class SyncTreeRoot {
 public:
  SyncTreeRoot(std::shared_ptr<BaseAllocator> allocator, uint32_t hashLength, char separator = '/');
  // Gives back the root's children and extra block; the pool is dropped with
  // the last reference, so entries are not released one by one.
  ~SyncTreeRoot();
  SyncTreeRoot(const SyncTreeRoot&) = delete;
  SyncTreeRoot& operator=(const SyncTreeRoot&) = delete;

  // The head whose root entry is root (an entry with inTree set and no parent).
  static SyncTreeRoot& Of(const SyncFileEntry& root);

  SyncFileEntry& GetRoot() { return root_; }
  const SyncFileEntry& GetRoot() const { return root_; }
  BaseAllocator* GetAllocator() const { return allocator_.get(); }
  uint32_t GetHashLength() const { return hashLength_; }
  char GetSeparator() const { return separator_; }
  void SetSeparator(char separator) { separator_ = separator; }
  bool HasNamesOnDisk() const { return hasNamesOnDisk_; }
  void SetHasNamesOnDisk() { hasNamesOnDisk_ = true; }

 private:
  SyncFileEntry root_;  // first: Of() relies on it
  std::shared_ptr<BaseAllocator> allocator_;
  uint32_t hashLength_;
  char separator_;
  bool hasNamesOnDisk_ = false;
};
