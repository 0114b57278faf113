/*
 * Caps the ping interval below the default time-out: with a time-out of 50 the cap is 1000 / 30 =
 * 33.
 */
#include "net/TunnelPingInterval.h"

#include <algorithm>

#include "core/TransferSettings.h"

int32_t GetTunnelPingInterval(const TransferSettings& settings) {
  const int32_t ping = settings.GetInt(TransferSettings::kTunnelPingInterval);
  const int32_t timeout = settings.GetInt(TransferSettings::kNetDefaultTimeout);
  return std::min(ping, timeout * 20 / 30);
}
