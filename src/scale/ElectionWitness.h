#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "core/PeerID.h"
#include "scale/FullRaftTerm.h"

namespace Scaleout {

// A witness of a cluster's elections outside the cluster (the management
// console): a candidate asks it to back a term, and its answer, the term and
// the members it accepts, comes back through the result callback. Core
// thread.
class ElectionWitness {
 public:
  using ResultCallback = std::function<void(const FullRaftTerm& term, const std::vector<PeerID>& members)>;

  virtual ~ElectionWitness() = default;
  // Asks the witness to back the term (version clv, term elv); lifetime is
  // the heartbeat interval in seconds. Nothing happens while it cannot be
  // reached.
  virtual void ElectLeader(uint64_t clv, uint32_t elv, int64_t lifetime) = 0;
  // Replaces the callback (an empty one drops the answers).
  virtual void SetResultCallback(ResultCallback callback) = 0;
  // This agent took the lead of the cluster: the witness hears of it soon.
  virtual void OnLeadTaken() {}
};

}  // namespace Scaleout
