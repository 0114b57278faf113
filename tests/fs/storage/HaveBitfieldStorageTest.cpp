#include "fs/storage/HaveBitfieldStorage.h"

#include <gtest/gtest.h>

#include <string>

#include "FolderDbFixture.h"
#include "fs/SyncFileEntry.h"
#include "support/LogCapture.h"

namespace {

class HaveBitfieldStorageTest : public FolderDbFixture {
 protected:
  static SyncFileEntry FileOf(uint64_t inode, uint32_t totalPieces) {
    SyncFileEntry entry;
    entry.SetName("file" + std::to_string(inode));
    entry.SetType(SyncFileEntry::kTypeFile);
    entry.SetInode(inode);
    entry.SetTotalPieces(totalPieces);
    return entry;
  }
  static std::string Bytes(std::pair<const uint8_t*, size_t> bitfield) {
    return bitfield.first == nullptr
               ? "none"
               : std::string(reinterpret_cast<const char*>(bitfield.first), bitfield.second);
  }
};

TEST_F(HaveBitfieldStorageTest, BitfieldsAreWholeWords) {
  struct Case {
    uint32_t pieces;
    size_t length;
  };
  for (const Case& c : {Case{0, 0}, Case{1, 4}, Case{32, 4}, Case{33, 8}, Case{40, 8},
                        Case{0xFFFFFFFF, 0x20000000}}) {
    EXPECT_EQ(PiecesStorage::BitfieldLength(c.pieces), c.length) << c.pieces;
  }
}

TEST_F(HaveBitfieldStorageTest, RowsAreKeyedByInodeAndFollowEveryChange) {
  PiecesStorage storage(key_, db_.get());
  const SyncFileEntry five = FileOf(5, 40);
  const SyncFileEntry six = FileOf(6, 10);
  const SyncFileEntry seven = FileOf(7, 10);
  storage.SetPieces(five, ByteVector("\x01\x02\x00\x00\x00\x00\x00\x80", 8));
  storage.SetPieces(six, ByteVector("\xff\x00\x00\x00", 4));
  storage.SetPieces(seven, ByteVector("\x03\x00\x00\x00", 4));
  EXPECT_EQ(Bytes(storage.GetPieces(six)), std::string("\xff\x00\x00\x00", 4));
  // Handing back the stored bytes themselves changes and queues nothing.
  const auto stored = storage.GetPieces(seven);
  storage.SetPieces(seven, stored.first, stored.second);
  EXPECT_EQ(storage.GetPieces(seven).first, stored.first);
  storage.SetPieces(six, nullptr, 0);  // length 0 removes
  EXPECT_EQ(Bytes(storage.GetPieces(six)), "none");
  storage.RemovePieces(FileOf(0, 10));  // no inode: nothing
  storage.RemovePieces(FileOf(8, 10));  // no bitfield: nothing
  Save();
  EXPECT_EQ(Sql("SELECT hex(key), hex(value) FROM pieces ORDER BY key"),
            "0500000000000000|0102000000000080\n0700000000000000|03000000\n");
  Open();
  PiecesStorage loaded(key_, db_.get());
  ASSERT_TRUE(loaded.Load());
  EXPECT_EQ(Bytes(loaded.GetPieces(five)), std::string("\x01\x02\x00\x00\x00\x00\x00\x80", 8));
  EXPECT_EQ(Bytes(loaded.GetPieces(six)), "none");
}

TEST_F(HaveBitfieldStorageTest, ABitfieldThatNoLongerFitsIsDroppedOnce) {
  PiecesStorage storage(key_, db_.get());
  storage.SetPieces(FileOf(5, 20), ByteVector("\x0f\x00\x00\x00", 4));
  Save();
  Open();
  PiecesStorage loaded(key_, db_.get());
  ASSERT_TRUE(loaded.Load());  // lengths are not checked here
  LogCapture log(0xFFFFFFFF);
  const SyncFileEntry grown = FileOf(5, 40);
  EXPECT_EQ(Bytes(loaded.GetPieces(grown)), "none");
  EXPECT_EQ(Bytes(loaded.GetPieces(grown)), "none");
  size_t lines = 0;
  for (const std::string& line : log.Lines()) {
    const bool mismatch =
        line.find("][pieces]: unexpected pieces for entry \"") != std::string::npos &&
        line.find("\", 4 != 8") != std::string::npos;
    lines += mismatch ? 1 : 0;
  }
  EXPECT_EQ(lines, 1u);
  EXPECT_TRUE(log.Contains("DB[" + key_->GetLogTag().ToString() + "][pieces]"));
  EXPECT_TRUE(log.Contains("assert failed"));
  Save();
  EXPECT_EQ(Sql("SELECT count(*) FROM pieces"), "0\n");
}

TEST_F(HaveBitfieldStorageTest, AKeyOfAnotherLengthIsSkippedAsDamage) {
  Save();
  Sql("INSERT INTO pieces VALUES(x'05000000', x'01000000');"
      "INSERT INTO pieces VALUES(x'0600000000000000', x'01000000');");
  Open();
  LogCapture log(0xFFFFFFFF);
  PiecesStorage storage(key_, db_.get());
  EXPECT_FALSE(storage.Load());
  EXPECT_TRUE(log.Contains("assert failed"));
  db_->GetMainDb().ClearError();
  EXPECT_EQ(Bytes(storage.GetPieces(FileOf(6, 3))), std::string("\x01\x00\x00\x00", 4));
}

TEST_F(HaveBitfieldStorageTest, AnEntryWithoutInodeIsAProgrammingError) {
  PiecesStorage storage(key_);
  EXPECT_DEATH(storage.GetPieces(FileOf(0, 4)), "");
  EXPECT_DEATH(storage.SetPieces(FileOf(0, 4), ByteVector("\x01\x00\x00\x00", 4)), "");
}

}  // namespace
