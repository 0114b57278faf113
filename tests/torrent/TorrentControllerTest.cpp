// The torrent controller's registry: which torrents removals by path, by
// share and by unload reach, and what it counts.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/FakeTorrent.h"
#include "torrent/TorrentController.h"
#include "util/ByteVector.h"

namespace {

std::shared_ptr<FakeTorrent> Make(const std::string& path, const char* share) {
  auto torrent = std::make_shared<FakeTorrent>(path);
  torrent->SetShareId(ByteVector(share, 2));
  torrent->canUnload = true;
  return torrent;
}

std::vector<std::string> Names(const TorrentController& torrents) {
  std::vector<std::string> names;
  for (const BaseTorrentFile* torrent : torrents.GetLoadedTorrents()) {
    names.push_back(torrent->GetName());
  }
  return names;
}

TEST(TorrentControllerTest, RemovalsReachOnlyTheirTorrentsAndMarkThemDeleted) {
  TorrentController torrents;
  const std::shared_ptr<FakeTorrent> a = Make("/f/a", "s1");
  const std::shared_ptr<FakeTorrent> b = Make("/f/b", "s1");
  const std::shared_ptr<FakeTorrent> c = Make("/g/a", "s2");
  for (const auto& torrent : {a, b, c}) torrents.Register(torrent);
  EXPECT_EQ(torrents.GetTorrentsForPath("/f/a").size(), 1u);
  EXPECT_EQ(torrents.CountUploadTorrents(), 0u) << "nothing seeds";

  EXPECT_FALSE(torrents.RemoveTorrentsUnderPath("/f", "moved"));
  EXPECT_TRUE(torrents.RemoveTorrentsUnderPath("/f/a", "moved"));
  EXPECT_TRUE(a->IsDeleted());
  EXPECT_EQ(Names(torrents), (std::vector<std::string>{"/f/b", "/g/a"}));

  torrents.ForEachTorrentOfShare(ByteVector("s1", 2), "strategy change");
  EXPECT_TRUE(b->IsDeleted());
  EXPECT_FALSE(c->IsDeleted());
  EXPECT_EQ(Names(torrents), std::vector<std::string>{"/g/a"});

  TorrentController::SetSharePrioritized(ByteVector("s2", 2), true);
  torrents.UnloadUnprioritized();
  EXPECT_EQ(torrents.GetTorrentCount(), 1u);
  TorrentController::SetSharePrioritized(ByteVector("s2", 2), false);
  torrents.UnloadUnprioritized();
  EXPECT_EQ(torrents.GetTorrentCount(), 0u);
  EXPECT_TRUE(c->IsDeleted());
}

}  // namespace

namespace {

TEST(TorrentControllerTest, RemovedTorrentIsHeldUntilItsJobsEnd) {
  TorrentController torrents;
  auto torrent = Make("/f/j", "s9");
  torrent->canUnload = false;
  std::weak_ptr<FakeTorrent> watched = torrent;
  torrents.Register(torrent);
  torrent->AddIoRef();
  torrents.UnloadUnprioritized();
  EXPECT_EQ(torrent->ticks, 1);
  EXPECT_FALSE(torrent->IsDeleted()) << "it may not be unloaded yet";
  torrent->canUnload = true;
  torrents.UnloadUnprioritized();
  EXPECT_TRUE(torrent->IsDeleted());
  torrent.reset();
  ASSERT_FALSE(watched.expired()) << "a job still uses it";
  EXPECT_EQ(torrents.GetTorrentCount(), 1u);
  watched.lock()->ReleaseIoRef();
  torrents.UnloadUnprioritized();
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(torrents.GetTorrentCount(), 0u);
}

}  // namespace
