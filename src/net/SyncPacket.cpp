#include "net/SyncPacket.h"

#include <cstring>

#include "util/BencEntity.h"
#include "util/Bencoding.h"

namespace {

constexpr char kKind1Magic[] = "KOLVA";
constexpr char kKind2Magic[] = "TEMRI";

}  // namespace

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
  BencEntity parsed;
  if (Bencoding::Parse(begin, parsed, end) == nullptr || !parsed.IsDict()) return false;
  out = std::move(parsed);
  return true;
}
