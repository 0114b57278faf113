/*
 * Builds server groups in a fixed order and picks one by hashing or by index, so agents with the
 * same list and ids reach the same choice without talking to each other. Set gives each group its
 * key and digest and then sorts the groups; the choosing methods only read the result. They return
 * references into the list or to a shared empty group, so a reference must not be kept across a
 * later Set.
 */
#include "net/ServerAddressList.h"

#include <algorithm>
#include <cstring>

#include "crypto/Sha1.h"
#include "util/BencStreamWriter.h"
#include "util/BigEndian.h"
#include "util/LittleEndian.h"

namespace {

// Where a peer id's part that picks a relay group begins: its last 8 bytes.
constexpr size_t kIdPickOffset = 12;

const ServerAddressList::Group& EmptyGroup() {
  // Static, so that a reference to it stays valid after the call.
  static const ServerAddressList::Group kEmpty;
  return kEmpty;
}

// The first four bytes, big-endian, of the SHA-1 of the pieces in order.
uint32_t ServerListHashPrefix(std::initializer_list<std::pair<const uint8_t*, size_t>> pieces) {
  Sha1 sha1;
  // The pieces are hashed with nothing between them, so their order and lengths alone shape the
  // result.
  for (const auto& [data, length] : pieces) sha1.Update(data, length);
  uint8_t digest[Sha1::kDigestSize];
  sha1.Final(digest, sizeof digest);
  return LoadBigEndian32(digest);
}

ServerAddressList::Group MakeGroup(ServerAddressList::Addresses addresses) {
  ServerAddressList::Group group;
  // Needs at least one address, which Set checks. The key comes from the address given first, so
  // it must be read before the sort, which may put another address at the front.
  const SockAddr& key = addresses.front().GetSockAddr();
  if (key.IsSet()) {
    // An IPv4 address is held IPv4-mapped: its value is the last four bytes
    // either way.
    group.keyAddress = key.GetIPv4();
    group.keyPort = key.GetPort();
  }
  std::sort(addresses.begin(), addresses.end(), [](const ConfigAddress& a, const ConfigAddress& b) {
    return strcmp(a.HostString().c_str(), b.HostString().c_str()) < 0;
  });
  group.addresses = std::move(addresses);
  uint8_t keyBytes[4];
  StoreBigEndian32(keyBytes, group.keyAddress);
  Sha1 sha1;
  // Only the address is hashed, not the port: groups that share a key address, such as unresolved
  // ones at 0, have equal digests.
  sha1.Update(keyBytes, sizeof keyBytes);
  group.digest.resize(Sha1::kDigestSize);
  sha1.Final(group.digest.data(), group.digest.size());
  return group;
}

}  // namespace

void ServerAddressList::Set(std::vector<Addresses> groups) {
  groups_.clear();
  for (Addresses& addresses : groups) {
    if (!addresses.empty()) groups_.push_back(MakeGroup(std::move(addresses)));
  }
  // Stable, so groups with equal key addresses keep the order in which they were given.
  std::stable_sort(groups_.begin(), groups_.end(),
                   [](const Group& a, const Group& b) { return a.keyAddress < b.keyAddress; });
}

void ServerAddressList::Serialize(BencStreamWriter& writer) const {
  writer.AddToken(BencStreamWriter::kListStart);
  for (const Group& group : groups_) {
    writer.AddToken(BencStreamWriter::kDictStart).AddString("addrs");
    writer.AddToken(BencStreamWriter::kListStart);
    for (const ConfigAddress& address : group.addresses) {
      writer.AddString(address.HostString().c_str());
    }
    writer.AddToken(BencStreamWriter::kListEnd).AddToken(BencStreamWriter::kDictEnd);
  }
  writer.AddToken(BencStreamWriter::kListEnd);
}

const ServerAddressList::Group& ServerAddressList::ChooseForShare(const uint8_t* shareId,
                                                                  size_t length,
                                                                  bool nearestDigest) const {
  if (groups_.empty() || shareId == nullptr || length == 0) return EmptyGroup();
  if (groups_.size() == 1) return groups_.front();
  if (nearestDigest) {
    const uint32_t share = ServerListHashPrefix({{shareId, length}});
    const Group* nearest = nullptr;
    uint32_t nearestDistance = 0;
    for (const Group& group : groups_) {
      const uint32_t value = LoadBigEndian32(group.digest.data());
      // Subtracting the smaller from the larger avoids unsigned wrap. The distance is linear, not
      // circular: 1 and 0xFFFFFFFF are 0xFFFFFFFE apart.
      const uint32_t distance = share > value ? share - value : value - share;
      if (nearest == nullptr || distance < nearestDistance) {
        nearest = &group;
        nearestDistance = distance;
      }
    }
    return *nearest;
  }
  const Group* chosen = &EmptyGroup();
  uint32_t lowest = 0xFFFFFFFFu;
  for (const Group& group : groups_) {
    uint8_t key[6];
    StoreBigEndian32(key, group.keyAddress);
    // The port follows the address high byte first: 0x1F90 becomes 1F, 90. Here, unlike in the
    // digest, the port tells apart two servers at one address.
    key[4] = static_cast<uint8_t>(group.keyPort >> 8);
    key[5] = static_cast<uint8_t>(group.keyPort);
    const uint32_t value = ServerListHashPrefix({{shareId, length}, {key, sizeof key}});
    // The strict comparison leaves a tie with the earlier group.
    if (value < lowest) {
      lowest = value;
      chosen = &group;
    }
  }
  return *chosen;
}

const ServerAddressList::Group& ServerAddressList::ChooseForPeers(const uint8_t* firstId,
                                                                  const uint8_t* secondId) const {
  if (groups_.empty()) return EmptyGroup();
  if (groups_.size() == 1) return groups_.front();
  // XOR gives the same value whichever id comes first. The remainder is a position in the sorted
  // list: a mixed value of 7 with three groups picks index 1. Both peers therefore need the same
  // groups in the same order.
  const uint64_t mixed = LoadLittleEndian64(firstId + kIdPickOffset) ^
                         LoadLittleEndian64(secondId + kIdPickOffset);
  return groups_[mixed % groups_.size()];
}
