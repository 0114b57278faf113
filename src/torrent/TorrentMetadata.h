#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/BencEntity.h"
#include "util/ByteVector.h"

class HashProvider;

// Reads one bencoded value with the agent's bencode grammar and limits, and
// notes where the value of the root dictionary's "info" key lies in the
// input: the bytes peers exchange and hash are those bytes, never a
// re-encoding. An "info" key nested deeper is an ordinary key.
class BencodeSpanParser {
 public:
  struct Span {
    const char* begin = nullptr;
    const char* end = nullptr;
  };

  // True when [data, data + length) starts with a well-formed value (bytes
  // after it are left alone); info stays empty without a root "info" key.
  static bool Parse(const char* data, size_t length, BencEntity& out, Span& info);
};

// What a file's metadata is checked against: the torrent's piece layout and
// its entry's content hash (empty: any, for an entry whose hash is not known
// yet), hashed with the folder's provider; and how the torrent names itself in
// the log.
struct TorrentMetadataExpectation {
  uint64_t piece_size = 0;
  uint64_t piece_count = 0;
  uint64_t file_size = 0;
  ByteVector content_hash;
  const HashProvider* hash_provider = nullptr;
  ByteVector log_tag;
  const void* torrent = nullptr;
  std::string name;
};

// What the parse gives the torrent: where the "info" bytes lie in the buffer
// and the piece table (hash and rolling checksum of every piece; checksums
// are 0 without a usable "rp").
struct TorrentMetadataPieces {
  uint64_t info_offset = 0;
  uint64_t info_length = 0;
  uint64_t piece_length = 0;
  std::vector<ByteVector> hashes;
  std::vector<uint32_t> rolling_checksums;
  // The digest of "pieces": the file's hash.
  ByteVector content_hash;
};

// True when the metadata in [data, data + length) is valid for the entry.
// errorText, when given, gets "wrong piece length", "wrong pieces size" or
// "Failed to verify metadata hash" for those failures and stays empty for
// the others. pieces keeps the table read even when the hash check fails.
bool ParseTorrentMetadata(const TorrentMetadataExpectation& expected, const uint8_t* data,
                          size_t length, TorrentMetadataPieces& pieces, std::string* errorText);
