// A peer wire connection bound to a real torrent, its socket on a wire end
// the test feeds and reads: the peer's piece state, this side's piece
// messages and the request pipeline, byte by byte.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "../support/LogCapture.h"
#include "PeerConnectionWire.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/PeerVersion.h"
#include "core/SyncPeer.h"
#include "torrent/PeerBlame.h"
#include "torrent/PeerConnection.h"
#include "torrent/PeerConnectionSocket.h"
#include "torrent/TorrentEngineFixture.h"

namespace {

std::atomic<uint64_t> dispatchTestMicros{1000000000};
std::atomic<int64_t> dispatchTestNanos{1000000000000};

uint64_t DispatchTestMicros() {
  return dispatchTestMicros.load();
}

int64_t DispatchTestNanos() {
  return dispatchTestNanos.load();
}

class PeerConnectionDispatchTest : public TorrentEngineFixture {
 protected:
  PeerConnectionDispatchTest() { PeerConnection::SetClocks(DispatchTestMicros, DispatchTestNanos); }
  ~PeerConnectionDispatchTest() override {
    Close();
    // A released chain closes once its bytes are written: the pool looks
    // each second.
    network_.SetSecond(network_.Second() + 1);
    PeerConnection::SetClocks(nullptr, nullptr);
  }

  void Close() {
    if (connection_ != nullptr) connection_->Disconnect("test over", SE_NO_ERROR);
    connection_.reset();
    network_.Settle();
  }

  // A torrent of pieces pieces of pieceSize bytes, present as bits says.
  TorrentFile& MakeTorrent(uint64_t pieces, uint64_t pieceSize, int32_t state,
                           const std::vector<uint64_t>& present = {}) {
    TorrentFile& torrent = Make(pieces * pieceSize, pieceSize, [&](TorrentFile::InitArgs& args,
                                                                    TorrentFile&) {
      ByteVector bits;
      bits.assign((pieces + 7) / 8, 0);
      for (uint64_t p : present) bits[p / 8] |= static_cast<uint8_t>(1u << (p % 8));
      args.present_bits = bits;
      args.present_count = present.size();
    });
    torrent.SwitchState(state);
    return torrent;
  }

  // An outgoing connection of torrent that has sent its login and heard the
  // peer's answer; what it sent until then is dropped.
  void Connect(TorrentFile& torrent, uint32_t version = 0x03000000) {
    torrent.SetLoginSource([](uint32_t) {
      TorrentLoginContent content;
      content.path = "file.bin";
      content.ownPeerId = ConnectionTestId(0x22, 0x0102);
      content.infoHash.assign(20, 0x33);
      content.requisites = TorrentLoginRequisites(content.infoHash);
      return content;
    });
    peer_ = std::make_shared<SyncPeer>(ConnectionTestId(0x11, 0xBEEF));
    peer_->SetName("peer-a");
    peer_->SetPeerVersion(PeerVersion(version));
    connection_ = std::make_shared<PeerConnection>(nullptr, peer_);
    connection_->SetPeer(peer_);
    connection_->AttachToTorrent(&torrent);
    auto* socket = new PeerConnection::Socket(&network_.Pool(), false, network_.Config());
    wire_ = new ConnectionTestWire(&network_.Pool(), false, sent_);
    socket->BindWithNext(wire_);
    socket->StackInitialized();
    network_.Settle();
    connection_->AttachOutgoingSocket(PeerConnection::WrapSocket(socket));
    wire_->Connect();
    network_.Settle();
    Feed(ConnectionTestV2("d1:f1:xe"));
    handshakeHex_ = SentHex();
    TakeWrites();
  }
  // An incoming connection that heard the peer's login for "file.bin" and
  // asked finder for its torrent. The fixture keeps it while it lives.
  void Accept(PeerConnection::TorrentFinder finder, uint32_t version = 0x03000000) {
    peer_ = std::make_shared<SyncPeer>(ConnectionTestId(0x11, 0xBEEF));
    peer_->SetName("peer-a");
    peer_->SetPeerVersion(PeerVersion(version));
    auto* socket = new PeerConnection::Socket(&network_.Pool(), true, network_.Config());
    wire_ = new ConnectionTestWire(&network_.Pool(), true, sent_);
    socket->BindWithNext(wire_);
    socket->StackInitialized();
    network_.Settle();
    wire_->Connect();
    network_.Settle();
    auto connection = std::make_shared<PeerConnection>(nullptr, peer_);
    connection->SetTorrentFinder(std::move(finder));
    connection->AttachIncomingSocket(peer_, PeerConnection::WrapSocket(socket));
    accepted_ = connection;
    network_.Settle();
    connection.reset();
    Feed(ConnectionTestV2("d1:f8:file.bine"));
    connection_ = accepted_.lock();
  }
  void Feed(const std::vector<uint8_t>& bytes) {
    wire_->Feed(bytes);
    network_.Settle();
  }
  void FeedFrame(uint8_t id, const std::vector<uint8_t>& payload) {
    Feed(ConnectionTestFrame(id, payload));
  }
  // Answers each request with its bytes of content, in pieces of pieceSize.
  void FeedContent(const std::vector<ChunkID::Key>& keys, const std::string& content,
                   uint64_t pieceSize) {
    for (const ChunkID::Key& key : keys) {
      std::vector<uint8_t> payload = ConnectionTestWords(
          {static_cast<uint32_t>(key.piece), static_cast<uint32_t>(key.offset)});
      const size_t at = key.piece * pieceSize + key.offset;
      payload.insert(payload.end(), content.begin() + static_cast<ptrdiff_t>(at),
                     content.begin() + static_cast<ptrdiff_t>(at + key.length));
      FeedFrame(PeerWire::VR_PIECE, payload);
    }
  }
  // Bytes that differ from chunk to chunk and piece to piece.
  static std::string PatternContent(size_t size) {
    std::string content(size, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>((i * 131) >> 9);
    return content;
  }
  // Runs the writes' completions, not the hashes', until a request goes out
  // or none is pending; 10 s at most.
  void DrainWritesUntilAsked() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sent_->bytes.empty() && connection_->GetPendingBytes() != 0 &&
           std::chrono::steady_clock::now() < deadline) {
      disk_->DrainQueue(diskQueue_);
      network_.Settle();
      std::this_thread::yield();
    }
  }
  // Runs the disk's and the hashes' completions and answers the requests
  // from content until torrent has every piece; false after 20 s.
  // False once 20 s pass without a piece completing: a loaded machine's
  // hashing slows the whole, a stall stops it.
  bool CompleteFrom(TorrentFile& torrent, const std::string& content, uint64_t pieceSize) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    uint64_t have = torrent.GetHaveCount();
    while (torrent.GetHaveCount() < torrent.GetPieceCount()) {
      if (torrent.GetHaveCount() != have) {
        have = torrent.GetHaveCount();
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      workers_->DrainQueue(workerQueue_);
      disk_->DrainQueue(diskQueue_);
      network_.Settle();
      FeedContent(SentRequests(), content, pieceSize);
      std::this_thread::yield();
    }
    return true;
  }
  // What was sent since the last call, and the sizes of its writes.
  std::string SentHex() {
    const std::string hex = UpperHex(sent_->bytes.data(), sent_->bytes.size());
    sent_->bytes.clear();
    return hex;
  }
  std::vector<size_t> TakeWrites() { return std::exchange(sent_->writes, {}); }
  // The frames sent since the last call: id and payload.
  using SentFrame = std::pair<uint8_t, std::vector<uint8_t>>;
  std::vector<SentFrame> SentFrames() {
    std::vector<SentFrame> frames;
    const std::vector<uint8_t>& bytes = sent_->bytes;
    for (size_t at = 0; at + 5 <= bytes.size();) {
      const uint32_t n = LoadBigEndian32(&bytes[at]);
      if (n == 0 || at + 4 + n > bytes.size()) break;
      frames.emplace_back(bytes[at + 4], std::vector<uint8_t>(bytes.begin() + at + 5,
                                                              bytes.begin() + at + 4 + n));
      at += 4 + n;
    }
    sent_->bytes.clear();
    return frames;
  }
  // The VR_REQUEST frames in what was sent since the last call.
  std::vector<ChunkID::Key> SentRequests() {
    std::vector<ChunkID::Key> keys;
    for (const auto& [id, payload] : SentFrames()) {
      if (id != PeerWire::VR_REQUEST || payload.size() != 12) continue;
      keys.push_back({LoadBigEndian32(&payload[0]), LoadBigEndian32(&payload[4]),
                      LoadBigEndian32(&payload[8]), 0});
    }
    return keys;
  }
  // A seed of content on disk.
  TorrentFile& MakeSeed(const std::string& content, uint64_t pieceSize) {
    folder_.Write("file.bin", content);
    const uint64_t pieces = (content.size() + pieceSize - 1) / pieceSize;
    TorrentFile& torrent = Make(content.size(), pieceSize, [&](TorrentFile::InitArgs& args,
                                                               TorrentFile&) {
      args.exists_on_disk = true;
      args.present_bits.assign((pieces + 7) / 8, 0xFF);
      args.present_count = pieces;
    });
    torrent.SwitchState(TorrentFile::SEED);
    return torrent;
  }
  // Runs the deferred activations, the reads and the sends until no read is
  // in flight.
  void Serve() {
    for (int round = 0; round < 3; ++round) {
      network_.Settle();
      ASSERT_TRUE(Pump([this] { return torrent_->GetReadsInFlight() == 0; }));
    }
    network_.Settle();
  }
  std::set<uint64_t> RemotePieces() const {
    std::set<uint64_t> pieces;
    const std::vector<uint8_t>& bits = connection_->GetRemoteBits();
    for (uint64_t p = 0; p < bits.size() * 8; ++p) {
      if ((bits[p / 8] >> (p % 8)) & 1) pieces.insert(p);
    }
    return pieces;
  }

  HandDrivenNetwork network_;
  std::shared_ptr<SyncPeer> peer_;
  std::shared_ptr<PeerConnection> connection_;
  std::weak_ptr<PeerConnection> accepted_;
  // What Connect's connection sent before the test's part.
  std::string handshakeHex_;
  ConnectionTestWire* wire_ = nullptr;
  std::shared_ptr<ConnectionTestWire::Record> sent_ = std::make_shared<ConnectionTestWire::Record>();
};

TEST_F(PeerConnectionDispatchTest, PieceStateMessagesSetThePeersPiecesAndTheirAvailability) {
  using Frames = std::vector<std::pair<uint8_t, std::vector<uint8_t>>>;
  struct Case {
    const char* name;
    Frames frames;
    std::set<uint64_t> pieces;
    uint64_t haveCount;
    std::string reason;
    const char* logLine;
  };
  const Case cases[] = {
      {"bitfield C0 40", {{PeerWire::VR_BITFIELD, {0xC0, 0x40}}}, {0, 1, 9}, 3, "", nullptr},
      {"bitfield with its spare bits set", {{PeerWire::VR_BITFIELD, {0xC0, 0x7F}}}, {0, 1, 9}, 3,
       "", nullptr},
      {"bitfield of 1 byte", {{PeerWire::VR_BITFIELD, {0xC0}}}, {}, 0,
       "VR_BITFIELD size != _num_pieces", nullptr},
      {"bitfield of 3 bytes", {{PeerWire::VR_BITFIELD, {0xC0, 0x40, 0}}}, {}, 0,
       "VR_BITFIELD size != _num_pieces", nullptr},
      {"have of piece 10", {{PeerWire::VR_HAVE, ConnectionTestWords({10})}}, {}, 0,
       "VR_HAVE have >= _num_pieces", nullptr},
      {"have twice",
       {{PeerWire::VR_HAVE, ConnectionTestWords({3})}, {PeerWire::VR_HAVE, ConnectionTestWords({3})}},
       {3}, 1, "", "Got Bad Have 3"},
      {"have after a bitfield",
       {{PeerWire::VR_BITFIELD, {0xC0, 0x40}}, {PeerWire::VR_HAVE, ConnectionTestWords({5})}},
       {0, 1, 5, 9}, 4, "", nullptr},
      {"have all", {{PeerWire::VR_HAVE_ALL, {}}}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10, "", nullptr},
      {"have all then none", {{PeerWire::VR_HAVE_ALL, {}}, {PeerWire::VR_HAVE_NONE, {}}}, {}, 0, "",
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A seed with nothing to ask: no requests get in the way.
    TorrentFile& torrent = MakeTorrent(10, 16384, TorrentFile::SEED);
    LogCapture log(0xFFFFFFFFu);
    Connect(torrent);
    for (const auto& [id, payload] : c.frames) FeedFrame(id, payload);
    EXPECT_EQ(connection_->GetDisconnectReason(), c.reason);
    if (c.logLine != nullptr) {
      EXPECT_TRUE(log.Contains(c.logLine));
    }
    if (c.reason.empty()) {
      EXPECT_EQ(RemotePieces(), c.pieces);
      EXPECT_EQ(connection_->GetRemoteHaveCount(), c.haveCount);
      EXPECT_EQ((connection_->GetFlags() & PeerConnection::kPeerHasAll) != 0, c.haveCount == 10);
    }
    // The torrent counts each connection's pieces once, and none after it
    // closed.
    for (uint64_t p = 0; p < 10; ++p) {
      EXPECT_EQ(torrent.GetAvailability(p), c.reason.empty() && c.pieces.count(p) != 0 ? 1 : 0)
          << p;
    }
    Close();
    for (uint64_t p = 0; p < 10; ++p) EXPECT_EQ(torrent.GetAvailability(p), 0) << p;
    Destroy();
  }
}

// The peer's pieces reach the torrent's lazy indexing: a download waiting
// for metadata whose first peer has pieces and no metadata starts without it,
// by a bitfield or by a have-all.
TEST_F(PeerConnectionDispatchTest, APeersPieceStateTellsTheTorrentHowManyPiecesThePeerHas) {
  const struct {
    const char* name;
    uint8_t id;
    std::vector<uint8_t> payload;
    const char* line;
  } cases[] = {
      {"bitfield", PeerWire::VR_BITFIELD, {0xC0, 0x40}, "has 3 pieces and no meta"},
      {"have all", PeerWire::VR_HAVE_ALL, {}, "has 10 pieces and no meta"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TorrentFile& torrent = MakeTorrent(10, 16384, TorrentFile::REC_METADATA);
    torrent.SetWantMeta(true, false);
    Connect(torrent);
    LogCapture log(LogCategory::kFiles);
    FeedFrame(c.id, c.payload);
    EXPECT_EQ(connection_->GetDisconnectReason(), "");
    EXPECT_TRUE(log.Contains(c.line));
    EXPECT_EQ(torrent.GetState(), TorrentFile::DOWNLOAD);
    EXPECT_TRUE(torrent.IsLazyIndexing());
    Close();
    Destroy();
  }
}

TEST_F(PeerConnectionDispatchTest, ThePieceStateSentAfterTheHandshakeOffersWhatTheTorrentMayServe) {
  struct Case {
    const char* name;
    std::vector<uint64_t> present;
    bool seedPartial;
    std::string sent;
  };
  const Case cases[] = {
      {"no piece", {}, true, "000000010F"},
      {"every piece", {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, true, "000000010E"},
      {"pieces 0, 1 and 9", {0, 1, 9}, true, "0000000305C040"},
      {"a partial file, not offered", {0, 1, 9}, false, "000000010F"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TorrentFile& torrent = MakeTorrent(10, 16384, TorrentFile::SEED, c.present);
    torrent.GetSettings().seed_partially_completed_files = c.seedPartial;
    Connect(torrent);
    const std::string sent = handshakeHex_;
    // The login came first.
    const std::string login = ConnectionTestHex(PeerWire::kIdentV2);
    ASSERT_EQ(sent.substr(0, login.size()), login);
    EXPECT_EQ(sent.substr(sent.size() - c.sent.size()), c.sent);
    Close();
    Destroy();
  }
}

TEST_F(PeerConnectionDispatchTest, AnnouncedPiecesWaitFiftyMillisecondsForOthersWhileRequestsArePending) {
  // 20 pieces of 2 chunks: the peer has all, so requests stay pending.
  TorrentFile& torrent = MakeTorrent(20, 65536, TorrentFile::DOWNLOAD);
  Connect(torrent);
  FeedFrame(PeerWire::VR_HAVE_ALL, {});
  ASSERT_FALSE(connection_->GetPendingRequests().empty());
  SentHex();
  TakeWrites();

  for (uint64_t piece : {3, 4, 5}) connection_->AnnounceHave(piece);
  network_.Settle();
  EXPECT_EQ(SentHex(), "");
  // Once the deadline passed, the tick sends the three as one write.
  dispatchTestNanos += 50000000;
  connection_->OnTick();
  network_.Settle();
  const std::vector<size_t> writes = TakeWrites();
  EXPECT_EQ(std::count(writes.begin(), writes.end(), 27u), 1) << testing::PrintToString(writes);
  EXPECT_NE(SentHex().find("000000050400000003000000050400000004000000050400000005"),
            std::string::npos);

  // Ten go out as soon as the tenth is batched; the eleventh starts anew.
  for (uint64_t piece = 6; piece < 17; ++piece) connection_->AnnounceHave(piece);
  network_.Settle();
  EXPECT_EQ(TakeWrites(), std::vector<size_t>{90});
  // A piece announced twice goes out once.
  connection_->AnnounceHave(16);
  dispatchTestNanos += 50000000;
  connection_->OnTick();
  network_.Settle();
  const std::string sent = SentHex();
  const std::string sixteen = "000000050400000010";
  const size_t first = sent.find(sixteen);
  ASSERT_NE(first, std::string::npos);
  EXPECT_EQ(sent.find(sixteen, first + 1), std::string::npos);
}

TEST_F(PeerConnectionDispatchTest, AnnouncedPiecesGoOutAtOnceWithoutPendingRequests) {
  TorrentFile& torrent = MakeTorrent(10, 16384, TorrentFile::SEED);
  Connect(torrent);
  connection_->AnnounceHave(2);
  connection_->AnnounceHave(7);
  network_.Settle();
  EXPECT_EQ(TakeWrites(), (std::vector<size_t>{9, 9}));
  EXPECT_EQ(SentHex(), "000000050400000002000000050400000007");
}

TEST_F(PeerConnectionDispatchTest, BadPieceReportsTravelBothWays) {
  TorrentFile& torrent = MakeTorrent(10, 16384, TorrentFile::SEED);
  Connect(torrent);
  connection_->SendBadPiece(7);
  network_.Settle();
  EXPECT_EQ(SentHex(), "000000051500000007");

  // Piece 7 was never sent on this connection: the report is read and
  // ignored, and the connection stays.
  LogCapture log(0xFFFFFFFFu);
  FeedFrame(PeerWire::VR_BAD_PIECE, ConnectionTestWords({7}));
  EXPECT_TRUE(log.Contains("bad piece 7 was never sent on this connection: report ignored"));
  EXPECT_FALSE(log.Contains("] got bad piece 7"));
  EXPECT_EQ(connection_->GetDisconnectReason(), "");
}

// A peer's report that a piece it had of us was bad makes the torrent check
// its own copy against the hash it knows of the piece: the piece hash, or
// the hash it computed of a piece it downloaded without metadata; with
// neither nothing is read. Pieces 1 and 2 are present (and, in the last
// row, both bad); only piece 1 was sent on the connection, and a report of
// piece 2 is ignored.
TEST_F(PeerConnectionDispatchTest, ABadPieceReportIsCheckedAgainstTheHashTheTorrentKnows) {
  enum class Kind { kSeedWithoutHashes, kDownloadWithoutMetadata, kSeed };
  struct Case {
    const char* name;
    Kind kind;
    bool badCopy;
    bool reads;
    int32_t error;
    const char* line;
  };
  const Case cases[] = {
      {"a seeder before its hashes are known", Kind::kSeedWithoutHashes, false, false,
       TorrentFile::ERROR_NO_ERROR,
       "bad piece 1 reported, its hash is not known here: not checked"},
      {"a download without metadata", Kind::kDownloadWithoutMetadata, false, true,
       TorrentFile::ERROR_NO_ERROR, "bad piece 1 reported, our copy is sound"},
      {"a seeder with hashes and a good copy", Kind::kSeed, false, true,
       TorrentFile::ERROR_NO_ERROR, "bad piece 1 reported, our copy is sound"},
      // Its file changed under the entry: it is indexed again.
      {"a seeder with hashes and a bad copy", Kind::kSeed, true, true,
       TorrentFile::ERROR_BAD_PIECE_HASH,
       "bad piece 1 reported, our copy differs from its hash: the file is indexed again"},
  };
  const std::string content = SeededBytes(4 * 16384, 41);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TorrentFile* torrent = nullptr;
    if (c.kind == Kind::kDownloadWithoutMetadata) {
      // Its first peer has every piece and no metadata: the download goes
      // on without it, and pieces 1 and 2 arrive from that peer.
      torrent = &MakeTorrent(4, 16384, TorrentFile::REC_METADATA);
      torrent->SetWantMeta(true, false);
      Connect(*torrent);
      FeedFrame(PeerWire::VR_HAVE_ALL, {});
      ASSERT_EQ(torrent->GetState(), TorrentFile::DOWNLOAD);
      for (const ChunkID::Key& key : SentRequests()) {
        if (key.piece != 1 && key.piece != 2) continue;
        std::vector<uint8_t> payload = ConnectionTestWords(
            {static_cast<uint32_t>(key.piece), static_cast<uint32_t>(key.offset)});
        const size_t at = key.piece * 16384 + key.offset;
        payload.insert(payload.end(), content.begin() + at, content.begin() + at + key.length);
        FeedFrame(PeerWire::VR_PIECE, payload);
      }
      ASSERT_TRUE(Pump([&] { return torrent->HasPiece(1) && torrent->HasPiece(2); }));
      ASSERT_TRUE(torrent->GetPieceHashIndex()[1].expected_hash.empty());
    } else {
      torrent = &MakeSeed(content, 16384);
      if (c.kind == Kind::kSeed) {
        SetPieceHashes(*torrent, content);
      } else {
        torrent->SetWantMeta(false, false);
      }
      if (c.badCopy) {
        std::string changed = content;
        changed[16384 + 5] ^= 1;
        changed[2 * 16384 + 5] ^= 1;
        folder_.Write("file.bin", changed);
      }
      Connect(*torrent);
    }
    FeedFrame(PeerWire::VR_REQUEST, ConnectionTestWords({1, 0, 16384}));
    Serve();
    size_t pieces = 0;
    for (const auto& [id, payload] : SentFrames()) pieces += id == PeerWire::VR_PIECE;
    ASSERT_EQ(pieces, 1u);
    ASSERT_TRUE(Settle());
    const uint64_t published = torrent->GetPublishedHaveCount();

    // The test's thread is the core thread, whose lock an error is raised
    // under.
    ScopedCoreLock core;
    LogCapture log(0xFFFFFFFFu);
    FeedFrame(PeerWire::VR_BAD_PIECE, ConnectionTestWords({2}));
    EXPECT_TRUE(log.Contains("bad piece 2 was never sent on this connection: report ignored"));
    EXPECT_EQ(torrent->GetIoRefs(), 0);
    FeedFrame(PeerWire::VR_BAD_PIECE, ConnectionTestWords({1}));
    // The re-hash reads the piece from disk.
    EXPECT_EQ(torrent->GetIoRefs(), c.reads ? 1 : 0);
    ASSERT_TRUE(Settle());
    EXPECT_EQ(torrent->GetFileErrorCode(), c.error);
    EXPECT_TRUE(log.Contains(c.line));
    if (c.error == TorrentFile::ERROR_NO_ERROR) {
      EXPECT_EQ(torrent->GetPublishedHaveCount(), published);
      EXPECT_EQ(connection_->GetDisconnectReason(), "");
    }
    for (const std::string& line : log.Lines()) {
      if (line.find("assert failed") != std::string::npos) ADD_FAILURE() << line;
    }
    Close();
    Destroy();
  }
}

// Reports of every piece of a sound file are checked four at a time, each
// with a read and a buffer of one piece, until three of the peer's reports
// proved false: its other reports are then dropped unread.
TEST_F(PeerConnectionDispatchTest, BadPieceReportsOfManyPiecesAreCheckedFourAtATime) {
  constexpr uint32_t kPieces = 64;
  const std::string content = SeededBytes(kPieces * 16384, 43);
  TorrentFile& torrent = MakeSeed(content, 16384);
  SetPieceHashes(torrent, content);
  Connect(torrent);
  std::vector<uint8_t> burst;
  for (uint32_t piece = 0; piece < kPieces; ++piece) {
    const std::vector<uint8_t> frame =
        ConnectionTestFrame(PeerWire::VR_REQUEST, ConnectionTestWords({piece, 0, 16384}));
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  wire_->Feed(burst);
  Serve();
  ASSERT_EQ(connection_->GetBytesUploaded(), kPieces * 16384u);
  ASSERT_TRUE(Settle());

  LogCapture log(LogCategory::kFiles);
  burst.clear();
  for (uint32_t piece = 0; piece < kPieces; ++piece) {
    const std::vector<uint8_t> frame =
        ConnectionTestFrame(PeerWire::VR_BAD_PIECE, ConnectionTestWords({piece}));
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  wire_->Feed(burst);
  network_.Settle();
  EXPECT_EQ(torrent.GetIoRefs(), 4);
  int32_t most = 0;
  ASSERT_TRUE(Pump([&] {
    most = std::max(most, torrent.GetIoRefs());
    return torrent.GetIoRefs() == 0;
  }));
  EXPECT_LE(most, 4) << "most in flight";
  EXPECT_GE(torrent.GetRehashCount(), PeerBlame::kFalseReports);
  EXPECT_LT(torrent.GetRehashCount(), PeerBlame::kFalseReports + TorrentFile::kMaxRehashesInFlight);
  EXPECT_EQ(log.CountContaining("reported 3 sound pieces as bad: its reports for this file are "
                                "ignored for 600 s"),
            1u);
  EXPECT_FALSE(torrent.HasError());
}

// ---- The request pipeline

TEST_F(PeerConnectionDispatchTest, ARefillIsOneWriteOfEveryRequestItChose) {
  // 4 pieces of 1 MiB; the least byte limit (1 MiB) holds 32 chunks.
  TorrentFile& torrent = MakeTorrent(4, 1 << 20, TorrentFile::DOWNLOAD);
  Connect(torrent);
  FeedFrame(PeerWire::VR_HAVE_ALL, {});
  EXPECT_EQ(TakeWrites(), std::vector<size_t>{32 * 17});
  const std::vector<ChunkID::Key> requests = SentRequests();
  ASSERT_EQ(requests.size(), 32u);
  for (size_t i = 0; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].piece, 0u);
    EXPECT_EQ(requests[i].offset, i * 32768);
    EXPECT_EQ(requests[i].length, 32768u);
  }
  EXPECT_EQ(connection_->GetPendingBytes(), 1u << 20);
  // Pending at the limit: nothing more is asked.
  connection_->OnTick();
  network_.Settle();
  EXPECT_TRUE(SentRequests().empty());
}

TEST_F(PeerConnectionDispatchTest, TheRequestLimitsLowWaterMarkStopsARefill) {
  // With reqq 1024 the mark is 819 requests pending or received.
  struct Case {
    uint64_t first;
    uint64_t more;
  };
  for (const Case c : {Case{818, 206}, Case{819, 0}}) {
    SCOPED_TRACE(c.first);
    TorrentFile& torrent = MakeTorrent(40, 1 << 20, TorrentFile::DOWNLOAD);
    Connect(torrent);
    connection_->SetByteLimit(c.first * 32768);
    FeedFrame(PeerWire::VR_HAVE_ALL, {});
    EXPECT_EQ(SentRequests().size(), c.first);
    connection_->SetByteLimit(uint64_t{1} << 30);
    connection_->OnTick();
    network_.Settle();
    EXPECT_EQ(SentRequests().size(), c.more);
    Close();
    Destroy();
  }
}

// A byte limit of 2 GiB or more (a range of a large write aggregation)
// still leaves a budget: the count limit alone ends the refill.
TEST_F(PeerConnectionDispatchTest, AByteLimitOfTwoGiBOrMoreStillAsksForChunks) {
  const uint64_t limits[] = {uint64_t{1} << 31, uint64_t{1} << 32, (uint64_t{1} << 32) + 5 * 32768};
  for (const uint64_t limit : limits) {
    SCOPED_TRACE(limit);
    TorrentFile& torrent = MakeTorrent(40, 1 << 20, TorrentFile::DOWNLOAD);
    Connect(torrent);
    connection_->SetByteLimit(limit);
    FeedFrame(PeerWire::VR_HAVE_ALL, {});
    // reqq 1024: as many requests as the count budget allows.
    EXPECT_EQ(SentRequests().size(), 1024u);
    EXPECT_EQ(connection_->GetPendingBytes(), 1024u * 32768);
    Close();
    Destroy();
  }
}

TEST_F(PeerConnectionDispatchTest, TheByteLimitFollowsTheMeasuredSpeed) {
  struct Case {
    const char* name;
    uint64_t elapsedMicros;
    uint64_t speed;
    uint64_t limit;
  };
  const Case cases[] = {
      // 1 MiB received in the half second since the last request was written.
      {"2 MiB/s", 500000, 2097152, 4194304},
      // So slow the speed rounds to 0: the limit stays at the least.
      {"speed 0", 2000000000000, 0, 1048576},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TorrentFile& torrent = MakeTorrent(4, 1 << 20, TorrentFile::DOWNLOAD);
    Connect(torrent);
    FeedFrame(PeerWire::VR_HAVE_ALL, {});
    const std::vector<ChunkID::Key> requests = SentRequests();
    ASSERT_EQ(requests.size(), 32u);
    dispatchTestMicros += c.elapsedMicros;
    for (const ChunkID::Key& key : requests) {
      std::vector<uint8_t> payload = ConnectionTestWords({static_cast<uint32_t>(key.piece),
                                                          static_cast<uint32_t>(key.offset)});
      payload.resize(payload.size() + key.length, 0x5A);
      FeedFrame(PeerWire::VR_PIECE, payload);
    }
    EXPECT_EQ(connection_->GetDisconnectReason(), "");
    EXPECT_EQ(connection_->GetMaxSpeed(), c.speed);
    EXPECT_EQ(connection_->GetByteLimit(), c.limit);
    EXPECT_EQ(connection_->GetMinRtt(), c.elapsedMicros);
    Close();
    Destroy();
  }
}

// Received chunks wait for the disk in the disk pools' write queue, which
// other downloads share. Once their writes bring it to its bound the
// connection asks for nothing more, whatever its byte limit allows; the
// writes that complete ask again, without waiting for a tick.
TEST_F(PeerConnectionDispatchTest, AFullDiskWriteQueuePausesRequestsUntilWritesComplete) {
  TorrentFile& torrent = MakeTorrent(4, 1 << 20, TorrentFile::DOWNLOAD);
  Connect(torrent);
  // Other downloads' writes, 1 MiB short of the bound.
  auto others = std::make_shared<DiskIO::QueuedWrite>(disk_, DiskIO::kMaxQueuedWriteBytes - 1048576);
  FeedFrame(PeerWire::VR_HAVE_ALL, {});
  const std::vector<ChunkID::Key> requests = SentRequests();
  ASSERT_EQ(requests.size(), 32u);
  // The 32 chunks (1 MiB) fill the queue; their writes wait for the pump.
  for (size_t i = 0; i < 32; ++i) {
    std::vector<uint8_t> payload = ConnectionTestWords(
        {static_cast<uint32_t>(requests[i].piece), static_cast<uint32_t>(requests[i].offset)});
    payload.resize(payload.size() + requests[i].length, 0x5A);
    FeedFrame(PeerWire::VR_PIECE, payload);
  }
  ASSERT_TRUE(disk_->IsWriteQueueFull());
  connection_->SetByteLimit(uint64_t{64} << 20);
  connection_->OnTick();
  network_.Settle();
  EXPECT_TRUE(SentRequests().empty()) << "asked with the write queue full";
  EXPECT_EQ(connection_->GetByteLimit(), uint64_t{64} << 20);
  // The chunks' writes (and the piece's hash) complete: the queue drains
  // below its bound and the connection asks again at once, the next piece
  // counted whole from its first request.
  ASSERT_TRUE(Pump([&] {
    network_.Settle();
    return !sent_->bytes.empty();
  }));
  EXPECT_FALSE(SentRequests().empty()) << "no request once the writes completed";
  EXPECT_EQ(torrent.GetHaveCount(), 1u);
  others.reset();
  EXPECT_GT(torrent.GetCachedPieceHoldBytes(), 0u);
  EXPECT_EQ(disk_->GetQueuedWriteBytes(), torrent.GetCachedPieceHoldBytes());
}

// However large the measured speed makes the byte limit, what a connection
// asks lands in the disk queue: it asks no more than the queue's room.
TEST_F(PeerConnectionDispatchTest, RequestsAskNoMoreThanTheDiskQueueTakes) {
  TorrentFile& torrent = MakeTorrent(40, 1 << 20, TorrentFile::DOWNLOAD);
  Connect(torrent);
  auto others = std::make_shared<DiskIO::QueuedWrite>(disk_, DiskIO::kMaxQueuedWriteBytes - 2097152);
  connection_->SetByteLimit(uint64_t{64} << 20);
  FeedFrame(PeerWire::VR_HAVE_ALL, {});
  uint64_t asked = 0;
  for (const ChunkID::Key& key : SentRequests()) asked += key.length;
  EXPECT_GT(asked, 0u);
  EXPECT_LE(asked, 2097152u);
  EXPECT_EQ(connection_->GetPendingBytes(), asked);
}

// A written piece whose hash reads its cached buffer still holds that
// buffer: pieces arriving faster than their hashes end count against the
// same bound until each hash ends, and a hash that ends below it asks again
// without waiting for a tick. Every piece is still hashed and kept.
TEST_F(PeerConnectionDispatchTest, PiecesWaitingForTheirHashesCountAgainstTheDiskQueueBound) {
  constexpr uint64_t kPieces = 16;
  constexpr uint64_t kPiece = 1 << 20;
  constexpr uint64_t kRoom = 4 * kPiece;
  const std::string content = PatternContent(kPieces * kPiece);
  TorrentFile& torrent = MakeTorrent(kPieces, kPiece, TorrentFile::DOWNLOAD);
  SetPieceHashes(torrent, content);
  Connect(torrent);
  auto others = std::make_shared<DiskIO::QueuedWrite>(disk_, DiskIO::kMaxQueuedWriteBytes - kRoom);
  FeedFrame(PeerWire::VR_HAVE_ALL, {});
  const auto feed = [&](const std::vector<ChunkID::Key>& keys) {
    FeedContent(keys, content, kPiece);
  };
  // Writes complete, hashes do not (their completions are not drained):
  // every request answered as soon as it is sent, until none goes out
  // with every received chunk written.
  uint64_t received = 0;
  uint64_t mostAsked = 0;
  for (;;) {
    DrainWritesUntilAsked();
    mostAsked = std::max(mostAsked, connection_->GetPendingBytes());
    const std::vector<ChunkID::Key> keys = SentRequests();
    if (keys.empty()) break;
    for (const ChunkID::Key& key : keys) received += key.length;
    feed(keys);
    ASSERT_LT(received, content.size()) << "every piece taken while none was hashed";
  }
  ASSERT_EQ(connection_->GetPendingBytes(), 0u);
  ASSERT_TRUE(disk_->IsWriteQueueFull()) << "paused below the bound";
  EXPECT_EQ(torrent.GetHaveCount(), 0u);
  // Past the bound by at most what was asked while below it.
  EXPECT_LE(received, kRoom + mostAsked);
  EXPECT_LE(disk_->GetQueuedWriteBytes(), DiskIO::kMaxQueuedWriteBytes + mostAsked);
  // Hashes end: requests go out again without a tick, and the file
  // completes.
  ASSERT_TRUE(Pump([&] {
    network_.Settle();
    return !sent_->bytes.empty();
  })) << "no request once the hashes ended";
  ASSERT_TRUE(CompleteFrom(torrent, content, kPiece)) << torrent.GetHaveCount() << " pieces";
  others.reset();
  ASSERT_TRUE(Settle());
  EXPECT_EQ(disk_->GetQueuedWriteBytes(), 0u);
}

// Every piece the cache holds a buffer for counts whole against the disk
// queue's bound from its first request until its hash ends, however little
// of it has arrived: pieces larger than a request batch, writes completing
// and hashes held, each batch answered. The cache's bytes stay within the
// count, the count within the bound and a piece, and once the hashes end the
// file completes (the pieces at the bound still get their chunks).
TEST_F(PeerConnectionDispatchTest, CachedPiecesCountWholeFromTheirFirstRequestWhileTheDiskIsHeld) {
  constexpr uint64_t kPieces = 12;
  constexpr uint64_t kPiece = 4 << 20;
  constexpr uint64_t kRoom = 6 << 20;
  const std::string content = PatternContent(kPieces * kPiece);
  TorrentFile& torrent = MakeTorrent(kPieces, kPiece, TorrentFile::DOWNLOAD);
  SetPieceHashes(torrent, content);
  Connect(torrent);
  auto others = std::make_shared<DiskIO::QueuedWrite>(disk_, DiskIO::kMaxQueuedWriteBytes - kRoom);
  connection_->SetByteLimit(uint64_t{64} << 20);
  FeedFrame(PeerWire::VR_HAVE_ALL, {});
  const auto feed = [&](const std::vector<ChunkID::Key>& keys) {
    FeedContent(keys, content, kPiece);
  };
  const auto check = [&](uint64_t batch) {
    const uint64_t counted = disk_->GetQueuedWriteBytes() - (DiskIO::kMaxQueuedWriteBytes - kRoom);
    EXPECT_LE(cache_->GetTotal(), counted) << "batch " << batch;
    EXPECT_LE(counted, kRoom + kPiece + connection_->GetByteLimit()) << "batch " << batch;
    EXPECT_LE(cache_->GetTotal(), kRoom + kPiece) << "batch " << batch;
  };
  // Writes complete, hashes do not: answered batch by batch until nothing
  // more is asked with every received chunk written.
  uint64_t batches = 0;
  for (;; ++batches) {
    ASSERT_LT(batches, 10000u);
    DrainWritesUntilAsked();
    check(batches);
    const std::vector<ChunkID::Key> keys = SentRequests();
    if (keys.empty()) break;
    feed(keys);
    check(batches);
  }
  EXPECT_EQ(torrent.GetHaveCount(), 0u);
  EXPECT_GT(cache_->GetTotal(), 0u);
  // Hashes end: the file completes.
  ASSERT_TRUE(CompleteFrom(torrent, content, kPiece)) << torrent.GetHaveCount() << " pieces";
  others.reset();
  ASSERT_TRUE(Settle());
  EXPECT_EQ(disk_->GetQueuedWriteBytes(), 0u);
}

// Pieces a peer left partly sent before it went keep their cached buffers
// counted while no one fetches them: another file, from a peer that sends
// everything, must still be asked for and complete while they wait, and
// they complete from a peer that has them.
TEST_F(PeerConnectionDispatchTest, PiecesAGonePeerLeftPartlySentDoNotStallAnotherFile) {
  constexpr uint64_t kPieces = 12;
  constexpr uint64_t kPiece = 1 << 20;
  constexpr uint64_t kRoom = 6 << 20;
  const std::string content = PatternContent(kPieces * kPiece);
  struct Case {
    const char* name;
    // Which of the chunks it was asked for the leaving peer sends.
    bool (*sends)(const ChunkID::Key& key, uint64_t pieceSize);
    // Whether it stays connected, silent, while the other file downloads.
    bool staysSilent;
  };
  const Case cases[] = {
      {"all but each piece's last chunk",
       [](const ChunkID::Key& key, uint64_t size) { return key.offset + key.length < size; },
       false},
      {"each piece's first chunk only",
       [](const ChunkID::Key& key, uint64_t) { return key.offset == 0; }, false},
      {"all but each piece's last chunk, then silent",
       [](const ChunkID::Key& key, uint64_t size) { return key.offset + key.length < size; }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TorrentFile& left = MakeTorrent(kPieces, kPiece, TorrentFile::DOWNLOAD);
    SetPieceHashes(left, content);
    Connect(left);
    auto others =
        std::make_shared<DiskIO::QueuedWrite>(disk_, DiskIO::kMaxQueuedWriteBytes - kRoom);
    connection_->SetByteLimit(uint64_t{64} << 20);
    FeedFrame(PeerWire::VR_HAVE_ALL, {});
    // Until a request goes out or every received chunk is written: what it
    // withholds stays pending.
    const auto writtenOrAsked = [&] {
      network_.Settle();
      if (!sent_->bytes.empty()) return true;
      return std::all_of(
          left.GetDownloadPieces().begin(), left.GetDownloadPieces().end(),
          [](const DownloadPiece* piece) { return piece->chunks_to_write == piece->chunks_to_receive; });
    };
    for (uint64_t batch = 0;; ++batch) {
      ASSERT_LT(batch, 10000u);
      ASSERT_TRUE(Pump(writtenOrAsked));
      std::vector<ChunkID::Key> keys = SentRequests();
      std::erase_if(keys, [&](const ChunkID::Key& key) { return !c.sends(key, kPiece); });
      if (keys.empty()) break;
      FeedContent(keys, content, kPiece);
    }
    ASSERT_FALSE(left.GetDownloadPieces().empty());
    EXPECT_EQ(left.GetHaveCount(), 0u);
    std::shared_ptr<PeerConnection> silent;
    if (c.staysSilent) {
      silent = std::move(connection_);
    } else {
      Close();
    }
    std::shared_ptr<TorrentFile> next = MakeAt(folder_ / "next.bin", kPieces * kPiece, kPiece);
    next->SwitchState(TorrentFile::DOWNLOAD);
    SetPieceHashes(*next, content);
    Connect(*next);
    connection_->SetByteLimit(uint64_t{64} << 20);
    FeedFrame(PeerWire::VR_HAVE_ALL, {});
    EXPECT_TRUE(CompleteFrom(*next, content, kPiece)) << next->GetHaveCount() << " pieces";
    Close();
    next->Remove("test over");
    ASSERT_TRUE(Pump(
        [&] { return next->GetIoRefs() == 0 && !next->GetFileStorage()->HasOpenHandle(); }));
    next.reset();
    if (silent != nullptr) {
      silent->Disconnect("test over", SE_NO_ERROR);
      silent.reset();
      network_.Settle();
    }
    // The pieces left behind complete, read back for their hashes.
    Connect(left);
    connection_->SetByteLimit(uint64_t{64} << 20);
    FeedFrame(PeerWire::VR_HAVE_ALL, {});
    EXPECT_TRUE(CompleteFrom(left, content, kPiece)) << left.GetHaveCount() << " pieces";
    Close();
    Destroy();
    others.reset();
    ASSERT_TRUE(Settle());
    EXPECT_EQ(disk_->GetQueuedWriteBytes(), 0u);
  }
}

TEST_F(PeerConnectionDispatchTest, AnswersThatMatchNoPendingRequest) {
  TorrentFile& torrent = MakeTorrent(1, 65536, TorrentFile::DOWNLOAD);
  Connect(torrent);
  FeedFrame(PeerWire::VR_HAVE_ALL, {});

  ASSERT_EQ(SentRequests().size(), 2u);
  // Another length than asked: dropped, the request stays pending.
  LogCapture log(0xFFFFFFFFu);
  std::vector<uint8_t> shorter = ConnectionTestWords({0, 0});
  shorter.resize(8 + 16384, 1);
  FeedFrame(PeerWire::VR_PIECE, shorter);
  EXPECT_TRUE(log.Contains("Got unrequested piece : 0:0->16384"));
  EXPECT_EQ(connection_->GetPendingRequests().size(), 2u);
  // A rejected request goes back to the picker, which gives it again.
  FeedFrame(PeerWire::VR_REJECT, ConnectionTestWords({0, 32768, 32768}));
  EXPECT_TRUE(log.Contains("Got Reject: 0:32768->32768"));
  EXPECT_EQ(connection_->GetDisconnectReason(), "");
  // A reject of nothing asked ends the connection.
  FeedFrame(PeerWire::VR_REJECT, ConnectionTestWords({0, 100, 32768}));
  EXPECT_EQ(connection_->GetDisconnectReason(), "Invalid VR_REJECT");
}

TEST_F(PeerConnectionDispatchTest, DataBeyondItsPieceEndsTheConnection) {
  TorrentFile& torrent = MakeTorrent(1, 65536, TorrentFile::DOWNLOAD);
  Connect(torrent);
  FeedFrame(PeerWire::VR_HAVE_ALL, {});
  std::vector<uint8_t> payload = ConnectionTestWords({0, 65536 - 100});
  payload.resize(8 + 101, 1);
  FeedFrame(PeerWire::VR_PIECE, payload);
  EXPECT_EQ(connection_->GetDisconnectReason(), "Invalid VR_PIECE");
}

TEST_F(PeerConnectionDispatchTest, AChunkWhosePieceLostItsRecordLeavesThePendingBytes) {
  TorrentFile& torrent = MakeTorrent(1, 65536, TorrentFile::DOWNLOAD);
  Connect(torrent);
  FeedFrame(PeerWire::VR_HAVE_ALL, {});
  const std::vector<ChunkID::Key> requests = SentRequests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(connection_->GetPendingBytes(), 65536u);
  // The torrent takes both chunks back without telling the connection (its
  // record goes with them), and no new request may follow.
  connection_->SetNoRequests();
  for (const PeerConnection::PendingRequest& request : connection_->GetPendingRequests()) {
    torrent.ReturnRequest(request.key, false);
  }
  ASSERT_EQ(torrent.GetDownloadPiece(0), nullptr);
  LogCapture log(0xFFFFFFFFu);
  for (const ChunkID::Key& key : requests) {
    std::vector<uint8_t> payload = ConnectionTestWords(
        {static_cast<uint32_t>(key.piece), static_cast<uint32_t>(key.offset)});
    payload.resize(8 + key.length, 2);
    FeedFrame(PeerWire::VR_PIECE, payload);
  }
  EXPECT_TRUE(log.Contains("Got unwanted piece 0:0->32768 (dp==null)"));
  EXPECT_TRUE(connection_->GetPendingRequests().empty());
  EXPECT_EQ(connection_->GetPendingBytes(), 0u);
}

TEST_F(PeerConnectionDispatchTest, APickerWithNothingToGivePausesRequestsUntilTheNextTick) {
  // The torrent lacks piece 0 only, which the peer has.
  TorrentFile& torrent = MakeTorrent(2, 65536, TorrentFile::DOWNLOAD, {1});
  Connect(torrent);
  FeedFrame(PeerWire::VR_HAVE, ConnectionTestWords({1}));
  // Interest needs a wanted piece the peer has.
  EXPECT_EQ(connection_->GetFlags() & PeerConnection::kInterested, 0);
  EXPECT_TRUE(SentRequests().empty());
  FeedFrame(PeerWire::VR_HAVE, ConnectionTestWords({0}));
  EXPECT_EQ(SentRequests().size(), 2u);
  // Nothing left to pick: the next refill finds nothing and pauses.
  FeedFrame(PeerWire::VR_HAVE, ConnectionTestWords({1}));
  EXPECT_EQ(connection_->GetByteLimit(), 0u);
  // A chunk handed back meanwhile is not asked for again before the tick.
  FeedFrame(PeerWire::VR_REJECT, ConnectionTestWords({0, 32768, 32768}));
  EXPECT_TRUE(SentRequests().empty());
  connection_->OnTick();
  network_.Settle();
  EXPECT_EQ(connection_->GetByteLimit(), 1048576u);
  connection_->OnTick();
  network_.Settle();
  const std::vector<ChunkID::Key> again = SentRequests();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0].offset, 32768u);
}

TEST_F(PeerConnectionDispatchTest, AnAcceptedLoginIsAnsweredWithLoginAndPieceStateInThatOrder) {
  TorrentFile& torrent = MakeTorrent(10, 16384, TorrentFile::SEED, {0, 1, 9});
  LogCapture log(0xFFFFFFFFu);
  Accept([&](const std::string& path, const TorrentLoginRequisites&, uint32_t version) {
    EXPECT_EQ(path, "file.bin");
    EXPECT_EQ(version, 0x03000000u);
    return PeerConnection::TorrentLookup{&torrent, SE_NO_ERROR};
  });
  EXPECT_TRUE(log.Contains("Loaded torrent, handshake completed"));
  EXPECT_TRUE(log.Contains("Handshake completed, torrrent file="));
  EXPECT_EQ(connection_->GetTorrent(), &torrent);
  EXPECT_EQ(peer_->CountPendingConnections(), 0u);
  ASSERT_EQ(torrent.GetConnections().size(), 1u);
  EXPECT_EQ(torrent.GetConnections().front().get(), connection_.get());
  const std::string sent = SentHex();
  const std::string login = ConnectionTestHex(PeerWire::kIdentV2);
  EXPECT_EQ(sent.substr(0, login.size()), login);
  EXPECT_EQ(sent.substr(sent.size() - 14), "0000000305C040");
  // A second admission changes nothing.
  connection_->OnTorrentLoaded(&torrent, SE_NO_ERROR);
  network_.Settle();
  EXPECT_EQ(SentHex(), "");
  EXPECT_EQ(torrent.GetConnections().size(), 1u);
}

TEST_F(PeerConnectionDispatchTest, ALoginTheFinderRefusesGetsItsCodeAndTheClose) {
  Accept([](const std::string&, const TorrentLoginRequisites&, uint32_t) {
    return PeerConnection::TorrentLookup{nullptr, SE_TORRENT_FILE_NOT_FOUND};
  });
  const std::string name = SyncErrorToName(SE_TORRENT_FILE_NOT_FOUND);
  const std::string dict = "d5:error" + std::to_string(name.size()) + ":" + name + "e";
  char length[16];
  snprintf(length, sizeof(length), "%08zX", dict.size());
  EXPECT_EQ(SentHex(), ConnectionTestHex(PeerWire::kIdentV2) + length + ConnectionTestHex(dict));
  EXPECT_EQ(accepted_.lock(), nullptr);
}

TEST_F(PeerConnectionDispatchTest, AMessageWhileTheTorrentHoldsTheConnectionBackEndsIt) {
  // A torrent still loading parks the connection unbound.
  TorrentFile& torrent = MakeTorrent(10, 16384, TorrentFile::LOAD);
  Accept([&](const std::string&, const TorrentLoginRequisites&, uint32_t) {
    return PeerConnection::TorrentLookup{&torrent, SE_NO_ERROR};
  });
  EXPECT_EQ(torrent.GetPendingCount(), 1u);
  EXPECT_EQ(connection_->GetTorrent(), nullptr);
  FeedFrame(PeerWire::VR_HAVE_ALL, {});
  EXPECT_EQ(connection_->GetDisconnectReason(), "Out of order packet");
  // The torrent drops the closed one at its next pass.
  torrent.OnTick();
  EXPECT_EQ(torrent.GetPendingCount(), 0u);
}

TEST_F(PeerConnectionDispatchTest, ADisconnectGivesEveryPendingChunkBackUnmarked) {
  TorrentFile& torrent = MakeTorrent(1, 65536, TorrentFile::DOWNLOAD);
  Connect(torrent);
  FeedFrame(PeerWire::VR_HAVE_ALL, {});
  ASSERT_EQ(SentRequests().size(), 2u);
  ASSERT_NE(torrent.GetDownloadPiece(0), nullptr);
  Close();
  // Both chunks back: the record is gone and nothing counts the peer.
  EXPECT_EQ(torrent.GetDownloadPiece(0), nullptr);
  EXPECT_EQ(torrent.GetAvailability(0), 0);
  EXPECT_TRUE(torrent.GetConnections().empty());
}

// ---- Serving requests

std::string ServingTestContent(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
  return bytes;
}

// Pieces 0 to 2 of 16384 bytes and a last one of 1000.
constexpr size_t kServingFileSize = 3 * 16384 + 1000;

TEST_F(PeerConnectionDispatchTest, RequestsAreAnsweredWithTheirBytesOrEndTheConnection) {
  const std::string content = ServingTestContent(kServingFileSize);
  struct Case {
    const char* name;
    std::vector<uint32_t> request;  // piece, offset, length
    std::string reason;
  };
  const Case cases[] = {
      {"a chunk inside a piece", {1, 100, 5000}, ""},
      {"the end of the last, short piece", {3, 0, 1000}, ""},
      {"length 0", {1, 0, 0}, "Invalid VR_REQUEST"},
      {"one byte beyond the piece", {1, 16384 - 100, 101}, "Invalid VR_REQUEST"},
      {"beyond the last piece's end", {3, 0, 1001}, "Invalid VR_REQUEST"},
      {"a piece past the last", {4, 0, 10}, "Invalid VR_REQUEST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TorrentFile& torrent = MakeSeed(content, 16384);
    Connect(torrent);
    FeedFrame(PeerWire::VR_REQUEST, ConnectionTestWords({c.request[0], c.request[1], c.request[2]}));
    Serve();
    EXPECT_EQ(connection_->GetDisconnectReason(), c.reason);
    const std::vector<SentFrame> frames = SentFrames();
    if (c.reason.empty()) {
      ASSERT_EQ(frames.size(), 1u);
      EXPECT_EQ(frames[0].first, PeerWire::VR_PIECE);
      std::vector<uint8_t> expected = ConnectionTestWords({c.request[0], c.request[1]});
      const size_t at = size_t{c.request[0]} * 16384 + c.request[1];
      expected.insert(expected.end(), content.begin() + at, content.begin() + at + c.request[2]);
      EXPECT_EQ(frames[0].second, expected);
      EXPECT_EQ(connection_->GetBytesUploaded(), c.request[2]);
    } else {
      EXPECT_TRUE(frames.empty());
    }
    Close();
    Destroy();
  }
}

TEST_F(PeerConnectionDispatchTest, RequestsOfOneBurstAcrossAPieceBoundaryAreReadTogether) {
  const std::string content = ServingTestContent(kServingFileSize);
  TorrentFile& torrent = MakeSeed(content, 16384);
  Connect(torrent);
  std::vector<uint8_t> burst = ConnectionTestFrame(
      PeerWire::VR_REQUEST, ConnectionTestWords({0, 16384 - 4096, 4096}));
  const std::vector<uint8_t> second =
      ConnectionTestFrame(PeerWire::VR_REQUEST, ConnectionTestWords({1, 0, 8192}));
  // Not contiguous with the others: a read of its own.
  const std::vector<uint8_t> third =
      ConnectionTestFrame(PeerWire::VR_REQUEST, ConnectionTestWords({2, 100, 50}));
  burst.insert(burst.end(), second.begin(), second.end());
  burst.insert(burst.end(), third.begin(), third.end());
  wire_->Feed(burst);
  // The burst is delivered and its activation runs: the registry asks for
  // as much as its window holds, before any read completes.
  network_.Settle();
  EXPECT_EQ(torrent.GetReadsInFlight(), 2);
  EXPECT_EQ(peer_->GetRequestIssuer()->QueuedBytes(), 4096u + 8192 + 50);
  Serve();
  const std::vector<SentFrame> frames = SentFrames();
  ASSERT_EQ(frames.size(), 3u);
  // The two reads may end in either order; each answer names its span.
  std::map<std::pair<uint32_t, uint32_t>, std::string> answers;
  for (const auto& [id, payload] : frames) {
    EXPECT_EQ(id, PeerWire::VR_PIECE);
    answers[{LoadBigEndian32(&payload[0]), LoadBigEndian32(&payload[4])}] =
        std::string(payload.begin() + 8, payload.end());
  }
  const std::map<std::pair<uint32_t, uint32_t>, std::string> expected = {
      {{0, 16384 - 4096}, content.substr(16384 - 4096, 4096)},
      {{1, 0}, content.substr(16384, 8192)},
      {{2, 100}, content.substr(2 * 16384 + 100, 50)},
  };
  EXPECT_TRUE(answers == expected);
  EXPECT_EQ(peer_->GetRequestIssuer()->QueuedBytes(), 0u);
}

TEST_F(PeerConnectionDispatchTest, AFailedReadRejectsEveryRequestOfItsBatch) {
  const std::string content = ServingTestContent(kServingFileSize);
  TorrentFile& torrent = MakeSeed(content, 16384);
  Connect(torrent);
  // The file is cut short behind the agent's back.
  ASSERT_EQ(truncate((folder_ / "file.bin").c_str(), 100), 0);
  std::vector<uint8_t> burst = ConnectionTestFrame(
      PeerWire::VR_REQUEST, ConnectionTestWords({0, 16384 - 4096, 4096}));
  const std::vector<uint8_t> second =
      ConnectionTestFrame(PeerWire::VR_REQUEST, ConnectionTestWords({1, 0, 8192}));
  burst.insert(burst.end(), second.begin(), second.end());
  wire_->Feed(burst);
  Serve();
  std::vector<std::vector<uint8_t>> rejects;
  for (const auto& [id, payload] : SentFrames()) {
    if (id == PeerWire::VR_REJECT) rejects.push_back(payload);
    EXPECT_NE(id, PeerWire::VR_PIECE);
  }
  EXPECT_EQ(rejects, (std::vector<std::vector<uint8_t>>{
                         ConnectionTestWords({0, 16384 - 4096, 4096}),
                         ConnectionTestWords({1, 0, 8192})}));
  // Every byte left the issuer and the connection serves on.
  EXPECT_EQ(peer_->GetRequestIssuer()->GetTotalBytes(), 0u);
  EXPECT_EQ(connection_->GetIncomingRequests().LiveCount(), 0u);
  EXPECT_EQ(connection_->GetDisconnectReason(), "");
}

TEST_F(PeerConnectionDispatchTest, CancelledRequestsAreRejectedAndNeverRead) {
  const std::string content = ServingTestContent(kServingFileSize);
  TorrentFile& torrent = MakeSeed(content, 16384);
  Connect(torrent);
  LogCapture log(0xFFFFFFFFu);
  std::vector<uint8_t> burst =
      ConnectionTestFrame(PeerWire::VR_REQUEST, ConnectionTestWords({0, 0, 1000}));
  for (const std::vector<uint8_t>& frame :
       {ConnectionTestFrame(PeerWire::VR_REQUEST, ConnectionTestWords({2, 0, 1000})),
        ConnectionTestFrame(PeerWire::VR_CANCEL, ConnectionTestWords({0, 0, 1000})),
        // The right key with another length: removed, nothing sent.
        ConnectionTestFrame(PeerWire::VR_CANCEL, ConnectionTestWords({2, 0, 999}))}) {
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  wire_->Feed(burst);
  Serve();
  const std::vector<SentFrame> frames = SentFrames();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].first, PeerWire::VR_REJECT);
  EXPECT_EQ(frames[0].second, ConnectionTestWords({0, 0, 1000}));
  EXPECT_TRUE(log.Contains("Got Cancel Unrequested: 2:0->999"));
  EXPECT_EQ(torrent.GetReadsInFlight(), 0);
  EXPECT_EQ(connection_->GetDisconnectReason(), "");
}

TEST_F(PeerConnectionDispatchTest, ACachedPieceIsServedOnlyOnceVerified) {
  // A downloading torrent holds piece 0's chunks in its cache before their
  // hash is checked; a peer asking for them gets nothing of them.
  TorrentFile& torrent = MakeTorrent(4, 65536, TorrentFile::DOWNLOAD);
  Connect(torrent);
  FeedFrame(PeerWire::VR_HAVE_ALL, {});
  const std::vector<ChunkID::Key> requests = SentRequests();
  ASSERT_FALSE(requests.empty());
  std::vector<uint8_t> payload = ConnectionTestWords({0, 0});
  payload.resize(8 + 32768, 0x5A);
  FeedFrame(PeerWire::VR_PIECE, payload);
  ASSERT_NE(torrent.GetCachedPiece(0), nullptr);
  ASSERT_FALSE(torrent.HasPiece(0));
  FeedFrame(PeerWire::VR_REQUEST, ConnectionTestWords({0, 0, 32768}));
  for (const auto& [id, data] : SentFrames()) EXPECT_NE(id, PeerWire::VR_PIECE);
  EXPECT_EQ(connection_->GetDisconnectReason(), "Invalid VR_REQUEST");
}

// A peer repeating one request 2,000 times in a burst, and again once it
// is served, is answered once: the repeats are dropped unread and cost a
// line a second, not a line each; the lines that do come say how many they
// stand for.
TEST_F(PeerConnectionDispatchTest, RepeatedRequestsAreLoggedOnceASecondWithTheirCount) {
  const std::string content = ServingTestContent(kServingFileSize);
  TorrentFile& torrent = MakeSeed(content, 16384);
  Connect(torrent);
  LogCapture log(0xFFFFFFFFu);
  std::vector<uint8_t> burst;
  for (int i = 0; i < 2000; ++i) {
    const std::vector<uint8_t> frame =
        ConnectionTestFrame(PeerWire::VR_REQUEST, ConnectionTestWords({0, 0, 1000}));
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  wire_->Feed(burst);
  Serve();
  size_t pieces = 0;
  for (const auto& [id, payload] : SentFrames()) pieces += id == PeerWire::VR_PIECE;
  EXPECT_EQ(pieces, 1u);
  wire_->Feed(burst);
  Serve();
  for (const auto& [id, payload] : SentFrames()) {
    EXPECT_NE(id, PeerWire::VR_PIECE) << "the block just served was served again";
  }
  EXPECT_EQ(connection_->GetBytesUploaded(), 1000u);
  const std::string mark = "Dropped a request queued or just served already: 0:0->1000 (";
  size_t lines = 0;
  uint64_t counted = 0;
  for (const std::string& line : log.Lines()) {
    const size_t at = line.find(mark);
    if (at == std::string::npos) continue;
    ++lines;
    counted += std::stoull(line.substr(at + mark.size()));
  }
  ASSERT_GE(lines, 1u);
  // One line at once, and one a second after; the serving took seconds at
  // most, even on a loaded machine under the sanitizers.
  EXPECT_LE(lines, 10u);
  EXPECT_LE(counted + pieces, 4000u);
  EXPECT_EQ(connection_->GetDisconnectReason(), "");
}

TEST_F(PeerConnectionDispatchTest, PastTheLiveRequestBoundARequestIsRejected) {
  const std::string content = ServingTestContent(kServingFileSize);
  TorrentFile& torrent = MakeSeed(content, 16384);
  Connect(torrent);
  // 1025 requests in one burst, none read before the core thread's next
  // turn: the last is rejected at once.
  std::vector<uint8_t> burst;
  for (uint32_t i = 0; i <= 1024; ++i) {
    const std::vector<uint8_t> frame =
        ConnectionTestFrame(PeerWire::VR_REQUEST, ConnectionTestWords({i % 3, (i / 3) * 16, 16}));
    burst.insert(burst.end(), frame.begin(), frame.end());
  }
  wire_->Feed(burst);
  network_.Settle();
  size_t rejects = 0;
  for (const auto& [id, payload] : SentFrames()) {
    if (id == PeerWire::VR_REJECT) {
      ++rejects;
      EXPECT_EQ(payload, ConnectionTestWords({1024 % 3, (1024 / 3) * 16, 16}));
    }
  }
  EXPECT_EQ(rejects, 1u);
  EXPECT_EQ(connection_->GetDisconnectReason(), "");
  Serve();
}

}  // namespace

TEST_F(PeerConnectionDispatchTest, APeerWithTheSamePiecesIsSyncedOnlyAfterThirtyIdleSecondsOfSending) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bitfield;  // the peer's, of pieces 0 and 2 when equal
    int64_t sendAfter;              // seconds after the start of a sent message; -1 none
    int64_t checkAfter;             // seconds after the start of the check
    bool synced;
    bool announcesMetadata = true;  // the torrent's metadata size, in its extension handshake
  };
  const Case cases[] = {
      {"30 s idle", {0xA0, 0x00}, -1, 30, false},
      {"31 s idle", {0xA0, 0x00}, -1, 31, true},
      {"a message at 20 s, checked at 50 s", {0xA0, 0x00}, 20, 50, false},
      {"a message at 20 s, checked at 51 s", {0xA0, 0x00}, 20, 51, true},
      {"other pieces, 100 s idle", {0xA0, 0x40}, -1, 100, false},
      {"no metadata announced, 100 s idle", {0xA0, 0x00}, -1, 100, false, false},
  };
  const int64_t saved = CoreClock::seconds.load();
  const int64_t start = 5000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CoreClock::seconds.store(start);
    TorrentFile& torrent = MakeTorrent(10, 16384, TorrentFile::DOWNLOAD, {0, 2});
    // Metadata of 1000 bytes, which the peer has too when it says so.
    ByteVector info;
    info.resize(1008);
    torrent.SetMetadata(info, 7, 1000);
    Connect(torrent);
    // The peer's extension handshake, then its pieces.
    std::vector<uint8_t> extension = {0};
    std::string dict = "d1:md11:ut_metadatai2ee";
    if (c.announcesMetadata) {
      dict += "13:metadata_sizei" + std::to_string(torrent.GetMetadataSize()) + "e";
    }
    dict += "e";
    extension.insert(extension.end(), dict.begin(), dict.end());
    FeedFrame(PeerWire::VR_EXTENSION, extension);
    FeedFrame(PeerWire::VR_BITFIELD, c.bitfield);
    ASSERT_EQ(connection_->GetDisconnectReason(), "");
    EXPECT_EQ(connection_->GetLastSendTime(), start);
    if (c.sendAfter >= 0) {
      CoreClock::seconds.store(start + c.sendAfter);
      connection_->SendBadPiece(7);
      network_.Settle();
      EXPECT_EQ(connection_->GetLastSendTime(), start + c.sendAfter);
    }
    CoreClock::seconds.store(start + c.checkAfter);
    connection_->CheckDone();
    EXPECT_EQ(connection_->GetDisconnectReason(), c.synced ? "Synced" : "");
    Close();
    Destroy();
  }
  CoreClock::seconds.store(saved);
}
