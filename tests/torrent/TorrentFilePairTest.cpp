// Torrents of two or more "agents" in one process, joined by links that do
// what a peer connection does for the engine: requests picked by the
// downloader are read from the sender's file and handed back as received
// chunks; bad-piece reports travel back to the sender.

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <set>

#include <netinet/in.h>
#include <sys/socket.h>

#include "core/AlignedBuf.h"
#include "core/PeerVersion.h"
#include "core/SharedBufferPool.h"
#include "core/SyncPeer.h"
#include "net/NetQuota.h"
#include "net/TcpSocket.h"
#include "net/TcpSocketPipe.h"
#include "support/RunningMessageThread.h"
#include "support/TcpTestChain.h"
#include "support/TorrentLink.h"
#include "support/TunnelFakes.h"
#include "torrent/PeerBlame.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerConnectionSocket.h"
#include "torrent/TorrentController.h"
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

// How an agent's torrent differs from one that knows its piece hashes and
// prefers the network.
struct PairAgentOptions {
  // Without metadata: the entry's hash only, the metadata wanted or not.
  bool withoutMetadata = false;
  bool wantsMetadata = false;
  bool preferNet = true;
  // With the metadata and the entry's hash, as an agent's own torrents are.
  bool withEntryHash = false;
  // Above 0: ranges of at least this many bytes, written in file order as
  // for storage that takes only aggregated writes.
  uint64_t aggregation = 0;
};

class TorrentFilePairTest : public TorrentEngineFixture {
 protected:
  // The SHA-1 of every piece, in order: the "pieces" of the file's metadata.
  static std::string PairPieceHashes(const std::string& content, uint64_t pieceSize) {
    std::string hashes;
    for (uint64_t at = 0; at < content.size(); at += pieceSize) {
      const ByteVector hash = Sha1(content.substr(at, pieceSize));
      hashes.append(reinterpret_cast<const char*>(hash.data()), hash.size());
    }
    return hashes;
  }

  // The metadata dictionary of content, as the indexer writes it.
  static std::string PairMetadata(const std::string& content, uint64_t pieceSize) {
    const std::string hashes = PairPieceHashes(content, pieceSize);
    return "d4:infod6:lengthi" + std::to_string(content.size()) + "e12:piece lengthi" +
           std::to_string(pieceSize) + "e6:pieces" + std::to_string(hashes.size()) + ":" + hashes +
           "ee";
  }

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
                                     uint64_t pieceSize, bool sender,
                                     const PairAgentOptions& options = PairAgentOptions()) {
    const std::string path = folder_ / name;
    if (sender) folder_.Write(name, content);
    auto torrent = std::make_shared<TorrentFile>(path, ByteVector(), true);
    TorrentFile::Services services;
    services.disk_io = disk_;
    services.drive_id = driveId_;
    services.workers = workers_.get();
    services.disk_cache = cache_;
    services.hash_provider = &Sha1Provider::Instance();
    services.completion_queue = diskQueue_;
    torrent->SetServices(services);
    torrent->GetSettings().prefer_net_over_disk_operations = options.preferNet;
    TorrentFile::InitArgs args;
    args.full_path = path;
    args.download_path = path + ".!sync";
    args.file_size = content.size();
    args.piece_size = pieceSize;
    args.exists_on_disk = sender;
    args.present_count = sender ? (content.size() + pieceSize - 1) / pieceSize : 0;
    if (options.aggregation != 0) {
      torrent->GetSettings().torrent_disk_write_aggregation = options.aggregation;
      args.requires_write_aggregation = true;
    }
    const bool withoutMetadata = options.withoutMetadata || options.wantsMetadata;
    if (withoutMetadata || options.withEntryHash) {
      args.entry_hash = Sha1(PairPieceHashes(content, pieceSize));
    }
    torrent->Init(args);
    if (withoutMetadata) {
      torrent->SetWantMeta(options.wantsMetadata, false);
    } else {
      for (uint64_t i = 0; i < torrent->GetPieceCount(); ++i) {
        torrent->GetPieceHashIndex().SetPiece(i, Sha1(content.substr(i * pieceSize, pieceSize)), 0);
      }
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

  // Removes each torrent and has the controller let it go once idle; true
  // when the controller holds none.
  bool RemoveAndRelease(TorrentController& controller,
                        const std::vector<std::shared_ptr<TorrentFile>>& torrents,
                        const char* why) {
    for (const auto& torrent : torrents) {
      torrent->Remove(why);
      if (!Pump([&] { return torrent->IsRemovedAndIdle(); })) return false;
      controller.ReleaseIfDone(torrent.get());
    }
    return controller.GetLoadedTorrentCount() == 0;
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

TEST_F(TorrentFilePairTest, IdenticalPiecesAreCopiedOnDiskOnlyWhenDiskWorkIsPreferred) {
  // Ten equal pieces of 1 MiB (4 chunks each) and a tail of its own (2
  // chunks).
  const std::string block = PairRandomBytes(1 << 20, 9);
  std::string content;
  for (int i = 0; i < 10; ++i) content += block;
  content += PairRandomBytes(300000, 10);
  struct Case {
    bool preferNet;
    uint64_t requests;
    size_t copied;
  };
  const Case cases[] = {{false, 4 + 2, 9}, {true, 10 * 4 + 2, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.preferNet);
    LogCapture log(LogCategory::kFiles);
    const std::string name = c.preferNet ? "net" : "disk";
    PairAgentOptions options;
    options.preferNet = c.preferNet;
    auto a = Agent(name + ".a", content, 1 << 20, true);
    auto b = Agent(name + ".b", content, 1 << 20, false, options);
    const auto fromA = Link(*b, *a, 1);
    ASSERT_TRUE(Transfer(*b));
    EXPECT_EQ(fromA->requests, c.requests);
    EXPECT_EQ(CountLines(log, "complete (dup)"), c.copied);
    EXPECT_EQ(b->GetCopiedBytes(), c.copied << 20);
    EXPECT_EQ(CountLines(log, "found duplicate piece "), c.copied);
    EXPECT_EQ(CountLines(log, "complete (downloaded) dl:"), 11 - c.copied);
    EXPECT_EQ(b->GetState(), TorrentFile::POST_DOWNLOAD_WORK);
    EXPECT_EQ(b->GetHashFailures(), 0u);
    EXPECT_EQ(ReadFileText(folder_ / (name + ".b.!sync")), content);
    links_.clear();
  }
}

TEST_F(TorrentFilePairTest, ADownloadWithoutMetadataBuildsItFromItsPiecesOrFetchesIt) {
  const std::string content = PairRandomBytes(3 << 20, 12);
  for (const bool senderChanged : {false, true}) {
    SCOPED_TRACE(senderChanged);
    LogCapture log(LogCategory::kFiles);
    const std::string name = senderChanged ? "changed" : "same";
    auto a = Agent(name + ".a", content, 1 << 20, true);
    if (senderChanged) {
      const int descriptor = open((folder_ / (name + ".a")).c_str(), O_WRONLY);
      ASSERT_NE(descriptor, -1);
      ASSERT_EQ(pwrite(descriptor, "!", 1, (2 << 20) + 17), 1);
      close(descriptor);
    }
    PairAgentOptions options;
    options.withoutMetadata = true;
    auto b = Agent(name + ".b", content, 1 << 20, false, options);
    ASSERT_EQ(b->GetState(), TorrentFile::DOWNLOAD);
    Link(*b, *a, 1);
    ASSERT_TRUE(Transfer(*b));
    // The pieces are taken as they come; their hashes make the metadata.
    EXPECT_EQ(b->GetHashFailures(), 0u);
    if (!senderChanged) {
      EXPECT_TRUE(log.Contains("finished receiving metadata"));
      EXPECT_TRUE(b->HasMeta());
      const std::string metadata = PairMetadata(content, 1 << 20);
      EXPECT_EQ(b->GetMetadataBuffer(), ByteVector(metadata.data(), metadata.size()));
    } else {
      EXPECT_TRUE(log.Contains("file hash mismatch after downloading all pieces, "));
      EXPECT_TRUE(log.Contains(". Switch to REC_METADATA to identify bad piece"));
      EXPECT_FALSE(b->HasMeta());
      EXPECT_TRUE(b->WantsMeta());
      EXPECT_EQ(b->GetState(), TorrentFile::REC_METADATA);
    }
    links_.clear();
  }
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

// A sender that flips a byte in every chunk it hands over, and finds its own
// copy sound when told, fails a few pieces and is then asked for nothing
// more of the file; a sound sender joined afterwards completes it.
TEST_F(TorrentFilePairTest, ALyingSenderIsAskedNoMoreAfterAFewBadPieces) {
  LogCapture log(LogCategory::kStandard | LogCategory::kFiles);
  const std::string content = PairRandomBytes(16 << 20, 5);
  auto a = Agent("a", content, 256 << 10, true);
  auto b = Agent("b", content, 256 << 10, false);
  auto liar = Link(*b, *a, 1);
  liar->flipsBytes = true;
  // The pieces asked of it until its first failure was known: on a busy
  // machine the hash checks lag behind the link, and more are asked.
  size_t askedBeforeAFailure = 0;
  ASSERT_TRUE(Pump([&] {
    liar->Pump();
    if (b->GetHashFailures() == 0) askedBeforeAFailure = liar->requestedPieces.size();
    return b->IsPeerCutOff(liar->GetPeerId()) && b->GetIoRefs() == 0 && a->GetIoRefs() == 0;
  }));
  // What was in flight when it was cut off is all it costs: many rounds
  // later nothing more was asked or failed.
  const uint64_t failures = b->GetHashFailures();
  const uint64_t requests = liar->requests;
  // Counted in rounds, whatever time a loaded machine gives them.
  for (int round = 0; round < 2000; ++round) {
    ASSERT_TRUE(Pump([&] {
      liar->Pump();
      return true;
    }));
  }
  EXPECT_EQ(liar->requests, requests);
  EXPECT_EQ(b->GetHashFailures(), failures);
  EXPECT_GE(failures, PeerBlame::kBadPiecesInARow);
  // What it cost is what it had been asked before its first failure was
  // known, then one piece at a time until the cut-off: never the whole file.
  EXPECT_LE(failures, askedBeforeAFailure + PeerBlame::kBadPiecesInARow);
  EXPECT_LT(failures, b->GetPieceCount());
  // No failed piece was asked of its only sender again at once.
  EXPECT_LE(failures, liar->requestedPieces.size());
  EXPECT_EQ(log.CountContaining("] sent "), 1u);
  EXPECT_TRUE(log.Contains("in a row: nothing more is asked of it for 600 s"));
  // The liar's own copy is sound: it stays without error.
  EXPECT_FALSE(a->HasError());
  auto c = Agent("c", content, 256 << 10, true);
  auto sound = Link(*b, *c, 2);
  ASSERT_TRUE(Transfer(*b));
  EXPECT_EQ(liar->requests, requests);
  EXPECT_FALSE(b->IsPeerCutOff(sound->GetPeerId()));
  EXPECT_EQ(ReadFileText(folder_ / "b.!sync"), content);
}

// Beside a sound sender, a liar is cut off and the sound sender's pieces are
// kept: its own pieces never fail, and the file completes from it.
TEST_F(TorrentFilePairTest, ALiarBesideASoundSenderCostsOnlyItsOwnPieces) {
  const std::string content = PairRandomBytes(16 << 20, 6);
  auto a = Agent("a", content, 256 << 10, true);
  auto c = Agent("c", content, 256 << 10, true);
  auto b = Agent("b", content, 256 << 10, false);
  auto liar = Link(*b, *a, 1);
  liar->flipsBytes = true;
  auto sound = Link(*b, *c, 2);
  ASSERT_TRUE(Transfer(*b));
  EXPECT_EQ(ReadFileText(folder_ / "b.!sync"), content);
  EXPECT_FALSE(b->IsPeerCutOff(sound->GetPeerId()));
  EXPECT_LT(b->GetHashFailures(), b->GetPieceCount());
  EXPECT_TRUE(sound->badPieces.size() < liar->badPieces.size()) << sound->badPieces.size();
}

// Torrents of a file made again after the torrent controller let the first
// ones go keep what those knew of their peers: the downloader asks the liar
// it cut off for nothing, and the liar's side still ignores the reports it
// proved false.
TEST_F(TorrentFilePairTest, TorrentsMadeAgainKeepTheirPeersCutOffAndIgnored) {
  TorrentController controller;
  PairAgentOptions hashed;
  hashed.withEntryHash = true;
  const std::string content = PairRandomBytes(4 << 20, 8);
  auto a = Agent("a", content, 256 << 10, true, hashed);
  auto b = Agent("b", content, 256 << 10, false, hashed);
  controller.AddTorrent(a);
  controller.AddTorrent(b);
  auto liar = Link(*b, *a, 1);
  liar->flipsBytes = true;
  ASSERT_TRUE(Pump([&] {
    liar->Pump();
    return b->IsPeerCutOff(liar->GetPeerId()) && a->GetRehashCount() >= PeerBlame::kFalseReports &&
           b->GetIoRefs() == 0 && a->GetIoRefs() == 0;
  }));
  ASSERT_TRUE(RemoveAndRelease(controller, {a, b}, "unloadable"));
  auto a2 = Agent("a", content, 256 << 10, true, hashed);
  auto b2 = Agent("b", content, 256 << 10, false, hashed);
  controller.AddTorrent(a2);
  controller.AddTorrent(b2);
  auto again = Link(*b2, *a2, 1);
  again->flipsBytes = true;
  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(Pump([&] {
      again->Pump();
      return true;
    }));
  }
  EXPECT_TRUE(b2->IsPeerCutOff(again->GetPeerId()));
  EXPECT_EQ(again->requests, 0u);
  EXPECT_EQ(b2->GetHashFailures(), 0u);
  again->SendBadPiece(3);
  ASSERT_TRUE(Pump([&] { return a2->GetIoRefs() == 0; }));
  EXPECT_EQ(a2->GetRehashCount(), 0u);
  EXPECT_FALSE(a2->HasError());
}

// What a peer sent of one version of a file says nothing of its copy of the
// next: a seeder whose file changed while it served it sends pieces that
// fail the old version's hashes and is cut off; the new version's torrent
// (often with that peer its only source) asks it again and completes. (A
// torrent of the same version made again keeps it cut off: the test above.)
TEST_F(TorrentFilePairTest, APeerCutOffForOneVersionIsAskedForTheNext) {
  TorrentController controller;
  PairAgentOptions hashed;
  hashed.withEntryHash = true;
  const std::string before = PairRandomBytes(4 << 20, 11);
  const std::string after = PairRandomBytes(4 << 20, 12);
  auto a = Agent("a", before, 256 << 10, true, hashed);
  auto b = Agent("b", before, 256 << 10, false, hashed);
  controller.AddTorrent(a);
  controller.AddTorrent(b);
  auto changed = Link(*b, *a, 1);
  changed->flipsBytes = true;
  ASSERT_TRUE(Pump([&] {
    changed->Pump();
    return b->IsPeerCutOff(changed->GetPeerId()) && b->GetIoRefs() == 0 && a->GetIoRefs() == 0;
  }));
  ASSERT_TRUE(RemoveAndRelease(controller, {a, b}, "entry changed"));
  auto a2 = Agent("a", after, 256 << 10, true, hashed);
  auto b2 = Agent("b", after, 256 << 10, false, hashed);
  controller.AddTorrent(a2);
  controller.AddTorrent(b2);
  auto next = Link(*b2, *a2, 1);
  EXPECT_FALSE(b2->IsPeerCutOff(next->GetPeerId()));
  ASSERT_TRUE(Pump([&] {
    next->Pump();
    return b2->GetHaveCount() == b2->GetPieceCount() && b2->GetIoRefs() == 0;
  }));
  EXPECT_GT(next->requests, 0u);
  EXPECT_EQ(b2->GetHashFailures(), 0u);
}

// A receiver that reports every piece it got as bad, round after round, has
// the seeder check its copy only a few times; the seeder keeps no error, and
// another peer's report is still checked.
TEST_F(TorrentFilePairTest, FalseBadPieceReportsAreCheckedOnlyAFewTimes) {
  LogCapture log(LogCategory::kStandard | LogCategory::kFiles);
  const std::string content = PairRandomBytes(8 << 20, 7);
  auto a = Agent("a", content, 256 << 10, true);
  auto b = Agent("b", content, 256 << 10, false);
  auto c = Agent("c", content, 256 << 10, false);
  auto accuser = Link(*b, *a, 1);
  ASSERT_TRUE(Transfer(*b));
  for (int round = 0; round < 5; ++round) {
    for (uint64_t piece = 0; piece < a->GetPieceCount(); ++piece) accuser->SendBadPiece(piece);
    ASSERT_TRUE(Pump([&] { return a->GetIoRefs() == 0; }));
  }
  EXPECT_LE(a->GetRehashCount(), PeerBlame::kFalseReports + TorrentFile::kMaxRehashesInFlight);
  EXPECT_EQ(log.CountContaining("sound pieces as bad: its reports for this file are ignored"), 1u);
  EXPECT_FALSE(a->HasError());
  const uint64_t checked = a->GetRehashCount();
  auto other = Link(*c, *a, 2);
  other->SendBadPiece(3);
  ASSERT_TRUE(Pump([&] { return a->GetIoRefs() == 0; }));
  EXPECT_EQ(a->GetRehashCount(), checked + 1);
  EXPECT_FALSE(a->HasError());
}

// ---- Two engines over loopback TCP through peer wire connections

// The downloading side of each pair connects out to 127.0.0.1; the sending
// side accepts and finds its torrent by the login. The test's thread is the
// core thread of both: it drains the disk queues and the sockets' core queue,
// and takes each issuer's released bytes, whose post finds no message thread
// here.
class TorrentFileTcpPairTest : public TorrentFilePairTest {
 protected:
  TorrentFileTcpPairTest() {
    pool_.StartThreads();
    listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    EXPECT_EQ(bind(listen_, reinterpret_cast<sockaddr*>(&address), length), 0);
    EXPECT_EQ(listen(listen_, 16), 0);
    EXPECT_EQ(getsockname(listen_, reinterpret_cast<sockaddr*>(&address), &length), 0);
    port_ = ntohs(address.sin_port);
  }
  ~TorrentFileTcpPairTest() override {
    for (auto& connection : connections_) connection->Disconnect("test over", SE_NO_ERROR);
    connections_.clear();
    EXPECT_TRUE(PumpCore([&] { return pool_.PipeCount() == 0; }));
    pool_.StopWhenEmpty();
    close(listen_);
  }

  // Runs the core thread's work until done() holds or 60 s passed, with the
  // torrents' periodic pass every 200 ms of it.
  bool PumpCore(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto tick = std::chrono::steady_clock::now();
    for (;;) {
      if (std::chrono::steady_clock::now() > tick) {
        tick += std::chrono::milliseconds(200);
        for (auto& torrent : torrents_) torrent->OnTick();
      }
      core_.RunAll();
      disk_->DrainQueue(diskQueue_);
      workers_->DrainQueue(workerQueue_);
      RunPostedCoreMessages();
      for (auto& peer : peers_) peer->GetRequestIssuer()->ProcessReleasedBytes();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
  }

  static void SetLogin(TorrentFile& torrent) {
    torrent.SetLoginSource([](uint32_t) {
      TorrentLoginContent content;
      content.path = "file.bin";
      content.infoHash.assign(20, 0x33);
      content.requisites = TorrentLoginRequisites(content.infoHash);
      return content;
    });
  }

  // Connects downloader to sender: an outgoing connection and the one the
  // sender accepts for it. Returns the downloader's.
  std::shared_ptr<PeerConnection> Wire(TorrentFile& downloader, TorrentFile& sender, uint8_t tag) {
    SetLogin(downloader);
    SetLogin(sender);
    auto senderPeer =
        std::make_shared<SyncPeer>(PeerID::FromBytes(FilledBytes(20, tag).data(), 20));
    auto downloaderPeer =
        std::make_shared<SyncPeer>(PeerID::FromBytes(FilledBytes(20, 0xB0 | tag).data(), 20));
    for (auto& peer : {senderPeer, downloaderPeer}) {
      peer->SetPeerVersion(PeerVersion(0x03000000));
      peers_.push_back(peer);
    }
    auto outgoing = std::make_shared<PeerConnection>(nullptr, senderPeer);
    outgoing->SetPeer(senderPeer);
    outgoing->AttachToTorrent(&downloader);
    auto* socket = new PeerConnection::Socket(&pool_, false, core_);
    socket->BindWithNext(
        new TcpSocketPipe(&pool_, SockAddr(0x7F000001u, port_), NetQuota::NoLinks(), false));
    outgoing->AttachOutgoingSocket(PeerConnection::WrapSocket(socket));
    socket->StackInitialized();
    const int accepted = accept4(listen_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    EXPECT_NE(accepted, -1);
    auto* acceptedSocket = new PeerConnection::Socket(&pool_, true, core_);
    acceptedSocket->BindWithNextMT(new TcpSocketPipe(
        &pool_, SockAddr(0x7F000001u, 0), NetQuota::NoLinks(), false, TcpSocket(accepted)));
    acceptedSocket->StackInitialized();
    auto incoming = std::make_shared<PeerConnection>(nullptr, downloaderPeer);
    incoming->SetTorrentFinder(
        [&sender](const std::string& path, const TorrentLoginRequisites&, uint32_t) {
          return PeerConnection::TorrentLookup{path == "file.bin" ? &sender : nullptr, SE_NO_ERROR};
        });
    incoming->AttachIncomingSocket(downloaderPeer, PeerConnection::WrapSocket(acceptedSocket));
    connections_.push_back(outgoing);
    connections_.push_back(incoming);
    return outgoing;
  }

  bool TransferOverTcp(TorrentFile& downloader) {
    return PumpCore([&] {
      return downloader.GetHaveCount() == downloader.GetPieceCount() && downloader.GetIoRefs() == 0;
    });
  }

  TcpTestPool pool_;
  QueuedThreadConfig core_;
  int listen_ = -1;
  uint16_t port_ = 0;
  std::vector<std::shared_ptr<SyncPeer>> peers_;
  std::vector<std::shared_ptr<PeerConnection>> connections_;
};

TEST_F(TorrentFileTcpPairTest, AFileMovesOverLoopbackTcpWithEveryPieceVerified) {
  LogCapture log(LogCategory::kFiles);
  const std::string content = PairRandomBytes(16 << 20, 11);
  auto a = Agent("a", content, 1 << 20, true);
  auto b = Agent("b", content, 1 << 20, false);
  const std::shared_ptr<PeerConnection> toA = Wire(*b, *a, 1);
  ASSERT_TRUE(TransferOverTcp(*b));
  EXPECT_EQ(CountLines(log, "complete (downloaded) dl:"), b->GetPieceCount());
  EXPECT_EQ(b->GetHashFailures(), 0u);
  EXPECT_EQ(ReadFileText(folder_ / "b.!sync"), content);
  // The finished download removes its torrent, which closes the connection.
  EXPECT_EQ(toA->GetDisconnectReason(), "torrent removed: work complete");
  // Everything the sender read was sent and written out.
  EXPECT_TRUE(PumpCore([&] { return peers_[0]->GetRequestIssuer()->GetTotalBytes() == 0; }));
}

// Ranges of more chunks than the refill mark of the sender's request limit
// (80% of 1024) complete over one connection: a range's received chunks
// wait in the cache until the whole range is written and must not hold back
// the requests for the rest of it. Chunks are of 32 KiB (the piece size):
// one range longer than the whole request limit, and ranges of 900 chunks
// whose later ones are requested while the earlier one is being forgotten.
TEST_F(TorrentFileTcpPairTest, RangesOfMoreChunksThanTheRequestLimitComplete) {
  struct Case {
    size_t size;
    uint64_t aggregation;
    uint64_t span;
  };
  for (const Case& c :
       {Case{(40 << 20) + 100, 36 << 20, 1152}, Case{(3 * 900 << 15) + 7, 900 << 15, 900}}) {
    SCOPED_TRACE(c.size);
    LogCapture log(LogCategory::kFiles);
    const std::string content = PairRandomBytes(c.size, static_cast<uint32_t>(c.size));
    const std::string name = "r" + std::to_string(c.size);
    PairAgentOptions ranges;
    ranges.aggregation = c.aggregation;
    auto a = Agent(name + ".a", content, 32768, true);
    auto b = Agent(name + ".b", content, 32768, false, ranges);
    ASSERT_EQ(b->GetRangeSpanField(), c.span);
    Wire(*b, *a, static_cast<uint8_t>(connections_.size() + 1));
    ASSERT_TRUE(TransferOverTcp(*b)) << b->GetHaveCount() << "/" << b->GetPieceCount();
    EXPECT_EQ(CountLines(log, "finished downloading range "),
              (b->GetPieceCount() + c.span - 1) / c.span);
    EXPECT_EQ(b->GetHashFailures(), 0u);
    EXPECT_EQ(ReadFileText(folder_ / (name + ".b.!sync")), content);
  }
}

TEST_F(TorrentFileTcpPairTest, ABadPieceIsReportedOnTheWireAndFetchedFromASoundSender) {
  LogCapture log(LogCategory::kStandard | LogCategory::kFiles | LogCategory::kPeerConnections);
  const std::string content = PairRandomBytes(12 << 20, 5);
  auto a = Agent("a", content, 1 << 20, true);
  {
    const int descriptor = open((folder_ / "a").c_str(), O_WRONLY);
    ASSERT_NE(descriptor, -1);
    const char changed = static_cast<char>(content[7 << 20] ^ 0x55);
    ASSERT_EQ(pwrite(descriptor, &changed, 1, 7 << 20), 1);
    close(descriptor);
  }
  auto b = Agent("b", content, 1 << 20, false);
  Wire(*b, *a, 1);
  // B blames A on the wire (00 00 00 05 15 00 00 00 07); A checks its own
  // copy again and stops with the bad hash.
  ASSERT_TRUE(PumpCore([&] { return b->GetHashFailures() != 0 && a->HasError(); }));
  EXPECT_TRUE(log.Contains("*** PIECE 7 FAILED HASH CHECK, "));
  EXPECT_TRUE(log.Contains("] got bad piece 7"));
  // B puts the piece back to downloading and may ask A for it again before
  // A's own check stops A, so a second failure is allowed; each one throws
  // away exactly the bad piece.
  EXPECT_GE(b->GetHashFailures(), 1u);
  EXPECT_EQ(b->GetDiscardedBytes(), b->GetHashFailures() * (1u << 20));
  EXPECT_EQ(a->GetFileErrorCode(), TorrentFile::ERROR_BAD_PIECE_HASH);
  auto c = Agent("c", content, 1 << 20, true);
  Wire(*b, *c, 2);
  ASSERT_TRUE(TransferOverTcp(*b));
  EXPECT_EQ(ReadFileText(folder_ / "b.!sync"), content);
}

}  // namespace

// ---- The file's metadata from a peer

TEST_F(TorrentFileTcpPairTest, MetadataComesFromThePeerInPiecesOf16KiBBeforeTheDownload) {
  LogCapture log(LogCategory::kFiles | LogCategory::kPeerConnections);
  // 1954 pieces: 39,080 bytes of hashes, an info value of three metadata
  // pieces, the last one short.
  const std::string content = PairRandomBytes(2000000, 21);
  const std::string metadata = PairMetadata(content, 1024);
  const uint64_t infoSize = metadata.size() - 8;
  ASSERT_GT(infoSize, 2 * TorrentFile::kMetadataPieceSize);
  ASSERT_LT(infoSize, 3 * TorrentFile::kMetadataPieceSize);
  auto a = Agent("a", content, 1024, true);
  a->SetMetadata(ByteVector(metadata.data(), metadata.size()), 7, infoSize);
  PairAgentOptions options;
  options.wantsMetadata = true;
  auto b = Agent("b", content, 1024, false, options);
  EXPECT_EQ(b->GetState(), TorrentFile::REC_METADATA);
  Wire(*b, *a, 1);
  ASSERT_TRUE(TransferOverTcp(*b));
  EXPECT_TRUE(log.Contains("got metadata size " + std::to_string(infoSize) + ", pieces 3"));
  // Each piece asked once, at most two at a time.
  EXPECT_EQ(CountLines(log, "Requesting metadata "), 3u);
  for (const char* piece : {"Got metadata 0/3", "Got metadata 1/3", "Got metadata 2/3"}) {
    EXPECT_EQ(CountLines(log, piece), 1u) << piece;
  }
  EXPECT_EQ(CountLines(log, "finished receiving metadata"), 1u);
  EXPECT_TRUE(log.Contains("metadata loaded for file \"" + (folder_ / "b") +
                           "\", setting up download type"));
  EXPECT_TRUE(b->HasMeta());
  EXPECT_FALSE(b->WantsMeta());
  EXPECT_EQ(b->GetMetadataBuffer(), ByteVector(metadata.data(), metadata.size()));
  EXPECT_EQ(b->GetMetadataSize(), infoSize);
  EXPECT_EQ(b->GetHashFailures(), 0u);
  EXPECT_EQ(ReadFileText(folder_ / "b.!sync"), content);
}

TEST_F(TorrentFileTcpPairTest, MetadataThatDoesNotHashToTheEntryIsRefusedAndTakenFromAnotherPeer) {
  LogCapture log(LogCategory::kStandard | LogCategory::kFiles | LogCategory::kPeerConnections);
  const std::string content = PairRandomBytes(400000, 22);
  const std::string metadata = PairMetadata(content, 1024);
  // One bit of one piece hash changed: the dictionary parses, its pieces do
  // not hash to the entry's hash.
  std::string forged = metadata;
  forged[forged.find("6:pieces") + 20] ^= 1;
  auto forger = Agent("forger", content, 1024, true);
  forger->SetMetadata(ByteVector(forged.data(), forged.size()), 7, forged.size() - 8);
  PairAgentOptions options;
  options.wantsMetadata = true;
  auto b = Agent("b", content, 1024, false, options);
  Wire(*b, *forger, 1);
  // The first assembly fails with no source chosen; the forger, chosen
  // next as the only candidate, is blamed for the second.
  ASSERT_TRUE(PumpCore([&] { return CountLines(log, "BAN peer: Responsible") >= 1; }));
  EXPECT_GE(CountLines(log, "Metadata could not be loaded!"), 2u);
  EXPECT_TRUE(log.Contains("err: Failed to verify metadata hash"));
  EXPECT_FALSE(b->HasMeta());
  EXPECT_EQ(b->GetState(), TorrentFile::REC_METADATA);
  EXPECT_TRUE(b->IsMetadataSourceChosen());
  auto a = Agent("a", content, 1024, true);
  a->SetMetadata(ByteVector(metadata.data(), metadata.size()), 7, metadata.size() - 8);
  Wire(*b, *a, 2);
  // The next failure's choice is the peer not tried in this round.
  ASSERT_TRUE(TransferOverTcp(*b));
  EXPECT_EQ(b->GetMetadataBuffer(), ByteVector(metadata.data(), metadata.size()));
  EXPECT_EQ(ReadFileText(folder_ / "b.!sync"), content);
}
