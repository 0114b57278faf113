#pragma once

#include <cstdint>
#include <memory>

#include "core/PeerID.h"
#include "net/SyncDiscovery.h"
#include "util/ByteVector.h"

class BencodedDict;

// How a share's discovery treats peers: the normal mode allows everything;
// the cluster modes let the leader of a cluster talk to the outside while its
// followers talk to nobody, and the cluster's internal discovery talk to
// members only. The discovery owns exactly one mode object and replaces it
// through Transition. Core thread only.
class SyncDiscovery::Mode {
 public:
  // Mode ids, as the owners ask for them.
  static constexpr int32_t kNormal = 0;
  static constexpr int32_t kExternalFollower = 1;
  static constexpr int32_t kExternalLeader = 2;
  static constexpr int32_t kInternalFollower = 3;
  static constexpr int32_t kInternalLeader = 4;
  // The "cf" bit of a peer that leads its cluster.
  static constexpr int64_t kLeaderFlag = 4;

  Mode() = default;
  virtual ~Mode() = default;
  Mode(const Mode&) = delete;
  Mode& operator=(const Mode&) = delete;

  // May this peer stay known and its connections be used; clusterFlags is
  // the peer's "cf".
  virtual bool AllowPeer(int64_t clusterFlags, const PeerID& id) const;
  // May a peer of this id be created.
  virtual bool AllowNewPeer(const PeerID& id) const;
  virtual int32_t GetId() const { return kNormal; }
  // Adds the mode's "cm"/"cf" keys to an outgoing handshake dictionary.
  virtual void WriteKeys(BencodedDict& dictionary) const;
  // Empty for the normal mode.
  virtual ByteVector GetClusterId() const { return {}; }
  // The partner mode, built from this one; the normal mode has none (null).
  // A cluster mode asked for another id than its partner's is a fatal
  // programming error.
  virtual std::unique_ptr<Mode> Transition(int32_t newId) const;
};

// A mode that holds the id of the own cluster.
class SyncDiscovery::ClusterMode : public SyncDiscovery::Mode {
 public:
  explicit ClusterMode(ByteVector clusterId) : clusterId_(std::move(clusterId)) {}
  ByteVector GetClusterId() const override { return clusterId_; }

 protected:
  // The id is that of a member of the own cluster. A cluster id too short to
  // derive member ids from has no members.
  bool IsMember(const PeerID& id) const;
  // The id belongs to some cluster (low four bits of byte 0 are 4).
  static bool IsClusterId(const PeerID& id);
  const ByteVector& ClusterId() const { return clusterId_; }

 private:
  const ByteVector clusterId_;
};

// The modes of a share's discovery on a cluster member.
class SyncDiscovery::ClusterExternalMode : public SyncDiscovery::ClusterMode {
 public:
  using ClusterMode::ClusterMode;
};

// The modes of a cluster's own discovery between its members.
class SyncDiscovery::ClusterInternal : public SyncDiscovery::ClusterMode {
 public:
  using ClusterMode::ClusterMode;
  bool AllowPeer(int64_t clusterFlags, const PeerID& id) const override;
  bool AllowNewPeer(const PeerID& id) const override;
};

// A follower talks to nobody outside: its leader does.
class SyncDiscovery::ClusterExternalFollower final : public SyncDiscovery::ClusterExternalMode {
 public:
  using ClusterExternalMode::ClusterExternalMode;
  bool AllowPeer(int64_t clusterFlags, const PeerID& id) const override;
  bool AllowNewPeer(const PeerID& id) const override;
  int32_t GetId() const override { return kExternalFollower; }
  void WriteKeys(BencodedDict& dictionary) const override;
  std::unique_ptr<Mode> Transition(int32_t newId) const override;
};

// The leader talks to peers outside clusters, to its own members and to
// leaders of other clusters.
class SyncDiscovery::ClusterExternalLeader final : public SyncDiscovery::ClusterExternalMode {
 public:
  using ClusterExternalMode::ClusterExternalMode;
  bool AllowPeer(int64_t clusterFlags, const PeerID& id) const override;
  bool AllowNewPeer(const PeerID& id) const override;
  int32_t GetId() const override { return kExternalLeader; }
  void WriteKeys(BencodedDict& dictionary) const override;
  std::unique_ptr<Mode> Transition(int32_t newId) const override;
};

class SyncDiscovery::ClusterInternalFollower final : public SyncDiscovery::ClusterInternal {
 public:
  using ClusterInternal::ClusterInternal;
  int32_t GetId() const override { return kInternalFollower; }
  std::unique_ptr<Mode> Transition(int32_t newId) const override;
};

class SyncDiscovery::ClusterInternalLeader final : public SyncDiscovery::ClusterInternal {
 public:
  using ClusterInternal::ClusterInternal;
  int32_t GetId() const override { return kInternalLeader; }
  void WriteKeys(BencodedDict& dictionary) const override;
  std::unique_ptr<Mode> Transition(int32_t newId) const override;
};
