// A peer's direct login: what is refused, with which answer, and which
// torrent takes the connection. The login arrives on a socket of an
// in-process pair whose far end keeps what this side answers.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/InProcPeerTunnel.h"
#include "core/CoreLock.h"
#include "core/FolderKey.h"
#include "core/PeerVersion.h"
#include "core/RunContext.h"
#include "core/SettingsRecords.h"
#include "core/SyncPeer.h"
#include "fs/DiskIO.h"
#include "fs/FullFileIndexer.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "fs/TorrentHasher.h"
#include "net/InProcPipe.h"
#include "net/InProcPool.h"
#include "support/FakeFilesController.h"
#include "support/LogCapture.h"
#include "support/RawPipeEnd.h"
#include "support/RunningMessageThread.h"
#include "torrent/DirectTorrent.h"
#include "torrent/DirectTorrent_v3Socket.h"
#include "torrent/TorrentController.h"
#include "torrent/TorrentLoginRequisites.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"

namespace {

PeerID LoginPeer(uint8_t last) {
  uint8_t bytes[20] = {0x44, 0x19};
  bytes[19] = last;
  return PeerID::FromBytes(bytes, sizeof bytes);
}

class BaseTransferDirectTest : public ::testing::Test, protected InProcPeerTunnel {
 protected:
  BaseTransferDirectTest()
      : InProcPeerTunnel(LoginPeer(1), LoginPeer(2)),
        log_(LogCategory::kCore | LogCategory::kFiles) {
    CoreSettings().max_active_uploads.store(10);
    fake_.Install();
    fake_.Controller().torrentController = &torrents_;
    fake_.Controller().initialized = true;
    transfer_.filesController = fake_.Shared();
    transfer_.shareId = ByteVector("share-of-folder", 15);
    bool announce = false;
    peer_ = transfer_.AddOrUpdatePeer(remote_, std::nullopt, SockAddr::FromIPv4(0x7F000001, 4000),
                                      TRANSPORT::TCP, PeerVersion(4, 1, 0), ByteVector(),
                                      SyncPeer::kStoredPeer, announce);
    fake_.WriteFile("a/b.txt", "content", 1700000000);
    file_ = fake_.AddFile("a/b.txt", 7, 1700000000);
  }
  ~BaseTransferDirectTest() override {
    torrents_.RemoveAllTorrents();
    sockets_.clear();
    for (RawPipeEnd* end : ends_) end->DeletePipePtr();
    transfer_.Shutdown();
    CoreSettings().max_active_uploads.store(savedUploads_);
  }
  void AdoptFarEnd(InProcPipe* incoming) override {
    auto* end = new RawPipeEnd(pool_);
    end->BindWithNext(incoming);
    end->StackInitialized();
    ends_.push_back(end);
  }
  // This side's socket of a new pair, connected.
  std::shared_ptr<DirectTorrent_v3Socket> Socket() {
    std::shared_ptr<DirectTorrent_v3Socket> socket;
    TunnelSocketFactory factory = [&](ConnectionPool* pool,
                                      DataPipeMessageThreadConfig& config) -> DataPipe* {
      auto* made = new DirectTorrent_v3Socket(pool, true, config, 1 << 20);
      socket = DirectTorrent_v3Socket::Wrap(made);
      return made;
    };
    EXPECT_TRUE(BuildPair(factory));
    EXPECT_TRUE(Until([&] { return socket->GetState() == DataPipe::kConnected; }));
    sockets_.push_back(socket);
    return socket;
  }
  // A login for path as the remote agent writes it.
  BencEntity Login(const std::string& path, const std::string& share, const std::string& peer) {
    BencEntity login(BENC_DICT);
    login.AsDict().InsertString("f", path);
    login.AsDict().InsertString("p", peer);
    login.AsDict().InsertString("s", share);
    requisites_ = TorrentLoginRequisites(*file_, peer_->GetPeerVersion().Packed(), fake_.Share());
    requisites_.Serialize(login.AsDict());
    return login;
  }
  std::string Share() const {
    return std::string(transfer_.shareId.begin(), transfer_.shareId.end());
  }
  std::string RemoteId() const {
    return std::string(reinterpret_cast<const char*>(remote_.data()), 20);
  }
  static std::string ErrorFrame(const char* name, const std::string& path) {
    BencEntity message(BENC_DICT);
    message.AsDict().InsertString("error", name);
    message.AsDict().InsertString("f", path);
    const ByteVector body = Bencoding::Serialize(message);
    std::string frame(4, '\0');
    frame[3] = static_cast<char>(body.size());
    return frame + std::string(body.begin(), body.end());
  }

  const int32_t savedUploads_ = CoreSettings().max_active_uploads.load();
  ScopedCoreLock lock_;
  LogCapture log_;
  TorrentController torrents_;
  FakeFilesController fake_;
  InProcTunnelTransfer transfer_{this};
  std::shared_ptr<SyncPeer> peer_;
  SyncFileEntry* file_ = nullptr;
  TorrentLoginRequisites requisites_;
  std::vector<std::shared_ptr<DirectTorrent_v3Socket>> sockets_;
  std::vector<RawPipeEnd*> ends_;
};

TEST_F(BaseTransferDirectTest, LoginsNotTiedToThisShareAndPeerOrTreeAreRefused) {
  struct Row {
    const char* name;
    std::string path;
    std::string share;
    std::string peer;
    uint32_t version;
    const char* line;  // after "load torrent failed: "; null: no line at all
    std::string answer;
  };
  const std::string other = "share-of-elsewh";
  const std::vector<Row> rows = {
      {"p of 19 bytes", "a/b.txt", Share(), RemoteId().substr(1), 0x04010000, nullptr, ""},
      {"p of 21 bytes", "a/b.txt", Share(), RemoteId() + "x", 0x04010000, nullptr, ""},
      {"another share", "a/b.txt", other, RemoteId(), 0x04010000, "no such share id",
       ErrorFrame("SE_TORRENT_INIT_ERROR", "a/b.txt")},
      {"another share, old peer", "a/b.txt", other, RemoteId(), 0x0202FFFF, "no such share id", ""},
      {"another peer", "a/b.txt", Share(), std::string(20, 'Z'), 0x04010000, "peer mismatch",
       ErrorFrame("SE_TORRENT_INIT_ERROR", "a/b.txt")},
      {"a parent step", "../x", Share(), RemoteId(), 0x04010000, "can't load",
       ErrorFrame("SE_TORRENT_FILE_NOT_FOUND", "../x")},
      {"a parent step inside", "a/../b.txt", Share(), RemoteId(), 0x04010000, "can't load",
       ErrorFrame("SE_TORRENT_FILE_NOT_FOUND", "a/../b.txt")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    log_.Clear();
    peer_->SetPeerVersion(PeerVersion(row.version));
    const std::shared_ptr<DirectTorrent_v3Socket> socket = Socket();
    const BencEntity login = Login(row.path, row.share, row.peer);
    EXPECT_EQ(transfer_.OnTorrentLogin(peer_, login.AsDict(), socket), nullptr);
    if (row.line == nullptr) {
      EXPECT_FALSE(log_.Contains("got login"));
    } else {
      EXPECT_TRUE(log_.Contains(std::string("load torrent failed: ") + row.line))
          << testing::PrintToString(log_.Lines());
    }
    if (!row.answer.empty()) {
      ASSERT_TRUE(Until([&] { return ends_.back()->Bytes().size() >= row.answer.size(); }));
    }
    EXPECT_EQ(ends_.back()->Bytes(), row.answer);
    EXPECT_TRUE(torrents_.GetLoadedTorrents().empty());
  }
}

TEST_F(BaseTransferDirectTest, AnAcceptedLoginHandsTheConnectionToTheFilesDirectTorrent) {
  const std::shared_ptr<DirectTorrent_v3Socket> socket = Socket();
  const BencEntity login = Login("a/b.txt", Share(), RemoteId());
  const std::shared_ptr<DirectTorrent> torrent =
      transfer_.OnDirectRequest(peer_.get(), login.AsDict(), socket);
  ASSERT_NE(torrent, nullptr);
  EXPECT_EQ(torrent->GetType(), BaseTorrentFile::kKindDirectV3);
  EXPECT_TRUE(torrent->IsSeedSide());
  EXPECT_EQ(torrent->GetRelativePath(), "a/b.txt");
  EXPECT_TRUE(log_.Contains("got incoming connection"));
  EXPECT_EQ(torrents_.GetLoadedTorrents().size(), 1u);
  // A login through a peer the transfer no longer lists finds none.
  auto gone = SyncPeer::Create(nullptr, LoginPeer(9), &transfer_, SyncPeer::kStoredPeer, nullptr);
  EXPECT_EQ(transfer_.OnDirectRequest(gone.get(), login.AsDict(), socket), nullptr);
  EXPECT_TRUE(log_.Contains("load torrent failed: unable to find peer by ptr="));
  gone->Detach();
}

// Peers that log in for a complete file within moments of each other: the
// first makes the file's direct torrent, which reads the file before it
// seeds; the others join it meanwhile, and the read's end serves them all
// at once, with the file or, when the file no longer is the entry's (its
// content changed), with the refusal every one of them must hear. Refused
// at the login, a peer would take the file as missing here until its
// availability of the file expired.
struct DirectJoinCase {
  const char* name;
  const char* indexed;  // the content the entry's hash was made of
  const char* error;    // what every joined peer hears (null: the file)
};

class BaseTransferDirectJoinTest : public BaseTransferDirectTest,
                                   public testing::WithParamInterface<DirectJoinCase> {};

TEST_P(BaseTransferDirectJoinTest, LoginsWhileTheDirectTorrentReadsItsFileAreAllAnsweredByItsRead) {
  const DirectJoinCase& c = GetParam();
  const int64_t savedMaxFile = CoreSettings().direct_torrent_max_file_size.load();
  CoreSettings().direct_torrent_max_file_size.store(1 << 20);
  struct Restore {
    int64_t value;
    ~Restore() { CoreSettings().direct_torrent_max_file_size.store(value); }
  } restore{savedMaxFile};
  // The file is read on a drive of the folder, and its read completes on
  // the core thread as in the agent.
  auto disk = std::make_shared<DiskIO>();
  auto context = std::make_shared<RunContext>();
  context->diskIO = disk;
  fake_.Controller().diskIO = disk;
  fake_.Controller().driveId = disk->CreateDriveId(1, false);
  fake_.Controller().runContext = context;
  RunningMessageThread core(context);
  // The entry's hash is the one the read gives of the file.
  const uint32_t pieces = file_->GetTotalPieces();
  TorrentHasher hasher;
  ASSERT_TRUE(hasher.Init(fake_.Controller().runContext, *fake_.Share().key, 7,
                          FullFileIndexer::CalcPieceSize(7, pieces)));
  uint64_t hashed = 0;
  ASSERT_TRUE(hasher.HashRange(reinterpret_cast<const uint8_t*>(c.indexed), 7, 0, &hashed));
  ByteVector metadata;
  ByteVector hash;
  ASSERT_TRUE(hasher.BuildInfoDict(metadata, hash));
  file_->SetHash(hash, 7, pieces);

  bool announce = false;
  const std::shared_ptr<SyncPeer> second = transfer_.AddOrUpdatePeer(
      LoginPeer(3), std::nullopt, SockAddr::FromIPv4(0x7F000001, 4001), TRANSPORT::TCP,
      PeerVersion(4, 1, 0), ByteVector(), SyncPeer::kStoredPeer, announce);
  ASSERT_NE(second, nullptr);
  const std::string secondId(reinterpret_cast<const char*>(LoginPeer(3).data()), 20);
  const std::shared_ptr<DirectTorrent> first =
      transfer_.OnTorrentLogin(peer_, Login("a/b.txt", Share(), RemoteId()).AsDict(), Socket());
  ASSERT_NE(first, nullptr);
  ASSERT_EQ(first->GetState(), BaseTorrentFile::LOAD);
  const std::shared_ptr<DirectTorrent> joined =
      transfer_.OnTorrentLogin(second, Login("a/b.txt", Share(), secondId).AsDict(), Socket());
  EXPECT_EQ(joined, first);
  EXPECT_EQ(first->CountConnections(), 2u);
  EXPECT_EQ(torrents_.GetLoadedTorrents().size(), 1u);
  EXPECT_FALSE(log_.Contains("won't connect peer")) << testing::PrintToString(log_.Lines());

  // Until the read ends neither hears anything; then both get the file.
  ASSERT_EQ(ends_.size(), 2u);
  EXPECT_EQ(ends_[0]->Bytes(), "");
  EXPECT_EQ(ends_[1]->Bytes(), "");
  // What a far end heard, taken as one framed message (the parse refers
  // to the bytes, which stay in bytes).
  std::string bytes;
  const auto answer = [&bytes](RawPipeEnd* end) {
    bytes = end->Bytes();
    if (bytes.size() < 4) return BencEntity();
    bool ok = false;
    BencEntity dict = BencodedDict::Parse(bytes.data() + 4, bytes.size() - 4, &ok);
    return ok && dict.IsDict() ? std::move(dict) : BencEntity();
  };
  CoreLock::Unlock();
  bool read = false;
  for (int turn = 0; turn < 6000 && !read; ++turn) {
    ASSERT_TRUE(core.RunAndWait(
        [&] { read = first->GetState() != BaseTorrentFile::LOAD || !first->IsReadingToSeed(); }));
    if (!read) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  CoreLock::Lock();
  ASSERT_TRUE(read);
  EXPECT_EQ(first->GetState() == BaseTorrentFile::SEED, c.error == nullptr);
  ASSERT_TRUE(Until([&] { return answer(ends_[0]).IsDict() && answer(ends_[1]).IsDict(); }));
  for (RawPipeEnd* end : ends_) {
    const BencEntity message = answer(end);
    if (c.error == nullptr) {
      EXPECT_EQ(message.AsDict().Find("error"), nullptr);
      EXPECT_EQ(message.AsDict().GetString("data"), "content");
    } else {
      EXPECT_EQ(message.AsDict().GetString("error"), c.error);
      EXPECT_EQ(message.AsDict().GetString("data"), "");
    }
  }
  torrents_.RemoveAllTorrents();
  CoreLock::Unlock();
  core.Stop();
  CoreLock::Lock();
  disk->Stop();
}

INSTANTIATE_TEST_SUITE_P(
    Reads, BaseTransferDirectJoinTest,
    testing::Values(DirectJoinCase{"Served", "content", nullptr},
                    DirectJoinCase{"FileChanged", "CONTENT", "SE_TORRENT_FILE_CANT_SEED"}),
    [](const testing::TestParamInfo<DirectJoinCase>& info) { return info.param.name; });

}  // namespace
