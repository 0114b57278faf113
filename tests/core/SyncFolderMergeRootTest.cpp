/*
 * Drives both ends of a folder merge through its opening exchange, passing bencoded messages by
 * hand between a master and a slave in one process. The usual path is a get_root built from the
 * master, delivered to the slave, whose root answer is then delivered to the master; each step
 * checks the response, whether the talk goes on, the error code and the log. Make comes before a
 * message is built or delivered, since it sets up the merge that the step works on. Files,
 * settings and root hashes are therefore mostly put in place before Make, and a change made after
 * it stands for one that happens during a merge. The clock limit is process-wide, so the fixture
 * sets it before and after each test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "../support/LogCapture.h"
#include "../support/RunProgram.h"
#include "../support/RunTool.h"
#include "../support/TempFolder.h"
#include "SyncFolderMergeFixture.h"
#include "core/CoreClock.h"
#include "core/SettingsRecords.h"
#include "core/SyncError.h"
#include "fs/storage/PeerIDStorage.h"
#include "logging/LogCategory.h"

namespace {

// Merge error codes are this base plus a small number, so an invalid message is 1000000000301. The
// sum needs more than 32 bits and must not pass through an int.
constexpr SYNC_ERROR kMergeCodeBase = 1000000000000LL;

class SyncFolderMergeRootTest : public SyncFolderMergeFixture {
 protected:
  // The clock limit at its default: the settings record starts at zero until
  // the store loads, and each test may run alone in its own process.
  SyncFolderMergeRootTest() : log_(LogCategory::kMergeController | 0x80000000u) {
    CoreSettings().sync_max_time_diff.store(600);
  }
  // The clock test stores other limits in the process-wide settings, so the default is put back
  // here for whatever runs next in the same process, and the cached clocks are refreshed.
  ~SyncFolderMergeRootTest() override {
    CoreSettings().sync_max_time_diff.store(600);
    UpdateCachedClocks();
  }

  // A "get_root" of the master's with its "time" moved by offset seconds.
  BencEntity GetRootAt(int64_t offset) {
    // The message comes from the master's merge, so the master needs its Make first. The old time
    // is deleted before the new one goes in, which leaves one value under the key. An offset of
    // 600 reads as a master 600 seconds ahead, which the slave stores as -600.
    BencEntity message = GetRoot();
    message.AsDict().Delete("time");
    message.AsDict().InsertInt64("time", CachedWallClockSeconds() + offset);
    return message;
  }
  // The prefix belongs to the merge, so it is read after the side's Make.
  std::string Prefix(const MergeSide& side) const { return side.merge->LogPrefix(); }
  // The same file on both sides, owned by a third agent both know, with
  // both root hashes calculated.
  void EqualTrees() {
    // Each side adds the owner to its own peer ID store and uses what that store returns, so the
    // two trees agree on the agent rather than on a local value.
    const PeerID owner = MergePeerId(9);
    for (MergeSide* side : {&master_, &slave_}) {
      side->AddFile("a", side->share->peerIds->Add(owner).first, 5);
      // Without this call the root would go out as the pending marker, and the master would go on
      // to conv_table instead of finding the trees equal.
      side->RootHash();
    }
  }

  LogCapture log_;
};

// Malformed and unknown names end with code 301 and a text, while a message meant for the other
// role ends with code 0 and no text, so only the log tells why. In each case the response is the
// empty dictionary "de".
TEST_F(SyncFolderMergeRootTest, MalformedAndMisroutedMessagesEndTheMerge) {
  const struct {
    const char* name;
    bool atMaster;
    std::string message;
    SYNC_ERROR code;
    const char* text;
    const char* line;
  } cases[] = {
      {"empty name", false, "d1:m0:e", kMergeCodeBase + 301, "Invalid message got from remote.",
       "bad '' message"},
      {"no name", false, "d4:hash3:abce", kMergeCodeBase + 301, "Invalid message got from remote.",
       "bad '' message"},
      {"unknown", false, "d1:m1:xe", kMergeCodeBase + 301, "Invalid message got from remote.",
       "got unknown message 'x'"},
      {"slave's message at the master", true, "d1:m8:get_roote", 0, "",
       "must be merge slave for get_root"},
      {"master's message at the slave", false, "d1:m4:roote", 0, "",
       "must be merge master for root"},
      {"a slave-only walk message", true, "d1:m9:get_nodese", 0, "",
       "must be merge slave for get_nodes"},
  };
  // Each row gets a new merge and an empty log, so neither an earlier error nor an earlier line
  // can satisfy its checks.
  for (const auto& c : cases) {
    MergeSide& side = c.atMaster ? master_ : slave_;
    side.Make(c.atMaster);
    log_.Clear();
    const auto request = Deliver(*side.merge, Parse(c.message));
    EXPECT_FALSE(request->keepGoing) << c.name;
    EXPECT_EQ(Text(request->response), "de") << c.name;
    EXPECT_EQ(side.merge->GetErrorCode(), c.code) << c.name;
    EXPECT_EQ(side.merge->GetErrorText(), c.text) << c.name;
    EXPECT_TRUE(log_.Contains(Prefix(side) + c.line)) << c.name;
  }
  // An unknown name of a mebibyte is logged bounded: its start and length.
  const std::string longName(1 << 20, 'n');
  // The name is 1 << 20 = 1048576 bytes long. The log keeps its first 256 and the total length,
  // which leaves room for the prefix within the 1024 checked below.
  slave_.Make(false);
  log_.Clear();
  Deliver(*slave_.merge, Parse("d1:m" + std::to_string(longName.size()) + ":" + longName + "e"));
  EXPECT_EQ(slave_.merge->GetErrorCode(), kMergeCodeBase + 301);
  ASSERT_EQ(log_.CountContaining("got unknown message '" + std::string(256, 'n') +
                                 "... (1048576 bytes)'"),
            1u);
  for (const std::string& line : log_.Lines()) EXPECT_LT(line.size(), 1024u);
}

// The slave's merge outlives its files controller here, once stopped and once destroyed. Both must
// end the same way, with code 307 and an empty response, so the merge may not rely on the
// controller still being there when a message arrives.
TEST_F(SyncFolderMergeRootTest, AMessageAfterTheFilesControllerStoppedOrWentChangesNothing) {
  master_.Make(true);
  for (const bool gone : {false, true}) {
    slave_.Make(false);
    if (gone) {
      slave_.files.reset();
    } else {
      slave_.files->Stop();
    }
    const auto request = Deliver(*slave_.merge, GetRoot());
    EXPECT_FALSE(request->keepGoing) << gone;
    EXPECT_EQ(Text(request->response), "de") << gone;
    EXPECT_EQ(slave_.merge->GetErrorCode(), kMergeCodeBase + 307) << gone;
    EXPECT_EQ(slave_.merge->GetErrorText(), "Failed process message. Hash was changed during merge")
        << gone;
  }
}

// The stored difference is the slave's clock minus the master's, so its sign is the opposite of
// the offset. It is kept for failing rows too. A limit of 0 or below turns the check off, which is
// why -601 passes with 0 and 100000 passes with -1. Differences outside 32 bits are clamped:
// (2^32) + 5 ahead is stored as INT32_MIN, where plain truncation would give 5 seconds and pass.
TEST_F(SyncFolderMergeRootTest, TheClockCheckAllowsTheLimitAndNoMore) {
  // offset: the master's clock ahead of the slave's.
  const struct {
    int64_t offset;
    int32_t limit;
    bool passes;
    int32_t stored;
  } cases[] = {
      {600, 600, true, -600},
      {-600, 600, true, 600},
      {601, 600, false, -601},
      {-601, 600, false, 601},
      {-601, 0, true, 601},
      {100000, -1, true, -100000},
      // 2^32 + 5 off must not wrap into the accepted band.
      {(int64_t{1} << 32) + 5, 600, false, INT32_MIN},
      {-((int64_t{1} << 32) + 5), 600, false, INT32_MAX},
  };
  master_.Make(true);
  for (const auto& c : cases) {
    // The limit is global and is replaced for each row before the message is delivered.
    CoreSettings().sync_max_time_diff.store(c.limit);
    slave_.Make(false);
    log_.Clear();
    const auto request = Deliver(*slave_.merge, GetRootAt(c.offset));
    const std::string label = std::to_string(c.offset) + "/" + std::to_string(c.limit);
    // The slave answers "root" either way; only a pass goes on.
    EXPECT_EQ(Name(request->response), "root") << label;
    EXPECT_EQ(request->keepGoing, c.passes) << label;
    EXPECT_EQ(slave_.merge->GetTimeDifference(), c.stored) << label;
    if (c.passes) {
      EXPECT_EQ(slave_.merge->GetErrorCode(), 0) << label;
      continue;
    }
    EXPECT_EQ(slave_.merge->GetErrorCode(), kMergeCodeBase + 300) << label;
    EXPECT_NE(slave_.merge->GetErrorText().find("time difference"), std::string::npos) << label;
    // The failing rows all use the limit 600, so the logged limit can be a fixed text.
    EXPECT_TRUE(log_.Contains(Prefix(slave_) + "timediff with remote peer " +
                              std::to_string(c.stored) + " is more than allowed 600, aborting"))
        << label;
  }
}

// The master subtracts the slave's time from its own echoed time: 100 - 400 = -300, within the
// fixture's limit of 600. The current clock plays no part, or an echo of 100 could not give this
// result.
TEST_F(SyncFolderMergeRootTest, TheMasterMeasuresAgainstItsOwnEchoedTime) {
  master_.Make(true);
  const auto request = Deliver(*master_.merge, Parse("d1:m4:root4:timei400e9:your_timei100ee"));
  EXPECT_EQ(master_.merge->GetTimeDifference(), -300);
  EXPECT_TRUE(request->keepGoing);

  // A master whose clock is far off from its own echo stops and answers
  // nothing.
  master_.Make(true);
  // Here 100 - 5000 = -4900 is over the limit. Unlike the slave, which still answers root, the
  // master sends nothing back.
  const auto far = Deliver(*master_.merge, Parse("d1:m4:root4:timei5000e9:your_timei100ee"));
  EXPECT_FALSE(far->keepGoing);
  EXPECT_EQ(Text(far->response), "de");
  EXPECT_EQ(master_.merge->GetErrorCode(), kMergeCodeBase + 300);
}

// The "sett" value is itself a bencoded dictionary carried as bytes. It is written to a file and
// read by a script under node, so the test needs node on the path and the source folder. Adding or
// dropping a compared setting changes the expected key list.
TEST_F(SyncFolderMergeRootTest, TheSettingsDigestHoldsTheSevenComparedSettings) {
  master_.Make(true);
  const BencEntity message = GetRoot();
  const ByteVector digest = message.AsDict().GetBytes("sett");
  TempFolder folder;
  const std::string path = folder.Write(
      "sett.benc", std::string(reinterpret_cast<const char*>(digest.data()), digest.size()));
  const ToolResult keys = RunTool({"node", SourceDir() + "/tools/bencode-check.js", "keys", path});
  ASSERT_EQ(keys.exitCode, 0);
  EXPECT_EQ(keys.output.substr(0, keys.output.find('\n')),
            "merge_full_availability,normalize_unicode_paths,posix_fs_acl_mode,"
            "transfer_job_force_owner_to_hash_file,transfer_job_hashing_algo,"
            "transfer_job_sign_files,windows_fs_acl_mode");
}

// The slave does the comparing, and prints its own value before the master's: 2 != 3 is slave 2,
// master 3. It still answers root on a mismatch, so only keepGoing and the error code show that
// the merge stopped.
TEST_F(SyncFolderMergeRootTest, MismatchingSettingsStopTheMergeUntilTheyAgree) {
  master_.Set(TransferSettings::kPosixFsAclMode, "3");
  slave_.Set(TransferSettings::kPosixFsAclMode, "2");
  master_.Make(true);
  slave_.Make(false);
  auto request = Deliver(*slave_.merge, GetRoot());
  EXPECT_EQ(Name(request->response), "root");
  EXPECT_FALSE(request->keepGoing);
  EXPECT_EQ(slave_.merge->GetErrorCode(), kMergeCodeBase + 309);
  EXPECT_EQ(slave_.merge->GetErrorText(),
            "Sync stopped: incompatible settings. posix_fs_acl_mode: 2 != 3");
  EXPECT_TRUE(log_.Contains(Prefix(slave_) + "setting \"posix_fs_acl_mode\" mismatch: 2 != 3"));

  // Changed later on the master (its own digest is rebuilt): both
  // differences, in key order, without a trailing separator; a boolean
  // travels as a bencoded integer.
  master_.Set(TransferSettings::kNormalizeUnicodePaths, "false");
  master_.Make(true);
  slave_.Make(false);
  request = Deliver(*slave_.merge, GetRoot());
  EXPECT_EQ(slave_.merge->GetErrorText(),
            "Sync stopped: incompatible settings. normalize_unicode_paths: 1 != 0, "
            "posix_fs_acl_mode: 2 != 3");

  // The slave takes the master's values: the next merge passes, with no
  // restart in between.
  slave_.Set(TransferSettings::kPosixFsAclMode, "3");
  slave_.Set(TransferSettings::kNormalizeUnicodePaths, "false");
  slave_.Make(false);
  request = Deliver(*slave_.merge, GetRoot());
  EXPECT_TRUE(request->keepGoing);
  EXPECT_EQ(slave_.merge->GetErrorCode(), 0);
  EXPECT_EQ(Name(request->response), "root");

  // What does not parse ends the merge without a code.
  slave_.Make(false);
  // The settings agree by now, so only the unreadable digest can stop this merge. "d3:abc" opens a
  // dictionary and gives a key, but has neither a value nor a closing "e".
  BencEntity garbled = GetRoot();
  garbled.AsDict().Delete("sett");
  garbled.AsDict().InsertString("sett", "d3:abc");
  request = Deliver(*slave_.merge, garbled);
  EXPECT_FALSE(request->keepGoing);
  EXPECT_EQ(slave_.merge->GetErrorCode(), 0);
  EXPECT_TRUE(log_.Contains(Prefix(slave_) + "can't parse settings from remote: "));
}

// With both hashes calculated and equal, the talk is over after two messages and no table is
// exchanged.
TEST_F(SyncFolderMergeRootTest, EqualCalculatedRootsEndTheMergeAfterRoot) {
  EqualTrees();
  master_.Make(true);
  slave_.Make(false);
  EXPECT_EQ(Converse(), (std::vector<std::string>{"get_root", "root"}));
  EXPECT_TRUE(master_.merge->AreTreesEqual());
  EXPECT_EQ(master_.merge->GetErrorCode(), 0);
}

// The trees hold the same file, but RootHash was not called on either side. The slave then sends
// the pending marker, which does not count as equal even to an uncalculated root, so the merge
// must go on.
TEST_F(SyncFolderMergeRootTest, UncalculatedRootsGoOnToTheTables) {
  master_.AddFile("a");
  slave_.AddFile("a");
  master_.Make(true);
  slave_.Make(false);
  const auto root = Deliver(*slave_.merge, GetRoot());
  ASSERT_EQ(Name(root->response), "root");
  ASSERT_EQ(root->response.AsDict().GetBytes("hash"),
            SyncFileEntryTree::GetPendingMarker(slave_.share->treeHashLength));
  const auto next = Deliver(*master_.merge, root->response);
  EXPECT_FALSE(master_.merge->AreTreesEqual());
  EXPECT_EQ(Name(next->response), "conv_table");
  EXPECT_TRUE(next->keepGoing);
}

// Owner times are left out of root when the merge is a full one. Setting "1" makes it full, "0"
// does so only when the peer asks for the fallback, and "2" ignores the fallback. The expected
// "li7ee" is a list with the single integer 7, the value given to AddFile.
TEST_F(SyncFolderMergeRootTest, TheMergeRuleDecidesWhetherRootCarriesOwnerTimes) {
  const struct {
    const char* mergeFull;
    bool fallback;
    bool ownerTimes;
  } cases[] = {{"0", false, true}, {"0", true, false}, {"1", false, false}, {"2", true, true}};
  master_.Make(true);
  slave_.AddFile("a", 0, 7);
  for (const auto& c : cases) {
    slave_.Set(TransferSettings::kMergeFull, c.mergeFull);
    slave_.Make(false);
    slave_.peer->SetFullMergeRequired(c.fallback);
    const auto request = Deliver(*slave_.merge, GetRoot());
    const std::string label = std::string(c.mergeFull) + (c.fallback ? " fallback" : "");
    ASSERT_TRUE(request->keepGoing) << label;
    const BencEntity* times = request->response.AsDict().Find("owner_times");
    EXPECT_EQ(times != nullptr, c.ownerTimes) << label;
    if (times != nullptr) {
      EXPECT_EQ(Text(*times), "li7ee") << label;
    }
    // The next merge has the same setting but no flag, so owner times are back.
    if (std::string(c.mergeFull) == "0" && c.fallback) {
      // Consumed once: the flag moved to this merge's full merge.
      EXPECT_FALSE(slave_.peer->IsFullMergeRequired());
      EXPECT_TRUE(slave_.peer->HasFellBackToFullMerge());
      slave_.Make(false);
      const auto again = Deliver(*slave_.merge, GetRoot());
      EXPECT_NE(again->response.AsDict().Find("owner_times"), nullptr);
    }
  }
}

// The second argument of Make is what carries the master past equal roots: with Make(true) alone
// the same trees end after root. The path is get_root, root, get_have_pieces, have_pieces from the
// slave, have_pieces from the master, then an empty answer.
TEST_F(SyncFolderMergeRootTest, FullAvailabilityComparesHavePiecesAfterEqualRoots) {
  EqualTrees();
  const uint32_t version = master_.peer->GetPeerVersion().Packed();
  const ByteVector slaveHash = slave_.tree->GetAvailabilityDigest(version);
  ASSERT_FALSE(slaveHash.empty());
  for (const bool known : {false, true}) {
    master_.previousHavePieces = known ? slaveHash : ByteVector();
    master_.Make(true, true);
    slave_.Make(false);
    const auto root = Deliver(*slave_.merge, GetRoot());
    const auto ask = Deliver(*master_.merge, root->response);
    ASSERT_EQ(Name(ask->response), "get_have_pieces") << known;
    EXPECT_TRUE(master_.merge->AreTreesEqual());
    // The previous hash has full length even when the master holds none, so the size does not tell
    // the two passes apart.
    EXPECT_EQ(ask->response.AsDict().GetBytes("prev_hash").size(), slaveHash.size()) << known;
    const auto have = Deliver(*slave_.merge, ask->response);
    ASSERT_EQ(Name(have->response), "have_pieces") << known;
    EXPECT_EQ(have->response.AsDict().GetBytes("hash"), slaveHash);
    // A slave whose hash the master already holds sends no bits.
    EXPECT_EQ(have->response.AsDict().Find("bitlist") != nullptr, !known) << known;
    // The slave had no record of the master's hash: the master answers with
    // its own, which the slave takes in with nothing more to say.
    const auto back = Deliver(*master_.merge, have->response);
    EXPECT_TRUE(master_.merge->GotHavePieces());
    EXPECT_EQ(master_.merge->GetRemoteBitlist().empty(), known) << known;
    ASSERT_EQ(Name(back->response), "have_pieces") << known;
    // An empty response with keepGoing set means nothing is left to say, unlike the failures
    // above, where keepGoing is false.
    const auto end = Deliver(*slave_.merge, back->response);
    EXPECT_TRUE(end->keepGoing);
    EXPECT_EQ(Text(end->response), "de");
    EXPECT_FALSE(slave_.merge->GetRemoteBitlist().empty());
  }
}

// The order matters: the merge is made on the first root hash, then the file and the second
// RootHash change it. The code is the same 307 as for a stopped controller, so the text is what
// separates the two causes.
TEST_F(SyncFolderMergeRootTest, TheAvailabilityCheckEndsWhenTheTreeChanged) {
  master_.RootHash();
  slave_.RootHash();
  slave_.Make(false);
  slave_.AddFile("late");
  slave_.RootHash();
  const auto request = Deliver(*slave_.merge, Parse("d1:m15:get_have_pieces9:prev_hash0:e"));
  EXPECT_FALSE(request->keepGoing);
  EXPECT_EQ(Text(request->response), "de");
  EXPECT_EQ(slave_.merge->GetErrorCode(), kMergeCodeBase + 307);
  EXPECT_EQ(slave_.merge->GetErrorText(), "Cancel request. Hash was changed during merge");
}

}  // namespace
