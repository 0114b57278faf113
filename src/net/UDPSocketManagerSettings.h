#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "net/utp3/ContextConfig.h"
#include "net/utp3/SocketConfig.h"

class TransferSettings;

// What a UDP manager reads from the settings at construction and at every
// bind. Values the manager keeps in narrow fields, or divides by, are held
// in range here with a log line: a thread count of 256 would wrap to 0, a
// factor of 0 divide by zero.
struct UdpManagerSettings {
  Utp3::SocketConfig socketConfig;
  Utp3::ContextConfig contextConfig;
  int32_t mtu4 = 1500;
  int32_t mtu6 = 1500;
  bool mmsg = true;
  bool utp3Enabled = true;
  // Entries the foreign ring may grow to (net.worker_thread_late_factor x
  // 180 + 1).
  uint32_t foreignQueueCapacity = 3601;
  // The multiport list as parsed (without the listen port); empty when the
  // list is empty or multiport is off.
  std::vector<uint16_t> ports;
};

// The most send threads a context runs: its thread index is one decimal
// digit of the thread's name.
inline constexpr int32_t kUdpMaxSendThreads = 10;
// Worker and extra sockets together: the context counts them in 8 bits.
inline constexpr int32_t kUdpMaxSockets = 255;

// Fills the record from settings; totalMemory (bytes of physical memory)
// gives the per-socket memory limit.
UdpManagerSettings ReadUdpManagerSettings(const TransferSettings& settings, uint64_t totalMemory);

// The multiport list: decimal ports of 1 to 65535 separated by any of " ",
// ";" and ","; false with the error's text (the number conversion's own, or
// "invalid port value") for a piece that is not one.
bool ParseUdpPortList(const std::string& text, std::vector<uint16_t>& ports, std::string& error);
