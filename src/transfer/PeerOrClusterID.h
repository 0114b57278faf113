#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "core/PeerID.h"
#include "scale/RemoteClusterID.h"
#include "util/ByteVector.h"

// One agent by its PeerID, or a whole remote cluster by its id: how a
// transfer names its reference peers and shared-locks servers in settings
// texts, and the cluster a found peer belongs to.
class PeerOrClusterID {
 public:
  static constexpr uint8_t kPeer = 0;
  static constexpr uint8_t kCluster = 1;

  explicit PeerOrClusterID(const PeerID& peer) : tag_(kPeer), peer_(peer) {}
  explicit PeerOrClusterID(Scaleout::RemoteClusterID cluster)
      : tag_(kCluster), cluster_(std::move(cluster)) {}

  // 32 characters: a peer's Base32 text; 40: a cluster id in hexadecimal,
  // where a character that is no hexadecimal digit counts as 0. Any other
  // length names nothing.
  static std::optional<PeerOrClusterID> FromString(const std::string& text);

  // Upper-case hexadecimal, Base32 and the raw bytes of the identifier.
  std::string ToHexString() const;
  std::string ToBase32String() const;
  ByteVector ToBytes() const;

  // The peer itself, or a peer of the cluster (a key-derived id whose bytes
  // 1 to 9 are the cluster id's last nine).
  bool Matches(const PeerID& peer) const;

  uint8_t GetTag() const { return tag_; }
  const PeerID& GetPeerID() const { return peer_; }
  const Scaleout::RemoteClusterID& GetClusterID() const { return cluster_; }

 private:
  uint8_t tag_;
  PeerID peer_;
  Scaleout::RemoteClusterID cluster_;
};
