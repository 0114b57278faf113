#pragma once

#include <compare>
#include <cstdint>

// The version of a remote agent, packed as major << 24 | minor << 16 | patch
// so that versions compare as numbers. A peer nothing has been learned of
// yet counts as 1.2.0. A plain value.
class PeerVersion {
 public:
  static constexpr uint32_t Pack(uint32_t major, uint32_t minor, uint32_t patch) {
    return (major & 0xFF) << 24 | (minor & 0xFF) << 16 | (patch & 0xFFFF);
  }
  // 1.2.0.
  static constexpr uint32_t kNewPeer = 1u << 24 | 2u << 16;

  constexpr PeerVersion() = default;
  constexpr explicit PeerVersion(uint32_t packed) : packed_(packed) {}
  constexpr PeerVersion(uint32_t major, uint32_t minor, uint32_t patch)
      : packed_(Pack(major, minor, patch)) {}

  constexpr uint32_t Packed() const { return packed_; }
  constexpr uint32_t Major() const { return packed_ >> 24; }
  constexpr uint32_t Minor() const { return (packed_ >> 16) & 0xFF; }
  constexpr uint32_t Patch() const { return packed_ & 0xFFFF; }

  constexpr auto operator<=>(const PeerVersion& other) const = default;

 private:
  uint32_t packed_ = kNewPeer;
};
