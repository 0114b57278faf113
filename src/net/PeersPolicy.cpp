/*
 * Decides which peers may connect and at what priority, from peer maps stored by level. One level
 * is in force, the one current_ points to, and the queries read only its map. Console data, a
 * plain list of ids and merged requests are turned into maps and go through Set, which chooses the
 * level in force and tells the listener when a second level creates a conflict. An empty map means
 * no restriction, not that nobody is allowed.
 */
#include "net/PeersPolicy.h"

#include <algorithm>

#include "logging/Log.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"

namespace {

const PeersPolicy::PeerMap& EmptyPeerMap() {
  static const PeersPolicy::PeerMap empty;
  return empty;
}

}  // namespace

PeersPolicy::PeersPolicy(PeersPolicyContextListener* listener) : listener_(listener) {}

const PeersPolicy::PeerMap& PeersPolicy::CurrentMap() const {
  return current_ == levels_.end() ? EmptyPeerMap() : current_->second;
}

// Being listed is not being allowed: an entry with a negative priority passes here and fails in
// IsAllowed.
bool PeersPolicy::IsListed(const PeerID& id) const {
  const PeerMap& map = CurrentMap();
  return map.empty() || map.count(id) != 0;
}

bool PeersPolicy::IsAllowed(const PeerID& id) const {
  const PeerMap& map = CurrentMap();
  if (map.empty()) return true;
  const auto found = map.find(id);
  return found != map.end() && found->second >= 0;
}

// An unlisted peer gets -1 even when no policy is set, in which case IsAllowed still returns true.
int32_t PeersPolicy::GetPriority(const PeerID& id) const {
  const PeerMap& map = CurrentMap();
  const auto found = map.find(id);
  return found == map.end() ? -1 : found->second;
}

// No value means there is no policy; an empty vector means there is one and it allows nobody.
std::optional<std::vector<PeerID>> PeersPolicy::GetAllowedPeers() const {
  if (current_ == levels_.end()) return std::nullopt;
  std::vector<PeerID> ids;
  for (const auto& [id, priority] : current_->second) {
    if (priority >= 0) ids.push_back(id);
  }
  return ids;
}

void PeersPolicy::RaiseHighestPriority(int32_t priority) {
  highestPriority_ = std::max(highestPriority_, priority);
}

// With no levels left, begin() equals end(), which CurrentMap reads as no policy.
void PeersPolicy::SelectLowestLevel() {
  current_ = levels_.begin();
}

bool PeersPolicy::Set(int32_t level, const PeerMap& map) {
  if (map.empty()) return Remove(level);
  const auto existing = levels_.find(level);
  if (existing != levels_.end()) {
    const bool changed = existing->second != map;
    if (changed) existing->second = map;
    // A level neither preferred nor in force only has its map stored; the policy in force stays.
    if (current_ != levels_.end() && level != preferredLevel_ && existing != current_) return false;
    current_ = existing;
    return changed;
  }
  const PeerMap& former = CurrentMap();
  bool changed = false;
  const bool hadCurrent = current_ != levels_.end();
  const bool preferred = level == preferredLevel_;
  // Compared before current_ moves, while former still refers to the map in force.
  if (preferred) changed = former != map;
  const auto inserted = levels_.emplace(level, map).first;
  if (!hadCurrent) {
    current_ = inserted;
    return true;
  }
  if (preferred) current_ = inserted;
  // Reached only when a level joins at least one other.
  if (listener_ != nullptr) listener_->OnPoliciesConflict();
  return changed;
}

bool PeersPolicy::Remove(int32_t level) {
  const auto existing = levels_.find(level);
  if (existing == levels_.end()) {
    // current_ is chosen again after an erase because it may have pointed to the erased level.
    SelectLowestLevel();
    return false;
  }
  // Counted before the erase: the conflict ends only on going from two levels to one.
  const bool hadTwo = levels_.size() == 2;
  levels_.erase(existing);
  SelectLowestLevel();
  if (hadTwo && listener_ != nullptr) listener_->OnPoliciesConflictCleared();
  return true;
}

void PeersPolicy::AddConsoleIds(const BencEntity& list, int32_t priority, PeerMap& map) {
  const BencodedList& items = list.AsList();
  for (size_t i = 0; i < items.GetCount(); ++i) {
    const BencEntity* item = items.ElementAt(i);
    const std::string text = item != nullptr && item->IsString() ? item->GetString() : "";
    if (text.empty()) {
      ASSERT_FAILED();
      continue;
    }
    // emplace keeps the first entry, so an id named in groups 0 and 2 stays at 0.
    map.emplace(PeerID::FromString(text), priority);
  }
}

// Anything but a dictionary withdraws the console's policy, and the result tells whether a
// nonempty one was in force. A dictionary without a priority list changes nothing. If no id is
// found, one placeholder entry at -1 is stored, because Set would take an empty map as a removal.
bool PeersPolicy::SetFromConsole(const BencEntity* peers) {
  if (peers == nullptr || !peers->IsDict()) {
    const bool hadPolicy = !CurrentMap().empty();
    Remove(kNetworkPolicyLevel);
    return hadPolicy;
  }
  PeerMap map;
  const BencEntity* connections = peers->AsDict().Find("connections");
  if (connections != nullptr && connections->IsList()) AddConsoleIds(*connections, -1, map);
  const BencEntity* priority = peers->AsDict().Find("priority");
  if (priority == nullptr || !priority->IsList()) return false;
  const BencodedList& groups = priority->AsList();
  int32_t group = 0;
  for (size_t i = 0; i < groups.GetCount(); ++i) {
    const BencEntity* item = groups.ElementAt(i);
    if (item == nullptr || !item->IsList()) {
      ASSERT_FAILED();
      continue;
    }
    AddConsoleIds(*item, group, map);
    RaiseHighestPriority(group);
    // Counts valid groups only: a list, a malformed item and a list give groups 0 and 1.
    ++group;
  }
  // A set policy that lists nobody.
  if (map.empty()) map.emplace(PeerID(), -1);
  return Set(kNetworkPolicyLevel, map);
}

// Listed peers share priority 0, and repeated ids count once. An empty list removes the level.
void PeersPolicy::SetAllowedPeers(const std::vector<std::string>& texts) {
  PeerMap map;
  for (const std::string& text : texts) {
    if (map.emplace(PeerID::FromString(text), 0).second) RaiseHighestPriority(0);
  }
  Set(kAllowedPeersLevel, map);
}

void PeersPolicy::MergePeersPolicy(const BencodedDict& request) {
  // Starts from a copy of the map in force, whichever level it came from, so peers the request
  // does not mention keep their priority.
  PeerMap map = CurrentMap();
  const BencEntity* entries = request.Find("peers_policy");
  if (entries != nullptr && entries->IsList()) {
    const BencodedList& list = entries->AsList();
    for (size_t i = 0; i < list.GetCount(); ++i) {
      const BencodedDict* entry = list.GetDict(i);
      if (entry == nullptr) continue;
      const int32_t priority = entry->GetInt("prio", 0);
      const BencEntity* peer = entry->Find("peer");
      // Only a whole id names a peer; a shorter value would be read past.
      if (peer == nullptr || !peer->IsString() || peer->GetStringView().size() != PeerID::kSize)
        continue;
      const PeerID id = PeerID::FromBytes(peer->GetStringView().data(), PeerID::kSize);
      const auto [slot, inserted] = map.emplace(id, priority);
      if (inserted) {
        RaiseHighestPriority(priority);
      } else {
        slot->second = priority;
      }
    }
  }
  Set(kNetworkPolicyLevel, map);
}
