#include "net/LANDiscovery.h"

#include "logging/Log.h"

LANDiscovery& LANDiscovery::Instance() {
  static LANDiscovery instance;
  return instance;
}

void LANDiscovery::SetMode(uint32_t bits, bool start) {
  const uint32_t before = mode_.fetch_or(bits, std::memory_order_relaxed);
  if (!saidNoSockets_.exchange(true)) {
    LogDebug(LogCategory::kPeerDiscovery,
             "LAN discovery: mode %u kept (start %d); no LAN sockets are opened yet", before | bits,
             start ? 1 : 0);
  }
}
