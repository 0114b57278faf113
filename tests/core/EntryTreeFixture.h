#pragma once

#include <memory>
#include <string>

#include "fs/SyncFileEntry.h"
#include "fs/tree/FileEntryArray.h"
#include "fs/tree/SyncTreeMemAllocator.h"
#include "fs/tree/SyncTreeRoot.h"
#include "fs/util/PathVector.h"

// A small entry tree for the folder-state tests: entries made by path, their
// folders made on the way.
class EntryTreeFixture {
 public:
  // The tree's root is the folder /data/f.
  EntryTreeFixture() : pool_(std::make_shared<Pool>(65536)), tree_(pool_, 20) {
    tree_.GetRoot().SetName("/data/f");
  }

  // The entry at the relative path, made with its folders when absent.
  SyncFileEntry* Entry(const std::string& path) {
    const PathVector components = PathVector::FromString(path, '/');
    SyncFileEntry* entry = &tree_.GetRoot();
    for (size_t i = 0; i < components.Size(); ++i) {
      SyncFileEntry* child = entry->GetChildren().Find(components[i]);
      if (child == nullptr) {
        const std::string name(components[i]);
        child = SyncFileEntry::ConstructNamedInTree(entry, name.data(), name.size(), *pool_);
        entry->AddChild(child);
      }
      entry = child;
    }
    return entry;
  }

 private:
  using Pool = MemAllocator<1024u, 8u>;

  std::shared_ptr<Pool> pool_;
  SyncTreeRoot tree_;
};
