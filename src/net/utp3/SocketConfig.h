#pragma once

#include <cstdint>

namespace Utp3 {

// The per-socket settings; the UDP socket manager fills them from the
// agent's settings and the context copies them into every socket it makes.
struct SocketConfig {
  uint32_t initialRecvBufPkts = 100;
  uint32_t maxRecvBufPkts = 200000;
  uint32_t initialSendBufPkts = 100;
  uint32_t maxSendBufPkts = 200000;
  uint16_t packetSize = 1472;  // datagram bytes, header included
  uint16_t dispatchQueueRun = 100;
  uint32_t maxRecvBytes = 1048576;
  uint32_t initialSequence = 0;
  uint64_t nagleDelayMax = 100000;  // µs
  uint64_t rttSamplePeriod = 500;   // ms
  uint64_t rttTrackPeriod = 5000;   // ms
  uint8_t ackRepeatTimes = 1;
  double sendBufOverCwndFactor = 3.0;
  double maxLossRate = 0.02;
  double maxSpeedDiff = 0.1;
  uint32_t speedLimitPackets = 0;
  uint32_t initialRate = 60;  // packets per second; below 1 counts as 1
  int64_t memoryLimit = -1;
};

}  // namespace Utp3
