#pragma once

#include <cstdint>
#include <memory>

#include "util/ByteVector.h"

class DiskBuffer;
class FolderKey;
class HashProvider;
class RunContext;

// One file described as a single-file torrent: its piece digests, a rolling
// checksum per piece ("rp", when torrent_rolling_checksum is on), the file
// hash (the digest of the piece digests) and the bencoded info dictionary.
// The indexer fills one per indexed file from its hash jobs; the torrent file
// engine keeps one per file it downloads or rechecks.
//
// Threads: Init on one thread; then HashRange and HashBuffer on any number of
// threads at once for disjoint pieces (each writes only its pieces' slots of
// arrays that never change size after Init); BuildInfoDict once every piece
// was hashed.
class TorrentHasher {
 public:
  TorrentHasher() = default;
  TorrentHasher(const TorrentHasher&) = delete;
  TorrentHasher& operator=(const TorrentHasher&) = delete;

  // Prepares for a file of fileSize bytes (at least 1) hashed with the folder
  // key's digest, in pieces of pieceSize bytes (0: from the settings). False
  // for an empty file, which has no pieces.
  bool Init(std::shared_ptr<RunContext> runContext, const FolderKey& key, uint64_t fileSize,
            uint64_t pieceSize);
  // The same for a torrent, which knows its piece size and digest but has
  // no run context: rollingChecksums keeps "rp".
  bool Init(const HashProvider& provider, uint64_t fileSize, uint64_t pieceSize,
            bool rollingChecksums);
  uint64_t GetPieceSizeFromSettings() const;

  // Hashes the whole pieces in length bytes at data, the file's bytes from
  // offset (a multiple of the piece size), and sets *hashed (when given) to
  // the bytes hashed. The file's last piece is hashed with its true length; a
  // piece cut off by the end of the range is left for a later call. False,
  // with *hashed 0, for an offset off a piece boundary or a digest the crypto
  // library could not make.
  bool HashRange(const uint8_t* data, uint64_t length, uint64_t offset, uint64_t* hashed);
  // HashRange over the buffer's view.
  bool HashBuffer(const DiskBuffer& buffer, uint64_t offset, uint64_t* hashed);
  // The serialised info dictionary into infoDict and the file hash into
  // fileHash; false when the crypto library failed.
  bool BuildInfoDict(ByteVector& infoDict, ByteVector& fileHash) const;

  uint64_t GetPieceCount() const { return pieceCount_; }
  uint64_t GetFileSize() const { return fileSize_; }
  uint64_t GetPieceSize() const { return pieceSize_; }
  uint64_t GetDigestSize() const { return digestSize_; }
  const ByteVector& GetPieceDigests() const { return pieceDigests_; }
  // 4 bytes per piece, most significant first; empty without "rp".
  const ByteVector& GetRollingChecksums() const { return rollingChecksums_; }

 private:
  bool HashPiece(uint64_t index, const uint8_t* bytes, uint64_t length);

  uint64_t pieceCount_ = 0;
  uint64_t fileSize_ = 0;
  uint64_t pieceSize_ = 0;
  uint64_t digestSize_ = 0;
  ByteVector pieceDigests_;
  ByteVector rollingChecksums_;
  const HashProvider* hashProvider_ = nullptr;
  std::shared_ptr<RunContext> runContext_;
};
