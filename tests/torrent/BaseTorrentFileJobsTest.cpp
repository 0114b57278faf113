// A torrent's files-controller jobs: the newer entry a peer sent is written
// into the tree in the path's turn, the torrent stays while the job lives,
// and entries from peers that fail their checks are reported.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/PeerID.h"
#include "core/SyncPeer.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/storage/SyncDb.h"
#include "logging/LogCategory.h"
#include "support/FakeFilesController.h"
#include "support/FakeTorrent.h"
#include "support/LogCapture.h"
#include "support/ScanFolderFixture.h"
#include "torrent/BaseTorrentFile.h"
#include "torrent/TorrentController.h"
#include "util/BencEntity.h"

namespace {

std::shared_ptr<SyncPeer> JobsPeer() {
  const std::string id(20, 'q');
  return std::make_shared<SyncPeer>(
      PeerID::FromBytes(reinterpret_cast<const uint8_t*>(id.data()), id.size()));
}

ByteVector JobsHash(char fill) {
  const std::string bytes(20, fill);
  return ByteVector(bytes.data(), bytes.size());
}

// A peer's newer version of a loaded file goes into the tree through the
// files controller, even when the torrent was removed meanwhile; the torrent
// goes only once the job has ended.
TEST(BaseTorrentFileJobsTest, ANewerEntryFromAPeerIsInsertedAndTheTorrentOutlivesTheJob) {
  ScanFolderFixture fixture;
  TorrentController torrents;
  SyncFileEntry* entry = fixture.AddEntry("f.bin", false);
  std::shared_ptr<FakeTorrent> torrent;
  fixture.OnCore([&](SyncFilesController& c) {
    c.torrentController = &torrents;
    entry->SetHash(JobsHash('a'), 0, 0);
    torrent = std::make_shared<FakeTorrent>("unbound");
    torrent->Init(entry, c.shared_from_this(), nullptr);
    auto newer = std::make_shared<SyncFileEntry>(*entry);
    newer->SetHash(JobsHash('b'), 0, 0);
    newer->SetOTime(77);
    torrent->SetTargetEntry(std::move(newer));
    torrents.AddTorrent(torrent);
  });
  std::weak_ptr<FakeTorrent> watched = torrent;
  LogCapture log(LogCategory::kFiles);
  fixture.OnCore([&](SyncFilesController&) {
    torrent->Remove("replaced");
    // The job holds the torrent; with nothing ahead of it on the path it
    // runs at once, and its end lets the removed torrent go.
    torrent->UpdateSyncTreeFileEntry(JobsPeer(), 3);
    torrent.reset();
  });
  ASSERT_TRUE(fixture.WaitIdle());
  fixture.OnCore([&](SyncFilesController& c) {
    SyncFileEntry* live = c.FindEntry("f.bin");
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(live->GetHashVector(), JobsHash('b'));
    EXPECT_EQ(live->GetOTime(), 77u);
    EXPECT_TRUE(watched.expired()) << "let go when the job ended, without a pass";
    EXPECT_EQ(torrents.GetLoadedTorrentCount(), 0u);
    c.torrentController = nullptr;
  });
  EXPECT_TRUE(log.Contains("insert file entry from peer [7171] with hash 6262"));
  EXPECT_TRUE(log.Contains(", ot=77"));
}

// A torrent whose entry left the tree inserts nothing; its job still gives
// the reference back once.
TEST(BaseTorrentFileJobsTest, AJobWhoseEntryIsGoneOnlyReleasesItsReference) {
  ScanFolderFixture fixture;
  SyncFileEntry* entry = fixture.AddEntry("g.bin", false);
  std::shared_ptr<FakeTorrent> torrent;
  LogCapture log(LogCategory::kFiles);
  fixture.OnCore([&](SyncFilesController& c) {
    entry->SetHash(JobsHash('a'), 0, 0);
    torrent = std::make_shared<FakeTorrent>("unbound");
    torrent->Init(entry, c.shared_from_this(), nullptr);
    // The entry changes behind the torrent's reference.
    entry->SetOTime(99);
    torrent->UpdateSyncTreeFileEntry(nullptr, 0);
  });
  ASSERT_TRUE(fixture.WaitIdle());
  fixture.OnCore([&](SyncFilesController&) { EXPECT_EQ(torrent->GetIoRefs(), 0); });
  EXPECT_FALSE(log.Contains("insert file entry from peer"));
}

// A peer's entry copy without a content hash is refused, logged, and the
// tree keeps its own version; the job still gives the reference back.
TEST(BaseTorrentFileJobsTest, APeersEntryWithoutAHashIsNotInserted) {
  ScanFolderFixture fixture;
  SyncFileEntry* entry = fixture.AddEntry("h.bin", false);
  std::shared_ptr<FakeTorrent> torrent;
  LogCapture log(LogCategory::kFiles);
  fixture.OnCore([&](SyncFilesController& c) {
    entry->SetHash(JobsHash('a'), 0, 0);
    torrent = std::make_shared<FakeTorrent>("unbound");
    torrent->Init(entry, c.shared_from_this(), nullptr);
    auto unhashed = std::make_shared<SyncFileEntry>(*entry);
    unhashed->SetHash(ByteVector(), 0, 0);
    unhashed->SetOTime(88);
    torrent->SetTargetEntry(std::move(unhashed));
    torrent->UpdateSyncTreeFileEntry(JobsPeer(), 0);
  });
  ASSERT_TRUE(fixture.WaitIdle());
  fixture.OnCore([&](SyncFilesController& c) {
    EXPECT_EQ(torrent->GetIoRefs(), 0);
    SyncFileEntry* live = c.FindEntry("h.bin");
    ASSERT_NE(live, nullptr);
    EXPECT_EQ(live->GetHashVector(), JobsHash('a'));
    EXPECT_NE(live->GetOTime(), 88u);
  });
  EXPECT_TRUE(log.Contains("won't insert file entry from peer without a hash"));
  EXPECT_FALSE(log.Contains("insert file entry from peer ["));
}

// Entries from peers are checked: a damaged one and an unsigned one where
// entries are signed (the setting asks, or the secret can sign) are reported
// as failed; a good one takes the torrent's local state.
TEST(BaseTorrentFileJobsTest, PeerEntriesThatFailTheirChecksAreReported) {
  FakeFilesController fake;
  fake.Install();
  ScopedCoreLock lock;
  SyncFileEntry* entry = fake.AddFile("p.bin", 100, 1700000000);
  FakeTorrent torrent("unbound");
  torrent.Init(entry, fake.Shared(), nullptr);
  BencEntity unsignedDict(BENC_DICT);
  entry->SerializeToBencode(unsignedDict, fake.Share());
  SyncFileEntry signedEntry(*entry);
  fake.Share().SignForPeers(signedEntry);
  BencEntity signedDict(BENC_DICT);
  signedEntry.SerializeToBencode(signedDict, fake.Share());

  struct Case {
    const char* name;
    bool damaged;
    bool isSigned;
    bool readOnly;
    int32_t signFiles;
    bool failed;
    const char* line;
  };
  const Case cases[] = {
      {"a signed entry", false, true, false, 0, false, nullptr},
      {"a signed entry, read-only and not signing", false, true, true, 0, false, nullptr},
      {"an unsigned entry, read-only and not signing", false, false, true, 0, true,
       "unable to verify file entry signature"},
      {"a damaged entry", true, true, false, 0, true, "unable to construct file entry from dict"},
      {"an unsigned entry where the secret signs", false, false, false, 0, true,
       "unable to verify file entry signature"},
      {"an unsigned entry where the setting asks", false, false, true, 1, true,
       "unable to verify file entry signature"},
  };
  const std::shared_ptr<FolderKey> readWrite = fake.Share().key;
  for (const Case& c : cases) {
    fake.Share().key = readWrite;
    fake.SetWriteAccess(!c.readOnly);
    fake.Share().signFiles = c.signFiles;
    LogCapture log(LogCategory::kFiles);
    bool failed = !c.failed;
    const BencEntity sent = c.damaged ? BencEntity() : c.isSigned ? signedDict : unsignedDict;
    const SyncFileEntry built = BaseTorrentFile::EntryFromDict(&torrent, sent, &failed);
    EXPECT_EQ(failed, c.failed) << c.name;
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Contains(c.line)) << c.name;
    } else {
      EXPECT_EQ(built.GetSize(), 100u) << c.name;
    }
  }
}

}  // namespace
