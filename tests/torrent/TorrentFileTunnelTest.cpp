// A file torrent that downloads opens its peer wire connection over a new
// virtual socket of the peer's tunnel (in-process pipe pairs here) and logs
// in there with what its login source names; without a tunnel it opens
// nothing.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "../support/InProcPeerTunnel.h"
#include "TorrentEngineFixture.h"
#include "core/PeerVersion.h"
#include "core/SyncMessageThread.h"
#include "core/SyncPeer.h"
#include "core/TransferSettings.h"
#include "net/InProcPipe.h"
#include "net/InProcPool.h"
#include "net/TunnelPacketHeader.h"
#include "support/RawPipeEnd.h"
#include "torrent/PeerConnection.h"
#include "torrent/TorrentFile.h"

namespace {

PeerID TunnelTestPeerId(uint8_t last) {
  std::vector<uint8_t> bytes(PeerID::kSize, 0x5A);
  bytes[PeerID::kSize - 1] = last;
  return PeerID::FromBytes(bytes.data(), bytes.size());
}

class TorrentFileTunnelTest : public TorrentEngineFixture, protected InProcPeerTunnel {
 protected:
  TorrentFileTunnelTest() : InProcPeerTunnel(TunnelTestPeerId(1), TunnelTestPeerId(2)) {
    TransferSettings::RegisterDefaults(*settings_);
    transfer_.settings = settings_;
    bool announce = false;
    peer_ = transfer_.AddOrUpdatePeer(remote_, std::nullopt, SockAddr::FromIPv4(0x7F000001, 4000),
                                      TRANSPORT::TCP, PeerVersion(4, 1, 0), ByteVector(),
                                      SyncPeer::kStoredPeer, announce);
  }
  ~TorrentFileTunnelTest() override {
    if (torrent_ != nullptr) torrent_->DisconnectPeers("over");
    for (RawPipeEnd* raw : raws_) raw->DeletePipePtr();
    // A closed peer connection reports to the core thread and holds the
    // torrent's I/O until the report has run: this test is that thread, so
    // it runs the reports before the torrent waits for its I/O to end.
    if (torrent_ != nullptr) {
      EXPECT_TRUE(Pump([this] {
        SyncMessageThread::Instance().PumpMessages();
        return torrent_->GetIoRefs() == 0;
      }));
    }
    transfer_.Shutdown();
    peer_.reset();
  }

  // The far end as bytes: what the downloading side sends.
  void AdoptFarEnd(InProcPipe* incoming) override {
    auto* raw = new RawPipeEnd(pool_);
    raw->BindWithNext(incoming);
    raw->StackInitialized();
    raws_.push_back(raw);
  }

  std::shared_ptr<TransferSettings> settings_ = std::make_shared<TransferSettings>(nullptr);
  InProcTunnelTransfer transfer_{this};
  std::shared_ptr<SyncPeer> peer_;
  std::vector<RawPipeEnd*> raws_;
};

TEST_F(TorrentFileTunnelTest, ADownloadConnectsOverThePeersTunnelAndLogsInWithItsSource) {
  TorrentFile& torrent = Make(64 * 1024, 16 * 1024);
  torrent.SetLoginSource([](uint32_t) {
    TorrentLoginContent content;
    content.path = "dir/file.bin";
    return content;
  });
  torrent.SwitchState(TorrentFile::DOWNLOAD);
  ASSERT_TRUE(torrent.ConnectPeer(peer_));
  EXPECT_EQ(transfer_.commands, std::vector<TunnelCommand>{TunnelCommand::kPeerConnection});
  ASSERT_EQ(raws_.size(), 1u);
  // Connected, the torrent admits it and it sends the version 2 login.
  ASSERT_TRUE(Until([&] { return raws_[0]->Bytes().find("dir/file.bin") != std::string::npos; }));
  const std::string sent = raws_[0]->Bytes();
  EXPECT_EQ(sent.substr(0, 20), std::string("\x13Varomilent proto v2"));
  EXPECT_NE(sent.find("1:f12:dir/file.bin"), std::string::npos);
  EXPECT_TRUE(torrent.IsPeerConnected(peer_));
}

TEST_F(TorrentFileTunnelTest, WithoutATunnelNothingIsOpenedOrKept) {
  TorrentFile& torrent = Make(64 * 1024, 16 * 1024);
  torrent.SwitchState(TorrentFile::DOWNLOAD);
  transfer_.tunnelUp = false;
  EXPECT_FALSE(torrent.ConnectPeer(peer_));
  EXPECT_FALSE(torrent.IsPeerConnected(peer_));
  EXPECT_TRUE(raws_.empty());
}

}  // namespace
