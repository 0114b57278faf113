#include "fs/FileEntryExtra.h"

#include <bit>
#include <cstring>
#include <vector>

#include "fs/SyncFileEntry.h"
#include "logging/Log.h"
#include "util/ByteVector.h"

// Lengths and numbers in the block are little-endian; they are copied with
// memcpy, which is that order on every host we build for.
static_assert(std::endian::native == std::endian::little);

namespace {

constexpr uint8_t kForms[ExtraPart::kCount] = {2, 2, 0, 1, 2, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 2,
                                               0, 1, 0, 0, 1, 1, 0, 0, 1, 1, 0, 0, 0, 4, 4, 0};
constexpr uint32_t kFixedSizes[ExtraPart::kCount] = {0, 0, 64, 0, 0, 0, 0,  16, 0,  0, 0,
                                                     0, 0, 0,  0, 0, 4, 0,  4,  24, 0, 0,
                                                     4, 8, 0,  0, 4, 4, 16, 0,  0,  16};
// SyncFileEntry::GetNameView reads the name as the first part, behind two
// length bytes.
static_assert(ExtraPart::Name == 0 && kForms[ExtraPart::Name] == 2);

// The payload length recorded at the start of a part of the given form.
uint64_t ReadLength(const uint8_t* start, uint8_t form, uint32_t fixedSize) {
  switch (form) {
    case 1:
      return start[0];
    case 2: {
      uint16_t length;
      std::memcpy(&length, start, 2);
      return length;
    }
    case 4: {
      uint32_t length;
      std::memcpy(&length, start, 4);
      return length;
    }
    default:
      return fixedSize;
  }
}

void WriteLength(uint8_t* start, uint8_t form, uint64_t length) {
  switch (form) {
    case 1:
      start[0] = static_cast<uint8_t>(length);
      break;
    case 2: {
      const auto value = static_cast<uint16_t>(length);
      std::memcpy(start, &value, 2);
      break;
    }
    case 4: {
      const auto value = static_cast<uint32_t>(length);
      std::memcpy(start, &value, 4);
      break;
    }
    default:
      break;
  }
}

// Length bytes plus payload of the part that starts at start.
size_t PartSize(const uint8_t* start, uint32_t part) {
  return kForms[part] + ReadLength(start, kForms[part], kFixedSizes[part]);
}

bool FitsLengthBytes(uint32_t part, uint64_t payloadLength) {
  return payloadLength <= FileEntryExtra::MaxPayload(static_cast<ExtraPartKind>(kForms[part]));
}

// Start of part (present) in the block.
const uint8_t* FindPart(const uint8_t* block, uint32_t mask, uint32_t part) {
  const uint8_t* position = block;
  for (uint32_t n = 0; n < part; ++n) {
    if ((mask & (1u << n)) != 0) position += PartSize(position, n);
  }
  return position;
}

}  // namespace

ExtraPartLayout FileEntryExtra::GetPartLayout(uint32_t part) {
  if (part >= ExtraPart::kCount) return {};
  return {static_cast<ExtraPartKind>(kForms[part]), kFixedSizes[part]};
}

uint64_t FileEntryExtra::MaxPayload(ExtraPartKind kind) {
  switch (kind) {
    case ExtraPartKind::Len8:
      return 0xFF;
    case ExtraPartKind::Len16:
      return 0xFFFF;
    case ExtraPartKind::Len32:
      return 0xFFFFFFFF;
    case ExtraPartKind::Fixed:
      break;
  }
  return UINT64_MAX;
}

bool FileEntryExtra::Has(uint32_t part) const {
  return part < ExtraPart::kCount && (entry_->extraMask_ & (1u << part)) != 0;
}

const uint8_t* FileEntryExtra::Get(uint32_t part) const {
  if (!Has(part)) return nullptr;
  return FindPart(entry_->extra_, entry_->extraMask_, part) + kForms[part];
}

std::pair<const uint8_t*, size_t> FileEntryExtra::GetView(uint32_t part) const {
  if (!Has(part)) return {nullptr, 0};
  const uint8_t* start = FindPart(entry_->extra_, entry_->extraMask_, part);
  return {start + kForms[part], ReadLength(start, kForms[part], kFixedSizes[part])};
}

size_t FileEntryExtra::GetTotalSize() const {
  if (entry_->extra_ == nullptr) return 0;
  return static_cast<size_t>(FindPart(entry_->extra_, entry_->extraMask_, ExtraPart::kCount) -
                             entry_->extra_);
}

uint8_t* FileEntryExtra::Resize(uint32_t part, size_t newSize) {
  SyncFileEntry& entry = *entry_;
  uint8_t* block = entry.extra_;
  const uint32_t mask = entry.extraMask_;
  size_t below = 0;
  size_t current = 0;
  size_t above = 0;
  const uint8_t* position = block;
  for (uint32_t n = 0; n < ExtraPart::kCount; ++n) {
    if ((mask & (1u << n)) == 0) continue;
    const size_t size = PartSize(position, n);
    if (n < part) {
      below += size;
    } else if (n == part) {
      current = size;
    } else {
      above += size;
    }
    position += size;
  }
  entry.extraMask_ |= 1u << part;
  if (newSize == current) ASSERT_FATAL();
  const size_t total = below + newSize + above;
  if (total == 0) {
    entry.FreeExtra();
    entry.SetModified(true);
    return nullptr;
  }
  if (newSize < current) {
    std::memmove(block + below + newSize, block + below + current, above);
    block = entry.ReallocExtra(total);
  } else {
    block = entry.ReallocExtra(total);
    std::memmove(block + below + newSize, block + below + current, above);
  }
  entry.SetModified(true);
  return block + below;
}

bool FileEntryExtra::Set(uint32_t part, const void* data, size_t dataLength,
                         uint64_t payloadLength) {
  if (part >= ExtraPart::kCount || payloadLength == 0 || !FitsLengthBytes(part, payloadLength)) {
    return false;
  }
  const uint8_t form = kForms[part];
  // A Fixed part of another size would make every later part unreadable.
  if (form == 0 && payloadLength != kFixedSizes[part]) ASSERT_FATAL();
  if (dataLength > payloadLength) dataLength = static_cast<size_t>(payloadLength);
  const size_t newSize = form + static_cast<size_t>(payloadLength);
  if (Has(part)) {
    auto* start = const_cast<uint8_t*>(FindPart(entry_->extra_, entry_->extraMask_, part));
    if (PartSize(start, part) == newSize) {
      if (dataLength != 0) std::memcpy(start + form, data, dataLength);
      entry_->SetModified(true);
      return true;
    }
  }
  uint8_t* start = Resize(part, newSize);
  WriteLength(start, form, payloadLength);
  if (dataLength != 0) std::memcpy(start + form, data, dataLength);
  std::memset(start + form + dataLength, 0, static_cast<size_t>(payloadLength) - dataLength);
  return true;
}

void FileEntryExtra::Remove(uint32_t part) {
  if (!Has(part)) return;
  Resize(part, 0);
  entry_->extraMask_ &= ~(1u << part);
}

FileEntryExtra::Iterator::Iterator(const SyncFileEntry& entry)
    : position_(entry.extra_), mask_(entry.extraMask_) {
  SkipAbsent();
}

void FileEntryExtra::Iterator::SkipAbsent() {
  while (part_ < ExtraPart::kCount && (mask_ & (1u << part_)) == 0) ++part_;
}

size_t FileEntryExtra::Iterator::Size() const {
  return PartSize(position_, part_);
}

const uint8_t* FileEntryExtra::Iterator::Payload() const {
  return position_ + kForms[part_];
}

size_t FileEntryExtra::Iterator::PayloadLength() const {
  return ReadLength(position_, kForms[part_], kFixedSizes[part_]);
}

void FileEntryExtra::Iterator::Next() {
  position_ += Size();
  ++part_;
  SkipAbsent();
}

void FileEntryExtraBuilder::Load(const SyncFileEntry& entry, uint32_t part) {
  const auto [data, length] = entry.Extra().GetView(part);
  if (data == nullptr) {
    Remove(part);
    return;
  }
  slots_[part] = {data, static_cast<int64_t>(length)};
  zeros_[part] = 0;
}

void FileEntryExtraBuilder::Remove(uint32_t part) {
  slots_[part] = {nullptr, -1};
  zeros_[part] = 0;
}

bool FileEntryExtraBuilder::SetSlot(uint32_t part, const void* data, size_t length, uint8_t zeros) {
  if (!FitsLengthBytes(part, uint64_t{length} + zeros)) return false;
  if (kForms[part] == 0 && length + zeros != kFixedSizes[part]) ASSERT_FATAL();
  slots_[part] = {static_cast<const uint8_t*>(data), static_cast<int64_t>(length)};
  zeros_[part] = zeros;
  total_ += length + zeros + kForms[part];
  return true;
}

bool FileEntryExtraBuilder::SetText(uint32_t part, std::string_view text) {
  if (text.empty()) {
    Remove(part);
    return true;
  }
  return SetSlot(part, text.data(), text.size(), 1);
}

bool FileEntryExtraBuilder::SetBytes(uint32_t part, const void* data, size_t length) {
  if (length == 0) {
    Remove(part);
    return true;
  }
  return SetSlot(part, data, length, 0);
}

bool FileEntryExtraBuilder::SetBytes(uint32_t part, const ByteVector& bytes) {
  return SetBytes(part, bytes.data(), bytes.size());
}

bool FileEntryExtraBuilder::SetUInt32(uint32_t part, uint32_t value) {
  numbers_[part] = value;
  return SetSlot(part, &numbers_[part], 4, 0);
}

void FileEntryExtraBuilder::Apply(SyncFileEntry& entry) const {
  const uint32_t mask = entry.extraMask_;
  bool changes = false;
  for (uint32_t n = 0; n < ExtraPart::kCount && !changes; ++n) {
    const bool present = (mask & (1u << n)) != 0;
    const Slot& slot = slots_[n];
    changes = present ? (slot.data != nullptr || slot.length == -1) : slot.data != nullptr;
  }
  if (!changes) return;

  FileEntryExtra view(&entry);
  const size_t oldTotal = view.GetTotalSize();
  const std::vector<uint8_t> old(entry.extra_, entry.extra_ + oldTotal);
  Slot slots[ExtraPart::kCount];
  uint8_t zeros[ExtraPart::kCount];
  std::memcpy(zeros, zeros_, sizeof(zeros));
  size_t newTotal = 0;
  const uint8_t* position = old.data();
  for (uint32_t n = 0; n < ExtraPart::kCount; ++n) {
    slots[n] = slots_[n];
    if ((mask & (1u << n)) != 0) {
      if (slots[n].data == nullptr && slots[n].length != -1) {
        slots[n] = {position + kForms[n],
                    static_cast<int64_t>(ReadLength(position, kForms[n], kFixedSizes[n]))};
        zeros[n] = 0;
      }
      position += PartSize(position, n);
    }
    if (slots[n].data != nullptr) {
      newTotal += static_cast<size_t>(slots[n].length) + zeros[n] + kForms[n];
    }
  }

  uint8_t* block = entry.extra_;
  if (newTotal != oldTotal) {
    if (newTotal == 0) {
      entry.FreeExtra();
      block = nullptr;
    } else {
      block = entry.ReallocExtra(newTotal);
    }
  }
  uint32_t newMask = 0;
  uint8_t* out = block;
  for (uint32_t n = 0; n < ExtraPart::kCount; ++n) {
    if (slots[n].data == nullptr) continue;
    newMask |= 1u << n;
    const auto length = static_cast<size_t>(slots[n].length);
    WriteLength(out, kForms[n], length + zeros[n]);
    out += kForms[n];
    std::memcpy(out, slots[n].data, length);
    out += length;
    std::memset(out, 0, zeros[n]);
    out += zeros[n];
  }
  entry.extraMask_ = newMask;
  entry.SetModified(true);
}

std::vector<FileEntryFSError> SyncFileEntry::GetFSErrorsVector() const {
  const auto [data, length] = Extra().GetView(ExtraPart::FSErrors);
  std::vector<FileEntryFSError> records(length / 8);
  for (size_t i = 0; i < records.size(); ++i) {
    std::memcpy(&records[i].kind, data + i * 8, 4);
    std::memcpy(&records[i].id, data + i * 8 + 4, 4);
  }
  return records;
}

namespace {

// Writes records back into part 17; an empty list removes the part. False
// when the records do not fit the part (the part keeps its old value).
bool StoreFSErrors(SyncFileEntry& entry, const std::vector<FileEntryFSError>& records) {
  FileEntryExtra extra(&entry);
  if (records.empty()) {
    extra.Remove(ExtraPart::FSErrors);
    return true;
  }
  std::vector<uint8_t> bytes(records.size() * 8);
  for (size_t i = 0; i < records.size(); ++i) {
    std::memcpy(bytes.data() + i * 8, &records[i].kind, 4);
    std::memcpy(bytes.data() + i * 8 + 4, &records[i].id, 4);
  }
  return extra.Set(ExtraPart::FSErrors, bytes.data(), bytes.size(), bytes.size());
}

}  // namespace

bool SyncFileEntry::AddFSError(uint32_t kind, int32_t id) {
  std::vector<FileEntryFSError> records = GetFSErrorsVector();
  bool found = false;
  for (FileEntryFSError& record : records) {
    if (record.kind != kind) continue;
    if (record.id == id) return false;
    record.id = id;
    found = true;
    break;
  }
  if (!found) records.push_back({kind, id});
  return StoreFSErrors(*this, records);
}

bool SyncFileEntry::RemoveFSError(uint32_t kind) {
  std::vector<FileEntryFSError> records = GetFSErrorsVector();
  if (records.empty()) return false;
  const size_t before = records.size();
  std::erase_if(records, [kind](const FileEntryFSError& record) { return record.kind == kind; });
  // Kind 0 is checked only for some record being there; the others must match.
  if (kind != 0 && records.size() == before) return false;
  StoreFSErrors(*this, records);
  return true;
}
