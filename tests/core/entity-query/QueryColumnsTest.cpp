/*
 * Checks the columns of file and lock queries on a parsed operation tree. A JSON leaf is parsed
 * with a comparator and the tree is evaluated on an entry; a null tree means that the clause was
 * refused. Lock entries are filled in by hand, while file entries come from a real indexed folder
 * and are changed on its core thread. Those entries last for a whole test, so what one case sets
 * is still there for the next.
 */
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/PeerID.h"
#include "core/TransferWarning.h"
#include "core/entity-query/EntityQueryParse.h"
#include "core/entity-query/FilesQueryComparatorResult.h"
#include "core/entity-query/files/FilesQueryComparator.h"
#include "core/entity-query/shared-locks/SharedLocksQueryComparator.h"
#include "fs/ShareContext.h"
#include "fs/SyncFileEntry.h"
#include "orx/actions/SharedLocksActionUtils.h"
#include "support/IndexingFolder.h"
#include "support/LogCapture.h"
#include "util/BencJsonParser.h"

namespace {

using FilesTree = EntityQuery::OperationPtr<SyncFileEntry, FilesQueryComparatorResult>;
using LocksTree = EntityQuery::OperationPtr<LockEntry, EntityQuery::ComparatorResult>;

// The value goes in as raw JSON, which lets the cases pass numbers, booleans, lists and objects as
// well as strings with their own quotes.
std::string Leaf(const std::string& op, const std::string& column, const std::string& value) {
  return "{\"operator\":\"" + op + "\",\"operands\":{\"column\":\"" + column +
         "\",\"value\":" + value + "}}";
}

// The caller supplies the comparator, so it can set a context on it first. The result is null when
// the clause is refused.
FilesTree ParseFiles(const std::string& json, std::shared_ptr<FilesQueryComparator> comparator) {
  return EntityQuery::ParseOperation<SyncFileEntry, FilesQueryComparatorResult>(JsonToBenc(json),
                                                                                comparator);
}

// The comparator is made with case folding on, which the mixed-case operands in the lock cases
// rely on.
LocksTree ParseLocks(const std::string& json) {
  return EntityQuery::ParseOperation<LockEntry, EntityQuery::ComparatorResult>(
      JsonToBenc(json), std::make_shared<SharedLocksQueryComparator>(true));
}

// Exactly 40 hex digits in mixed case. The validator cases cut or extend it to get wrong lengths.
const std::string kOwnerHex = "0123456789abcdef0123456789ABCDEF01234567";

// These cases stop at parsing; no entry is evaluated. For the owner, substr(1) leaves 39 digits,
// an added "0" makes 41, and substr(1) plus "g" has the right length but a character that is not
// hex.
TEST(QueryColumns, ValidatorsRejectValuesTheColumnCannotTake) {
  struct Case {
    std::string json;
    bool accepted;
  };
  // The operator matters as well as the column: LIKE on size takes the string "1", since its
  // operand is a pattern, while "=" refuses it. One unknown name spoils a whole IN list, and an
  // ACL object is refused when it is empty or has the key "mode".
  const Case files[] = {
      {Leaf("=", "size", "1"), true},
      {Leaf("=", "size", "\"1\""), false},
      {Leaf("=", "size", "-1"), false},
      {Leaf("=", "mtime", "-1"), true},
      {Leaf("=", "mtime", "\"x\""), false},
      {Leaf("=", "inode", "true"), false},
      {Leaf("=", "ignored", "true"), true},
      {Leaf("=", "ignored", "1.5"), false},
      {Leaf("=", "owner", "\"" + kOwnerHex + "\""), true},
      {Leaf("=", "owner", "\"" + kOwnerHex.substr(1) + "\""), false},
      {Leaf("=", "owner", "\"" + kOwnerHex + "0\""), false},
      {Leaf("=", "owner", "\"" + kOwnerHex.substr(1) + "g\""), false},
      {Leaf("=", "posixAcl", "{\"uid\":0,\"un\":\"root\"}"), true},
      {Leaf("=", "posixAcl", "{}"), false},
      {Leaf("=", "posixAcl", "{\"uid\":0,\"mode\":1}"), false},
      {Leaf("=", "windowsAcl", "{\"sddl\":\"x\"}"), true},
      {Leaf("=", "fsError", "\"ERROR_NONE\""), true},
      {Leaf("=", "fsError", "\"ERROR_SHARED_LOCK_REJECTED_DUE_ACCESS_RACE\""), true},
      {Leaf("=", "fsError", "\"ERROR_NOPE\""), false},
      {Leaf("IN", "fsError", "[\"ERROR_NONE\",\"ERROR_NOPE\"]"), false},
      {Leaf("=", "feError", "\"ERROR_SOURCE_HAS_PROBLEM\""), true},
      {Leaf("=", "feError", "\"ERROR_NONE\""), false},
      {Leaf("=", "nosuch", "1"), false},
      {Leaf("LIKE", "size", "\"1\""), true},
      {Leaf("SUBSTRING", "path", "\"a\""), true},
  };
  for (const Case& test : files) {
    const auto tree = ParseFiles(test.json, std::make_shared<FilesQueryComparator>(true));
    EXPECT_EQ(tree != nullptr, test.accepted) << test.json;
  }
  // Unlike the files' mtime, which accepts -1, these numeric columns refuse negative values.
  const Case locks[] = {
      {Leaf("=", "access", "7"), true},        {Leaf("=", "access", "8"), false},
      {Leaf("=", "shareAccess", "-1"), false}, {Leaf("=", "lockAquiryTime", "5"), true},
      {Leaf("=", "fileName", "\"a\""), true},  {Leaf("=", "fileName", "1"), false},
      {Leaf("=", "duration", "1"), true},      {Leaf("=", "duration", "-1"), false},
  };
  for (const Case& test : locks)
    EXPECT_EQ(ParseLocks(test.json) != nullptr, test.accepted) << test.json;
}

// Fills one lock and reads it through each column in the table. lockOwner is left unset on
// purpose: the case that compares it with an empty string expects a match.
TEST(QueryColumns, LockColumnsReadTheEntry) {
  LockEntry lock;
  lock.fileName = "Report.DOC";
  lock.path = "team/docs";
  lock.userName = "ACME\\ann";
  lock.processName = "writer";
  lock.exclusiveOwner = PeerID::FromString(kOwnerHex);
  lock.exclusiveOwnerName = "agent-a";
  lock.lockOwnerName = "agent-b";
  lock.access = 7;
  lock.shareAccess = 1;
  lock.lockAquiryTime = 1700000000;
  // The lock's owner column compares base32 text, whereas the files' owner column takes hex.
  const std::string ownerBase32 = lock.exclusiveOwner->ToBase32();
  struct Case {
    std::string json;
    bool matched;
  };
  // LIKE has to cover the whole value: "docs/.*" fails on "team/docs/Report.DOC" although it
  // occurs inside. The doubled escapes shrink twice, once in C++ and once in JSON, so the matcher
  // sees "report\.d.c". LIKE on the numeric access column parses but does not match, even with
  // "7".
  const Case cases[] = {
      {Leaf("=", "fileName", "\"report.doc\""), true},
      {Leaf("LIKE", "fileName", "\"report\\\\.d.c\""), true},
      {Leaf("SUBSTRING", "fileName", "\"PORT\""), true},
      {Leaf("SUBSTRING", "fileName", "\"xls\""), false},
      {Leaf("=", "path", "\"team/docs\""), true},
      {Leaf("=", "pathAndFileName", "\"team/docs/Report.DOC\""), true},
      {Leaf("LIKE", "pathAndFileName", "\"team/.*\""), true},
      {Leaf("LIKE", "pathAndFileName", "\"docs/.*\""), false},
      {Leaf("=", "userName", "\"acme\\\\ann\""), true},
      {Leaf(">", "processName", "\"w\""), true},
      {Leaf("=", "exclusiveOwner", "\"" + ownerBase32 + "\""), true},
      {Leaf("=", "lockOwner", "\"\""), true},
      {Leaf("=", "exclusiveOwnerName", "\"agent-a\""), true},
      {Leaf("!=", "lockOwnerName", "\"agent-b\""), false},
      {Leaf("=", "access", "7"), true},
      {Leaf("<", "shareAccess", "1"), false},
      {Leaf(">=", "lockAquiryTime", "1700000000"), true},
      {Leaf("LIKE", "access", "\"7\""), false},
  };
  for (const Case& test : cases) {
    const auto tree = ParseLocks(test.json);
    // Stops here on a refused clause, because the next line dereferences the tree.
    ASSERT_NE(tree, nullptr) << test.json;
    EXPECT_EQ(tree->Evaluate(lock).IsMatch(), test.matched) << test.json;
  }
  // With no path the result is the bare name, without a separator in front.
  LockEntry bare;
  bare.fileName = "x";
  EXPECT_EQ(LockPathAndFileName(bare), "x");
}

// The text has no "y", so the nested repeats can split 5000 letters in a huge number of ways
// before failing. The matcher gives up, which must count as no match and leave a log line instead
// of ending the query.
TEST(QueryColumns, ALikeMatchThatExceedsTheMatcherIsNoMatch) {
  LogCapture log;
  LockEntry lock;
  lock.fileName = std::string(5000, 'x');
  const auto tree = ParseLocks(Leaf("LIKE", "fileName", "\"(x+x+)+y\""));
  ASSERT_NE(tree, nullptr);
  EXPECT_FALSE(tree->Evaluate(lock).IsMatch());
  EXPECT_TRUE(log.Contains("tregex_match error = "));
}

// A real indexed folder: "a.txt" (3000 bytes), the folder "d" and the empty
// file "d/e.bin". Each case tunes two entries on the core thread, then
// expects the query to match the first (with the info) and not the second.
class FilesColumnsTest : public testing::Test {
 protected:
  // The folder "d" is queued before the file inside it, and each entry is indexed to the end
  // before the next is queued.
  void SetUp() override {
    folder_.WriteFile("a.txt", 3000, 1);
    folder_.WriteFile("d/e.bin", 0, 2);
    for (const char* path : {"a.txt", "d", "d/e.bin"}) {
      folder_.QueueNewEntry(path);
      ASSERT_TRUE(folder_.WaitIdle());
    }
  }

  // One query with an entry that must match and one that must not. setup may be null. An info of
  // "[]" means a match without explanation; the explaining test also uses an empty info to mark
  // texts it has to work out at run time.
  struct Case {
    std::string json;
    const char* yes;
    const char* no;
    std::function<void(SyncFileEntry& yes, SyncFileEntry& no)> setup;
    std::string info = "[]";
    FilesQueryContext context = {};
  };

  // Finds both entries, applies the setup, parses the clause with a fresh comparator and evaluates
  // it on each entry, all in one visit to the core thread. An ASSERT inside the lambda leaves just
  // the lambda, so the caller carries on with its next case.
  void Check(const Case& test) {
    folder_.OnCore([&] {
      SyncFileEntry* yes = folder_.Controller().FindEntry(test.yes);
      SyncFileEntry* no = folder_.Controller().FindEntry(test.no);
      ASSERT_NE(yes, nullptr);
      ASSERT_NE(no, nullptr);
      if (test.setup) test.setup(*yes, *no);
      auto comparator = std::make_shared<FilesQueryComparator>(true);
      FilesQueryContext context = test.context;
      // The share is filled in here, so a case can leave that field null in its own context.
      context.share = &folder_.Controller().GetShare();
      comparator->SetContext(context);
      const auto tree = ParseFiles(test.json, comparator);
      ASSERT_NE(tree, nullptr) << test.json;
      const FilesQueryComparatorResult matched = tree->Evaluate(*yes);
      EXPECT_TRUE(matched.IsMatch()) << test.json << " on " << test.yes;
      EXPECT_EQ(matched.Info().ToJsonString(), test.info) << test.json;
      EXPECT_FALSE(tree->Evaluate(*no).IsMatch()) << test.json << " on " << test.no;
    });
  }

  // Built anew for each test by the fixture, so changes to entries carry over between cases but
  // not between tests.
  IndexingFolder folder_;
};

// Sets the bit on the matching entry and clears it on the other, so neither depends on what
// earlier cases left behind. The arguments are captured by value because the function runs after
// this call has returned.
std::function<void(SyncFileEntry&, SyncFileEntry&)> FlagOnFirst(size_t byte, uint8_t bit) {
  return [byte, bit](SyncFileEntry& yes, SyncFileEntry& no) {
    yes.SetFlag(byte, bit, true);
    no.SetFlag(byte, bit, false);
  };
}

TEST_F(FilesColumnsTest, NumbersAndTimes) {
  using E = SyncFileEntry&;
  // Cases without a setup use what indexing produced: 3000 bytes in one piece for "a.txt", and no
  // pieces for the empty file. Where a setup touches just one entry, the other keeps its value;
  // the rmtime case thus expects -1 from an entry whose remote time was not set.
  const Case cases[] = {
      {Leaf(">", "size", "1000"), "a.txt", "d/e.bin", nullptr},
      {Leaf("=", "totalPieces", "1"), "a.txt", "d/e.bin", nullptr},
      {Leaf("=", "havePieces", "1"), "a.txt", "d/e.bin",
       [](E yes, E no) {
         // Both entries are given 1, so it is the empty file and not the stored number that makes
         // the difference.
         yes.SetHavePieces(1);
         no.SetHavePieces(1);  // an empty file counts none
       }},
      {Leaf("=", "havePieces", "0"), "d", "a.txt", [](E yes, E) { yes.SetHavePieces(3); }},
      {Leaf("=", "perm", "420"), "a.txt", "d",
       [](E yes, E no) {
         // JSON has no octal numbers, so the clause says 420: 6*64 + 4*8 + 4 = 0644.
         yes.SetPerm(0644);
         no.SetPerm(0755);
       }},
      {Leaf("=", "time", "77"), "a.txt", "d",
       [](E yes, E no) {
         yes.SetTime(77);
         no.SetTime(78);
       }},
      {Leaf("<", "mtime", "100"), "a.txt", "d",
       [](E yes, E no) {
         // 99 and 100 sit on either side of the bound, which proves that "<" leaves out the bound
         // itself.
         yes.SetMTime(99);
         no.SetMTime(100);
       }},
      {Leaf(">=", "ctime", "100"), "a.txt", "d",
       [](E yes, E no) {
         // Here the bound itself has to match, and the value one below it must not.
         yes.SetCTime(100);
         no.SetCTime(99);
       }},
      {Leaf("=", "otime", "5"), "a.txt", "d",
       [](E yes, E no) {
         yes.SetOTime(5);
         no.SetOTime(6);
       }},
      {Leaf("=", "rmtime", "-1"), "a.txt", "d", [](E, E no) { no.SetRemoteMTime(8); }},
      {Leaf("=", "rctime", "9"), "a.txt", "d", [](E yes, E) { yes.SetRemoteCTime(9); }},
      {Leaf("=", "type", "2"), "d", "a.txt", nullptr},
      {Leaf("=", "state", "1"), "a.txt", "d",
       [](E, E no) { no.SetState(SyncFileEntry::kStateDeleted); }},
      {Leaf(">", "inode", "0"), "a.txt", "d", [](E, E no) { no.SetInode(0); }},
      {Leaf("=", "ownerId", "0"), "a.txt", "d", [](E, E no) { no.SetOwner(3); }},
  };
  for (const Case& test : cases) Check(test);
}

TEST_F(FilesColumnsTest, FlagsCompareAsZeroOrOne) {
  using SFE = SyncFileEntry;
  // Pairs each column name with the flag byte and bit behind it. A wrong byte or bit shows up as a
  // match on the wrong entry.
  const struct {
    const char* column;
    size_t byte;
    uint8_t bit;
  } flags[] = {
      {"forceIndex", 0, SFE::kForceIndex},
      {"modified", 0, SFE::kModified},
      {"alwaysSelectedForDownload", 0, SFE::kAlwaysSelectedForDownload},
      {"pendingDiskOperation", 0, SFE::kPendingDiskOperation},
      {"forceUpdate", 0, SFE::kForceUpdate},
      {"streamInFile", 1, SFE::kStreamInFile},
      {"triedToDownload", 1, SFE::kTriedToDownload},
      {"hasRemoteCopy", 1, SFE::kHasRemoteCopy},
      {"isSystemPlaceholder", 2, SFE::kSystemPlaceholder},
      {"pendingFSEvent", 2, SFE::kPendingFSEvent},
      {"torrentRecheckCompleted", 2, SFE::kTorrentRecheckCompleted},
      {"needToRecalcTreeHash", 2, SFE::kNeedToRecalcTreeHash},
      {"needToRecalcChildrenTreeHash", 2, SFE::kNeedToRecalcChildrenTreeHash},
      {"needToRecalcPiecesHash", 2, SFE::kNeedToRecalcPiecesHash},
      {"isSystemPlaceholderPopulated", 2, SFE::kSystemPlaceholderPopulated},
      {"childrenModified", 3, SFE::kChildrenModified},
      {"directTorrentDownloadAttemptFailed", 3, SFE::kDirectTorrentDownloadAttemptFailed},
      {"childrenHavePieces", 3, SFE::kChildrenHavePieces},
      {"pendingFolderScan", 3, SFE::kPendingFolderScan},
  };
  // Each flag is tried both ways, once as the number 1 and once as the word false, so both operand
  // forms are covered.
  for (const auto& flag : flags) {
    Check({Leaf("=", flag.column, "1"), "a.txt", "d", FlagOnFirst(flag.byte, flag.bit)});
    // The entries are passed in swapped order: the bit goes on "a.txt", which must not match, and
    // comes off "d", which must.
    Check({Leaf("=", flag.column, "false"), "d", "a.txt",
           [flag](SFE& yes, SFE& no) { FlagOnFirst(flag.byte, flag.bit)(no, yes); }});
  }
  using E = SyncFileEntry&;
  // These columns are not a plain copy of one bit: they invert a flag, combine several values or
  // read another field.
  const Case derived[] = {
      {Leaf("=", "remoteEntryNotInserted", "true"), "a.txt", "d",
       [](E yes, E no) {
         // The column is the opposite of the stored bit, so the matching entry has it cleared.
         yes.SetFlag(3, SFE::kRemoteEntryInserted, false);
         no.SetFlag(3, SFE::kRemoteEntryInserted, true);
       }},
      {Leaf("=", "existsOnDisk", "1"), "a.txt", "d",
       [](E yes, E no) {
         // The loop above leaves its listed bits set on "a.txt". Writing byte 0 as a whole drops
         // them, so that selection is what remains.
         yes.SetFlagByte(0, SFE::kSelectedForDownload);
         yes.SetHavePieces(yes.GetTotalPieces());
         no.SetState(SyncFileEntry::kStateDeleted);
       }},
      {Leaf("=", "folderScanCompleted", "1"), "d", "a.txt",
       [](E yes, E) { yes.SetFolderScanCompleted(true); }},
      {Leaf("=", "canWriteFileTimesState", "0"), "a.txt", "d",
       [](E yes, E no) {
         // A stored 3 reads as state 0 in this column, while a stored 2 does not.
         yes.SetWriteTimes(3);
         no.SetWriteTimes(2);
       }},
      {Leaf("=", "shouldDownload", "1"), "a.txt", "d",
       [](E yes, E) {
         // The entry is selected, not marked as modified while ignored, and has none of its
         // pieces, so there is something left to fetch.
         yes.SetFlagByte(0, SFE::kSelectedForDownload);
         yes.SetFlag(1, SFE::kIgnoredModified, false);
         yes.SetHavePieces(0);
       }},
      {Leaf("=", "waitingFullIndexFromRemote", "0"), "a.txt", "d",
       [](E yes, E no) {
         yes.SetWaitingFullIndexFromRemote(false);
         no.SetWaitingFullIndexFromRemote(true);
       }},
  };
  for (const Case& test : derived) Check(test);
}

// Some matches carry a reason, returned as a JSON list of texts. The cases compare that list
// exactly, so a changed wording or an extra reason fails them.
TEST_F(FilesColumnsTest, ColumnsThatExplainTheirMatch) {
  using SFE = SyncFileEntry;
  using E = SyncFileEntry&;
  // Updated before the cached time is read, since the lastSeen cases count back from it.
  CoreClock::Update();
  const int64_t now = CachedWallClockSeconds();
  // A read-only folder answers what was done to its kept files.
  FilesQueryContext deleted;
  // With this hook in the context, the invalidated column says "was deleted" where it says "was
  // changed" without it.
  deleted.keptKind = [](const SyncFileEntry&) { return InvalidatedKind::kDeleted; };
  const Case cases[] = {
      {Leaf("=", "ignored", "1"), "a.txt", "d", FlagOnFirst(0, SFE::kIgnored),
       "[\"Ignored by IgnoreList\"]"},
      {Leaf("=", "ignoredModified", "1"), "a.txt", "d", FlagOnFirst(1, SFE::kIgnoredModified),
       "[\"File was changed\"]"},
      {Leaf("=", "invalidated", "1"), "d/e.bin", "a.txt", FlagOnFirst(0, SFE::kInvalidated),
       "[\"File 'd/e.bin' was changed on Read-Only agent, it won't be synced\"]"},
      {Leaf("=", "invalidated", "1"), "d/e.bin", "a.txt", FlagOnFirst(0, SFE::kInvalidated),
       "[\"File 'd/e.bin' was deleted on Read-Only agent, it won't be synced\"]", deleted},
      {Leaf("=", "hasConflictName", "1"), "a.txt", "d",
       [](E yes, E) { yes.SetNameOnDisk("a (conflict).txt"); },
       "[\"Conflict file: a (conflict).txt\"]"},
      {Leaf("=", "selectedForDownload", "false"), "a.txt", "d/e.bin",
       [](E yes, E no) {
         // Both entries are unselected, so the ignored flag alone separates them: an ignored file
         // does not match "false" here.
         yes.SetSelectedForDownload(false);
         yes.SetFlag(0, SFE::kIgnored, false);
         no.SetSelectedForDownload(false);
         no.SetFlag(0, SFE::kIgnored, true);
       },
       "[\"File is in TSS folder, is not selected for download\"]"},
      {Leaf("=", "selectedForDownload", "true"), "d", "a.txt",
       [](E yes, E no) {
         // A match on true has no reason to give, so this case keeps the default info of "[]".
         yes.SetSelectedForDownload(true);
         no.SetSelectedForDownload(false);
       }},
      {Leaf("=", "isNonDeleting", "1"), "a.txt", "d/e.bin",
       [](E yes, E no) {
         // An unselected file that is not ignored matches; a selected one does not.
         yes.SetSelectedForDownload(false);
         yes.SetFlag(0, SFE::kIgnored, false);
         no.SetSelectedForDownload(true);
       },
       "[\"File deletion is not propagated to other Agents\"]"},
      {Leaf("=", "isParentAvailable", "0"), "d/e.bin", "a.txt",
       [](E yes, E no) {
         // The file itself is selected and the trouble is put on its parent "d", whose name then
         // appears in the reason.
         yes.SetSelectedForDownload(true);
         no.SetSelectedForDownload(true);
         yes.GetParent()->SetFlag(0, SFE::kInvalidated, true);
       },
       "[\"Parent directory `d` has a problem syncing\"]"},
      {Leaf("<", "lastSeen", "100"), "a.txt", "d",
       [](E yes, E no) {
         // Without a limit in the context the stored time is compared as it is: 50 is below 100
         // and 150 is not.
         yes.SetExtraTime(50);
         no.SetExtraTime(150);
       },
       "[\"No source to download the file\"]"},
      {Leaf("<", "lastSeen", "0"), "a.txt", "d",
       [now](E yes, E no) {
         // With 2 as the context's third field and an operand of 0, a time 180 seconds back
         // matches and one 60 seconds back does not.
         yes.SetExtraTime(now - 3 * 60);
         no.SetExtraTime(now - 60);
       },
       "[\"No source to download the file\"]",
       FilesQueryContext{nullptr, false, 2, '/', {}, nullptr}},
      {Leaf("=", "fsError", "\"ERROR_NONE\""), "d", "a.txt",
       [](E yes, E no) {
         // An entry without errors equals ERROR_NONE. The other entry gets one error, so it must
         // not match.
         yes.ClearFSErrors();
         no.AddFSError(1, 0);
       }},
      {Leaf("!=", "fsError", "\"ERROR_NONE\""), "a.txt", "d",
       [](E yes, E) {
         // Clearing first leaves exactly kinds 7 and 14. The ERROR_READ_FILE case below has no
         // setup and relies on these two still being there, so the order of the two cases matters.
         yes.ClearFSErrors();
         yes.AddFSError(7, 0);
         yes.AddFSError(14, 0);
       },
       ""},
      {Leaf("=", "fsError", "\"ERROR_READ_FILE\""), "a.txt", "d", nullptr, ""},
      {Leaf("LIKE", "path", "\"D/.*\\\\.BIN\""), "d/e.bin", "a.txt", nullptr},
      {Leaf("=", "path", "\"d/E.bin\""), "d/e.bin", "a.txt", nullptr},
  };
  for (const Case& test : cases) {
    if (!test.info.empty()) {
      Check(test);
      continue;
    }
    // The error texts come from the warning kinds: one per kind, in order.
    Case withTexts = test;
    // The expected texts are read from the entry on the core thread, before Check runs the query.
    folder_.OnCore([&] {
      SyncFileEntry* yes = folder_.Controller().FindEntry(test.yes);
      SyncFileEntry* no = folder_.Controller().FindEntry(test.no);
      // The setup has to run before the texts are fetched for this entry. It is then removed from
      // the copy so that Check does not apply it a second time.
      if (test.setup) test.setup(*yes, *no);
      withTexts.setup = nullptr;
      std::string texts = "[";
      for (uint32_t kind : {7u, 14u}) {
        const std::string text = GetFSErrorText(*yes, kind);
        ASSERT_FALSE(text.empty());
        // The entry holds both errors, but a query for ERROR_READ_FILE may explain itself with
        // kind 14 alone.
        if (test.json.find("READ_FILE") != std::string::npos && kind != 14) continue;
        // The string starts as "[", so a size above 1 means that a text is already there and a
        // comma is needed.
        texts += (texts.size() > 1 ? "," : "") + ("\"" + text + "\"");
      }
      withTexts.info = texts + "]";
    });
    // Called after the OnCore block and not inside it, because Check enters the core thread
    // itself.
    Check(withTexts);
  }
}

// The path columns read each entry's path into one reused buffer.
TEST_F(FilesColumnsTest, APathReadIntoAReusedBufferIsThePath) {
  // The buffer starts longer than the paths, which then get shorter: 7, 5 and 1 characters. A read
  // that overwrote without cutting the length would leave a tail of the previous text.
  folder_.OnCore([&] {
    std::string reused = "a much longer text than any of the paths";
    for (const char* path : {"d/e.bin", "a.txt", "d"}) {
      const SyncFileEntry* entry = folder_.Controller().FindEntry(path);
      ASSERT_NE(entry, nullptr);
      entry->GetPath('/', reused);
      EXPECT_EQ(reused, entry->GetPath('/'));
      EXPECT_EQ(reused, path);
    }
  });
}

TEST_F(FilesColumnsTest, OwnerComparesItsHexIgnoringCase) {
  std::string owner;
  folder_.OnCore([&] {
    // The id is a pointer into core data, so its text is copied out while still on the core
    // thread.
    const PeerID* id =
        folder_.Controller().FindEntry("a.txt")->GetOwnerPeerID(folder_.Controller().GetShare());
    ASSERT_NE(id, nullptr);
    owner = id->ToString();
  });
  ASSERT_EQ(owner.size(), 40u);
  std::string upper = owner, lower = owner;
  // toupper is undefined for negative values, which a plain char can have, hence the cast to
  // unsigned char first.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  PeerID other = PeerID::FromString(std::string(40, 'f'));
  for (const std::string& text : {upper, lower}) {
    Check({Leaf("=", "owner", "\"" + text + "\""), "a.txt", "d",
           [other, this](SyncFileEntry&, SyncFileEntry& no) {
             // Gives "d" a different owner, so that a match on it could not come from a shared
             // one.
             no.SetOwnerPeerID(other, folder_.Controller().GetShare());
           }});
  }
}

}  // namespace
