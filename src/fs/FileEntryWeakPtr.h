#pragma once

#include <cstdint>
#include <functional>
#include <vector>

class SyncFileEntry;

// A reference to an entry of a tree that may change under it: the pointer and
// a snapshot of the entry's identity (time, otime, owner and whether it is on
// disk). It gives the entry only while the entry still shows that identity,
// and null once the entry was changed, released or its memory reused; it
// never owns or keeps the entry. Ordered and compared by the pointer alone, so
// references key sorted containers.
//
// Taking and checking a reference need the core lock (reported when missing);
// making an empty one, copying, comparing, IsNull and Reset do not.
class FileEntryWeakPtr {
 public:
  explicit FileEntryWeakPtr(SyncFileEntry* entry = nullptr);

  void Reset();
  // Takes entry and its identity; returns the pointer held before, unchecked.
  SyncFileEntry* Assign(SyncFileEntry* entry);
  // The entry while it still shows the snapshot's identity, else null.
  SyncFileEntry* Get() const;
  SyncFileEntry* operator->() const { return Get(); }
  bool IsValid() const { return Get() != nullptr; }
  bool IsNull() const { return entry_ == nullptr; }

  bool operator<(const FileEntryWeakPtr& other) const {
    return std::less<const SyncFileEntry*>()(entry_, other.entry_);
  }
  bool operator==(const FileEntryWeakPtr& other) const { return entry_ == other.entry_; }

 private:
  void TakeSnapshot();

  SyncFileEntry* entry_ = nullptr;
  int64_t time_ = -1;
  uint64_t otime_ = 0;
  uint32_t owner_ = 0;
  bool exists_ = false;
};

// An entry and its folders up to the tree's root, held weakly while a walk of
// the tree is suspended, so that the walk can tell on resuming whether it may
// go on from the entry, must skip it, or lost its place.
class FileEntryChain {
 public:
  enum class State { kSame, kEntryGone, kFolderGone };

  explicit FileEntryChain(SyncFileEntry* entry);

  State Check() const;
  // After kFolderGone: the nearest folder above the first one gone that is
  // still valid, or null when only the root is left.
  SyncFileEntry* SurvivingFolder() const;

 private:
  // The entry first, then its folders; the root is never held.
  std::vector<FileEntryWeakPtr> links_;
};
