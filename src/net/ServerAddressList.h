#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/util/ConfigAddress.h"
#include "util/ByteVector.h"

class BencStreamWriter;

// The servers of one kind (trackers, relays, push proxies) that a folder may
// use: an ordered list of groups, each group a list of addresses that stand
// in for each other. A folder talks to one group, chosen from its own
// identity so that every agent of the folder picks the same one. A plain
// value owned by its folder configuration; core thread.
class ServerAddressList {
 public:
  using Group = std::vector<ConfigAddress>;
  // Bytes of a peer id.
  static constexpr size_t kIdSize = 20;

  // Replaces the groups; groups without addresses are dropped.
  void Assign(std::vector<Group> groups);
  const std::vector<Group>& GetGroups() const { return groups_; }
  bool Empty() const { return groups_.empty(); }

  // "l", then {"addrs": [host text of each address]} per group, then "e".
  void WriteBencoded(BencStreamWriter& writer) const;

  // The group for a folder identified by bytes (its share id); noHost tells
  // the folder's secret names no configuration host. The shared empty group
  // when there is no group or no bytes, the only group when there is one.
  const Group& PickByHash(const ByteVector& bytes, bool noHost) const;
  // The group two peers (kIdSize bytes each) meet at: the same whichever of
  // them asks. The shared empty group when there is none.
  const Group& PickByIds(const uint8_t* firstId, const uint8_t* secondId) const;

  // Same group count and, group by group, the same address texts.
  bool operator==(const ServerAddressList& other) const = default;

 private:
  std::vector<Group> groups_;
};
