#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/FolderKey.h"
#include "core/PeerID.h"
#include "core/SyncMessageThread.h"
#include "crypto/Secrets.h"
#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "orx/McWitness.h"
#include "scale/ClusterID.h"
#include "scale/RemoteClusterID.h"
#include "scale/Scaleout.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"

namespace Scaleout {

// The cluster identity a cluster configuration ("cluster_info") names for
// the agent of localPeerId (its cluster-neutral form): the secret from its
// stored form, or, with none but a "peerid", one made from that id (written
// back under "secret"); the kind "gws" only when "type" says so exactly,
// else "ha" for a configuration that names a cluster. derived, when given,
// tells whether the secret was made from the peer id.
ClusterID ReadClusterConfig(BencodedDict& config, const PeerID& localPeerId,
                            bool* derived = nullptr);

// A transfer's link to the cluster of agents that serve its storage
// together, made from the cluster configuration ("cluster_info") and the
// transfer: it finds the live cluster of the same secret and agent in the
// registry or makes one, and attaches the transfer to it until Stop. The
// cluster transfer links, the same-storage check, the job state relay and
// the gateway copies are not built: a leader's work is only logged.
// Core thread.
template <class Transfer>
class ClusterTransferT {
 public:
  ClusterTransferT(const BencodedDict* config, Transfer& transfer) : transfer_(&transfer) {
    if (config == nullptr) return;
    BencEntity copy(config->AsEntity());
    PeerID local;
    const std::string localText(copy.AsDict().GetStringView("local_peerid"));
    if (!localText.empty()) {
      local = PeerID::FromString(localText);
    } else if (transfer.folderKey != nullptr) {
      local = transfer.folderKey->GetPeerIDOrEmpty();
    }
    local = local.WithSuffixOf();
    bool derived = false;
    ClusterID identity = ReadClusterConfig(copy.AsDict(), local, &derived);
    const std::string secret = identity.GetSecret().Text();
    cluster_ = FindCluster([&](ClusterT<Transfer>& cluster) {
      if (cluster.GetIdentity().GetSecret().Text() != secret) return false;
      return secret.empty() || cluster.GetIdentity().GetLocalPeerId() == local;
    });
    if (cluster_ == nullptr) {
      ThreadTimerQueue& timers = SyncMessageThread::Instance().GetCoarseTimers();
      const std::shared_ptr<RunContext>& context = transfer.GetRunContext();
      cluster_ = context != nullptr
                     ? std::make_shared<ClusterT<Transfer>>(copy.AsDict(), context, identity, timers)
                     : std::make_shared<ClusterT<Transfer>>(
                           copy.AsDict(), std::make_shared<TransferSettings>(nullptr), identity,
                           timers);
      // The console backs the elections of a cluster with a secret.
      if (!secret.empty() && identity.GetKind() == static_cast<uint8_t>(ClusterKind::kHa))
        cluster_->SetWitness(McWitness::GetClusterWitness(identity.GetText(), identity.GetKind(),
                                                          identity.GetRemoteClusterId()));
      RegisterCluster(cluster_);
      // Anyone who knows the peer id can join such a cluster.
      if (derived)
        LogMessage(LogCategory::kCore, "CL[%R]: cluster key derived from its peer id, give the cluster a secret",
                   &identity.GetLogTag());
    }
    ChangeLocalPeerId();
    cluster_->AddTransfer(&transfer);
  }
  ~ClusterTransferT() { Stop(); }
  ClusterTransferT(const ClusterTransferT&) = delete;
  ClusterTransferT& operator=(const ClusterTransferT&) = delete;

  // 0 without a cluster; 1 and 2 are the cluster kinds.
  int32_t GetClusterKind() const {
    return cluster_ != nullptr ? cluster_->GetIdentity().GetKind() : 0;
  }
  const RemoteClusterID& GetRemoteClusterId() const { return clusterId_; }
  const std::shared_ptr<ClusterT<Transfer>>& GetCluster() const { return cluster_; }
  bool IsLeader() const { return cluster_ != nullptr && cluster_->IsLeader(); }

  // The stored configuration: the cluster's while it is held, else what it
  // was when the transfer left.
  BencEntity GetClusterConfig() const {
    return cluster_ != nullptr ? cluster_->SaveConfig() : BencEntity(savedConfig_);
  }

  // A configuration for the cluster in use goes to it (taken when newer);
  // false when it names another cluster or none is held.
  bool UpdateClusterConfig(const BencodedDict& config) {
    if (cluster_ == nullptr) return false;
    BencEntity copy(config.AsEntity());
    const ClusterID identity = ReadClusterConfig(copy.AsDict(), PeerID());
    const std::shared_ptr<ClusterT<Transfer>> match = FindCluster(
        [&](ClusterT<Transfer>& cluster) { return cluster.GetIdentity().SameCluster(identity); });
    if (match != cluster_) return false;
    cluster_->OnConfigFromPeer(copy.AsDict());
    return true;
  }

  // Leaves the cluster: the configuration is kept, the transfer detached
  // and the registry's expired entries dropped.
  void Stop() {
    if (cluster_ == nullptr) return;
    savedConfig_ = cluster_->SaveConfig();
    cluster_->RemoveTransfer(transfer_);
    cluster_.reset();
    PruneClusters();
  }

  // The leader's same-storage check would be scheduled here.
  void OnBecameLeader() {
    if (saidNotBuilt_) return;
    saidNotBuilt_ = true;
    LogDebug(LogCategory::kCore, "CL: cluster transfer links are not built yet, no leader work");
  }

 private:
  // The transfer presents the agent's cluster peer id to its peers.
  void ChangeLocalPeerId() {
    const ClusterID& identity = cluster_->GetIdentity();
    clusterId_ = identity.GetRemoteClusterId();
    if (identity.GetKeyReference() == nullptr || transfer_->folderKey == nullptr) return;
    transfer_->folderKey->SetPeerID(identity.GetClusterPeerId());
    const std::string hex = identity.GetClusterPeerId().ToHex();
    LogMessage(LogCategory::kCore, "CL[%R]: change local peerid to %s for cluster %R",
               &identity.GetLogTag(), hex.c_str(), &identity.GetLogTag());
  }

  Transfer* transfer_;
  std::shared_ptr<ClusterT<Transfer>> cluster_;
  RemoteClusterID clusterId_;
  BencEntity savedConfig_{BENC_DICT};
  bool saidNotBuilt_ = false;
};

}  // namespace Scaleout
