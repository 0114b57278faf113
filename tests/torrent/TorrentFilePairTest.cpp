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
#include "support/TcpTestChain.h"
#include "support/TorrentLink.h"
#include "support/TunnelFakes.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerConnectionSocket.h"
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
    auto torrent = std::make_shared<TorrentFile>(path, ByteVector(), true);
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
    auto senderPeer = std::make_shared<SyncPeer>(PeerID::FromBytes(FilledBytes(20, tag).data(), 20));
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
    incoming->SetTorrentFinder([&sender](const std::string& path, const TorrentLoginRequisites&,
                                         uint32_t) {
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
  EXPECT_EQ(b->GetHashFailures(), 1u);
  EXPECT_EQ(a->GetFileErrorCode(), TorrentFile::ERROR_BAD_PIECE_HASH);
  auto c = Agent("c", content, 1 << 20, true);
  Wire(*b, *c, 2);
  ASSERT_TRUE(TransferOverTcp(*b));
  EXPECT_EQ(ReadFileText(folder_ / "b.!sync"), content);
}

}  // namespace
