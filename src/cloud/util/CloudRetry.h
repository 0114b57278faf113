#pragma once

#include <cstdint>
#include <set>

#include "core/SyncError.h"

// The retry decision every provider shares: an exchange that worked is not
// retried; otherwise the HTTP client's cloud rule with the provider's extra
// statuses. Any thread.
bool ShouldRetryCloudRequest(int32_t status, SYNC_ERROR code, const std::set<int32_t>& extra);
