#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFileInfo.h"
#include "fs/storage/SQLiteStatement.h"
#include "fs/storage/SyncDb.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"

namespace {

using Entry = SyncFileEntry;

// A created file at path with every fixed field set, as the tree saves it
// (the modified mark already cleared by the save).
Entry MakeFile(const std::string& path) {
  Entry entry;
  const PathVector components = PathVector::FromString(path, '/');
  entry.GetRootDescriptor()->path = components;
  entry.SetName(components[components.Size() - 1]);
  entry.SetType(Entry::kTypeFile);
  entry.SetState(Entry::kStateCreated);
  entry.SetInode(0x1122334455667788ull);
  entry.SetTime(1700000000);
  entry.SetPerm(0644);
  entry.SetSize(123456);
  entry.SetTotalPieces(3);
  entry.SetOTime(42);
  entry.SetMTime(1600000000);
  entry.SetETag("tag");
  entry.SetFlag(0, Entry::kModified, false);
  return entry;
}

ByteVector ImageOf(const Entry& entry) {
  ByteVector image;
  Entry::SerializeForDb(entry, image);
  return image;
}

template <typename T>
T At(const ByteVector& image, size_t offset) {
  T value;
  std::memcpy(&value, image.data() + offset, sizeof(value));
  return value;
}

template <typename T>
void Put(ByteVector& image, size_t offset, T value) {
  std::memcpy(image.data() + offset, &value, sizeof(value));
}

// Writes the CRC that path calls for into the image.
void Seal(ByteVector& image, const std::string& path) {
  Put(image, 8, Entry::ComputeDbCrc(image.data(), image.size(), path, '/'));
}

bool Read(Entry& entry, const ByteVector& image, const std::string& path) {
  const ShareContext share;
  return Entry::ConstructFromDb(entry, image.data(), image.size(),
                                Entry::ComputeDbCrc(image.data(), image.size(), path, '/'), share);
}

std::string Hex(const ByteVector& bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t byte : bytes) {
    text += kDigits[byte >> 4];
    text += kDigits[byte & 0xF];
  }
  return text;
}

TEST(SyncFileEntryDbTest, ImageHoldsHeaderFieldsAndCrc) {
  const Entry entry = MakeFile("docs/report.txt");
  const ByteVector image = ImageOf(entry);
  ASSERT_GT(image.size(), 88u);
  EXPECT_EQ(ByteVector(image.data(), 8), ByteVector("\x58\0\0\0\0\0\0\0", 8));
  EXPECT_EQ(At<uint64_t>(image, 8),
            Entry::ComputeDbCrc(image.data(), image.size(), "docs/report.txt", '/'));
  EXPECT_EQ(At<uint64_t>(image, 16), 0u);
  EXPECT_EQ(At<uint64_t>(image, 24), 0x1122334455667788ull);
  EXPECT_EQ(At<uint32_t>(image, 32), 1700000000u);
  EXPECT_EQ(At<uint32_t>(image, 36), 0644u);
  EXPECT_EQ(At<uint32_t>(image, 40), 3u);
  EXPECT_EQ(At<uint64_t>(image, 48), 123456u);
  EXPECT_EQ(At<uint64_t>(image, 56), 42u);
  EXPECT_EQ(At<uint32_t>(image, 64), 1600000000u);
  EXPECT_EQ(At<uint32_t>(image, 68), 0xFFFFFFFFu);
  EXPECT_EQ(At<uint32_t>(image, 80), entry.GetBitsWord());
  EXPECT_EQ(At<uint32_t>(image, 84), entry.GetExtraMask());
  EXPECT_EQ(0, std::memcmp(image.data() + 88, entry.GetExtraData(), image.size() - 88));
}

// The CRC-64 that xz records for the file at path (the eleventh field of the
// "block" line of its robot listing).
std::string XzCheckOf(const std::string& path) {
  EXPECT_EQ(RunTool({"xz", "--check=crc64", "--keep", "--force", path}).exitCode, 0);
  const ToolResult list = RunTool({"xz", "--robot", "--list", "-vv", path + ".xz"});
  const size_t block = list.output.find("\nblock\t");
  std::string field;
  std::istringstream fields(list.output.substr(block + 1));
  for (int i = 0; i < 11 && std::getline(fields, field, '\t'); ++i) {
  }
  return field;
}

TEST(SyncFileEntryDbTest, StoredCrcIsXzCheckOfImageAndComponents) {
  const ByteVector image = ImageOf(MakeFile("docs/report.txt"));
  std::string bytes(reinterpret_cast<const char*>(image.data()), image.size());
  std::fill(bytes.begin() + 8, bytes.begin() + 16, '\0');
  TempFolder folder;
  char stored[17];
  std::snprintf(stored, sizeof(stored), "%016llx",
                static_cast<unsigned long long>(At<uint64_t>(image, 8)));
  EXPECT_EQ(XzCheckOf(folder.Write("image", bytes + "docsreport.txt")), stored);
}

TEST(SyncFileEntryDbTest, ImageReadsBackAsWritten) {
  const ByteVector image = ImageOf(MakeFile("docs/report.txt"));
  Entry read;
  ASSERT_TRUE(Read(read, image, "docs/report.txt"));
  EXPECT_EQ(read.GetName(), "report.txt");
  EXPECT_EQ(read.GetETag(), "tag");
  EXPECT_EQ(read.GetSize(), 123456u);
  read.GetRootDescriptor()->path = PathVector::FromString("docs/report.txt", '/');
  EXPECT_EQ(ImageOf(read), image);
}

TEST(SyncFileEntryDbTest, CrcMarksNoComponentBoundaries) {
  const ByteVector image = ImageOf(MakeFile("a/b"));
  EXPECT_EQ(Entry::ComputeDbCrc(image.data(), image.size(), "a/b", '/'),
            Entry::ComputeDbCrc(image.data(), image.size(), "ab", '/'));
  Entry joined = MakeFile("a/b");
  joined.GetRootDescriptor()->path = PathVector::FromString("ab", '/');
  EXPECT_EQ(ImageOf(joined), image);
  EXPECT_NE(Entry::ComputeDbCrc(image.data(), image.size(), "a/c", '/'),
            Entry::ComputeDbCrc(image.data(), image.size(), "a/b", '/'));
}

TEST(SyncFileEntryDbTest, DamagedImagesAreRefused) {
  const std::string path = "docs/report.txt";
  struct Case {
    const char* name;
    std::function<void(ByteVector&)> damage;
  };
  const std::vector<Case> cases = {
      {"one flipped bit of the CRC", [](ByteVector& i) { i[9] ^= 0x10; }},
      {"one extra byte", [&](ByteVector& i) { i.push_back(0), Seal(i, path); }},
      {"one byte short", [&](ByteVector& i) { i.pop_back(), Seal(i, path); }},
      {"header only", [&](ByteVector& i) { i.resize(88), Seal(i, path); }},
      {"87 bytes", [](ByteVector& i) { i.resize(87); }},
      {"header size 87", [&](ByteVector& i) { Put<uint32_t>(i, 0, 87), Seal(i, path); }},
      {"header size 105", [&](ByteVector& i) { Put<uint32_t>(i, 0, 105), Seal(i, path); }},
      {"type 0",
       [&](ByteVector& i) { Put<uint32_t>(i, 80, At<uint32_t>(i, 80) & ~0x3C0u), Seal(i, path); }},
      {"type 6",
       [&](ByteVector& i) {
         Put<uint32_t>(i, 80, (At<uint32_t>(i, 80) & ~0x3C0u) | (6u << 6)), Seal(i, path);
       }},
      {"state 3",
       [&](ByteVector& i) {
         Put<uint32_t>(i, 80, (At<uint32_t>(i, 80) & ~0x3Cu) | (3u << 2)), Seal(i, path);
       }},
      {"mask bit 31",
       [&](ByteVector& i) {
         Put<uint32_t>(i, 84, At<uint32_t>(i, 84) | 0x80000000u), Seal(i, path);
       }},
      {"name part missing",
       [&](ByteVector& i) { Put<uint32_t>(i, 84, At<uint32_t>(i, 84) & ~1u), Seal(i, path); }},
      {"name without its zero", [&](ByteVector& i) { i[88 + 2 + 10] = 'x', Seal(i, path); }},
  };
  Entry empty;
  EXPECT_FALSE(Entry::ConstructFromDb(empty, nullptr, 0, Entry::ComputeDbCrc(nullptr, 0, path, '/'),
                                      ShareContext()));
  const ByteVector sound = ImageOf(MakeFile(path));
  for (const Case& c : cases) {
    ByteVector image = sound;
    c.damage(image);
    Entry read;
    EXPECT_FALSE(Read(read, image, path)) << c.name;
    EXPECT_EQ(read.GetState(), Entry::kStateInvalid) << c.name;
    EXPECT_EQ(read.GetType(), Entry::kTypeUnknown) << c.name;
    EXPECT_EQ(read.GetExtraMask(), 0u) << c.name;
  }
}

TEST(SyncFileEntryDbTest, HeaderSizeMayStandInTheSecondWord) {
  ByteVector image = ImageOf(MakeFile("f"));
  Put<uint32_t>(image, 0, 0);
  Put<uint32_t>(image, 4, 88);
  Seal(image, "f");
  Entry read;
  EXPECT_TRUE(Read(read, image, "f"));
  EXPECT_EQ(read.GetName(), "f");

  // A longer header: its extra bytes carry nothing.
  ByteVector longer = ImageOf(MakeFile("f"));
  longer.insert(longer.begin() + 88, 16, 0xEE);
  Put<uint32_t>(longer, 0, 104);
  Seal(longer, "f");
  EXPECT_TRUE(Read(read, longer, "f"));
  EXPECT_EQ(read.GetETag(), "tag");
}

TEST(SyncFileEntryDbTest, MarksThatLiveInMemoryAreReset) {
  Entry entry = MakeFile("f");
  entry.SetOwnTreeHash(ByteVector(std::string(20, '\x07').data(), 20));
  entry.SetFlagByte(
      0, Entry::kForceIndex | Entry::kModified | Entry::kForceUpdate | Entry::kSelectedForDownload);
  entry.SetFlagByte(1, Entry::kScanPendingOrTorrentActive | Entry::kExists);
  entry.SetFlagByte(2, Entry::kPendingFSEvent);
  entry.SetFlagByte(3, Entry::kChildrenModified | Entry::kChildrenHavePieces |
                           Entry::kPendingFolderScan | Entry::kHasFormatVersion);
  Entry read;
  ASSERT_TRUE(Read(read, ImageOf(entry), "f"));
  EXPECT_EQ(read.GetFlagByte(0), Entry::kSelectedForDownload);
  EXPECT_EQ(read.GetFlagByte(1), Entry::kExists);  // a file with data is scanned
  EXPECT_EQ(read.GetFlagByte(2),
            Entry::kNeedToRecalcChildrenTreeHash | Entry::kNeedToRecalcPiecesHash);
  EXPECT_EQ(read.GetFlagByte(3), Entry::kHasFormatVersion);

  // Without a stored digest the tree hash is computed again.
  Entry plain = MakeFile("f");
  ASSERT_TRUE(Read(read, ImageOf(plain), "f"));
  EXPECT_TRUE(read.NeedsTreeHashRecalc());
}

// The mark that a download attempt left the file at the entry's path is the
// agent's own record: it is saved with the entry and read back, so that the
// scans after a restart know the file for what it is.
TEST(SyncFileEntryDbTest, TheAttemptsLeftoverMarkIsSavedAndReadBack) {
  Entry entry = MakeFile("docs/left.bin");
  entry.SetCreatedByAttempt(true);
  EXPECT_TRUE(entry.IsModified()) << "a change the next save must write";
  entry.SetFlag(0, Entry::kModified, false);
  Entry read;
  ASSERT_TRUE(Read(read, ImageOf(entry), "docs/left.bin"));
  EXPECT_TRUE(read.IsCreatedByAttempt());
  EXPECT_EQ(read.GetType(), Entry::kTypeFile);
  EXPECT_EQ(read.GetState(), Entry::kStateCreated);
  read.SetCreatedByAttempt(false);
  read.GetRootDescriptor()->path = PathVector::FromString("docs/left.bin", '/');
  Entry cleared;
  ASSERT_TRUE(Read(cleared, ImageOf(read), "docs/left.bin"));
  EXPECT_FALSE(cleared.IsCreatedByAttempt());
}

// The identity of the file the attempt left (size, time, inode) is saved
// with the mark, so that after a restart any other file at the path (a
// user's write) is still told from the leftover. It rides in the header's
// spare bytes, which every reader skips: read without them (an agent that
// keeps no identity, or a record it wrote), the mark and all else stand as
// before and the mark covers whatever is there.
// A user's write over the leftover in place, of the same size and within
// the same second of modification time (the inode unchanged), is no
// leftover: the identity holds the time to the nanosecond and the change
// time, across a save and a read.
TEST(SyncFileEntryDbTest, AWriteOfTheSameSizeWithinTheSameSecondIsNoLeftover) {
  TempFolder folder;
  const std::string path = folder / "left.bin";
  ASSERT_TRUE(WriteFileText(path, std::string(16, '\0')));
  const struct timespec stamp[2] = {{1700000000, 100}, {1700000000, 100}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), stamp, 0), 0);
  const SyncFileInfo left = SyncFileInfo::CreateLocal(path, 0);
  Entry entry = MakeFile("docs/left.bin");
  entry.RecordAttemptsLeftover(left);
  entry.SetFlag(0, Entry::kModified, false);
  Entry read;
  ASSERT_TRUE(Read(read, ImageOf(entry), "docs/left.bin"));
  ASSERT_TRUE(read.IsAttemptsLeftover(SyncFileInfo::CreateLocal(path, 0)));

  // Sleep past the change time's granularity, then the user's 16 bytes in
  // place and the same second back.
  usleep(20000);
  const int descriptor = open(path.c_str(), O_WRONLY);
  ASSERT_GE(descriptor, 0);
  ASSERT_EQ(write(descriptor, "the user's 16 b.", 16), 16);
  close(descriptor);
  const struct timespec again[2] = {{1700000000, 900}, {1700000000, 900}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), again, 0), 0);
  const SyncFileInfo users = SyncFileInfo::CreateLocal(path, 0);
  ASSERT_EQ(users.GetSize(), left.GetSize());
  ASSERT_EQ(users.GetMTime(), left.GetMTime());
  EXPECT_FALSE(read.IsAttemptsLeftover(users)) << "a user's write read as the leftover";
}

TEST(SyncFileEntryDbTest, TheLeftoversIdentityIsSavedWithTheMark) {
  TempFolder folder;
  const std::string path = folder / "left.bin";
  ASSERT_TRUE(WriteFileText(path, std::string(16, '\0')));
  const SyncFileInfo left = SyncFileInfo::CreateLocal(path, 0);
  const std::string other = folder / "users.bin";
  ASSERT_TRUE(WriteFileText(other, "the user's own 16"));
  const SyncFileInfo users = SyncFileInfo::CreateLocal(other, 0);

  Entry entry = MakeFile("docs/left.bin");
  const ByteVector unmarked = ImageOf(entry);
  entry.RecordAttemptsLeftover(left);
  entry.SetFlag(0, Entry::kModified, false);
  const ByteVector image = ImageOf(entry);
  ASSERT_EQ(At<uint32_t>(image, 0), Entry::kDbHeaderSize + 16u);
  EXPECT_EQ(image.size(), unmarked.size() + 16) << "the block is the unmarked one";
  EXPECT_TRUE(std::equal(unmarked.begin() + Entry::kDbHeaderSize, unmarked.end(),
                         image.begin() + Entry::kDbHeaderSize + 16));
  EXPECT_EQ(At<uint32_t>(image, 84), At<uint32_t>(unmarked, 84)) << "no part the block lacks";

  Entry read;
  ASSERT_TRUE(Read(read, image, "docs/left.bin"));
  EXPECT_FALSE(read.IsModified());
  EXPECT_TRUE(read.IsCreatedByAttempt());
  EXPECT_TRUE(read.HasAttemptsLeftoverIdentity());
  EXPECT_TRUE(read.IsAttemptsLeftover(left));
  EXPECT_FALSE(read.IsAttemptsLeftover(users)) << "a user's write read as the leftover";
  read.GetRootDescriptor()->path = PathVector::FromString("docs/left.bin", '/');
  EXPECT_EQ(ImageOf(read), image);

  // The spare bytes as a reader that knows nothing of them leaves them.
  ByteVector without = image;
  std::fill(without.begin() + Entry::kDbHeaderSize, without.begin() + Entry::kDbHeaderSize + 16, 0);
  Seal(without, "docs/left.bin");
  Entry older;
  ASSERT_TRUE(Read(older, without, "docs/left.bin"));
  EXPECT_TRUE(older.IsCreatedByAttempt());
  EXPECT_FALSE(older.HasAttemptsLeftoverIdentity());
  EXPECT_TRUE(older.IsAttemptsLeftoverUnseen()) << "the first look does not fix the identity";
  EXPECT_TRUE(older.IsAttemptsLeftover(users));
  EXPECT_EQ(older.GetSize(), entry.GetSize());
  EXPECT_EQ(older.GetETag(), "tag");

  older.SetCreatedByAttempt(false);
  older.SetFlag(0, Entry::kModified, false);
  older.GetRootDescriptor()->path = PathVector::FromString("docs/left.bin", '/');
  EXPECT_EQ(ImageOf(older), unmarked) << "an unmarked record is written as before";
}

// Bit 21 of a record written before the mark existed is whatever a peer's
// entry carried there (an older sender's legacy error bit), never this
// agent's mark: read as the mark it would hide every later change of the
// user's file for good. Only a record that says it carries the mark is read
// with it; records without it are written as before.
TEST(SyncFileEntryDbTest, OnlyARecordThatSaysItCarriesTheMarkIsReadWithIt) {
  Entry unmarked = MakeFile("docs/plain.bin");
  EXPECT_EQ((At<uint32_t>(ImageOf(unmarked), 80) & Entry::kFormatVersionMask) >>
                Entry::kFormatVersionShift,
            1u)
      << "records without the mark keep their layout";

  struct Case {
    const char* name;
    bool writtenBeforeTheMark;
    bool marked;
  };
  for (const Case& c : {Case{"this version's marked record", false, true},
                        Case{"an earlier version's record with bit 21", true, false}}) {
    SCOPED_TRACE(c.name);
    Entry entry = MakeFile("docs/left.bin");
    entry.SetCreatedByAttempt(true);
    entry.SetFlag(0, Entry::kModified, false);
    ByteVector image = ImageOf(entry);
    if (c.writtenBeforeTheMark) {
      // What an earlier version wrote for an entry that came with bit 21.
      Put<uint32_t>(image, 80,
                    (entry.GetBitsWord() & ~Entry::kFormatVersionMask) |
                        (1u << Entry::kFormatVersionShift) | Entry::kCreatedByAttemptBit);
      Seal(image, "docs/left.bin");
    }
    Entry read;
    ASSERT_TRUE(Read(read, image, "docs/left.bin"));
    EXPECT_EQ(read.IsCreatedByAttempt(), c.marked);
    EXPECT_EQ(read.GetFormatVersion(), 1u);
    EXPECT_EQ(read.GetType(), Entry::kTypeFile);
    EXPECT_EQ(read.GetSize(), 123456u);
    EXPECT_FALSE(read.IsModified());
  }
}

// The files controller's record that an entry replaced a standing version
// rides in byte 16, which images hold as zero and no reader reads: with it
// set, a reader that knows nothing of it (this one's ConstructFromDb, as
// earlier versions') reads every field as before, the leftover's identity in
// the spare bytes too, and writes the record back without it.
TEST(SyncFileEntryDbTest, TheReplacedVersionsRecordRidesInAByteNoReaderReads) {
  TempFolder folder;
  const std::string path = folder / "left.bin";
  ASSERT_TRUE(WriteFileText(path, std::string(16, '\0')));
  const SyncFileInfo left = SyncFileInfo::CreateLocal(path, 0);
  for (const bool withLeftover : {false, true}) {
    SCOPED_TRACE(withLeftover ? "with the leftover's identity" : "a plain record");
    Entry entry = MakeFile("docs/report.txt");
    if (withLeftover) {
      entry.RecordAttemptsLeftover(left);
      entry.SetFlag(0, Entry::kModified, false);
    }
    const ByteVector plain = ImageOf(entry);
    ByteVector marked;
    Entry::SerializeForDb(entry, marked, true);
    ASSERT_EQ(marked.size(), plain.size());
    EXPECT_EQ(marked[16], 1u);
    for (size_t i = 0; i < plain.size(); ++i) {
      if (i == 16 || (i >= 8 && i < 16)) continue;
      EXPECT_EQ(marked[i], plain[i]) << "byte " << i;
    }
    EXPECT_EQ(At<uint64_t>(marked, 8),
              Entry::ComputeDbCrc(marked.data(), marked.size(), "docs/report.txt", '/'));
    EXPECT_TRUE(Entry::DbImageReplacedAStandingVersion(marked.data(), marked.size()));
    EXPECT_FALSE(Entry::DbImageReplacedAStandingVersion(plain.data(), plain.size()));

    Entry read;
    ASSERT_TRUE(Read(read, marked, "docs/report.txt"));
    EXPECT_EQ(read.HasAttemptsLeftoverIdentity(), withLeftover);
    read.GetRootDescriptor()->path = PathVector::FromString("docs/report.txt", '/');
    EXPECT_EQ(Hex(ImageOf(read)), Hex(plain)) << "every field read as it was written";
  }
}

TEST(SyncFileEntryDbTest, OlderLayoutIsConverted) {
  Entry folder;
  folder.GetRootDescriptor()->path = PathVector::FromString("dir", '/');
  folder.SetName("dir");
  folder.SetType(Entry::kTypeFolder);
  folder.SetState(Entry::kStateCreated);
  folder.SetFlag(3, Entry::kHasFormatVersion, false);
  // Legacy error bits 0x003 sit where the format version now is.
  folder.SetBitsWord((folder.GetBitsWord() & ~Entry::kLegacyErrorBitsMask) | (3u << 10));
  Entry read;
  ASSERT_TRUE(Read(read, ImageOf(folder), "dir"));
  EXPECT_TRUE(read.HasFlag(3, Entry::kHasFormatVersion));
  EXPECT_EQ(read.GetFormatVersion(), 1u);
  EXPECT_EQ(read.GetLegacyErrorBits(), 1u);
  ASSERT_EQ(read.GetFSErrorsVector().size(), 1u);
  EXPECT_EQ(read.GetFSErrorsVector()[0].kind, 12u);
  EXPECT_FALSE(read.IsModified());
}

TEST(SyncFileEntryDbTest, RowsReadBackThroughTheCommandLine) {
  TempFolder folder;
  SyncDb db(folder / "0a3bd.db");
  ASSERT_TRUE(db.Init(nullptr, kDbPreloadNone));
  std::string expected;
  SQLiteStatement insert;
  for (const char* path : {"a", "a/b", "c d/é"}) {
    const ByteVector image = ImageOf(MakeFile(path));
    EXPECT_TRUE(db.WriteFile(path, image, insert));
    expected += Hex(image) + "\n";
  }
  insert = SQLiteStatement();
  db.Close();
  const ToolResult rows =
      RunTool({"sqlite3", db.GetFilesDbPath(), "SELECT hex(data) FROM files ORDER BY path"});
  ASSERT_EQ(rows.exitCode, 0);
  EXPECT_EQ(rows.output, expected);
}

}  // namespace
