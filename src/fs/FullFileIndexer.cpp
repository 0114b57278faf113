#include "fs/FullFileIndexer.h"

#include <algorithm>
#include <cmath>

#include "core/RunContext.h"
#include "core/TransferSettings.h"

namespace {

constexpr uint64_t kMinPieceSize = 1024;
constexpr uint64_t kPageSize = 4096;
// Doubling stops here: one more step would wrap to 0.
constexpr uint64_t kLargestPowerOfTwo = uint64_t{1} << 63;

// The smallest power of two of at least start that is not below limit.
uint64_t DoubleUntil(uint64_t start, uint64_t limit) {
  uint64_t value = start;
  while (value < limit && value < kLargestPowerOfTwo) value <<= 1;
  return value;
}

// An integer setting widened with its sign, as the piece-size rules compare
// it.
uint64_t WidenedSetting(const TransferSettings& settings, uint64_t index) {
  return static_cast<uint64_t>(static_cast<int64_t>(settings.GetInt(index)));
}

}  // namespace

uint64_t FullFileIndexer::CalcPieceSizeFromSettings(const RunContext& runContext, uint64_t size) {
  const std::shared_ptr<TransferSettings> settings = runContext.settings.Get();
  const uint64_t minimum = WidenedSetting(*settings, TransferSettings::kTorrentMinPieceSize);
  const uint64_t maximum = WidenedSetting(*settings, TransferSettings::kTorrentMaxPieceSize);
  return CalcPieceSizeByPolicy(minimum, std::max(maximum, minimum),
                               settings->GetInt(TransferSettings::kTorrentPieceSizePolicy), size);
}

uint64_t FullFileIndexer::CalcPieceSizeByPolicy(uint64_t minimum, uint64_t maximum, int32_t policy,
                                                uint64_t size) {
  if (policy == 1) {
    const auto root = static_cast<uint64_t>(std::sqrt(static_cast<double>(size)));
    return DoubleUntil(kMinPieceSize, std::min(maximum, root >> 1));
  }
  return DoubleUntil(RoundUpPieceSize(minimum), std::min(maximum, size >> 10));
}

uint64_t FullFileIndexer::CalcPieceSize(uint64_t size, uint64_t count) {
  const uint64_t pieces = count == 0 ? 1 : count;
  return RoundUpPieceSize(size / pieces + (size % pieces != 0 ? 1 : 0));
}

bool FullFileIndexer::IsValidPieceCount(uint64_t size, uint64_t count, uint64_t maxPieceSize) {
  if (count == 0) return false;
  const uint64_t pieceSize = CalcPieceSize(size, count);
  if (pieceSize > maxPieceSize) return false;
  return count == size / pieceSize + (size % pieceSize != 0 ? 1 : 0);
}

uint64_t FullFileIndexer::CalcPieceCount(uint64_t size, uint64_t pieceSize) {
  return (size - 1) / pieceSize + 1;
}

uint64_t FullFileIndexer::RoundUpPieceSize(uint64_t bytes) {
  return DoubleUntil(kMinPieceSize, bytes);
}

uint64_t FullFileIndexer::CalcBufferSize(const RunContext& runContext) {
  const std::shared_ptr<TransferSettings> settings = runContext.settings.Get();
  const uint64_t requested = WidenedSetting(*settings, TransferSettings::kFsIndexingReadBufferSize);
  const uint64_t pages = requested / kPageSize + (requested % kPageSize != 0 ? 1 : 0);
  const uint64_t largestPiece =
      RoundUpPieceSize(std::max(WidenedSetting(*settings, TransferSettings::kTorrentMinPieceSize),
                                WidenedSetting(*settings, TransferSettings::kTorrentMaxPieceSize)));
  return std::max(pages * kPageSize, largestPiece);
}
