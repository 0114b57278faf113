/*
 * Checks the digest that stands for a file entry's contents and the rules that decide which of two
 * versions is newer. The share mode picks the hash: SHA-1 over the bencoded main dictionary in
 * mode 1, SHA-256 over the signing form in mode 2. Expected digests come from sha1sum and
 * sha256sum run on the serialized bytes, so the hashing is not compared with itself. The ordering
 * tests build on the digest, because it settles versions that times, event ids and hash lengths
 * leave equal.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fs/FormsShare.h"
#include "fs/acl/posix/FSAclPosix.h"
#include "support/HexBytes.h"
#include "util/Bencoding.h"

namespace {

// Copies four bytes in the machine's own byte order; memcpy is used because the offset need not be
// aligned. The caller must make sure that offset + 4 does not pass the end, as nothing is checked
// here.
uint32_t ReadUInt32(const ByteVector& bytes, size_t offset) {
  uint32_t value;
  std::memcpy(&value, bytes.data() + offset, 4);
  return value;
}

class SyncFileEntryDigestTest : public ::testing::Test {
 protected:
  TempFolder folder_;
};

// Mode 1 hashes the bencoded main dictionary: the same bytes the npm package
// reads back unchanged.
TEST_F(SyncFileEntryDigestTest, ModeOneIsSha1OfTheMainDictionary) {
  const ShareContext share = MakeFormsShare(1);
  const SyncFileEntry entry = MakeFormsFile("a/b.txt", share.peerIds->Add(PeerOf('B')).first);
  BencEntity main(BENC_DICT);
  entry.WriteMainDict(main, share);
  const ByteVector bytes = Bencoding::Serialize(main);
  // The string is built with an explicit length because the serialized hash may contain zero
  // bytes.
  EXPECT_EQ(NpmCanonical(folder_, "main.benc", bytes),
            std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  const ByteVector digest = entry.ComputeDigest(share);
  EXPECT_EQ(digest.size(), 20u);
  EXPECT_EQ(LowerHex(digest), DigestToolHex("sha1sum", folder_, bytes));
}

// Mode 2 hashes the signing form, which carries the owner's id and the ACL's
// contents instead of this agent's numbers for them.
TEST_F(SyncFileEntryDigestTest, ModeTwoIsSha256OfTheSigningForm) {
  const ShareContext share = MakeFormsShare(2);
  SyncFileEntry entry = MakeFormsFile("a/b.txt", share.peerIds->Add(PeerOf('B')).first);
  // Octal 0600 is decimal 384, which is why the expected tail below holds "permi384e". The id that
  // AddAcl returns must not show up in the signing form.
  entry.SetAclIds({share.acls->AddAcl(FSAclPosix(0600))});
  entry.SetETag("tag");
  ByteVector form;
  entry.SerializeForSigning(form, share);

  // Header: M = 56, then hash (1 + 20) and entity tag (1 + 4) bytes.
  EXPECT_EQ(ReadUInt32(form, 0), 56u | (26u << 10));
  EXPECT_EQ(ReadUInt32(form, 4), 1700000000u);
  EXPECT_EQ(ReadUInt32(form, 16), 0u);
  EXPECT_EQ(ReadUInt32(form, 44) & SyncFileEntry::kFormatVersionMask, 0u);
  // The mask keeps the ACL bit though the ids themselves are not hashed.
  EXPECT_EQ(ReadUInt32(form, 48),
            (1u << ExtraPart::Hash) | (1u << ExtraPart::AclIds) | (1u << ExtraPart::ETag));
  const std::string tail =
      "a/b.txt" + std::string(20, 'B') + "d3:gidi0e2:gn0:4:permi384e4:typei0e3:uidi0e2:un0:e";
  // Stops the test before form.size() - tail.size() could wrap around and point outside the
  // buffer.
  ASSERT_GT(form.size(), tail.size());
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(form.data()) + form.size() - tail.size(),
                        tail.size()),
            tail);
  // The sum leaves no room for other fields: 52 bytes of fixed header, 26 of hash and entity tag,
  // then path, owner id and ACL text.
  EXPECT_EQ(form.size(), 52u + 26u + tail.size());

  const ByteVector digest = entry.ComputeDigest(share);
  EXPECT_EQ(digest.size(), 32u);
  EXPECT_EQ(LowerHex(digest), DigestToolHex("sha256sum", folder_, form));
}

// Local bookkeeping is not hashed: have pieces, flag bytes and the signature.
TEST_F(SyncFileEntryDigestTest, LocalStateDoesNotChangeTheDigest) {
  for (int32_t mode : {1, 2}) {
    SCOPED_TRACE(mode);
    const ShareContext share = MakeFormsShare(mode);
    SyncFileEntry entry = MakeFormsFile("x/y", 0);
    // Taken before the local changes below, so the same entry serves as its own reference.
    const ByteVector before = entry.ComputeDigest(share);
    entry.SetHavePieces(1);
    entry.SetFlagByte(0, 0xFF);
    entry.SetFlagByte(1, 0x5A);
    uint8_t signature[64] = {1, 2, 3};
    entry.SetSignature(signature);
    EXPECT_EQ(entry.ComputeDigest(share), before);
    // The counter-check: permissions are hashed, so the digest must move. Without it, a digest
    // that ignored the entry altogether would pass the comparison above.
    entry.SetPerm(0600);
    EXPECT_NE(entry.ComputeDigest(share), before);
  }
}

TEST_F(SyncFileEntryDigestTest, StoredDigestFollowsTheMark) {
  const ShareContext share = MakeFormsShare(2);
  SyncFileEntry entry = MakeFormsFile("f", 0);
  // A new entry starts out marked. While the mark is set, GetDigest must match a fresh
  // computation; UpdateStoredDigest then stores that value and clears the mark.
  ASSERT_TRUE(entry.NeedsTreeHashRecalc());
  const ByteVector computed = entry.ComputeDigest(share);
  EXPECT_EQ(entry.GetDigest(share), computed);
  entry.UpdateStoredDigest(share);
  EXPECT_FALSE(entry.NeedsTreeHashRecalc());
  EXPECT_EQ(entry.GetOwnTreeHashVector(), computed);
  EXPECT_EQ(entry.GetDigest(share), computed);

  // A change marks it again; the next update stores the new digest.
  entry.SetPerm(0600);
  ASSERT_TRUE(entry.NeedsTreeHashRecalc());
  entry.UpdateStoredDigest(share);
  EXPECT_NE(entry.GetOwnTreeHashVector(), computed);
  EXPECT_EQ(entry.GetOwnTreeHashVector(), entry.ComputeDigest(share));
}

// One comparison; index 0 of each pair belongs to the entry asked whether it is newer, index 1 to
// its rival.
struct OrderCase {
  const char* name;
  uint32_t owners[2];
  int64_t times[2];
  uint64_t otimes[2];
  size_t hashLengths[2];
  bool eventIdsFirst;
  // Whether the first is newer; -1: decided by the digests.
  int expected;
};

TEST_F(SyncFileEntryDigestTest, VersionOrder) {
  const ShareContext share = MakeFormsShare(2);
  const uint32_t other = share.peerIds->Add(PeerOf('B')).first;
  // With one owner, times decide first and event ids (otimes) break a tie, 5 beating 4. With
  // eventIdsFirst, otime 2 beats 1 although time 100 is below 200. An otime of 0 on either side
  // takes event ids out of play, so the digests decide. Between owners with equal times, a 32-byte
  // hash beats a 20-byte one.
  const OrderCase cases[] = {
      {"same owner, later time", {0, 0}, {200, 100}, {1, 2}, {20, 20}, false, 1},
      {"same owner, earlier time", {0, 0}, {100, 200}, {2, 1}, {20, 20}, false, 0},
      {"same owner, event ids first", {0, 0}, {100, 200}, {2, 1}, {20, 20}, true, 1},
      {"same owner, equal times, event ids", {0, 0}, {100, 100}, {5, 4}, {20, 20}, false, 1},
      {"same owner, equal times, one otime 0", {0, 0}, {100, 100}, {0, 4}, {20, 20}, false, -1},
      {"no time is older", {0, 0}, {-1, 0}, {0, 0}, {20, 20}, false, 0},
      {"owners differ, later time", {0, other}, {200, 100}, {0, 0}, {20, 20}, false, 1},
      {"owners differ, longer hash", {0, other}, {100, 100}, {0, 0}, {32, 20}, false, 1},
      {"owners differ, shorter hash", {0, other}, {100, 100}, {0, 0}, {20, 32}, false, 0},
  };
  for (const OrderCase& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFileEntry entries[2];
    for (int i = 0; i < 2; ++i) {
      // The names differ so that the two digests differ too, which the case decided by digests
      // needs to have a winner.
      entries[i] = MakeFormsFile(i == 0 ? "one" : "two", c.owners[i]);
      entries[i].SetTime(c.times[i]);
      entries[i].SetOTime(c.otimes[i]);
      entries[i].SetHash(ByteVector(std::string(c.hashLengths[i], 'h').data(), c.hashLengths[i]),
                         5000, 2);
    }
    const bool newer = entries[0].IsNewerThan(entries[1], share, c.eventIdsFirst);
    const bool reverse = entries[1].IsNewerThan(entries[0], share, c.eventIdsFirst);
    if (c.expected < 0) {
      // Both digests have the same length, so comparing their lower-case hex text gives the same
      // order as comparing the bytes.
      const bool digestGreater =
          LowerHex(entries[0].GetDigest(share)) > LowerHex(entries[1].GetDigest(share));
      EXPECT_EQ(newer, digestGreater);
      EXPECT_NE(newer, reverse);
    } else {
      // Exactly one direction may be true: expected 1 needs newer without reverse, and expected 0
      // the opposite.
      EXPECT_EQ(newer, c.expected == 1);
      EXPECT_EQ(reverse, c.expected == 0);
    }
  }
}

// Only one side can set times: that side wins when nothing else tells them
// apart (no content hash, same size, both created files).
TEST_F(SyncFileEntryDigestTest, SettableTimesWinBetweenOwners) {
  const ShareContext share = MakeFormsShare(2);
  SyncFileEntry settable = MakeFormsFile("f", 0);
  SyncFileEntry fixed = MakeFormsFile("f", share.peerIds->Add(PeerOf('B')).first);
  for (SyncFileEntry* entry : {&settable, &fixed}) entry->SetHash(ByteVector(), 5000, 2);
  settable.SetTime(100);
  fixed.SetTime(200);
  // The entity tag is put on one side only. That side must lose although its time, 200, is later
  // than 100, so here the plain time order does not apply.
  fixed.SetETag("etag");
  EXPECT_TRUE(settable.IsNewerThan(fixed, share, false));
  EXPECT_FALSE(fixed.IsNewerThan(settable, share, false));
}

}  // namespace
