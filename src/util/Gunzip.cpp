#include "util/Gunzip.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>

#include "util/ByteVector.h"
#include "util/RawInflate.h"

namespace {

constexpr size_t kFixedHeaderSize = 10;
constexpr size_t kTrailerSize = 8;
constexpr size_t kMinMemberSize = 18;
constexpr uint8_t kFlagHeaderCrc = 0x02;
constexpr uint8_t kFlagExtra = 0x04;
constexpr uint8_t kFlagName = 0x08;
constexpr uint8_t kFlagComment = 0x10;

uint32_t ReadLittleEndian32(const uint8_t* bytes) {
  return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
         (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

// Moves position past the next NUL; false when none comes before the end.
bool SkipText(const uint8_t* bytes, size_t length, size_t& position) {
  const void* nul = memchr(bytes + position, 0, length - position);
  if (nul == nullptr) return false;
  position = static_cast<size_t>(static_cast<const uint8_t*>(nul) - bytes) + 1;
  return true;
}

}  // namespace

const uint8_t* ParseGzipMember(const void* data, size_t length, size_t* dataLength,
                               int64_t* statedSize) {
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (bytes == nullptr || length < kMinMemberSize || bytes[0] != 0x1F || bytes[1] != 0x8B ||
      bytes[2] != 8) {
    return nullptr;
  }
  const uint8_t flags = bytes[3];
  size_t position = kFixedHeaderSize;
  if ((flags & kFlagExtra) != 0) {
    position += 2 + (bytes[position] | (bytes[position + 1] << 8));
    if (position >= length) return nullptr;
  }
  if ((flags & kFlagName) != 0 && !SkipText(bytes, length, position)) return nullptr;
  if ((flags & kFlagComment) != 0 && !SkipText(bytes, length, position)) return nullptr;
  if ((flags & kFlagHeaderCrc) != 0) position += 2;
  if (position >= length - kTrailerSize) return nullptr;

  *dataLength = length - kTrailerSize - position;
  *statedSize = static_cast<int32_t>(ReadLittleEndian32(bytes + length - 4));
  return bytes + position;
}

char* GunzipBuffer(const void* data, size_t length, size_t* outLength) {
  return GunzipBufferBounded(data, length, kGunzipMaxSize, outLength);
}

namespace {

// The member's bytes decoded into the block that room(size) gives for its
// stated size: false when the member is malformed, states more than
// maxSize, room gives none, or it does not decode to exactly its stated
// size and CRC-32.
template <typename Room>
bool DecodeMember(const void* data, size_t length, uint64_t maxSize, Room room) {
  size_t deflateLength = 0;
  int64_t statedSize = 0;
  const uint8_t* deflateData = ParseGzipMember(data, length, &deflateLength, &statedSize);
  if (deflateData == nullptr || statedSize < 0 ||
      static_cast<uint64_t>(statedSize) > maxSize) {
    return false;
  }
  const size_t expected = static_cast<size_t>(statedSize);
  char* out = room(expected);
  if (out == nullptr) return false;
  // The member must end exactly at its trailer and match the trailer's size
  // and CRC-32; anything else is a damaged or foreign body.
  size_t produced = expected;
  size_t consumed = deflateLength;
  const uint32_t storedCrc = ReadLittleEndian32(static_cast<const uint8_t*>(data) + length - 8);
  return RawInflate(out, &produced, deflateData, &consumed) == kInflateDone &&
         consumed == deflateLength && produced == expected &&
         crc32(0, reinterpret_cast<const Bytef*>(out), static_cast<uInt>(produced)) == storedCrc;
}

}  // namespace

char* GunzipBufferBounded(const void* data, size_t length, uint64_t maxSize, size_t* outLength) {
  *outLength = 0;
  char* block = nullptr;
  size_t size = 0;
  const bool decoded = DecodeMember(data, length, maxSize, [&](size_t expected) {
    block = static_cast<char*>(malloc(expected + 1));
    if (block != nullptr) block[expected] = '\0';
    size = expected;
    return block;
  });
  if (!decoded) {
    free(block);
    return nullptr;
  }
  *outLength = size;
  return block;
}

bool GunzipInto(const void* data, size_t length, uint64_t maxSize, ByteVector* out) {
  out->clear();
  const bool decoded = DecodeMember(data, length, maxSize, [&](size_t expected) {
    // A block even for an empty member: no room is a failure.
    out->reserve(expected + 1);
    out->ResizeForOverwrite(expected);
    return reinterpret_cast<char*>(out->data());
  });
  if (!decoded) *out = ByteVector();
  return decoded;
}
