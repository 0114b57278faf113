/*
 * Turns a shared text into a folder's keys and share id, and signs and verifies messages with
 * them. CreateSyncSecret builds the versions' classes in turn; a constructor that rejects the text
 * returns with accessMode_ still kInvalid, which moves the search on. In the keyed versions data
 * runs one way, from seed to Ed25519 public key to read-only key to share id, so the read-write
 * and read-only texts of a folder meet at the same share id. Version 1 gets there by hashing key
 * material, without a key pair.
 */
#include "core/SyncSecret.h"

#include <algorithm>
#include <string_view>

#include "crypto/BaseHash.h"
#include "crypto/CryptoFactory.h"
#include "crypto/Ed25519.h"
#include "logging/Log.h"
#include "util/Base32.h"
#include "util/Base64.h"
#include "util/posix/RandomSource.h"

namespace {

// Length of the magic letter and 52 Base32 characters; these carry 260 bits, enough for a 32-byte
// key.
constexpr size_t kVersion4Length = 53;
// One letter and 32 Base32 characters, which carry 160 bits or 20 bytes. The read-only form of
// version 1, with its "R", has this length too.
constexpr size_t kVersion2Length = 33;
constexpr size_t kVersion1Base32Length = 32;
constexpr size_t kVersion1Base64MinLength = 41;
constexpr size_t kVersion1MinKeyBytes = 10;
// One byte more than kReadOnlyMark, so the comparison with the mark stays inside the decoded
// bytes.
constexpr size_t kVersion1MinBase64Bytes = 6;
constexpr std::string_view kReadOnlyMark = "RONLY";
constexpr size_t kNewVersion2Bytes = 20;
constexpr size_t kNewVersion4Bytes = 32;
constexpr size_t kMasterFormLength = 33;
// Key material this long is written back as Base64, shorter as Base32.
constexpr size_t kVersion1Base64KeyBytes = 32;

// An empty result means that the hash failed. SetPublicKey then refuses the key, since a valid
// keyed secret has a read-only key that is not empty.
Secrets::Blob Digest(std::unique_ptr<BaseHash> hash, const Secrets::Blob& bytes) {
  Secrets::Blob digest;
  digest.Resize(hash->GetDigestSize());
  hash->Update(bytes.data(), bytes.size());
  if (!hash->Final(digest.data(), digest.size())) digest.Resize(0);
  return digest;
}

// The result is an ordinary vector, used here for share ids and for the digest of a message, not
// for keys.
ByteVector ToByteVector(const Secrets::Blob& bytes) {
  return ByteVector(bytes.data(), bytes.size());
}

bool IsSha256Supported() {
  return CreateSha2()->IsSupported();
}

Secrets::Blob DecodeBase32(std::string_view text) {
  return Secrets::Blob(DecodeBase32LenientSpan(text));
}

// A new read-write text: the prefix and the Base32 text of count random
// bytes; empty when the random source gives fewer.
Secrets::String GenerateWithPrefix(const char* prefix, size_t count) {
  Secrets::Blob bytes;
  bytes.Resize(count);
  if (ReadRandomBytes(bytes.data(), count) != count) return Secrets::String();
  return SyncSecret::EncodeWithPrefix(prefix, bytes);
}

// Static, because GetPublicKey returns a reference that must outlive the call.
const Secrets::Blob& EmptyBlob() {
  static const Secrets::Blob kEmpty;
  return kEmpty;
}

}  // namespace

// The versions 2 and 4 share their shape: a magic letter for each access,
// the Base32 of the key bytes, and a digest that turns the Ed25519 public key
// into the read-only key.
struct KeyedSyncSecret::Format {
  size_t length;
  char readWriteMagic;
  char readOnlyMagic;
  std::unique_ptr<BaseHash> (*createHash)();
  size_t minShareKeyBytes;
  bool exactShareKeyBytes;
  // Version 4 parses only where SHA-256 is supported, signs messages as they
  // are, and expects a read-write secret when deriving the read-only text.
  bool isVersion4;
};

namespace {

// Secrets keep a reference to their format, so the formats must live as long as any secret does;
// these constants last for the whole run.
const KeyedSyncSecret::Format kVersion4Format{
    kVersion4Length, 'G', 'H', &CreateSha2, 32, true, true};
const KeyedSyncSecret::Format kVersion2Format{kVersion2Length, 'A',  'B', &CreateSha1, 20,
                                              false,           false};

}  // namespace

SyncSecret::SyncSecret(const Secrets::String& given) {
  const std::string& text = given.Text();
  // The split is at the first "@": "X@a@b" gives the text "X" and the host "a@b".
  const size_t at = text.find('@');
  if (at == std::string::npos) {
    text_ = given;
    return;
  }
  text_ = Secrets::String(text.data(), at);
  host_ = text.substr(at + 1);
}

Secrets::String SyncSecret::GetSecretWithHost() const {
  Secrets::String text = text_;
  if (!host_.empty()) {
    text.Append("@");
    text.Append(host_);
  }
  return text;
}

bool SyncSecret::IsMasterForm() const {
  return IsReadWrite() && text_.size() == kMasterFormLength && text_.Text()[0] == 'M';
}

bool SyncSecret::Equals(const SyncSecret& other) const {
  return text_ == other.text_ && host_ == other.host_;
}

int SyncSecret::GetFormatGeneration() const {
  // A secret without text, such as SyncSecret_Bad, has no first character to read and counts as 0.
  switch (text_.empty() ? '\0' : text_.Text()[0]) {
    case 'A':
    case 'B':
      return 1;
    case 'G':
    case 'H':
      return 2;
    default:
      return 0;
  }
}

Secrets::String SyncSecret::DeriveReadOnlyWithHost() const {
  Secrets::String text = DeriveReadOnly();
  if (!host_.empty()) {
    text.Append("@");
    text.Append(host_);
  }
  return text;
}

std::string SyncSecret::GetReadOnlySecretWithHost() const {
  return DeriveReadOnlyWithHost().Text();
}

// SyncSecret_v2 alone overrides this and UpgradeFrom; the other kinds, version 4 included, end in
// the assertion.
void SyncSecret::MakeReadOnly() {
  ASSERT_FAILED();
}

ByteVector SyncSecret::Sign(const ByteVector& /*message*/) const {
  ASSERT_FAILED();
  return ByteVector();
}

bool SyncSecret::VerifySignature(const ByteVector& /*message*/,
                                 const ByteVector& /*signature*/) const {
  ASSERT_FAILED();
  return false;
}

bool SyncSecret::SetPublicKey(const Secrets::Blob& /*publicKey*/) {
  ASSERT_FAILED();
  return false;
}

const Secrets::Blob& SyncSecret::GetPublicKey() const {
  return EmptyBlob();
}

bool SyncSecret::UpgradeFrom(const std::shared_ptr<SyncSecret>& /*other*/) {
  ASSERT_FAILED();
  return false;
}

Secrets::String SyncSecret::GenerateNew() {
  return GenerateWithPrefix("A", kNewVersion2Bytes);
}

Secrets::String SyncSecret::GenerateNewV4() {
  return GenerateWithPrefix("G", kNewVersion4Bytes);
}

Secrets::String SyncSecret::EncodeWithPrefix(const std::string& prefix,
                                             const Secrets::Blob& bytes) {
  std::string encoded = EncodeBase32(bytes.data(), bytes.size());
  Secrets::String text(prefix);
  text.Append(encoded);
  // The encoder returns a plain std::string, which does not wipe itself, so the key text in it is
  // cleared by hand.
  Secrets::WipeMemory(encoded.data(), encoded.size());
  return text;
}

KeyedSyncSecret::KeyedSyncSecret(const Secrets::String& given, const Format& format)
    : SyncSecret(given), format_(format) {
  // Each early return leaves accessMode_ at kInvalid. The length test also guarantees that the
  // text has a first character for the magic letter below.
  if (format.isVersion4 && !IsSha256Supported()) return;
  if (text_.size() != format.length) return;
  const std::string_view encoded = std::string_view(text_.Text()).substr(1);
  const char magic = text_.Text()[0];
  if (magic == format.readWriteMagic) {
    seed_ = DecodeBase32(encoded);
    if (seed_.empty()) return;
    // Access is granted once the seed has decoded; a text with the right letter and length but no
    // decodable key stays invalid.
    accessMode_ = kReadWrite;
    publicKey_.Resize(kEd25519PublicKeySize);
    keyPair_.Resize(kEd25519KeyPairSize);
    Ed25519DerivePublicKey(seed_.data(), seed_.size(), publicKey_.data(), keyPair_.data());
    // The read-only key is the digest of the public key, so a read-only holder can recognise the
    // public key later but cannot compute it from the text.
    readOnlyKey_ = Digest(format.createHash(), publicKey_);
  } else if (magic == format.readOnlyMagic) {
    readOnlyKey_ = DecodeBase32(encoded);
    if (readOnlyKey_.empty()) return;
    accessMode_ = kReadOnly;
  } else {
    return;
  }
  // Both branches arrive here with the same read-only key for the same folder, which makes their
  // key material and share id equal.
  keyMaterial_ = readOnlyKey_;
  // Version 4 needs exactly 32 key bytes, version 2 at least 20. With fewer, the secret is still
  // valid but its share id stays empty.
  const bool enough = format.exactShareKeyBytes ? keyMaterial_.size() == format.minShareKeyBytes
                                                : keyMaterial_.size() >= format.minShareKeyBytes;
  if (enough) shareId_ = ToByteVector(Digest(format.createHash(), keyMaterial_));
}

Secrets::String KeyedSyncSecret::DeriveReadOnly() const {
  if (format_.isVersion4 && !IsReadWrite()) ASSERT_FAILED();
  if (readOnlyKey_.empty()) ASSERT_FAILED();
  // The key is re-encoded from readOnlyKey_, so a version 2 secret that is already read-only can
  // be asked too.
  return EncodeWithPrefix(std::string(1, format_.readOnlyMagic), readOnlyKey_);
}

// Sign and VerifySignature must both go through this, or signatures would stop matching: version 2
// signs the 20-byte SHA-1 digest, version 4 the message itself.
ByteVector KeyedSyncSecret::SignedBytes(const ByteVector& message) const {
  if (format_.isVersion4) return message;
  return ToByteVector(Digest(CreateSha1(), Secrets::Blob(ByteVector(message))));
}

ByteVector KeyedSyncSecret::Sign(const ByteVector& message) const {
  if (!IsReadWrite() || keyPair_.size() != kEd25519KeyPairSize) {
    ASSERT_FAILED();
    return ByteVector();
  }
  const ByteVector bytes = SignedBytes(message);
  ByteVector signature;
  signature.resize(kEd25519SignatureSize);
  if (!Ed25519Sign(bytes.data(), bytes.size(), keyPair_.data(), signature.data())) {
    ASSERT_FAILED();
    return ByteVector();
  }
  return signature;
}

bool KeyedSyncSecret::VerifySignature(const ByteVector& message,
                                      const ByteVector& signature) const {
  // A missing public key is the caller's mistake, as CanVerify tells beforehand; a signature of
  // the wrong length is merely bad input and gives false without an assertion.
  if (publicKey_.size() != kEd25519PublicKeySize) {
    ASSERT_FAILED();
    return false;
  }
  // Ed25519Verify is given no signature length, so the size has to be checked before the call.
  if (signature.size() != kEd25519SignatureSize) return false;
  const ByteVector bytes = SignedBytes(message);
  return Ed25519Verify(bytes.data(), bytes.size(), signature.data(), publicKey_.data());
}

bool KeyedSyncSecret::SetPublicKey(const Secrets::Blob& publicKey) {
  if (accessMode_ != kReadOnly || publicKey.size() != kEd25519PublicKeySize) {
    ASSERT_FAILED();
    return false;
  }
  // The read-only key came with the shared text, so a public key from elsewhere is accepted only
  // if it hashes to that key. A mismatch leaves the secret as it was.
  if (!(Digest(format_.createHash(), publicKey) == readOnlyKey_)) return false;
  publicKey_ = publicKey;
  return true;
}

bool KeyedSyncSecret::CanVerify() const {
  return publicKey_.size() == kEd25519PublicKeySize;
}

const Secrets::Blob& KeyedSyncSecret::GetPublicKey() const {
  // For a read-only secret the result is empty until SetPublicKey or UpgradeFrom has supplied the
  // key.
  if (accessMode_ != kReadWrite && accessMode_ != kReadOnly) ASSERT_FAILED();
  return publicKey_;
}

SyncSecret_v4::SyncSecret_v4(const Secrets::String& given)
    : KeyedSyncSecret(given, kVersion4Format) {}

SyncSecret_v2::SyncSecret_v2(const Secrets::String& given)
    : KeyedSyncSecret(given, kVersion2Format) {}

void SyncSecret_v2::MakeReadOnly() {
  if (!IsReadWrite()) {
    ASSERT_FAILED();
    return;
  }
  // The share id, key material and public key stay, so the secret names the same folder and can
  // still verify; dropping the seed and key pair ends signing.
  text_ = DeriveReadOnly();
  seed_ = Secrets::Blob();
  keyPair_ = Secrets::Blob();
  accessMode_ = kReadOnly;
}

bool SyncSecret_v2::UpgradeFrom(const std::shared_ptr<SyncSecret>& other) {
  const auto* source = dynamic_cast<const SyncSecret_v2*>(other.get());
  if (source == nullptr || source->shareId_ != shareId_) {
    ASSERT_FAILED();
    return false;
  }
  // Upgrading from itself counts as success and skips the copying.
  if (source == this) return true;
  // A read-only source may not have received its public key yet. The one held here belongs to the
  // same share id, so it is kept rather than replaced by an empty one.
  const Secrets::Blob keptPublicKey = publicKey_;
  text_ = source->text_;
  readOnlyText_ = source->readOnlyText_;
  seed_ = source->seed_;
  readOnlyKey_ = source->readOnlyKey_;
  keyMaterial_ = source->keyMaterial_;
  shareId_ = source->shareId_;
  host_ = source->host_;
  accessMode_ = source->accessMode_;
  keyPair_ = source->keyPair_;
  publicKey_ = source->publicKey_.empty() ? keptPublicKey : source->publicKey_;
  return true;
}

SyncSecret_v1::SyncSecret_v1(const Secrets::String& given) : SyncSecret(given) {
  if (!IsSha256Supported()) return;
  const std::string& text = text_.Text();
  Secrets::Blob decoded;
  int32_t access = kInvalid;
  if (text.size() == kVersion2Length && text[0] == 'R') {
    decoded = DecodeBase32(std::string_view(text).substr(1));
    access = kReadOnly;
  } else if (text.size() == kVersion1Base32Length) {
    decoded = DecodeBase32(text);
    access = kReadWrite;
  } else if (text.size() >= kVersion1Base64MinLength) {
    decoded = Secrets::Blob(DecodeBase64(text));
    if (decoded.size() < kVersion1MinBase64Bytes) return;
    access = kReadWrite;
    // The mark is looked for in the decoded bytes, not in the text. What follows it is the key
    // material itself.
    if (std::equal(kReadOnlyMark.begin(), kReadOnlyMark.end(), decoded.data())) {
      Secrets::Blob key;
      key.Append(decoded.data() + kReadOnlyMark.size(), decoded.size() - kReadOnlyMark.size());
      decoded = std::move(key);
      access = kReadOnly;
    }
  } else {
    return;
  }
  if (decoded.size() < kVersion1MinKeyBytes) return;
  if (access == kReadWrite) {
    // A read-write key is hashed, and the digest is repeated to the key's own length: 20 bytes
    // take the digest's first 20, while 40 bytes take all 32 and then its first 8 again.
    const Secrets::Blob digest = Digest(CreateSha2(), decoded);
    for (size_t offset = 0; offset < decoded.size(); offset += digest.size()) {
      keyMaterial_.Append(digest.data(), std::min(digest.size(), decoded.size() - offset));
    }
  } else {
    // A read-only text already carries the hashed material, so hashing it again would give a
    // different share id.
    keyMaterial_ = std::move(decoded);
  }
  shareId_ = ToByteVector(Digest(CreateSha2(), keyMaterial_));
  accessMode_ = access;
}

Secrets::String SyncSecret_v1::DeriveReadOnly() const {
  if (!IsReadWrite()) ASSERT_FAILED();
  // Twenty bytes become "R" and 32 Base32 characters, the 33-character form that the constructor
  // reads back as read-only.
  if (keyMaterial_.size() < kVersion1Base64KeyBytes) return EncodeWithPrefix("R", keyMaterial_);
  Secrets::Blob marked(ByteVector(kReadOnlyMark.data(), kReadOnlyMark.size()));
  marked.Append(keyMaterial_.data(), keyMaterial_.size());
  std::string encoded = Base64EncodeString(marked.data(), marked.size());
  Secrets::String text(encoded);
  Secrets::WipeMemory(encoded.data(), encoded.size());
  return text;
}

ByteVector SyncSecret_v1::Sign(const ByteVector& /*message*/) const {
  return ByteVector();
}

bool SyncSecret_v1::VerifySignature(const ByteVector& /*message*/,
                                    const ByteVector& /*signature*/) const {
  return true;
}

bool SyncSecret_v1::SetPublicKey(const Secrets::Blob& /*publicKey*/) {
  return true;
}

// The access mode stays kInvalid, so IsValid is false although the share id is known.
SyncSecret_Bad::SyncSecret_Bad(ByteVector&& shareId) {
  shareId_ = std::move(shareId);
}

bool IsShareIdLength(const ByteVector& bytes) {
  return bytes.size() == 20 || bytes.size() == 32;
}

std::shared_ptr<SyncSecret> CreateSyncSecret(const Secrets::String& text) {
  // Version 1 comes last because it tries any text of 41 characters or more as Base64, which would
  // include the 53 characters of version 4.
  std::shared_ptr<SyncSecret> secret = std::make_shared<SyncSecret_v4>(text);
  if (!secret->IsValid()) secret = std::make_shared<SyncSecret_v2>(text);
  if (!secret->IsValid()) secret = std::make_shared<SyncSecret_v1>(text);
  if (secret->IsValid()) {
    // Held beside the read-write text, so that the log masks it too.
    if (secret->IsReadWrite()) secret->readOnlyText_ = secret->DeriveReadOnly();
    return secret;
  }
  // The second element ends the string; an empty text is logged as an empty magic with length 0.
  const char magic[2] = {text.empty() ? '\0' : text.Text()[0], '\0'};
  LogAlways("Unable to create secret with magic %S of len %d", magic,
            static_cast<int>(text.size()));
  return nullptr;
}

std::shared_ptr<SyncSecret> CreateSyncSecretFromString(const std::string& text) {
  return CreateSyncSecret(Secrets::String(text));
}
