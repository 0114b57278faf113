#pragma once

#include <cstdint>

namespace Scaleout {

// The clusters' heartbeat interval in seconds; the election time-out becomes
// the interval plus the larger of interval / 2 + 1 and 4. Any thread.
void SetHeartbeatInterval(int32_t seconds);
int32_t GetHeartbeatInterval();
int32_t GetElectionTimeout();

}  // namespace Scaleout
