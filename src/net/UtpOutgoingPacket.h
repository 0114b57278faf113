#pragma once

#include <cstdint>
#include <vector>

// One generation-1 packet kept in the outgoing buffer until acknowledged:
// the header and payload as sent.
struct UtpOutgoingPacket {
  uint32_t payload = 0;
  uint64_t time_sent = 0;
  uint32_t transmissions : 31 = 0;
  uint32_t need_resend : 1 = 0;
  std::vector<uint8_t> data;

  uint32_t length() const { return static_cast<uint32_t>(data.size()); }
};
