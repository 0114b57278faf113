#pragma once

#include <cstdint>

// Whole seconds of the monotonic clock, shifted by thirty years of 365 days
// (946,080,000 s) so that a value on this base is never mistaken for 0 or a
// small duration.
int64_t GetMonotonicSeconds();
