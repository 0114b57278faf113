// A file's peer-connection news reaches the folder's listener with what the
// connection put in, keeps its torrent alive while it waits, and does
// nothing once its peer is gone.

#include "torrent/SyncPeerDisconnectThreadMessage.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/PeerID.h"
#include "core/SyncPeer.h"
#include "fs/FilesControllerListener.h"
#include "fs/SyncFilesController.h"
#include "support/FakeFilesController.h"
#include "support/FakeTorrent.h"
#include "torrent/TorrentController.h"

namespace {

// What the transfer would hear.
class DisconnectListener : public FilesControllerListenerStub {
 public:
  // The torrent and peer are raw pointers kept only to compare identity, so a recorded call never
  // keeps either alive. The test on a vanished peer depends on that.
  struct Call {
    BaseTorrentFile* torrent;
    SyncPeer* peer;
    bool stopped;
    uint64_t error;
    std::string reason;
    bool socketFailure;
  };
  void OnTorrentConnectionChanged(BaseTorrentFile* torrent, const std::shared_ptr<SyncPeer>& peer,
                                  bool stopped, uint64_t error, const std::string& reason,
                                  bool socketFailure) override {
    calls.push_back({torrent, peer.get(), stopped, error, reason, socketFailure});
  }
  std::vector<Call> calls;
};

std::shared_ptr<SyncPeer> DisconnectPeer() {
  // Each peer gets the same 20 bytes as its id, so two peers from here can be told apart by
  // address only.
  const std::string id(20, 'p');
  return std::make_shared<SyncPeer>(
      PeerID::FromBytes(reinterpret_cast<const uint8_t*>(id.data()), id.size()));
}

class SyncPeerDisconnectThreadMessageTest : public testing::Test {
 protected:
  SyncPeerDisconnectThreadMessageTest() { fake_.Controller().SetListener(&listener_); }
  // The listener is taken off here because members die in reverse order: listener_ goes before
  // fake_, and the controller would be left pointing at a destroyed listener.
  ~SyncPeerDisconnectThreadMessageTest() override { fake_.Controller().SetListener(nullptr); }

  FakeFilesController fake_;
  DisconnectListener listener_;
};

TEST_F(SyncPeerDisconnectThreadMessageTest, TheNewsReachesTheListenerAsTheConnectionPutIt) {
  struct Case {
    const char* name;
    bool stopped;
    uint64_t error;
    const char* reason;
    bool socketFailure;
  };
  // The 1000000036916 does not fit in 32 bits. Narrowed anywhere on the way it would arrive as
  // 3567624244 and the case would fail.
  const Case cases[] = {
      {"not interested any more", true, 0, "", false},
      {"interested again", false, 0, "", false},
      {"a disconnect", true, 1000000036916u, "peer closed", false},
      {"a socket failure", true, 5, "read error", true},
  };
  for (const Case& c : cases) {
    // One listener serves all cases, so it is emptied first and the size check below counts this
    // case's calls alone.
    listener_.calls.clear();
    auto torrent = std::make_shared<FakeTorrent>("/m", BaseTorrentFile::kKindFile,
                                                 BaseTorrentFile::DOWNLOAD, fake_.Shared());
    const std::shared_ptr<SyncPeer> peer = DisconnectPeer();
    auto message = std::make_unique<SyncPeerDisconnectThreadMessage>(
        torrent.get(), peer, c.stopped, c.error, c.reason, c.socketFailure);
    // Run is called directly on the test's thread, so the listener can be read as soon as it
    // returns.
    message->Run();
    // An ASSERT, since calls[0] is read next and must exist.
    ASSERT_EQ(listener_.calls.size(), 1u) << c.name;
    const DisconnectListener::Call& call = listener_.calls[0];
    EXPECT_EQ(call.torrent, torrent.get()) << c.name;
    EXPECT_EQ(call.peer, peer.get()) << c.name;
    EXPECT_EQ(call.stopped, c.stopped) << c.name;
    EXPECT_EQ(call.error, c.error) << c.name;
    EXPECT_EQ(call.reason, c.reason) << c.name;
    EXPECT_EQ(call.socketFailure, c.socketFailure) << c.name;
  }
}

TEST_F(SyncPeerDisconnectThreadMessageTest, APeerGoneOrATorrentWithoutControllerEndsSilently) {
  auto torrent = std::make_shared<FakeTorrent>("/g", BaseTorrentFile::kKindFile,
                                               BaseTorrentFile::DOWNLOAD, fake_.Shared());
  std::shared_ptr<SyncPeer> peer = DisconnectPeer();
  auto message = std::make_unique<SyncPeerDisconnectThreadMessage>(torrent.get(), peer, true, 7,
                                                                   "gone", false);
  // The test's reference goes after the message was built. The message must not own the peer, or
  // Run would still find it and record a call.
  peer.reset();
  message->Run();
  EXPECT_TRUE(listener_.calls.empty());
  message.reset();
  EXPECT_EQ(torrent->GetIoRefs(), 0) << "the reference is released all the same";

  // This torrent is given no files controller, while its peer stays alive, so silence here can
  // come only from the missing controller.
  FakeTorrent orphan("/o");
  const std::shared_ptr<SyncPeer> other = DisconnectPeer();
  SyncPeerDisconnectThreadMessage(&orphan, other, true, 7, "gone", false).Run();
  EXPECT_TRUE(listener_.calls.empty());
}

TEST_F(SyncPeerDisconnectThreadMessageTest, TheMessageKeepsARemovedTorrentUntilItIsDestroyed) {
  TorrentController torrents;
  auto torrent = std::make_shared<FakeTorrent>("/k", BaseTorrentFile::kKindFile,
                                               BaseTorrentFile::DOWNLOAD, fake_.Shared());
  std::weak_ptr<FakeTorrent> watched = torrent;
  torrents.AddTorrent(torrent);
  // Being loaded takes no I/O reference, so whatever holds the torrent back below comes from the
  // message.
  ASSERT_EQ(torrent->GetIoRefs(), 0);
  const std::shared_ptr<SyncPeer> peer = DisconnectPeer();
  auto message = std::make_unique<SyncPeerDisconnectThreadMessage>(torrent.get(), peer, true, 0,
                                                                   "closed", false);
  torrent->Remove("closed");
  // With the test's pointer gone, the weak pointer shows whether the controller's pass let the
  // torrent go.
  torrent.reset();
  torrents.ProcessTorrents();
  ASSERT_FALSE(watched.expired()) << "the waiting message holds it";
  message->Run();
  // A pass after Run shows that the hold ends with the message's destruction and not with its run.
  torrents.ProcessTorrents();
  EXPECT_FALSE(watched.expired()) << "run, but not yet destroyed";
  message.reset();
  torrents.ProcessTorrents();
  EXPECT_TRUE(watched.expired());
}

}  // namespace
