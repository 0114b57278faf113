#include "net/utp3/LossMap.h"

#include <algorithm>

namespace Utp3 {

LossMap::LossMap(PktType type, std::span<const uint8_t> map) : type_(type), map_(map) {
  if (type_ != PktType::SackRle && type_ != PktType::SackRleLast) return;
  runStarts_.reserve(map_.size() / 2);
  for (size_t i = 0; i + 1 < map_.size(); i += 2) {
    runStarts_.push_back(expandedBytes_);
    expandedBytes_ += map_[i];
  }
}

uint32_t LossMap::XorShift32(uint32_t x) {
  x ^= x << 13;
  x ^= x >> 17;
  x ^= x << 5;
  return x;
}

bool LossMap::BitmapBit(uint64_t bit) const {
  const uint64_t byte = bit / 8;
  return byte < map_.size() && (map_[byte] >> (bit % 8)) & 1;
}

bool LossMap::RunLengthBit(uint64_t bit) const {
  const uint64_t byte = bit / 8;
  if (byte >= expandedBytes_) return false;
  // The last pair starting at or before byte; pairs of count 0 expand to
  // nothing and are passed over by taking the last of equal starts.
  const auto next = std::upper_bound(runStarts_.begin(), runStarts_.end(), byte);
  const size_t pair = static_cast<size_t>(next - runStarts_.begin()) - 1;
  return (map_[pair * 2 + 1] >> (bit % 8)) & 1;
}

bool LossMap::BloomMarks(uint32_t offset) const {
  const uint64_t bits = static_cast<uint64_t>(map_.size()) * 8;
  if (bits == 0) return false;
  uint32_t hash = offset;
  for (int probe = 0; probe < 4; ++probe) {
    hash = XorShift32(hash);
    if (!BitmapBit(hash % bits)) return false;
  }
  return true;
}

bool LossMap::IsMissing(uint32_t offset) const {
  switch (type_) {
    case PktType::SackBitmap:
      return BitmapBit(offset);
    case PktType::SackRle:
    case PktType::SackRleLast:
      return RunLengthBit(offset);
    case PktType::SackBloom:
      return BloomMarks(offset);
    default:
      return false;
  }
}

}  // namespace Utp3
