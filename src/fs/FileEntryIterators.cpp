/*
 * Walks the entry tree without recursion. The two depth-first iterators keep a stack of frames,
 * each pairing an entered folder with a position in its children array. In d_iterator, Step goes
 * down into a folder while StepOut moves to a sibling or climbs, and Next repeats until the filter
 * accepts. PostOrderIterator first descends to the deepest first child, then yields a folder once
 * its frame is used up. The ancestor walks need no stack: they follow parent links and stop below
 * the root.
 */
#include "fs/FileEntryIterators.h"

#include <algorithm>

namespace {

bool HasChildren(const SyncFileEntry* entry) {
  return !entry->GetChildren().IsEmpty();
}

// How many children ahead of the one it stands on a walk has fetched. The
// entries of a large tree lie scattered in its pool, so a walk that read
// them one at a time waited for memory at nearly every entry.
constexpr uint32_t kFetchAhead = 8;

// Refuses to enter exactly once: one Next of NextToTheRight skips a subtree.
class SkipOnce final : public SyncFileEntry::IteratorFilter {
 public:
  // Accepting everything makes Next stop after a single Step.
  bool Accept(SyncFileEntry*) override { return true; }
  bool ShouldEnter(SyncFileEntry*) override {
    const bool enter = refused_;
    refused_ = true;
    return enter;
  }

 private:
  bool refused_ = false;
};

}  // namespace

SyncFileEntry::IteratorSyncableFilter& SyncFileEntry::IteratorSyncableFilter::Instance() {
  // Never deleted, so the filter stays usable while other statics are destroyed at exit.
  static IteratorSyncableFilter* instance = new IteratorSyncableFilter();
  return *instance;
}

bool SyncFileEntry::IteratorSyncableFilter::Accept(SyncFileEntry* entry) {
  return entry->IsSyncable();
}

bool SyncFileEntry::IteratorSyncableFilter::ShouldEnter(SyncFileEntry* entry) {
  // The constructor of d_iterator asks this about the root too; refusing it would end a whole-tree
  // walk before its first child.
  return entry->IsTreeRoot() || entry->IsSyncable();
}

SyncFileEntry::d_iterator::d_iterator(SyncFileEntry* start, IteratorFilter* filter)
    : filter_(filter) {
  if (start == nullptr) return;
  if (start->IsTreeRoot()) {
    const FileEntryArray& children = start->GetChildren();
    if (children.IsEmpty() || (filter_ != nullptr && !filter_->ShouldEnter(start))) return;
    if (filter_ != nullptr) filter_->OnEnter(start);
    frames_.push_back({start, FileEntryArray::Iterator(&children, 0), false});
    current_ = children.At(0);
  } else {
    // No frame is pushed for the parent, so the walk ends after this entry's subtree and never
    // reaches its siblings.
    current_ = start;
  }
  if (filter_ != nullptr && !filter_->Accept(current_)) Next();
}

void SyncFileEntry::d_iterator::Next() {
  // Steps one entry at a time, so the children of an entry that Accept refuses are still visited
  // if ShouldEnter lets the walk in.
  do {
    Step();
  } while (current_ != nullptr && filter_ != nullptr && !filter_->Accept(current_));
}

void SyncFileEntry::d_iterator::Step() {
  if (current_ == nullptr) return;
  if (HasChildren(current_) && (filter_ == nullptr || filter_->ShouldEnter(current_))) {
    if (filter_ != nullptr) filter_->OnEnter(current_);
    const FileEntryArray& children = current_->GetChildren();
    frames_.push_back({current_, FileEntryArray::Iterator(&children, 0), false});
    // Fetches children 1 to 8 on entering; StepOut then adds one per move, so stepping to child 1
    // fetches child 9. The index is not checked against the array's size here.
    for (uint32_t i = 1; i <= kFetchAhead; ++i) children.Prefetch(i);
    current_ = children.At(0);
    return;
  }
  StepOut();
}

// Works from the frames alone and never reads current_, which is what lets SkipCurrent pass an
// entry that has left the tree. The folders in the frames must still be there.
void SyncFileEntry::d_iterator::StepOut() {
  while (!frames_.empty()) {
    Frame& top = frames_.back();
    CheckChange(top);
    top.position.Next();
    if (!top.position.IsEnd()) {
      top.folder->GetChildren().Prefetch(
          static_cast<uint32_t>(top.position.Index()) + kFetchAhead);
      current_ = top.position.Get();
      return;
    }
    // One call may leave several folders, innermost first, when the entry was the last child at
    // each level.
    if (filter_ != nullptr) filter_->OnLeave(top.folder);
    frames_.pop_back();
  }
  current_ = nullptr;
}

void SyncFileEntry::d_iterator::CheckChange(Frame& frame) {
  // Reports once per visit to a folder, when the walk next moves within it; childrenChanged_ then
  // stays set for the iterator's life.
  if (frame.changeReported || !frame.position.IsChanged()) return;
  childrenChanged_ = true;
  frame.changeReported = true;
  if (filter_ != nullptr) filter_->OnChildrenChanged(frame.folder);
}

void SyncFileEntry::d_iterator::NextToTheRight() {
  if (current_ == nullptr) return;
  // With no subtree to skip this is a plain Next, so here the attached filter's Accept still
  // applies.
  if (!HasChildren(current_)) {
    Next();
    return;
  }
  SkipOnce skip;
  IteratorFilter* attached = filter_;
  filter_ = &skip;
  Next();
  filter_ = attached;
}

void SyncFileEntry::d_iterator::SkipCurrent() {
  if (current_ == nullptr) return;
  // Unlike Next, this passes a refused entry together with its subtree.
  do {
    StepOut();
  } while (current_ != nullptr && filter_ != nullptr && !filter_->Accept(current_));
}

void SyncFileEntry::d_iterator::SetFilter(IteratorFilter* filter) {
  filter_ = filter;
  if (current_ == nullptr || filter_ == nullptr) return;
  // Only the direct parent is announced to the new filter, not the folders above it.
  if (SyncFileEntry* parent = current_->GetParentRaw()) filter_->OnEnter(parent);
  if (!filter_->Accept(current_)) Next();
}

SyncFileEntry::PostOrderIterator::PostOrderIterator(SyncFileEntry* start) {
  if (start == nullptr) return;
  if (start->IsTreeRoot()) {
    const FileEntryArray& children = start->GetChildren();
    if (children.IsEmpty()) return;
    frames_.push_back({start, FileEntryArray::Iterator(&children, 0)});
    current_ = children.At(0);
  } else {
    start_ = start;
    current_ = start;
  }
  Descend();
}

void SyncFileEntry::PostOrderIterator::Descend() {
  while (HasChildren(current_)) {
    const FileEntryArray& children = current_->GetChildren();
    frames_.push_back({current_, FileEntryArray::Iterator(&children, 0)});
    current_ = children.At(0);
  }
}

void SyncFileEntry::PostOrderIterator::Next() {
  if (current_ == nullptr) return;
  // The start entry is yielded last, so standing on it means the walk is over; this also covers a
  // start without children.
  if (current_ == start_ || frames_.empty()) {
    current_ = nullptr;
    return;
  }
  Frame& top = frames_.back();
  top.position.Next();
  if (!top.position.IsEnd()) {
    current_ = top.position.Get();
    Descend();
    return;
  }
  frames_.pop_back();
  if (frames_.empty()) {
    // For a walk over the root start_ is null, which ends it without yielding the root. From a
    // folder a with children b and c, the order is b, c, a.
    current_ = start_;
  } else {
    // The outer frame still stands on the folder just finished, so its position is read without
    // advancing.
    current_ = frames_.back().position.Get();
  }
}

SyncFileEntry::ForEachIterator::ForEachIterator(SyncFileEntry* entry, const Predicate& predicate) {
  // Taken without asking the predicate; it must not be null, because its parent is read next.
  chain_.push_back(entry);
  for (SyncFileEntry* parent = entry->GetParentRaw(); parent != nullptr && !parent->IsTreeRoot();
       parent = parent->GetParentRaw()) {
    if (predicate(*parent)) break;
    chain_.push_back(parent);
  }
}

void SyncFileEntry::ForEachIterator::AppendChainFromTop(SyncFileEntry* entry) {
  if (entry->IsTreeRoot()) return;
  const size_t first = chain_.size();
  for (SyncFileEntry* link = entry; link != nullptr && !link->IsTreeRoot();
       link = link->GetParentRaw()) {
    chain_.push_back(link);
  }
  // Reverses only the new part: with x already in the chain and c inside b inside a, the links go
  // in as c, b, a and the chain becomes x, a, b, c.
  std::reverse(chain_.begin() + static_cast<std::ptrdiff_t>(first), chain_.end());
}

AncestorCursor::AncestorCursor(SyncFileEntry* start)
    : current_(start != nullptr && start->IsTreeRoot() ? nullptr : start) {}

void AncestorCursor::Step() {
  if (current_ == nullptr) return;
  SyncFileEntry* parent = current_->GetParentRaw();
  current_ = parent == nullptr || parent->IsTreeRoot() ? nullptr : parent;
}
