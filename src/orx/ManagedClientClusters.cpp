// What the console client carries for the clusters' elections.
#include "core/CoreClock.h"
#include "orx/ManagedClient.h"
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
