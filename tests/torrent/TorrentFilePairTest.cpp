// Torrents of two or more "agents" in one process, joined by links that do
// what a peer connection does for the engine: requests picked by the
// downloader are read from the sender's file and handed back as received
// chunks; bad-piece reports travel back to the sender.

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>

#include "core/AlignedBuf.h"
#include "core/SharedBufferPool.h"
#include "support/TorrentLink.h"
#include "torrent/TorrentEngineFixture.h"

namespace {

std::string PairRandomBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; i += 4) {
    seed = seed * 1664525 + 1013904223;
    memcpy(&bytes[i], &seed, std::min<size_t>(4, size - i));
  }
  return bytes;
}

class TorrentFilePairTest : public TorrentEngineFixture {
 protected:
  ~TorrentFilePairTest() override {
    for (auto& link : links_) link->Disconnect("over");
    for (auto& torrent : torrents_) {
      torrent->Remove("over");
      EXPECT_TRUE(Pump([&] {
        return torrent->GetIoRefs() == 0 && !torrent->GetFileStorage()->HasOpenHandle();
      }));
    }
  }

  // A torrent of content under name; a sender has the file complete.
  std::shared_ptr<TorrentFile> Agent(const std::string& name, const std::string& content,
                                     uint64_t pieceSize, bool sender) {
    const std::string path = folder_ / name;
    if (sender) folder_.Write(name, content);
    auto torrent = std::make_shared<TorrentFile>(std::weak_ptr<const SyncFilesController>(),
                                                 nullptr, path, ByteVector(), true);
    TorrentFile::Services services;
    services.disk_io = disk_;
    services.drive_id = driveId_;
    services.workers = workers_.get();
    services.disk_cache = cache_;
    services.hash_provider = &Sha1Provider::Instance();
    services.completion_queue = diskQueue_;
    torrent->SetServices(services);
    TorrentFile::InitArgs args;
    args.full_path = path;
    args.download_path = path + ".!sync";
    args.file_size = content.size();
    args.piece_size = pieceSize;
    args.exists_on_disk = sender;
    args.present_count = sender ? (content.size() + pieceSize - 1) / pieceSize : 0;
    torrent->Init(args);
    for (uint64_t i = 0; i < torrent->GetPieceCount(); ++i) {
      torrent->GetPieceHashIndex().SetPiece(i, Sha1(content.substr(i * pieceSize, pieceSize)), 0);
    }
    torrent->Start();
    torrents_.push_back(torrent);
    return torrent;
  }

  std::shared_ptr<TorrentLink> Link(TorrentFile& downloader, TorrentFile& sender, uint8_t tag) {
    auto link = std::make_shared<TorrentLink>(tag, &sender, &inFlight_);
    link->Join(&downloader);
    links_.push_back(link);
    return link;
  }

  // Runs the links until the downloader has every piece.
  bool Transfer(TorrentFile& downloader) {
    return Pump([&] {
      for (auto& link : links_) link->Pump();
      return downloader.GetHaveCount() == downloader.GetPieceCount() && downloader.GetIoRefs() == 0;
    });
  }

  TorrentLink::InFlight inFlight_;
  std::vector<std::shared_ptr<TorrentLink>> links_;
  std::vector<std::shared_ptr<TorrentFile>> torrents_;
};

size_t CountLines(const LogCapture& log, const std::string& text) {
  size_t count = 0;
  for (const std::string& line : log.Lines()) count += line.find(text) != std::string::npos;
  return count;
}

TEST_F(TorrentFilePairTest, MovesFilesOfSeveralShapesWithEveryPieceVerified) {
  struct Case {
    size_t size;
    uint64_t pieceSize;
  };
  // 100 MiB, one piece, and 10,000 bytes in pieces of 4096 (the last 1,808).
  for (const Case& c : {Case{100 << 20, 1 << 20}, Case{300000, 1 << 20}, Case{10000, 4096}}) {
    SCOPED_TRACE(c.size);
    LogCapture log(LogCategory::kFiles);
    const std::string content = PairRandomBytes(c.size, static_cast<uint32_t>(c.size));
    const std::string name = "f" + std::to_string(c.size);
    auto a = Agent(name + ".a", content, c.pieceSize, true);
    auto b = Agent(name + ".b", content, c.pieceSize, false);
    ASSERT_EQ(a->GetState(), TorrentFile::SEED);
    ASSERT_EQ(b->GetState(), TorrentFile::DOWNLOAD);
    Link(*b, *a, 0x0A);
    ASSERT_TRUE(Transfer(*b));
    EXPECT_EQ(CountLines(log, "complete (downloaded) dl:"), b->GetPieceCount());
    EXPECT_EQ(b->GetHashFailures(), 0u);
    EXPECT_EQ(ReadFileText(folder_ / (name + ".b.!sync")), content);
  }
}

TEST_F(TorrentFilePairTest, ThreeSendersNeverShareAChunkRequest) {
  const std::string content = PairRandomBytes(24 << 20, 7);
  auto a = Agent("a", content, 1 << 20, true);
  auto c = Agent("c", content, 1 << 20, true);
  auto d = Agent("d", content, 1 << 20, true);
  auto b = Agent("b", content, 1 << 20, false);
  const auto fromA = Link(*b, *a, 1);
  const auto fromC = Link(*b, *c, 2);
  const auto fromD = Link(*b, *d, 3);
  ASSERT_TRUE(Transfer(*b));
  EXPECT_GT(fromA->requests, 0u);
  EXPECT_GT(fromC->requests, 0u);
  EXPECT_GT(fromD->requests, 0u);
  // Each of the 96 chunks asked once, never of two senders at a time.
  EXPECT_EQ(fromA->requests + fromC->requests + fromD->requests, 24u * 4);
  EXPECT_EQ(fromA->duplicates + fromC->duplicates + fromD->duplicates, 0u);
  EXPECT_EQ(ReadFileText(folder_ / "b.!sync"), content);
}

TEST_F(TorrentFilePairTest, BadCopyOfASenderIsBlamedAndReplacedBySoundOne) {
  LogCapture log(LogCategory::kStandard | LogCategory::kFiles);
  const std::string content = PairRandomBytes(12 << 20, 3);
  auto a = Agent("a", content, 1 << 20, true);
  // One byte of piece 7 changes behind the sender's back.
  {
    const int descriptor = open((folder_ / "a").c_str(), O_WRONLY);
    ASSERT_NE(descriptor, -1);
    const char changed = static_cast<char>(content[7 << 20] ^ 0x55);
    ASSERT_EQ(pwrite(descriptor, &changed, 1, 7 << 20), 1);
    close(descriptor);
  }
  auto b = Agent("b", content, 1 << 20, false);
  auto fromA = Link(*b, *a, 1);
  // The sender is asked no more once the bad piece is reported, until its
  // own check of the piece has ended; then the sound sender joins.
  ASSERT_TRUE(Pump([&] {
    if (b->GetHashFailures() == 0) fromA->Pump();
    return b->GetHashFailures() != 0 && a->HasError();
  }));
  EXPECT_TRUE(log.Contains("*** PIECE 7 FAILED HASH CHECK, "));
  EXPECT_EQ(fromA->badPieces, std::vector<uint64_t>{7});
  EXPECT_EQ(b->GetHashFailures(), 1u);
  EXPECT_EQ(b->GetDiscardedBytes(), 1u << 20);
  EXPECT_EQ(a->GetFileErrorCode(), TorrentFile::ERROR_BAD_PIECE_HASH);
  auto c = Agent("c", content, 1 << 20, true);
  Link(*b, *c, 2);
  ASSERT_TRUE(Transfer(*b));
  EXPECT_EQ(ReadFileText(folder_ / "b.!sync"), content);
}

}  // namespace
