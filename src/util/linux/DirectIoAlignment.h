#pragma once

#include <cstdint>

// The alignment direct I/O asks of offsets, lengths and buffers on the open
// descriptor's file: statx's STATX_DIOALIGN answer (the larger of the memory
// and the offset alignment), else 4096; 0 when the descriptor is not open
// for direct I/O (O_DIRECT).
uint32_t DirectIoAlignment(int descriptor);
