#pragma once

#include <cstdint>

class TransferSettings;

// Seconds between a tunnel's keep-alive pings: the smaller of
// tunnel_ping_interval and two thirds of net_default_timeout (integer
// arithmetic), both read through the settings' levels.
int32_t GetTunnelPingInterval(const TransferSettings& settings);
