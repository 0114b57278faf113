/*
 * Feeds hand-built binary records to ConstructFromBinSerializer and checks both what is accepted
 * and what reaches the entry. A record is a signature followed by numbered keys, and each test
 * adds or damages a few keys on top of a minimal record. The share and the inode counter live in
 * the fixture and outlast single reads, so within one test a later read sees what an earlier one
 * did to them. The log is checked as well, because some oddities are only reported while others
 * end the read.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/PeerID.h"
#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/HaveBitfieldStorage.h"
#include "fs/storage/PeerIDStorage.h"
#include "support/BinaryRecordBuilder.h"
#include "support/FolderKeyWithPeer.h"
#include "support/LogCapture.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"

namespace {

using Entry = SyncFileEntry;

class SyncFileEntryBinRecordTest : public ::testing::Test {
 protected:
  SyncFileEntryBinRecordTest() {
    // The local peer ID is twenty 'o' bytes, distinct from the 'p' owner used further down, so an
    // owner read from a record can't be mistaken for the local peer.
    share_.peerIds = std::make_shared<PeerIDStorage>(
        MakeKeyWithPeerID(PeerID::FromBytes(std::string(20, 'o').data(), 20)));
    share_.pieces = std::make_shared<PiecesStorage>();
    // Shows up as the "FC[TAG]" prefix in the log texts the tests look for.
    share_.logTag = ByteVector("TAG", 3);
  }

  // Starts from a fresh entry each time, so no field of an earlier record can satisfy a later
  // check. counter_ and share_ are deliberately not reset.
  bool Read(const BinaryRecordBuilder& record) {
    entry_ = Entry();
    return Entry::ConstructFromBinSerializer(entry_, record.Bytes(), record.Size(), counter_,
                                             share_);
  }

  // Bencodes a dictionary with one string value: Dict("etag", "fromdict") gives
  // "d4:etag8:fromdicte".
  static std::string Dict(const std::string& key, const std::string& text) {
    return "d" + std::to_string(key.size()) + ":" + key + std::to_string(text.size()) + ":" + text +
           "e";
  }

  ShareContext share_;
  uint64_t counter_ = 500;
  Entry entry_;
};

TEST_F(SyncFileEntryBinRecordTest, StreamMustStartWithTheSignature) {
  // Cuts off the five signature bytes, leaving a valid body to put behind each wrong head.
  const std::string body = MakeEntryRecord("f", 1).Data().substr(5);
  // The lengths are explicit because a plain literal would lose the trailing zero byte. The first
  // head is one byte short, the second differs in its fifth byte and the third in its fourth.
  for (const std::string& head :
       {std::string("1SFE", 4), std::string("1SFE\x01", 5), std::string("1SFD\0", 5)}) {
    const std::string stream = head + body;
    entry_ = Entry();
    EXPECT_FALSE(Entry::ConstructFromBinSerializer(
        entry_, reinterpret_cast<const uint8_t*>(stream.data()), stream.size(), counter_, share_));
  }
  EXPECT_FALSE(Read(BinaryRecordBuilder()));  // the signature alone
  EXPECT_TRUE(Read(MakeEntryRecord("f", 1)));
  EXPECT_EQ(entry_.GetName(), "f");
}

TEST_F(SyncFileEntryBinRecordTest, EtagOfTheDictionaryBeatsKey45) {
  EXPECT_TRUE(Read(MakeEntryRecord("f", 1).Bytes(45, "from45").Bytes(1, Dict("etag", "fromdict"))));
  EXPECT_EQ(entry_.GetETag(), "fromdict");
  // Same keys in reverse order: the dictionary under key 1 has to win whether it comes before or
  // after key 45.
  EXPECT_TRUE(Read(MakeEntryRecord("f", 1).Bytes(1, Dict("etag", "fromdict")).Bytes(45, "from45")));
  EXPECT_EQ(entry_.GetETag(), "fromdict");
  EXPECT_TRUE(Read(MakeEntryRecord("f", 1).Bytes(45, "from45")));
  EXPECT_EQ(entry_.GetETag(), "from45");
}

TEST_F(SyncFileEntryBinRecordTest, TimesOfTheDictionaryBeatKeys47And50) {
  LogCapture log(0xFFFFFFFFu);
  // The dictionary's 200 and 2 replace the 100 and 1 of the plain keys. Its unknown "extra" field
  // is logged but doesn't fail the read.
  EXPECT_TRUE(Read(MakeEntryRecord("f", 1).UInt64(47, 100).UInt8(50, 1).Bytes(
      1, "d5:ctimei200e5:extrai1e11:write_timesi2ee")));
  EXPECT_EQ(entry_.GetCTime(), 200);
  EXPECT_EQ(entry_.GetWriteTimes(), 2u);
  EXPECT_TRUE(log.Contains("FC[TAG]: Unexpected extra fields upon upgrade"));

  EXPECT_TRUE(Read(MakeEntryRecord("f", 1).UInt64(47, 100).UInt8(50, 1)));
  EXPECT_EQ(entry_.GetCTime(), 100);
  EXPECT_EQ(entry_.GetWriteTimes(), 1u);
  EXPECT_TRUE(Read(MakeEntryRecord("f", 1)));
  // With neither source present the creation time reads as -1, not 0.
  EXPECT_EQ(entry_.GetCTime(), -1);
}

TEST_F(SyncFileEntryBinRecordTest, InodeComesFromKey51OrTheCounter) {
  EXPECT_TRUE(Read(MakeEntryRecord("f", 1)));
  EXPECT_EQ(entry_.GetInode(), 500u);
  EXPECT_EQ(counter_, 501u);
  // A stored inode must leave the counter alone; it stays at 501 after the first read used up 500.
  EXPECT_TRUE(Read(MakeEntryRecord("f", 1).UInt64(51, 77)));
  EXPECT_EQ(entry_.GetInode(), 77u);
  EXPECT_EQ(counter_, 501u);
}

TEST_F(SyncFileEntryBinRecordTest, LegacyErrorBitsBecomeRecordsByType) {
  struct Case {
    uint8_t type;
    std::vector<uint32_t> kinds;
  };
  for (const Case& c : {Case{Entry::kTypeFolder, {12}}, Case{Entry::kTypeFile, {1, 2}}}) {
    // 0x03 sets two error bits. A folder turns them into the single kind 12, a file into kinds 1
    // and 2, in that order.
    EXPECT_TRUE(Read(MakeEntryRecord("x", c.type).UInt8(42, 0x03)));
    std::vector<uint32_t> kinds;
    for (const FileEntryFSError& record : entry_.GetFSErrorsVector()) kinds.push_back(record.kind);
    EXPECT_EQ(kinds, c.kinds) << "type " << int(c.type);
  }
}

TEST_F(SyncFileEntryBinRecordTest, TypeAndStateOutsideTheirRangeAreRefused) {
  struct Case {
    uint8_t type;
    uint8_t state;
    bool accepted;
  };
  // Each refused row breaks just one of the two values, as 6/1 does with the type and 1/3 with the
  // state, so a refusal points at one check.
  const std::vector<Case> cases = {{0, 1, false}, {6, 1, false}, {15, 1, false}, {1, 3, false},
                                   {5, 2, true},  {4, 0, true},  {2, 1, true}};
  for (const Case& c : cases) {
    BinaryRecordBuilder record;
    record.Name("x").UInt8(4, c.type).UInt8(2, c.state);
    EXPECT_EQ(Read(record), c.accepted) << int(c.type) << "/" << int(c.state);
  }
  // No type at all reads as 0.
  EXPECT_FALSE(Read(BinaryRecordBuilder().Name("x")));
}

TEST_F(SyncFileEntryBinRecordTest, DamagedFieldsEndTheRead) {
  LogCapture log(0xFFFFFFFFu);
  // Cut to 32 bits, this value and the UINT64_MAX accepted below would be identical, so the range
  // check has to look at the full 64 bits before narrowing.
  EXPECT_FALSE(Read(MakeEntryRecord("f", 1).UInt64(3, 0xFFFFFFFFull)));  // time out of range
  EXPECT_FALSE(Read(MakeEntryRecord("f", 1).UInt64(5, 1ull << 40)));
  EXPECT_TRUE(Read(MakeEntryRecord("f", 1).UInt64(3, UINT64_MAX)));  // -1: none
  EXPECT_FALSE(Read(MakeEntryRecord("f", 1).Bytes(39, "not an acl")));
  EXPECT_TRUE(log.Contains(
      "FC[TAG]: SyncFileEntry::ConstructFromBinSerializer() invalid acl (corrupted database)"));

  // A nested name without its signature, or with another key, gives no name.
  EXPECT_FALSE(Read(BinaryRecordBuilder().Bytes(32, "plain").UInt8(4, 1)));
  EXPECT_TRUE(log.Contains("FC[TAG]: SyncFileEntry::DeserializeName() invalid path data"));
  // The inner builder supplies its own signature, so the nested record gets past that check and
  // fails on key 2 instead.
  EXPECT_FALSE(Read(
      BinaryRecordBuilder().Bytes(32, BinaryRecordBuilder().Bytes(2, "n").Data()).UInt8(4, 1)));
  EXPECT_TRUE(log.Contains("FC[TAG]: SyncFileEntry::DeserializeName() unexpected key 2"));

  // An unknown key at the top level is only logged, unlike one inside the nested name.
  EXPECT_TRUE(Read(MakeEntryRecord("f", 1).UInt8(99, 1)));
  EXPECT_TRUE(
      log.Contains("FC[TAG]: SyncFileEntry::ConstructFromBinSerializer() unexpected key 99"));
}

TEST_F(SyncFileEntryBinRecordTest, FieldsEnterTheEntryAndTheShare) {
  const std::string owner(20, 'p');
  // The length is given because the zeros would otherwise end the string after one byte. 0x05 has
  // two bits set while key 14 says 4, so the expected count of 4 is the stored one, not a count of
  // these bits.
  const std::string bitfield("\x05\0\0\0", 4);
  EXPECT_TRUE(Read(MakeEntryRecord("movie", 1)
                       .UInt64(6, 1000)
                       .UInt64(8, 10)
                       .UInt64(14, 4)
                       .Bytes(15, bitfield)
                       .UInt64(51, 9)
                       .Bytes(11, owner)
                       .UInt32(10, 0644)
                       .UInt64(31, 77)
                       .Bytes(20, "Movie")
                       .UInt32(38, 0x00020000)  // pendingFSEvent, which is dropped
                       .UInt8(24, 1)
                       .UInt8(16, 1)
                       .UInt64(17, 1500)
                       .UInt64(18, 1000)));
  EXPECT_EQ(entry_.GetSize(), 1000u);
  EXPECT_EQ(entry_.GetTotalPieces(), 10u);
  EXPECT_EQ(entry_.GetHavePieces(), 4u);
  EXPECT_EQ(entry_.GetPerm(), 0644u);
  EXPECT_EQ(entry_.GetOTime(), 77u);
  EXPECT_EQ(entry_.GetNameOnDisk(), "Movie");
  // The entry holds an index into the share's peer table rather than the ID itself, so the
  // expected value is looked up in the same table.
  EXPECT_EQ(entry_.GetOwner(), share_.peerIds->FindIndex(PeerID::FromBytes(owner.data(), 20)));
  EXPECT_TRUE(entry_.HasFlag(1, Entry::kExists));
  // 0x00020000 is bit 17 of the flags word, which falls in byte 2 counting from the low end.
  EXPECT_FALSE(entry_.HasFlag(2, Entry::kPendingFSEvent));
  EXPECT_TRUE(entry_.IsSelectedForDownload());
  // Pieces are fetched through the share, so it must be the one the record was read with.
  EXPECT_EQ(entry_.GetPieces(share_), ByteVector(bitfield.data(), bitfield.size()));
  const PVInfo version = entry_.GetPVInfo();
  EXPECT_EQ(version.type, 1u);
  EXPECT_EQ(version.mtime, 1500u);
  EXPECT_EQ(version.size, 1000u);
  // Filling the fields during a read must not count as a change to the entry.
  EXPECT_FALSE(entry_.IsModified());
  EXPECT_TRUE(entry_.NeedsTreeHashRecalc());
}

TEST_F(SyncFileEntryBinRecordTest, StoredFlagsNeverPutTheEntryInATree) {
  // With key 42 the error records need a larger block, which a tree entry
  // would take from its tree's pool.
  EXPECT_TRUE(Read(MakeEntryRecord("f", 1).UInt32(38, 0xFFFFFFFFu).UInt8(42, 0x03)));
  // Key 38 had all 32 bits set, so the read has to drop the in-tree mark rather than copy the word
  // as it stands.
  EXPECT_FALSE(entry_.IsInTree());
  EXPECT_EQ(entry_.GetFSErrorsVector().size(), 2u);
}

TEST_F(SyncFileEntryBinRecordTest, WrapperGivesThePathOrStateZero) {
  const PathVector path = PathVector::FromString("dir/f", '/');
  Entry entry;
  const BinaryRecordBuilder good = MakeEntryRecord("f", 1);
  EXPECT_TRUE(
      Entry::ConstructFromBinSerializer(entry, good.Bytes(), good.Size(), counter_, share_, path));
  // The record's name is just "f"; the "dir" part can only come from the path argument.
  EXPECT_EQ(entry.GetPath('/'), "dir/f");
  // Type 7 is out of range. The entry still holds the good read from above, so the failing call
  // itself must set the invalid state.
  const BinaryRecordBuilder bad = MakeEntryRecord("f", 7);
  EXPECT_FALSE(
      Entry::ConstructFromBinSerializer(entry, bad.Bytes(), bad.Size(), counter_, share_, path));
  EXPECT_EQ(entry.GetState(), Entry::kStateInvalid);
}

}  // namespace
