#include "core/FolderKey.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string_view>
#include <utility>

#include "core/CoreClock.h"
#include "crypto/AppSecrets.h"
#include "crypto/Sha2.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "util/Base32.h"
#include "util/BencodedDict.h"
#include "util/string/HexText.h"

namespace {

// Four upper-case hexadecimal digits of a big-endian 16-bit number.
void WriteTagHalf(uint8_t high, uint8_t low, uint8_t* out) {
  char text[5];
  std::snprintf(text, sizeof text, "%04X", (high << 8) | low);
  std::copy(text, text + 4, out);
}

// Token windows come from the console's numbers: the arithmetic on them
// saturates instead of overflowing.
int64_t SaturatingAdd(int64_t a, int64_t b) {
  int64_t sum;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

int64_t SaturatingSub(int64_t a, int64_t b) {
  int64_t difference;
  if (!__builtin_sub_overflow(a, b, &difference)) return difference;
  return b < 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

// Seconds until the newer token should give way to its successor: what is
// left of it beyond the overlap of the two windows, plus one.
int64_t NewerTokenRenewal(const FolderKey::Token& older, const FolderKey::Token& newer,
                          int64_t now) {
  const int64_t left = SaturatingSub(newer.validUntil, now);
  const int64_t overlap = SaturatingSub(older.validUntil, newer.validFrom);
  return left > overlap ? SaturatingAdd(SaturatingSub(left, overlap), 1) : 0;
}

// Seconds until the newer token's window opens, plus one; 0 when it is open.
int64_t OlderTokenRenewal(const FolderKey::Token& newer, int64_t now) {
  return newer.validFrom > now ? SaturatingAdd(SaturatingSub(newer.validFrom, now), 1) : 0;
}

}  // namespace

FolderKey::FolderKey(std::shared_ptr<SyncSecret> secret, int32_t hashingAlgorithm)
    : secret_(std::move(secret)), hashingAlgorithm_(hashingAlgorithm == 1 ? 1 : 2) {
  tag_ = NoKeyTag();
  if (!secret_) return;
  const ByteVector& shareId = secret_->GetShareId();
  shareIdText_ = EncodeBase32(shareId);
  AppSecrets::RegisterSecret(this);
  if (shareId.size() >= 3) {
    WriteTagHalf(shareId[shareId.size() - 2], shareId[shareId.size() - 1], tag_.data());
  }
  SetPeerID(peerId_);
}

FolderKey::~FolderKey() {
  if (secret_) AppSecrets::UnregisterSecret(this);
}

void FolderKey::Wipe() {
  Secrets::WipeMemory(tokenA_.key.data(), tokenA_.key.size());
  Secrets::WipeMemory(tokenB_.key.data(), tokenB_.key.size());
}

const ByteVector& FolderKey::NoKeyTag() {
  static const ByteVector kTag(reinterpret_cast<const uint8_t*>("0000:0000"), 9);
  return kTag;
}

void FolderKey::SetPeerID(const PeerID& peerId) {
  peerId_ = peerId;
  WriteTagHalf(peerId_.data()[PeerID::kSize - 2], peerId_.data()[PeerID::kSize - 1],
               tag_.data() + 5);
}

std::shared_ptr<FolderKey> FolderKey::MakeShared(std::shared_ptr<SyncSecret> secret,
                                                 int32_t hashingAlgorithm) {
  if (!secret) return nullptr;
  return std::make_shared<FolderKey>(std::move(secret), hashingAlgorithm);
}

std::shared_ptr<FolderKey> FolderKey::Create(const std::string& text, int32_t hashingAlgorithm) {
  return MakeShared(CreateSyncSecretFromString(text), hashingAlgorithm);
}

std::shared_ptr<FolderKey> FolderKey::FromSecretString(const Secrets::String& text,
                                                       int32_t hashingAlgorithm) {
  return MakeShared(CreateSyncSecret(text), hashingAlgorithm);
}

std::shared_ptr<FolderKey> FolderKey::CreateWithSecret(const FolderKey& existing,
                                                       std::shared_ptr<SyncSecret> secret) {
  return MakeShared(std::move(secret), existing.hashingAlgorithm_);
}

// ---- Stored form

std::shared_ptr<FolderKey> FolderKey::FromDict(const BencodedDict& dict, const ByteVector& shareId,
                                               bool stored) {
  return FromDict(dict, shareId, stored, AppSecrets::Instance());
}

std::shared_ptr<FolderKey> FolderKey::FromDict(const BencodedDict& dict, const ByteVector& shareId,
                                               bool stored, AppSecrets& secrets) {
  const std::string_view storedText = dict.GetStringView("secret");
  Secrets::String text = stored ? Secrets::String::FromStored(storedText, secrets)
                                : Secrets::String(storedText.data(), storedText.size());
  const ByteVector peerBytes = dict.GetBytes("peerid");
  // The dictionary comes from a file: a peer id of another length is left
  // out, the rest of the key is read.
  if (!peerBytes.empty() && peerBytes.size() != PeerID::kSize) {
    LogMessage(LogCategory::kCore, "Folder key: ignoring a stored peer id of %z bytes",
               static_cast<uint64_t>(peerBytes.size()));
  }
  const ByteVector publicKey = dict.GetBytes("pub_key");

  std::shared_ptr<SyncSecret> secret = CreateSyncSecret(text);
  if (!secret) {
    if (!stored || shareId.empty()) return nullptr;
    auto key = MakeShared(std::make_shared<SyncSecret_Bad>(ByteVector(shareId)), 2);
    if (text.IsUnreadable()) key->keptSecret_ = std::move(text);
    Secrets::Blob storedPublicKey = Secrets::Blob::FromStored(publicKey, secrets);
    if (storedPublicKey.IsUnreadable()) key->keptPublicKey_ = std::move(storedPublicKey);
    return key;
  }

  if (!publicKey.empty() && secret->GetAccessMode() == SyncSecret::kReadOnly) {
    // A key that is not the secret's own is dropped.
    secret->SetPublicKey(stored ? Secrets::Blob::FromStored(publicKey, secrets)
                                : Secrets::Blob(ByteVector(publicKey)));
  }
  // Keys stored before the algorithm was written hash as their secret's
  // generation does.
  int32_t algorithm = secret->GetFormatGeneration() == 2 ? 2 : 1;
  if (dict.Find("hashing_algo") != nullptr) {
    algorithm = dict.GetInt64("hashing_algo", 2) == 1 ? 1 : 2;
  }
  auto key = MakeShared(std::move(secret), algorithm);
  key->signTime_ = dict.GetInt64("sign_time", 0);
  if (peerBytes.size() == PeerID::kSize) key->SetPeerID(PeerID::FromBytes(peerBytes));
  return key;
}

bool FolderKey::WriteStored(BencodedDict& dict) const {
  return WriteStored(dict, AppSecrets::Instance());
}

bool FolderKey::WriteStored(BencodedDict& dict, AppSecrets& secrets) const {
  secrets.EnsureKey();
  const bool placeholder = !secret_->IsSecretFormat();
  if (placeholder && keptSecret_.IsUnreadable()) {
    dict.InsertString("secret", keptSecret_.ToStored(secrets));
  } else {
    dict.InsertString("secret", secret_->GetSecretWithHost().ToStored(secrets));
  }
  if (placeholder && keptPublicKey_.IsUnreadable()) {
    dict.InsertByteVector("pub_key", keptPublicKey_.ToStored(secrets));
  } else if (secret_->GetAccessMode() == SyncSecret::kReadOnly &&
             !secret_->GetPublicKey().empty()) {
    dict.InsertByteVector("pub_key", secret_->GetPublicKey().ToStored(secrets));
  }
  dict.InsertInt64("sign_time", signTime_);
  dict.InsertInt("hashing_algo", hashingAlgorithm_);
  if (peerId_.IsSet()) dict.InsertBytes("peerid", peerId_.data(), PeerID::kSize);
  return true;
}

// ---- Identity

std::string FolderKey::GetHexID() const {
  return LowerHex(GetShareId().data(), GetShareId().size());
}

bool FolderKey::SameShare(const std::shared_ptr<FolderKey>& other) const {
  return other && GetShareId() == other->GetShareId();
}

bool FolderKey::SameShareAsText(const std::string& text) const {
  const std::shared_ptr<SyncSecret> secret = CreateSyncSecretFromString(text);
  return secret && secret->GetShareId() == GetShareId();
}

// ---- Console tokens

FolderKey::Token FolderKey::MakeToken(const ByteVector& value, int64_t now, int64_t referenceTime,
                                      int64_t from, int64_t to) const {
  Token token;
  Sha2 digest;
  digest.Update(value).Update(secret_->GetKeyMaterial().Bytes());
  if (!digest.Final(token.key.data(), token.key.size())) ASSERT_FAILED();
  const int64_t shift = SaturatingSub(now, referenceTime);
  token.validFrom = SaturatingAdd(from, shift);
  token.validUntil = SaturatingAdd(to, shift);
  token.id = static_cast<uint64_t>(to);
  return token;
}

void FolderKey::SetTokens(const TokenSet& tokens) {
  tokenA_ = Token();
  tokenB_ = Token();
  auto latest = tokens.rbegin();
  if (latest == tokens.rend()) return;
  tokenB_ = *latest;
  if (++latest != tokens.rend()) tokenA_ = *latest;
}

uint64_t FolderKey::CurrentTokenId() const {
  const int64_t now = CachedMonotonicSeconds();
  SharedSpinGuard guard(&tokenLock_);
  if (tokenB_.IsInForce(now)) return tokenB_.id;
  if (tokenA_.IsInForce(now)) return tokenA_.id;
  return 0;
}

FolderKey::TokenCheck FolderKey::CheckToken(uint64_t id, int64_t now) const {
  SharedSpinGuard guard(&tokenLock_);
  if (id == tokenA_.id) {
    if (now < tokenB_.validFrom) {
      if (tokenA_.IsInForce(now)) return {OlderTokenRenewal(tokenB_, now), TokenStatus::kValid};
      return {0, TokenStatus::kExpired};
    }
    if (now < tokenB_.validUntil) return {0, TokenStatus::kSuperseded};
    return {0, tokenA_.IsInForce(now) ? TokenStatus::kValid : TokenStatus::kExpired};
  }
  if (id == tokenB_.id && tokenB_.IsInForce(now)) {
    return {NewerTokenRenewal(tokenA_, tokenB_, now), TokenStatus::kValid};
  }
  return {0, TokenStatus::kExpired};
}

std::optional<FolderKey::TokenKey> FolderKey::GetTokenKey(uint64_t id, int64_t now) const {
  if (id == 0) return std::nullopt;
  Token chosen;
  int64_t remaining;
  {
    SharedSpinGuard guard(&tokenLock_);
    if (id == tokenB_.id) {
      chosen = tokenB_;
      remaining = NewerTokenRenewal(tokenA_, tokenB_, now);
    } else if (id == tokenA_.id) {
      chosen = tokenA_;
      remaining = OlderTokenRenewal(tokenB_, now);
    } else {
      return std::nullopt;
    }
  }
  if (!chosen.IsInForce(now)) return std::nullopt;
  return TokenKey{remaining, chosen.id,
                  Secrets::Blob(ByteVector(chosen.key.data(), chosen.key.size()))};
}

int FolderKey::UpdateFrom(const FolderKey& other) {
  if (GetShareId() != other.GetShareId()) return 0;
  if (!secret_->Equals(*other.secret_)) return 1;
  SharedSpinGuard mine(&tokenLock_);
  SharedSpinGuard theirs(&other.tokenLock_);
  if (tokenA_ == other.tokenA_ && tokenB_ == other.tokenB_) return 2;
  ExclusiveSpinGuard writer(&tokenLock_);
  tokenA_ = other.tokenA_;
  tokenB_ = other.tokenB_;
  return 2;
}

ByteVector ShareIdFromBase32(const char* text) {
  return DecodeBase32LenientSpan(text);
}
