#pragma once

#include <cstdint>
#include <memory>
#include <vector>

class TorrentPeer;

// One piece under download and the state of each of its chunks. Owned by its
// torrent (through the piece's record and the list of pieces in progress);
// core thread only.
struct DownloadPiece {
  // Chunk flags.
  static constexpr uint8_t kRequested = 0x01;
  static constexpr uint8_t kWritten = 0x08;
  static constexpr uint8_t kRejected = 0x10;
  static constexpr uint8_t kReceived = 0x80;
  // Pieces shorter than a chunk still get chunks of at least this size.
  static constexpr uint64_t kLeastChunkSize = 32768;
  static constexpr uint64_t kNoRange = UINT64_MAX;

  struct Chunk {
    uint8_t flags = 0;
    // Monotonic microseconds.
    uint64_t receive_time = 0;
    uint64_t first_request_time = 0;
    // The last two bytes of the sender's PeerID, big-endian.
    uint16_t peer_tag = 0;
    // The requesting connection: the plain pointer names it, the weak one
    // tells whether it still lives; a chunk never keeps a closed one alive.
    TorrentPeer* requester = nullptr;
    std::weak_ptr<TorrentPeer> requester_ref;

    void ReleaseRequester() {
      requester = nullptr;
      requester_ref.reset();
    }
  };

  DownloadPiece(uint64_t pieceIndex, uint64_t pieceLength, uint64_t chunkSize)
      : piece(pieceIndex),
        piece_length(pieceLength),
        chunk_size(pieceLength >= chunkSize        ? chunkSize
                   : pieceLength > kLeastChunkSize ? pieceLength
                                                   : kLeastChunkSize),
        chunk_count((pieceLength + chunk_size - 1) / chunk_size),
        chunks_to_request(chunk_count),
        chunks_to_write(chunk_count),
        chunks_to_receive(chunk_count),
        chunks(chunk_count) {}

  // The length of chunk i: the chunk size, the last one the rest.
  uint64_t ChunkLength(uint64_t i) const {
    const uint64_t offset = i * chunk_size;
    return offset >= piece_length               ? 0
           : piece_length - offset < chunk_size ? piece_length - offset
                                                : chunk_size;
  }

  const uint64_t piece;
  const uint64_t piece_length;
  const uint64_t chunk_size;
  const uint64_t chunk_count;
  uint64_t chunks_to_request;
  uint64_t chunks_to_write;
  uint64_t chunks_to_receive;
  uint64_t range_start = kNoRange;
  std::vector<Chunk> chunks;
  // Core clock seconds of the last request pass over the piece; 0 until then.
  int64_t last_request_time = 0;
};
