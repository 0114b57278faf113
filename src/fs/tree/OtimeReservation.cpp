/*
 * Keeps one otime pending in the tree; a null tree_ (after Release) or a zero otime_ (nothing
 * reserved) makes ReleasePending do nothing.
 */
#include "fs/tree/OtimeReservation.h"

#include "fs/tree/SyncFileEntryTree.h"

OtimeReservation::~OtimeReservation() {
  ReleasePending();
}

void OtimeReservation::Reserve(SyncFileEntry* entry) {
  tree_->AddPendingOtime(entry);
  otime_ = entry->GetOTime();
}

void OtimeReservation::Release() {
  ReleasePending();
  tree_ = nullptr;
}

void OtimeReservation::ReleasePending() {
  if (tree_ != nullptr && otime_ != 0) tree_->ReleasePendingOtime(otime_);
}
