#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/FolderKey.h"
#include "fs/FileEntryExtra.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/tree/SyncFileEntryTree.h"

// A share whose key hashes with the given algorithm (1 SHA-1, 2 SHA-256).
inline std::shared_ptr<ShareContext> MakeTreeShare(int32_t hashingAlgorithm) {
  auto share = std::make_shared<ShareContext>();
  share->key = FolderKey::FromSecretString(Secrets::String("AAAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQT"),
                                           hashingAlgorithm);
  return share;
}

// A detached entry with the fields the tree reads.
struct EntryShape {
  EntryShape(std::string nameIn, uint32_t typeIn = SyncFileEntry::kTypeFile, uint32_t ownerIn = 0,
             uint64_t otimeIn = 1, std::string diskNameIn = {})
      : name(std::move(nameIn)),
        type(typeIn),
        owner(ownerIn),
        otime(otimeIn),
        diskName(std::move(diskNameIn)) {}

  std::string name;
  uint32_t type;
  uint32_t owner;
  uint64_t otime;
  std::string diskName;
};

// A tree with its published-entries list on, and live entries made from
// shapes. Public, so that a test can build a second tree beside its own.
class TreeFixture : public ::testing::Test {
 public:
  explicit TreeFixture(int32_t hashingAlgorithm = 1)
      : TreeFixture(MakeTreeShare(hashingAlgorithm)) {}
  // A share the test fills further (pieces storage, settings).
  explicit TreeFixture(std::shared_ptr<ShareContext> share)
      : tree_(std::move(share), nullptr, '/') {
    tree_.EnableOwnerTimeList();
  }

  SyncFileEntry* Root() { return &tree_.GetRoot(); }

  // A live pool node, not yet below a parent.
  SyncFileEntry* Node(const EntryShape& shape) {
    SyncFileEntry source;
    source.SetName(shape.name);
    source.SetState(SyncFileEntry::kStateCreated);
    source.SetType(shape.type);
    source.SetOwner(shape.owner);
    source.SetOTime(shape.otime);
    source.SetTime(100);
    if (!shape.diskName.empty()) {
      EXPECT_TRUE(FileEntryExtra(&source).SetText(ExtraPart::NameOnDisk, shape.diskName));
    }
    return SyncFileEntry::ConstructInTree(nullptr, source, *tree_.GetAllocator());
  }
  SyncFileEntry* Add(SyncFileEntry* parent, const EntryShape& shape) {
    SyncFileEntry* entry = Node(shape);
    EXPECT_TRUE(tree_.AddEntry(parent, entry));
    return entry;
  }
  SyncFileEntry* Folder(SyncFileEntry* parent, const std::string& name) {
    return Add(parent, {name, SyncFileEntry::kTypeFolder});
  }
  SyncFileEntry* File(SyncFileEntry* parent, const std::string& name) {
    return Add(parent, {name});
  }

  SyncFileEntryTree tree_;
};
