#include <new>

#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncTreeRoot.h"
#include "logging/Log.h"

namespace {

const FileEntryArray& EmptyChildren() {
  static const FileEntryArray empty;
  return empty;
}

}  // namespace

const FileEntryArray& SyncFileEntry::GetChildren() const {
  return children_ != nullptr ? *children_ : EmptyChildren();
}

const FileEntryArray& SyncFileEntry::GetSiblings() const {
  const SyncFileEntry* parent = GetParentRaw();
  return parent != nullptr ? parent->GetChildren() : EmptyChildren();
}

FileEntryArray& SyncFileEntry::GetOrCreateChildren() {
  if (children_ != nullptr) return *children_;
  // Only a tree has the pool and hash length an array is made with.
  SyncTreeRoot* tree = GetTreeRoot();
  if (tree == nullptr) ASSERT_FATAL();
  BaseAllocator& allocator = *tree->GetAllocator();
  auto* children = new (allocator.Alloc(sizeof(FileEntryArray))) FileEntryArray();
  children->Create(tree->GetHashLength(), allocator);
  children_ = children;
  return *children_;
}

bool SyncFileEntry::AddChild(SyncFileEntry* child) {
  FileEntryArray& children = GetOrCreateChildren();
  return children.Insert(child, *GetTreeAllocator());
}

void SyncFileEntry::SwapChildren(SyncFileEntry& other) {
  if (other.children_ == nullptr) return;
  std::swap(children_, other.children_);
  const uint32_t count = children_->Size();
  for (uint32_t i = 0; i < count; ++i) children_->At(i)->link_ = this;
}

void SyncFileEntry::ReleaseChildren() {
  if (children_ == nullptr) return;
  BaseAllocator& allocator = *GetTreeAllocator();
  children_->Clear(allocator);
  children_->~FileEntryArray();
  allocator.Free(children_);
  children_ = nullptr;
}

void SyncFileEntry::MoveDiskNameIndex(SyncFileEntry* oldParent, SyncFileEntry* newParent) {
  // The index orders by GetDiskNameView, so that is the key it is filed under.
  const std::string_view diskName = GetDiskNameView();
  if (oldParent != nullptr && oldParent->children_ != nullptr) {
    oldParent->children_->RemoveByDiskName(this, diskName, *oldParent->GetTreeAllocator());
  }
  if (newParent == nullptr) return;
  newParent->GetOrCreateChildren().InsertByDiskName(this, diskName, *newParent->GetTreeAllocator());
  newParent->GetTreeRoot()->SetHasNamesOnDisk();
}
