#include "fs/FileEntryWeakPtr.h"

#include "core/CoreLock.h"
#include "fs/SyncFileEntry.h"

FileEntryWeakPtr::FileEntryWeakPtr(SyncFileEntry* entry) : entry_(entry) {
  // An empty reference reads no entry: disk threads make them freely (a
  // scan's record of a name the tree does not hold yet).
  if (entry_ == nullptr) return;
  AssertCoreLockHeld();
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
  if (entry_->GetTime() != time_ || entry_->GetOTime() != otime_ || entry_->GetOwner() != owner_ ||
      entry_->ExistsOnDisk(true) != exists_) {
    return nullptr;
  }
  return entry_;
}
