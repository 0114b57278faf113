#include "net/NetworkConfig.h"

#include <sys/socket.h>

#include <utility>

#include "logging/Log.h"

NetworkConfig& NetworkConfig::Instance() {
  static auto* config = new NetworkConfig();
  return *config;
}

NetworkConfig::Values NetworkConfig::Get() const {
  SharedSpinGuard reading(&lock_);
  return values_;
}

void NetworkConfig::Set(Values values) {
  SharedSpinGuard reading(&lock_);
  ExclusiveSpinGuard writing(&lock_);
  values_ = std::move(values);
}

bool NetworkConfig::IsProtocolDisabled(int family, const std::string& bindInterface,
                                       const SockAddr& bindAddress) {
  if (bindInterface.empty()) return false;
  const uint8_t bound = bindAddress.GetFamily();
  const bool disabled = (family == AF_INET && bound == SockAddr::kFamilyIPv6) ||
                        (family == AF_INET6 && bound == SockAddr::kFamilyIPv4);
  if (disabled) {
    LogAlways("Network protocol is disabled by bind_interface=%s, interface=%a",
              bindInterface.c_str(), &bindAddress);
  }
  return disabled;
}
