/*
 * Packs a metadata record into bytes and back, compares and prints records, and derives a file
 * mode from ACLs. The packed form is a 20-byte head, the ACL ids at four bytes each, then the
 * hash. The hash length is not stored but follows from the total length, so Deserialize needs the
 * exact length, and any change of layout must be made in both directions.
 */
#include "fs/FSMetaImplBase.h"

#include <algorithm>
#include <cstring>

#include "fs/FSMeta.h"
#include "fs/ShareContext.h"
#include "fs/storage/FSAclStorage.h"
#include "logging/Log.h"
#include "util/BencodedDict.h"

namespace {

constexpr size_t kHeadSize = 20;

// Copied with memcpy because the address need not be aligned. The bytes keep the machine's order,
// so the little-endian form relies on a little-endian machine.
void PutWord(uint8_t* out, uint32_t value) {
  std::memcpy(out, &value, 4);
}

uint32_t ReadWord(const uint8_t* data) {
  uint32_t value;
  std::memcpy(&value, data, 4);
  return value;
}

// Types 1 and 4 share the regular-file bits, so FSMeta::EntryTypeFromMode gives 1 for both and the
// difference is lost in the mode.
uint32_t FileTypeBits(uint32_t entryType) {
  switch (entryType) {
    case 1:
    case 4:
      return 0x8000;
    case 2:
      return 0x4000;
    case 3:
      return 0xA000;
    default:
      // Entry types arrive from peers: a wrong one must not stop the agent.
      ASSERT_FAILED();
      return 0;
  }
}

}  // namespace

ByteVector FSMetaImplBase::Attributes::Serialize() const {
  if (aclIds.size() > kMaxAclIds || hash.size() > kMaxHashLength) {
    // Written anyway, the extra ids would read back as hash bytes.
    LogAlways("FSMeta: cannot store metadata with %u ACL ids and a %u-byte hash",
              static_cast<unsigned>(aclIds.size()), static_cast<unsigned>(hash.size()));
    return ByteVector();
  }
  ByteVector out;
  // Two ids and a 20-byte hash take 20 + 8 + 20 = 48 bytes.
  out.resize(kHeadSize + 4 * aclIds.size() + hash.size());
  uint8_t* data = out.data();
  PutWord(data, mode);
  PutWord(data + 4, ctime);
  PutWord(data + 8, mtime);
  PutWord(data + 12, pieceCount);
  // Two ids give 0x20 and fifteen 0xF0; sixteen would wrap to 0, hence the limit above. The three
  // bytes that follow are not written here and depend on resize for their zeros.
  data[16] = static_cast<uint8_t>(aclIds.size() << 4);
  for (size_t i = 0; i < aclIds.size(); ++i) PutWord(data + kHeadSize + 4 * i, aclIds[i]);
  if (!hash.empty()) {
    std::memcpy(data + kHeadSize + 4 * aclIds.size(), hash.data(), hash.size());
  }
  return out;
}

FSMetaImplBase::Attributes FSMetaImplBase::Attributes::Deserialize(const uint8_t* bytes,
                                                                   size_t length) {
  Attributes attributes;
  // The head must be complete before byte 16 is read, and the ids must fit before the subtraction
  // below, which would wrap around in unsigned arithmetic.
  if (bytes == nullptr || length < kHeadSize) {
    ASSERT_FAILED();
    return attributes;
  }
  const size_t count = bytes[16] >> 4;
  if (length < kHeadSize + 4 * count) {
    ASSERT_FAILED();
    return attributes;
  }
  // For 48 bytes with 0x20 in byte 16, count is 2 and the hash takes 48 - 20 - 8 = 20 bytes.
  const size_t hashLength = length - kHeadSize - 4 * count;
  if (hashLength > kMaxHashLength) {
    ASSERT_FAILED();
    return attributes;
  }
  // Fields are filled only after every length check, so a refused input never leaves a half-read
  // record.
  attributes.mode = ReadWord(bytes);
  attributes.ctime = ReadWord(bytes + 4);
  attributes.mtime = ReadWord(bytes + 8);
  attributes.pieceCount = ReadWord(bytes + 12);
  for (size_t i = 0; i < count; ++i) {
    attributes.aclIds.push_back(ReadWord(bytes + kHeadSize + 4 * i));
  }
  if (hashLength != 0) {
    // A hash without pieces is reported, yet the record is still filled and returned.
    if (attributes.pieceCount == 0) ASSERT_FAILED();
    attributes.hash = ByteVector(bytes + kHeadSize + 4 * count, hashLength);
  }
  return attributes;
}

bool FSMetaImplBase::Attributes::Equals(const Attributes& other, bool strict) const {
  if (mode != other.mode || ctime != other.ctime || mtime != other.mtime ||
      pieceCount != other.pieceCount) {
    return false;
  }
  // Even when an empty hash is let through here, the piece counts have already had to match.
  if (hash != other.hash && (strict || (!hash.empty() && !other.hash.empty()))) return false;
  // Sorted copies make the order irrelevant while duplicates still count: {1, 2} equals {2, 1},
  // but {1, 1, 2} differs from {1, 2, 2}.
  std::vector<uint32_t> mine = aclIds;
  std::vector<uint32_t> theirs = other.aclIds;
  std::sort(mine.begin(), mine.end());
  std::sort(theirs.begin(), theirs.end());
  return mine == theirs;
}

std::string FSMetaImplBase::Attributes::ToString(const ShareContext& share) const {
  std::string text = "x-t:" + std::to_string(FSMeta::EntryTypeFromMode(mode));
  text.append(" x-md:").append(std::to_string(mode));
  text.append(" x-mt:").append(std::to_string(mtime));
  text.append(" x-ct:").append(std::to_string(ctime));
  if (!hash.empty()) {
    text.append(" x-h:").append(hash.ToString());
    text.append(" x-np:").append(std::to_string(pieceCount));
  }
  for (uint32_t id : aclIds) {
    text.append(" x-acl: ");
    // Without an ACL storage the label is still written for each id, with no text after it.
    if (share.acls != nullptr) text.append(share.acls->GetAclText(id));
  }
  return text;
}

bool FSMetaImplBase::SetHash(const ByteVector& hash, uint32_t pieceCount) {
  return SetString("vqzhash", FSMeta::FormatHashValue(hash, pieceCount), false);
}

uint32_t FSMetaImplBase::ModeFromAcl(const ShareContext& share, uint32_t entryType, bool executable,
                                     const std::vector<uint32_t>& aclIds) {
  const uint32_t typeBits = FileTypeBits(entryType);
  if (share.acls != nullptr) {
    for (uint32_t id : aclIds) {
      // An id the storage does not hold names no ACL: its empty dictionary
      // would otherwise decide, with no permission bits at all.
      if (share.acls->GetAcl(id) == nullptr) continue;
      const BencEntity dict = share.acls->GetAclDict(id);
      // A missing "type" counts as 0 and is accepted; any other type moves on to the next id, so
      // the order of aclIds decides which ACL gives the mode.
      if (dict.AsDict().GetInt("type", 0) != 0) continue;
      // A peer's "perm" holds permission bits only; anything above them would
      // change the file type the mode says.
      return typeBits | (static_cast<uint32_t>(dict.AsDict().GetInt64("perm", 0)) & 07777);
    }
  }
  // Reached without an ACL storage or when no id qualified. A folder gives 0x4000 | 0755 = 0x41ED,
  // a plain file 0x8000 | 0644 = 0x81A4.
  return typeBits | (entryType == 2 || executable ? 0755 : 0644);
}
