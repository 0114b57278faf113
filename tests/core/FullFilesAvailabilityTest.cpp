#include "core/FullFilesAvailability.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "core/AvailabilityInfo.h"
#include "core/CoreLock.h"
#include "core/PeerVersion.h"
#include "core/SyncPeer.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/HaveBitfieldStorage.h"
#include "fs/tree/TreeFixture.h"
#include "support/FakeFilesController.h"
#include "support/HexBytes.h"
#include "support/LogCapture.h"
#include "logging/LogCategory.h"
#include "support/RunTool.h"

namespace {

std::shared_ptr<ShareContext> FullAvailabilityShare() {
  std::shared_ptr<ShareContext> share = MakeTreeShare(1);
  share->pieces = std::make_shared<PiecesStorage>();
  return share;
}

// Made before the tree, which takes the share too.
struct FullAvailabilityShareHolder {
  std::shared_ptr<ShareContext> share_ = FullAvailabilityShare();
};

class FullFilesAvailabilityTest : protected FullAvailabilityShareHolder, public TreeFixture {
 protected:
  FullFilesAvailabilityTest() : TreeFixture(share_), peer_(share_) {}

  // A selected file of total pieces with have on disk, given index number;
  // localBits (hex) becomes its stored bitfield when not empty.
  SyncFileEntry* PiecesFile(uint64_t index, uint32_t total, uint32_t have,
                            const std::string& localBits = "") {
    SyncFileEntry* entry = File(Root(), "f" + std::to_string(index));
    entry->SetSize(uint64_t{total} * 1024);
    entry->SetTotalPieces(total);
    entry->SetInode(index);
    entry->SetHavePieces(have);
    if (!localBits.empty()) share_->pieces->SetPieces(*entry, HexBytes(localBits));
    return entry;
  }

  FullFilesAvailability peer_;
};

TEST_F(FullFilesAvailabilityTest, AnEntryWithoutARecordOffersNothingAndLacksTheLocalHave) {
  SyncFileEntry* entry = PiecesFile(7, 10, 3);
  EXPECT_EQ(peer_.CountDownloadablePieces(*entry, true, true), 0u);
  EXPECT_EQ(peer_.CountDownloadablePieces(*entry, false, false), 0u);
  EXPECT_EQ(peer_.CountPiecesPeerLacks(*entry), 3u);
  EXPECT_FALSE(peer_.IsSeedable(*entry));
  EXPECT_FALSE(peer_.HasAllPieces(*entry, false));
  EXPECT_TRUE(peer_.IsNotFullyAvailable(*entry));
  peer_.Reset(*entry);
  EXPECT_EQ(peer_.GetRecordCount(), 0u);

  // The vector grows to the index and 128 more records, all defaults.
  SyncFileEntry* far = PiecesFile(1000, 10, 3);
  peer_.SetSeedable(*far, false);
  EXPECT_EQ(peer_.GetRecordCount(), 1128u);
  EXPECT_FALSE(peer_.IsSeedable(*far));
  EXPECT_TRUE(peer_.IsSeedable(*entry));
  EXPECT_EQ(peer_.GetOrCreateRecord(*entry).GetHave(), 0u);
  EXPECT_EQ(peer_.GetRecordCount(), 1128u);
}

TEST_F(FullFilesAvailabilityTest, CountsCompareTheRecordedHaveWithTheLocalOne) {
  // The digest prefix of the local bitfield (pieces 0 to 4 of 10), from
  // python3, as the little-endian number a record carries.
  const ToolResult sha = RunTool({"python3", "-c",
                                  "import hashlib;print(int.from_bytes(hashlib.sha1(bytes.fromhex("
                                  "'1f000000')).digest()[:4],'little'))"});
  ASSERT_EQ(sha.exitCode, 0);
  const uint32_t localDigest = static_cast<uint32_t>(std::strtoul(sha.output.c_str(), nullptr, 10));
  const ByteVector peerBits = HexBytes("e0030000");  // pieces 5 to 9
  const struct {
    const char* what;
    uint32_t localHave;
    std::string localBits;
    uint32_t have;
    const uint8_t* bitfield;
    uint32_t digest;
    uint32_t downloadable, lacking;
  } cases[] = {
      {"peer complete", 3, "", 10, nullptr, 0, 7, 0},
      {"peer ahead", 3, "", 7, nullptr, 0, 4, 0},
      {"peer behind", 3, "", 2, nullptr, 0, 0, 1},
      {"equal counts, other digest", 5, "1f000000", 5, nullptr, localDigest ^ 1, 1, 1},
      {"equal counts, same digest", 5, "1f000000", 5, nullptr, localDigest, 0, 0},
      {"equal counts, no digest", 5, "1f000000", 5, nullptr, 0, 0, 0},
      {"equal counts, digest, no local bitfield", 5, "", 5, nullptr, localDigest ^ 1, 0, 0},
      {"bitfields apart", 5, "1f000000", 5, peerBits.data(), 0, 5, 5},
      {"peer bitfield, no local one", 3, "", 5, peerBits.data(), 0, 2, 0},
  };
  uint64_t index = 1;
  for (const auto& c : cases) {
    SyncFileEntry* entry = PiecesFile(index++, 10, c.localHave, c.localBits);
    peer_.SetHavePieces(*entry, c.have, c.bitfield, c.digest);
    EXPECT_EQ(peer_.CountDownloadablePieces(*entry, true, false), c.downloadable) << c.what;
    EXPECT_EQ(peer_.CountPiecesPeerLacks(*entry), c.lacking) << c.what;
    EXPECT_EQ(peer_.HasAllPieces(*entry, true), c.have == 10) << c.what;
    EXPECT_EQ(peer_.IsNotFullyAvailable(*entry), c.have != 10) << c.what;
  }
}

TEST_F(FullFilesAvailabilityTest, NotAvailableSeedableAndResetChangeWhatTheRecordOffers) {
  SyncFileEntry* entry = PiecesFile(3, 10, 3);
  const ByteVector bits = HexBytes("ff030000");
  peer_.SetHavePieces(*entry, 10, bits.data(), 9);
  EXPECT_TRUE(peer_.GetOrCreateRecord(*entry).GetBitfield().empty());
  peer_.SetSeedable(*entry, false);
  EXPECT_EQ(peer_.CountDownloadablePieces(*entry, true, false), 0u);
  EXPECT_EQ(peer_.CountDownloadablePieces(*entry, false, false), 7u);
  EXPECT_TRUE(peer_.IsNotFullyAvailable(*entry));

  peer_.SetHavePieces(*entry, 4, bits.data(), 0);
  EXPECT_EQ(peer_.GetOrCreateRecord(*entry).GetBitfield(), bits);
  peer_.SetNotAvailable(*entry, true);
  EXPECT_EQ(peer_.CountDownloadablePieces(*entry, false, false), 0u);
  EXPECT_EQ(peer_.CountPiecesPeerLacks(*entry), 0u);
  EXPECT_FALSE(peer_.HasAllPieces(*entry, false));

  peer_.Reset(*entry);
  const FileAvailabilityRecord& record = peer_.GetOrCreateRecord(*entry);
  EXPECT_EQ(record.GetHave(), 0u);
  EXPECT_TRUE(record.GetBitfield().empty());
  EXPECT_FALSE(record.IsSeedable());  // Reset keeps seedable
  EXPECT_EQ(peer_.CountPiecesPeerLacks(*entry), 3u);
}

TEST_F(FullFilesAvailabilityTest, AWholeTreeRecordFillsTheFilesThatExistHere) {
  SyncFileEntry* unseedable = PiecesFile(1, 4, 0);  // "f1"
  SyncFileEntry* missing = PiecesFile(2, 4, 0);     // "f2"
  SyncFileEntry* folder = Folder(Root(), "f3");
  folder->SetInode(3);
  SyncFileEntry* empty = File(Root(), "f4");
  empty->SetInode(4);
  // Root, then f1 has all but cannot be seeded, f2 is not available, the
  // folder has none and cannot be seeded, the empty file has all.
  std::unique_ptr<AvailabilityInfo> record =
      AvailabilityInfo::CreateReader(4, ByteVector(), HexBytes("0221082201"), nullptr);
  EXPECT_EQ(peer_.ReadTreeRecord(*record, tree_, true), nullptr);
  EXPECT_TRUE(peer_.HasAllPieces(*unseedable, true));
  EXPECT_FALSE(peer_.IsSeedable(*unseedable));
  EXPECT_EQ(peer_.CountDownloadablePieces(*unseedable, true, false), 0u);
  EXPECT_EQ(peer_.CountDownloadablePieces(*unseedable, false, false), 4u);
  EXPECT_EQ(peer_.GetOrCreateRecord(*missing).GetHave(), FileAvailabilityRecord::kNotAvailable);
  EXPECT_FALSE(peer_.IsSeedable(*folder));
  EXPECT_TRUE(peer_.IsSeedable(*empty));
  // Below the vector's end they have default records, yet no peer said it
  // holds them.
  EXPECT_FALSE(peer_.HasAllPieces(*folder, true));
  EXPECT_FALSE(peer_.HasAllPieces(*empty, true));

  // Without seedable (a reference peer), and stopping at the first missing
  // item with what was read kept.
  FullFilesAvailability reference(share_);
  std::unique_ptr<AvailabilityInfo> shorter =
      AvailabilityInfo::CreateReader(4, ByteVector(), HexBytes("0221"), nullptr);
  EXPECT_EQ(reference.ReadTreeRecord(*shorter, tree_, false), missing);
  EXPECT_TRUE(reference.HasAllPieces(*unseedable, true));
  EXPECT_TRUE(reference.IsSeedable(*unseedable));
}

TEST(SyncPeerFullAvailabilityTest, AReceivedRecordBecomesThePeersFullAvailability) {
  ScopedCoreLock lock;
  FakeFilesController fake;
  SyncFileEntry* file =
      fake.AddFile("f", 2 * 16384, 100, 'h', false);  // the only item but the root's
  uint8_t id[20] = {0x20, 0x0F};
  auto peer = std::make_shared<SyncPeer>(PeerID::FromBytes(id, sizeof id));
  peer->SetPeerVersion(PeerVersion(0x04010001));
  // Version 4: the root has none, f has all but cannot be seeded.
  EXPECT_EQ(peer->ReadFullAvailability(HexBytes("0221"), fake.Controller()), nullptr);
  FilesAvailability* availability = peer->GetAvailability();
  ASSERT_NE(dynamic_cast<FullFilesAvailability*>(availability), nullptr);
  EXPECT_TRUE(availability->HasAllPieces(*file, true));
  EXPECT_FALSE(availability->IsSeedable(*file));
  EXPECT_EQ(availability->CountDownloadablePieces(*file, false, false), 2u);

  // A record that ends early still replaces what the peer had.
  EXPECT_EQ(peer->ReadFullAvailability(HexBytes("02"), fake.Controller()), file);
  EXPECT_NE(peer->GetAvailability(), availability);
  EXPECT_FALSE(peer->GetAvailability()->HasAllPieces(*file, true));
}

// A record's marks: a re-indexing asked for reaches the folder, and a
// skipped file's local change is set aside when the folder skips locked
// files; a copy the peer has whole asks for neither.
TEST(SyncPeerFullAvailabilityTest, TheRecordsMarksAskTheFolderToIndexOrSetAFileAside) {
  const struct {
    const char* name;
    const char* record;  // the root's item, then f's
    bool skipLocked;
    bool reindexed;
    bool ignored;
  } cases[] = {
      {"re-index", "0212", false, true, false},
      {"skipped while the folder skips", "0242", true, false, true},
      {"skipped while the folder does not", "0242", false, false, false},
      {"both on a whole copy", "0251", true, false, false},
      {"no marks", "0202", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedCoreLock lock;
    FakeFilesController fake;
    SyncFileEntry* file = fake.AddFile("f", 2 * 16384, 100, 'h', false);
    // Only an entry without a hash is indexed again.
    file->SetHash(ByteVector(), 2 * 16384, 2);
    ASSERT_TRUE(file->IsHashEmpty());
    uint8_t id[20] = {0x20, 0x0F};
    auto peer = std::make_shared<SyncPeer>(PeerID::FromBytes(id, sizeof id));
    peer->SetPeerVersion(PeerVersion(0x04010001));
    LogCapture log(LogCategory::kFiles);
    AvailabilityMarks marks;
    marks.controller = &fake.Controller();
    marks.skipLocked = c.skipLocked;
    EXPECT_EQ(peer->ReadFullAvailability(HexBytes(c.record), fake.Controller(), &marks), nullptr);
    EXPECT_EQ(log.Contains("forcibly index file"), c.reindexed);
    EXPECT_EQ(file->HasFlag(1, SyncFileEntry::kIgnoredModified), c.ignored);
    EXPECT_EQ(marks.ignored, c.ignored);
  }
}

}  // namespace
