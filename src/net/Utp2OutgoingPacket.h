#pragma once

#include <cstdint>
#include <vector>

// One UTP2 packet, queued or in flight until acknowledged: the 12-byte
// header and the payload, and what the socket's counters were at its first
// sending (for the congestion controller's sample).
struct Utp2OutgoingPacket {
  uint32_t payload = 0;
  uint64_t time_sent = 0;
  uint32_t transmissions = 0;
  bool has_snapshot = false;
  uint32_t snapshot_lost = 0;
  uint32_t snapshot_acked = 0;
  uint32_t snapshot_inflight = 0;
  std::vector<uint8_t> data;

  uint32_t length() const { return static_cast<uint32_t>(data.size()); }
  uint32_t Seq() const {
    return static_cast<uint32_t>(data[4]) << 24 | static_cast<uint32_t>(data[5]) << 16 |
           static_cast<uint32_t>(data[6]) << 8 | data[7];
  }
};
