#pragma once

#include <cstdint>

// Writes count bytes to destination, each the source byte with its bit order
// reversed (bit 0 becomes bit 7). A count of 0 or less writes nothing. The
// two buffers may be the same.
void ReverseBits(void* destination, const void* source, int32_t count);
