// Log-safe masking of bencoded values, the key sets it matches, and the
// protected stored form of a secret value.

#include "util/BencMask.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>

#include "crypto/Secrets.h"
#include "logging/Log.h"
#include "logging/LogSecrets.h"
#include "util/BencEntity.h"
#include "util/string/HexText.h"

namespace {

constexpr const char* kMask = "***";
constexpr const char* kReadWriteMask = "RW***";
constexpr const char* kReadOnlyMask = "RO***";

constexpr unsigned char FoldAscii(char c) {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 'A' && byte <= 'Z' ? static_cast<unsigned char>(byte - 'A' + 'a') : byte;
}

// Byte order with ASCII letters folded to lower case, whatever the locale.
struct NoCaseLess {
  constexpr bool operator()(std::string_view a, std::string_view b) const {
    const size_t common = std::min(a.size(), b.size());
    for (size_t i = 0; i < common; ++i) {
      const unsigned char x = FoldAscii(a[i]);
      const unsigned char y = FoldAscii(b[i]);
      if (x != y) return x < y;
    }
    return a.size() < b.size();
  }
};

template <size_t N>
constexpr bool IsStrictlyOrdered(const std::array<std::string_view, N>& keys) {
  for (size_t i = 1; i < N; ++i) {
    if (!NoCaseLess()(keys[i - 1], keys[i])) return false;
  }
  return true;
}

// Folder secrets and keys: their masks keep the access mode readable.
constexpr std::array<std::string_view, 7> kSecretKeys = {
    "key", "read_only", "read_write", "readonlysecret", "ro_secret", "rw_secret", "secret",
};

// Keys whose value is, or holds, any other credential met in the agent's
// documents: passwords, tokens, cloud storage credentials and the lists of
// them, console and cluster tokens, the web UI password and its hash, the
// protected settings key section, request headers that carry credentials.
constexpr std::array<std::string_view, 35> kCredentialKeys = {
    "access_id",
    "access_secret",
    "access_token",
    "accessID",
    "accessSecret",
    "accessToken",
    "account",
    "af_creds",
    "Authorization",
    "az_creds",
    "bootstrap_token",
    "client_secret",
    "client_token",
    "clientSecret",
    "credentials",
    "creds",
    "dc",
    "folder",
    "folder_key",
    "gs_creds",
    "newpwd",
    "od_creds",
    "oldpwd",
    "pass",
    "password",
    "pid_as_token",
    "pwd",
    "s3_creds",
    "sas_token",
    "sasToken",
    "SecretAccessKey",
    "token",
    "webui.hashword",
    "webui.password",
    "x-amz-security-token",
};

static_assert(IsStrictlyOrdered(kSecretKeys), "binary search needs the folded order");
static_assert(IsStrictlyOrdered(kCredentialKeys), "binary search needs the folded order");

// For each folded first byte, a bit for each length (up to 63) that a
// sensitive key or "key_tokens" of that first byte has: most keys of a
// document miss here and need no search.
constexpr size_t kMaxCandidateLength = 63;
constexpr std::array<uint64_t, 256> kCandidateLengths = [] {
  std::array<uint64_t, 256> table{};
  auto add = [&table](std::string_view key) {
    table[FoldAscii(key.front())] |= uint64_t{1} << key.size();
  };
  for (std::string_view key : kSecretKeys) add(key);
  for (std::string_view key : kCredentialKeys) add(key);
  add("key_tokens");
  return table;
}();

constexpr bool HaveCandidateLengths() {
  for (std::string_view key : kSecretKeys) {
    if (key.empty() || key.size() > kMaxCandidateLength) return false;
  }
  for (std::string_view key : kCredentialKeys) {
    if (key.empty() || key.size() > kMaxCandidateLength) return false;
  }
  return true;
}
static_assert(HaveCandidateLengths(), "every sensitive key is 1 to 63 bytes long");

bool MayBeSensitive(std::string_view key) {
  return !key.empty() && key.size() <= kMaxCandidateLength &&
         (kCandidateLengths[FoldAscii(key.front())] >> key.size() & 1) != 0;
}

// Raw byte identifiers, written in hexadecimal so that the JSON stays readable.
constexpr std::array<std::string_view, 10> kIdentifierKeys = {
    "share", "peer", "tree_hash", "pieces_hash", "hash",
    "pk",    "p",    "sig",       "owner",       "have_pieces_hash",
};

template <size_t N>
bool ContainsNoCase(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::binary_search(keys.begin(), keys.end(), key, NoCaseLess());
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  return !NoCaseLess()(a, b) && !NoCaseLess()(b, a);
}

// A dictionary key as the C string that lookups compare.
std::string_view KeyText(std::string_view key) {
  return key.substr(0, key.find('\0'));
}

const BencEntity* Resolve(const BencEntity* value) {
  while (value != nullptr && value->GetKind() == BENC_REF) value = value->GetReference();
  return value;
}

bool LeadsToContainer(const BencEntity& value) {
  const BencEntity* target = Resolve(&value);
  return target != nullptr && (target->IsDict() || target->IsList());
}

void MaskSecret(BencEntity* value) {
  const BencEntity* target = Resolve(value);
  if (target == nullptr || !target->IsString()) {
    ASSERT_FAILED();
    value->SetString(kMask);
    return;
  }
  value->SetString(Bencoding::SecretMask(target->GetStringView()));
}

// The text with every value the log registered masked; false when it holds
// none.
bool MaskedLoggedSecrets(std::string_view text, std::string& masked) {
  masked.assign(text);
  const size_t length = LogSecrets::Instance().Mask(masked.data(), masked.size());
  if (length == masked.size()) return false;
  masked.resize(length);
  return true;
}

void ConvertToHex(BencEntity* value) {
  const BencEntity* target = Resolve(value);
  std::string hex;
  if (target != nullptr && target->IsString()) {
    // In hexadecimal a registered value would pass the log's writer: one
    // that holds any stays text, masked.
    if (std::string masked; MaskedLoggedSecrets(target->GetStringView(), masked)) {
      value->TakeString(std::move(masked));
      return;
    }
    hex = UpperHex(target->GetStringView());
  }
  value->TakeString(std::move(hex));
}

void MaskEntry(const std::string& key, BencEntity* value, bool hexIdentifiers) {
  const std::string_view name = KeyText(key);
  switch (Bencoding::ClassifySensitiveKey(name)) {
    case Bencoding::SensitiveKeyKind::kSecret:
      MaskSecret(value);
      return;
    case Bencoding::SensitiveKeyKind::kCredential:
      value->SetString(kMask);
      return;
    case Bencoding::SensitiveKeyKind::kTokenList:
      if (LeadsToContainer(*value)) RemoveAtaTokens(*value);
      return;
    case Bencoding::SensitiveKeyKind::kNone:
      break;
  }
  if (hexIdentifiers &&
      std::find(kIdentifierKeys.begin(), kIdentifierKeys.end(), name) != kIdentifierKeys.end()) {
    ConvertToHex(value);
  }
}

void MaskWalk(BencEntity& value, bool hexIdentifiers) {
  // A scalar has no entries to mask.
  if (!LeadsToContainer(value)) return;
  value.Walk([hexIdentifiers](const std::string& key, BencEntity* entry) {
    MaskEntry(key, entry, hexIdentifiers);
    return true;
  });
}

}  // namespace

namespace Bencoding {

bool IsSensitiveKey(std::string_view key) {
  const std::string_view name = KeyText(key);
  if (!MayBeSensitive(name)) return false;
  return ContainsNoCase(kSecretKeys, name) || ContainsNoCase(kCredentialKeys, name);
}

SensitiveKeyKind ClassifySensitiveKey(std::string_view key) {
  const std::string_view name = KeyText(key);
  if (!MayBeSensitive(name)) return SensitiveKeyKind::kNone;
  if (ContainsNoCase(kSecretKeys, name)) return SensitiveKeyKind::kSecret;
  if (ContainsNoCase(kCredentialKeys, name)) return SensitiveKeyKind::kCredential;
  if (EqualsNoCase(name, "key_tokens")) return SensitiveKeyKind::kTokenList;
  return SensitiveKeyKind::kNone;
}

const char* SecretMask(std::string_view secret) {
  const char first = secret.empty() ? '\0' : secret.front();
  if (first == 'A' || first == 'G') return kReadWriteMask;
  if (first == 'B' || first == 'H') return kReadOnlyMask;
  return kMask;
}

bool IsTokenTextKey(std::string_view key) {
  return EqualsNoCase(KeyText(key), "v");
}

}  // namespace Bencoding

void RemoveAtaTokens(BencEntity& value) {
  value.Walk([](const std::string& key, BencEntity* entry) {
    if (Bencoding::IsTokenTextKey(key)) entry->SetString(kMask);
    return true;
  });
}

BencEntity& BencEntity::RemoveSensitiveInfo() {
  MaskWalk(*this, false);
  return *this;
}

BencEntity& BencEntity::RemoveSensitiveInfoAndConvertKnownKeysToHex() {
  MaskWalk(*this, true);
  return *this;
}

void MaskLoggedSecrets(BencEntity& value) {
  if (value.IsString()) {
    if (std::string masked; MaskedLoggedSecrets(value.GetStringView(), masked)) {
      value.TakeString(std::move(masked));
    }
  } else if (value.IsDict()) {
    for (auto& [key, entry] : value.GetMapUnchecked()) MaskLoggedSecrets(entry);
  } else if (value.IsList()) {
    BencodedList& list = value.AsList();
    for (size_t i = 0; i < list.GetCount(); ++i) MaskLoggedSecrets(*list.ElementAt(i));
  }
}

std::string BencEntity::ToSanitizedJson() const {
  BencEntity copy(*this);
  copy.RemoveSensitiveInfoAndConvertKnownKeysToHex();
  // Before the JSON escapes, which would hide a value from the log's writer.
  MaskLoggedSecrets(copy);
  return copy.ToJsonString();
}

void BencEntity::EncryptSecretValue() {
  const Secrets::String secret(GetString());
  if (kind_ == BENC_STR) {
    Secrets::WipeMemory(value_.string.data(), value_.string.size());
  } else if (kind_ == BENC_STR_VIEW) {
    Secrets::WipeMemory(const_cast<char*>(value_.view.data), value_.view.length);
  }
  TakeString(secret.ToStored());
}
