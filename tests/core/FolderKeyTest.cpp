/*
 * Covers the life of a folder key: made from a secret's text, asked for its tag, hex id and hash
 * provider, written into a dictionary and read back. Most storage tests run WriteStored and then
 * FromDict with an AppSecrets object whose settings key is known, so a result depends on that key
 * and the dictionary alone. Where a secret can't be read, FromDict gives either a placeholder
 * holding the caller's share id or null, and the tests tell the two apart by what they pass for
 * the share id and the stored flag. Fixed secret texts serve wherever a literal result is
 * compared, random ones where the rule must hold for whatever bytes turn up.
 */
#include "core/FolderKey.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/PeerID.h"
#include "core/SyncSecret.h"
#include "crypto/AppSecrets.h"
#include "crypto/Sha2.h"
#include "support/LogCapture.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"

namespace {

// Takes the last two bytes as four upper-case digits, so a tail of 0x12 0xAB gives "12AB". The
// size must be at least 2, as size - 2 is unsigned and would wrap. The buffer holds the four
// digits and the terminator.
std::string HexTail(const uint8_t* bytes, size_t size) {
  char text[5];
  std::snprintf(text, sizeof text, "%02X%02X", bytes[size - 2], bytes[size - 1]);
  return text;
}

}  // namespace

// The tag is printed into every log line of a folder, so it must be plain text
// whatever bytes the share id holds, and follow the folder's own peer id.
TEST(FolderKeyTest, TagIsTheShareIdTailAndThePeerIdTail) {
  // Random secrets give a different share id each round, so tails with unprintable bytes or
  // leading zero digits get their turn.
  for (int round = 0; round < 64; ++round) {
    const auto key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2);
    ASSERT_NE(key, nullptr);
    const ByteVector& shareId = key->GetShareId();
    EXPECT_EQ(key->GetTag(), HexTail(shareId.data(), shareId.size()) + ":0000");
    // Four digits, a colon and four digits.
    EXPECT_EQ(key->GetLogTag().size(), 9u);

    const PeerID peer = PeerID::NewRandom();
    // The tag has been read before this call, so a tag fixed at its first reading would fail the
    // next check.
    key->SetPeerID(peer);
    EXPECT_EQ(key->GetTag(),
              HexTail(shareId.data(), shareId.size()) + ":" + HexTail(peer.data(), PeerID::kSize));
  }
  EXPECT_EQ(std::string(FolderKey::NoKeyTag().begin(), FolderKey::NoKeyTag().end()), "0000:0000");
}

// Every digest of a folder comes from its key's provider: SHA-1 for algorithm
// 1, SHA-256 for anything else, whichever purpose asks.
TEST(FolderKeyTest, HashProviderFollowsTheAlgorithm) {
  // The second column is what the provider reports, which need not be what was asked: algorithm 0
  // reports 2. The digests are those of the text "abc".
  const struct {
    int32_t algorithm;
    int32_t providerAlgorithm;
    const char* abcDigest;
  } kCases[] = {
      {1, 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {2, 2, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {0, 2, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : kCases) {
    const auto key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), c.algorithm);
    ASSERT_NE(key, nullptr);
    const HashProvider& provider = key->GetHashProvider();
    EXPECT_EQ(provider.GetAlgorithm(), c.providerAlgorithm);
    // Addresses are compared: the key refers to the shared provider of its algorithm and holds no
    // copy.
    EXPECT_EQ(&provider, &HashProvider::ForAlgorithm(c.algorithm));
    std::unique_ptr<BaseHash> hashes[] = {provider.CreateTreeHash(), provider.CreateFileHash(),
                                          provider.CreatePieceHash()};
    for (auto& hash : hashes) {
      // The output buffer below is sized from the hash, so a mismatch stops the test here.
      ASSERT_EQ(hash->GetDigestSize(), provider.GetDigestSize());
      hash->Update("abc", 3);
      std::vector<unsigned char> out(hash->GetDigestSize());
      ASSERT_TRUE(hash->Final(out.data(), out.size()));
      std::string hex;
      for (unsigned char b : out) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
      }
      EXPECT_EQ(hex, c.abcDigest) << c.algorithm;
    }
  }
}

namespace {

// Each read-only text belongs to the read-write text of the same version above it: its secret
// accepts that one's public key. They are fixed so that tags and hex ids can be compared with
// literals.
constexpr const char* kV4Text = "GTVQ3DHPP7VNGBOUEJL2JF3BMYRCETRLJPMZGSGLQHOWAGHFOP5QA";
constexpr const char* kV4ReadOnly = "HEH7DDX5BKSRGCYTL7BKAI36SE4NXX3KLNK7ELKSYQ57PI74XEG4Q";
constexpr const char* kV2Text = "AAAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQT";
constexpr const char* kV2ReadOnly = "BZDEYBNM45UQ3CRVKAFCM7SMKXQ5U7MNY";
constexpr const char* kV1Text = "AAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQT";

// Two digits per byte, leading zero included, so the result is exactly twice as long as the input.
std::string LowerHex(const unsigned char* data, size_t length) {
  std::string hex;
  for (size_t i = 0; i < length; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", data[i]);
    hex += two;
  }
  return hex;
}

// Gives the 32 digest bytes themselves, not hex. They may include zero bytes, so the string is
// built with an explicit length.
std::string RawSha256(const std::string& bytes) {
  unsigned char digest[Sha2::kDigestSize];
  Sha2 sha;
  EXPECT_TRUE(sha.Update(bytes.data(), bytes.size()).Final(digest, sizeof digest));
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

// A process-independent key state with a known settings key.
class KeyedSecrets {
 public:
  // The key is 32 copies of one character, the size AES-256 needs; braces instead of parentheses
  // would make a two-character string. InstallKey takes the key together with its SHA-256.
  // Different fill characters stand for different settings keys.
  explicit KeyedSecrets(char fill) : key_(32, fill) {
    EXPECT_TRUE(secrets_.InstallKey(key_.data(), key_.size(), RawSha256(key_)));
  }
  AppSecrets& Get() { return secrets_; }
  // The form openssl's -K option expects, 64 digits here.
  std::string KeyHex() const {
    return LowerHex(reinterpret_cast<const unsigned char*>(key_.data()), key_.size());
  }

 private:
  std::string key_;
  AppSecrets secrets_;
};

// Copies by length, so zero bytes inside the string are kept.
ByteVector Filled(const std::string& bytes) {
  return ByteVector(bytes.data(), bytes.size());
}

// Zero bytes except for the last two, the ones a tag shows. The size must be at least 2.
ByteVector ShareIdEndingIn(size_t size, uint8_t high, uint8_t low) {
  std::string bytes(size, '\0');
  bytes[size - 2] = static_cast<char>(high);
  bytes[size - 1] = static_cast<char>(low);
  return Filled(bytes);
}

// Returns the entry as it stands in the dictionary, without decrypting it.
std::string StoredSecret(const BencEntity& dict) {
  return dict.AsDict().GetString("secret");
}

}  // namespace

// The known texts give their share id's last two bytes as the tag and the
// share id as lower-case hex; a text that is no secret gives no key.
TEST(FolderKeyTest, KnownSecretsGiveTheirTagAndHexId) {
  // Both V4 texts lead to one share id, so read-write and read-only members of a folder log the
  // same first half. The tag repeats the end of the hex id in upper case: "...c958be" gives
  // "58BE". The V2 id has 20 bytes, the V4 one 32.
  const struct {
    const char* text;
    const char* tag;
    const char* hexId;
  } kCases[] = {
      {kV4Text, "58BE:0000", "88d25bd4c15a334e9e34745730612a0c010eed4ab239e2b5fbca02c959c958be"},
      {kV4ReadOnly, "58BE:0000",
       "88d25bd4c15a334e9e34745730612a0c010eed4ab239e2b5fbca02c959c958be"},
      {kV2Text, "C746:0000", "4a308bcc45c1f962ff817e6e7d5446d3bb0fc746"},
  };
  for (const auto& c : kCases) {
    const auto key = FolderKey::Create(c.text, 1);
    ASSERT_NE(key, nullptr) << c.text;
    EXPECT_EQ(key->GetTag(), c.tag) << c.text;
    EXPECT_EQ(key->GetHexID(), c.hexId) << c.text;
    EXPECT_EQ(key->GetHashingAlgo(), 1) << "the caller's algorithm holds on creation";
  }
  // Failure is a null pointer, both for unreadable text and for a missing secret, so callers have
  // to check the result.
  EXPECT_EQ(FolderKey::Create("not a secret", 1), nullptr);
  EXPECT_EQ(FolderKey::MakeShared(nullptr, 1), nullptr);

  // This kind of secret is built straight from a share id, which lets the test choose the bytes of
  // the tag.
  const auto key =
      FolderKey::MakeShared(std::make_shared<SyncSecret_Bad>(ShareIdEndingIn(32, 0x12, 0xAB)), 1);
  EXPECT_EQ(key->GetTag(), "12AB:0000");
  // A last byte of 7 after a zero byte must show as "0007", with its leading zeros.
  const ByteVector peer = Filled(std::string(PeerID::kSize - 1, '\0') + '\x07');
  key->SetPeerID(PeerID::FromBytes(peer));
  EXPECT_EQ(key->GetTag(), "12AB:0007");
  EXPECT_EQ(key->GetPeerIDOrEmpty(), PeerID::FromBytes(peer));
}

// Access rights, host suffix and hashing algorithm play no part: the read-write key with algorithm
// 2 matches the read-only one with a host and algorithm 1. A null key or a text that is no secret
// simply doesn't match.
TEST(FolderKeyTest, SameShareComparesShareIdsOnly) {
  const auto readWrite = FolderKey::Create(kV4Text, 2);
  const auto readOnly = FolderKey::Create(std::string(kV4ReadOnly) + "@host.example", 1);
  const auto other = FolderKey::Create(kV2Text, 2);
  EXPECT_TRUE(readWrite->SameShare(readOnly));
  EXPECT_FALSE(readWrite->SameShare(other));
  EXPECT_FALSE(readWrite->SameShare(nullptr));
  EXPECT_TRUE(readWrite->SameShareAsText(kV4ReadOnly));
  EXPECT_FALSE(readWrite->SameShareAsText(kV2ReadOnly));
  EXPECT_FALSE(readWrite->SameShareAsText("not a secret"));
}

// The stored secret is the settings key's AES-256-CBC (zero IV) in Base64,
// which openssl decrypts to the text; everything reads back.
TEST(FolderKeyTest, StoredDictionaryIsEncryptedAndReadsBack) {
  KeyedSecrets secrets('s');
  TempFolder folder;
  const auto key = FolderKey::Create(std::string(kV2Text) + "@host.example", 2);
  const ByteVector peer = Filled(std::string(PeerID::kSize, '\x20'));
  key->SetPeerID(PeerID::FromBytes(peer));
  BencEntity dict(BENC_DICT);
  ASSERT_TRUE(key->WriteStored(dict.AsDict(), secrets.Get()));

  const std::string path = folder.Write("secret", StoredSecret(dict));
  // The -A option makes openssl read the Base64 as a single line. The 32 zero digits are the 16
  // bytes of the IV.
  const ToolResult openssl =
      RunTool({"openssl", "enc", "-d", "-aes-256-cbc", "-K", secrets.KeyHex(), "-iv",
               std::string(32, '0'), "-base64", "-A", "-in", path});
  ASSERT_EQ(openssl.exitCode, 0);
  EXPECT_EQ(openssl.output, std::string(kV2Text) + "@host.example");
  EXPECT_EQ(dict.AsDict().Find("pub_key"), nullptr) << "a read-write key has no public key";
  EXPECT_EQ(dict.AsDict().GetInt("hashing_algo", 0), 2);
  // The default of -1 would show through if the entry were missing, so this proves that an unset
  // sign time is written as 0.
  EXPECT_EQ(dict.AsDict().GetInt64("sign_time", -1), 0);
  EXPECT_EQ(dict.AsDict().GetBytes("peerid"), peer);

  // The empty share id rules out a placeholder, so a key here means the secret itself was
  // decrypted.
  const auto read = FolderKey::FromDict(dict.AsDict(), ByteVector(), true, secrets.Get());
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(read->GetSecret()->Equals(*key->GetSecret()));
  EXPECT_EQ(read->GetHashingAlgo(), 2);
  EXPECT_EQ(read->GetPeerIDOrEmpty(), key->GetPeerIDOrEmpty());
  EXPECT_EQ(read->GetTag(), key->GetTag());

  // Without a peer id the entry is left out altogether, not written empty.
  BencEntity unset(BENC_DICT);
  FolderKey::Create(kV2Text, 1)->WriteStored(unset.AsDict(), secrets.Get());
  EXPECT_EQ(unset.AsDict().Find("peerid"), nullptr);
  EXPECT_EQ(unset.AsDict().GetInt("hashing_algo", 0), 1);
}

// A read-only secret learns its public key from the stored form, which is
// encrypted as the secret is.
TEST(FolderKeyTest, ReadOnlyKeysStoreTheirKnownPublicKey) {
  KeyedSecrets secrets('p');
  for (const auto& [readWriteText, readOnlyText] :
       {std::pair{kV4Text, kV4ReadOnly}, std::pair{kV2Text, kV2ReadOnly}}) {
    const auto readWrite = FolderKey::Create(readWriteText, 2);
    const auto readOnly = FolderKey::Create(readOnlyText, 2);
    const Secrets::Blob& publicKey = readWrite->GetSecret()->GetPublicKey();
    // A read-only secret can't work out the public key by itself, so until SetPublicKey is called
    // there is nothing to store.
    BencEntity unknown(BENC_DICT);
    readOnly->WriteStored(unknown.AsDict(), secrets.Get());
    EXPECT_EQ(unknown.AsDict().Find("pub_key"), nullptr) << readOnlyText;

    ASSERT_TRUE(readOnly->GetSecret()->SetPublicKey(publicKey));
    BencEntity dict(BENC_DICT);
    readOnly->WriteStored(dict.AsDict(), secrets.Get());
    const ByteVector stored = dict.AsDict().GetBytes("pub_key");
    EXPECT_NE(stored, publicKey.Bytes()) << "never in the clear";
    // The new key gets its public key from the dictionary alone; nobody calls SetPublicKey on it.
    const auto read = FolderKey::FromDict(dict.AsDict(), ByteVector(), true, secrets.Get());
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(read->GetSecret()->GetPublicKey().Bytes(), publicKey.Bytes()) << readOnlyText;
  }
}

// Dictionaries in the clear (stored false) and their missing or odd values.
TEST(FolderKeyTest, ReadingFillsMissingValuesAndDropsABadPeerId) {
  // An empty optional means the entry is absent, and the secret's version then decides: 2 for V4,
  // 1 for V2 and V1. A stored value outranks that, and 7 is read as 2 even for a V2 text, whose
  // own default is 1.
  const struct {
    const char* secret;
    std::optional<int32_t> hashingAlgo;
    int32_t expected;
  } kCases[] = {
      {kV4Text, std::nullopt, 2},
      {kV4ReadOnly, std::nullopt, 2},
      {kV2Text, std::nullopt, 1},
      {kV2ReadOnly, std::nullopt, 1},
      {kV1Text, std::nullopt, 1},
      {kV4Text, 1, 1},
      {kV2Text, 2, 2},
      {kV2Text, 7, 2},
  };
  for (const auto& c : kCases) {
    BencEntity dict(BENC_DICT);
    dict.AsDict().InsertString("secret", c.secret);
    if (c.hashingAlgo) dict.AsDict().InsertInt("hashing_algo", *c.hashingAlgo);
    const auto key = FolderKey::FromDict(dict.AsDict(), ByteVector(), false);
    ASSERT_NE(key, nullptr) << c.secret;
    EXPECT_EQ(key->GetHashingAlgo(), c.expected) << c.secret;
    EXPECT_EQ(key->GetSignTime(), 0);
  }

  // Has to exist before FromDict runs, since the refusal is logged during that call.
  LogCapture log;
  BencEntity dict(BENC_DICT);
  dict.AsDict().InsertString("secret", kV2Text);
  dict.AsDict().InsertInt64("sign_time", 1700000000);
  // A wrong length costs only the peer id: the key is still made, its tag ends in "0000" and the
  // sign time is kept.
  dict.AsDict().InsertByteVector("peerid", Filled(std::string(19, '\x21')));
  const auto key = FolderKey::FromDict(dict.AsDict(), ByteVector(), false);
  ASSERT_NE(key, nullptr);
  EXPECT_FALSE(key->GetPeerIDOrEmpty().IsSet());
  EXPECT_EQ(key->GetTag(), "C746:0000");
  EXPECT_EQ(key->GetSignTime(), 1700000000);
  // A file's content is refused with a line of its own, never an assertion.
  size_t asserts = 0;
  for (const std::string& line : log.Lines())
    asserts += line.find("assert failed") != std::string::npos;
  EXPECT_EQ(asserts, 0u);
  EXPECT_TRUE(log.Contains("Folder key: ignoring a stored peer id of 19 bytes"));
}

// A folder whose stored secret is not a secret keeps its share id when the
// caller knows it and the dictionary is a stored one.
TEST(FolderKeyTest, UnknownSecretFallsBackToAPlaceholderOfTheShareId) {
  KeyedSecrets secrets('b');
  BencEntity dict(BENC_DICT);
  // Encrypted under the right key, so decryption works and it is the resulting text that is no
  // secret.
  dict.AsDict().InsertString("secret", Secrets::String(std::string("QQQ")).ToStored(secrets.Get()));
  const ByteVector shareId = ShareIdEndingIn(32, 0xBE, 0xEF);

  const auto key = FolderKey::FromDict(dict.AsDict(), shareId, true, secrets.Get());
  ASSERT_NE(key, nullptr);
  EXPECT_FALSE(key->GetSecret()->IsSecretFormat());
  EXPECT_EQ(key->GetShareId(), shareId);
  EXPECT_EQ(key->GetHashingAlgo(), 2);
  EXPECT_EQ(key->GetTag(), "BEEF:0000");
  // The fallback needs both conditions; these two calls take away one each, and either alone gives
  // null.
  EXPECT_EQ(FolderKey::FromDict(dict.AsDict(), shareId, false, secrets.Get()), nullptr);
  EXPECT_EQ(FolderKey::FromDict(dict.AsDict(), ByteVector(), true, secrets.Get()), nullptr);
}

// A start whose settings key is not the one the folder was stored under keeps
// the stored forms, so that a later start with the right key reads them.
TEST(FolderKeyTest, PlaceholderWritesUndecryptableStoredFormsBackUnchanged) {
  KeyedSecrets right('r');
  KeyedSecrets wrong('w');
  const auto readOnly = FolderKey::Create(kV4ReadOnly, 2);
  // With the public key known, the dictionary has two encrypted entries that the placeholder must
  // carry.
  ASSERT_TRUE(readOnly->GetSecret()->SetPublicKey(
      FolderKey::Create(kV4Text, 2)->GetSecret()->GetPublicKey()));
  BencEntity original(BENC_DICT);
  readOnly->WriteStored(original.AsDict(), right.Get());

  const auto placeholder =
      FolderKey::FromDict(original.AsDict(), readOnly->GetShareId(), true, wrong.Get());
  ASSERT_NE(placeholder, nullptr);
  ASSERT_FALSE(placeholder->GetSecret()->IsSecretFormat());
  BencEntity rewritten(BENC_DICT);
  // Encrypting anew under the wrong key would change the stored text, and the right key could no
  // longer recover the secret.
  placeholder->WriteStored(rewritten.AsDict(), wrong.Get());
  EXPECT_EQ(StoredSecret(rewritten), StoredSecret(original));
  EXPECT_EQ(rewritten.AsDict().GetBytes("pub_key"), original.AsDict().GetBytes("pub_key"));

  // No share id is passed, so this can't succeed by way of another placeholder.
  const auto restored = FolderKey::FromDict(rewritten.AsDict(), ByteVector(), true, right.Get());
  ASSERT_NE(restored, nullptr);
  EXPECT_TRUE(restored->GetSecret()->Equals(*readOnly->GetSecret()));
  EXPECT_EQ(restored->GetSecret()->GetPublicKey().Bytes(),
            readOnly->GetSecret()->GetPublicKey().Bytes());
}

// Before a first start has made its settings key, writing a key makes it:
// the secret is never stored in the clear.
TEST(FolderKeyTest, WritingWithoutASettingsKeyMakesOne) {
  AppSecrets secrets;
  ASSERT_FALSE(secrets.HasKey());
  const auto key = FolderKey::Create(kV4Text, 2);
  BencEntity dict(BENC_DICT);
  // WriteStored changes the AppSecrets object it is given. The key it makes is in that object, so
  // the read below must use the same one.
  key->WriteStored(dict.AsDict(), secrets);
  EXPECT_TRUE(secrets.HasKey());
  EXPECT_EQ(StoredSecret(dict).find(kV4Text), std::string::npos);
  const auto read = FolderKey::FromDict(dict.AsDict(), ByteVector(), true, secrets);
  ASSERT_NE(read, nullptr);
  EXPECT_TRUE(read->GetSecret()->Equals(*key->GetSecret()));
}

// A key with a secret is listed with the secrets registry while it lives; a
// key without one is not.
TEST(FolderKeyTest, KeyIsListedWithTheSecretsWhileItLives) {
  // Made before the first count, so that count already includes whatever the secret itself
  // registers.
  std::shared_ptr<SyncSecret> secret = CreateSyncSecretFromString(kV2Text);
  const size_t before = AppSecrets::RegisteredCount();
  size_t holders = 0;
  {
    // Measures what a key registers apart from its own listing, so the sum further down needs no
    // fixed number.
    const FolderKey noSecret(nullptr, 1);
    holders = AppSecrets::RegisteredCount() - before;
    EXPECT_EQ(noSecret.GetTag(), "0000:0000");
  }
  EXPECT_EQ(AppSecrets::RegisteredCount(), before);
  // The move hands over the test's only reference. A copy kept here would hold the secret alive
  // after the reset, and the last count would not fall below the first.
  auto key = FolderKey::MakeShared(std::move(secret), 1);
  EXPECT_EQ(AppSecrets::RegisteredCount(), before + holders + 1);
  key.reset();
  EXPECT_LT(AppSecrets::RegisteredCount(), before) << "the key and its secret's holders are gone";
}
