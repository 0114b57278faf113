/*
 * Logs each mapping call at debug level and maps nothing; one instance serves the whole process.
 */
#include "net/NatPmp.h"

#include "logging/Log.h"

NatPmp& NatPmp::Instance() {
  static auto* natPmp = new NatPmp();
  return *natPmp;
}

void NatPmp::MapPort(const SockAddr& /*local*/, uint16_t port) {
  LogDebug(LogCategory::kPortMapping, "NAT-PMP: no NAT-PMP client, port %u not mapped",
           static_cast<unsigned>(port));
}
