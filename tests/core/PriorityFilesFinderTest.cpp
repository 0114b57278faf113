/*
 * Tests the queue of files that PriorityFilesFinder looks for on a transfer's preferred peers.
 * Files enter through TryPush, and a processing pass checks them against those peers and tells the
 * listener that a file was found or is missing; a file that cannot be decided yet goes back into
 * the queue and a task is armed. The fixture supplies a file tree, a transfer with hand-made peers
 * and a listener that turns each call into text, so a whole pass is compared as a list of strings.
 * Which peers have priority depends on the transfer's cluster kind or on the ranks in its policy.
 */
#include "core/PriorityFilesFinder.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "../fs/tree/TreeFixture.h"
#include "../support/LogCapture.h"
#include "../support/ScriptedPartialAvailability.h"
#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/FullFilesAvailability.h"
#include "core/ScheduledTask.h"
#include "core/SyncMessageThread.h"
#include "core/SyncPeer.h"
#include "fs/ShareContext.h"
#include "logging/LogCategory.h"
#include "net/PeersPolicy.h"
#include "transfer/BaseTransfer.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"

namespace {

// The last byte tells the peers apart and is what the recording listener prints: "on 2" means
// FinderPeerId(2).
PeerID FinderPeerId(uint8_t last) {
  uint8_t bytes[20] = {0x20, 0x31};
  bytes[19] = last;
  return PeerID::FromBytes(bytes, sizeof bytes);
}

// Ranks the peers as given in policy, as the local API does.
void FinderRank(PeersPolicy& policy, const std::vector<std::pair<PeerID, int32_t>>& ranks) {
  BencEntity request(BENC_DICT);
  BencodedList& list = request.AsDict().InsertList("peers_policy")->AsList();
  for (const auto& [id, priority] : ranks) {
    BencodedDict* entry = list.AppendDict();
    entry->InsertBytes("peer", id.data(), PeerID::kSize);
    // Lower numbers rank first. A peer without an entry counts as -1 and so comes ahead of those
    // ranked 0 and up.
    entry->InsertInt("prio", priority);
  }
  policy.MergePeersPolicy(request.AsDict());
}

// A transfer whose peers the test lists, of a chosen cluster kind.
class FinderTransfer : public BaseTransfer {
 public:
  FinderTransfer() : BaseTransfer(kSyncFolder) {}
  ~FinderTransfer() override {
    // Peers are created with a pointer to their transfer, so they are detached while it still
    // exists.
    for (const std::shared_ptr<SyncPeer>& peer : peers_) peer->Detach();
  }
  int32_t GetClusterKind() const override { return clusterKind; }
  void AddPeer(std::shared_ptr<SyncPeer> peer) { peers_.push_back(std::move(peer)); }

  int32_t clusterKind = 0;
};

// Notes every call, one text each.
class FinderRecordingListener : public PriorityFilesFinderListener {
 public:
  void OnFileFoundOnPriorityPeer(SyncFileEntry* entry, const PeerID& peer) override {
    calls.push_back("found " + entry->GetName() + " on " + std::to_string(peer.data()[19]));
  }
  void OnFileMissingOnPriorityPeers(SyncFileEntry* entry,
                                    const std::vector<std::shared_ptr<SyncPeer>>& asked) override {
    calls.push_back("missing " + entry->GetName() + " on " + std::to_string(asked.size()));
  }
  void OnFileDownloadingFromPriorityPeer(SyncFileEntry* entry, const PeerID& peer) override {
    calls.push_back("downloading " + entry->GetName() + " from " + std::to_string(peer.data()[19]));
  }
  void OnPriorityFilesQueueProcessed() override { calls.push_back("processed"); }

  std::vector<std::string> calls;
};

// Must stay the first base of the fixture: TreeFixture is built from share, which therefore has to
// exist before it, and the core lock has to be held from before the tree is made until after it is
// gone.
struct FinderLock {
  FinderLock() {
    SyncMessageThread::Instance().SetStopFlag(false);
    UpdateCachedClocks();
  }
  // Declared before share, so the lock is taken first and released last.
  ScopedCoreLock lock;
  std::shared_ptr<ShareContext> share = MakeTreeShare(1);
};

class PriorityFilesFinderTest : protected FinderLock, public TreeFixture {
 protected:
  PriorityFilesFinderTest()
      : TreeFixture(share),
        log_(LogCategory::kCore | LogCategory::kDetail29 | LogCategory::kStandard) {
    owner_ = std::make_shared<SyncPeer>(nullptr, FinderPeerId(1), &transfer_, SyncPeer::kStoredPeer,
                                        nullptr);
    // Room for 10 files and an interval of 1 second between passes; the fullness test counts
    // against that 10.
    finder_ = std::make_unique<PriorityFilesFinder>(owner_.get(), &listener_, 10, 1);
  }
  ~PriorityFilesFinderTest() override {
    // The finder was given a plain pointer to the owner, so it goes first.
    finder_.reset();
    owner_->Detach();
  }

  // An online peer of the transfer in full mode.
  // type: a follower is a cluster member.
  std::shared_ptr<SyncPeer> FullPeer(uint8_t last, SyncPeerType type = SyncPeer::kStoredPeer) {
    auto peer = std::make_shared<SyncPeer>(nullptr, FinderPeerId(last), &transfer_, type, nullptr);
    peer->SetAvailability(std::make_unique<FullFilesAvailability>(share));
    // The address is what makes the peer count as online; OnAddressLost() undoes it.
    peer->SetAddress(SockAddr::FromIPv4(0x0A000000u + last, 4000), TRANSPORT::TCP,
                     PeerVersion(0x04010001), ByteVector(), type);
    transfer_.AddPeer(peer);
    return peer;
  }
  // The same in partial mode, resolving as told.
  std::shared_ptr<SyncPeer> PartialPeer(uint8_t last, bool resolved,
                                        SyncPeerType type = SyncPeer::kStoredPeer) {
    std::shared_ptr<SyncPeer> peer = FullPeer(last, type);
    // Replaces the full availability that FullPeer() installed. Its resolved flag plays the part
    // of a peer whose holdings are, or are not yet, known.
    auto scripted = std::make_unique<ScriptedPartialAvailability>(share, peer->GetPeerID());
    scripted->resolved = resolved;
    peer->SetAvailability(std::move(scripted));
    return peer;
  }
  // A file of 4 pieces that is not here.
  SyncFileEntry* Missing(const std::string& name) {
    SyncFileEntry* entry = File(Root(), name);
    entry->SetSize(4096);
    entry->SetTotalPieces(4);
    // Numbers are handed out one after another, so no two files of a test share an inode.
    entry->SetInode(nextInode_++);
    return entry;
  }
  static void Offers(const std::shared_ptr<SyncPeer>& peer, SyncFileEntry* entry) {
    // Passing the total piece count marks the whole file as held by the peer.
    peer->GetAvailability()->SetHavePieces(*entry, entry->GetTotalPieces(), nullptr, 0);
  }

  FinderTransfer transfer_;
  LogCapture log_;
  std::shared_ptr<SyncPeer> owner_;
  FinderRecordingListener listener_;
  std::unique_ptr<PriorityFilesFinder> finder_;
  uint64_t nextInode_ = 1;
};

TEST_F(PriorityFilesFinderTest, WithoutPriorityPeersAPassKeepsTheQueueAndTellsNothing) {
  FullPeer(2);  // online, but no policy ranks it
  ASSERT_TRUE(finder_->TryPush(Missing("a")));
  ASSERT_TRUE(finder_->TryPush(Missing("b")));
  EXPECT_TRUE(finder_->ProcessFilesQueueToCheckPriorityPeers());
  EXPECT_EQ(finder_->GetQueueSize(), 2u);
  EXPECT_TRUE(listener_.calls.empty());
  // No file is waiting for an answer, so the pass sets up no task either.
  EXPECT_EQ(finder_->GetTask(), nullptr);
}

TEST_F(PriorityFilesFinderTest, TheFirstPriorityPeerThatHasAFileGetsItAndTheRestAreNotAsked) {
  transfer_.clusterKind = 2;  // every online cluster member is a priority peer
  std::shared_ptr<SyncPeer> first = FullPeer(2, SyncPeer::kFollower);
  std::shared_ptr<SyncPeer> second = FullPeer(3, SyncPeer::kFollower);
  SyncFileEntry* onBoth = Missing("both");
  SyncFileEntry* onSecond = Missing("second");
  SyncFileEntry* nowHere = Missing("here");
  Offers(first, onBoth);
  Offers(second, onBoth);
  Offers(second, onSecond);
  for (SyncFileEntry* entry : {onBoth, onSecond, nowHere}) ASSERT_TRUE(finder_->TryPush(entry));
  nowHere->SetHavePieces(4);  // completed locally while queued

  finder_->ProcessFilesQueueToCheckPriorityPeers();
  // Peer 2 comes first and has "both", so peer 3 is not asked for it. "second" is lacking on 2 and
  // found on 3. "here" has all 4 of its pieces by now and leaves the queue without a call,
  // although the log still counts it among the 3 files.
  EXPECT_EQ(listener_.calls,
            (std::vector<std::string>{"found both on 2", "found second on 3", "processed"}));
  EXPECT_EQ(finder_->GetQueueSize(), 0u);
  EXPECT_TRUE(log_.Contains("]: start checking 3 files on 2 priority peers"));
  EXPECT_TRUE(log_.Contains("found on priority peer " + first->GetPeerID().ToBase32() + "(" +
                            first->GetPeerID().ToString() + ")"));
}

TEST_F(PriorityFilesFinderTest, AFileLackingEverywhereWaitsWhileSomePeerHasNotResolvedIt) {
  transfer_.clusterKind = 2;
  PartialPeer(2, true, SyncPeer::kFollower);
  std::shared_ptr<SyncPeer> unresolvedPeer = PartialPeer(3, false, SyncPeer::kFollower);
  FullPeer(4, SyncPeer::kFollower);  // lacking it in full mode counts as known
  SyncFileEntry* entry = Missing("x");
  ASSERT_TRUE(finder_->TryPush(entry));

  finder_->ProcessFilesQueueToCheckPriorityPeers();
  // Peers 2 and 4 are known to lack the file, but peer 3 cannot say yet, so calling it missing
  // would be premature. It returns to the queue, and the listener hears only that the pass ended.
  EXPECT_EQ(listener_.calls, (std::vector<std::string>{"processed"}));
  EXPECT_EQ(finder_->GetQueueSize(), 1u);
  EXPECT_TRUE(log_.Contains("]: returning 1 files back to find files queue"));
  ASSERT_NE(finder_->GetTask(), nullptr);
  EXPECT_TRUE(finder_->GetTask()->IsArmed());
  EXPECT_EQ(finder_->GetTask()->GetReason(),
            "PriorityFilesFinder::ProcessFilesQueueToCheckPriorityPeers - waiting for file "
            "availability to be resolved");

  // The cast is valid because PartialPeer() installed exactly this type.
  static_cast<ScriptedPartialAvailability*>(unresolvedPeer->GetPartialAvailability())->resolved =
      true;
  listener_.calls.clear();
  finder_->ProcessFilesQueueToCheckPriorityPeers();
  // All three peers now have a definite answer, and 3 is the number of peers asked.
  EXPECT_EQ(listener_.calls, (std::vector<std::string>{"missing x on 3", "processed"}));
  EXPECT_EQ(finder_->GetQueueSize(), 0u);
}

TEST_F(PriorityFilesFinderTest, AFileThatLeftTheTreeWhileQueuedIsDroppedUnread) {
  transfer_.clusterKind = 2;
  FullPeer(2, SyncPeer::kFollower);
  SyncFileEntry* entry = Missing("gone");
  ASSERT_TRUE(finder_->TryPush(entry));
  entry->SetOTime(entry->GetOTime() + 1);  // another version: the held reference no longer resolves
  finder_->ProcessFilesQueueToCheckPriorityPeers();
  // The file is reported neither as found nor as missing, but the pass still reports its end.
  EXPECT_EQ(listener_.calls, (std::vector<std::string>{"processed"}));
  EXPECT_EQ(finder_->GetQueueSize(), 0u);
}

TEST_F(PriorityFilesFinderTest, TheQueueHoldsItsCapacityAndFullnessFollowsTheFactor) {
  PriorityFilesFinder three(owner_.get(), &listener_, 3, 1);
  PriorityFilesFinder none(owner_.get(), &listener_, 0, 1);
  SyncFileEntry* entry = Missing("f");
  // The same entry goes in each time: the queue does not filter duplicates, and each push takes a
  // place.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(three.TryPush(entry));
  EXPECT_FALSE(three.TryPush(entry));
  EXPECT_EQ(three.GetQueueSize(), 3u);
  // With a capacity of 0 even the first push is refused.
  EXPECT_FALSE(none.TryPush(entry));
  EXPECT_TRUE(log_.Contains("]: files queue capacity = 3; queue processing interval (secs) = 1"));

  for (int i = 0; i < 7; ++i) ASSERT_TRUE(finder_->TryPush(entry));
  // With ten places, a factor of 0.8 puts the bound at 8, so seven files are not full and eight
  // are. The factors 0.0 and 1.5 are logged as invalid, and with them the queue is full only when
  // all ten places are taken.
  const struct {
    float factor;
    bool atSeven;
    bool atEight;
    bool logged;
  } cases[] = {{0.8f, false, true, false}, {0.0f, false, false, true}, {1.5f, false, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.factor);
    // Cleared so that the check below sees only the line this factor causes.
    log_.Clear();
    EXPECT_EQ(finder_->IsFull(c.factor), c.atSeven);
    EXPECT_EQ(log_.Contains("]: invalid value of queue full factor"), c.logged);
  }
  ASSERT_TRUE(finder_->TryPush(entry));
  for (const auto& c : cases) EXPECT_EQ(finder_->IsFull(c.factor), c.atEight) << c.factor;
  ASSERT_TRUE(finder_->TryPush(entry));
  ASSERT_TRUE(finder_->TryPush(entry));
  EXPECT_TRUE(finder_->IsFull(0.0f)) << "all ten places used";
  EXPECT_TRUE(finder_->IsFull(1.5f));
}

TEST_F(PriorityFilesFinderTest, ScheduleMakesOneTaskAndStopTaskDropsItButNotTheQueue) {
  ASSERT_TRUE(finder_->TryPush(Missing("f")));
  finder_->Schedule();
  ScheduledTask* task = finder_->GetTask();
  ASSERT_NE(task, nullptr);
  EXPECT_TRUE(task->IsArmed());
  EXPECT_EQ(task->GetReason(), "schedule find files on priority peers");
  finder_->Schedule();
  EXPECT_EQ(finder_->GetTask(), task);
  finder_->StopTask();
  EXPECT_EQ(finder_->GetTask(), nullptr);
  EXPECT_EQ(finder_->GetQueueSize(), 1u);

  // Null is accepted with a warning in the log, and GetListener() then returns it.
  finder_->SetListener(nullptr);
  EXPECT_TRUE(log_.Contains("]: listener is null. file downloading may not work"));
  EXPECT_EQ(finder_->GetListener(), nullptr);
}

TEST_F(PriorityFilesFinderTest, OnlyPeersRankedLikeTheFirstCountAsDownloadingAFile) {
  std::shared_ptr<SyncPeer> a = FullPeer(2);
  std::shared_ptr<SyncPeer> b = FullPeer(3);
  std::shared_ptr<SyncPeer> c = FullPeer(4);
  FinderRank(*transfer_.peersPolicy,
             {{a->GetPeerID(), 5}, {b->GetPeerID(), 5}, {c->GetPeerID(), 3}});
  const std::vector<std::shared_ptr<SyncPeer>> list = {a, b, c};
  SyncFileEntry* fromC = Missing("c");
  SyncFileEntry* fromB = Missing("b");
  c->AddDownloading(fromC, nullptr);
  b->AddDownloading(fromB, nullptr);

  // The head of the list, a, has rank 5. c has rank 3, so its download does not count although it
  // is under way; b shares rank 5, so its download does.
  EXPECT_FALSE(finder_->CheckDownloadingOnPriorityPeers(fromC, list));
  EXPECT_TRUE(finder_->CheckDownloadingOnPriorityPeers(fromB, list));
  EXPECT_EQ(listener_.calls, (std::vector<std::string>{"downloading b from 3"}));

  listener_.calls.clear();
  transfer_.clusterKind = 2;
  // With cluster kind 2 the difference in rank no longer matters, so c counts. The answer is true,
  // but the listener is not told.
  EXPECT_TRUE(finder_->CheckDownloadingOnPriorityPeers(fromC, list));
  EXPECT_TRUE(listener_.calls.empty());
}

TEST_F(PriorityFilesFinderTest, PriorityPeersAreTheOnlinePeersThePolicyRanksFirst) {
  std::shared_ptr<SyncPeer> best = FullPeer(2);
  std::shared_ptr<SyncPeer> good = FullPeer(3);
  std::shared_ptr<SyncPeer> offline = FullPeer(4);
  std::shared_ptr<SyncPeer> unlisted = FullPeer(5);
  // This peer gets rank 0 below, the same as best, so only the lost address can keep it out of the
  // result.
  offline->OnAddressLost();
  EXPECT_TRUE(transfer_.GetPriorityPeers(*owner_).empty()) << "a policy that ranks nobody";
  FinderRank(*transfer_.peersPolicy, {{owner_->GetPeerID(), 2},
                                      {good->GetPeerID(), 1},
                                      {best->GetPeerID(), 0},
                                      {offline->GetPeerID(), 0}});
  const std::vector<std::shared_ptr<SyncPeer>> found = transfer_.GetPriorityPeers(*owner_);
  // Peers ranked ahead of the one that asks are returned in rank order. The owner has 2, so -1, 0
  // and 1 all qualify.
  EXPECT_EQ(found, (std::vector<std::shared_ptr<SyncPeer>>{unlisted, best, good}));
  // best has rank 0, which rules out good at 1 and leaves only the unlisted peer.
  EXPECT_TRUE(transfer_.GetPriorityPeers(*best).size() == 1u) << "the unlisted one counts as -1";
}

}  // namespace
