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

constexpr size_t kVersion4Length = 53;
constexpr size_t kVersion2Length = 33;
constexpr size_t kVersion1Base32Length = 32;
constexpr size_t kVersion1Base64MinLength = 41;
constexpr size_t kVersion1MinKeyBytes = 10;
constexpr size_t kVersion1MinBase64Bytes = 6;
constexpr std::string_view kReadOnlyMark = "RONLY";
constexpr size_t kNewSecretBytes = 20;

Secrets::Blob Digest(std::unique_ptr<BaseHash> hash, const Secrets::Blob& bytes) {
  Secrets::Blob digest;
  digest.Resize(hash->GetDigestSize());
  hash->Update(bytes.data(), bytes.size());
  if (!hash->Final(digest.data(), digest.size())) digest.Resize(0);
  return digest;
}

ByteVector ToByteVector(const Secrets::Blob& bytes) {
  return ByteVector(bytes.data(), bytes.size());
}

bool IsSha256Supported() {
  return CreateSha2()->IsSupported();
}

Secrets::Blob DecodeBase32(std::string_view text) {
  return Secrets::Blob(DecodeBase32LenientSpan(text));
}

// The versions 2 and 4 share their shape: a magic letter for each access,
// the Base32 of the key bytes, and a digest that turns the Ed25519 public key
// into the read-only key.
struct KeyedFormat {
  size_t length;
  char readWriteMagic;
  char readOnlyMagic;
  std::unique_ptr<BaseHash> (*createHash)();
  size_t minShareKeyBytes;
  bool exactShareKeyBytes;
};

}  // namespace

SyncSecret::SyncSecret(const Secrets::String& given) {
  const std::string& text = given.Text();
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

Secrets::String SyncSecret::GenerateNew() {
  Secrets::Blob bytes;
  bytes.Resize(kNewSecretBytes);
  if (ReadRandomBytes(bytes.data(), kNewSecretBytes) != kNewSecretBytes) return Secrets::String();
  return EncodeWithPrefix("A", bytes);
}

Secrets::String SyncSecret::EncodeWithPrefix(const std::string& prefix,
                                             const Secrets::Blob& bytes) {
  std::string encoded = EncodeBase32(bytes.data(), bytes.size());
  Secrets::String text(prefix);
  text.Append(encoded);
  Secrets::WipeMemory(encoded.data(), encoded.size());
  return text;
}

namespace {

void ParseKeyedFormat(const KeyedFormat& format, const Secrets::String& text, Secrets::Blob& seed,
                      Secrets::Blob& readOnlyKey, Secrets::Blob& keyMaterial,
                      Secrets::Blob& keyPair, Secrets::Blob& publicKey, ByteVector& shareId,
                      int32_t& accessMode) {
  if (text.size() != format.length) return;
  const std::string_view encoded = std::string_view(text.Text()).substr(1);
  const char magic = text.Text()[0];
  if (magic == format.readWriteMagic) {
    seed = DecodeBase32(encoded);
    if (seed.empty()) return;
    accessMode = SyncSecret::kReadWrite;
    publicKey.Resize(kEd25519PublicKeySize);
    keyPair.Resize(kEd25519KeyPairSize);
    Ed25519DerivePublicKey(seed.data(), seed.size(), publicKey.data(), keyPair.data());
    readOnlyKey = Digest(format.createHash(), publicKey);
  } else if (magic == format.readOnlyMagic) {
    readOnlyKey = DecodeBase32(encoded);
    if (readOnlyKey.empty()) return;
    accessMode = SyncSecret::kReadOnly;
  } else {
    return;
  }
  keyMaterial = readOnlyKey;
  const bool enough = format.exactShareKeyBytes ? keyMaterial.size() == format.minShareKeyBytes
                                                : keyMaterial.size() >= format.minShareKeyBytes;
  if (enough) shareId = ToByteVector(Digest(format.createHash(), keyMaterial));
}

}  // namespace

SyncSecret_v4::SyncSecret_v4(const Secrets::String& given) : SyncSecret(given) {
  if (!IsSha256Supported()) return;
  static const KeyedFormat kFormat{kVersion4Length, 'G', 'H', &CreateSha2, 32, true};
  ParseKeyedFormat(kFormat, text_, seed_, readOnlyKey_, keyMaterial_, keyPair_, publicKey_,
                   shareId_, accessMode_);
}

SyncSecret_v2::SyncSecret_v2(const Secrets::String& given) : SyncSecret(given) {
  static const KeyedFormat kFormat{kVersion2Length, 'A', 'B', &CreateSha1, 20, false};
  ParseKeyedFormat(kFormat, text_, seed_, readOnlyKey_, keyMaterial_, keyPair_, publicKey_,
                   shareId_, accessMode_);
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
    const Secrets::Blob digest = Digest(CreateSha2(), decoded);
    for (size_t offset = 0; offset < decoded.size(); offset += digest.size()) {
      keyMaterial_.Append(digest.data(), std::min(digest.size(), decoded.size() - offset));
    }
  } else {
    keyMaterial_ = std::move(decoded);
  }
  shareId_ = ToByteVector(Digest(CreateSha2(), keyMaterial_));
  accessMode_ = access;
}

std::shared_ptr<SyncSecret> CreateSyncSecret(const Secrets::String& text) {
  std::shared_ptr<SyncSecret> secret = std::make_shared<SyncSecret_v4>(text);
  if (!secret->IsValid()) secret = std::make_shared<SyncSecret_v2>(text);
  if (!secret->IsValid()) secret = std::make_shared<SyncSecret_v1>(text);
  if (secret->IsValid()) return secret;
  const char magic[2] = {text.empty() ? '\0' : text.Text()[0], '\0'};
  LogAlways("Unable to create secret with magic %S of len %d", magic,
            static_cast<int>(text.size()));
  return nullptr;
}

std::shared_ptr<SyncSecret> CreateSyncSecretFromString(const std::string& text) {
  return CreateSyncSecret(Secrets::String(text));
}
