#pragma once

#include <cstdint>

namespace Utp3 {

// The settings of one uTP3 engine (one per UDP socket manager).
struct ContextConfig {
  uint8_t maxSendThreads = 2;
  uint8_t maxRecvThreads = 2;
  uint16_t speedPerWorker = 200;  // thousands of packets per second per send thread
  uint16_t maxRecvmmsgPktsPerCall = 100;
  uint16_t maxPacketSizeWithHeaders = 1472;
  uint8_t mmsgBufferFactor = 3;
  int64_t expectedSendDuration = 1000;  // µs
  bool multiport = false;
  int64_t maxExpectedRtt = 1000000;  // µs
  // The bytes a connection's send queue and its receive queue may each hold:
  // the engine's total shared out among its connections, within the least
  // and the most a connection gets.
  uint64_t maxQueueBytes = 256ull << 20;
  uint64_t minSocketQueueBytes = 1ull << 20;
  uint64_t maxSocketQueueBytes = 16ull << 20;
};

}  // namespace Utp3
