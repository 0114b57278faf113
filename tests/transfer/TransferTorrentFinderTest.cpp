// How an accepted peer connection finds its torrent: through its folder,
// which a shutdown may delete while a login the connection received is
// still queued for delivery (the connection belongs to the folder's peer,
// which outlives the folder).
#include "transfer/TransferTorrentFinder.h"

#include <gtest/gtest.h>

#include "core/SyncManager.h"
#include "support/TestTransfer.h"
#include "torrent/PeerConnection.h"

namespace {

TEST(TransferTorrentFinderTest, ALoginAfterItsFolderIsGoneIsRefused) {
  SyncManager::Create();
  auto* transfer = new TestTransfer(BaseTransfer::kSyncFolder, 1, 0);
  const PeerConnection::TorrentFinder finder = TransferTorrentFinder(transfer, nullptr);
  delete transfer;
  const PeerConnection::TorrentLookup found = finder("a.txt", TorrentLoginRequisites{}, 0);
  EXPECT_TRUE(found.refused);
  EXPECT_EQ(found.torrent, nullptr);
  SyncManager::Destroy();
}

}  // namespace
