#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "fs/FormsShare.h"
#include "fs/SyncFileInfo.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

namespace {

// A network form written field by field from the layout: header, the 56-byte
// main part, extra bytes and path.
struct NetForm {
  uint32_t mainSize = 56;
  uint32_t time = 100;
  uint32_t perm = 0644;
  uint32_t totalPieces = 1;
  uint32_t havePieces = 0;
  uint64_t size = 10;
  uint64_t otime = 3;
  uint32_t mtime = 90;
  uint32_t ctime = 0xFFFFFFFF;
  uint32_t owner = 0;
  uint8_t flags[4] = {0, 0, 0, 0};
  uint32_t writeTimes = 0;
  uint32_t state = 1;
  uint32_t type = 1;
  uint32_t bitsMainSize = 56;
  uint32_t mask = 0;
  std::string mainTail;
  std::string extra;
  std::string path = "a/b.txt";

  uint32_t Bits() const { return writeTimes | state << 2 | type << 6 | bitsMainSize << 22; }

  std::string Bytes() const {
    std::string out;
    auto put = [&out](const void* data, size_t length) {
      out.append(static_cast<const char*>(data), length);
    };
    const uint32_t header = mainSize | static_cast<uint32_t>(extra.size()) << 10;
    const uint32_t bits = Bits();
    put(&header, 4);
    put(&time, 4);
    put(&perm, 4);
    put(&totalPieces, 4);
    put(&havePieces, 4);
    put(&size, 8);
    put(&otime, 8);
    put(&mtime, 4);
    put(&ctime, 4);
    put(&owner, 4);
    put(flags, 4);
    put(&bits, 4);
    put(&mask, 4);
    return out + mainTail + extra + path;
  }
};

std::string ToText(const ByteVector& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class SyncFileEntryNetTest : public ::testing::Test {
 protected:
  SyncFileEntryNetTest() : log_(0xFFFFFFFF), share_(MakeFormsShare(2)) {
    sender_ = PeerOf('C');
    senderIndex_ = share_.peerIds->Add(sender_).first;
  }

  SyncFileEntry Read(const std::string& bytes, const SyncFileEntry* base = nullptr) {
    return SyncFileEntry::FromNet(share_, reinterpret_cast<const uint8_t*>(bytes.data()),
                                  bytes.size(), sender_, base);
  }

  bool HasLineStarting(const std::string& start) const {
    for (const std::string& line : log_.Lines()) {
      if (line.rfind(start, 0) == 0) return true;
    }
    return false;
  }

  LogCapture log_;
  ShareContext share_;
  PeerID sender_;
  uint32_t senderIndex_ = 0;
};

TEST_F(SyncFileEntryNetTest, WriterFollowsTheLayout) {
  SyncFileEntry entry = MakeFormsFile("docs/a.txt", 0);
  entry.SetETag("e1");
  entry.SetRenameInfo(0x1122334455667788, 9);
  ByteVector out;
  entry.SerializeToNet(out);

  NetForm form;
  form.time = 1700000000;
  form.perm = 0644;
  form.totalPieces = 2;
  form.size = 5000;
  form.otime = 77;
  form.mtime = 1690000000;
  form.ctime = 1680000000;
  for (int i = 0; i < 4; ++i) form.flags[i] = entry.GetFlagByte(i);
  form.mask = 1u << 3 | 1u << 6 | 1u << 7;
  // Hash: 1 length byte; entity tag: 1 length byte and the text with its zero;
  // rename record: 16 fixed bytes.
  form.extra = "\x14" + std::string(20, '\x5a') +
               std::string(
                   "\x03"
                   "e1\0",
                   4) +
               std::string("\x88\x77\x66\x55\x44\x33\x22\x11\x09\0\0\0\0\0\0\0", 16);
  form.path = "docs/a.txt";
  EXPECT_EQ(ToText(out), form.Bytes());
  // The format version bits go out as 0.
  EXPECT_NE(entry.GetFormatVersion(), 0u);
}

TEST_F(SyncFileEntryNetTest, SmallestFormsAndSizeChecks) {
  NetForm form;
  form.path = "x";
  const std::string smallest = form.Bytes();
  ASSERT_EQ(smallest.size(), 61u);
  const SyncFileEntry entry = Read(smallest);
  ASSERT_EQ(entry.GetState(), SyncFileEntry::kStateCreated);
  EXPECT_EQ(entry.GetName(), "x");
  EXPECT_EQ(entry.GetPath('/'), "x");
  EXPECT_EQ(entry.GetOwner(), senderIndex_);
  EXPECT_EQ(entry.GetFormatVersion(), 1u);

  EXPECT_EQ(Read(smallest.substr(0, 60)).GetState(), SyncFileEntry::kStateInvalid);
  EXPECT_TRUE(
      HasLineStarting("FC[ABCD:0001]: ConstructFromNet: size 60 is less than minimal, data = "));

  NetForm claimsMore = form;
  claimsMore.extra = "";
  std::string bytes = claimsMore.Bytes();
  const uint32_t header = 56 | 5u << 10;
  std::memcpy(bytes.data(), &header, 4);
  EXPECT_EQ(Read(bytes).GetState(), SyncFileEntry::kStateInvalid);
  EXPECT_TRUE(HasLineStarting(
      "FC[ABCD:0001]: ConstructFromNet: main/extra part 56/5 on buffer of size 61 is invalid"));

  NetForm disagrees = form;
  disagrees.bitsMainSize = 57;
  EXPECT_EQ(Read(disagrees.Bytes()).GetState(), SyncFileEntry::kStateInvalid);
  EXPECT_TRUE(HasLineStarting(
      "FC[ABCD:0001]: ConstructFromNet: main part size is inconsistent 56/57, data = "));
}

TEST_F(SyncFileEntryNetTest, ReaderRefusesEachFault) {
  const struct {
    const char* name;
    void (*change)(NetForm& form);
    const char* line;
  } cases[] = {
      {"mask bit 0", [](NetForm& f) { f.mask = 1; },
       "FC[ABCD:0001]: ConstructFromNet: got local fields in extra bits 1, data = "},
      {"mask bit 20", [](NetForm& f) { f.mask = 1u << 20; },
       "FC[ABCD:0001]: ConstructFromNet: got local fields in extra bits 100000, data = "},
      {"length byte missing",
       [](NetForm& f) {
         f.mask = 1u << ExtraPart::Hash;
         f.extra = "";
       },
       "FC[ABCD:0001]: ConstructFromNet: field 3 size prefix exceeds range, bits = 8"},
      {"payload too long",
       [](NetForm& f) {
         f.mask = 1u << ExtraPart::Hash;
         f.extra =
             "\x14"
             "abc";
       },
       "FC[ABCD:0001]: ConstructFromNet: field 3 size 20 exceeds range, bits = 8"},
      {"fixed part cut",
       [](NetForm& f) {
         f.mask = 1u << ExtraPart::Signature;
         f.extra = "s";
       },
       "FC[ABCD:0001]: ConstructFromNet: field 2 size 64 exceeds range, bits = 4"},
      {"empty component", [](NetForm& f) { f.path = "a//b"; },
       "FC[ABCD:0001]: ConstructFromNet: path component is empty, data = "},
      {"trailing slash", [](NetForm& f) { f.path = "a/"; },
       "FC[ABCD:0001]: ConstructFromNet: path component is empty, data = "},
      {"dot", [](NetForm& f) { f.path = "a/./b"; },
       "FC[ABCD:0001]: ConstructFromNet: path component \".\" is illegal"},
      {"dot dot", [](NetForm& f) { f.path = "../b"; },
       "FC[ABCD:0001]: ConstructFromNet: path component \"..\" is illegal"},
      {"zero byte", [](NetForm& f) { f.path = std::string("a/b\0c", 5); },
       "FC[ABCD:0001]: ConstructFromNet: path component \"b\" is illegal"},
      {"unknown type", [](NetForm& f) { f.type = 9; },
       "FC[ABCD:0001]: ConstructFromNet: bad type 9 or state 1"},
      {"type 0", [](NetForm& f) { f.type = 0; },
       "FC[ABCD:0001]: ConstructFromNet: bad type 0 or state 1"},
      {"unknown state", [](NetForm& f) { f.state = 3; },
       "FC[ABCD:0001]: ConstructFromNet: bad type 1 or state 3"},
      {"owner without mapping", [](NetForm& f) { f.owner = 3; },
       "FC[ABCD:0001]: ConstructFromNet: invalid owner id 3, data = "},
      {"acl without mapping",
       [](NetForm& f) {
         f.mask = 1u << ExtraPart::AclIds;
         f.extra = std::string("\x04\x09\0\0\0", 5);
       },
       "FC[ABCD:0001]: ConstructFromNet: invalid acl id 9, data = "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.Clear();
    NetForm form;
    c.change(form);
    EXPECT_EQ(Read(form.Bytes()).GetState(), SyncFileEntry::kStateInvalid);
    EXPECT_TRUE(HasLineStarting(c.line));
    // A peer's bytes are refused, never asserted.
    EXPECT_EQ(log_.CountContaining("assert failed"), 0u);
  }
  // However large the form, its line shows its first bytes and its length.
  log_.Clear();
  NetForm huge;
  huge.path = std::string(1 << 20, 'z') + "//x";
  const std::string bytes = huge.Bytes();
  EXPECT_EQ(Read(bytes).GetState(), SyncFileEntry::kStateInvalid);
  EXPECT_TRUE(HasLineStarting("FC[ABCD:0001]: ConstructFromNet: path component is empty, data = "));
  EXPECT_EQ(log_.CountContaining("... (" + std::to_string(bytes.size()) + " bytes)"), 1u);
  for (const std::string& line : log_.Lines()) EXPECT_LE(line.size(), 1024u);
}

// A size its pieces do not cover is refused as the other faults are: a peer
// could otherwise have a file of 2^64-1 bytes in 32 pieces downloaded.
TEST_F(SyncFileEntryNetTest, SizeMustFitThePieceCount) {
  const struct {
    uint64_t size;
    uint32_t pieces;
    bool taken;
  } cases[] = {
      {10, 1, true},                        // one piece of 1 KiB
      {1024, 1, true},                      // exactly one piece of 1 KiB
      {32 * 32768, 32, true},               // 32 pieces of 32 KiB
      {32 * 32768 - 1, 32, true},           // the last one short
      {uint64_t{1} << 40, 32768, true},     // 32 MiB pieces, the largest
      {uint64_t{1} << 40, 1u << 20, true},  // 1 MiB pieces
      {uint64_t{1} << 40, 32, false},
      {UINT64_MAX, 32, false},
      {UINT64_MAX, UINT32_MAX, false},    // pieces of 4 GiB
      {uint64_t{1} << 40, 16384, false},  // 64 MiB pieces
      {31 * 32768, 32, false},            // a piece more than the size has
      {32 * 32768 + 1, 32, false},        // a piece fewer
      {10, 0, false},
      {0, 3, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " in " + std::to_string(c.pieces));
    log_.Clear();
    NetForm form;
    form.size = c.size;
    form.totalPieces = c.pieces;
    const SyncFileEntry entry = Read(form.Bytes());
    if (c.taken) {
      EXPECT_EQ(entry.GetState(), SyncFileEntry::kStateCreated);
      EXPECT_EQ(entry.GetSize(), c.size);
      continue;
    }
    EXPECT_EQ(entry.GetState(), SyncFileEntry::kStateInvalid);
    EXPECT_TRUE(HasLineStarting("FC[ABCD:0001]: ConstructFromNet: size " + std::to_string(c.size) +
                                " does not fit " + std::to_string(c.pieces) + " pieces, data = "));
    EXPECT_EQ(log_.CountContaining("assert failed"), 0u);
  }
}

// The sender's local state (its flag bytes) and its numbers never become ours.
TEST_F(SyncFileEntryNetTest, FlagsStayAndNumbersAreTranslated) {
  const uint32_t third = share_.peerIds->Add(PeerOf('D')).first;
  ASSERT_TRUE(share_.conversionTables->Set(ConversionTableStorage::kOwnerRow, senderIndex_,
                                           senderIndex_, 0));
  ASSERT_TRUE(
      share_.conversionTables->Set(ConversionTableStorage::kOwnerRow, senderIndex_, third, 1));
  ASSERT_TRUE(share_.conversionTables->Set(ConversionTableStorage::kAclRow, senderIndex_, 42, 0));

  NetForm form;
  std::memset(form.flags, 0xFF, 4);
  form.owner = 1;
  form.mask = 1u << ExtraPart::AclIds;
  form.extra = std::string("\x04\0\0\0\0", 5);
  const SyncFileEntry entry = Read(form.Bytes());
  ASSERT_EQ(entry.GetState(), SyncFileEntry::kStateCreated);
  const SyncFileEntry fresh;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(entry.GetFlagByte(i), fresh.GetFlagByte(i)) << i;
  EXPECT_EQ(entry.GetOwner(), third);
  EXPECT_EQ(entry.GetAclIds(), std::vector<uint32_t>{42});

  // An ACL part too short for one id holds none.
  NetForm shortAcl;
  shortAcl.mask = 1u << ExtraPart::AclIds;
  shortAcl.extra =
      "\x02"
      "ab";
  const SyncFileEntry noAcl = Read(shortAcl.Bytes());
  ASSERT_EQ(noAcl.GetState(), SyncFileEntry::kStateCreated);
  EXPECT_TRUE(noAcl.GetAclIds().empty());

  // A base entry stands in for an owner without mapping and gives its ACL ids.
  SyncFileEntry base = MakeFormsFile("a/b.txt", 0);
  base.SetAclIds({7});
  form.owner = 5;
  const SyncFileEntry fromBase = Read(form.Bytes(), &base);
  ASSERT_EQ(fromBase.GetState(), SyncFileEntry::kStateCreated);
  EXPECT_EQ(fromBase.GetOwner(), 0u);
  EXPECT_EQ(fromBase.GetAclIds(), std::vector<uint32_t>{7});
}

// What a later version adds (main-part bytes, parts after 7) is kept and sent
// on unchanged.
TEST_F(SyncFileEntryNetTest, LaterVersionBytesTravelOn) {
  NetForm form;
  form.mainSize = form.bitsMainSize = 64;
  form.mainTail = "MAINTAIL";
  form.mask = 1u << ExtraPart::Hash | 0x0300;
  form.extra = "\x14" + std::string(20, 'h') + "later part";
  const std::string sent = form.Bytes();
  SyncFileEntry entry = Read(sent);
  ASSERT_EQ(entry.GetState(), SyncFileEntry::kStateCreated);
  EXPECT_EQ(entry.GetExtraMask() & 0x7F00, 0u);
  EXPECT_EQ(entry.GetHashVector(), ByteVector(std::string(20, 'h').data(), 20));

  ByteVector again;
  entry.SerializeToNet(again);
  const std::string resent = ToText(again);
  // Owner and flag bytes are the receiver's; everything else is as received.
  ASSERT_EQ(resent.size(), sent.size());
  EXPECT_EQ(resent.substr(0, 44), sent.substr(0, 44));
  EXPECT_EQ(resent.substr(52), sent.substr(52));

  // The signing form hashes the later main-part bytes after the known fields.
  ByteVector signing;
  entry.SerializeForSigning(signing, share_);
  EXPECT_EQ(ToText(signing).substr(52, 8), "MAINTAIL");

  // The kept bits without bytes stay in the entry but are not sent again.
  NetForm bitsOnly;
  bitsOnly.mask = 0x0400;
  const SyncFileEntry kept = Read(bitsOnly.Bytes());
  ASSERT_EQ(kept.GetState(), SyncFileEntry::kStateCreated);
  EXPECT_EQ(kept.GetExtraMask() & 0x7F00, 0x0400u);
  ByteVector out;
  kept.SerializeToNet(out);
  uint32_t mask;
  std::memcpy(&mask, out.data() + 4 + 52, 4);
  EXPECT_EQ(mask, 0u);
}

// The leftover mark is this agent's alone: a marked entry is sent and
// signed exactly as an unmarked one, and a peer that sets the bit marks
// nothing here (it would make this agent pass over a file of the user's).
TEST_F(SyncFileEntryNetTest, TheAttemptsLeftoverMarkNeverTravels) {
  SyncFileEntry plain = MakeFormsFile("dir/left.bin", 0);
  SyncFileEntry marked = MakeFormsFile("dir/left.bin", 0);
  // With the leftover's identity too.
  TempFolder folder;
  const std::string leftover = folder / "left.bin";
  ASSERT_TRUE(WriteFileText(leftover, "zeros"));
  marked.RecordAttemptsLeftover(SyncFileInfo::CreateLocal(leftover, 0));
  ASSERT_TRUE(marked.HasAttemptsLeftoverIdentity());
  ByteVector plainNet;
  ByteVector markedNet;
  plain.SerializeToNet(plainNet);
  marked.SerializeToNet(markedNet);
  EXPECT_EQ(markedNet, plainNet);
  ByteVector plainSigned;
  ByteVector markedSigned;
  plain.SerializeForSigning(plainSigned, share_);
  marked.SerializeForSigning(markedSigned, share_);
  EXPECT_EQ(markedSigned, plainSigned);

  // The bits word follows the header and the fixed fields, 52 bytes in.
  std::string forged = ToText(plainNet);
  uint32_t bits;
  std::memcpy(&bits, forged.data() + 52, 4);
  ASSERT_EQ(bits & ~SyncFileEntry::kFormatVersionMask,
            plain.GetBitsWord() & ~SyncFileEntry::kFormatVersionMask);
  bits |= SyncFileEntry::kCreatedByAttemptBit;
  std::memcpy(forged.data() + 52, &bits, 4);
  const SyncFileEntry read = Read(forged);
  ASSERT_EQ(read.GetState(), SyncFileEntry::kStateCreated);
  EXPECT_FALSE(read.IsCreatedByAttempt());
}

TEST_F(SyncFileEntryNetTest, RoundTrip) {
  SyncFileEntry entry = MakeFormsFile("dir/sub/file.bin", 0);
  entry.SetETag("tag");
  uint8_t signature[64];
  std::memset(signature, 0x33, sizeof(signature));
  entry.SetSignature(signature);
  ByteVector out;
  entry.SerializeToNet(out);
  const SyncFileEntry read = Read(ToText(out));
  ASSERT_EQ(read.GetState(), SyncFileEntry::kStateCreated);
  EXPECT_EQ(read.GetPath('/'), "dir/sub/file.bin");
  EXPECT_EQ(read.GetName(), "file.bin");
  EXPECT_EQ(read.GetOwner(), senderIndex_);
  EXPECT_EQ(read.GetETag(), "tag");
  EXPECT_EQ(ByteVector(read.GetSignature(), 64), ByteVector(signature, 64));
  EXPECT_EQ(read.GetHashVector(), entry.GetHashVector());
  for (auto field : {&SyncFileEntry::GetTime, &SyncFileEntry::GetMTime, &SyncFileEntry::GetCTime}) {
    EXPECT_EQ((read.*field)(), (entry.*field)());
  }
  EXPECT_EQ(read.GetSize(), entry.GetSize());
  EXPECT_EQ(read.GetOTime(), entry.GetOTime());
  // Same shared state, same digest; the signature is not part of it.
  SyncFileEntry ours = MakeFormsFile("dir/sub/file.bin", senderIndex_);
  ours.SetETag("tag");
  EXPECT_EQ(read.ComputeDigest(share_), ours.ComputeDigest(share_));
}

}  // namespace
