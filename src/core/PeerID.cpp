#include "core/PeerID.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "logging/Log.h"
#include "util/Base32.h"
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
  RandomBytes(id.bytes_.data(), kSize);
  id.bytes_[0] = kKindAgent;
  return id;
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
  constexpr size_t kMatched = 9;
  if (key.size() < kMatched + 1) ASSERT_FATAL();
  return (bytes_[0] & 0x0F) == 4 &&
         memcmp(bytes_.data() + 1, key.data() + key.size() - kMatched, kMatched) == 0;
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

bool PeerID::IsSet() const {
  return std::any_of(bytes_.begin(), bytes_.end(), [](uint8_t byte) { return byte != 0; });
}

std::string PeerID::ToHex() const {
  return ToByteVector().ToString();
}

std::string PeerID::ToBase32() const {
  return EncodeBase32(bytes_.data(), kSize);
}

ByteVector PeerID::ToByteVector() const {
  return ByteVector(bytes_.data(), kSize);
}
