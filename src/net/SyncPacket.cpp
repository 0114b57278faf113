/*
 * Builds and recognises packets that open with a five-byte magic and a zero byte. Detect and
 * GetKind look only at the magic, and ParseBody skips the header without checking it, so a caller
 * that cares about the kind must ask first.
 */
#include "net/SyncPacket.h"

#include <cstring>

#include "logging/Log.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"
#include "util/ParseBounds.h"

namespace {

constexpr char kKind1Magic[] = "KOLVA";
constexpr char kKind2Magic[] = "TEMRI";

}  // namespace

SyncPacket::SyncPacket(const BencEntity& value, int32_t kind) {
  AppendMagic(kind, *this);
  Bencoding::SerializeTo(*this, value);
}

void SyncPacket::AppendMagic(int32_t kind, ByteVector& out) {
  const char* magic = nullptr;
  if (kind == 1) magic = kKind1Magic;
  if (kind == 2) magic = kKind2Magic;
  if (magic == nullptr) ASSERT_FATAL();
  out.insert(out.end(), magic, magic + kMagicLength);
  out.push_back(0);
}

int32_t SyncPacket::Detect(const uint8_t* data, size_t length) {
  // This 2 means undecided, not kind 2: a kind-2 packet gives 1 here and 2 from GetKind.
  if (data == nullptr || length < kMagicLength) return 2;
  return GetKind(data, length) != 0 ? 1 : 0;
}

int32_t SyncPacket::GetKind(const uint8_t* data, size_t length) {
  if (data == nullptr || length < kMagicLength) return 0;
  if (memcmp(data, kKind1Magic, kMagicLength) == 0) return 1;
  if (memcmp(data, kKind2Magic, kMagicLength) == 0) return 2;
  return 0;
}

bool SyncPacket::ParseBody(const uint8_t* data, size_t length, BencEntity& out) {
  if (data == nullptr || length <= kHeaderLength) return false;
  const char* begin = reinterpret_cast<const char*>(data) + kHeaderLength;
  const char* end = reinterpret_cast<const char*>(data) + length;
  // Parsed into a local first, so out keeps its old value on failure.
  BencEntity parsed;
  if (Bencoding::Parse(begin, parsed, end, ParseBounds::kPeerPacket.treeBytes) == nullptr ||
      !parsed.IsDict())
    return false;
  out = std::move(parsed);
  return true;
}

const ByteVector& SyncPacket::Kind2Header() {
  // A function-local static, so concurrent first calls still build it once.
  static const ByteVector header = [] {
    ByteVector bytes;
    AppendMagic(2, bytes);
    return bytes;
  }();
  return header;
}
