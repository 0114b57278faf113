#include "core/PeerID.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "util/Base32.h"
#include "util/LittleEndian.h"
#include "util/ParseUtil.h"
#include "util/Random.h"

namespace {

std::mutex gCurrentMutex;
PeerID gCurrent;

}  // namespace

PeerID PeerID::FromBytes(const void* data, size_t length) {
  PeerID id;
  if (data != nullptr && length == kSize) memcpy(id.bytes_.data(), data, kSize);
  return id;
}

PeerID PeerID::FromBytes(const ByteVector& bytes) {
  return FromBytes(bytes.data(), bytes.size());
}

PeerID PeerID::FromBytes(const std::span<const uint8_t>* bytes) {
  return bytes == nullptr ? PeerID() : FromBytes(bytes->data(), bytes->size());
}

PeerID PeerID::FromString(const std::string& text) {
  constexpr size_t kHexDigits = 2 * kSize;
  PeerID id;
  if (text.size() == kHexDigits && HexToBytes(id.bytes_.data(), text.c_str(), kHexDigits, true)) {
    return id;
  }
  id = PeerID();
  const ByteVector decoded = DecodeBase32Lenient(text);
  if (!decoded.empty()) memcpy(id.bytes_.data(), decoded.data(), std::min(decoded.size(), kSize));
  return id;
}

PeerID PeerID::NewRandom() {
  PeerID id;
  NewRandom(&id);
  return id;
}

void PeerID::NewRandom(PeerID* id) {
  RandomBytes(id->bytes_.data(), kSize);
  id->bytes_[0] = kKindAgent;
}

PeerID PeerID::RandomKind23() {
  PeerID id;
  RandomBytes(id.bytes_.data(), kSize);
  id.bytes_[0] = kKindRandom23;
  return id;
}

PeerID PeerID::BareKind22() {
  PeerID id;
  id.bytes_[0] = kKindBare;
  return id;
}

PeerID PeerID::FromKeyAndSuffix(const ByteVector& key, const PeerID& agent) {
  PeerID id;
  if (key.size() <= kKeyTailSize) return id;
  id = agent.WithSuffixOf();
  id.bytes_[0] = kKindKeyDerived;
  memcpy(id.bytes_.data() + 1, key.data() + key.size() - kKeyTailSize, kKeyTailSize);
  return id;
}

PeerID PeerID::FromKeyAndSuffix(const ByteVector* key, const PeerID& agent) {
  return key == nullptr ? PeerID() : FromKeyAndSuffix(*key, agent);
}

PeerID PeerID::GetCurrent() {
  std::lock_guard<std::mutex> lock(gCurrentMutex);
  return gCurrent;
}

void PeerID::SetCurrent(const PeerID& id) {
  std::lock_guard<std::mutex> lock(gCurrentMutex);
  gCurrent = id;
}

bool PeerID::MatchesKey(const ByteVector& key) const {
  return IsKeyDerived() && key.size() > kKeyTailSize &&
         memcmp(bytes_.data() + 1, key.data() + key.size() - kKeyTailSize, kKeyTailSize) == 0;
}

bool PeerID::MatchesKey(const ByteVector* key) const {
  return key != nullptr && MatchesKey(*key);
}

std::span<const uint8_t> PeerID::KeyTail() const {
  if (!IsKeyDerived()) return {};
  return std::span<const uint8_t>(bytes_.data() + 1, kKeyTailSize);
}

PeerID PeerID::WithSuffixOf() const {
  constexpr size_t kSuffix = 10;
  PeerID id;
  id.bytes_[0] = kKindAgent;
  memcpy(id.bytes_.data() + kSize - kSuffix, bytes_.data() + kSize - kSuffix, kSuffix);
  return id;
}

bool PeerID::SamePrefix(const PeerID& other) const {
  constexpr size_t kPrefix = 10;
  return memcmp(bytes_.data(), other.bytes_.data(), kPrefix) == 0;
}

bool PeerID::SameSuffix(const PeerID& other) const {
  constexpr size_t kSuffix = 10;
  return memcmp(bytes_.data() + kSize - kSuffix, other.bytes_.data() + kSize - kSuffix, kSuffix) ==
         0;
}

size_t PeerID::Hash() const {
  return static_cast<size_t>(LoadLittleEndian32(bytes_.data() + 16));
}

bool PeerID::IsSet() const {
  return std::any_of(bytes_.begin(), bytes_.end(), [](uint8_t byte) { return byte != 0; });
}

std::string PeerID::ToHex() const {
  return ToByteVector().ToString();
}

std::string PeerID::ToBase32() const {
  return BytesToBase32(bytes_.data());
}

std::string PeerID::BytesToBase32(const uint8_t* bytes) {
  return EncodeBase32(bytes, kSize);
}

ByteVector PeerID::ToByteVector() const {
  return ByteVector(bytes_.data(), kSize);
}
