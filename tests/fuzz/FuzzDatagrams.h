#pragma once

// The input of the datagram fuzz targets: a first byte of options (bit 0:
// the engine also opens a connection of its own to the first peer before the
// datagrams come), then records, each one byte and what it announces:
// - 0x00 or 0x01: a datagram from peer 0 or 1 (two addresses of one host),
//   a 16-bit little-endian length (cut to what is left) and its bytes;
// - 0x80 and above: the clock moves on by (byte - 0x7F) x 20 ms and the
//   engine runs its timers;
// - anything else: the engine runs its timers at the same time.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

struct FuzzDatagramHandlers {
  std::function<void(int peer, std::span<const uint8_t> datagram)> datagram;
  std::function<void(int64_t nowUs)> timers;
};

// Reads the records after the options byte; the clock starts at 1 s.
inline void FuzzDatagramRecords(const uint8_t* data, size_t size, int64_t& nowUs,
                                const FuzzDatagramHandlers& handlers) {
  size_t at = 1;
  while (at < size) {
    const uint8_t kind = data[at++];
    if (kind <= 1) {
      if (size - at < 2) return;
      size_t length = data[at] | static_cast<size_t>(data[at + 1]) << 8;
      at += 2;
      length = std::min(length, size - at);
      handlers.datagram(kind, std::span<const uint8_t>(data + at, length));
      at += length;
      continue;
    }
    if (kind >= 0x80) nowUs += static_cast<int64_t>(kind - 0x7F) * 20000;
    handlers.timers(nowUs);
  }
}
