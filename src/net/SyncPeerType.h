#pragma once

#include <cstdint>

// A remote agent's kind, as a discovery tells its owner and a transfer's
// peer keeps it (and stores it, as a number): 0 the leader and 1 a member of
// the own cluster (siblings), 2 the leader and 3 a member of another
// cluster, 4 a peer outside clusters, 5 a torrent helper's destination.
using SyncPeerType = uint8_t;

struct SyncPeerTypes {
  static constexpr SyncPeerType kSiblingLeader = 0;
  static constexpr SyncPeerType kOwnCluster = 1;
  static constexpr SyncPeerType kOtherLeader = 2;
  static constexpr SyncPeerType kOtherMember = 3;
  static constexpr SyncPeerType kOutside = 4;
  static constexpr SyncPeerType kTorrentHelper = 5;
};
