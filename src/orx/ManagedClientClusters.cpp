// What the console client carries for the clusters' elections.
#include <optional>

#include "core/CoreClock.h"
#include "orx/ManagedClient.h"
#include "scale/Scaleout.h"
#include "util/BencEntity.h"

void ManagedClient::SendElectLeader(const std::string& clusterText, uint32_t elv, uint64_t clv,
                                    int64_t lifetime) {
  if (GetState() != CONNECTED) return;
  BencEntity message(BENC_DICT);
  message.InsertString("clid", clusterText);
  message.InsertInt64("clv", static_cast<int64_t>(clv));
  message.InsertInt64("elv", elv);
  message.InsertInt64("lifetime", lifetime);
  message.InsertString("m", "electClusterLeader");
  // The console's clock as this agent estimates it.
  message.InsertInt64("mcTs", policyConsoleTime_ + (CachedMonotonicSeconds() - lastApplication_));
  SendMessage(message.AsDict(), false);
}

void ManagedClient::RequestStatusSoon() {
  if (state_ == NOT_CONFIGURED) return;
  statusTrigger_.SetLast(0);
}

void ManagedClient::SerializeClusters(BencodedDict& clusters) {
  Scaleout::ForEachCluster([&clusters](Scaleout::ClusterT<BaseTransfer>& cluster) {
    const Scaleout::ClusterID& identity = cluster.GetIdentity();
    if (identity.GetKind() != static_cast<uint8_t>(Scaleout::ClusterKind::kHa) ||
        cluster.GetTransferCount() == 0) {
      return;
    }
    BencodedDict& entry = clusters.InsertDict(identity.GetName())->AsDict();
    const std::optional<Scaleout::FullRaftTerm> term = cluster.GetLeaderTerm();
    entry.InsertString("cl_role", term.has_value() ? "leader" : "follower");
    if (!term.has_value()) return;
    entry.InsertInt64("clv", static_cast<int64_t>(cluster.GetVersion()));
    entry.InsertInt64("elv", term->term);
  });
}
