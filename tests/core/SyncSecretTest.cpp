#include "core/SyncSecret.h"

#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>

#include "core/FolderKey.h"
#include "crypto/BaseHash.h"
#include "crypto/CryptoFactory.h"
#include "crypto/Ed25519.h"
#include "support/HexBytes.h"
#include "support/LogCapture.h"
#include "util/Base32.h"
#include "util/Base64.h"

namespace {

ByteVector Digest(std::unique_ptr<BaseHash> hash, const ByteVector& bytes) {
  ByteVector digest;
  digest.resize(hash->GetDigestSize());
  hash->Update(bytes);
  EXPECT_TRUE(hash->Final(digest.data(), digest.size()));
  return digest;
}

ByteVector Prefix(const ByteVector& bytes, size_t count) {
  return ByteVector(bytes.data(), count);
}

// The read-only key that an Ed25519 seed gives: the digest of its public key.
ByteVector ReadOnlyKeyOfSeed(const ByteVector& seed, std::unique_ptr<BaseHash> hash) {
  uint8_t publicKey[kEd25519PublicKeySize];
  uint8_t keyPair[kEd25519KeyPairSize];
  Ed25519DerivePublicKey(seed.data(), seed.size(), publicKey, keyPair);
  return Digest(std::move(hash), ByteVector(publicKey, sizeof(publicKey)));
}

std::shared_ptr<SyncSecret> Create(const std::string& text) {
  return CreateSyncSecretFromString(text);
}

class SyncSecretTest : public testing::Test {
 protected:
  ByteVector Random(size_t count) { return RandomBytes(random_, count); }
  std::mt19937_64 random_{7};
};

// Each format's read-write text and the read-only text of the same folder
// give the same share id, derived as each version says.
TEST_F(SyncSecretTest, ReadWriteAndReadOnlyTextsOfAFolderShareItsId) {
  struct Case {
    const char* name;
    std::string readWrite;
    std::string readOnly;
    ByteVector shareId;
  };
  const ByteVector seed4 = Random(32);
  const ByteVector readOnly4 = ReadOnlyKeyOfSeed(seed4, CreateSha2());
  const ByteVector seed2 = Random(20);
  const ByteVector readOnly2 = ReadOnlyKeyOfSeed(seed2, CreateSha1());
  const ByteVector bytes1 = Random(20);
  const ByteVector material1 = Prefix(Digest(CreateSha2(), bytes1), 20);
  // A long Base64 text: its key material repeats the digest of its bytes.
  const ByteVector bytes64 = Random(40);
  const ByteVector digest64 = Digest(CreateSha2(), bytes64);
  ByteVector material64 = digest64;
  material64.insert(material64.end(), digest64.begin(), digest64.begin() + 8);
  ByteVector readOnly64(reinterpret_cast<const unsigned char*>("RONLY"), 5);
  readOnly64.insert(readOnly64.end(), material64.begin(), material64.end());

  const Case cases[] = {
      {"version 4", "G" + EncodeBase32(seed4), "H" + EncodeBase32(readOnly4),
       Digest(CreateSha2(), readOnly4)},
      {"version 2", "A" + EncodeBase32(seed2), "B" + EncodeBase32(readOnly2),
       Digest(CreateSha1(), readOnly2)},
      {"version 1", EncodeBase32(bytes1), "R" + EncodeBase32(material1),
       Digest(CreateSha2(), material1)},
      {"version 1 Base64", Base64EncodeString(bytes64), Base64EncodeString(readOnly64),
       Digest(CreateSha2(), material64)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto readWrite = Create(c.readWrite);
    const auto readOnly = Create(c.readOnly);
    ASSERT_TRUE(readWrite);
    ASSERT_TRUE(readOnly);
    EXPECT_TRUE(readWrite->IsReadWrite());
    EXPECT_EQ(readOnly->GetAccessMode(), SyncSecret::kReadOnly);
    EXPECT_EQ(readWrite->GetShareId(), c.shareId);
    EXPECT_EQ(readOnly->GetShareId(), c.shareId);
  }
}

TEST_F(SyncSecretTest, TextsOfNoVersionMakeNoSecretAndAreReported) {
  const std::string good2 = "A" + EncodeBase32(Random(20));
  struct Case {
    std::string text;
    std::string line;
  };
  const Case cases[] = {
      {"", "Unable to create secret with magic  of len 0"},
      {"A" + good2.substr(2) + "!", "Unable to create secret with magic A of len 33"},
      {"Z" + good2.substr(1), "Unable to create secret with magic Z of len 33"},
      {good2.substr(0, 20), "Unable to create secret with magic A of len 20"},
      // A host does not make a wrong text right, and counts in the length.
      {good2.substr(0, 20) + "@h", "Unable to create secret with magic A of len 22"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    LogCapture capture;
    EXPECT_FALSE(Create(c.text));
    EXPECT_TRUE(capture.Contains(c.line));
  }
}

TEST_F(SyncSecretTest, TheHostFollowsTheFirstAt) {
  const std::string text = "A" + EncodeBase32(Random(20));
  struct Case {
    std::string given;
    std::string host;
  };
  const Case cases[] = {
      {text, ""}, {text + "@", ""}, {text + "@host", "host"}, {text + "@a@b", "a@b"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    const auto secret = Create(c.given);
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->GetHost(), c.host);
    EXPECT_EQ(secret->GetSecretWithHost().Text(), c.host.empty() ? text : c.given);
    EXPECT_EQ(secret->GetShareId(), Create(text)->GetShareId());
  }
}

// The lenient decoder takes lower case and dashes, which still count towards
// the length a version needs.
TEST_F(SyncSecretTest, LenientCharactersCountTowardsTheLength) {
  const std::string text = "A" + EncodeBase32(Random(20));
  std::string lower = text;
  for (size_t i = 1; i < lower.size(); ++i) lower[i] = static_cast<char>(tolower(lower[i]));
  EXPECT_EQ(Create(lower)->GetShareId(), Create(text)->GetShareId());
  // A dash in place of a character leaves fewer key bytes; an added one
  // makes the text too long.
  const auto dashed = Create(text.substr(0, 17) + "-" + text.substr(18));
  ASSERT_TRUE(dashed);
  EXPECT_NE(dashed->GetShareId(), Create(text)->GetShareId());
  LogCapture capture;
  EXPECT_FALSE(Create(text.substr(0, 17) + "-" + text.substr(17)));
}

TEST_F(SyncSecretTest, ANewSecretIsAReadWriteVersion2Text) {
  const Secrets::String first = SyncSecret::GenerateNew();
  const Secrets::String second = SyncSecret::GenerateNew();
  ASSERT_EQ(first.size(), 33u);
  EXPECT_EQ(first.Text()[0], 'A');
  EXPECT_NE(first.Text(), second.Text());
  const auto secret = CreateSyncSecret(first);
  ASSERT_TRUE(secret);
  EXPECT_TRUE(secret->IsReadWrite());
  EXPECT_EQ(secret->GetShareId().size(), 20u);
}

TEST_F(SyncSecretTest, AFolderKeyHoldsItsSecretAndHashingAlgorithm) {
  const Secrets::String text = SyncSecret::GenerateNew();
  EXPECT_FALSE(FolderKey::FromSecretString(Secrets::String("nonsense"), 1));
  EXPECT_FALSE(FolderKey::MakeShared(nullptr, 1));
  const auto key = FolderKey::FromSecretString(text, 1);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->GetHashingAlgo(), 1);
  EXPECT_EQ(FolderKey::FromSecretString(text, 7)->GetHashingAlgo(), 2);
  EXPECT_EQ(key->GetShareId(), key->GetSecret()->GetShareId());

  key->SetPeerID(PeerID::NewRandom());
  const auto other = CreateSyncSecret(SyncSecret::GenerateNew());
  const auto copy = FolderKey::CreateWithSecret(*key, other);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->GetSecret(), other);
  EXPECT_EQ(copy->GetHashingAlgo(), 1);
  EXPECT_FALSE(copy->GetPeerIDOrEmpty().IsSet());
}

}  // namespace
