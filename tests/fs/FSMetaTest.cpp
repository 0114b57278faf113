/*
 * Checks the metadata record of a synced entry and its conversions: to and from bytes, to text,
 * from ACLs to a mode, and the hash text that joins hex digits and a piece count. A record is
 * built by hand, sent through one conversion and compared with exact bytes, exact text or the
 * original record. Conversions that need the folder's hash length or its ACLs take them from a
 * ShareContext, so a test fills in that part first. Input that cannot be stored or read gives an
 * empty or initial value instead of an exception.
 */
#include "fs/FSMeta.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/FSMetaImplBase.h"
#include "fs/ShareContext.h"
#include "fs/acl/FSAcl.h"
#include "fs/acl/posix/FSAclPosix.h"
#include "fs/storage/FSAclStorage.h"
#include "support/FakeFSMetaImpl.h"
#include "support/LogCapture.h"
#include "util/Bencoding.h"

namespace {

using Attributes = FSMetaImplBase::Attributes;

ByteVector Bytes(std::initializer_list<uint8_t> bytes) {
  // The vector is a temporary that ends with this statement, so the result must hold its own copy
  // of the bytes.
  return ByteVector(std::vector<uint8_t>(bytes).data(), bytes.size());
}

ByteVector Filled(size_t length, uint8_t value) {
  // The cast to char may turn a value such as 0xAB negative, but the bit pattern stays the same.
  return ByteVector(std::string(length, static_cast<char>(value)).data(), length);
}

TEST(FSMetaTest, FormatHashValue) {
  // Upper-case hex, a dash, then the count in decimal. Without a hash the dash stays, giving "-0".
  EXPECT_EQ(FSMeta::FormatHashValue(Bytes({0x0A, 0xFF}), 3), "0AFF-3");
  EXPECT_EQ(FSMeta::FormatHashValue(ByteVector(), 0), "-0");
  EXPECT_EQ(FSMeta::FormatHashValue(Bytes({0x00}), 4294967295u), "00-4294967295");
}

TEST(FSMetaTest, ParseHexParts) {
  ShareContext share;
  // Two bytes, so a valid text has four hex digits in front of the dash.
  share.contentHashLength = 2;
  struct Case {
    const char* text;
    bool parsed;
    uint32_t pieceCount;
  };
  // The hash must come to exactly two bytes: "0AF" halves to one byte and is refused, while
  // "0AFFA" halves to two and passes. A count that is left out, with or without the dash, reads as
  // 0. What follows the first dash must be digits alone and fit 32 bits, so 4294967295 is taken
  // and 4294967296 is not.
  const Case cases[] = {
      {"0aff-3", true, 3},
      {"0AFF-3", true, 3},
      {"0AFF", true, 0},
      {"0AFF-", true, 0},
      {"0AFF-4294967295", true, 4294967295u},
      {"0AFF--", false, 0},
      {"0AFF-3x", false, 0},
      {"0AFF-4294967296", false, 0},
      {"0AFF-+3", false, 0},
      {"0A-FF-3", false, 0},
      {"-3", false, 0},
      {"", false, 0},
      {"0AF-3", false, 0},
      {"0AFFA-3", true, 3},  // an odd last digit is ignored
  };
  for (const Case& c : cases) {
    const FSMeta::HashParts parts = FSMeta::ParseHexParts(share, c.text);
    // A refused text gives an empty hash together with count 0, even where the digits before the
    // dash were good, as in "0AFF-3x".
    EXPECT_EQ(parts.hash, c.parsed ? Bytes({0x0A, 0xFF}) : ByteVector()) << c.text;
    EXPECT_EQ(parts.pieceCount, c.pieceCount) << c.text;
  }
  // Characters that are not hex digits count as 0.
  EXPECT_EQ(FSMeta::ParseHexParts(share, "zF0g-1").hash, Bytes({0x0F, 0x00}));
  // A 20-byte hash where the folder's is 32 bytes.
  share.contentHashLength = 32;
  // Forty digits make 20 bytes, and a hash of the wrong length is dropped whole, not padded.
  EXPECT_TRUE(FSMeta::ParseHexParts(share, std::string(40, 'A') + "-1").hash.empty());
}

TEST(FSMetaTest, BinaryForm) {
  Attributes bare;
  bare.mode = 0x81A4;
  bare.ctime = 5;
  const ByteVector bareBytes = bare.Serialize();
  // The head is 20 bytes, little-endian: mode at 0, ctime at 4, mtime at 8 and piece count at 12.
  // The mtime left unset shows as four 0xFF bytes.
  ASSERT_EQ(bareBytes.size(), 20u);
  EXPECT_EQ(bareBytes,
            Bytes({0xA4, 0x81, 0, 0, 5, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(Attributes::Deserialize(bareBytes.data(), bareBytes.size()), bare);

  Attributes full = bare;
  full.mtime = 6;
  full.pieceCount = 2;
  full.aclIds = {7, 0x01020304};
  full.hash = Filled(20, 0xAB);
  const ByteVector fullBytes = full.Serialize();
  // 20 for the head, 8 for two ids and 20 for the hash.
  ASSERT_EQ(fullBytes.size(), 48u);
  // Two ids show as 0x20, so the id count sits in the upper four bits of byte 16. That is why 15
  // is the largest count.
  EXPECT_EQ(fullBytes[16], 0x20);
  EXPECT_EQ(fullBytes[12], 2);
  // The ids start at 20, so 24 is the low byte of the second one, 0x01020304. The hash follows at
  // 28.
  EXPECT_EQ(fullBytes[24], 0x04);
  EXPECT_EQ(fullBytes[28], 0xAB);
  EXPECT_EQ(Attributes::Deserialize(fullBytes.data(), fullBytes.size()), full);

  // The most the count field holds, and the longest hash.
  full.aclIds.assign(15, 9);
  full.hash = Filled(128, 1);
  const ByteVector largest = full.Serialize();
  EXPECT_EQ(largest.size(), 20u + 60u + 128u);
  EXPECT_EQ(Attributes::Deserialize(largest.data(), largest.size()), full);
}

// One more id would read back as four hash bytes: refused with a log line.
TEST(FSMetaTest, BinaryFormRefusesWhatItCannotHold) {
  LogCapture log;
  Attributes attributes;
  attributes.aclIds.assign(16, 1);
  // An empty result stands for the refusal; no valid record is empty, as the head alone takes 20
  // bytes.
  EXPECT_TRUE(attributes.Serialize().empty());
  EXPECT_TRUE(log.Contains("cannot store metadata with 16 ACL ids"));
  attributes.aclIds.clear();
  // One byte above the longest hash accepted in the test before.
  attributes.hash = Filled(129, 1);
  EXPECT_TRUE(attributes.Serialize().empty());
}

TEST(FSMetaTest, DamagedBinaryFormReadsAsTheInitialRecord) {
  Attributes full;
  full.mode = 0x41ED;
  full.pieceCount = 1;
  full.aclIds = {1, 2};
  full.hash = Filled(4, 3);
  const ByteVector bytes = full.Serialize();
  // What a failed read must give back: the default record, whose times hold 0xFFFFFFFF.
  const Attributes initial;
  EXPECT_EQ(initial.ctime, 0xFFFFFFFFu);
  EXPECT_EQ(initial.mtime, 0xFFFFFFFFu);
  // Too short for the head, too short for the ids the count names.
  EXPECT_EQ(Attributes::Deserialize(bytes.data(), 19), initial);
  // The head and two ids need 28 bytes, so 27 cuts into the last id.
  EXPECT_EQ(Attributes::Deserialize(bytes.data(), 27), initial);
  EXPECT_EQ(Attributes::Deserialize(nullptr, 0), initial);
  // A hash longer than any.
  ByteVector longHash = Attributes().Serialize();
  // Appended by hand, because Serialize itself refuses a hash of 129 bytes.
  const ByteVector tail = Filled(129, 1);
  longHash.insert(longHash.end(), tail.begin(), tail.end());
  EXPECT_EQ(Attributes::Deserialize(longHash.data(), longHash.size()), initial);
  // A hash without pieces is reported but read.
  Attributes noPieces = full;
  // The reader keeps the hash here, so noPieces comes back unchanged instead of as the initial
  // record.
  noPieces.pieceCount = 0;
  const ByteVector noPiecesBytes = noPieces.Serialize();
  EXPECT_EQ(Attributes::Deserialize(noPiecesBytes.data(), noPiecesBytes.size()), noPieces);
}

TEST(FSMetaTest, Equality) {
  Attributes base;
  base.mode = 0x81A4;
  base.pieceCount = 1;
  base.hash = Filled(4, 1);
  base.aclIds = {5, 3};
  struct Case {
    const char* what;
    void (*change)(Attributes&);
    // Strict comparison needs equal hashes. The lenient one also accepts a hash missing on one
    // side, but not two different hashes.
    bool strict;
    bool lenient;
  };
  const Case cases[] = {
      {"same", [](Attributes&) {}, true, true},
      {"no hash", [](Attributes& a) { a.hash.clear(); }, false, true},
      {"other hash", [](Attributes& a) { a.hash = Filled(4, 2); }, false, false},
      {"ids in another order",
       [](Attributes& a) {
         a.aclIds = {3, 5};
       },
       true, true},
      {"other ids",
       [](Attributes& a) {
         // Both of these ids occur in the base's {5, 3}, so a check in one direction alone would
         // wrongly pass.
         a.aclIds = {3, 3};
       },
       false, false},
      {"fewer ids", [](Attributes& a) { a.aclIds = {5}; }, false, false},
      {"mode", [](Attributes& a) { a.mode = 0x81ED; }, false, false},
      {"mtime", [](Attributes& a) { a.mtime = 1; }, false, false},
      {"ctime", [](Attributes& a) { a.ctime = 1; }, false, false},
      {"pieces", [](Attributes& a) { a.pieceCount = 2; }, false, false},
  };
  for (const Case& c : cases) {
    Attributes other = base;
    c.change(other);
    EXPECT_EQ(base.Equals(other, true), c.strict) << c.what;
    // Asked both ways round, because the comparison must not depend on which side lacks the hash
    // or repeats an id.
    EXPECT_EQ(other.Equals(base, true), c.strict) << c.what;
    EXPECT_EQ(base.Equals(other, false), c.lenient) << c.what;
    EXPECT_EQ(other.Equals(base, false), c.lenient) << c.what;
  }
  Attributes once = base;
  once.aclIds = {3};
  Attributes twice = base;
  twice.aclIds = {3, 3};
  // {3} and {3, 3} are equal as sets, so this fails unless repeats count.
  EXPECT_FALSE(once.Equals(twice, false));
}

TEST(FSMetaTest, TextForm) {
  ShareContext share;
  share.acls = std::make_shared<FSAclStorage>();
  Attributes attributes;
  attributes.mode = 0x81A4;
  attributes.ctime = 5;
  // 33188 is 0x81A4 in decimal, and 4294967295 is the unset mtime. Hash, piece count and ACL parts
  // are absent here.
  EXPECT_EQ(attributes.ToString(share), "x-t:1 x-md:33188 x-mt:4294967295 x-ct:5");

  attributes.hash = Bytes({0x0A, 0xFF});
  attributes.pieceCount = 3;
  // The storage gives out the first id; 99 is unknown to it and prints as "x-acl: " with nothing
  // behind it. The permission 0644 appears as decimal 420.
  attributes.aclIds = {share.acls->AddAcl(FSAclPosix(1, 2, 0644, "u", "g")), 99};
  const FSMetaImplBase::Attributes::Serializer fmt = attributes.GetFmt(share);
  EXPECT_EQ(
      fmt.ToString(),
      "x-t:1 x-md:33188 x-mt:4294967295 x-ct:5 x-h:0AFF x-np:3 "
      "x-acl: {\"gid\":2,\"gn\":\"g\",\"perm\":420,\"type\":0,\"uid\":1,\"un\":\"u\"} x-acl: ");
  EXPECT_EQ(fmt.ToDebugString(), fmt.ToString());
}

TEST(FSMetaTest, ModeFromAcl) {
  ShareContext share;
  share.acls = std::make_shared<FSAclStorage>();
  const uint32_t perm600 = share.acls->AddAcl(FSAclPosix(0600));
  BencEntity windows;
  Bencoding::ParseByteVector(ByteVector("d4:sddl4:D:AI4:typei1ee", 23), windows);
  // An ACL of another type, which carries no permission bits to build a mode from.
  const uint32_t other = share.acls->AddAcl(*FSAcl::Create(std::move(windows)));
  struct Case {
    uint32_t entryType;
    bool executable;
    std::vector<uint32_t> ids;
    uint32_t mode;
  };
  // Without a usable ACL the mode comes from the entry type and the executable flag: 0x81A4 is a
  // regular file with 0644, and 0x81ED one with 0755. A POSIX ACL replaces the permission bits, so
  // 0600 gives 0x8180 even for an executable. Ids that are unknown or of another type are passed
  // over, wherever they stand in the list.
  const Case cases[] = {
      {2, false, {}, 0x41ED},
      {1, false, {}, 0x81A4},
      {1, true, {}, 0x81ED},
      {3, false, {}, 0xA1A4},
      {4, true, {}, 0x81ED},
      {1, false, {perm600}, 0x8180},
      {1, true, {other, perm600}, 0x8180},
      {1, false, {other}, 0x81A4},
      {1, false, {12345}, 0x81A4},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FSMetaImplBase::ModeFromAcl(share, c.entryType, c.executable, c.ids), c.mode)
        << c.entryType << " " << c.executable;
  }
}

TEST(FSMetaTest, EntryTypeAndExecutableBits) {
  EXPECT_EQ(FSMeta::EntryTypeFromMode(0x81A4), 1u);
  EXPECT_EQ(FSMeta::EntryTypeFromMode(0x41ED), 2u);
  EXPECT_EQ(FSMeta::EntryTypeFromMode(0xA1FF), 3u);
  // A character device is none of the three known types and gives 0.
  EXPECT_EQ(FSMeta::EntryTypeFromMode(0x21A4), 0u);
  // Execute permission for owner, group or others is enough on its own.
  for (uint32_t bit : {0100u, 010u, 01u}) {
    Attributes attributes;
    attributes.mode = 0x8000 | bit;
    EXPECT_TRUE(attributes.IsExecutable()) << bit;
  }
  Attributes plain;
  plain.mode = 0x81A4;
  EXPECT_FALSE(plain.IsExecutable());
}

TEST(FSMetaTest, MapperAndItsHandle) {
  // A handle without an implementation still answers: empty text and no attributes.
  const FSMeta none;
  ShareContext share;
  EXPECT_TRUE(none.IsEmpty());
  EXPECT_EQ(none.ToString(), "");
  EXPECT_FALSE(none.GetAttributes(share).has_value());

  Attributes attributes;
  attributes.mode = 0x81A4;
  const FSMeta meta = FakeFSMetaImpl::Make(attributes);
  ASSERT_TRUE(meta.GetImpl()->SetHash(Bytes({0x0A, 0xFF}), 3));
  // Hash and count go in separately and come out joined, in the form FormatHashValue gives.
  EXPECT_EQ(meta.GetImpl()->GetString("vqzhash", false), "0AFF-3");
  EXPECT_EQ(meta.ToString(), "vqzhash=0AFF-3;");
  // Equal to the record passed to Make, which has no hash: SetHash changed the named string and
  // left the attributes alone.
  EXPECT_EQ(meta.GetAttributes(share), attributes);
}

}  // namespace
