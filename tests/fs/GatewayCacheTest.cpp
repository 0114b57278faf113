#include "fs/GatewayCache.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/TransferSettings.h"
#include "fs/FormsShare.h"
#include "fs/SyncFileEntry.h"
#include "fs/jobs/ScheduledJob.h"

namespace {

constexpr int64_t kStart = 1000000000;

// A cache over a settings level of its own, under a test core clock.
class GatewayCacheTest : public testing::Test {
 protected:
  GatewayCacheTest() {
    TransferSettings::RegisterDefaults(*root_);
    CoreClock::seconds = kStart;
    cache_ = std::make_unique<GatewayCache>(settings_);
  }
  ~GatewayCacheTest() override {
    cache_.reset();
    CoreClock::seconds = 0;
  }

  void Set(TransferSettings::Key key, const char* text) {
    ASSERT_TRUE(settings_->SetValueFromText(key, text));
  }
  // A detached created file at the path's components whose hash and otime
  // (so also its metadata) are told by mark.
  static std::shared_ptr<SyncFileEntry> File(const std::vector<std::string>& components,
                                             char mark) {
    auto entry = std::make_shared<SyncFileEntry>(MakeFormsFile("x", 0));
    entry->GetRootDescriptor()->path = PathVector(components, '/');
    entry->SetHash(ByteVector(std::string(20, mark).data(), 20), 5000, 2);
    entry->SetOTime(static_cast<uint64_t>(mark));
    return entry;
  }

  ScopedCoreLock lock_;
  std::shared_ptr<TransferSettings> root_ = std::make_shared<TransferSettings>(nullptr);
  std::shared_ptr<TransferSettings> settings_ = std::make_shared<TransferSettings>(root_);
  std::unique_ptr<GatewayCache> cache_;
};

TEST_F(GatewayCacheTest, PathHashOfKnownPaths) {
  struct Case {
    PathVector path;
    uint64_t hash;
  };
  const Case cases[] = {
      {PathVector('/'), 0x1c97da6f7f24eba6ULL},
      {PathVector({"a", "b"}, '/'), 0x962aa6ee2d3bb577ULL},
      {PathVector({"abcdefgh"}, '/'), 0xd7506556db73884eULL},
      // The separator byte is part of the characters hashed.
      {PathVector({"a/b"}, '/'), 0x962aa6ee2d3bb577ULL},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(GatewayCache::PathHash(c.path), c.hash) << c.path.GetText();
  }
  EXPECT_NE(GatewayCache::PathHash(PathVector({"abcdefgh", "i"}, '/')),
            GatewayCache::PathHash(PathVector({"abcdefghi"}, '/')));
}

TEST_F(GatewayCacheTest, PathsThatHashAlikeAreStillDifferentKeys) {
  auto split = File({"a", "b"}, 1);
  auto joined = File({"a/b"}, 2);
  cache_->AddReceived(split);
  cache_->AddReceived(joined);
  EXPECT_EQ(cache_->GetPendingCount(), 2u);
  // Each announcement matches only data at its own key.
  EXPECT_TRUE(cache_->IsKnown(nullptr, File({"a", "b"}, 1).get()));
  EXPECT_FALSE(cache_->IsKnown(nullptr, File({"a", "b"}, 2).get()));
  EXPECT_TRUE(cache_->IsKnown(nullptr, File({"a/b"}, 2).get()));
}

TEST_F(GatewayCacheTest, LaterAnnouncementForAPathReplacesTheEarlier) {
  auto first = File({"d", "f"}, 1);
  auto second = File({"d", "f"}, 2);
  cache_->AddReceived(first);
  CoreClock::seconds = kStart + 10;
  cache_->AddReceived(second);
  cache_->AddReceived(nullptr);
  EXPECT_EQ(cache_->GetPendingCount(), 1u);
  EXPECT_EQ(second->GetExtraTime(-1), kStart + 10);
  EXPECT_FALSE(cache_->IsKnown(nullptr, File({"d", "f"}, 1).get()));
  EXPECT_TRUE(cache_->IsKnown(nullptr, File({"d", "f"}, 2).get()));
}

TEST_F(GatewayCacheTest, AddedEntryTakesAMatchingAnnouncementOnly) {
  cache_->AddReceived(File({"f"}, 1));
  auto other = File({"f"}, 3);  // neither the same metadata nor the same hash
  cache_->OnEntryAdded(other.get());
  EXPECT_EQ(cache_->GetPendingCount(), 1u);
  EXPECT_FALSE(cache_->IsSeen(other.get()));

  auto local = File({"f"}, 1);
  cache_->OnEntryAdded(local.get());
  EXPECT_EQ(cache_->GetPendingCount(), 0u);
  EXPECT_TRUE(cache_->IsSeen(local.get()));
  EXPECT_TRUE(cache_->IsKnown(local.get(), nullptr));
  cache_->OnEntryAdded(nullptr);
}

TEST_F(GatewayCacheTest, MatchesBySameMetaOrHashInEitherDirection) {
  auto a = File({"f"}, 1);
  auto sameHashOtherTime = File({"f"}, 1);
  sameHashOtherTime->SetTime(5);
  auto otherHash = File({"f"}, 2);
  auto deleted = File({"f"}, 1);
  deleted->SetState(SyncFileEntry::kStateDeleted);
  deleted->SetTime(5);
  EXPECT_TRUE(GatewayCache::Matches(*a, *sameHashOtherTime));
  EXPECT_FALSE(GatewayCache::Matches(*a, *otherHash));
  // The hash test holds from the created side.
  EXPECT_TRUE(GatewayCache::Matches(*deleted, *a));
  EXPECT_TRUE(GatewayCache::Matches(*a, *deleted));
}

TEST_F(GatewayCacheTest, IsKnownWithoutSeenOrPending) {
  auto local = File({"f"}, 1);
  EXPECT_FALSE(cache_->IsKnown(local.get(), local.get()));
  EXPECT_FALSE(cache_->IsKnown(nullptr, nullptr));
  EXPECT_FALSE(cache_->IsSeen(nullptr));
  cache_->MarkSeen(nullptr);
  EXPECT_EQ(cache_->GetSeenCount(), 0u);
}

TEST_F(GatewayCacheTest, CleanupDropsWhatIsTtlSecondsOld) {
  Set(TransferSettings::kGatewayCacheEntryTtl, "3600");
  auto old = File({"old"}, 1);
  auto young = File({"young"}, 2);
  auto lost = File({"lost"}, 3);
  auto seenOld = File({"s1"}, 4);
  auto seenYoung = File({"s2"}, 5);
  cache_->AddReceived(old);
  cache_->AddReceived(lost);
  cache_->MarkSeen(seenOld.get());
  CoreClock::seconds = kStart + 1;
  cache_->AddReceived(young);
  cache_->MarkSeen(seenYoung.get());
  lost->SetExtraTime(-1);

  CoreClock::seconds = kStart + 3600;
  cache_->Cleanup();
  EXPECT_EQ(cache_->GetPendingCount(), 1u);
  EXPECT_TRUE(cache_->IsKnown(nullptr, young.get())) << "3599 seconds old stays";
  EXPECT_FALSE(cache_->IsKnown(nullptr, old.get())) << "3600 seconds old goes";
  EXPECT_FALSE(cache_->IsKnown(nullptr, lost.get())) << "no time goes";
  EXPECT_TRUE(cache_->IsSeen(seenYoung.get()));
  EXPECT_FALSE(cache_->IsSeen(seenOld.get()));

  // A shorter ttl applies at the next clean-up.
  Set(TransferSettings::kGatewayCacheEntryTtl, "10");
  CoreClock::seconds = kStart + 11;
  cache_->Cleanup();
  EXPECT_EQ(cache_->GetPendingCount(), 0u);
  EXPECT_EQ(cache_->GetSeenCount(), 0u);
}

// Announcements of paths that never come hold a fixed amount: past the
// count or the bytes the oldest go first, a replaced path keeps its newer
// entry, and the count goes back down as the table empties.
TEST_F(GatewayCacheTest, PendingAnnouncementsAreBoundedOldestFirst) {
  struct Case {
    const char* name;
    size_t nameLength;
    size_t added;
  };
  const Case cases[] = {
      {"short names, past the count", 8, GatewayCache::kMaxPending + 1000},
      {"long names, past the bytes", 4000, 10000},
  };
  for (const Case& c : cases) {
    cache_ = std::make_unique<GatewayCache>(settings_);
    const auto path = [&](size_t i) {
      std::string name = std::to_string(i);
      name.resize(std::max(name.size(), c.nameLength), 'n');
      return std::vector<std::string>{"d", name};
    };
    // The first path announced again near the end: it is no longer the
    // oldest.
    for (size_t i = 0; i < c.added; ++i) {
      cache_->AddReceived(File(path(i), 1));
      if (i == c.added - 100) cache_->AddReceived(File(path(0), 2));
      ASSERT_LE(cache_->GetPendingCount(), GatewayCache::kMaxPending) << c.name;
      ASSERT_LE(cache_->GetPendingBytes(), GatewayCache::kMaxPendingBytes) << c.name;
    }
    EXPECT_LT(cache_->GetPendingCount(), c.added) << c.name;
    EXPECT_FALSE(cache_->IsKnown(nullptr, File(path(1), 1).get())) << c.name;
    EXPECT_TRUE(cache_->IsKnown(nullptr, File(path(c.added - 1), 1).get())) << c.name;
    EXPECT_TRUE(cache_->IsKnown(nullptr, File(path(0), 2).get())) << c.name;
    // The newest goes when its local entry comes.
    auto local = File(path(c.added - 1), 1);
    const size_t held = cache_->GetPendingCount();
    const size_t bytes = cache_->GetPendingBytes();
    cache_->OnEntryAdded(local.get());
    EXPECT_EQ(cache_->GetPendingCount(), held - 1) << c.name;
    EXPECT_LT(cache_->GetPendingBytes(), bytes) << c.name;
  }
}

// An entry's memory reused by a new entry: the new one was never announced
// and must not be taken as seen, or it would never reach the cluster.
TEST_F(GatewayCacheTest, FreedAndReusedEntryIsNotSeen) {
  alignas(SyncFileEntry) unsigned char storage[sizeof(SyncFileEntry)];
  auto* first = new (storage) SyncFileEntry(MakeFormsFile("a", 0));
  cache_->MarkSeen(first);
  ASSERT_TRUE(cache_->IsSeen(first));
  cache_->OnEntryRemoved(first);
  first->~SyncFileEntry();

  auto* second = new (storage) SyncFileEntry(MakeFormsFile("b", 0));
  ASSERT_EQ(static_cast<void*>(first), static_cast<void*>(second));
  EXPECT_FALSE(cache_->IsSeen(second));
  EXPECT_FALSE(cache_->IsKnown(second, nullptr));
  second->~SyncFileEntry();
}

TEST_F(GatewayCacheTest, CleanupJobRunsAtTheSettingsInterval) {
  Set(TransferSettings::kGatewayCacheEntryTtl, "5");
  Set(TransferSettings::kGatewayCacheCleanupInterval, "300");
  ScheduledTask& task = cache_->GetCleanupJob().GetTask();
  task.OnRunRequest();  // the first run is overdue at start
  ASSERT_TRUE(task.IsArmed());
  EXPECT_EQ(task.GetNextRun(), kStart + 300);

  cache_->AddReceived(File({"f"}, 1));
  CoreClock::seconds = kStart + 299;
  task.OnTick();
  EXPECT_EQ(cache_->GetPendingCount(), 1u);
  Set(TransferSettings::kGatewayCacheCleanupInterval, "60");
  CoreClock::seconds = kStart + 300;
  task.OnTick();
  EXPECT_EQ(cache_->GetPendingCount(), 0u);
  EXPECT_EQ(task.GetNextRun(), kStart + 360) << "a changed interval applies when re-armed";
}

}  // namespace
