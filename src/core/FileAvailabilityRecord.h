#pragma once

#include <cstdint>
#include <memory>

#include "util/ByteVector.h"

struct ShareContext;
class SyncFileEntry;

// What is known of one entry of a peer's copy. Core thread only, inside its
// FilesAvailability.
class FileAvailabilityRecord {
 public:
  // The have that says the peer does not supply the file.
  static constexpr uint32_t kNotAvailable = 0xFFFFFFFF;

  // Stores have and digest; keeps a copy of the bitfield (sized for the
  // entry's total) only while the file is partial at the peer.
  void Set(const SyncFileEntry& entry, uint32_t have, const uint8_t* bitfield,
           uint32_t piecesDigest);
  bool HasAll(const SyncFileEntry& entry) const;
  uint32_t CountDownloadable(const SyncFileEntry& entry, const ShareContext& share,
                             bool requireSeedable) const;
  uint32_t CountPeerLacks(const SyncFileEntry& entry, const ShareContext& share) const;

  // The stored bitfield, or a shared empty one.
  const ByteVector& GetBitfield() const;
  // Length 0 drops it.
  void SetBitfield(const uint8_t* bytes, size_t length);

  uint32_t GetHave() const { return have_; }
  uint32_t GetPiecesDigest() const { return piecesDigest_; }
  bool IsSeedable() const { return seedable_; }
  void SetSeedable(bool seedable) { seedable_ = seedable; }
  void SetNotAvailable() { have_ = kNotAvailable; }

 private:
  // Local and recorded counts are equal: whether the digests of the two
  // bitfields tell them apart.
  bool DigestDiffers(const ByteVector& localBitfield, const ShareContext& share) const;

  std::unique_ptr<ByteVector> bitfield_;
  uint32_t have_ = 0;
  uint32_t piecesDigest_ = 0;
  bool seedable_ = true;
};
