// A peer's direct login: what is refused, with which answer, and which
// torrent takes the connection. The login arrives on a socket of an
// in-process pair whose far end keeps what this side answers.

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../support/InProcPeerTunnel.h"
#include "core/CoreLock.h"
#include "core/PeerVersion.h"
#include "core/SettingsRecords.h"
#include "core/SyncPeer.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "net/InProcPipe.h"
#include "net/InProcPool.h"
#include "support/FakeFilesController.h"
#include "support/LogCapture.h"
#include "support/RawPipeEnd.h"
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
      : InProcPeerTunnel(LoginPeer(1), LoginPeer(2)), log_(LogCategory::kCore | LogCategory::kFiles) {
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
    TunnelSocketFactory factory = [&](ConnectionPool* pool, DataPipeMessageThreadConfig& config) -> DataPipe* {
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
  std::string Share() const { return std::string(transfer_.shareId.begin(), transfer_.shareId.end()); }
  std::string RemoteId() const { return std::string(reinterpret_cast<const char*>(remote_.data()), 20); }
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

}  // namespace
