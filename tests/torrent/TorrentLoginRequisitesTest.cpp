/*
 * Checks how a login record is built, printed, compared and sent, and how a received login is read
 * as either a path with a record or an error. A record holds one of three kinds, numbered 0 to 2:
 * an info hash, an owner with an event id, or a 32-byte stamp. Two helpers write a record into a
 * bencoded dictionary and read it back, so a round trip has to give an equal record.
 */
#include "torrent/TorrentLoginRequisites.h"

#include <gtest/gtest.h>

#include <string>

#include "../support/FakeFilesController.h"
#include "../support/HexBytes.h"
#include "core/CoreLock.h"
#include "torrent/PeerLoginData.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"
#include "util/string/HexText.h"

namespace {

using Stamp = TorrentLoginRequisites::EntryStamp;

// Each byte of the two times and the tag differs, so a swapped field or byte order shows in the
// hex dump: time 0x01020304 must come out as 04030201. The equality test starts from this stamp
// too.
Stamp LoginExampleStamp() {
  Stamp stamp;
  stamp.time = 0x01020304;
  stamp.mtime = 0x05060708;
  stamp.ownerTag = {0xAA, 0xBB, 0xCC, 0xDD};
  stamp.flags = Stamp::Flags(3, true);
  stamp.size = 10000;
  stamp.event = 42;
  return stamp;
}

// The record read back from a bencoded login text.
TorrentLoginRequisites LoginFromText(const std::string& text) {
  BencEntity login;
  EXPECT_NE(Bencoding::Parse(text.data(), login, text.data() + text.size()), nullptr) << text;
  return TorrentLoginRequisites(login.AsDict());
}

// The path goes in first because Serialize adds the record's own keys to a dictionary that already
// exists.
std::string LoginSerialized(const TorrentLoginRequisites& record) {
  BencEntity login(BENC_DICT);
  login.InsertString("f", "a/b");
  record.Serialize(login.AsDict());
  const ByteVector bytes = login.Serialize();
  return std::string(bytes.begin(), bytes.end());
}

// Flags(3, true) puts the piece count above the hash bit, 3 * 2 + 1 = 7, hence 07000000 in the
// dump. The whole is 4 + 4 + 4 + 4 + 8 + 8 = 32 bytes, the length written for "x". The printed
// form ends in the hash bit and leaves out the owner tag and the piece count.
TEST(TorrentLoginRequisitesTest, TheStampIsLittleEndianInFieldOrder) {
  const TorrentLoginRequisites record(LoginExampleStamp());
  const auto bytes = LoginExampleStamp().ToBytes();
  EXPECT_EQ(UpperHex(bytes.data(), bytes.size()),
            "0403020108070605AABBCCDD0700000010270000000000002A00000000000000");
  EXPECT_EQ(record.ToString(), "[16909060:84281096:10000:42:1]");
  EXPECT_EQ(LoginSerialized(record),
            "d1:f3:a/b1:x32:" + std::string(bytes.begin(), bytes.end()) + "e");
  EXPECT_EQ(LoginFromText(LoginSerialized(record)), record);
  EXPECT_EQ(Stamp::FromBytes(bytes.data()).ToBytes(), bytes);
}

// A time that does not fit 32 unsigned bits, a negative one included, becomes 4294967295 instead
// of wrapping; 2^32 would otherwise turn into 0. The piece count keeps 31 bits, so 2^31 + 5 with a
// hash gives 5 * 2 + 1 = 11.
TEST(TorrentLoginRequisitesTest, StampFieldsSaturateAndMask) {
  EXPECT_EQ(Stamp::SaturatedTime(int64_t{1} << 32), 4294967295u);
  EXPECT_EQ(Stamp::SaturatedTime(-1), 4294967295u);
  EXPECT_EQ(Stamp::SaturatedTime(4294967294), 4294967294u);
  EXPECT_EQ(Stamp::Flags(uint64_t{1} << 31, false), 0u);
  EXPECT_EQ(Stamp::Flags((uint64_t{1} << 31) + 5, true), 11u);
}

TEST(TorrentLoginRequisitesTest, ReceivedDictionariesGiveTheirKinds) {
  const std::string owner20(20, 'o');
  const std::string stamp32(32, 's');
  struct Case {
    std::string text;
    size_t kind;
    std::string printed;
  };
  // Kind 0 prints its hash in hex, kind 1 the first two owner bytes and the event, so an owner
  // made of "o" gives 6F6F. A stamp counts only at exactly 32 bytes; 31 or 33 fall back to an
  // empty hash. The first literal is split after \xAB because the digit 1 behind it would be read
  // as part of the hex escape.
  const Case cases[] = {
      // "i" wins over "o".
      {"d1:i2:\x01\xAB"
       "1:o20:" +
           owner20 + "1:ti5ee",
       0, "01AB"},
      {"d1:i0:e", 0, ""},
      // An owner of 19 bytes is the zero id; no "t" is event 0.
      {"d1:o19:" + owner20.substr(1) + "e", 1, "[0000:0]"},
      {"d1:o20:" + owner20 + "1:ti7ee", 1, "[6F6F:7]"},
      {"d1:x32:" + stamp32 + "e", 2, ""},
      {"d1:x31:" + stamp32.substr(1) + "e", 0, ""},
      {"d1:x33:" + stamp32 + "se", 0, ""},
      {"de", 0, ""},
  };
  for (const Case& c : cases) {
    const TorrentLoginRequisites record = LoginFromText(c.text);
    EXPECT_EQ(record.Kind(), c.kind) << c.text;
    if (c.kind != 2) {
      EXPECT_EQ(record.ToString(), c.printed) << c.text;
    }
  }
}

// The right operand decides: when it lacks the hash bit, events 42 and 43 match, but with the
// operands swapped the bit is on the right and the same pair differs. Size and piece count are
// compared even without the bit.
TEST(TorrentLoginRequisitesTest, EqualityIsAsymmetricOnTheReceivedHashBit) {
  const Stamp own = LoginExampleStamp();
  Stamp otherEvent = own;
  otherEvent.event = 43;
  Stamp noHash = otherEvent;
  noHash.flags &= ~Stamp::kHasHash;
  Stamp otherSize = noHash;
  otherSize.size = 10001;
  Stamp otherPieces = noHash;
  otherPieces.flags = Stamp::Flags(4, false);
  Stamp otherTag = own;
  otherTag.ownerTag[3] = 0;
  const TorrentLoginRequisites mine(own);
  EXPECT_TRUE(mine == TorrentLoginRequisites(own));
  EXPECT_FALSE(mine == TorrentLoginRequisites(otherEvent));
  // Without the hash bit the event id is not compared, nor the bit.
  EXPECT_TRUE(mine == TorrentLoginRequisites(noHash));
  EXPECT_FALSE(TorrentLoginRequisites(noHash) == mine);
  EXPECT_FALSE(mine == TorrentLoginRequisites(otherSize));
  EXPECT_FALSE(mine == TorrentLoginRequisites(otherPieces));
  EXPECT_FALSE(mine == TorrentLoginRequisites(otherTag));
  // Kinds never match one another, in either order.
  const TorrentLoginRequisites hash(ByteVector("ab", 2));
  // The event is 42 as in mine, so only the kind can tell the two apart.
  const TorrentLoginRequisites owner(TorrentLoginRequisites::OwnerEvent{PeerID(), 42});
  for (const TorrentLoginRequisites* a : {&mine, &hash, &owner}) {
    for (const TorrentLoginRequisites* b : {&mine, &hash, &owner}) {
      // The right side compares addresses, so of the nine pairs only a record with itself may be
      // equal.
      EXPECT_EQ(*a == *b, a == b);
    }
  }
  EXPECT_FALSE(TorrentLoginRequisites() == hash);
  EXPECT_TRUE(TorrentLoginRequisites() == TorrentLoginRequisites(ByteVector()));
  EXPECT_EQ(mine.HasFileHash(), std::optional<bool>(true));
  EXPECT_EQ(TorrentLoginRequisites(noHash).HasFileHash(), std::optional<bool>(false));
  EXPECT_EQ(hash.HasFileHash(), std::nullopt);
  EXPECT_EQ(hash.GetInfoHash(), ByteVector("ab", 2));
  EXPECT_TRUE(owner.GetInfoHash().empty());
}

// The versions 0x03FFFFFF and 0x04000000 are neighbours, so the change from owner and event to
// stamp lies exactly between them.
TEST(TorrentLoginRequisitesTest, TheKindFollowsTheOtherAgentsVersion) {
  ScopedCoreLock coreLock;
  FakeFilesController fake;
  SyncFileEntry* file = fake.AddFile("dir/f.bin", 10000, 1700000000);
  const PeerID* owner = file->GetOwnerPeerID(fake.Share());
  ASSERT_NE(owner, nullptr);

  const TorrentLoginRequisites old(*file, 0x02FFFFFF, fake.Share());
  EXPECT_EQ(old.Kind(), 0u);
  EXPECT_EQ(old.GetInfoHash(), file->GetTorrentLoginHash(fake.Share()));

  const TorrentLoginRequisites middle(*file, 0x03FFFFFF, fake.Share());
  EXPECT_EQ(middle,
            TorrentLoginRequisites(TorrentLoginRequisites::OwnerEvent{*owner, file->GetOTime()}));
  // The owner and event id travel as "o" and "t".
  EXPECT_EQ(LoginFromText(LoginSerialized(middle)), middle);

  const TorrentLoginRequisites recent(*file, 0x04000000, fake.Share());
  ASSERT_EQ(recent.Kind(), 2u);
  Stamp expected;
  expected.time = static_cast<uint32_t>(file->GetTime());
  expected.mtime = 1700000000;
  // The tag is the last four of the owner id's 20 bytes, 16 to 19.
  std::copy_n(owner->data() + 16, 4, expected.ownerTag.begin());
  expected.flags = Stamp::Flags(file->GetTotalPieces(), true);
  expected.size = 10000;
  expected.event = file->GetOTime();
  EXPECT_EQ(recent, TorrentLoginRequisites(expected));
  EXPECT_EQ(recent.ToString(), TorrentLoginRequisites(expected).ToString());
}

// An unknown error name still parses and becomes SE_INVALID_ERROR, while a dictionary with neither
// "f" nor "error" is refused. After a refusal the path is empty and the error 0.
TEST(PeerLoginDataTest, ALoginIsARecordOrAnErrorAndNothingElse) {
  struct Case {
    std::string bytes;
    bool parsed;
    std::string path;
    SYNC_ERROR error;
  };
  const Case cases[] = {
      {"d1:f5:a/b.c1:i1:\x07"
       "e",
       true, "a/b.c", 0},
      // Stray bytes after the dictionary are taken.
      {"d1:f1:xe trailing", true, "x", 0},
      {"d5:error21:SE_TORRENT_INIT_ERRORe", true, "", SE_TORRENT_INIT_ERROR},
      {"d5:error7:SE_NONEe", true, "", SE_INVALID_ERROR},
      {"d1:g1:xe", false, "", 0},
      {"li1ee", false, "", 0},
      {"3:abc", false, "", 0},
      {"d1:f", false, "", 0},
      {"", false, "", 0},
  };
  for (const Case& c : cases) {
    PeerLoginData login;
    login.bytes = ByteVector(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(login.Parse(), c.parsed) << c.bytes;
    EXPECT_EQ(login.parsed, c.parsed) << c.bytes;
    EXPECT_EQ(login.path, c.path) << c.bytes;
    EXPECT_EQ(login.error, c.error) << c.bytes;
  }
  PeerLoginData login;
  const std::string text =
      "d1:f1:x1:i1:\x07"
      "e";
  login.bytes = ByteVector(text.data(), text.size());
  ASSERT_TRUE(login.Parse());
  EXPECT_EQ(login.requisites.GetInfoHash(), ByteVector("\x07", 1));
}

}  // namespace
