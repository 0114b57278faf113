#pragma once

#include <cstdint>

// Names one chunk of a piece: what a connection requests, keeps while the
// request is pending and hands back to the torrent (received, rejected or
// cancelled). A plain value.
struct ChunkID {
  struct Key {
    uint64_t piece = 0;
    // Byte offset of the chunk in its piece.
    uint64_t offset = 0;
    uint64_t length = 0;
    // Index of the chunk within its piece.
    uint64_t chunk = 0;

    bool operator==(const Key& other) const = default;
  };
};
