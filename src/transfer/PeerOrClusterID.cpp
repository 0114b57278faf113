#include "transfer/PeerOrClusterID.h"

#include <utility>

#include "util/Base32.h"

namespace {

constexpr size_t kBase32PeerLength = 32;
constexpr size_t kHexClusterLength = 40;

uint8_t HexDigitOrZero(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return 0;
}

}  // namespace

std::optional<PeerOrClusterID> PeerOrClusterID::FromString(const std::string& text) {
  if (text.size() == kBase32PeerLength) return PeerOrClusterID(PeerID::FromString(text));
  if (text.size() != kHexClusterLength) return std::nullopt;
  Scaleout::RemoteClusterID cluster;
  cluster.resize(kHexClusterLength / 2);
  for (size_t i = 0; i < cluster.size(); ++i) {
    cluster[i] =
        static_cast<uint8_t>(HexDigitOrZero(text[2 * i]) << 4 | HexDigitOrZero(text[2 * i + 1]));
  }
  return PeerOrClusterID(std::move(cluster));
}

ByteVector PeerOrClusterID::ToBytes() const {
  return tag_ == kPeer ? peer_.ToByteVector() : ByteVector(cluster_.data(), cluster_.size());
}

std::string PeerOrClusterID::ToHexString() const {
  static const char kDigits[] = "0123456789ABCDEF";
  const ByteVector bytes = ToBytes();
  std::string text;
  text.reserve(2 * bytes.size());
  for (const uint8_t byte : bytes) {
    text.push_back(kDigits[byte >> 4]);
    text.push_back(kDigits[byte & 0x0F]);
  }
  return text;
}

std::string PeerOrClusterID::ToBase32String() const {
  return EncodeBase32(ToBytes());
}

bool PeerOrClusterID::Matches(const PeerID& peer) const {
  return tag_ == kPeer ? peer == peer_ : peer.MatchesKey(cluster_);
}
