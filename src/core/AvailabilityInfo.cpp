#include "core/AvailabilityInfo.h"

#include <algorithm>
#include <utility>

#include "core/HashProvider.h"
#include "core/TransferSettings.h"
#include "fs/FileEntryIterators.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/tree/SyncFileEntryTree.h"
#include "logging/Log.h"
#include "util/LittleEndian.h"

namespace {

constexpr size_t kAvailabilityReserve = 4096;

// Only files with data count their pieces; every other entry reads as 0.
uint32_t AvailabilityHaveOf(const SyncFileEntry& entry) {
  return entry.IsNonEmptyFile() ? entry.GetHavePieces() : 0;
}

bool AvailabilityNotOffered(const SyncFileEntry& entry) {
  return !entry.IsSelectedForDownload() || entry.IsIgnored() || entry.IsInvalidated();
}

}  // namespace

AvailabilityInfo::AvailabilityInfo(ByteVector treeHash, ByteVector data,
                                   const HashProvider* hashProvider)
    : data_(std::move(data)), treeHash_(std::move(treeHash)), hashProvider_(hashProvider) {
  if (data_.empty()) data_.reserve(kAvailabilityReserve);
}

AvailabilityInfo::AvailabilityInfo(ByteVector treeHash, const HashProvider* hashProvider)
    : AvailabilityInfo(std::move(treeHash), ByteVector(), hashProvider) {}

AvailabilityInfo::~AvailabilityInfo() = default;

std::unique_ptr<AvailabilityInfo> AvailabilityInfo::CreateForTree(int version,
                                                                  SyncFileEntryTree& tree) {
  switch (version) {
    case 1:
      return std::make_unique<AvailabilityInfo_v1>(tree);
    case 2:
      return std::make_unique<AvailabilityInfo_v2>(tree);
    case 3:
      return std::make_unique<AvailabilityInfo_v3>(tree);
    case 4:
      return std::make_unique<AvailabilityInfo_v4>(tree);
    default:
      return nullptr;
  }
}

std::unique_ptr<AvailabilityInfo> AvailabilityInfo::CreateEmpty(int version, ByteVector treeHash,
                                                                const HashProvider* hashProvider) {
  return CreateReader(version, std::move(treeHash), ByteVector(), hashProvider);
}

std::unique_ptr<AvailabilityInfo> AvailabilityInfo::CreateReader(int version, ByteVector treeHash,
                                                                 ByteVector data,
                                                                 const HashProvider* hashProvider) {
  switch (version) {
    case 1:
      return std::make_unique<AvailabilityInfo_v1>(std::move(treeHash), std::move(data),
                                                   hashProvider);
    case 2:
      return std::make_unique<AvailabilityInfo_v2>(std::move(treeHash), std::move(data),
                                                   hashProvider);
    case 3:
      return std::make_unique<AvailabilityInfo_v3>(std::move(treeHash), std::move(data),
                                                   hashProvider);
    case 4:
      return std::make_unique<AvailabilityInfo_v4>(std::move(treeHash), std::move(data),
                                                   hashProvider);
    default:
      return nullptr;
  }
}

// ---- Bit stream

uint64_t AvailabilityInfo::UnreadBits() const {
  const uint64_t total = uint64_t{data_.size()} * 8;
  return readPosition_ < total ? total - readPosition_ : 0;
}

void AvailabilityInfo::WriteBits(uint32_t value, unsigned width) {
  for (unsigned done = 0; done < width;) {
    const unsigned offset = static_cast<unsigned>(writePosition_ % 8);
    if (offset == 0) {
      // Doubling keeps appends cheap however the record was reserved.
      if (data_.size() == data_.capacity()) data_.reserve(data_.empty() ? 1 : data_.size() * 2);
      data_.push_back(0);
    }
    const unsigned take = std::min(8 - offset, width - done);
    const uint32_t bits = (value >> done) & ((1u << take) - 1);
    data_.back() = static_cast<unsigned char>(data_.back() | (bits << offset));
    done += take;
    writePosition_ += take;
  }
}

uint32_t AvailabilityInfo::ReadBits(unsigned width) {
  if (UnreadBits() < width) {
    ASSERT_FAILED();
    readPosition_ += width;
    return 0;
  }
  uint32_t value = 0;
  for (unsigned done = 0; done < width;) {
    const unsigned offset = static_cast<unsigned>(readPosition_ % 8);
    const unsigned take = std::min(8 - offset, width - done);
    const uint32_t bits = (data_[readPosition_ / 8] >> offset) & ((1u << take) - 1);
    value |= bits << done;
    done += take;
    readPosition_ += take;
  }
  return value;
}

void AvailabilityInfo::WriteByte(uint8_t value) {
  ASSERT_OR_REPORT(writePosition_ % 8 == 0);
  WriteBits(value, 8);
}

void AvailabilityInfo::Write16(uint16_t value) {
  WriteBits(value, 16);
}

void AvailabilityInfo::Write32(uint32_t value) {
  Write16(static_cast<uint16_t>(value & 0xFFFF));
  Write16(static_cast<uint16_t>(value >> 16));
}

uint8_t AvailabilityInfo::ReadByte() {
  ASSERT_OR_REPORT(readPosition_ % 8 == 0);
  return static_cast<uint8_t>(ReadBits(8));
}

uint16_t AvailabilityInfo::Read16() {
  return static_cast<uint16_t>(ReadBits(16));
}

uint32_t AvailabilityInfo::Read32() {
  const uint32_t low = Read16();
  return low | (uint32_t{Read16()} << 16);
}

// ---- Items shared by the versions

uint32_t AvailabilityInfo::PiecesDigestOf(const ByteVector& bitfield,
                                          const HashProvider& provider) {
  std::unique_ptr<BaseHash> hash = provider.CreateFileHash();
  hash->Update(bitfield);
  ByteVector digest;
  digest.resize(hash->GetDigestSize());
  if (digest.size() < 4 || !hash->Final(digest.data(), digest.size())) return 0;
  return LoadLittleEndian32(digest.data());
}

void AvailabilityInfo::WritePiecesDigest(const SyncFileEntry& entry, const ShareContext& share) {
  const HashProvider& provider =
      hashProvider_ != nullptr ? *hashProvider_ : share.GetHashProvider();
  Write32(PiecesDigestOf(entry.GetPieces(share), provider));
}

void AvailabilityInfo::WriteCodeByteItem(const SyncFileEntry& entry, const ShareContext& share,
                                         bool withDigest) {
  const uint32_t have = AvailabilityHaveOf(entry);
  if (AvailabilityNotOffered(entry)) {
    WriteByte(3);
  } else if (have == entry.GetTotalPieces()) {
    WriteByte(0);
  } else if (have != 0) {
    WriteByte(2);
    Write32(have);
    if (withDigest) WritePiecesDigest(entry, share);
  } else {
    WriteByte(1);
  }
}

AvailabilityItem AvailabilityInfo::ReadCodeByteItem(bool withDigest) {
  AvailabilityItem item;
  if (UnreadBits() < 8) return item;
  switch (ReadByte()) {
    case 0:
      item.hasAll = true;
      break;
    case 1:
      break;
    case 2:
      if (UnreadBits() < 32) return item;
      item.have = Read32();
      if (withDigest) {
        if (UnreadBits() < 32) return item;
        item.piecesDigest = Read32();
      }
      break;
    case 3:
      item.notAvailable = true;
      break;
    default:
      return item;
  }
  item.valid = true;
  return item;
}

void AvailabilityInfo::WriteEntry(const SyncFileEntry& entry, bool seedPartial,
                                  const ShareContext& share) {
  const uint8_t waiting = entry.IsWaitingFullIndexFromRemote(share) ? 0x10 : 0;
  const uint8_t modified = entry.HasFlag(1, SyncFileEntry::kIgnoredModified) ? 0x40 : 0;
  const uint8_t unseedable =
      entry.HasFSError() || entry.HasFlag(2, SyncFileEntry::kPendingFSEvent) ? 0x20 : 0;
  const uint32_t have = AvailabilityHaveOf(entry);
  if (AvailabilityNotOffered(entry)) {
    WriteByte(0x08 | waiting | modified);
  } else if (entry.IsFolder() && entry.HasChildrenHavePieces()) {
    WriteByte(0x82 | waiting | modified);
  } else if (have == entry.GetTotalPieces()) {
    WriteByte(0x01 | waiting | unseedable | modified);
  } else if (have == 0) {
    WriteByte(0x02 | waiting | modified);
  } else {
    WriteByte(0x04 | waiting | unseedable | modified | (seedPartial ? 0 : 0x20));
    Write32(have);
    WritePiecesDigest(entry, share);
  }
}

void AvailabilityInfo::WriteTree(
    SyncFileEntryTree& tree,
    const std::function<void(const SyncFileEntry&, const ShareContext&)>& write) {
  const ShareContext& share = tree.GetShare();
  SyncFileEntry& root = tree.GetRoot();
  root.SetNeedsPiecesHashRecalc(false);
  write(root, share);
  for (SyncFileEntry::d_iterator it(&root); it.Current() != nullptr; it.Next()) {
    it.Current()->SetNeedsPiecesHashRecalc(false);
    write(*it.Current(), share);
  }
}

const ByteVector& AvailabilityInfo::GetDigest() {
  if (!digest_.empty() || hashProvider_ == nullptr) return digest_;
  std::unique_ptr<BaseHash> hash = hashProvider_->CreateFileHash();
  hash->Update(treeHash_);
  if (!data_.empty()) hash->Update(data_);
  ByteVector digest;
  digest.resize(hash->GetDigestSize());
  if (hash->Final(digest.data(), digest.size())) digest_ = std::move(digest);
  return digest_;
}

// ---- Version 1

AvailabilityInfo_v1::AvailabilityInfo_v1(SyncFileEntryTree& tree)
    : AvailabilityInfo(tree.CalcEntryTreeHash(true), ByteVector(),
                       &tree.GetShare().GetHashProvider()) {
  WriteTree(tree, [this](const SyncFileEntry& entry, const ShareContext&) { WriteItem(entry); });
}

void AvailabilityInfo_v1::WriteCode(uint8_t code) {
  ASSERT_OR_REPORT(GetWritePosition() % 2 == 0);
  WriteBits(code & 3, 2);
}

uint8_t AvailabilityInfo_v1::ReadCode() {
  ASSERT_OR_REPORT(GetReadPosition() % 2 == 0);
  return static_cast<uint8_t>(ReadBits(2));
}

void AvailabilityInfo_v1::WriteItem(const SyncFileEntry& entry) {
  const uint32_t total = entry.GetTotalPieces();
  if (!entry.IsNonEmptyFile()) {
    WriteCode(total != 0 ? 0 : 3);
    return;
  }
  const uint32_t have = entry.GetHavePieces();
  if (have == total) {
    WriteCode(3);
  } else if (have == 0) {
    WriteCode(0);
  } else if (have < 65536) {
    WriteCode(1);
    Write16(static_cast<uint16_t>(have));
  } else {
    WriteCode(2);
    Write32(have);
  }
}

AvailabilityItem AvailabilityInfo_v1::ReadItem() {
  AvailabilityItem item;
  if (UnreadBits() < 2) return item;
  switch (ReadCode()) {
    case 1:
      if (UnreadBits() < 16) return item;
      item.have = Read16();
      break;
    case 2:
      if (UnreadBits() < 32) return item;
      item.have = Read32();
      break;
    case 3:
      item.hasAll = true;
      break;
    default:
      break;
  }
  item.valid = true;
  return item;
}

// ---- Version 2

AvailabilityInfo_v2::AvailabilityInfo_v2(SyncFileEntryTree& tree)
    : AvailabilityInfo(tree.CalcEntryTreeHash(true), ByteVector(),
                       &tree.GetShare().GetHashProvider()) {
  WriteTree(tree, [this](const SyncFileEntry& entry, const ShareContext& share) {
    WriteCodeByteItem(entry, share, false);
  });
}

AvailabilityItem AvailabilityInfo_v2::ReadItem() {
  return ReadCodeByteItem(false);
}

// ---- Version 3

AvailabilityInfo_v3::AvailabilityInfo_v3(SyncFileEntryTree& tree)
    : AvailabilityInfo(tree.CalcEntryTreeHash(true), ByteVector(),
                       &tree.GetShare().GetHashProvider()) {
  WriteTree(tree, [this](const SyncFileEntry& entry, const ShareContext& share) {
    WriteCodeByteItem(entry, share, true);
  });
}

AvailabilityItem AvailabilityInfo_v3::ReadItem() {
  return ReadCodeByteItem(true);
}

// ---- Version 4

AvailabilityInfo_v4::AvailabilityInfo_v4(SyncFileEntryTree& tree)
    : AvailabilityInfo(tree.CalcEntryTreeHash(true), ByteVector(),
                       &tree.GetShare().GetHashProvider()) {
  const bool seedPartial =
      tree.GetShare().GetBoolSetting(TransferSettings::kSeedPartiallyCompletedFiles);
  WriteTree(tree, [this, seedPartial](const SyncFileEntry& entry, const ShareContext& share) {
    WriteEntry(entry, seedPartial, share);
  });
}

AvailabilityItem AvailabilityInfo_v4::ReadItem() {
  AvailabilityItem item;
  if (UnreadBits() < 8) return item;
  const uint8_t flags = ReadByte();
  if ((flags & 0x01) != 0) {
    item.hasAll = true;
  } else if ((flags & 0x80) != 0) {
    item.childrenHavePieces = true;
  } else if ((flags & 0x02) != 0) {
    // has none
  } else if ((flags & 0x04) != 0) {
    if (UnreadBits() < 32) return item;
    item.have = Read32();
    if (UnreadBits() < 32) return item;
    item.piecesDigest = Read32();
  } else if ((flags & 0x08) != 0) {
    item.notAvailable = true;
  } else {
    return item;
  }
  item.waitingForFullIndex = (flags & 0x10) != 0;
  item.seedable = (flags & 0x20) == 0;
  item.ignoredModified = (flags & 0x40) != 0;
  item.valid = true;
  return item;
}

int AvailabilityItem::ApplyMarks(SyncFileEntry* entry, SyncFilesController& controller,
                                 bool skipLocked) const {
  int acted = 0;
  if (waitingForFullIndex) {
    controller.ForceFullIndexing(entry);
    acted |= kReindexed;
  }
  if (skipLocked && ignoredModified && !entry->HasFlag(1, SyncFileEntry::kIgnoredModified)) {
    controller.IgnoreModifiedFile(entry, true);
    acted |= kIgnored;
  }
  return acted;
}
