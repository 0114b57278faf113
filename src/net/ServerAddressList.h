#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/util/ConfigAddress.h"
#include "util/ByteVector.h"

class BencStreamWriter;

// The servers of one kind (trackers, relays, push proxies) that a folder
// configuration names: groups kept sorted by their key address, each group
// one server reachable at one or more addresses. A folder talks to one group,
// chosen from its share id or from the two peers' ids, so that every agent
// picks the same one. A plain value owned by its folder configuration; core
// thread.
class ServerAddressList {
 public:
  using Addresses = std::vector<ConfigAddress>;
  // Bytes of a peer id.
  static constexpr size_t kIdSize = 20;

  struct Group {
    // The IPv4 address (host order) of the first address as given, the last
    // four bytes of an IPv6 one; 0 (and port 0) while it is not resolved.
    uint32_t keyAddress = 0;
    uint16_t keyPort = 0;
    // Sorted by their host text.
    Addresses addresses;
    // SHA-1 of the key address in four big-endian bytes; empty for the
    // empty group.
    ByteVector digest;

    bool empty() const { return addresses.empty(); }
    bool operator==(const Group& other) const = default;
  };

  // Replaces the groups: those without addresses are dropped, the others
  // keyed, sorted within and sorted by key address.
  void Set(std::vector<Addresses> groups);
  const std::vector<Group>& GetGroups() const { return groups_; }
  bool Empty() const { return groups_.empty(); }

  // "l", then {"addrs": [host text of each address]} per group, then "e".
  void Serialize(BencStreamWriter& writer) const;

  // The group serving a share: the empty group when there is none or no
  // share id, the only group when there is one. nearestDigest (the folder's
  // secret names no configuration host): the group whose digest is nearest
  // the share id's; otherwise the lowest rendezvous hash of share id, key
  // address and key port. Ties go to the earlier group.
  const Group& ChooseForShare(const uint8_t* shareId, size_t length, bool nearestDigest) const;
  // The group two peers (kIdSize bytes each) meet at, the same whichever of
  // them asks; the empty group when there is none.
  const Group& ChooseForPeers(const uint8_t* firstId, const uint8_t* secondId) const;

  // The same groups, key by key and address by address.
  bool operator==(const ServerAddressList& other) const = default;

 private:
  std::vector<Group> groups_;
};
