#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/PeerID.h"

class BencEntity;
class BencodedDict;

// Told by a PeersPolicy when its two sources of allowed peers disagree: a
// second level was added (OnPoliciesConflict) or one of two levels was removed
// (OnPoliciesConflictCleared). The transfer reports the conflict as its error.
class PeersPolicyContextListener {
 public:
  virtual void OnPoliciesConflict() = 0;
  virtual void OnPoliciesConflictCleared() = 0;

 protected:
  ~PeersPolicyContextListener() = default;
};

// Which remote agents a share may talk to, and with which priority. Level 0
// holds the transfer's allowed_peers (all priority 0); level 1 the console's
// or the local API's policy. One level is in force at a time, level 1 over
// level 0. A current map that is empty allows everyone. Priority -1 lists a
// peer for connections only; 0 and up is its priority group (0 first).
//
// Core thread only.
class PeersPolicy {
 public:
  using PeerMap = std::map<PeerID, int32_t>;
  static constexpr int32_t kAllowedPeersLevel = 0;
  static constexpr int32_t kNetworkPolicyLevel = 1;

  // listener may be null; it is not owned and must outlive the policy.
  explicit PeersPolicy(PeersPolicyContextListener* listener);
  PeersPolicy(const PeersPolicy&) = delete;
  PeersPolicy& operator=(const PeersPolicy&) = delete;

  // The current map is empty or holds the id, whatever its priority.
  bool IsListed(const PeerID& id) const;
  // The current map is empty, or holds the id with priority 0 or more.
  bool IsAllowed(const PeerID& id) const;
  // The id's priority in the current map; -1 when absent.
  int32_t GetPriority(const PeerID& id) const;
  // Absent while no level is set; else the ids of priority 0 or more in id
  // order, possibly none.
  std::optional<std::vector<PeerID>> GetAllowedPeers() const;
  // Some setter ever gave a priority above 0; removing levels keeps it.
  bool HasPriorities() const { return highestPriority_ > 0; }

  // The console's "peers" dictionary (null, or anything but a dictionary,
  // when the policy has none). True when the policy in force changed.
  bool SetFromConsole(const BencEntity* peers);
  // The allowed_peers texts; an empty list removes level 0.
  void SetAllowedPeers(const std::vector<std::string>& texts);
  // The local API's {"peers_policy": [{"peer": 20 bytes, "prio": n}, ...]}
  // merged over the current map into level 1.
  void MergePeersPolicy(const BencodedDict& request);

  // Stores map as the level (an empty map removes it). True when the policy
  // in force changed.
  bool Set(int32_t level, const PeerMap& map);
  // True when the level existed.
  bool Remove(int32_t level);

 private:
  const PeerMap& CurrentMap() const;
  void RaiseHighestPriority(int32_t priority);
  // The lowest remaining level, or none, becomes current.
  void SelectLowestLevel();
  // Adds the id of each non-empty text of list with priority; an empty or
  // non-text item is reported and skipped. An id already held keeps its
  // priority.
  static void AddConsoleIds(const BencEntity& list, int32_t priority, PeerMap& map);

  int32_t highestPriority_ = -1;
  const int32_t preferredLevel_ = kNetworkPolicyLevel;
  std::map<int32_t, PeerMap> levels_;
  std::map<int32_t, PeerMap>::iterator current_ = levels_.end();
  PeersPolicyContextListener* const listener_;
};
