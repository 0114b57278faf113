#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/EntrySignatureMemo.h"
#include "core/FolderKey.h"
#include "fs/FormsShare.h"
#include "support/HexBytes.h"
#include "util/Bencoding.h"

namespace {

std::string ToText(const ByteVector& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

class FolderKeySigningTest : public ::testing::Test {
 protected:
  FolderKeySigningTest() : share_(MakeFormsShare(2)) {
    share_.key = FolderKey::FromSecretString(SyncSecret::GenerateNewV4(), 2);
  }

  FolderKey& Key() { return *share_.key; }

  ShareContext share_;
  TempFolder folder_;
};

// The signature is plain Ed25519 over the signing form: openssl checks it with
// the folder's public key alone.
TEST_F(FolderKeySigningTest, OpensslVerifiesFormTwo) {
  SyncFileEntry entry = MakeFormsFile("a/b.txt", share_.peerIds->Add(PeerOf('B')).first);
  ASSERT_TRUE(Key().SignEntry(entry, share_, 2, false));
  ASSERT_NE(entry.GetSignature(), nullptr);

  ByteVector message;
  entry.SerializeForSigning(message, share_);
  const Secrets::Blob& publicKey = Key().GetSecret()->GetPublicKey();
  ASSERT_EQ(publicKey.size(), 32u);
  // The SubjectPublicKeyInfo of an Ed25519 key: a fixed prefix and the key.
  ByteVector der = HexBytes("302a300506032b6570032100");
  der.insert(der.end(), publicKey.data(), publicKey.data() + publicKey.size());
  const std::string keyPath = folder_.Write("key.der", ToText(der));
  const std::string messagePath = folder_.Write("message", ToText(message));
  const std::string signaturePath = folder_.Write(
      "signature", std::string(reinterpret_cast<const char*>(entry.GetSignature()), 64));
  const ToolResult result =
      RunTool({"openssl", "pkeyutl", "-verify", "-pubin", "-keyform", "DER", "-inkey", keyPath,
               "-rawin", "-in", messagePath, "-sigfile", signaturePath});
  EXPECT_EQ(result.exitCode, 0) << result.output;
  EXPECT_NE(result.output.find("Signature Verified Successfully"), std::string::npos);
}

// Any change of shared state breaks the signature; local bookkeeping does not.
TEST_F(FolderKeySigningTest, VerificationFollowsTheSharedFields) {
  const uint32_t other = share_.peerIds->Add(PeerOf('B')).first;
  const std::vector<std::pair<const char*, std::function<void(SyncFileEntry&)>>> changes = {
      {"time", [](SyncFileEntry& e) { e.SetTime(e.GetTime() + 1); }},
      {"mtime", [](SyncFileEntry& e) { e.SetMTime(e.GetMTime() + 1); }},
      {"perm", [](SyncFileEntry& e) { e.SetPerm(0600); }},
      {"otime", [](SyncFileEntry& e) { e.SetOTime(e.GetOTime() + 1); }},
      {"owner", [other](SyncFileEntry& e) { e.SetOwner(other); }},
      {"state", [](SyncFileEntry& e) { e.SetState(SyncFileEntry::kStateDeleted); }},
      {"entity tag", [](SyncFileEntry& e) { e.SetETag("changed"); }},
      {"hash",
       [](SyncFileEntry& e) { e.SetHash(ByteVector(std::string(20, 'x').data(), 20), 5000, 2); }},
      {"path",
       [](SyncFileEntry& e) {
         e.GetRootDescriptor()->path = PathVector::FromString("a/c.txt", '/');
       }},
  };
  for (int32_t form : {1, 2}) {
    for (const auto& [name, change] : changes) {
      SCOPED_TRACE(testing::Message() << "form " << form << ": " << name);
      SyncFileEntry entry = MakeFormsFile("a/b.txt", 0);
      EXPECT_FALSE(Key().VerifyEntrySignature(entry, share_, form));
      ASSERT_TRUE(Key().SignEntry(entry, share_, form, false));
      EXPECT_TRUE(Key().VerifyEntrySignature(entry, share_, form));
      entry.SetHavePieces(1);
      entry.SetFlagByte(1, 0x5A);
      EXPECT_TRUE(Key().VerifyEntrySignature(entry, share_, form));
      change(entry);
      EXPECT_FALSE(Key().VerifyEntrySignature(entry, share_, form));
    }
  }

  // The two forms sign different messages.
  SyncFileEntry entry = MakeFormsFile("a/b.txt", 0);
  ASSERT_TRUE(Key().SignEntry(entry, share_, 1, false));
  EXPECT_FALSE(Key().VerifyEntrySignature(entry, share_, 2));
}

TEST_F(FolderKeySigningTest, RenewAndReadOnlyKeys) {
  SyncFileEntry entry = MakeFormsFile("a/b.txt", 0);
  const uint64_t before = entry.GetOTime();
  ASSERT_TRUE(Key().SignEntry(entry, share_, 2, true));
  EXPECT_NE(entry.GetOTime(), before);
  EXPECT_TRUE(Key().VerifyEntrySignature(entry, share_, 2));
  const ByteVector signature(entry.GetSignature(), 64);

  // A read-only key verifies with the public key but cannot sign.
  auto readOnly = FolderKey::FromSecretString(Key().GetSecret()->DeriveReadOnly(), 2);
  ASSERT_NE(readOnly, nullptr);
  ASSERT_TRUE(readOnly->GetSecret()->SetPublicKey(Key().GetSecret()->GetPublicKey()));
  EXPECT_TRUE(readOnly->VerifyEntrySignature(entry, share_, 2));
  entry.SetPerm(0600);
  EXPECT_FALSE(readOnly->SignEntry(entry, share_, 2, false));
  EXPECT_EQ(ByteVector(entry.GetSignature(), 64), signature);
}

// A folder signs its entries, and checks its peers', whenever its secret can
// sign, whatever transfer_job_sign_files says; with any other secret only
// when the setting asks. SignForPeers signs with a read-write secret alone,
// keeps the event id, and gives the signature SignEntry gives.
TEST_F(FolderKeySigningTest, AReadWriteSecretSignsWhateverTheSettingSays) {
  const std::shared_ptr<FolderKey> readWrite = share_.key;
  const std::shared_ptr<FolderKey> readOnly =
      FolderKey::FromSecretString(readWrite->GetSecret()->DeriveReadOnly(), 2);
  ASSERT_NE(readOnly, nullptr);
  ASSERT_TRUE(readOnly->GetSecret()->SetPublicKey(readWrite->GetSecret()->GetPublicKey()));
  const struct {
    const char* name;
    std::shared_ptr<FolderKey> key;
    int32_t signFiles;
    bool signs;
  } cases[] = {
      {"read-write, setting 0", readWrite, 0, true}, {"read-write, setting 1", readWrite, 1, true},
      {"read-only, setting 0", readOnly, 0, false},  {"read-only, setting 1", readOnly, 1, true},
      {"no key, setting 0", nullptr, 0, false},      {"no key, setting 1", nullptr, 1, true},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    share_.key = test.key;
    share_.signFiles = test.signFiles;
    EXPECT_EQ(share_.SignsEntries(), test.signs);
  }

  SyncFileEntry entry = MakeFormsFile("a/b.txt", 0);
  const uint64_t otime = entry.GetOTime();
  share_.key = readOnly;
  share_.SignForPeers(entry);
  EXPECT_EQ(entry.GetSignature(), nullptr);
  share_.key = readWrite;
  share_.SignForPeers(entry);
  ASSERT_NE(entry.GetSignature(), nullptr);
  EXPECT_EQ(entry.GetOTime(), otime);
  EXPECT_TRUE(readOnly->VerifyEntrySignature(entry, share_, 2));
  const ByteVector signature(entry.GetSignature(), 64);
  ASSERT_TRUE(Key().SignEntry(entry, share_, 2, false));
  EXPECT_EQ(ByteVector(entry.GetSignature(), 64), signature);
}

// Whatever transfer_job_sign_files says, a folder of a keyed secret takes a
// peer's entry only with the read-write key's signature: a read-write
// receiver, a read-only one holding the public key, and a read-only one
// without it (which can check nothing, so takes nothing yet). Only without
// a key does the setting decide.
TEST_F(FolderKeySigningTest, AKeyedFolderTakesOnlyWhatTheWriterSigned) {
  const std::shared_ptr<FolderKey> readWrite = share_.key;
  const std::shared_ptr<FolderKey> readOnly =
      FolderKey::FromSecretString(readWrite->GetSecret()->DeriveReadOnly(), 2);
  const std::shared_ptr<FolderKey> withoutPublicKey =
      FolderKey::FromSecretString(readWrite->GetSecret()->DeriveReadOnly(), 2);
  ASSERT_NE(readOnly, nullptr);
  ASSERT_NE(withoutPublicKey, nullptr);
  ASSERT_TRUE(readOnly->GetSecret()->SetPublicKey(readWrite->GetSecret()->GetPublicKey()));
  SyncFileEntry bySigner = MakeFormsFile("a/b.txt", 0);
  ASSERT_TRUE(readWrite->SignEntry(bySigner, share_, 2, false));
  const SyncFileEntry bare = MakeFormsFile("a/b.txt", 0);
  // A reader's change of a signed entry: the signature no longer holds.
  SyncFileEntry changed = bySigner;
  changed.SetPerm(0600);
  const struct {
    const char* name;
    std::shared_ptr<FolderKey> key;
    bool takesSigned;
    bool takesOthers;
  } receivers[] = {
      {"read-write", readWrite, true, false},
      {"read-only", readOnly, true, false},
      {"read-only without the public key", withoutPublicKey, false, false},
  };
  for (const int32_t signFiles : {0, 1}) {
    share_.signFiles = signFiles;
    for (const auto& receiver : receivers) {
      SCOPED_TRACE(std::string(receiver.name) + ", setting " + std::to_string(signFiles));
      share_.key = receiver.key;
      EXPECT_TRUE(share_.VerifiesEntries());
      EXPECT_EQ(share_.TakesRemoteEntry(bySigner), receiver.takesSigned);
      EXPECT_EQ(share_.TakesRemoteEntry(bare), receiver.takesOthers);
      EXPECT_EQ(share_.TakesRemoteEntry(changed), receiver.takesOthers);
    }
  }
  share_.key = nullptr;
  for (const int32_t signFiles : {0, 1}) {
    SCOPED_TRACE("no key, setting " + std::to_string(signFiles));
    share_.signFiles = signFiles;
    EXPECT_EQ(share_.VerifiesEntries(), signFiles != 0);
    EXPECT_EQ(share_.TakesRemoteEntry(bare), signFiles == 0);
  }
}

// An entry sent again unchanged keeps the signature made for it without a
// new one; any change of its shared state is signed anew, and a signature
// that differs from the one kept is checked in full.
TEST_F(FolderKeySigningTest, AnUnchangedEntryIsNotSignedAgain) {
  const std::shared_ptr<FolderKey> readOnly =
      FolderKey::FromSecretString(Key().GetSecret()->DeriveReadOnly(), 2);
  ASSERT_NE(readOnly, nullptr);
  ASSERT_TRUE(readOnly->GetSecret()->SetPublicKey(Key().GetSecret()->GetPublicKey()));
  SyncFileEntry entry = MakeFormsFile("a/b.txt", 0);
  share_.SignForPeers(entry);
  ASSERT_NE(entry.GetSignature(), nullptr);
  const ByteVector first(entry.GetSignature(), 64);
  for (int round = 0; round < 3; ++round) {
    share_.SignForPeers(entry);
    EXPECT_TRUE(Key().VerifyEntrySignature(entry, share_, 2));
  }
  EXPECT_EQ(Key().GetSignaturesMade(), 1u);
  EXPECT_EQ(ByteVector(entry.GetSignature(), 64), first);

  // The other form is another message.
  SyncFileEntry copy(entry);
  ASSERT_TRUE(Key().SignEntry(copy, share_, 1, false));
  EXPECT_EQ(Key().GetSignaturesMade(), 2u);
  EXPECT_TRUE(Key().VerifyEntrySignature(copy, share_, 1));

  const auto perm = entry.GetPerm();
  entry.SetPerm(0600);
  EXPECT_FALSE(Key().VerifyEntrySignature(entry, share_, 2));
  share_.SignForPeers(entry);
  EXPECT_EQ(Key().GetSignaturesMade(), 3u);
  EXPECT_NE(ByteVector(entry.GetSignature(), 64), first);
  EXPECT_TRUE(readOnly->VerifyEntrySignature(entry, share_, 2));

  // A signature of the same message that this key did not make is no hit:
  // the entry kept above, with one bit of its signature turned.
  entry.SetPerm(perm);
  ASSERT_TRUE(entry.SetSignature(first.data()));
  EXPECT_TRUE(Key().VerifyEntrySignature(entry, share_, 2));
  ByteVector forged(entry.GetSignature(), 64);
  forged[10] ^= 1;
  ASSERT_TRUE(entry.SetSignature(forged.data()));
  EXPECT_FALSE(Key().VerifyEntrySignature(entry, share_, 2));
  EXPECT_FALSE(readOnly->VerifyEntrySignature(entry, share_, 2));
  share_.SignForPeers(entry);
  EXPECT_EQ(Key().GetSignaturesMade(), 4u);
  EXPECT_EQ(ByteVector(entry.GetSignature(), 64), first);
}

// The memo keeps at most its capacity: full, it starts again.
TEST(EntrySignatureMemoTest, StaysWithinItsCapacity) {
  EntrySignatureMemo memo(4);
  const std::vector<uint8_t> signature(64, 7);
  std::vector<ByteVector> messages;
  for (uint8_t i = 0; i < 9; ++i) {
    const std::vector<uint8_t> bytes(20, i);
    messages.emplace_back(bytes.data(), bytes.size());
  }
  for (const ByteVector& message : messages) {
    memo.Add(2, message, signature.data());
    EXPECT_LE(memo.Size(), 4u);
    EXPECT_TRUE(memo.Holds(2, message, signature.data()));
    EXPECT_FALSE(memo.Holds(1, message, signature.data()));
  }
  EXPECT_FALSE(memo.Holds(2, messages[0], signature.data()));
  EXPECT_FALSE(memo.Holds(2, messages[8], nullptr));
}

}  // namespace
