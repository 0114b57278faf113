/*
 * Checks the piece cache from the bottom up: the size limit, the blocks of a single piece, views
 * into buffers, and then the cache's own bookkeeping. Pieces are found by owner address and index,
 * and the cache keeps a running total of their bytes. When an insertion takes the total above the
 * limit, unpinned pieces go, least recently used first, until it is at nine tenths of the limit or
 * less. Buffers are reference-counted, so a piece or view held by a test stays readable after the
 * cache drops it. Lookups change the order of use, so the order of calls matters.
 */
#include "fs/DiskIOCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "fs/DiskCacheEntry.h"
#include "fs/DiskBuffer.h"
#include "support/LogCapture.h"

namespace {

constexpr uint64_t kMiB = 1048576;

// The limit is the smaller of the setting and a cap, where the cap is a fifth of the memory but at
// least 50 MiB. A setting of zero or less gives zero.
TEST(DiskIOCache, TheLimitIsTheSettingCappedAtAFifthOfTheMemoryButNotBelowFiftyMebibytes) {
  struct Case {
    int64_t settingMb;
    uint64_t memory;
    uint64_t limit;
  };
  // For 512 MiB, a fifth of 536870912 is 107374182 after rounding down, which is below the 200 MiB
  // asked for. For 64 MiB a fifth is only 12.8 MiB, so the cap rises to 50 MiB and the setting of
  // 30 MiB passes. The largest setting would overflow 64 bits if simply turned into bytes, and it
  // still has to end at the cap.
  const Case cases[] = {
      {200, 512 * kMiB, 107374182},  // a fifth of the memory caps the setting
      {30, 64 * kMiB, 31457280},     // a small setting stays whole on a small machine
      {500, 16384 * kMiB, 500 * kMiB},
      {500, 1024 * kMiB, 214748364},
      {80, 100 * kMiB, 50 * kMiB},  // the cap never goes below 50 MiB
      {500, 0, 50 * kMiB},          // memory unknown
      {0, 1024 * kMiB, 0},
      {-5, 1024 * kMiB, 0},
      {std::numeric_limits<int64_t>::max(), 1024 * kMiB, 214748364},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DiskIOCache::ComputeLimit(c.settingMb, c.memory), c.limit)
        << c.settingMb << " MiB of " << c.memory;
  }
}

// Owners are identities only: any distinct addresses do.
const int kOwnerA = 0;
const int kOwnerB = 0;
// The two integers hold the same value; their addresses are what tells the owners apart.
const void* const kA = &kOwnerA;
const void* const kB = &kOwnerB;

// The allocation is used without a check, so size must be one the pool can serve. The fill byte
// lets a test recognise whose bytes it reads.
SharedBufferPool::Ref NewBuffer(uint64_t size, uint8_t fill) {
  SharedBufferPool::Ref buffer(SharedBufferPool::Alloc(size, 0));
  memset(buffer->Data(), fill, size);
  return buffer;
}

std::string ViewText(const DiskBuffer& view) {
  return std::string(reinterpret_cast<const char*>(view.Data()), view.Size());
}

// A piece of up to 32768 bytes is one block of its own size. A piece of 40000 has two, the second
// holding the remaining 7232 bytes. Presence is kept by block and not by byte, so a single byte
// written at 0 completes a piece of 20000.
TEST(CachePiece, BlocksOfAtMost32768BytesAndTheirPresence) {
  struct Case {
    uint64_t size;
    uint64_t blockSize;
    std::vector<std::pair<uint64_t, uint64_t>> writes;  // offset, length
    bool complete;
  };
  const Case cases[] = {
      {40000, 32768, {{0, 40000}}, true},
      {40000, 32768, {{0, 32768}}, false},
      {40000, 32768, {{32768, 7232}}, false},
      {40000, 32768, {{32768, 7232}, {0, 1}}, true},  // a write marks every block it touches
      {20000, 20000, {{0, 20000}}, true},
      {20000, 20000, {{0, 1}}, true},
      {65536, 32768, {{0, 32768}, {32768, 32768}}, true},
      {1, 1, {{0, 1}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " bytes, " << c.writes.size() << " writes");
    CachePiece piece(kA, 3, c.size, NewBuffer(c.size, 0), 0, false);
    EXPECT_EQ(piece.GetBlockSize(), c.blockSize);
    EXPECT_FALSE(piece.IsComplete());
    for (const auto& [offset, length] : c.writes) {
      const std::string bytes(length, 'w');
      EXPECT_TRUE(piece.Write(offset, length, bytes.data()));
    }
    EXPECT_EQ(piece.IsComplete(), c.complete);
  }
}

TEST(CachePiece, WritesOutsideThePieceOrOffABlockBoundaryAreRefused) {
  struct Case {
    uint64_t size;
    uint64_t offset;
    uint64_t length;
  };
  // 32768 + 7233 is 40001, one byte past the end. 32768 + UINT64_MAX wraps to 32767, which would
  // pass a plain comparison of the sum with the size. Offset 65536 is a block boundary but lies
  // beyond the piece, so even a length of 0 is refused.
  const Case cases[] = {
      {20000, 100, 100},  // one block of 20000: writes start at 0
      {40000, 1000, 10}, {40000, 32768, 7233},
      {40000, 0, 40001}, {40000, 32768, UINT64_MAX},  // offset + length wraps
      {40000, 65536, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << ": " << c.offset << "+" << c.length);
    CachePiece piece(kA, 0, c.size, NewBuffer(c.size, 0), 0, false);
    LogCapture log;
    // A refusal shows as a null address and a log line; the process goes on.
    EXPECT_EQ(piece.GetWriteAddress(c.offset, c.length), nullptr);
    EXPECT_TRUE(log.Contains("assert failed"));
    EXPECT_FALSE(piece.GetReadBuffer(0, 1, 1)) << "nothing was marked";
  }
}

// The piece has four blocks, the last one of 1696 bytes, and only the first two are written, so
// bytes 0 to 65535 can be read. One byte more touches the third block and the whole request is
// refused.
TEST(CachePiece, ReadViewsNeedEveryBlockOfTheCheckedRange) {
  CachePiece piece(kA, 0, 100000, NewBuffer(100000, 0), 0, false);
  const std::string first(32768, 'a');
  const std::string second(32768, 'b');
  ASSERT_TRUE(piece.Write(0, first.size(), first.data()));
  ASSERT_TRUE(piece.Write(32768, second.size(), second.data()));
  struct Case {
    uint64_t offset;
    uint64_t length;
    bool given;
  };
  const Case cases[] = {
      {0, 65536, true},  {100, 200, true},   {32760, 16, true},
      {0, 65537, false},                                         // the last block touched is absent
      {65536, 1, false}, {0, 100000, false}, {99999, 2, false},  // beyond the piece
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << "+" << c.length);
    const std::shared_ptr<DiskBuffer> view = piece.GetReadBuffer(c.offset, c.length, c.length);
    ASSERT_EQ(view != nullptr, c.given);
    if (!view) continue;
    EXPECT_EQ(view->GetBegin(), c.offset);
    EXPECT_EQ(view->Size(), c.length);
    EXPECT_EQ(view->GetStorage(), piece.GetBuffer()) << "no copy";
  }
  // The view crosses the boundary at 32768: eight bytes come from the first block and eight from
  // the second.
  EXPECT_EQ(ViewText(*piece.GetReadBuffer(32760, 16, 16)), "aaaaaaaabbbbbbbb");
}

TEST(DiskBuffer, ANewBufferIsViewedWholeAndKeepsItsStorageAlive) {
  DiskBuffer buffer(5000);
  ASSERT_FALSE(buffer.IsEmpty());
  EXPECT_EQ(buffer.GetBegin(), 0u);
  EXPECT_EQ(buffer.GetEnd(), 5000u);
  EXPECT_EQ(buffer.GetStorage()->Tag(), 0);
  EXPECT_EQ(buffer.GetStorage()->RefCount(), 1);
  {
    // Share adds a reference for the view, which is given back when the view goes out of scope.
    DiskBuffer view(SharedBufferPool::Share(buffer.GetStorage()), 10, 20);
    EXPECT_EQ(view.Data(), buffer.Data() + 10);
    EXPECT_EQ(buffer.GetStorage()->RefCount(), 2);
  }
  EXPECT_EQ(buffer.GetStorage()->RefCount(), 1);

  // A request above the pool's maximum leaves an empty buffer with null data, so callers have to
  // check IsEmpty before using it.
  DiskBuffer tooLarge(SharedBufferPool::kMaxRequest + 1);
  EXPECT_TRUE(tooLarge.IsEmpty());
  EXPECT_EQ(tooLarge.Data(), nullptr);
  EXPECT_EQ(tooLarge.Size(), 0u);
}

// The cache with pieces 0 .. count - 1 of owner A, each of size bytes, put in
// that order (piece count - 1 most recent).
void Fill(DiskIOCache& cache, uint64_t count, uint64_t size) {
  // Eviction can run during the loop, so with a low limit the early pieces may be gone by the time
  // it ends.
  for (uint64_t index = 0; index < count; ++index) {
    ASSERT_TRUE(cache.Put(kA, index, size, NewBuffer(size, static_cast<uint8_t>(index))));
  }
}

bool Holds(DiskIOCache& cache, const void* owner, uint64_t index) {
  // Find changes the order; the tests look only once at each state.
  return cache.Find(owner, index) != nullptr;
}

// Ten pieces of 100 exactly fill the limit of 1000. The eleventh makes 1100, and trimming stops at
// 900, so two pieces go. Finding piece 0 beforehand makes it the most recent, and pieces 1 and 2
// go in place of 0 and 1.
TEST(DiskIOCachePieces, EvictionFreesLeastRecentlyUsedUnpinnedPiecesDownToNinetyPercent) {
  struct Case {
    const char* name;
    uint64_t found;  // piece found before the eleventh goes in; 10 for none
    std::vector<uint64_t> evicted;
  };
  const Case cases[] = {
      {"least recently inserted go first", 10, {0, 1}},
      {"a found piece moves to the front", 0, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DiskIOCache cache(1000);
    Fill(cache, 10, 100);
    EXPECT_EQ(cache.GetTotal(), 1000u) << "at the limit nothing goes";
    if (c.found < 10) {
      ASSERT_TRUE(cache.Find(kA, c.found));
    }
    ASSERT_TRUE(cache.GetOrCreate(kA, 10, 100));
    EXPECT_EQ(cache.GetTotal(), 900u);
    EXPECT_EQ(cache.GetCount(), 9u);
    // These lookups reorder the pieces but evict nothing, so every index can be checked in turn.
    for (uint64_t index = 0; index <= 10; ++index) {
      const bool evicted = std::find(c.evicted.begin(), c.evicted.end(), index) != c.evicted.end();
      EXPECT_EQ(Holds(cache, kA, index), !evicted) << "piece " << index;
    }
  }
}

TEST(DiskIOCachePieces, PinnedRunsSurviveEvictionUntilOneOfThemIsUnpinned) {
  DiskIOCache cache(1000);
  // The end index is not included: 4 to 9 means pieces 4 to 8, 500 bytes in all.
  ASSERT_TRUE(cache.AddPieces(kB, 4, 9, 100));
  EXPECT_EQ(cache.GetTotal(), 500u);
  const std::shared_ptr<CachePiece> fourth = cache.Find(kB, 4);
  const std::shared_ptr<CachePiece> eighth = cache.Find(kB, 8);
  ASSERT_TRUE(fourth && eighth);
  EXPECT_EQ(fourth->GetBuffer(), eighth->GetBuffer()) << "one buffer for the run";
  EXPECT_TRUE(fourth->IsPinned());
  ASSERT_TRUE(eighth->Write(0, 4, "last"));
  EXPECT_EQ(memcmp(fourth->GetBuffer()->Data() + 400, "last", 4), 0) << "piece 8 at 4 x 100";

  // Pieces 0 .. 7 of A take the total to 1300 on the way: A0 .. A3 go, the
  // older run stays.
  Fill(cache, 8, 100);
  // The run and A0 .. A4 make 1000. A5 takes it to 1100 and A0 and A1 go; A6 and A7 take it to
  // 1100 again and A2 and A3 go. The five pinned pieces and A4 .. A7 remain.
  EXPECT_EQ(cache.GetTotal(), 900u);
  EXPECT_EQ(cache.GetCount(), 9u);
  // Besides checking, these lookups make the run more recent than A4 .. A7, which decides the
  // order of the later eviction.
  for (uint64_t index = 4; index < 9; ++index) EXPECT_TRUE(Holds(cache, kB, index)) << index;
  EXPECT_FALSE(Holds(cache, kA, 3));

  cache.Remove(kB, 5);
  EXPECT_TRUE(Holds(cache, kB, 5)) << "Remove leaves a pinned piece";
  // Any piece of the run will do: unpinning piece 6 also releases piece 4, which is checked
  // through the pointer held since before.
  cache.Unpin(kB, 6);
  EXPECT_FALSE(fourth->IsPinned()) << "the whole run is unpinned";
  cache.Remove(kB, 5);
  EXPECT_FALSE(Holds(cache, kB, 5));
  EXPECT_EQ(cache.GetTotal(), 800u);

  // A new pinned run takes the total to 1400: A4 .. A7 go, then the least
  // recently used piece of the unpinned run.
  ASSERT_TRUE(cache.AddPieces(kA, 20, 26, 100));
  // From 1400 down to 900 five pieces have to go: the four of A and then B4. The new run is pinned
  // and cannot give way.
  EXPECT_EQ(cache.GetTotal(), 900u);
  EXPECT_FALSE(Holds(cache, kB, 4));
  EXPECT_FALSE(Holds(cache, kA, 7));
  EXPECT_TRUE(Holds(cache, kB, 6));
  EXPECT_EQ(fourth->GetSize(), 100u) << "a held piece outlives its entry";

  ASSERT_TRUE(cache.AddPieces(kA, 3, 3, 100)) << "an empty run";
  EXPECT_EQ(cache.GetTotal(), 900u);
}

TEST(DiskIOCachePieces, AnInsertedPieceIsNeverEvictedEvenWhenEveryOlderOneIsPinned) {
  struct Case {
    const char* name;
    bool put;
  };
  for (const Case& c : {Case{"GetOrCreate", false}, Case{"Put", true}}) {
    SCOPED_TRACE(c.name);
    DiskIOCache cache(1000);
    // Ten pinned pieces already fill the limit, so the next insertion finds nothing older that it
    // may evict. The new piece is spared as well, so the caller receives one the cache really
    // holds.
    ASSERT_TRUE(cache.AddPieces(kB, 0, 10, 100));
    const std::shared_ptr<CachePiece> piece =
        c.put ? cache.Put(kA, 0, 100, NewBuffer(100, 1)) : cache.GetOrCreate(kA, 0, 100);
    ASSERT_TRUE(piece);
    EXPECT_EQ(cache.Find(kA, 0), piece);
    EXPECT_EQ(cache.GetTotal(), 1100u) << "pinned pieces may keep the total above the limit";
    // Trim on its own spares no recent insertion. The total is still above the limit and this is
    // the only unpinned piece, so it goes.
    cache.Trim();
    EXPECT_FALSE(Holds(cache, kA, 0)) << "a later trim may take it";
  }
}

TEST(DiskIOCachePieces, PutOverAHeldPieceReplacesIt) {
  DiskIOCache cache(100000);
  const std::shared_ptr<CachePiece> old = cache.Put(kA, 1, 300, NewBuffer(300, 'o'));
  ASSERT_TRUE(cache.GetOrCreate(kA, 2, 500));
  const std::shared_ptr<CachePiece> replacement = cache.Put(kA, 1, 200, NewBuffer(200, 'n'));
  // The replaced piece's 300 bytes leave the total before the new 200 count: 500 + 200 is 700,
  // under two keys.
  EXPECT_EQ(cache.GetTotal(), 700u);
  EXPECT_EQ(cache.GetCount(), 2u);
  EXPECT_EQ(cache.Find(kA, 1), replacement);
  // Put takes the buffer as already filled, so the piece is complete without any Write.
  EXPECT_TRUE(replacement->IsComplete());
  EXPECT_EQ(ViewText(*old->GetReadBuffer(0, 3, 3)), "ooo") << "the old holder keeps its bytes";
  EXPECT_EQ(ViewText(*replacement->GetReadBuffer(0, 3, 3)), "nnn");
  EXPECT_EQ(cache.GetOrCreate(kA, 1, 200), replacement);
  EXPECT_EQ(cache.Put(kA, 3, 10, nullptr), nullptr);
}

TEST(DiskIOCachePieces, RemovalsOfPiecesOwnersAndEverything) {
  DiskIOCache cache(100000);
  Fill(cache, 3, 100);
  ASSERT_TRUE(cache.AddPieces(kB, 0, 2, 50));
  ASSERT_TRUE(cache.GetOrCreate(kB, 7, 10));
  // Three pieces of 100, two pinned ones of 50 and one of 10.
  EXPECT_EQ(cache.GetTotal(), 410u);

  cache.ForceRemove(kB, 0);
  EXPECT_EQ(cache.GetTotal(), 360u) << "ForceRemove takes a pinned piece";
  cache.Remove(kA, 9);
  cache.ForceRemove(kA, 9);
  EXPECT_EQ(cache.GetTotal(), 360u) << "absent keys change nothing";
  // RemoveAll takes pinned pieces too: B1 with 50 bytes and B7 with 10 go, which leaves the 300
  // bytes of A.
  cache.RemoveAll(kB);
  EXPECT_EQ(cache.GetTotal(), 300u);
  EXPECT_EQ(cache.GetCount(), 3u);
  EXPECT_FALSE(Holds(cache, kB, 1));
  cache.Clear();
  EXPECT_EQ(cache.GetTotal(), 0u);
  EXPECT_EQ(cache.GetCount(), 0u);
}

TEST(DiskIOCachePieces, AViewTakenFromAPieceOutlivesItsEviction) {
  // Two pieces of 100 fit. The third makes 300, and the target is nine tenths of 250, which is
  // 225, so removing piece 0 is enough.
  DiskIOCache cache(250);
  std::shared_ptr<CachePiece> piece = cache.GetOrCreate(kA, 0, 100);
  ASSERT_TRUE(piece->Write(0, 5, "hello"));
  // The second argument is the range that must be present and the third is the length of the view.
  // The five bytes written mark the piece's only block, so all 100 count as present while the view
  // covers just "hello".
  const std::shared_ptr<DiskBuffer> view = piece->GetReadBuffer(0, 100, 5);
  ASSERT_TRUE(view);
  // With the test's own reference gone and the cache's about to go, the view alone keeps the
  // storage alive.
  piece.reset();
  ASSERT_TRUE(cache.GetOrCreate(kA, 1, 100));
  ASSERT_TRUE(cache.GetOrCreate(kA, 2, 100));
  EXPECT_FALSE(Holds(cache, kA, 0));
  EXPECT_EQ(ViewText(*view), "hello");
}

TEST(DiskIOCachePiecesDeathTest, AddingAPieceAlreadyHeldIsAProgrammingError) {
  DiskIOCache cache(100000);
  ASSERT_TRUE(cache.AddPieces(kA, 0, 4, 100));
  // The runs 0 .. 3 and 3 .. 5 overlap in piece 3. Put replaces a held piece, but AddPieces ends
  // the process, so callers must make sure that the whole range is absent first.
  EXPECT_DEATH(cache.AddPieces(kA, 3, 6, 100), "");
}

}  // namespace
