#pragma once

#include <deque>
#include <functional>

#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"

// Walks over a tree of entries. They read children arrays by position, the
// sorted part first, then the appended part; a walk relies on the entries it
// stands on staying in the tree. Core thread only (or under the core lock),
// like the tree; the shared syncable filter holds no state.

// Decides which entries a d_iterator yields and which folders it enters, and
// hears when it enters and leaves a folder. Accept and ShouldEnter are
// independent: a refused folder's children are still walked when ShouldEnter
// allows it.
class SyncFileEntry::IteratorFilter {
 public:
  virtual bool Accept(SyncFileEntry* entry) = 0;
  virtual bool ShouldEnter(SyncFileEntry* entry) = 0;
  // About to walk the entry's children.
  virtual void OnEnter(SyncFileEntry*) {}
  // All of the entry's children have been walked.
  virtual void OnLeave(SyncFileEntry*) {}
  // The entry's children array changed while the walk was inside it.
  virtual void OnChildrenChanged(SyncFileEntry*) {}
  virtual ~IteratorFilter() = default;
};

// Yields and enters syncable entries only (the tree's root is entered).
class SyncFileEntry::IteratorSyncableFilter final : public SyncFileEntry::IteratorFilter {
 public:
  static IteratorSyncableFilter& Instance();
  bool Accept(SyncFileEntry* entry) override;
  bool ShouldEnter(SyncFileEntry* entry) override;
};

// Depth-first, an entry before its children. Over a tree's root the root
// itself is not yielded. The end is a null current entry.
class SyncFileEntry::d_iterator {
 public:
  d_iterator() = default;
  // filter: not owned, may be null (yield and enter everything).
  explicit d_iterator(SyncFileEntry* start, IteratorFilter* filter = nullptr);
  static d_iterator Begin(SyncFileEntry* start) { return d_iterator(start); }

  SyncFileEntry* Current() const { return current_; }
  SyncFileEntry* operator*() const { return current_; }
  bool operator==(const d_iterator& other) const { return current_ == other.current_; }

  void Next();
  // Past the current entry's whole subtree, to the next entry in walk order,
  // which the attached filter does not get to refuse.
  void NextToTheRight();
  // Past the current entry to the next one after its subtree, without
  // reading the current entry (it may have left the tree meanwhile).
  void SkipCurrent();
  void SetFilter(IteratorFilter* filter);
  // A children array changed while the walk was inside its folder: the walk
  // may have missed or repeated some of its children.
  bool ChildrenChanged() const { return childrenChanged_; }

 private:
  struct Frame {
    SyncFileEntry* folder;
    FileEntryArray::Iterator position;
    bool changeReported;
  };

  void Step();
  // To the next entry of the innermost folder that has one, or the end.
  void StepOut();
  void CheckChange(Frame& frame);

  SyncFileEntry* current_ = nullptr;
  std::deque<Frame> frames_;
  IteratorFilter* filter_ = nullptr;
  bool childrenChanged_ = false;
};

// Depth-first, children before their parent; the start entry comes last and
// a tree's root is never visited. No filter; changes go unnoticed.
class SyncFileEntry::PostOrderIterator {
 public:
  explicit PostOrderIterator(SyncFileEntry* start);

  SyncFileEntry* Current() const { return current_; }
  void Next();

 private:
  struct Frame {
    SyncFileEntry* folder;
    FileEntryArray::Iterator position;
  };

  void Descend();

  SyncFileEntry* current_ = nullptr;
  SyncFileEntry* start_ = nullptr;
  std::deque<Frame> frames_;
};

// An entry and its ancestors upwards, ending below the first ancestor that
// predicate holds for; never the tree's root.
class SyncFileEntry::ForEachIterator {
 public:
  using Predicate = std::function<bool(const SyncFileEntry&)>;

  ForEachIterator() = default;
  ForEachIterator(SyncFileEntry* entry, const Predicate& predicate);

  // Appends the ancestors of a tree entry below the root, highest first,
  // then the entry; nothing for the root.
  void AppendChainFromTop(SyncFileEntry* entry);

  std::deque<SyncFileEntry*>& Chain() { return chain_; }
  const std::deque<SyncFileEntry*>& Chain() const { return chain_; }

 private:
  std::deque<SyncFileEntry*> chain_;
};

// Steps from an entry to its parents; ends at (and never visits) the tree's
// root.
class AncestorCursor {
 public:
  explicit AncestorCursor(SyncFileEntry* start);

  SyncFileEntry* Current() const { return current_; }
  bool IsEnd() const { return current_ == nullptr; }
  void Step();

 private:
  SyncFileEntry* current_;
};
