/*
 * Checks what an entry hands on: metadata records for the file system, ACL id lists, subtree
 * change times, version keys and login digests. Entries are bare objects on the stack, or nodes in
 * the fixture's tree where the result depends on ancestors or the path. The ShareContext brings
 * what a call needs beyond the entry, such as the ACL storage, the folder key and the bridge.
 * Several tests change it or the entry between calls, so later expectations rest on what earlier
 * steps left. Login digests are compared with the output of sha1sum and sha256sum.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/FolderKey.h"
#include "core/SyncSecret.h"
#include "fs/FSMetaImplBase.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/TestTreeAllocator.h"
#include "fs/acl/FSAclUnknown.h"
#include "fs/acl/posix/FSAclPosix.h"
#include "fs/posix/FSBridgeImpl.h"
#include "fs/storage/FSAclStorage.h"
#include "fs/tree/SyncTreeRoot.h"
#include "support/FakeFSMetaImpl.h"
#include "support/LogCapture.h"
#include "support/RunTool.h"
#include "util/BencodedDict.h"
#include "util/string/HexText.h"

namespace {

using Entry = SyncFileEntry;

// A storage that keeps metadata records: it makes one from the fields.
class MetaBridge final : public FSBridgeImpl {
 public:
  std::string GetCanonicalPath(const std::string& path, bool) const override { return path; }
  bool SupportsFSMeta() const override { return true; }
  FSMeta CreateFSMetaForEntry(const FSMetaFields& fields, const ShareContext&) const override {
    return FakeFSMetaImpl::Make(fields);
  }
};

// The kind goes under "type", which GetType later reports; value merely makes two ACLs of one kind
// differ in content.
std::unique_ptr<FSAclBase> Unknown(int32_t kind, int64_t value) {
  BencEntity dict(BENC_DICT);
  dict.AsDict().InsertInt("type", kind);
  dict.AsDict().InsertInt64("v", value);
  return std::make_unique<FSAclUnknown>(std::move(dict));
}

class EntryMetaTest : public ::testing::Test {
 protected:
  EntryMetaTest() : pool_(std::make_shared<TestTreeAllocator>()), tree_(pool_, 20) {
    share_.acls = std::make_shared<FSAclStorage>();
    tree_.GetRoot().SetName("/data/f");
    tree_.GetRoot().SetType(Entry::kTypeFolder);
  }

  // A null parent stands for the root. Construction takes just the name, so the type is set
  // afterwards.
  Entry* Add(Entry* parent, const std::string& name, uint32_t type) {
    Entry* entry = Entry::ConstructNamedInTree(parent != nullptr ? parent : &tree_.GetRoot(),
                                               name.data(), name.size(), *pool_);
    entry->SetType(type);
    return entry;
  }
  uint32_t Store(const FSAclBase& acl) { return share_.acls->AddAcl(acl); }

  std::shared_ptr<TestTreeAllocator> pool_;
  SyncTreeRoot tree_;
  ShareContext share_;
};

// The mode word is file-type bits plus permission bits: a folder is 0x4000 | 0755 = 0x41ED, a file
// with 0644 is 0x8000 | 0x1A4 = 0x81A4. With perm 0 a folder gets 0755, an empty entry or a
// symlink 0644.
TEST_F(EntryMetaTest, ModeWords) {
  const uint32_t posix600 = Store(FSAclPosix(0600));
  const uint32_t other = Store(*Unknown(1, 5));
  struct Case {
    uint32_t type;
    uint32_t perm;
    std::vector<uint32_t> aclIds;
    uint32_t mode;
  };
  const Case cases[] = {
      {Entry::kTypeFolder, 0, {}, 0x41ED},  {Entry::kTypeFile, 0644, {}, 0x81A4},
      {Entry::kTypeFile, 0755, {}, 0x81ED}, {Entry::kTypeFile, 0755, {other, posix600}, 0x8180},
      {Entry::kTypeEmpty, 0, {}, 0x81A4},   {Entry::kTypeSymlink, 0, {}, 0xA1A4},
  };
  for (const Case& c : cases) {
    Entry entry;
    entry.SetType(c.type);
    entry.SetPerm(c.perm);
    entry.SetAclIds(c.aclIds);
    EXPECT_EQ(entry.GetFSMetaFields(share_).mode, c.mode) << c.type << " " << c.perm;
  }
}

// A peer's entry type or ACL must not stop the agent or change the file type
// the mode word says.
TEST_F(EntryMetaTest, ModeOfABadTypeOrPermIsReportedNotFatal) {
  LogCapture log;
  // These type numbers yield no file-type bits, so bare permissions come back, 0644 or 0755 by the
  // third argument, and the process carries on after the logged assertion.
  EXPECT_EQ(FSMetaImplBase::ModeFromAcl(share_, 5, false, {}), 0644u);
  EXPECT_EQ(FSMetaImplBase::ModeFromAcl(share_, 9, true, {}), 0755u);
  EXPECT_TRUE(log.Contains("assert failed"));
  // A "perm" holding file-type bits of a regular file leaves a folder a folder.
  const uint32_t hostile = Store(FSAclPosix(0x8000 | 0600));
  // Just the permission bits of the ACL are taken. Or-ing in its whole value would give 0xC180
  // instead of 0x4180, another file type.
  EXPECT_EQ(FSMetaImplBase::ModeFromAcl(share_, 2, false, {hostile}), 0x4000u | 0600u);
}

TEST_F(EntryMetaTest, FieldsOfAFolderAndTheAclsThatTravel) {
  const uint32_t posix = Store(FSAclPosix(0600));
  const uint32_t other = Store(*Unknown(1, 7));
  Entry folder;
  folder.SetType(Entry::kTypeFolder);
  folder.SetMTime(500);
  folder.SetCTime(400);
  folder.SetAclIds({posix, other});
  FSMetaFields fields = folder.GetFSMetaFields(share_);
  EXPECT_EQ(fields.mtime, FSMetaImplBase::kNoTime) << "a folder's record has no mtime";
  EXPECT_EQ(fields.ctime, 400u);
  EXPECT_EQ(fields.aclIds, (std::vector<uint32_t>{posix, other})) << "POSIX ACLs off";
  share_.posixAclMode = 1;
  fields = folder.GetFSMetaFields(share_);
  EXPECT_EQ(fields.aclIds, std::vector<uint32_t>{other}) << "the file system carries POSIX ACLs";

  Entry file;
  file.SetType(Entry::kTypeFile);
  file.SetMTime(500);
  const uint8_t hash[20] = {1, 2, 3};
  file.SetHash(ByteVector(hash, sizeof(hash)), 5000, 5);
  fields = file.GetFSMetaFields(share_);
  EXPECT_EQ(fields.mtime, 500u);
  EXPECT_EQ(fields.pieceCount, 5u);
  EXPECT_EQ(fields.hash, ByteVector(hash, sizeof(hash)));
}

TEST_F(EntryMetaTest, StubFieldsTakeOnlyWhatThePresenceBitsMark) {
  Entry file;
  file.SetType(Entry::kTypeFile);
  file.SetPerm(0644);
  file.SetMTime(500);
  file.SetCTime(400);
  const uint8_t hash[20] = {1};
  file.SetHash(ByteVector(hash, sizeof(hash)), 5000, 5);
  // UINT64_MAX passes as "no event id" here, while the 7 in the death test below ends the process.
  file.SetOTime(UINT64_MAX);
  // The presence bits are or-ed in because the same word also holds the type and state, which an
  // assignment would wipe.
  file.SetBitsWord(file.GetBitsWord() | (0x3u << Entry::kMetaPresenceShift));
  const FSMetaFields fields = file.GetStubFSMetaFields(share_);
  EXPECT_EQ(fields.mode, 0x81A4u);
  EXPECT_EQ(fields.ctime, 400u);
  EXPECT_EQ(fields.mtime, 500u);
  EXPECT_EQ(fields.pieceCount, 0u);
  EXPECT_TRUE(fields.hash.empty());
}

TEST(SyncFileEntryMetaDeathTest, StubFieldsOfAnEntryWithAnEventIdAreFatal) {
  // The threadsafe style runs the test binary afresh for the child, so the fatal call does not
  // happen in a bare fork of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ShareContext share;
  Entry file;
  file.SetType(Entry::kTypeFile);
  file.SetOTime(7);
  EXPECT_DEATH(file.GetStubFSMetaFields(share), "");
}

TEST_F(EntryMetaTest, FSMetaComesFromTheBridgeButNeverForAStream) {
  Entry file;
  file.SetType(Entry::kTypeFile);
  file.SetPerm(0644);
  EXPECT_TRUE(file.GetFSMeta(share_).IsEmpty()) << "no bridge";
  share_.bridge = std::make_shared<MetaBridge>();
  const FSMeta meta = file.GetFSMeta(share_);
  ASSERT_FALSE(meta.IsEmpty());
  EXPECT_EQ(meta.GetAttributes(share_)->mode, 0x81A4u);
  const uint8_t other[4] = {9, 9, 9, 9};
  EXPECT_EQ(file.GetFSMeta(share_, ByteVector(other, 4)).GetAttributes(share_)->hash,
            ByteVector(other, 4));

  // The bridge is still set, so the empty result is due to the stream type alone.
  Entry stream;
  stream.SetType(Entry::kTypeStream);
  EXPECT_TRUE(stream.GetFSMeta(share_).IsEmpty());
}

// The map goes from ACL kind to ACL. A kind missing from it keeps its id, a null value removes the
// kind, and the last argument says whether a kind the entry already holds may be replaced.
TEST_F(EntryMetaTest, UpdateAclIdsMergesByKind) {
  const uint32_t posixA = Store(FSAclPosix(0600));
  const uint32_t posixB = Store(FSAclPosix(0644));
  const uint32_t unknownA = Store(*Unknown(1, 1));
  Entry entry;
  entry.SetAclIds({unknownA, posixA});

  // An empty map drops nothing but still sorts the list: POSIX is kind 0 and unknownA kind 1, so
  // posixA moves to the front.
  entry.UpdateAclIds(AclMap(), share_, true);
  EXPECT_EQ(entry.GetAclIds(), (std::vector<uint32_t>{posixA, unknownA})) << "kind order";

  AclMap fill;
  fill[0] = std::make_unique<FSAclPosix>(0644);
  entry.UpdateAclIds(fill, share_, false);
  EXPECT_EQ(entry.GetAclIds(), (std::vector<uint32_t>{posixA, unknownA})) << "kind 0 is filled";
  // The flag alone differs from the call before. The new 0644 object gets the id posixB, because
  // the storage already holds an equal ACL.
  entry.UpdateAclIds(fill, share_, true);
  EXPECT_EQ(entry.GetAclIds(), (std::vector<uint32_t>{posixB, unknownA}));

  AclMap drop;
  drop[0] = nullptr;
  drop[1] = nullptr;
  entry.UpdateAclIds(drop, share_, true);
  EXPECT_TRUE(entry.GetAclIds().empty());
  EXPECT_FALSE(entry.GetPartText(ExtraPart::AclIds).size() != 0);

  AclMap other;
  other[2] = Unknown(2, 3);
  entry.UpdateAclIds(other, share_, false);
  ASSERT_EQ(entry.GetAclIds().size(), 1u) << "another platform's kind is kept";
  EXPECT_EQ(share_.acls->GetAcl(entry.GetAclIds()[0])->GetType(), 2);
  EXPECT_EQ(AclIdsFromMap(fill, share_), std::vector<uint32_t>{posixB});
}

// The walk goes upward and relies on ancestors being no earlier than the folders below them; that
// is why it may stop at the first folder holding a later time.
TEST_F(EntryMetaTest, RaiseSubtreeChangeTimeStopsAtALaterAncestor) {
  Entry* grandparent = Add(nullptr, "g", Entry::kTypeFolder);
  Entry* parent = Add(grandparent, "p", Entry::kTypeFolder);
  Entry* file = Add(parent, "f", Entry::kTypeFile);
  tree_.GetRoot().SetSubtreeChangeTime(10);
  grandparent->SetSubtreeChangeTime(200);
  parent->SetSubtreeChangeTime(50);

  // The parent goes from 50 to 100. The grandparent's 200 is later, so the walk ends there, and
  // the root's 10 would change if it did not.
  file->RaiseSubtreeChangeTime(share_, 100);
  EXPECT_EQ(parent->GetSubtreeChangeTime(), 100);
  EXPECT_EQ(grandparent->GetSubtreeChangeTime(), 200);
  EXPECT_EQ(tree_.GetRoot().GetSubtreeChangeTime(), 10) << "the walk stops at 200";
  EXPECT_EQ(file->GetSubtreeChangeTime(), 0) << "files keep none";

  parent->RaiseSubtreeChangeTime(share_, 300);
  EXPECT_EQ(tree_.GetRoot().GetSubtreeChangeTime(), 300);
  // Putting the grandparent back to 150 makes the early stop visible: the parent holds 300, later
  // than 250, so the walk never gets to the 150.
  grandparent->SetSubtreeChangeTime(150);
  parent->RaiseSubtreeChangeTime(share_, 250);
  EXPECT_EQ(grandparent->GetSubtreeChangeTime(), 150) << "a folder holding later stops at once";

  file->SetOwner(3);
  file->RaiseSubtreeChangeTime(share_, 1000);
  EXPECT_EQ(parent->GetSubtreeChangeTime(), 300) << "another agent's entry";

  // A part stored in fewer bytes than the full number is still read, low byte first: 10 00 gives
  // 16.
  const uint8_t twoBytes[2] = {0x10, 0x00};
  FileEntryExtra(grandparent).Set(ExtraPart::SubtreeChangeTime, twoBytes, 2, 2);
  EXPECT_EQ(grandparent->GetSubtreeChangeTime(), 16);
}

TEST_F(EntryMetaTest, VersionKey) {
  Entry file;
  file.SetType(Entry::kTypeFile);
  file.SetOTime(0x0102030405060708);
  file.SetOwner(9);
  file.SetTime(0x11);
  file.SetMTime(0x22);
  file.SetTotalPieces(0x33);
  // Without a signature the key has 24 bytes: otime in 8, then owner, time, mtime and piece count
  // in 4 each, low byte first. A signed entry's key is its 64 signature bytes instead.
  const ByteVector key = file.GetVersionKey();
  EXPECT_EQ(UpperHex(key.data(), key.size()),
            "0807060504030201"
            "09000000"
            "11000000"
            "22000000"
            "33000000");
  // Each field enters the key.
  file.SetTotalPieces(0x34);
  EXPECT_NE(file.GetVersionKey(), key);

  uint8_t signature[64];
  for (size_t i = 0; i < sizeof(signature); ++i) signature[i] = static_cast<uint8_t>(i);
  ASSERT_TRUE(file.SetSignature(signature));
  EXPECT_EQ(file.GetVersionKey(), ByteVector(signature, sizeof(signature)));
}

// The digest by the command line tool, over printf octal escapes of bytes.
std::string DigestOf(const std::string& tool, const std::string& bytes) {
  // Octal escapes keep raw bytes away from the shell: a zero byte, which no command argument can
  // hold, travels as \000, and a quote, which would end the quoted text, as \047.
  std::string escaped;
  char octal[8];
  for (unsigned char c : bytes) {
    std::snprintf(octal, sizeof(octal), "\\%03o", c);
    escaped += octal;
  }
  const ToolResult result = RunTool({"sh", "-c", "printf '" + escaped + "' | " + tool});
  EXPECT_EQ(result.exitCode, 0);
  // The tools print the digest, then spaces and a file name, so cutting at the first space suits
  // both digest lengths.
  std::string hex = result.output.substr(0, result.output.find(' '));
  for (char& c : hex) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
  return hex;
}

TEST_F(EntryMetaTest, TorrentLoginHashPutsAZeroByteOnlyBetweenComponents) {
  share_.key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 1);
  ASSERT_NE(share_.key, nullptr);
  const ByteVector& id = share_.key->GetShareId();
  const std::string shareId(reinterpret_cast<const char*>(id.data()), id.size());

  Entry* folder = Add(nullptr, "a", Entry::kTypeFolder);
  Entry* empty = Add(folder, "e", Entry::kTypeEmpty);
  Entry* zeroFile = Add(folder, "z", Entry::kTypeFile);
  Entry* file = Add(folder, "f", Entry::kTypeFile);
  const uint8_t hash[20] = {0xAA, 0xBB};
  file->SetHash(ByteVector(hash, sizeof(hash)), 100, 1);
  Entry* link = Add(folder, "l", Entry::kTypeSymlink);
  link->SetLinkTarget("../t");
  Entry* unhashed = Add(folder, "u", Entry::kTypeFile);
  unhashed->SetSize(10);

  struct Case {
    Entry* entry;
    std::string hashed;
  };
  // The hashed input is the share id, the path, and a tail that depends on the entry: the hash for
  // a hashed file, 20 zero bytes for a file with a size but no hash, the target and type byte for
  // a symlink, the type byte alone for the rest. Lengths are passed explicitly because a string
  // built from the bare literal would end at its first zero byte.
  const Case cases[] = {
      {empty, shareId + std::string("a\0e\4", 4)},
      {zeroFile, shareId + std::string("a\0z\1", 4)},
      {file, shareId + std::string("a\0f", 3) +
                 std::string(reinterpret_cast<const char*>(hash), sizeof(hash))},
      {link, shareId + std::string("a\0l../t\3", 8)},
      {unhashed, shareId + std::string("a\0u", 3) + std::string(20, '\0')},
      {folder, shareId + std::string("a\2", 2)},
  };
  for (const Case& c : cases) {
    const ByteVector login = c.entry->GetTorrentLoginHash(share_);
    EXPECT_EQ(UpperHex(login.data(), login.size()), DigestOf("sha1sum", c.hashed))
        << c.entry->GetName();
  }

  // A key made with 2 switches the digest to SHA-256, 32 bytes. The input keeps its layout but
  // must start with the new key's share id.
  share_.key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2);
  const ByteVector& id2 = share_.key->GetShareId();
  const ByteVector login = empty->GetTorrentLoginHash(share_);
  EXPECT_EQ(login.size(), 32u);
  EXPECT_EQ(
      UpperHex(login.data(), login.size()),
      DigestOf("sha256sum", std::string(reinterpret_cast<const char*>(id2.data()), id2.size()) +
                                std::string("a\0e\4", 4)));
}

TEST_F(EntryMetaTest, TorrentLoginHashOfADetachedEntryWithoutAPath) {
  share_.key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 1);
  const ByteVector& id = share_.key->GetShareId();
  Entry detached;
  detached.SetType(Entry::kTypeFolder);
  LogCapture log;
  // With no path to hash, the call logs an assertion yet still returns a digest, over the share id
  // and type byte 2.
  const ByteVector login = detached.GetTorrentLoginHash(share_);
  EXPECT_TRUE(log.Contains("assert failed"));
  EXPECT_EQ(UpperHex(login.data(), login.size()),
            DigestOf("sha1sum", std::string(reinterpret_cast<const char*>(id.data()), id.size()) +
                                    std::string("\2", 1)));
}

TEST_F(EntryMetaTest, HashOrZeroIsASharedZeroRunWithoutAHash) {
  Entry a;
  Entry b;
  EXPECT_EQ(a.GetHashOrZero().second, 20u);
  // Equal pointers show that entries without a hash share one zero run, which belongs to neither
  // of them.
  EXPECT_EQ(a.GetHashOrZero().first, b.GetHashOrZero().first);
  const uint8_t hash[20] = {5};
  a.SetHash(ByteVector(hash, sizeof(hash)), 1, 1);
  EXPECT_EQ(std::memcmp(a.GetHashOrZero().first, hash, 20), 0);
}

}  // namespace
