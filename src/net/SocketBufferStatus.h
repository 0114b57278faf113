#pragma once

#include <cstdint>

#include "util/linux/SocketCalls.h"

class BencodedDict;

// The process-wide record of the kernel socket buffers the agent asked for
// and did not get, one record per buffer of TCP and of UDP: the size last
// obtained (allocated, 0 when there is no shortfall) and the size wanted. A
// shortfall is logged when it changes, raises OnSocketBufferTooSmall once per
// protocol for the life of the process, caps what later sockets of that
// protocol ask and goes into the console's detailed-information report.
//
// Threads: any; the sizes are exchanged and the warned flags set atomically.
class SocketBufferStatus {
 public:
  static constexpr int32_t kTcp = 6;
  static constexpr int32_t kUdp = 17;

  // Records obtained against wanted. protocol is kTcp or kUdp; any other is
  // fatal.
  static void Update(int32_t protocol, SocketBuffer option, int32_t obtained, int32_t wanted);
  // Forgets the sizes obtained (when the agent binds its listening sockets
  // anew); the wanted sizes and the warned flags stay.
  static void ResetAllocated();
  // Appends to the list "insufficientSocketBuffers" (made on the first) one
  // dictionary per record with an obtained size: "protocol", "opt", "size
  // required" and "allocated". Nothing without a shortfall.
  static void WriteReport(BencodedDict& dictionary);

  // The size last obtained; 0 when none is recorded.
  static int32_t GetAllocated(int32_t protocol, SocketBuffer option);
  // "SO_SNDBUF" or "SO_RCVBUF".
  static const char* OptionName(SocketBuffer option);
  // "TCP" or "UDP"; "" for any other protocol.
  static const char* ProtocolName(int32_t protocol);

  // Every record and warned flag as at start, for tests.
  static void ResetForTesting();
};
