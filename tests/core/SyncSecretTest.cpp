/*
 * Turns secret texts of the four formats into SyncSecret objects and checks what comes out: access
 * mode, share id, host, read-only text and signatures. The random tests work out the expected
 * values with Digest and ReadOnlyKeyOfSeed, so the hashing chain is spelled out here apart from
 * the class under test. The known-value tests take theirs from the table behind KnownSecrets,
 * which ToolLines rebuilds with shell tools, and some of them pick its rows by index. Secrets
 * change state in the later tests: a read-only one has to be given its public key before it
 * verifies, and a read-write one can be made read-only in place and upgraded back.
 */
#include "core/SyncSecret.h"

#include <gtest/gtest.h>
#include <regex.h>

#include <algorithm>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/FolderKey.h"
#include "crypto/BaseHash.h"
#include "crypto/CryptoFactory.h"
#include "crypto/Ed25519.h"
#include "logging/LogSecrets.h"
#include "support/HexBytes.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "util/Base32.h"
#include "util/Base64.h"

namespace {

// Takes over the hash object and uses it for a single digest, so each call needs a new one. The
// buffer gets its size from the hash: 20 bytes for SHA-1, 32 for the SHA-2 used here.
ByteVector Digest(std::unique_ptr<BaseHash> hash, const ByteVector& bytes) {
  ByteVector digest;
  digest.resize(hash->GetDigestSize());
  hash->Update(bytes);
  EXPECT_TRUE(hash->Final(digest.data(), digest.size()));
  return digest;
}

// The count is not checked against the size, so the caller must keep it within the bytes given.
ByteVector Prefix(const ByteVector& bytes, size_t count) {
  return ByteVector(bytes.data(), count);
}

// The read-only key that an Ed25519 seed gives: the digest of its public key.
ByteVector ReadOnlyKeyOfSeed(const ByteVector& seed, std::unique_ptr<BaseHash> hash) {
  // The derivation fills both buffers, but only the public key goes into the digest; the key pair
  // is dropped. The seed is passed with its own length, so a 20-byte version 2 seed goes in as it
  // is.
  uint8_t publicKey[kEd25519PublicKeySize];
  uint8_t keyPair[kEd25519KeyPairSize];
  Ed25519DerivePublicKey(seed.data(), seed.size(), publicKey, keyPair);
  return Digest(std::move(hash), ByteVector(publicKey, sizeof(publicKey)));
}

// The result is null for a text that fits no version, so tests assert it before they use it.
std::shared_ptr<SyncSecret> Create(const std::string& text) {
  return CreateSyncSecretFromString(text);
}

class SyncSecretTest : public testing::Test {
 protected:
  // The generator starts from a fixed number and GoogleTest builds the fixture anew for each test,
  // so a failure comes back with the same bytes on the next run.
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
  // A 32-byte seed takes 52 Base32 characters, since 256 bits over 5 make 51.2, and the version
  // letter brings the text to 53. The 20-byte seeds take exactly 32, or 33 with the letter.
  const ByteVector seed4 = Random(32);
  const ByteVector readOnly4 = ReadOnlyKeyOfSeed(seed4, CreateSha2());
  const ByteVector seed2 = Random(20);
  const ByteVector readOnly2 = ReadOnlyKeyOfSeed(seed2, CreateSha1());
  const ByteVector bytes1 = Random(20);
  // Version 1 cuts the 32-byte digest to the length of its own bytes, here 20. The read-only text
  // then carries this material itself, not the bytes it came from.
  const ByteVector material1 = Prefix(Digest(CreateSha2(), bytes1), 20);
  // A long Base64 text: its key material repeats the digest of its bytes.
  const ByteVector bytes64 = Random(40);
  const ByteVector digest64 = Digest(CreateSha2(), bytes64);
  ByteVector material64 = digest64;
  // The material is as long as the bytes it stands for: 40 bytes need the whole 32-byte digest and
  // then its first 8 bytes again.
  material64.insert(material64.end(), digest64.begin(), digest64.begin() + 8);
  // The marker is five raw bytes without a closing zero, put before the material inside the
  // Base64, so the decoded read-only text is 45 bytes long.
  ByteVector readOnly64(reinterpret_cast<const unsigned char*>("RONLY"), 5);
  readOnly64.insert(readOnly64.end(), material64.begin(), material64.end());

  // The version 1 text has no letter of its own. Its random first character may equal a version
  // letter, and then its length of 32 instead of 33 tells it apart.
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
    // Both pointers are asserted before anything reads them, so a refused text ends the test with
    // a message and not with a crash.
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
  // Each row breaks one thing. The second keeps the length of 33 (1 + 31 + 1) but ends in a
  // character outside the alphabet, the third has an unknown letter, and the fourth is cut to 20.
  // An empty text has no first character, which leaves two spaces in the expected line.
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
    // A new capture for each case, made before the call, keeps a line logged for an earlier text
    // from satisfying this one.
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
  // Only the first @ separates, so a later one belongs to the host: the text with "@a@b" gives
  // "a@b".
  const Case cases[] = {
      {text, ""}, {text + "@", ""}, {text + "@host", "host"}, {text + "@a@b", "a@b"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    const auto secret = Create(c.given);
    ASSERT_TRUE(secret);
    EXPECT_EQ(secret->GetHost(), c.host);
    // An @ with nothing after it is not kept: the text comes back without it.
    EXPECT_EQ(secret->GetSecretWithHost().Text(), c.host.empty() ? text : c.given);
    EXPECT_EQ(secret->GetShareId(), Create(text)->GetShareId());
  }
}

// The lenient decoder takes lower case and dashes, which still count towards
// the length a version needs.
TEST_F(SyncSecretTest, LenientCharactersCountTowardsTheLength) {
  const std::string text = "A" + EncodeBase32(Random(20));
  std::string lower = text;
  // Starts at 1 because the first character is the version letter, which has to keep its case.
  for (size_t i = 1; i < lower.size(); ++i) lower[i] = static_cast<char>(tolower(lower[i]));
  EXPECT_EQ(Create(lower)->GetShareId(), Create(text)->GetShareId());
  // A dash in place of a character leaves fewer key bytes; an added one
  // makes the text too long.
  const auto dashed = Create(text.substr(0, 17) + "-" + text.substr(18));
  // The dash holds one of the 33 places, so the length still fits. The 31 characters left after
  // the letter carry 155 bits, at most 19 whole bytes, and the share id therefore differs.
  ASSERT_TRUE(dashed);
  EXPECT_NE(dashed->GetShareId(), Create(text)->GetShareId());
  LogCapture capture;
  // Here the dash is put in before character 17 and nothing is taken out, which makes 34
  // characters.
  EXPECT_FALSE(Create(text.substr(0, 17) + "-" + text.substr(17)));
}

TEST_F(SyncSecretTest, ANewSecretIsAReadWriteVersion2Text) {
  const Secrets::String first = SyncSecret::GenerateNew();
  const Secrets::String second = SyncSecret::GenerateNew();
  // The version letter and 32 Base32 characters for 20 bytes.
  ASSERT_EQ(first.size(), 33u);
  EXPECT_EQ(first.Text()[0], 'A');
  EXPECT_NE(first.Text(), second.Text());
  const auto secret = CreateSyncSecret(first);
  ASSERT_TRUE(secret);
  EXPECT_TRUE(secret->IsReadWrite());
  // Version 2 hashes with SHA-1, hence 20 bytes; version 4 ids have 32.
  EXPECT_EQ(secret->GetShareId().size(), 20u);
}

// A read-write secret holds its read-only text too, so that the log masks
// both while the folder lives, and neither once it is gone.
TEST_F(SyncSecretTest, BothTextsOfAReadWriteSecretAreMaskedInTheLogWhileHeld) {
  // Masking is recognised by a changed length alone, so a mask exactly as long as the text would
  // go unnoticed here. The line is a local copy, which Mask may overwrite.
  const auto masks = [](const std::string& text) {
    std::string line = "quoted " + text + " here";
    return LogSecrets::Instance().Mask(line.data(), line.size()) != line.size();
  };
  // Plain string copies that outlive the block below, so the same texts can be tried again after
  // the secret is destroyed.
  std::string readWrite;
  std::string readOnly;
  {
    // The new text is passed on as a temporary, which leaves no other named holder of it in this
    // block.
    const auto secret = CreateSyncSecret(SyncSecret::GenerateNew());
    ASSERT_TRUE(secret);
    readWrite = secret->GetSecretWithHost().Text();
    readOnly = secret->DeriveReadOnly().Text();
    EXPECT_TRUE(masks(readWrite));
    EXPECT_TRUE(masks(readOnly));
  }
  EXPECT_FALSE(masks(readWrite));
  EXPECT_FALSE(masks(readOnly));
}

TEST_F(SyncSecretTest, AFolderKeyHoldsItsSecretAndHashingAlgorithm) {
  const Secrets::String text = SyncSecret::GenerateNew();
  // Neither a text that makes no secret nor a null secret gives a key.
  EXPECT_FALSE(FolderKey::FromSecretString(Secrets::String("nonsense"), 1));
  EXPECT_FALSE(FolderKey::MakeShared(nullptr, 1));
  const auto key = FolderKey::FromSecretString(text, 1);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->GetHashingAlgo(), 1);
  // The number 7 is not kept as given but comes back as 2, while 1 above stays 1.
  EXPECT_EQ(FolderKey::FromSecretString(text, 7)->GetHashingAlgo(), 2);
  EXPECT_EQ(key->GetShareId(), key->GetSecret()->GetShareId());

  // Set before the copy is made; otherwise the last check, that the copy has no peer id, would
  // prove nothing.
  key->SetPeerID(PeerID::NewRandom());
  const auto other = CreateSyncSecret(SyncSecret::GenerateNew());
  const auto copy = FolderKey::CreateWithSecret(*key, other);
  ASSERT_TRUE(copy);
  // Compares pointers: the copy shares the given secret object. The hashing algorithm comes from
  // the old key, the peer id does not.
  EXPECT_EQ(copy->GetSecret(), other);
  EXPECT_EQ(copy->GetHashingAlgo(), 1);
  EXPECT_FALSE(copy->GetPeerIDOrEmpty().IsSet());
}

// Shell functions over hexadecimal texts, for expected values made by the
// system's own tools.
constexpr const char* kToolPrelude = R"(set -e
h2b() { xxd -r -p; }
b2h() { xxd -p -c 256; }
b32() { base32 -w0 | tr -d =; }
sha256() { sha256sum | cut -c1-64; }
sha1() { sha1sum | cut -c1-40; }
# The Ed25519 public key of a raw 32-byte seed, read as PKCS#8 by openssl.
pub() { (printf 302e020100300506032b657004220420; cat) | h2b |
        openssl pkey -inform DER -pubout -outform DER | tail -c 32 | b2h; }
# Versions 2 and 4: seed, the seed padded to 32 bytes, the read-write and the
# read-only letter, and the digest that makes the read-only key.
keyed() { key=$(printf %s $2 | pub | h2b | $5)
          echo $3$(printf %s $1 | h2b | b32)
          echo $4$(printf %s $key | h2b | b32)
          printf %s $key | h2b | $5; }
)";

// The lines a bash script prints.
std::vector<std::string> ToolLines(const std::string& script) {
  // The folder has to live until the command has run, because the script is a file inside it.
  TempFolder folder;
  const std::string path = folder.Write("expected.sh", std::string(kToolPrelude) + script);
  std::string output;
  // A value-returning function cannot use ASSERT, so a failed script is recorded and the lines
  // printed so far are still returned. Callers therefore check the count before they index.
  EXPECT_EQ(RunCommand("bash " + path, &output), 0) << script;
  std::vector<std::string> lines;
  std::istringstream stream(output);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The RFC 8032 test 1 key and its signature of the empty message.
constexpr const char* kRfcSeed = "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60";
constexpr const char* kRfcEmptySignature =
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9"
    "b46bd25bf5f0595bbe24655141438e7a100b";

// One folder with its expected values. Tests refer to rows by position (0 is version 4, 1 is
// version 2, 2 is version 1), so a new row belongs at the end.
struct KnownSecret {
  const char* name;
  const char* readWrite;
  const char* readOnly;
  const char* shareId;
  // What GetFormatGeneration returns: 2 for the text starting with G and 1 for A. The version 1
  // text also starts with A and so gives 1, and the Base64 text, starting with I, gives 0.
  int generation;
  // Prints the read-write text, the read-only text and the share id.
  std::string script;
};

// The table is built on the first call and lives until the program ends, so references to its rows
// stay valid. Versions 1 and 2 use the same 20 bytes and still get different share ids.
const std::vector<KnownSecret>& KnownSecrets() {
  static const std::vector<KnownSecret> kSecrets = {
      {"version 4 of the RFC 8032 seed", "GTVQ3DHPP7VNGBOUEJL2JF3BMYRCETRLJPMZGSGLQHOWAGHFOP5QA",
       "HEH7DDX5BKSRGCYTL7BKAI36SE4NXX3KLNK7ELKSYQ57PI74XEG4Q",
       "88d25bd4c15a334e9e34745730612a0c010eed4ab239e2b5fbca02c959c958be", 2,
       std::string("keyed ") + kRfcSeed + " " + kRfcSeed + " G H sha256\n"},
      // A 20-byte seed is padded with zero bytes to the Ed25519 seed.
      {"version 2", "AAAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQT", "BZDEYBNM45UQ3CRVKAFCM7SMKXQ5U7MNY",
       "4a308bcc45c1f962ff817e6e7d5446d3bb0fc746", 1,
       "keyed 000102030405060708090a0b0c0d0e0f10111213 "
       "000102030405060708090a0b0c0d0e0f10111213000000000000000000000000 A B sha1\n"},
      // The key material is the digest of the bytes, cut to their length.
      {"version 1", "AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQT", "R46XL6V37MBAS6AYS2RBMOCQ7UYKIYCIL",
       // The generation goes by the first character alone.
       "33bc3a3263f6c6cd7522eac5a2529a00b6bce46d38e1643ba2023b5f217eb49b", 1,
       R"(bytes=000102030405060708090a0b0c0d0e0f10111213
material=$(printf %s $bytes | h2b | sha256 | cut -c1-40)
printf %s $bytes | h2b | b32; echo
echo R$(printf %s $material | h2b | b32)
printf %s $material | h2b | sha256
)"},
      {"version 1 in Base64", "ICEiIyQlJicoKSorLC0uLzAxMjM0NTY3ODk6Ozw9Pj8=",
       "Uk9OTFly27czbHZ4ACP4PaTDVfLu6oVzOxPTR3aXkXeQwSKQhA==",
       "4408d6caade48539de89d98f915de91ff83140420bc5f5708a7f59a3114bcc5d", 0,
       R"(bytes=202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f
material=$(printf %s $bytes | h2b | sha256)
printf %s $bytes | h2b | base64 -w0; echo
(printf RONLY; printf %s $material | h2b) | base64 -w0; echo
printf %s $material | h2b | sha256
)"},
  };
  return kSecrets;
}

// The texts, derived from their seeds by the system's tools, agree with the
// known values, and the agent derives the same from the read-write texts.
TEST(SyncSecretKnownValuesTest, ReadOnlyTextsAndShareIdsAgreeWithTheSystemTools) {
  for (const KnownSecret& known : KnownSecrets()) {
    SCOPED_TRACE(known.name);
    const std::vector<std::string> expected = ToolLines(known.script);
    ASSERT_EQ(expected.size(), 3u);
    // The tools are compared with the table first. A failure here points to the table or the
    // tools, one further down to the agent's own derivation.
    EXPECT_EQ(expected[0], known.readWrite);
    EXPECT_EQ(expected[1], known.readOnly);
    EXPECT_EQ(expected[2], known.shareId);

    const auto readWrite = Create(known.readWrite);
    const auto readOnly = Create(known.readOnly);
    ASSERT_TRUE(readWrite);
    ASSERT_TRUE(readOnly);
    EXPECT_EQ(readWrite->DeriveReadOnly().Text(), known.readOnly);
    EXPECT_EQ(readWrite->GetShareId(), HexBytes(known.shareId));
    EXPECT_EQ(readOnly->GetShareId(), HexBytes(known.shareId));
    // The read-only text holds a digest and cannot give back the seed, so equal key material shows
    // that the read-write secret uses what both texts can yield.
    EXPECT_EQ(readOnly->GetKeyMaterial(), readWrite->GetKeyMaterial());
    EXPECT_EQ(readWrite->GetFormatGeneration(), known.generation);
    EXPECT_FALSE(readWrite->IsMasterForm());
    EXPECT_TRUE(readWrite->HasNoHost());
    EXPECT_TRUE(IsShareIdLength(readWrite->GetShareId()));
    // The host goes along with the read-only text.
    const auto hosted = Create(std::string(known.readWrite) + "@servers.example");
    EXPECT_EQ(hosted->DeriveReadOnlyWithHost().Text(),
              std::string(known.readOnly) + "@servers.example");
    EXPECT_EQ(hosted->GetReadOnlySecretWithHost(),
              std::string(known.readOnly) + "@servers.example");
    EXPECT_FALSE(hosted->HasNoHost());
    // The host counts in the comparison, although it plays no part in the share id. Two separate
    // objects with the same text and host are equal, as the next check shows.
    EXPECT_FALSE(hosted->Equals(*readWrite));
    EXPECT_TRUE(Create(std::string(known.readWrite) + "@servers.example")->Equals(*hosted));
  }
}

TEST(SyncSecretKnownValuesTest, Version4SignsAsEd25519AndVersion2SignsTheSha1Digest) {
  const auto secret = Create(KnownSecrets()[0].readWrite);
  const ByteVector signature = secret->Sign(ByteVector());
  EXPECT_EQ(signature, HexBytes(kRfcEmptySignature));
  EXPECT_TRUE(secret->VerifySignature(ByteVector(), signature));
  const ByteVector message(reinterpret_cast<const uint8_t*>("entry"), 5);
  // The signature belongs to the empty message, so it must fail for another one.
  EXPECT_FALSE(secret->VerifySignature(message, signature));
  ByteVector damaged = signature;
  // A single flipped bit is enough to spoil the signature; the check after it passes one that is a
  // byte short of the 64.
  damaged[10] ^= 1;
  EXPECT_FALSE(secret->VerifySignature(ByteVector(), damaged));
  EXPECT_FALSE(secret->VerifySignature(ByteVector(), Prefix(signature, 63)));

  const auto version2 = Create(KnownSecrets()[1].readWrite);
  const ByteVector signature2 = version2->Sign(message);
  // Asserted first because Ed25519Verify below gets only a pointer to the signature and no length.
  ASSERT_EQ(signature2.size(), kEd25519SignatureSize);
  const ByteVector digest = Digest(CreateSha1(), message);
  // Goes round the class to show what was signed: the 20-byte SHA-1 digest, not the message.
  // VerifySignature takes the message itself and has to hash it on its own.
  EXPECT_TRUE(Ed25519Verify(digest.data(), digest.size(), signature2.data(),
                            version2->GetPublicKey().data()));
  EXPECT_TRUE(version2->VerifySignature(message, signature2));

  // Version 1 has no key pair: nothing is signed and everything verifies.
  const auto version1 = Create(KnownSecrets()[2].readWrite);
  EXPECT_TRUE(version1->Sign(message).empty());
  EXPECT_TRUE(version1->VerifySignature(message, signature));
  EXPECT_FALSE(version1->HasSigningKey());
  // IsReadWrite is true for a version 1 read-write text, as the first test shows, yet
  // HasWriteAccess is not: in the cases here it goes with having a signing key.
  EXPECT_FALSE(version1->HasWriteAccess());
  EXPECT_TRUE(version1->GetPublicKey().empty());
}

// A read-only secret verifies only once it holds the public key its
// read-only key was hashed from, and never signs.
TEST(SyncSecretKnownValuesTest, AReadOnlySecretVerifiesWithThePublicKeyItWasGiven) {
  // Just the rows for versions 4 and 2, which have key pairs.
  for (size_t row : {0u, 1u}) {
    const KnownSecret& known = KnownSecrets()[row];
    SCOPED_TRACE(known.name);
    const auto readWrite = Create(known.readWrite);
    const auto readOnly = Create(known.readOnly);
    const ByteVector message(reinterpret_cast<const uint8_t*>("entry"), 5);
    const ByteVector signature = readWrite->Sign(message);
    EXPECT_TRUE(readWrite->HasSigningKey());
    EXPECT_TRUE(readWrite->HasWriteAccess());
    EXPECT_FALSE(readOnly->HasSigningKey());
    EXPECT_FALSE(readOnly->HasWriteAccess());
    {
      // No public key is held yet, so the refusal is expected to leave a failed assertion in the
      // log; the capture lets the test look for it.
      LogCapture capture;
      EXPECT_FALSE(readOnly->VerifySignature(message, signature));
      EXPECT_TRUE(readOnly->Sign(message).empty());
      EXPECT_TRUE(capture.Contains("assert failed"));
    }
    const Secrets::Blob& publicKey = readWrite->GetPublicKey();
    {
      LogCapture capture;
      for (size_t size : {31u, 33u}) {
        // Builds keys on both sides of the right size of 32: for 31 the key is cut, and for 33 all
        // 32 bytes are taken and one more is appended below.
        Secrets::Blob wrongSize(ByteVector(publicKey.data(), std::min(size, publicKey.size())));
        if (size > publicKey.size()) wrongSize.Append("x", 1);
        EXPECT_FALSE(readOnly->SetPublicKey(wrongSize));
      }
      // A read-write secret refuses even its own public key, since it derives that from its seed.
      EXPECT_FALSE(readWrite->SetPublicKey(publicKey));
    }
    Secrets::Blob otherKey = publicKey;
    // The length is right and one bit is wrong, so this refusal has to come from comparing the
    // digest with the read-only key.
    otherKey.data()[0] ^= 1;
    EXPECT_FALSE(readOnly->SetPublicKey(otherKey));
    // The refused attempts must leave nothing behind, or the later success could not be told from
    // them.
    EXPECT_TRUE(readOnly->GetPublicKey().empty());
    ASSERT_TRUE(readOnly->SetPublicKey(publicKey));
    EXPECT_EQ(readOnly->GetPublicKey(), publicKey);
    EXPECT_TRUE(readOnly->VerifySignature(message, signature));
  }
}

TEST(SyncSecretKnownValuesTest, Version2BecomesReadOnlyAndIsUpgradedBackFromItsReadWriteText) {
  const KnownSecret& known = KnownSecrets()[1];
  const auto secret = Create(std::string(known.readWrite) + "@h");
  // A copy and not a reference, because the secret is changed next and the old value is needed for
  // comparison.
  const Secrets::Blob publicKey = secret->GetPublicKey();
  // Works on the object in place: text and access mode change and the signing key goes, while
  // host, share id and public key stay.
  secret->MakeReadOnly();
  EXPECT_EQ(secret->GetSecretWithHost().Text(), std::string(known.readOnly) + "@h");
  EXPECT_EQ(secret->GetAccessMode(), SyncSecret::kReadOnly);
  EXPECT_FALSE(secret->HasSigningKey());
  EXPECT_EQ(secret->GetShareId(), HexBytes(known.shareId));
  EXPECT_EQ(secret->GetPublicKey(), publicKey);

  // A secret of another folder or another version is refused, and nothing
  // changes.
  {
    LogCapture capture;
    // Three refusals for three reasons: same version but another folder, another version, and
    // null. Each has to log exactly one failed assertion, which the count of 3 below checks.
    EXPECT_FALSE(secret->UpgradeFrom(CreateSyncSecret(SyncSecret::GenerateNew())));
    EXPECT_FALSE(secret->UpgradeFrom(Create(KnownSecrets()[0].readWrite)));
    EXPECT_FALSE(secret->UpgradeFrom(nullptr));
    const std::vector<std::string> lines = capture.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                              return line.find("assert failed") != std::string::npos;
                            }),
              3);
  }
  EXPECT_EQ(secret->GetAccessMode(), SyncSecret::kReadOnly);
  // Upgrading a secret from itself is accepted.
  EXPECT_TRUE(secret->UpgradeFrom(secret));

  // A read-only upgrade without a public key keeps the one held.
  EXPECT_TRUE(secret->UpgradeFrom(Create(known.readOnly)));
  EXPECT_EQ(secret->GetPublicKey(), publicKey);
  // The host is taken from the secret given: "@h" is gone because the read-only text came without
  // one.
  EXPECT_TRUE(secret->HasNoHost());

  EXPECT_TRUE(secret->UpgradeFrom(Create(known.readWrite)));
  EXPECT_TRUE(secret->IsReadWrite());
  EXPECT_EQ(secret->GetSecretWithHost().Text(), known.readWrite);
  const ByteVector message(reinterpret_cast<const uint8_t*>("m"), 1);
  // Signing works again, so the upgrade brought back the key pair and not just the text.
  EXPECT_TRUE(secret->VerifySignature(message, secret->Sign(message)));
}

TEST(SyncSecretKnownValuesTest, ANewVersion4TextAndAStandInForALostSecret) {
  regex_t form;
  // The pattern wants the letter and 52 characters, the Base32 length of 32 bytes. The repeat
  // count in braces needs the extended syntax, and without submatches regexec can be given none to
  // fill.
  ASSERT_EQ(regcomp(&form, "^G[A-Z2-7]{52}$", REG_EXTENDED | REG_NOSUB), 0);
  const Secrets::String first = SyncSecret::GenerateNewV4();
  // An EXPECT, so that a mismatch still reaches regfree. The message shows the length and not the
  // secret text.
  EXPECT_EQ(regexec(&form, first.Text().c_str(), 0, nullptr, 0), 0) << first.size();
  regfree(&form);
  EXPECT_NE(first.Text(), SyncSecret::GenerateNewV4().Text());
  const auto secret = CreateSyncSecret(first);
  ASSERT_TRUE(secret);
  EXPECT_TRUE(secret->HasSigningKey());
  EXPECT_EQ(secret->GetShareId().size(), 32u);

  LogCapture capture;
  EXPECT_FALSE(Create("x"));
  EXPECT_TRUE(capture.Contains("Unable to create secret with magic x of len 1"));

  const ByteVector shareId = Create(KnownSecrets()[0].readWrite)->GetShareId();
  // Knows the folder by its share id alone. It gets its own copy of the id, as the original is
  // compared with it afterwards.
  SyncSecret_Bad lost{ByteVector(shareId)};
  EXPECT_EQ(lost.GetShareId(), shareId);
  EXPECT_FALSE(lost.IsValid());
  EXPECT_FALSE(lost.IsSecretFormat());
  // False although no host was given, so for such a secret this answer does not mean that there is
  // one.
  EXPECT_FALSE(lost.HasNoHost());
  EXPECT_FALSE(lost.HasSigningKey());
  EXPECT_TRUE(lost.DeriveReadOnly().empty());
  // The length must be exactly that of a digest: 20 passes and 21 does not, while the known values
  // above cover 32 as well.
  EXPECT_FALSE(IsShareIdLength(Prefix(shareId, 21)));
  EXPECT_TRUE(IsShareIdLength(Prefix(shareId, 20)));
}

}  // namespace
