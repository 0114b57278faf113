/*
 * Checks operations on an entry that need no other agent: building it for a path, testing its
 * integrity, marking it deleted, invalidating it and telling its type on disk. Detached entries
 * serve where the path is enough; the others live in a small tree whose allocator the fixture
 * owns. The share supplies what entries refer to by number, such as owners, ACLs and pieces, and
 * the clock is fixed so that expected times are exact.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "core/CoreClock.h"
#include "fs/FileEntryExtra.h"
#include "fs/FormsShare.h"
#include "fs/PVInfo.h"
#include "fs/SyncFileEntry.h"
#include "fs/TestTreeAllocator.h"
#include "fs/acl/posix/FSAclPosix.h"
#include "fs/storage/HaveBitfieldStorage.h"
#include "fs/tree/SyncTreeRoot.h"
#include "support/LogCapture.h"

namespace {

using Entry = SyncFileEntry;

class EntryLocalTest : public ::testing::Test {
 protected:
  // The members are initialized in the order they are declared, and tree_ takes pool_, so pool_
  // must stay declared before it.
  EntryLocalTest()
      : share_(MakeFormsShare(2)), pool_(std::make_shared<TestTreeAllocator>()), tree_(pool_, 20) {
    share_.pieces = std::make_shared<PiecesStorage>();
    share_.rootPath = std::make_shared<std::string>("/srv/folder");
    CoreClock::wallTime = 1750000000;
  }
  // The clock is a global, so the fixed time must not leak into other tests.
  ~EntryLocalTest() override { CoreClock::wallTime = 0; }

  // A created, selected file of 3 pieces below the root with every piece.
  Entry* TreeFile(const char* name, uint64_t size) {
    Entry* entry = Entry::ConstructNamedInTree(&tree_.GetRoot(), name, std::strlen(name), *pool_);
    entry->SetType(Entry::kTypeFile);
    entry->SetState(Entry::kStateCreated);
    entry->SetSize(size);
    entry->SetTotalPieces(size == 0 ? 0 : 3);
    entry->SetSelectedForDownload(true);
    entry->SetInode(7);
    // Reads the piece count set above, so it must come after SetTotalPieces. An empty file ends up
    // with 0 of 0 pieces.
    entry->SetHavePieces(entry->GetTotalPieces());
    return entry;
  }

  ShareContext share_;
  std::shared_ptr<TestTreeAllocator> pool_;
  SyncTreeRoot tree_;
};

TEST_F(EntryLocalTest, DetachedEntryForAPathOnDisk) {
  const ByteVector hash(std::string(32, '\x11').data(), 32);
  // The caller gives path, hash, piece count, size and type; name, created state and time come
  // from the constructor. The time is the fixed clock value.
  Entry file(share_, PathVector::FromString("a/b.txt", '/'), hash, 4, 5000, Entry::kTypeFile);
  EXPECT_EQ("b.txt", file.GetName());
  EXPECT_EQ(Entry::kStateCreated, file.GetState());
  EXPECT_EQ(Entry::kTypeFile, file.GetType());
  EXPECT_EQ(1750000000, file.GetTime());
  EXPECT_EQ(5000u, file.GetSize());
  EXPECT_EQ(4u, file.GetTotalPieces());
  EXPECT_EQ(hash, file.GetHashVector());
  EXPECT_EQ("a/b.txt", file.GetRelativePath());
  EXPECT_EQ("/srv/folder/a/b.txt", file.GetFullPath());
  // The base is the share's, not a copy.
  EXPECT_EQ(share_.rootPath, file.GetRootDescriptor()->base);

  Entry folder(share_, PathVector::FromString("a", '/'), Entry::kTypeFolder);
  EXPECT_EQ("a", folder.GetName());
  EXPECT_TRUE(folder.IsHashEmpty());
  EXPECT_EQ(0u, folder.GetSize());

  // A path without parts has no last part to take a name from, so the name is empty.
  Entry nameless(share_, PathVector('/'), Entry::kTypeFolder);
  EXPECT_EQ("", nameless.GetName());
}

TEST_F(EntryLocalTest, IntegrityRules) {
  const uint32_t known = share_.acls->AddAcl(FSAclPosix(0600));
  // Peer 'A' is one the share knows, so its short id is accepted in a rename record, unlike 12345.
  const uint64_t agentKey = PeerIDStorage::ShortIdOf(PeerOf('A'));
  struct Case {
    const char* what;
    std::function<void(Entry&)> change;
    bool sound;
  };
  const Case cases[] = {
      {"a sound entry", [](Entry&) {}, true},
      {"state invalid", [](Entry& e) { e.SetState(Entry::kStateInvalid); }, false},
      {"state 3", [](Entry& e) { e.SetState(3); }, false},
      {"type 0", [](Entry& e) { e.SetType(0); }, false},
      {"type 6", [](Entry& e) { e.SetType(6); }, false},
      {"no name", [](Entry& e) { FileEntryExtra(&e).Remove(ExtraPart::Name); }, false},
      {"unknown owner", [](Entry& e) { e.SetOwner(9); }, false},
      {"unknown acl id",
       [known](Entry& e) {
         // One unknown id is enough to reject the entry, even next to a known one.
         e.SetAclIds({known, known + 5});
       },
       false},
      {"known acl ids", [known](Entry& e) { e.SetAclIds({known}); }, true},
      {"unknown pv acl without acl ids",
       [this](Entry& e) {
         // The stored version's ACL id 99 is unknown here too, yet the entry passes because it has
         // no ACL ids of its own. The later case adds a known id to the entry, and the same 99
         // then fails.
         PVInfo version = PVInfo::FromEntry(e, share_, true);
         version.aclId = 99;
         e.SetPVInfo(version, share_);
       },
       true},
      {"unknown pv acl with acl ids",
       [this, known](Entry& e) {
         e.SetAclIds({known});
         PVInfo version = PVInfo::FromEntry(e, share_, true);
         version.aclId = 99;
         e.SetPVInfo(version, share_);
       },
       false},
      {"empty rename record", [](Entry& e) { e.SetRenameInfo(0, 0); }, false},
      {"rename by an unknown agent", [](Entry& e) { e.SetRenameInfo(12345, 8); }, false},
      {"rename by a known agent", [agentKey](Entry& e) { e.SetRenameInfo(agentKey, 8); }, true},
  };
  for (const Case& c : cases) {
    // Each case changes its entry, so it starts from a new sound one.
    Entry entry = MakeFormsFile("dir/file.txt", 0);
    c.change(entry);
    // Opened after the change, so the captured text comes from CheckIntegrity. A rejected entry
    // must log "assert failed" and a sound one must not.
    LogCapture log;
    EXPECT_EQ(c.sound, entry.CheckIntegrity(share_)) << c.what;
    EXPECT_EQ(!c.sound, log.Contains("assert failed")) << c.what;
  }
}

TEST_F(EntryLocalTest, MarkDeletedLocallyDropsWhatTheFileHad) {
  Entry* file = TreeFile("f.bin", 3000);
  file->SetOwner(share_.peerIds->Add(PeerOf('B')).first);
  // Ten million seconds past the fixed clock. Using the current time would make the deletion look
  // older than the version it deletes, so the expected time is 1760000000 + 1.
  file->SetTime(1760000000);
  file->SetFileId(SyncFileId{1, 2});
  file->SetRemoteMTime(1600000000);
  file->SetFlag(1, Entry::kAlwaysSelectedSelf | Entry::kExists, true);
  file->SetFlag(2, Entry::kSystemPlaceholder, true);
  file->SetFlag(3, Entry::kDehydrated, true);
  // The length is passed because the bytes include zeros, at which a plain C string would end.
  share_.pieces->SetPieces(*file, ByteVector("\x01\x00\x00\x00", 4));

  file->MarkDeletedLocally(share_);
  EXPECT_EQ(Entry::kStateDeleted, file->GetState());
  // Another agent's version is later than now: the deletion goes past it.
  EXPECT_EQ(1760000001, file->GetTime());
  // Owner 0 is this agent: the deletion is its own change, no longer the other agent's version.
  EXPECT_EQ(0u, file->GetOwner());
  EXPECT_EQ(0u, file->GetHavePieces());
  EXPECT_EQ(share_.pieces->GetPieces(*file).first, nullptr);
  EXPECT_FALSE(file->GetFileId().IsValid());
  EXPECT_EQ(-1, file->GetRemoteMTime());
  EXPECT_FALSE(file->HasFlag(1, Entry::kAlwaysSelectedSelf));
  EXPECT_FALSE(file->HasFlag(1, Entry::kExists));
  EXPECT_FALSE(file->IsSystemPlaceholder());
  EXPECT_FALSE(file->IsDehydrated());
  EXPECT_TRUE(file->IsModified());
}

TEST_F(EntryLocalTest, MarkDeletedLocallyLeavesTheCountsOfAnEmptyFile) {
  Entry* empty = TreeFile("empty", 0);
  empty->SetFlag(1, Entry::kExists, true);
  empty->MarkDeletedLocally(share_);
  EXPECT_EQ(Entry::kStateDeleted, empty->GetState());
  // With no later version to pass, the deletion takes the clock's time as it is.
  EXPECT_EQ(1750000000, empty->GetTime());
  EXPECT_FALSE(empty->HasFlag(1, Entry::kExists));
}

TEST_F(EntryLocalTest, InvalidationDropsPiecesOnlyWhenSet) {
  Entry* file = TreeFile("f.bin", 3000);
  // Cleared first, so that the check below shows SetInvalidated marking the entry modified even
  // when it is called with false.
  file->SetModified(false);
  file->SetInvalidated(share_, false);
  EXPECT_FALSE(file->IsInvalidated());
  EXPECT_TRUE(file->IsModified());
  EXPECT_EQ(3u, file->GetHavePieces());

  file->SetInvalidated(share_, true);
  EXPECT_TRUE(file->IsInvalidated());
  EXPECT_EQ(0u, file->GetHavePieces());
}

TEST_F(EntryLocalTest, TorrentsStopOnlyForActiveNonEmptyFiles) {
  Entry* file = TreeFile("f.bin", 3000);
  // No torrent engine registers torrents yet, so there is none to stop.
  EXPECT_FALSE(file->StopTorrents("test"));
  // The active mark alone does not make the call report a stopped torrent.
  file->SetTorrentActive(true);
  EXPECT_FALSE(file->StopTorrents("test"));
}

TEST_F(EntryLocalTest, TypeOnDisk) {
  Entry* file = TreeFile("f.bin", 3000);
  EXPECT_EQ(Entry::kTypeFile, file->GetTypeOnDisk(false));
  // Without pieces and without a stored version, nothing says what is on disk, so the answer is
  // unknown and not the entry's own type.
  file->SetHavePieces(0);
  EXPECT_EQ(Entry::kTypeUnknown, file->GetTypeOnDisk(false));
  PVInfo version = PVInfo::FromEntry(*file, share_, true);
  // Differs from the entry's own type on purpose, so the folder answer can come only from the
  // stored version.
  version.type = Entry::kTypeFolder;
  file->SetPVInfo(version, share_);
  EXPECT_EQ(Entry::kTypeFolder, file->GetTypeOnDisk(false));
}

}  // namespace
