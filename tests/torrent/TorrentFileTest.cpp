/*
 * Drives a torrent by hand: a fake peer is attached, chunks are picked for it, their bytes are
 * handed in, and Pump runs the pending completions until the state a test waits for is reached.
 * content_ is the one source for the piece hashes and the delivered bytes, so it has to be in
 * place before chunks are delivered. Tests that need other settings call Make themselves, then set
 * the hashes where they count and switch to DOWNLOAD. Those that build several torrents call
 * Destroy between them. The later cases cover part sizes, chunk sizes, pick order, ranges written
 * in file order, and reads.
 */
#include "torrent/TorrentFile.h"

#include <algorithm>
#include <set>

#include "core/AlignedBuf.h"
#include "core/SharedBufferPool.h"
#include "torrent/PartialDownloadsStore.h"
#include "torrent/TorrentEngineFixture.h"

namespace {

// The helpers act on torrent_, the torrent last made, and on content_. A test that calls Make
// directly instead of MakeDownloading has to fill content_ itself before it calls Deliver.
class TorrentFileTest : public TorrentEngineFixture {
 protected:
  // A torrent of content in pieces of pieceSize whose piece hashes are
  // known, downloading.
  TorrentFile& MakeDownloading(const std::string& content, uint64_t pieceSize) {
    // Some tests pass content_ itself as the argument; assigning a string to itself leaves it
    // unchanged, so that is fine.
    content_ = content;
    TorrentFile& torrent = Make(content.size(), pieceSize);
    for (uint64_t i = 0; i < torrent.GetPieceCount(); ++i) {
      // substr stops at the end of the string, so a short last piece gets the hash of its real
      // bytes: 10000 bytes in pieces of 4096 hash as 4096, 4096 and 1808.
      torrent.GetPieceHashIndex().SetPiece(i, Sha1(content.substr(i * pieceSize, pieceSize)), 0);
    }
    // The switch comes after the hashes, so that every piece already has something to be compared
    // with when its first chunk arrives.
    torrent.SwitchState(TorrentFile::DOWNLOAD);
    return torrent;
  }

  // Hands the chunk of key from peer, bytes from content_ (with one byte
  // changed when corrupt).
  void Deliver(const ChunkID::Key& key, const std::shared_ptr<FakeTorrentPeer>& peer,
               bool corrupt = false) {
    // The key should come from an earlier pick: picking is what puts its piece among the download
    // pieces, where GetDownloadPiece looks it up. The bytes are cut at the chunk's place in the
    // whole file; with pieces of 65536, piece 1 at offset 32768 starts at byte 98304.
    AlignedBuf data;
    data.storage = SharedBufferPool::Alloc(key.length, 0);
    data.size = key.length;
    std::string bytes =
        content_.substr(key.piece * torrent_->GetPieceSize() + key.offset, key.length);
    // Flipping one bit keeps the chunk's length, so the delivery looks regular and only the hash
    // of the whole piece can tell.
    if (corrupt) bytes[0] ^= 1;
    memcpy(data.storage->Data(), bytes.data(), bytes.size());
    torrent_->GotChunk(torrent_->GetDownloadPiece(key.piece), key, std::move(data), peer);
  }

  // bits holds one bit per piece and is passed as a bare pointer, so the vector must cover all
  // pieces of the torrent; four bytes do for up to 32. PickChunks counts bytes down in the
  // variable it is given, hence the copy taken by value here: each call starts with a full budget.
  // The keys come back in the order in which they were picked.
  std::vector<ChunkID::Key> Pick(const std::shared_ptr<FakeTorrentPeer>& peer,
                                 const std::vector<uint8_t>& bits, uint64_t count = 1000,
                                 int64_t bytes = INT64_MAX) {
    std::vector<ChunkID::Key> keys;
    torrent_->PickChunks(peer, bits.data(), [&](ChunkID::Key&& key) { keys.push_back(key); }, bytes,
                         count, UINT64_MAX, 32768, 0, {});
    return keys;
  }

  // The peer is shared between the caller and whatever keeps it; tests hold on to it to read what
  // it was told, such as haves and badPieces. Distinct tags tell the peers apart.
  std::shared_ptr<FakeTorrentPeer> Attach(uint8_t tag) {
    auto peer = std::make_shared<FakeTorrentPeer>(tag);
    peer->OnTorrentLoaded(torrent_.get(), 0);
    return peer;
  }

  // The whole file as the sender would have it. Deliver reads from it, and tests compare the
  // download file with it.
  std::string content_;
};

// The same size and seed give the same bytes on every run, so failures repeat. The arithmetic
// wraps modulo 2^32, which is defined for unsigned types, and the byte is taken from bit 16 up
// because the low bits of such a generator repeat after short periods.
std::string RandomBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    seed = seed * 1103515245 + 12345;
    c = static_cast<char>(seed >> 16);
  }
  return bytes;
}

TEST_F(TorrentFileTest, DownloadsEveryPieceVerifiedIntoTheDownloadFile) {
  LogCapture log(LogCategory::kFiles);
  const std::string content = RandomBytes(10000, 3);
  TorrentFile& torrent = MakeDownloading(content, 4096);
  auto peer = Attach(0x42);
  std::vector<uint8_t> all(4, 0xFF);
  const std::vector<ChunkID::Key> keys = Pick(peer, all);
  // 10000 bytes make pieces of 4096, 4096 and 1808, each small enough to travel as one chunk.
  ASSERT_EQ(keys.size(), 3u);
  // No chunk is handed out twice while requested.
  EXPECT_TRUE(Pick(peer, all).empty());
  for (const ChunkID::Key& key : keys) Deliver(key, peer);
  ASSERT_TRUE(Pump([&] { return torrent.GetHaveCount() == 3; }));
  // Announced once each, as their hashes come in.
  EXPECT_EQ(std::set<uint64_t>(peer->haves.begin(), peer->haves.end()),
            (std::set<uint64_t>{0, 1, 2}));
  EXPECT_EQ(peer->haves.size(), 3u);
  EXPECT_TRUE(log.Contains("complete (downloaded) dl:"));
  // The log names the contributing peer by its tag in hexadecimal, 0x42 as 42.
  EXPECT_TRUE(log.Contains(" 42:"));
  EXPECT_EQ(torrent.GetState(), TorrentFile::POST_DOWNLOAD_WORK);
  ASSERT_TRUE(Settle());
  EXPECT_EQ(ReadFileText(folder_ / "file.bin.!sync"), content);
}

// A download holds in the cache only the pieces on their way to disk: a
// verified piece leaves it, so that what a file costs in memory does not
// grow with the file.
TEST_F(TorrentFileTest, CacheHoldsOnlyPiecesOnTheirWayToDisk) {
  const uint64_t pieceSize = 32768;
  const std::string content = RandomBytes(16 * pieceSize, 17);
  TorrentFile& torrent = MakeDownloading(content, pieceSize);
  auto peer = Attach(7);
  std::vector<uint8_t> all(4, 0xFF);
  uint64_t peak = 0;
  for (uint64_t have = 1; have <= 16; ++have) {
    // One chunk per round, and a chunk is a whole piece here, so at most one piece is under way at
    // a time.
    const std::vector<ChunkID::Key> keys = Pick(peer, all, 1);
    ASSERT_EQ(keys.size(), 1u);
    Deliver(keys[0], peer);
    // Taken right after the delivery and before Pump, while the piece still waits to be finished.
    // Measured after Pump it would miss the piece, which has left the cache by then.
    peak = std::max(peak, cache_->GetTotal());
    ASSERT_TRUE(Pump([&] { return torrent.GetHaveCount() == have; }));
    EXPECT_EQ(cache_->GetCount(), 0u) << "after piece " << keys[0].piece;
  }
  // The peak stays at one piece of 32768 although 16 of them, 524288 bytes, pass through.
  EXPECT_EQ(peak, pieceSize);
  ASSERT_TRUE(Settle());
  EXPECT_EQ(ReadFileText(folder_ / "file.bin.!sync"), content);
}

TEST_F(TorrentFileTest, BadPieceIsBlamedOnEveryContributorAndFetchedAgain) {
  LogCapture log(LogCategory::kStandard | LogCategory::kFiles);
  const std::string content = RandomBytes(65536, 9);
  TorrentFile& torrent = MakeDownloading(content, 65536);
  auto first = Attach(1);
  auto second = Attach(2);
  std::vector<uint8_t> all(4, 0xFF);
  std::vector<ChunkID::Key> keys;
  // Set before the picks so that the single piece of 65536 is split into two chunks of 32768, one
  // for each peer.
  torrent.GetSettings().max_chunk_size = 0;
  int64_t bytes = INT64_MAX;
  // Two chunks of 32768 from two peers.
  torrent.PickChunks(first, all.data(), [&](ChunkID::Key&& key) { keys.push_back(key); }, bytes, 1,
                     UINT64_MAX, 32768, 0, {});
  torrent.PickChunks(second, all.data(), [&](ChunkID::Key&& key) { keys.push_back(key); }, bytes, 1,
                     UINT64_MAX, 32768, 0, {});
  ASSERT_EQ(keys.size(), 2u);
  // Only the first chunk is changed. The hash covers the whole piece and cannot say which chunk
  // was bad, so the sound sender is told of a bad piece as well, and all 65536 bytes count as
  // discarded, not just 32768.
  Deliver(keys[0], first, true);
  Deliver(keys[1], second);
  ASSERT_TRUE(Pump([&] { return torrent.GetHashFailures() == 1; }));
  EXPECT_TRUE(log.Contains("*** PIECE 0 FAILED HASH CHECK, "));
  EXPECT_EQ(first->badPieces, std::vector<uint64_t>{0});
  EXPECT_EQ(second->badPieces, std::vector<uint64_t>{0});
  EXPECT_EQ(torrent.GetDiscardedBytes(), 65536u);
  EXPECT_TRUE(torrent.IsWanted(0));
  // Nobody was offered the piece, and its bad copy left the cache.
  EXPECT_TRUE(first->haves.empty());
  EXPECT_TRUE(second->haves.empty());
  EXPECT_EQ(torrent.GetCachedPiece(0), nullptr);
  // Fetched again in full, this time sound.
  keys = Pick(first, all);
  // The first peer may have both chunks at once, since two peers had contributed to the bad copy.
  // A piece with a single sender is held back from that sender for a while, as
  // FailedHashResetsTheWholeRange shows.
  ASSERT_EQ(keys.size(), 2u);
  for (const ChunkID::Key& key : keys) Deliver(key, first);
  ASSERT_TRUE(Pump([&] { return torrent.GetHaveCount() == 1; }));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(ReadFileText(folder_ / "file.bin.!sync"), content);
}

TEST_F(TorrentFileTest, RepeatedBadPieceReportsStartOneRehash) {
  LogCapture log(LogCategory::kFiles);
  const std::string content = RandomBytes(8192, 5);
  // The download file holds something else where piece 1 belongs.
  folder_.Write("file.bin.!sync", content.substr(0, 4096) + std::string(4096, 'z'));
  TorrentFile& torrent = MakeDownloading(content, 4096);
  auto peer = Attach(1);
  // Piece 1 was never recorded as present, so its mismatch on disk ends in a log line and not in a
  // torrent error. The next test has the same file with the piece recorded, and there it is an
  // error.
  for (int i = 0; i < 1000; ++i) torrent.OnBadPieceFromPeer(peer, 1);
  // One read of the piece holds the one storage reference.
  EXPECT_EQ(torrent.GetIoRefs(), 1u);
  ASSERT_TRUE(Pump([&] { return log.Contains("badPiece request for missing piece 1"); }));
  ASSERT_TRUE(Settle());
  size_t lines = 0;
  for (const std::string& line : log.Lines()) {
    lines += line.find("badPiece request for missing piece 1") != std::string::npos;
  }
  // The lines are counted because Contains would pass just as well with a thousand of them.
  EXPECT_EQ(lines, 1u);
  EXPECT_FALSE(torrent.HasError());
  // Once the first is answered, a new report is checked again.
  torrent.OnBadPieceFromPeer(peer, 1);
  EXPECT_EQ(torrent.GetIoRefs(), 1u);
  ASSERT_TRUE(Settle());
}

TEST_F(TorrentFileTest, BadPieceReportOfAPieceWeHaveAndLostRaisesBadPieceHash) {
  const std::string content = RandomBytes(8192, 6);
  folder_.Write("file.bin.!sync", content.substr(0, 4096) + std::string(4096, 'z'));
  Make(content.size(), 4096, [](TorrentFile::InitArgs& args, TorrentFile&) {
    // The lowest bit stands for piece 0, so 0x03 marks pieces 0 and 1 as present. present_count
    // has to agree with the bits, or the pieces are reset, as
    // InconsistentPresentCountResetsThePieces shows.
    args.present_bits = ByteVector("\x03", 1);
    args.present_count = 2;
  });
  for (uint64_t i = 0; i < 2; ++i) {
    torrent_->GetPieceHashIndex().SetPiece(i, Sha1(content.substr(i * 4096, 4096)), 0);
  }
  torrent_->SwitchState(TorrentFile::DOWNLOAD);
  // The reports name no peer. What decides is the piece read back from the download file: piece 0
  // matches its hash and the report has no effect, piece 1 holds only 'z' and raises the error.
  torrent_->OnBadPieceFromPeer(nullptr, 0);
  ASSERT_TRUE(Settle());
  EXPECT_FALSE(torrent_->HasError());
  torrent_->OnBadPieceFromPeer(nullptr, 1);
  ASSERT_TRUE(Settle());
  EXPECT_EQ(torrent_->GetFileErrorCode(), TorrentFile::ERROR_BAD_PIECE_HASH);
  // Piece 0 is still sound on disk, yet after the error the torrent publishes no pieces at all.
  EXPECT_EQ(torrent_->GetPublishedHaveCount(), 0u);
}

TEST_F(TorrentFileTest, PartialPiecesSurviveTheTorrentAndAreNotRequestedAgain) {
  LogCapture log(LogCategory::kFiles);
  auto store = std::make_shared<PartialPiecesStore>();
  const std::string content = RandomBytes(131072, 11);
  content_ = content;
  // Both torrents are made with the same store and the same key, 77; the key is what lets the
  // second one find what the first one left behind.
  const auto withStore = [&](TorrentFile::InitArgs& args, TorrentFile& t) {
    args.partial_pieces_store = store;
    args.partial_pieces_key = 77;
    t.GetSettings().max_chunk_size = 0;
  };
  Make(content.size(), 131072, withStore);
  torrent_->SwitchState(TorrentFile::DOWNLOAD);
  auto peer = Attach(1);
  std::vector<uint8_t> all(4, 0xFF);
  const std::vector<ChunkID::Key> keys = Pick(peer, all);
  ASSERT_EQ(keys.size(), 4u);
  // Chunks 0 and 2 of four leave gaps, so the piece can never reach its hash check, and no piece
  // hashes need to be set in this test.
  Deliver(keys[0], peer);
  Deliver(keys[2], peer);
  ASSERT_TRUE(Settle());
  peer->Disconnect("done");
  // The record is looked for only after the torrent is gone, since Destroy comes before the first
  // look into the store. It lists the chunks that had arrived, not the requested ones: 1 and 3
  // were asked for too but are absent.
  Destroy();
  ASSERT_NE(store->Find(77), nullptr);
  ASSERT_EQ(store->Find(77)->pieces.size(), 1u);
  EXPECT_EQ(store->Find(77)->pieces[0].chunks, (std::vector<uint64_t>{0, 2}));

  Make(content.size(), 131072, withStore);
  torrent_->SwitchState(TorrentFile::DOWNLOAD);
  torrent_->LoadPartialPieces(*store);
  EXPECT_TRUE(log.Contains("loading chunk 0 of partial piece 0"));
  EXPECT_TRUE(log.Contains("loading chunk 2 of partial piece 0"));
  auto again = Attach(2);
  std::vector<uint64_t> chunks;
  for (const ChunkID::Key& key : Pick(again, all)) chunks.push_back(key.chunk);
  // Only the gaps are asked for again. The record has also left the store by now, so the chunks
  // belong to the new torrent alone.
  EXPECT_EQ(chunks, (std::vector<uint64_t>{1, 3}));
  EXPECT_EQ(store->Size(), 0u);
}

TEST_F(TorrentFileTest, NothingIsStoredAfterARecheckError) {
  auto store = std::make_shared<PartialPiecesStore>();
  content_ = RandomBytes(65536, 2);
  Make(65536, 65536, [&](TorrentFile::InitArgs& args, TorrentFile& t) {
    args.partial_pieces_store = store;
    t.GetSettings().max_chunk_size = 0;
  });
  torrent_->SwitchState(TorrentFile::DOWNLOAD);
  auto peer = Attach(1);
  const std::vector<ChunkID::Key> keys = Pick(peer, std::vector<uint8_t>(4, 0xFF));
  Deliver(keys[0], peer);
  ASSERT_TRUE(Settle());
  // With one chunk delivered the piece is half done, the kind of piece the test above finds in the
  // store. The error has to be reported before Destroy, because it is what keeps the torrent's
  // pieces from being trusted later.
  torrent_->ReportFileError(TorrentFile::ERROR_RECHECK, EIO);
  Destroy();
  EXPECT_EQ(store->Size(), 0u);
}

TEST_F(TorrentFileTest, OutdatedPartialRecordsAreDroppedByTheRepairPass) {
  LogCapture log(LogCategory::kFiles);
  PartialPiecesStore store;
  int64_t now = 5000;
  // The clock reads now by reference, so changing the variable moves the store's time and no test
  // has to wait a day.
  store.SetClock([&] { return now; });
  store.Store(1, {0, [] { return true; }, {{0, 32768, {0}}}});
  store.Store(2, {0, [] { return false; }, {{0, 32768, {0}}}});
  now += 86400;
  // Record 2 goes at once, whatever its age, because its callback returns false. Record 1 was
  // stored at 5000 and is exactly 86400 old at 91400, which still counts as in time; one second
  // later it is dropped.
  store.UnloadOutdated(86400, nullptr);
  EXPECT_EQ(store.Size(), 1u);
  EXPECT_TRUE(log.Contains("unload outdated partial pieces info - entry lock failed"));
  now += 1;
  store.UnloadOutdated(86400, nullptr);
  EXPECT_EQ(store.Size(), 0u);
  EXPECT_TRUE(log.Contains("unload outdated partial pieces info - timed out"));
}

TEST_F(TorrentFileTest, ReadsRefusedAboveTheLimitAnswerOnALaterTurn) {
  const std::string content = RandomBytes(10000, 4);
  folder_.Write("file.bin.!sync", content);
  // Both files hold the same bytes, so the result does not depend on which of them is read.
  folder_.Write("file.bin", content);
  TorrentFile& torrent = MakeDownloading(content, 4096);
  std::vector<std::pair<uint64_t, std::string>> got;
  torrent.ReadRange(
      2000, 4000,
      [&](const ErrorInfo& error, uint64_t piece, const std::shared_ptr<DiskBuffer>& data) {
        ASSERT_FALSE(error.IsError());
        got.emplace_back(piece, std::string(data->Data(), data->Data() + data->Size()));
      });
  ASSERT_TRUE(Pump([&] { return got.size() == 2; }));
  // The range runs from 2000 to 6000 and is answered piece by piece: 4096 - 2000 = 2096 bytes from
  // piece 0, then 6000 - 4096 = 1904 bytes from piece 1, each in a call of its own.
  EXPECT_EQ(got[0], std::make_pair(uint64_t{0}, content.substr(2000, 2096)));
  EXPECT_EQ(got[1], std::make_pair(uint64_t{1}, content.substr(4096, 1904)));
}

TEST_F(TorrentFileTest, InconsistentPresentCountResetsThePieces) {
  struct Case {
    uint64_t count;
    uint64_t have;
    bool logged;
  };
  // The bits 0x07 mark three pieces. A count of 3 agrees and they are kept; a count of 4 does not,
  // and all of them are dropped instead of keeping the three. The log gives the counted number
  // first, then the claimed one.
  for (const Case& c : {Case{3, 3, false}, Case{4, 0, true}}) {
    LogCapture log(LogCategory::kFiles);
    Make(10 * 1024, 1024, [&](TorrentFile::InitArgs& args, TorrentFile&) {
      args.present_bits = ByteVector("\x07\x00", 2);
      args.present_count = c.count;
    });
    EXPECT_EQ(torrent_->GetHaveCount(), c.have);
    EXPECT_EQ(log.Contains("inconsistent number of pieces (3/4), reset"), c.logged);
    Destroy();
  }
}

TEST_F(TorrentFileTest, RangeSpanFollowsTheStoragesParts) {
  struct Case {
    uint64_t fileSize;
    uint64_t leastPart;
    uint64_t maxParts;
    uint64_t aggregation;
    uint64_t span;
  };
  const uint64_t mib = 1 << 20;
  // Without part limits there is no aggregation. For 1 GiB in 10000 parts a part needs only about
  // 107 KB, so the least part of 5 MiB decides, which is 5 pieces. For 100000000000 bytes a part
  // needs 10000000, more than 5 MiB; that is about 9.5 pieces of 1 MiB, rounded up to 10 so that
  // the part count still suffices.
  for (const Case& c : {Case{1024 * mib, 0, 0, 0, 0}, Case{1024 * mib, 5 * mib, 10000, 5 * mib, 5},
                        Case{100000000000, 5 * mib, 10000, 10000000, 10}}) {
    SCOPED_TRACE(c.fileSize);
    LogCapture log(LogCategory::kFiles);
    Make(c.fileSize, mib, [&](TorrentFile::InitArgs& args, TorrentFile&) {
      args.least_part_size = c.leastPart;
      args.max_parts = c.maxParts;
    });
    EXPECT_EQ(torrent_->GetAggregation(), c.aggregation);
    EXPECT_EQ(torrent_->GetRangeSpanField(), c.span);
    if (c.span == 0) {
      EXPECT_TRUE(log.Contains("aggregation=0, range_span=0"));
    }
    Destroy();
  }
}

// An aggregation above a storage's largest part would make writes the
// service refuses: a range is cut down to the whole pieces that fit, and
// never below what the least part or the part count needs.
TEST_F(TorrentFileTest, RangeSpanStaysWithinTheStoragesLargestPart) {
  // A largestPart or maxParts of 0 sets no limit. aggregation is the setting asked for,
  // takenAggregation what the torrent makes of it.
  struct Case {
    const char* storage;
    uint64_t leastPart;
    uint64_t largestPart;
    uint64_t maxParts;
    uint64_t pieceSize;
    uint64_t aggregation;
    uint64_t span;
    uint64_t takenAggregation;
  };
  const uint64_t mib = 1 << 20;
  const uint64_t kib = 1 << 10;
  // The span is the number of whole pieces that fit, rounded down: 4 MiB holds two pieces of 1536
  // KiB, so 3 MiB are written at a time and 1 MiB stays unused. A piece of 8 MiB exceeds the limit
  // by itself, but a range has at least one piece, so the span is 1.
  const Case cases[] = {
      {"azure files", 0, 4 * mib, 0, mib, 16 * mib, 4, 4 * mib},
      {"azure files, pieces not dividing it", 0, 4 * mib, 0, 1536 * kib, 16 * mib, 2, 3 * mib},
      {"azure files, a piece above it", 0, 4 * mib, 0, 8 * mib, 16 * mib, 1, 8 * mib},
      {"azure blob", 32 * kib, 100 * mib, 10000, mib, 256 * mib, 100, 100 * mib},
      {"azure blob, below it", 32 * kib, 100 * mib, 10000, mib, 16 * mib, 16, 16 * mib},
      {"onedrive", 5 * mib, 60 * mib, 0, 2 * mib, 256 * mib, 30, 60 * mib},
      {"s3, no largest part", 5 * mib, 0, 10000, mib, 256 * mib, 256, 256 * mib},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.storage);
    Make(1024 * mib, c.pieceSize, [&](TorrentFile::InitArgs& args, TorrentFile& t) {
      t.GetSettings().torrent_disk_write_aggregation = c.aggregation;
      args.least_part_size = c.leastPart;
      args.max_part_size = c.largestPart;
      args.max_parts = c.maxParts;
    });
    EXPECT_EQ(torrent_->GetRangeSpanField(), c.span);
    EXPECT_EQ(torrent_->GetAggregation(), c.takenAggregation);
    // The piece larger than the part is left out here, as its range of one piece cannot meet the
    // limit.
    if (c.largestPart != 0 && c.pieceSize <= c.largestPart) {
      EXPECT_LE(torrent_->GetRangeSpanField() * c.pieceSize, c.largestPart);
    }
    Destroy();
  }
}

// OneDrive takes every part of an upload session but the last only in
// multiples of 320 KiB: a range of whole pieces is the next count of pieces
// that makes one (five 2 MiB pieces, not three), or the count below where
// that passes the largest part. Where no count within the largest part
// makes one, the layout says so and keeps its range, which the handle
// refuses at the upload's start.
TEST_F(TorrentFileTest, RangesAreMultiplesOfTheStoragesPartGranularity) {
  struct Case {
    const char* name;
    uint64_t pieceSize;
    uint64_t aggregation;
    uint64_t fileSize;
    uint64_t span;
  };
  const uint64_t mib = 1 << 20;
  const uint64_t grain = 327680;
  // The five extra bytes leave a last piece that is not whole, so the file does not end on a
  // multiple of the granularity.
  const uint64_t large = 1024 * mib + 5;
  // 1 MiB is 3.2 grains, so for pieces of whole MiB in these cases only counts divisible by 5 come
  // out even. An aggregation of 36 MiB needs 18 pieces of 2 MiB and goes up to 20. One of 56 MiB
  // needs 7 pieces of 8 MiB; 10 would be 80 MiB, above the limit of 60, so it goes down to 5.
  // Pieces of 16 KiB need 320 to reach the least part of 5 MiB, which is already a multiple.
  const Case cases[] = {
      {"1 MiB pieces", mib, 0, large, 5},
      {"2 MiB pieces", 2 * mib, 0, large, 5},
      {"4 MiB pieces", 4 * mib, 0, large, 5},
      {"8 MiB pieces", 8 * mib, 0, large, 5},
      {"1 MiB pieces, aggregation 7 MiB", mib, 7 * mib, large, 10},
      {"2 MiB pieces, aggregation 36 MiB", 2 * mib, 36 * mib, large, 20},
      {"2 MiB pieces, aggregation 256 MiB", 2 * mib, 256 * mib, large, 30},
      {"8 MiB pieces, aggregation 56 MiB", 8 * mib, 56 * mib, large, 5},
      {"2 MiB pieces, a file of one range", 2 * mib, 0, 6 * mib, 3},
      {"16 KiB pieces", 16 * 1024, 0, large, 320},
      {"16 MiB pieces: no multiple within 60 MiB", 16 * mib, 0, large, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture log(LogCategory::kFiles);
    Make(c.fileSize, c.pieceSize, [&](TorrentFile::InitArgs& args, TorrentFile& t) {
      t.GetSettings().torrent_disk_write_aggregation = c.aggregation;
      args.least_part_size = 5 * mib;
      args.max_part_size = 60 * mib;
      args.part_granularity = grain;
    });
    const uint64_t span = torrent_->GetRangeSpanField();
    EXPECT_EQ(span, c.span);
    const uint64_t range = span * c.pieceSize;
    EXPECT_LE(range, 60 * mib);
    // Five pieces always make a multiple for the sizes in the table, so a size fits when five of
    // them stay within 60 MiB. Five pieces of 16 MiB are 80 MiB and do not. A file of a single
    // range is exempt from the checks below, because its only part is also its last.
    const bool fits = 5 * c.pieceSize <= 60 * mib || c.pieceSize % grain == 0;
    const uint64_t pieces = (c.fileSize + c.pieceSize - 1) / c.pieceSize;
    // Every range but the last is a part that the service takes.
    if (fits && pieces > span) {
      EXPECT_EQ(range % grain, 0u) << range;
      EXPECT_GE(range, 5 * mib);
      EXPECT_EQ(torrent_->GetAggregation() % grain, 0u);
    }
    EXPECT_EQ(log.Contains("is a multiple of 327680 within"), !fits);
    Destroy();
  }
}

TEST_F(TorrentFileTest, RangeConsistencyTakesBackPiecesOfIncompleteRanges) {
  LogCapture log(LogCategory::kFiles);
  Make(12 * 1024, 1024, [](TorrentFile::InitArgs& args, TorrentFile& t) {
    t.GetSettings().torrent_disk_write_aggregation = 4096;
    // The bits mark pieces 0 to 5 and piece 8. In ranges of four only 0 to 3 is complete; 4 and 5
    // lack 6 and 7, and 8 stands alone, so three pieces are taken back and four remain.
    args.present_bits = ByteVector("\x3F\x01", 2);
    args.present_count = 7;
  });
  EXPECT_EQ(torrent_->GetRangeSpanField(), 4u);
  EXPECT_TRUE(log.Contains("CheckRangeConsistency - removed 3, current have 4"));
  for (uint64_t i = 0; i < 12; ++i) EXPECT_EQ(torrent_->HasPiece(i), i < 4) << i;
}

TEST_F(TorrentFileTest, ChunkSizesFollowRateAndMaxRequest) {
  struct Case {
    uint64_t maxChunk;
    uint64_t maxRequest;
    uint64_t rate;
    uint64_t pieceSize;
    uint64_t chunk;
  };
  // In order: a rate of 200000 gives 131072, and a rate of exactly 65536 gives 32768, not 65536. A
  // peer that accepts 32768 at most gets no more, however fast it is. With max_chunk_size at 0 the
  // rate plays no part: the request limit of 131072 is cut to the piece of 65536, and without a
  // request limit the chunk is 32768.
  for (const Case& c :
       {Case{262144, 1048576, 200000, 1 << 20, 131072},
        Case{262144, 1048576, 65536, 1 << 20, 32768}, Case{262144, 32768, 10000000, 1 << 20, 32768},
        Case{0, 131072, 0, 65536, 65536}, Case{0, 0, 0, 1 << 20, 32768}}) {
    Make(c.pieceSize * 4, c.pieceSize, [&](TorrentFile::InitArgs&, TorrentFile& t) {
      t.GetSettings().max_chunk_size = c.maxChunk;
    });
    EXPECT_EQ(torrent_->ChunkSizeFor(c.maxRequest, c.rate), c.chunk);
    Destroy();
  }
}

TEST_F(TorrentFileTest, BudgetsOfOneGiveOneChunk) {
  content_ = RandomBytes(1 << 20, 1);
  TorrentFile& torrent = MakeDownloading(content_, 1 << 18);
  auto peer = Attach(1);
  std::vector<uint8_t> all(4, 0xFF);
  EXPECT_EQ(Pick(peer, all, 1).size(), 1u);
  // A budget of one byte still yields a whole chunk and ends below zero: the budget is looked at
  // before a chunk is handed out, not compared with its size. A peer with a small budget therefore
  // still makes progress.
  int64_t bytes = 1;
  uint64_t count = 0;
  torrent.PickChunks(peer, all.data(), [&](ChunkID::Key&&) { ++count; }, bytes, 100, UINT64_MAX,
                     32768, 0, {});
  EXPECT_EQ(count, 1u);
  EXPECT_LT(bytes, 0);
}

TEST_F(TorrentFileTest, SequentialUntilAPeerLacksAPieceThenRecentFirst) {
  content_ = RandomBytes(8 * 32768, 1);
  TorrentFile& torrent = MakeDownloading(content_, 32768);
  auto complete = Attach(1);
  // While the peers have everything, pieces go out in file order and the choice between the orders
  // stays open.
  complete->allPieces = true;
  std::vector<uint8_t> all(4, 0xFF);
  std::vector<uint64_t> order;
  for (const ChunkID::Key& key : Pick(complete, all, 3)) order.push_back(key.piece);
  EXPECT_EQ(order, (std::vector<uint64_t>{0, 1, 2}));
  EXPECT_FALSE(torrent.IsSequentialDecided());
  auto partial = Attach(2);
  // This peer is not marked as having all pieces, which settles the order for the torrent. Piece 6
  // is then taken ahead of 3, the next one in file order.
  const uint64_t recent[] = {6};
  std::vector<ChunkID::Key> keys;
  int64_t bytes = INT64_MAX;
  // Four pieces present would skip the in-progress pass; here it runs first
  // and finds nothing left to request.
  torrent.PickChunks(
      partial, all.data(), [&](ChunkID::Key&& key) { keys.push_back(key); }, bytes, 1, UINT64_MAX,
      32768, 0, recent);
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0].piece, 6u);
  EXPECT_TRUE(torrent.IsSequentialDecided());
}

TEST_F(TorrentFileTest, SameHashPieceIsSkippedWithoutPreferNet) {
  LogCapture log(LogCategory::kFiles);
  const std::string piece = RandomBytes(32768, 8);
  content_ = piece + RandomBytes(32768, 9) + piece;
  TorrentFile& torrent = MakeDownloading(content_, 32768);
  torrent.SetPreferNet(false);
  auto peer = Attach(1);
  // A peer with all pieces keeps the pick in file order, so the expected list is exact.
  peer->allPieces = true;
  std::vector<uint64_t> pieces;
  for (const ChunkID::Key& key : Pick(peer, std::vector<uint8_t>(4, 0xFF)))
    pieces.push_back(key.piece);
  EXPECT_EQ(pieces, (std::vector<uint64_t>{0, 1}));
  EXPECT_TRUE(log.Contains("Will not request piece 2, same as 0"));
  // Piece 2 stays withheld even when nothing else is left to request, and although piece 0, whose
  // bytes it shares, is so far only requested and not yet here.
  EXPECT_TRUE(Pick(peer, std::vector<uint8_t>(4, 0xFF)).empty());
}

TEST_F(TorrentFileTest, CancelledRequestMakesThePieceACandidateAgain) {
  content_ = RandomBytes(65536, 1);
  TorrentFile& torrent = MakeDownloading(content_, 65536);
  auto peer = Attach(1);
  std::vector<uint8_t> all(4, 0xFF);
  const std::vector<ChunkID::Key> keys = Pick(peer, all, 1);
  ASSERT_EQ(keys.size(), 1u);
  // No byte of the piece had arrived, so giving back its only request removes the download piece
  // altogether, and the next pick starts it afresh.
  torrent.ReturnRequest(keys[0], false);
  EXPECT_TRUE(torrent.GetDownloadPieces().empty());
  EXPECT_TRUE(torrent.IsPickable(0));
  EXPECT_EQ(Pick(peer, all, 1).size(), 1u);
}

}  // namespace

namespace {

// Built on TorrentFileTest for its helpers only; in GoogleTest the tests of a base fixture are not
// run again for a derived one.
class TorrentFileRangeTest : public TorrentFileTest {
 protected:
  // Eight pieces of 32768 bytes in ranges of two, written in file order.
  TorrentFile& MakeOrdered() {
    content_ = RandomBytes(8 * 32768, 21);
    // MakeDownloading offers no way to change the settings while the torrent is made, so its steps
    // are repeated here: first the hashes, then the switch to DOWNLOAD. The aggregation of 65536
    // over pieces of 32768 gives the range of two.
    TorrentFile& torrent =
        Make(content_.size(), 32768, [](TorrentFile::InitArgs& args, TorrentFile& t) {
          t.GetSettings().torrent_disk_write_aggregation = 65536;
          args.requires_write_aggregation = true;
        });
    for (uint64_t i = 0; i < 8; ++i) {
      torrent.GetPieceHashIndex().SetPiece(i, Sha1(content_.substr(i * 32768, 32768)), 0);
    }
    torrent.SwitchState(TorrentFile::DOWNLOAD);
    return torrent;
  }
};

TEST_F(TorrentFileRangeTest, RangeFinishedOutOfOrderIsWrittenAfterTheEarlierOne) {
  LogCapture log(LogCategory::kFiles);
  TorrentFile& torrent = MakeOrdered();
  EXPECT_EQ(torrent.GetRangeSpanField(), 2u);
  auto peer = Attach(1);
  const std::vector<ChunkID::Key> keys = Pick(peer, std::vector<uint8_t>(4, 0xFF), 4);
  ASSERT_EQ(keys.size(), 4u);
  EXPECT_EQ(keys[0].piece, 0u);
  EXPECT_EQ(keys[3].piece, 3u);
  Deliver(keys[2], peer);
  Deliver(keys[3], peer);
  // The finished range starts at piece 2 while the file is still waiting for piece 0, hence 2/0.
  // The range has to be held back until pieces 0 and 1 are complete.
  EXPECT_TRUE(log.Contains("downloaded range is out of order: 2/0"));
  EXPECT_FALSE(log.Contains("written range"));
  Deliver(keys[0], peer);
  Deliver(keys[1], peer);
  ASSERT_TRUE(Pump([&] { return torrent.GetHaveCount() == 4; }));
  std::vector<std::string> written;
  for (const std::string& line : log.Lines()) {
    const auto at = line.find("written range ");
    if (at != std::string::npos) written.push_back(line.substr(at));
  }
  // Each line names the first piece of the range and then the piece written. Pieces 2 and 3 come
  // last although they arrived first.
  EXPECT_EQ(written, (std::vector<std::string>{"written range 0/0", "written range 0/1",
                                               "written range 2/2", "written range 2/3"}));
  ASSERT_TRUE(Settle());
  // Only four of the eight pieces were fetched, and the file ends after them at 131072 bytes.
  EXPECT_EQ(ReadFileText(folder_ / "file.bin.!sync"), content_.substr(0, 4 * 32768));
}

TEST_F(TorrentFileRangeTest, RangesLeaveTheCacheOnceVerified) {
  TorrentFile& torrent = MakeOrdered();
  auto peer = Attach(1);
  const std::vector<ChunkID::Key> keys = Pick(peer, std::vector<uint8_t>(4, 0xFF), 4);
  ASSERT_EQ(keys.size(), 4u);
  // The pieces count in the cache from the pick on, before any of their bytes have arrived.
  EXPECT_EQ(cache_->GetCount(), 4u);
  for (const ChunkID::Key& key : keys) Deliver(key, peer);
  ASSERT_TRUE(Pump([&] { return torrent.GetHaveCount() == 4; }));
  ASSERT_TRUE(Settle());
  EXPECT_EQ(cache_->GetCount(), 0u);
  EXPECT_EQ(cache_->GetTotal(), 0u);
  EXPECT_EQ(ReadFileText(folder_ / "file.bin.!sync"), content_.substr(0, 4 * 32768));
}

TEST_F(TorrentFileRangeTest, FailedHashResetsTheWholeRange) {
  TorrentFile& torrent = MakeOrdered();
  auto peer = Attach(1);
  const std::vector<ChunkID::Key> keys = Pick(peer, std::vector<uint8_t>(4, 0xFF), 2);
  ASSERT_EQ(keys.size(), 2u);
  Deliver(keys[0], peer);
  Deliver(keys[1], peer, true);
  ASSERT_TRUE(Pump([&] { return torrent.GetHashFailures() == 1; }));
  ASSERT_TRUE(Settle());
  // Piece 0 was sound, yet the range is fetched again whole.
  EXPECT_FALSE(torrent.HasPiece(0));
  EXPECT_TRUE(torrent.IsWanted(0));
  EXPECT_TRUE(torrent.IsWanted(1));
  // The failed piece is not asked again at once of its only sender: another
  // peer gets it, and the sender itself once the delay has passed.
  std::set<uint64_t> again;
  for (const ChunkID::Key& key : Pick(peer, std::vector<uint8_t>(4, 0xFF), 2)) {
    again.insert(key.piece);
  }
  // Collected in a set because only membership matters: piece 0 is offered again, piece 1 is not,
  // and the second chunk may belong to any other piece.
  EXPECT_EQ(again.count(0), 1u);
  EXPECT_EQ(again.count(1), 0u);
  auto other = Attach(2);
  const std::vector<ChunkID::Key> fromOther = Pick(other, std::vector<uint8_t>(4, 0xFF), 1);
  ASSERT_EQ(fromOther.size(), 1u);
  EXPECT_EQ(fromOther[0].piece, 1u);
}

TEST_F(TorrentFileTest, ReadsAboveTheLimitAreRefusedOnALaterTurn) {
  LogCapture log(LogCategory::kStandard);
  const std::string content = RandomBytes(40960, 4);
  folder_.Write("file.bin.!sync", content);
  TorrentFile& torrent = MakeDownloading(content, 4096);
  size_t answered = 0;
  const auto count = [&](const ErrorInfo&, uint64_t, const std::shared_ptr<DiskBuffer>&) {
    ++answered;
  };
  // Answers wait in the completion queue until pumped: the reads stay in
  // flight meanwhile.
  for (int i = 0; i <= TorrentFile::kMaxReadsInFlight; ++i) torrent.ReadRange(0, 1, count);
  // The loop runs one past the limit and all of these reads are accepted; a read is refused only
  // when the number already in flight exceeds the limit. The one below is thus the first to be
  // refused.
  EXPECT_EQ(torrent.GetReadsInFlight(), TorrentFile::kMaxReadsInFlight + 1);
  ErrorInfo refused;
  uint64_t refusedPiece = 0;
  bool called = false;
  torrent.ReadRange(
      8192 + 5, 100,
      [&](const ErrorInfo& error, uint64_t piece, const std::shared_ptr<DiskBuffer>& data) {
        refused = error;
        refusedPiece = piece;
        // Becomes true only if the answer came without data, so waiting for it checks that as
        // well. It must still be false right after ReadRange returns: the refusal comes through
        // Pump, never from inside the call.
        called = data == nullptr;
      });
  EXPECT_FALSE(called);
  EXPECT_TRUE(log.Contains("failing read request base=8197 size=100, 10241 pending"));
  ASSERT_TRUE(Pump([&] { return called && answered == TorrentFile::kMaxReadsInFlight + 1u; }));
  EXPECT_EQ(refused.sync_error, SE_SD_OPERATION_DELAYED);
  EXPECT_EQ(refused.message, "too many reads pending");
  // A refusal still names its piece: 8197 / 4096 is 2.
  EXPECT_EQ(refusedPiece, 2u);
}

TEST_F(TorrentFileTest, SeedReadsTheFinalFileAndOthersTheDownloadFile) {
  folder_.Write("file.bin", std::string(4096, 'F'));
  folder_.Write("file.bin.!sync", std::string(4096, 'D'));
  int cleared = 0;
  Make(4096, 4096, [&](TorrentFile::InitArgs& args, TorrentFile& t) {
    args.exists_on_disk = true;
    args.present_count = 1;
    t.SetReadOkListener([&] { ++cleared; });
  });
  // The two files differ in every byte, so the letter read back shows which one was opened. The
  // same torrent is switched from SEED to DOWNLOAD, so the choice has to follow the current state
  // and not the one at its creation.
  for (int32_t state : {TorrentFile::SEED, TorrentFile::DOWNLOAD}) {
    torrent_->SwitchState(state);
    std::string got;
    torrent_->ReadRange(
        0, 10, [&](const ErrorInfo& error, uint64_t, const std::shared_ptr<DiskBuffer>& data) {
          ASSERT_FALSE(error.IsError());
          got.assign(data->Data(), data->Data() + data->Size());
        });
    ASSERT_TRUE(Pump([&] { return !got.empty(); }));
    EXPECT_EQ(got, std::string(10, state == TorrentFile::SEED ? 'F' : 'D'));
  }
  // Until bytes were uploaded each good read clears the read errors.
  EXPECT_EQ(cleared, 2);
  // Once the upload count is above zero, a good read no longer calls the listener, and the count
  // stays at the two from the loop.
  torrent_->AddBytesUp(10);
  bool done = false;
  torrent_->ReadRange(
      0, 10, [&](const ErrorInfo&, uint64_t, const std::shared_ptr<DiskBuffer>&) { done = true; });
  ASSERT_TRUE(Pump([&] { return done; }));
  EXPECT_EQ(cleared, 2);
}

TEST_F(TorrentFileTest, ManyPiecesInProgressAreServedBeforeNewOnes) {
  content_ = RandomBytes(40 * 65536, 3);
  TorrentFile& torrent = MakeDownloading(content_, 65536);
  // Gives each piece of 65536 two chunks, so that a started piece still has one to hand out. With
  // one chunk per piece the last pick would have to start new ones.
  torrent.GetSettings().max_chunk_size = 0;
  // With fewer than four present the in-progress pass would always run first.
  for (uint64_t i = 36; i < 40; ++i) torrent.SetPieceHave(i);
  auto first = Attach(1);
  std::vector<uint8_t> all(8, 0xFF);
  // One chunk of each of 21 pieces: the picker starts a new piece per call
  // while fewer than 21 are in progress.
  for (int i = 0; i < 21; ++i) {
    int64_t bytes = INT64_MAX;
    torrent.PickChunks(first, all.data(), [](ChunkID::Key&&) {}, bytes, 1, UINT64_MAX, 32768, 0,
                       {});
  }
  ASSERT_EQ(torrent.GetDownloadPieces().size(), 21u);
  std::vector<uint64_t> pieces;
  int64_t bytes = INT64_MAX;
  torrent.PickChunks(first, all.data(), [&](ChunkID::Key&& key) { pieces.push_back(key.piece); },
                     bytes, 3, UINT64_MAX, 32768, 0, {});
  ASSERT_EQ(pieces.size(), 3u);
  std::vector<uint64_t> started;
  for (const DownloadPiece* piece : torrent.GetDownloadPieces()) started.push_back(piece->piece);
  // Sorted because binary_search needs it; the order of the download pieces is not relied on.
  std::sort(started.begin(), started.end());
  for (uint64_t piece : pieces)
    EXPECT_TRUE(std::binary_search(started.begin(), started.end(), piece));
  // All three chunks completed started pieces, so the number in progress has not grown.
  EXPECT_EQ(torrent.GetDownloadPieces().size(), 21u);
}

TEST_F(TorrentFileTest, RarestFirstWithRunsOfThreeShuffled) {
  // Availability: pieces 0-2 seen by 2 peers, 3 and 4 by 1, 5-7 by 3.
  content_ = RandomBytes(8 * 32768, 1);
  TorrentFile& torrent = MakeDownloading(content_, 32768);
  auto peer = Attach(1);
  const uint8_t counts[] = {2, 2, 2, 1, 1, 3, 3, 3};
  for (uint64_t i = 0; i < 8; ++i) torrent.AdjustAvailability(i, counts[i]);
  std::set<std::vector<uint64_t>> orders;
  for (int round = 0; round < 20; ++round) {
    std::vector<uint64_t> order;
    for (const ChunkID::Key& key : Pick(peer, std::vector<uint8_t>(4, 0xFF)))
      order.push_back(key.piece);
    ASSERT_EQ(order.size(), 8u);
    // Rank 1 first in ascending order (a run of two), then rank 2, then 3.
    EXPECT_EQ(std::vector<uint64_t>(order.begin(), order.begin() + 2),
              (std::vector<uint64_t>{3, 4}));
    EXPECT_EQ(std::set<uint64_t>(order.begin() + 2, order.begin() + 5),
              (std::set<uint64_t>{0, 1, 2}));
    EXPECT_EQ(std::set<uint64_t>(order.begin() + 5, order.end()), (std::set<uint64_t>{5, 6, 7}));
    orders.insert(order);
    // Every request is given back so that the next round chooses among all eight pieces again. A
    // piece of 32768 is a single chunk, so the key can be written out by hand.
    for (uint64_t piece : order) torrent.ReturnRequest(ChunkID::Key{piece, 0, 32768, 0}, false);
  }
  // The two runs of three allow 6 * 6 = 36 orders, so with an even shuffle twenty identical rounds
  // are practically impossible.
  EXPECT_GT(orders.size(), 1u);
}

}  // namespace
