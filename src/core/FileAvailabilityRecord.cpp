#include "core/FileAvailabilityRecord.h"

#include "core/AvailabilityInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/HaveBitfieldStorage.h"

namespace {

uint32_t RecordLocalHave(const SyncFileEntry& entry) {
  return entry.IsNonEmptyFile() ? entry.GetHavePieces() : 0;
}

bool RecordPieceSet(const ByteVector& bitfield, uint32_t piece) {
  return piece / 8 < bitfield.size() && ((bitfield[piece / 8] >> (piece % 8)) & 1) != 0;
}

// Pieces below total set in from and clear in without.
uint32_t RecordCountSetOnlyIn(const ByteVector& from, const ByteVector& without, uint32_t total) {
  uint32_t count = 0;
  for (uint32_t piece = 0; piece < total; ++piece) {
    if (RecordPieceSet(from, piece) && !RecordPieceSet(without, piece)) ++count;
  }
  return count;
}

}  // namespace

void FileAvailabilityRecord::Set(const SyncFileEntry& entry, uint32_t have, const uint8_t* bitfield,
                                 uint32_t piecesDigest) {
  have_ = have;
  piecesDigest_ = piecesDigest;
  const uint32_t total = entry.GetTotalPieces();
  if (have == total || have == 0 || bitfield == nullptr) {
    bitfield_.reset();
    return;
  }
  SetBitfield(bitfield, PiecesStorage::BitfieldLength(total));
}

bool FileAvailabilityRecord::HasAll(const SyncFileEntry& entry) const {
  return have_ == entry.GetTotalPieces();
}

const ByteVector& FileAvailabilityRecord::GetBitfield() const {
  static const ByteVector kNone;
  return bitfield_ != nullptr ? *bitfield_ : kNone;
}

void FileAvailabilityRecord::SetBitfield(const uint8_t* bytes, size_t length) {
  if (length == 0) {
    bitfield_.reset();
    return;
  }
  if (bitfield_ == nullptr) bitfield_ = std::make_unique<ByteVector>();
  bitfield_->assign(bytes, bytes + length);
}

bool FileAvailabilityRecord::DigestDiffers(const ByteVector& localBitfield,
                                           const ShareContext& share) const {
  if (piecesDigest_ == 0 || localBitfield.empty()) return false;
  return AvailabilityInfo::PiecesDigestOf(localBitfield, share.GetHashProvider()) != piecesDigest_;
}

uint32_t FileAvailabilityRecord::CountDownloadable(const SyncFileEntry& entry,
                                                   const ShareContext& share,
                                                   bool requireSeedable) const {
  if (requireSeedable && !seedable_) return 0;
  if (have_ == kNotAvailable) return 0;
  const uint32_t total = entry.GetTotalPieces();
  const uint32_t localHave = RecordLocalHave(entry);
  if (have_ == total) return have_ > localHave ? have_ - localHave : 0;
  const ByteVector local = entry.GetPieces(share);
  if (bitfield_ != nullptr) {
    if (!local.empty()) return RecordCountSetOnlyIn(*bitfield_, local, total);
    return localHave < have_ ? have_ - localHave : 0;
  }
  if (localHave < have_) return have_ - localHave;
  if (localHave > have_) return 0;
  return DigestDiffers(local, share) ? 1 : 0;
}

uint32_t FileAvailabilityRecord::CountPeerLacks(const SyncFileEntry& entry,
                                                const ShareContext& share) const {
  const uint32_t total = entry.GetTotalPieces();
  if (have_ == kNotAvailable || have_ == total) return 0;
  const uint32_t localHave = RecordLocalHave(entry);
  const ByteVector local = entry.GetPieces(share);
  if (bitfield_ != nullptr) {
    if (!local.empty()) return RecordCountSetOnlyIn(local, *bitfield_, total);
    return have_ < localHave ? localHave - have_ : 0;
  }
  if (have_ < localHave) return localHave - have_;
  if (have_ > localHave) return 0;
  return DigestDiffers(local, share) ? 1 : 0;
}
