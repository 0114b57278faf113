#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "../support/LogCapture.h"
#include "MergeWalkFixture.h"
#include "core/SyncPeer.h"
#include "core/TransferSettings.h"
#include "fs/SyncFileEntry.h"
#include "fs/storage/ConversionTableStorage.h"
#include "logging/LogCategory.h"
#include "util/BencEntity.h"

namespace {

class SyncFolderMergeFastMergeTest : public MergeWalkFixture {
 protected:
  SyncFolderMergeFastMergeTest() : log_(LogCategory::kMergeController | 0x80000000u) {}

  // Both sides hold the same entries.
  void Converged() {
    Put(master_, "m1", '1', 100, 10);
    Put(slave_, "s1", '2', 100, 10);
    Merge();
    Merge(true);
    ASSERT_EQ(Merge(), (std::vector<std::string>{"A:get_root", "B:root"}));
    log_.Clear();
  }
  // Every name the side's generator yields for the remote table, pauses
  // counted as "-".
  std::vector<std::string> Yielded(MergeSide& side, std::vector<uint64_t> remote) {
    side.Make(true);
    SyncFolderMergeController::FilesGenerator generator =
        side.merge->SendFilesGenerator(std::move(remote));
    std::vector<std::string> names;
    while (generator.Next()) {
      names.push_back(generator.Value() != nullptr ? generator.Value()->GetName() : "-");
    }
    return names;
  }

  LogCapture log_;
};

}  // namespace

TEST(SyncFolderMergeOwnerTimesTest, NewerOwnerTimesCompareByIndexWithMissingAsZero) {
  struct Case {
    std::vector<uint64_t> a;
    std::vector<uint64_t> b;
    bool newer;
  };
  const Case cases[] = {
      {{}, {}, false},      {{5}, {5}, false},   {{5, 1}, {5}, true},   {{5, 0}, {5}, false},
      {{4}, {5, 9}, false}, {{6}, {5, 9}, true}, {{0, 0, 1}, {}, true}, {{1, 2}, {1, 3}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(SyncFolderMergeController::HasNewerOwnerTimes(c.a, c.b), c.newer)
        << ::testing::PrintToString(c.a) << " vs " << ::testing::PrintToString(c.b);
  }
}

// A remote table goes through the peer's owner column; the first owner it
// has no local index for ends it. The peer keeps what it said of each owner:
// after an unknown owner, nothing of those the table did not reach; in a
// whole table, an owner it left out is one it holds nothing of.
TEST_F(SyncFolderMergeFastMergeTest, RemoteOwnerTimesAreReindexedUntilAnUnknownOwner) {
  master_.Make(true);
  ConversionTableStorage& tables = *master_.share->conversionTables;
  const uint32_t column = master_.merge->GetRemoteOwnerIndex();
  ASSERT_TRUE(tables.Set(ConversionTableStorage::kOwnerRow, column, 3, 0));
  ASSERT_TRUE(tables.Set(ConversionTableStorage::kOwnerRow, column, 0, 1));
  EXPECT_FALSE(master_.peer->GetOwnOTimeHeld().has_value());
  EXPECT_EQ(master_.merge->ReadOwnerTimes(Parse("d11:owner_timesli7ei8ei9eee").AsDict()),
            (std::vector<uint64_t>{8, 0, 0, 7}));
  using Held = std::vector<std::optional<uint64_t>>;
  const auto said = [&] {
    Held held;
    for (uint32_t owner = 0; owner < 6; ++owner) held.push_back(master_.peer->GetOTimeHeld(owner));
    return held;
  };
  const std::nullopt_t none = std::nullopt;
  EXPECT_EQ(said(), (Held{8, none, none, 7, none, none}));
  EXPECT_EQ(master_.merge->ReadOwnerTimes(Parse("d11:owner_timesli7ei8eee").AsDict()),
            (std::vector<uint64_t>{8, 0, 0, 7}));
  EXPECT_EQ(said(), (Held{8, 0, 0, 7, 0, 0}));
  EXPECT_EQ(master_.peer->GetOwnOTimeHeld(), 8u);
  EXPECT_TRUE(master_.merge->ReadOwnerTimes(Parse("d11:owner_timesi1ee").AsDict()).empty());
  EXPECT_EQ(said(), (Held{8, 0, 0, 7, 0, 0}));
}

// The generator yields, in change-list order, the entries whose otime lies
// beyond the remote's for their owner; an owner the remote does not list is
// wanted whole. A long list pauses every 8192 steps.
TEST_F(SyncFolderMergeFastMergeTest, TheGeneratorYieldsWhatTheRemoteLacks) {
  for (int i = 1; i <= 5; ++i) Put(master_, "f" + std::to_string(i), 'f', 100, i);
  EXPECT_EQ(Yielded(master_, {3}), (std::vector<std::string>{"f4", "f5"}));
  EXPECT_EQ(Yielded(master_, {5}), std::vector<std::string>{});
  EXPECT_EQ(Yielded(master_, {}), (std::vector<std::string>{"f1", "f2", "f3", "f4", "f5"}));
  // A remote table longer than the local one is cut for the backward scan
  // only.
  EXPECT_EQ(Yielded(master_, {4, 0, 0}), std::vector<std::string>{"f5"});

  for (int i = 6; i <= 20000; ++i) Put(master_, "f" + std::to_string(i), 'f', 100, i);
  // A remote that holds nothing: the backward scan reaches the head, the
  // forward scan walks the list again, 40,000 steps in all.
  const std::vector<std::string> all = Yielded(master_, {0});
  EXPECT_EQ(std::count(all.begin(), all.end(), "-"), 4);
  EXPECT_EQ(all.size(), 20004u);
}

// An entry that changes while the stream waits sends the generator back to
// the head, where what it already sent is not sent again.
TEST_F(SyncFolderMergeFastMergeTest, TheGeneratorRestartsWhenItsEntryChanged) {
  for (int i = 1; i <= 4; ++i) Put(master_, "f" + std::to_string(i), 'f', 100, i);
  master_.Make(true);
  SyncFolderMergeController::FilesGenerator generator = master_.merge->SendFilesGenerator({0});
  std::vector<std::string> names;
  ASSERT_TRUE(generator.Next());
  names.push_back(generator.Value()->GetName());
  ASSERT_TRUE(generator.Next());
  names.push_back(generator.Value()->GetName());
  // f2 changes: a new otime moves it to the tail.
  SyncFileEntry* f2 = FindAt(master_, "f2");
  f2->SetOTime(10);
  master_.tree->UpdateOwnerTime(f2);
  while (generator.Next()) names.push_back(generator.Value()->GetName());
  EXPECT_EQ(names, (std::vector<std::string>{"f1", "f2", "f3", "f4", "f2"}));
  EXPECT_TRUE(log_.Contains("SendFilesGenerator: iterator invalidated, restarting"));
}

// The slave ahead for an owner is asked with "get_files2" and sends; then the
// master sends its own newer entries; having taken entries it skips the
// hash decision.
TEST_F(SyncFolderMergeFastMergeTest, EachSideSendsWhatTheOtherLacks) {
  Converged();
  Put(slave_, "s2", '3', 100, 20);
  Put(master_, "m2", '4', 100, 20);
  const std::vector<std::string> names = Merge();
  EXPECT_EQ(names, (std::vector<std::string>{"A:get_root", "B:root", "A:get_files2", "B:files",
                                             "A:files"}));
  EXPECT_EQ(FilePaths(messages_[3], slave_), std::vector<std::string>{"s2"});
  EXPECT_EQ(FilePaths(messages_[4], master_), std::vector<std::string>{"m2"});
  EXPECT_FALSE(log_.Contains("no files to exchange using fast merge"));
  EXPECT_EQ(Merge(), (std::vector<std::string>{"A:get_root", "B:root"}));
}

// Equal owner times: equal or uncalculated roots end the merge, different
// ones start the node walk unless merge_full is 2.
TEST_F(SyncFolderMergeFastMergeTest, EqualOwnerTimesEndOrFallBackToTheWalkByTheRoots) {
  Converged();
  Touch(FindAt(master_, "m1"));
  Touch(FindAt(slave_, "m1"));
  EXPECT_EQ(Merge(false, 100, false), (std::vector<std::string>{"A:get_root", "B:root"}));
  EXPECT_TRUE(log_.Contains("no files to exchange using fast merge"));
  EXPECT_TRUE(log_.Contains("tree hashes are equal or not yet calculated"));

  // The slave's copy differs without a newer otime.
  SyncFileEntry* changed = FindAt(slave_, "m1");
  changed->SetHash(ByteVector(std::string(32, 'z').data(), 32), 100, 1);
  Touch(changed);
  log_.Clear();
  const std::vector<std::string> walk = Merge(false, 4);
  EXPECT_EQ(walk, (std::vector<std::string>{"A:get_root", "B:root", "A:get_nodes", "B:nodes"}));
  EXPECT_TRUE(log_.Contains("tree hashes are different"));

  SetBoth(TransferSettings::kMergeFull, "2");
  log_.Clear();
  EXPECT_EQ(Merge(), (std::vector<std::string>{"A:get_root", "B:root"}));
  EXPECT_TRUE(log_.Contains("full merge is disabled"));
}
