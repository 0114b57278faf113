// The database image of an entry: written for every row of the folder's files
// table, read back when the folder loads.
#include <cstring>
#include <utility>

#include "fs/PVInfo.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "logging/Log.h"
#include "util/Crc64.h"

namespace {

constexpr size_t kCrcOffset = 8;
constexpr size_t kCrcSize = 8;
// Bits 10-15 of the bits word: a current image never has them all clear.
constexpr uint32_t kFormatVersionLowBits = 0x3Fu << SyncFileEntry::kFormatVersionShift;
// The version a record carrying the attempt's mark (bit 21) is written
// with. Earlier versions kept bit 21 as a peer's entry had it (an older
// sender's legacy error bit): read as the mark, it would hide every later
// change of the user's file. Records without the mark keep version 1.
constexpr uint32_t kMarkedRecordVersion = 2;
// Bytes 16-23 are written as zeros and read by no reader: the first holds
// the files controller's marks, which a reader that knows none skips.
constexpr size_t kControllerMarksOffset = 16;
constexpr uint8_t kReplacedAStandingVersionMark = 0x01;

template <typename T>
void Put(uint8_t* image, size_t offset, T value) {
  std::memcpy(image + offset, &value, sizeof(value));
}

template <typename T>
T Take(const uint8_t* image, size_t offset) {
  T value;
  std::memcpy(&value, image + offset, sizeof(value));
  return value;
}

// The length of the block that mask describes when it fits in available
// bytes; -1 when a part's length bytes or payload would run past them.
int64_t MeasureBlock(uint32_t mask, const uint8_t* block, size_t available) {
  size_t offset = 0;
  for (uint32_t part = 0; part < ExtraPart::kCount; ++part) {
    if ((mask & (1u << part)) == 0) continue;
    const ExtraPartLayout layout = FileEntryExtra::GetPartLayout(part);
    const size_t lengthBytes = static_cast<size_t>(layout.kind);
    uint64_t payload = layout.fixedSize;
    if (lengthBytes != 0) {
      if (available - offset < lengthBytes) return -1;
      payload = 0;
      std::memcpy(&payload, block + offset, lengthBytes);
    }
    offset += lengthBytes;
    if (available - offset < payload) return -1;
    offset += static_cast<size_t>(payload);
  }
  return static_cast<int64_t>(offset);
}

// The name part must be a text with its terminating zero: readers hand it
// out as a C string.
bool HasTerminatedName(const SyncFileEntry& entry) {
  const auto [data, length] =
      FileEntryExtra(const_cast<SyncFileEntry*>(&entry)).GetView(ExtraPart::Name);
  return data != nullptr && length != 0 && data[length - 1] == 0;
}

}  // namespace

void SyncFileEntry::SerializeForDb(const SyncFileEntry& entry, ByteVector& out,
                                   bool replacedAStandingVersion) {
  // The leftover's identity rides in the header's spare bytes, which every
  // reader of these records skips: an agent that knows no identity still
  // reads the block, the mark and all else. It is the block's last part, so
  // the stored block is the rest of it.
  const uint8_t* leftover = entry.Extra().Get(ExtraPart::AttemptLeftover);
  const uint32_t leftoverSize = FileEntryExtra::GetPartLayout(ExtraPart::AttemptLeftover).fixedSize;
  static_assert(kDbHeaderSize + 16 <= kDbMaxHeaderSize);
  const bool withLeftover = leftover != nullptr && entry.IsCreatedByAttempt();
  const uint32_t headerSize = withLeftover ? kDbHeaderSize + leftoverSize : kDbHeaderSize;
  const size_t blockLength =
      entry.Extra().GetTotalSize() - (leftover != nullptr ? leftoverSize : 0);
  out.assign(headerSize + blockLength, 0);
  uint8_t* image = out.data();
  Put<uint32_t>(image, 0, headerSize);
  if (withLeftover) std::memcpy(image + kDbHeaderSize, leftover, leftoverSize);
  if (replacedAStandingVersion) image[kControllerMarksOffset] = kReplacedAStandingVersionMark;
  Put(image, 24, entry.inode_);
  Put(image, 32, entry.time_);
  Put(image, 36, entry.perm_);
  Put(image, 40, entry.totalPieces_);
  Put(image, 44, entry.havePieces_);
  Put(image, 48, entry.size_);
  Put(image, 56, entry.otime_);
  Put(image, 64, entry.mtime_);
  Put(image, 68, entry.ctime_);
  Put(image, 72, entry.owner_);
  std::memcpy(image + 76, entry.flags_, sizeof(entry.flags_));
  uint32_t bits = entry.bits_;
  if ((bits & kCreatedByAttemptBit) != 0) {
    bits = (bits & ~kFormatVersionMask) | (kMarkedRecordVersion << kFormatVersionShift);
  }
  Put(image, 80, bits);
  Put(image, 84, entry.extraMask_ & ~(1u << ExtraPart::AttemptLeftover));
  if (blockLength != 0) std::memcpy(image + headerSize, entry.extra_, blockLength);

  uint64_t crc = Crc64::Update(Crc64::kInitial, image, out.size());
  if (entry.IsInTree() && !entry.IsTreeRoot()) {
    std::vector<std::string_view> names;
    for (const SyncFileEntry* e = &entry; !e->IsTreeRoot(); e = e->GetParentRaw()) {
      names.push_back(e->GetNameView());
    }
    for (size_t i = names.size(); i-- > 0;)
      crc = Crc64::Update(crc, names[i].data(), names[i].size());
  } else if (const SyncFileEntryRootDescriptor* descriptor = entry.GetRootDescriptor()) {
    for (size_t i = 0; i < descriptor->path.Size(); ++i) {
      crc = Crc64::Update(crc, descriptor->path[i].data(), descriptor->path[i].size());
    }
  } else {
    ASSERT_FAILED();
  }
  Put(image, kCrcOffset, crc);
}

bool SyncFileEntry::DbImageReplacedAStandingVersion(const uint8_t* image, size_t length) {
  return length >= kDbHeaderSize &&
         (image[kControllerMarksOffset] & kReplacedAStandingVersionMark) != 0;
}

uint64_t SyncFileEntry::ComputeDbCrc(const uint8_t* image, size_t length, std::string_view path,
                                     char separator) {
  uint8_t head[kCrcOffset + kCrcSize] = {};
  const size_t headLength = std::min(length, sizeof(head));
  if (headLength != 0) std::memcpy(head, image, std::min(headLength, kCrcOffset));
  uint64_t crc = Crc64::Update(Crc64::kInitial, head, headLength);
  if (length > sizeof(head)) crc = Crc64::Update(crc, image + sizeof(head), length - sizeof(head));
  // Views into path, split as PathVector::FromString splits it: the same
  // components without a copy of the text.
  const PathVectorT<std::string_view> components =
      PathVectorT<std::string_view>::FromString(path, separator);
  for (size_t i = 0; i < components.Size(); ++i) {
    crc = Crc64::Update(crc, components[i].data(), components[i].size());
  }
  return crc;
}

bool SyncFileEntry::ConstructFromDb(SyncFileEntry& entry, const uint8_t* image, size_t length,
                                    uint64_t crc, const ShareContext& share,
                                    const PathVector& path) {
  const bool accepted = ConstructFromDb(entry, image, length, crc, share);
  if (SyncFileEntryRootDescriptor* descriptor = entry.GetRootDescriptor()) descriptor->path = path;
  return accepted;
}

bool SyncFileEntry::ConstructFromDb(SyncFileEntry& entry, const uint8_t* image, size_t length,
                                    uint64_t crc, const ShareContext& /*share*/) {
  // The block the entry held is kept for the new one, empty until filled
  // below: a load builds every row in one scratch entry, which should not
  // free and allocate a block per row. (Only a detached entry gets here:
  // the reset refuses any other.)
  uint8_t* const kept = std::exchange(entry.extra_, nullptr);
  entry.ResetToDetachedDefaults();
  entry.extra_ = kept;
  if (length < kDbHeaderSize) {
    entry.ResetToDetachedDefaults();
    return false;
  }
  uint32_t headerSize = Take<uint32_t>(image, 0);
  if (headerSize == 0) headerSize = Take<uint32_t>(image, 4);
  if (headerSize < kDbHeaderSize || headerSize > kDbMaxHeaderSize || headerSize > length) {
    ASSERT_FAILED();
    entry.ResetToDetachedDefaults();
    return false;
  }

  entry.inode_ = Take<uint64_t>(image, 24);
  entry.time_ = Take<uint32_t>(image, 32);
  entry.perm_ = Take<uint32_t>(image, 36);
  entry.totalPieces_ = Take<uint32_t>(image, 40);
  entry.havePieces_ = Take<uint32_t>(image, 44);
  entry.size_ = Take<uint64_t>(image, 48);
  entry.otime_ = Take<uint64_t>(image, 56);
  entry.mtime_ = Take<uint32_t>(image, 64);
  entry.ctime_ = Take<uint32_t>(image, 68);
  entry.owner_ = Take<uint32_t>(image, 72);
  std::memcpy(entry.flags_, image + 76, sizeof(entry.flags_));
  // The entry stays detached whatever the stored flags say.
  entry.flags_[2] &= ~kInTree;
  entry.bits_ = Take<uint32_t>(image, 80);
  const uint32_t mask = Take<uint32_t>(image, 84);

  const uint8_t* block = image + headerSize;
  const int64_t blockLength = MeasureBlock(mask, block, length - headerSize);
  // A type outside 1-5 or a state outside 0-2 would reach fatal checks of
  // the entry's rules further on: such a row is damaged.
  const bool sound = (mask & (1u << ExtraPart::AttemptLeftover)) == 0 && blockLength >= 0 &&
                     static_cast<size_t>(blockLength) == length - headerSize &&
                     (mask & (1u << ExtraPart::Name)) != 0 &&
                     Take<uint64_t>(image, kCrcOffset) == crc &&
                     IsKnownTypeAndState(entry.GetType(), entry.GetState());
  if (!sound) {
    ASSERT_FAILED();
    entry.ResetToDetachedDefaults();
    return false;
  }
  if (blockLength != 0) {
    const auto size = static_cast<size_t>(blockLength);
    entry.ReallocExtra(size);
    std::memcpy(entry.extra_, block, size);
  } else {
    entry.FreeExtra();
  }
  entry.extraMask_ = mask;
  if (!HasTerminatedName(entry)) {
    ASSERT_FAILED();
    entry.ResetToDetachedDefaults();
    return false;
  }

  entry.ResetNonPersistentFlags(false);
  entry.ConvertLegacyLayout();
  if (entry.GetFormatVersion() == kMarkedRecordVersion) {
    entry.bits_ = (entry.bits_ & ~kFormatVersionMask) | (kFormatVersion << kFormatVersionShift);
    // A record without the identity (written during the attempt's write,
    // or by an agent that kept none) holds the mark alone: that write ended
    // with the run that wrote it, so the first look records what it left.
    const uint8_t zeros[16] = {};
    if (headerSize >= kDbHeaderSize + sizeof(zeros) &&
        std::memcmp(image + kDbHeaderSize, zeros, sizeof(zeros)) != 0) {
      entry.Extra().Set(ExtraPart::AttemptLeftover, image + kDbHeaderSize, sizeof(zeros),
                        sizeof(zeros));
    } else if (entry.IsCreatedByAttempt()) {
      entry.MarkAttemptsLeftoverUnseen();
    }
    entry.flags_[0] &= ~kModified;
  } else {
    entry.bits_ &= ~kCreatedByAttemptBit;
  }
  entry.ClearScanPendingIfHasData();
  return true;
}

void SyncFileEntry::ResetToDetachedDefaults() {
  if (IsInTree()) ASSERT_FATAL();
  FreeExtra();
  void* descriptor = link_;
  SetDefaults();
  link_ = descriptor;
}

void SyncFileEntry::ResetNonPersistentFlags(bool keepPendingFSEvent) {
  flags_[0] &= ~(kForceIndex | kModified | kForceUpdate);
  if (!keepPendingFSEvent) flags_[2] &= ~kPendingFSEvent;
  flags_[2] &= ~kInTree;
  flags_[3] &= ~(kChildrenModified | kChildrenHavePieces | kPendingFolderScan);
  flags_[2] |= kNeedToRecalcChildrenTreeHash | kNeedToRecalcPiecesHash;
  if (!Extra().Has(ExtraPart::TreeHash)) flags_[2] |= kNeedToRecalcTreeHash;
}

void SyncFileEntry::ConvertLegacyLayout() {
  if (HasFlag(3, kHasFormatVersion) && (bits_ & kFormatVersionLowBits) != 0) return;
  const std::vector<FileEntryFSError> records =
      LegacyErrorBitsToRecords(GetType(), GetLegacyErrorBits());
  FileEntryExtra extra(this);
  extra.Remove(ExtraPart::PvOTime);
  extra.Remove(ExtraPart::SubtreeChangeTime);
  if (const uint8_t* stored = extra.Get(ExtraPart::PvHeader)) {
    PVInfo version;
    version.FromHeader(stored);
    version.flags &=
        PVInfo::kOwnCopy | PVInfo::kTimesSettable | PVInfo::kPlaceholder | PVInfo::kPartlyPopulated;
    uint8_t header[PVInfo::kHeaderSize];
    version.ToHeader(header);
    extra.Set(ExtraPart::PvHeader, header, sizeof(header), sizeof(header));
  }
  bits_ = (bits_ & ~kLegacyErrorBitsMask) | (kFormatVersion << kFormatVersionShift);
  SetFlag(3, kHasFormatVersion, true);
  for (const FileEntryFSError& record : records) AddFSError(record.kind, record.id);
  SetFlag(0, kModified, false);
}

void SyncFileEntry::ClearScanPendingIfHasData() {
  if (IsNonEmptyFile()) flags_[1] &= ~kScanPendingOrTorrentActive;
}
