#include "torrent/TorrentHashIndex.h"

#include <utility>

#include "util/LittleEndian.h"

namespace {

const std::vector<uint64_t>& NoPieces() {
  static const std::vector<uint64_t> none;
  return none;
}

}  // namespace

size_t PieceHashIndex::HashOfHash::operator()(const ByteVector& key) const {
  return key.size() < 8 ? 0 : static_cast<size_t>(LoadLittleEndian64(key.data()));
}

void PieceHashIndex::Resize(uint64_t n) {
  pieces_.resize(n);
  by_checksum_.reserve(n);
  by_hash_.reserve(n);
}

void PieceHashIndex::SetPiece(uint64_t index, ByteVector hash, uint32_t rollingChecksum) {
  PieceInfo& info = pieces_[index];
  info.index = index;
  info.rolling_checksum = rollingChecksum;
  if (rollingChecksum != 0) by_checksum_[rollingChecksum].push_back(index);
  by_hash_[hash].push_back(index);
  info.expected_hash = std::move(hash);
}

const std::vector<uint64_t>& PieceHashIndex::FindByHash(const ByteVector& hash) const {
  const auto found = by_hash_.find(hash);
  return found == by_hash_.end() ? NoPieces() : found->second;
}

const std::vector<uint64_t>& PieceHashIndex::FindByRollingChecksum(uint32_t checksum) const {
  const auto found = by_checksum_.find(checksum);
  return found == by_checksum_.end() ? NoPieces() : found->second;
}
