#include "net/utp3/Multiport.h"

#include "logging/Log.h"
#include "logging/LogCategory.h"
#include "util/LittleEndian.h"

namespace Utp3 {

ByteVector BuildLocalPortList(bool multiport, std::span<const uint16_t> ports) {
  ByteVector list;
  if (!multiport || ports.empty()) return list;
  list.resize((ports.size() + 1) * 2);
  uint8_t* cursor = list.data();
  for (uint16_t port : ports) {
    StoreLittleEndian16(cursor, port);
    cursor += 2;
  }
  StoreLittleEndian16(cursor, 0);
  return list;
}

std::vector<uint16_t> ReadPeerPortList(const uint8_t* list, size_t length, uint16_t peerPort) {
  std::vector<uint16_t> ports;
  if (length <= 1) return ports;
  for (size_t at = 0; at + 2 <= length; at += 2) {
    const uint16_t port = LoadLittleEndian16(list + at);
    if (port == 0) break;
    ports.push_back(port);
  }
  if (!ports.empty() && ports.front() != peerPort) {
    LogDebug(LogCategory::kNetwork,
             "Peer port %d doesn't match first of extra ports=%d (total=%d), possibly behind NAT, "
             "multiport mode off",
             static_cast<int>(peerPort), static_cast<int>(ports.front()),
             static_cast<int>(ports.size()));
    ports.clear();
  }
  return ports;
}

}  // namespace Utp3
