/*
 * Decides, for each mode of a share's discovery, which peers may be created or kept and which keys
 * go into the handshake. The discovery asks its current mode through AllowNewPeer and AllowPeer
 * and lets WriteKeys announce the cluster to the other side. Transition builds the partner mode
 * from the same cluster id, so a change between leader and follower keeps the cluster. The mode
 * objects hold no other state, and the old one stays as it was until its owner replaces it.
 */
#include "net/SyncDiscoveryMode.h"

#include "logging/Log.h"
#include "util/BencodedDict.h"

namespace {

void SyncModeWriteClusterId(BencodedDict& dictionary, const ByteVector& clusterId) {
  dictionary.InsertByteVector("cm", clusterId);
}

void SyncModeWriteLeaderFlag(BencodedDict& dictionary) {
  // Writes the same bit that the external leader tests in a peer's flags, so both ends must agree
  // on the value 4.
  dictionary.InsertInt("cf", static_cast<int32_t>(SyncDiscovery::Mode::kLeaderFlag));
}

// The partner of a cluster mode, or a fatal stop for any other id.
template <class Partner>
std::unique_ptr<SyncDiscovery::Mode> SyncModePartner(int32_t newId, int32_t partnerId,
                                                     const ByteVector& clusterId) {
  if (newId != partnerId) ASSERT_FATAL();
  return std::make_unique<Partner>(clusterId);
}

}  // namespace

bool SyncDiscovery::Mode::AllowPeer(int64_t /*clusterFlags*/, const PeerID& /*id*/) const {
  return true;
}

bool SyncDiscovery::Mode::AllowNewPeer(const PeerID& /*id*/) const {
  return true;
}

void SyncDiscovery::Mode::WriteKeys(BencodedDict& /*dictionary*/) const {}

std::unique_ptr<SyncDiscovery::Mode> SyncDiscovery::Mode::Transition(int32_t /*newId*/) const {
  return nullptr;
}

bool SyncDiscovery::ClusterMode::IsMember(const PeerID& id) const {
  constexpr size_t kMemberKeyMinimum = 10;
  // The size is tested first, so a cluster id of 9 bytes or fewer matches no peer and never
  // reaches MatchesKey.
  return clusterId_.size() >= kMemberKeyMinimum && id.MatchesKey(clusterId_);
}

bool SyncDiscovery::ClusterMode::IsClusterId(const PeerID& id) {
  // A first byte of 0x14 or 0xF4 passes, while 0x41 gives 1 and does not.
  return (id.data()[0] & 0x0F) == 4;
}

bool SyncDiscovery::ClusterInternal::AllowPeer(int64_t /*clusterFlags*/, const PeerID& id) const {
  return IsMember(id);
}

bool SyncDiscovery::ClusterInternal::AllowNewPeer(const PeerID& id) const {
  return IsMember(id);
}

bool SyncDiscovery::ClusterExternalFollower::AllowPeer(int64_t /*clusterFlags*/,
                                                       const PeerID& /*id*/) const {
  return false;
}

bool SyncDiscovery::ClusterExternalFollower::AllowNewPeer(const PeerID& /*id*/) const {
  return false;
}

void SyncDiscovery::ClusterExternalFollower::WriteKeys(BencodedDict& dictionary) const {
  SyncModeWriteClusterId(dictionary, ClusterId());
}

std::unique_ptr<SyncDiscovery::Mode> SyncDiscovery::ClusterExternalFollower::Transition(
    int32_t newId) const {
  return SyncModePartner<ClusterExternalLeader>(newId, kExternalLeader, ClusterId());
}

bool SyncDiscovery::ClusterExternalLeader::AllowPeer(int64_t clusterFlags, const PeerID& id) const {
  // Take an id with first byte 0x14 that is not a member: flags 0 refuse it, flags 4 or 6 admit
  // it. A first byte of 0x41 is admitted whatever its flags.
  return !IsClusterId(id) || IsMember(id) || (clusterFlags & kLeaderFlag) != 0;
}

bool SyncDiscovery::ClusterExternalLeader::AllowNewPeer(const PeerID& id) const {
  // No flags are given here, so a follower of another cluster passes and is turned away only by
  // AllowPeer.
  return !IsMember(id);
}

void SyncDiscovery::ClusterExternalLeader::WriteKeys(BencodedDict& dictionary) const {
  SyncModeWriteClusterId(dictionary, ClusterId());
  SyncModeWriteLeaderFlag(dictionary);
}

std::unique_ptr<SyncDiscovery::Mode> SyncDiscovery::ClusterExternalLeader::Transition(
    int32_t newId) const {
  return SyncModePartner<ClusterExternalFollower>(newId, kExternalFollower, ClusterId());
}

std::unique_ptr<SyncDiscovery::Mode> SyncDiscovery::ClusterInternalFollower::Transition(
    int32_t newId) const {
  return SyncModePartner<ClusterInternalLeader>(newId, kInternalLeader, ClusterId());
}

void SyncDiscovery::ClusterInternalLeader::WriteKeys(BencodedDict& dictionary) const {
  // Unlike the external modes, this writes no cluster id.
  SyncModeWriteLeaderFlag(dictionary);
}

std::unique_ptr<SyncDiscovery::Mode> SyncDiscovery::ClusterInternalLeader::Transition(
    int32_t newId) const {
  return SyncModePartner<ClusterInternalFollower>(newId, kInternalFollower, ClusterId());
}
