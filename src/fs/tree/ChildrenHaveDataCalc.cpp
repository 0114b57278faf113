#include "fs/tree/ChildrenHaveDataCalc.h"

#include "fs/SyncFileEntry.h"
#include "logging/Log.h"

namespace {

// What an entry adds to its folders' sums: pieces only count on non-empty
// files and streams.
uint64_t Contribution(const SyncFileEntry* entry) {
  return entry->IsNonEmptyFile() ? entry->GetHavePieces() : 0;
}

}  // namespace

void ChildrenHavePiecesCalc::Visit(SyncFileEntry* entry) {
  SyncFileEntry* parent = entry->GetParentRaw();
  if (stack_.empty()) {
    // The walk starts with the children of the tree's root.
    if (parent == nullptr || parent->GetParentRaw() != nullptr) ASSERT_FATAL();
    stack_.push_back({parent, 0});
  }
  if (stack_.back().folder != parent) {
    size_t index = stack_.size();
    while (index > 0 && stack_[index - 1].folder != parent) --index;
    if (index == 0) {
      stack_.push_back({parent, Contribution(entry)});
      return;
    }
    while (stack_.size() > index) Pop();
  }
  stack_.back().sum += Contribution(entry);
}

void ChildrenHavePiecesCalc::Finish() {
  while (stack_.size() > 1) Pop();
  if (!stack_.empty()) Settle(stack_.back());
  stack_.clear();
}

void ChildrenHavePiecesCalc::Pop() {
  const Pending top = stack_.back();
  stack_.pop_back();
  stack_.back().sum += top.sum;
  Settle(top);
}

void ChildrenHavePiecesCalc::Settle(const Pending& folder) {
  if (folder.sum == 0 && !folder.folder->IsModified()) folder.folder->SetChildrenHavePieces(false);
}
