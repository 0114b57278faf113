#include "torrent/ChunksReader.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/SharedBufferPool.h"

namespace {

constexpr uint64_t kPiece = 1000;
constexpr uint64_t kPieces = 5;

// A seeded file of five 1000-byte pieces whose byte at offset x is x mod
// 251; reads wait until the test completes them.
class ChunksReaderFakeSeeder : public ChunksReader<ChunksReaderFakeSeeder> {
 public:
  struct PendingRead {
    ChunkAddr start;
    ChunkAddr end;
    bool marked;
    CallbackPtr handle;
  };

  bool MarkPieceReading(uint64_t piece) { return reading.insert(piece).second; }
  bool IsPieceReading(uint64_t piece) const { return reading.count(piece) != 0; }
  uint64_t PieceSize(uint64_t piece) const { return piece < kPieces ? kPiece : 0; }
  void Read(ChunkAddr start, ChunkAddr end, uint64_t /*pieceSize*/, bool marked,
            CallbackPtr handle) {
    reads.push_back(PendingRead{start, end, marked, std::move(handle)});
  }
  void DoneReadingPiece(const ErrorInfo& /*error*/, bool toWaiters, uint64_t piece,
                        const PieceView& /*view*/) {
    done.push_back({piece, toWaiters});
    reading.erase(piece);
  }

  // Completes the oldest read with the file's bytes.
  void CompleteRead() {
    PendingRead read = std::move(reads.front());
    reads.erase(reads.begin());
    const uint64_t from = read.start.piece * kPiece + read.start.offset;
    const uint64_t to = read.end.piece * kPiece + read.end.offset;
    auto buffer = std::make_shared<DiskBuffer>(to - from);
    for (uint64_t x = from; x < to; ++x) buffer->Data()[x - from] = static_cast<uint8_t>(x % 251);
    ReadPieceRun(read.start, read.end, kPiece, ErrorInfo(), true, buffer, read.handle);
  }

  std::set<uint64_t> reading;
  std::vector<PendingRead> reads;
  std::vector<std::pair<uint64_t, bool>> done;
};

// What one request received: per piece, the bytes of the piece it was given
// from its own start in that piece to its end.
struct ChunksReaderDelivery {
  uint64_t piece;
  uint64_t piece_offset;
  std::string bytes;
};

ChunksReaderFakeSeeder::Callback Collect(std::vector<ChunksReaderDelivery>& into) {
  return [&into](const ErrorInfo&, uint64_t piece, const PieceView& view) {
    std::string bytes;
    for (uint64_t o = view.piece_offset; o < view.EndOffset(); ++o) {
      bytes.push_back(static_cast<char>(*view.At(o)));
    }
    into.push_back({piece, view.piece_offset, bytes});
  };
}

// The file's bytes [offset, offset + length) of one piece.
std::string FileBytes(uint64_t offset, uint64_t length) {
  std::string bytes;
  for (uint64_t x = offset; x < offset + length; ++x) bytes.push_back(static_cast<char>(x % 251));
  return bytes;
}

TEST(ChunksReaderTest, ARequestEndingOnAPieceBoundaryReadsNothingOfTheNext) {
  ChunksReaderFakeSeeder seeder;
  std::vector<ChunksReaderDelivery> got;
  seeder.ReadRange(500, 1500, kPiece, true, Collect(got));
  ASSERT_EQ(seeder.reads.size(), 1u);
  EXPECT_EQ(seeder.reads[0].start, (ChunkAddr{0, 500}));
  EXPECT_EQ(seeder.reads[0].end, (ChunkAddr{2, 0}));
  // Piece 1 is read from its first byte, so others may wait on it.
  EXPECT_TRUE(seeder.reads[0].marked);
  EXPECT_EQ(seeder.reading, (std::set<uint64_t>{1}));
  seeder.CompleteRead();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].piece, 0u);
  EXPECT_EQ(got[0].piece_offset, 500u);
  EXPECT_EQ(got[0].bytes, FileBytes(500, 500));
  EXPECT_EQ(got[1].piece, 1u);
  EXPECT_EQ(got[1].bytes, FileBytes(1000, 1000));
  EXPECT_EQ(seeder.done, (std::vector<std::pair<uint64_t, bool>>{{0, false}, {1, true}}));
  // Every handle went with its read.
  EXPECT_EQ(seeder.CallbackCount(), 0u);
}

TEST(ChunksReaderTest, TwoRequestsForOnePieceCostOneRead) {
  ChunksReaderFakeSeeder seeder;
  std::vector<ChunksReaderDelivery> first;
  std::vector<ChunksReaderDelivery> second;
  // The first request ends inside piece 2: the read runs to the piece's end.
  seeder.ReadRange(2000, 100, kPiece, true, Collect(first));
  ASSERT_EQ(seeder.reads.size(), 1u);
  EXPECT_EQ(seeder.reads[0].end, (ChunkAddr{2, 1000}));
  seeder.ReadRange(2300, 200, kPiece, true, Collect(second));
  EXPECT_EQ(seeder.reads.size(), 1u);
  EXPECT_EQ(seeder.WaiterCount(2), 2u);
  seeder.CompleteRead();
  // Both get the same view of the whole piece, each reads its own part.
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  EXPECT_EQ(first[0].bytes, FileBytes(2000, 1000));
  EXPECT_EQ(second[0].bytes, first[0].bytes);
  EXPECT_EQ(seeder.CallbackCount(), 0u);
}

TEST(ChunksReaderTest, ARequestWhoseFirstPieceIsInFlightReadsAfterIt) {
  ChunksReaderFakeSeeder seeder;
  std::vector<ChunksReaderDelivery> early;
  std::vector<ChunksReaderDelivery> late;
  seeder.ReadRange(1000, 1000, kPiece, true, Collect(early));
  seeder.ReadRange(1000, 2500, kPiece, true, Collect(late));
  ASSERT_EQ(seeder.reads.size(), 2u);
  EXPECT_EQ(seeder.reads[1].start, (ChunkAddr{2, 0}));
  EXPECT_EQ(seeder.reads[1].end, (ChunkAddr{3, 1000}));
  seeder.CompleteRead();
  seeder.CompleteRead();
  ASSERT_EQ(late.size(), 3u);
  EXPECT_EQ(late[0].piece, 1u);
  EXPECT_EQ(late[1].piece, 2u);
  EXPECT_EQ(late[2].piece, 3u);
  EXPECT_EQ(late[2].bytes, FileBytes(3000, 1000));
  EXPECT_EQ(early.size(), 1u);
  EXPECT_EQ(seeder.CallbackCount(), 0u);
}

TEST(ChunksReaderTest, WaitersAreAnsweredInOrderAndOneAddedInsideWaitsForTheNextRead) {
  ChunksReaderFakeSeeder seeder;
  std::vector<int> order;
  std::vector<ChunksReaderDelivery> again;
  seeder.ReadRange(0, 1000, kPiece, true,
                   [&](const ErrorInfo&, uint64_t, const PieceView&) { order.push_back(1); });
  seeder.ReadRange(0, 10, kPiece, true, [&](const ErrorInfo&, uint64_t, const PieceView&) {
    order.push_back(2);
    // Piece 0 is still marked while its waiters run: this one waits.
    seeder.ReadRange(0, 10, kPiece, true, Collect(again));
  });
  seeder.ReadRange(5, 10, kPiece, true,
                   [&](const ErrorInfo&, uint64_t, const PieceView&) { order.push_back(3); });
  ASSERT_EQ(seeder.reads.size(), 1u);
  seeder.CompleteRead();
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(again.empty());
  EXPECT_EQ(seeder.WaiterCount(0), 1u);
  // The next delivery of the piece answers it.
  auto buffer = std::make_shared<DiskBuffer>(kPiece);
  for (uint64_t x = 0; x < kPiece; ++x) buffer->Data()[x] = static_cast<uint8_t>(x % 251);
  EXPECT_TRUE(seeder.OnPieceAvailable(ErrorInfo(), 0, PieceView{buffer, 0}));
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].bytes, FileBytes(0, 1000));
  EXPECT_EQ(seeder.CallbackCount(), 0u);
}

}  // namespace
