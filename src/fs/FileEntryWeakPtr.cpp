/*
 * Detects entries that changed behind a stored pointer by comparing four identity values with a
 * snapshot taken when the pointer was stored. FileEntryChain applies this to an entry and each
 * folder above it.
 */
#include "fs/FileEntryWeakPtr.h"

#include <algorithm>

#include "core/CoreLock.h"
#include "fs/SyncFileEntry.h"

FileEntryWeakPtr::FileEntryWeakPtr(SyncFileEntry* entry) : entry_(entry) {
  // An empty reference reads no entry: any thread may make one.
  if (entry_ != nullptr) AssertCoreLockHeld();
  TakeSnapshot();
}

void FileEntryWeakPtr::TakeSnapshot() {
  if (entry_ == nullptr) {
    time_ = -1;
    otime_ = 0;
    owner_ = 0;
    exists_ = false;
    return;
  }
  time_ = entry_->GetTime();
  otime_ = entry_->GetOTime();
  owner_ = entry_->GetOwner();
  exists_ = entry_->ExistsOnDisk(true);
}

void FileEntryWeakPtr::Reset() {
  entry_ = nullptr;
  TakeSnapshot();
}

SyncFileEntry* FileEntryWeakPtr::Assign(SyncFileEntry* entry) {
  AssertCoreLockHeld();
  SyncFileEntry* previous = entry_;
  entry_ = entry;
  TakeSnapshot();
  return previous;
}

SyncFileEntry* FileEntryWeakPtr::Get() const {
  AssertCoreLockHeld();
  if (entry_ == nullptr) return nullptr;
  // The entry is read before it is known to be current, so a released entry's memory must stay
  // readable.
  if (entry_->GetTime() != time_ || entry_->GetOTime() != otime_ || entry_->GetOwner() != owner_ ||
      entry_->ExistsOnDisk(true) != exists_) {
    return nullptr;
  }
  return entry_;
}

FileEntryChain::FileEntryChain(SyncFileEntry* entry) {
  for (SyncFileEntry* link = entry; link != nullptr && !link->IsTreeRoot();
       link = link->GetParentRaw()) {
    links_.emplace_back(link);
  }
}

FileEntryChain::State FileEntryChain::Check() const {
  if (links_.empty()) return State::kSame;
  // Folders are tested first, so a lost folder is reported even when the entry is gone too.
  if (!std::all_of(links_.begin() + 1, links_.end(),
                   [](const FileEntryWeakPtr& folder) { return folder.IsValid(); })) {
    return State::kFolderGone;
  }
  return links_.front().IsValid() ? State::kSame : State::kEntryGone;
}

SyncFileEntry* FileEntryChain::SurvivingFolder() const {
  if (links_.empty()) return nullptr;
  const auto gone = std::find_if(links_.begin() + 1, links_.end(),
                                 [](const FileEntryWeakPtr& folder) { return !folder.IsValid(); });
  // The search goes on from the first folder gone, not the entry: with folders c, b, a from the
  // inside out and c and b gone, the result is a. With no folder gone it is null.
  const auto survivor = std::find_if(gone, links_.end(),
                                     [](const FileEntryWeakPtr& folder) { return folder.IsValid(); });
  return survivor != links_.end() ? survivor->Get() : nullptr;
}
