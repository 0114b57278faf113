#include "torrent/TorrentHashIndex.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

ByteVector HashOf(uint8_t fill) {
  ByteVector bytes;
  bytes.assign(20, fill);
  return bytes;
}

TEST(PieceHashIndexTest, LooksUpEqualHashesInSetOrderAndSkipsZeroChecksums) {
  PieceHashIndex index;
  index.Resize(4);
  index.SetPiece(0, HashOf(7), 11);
  index.SetPiece(1, HashOf(8), 0);
  index.SetPiece(3, HashOf(7), 11);
  EXPECT_EQ(index.FindByHash(HashOf(7)), (std::vector<uint64_t>{0, 3}));
  EXPECT_EQ(index.FindByRollingChecksum(11), (std::vector<uint64_t>{0, 3}));
  EXPECT_TRUE(index.FindByRollingChecksum(0).empty());
  EXPECT_EQ(index[3].expected_hash, HashOf(7));
}

TEST(PieceHashIndexTest, MissingHashIsEmptyAndAddsNoKey) {
  PieceHashIndex index;
  index.Resize(2);
  index.SetPiece(0, HashOf(1), 5);
  const size_t keys = index.HashKeyCount();
  EXPECT_TRUE(index.FindByHash(HashOf(2)).empty());
  // A key of the same first 8 bytes but another length is another key.
  ByteVector longer = HashOf(1);
  longer.push_back(0);
  EXPECT_TRUE(index.FindByHash(longer).empty());
  EXPECT_EQ(index.HashKeyCount(), keys);
}

TEST(PieceHashIndexTest, ShrinkingDropsRecordsButKeepsLookups) {
  PieceHashIndex index;
  index.Resize(3);
  index.SetPiece(2, HashOf(9), 4);
  index.Resize(2);
  EXPECT_EQ(index.Size(), 2u);
  EXPECT_EQ(index.FindByHash(HashOf(9)), (std::vector<uint64_t>{2}));
}

}  // namespace
