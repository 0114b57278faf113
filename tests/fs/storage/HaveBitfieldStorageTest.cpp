#include "fs/storage/HaveBitfieldStorage.h"

#include <gtest/gtest.h>

#include <functional>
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
  // A file of a version with a content hash of fill, owned by index 1.
  static SyncFileEntry HashedFileOf(uint64_t inode, uint32_t totalPieces, char fill) {
    SyncFileEntry entry = FileOf(inode, totalPieces);
    entry.SetHash(ByteVector(std::string(20, fill).data(), 20), uint64_t{totalPieces} * 16384,
                  totalPieces);
    entry.SetOwner(1);
    entry.SetOTime(100);
    entry.SetMTime(1700000000);
    return entry;
  }
  static std::string Bytes(std::pair<const uint8_t*, size_t> bitfield) {
    return bitfield.first == nullptr
               ? "none"
               : std::string(reinterpret_cast<const char*>(bitfield.first), bitfield.second);
  }
  static std::string Bytes(const ByteVector& bitfield) {
    return bitfield.empty() ? "none" : std::string(bitfield.begin(), bitfield.end());
  }
  // A stored row's value: the bitfield, the name of the entry's version and
  // the row format, in hexadecimal.
  static std::string RowOf(const std::string& bitsHex, const SyncFileEntry& entry) {
    return bitsHex + PiecesStorage::VersionOf(entry).ToString() + "01";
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
            "0500000000000000|" + RowOf("0102000000000080", five) + "\n0700000000000000|" +
                RowOf("03000000", seven) + "\n");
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

// The name a bitfield carries follows the content: a newer version of the
// same content (same hash) keeps it, any other change of what the pieces
// are drops the bitfield, with its row, when a download starts. Without a
// content hash the version's owner, otime and mtime stand for it.
TEST_F(HaveBitfieldStorageTest, ADownloadsStartTakesOnlyTheBitfieldOfItsVersion) {
  struct Case {
    const char* name;
    bool hashed;
    std::function<void(SyncFileEntry&)> change;
    bool taken;
  };
  const Case cases[] = {
      {"the same version", true, [](SyncFileEntry&) {}, true},
      {"a newer version of the same content", true,
       [](SyncFileEntry& e) {
         e.SetOTime(200);
         e.SetOwner(2);
         e.SetMTime(1700000100);
       },
       true},
      {"another content", true,
       [](SyncFileEntry& e) { e.SetHash(ByteVector(std::string(20, 'o').data(), 20), 65536, 4); },
       false},
      {"another size", true, [](SyncFileEntry& e) { e.SetSize(65535); }, false},
      {"another piece count of the same length", true,
       [](SyncFileEntry& e) { e.SetTotalPieces(3); }, false},
      {"unhashed, the same version", false, [](SyncFileEntry&) {}, true},
      {"unhashed, a newer otime", false, [](SyncFileEntry& e) { e.SetOTime(101); }, false},
      {"unhashed, another owner", false, [](SyncFileEntry& e) { e.SetOwner(2); }, false},
      {"unhashed, another mtime", false, [](SyncFileEntry& e) { e.SetMTime(1700000001); }, false},
      {"unhashed, now hashed", false,
       [](SyncFileEntry& e) { e.SetHash(ByteVector(std::string(20, 'h').data(), 20), 65536, 4); },
       false},
  };
  const ByteVector bits("\x05\x00\x00\x00", 4);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PiecesStorage storage(key_, db_.get());
    SyncFileEntry stored = HashedFileOf(5, 4, 'h');
    if (!c.hashed) stored.SetHash(ByteVector(), 65536, 4);
    storage.SetPieces(stored, bits);
    SyncFileEntry asked = stored;
    c.change(asked);
    bool ofVersion = !c.taken;
    EXPECT_EQ(Bytes(storage.GetPiecesOfVersion(asked, ofVersion)), c.taken ? Bytes(bits) : "none");
    EXPECT_EQ(ofVersion, c.taken);
    EXPECT_EQ(storage.IsOfVersion(asked), c.taken);
    // Dropped with its row; kept, it stays.
    EXPECT_EQ(Bytes(storage.GetPieces(stored)), c.taken ? Bytes(bits) : "none");
    Save();
    EXPECT_EQ(Sql("SELECT count(*) FROM pieces"), c.taken ? "1\n" : "0\n");
    Sql("DELETE FROM pieces");
    Open();
  }
}

// Across a restart a row keeps the version it names. A row of the bitfield
// alone, as rows were before they named their version, still loads: it
// names none, so its count is checked as before; its length too.
TEST_F(HaveBitfieldStorageTest, RowsKeepTheirVersionAcrossARestartAndOldRowsNameNone) {
  const SyncFileEntry named = HashedFileOf(5, 40, 'a');
  {
    PiecesStorage storage(key_, db_.get());
    storage.SetPieces(named, ByteVector("\x01\x02\x00\x00\x00\x00\x00\x80", 8));
    storage.SetPieces(HashedFileOf(6, 10, 'b'), ByteVector("\x03\x00\x00\x00", 4));
  }
  Save();
  Sql("INSERT INTO pieces VALUES(x'0700000000000000', x'07000000');"
      "INSERT INTO pieces VALUES(x'0800000000000000', x'0700000000000000');");
  Open();
  PiecesStorage loaded(key_, db_.get());
  ASSERT_TRUE(loaded.Load());
  struct Case {
    SyncFileEntry entry;
    std::string bits;
    bool ofVersion;
  };
  const Case cases[] = {
      {named, std::string("\x01\x02\x00\x00\x00\x00\x00\x80", 8), true},
      {HashedFileOf(6, 10, 'c'), "none", false},  // another content now
      {HashedFileOf(7, 3, 'd'), std::string("\x07\x00\x00\x00", 4), false},
      {HashedFileOf(8, 3, 'e'), "none", false},  // the old length check
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry.GetInode());
    bool ofVersion = !c.ofVersion;
    EXPECT_EQ(Bytes(loaded.GetPiecesOfVersion(c.entry, ofVersion)), c.bits);
    EXPECT_EQ(ofVersion, c.ofVersion);
  }
  Save();
  EXPECT_EQ(Sql("SELECT hex(key) FROM pieces ORDER BY key"),
            "0500000000000000\n0700000000000000\n");
}

// A download that takes over a newer version of the same content (the hash
// learnt on the way) renames its bitfield, so that a restart takes it as
// the new version's.
TEST_F(HaveBitfieldStorageTest, ARenamedBitfieldNamesTheNewerVersion) {
  SyncFileEntry unhashed = FileOf(5, 4);
  unhashed.SetOTime(100);
  SyncFileEntry hashed = HashedFileOf(5, 4, 'h');
  hashed.SetOTime(200);
  {
    PiecesStorage storage(key_, db_.get());
    storage.SetPieces(unhashed, ByteVector("\x05\x00\x00\x00", 4));
    EXPECT_TRUE(storage.IsOfVersion(unhashed));
    EXPECT_FALSE(storage.IsOfVersion(hashed));
    storage.RenameVersion(hashed);
    EXPECT_TRUE(storage.IsOfVersion(hashed));
    EXPECT_FALSE(storage.IsOfVersion(unhashed));
    storage.RenameVersion(FileOf(6, 4));  // no bitfield: nothing
  }
  Save();
  EXPECT_EQ(Sql("SELECT hex(key), hex(value) FROM pieces"),
            "0500000000000000|" + RowOf("05000000", hashed) + "\n");
  Open();
  PiecesStorage loaded(key_, db_.get());
  ASSERT_TRUE(loaded.Load());
  bool ofVersion = false;
  EXPECT_EQ(Bytes(loaded.GetPiecesOfVersion(hashed, ofVersion)),
            std::string("\x05\x00\x00\x00", 4));
  EXPECT_TRUE(ofVersion);
}

TEST_F(HaveBitfieldStorageTest, AnEntryWithoutInodeIsAProgrammingError) {
  PiecesStorage storage(key_);
  EXPECT_DEATH(storage.GetPieces(FileOf(0, 4)), "");
  EXPECT_DEATH(storage.SetPieces(FileOf(0, 4), ByteVector("\x01\x00\x00\x00", 4)), "");
}

}  // namespace
