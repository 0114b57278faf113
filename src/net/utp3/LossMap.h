#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "net/utp3/PacketHeader.h"

namespace Utp3 {

// Reads the loss map of a selective acknowledgement: offset k stands for the
// sequence number high - k, and IsMissing(k) tells whether the peer lacks it.
// The three forms: 0xC5 a plain bitmap, 0xC6 and 0xC8 a run-length list of
// (count, byte) pairs, 0xC7 a Bloom filter of the missing offsets. An offset
// beyond what the map describes counts as received. The map comes from the
// network and is only read within its own length.
//
// Threads: a value of the thread that parsed the packet; the bytes must
// outlive it.
class LossMap {
 public:
  LossMap(PktType type, std::span<const uint8_t> map);

  bool IsMissing(uint32_t offset) const;

  // The step the Bloom form's probes take: xorshift on 32 bits.
  static uint32_t XorShift32(uint32_t x);

 private:
  bool BitmapBit(uint64_t bit) const;
  bool RunLengthBit(uint64_t bit) const;
  bool BloomMarks(uint32_t offset) const;

  PktType type_;
  std::span<const uint8_t> map_;
  // Run-length form: the first expanded byte of each pair, and the total.
  std::vector<uint64_t> runStarts_;
  uint64_t expandedBytes_ = 0;
};

}  // namespace Utp3
