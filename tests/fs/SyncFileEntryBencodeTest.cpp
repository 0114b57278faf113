/*
 * Checks the bencoded form in which sync entries are exchanged between peers. Writing turns local
 * numbers, such as the owner index and the ACL ids, into full IDs and dictionaries, and reading
 * registers these in the share context and stores numbers again. Output is compared byte for byte
 * with what an npm package makes of it, so the order of keys matters. The reader is then given
 * dictionaries that each differ from a valid one in a single respect, and has to answer with an
 * entry in the invalid state and a log line. Keys it does not read are kept and written again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "fs/FormsShare.h"
#include "fs/acl/posix/FSAclPosix.h"
#include "support/LogCapture.h"
#include "util/Bencoding.h"

namespace {

// Returns a value, so it can only use EXPECT_TRUE: text that does not parse fails the test, but
// the caller carries on with what was parsed.
BencEntity ParseBytes(const std::string& bytes) {
  BencEntity value;
  EXPECT_TRUE(Bencoding::ParseAll(bytes.data(), bytes.size(), value)) << bytes;
  return value;
}

// Builds the string from pointer and size, as the encoded bytes may contain zeros, for instance in
// a signature.
std::string ToText(const ByteVector& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

ByteVector Encode(const SyncFileEntry& entry, const ShareContext& share) {
  BencEntity dict(BENC_DICT);
  entry.SerializeToBencode(dict, share);
  return Bencoding::Serialize(dict);
}

// A dictionary whose main part holds a created file with every required key;
// cases change or remove keys of it.
BencEntity ValidFileDict() {
  // Each text is preceded by its length, so editing this literal means recounting. The cases
  // change the parsed dictionary instead. A size of 10 with one piece is consistent, the hash and
  // owner have their full 20 bytes, and the permissions 420 are 0644.
  return ParseBytes(
      "d4:maind4:pathl1:a5:b.txte5:statei1e4:timei100e5:otimei7e5:owner20:BBBBBBBBBBBBBBBBBBBB"
      "4:typei1e5:mtimei90e4:sizei10e7:npiecesi1e4:hash20:HHHHHHHHHHHHHHHHHHHH4:permi420eee");
}

class SyncFileEntryBencodeTest : public ::testing::Test {
 protected:
  // log_ is declared first, so capturing starts before the share is made and ends after the share
  // is gone.
  SyncFileEntryBencodeTest() : log_(0xFFFFFFFF), share_(MakeFormsShare(1)) {}

  // Compares whole lines, prefix included, so a message with extra or missing text does not pass.
  bool HasLine(const std::string& line) const {
    for (const std::string& seen : log_.Lines()) {
      if (seen == line) return true;
    }
    return false;
  }

  LogCapture log_;
  ShareContext share_;
  TempFolder folder_;
};

// The npm package reads what we write (and re-encodes it byte for byte, so our
// keys are sorted), and we read back what it writes: the same entry.
TEST_F(SyncFileEntryBencodeTest, RoundTripThroughTheNpmPackage) {
  // Add gives the index under which this share knows the peer. The entry stores that index, and
  // only the written form has the 20 bytes.
  const uint32_t owner = share_.peerIds->Add(PeerOf('B')).first;
  SyncFileEntry entry = MakeFormsFile("docs/report.txt", owner);
  entry.SetAclIds({share_.acls->AddAcl(FSAclPosix(0600))});
  entry.SetETag("etag-1");
  entry.SetWriteTimes(2);
  uint8_t signature[64];
  for (int i = 0; i < 64; ++i) signature[i] = static_cast<uint8_t>(i);
  entry.SetSignature(signature);
  // One of two pieces, so that a count of present pieces mixed up with the total would be noticed.
  entry.SetHavePieces(1);

  const ByteVector ours = Encode(entry, share_);
  const std::string npm = NpmCanonical(folder_, "entry.benc", ours);
  // Stops the test on a difference, because what follows reads the text of the package as if it
  // were ours.
  ASSERT_EQ(npm, ToText(ours));

  BencEntity dict = ParseBytes(npm);
  const BencEntity* main = dict.FindKey("main");
  ASSERT_NE(main, nullptr);
  EXPECT_EQ(main->FindKey("owner")->GetStringView(), std::string(20, 'B'));
  EXPECT_EQ(main->FindKey("acl")->AsList().GetDict(0)->GetInt("perm", 0), 0600);

  // Reading uses the same share, so peer and ACL are found again and must get the numbers the
  // entry already has. With another share the indexes could differ.
  SyncFileEntry read = SyncFileEntry::FromBencode(share_, dict);
  ASSERT_EQ(read.GetState(), SyncFileEntry::kStateCreated);
  EXPECT_EQ(read.GetPath('/'), "docs/report.txt");
  EXPECT_EQ(read.GetName(), "report.txt");
  EXPECT_EQ(read.GetOwner(), owner);
  EXPECT_EQ(read.GetTime(), 1700000000);
  EXPECT_EQ(read.GetMTime(), 1690000000);
  EXPECT_EQ(read.GetCTime(), 1680000000);
  EXPECT_EQ(read.GetOTime(), 77u);
  EXPECT_EQ(read.GetSize(), 5000u);
  EXPECT_EQ(read.GetTotalPieces(), 2u);
  EXPECT_EQ(read.GetHavePieces(), 1u);
  EXPECT_EQ(read.GetPerm(), 0644u);
  EXPECT_EQ(read.GetWriteTimes(), 2u);
  EXPECT_EQ(read.GetETag(), "etag-1");
  EXPECT_EQ(read.GetAclIds(), entry.GetAclIds());
  EXPECT_EQ(read.GetHashVector(), entry.GetHashVector());
  // GetSignature returns null for an entry without one, and the next line reads 64 bytes from it.
  ASSERT_NE(read.GetSignature(), nullptr);
  EXPECT_EQ(ByteVector(read.GetSignature(), 64), ByteVector(signature, 64));
  // This part holds keys the reader did not take. It must be absent, or the writer would be
  // producing a key that our own reader does not know.
  EXPECT_FALSE(read.GetExtraMask() & (1u << ExtraPart::NetMainTail));
  EXPECT_EQ(ToText(Encode(read, share_)), ToText(ours));
}

TEST_F(SyncFileEntryBencodeTest, WriterFormsOfEachType) {
  SyncFileEntry entry;
  // The entry keeps its path in the root descriptor and its name separately, so a test that builds
  // one by hand sets both.
  entry.GetRootDescriptor()->path = PathVector::FromString("only", '/');
  entry.SetName("only");
  entry.SetType(SyncFileEntry::kTypeEmpty);
  BencEntity main(BENC_DICT);
  entry.WriteMainDict(main, share_);
  // No time is -1; an empty file is written as a file; owner is the id itself.
  EXPECT_EQ(main.AsDict().GetInt64("time", 0), -1);
  EXPECT_EQ(main.AsDict().GetInt64("mtime", 0), -1);
  // Type 1 is a file. The reader turns a file of size 0 back into an empty entry, so nothing is
  // lost.
  EXPECT_EQ(main.AsDict().GetInt("type", 0), 1);
  EXPECT_EQ(main.FindKey("owner")->GetStringView(), std::string(20, 'A'));
  EXPECT_EQ(main.FindKey("hash"), nullptr);
  EXPECT_EQ(main.FindKey("ctime"), nullptr);

  entry.SetType(SyncFileEntry::kTypeSymlink);
  // The length 11 is needed to get past the zero byte: 6 + 1 + 4 characters. The writer still ends
  // the target at that zero and sends "target".
  entry.SetLinkTarget(std::string("target\0tail", 11));
  entry.SetPerm(0777);
  BencEntity link(BENC_DICT);
  entry.WriteMainDict(link, share_);
  EXPECT_EQ(link.FindKey("link")->GetStringView(), "target");
  // Permissions were set just above, so their absence shows that the writer leaves them out for
  // symlinks.
  EXPECT_EQ(link.FindKey("perm"), nullptr);
  EXPECT_EQ(link.FindKey("mtime"), nullptr);
}

// Keys this version does not read come back on the next write; the entry's
// own values win over kept ones (a later local rename is sent, not the kept
// one).
TEST_F(SyncFileEntryBencodeTest, UnknownKeysSurviveAndOwnKeysWin) {
  BencEntity dict = ValidFileDict();
  BencodedDict& main = dict.FindKey("main")->AsDict();
  // One key has no meaning to the entry and the other two do have one when writing. The reader
  // takes neither kind, which is why GetRenameInfo gives zeros below although the dictionary had 5
  // and 6.
  main.InsertString("x", "kept value");
  main.InsertInt64("rename_owner", 5);
  main.InsertInt64("rename_otime", 6);
  SyncFileEntry entry = SyncFileEntry::FromBencode(share_, dict);
  ASSERT_EQ(entry.GetState(), SyncFileEntry::kStateCreated);
  EXPECT_EQ(entry.GetRenameInfo(), (std::pair<uint64_t, uint64_t>(0, 0)));

  BencEntity again(BENC_DICT);
  entry.WriteMainDict(again, share_);
  EXPECT_EQ(again.FindKey("x")->GetStringView(), "kept value");
  EXPECT_EQ(again.AsDict().GetInt64("rename_owner", 0), 5);

  // From now on the entry has a rename of its own, so 9 and 10 must replace the kept 5 and 6.
  // Written next to them, they would give the same key twice.
  entry.SetRenameInfo(9, 10);
  entry.SetOTime(1234);
  BencEntity renamed(BENC_DICT);
  entry.WriteMainDict(renamed, share_);
  EXPECT_EQ(renamed.AsDict().GetInt64("rename_owner", 0), 9);
  EXPECT_EQ(renamed.AsDict().GetInt64("rename_otime", 0), 10);
  EXPECT_EQ(renamed.AsDict().GetInt64("otime", 0), 1234);
  EXPECT_EQ(renamed.FindKey("x")->GetStringView(), "kept value");
}

struct ReadFailure {
  const char* name;
  // Changes the valid dictionary into the failing one.
  void (*change)(BencEntity& dict);
  const char* line;
};

TEST_F(SyncFileEntryBencodeTest, ReaderRefusesEachFault) {
  // A missing time reads as -1 and is logged as an unsigned 32-bit number, hence 4294967295,
  // followed by the mtime 90 of the valid dictionary. An owner made as an empty string entity has
  // 0 bytes.
  const ReadFailure cases[] = {
      {"no main", [](BencEntity& d) { d.AsDict().Delete("main"); },
       "FC[ABCD:0001]: SyncFileEntry: got dictionary without main part"},
      {"main not a dict", [](BencEntity& d) { d.AsDict().Replace("main", BencEntity(BENC_LIST)); },
       "FC[ABCD:0001]: SyncFileEntry: got dictionary without main part"},
      {"path not a list",
       [](BencEntity& d) { d.FindKey("main")->AsDict().Replace("path", BencEntity(BENC_DICT)); },
       "FC[ABCD:0001]: SyncFileEntry: got dictionary without path list"},
      {"no owner", [](BencEntity& d) { d.FindKey("main")->AsDict().Delete("owner"); },
       "FC[ABCD:0001]: SyncFileEntry: got dictionary without file owner"},
      {"short owner",
       [](BencEntity& d) { d.FindKey("main")->AsDict().Replace("owner", BencEntity(BENC_STR)); },
       "FC[ABCD:0001]: SyncFileEntry: got dictionary with bad file owner of 0 bytes"},
      {"no time", [](BencEntity& d) { d.FindKey("main")->AsDict().Delete("time"); },
       "FC[ABCD:0001]: SyncFileEntry: got dictionary with bad time 4294967295 90"},
      {"bad hash",
       [](BencEntity& d) {
         // Five bytes where a hash has 20.
         BencEntity hash;
         hash.SetString("short");
         d.FindKey("main")->AsDict().Replace("hash", std::move(hash));
       },
       "FC[ABCD:0001]: SyncFileEntry: got dictionary with bad hash value"},
      {"size 0 with pieces",
       [](BencEntity& d) {
         // A new integer entity holds 0, which is the size wanted here. Replace returns the entity
         // now in the dictionary, so the piece count can be set in the same statement.
         d.FindKey("main")->AsDict().Replace("size", BencEntity(BENC_INT));
         d.FindKey("main")->AsDict().Replace("npieces", BencEntity(BENC_INT))->SetInt(3);
       },
       "FC[ABCD:0001]: SyncFileEntry: failed to parse size=0 and npieces=3"},
      {"size its pieces do not cover",
       [](BencEntity& d) {
         d.FindKey("main")
             ->AsDict()
             .Replace("size", BencEntity(BENC_INT))
             ->SetInt64(int64_t{1} << 40);
         // 2^40 bytes in 32 pieces would need pieces of 2^35 bytes, far more than a piece may
         // have.
         d.FindKey("main")->AsDict().Replace("npieces", BencEntity(BENC_INT))->SetInt(32);
       },
       "FC[ABCD:0001]: SyncFileEntry: failed to parse size=1099511627776 and npieces=32"},
      {"acl not a dict",
       [](BencEntity& d) { d.FindKey("main")->AsDict().InsertList("acl")->AsList().AppendInt(1); },
       "FC[ABCD:0001]: SyncFileEntry: failed to parse acl dict: 1"},
  };
  for (const ReadFailure& c : cases) {
    SCOPED_TRACE(c.name);
    // Several rows expect the same line, such as the first two. Without clearing, the line of one
    // row would let the next one pass.
    log_.Clear();
    BencEntity dict = ValidFileDict();
    c.change(dict);
    SyncFileEntry entry = SyncFileEntry::FromBencode(share_, dict);
    EXPECT_EQ(entry.GetState(), SyncFileEntry::kStateInvalid);
    EXPECT_TRUE(HasLine(c.line));
  }
}

// A zero byte in a name would cut it for every C-string user, so that the
// entry aliased another file; the other components would leave the folder.
TEST_F(SyncFileEntryBencodeTest, ReaderRefusesBadPathComponents) {
  // The explicit length keeps the zero byte in "a\0b"; built from the literal alone, the string
  // would be just "a" and a valid name.
  const std::string components[] = {"", ".", "..", "a/b", std::string("a\0b", 3), "/"};
  for (const std::string& component : components) {
    SCOPED_TRACE(component);
    log_.Clear();
    BencEntity dict = ValidFileDict();
    BencEntity path(BENC_LIST);
    // A valid component comes first, so the reader has to check each one and not only the start of
    // the path.
    path.AsList().AppendString("dir");
    path.AsList().AppendString(component.data(), component.size());
    dict.FindKey("main")->AsDict().Replace("path", std::move(path));
    EXPECT_EQ(SyncFileEntry::FromBencode(share_, dict).GetState(), SyncFileEntry::kStateInvalid);
    // The log line ends at a zero byte, so "a\0b" is shown as "a". Without a zero, find returns
    // npos and substr keeps the whole text.
    const std::string shown = component.substr(0, component.find('\0'));
    EXPECT_TRUE(
        HasLine("FC[ABCD:0001]: SyncFileEntry: Got file with bad path component: " + shown));
  }
}

// Every rule on entries takes the type and state as one of the known values;
// a peer must not be able to hand in others.
TEST_F(SyncFileEntryBencodeTest, ReaderRefusesUnknownTypesAndStates) {
  // Each pair breaks one rule while the other value stays valid. Types 0 and 6 lie just outside
  // the known range of 1 to 5, and state 3 just above the known states.
  const struct {
    int32_t type;
    int32_t state;
  } cases[] = {{0, 1}, {6, 1}, {15, 1}, {1, 3}, {1, 15}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.type << "/" << c.state);
    BencEntity dict = ValidFileDict();
    dict.FindKey("main")->AsDict().Replace("type", BencEntity(BENC_INT))->SetInt(c.type);
    dict.FindKey("main")->AsDict().Replace("state", BencEntity(BENC_INT))->SetInt(c.state);
    EXPECT_EQ(SyncFileEntry::FromBencode(share_, dict).GetState(), SyncFileEntry::kStateInvalid);
  }
}

TEST_F(SyncFileEntryBencodeTest, ReaderRulesByType) {
  // The folder below gets its mtime from the cached clock, which has to be brought up to date
  // first.
  UpdateCachedClocks();
  // A file of size 0 is empty; its "hash" stays kept.
  BencEntity empty = ValidFileDict();
  // Both values have to become 0, as a size of 0 with pieces left is refused.
  empty.FindKey("main")->AsDict().Replace("size", BencEntity(BENC_INT));
  empty.FindKey("main")->AsDict().Replace("npieces", BencEntity(BENC_INT));
  SyncFileEntry emptyEntry = SyncFileEntry::FromBencode(share_, empty);
  ASSERT_EQ(emptyEntry.GetState(), SyncFileEntry::kStateCreated);
  EXPECT_EQ(emptyEntry.GetType(), SyncFileEntry::kTypeEmpty);
  EXPECT_TRUE(emptyEntry.IsHashEmpty());
  EXPECT_NE(empty.FindKey("main")->FindKey("hash"), nullptr);

  // An empty entry sent with its own type reads no size or pieces count; what
  // is written of it must still read back as the same empty entry.
  BencEntity typedEmpty = ValidFileDict();
  // Type 4 is the empty entry itself, while the case above reached it through type 1 and size 0.
  typedEmpty.FindKey("main")->AsDict().Replace("type", BencEntity(BENC_INT))->SetInt(4);
  const SyncFileEntry typedEntry = SyncFileEntry::FromBencode(share_, typedEmpty);
  ASSERT_EQ(typedEntry.GetState(), SyncFileEntry::kStateCreated);
  // Goes through the serialized bytes, so the second read sees what a peer would receive.
  BencEntity written = ParseBytes(ToText(Encode(typedEntry, share_)));
  const SyncFileEntry reread = SyncFileEntry::FromBencode(share_, written);
  EXPECT_EQ(reread.GetState(), SyncFileEntry::kStateCreated);
  EXPECT_EQ(reread.GetType(), SyncFileEntry::kTypeEmpty);
  EXPECT_EQ(ToText(Encode(reread, share_)), ToText(Encode(typedEntry, share_)));

  // A folder takes the current time as mtime and still reads ctime; its
  // "mtime" stays kept.
  BencEntity folder = ParseBytes(
      "d4:maind4:pathl3:dire5:statei1e4:timei100e5:owner20:BBBBBBBBBBBBBBBBBBBB4:typei2e"
      "5:mtimei5e5:ctimei50e4:permi493eee");
  const SyncFileEntry folderEntry = SyncFileEntry::FromBencode(share_, folder);
  ASSERT_EQ(folderEntry.GetState(), SyncFileEntry::kStateCreated);
  // The dictionary says 5, so a value this large can only come from the clock.
  EXPECT_GT(folderEntry.GetMTime(), 1600000000);
  EXPECT_EQ(folderEntry.GetCTime(), 50);
  EXPECT_EQ(folderEntry.GetPerm(), 493u);
  EXPECT_EQ(folderEntry.GetPath('/'), "dir");

  BencEntity link = ParseBytes(
      "d4:maind4:pathl1:le5:statei1e4:timei100e5:owner20:BBBBBBBBBBBBBBBBBBBB4:typei3e"
      "4:link3:../ee");
  const SyncFileEntry linkEntry = SyncFileEntry::FromBencode(share_, link);
  ASSERT_EQ(linkEntry.GetState(), SyncFileEntry::kStateCreated);
  // The target is taken as it was sent. The rules for path components do not apply to it, or ".."
  // would have been refused.
  EXPECT_EQ(linkEntry.GetLinkTarget(), "../");
}

TEST_F(SyncFileEntryBencodeTest, SignatureAndAclRules) {
  // A 63-byte signature is ignored and the read still succeeds.
  BencEntity dict = ValidFileDict();
  // The signature stands beside the main part, not inside it. One byte short of 64, it is dropped,
  // and GetSignature then gives null as for an entry that never had one.
  dict.AsDict().InsertString("sig", std::string(63, 's'));
  SyncFileEntry entry = SyncFileEntry::FromBencode(share_, dict);
  EXPECT_EQ(entry.GetState(), SyncFileEntry::kStateCreated);
  EXPECT_EQ(entry.GetSignature(), nullptr);

  // Two ACLs of one kind: the first one counts.
  BencEntity acls = ValidFileDict();
  BencodedList& list = acls.FindKey("main")->AsDict().InsertList("acl")->AsList();
  // The order of these two lines decides the result: 0600 comes first and is kept, and 0755 is of
  // the same kind and is dropped.
  list.Append(FSAclPosix(0600).GetDict());
  list.Append(FSAclPosix(0755).GetDict());
  const SyncFileEntry aclEntry = SyncFileEntry::FromBencode(share_, acls);
  // Must stop the test on failure, as the next line reads the first id.
  ASSERT_EQ(aclEntry.GetAclIds().size(), 1u);
  EXPECT_EQ(share_.acls->GetAclDict(aclEntry.GetAclIds()[0]).AsDict().GetInt("perm", 0), 0600);
}

}  // namespace
