// The pattern list: order and de-duplication, first-match rule, rebuild rate,
// feed replacement, listener, locking, hash, stored form and the registry.
#include "core/PatternList.h"

#include <gtest/gtest.h>

#include <bits/functional_hash.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/CustomDelaysList.h"
#include "core/MCFeed.h"
#include "core/PatternFeedRegistry.h"
#include "core/PatternListCallback.h"
#include "core/PatternListPattern.h"
#include "core/SharedLocksIgnoreList.h"
#include "core/StreamWhiteList.h"
#include "core/SyncIgnoreList.h"
#include "fs/util/PathVector.h"
#include "fs/util/PathVectorT.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/HexBytes.h"
#include "support/RunProgram.h"
#include "support/StoredPatternList.h"
#include "support/TempFolder.h"
#include "support/ThreadState.h"
#include "support/WaitFor.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"

namespace {

using Registry = PatternList::FeedRegistry;

// Wraps console text in the ignore list's console kind, whose lines are wildcard patterns.
std::unique_ptr<PatternList::Feed> ConsoleFeed(const std::string& text) {
  auto feed = Registry::Instance().CreateKind<SyncIgnoreList::ManagementClientFeed>();
  feed->SetText(text, true);
  return feed;
}

// Same as ConsoleFeed but with the internal names kind, whose patterns sort ahead of the console's
// whatever the order of the AddFeed calls.
std::unique_ptr<PatternList::Feed> InternalFeed(const std::string& text) {
  auto feed = Registry::Instance().CreateKind<SyncIgnoreList::InternalsFeed>();
  feed->SetText(text, true);
  return feed;
}

class PatternListTest : public ::testing::Test {
 protected:
  // Declared before list_, so the fake time is in place before the list is built and until after
  // it is destroyed.
  FakeMonotonicSeconds clock_;
  PatternList list_;
};

// With no patterns there is nothing to feed the hash, so the result is the well-known SHA-1 of
// empty input.
TEST_F(PatternListTest, EmptyListMatchesNothingAndHashesAsNoBytes) {
  EXPECT_FALSE(list_.IsMatch("a"));
  EXPECT_FALSE(list_.IsMatch(""));
  EXPECT_EQ(list_.ComputeHash(), HexBytes("da39a3ee5e6b4b0d3255bfef95601890afd80709"));
}

TEST_F(PatternListTest, HashIsOfEachTextAndAZeroByteInListOrder) {
  list_.AddFeed(ConsoleFeed("x\na/b"));
  // "a/b" has two components and sorts first.
  EXPECT_EQ(list_.GetPatternTexts(), (std::vector<std::string>{"a/b", "x"}));
  std::string sha1;
  // The shell's printf turns each \0 into a zero byte, so sha1sum sees six bytes: "a/b", zero,
  // "x", zero. Its output goes on after the 40 hex digits with the input's name, which the next
  // line cuts off.
  ASSERT_TRUE(RunProgram({"sh", "-c", "printf 'a/b\\0x\\0' | sha1sum"}, sha1));
  EXPECT_EQ(list_.ComputeHash(), HexBytes(sha1.substr(0, 40)));
}

// The internal ".sync" leads by priority although its feed was added last. Then "a/b/c" with three
// components comes before "!a/b" and "/r/s" with two, whose leading slash does not count as a
// component. Among equals the negated text goes first, so "!z" passes "b". The rest keep their
// input order.
TEST_F(PatternListTest, SortsByPriorityThenComponentsThenNegationKeepingInputOrder) {
  list_.AddFeed(ConsoleFeed("b\n!z\na/b/c\n*.tmp\n*.tmp\nq\n*.tmp\n/r/s\n!a/b"));
  list_.AddFeed(InternalFeed(".sync"));
  // Adjacent duplicates go; the third "*.tmp", after "q", stays.
  EXPECT_EQ(list_.GetPatternTexts(), (std::vector<std::string>{".sync", "a/b/c", "!a/b", "/r/s",
                                                               "!z", "b", "*.tmp", "q", "*.tmp"}));
}

struct FirstMatchCase {
  const char* path;
  bool matches;
  size_t index;  // of the deciding pattern; kNone when none matches
};
// The largest size_t, which cannot be a position in a list.
constexpr size_t kNone = ~size_t{0};

// A negated pattern that is reached first makes the answer false and ends the search. "x.tmp"
// stops at "!x.tmp" (2) and does not get to "*.tmp" (4). The console's "!.sync" (3) cannot undo
// the internal ".sync" (0), since priority puts that one ahead.
TEST_F(PatternListTest, TheFirstMatchingPatternDecides) {
  list_.AddFeed(ConsoleFeed("*.tmp\n!x.tmp\n!.sync"));
  list_.AddFeed(InternalFeed(".sync\nIcon\r"));
  ASSERT_EQ(list_.GetPatternTexts(),
            (std::vector<std::string>{".sync", "Icon\r", "!x.tmp", "!.sync", "*.tmp"}));
  // "d/.sync/f" matches through its middle component: a pattern without a slash is tested against
  // the components of the path, not just the last one. "Icon" without the carriage return is a
  // different name.
  const FirstMatchCase cases[] = {
      {"a/y.tmp", true, 4},   {"x.tmp", false, 2},  // the negated line is tested before "*.tmp"
      {"d/.sync/f", true, 0},                       // internal names come first
      {"Icon\r", true, 1},    {"Icon", false, kNone},
  };
  for (const FirstMatchCase& c : cases) {
    size_t index = kNone;
    EXPECT_EQ(list_.Match(c.path, &index), c.matches) << c.path;
    // Match reports the deciding position also when the answer is false, as for "x.tmp" with index
    // 2, so the index is checked for negated hits too.
    if (c.index != kNone) {
      EXPECT_EQ(index, c.index) << c.path;
    }
    // A named copy, because string_view components do not own their bytes and need a string that
    // outlives the calls below.
    const std::string path = c.path;
    EXPECT_EQ(list_.IsMatchPath(path.size(), path.c_str()), c.matches) << c.path;
    EXPECT_EQ(list_.IsMatchPathVector(PathVector::FromString(path, '/')), c.matches) << c.path;
    EXPECT_EQ(list_.IsMatchComponents(PathVectorT<std::string_view>::FromString(path, '/')),
              c.matches)
        << c.path;
    // The NoLock form expects its caller to hold the lock. The guard lives to the end of this loop
    // pass, so the next pass starts unlocked.
    const auto guard = list_.LockShared();
    EXPECT_EQ(list_.IsMatchComponentsNoLock(PathVectorT<std::string_view>::FromString(path, '/')),
              c.matches)
        << c.path;
  }
}

// Texts of every wildcard class (literal, prefix, suffix, none; name only or
// anchored; negated; blanks around) and regular expressions over the bytes
// of the random paths below.
std::string RandomWildcardText(std::mt19937& random) {
  // There is no plain "b" here, and that matters: with it the generator could build the wildcard
  // text "a/b", which IsRegexText would take for a regular expression.
  static const std::vector<std::string> kNames = {
      "a",   "ab", ".a", "b.a", "~",  "a*",  "a?",  "~*",  ".a*", "*b",  "?a",
      "*.a", "*~", "*",  "?",   "**", "a*b", "*a*", "a?b", "?",   "ab?", "*ab"};
  std::string text;
  if (random() % 8 == 0) text += ' ';
  if (random() % 5 == 0) text += '!';
  if (random() % 6 == 0) text += '/';
  // Three texts in four have a single component and so are name patterns, unless a leading slash
  // anchors them. The others have two or three.
  const size_t count = random() % 4 == 0 ? 2 + random() % 2 : 1;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text += '/';
    text += kNames[random() % kNames.size()];
  }
  if (random() % 8 == 0) text += '\t';
  return text;
}

// IsRegexText recognises a regular expression by finding its text in this table, so no entry may
// be a text that RandomWildcardText can produce.
const std::vector<std::string> kRegexTexts = {"^a", "b$", "(^|/)ab(/|$)", "a/b", "^$", "~."};

// A count of 0 gives an empty text and so a feed without patterns. Repeated lines can occur, which
// brings the list's de-duplication into play.
std::string RandomFeedText(std::mt19937& random, size_t count, bool regex) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text += regex ? kRegexTexts[random() % kRegexTexts.size()] : RandomWildcardText(random);
    text += '\n';
  }
  return text;
}

// Paths with leading, doubled and trailing separators among the components.
std::string RandomListPath(std::mt19937& random) {
  static const std::string kBytes = "ab.~";
  std::string path;
  if (random() % 6 == 0) path += '/';
  // With no components the path is "", "/" or "//", depending on the separators drawn before and
  // after the loop.
  const size_t count = random() % 5;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) path += random() % 10 == 0 ? "//" : "/";
    const size_t length = 1 + random() % 4;
    for (size_t j = 0; j < length; ++j) path += kBytes[random() % kBytes.size()];
  }
  if (random() % 10 == 0) path += '/';
  return path;
}

// GetPatternTexts returns bare texts without their kind, so the kind has to be recovered from the
// text itself.
bool IsRegexText(const std::string& text) {
  return std::find(kRegexTexts.begin(), kRegexTexts.end(), text) != kRegexTexts.end();
}

// The first pattern, in the list's order, whose full test in the given form
// accepts the path, tried one after the other with nothing skipped.
template <typename Test>
size_t FirstFullMatch(const std::vector<std::unique_ptr<PatternList::Pattern>>& patterns,
                      Test&& test) {
  for (size_t position = 0; position < patterns.size(); ++position) {
    if (test(*patterns[position])) return position;
  }
  return kNone;
}

// Compares the list's fast matching with a plain walk over patterns rebuilt from its own texts.
// Rebuilding from GetPatternTexts keeps the list's order, so a position in this vector equals the
// index that Match reports. It returns void because the ASSERT macros need that.
void ExpectTheOrderedWalksAnswers(const PatternList& list, std::mt19937& random) {
  std::vector<std::unique_ptr<PatternList::Pattern>> patterns;
  for (const std::string& text : list.GetPatternTexts()) {
    patterns.push_back(PatternList::CreatePattern(text, IsRegexText(text)));
    ASSERT_NE(patterns.back(), nullptr) << text;
  }
  for (int i = 0; i < 60; ++i) {
    const std::string path = RandomListPath(random);
    const PathVector vector = PathVector::FromString(path, '/');
    const PathVectorT<std::string_view> components =
        PathVectorT<std::string_view>::FromString(path, '/');
    const size_t first = FirstFullMatch(
        patterns, [&](const PatternList::Pattern& pattern) { return pattern.MatchText(path); });
    // The first hit decides alone: a negated one gives false even if a later pattern would match.
    const bool expected = first != kNone && !patterns[first]->IsNegated();
    size_t index = kNone;
    ASSERT_EQ(list.Match(path, &index), expected) << path;
    // Without a match only the boolean is compared, and the index is left out.
    if (first != kNone) {
      ASSERT_EQ(index, first) << path;
    }
    // The vector and component forms are held to their own full tests, not to the result for the
    // string, so the check does not rely on the forms agreeing for paths such as "a//b".
    const size_t firstOfVector = FirstFullMatch(
        patterns, [&](const PatternList::Pattern& pattern) { return pattern.MatchPath(vector); });
    ASSERT_EQ(list.IsMatchPathVector(vector),
              firstOfVector != kNone && !patterns[firstOfVector]->IsNegated())
        << path;
    const size_t firstOfComponents = FirstFullMatch(
        patterns,
        [&](const PatternList::Pattern& pattern) { return pattern.MatchComponents(components); });
    ASSERT_EQ(list.IsMatchComponents(components),
              firstOfComponents != kNone && !patterns[firstOfComponents]->IsNegated())
        << path;
  }
}

// Matching looks name patterns up by component; it must still answer with
// the first pattern in list order, in every path form, also after a pattern
// was put in front by hand.
TEST_F(PatternListTest, MatchingAnswersAsTheOrderedWalkOfFullTests) {
  // A fixed seed, and the generator's raw numbers with "%" instead of a library distribution, give
  // the same rounds on each run, so a failure can be repeated.
  std::mt19937 random(2519);
  for (int round = 0; round < 300; ++round) {
    // A new list per round, hiding nothing from earlier rounds; the fixture's list_ is not used
    // here.
    PatternList list;
    list.AddFeed(ConsoleFeed(RandomFeedText(random, 1 + random() % 12, false)));
    if (random() % 2 == 0) list.AddFeed(InternalFeed(RandomFeedText(random, random() % 3, false)));
    // One round in three also mixes in regular expressions. They cannot be looked up by component,
    // yet must keep their place in the order.
    if (random() % 3 == 0) {
      auto regex = Registry::Instance().CreateKind<SharedLocksIgnoreList::ManagementClientFeed>();
      regex->SetText(RandomFeedText(random, 1 + random() % 2, true), true);
      list.AddFeed(std::move(regex));
    }
    // An ASSERT inside the helper only leaves the helper. This wrapper ends the test as well, at
    // the first wrong answer.
    ASSERT_NO_FATAL_FAILURE(ExpectTheOrderedWalksAnswers(list, random));
    // The new pattern goes to the front and shifts the position of the others by one, so any
    // lookup data built from positions must follow. The second comparison checks that.
    list.AddWildcardPattern(RandomWildcardText(random));
    ASSERT_NO_FATAL_FAILURE(ExpectTheOrderedWalksAnswers(list, random));
  }
}

// "two" takes the slot of "one". Both patterns have one component and no negation, so feed order
// decides, and a replacement appended at the end would give "*" before "two".
TEST_F(PatternListTest, AFeedOfTheSameNameIsReplacedInPlace) {
  list_.AddFeed(ConsoleFeed("one"));
  list_.AddFeed(Registry::Instance().CreateKind<StreamWhiteList::AllFeed>());
  list_.AddFeed(ConsoleFeed("two"));
  EXPECT_EQ(list_.GetPatternTexts(), (std::vector<std::string>{"two", "*"}));
  EXPECT_TRUE(list_.RemoveFeed(Registry::TypeId<StreamWhiteList::AllFeed>()));
  // The second removal finds no feed of that type and reports false.
  EXPECT_FALSE(list_.RemoveFeed(Registry::TypeId<StreamWhiteList::AllFeed>()));
  EXPECT_EQ(list_.GetPatternTexts(), (std::vector<std::string>{"two"}));
  EXPECT_EQ(list_.FindFeed(Registry::TypeId<StreamWhiteList::AllFeed>()), nullptr);
}

// In seconds after AddFeed: at 4 the unforced reload is skipped and the forced one runs, at 8 the
// unforced one is skipped again, and at 9 it runs. The file grows with each write, so the feed
// notices new content by size even when the times are equal.
TEST_F(PatternListTest, UnforcedRebuildsAtMostOncePerFiveSeconds) {
  TempFolder folder;
  auto feed = Registry::Instance().CreateKind<SyncIgnoreList::IgnoreListFeed>();
  const std::string path = folder.Write("IgnoreList", "one\n");
  feed->SetFilePath(path);
  list_.AddFeed(std::move(feed));
  EXPECT_EQ(list_.GetPatternTexts(), (std::vector<std::string>{"one"}));
  ASSERT_TRUE(WriteFileText(path, "one\ntwo\n"));
  clock_.Advance(4);
  list_.Reload(false);
  EXPECT_EQ(list_.GetPatternTexts().size(), 1u);
  list_.Reload(true);
  EXPECT_EQ(list_.GetPatternTexts().size(), 2u);
  // The forced rebuild counts as the last one.
  ASSERT_TRUE(WriteFileText(path, "one\ntwo\nthree\n"));
  clock_.Advance(4);
  // Eight seconds have passed since AddFeed but only four since the forced rebuild. If only
  // unforced rebuilds counted, this call would already read "three".
  list_.Reload(false);
  EXPECT_EQ(list_.GetPatternTexts().size(), 2u);
  // Exactly five seconds are enough; the interval need not be exceeded.
  clock_.Advance(1);
  list_.Reload(false);
  EXPECT_EQ(list_.GetPatternTexts().size(), 3u);
  // A pattern added by hand lasts until the next rebuild.
  list_.AddWildcardPattern("!*.x");
  EXPECT_EQ(list_.GetPatternTexts().front(), "!*.x");
  // Rebuilding starts from the feeds, and no feed holds "!*.x", so it is gone.
  list_.Reload(true);
  EXPECT_EQ(list_.GetPatternTexts().size(), 3u);
}

class RecordingListener final : public PatternListCallback {
 public:
  void OnPatternListUpdated(PatternList*) override { ++calls; }
  int calls = 0;
};

// What counts is the change flag of the feeds, not the rebuild. Text feeds report no change, so
// the console feed is silent. The first read of a file counts as new content, a forced reload of
// an unchanged file does not, and the longer file counts again.
TEST_F(PatternListTest, TheListenerHearsOnlyOfNewFeedContent) {
  TempFolder folder;
  RecordingListener listener;
  list_.SetListener(&listener);
  list_.AddFeed(ConsoleFeed("a"));
  EXPECT_EQ(listener.calls, 0);
  auto feed = Registry::Instance().CreateKind<SyncIgnoreList::IgnoreListFeed>();
  const std::string path = folder.Write("IgnoreList", "one\n");
  feed->SetFilePath(path);
  list_.AddFeed(std::move(feed));
  EXPECT_EQ(listener.calls, 1);
  list_.Reload(true);
  EXPECT_EQ(listener.calls, 1);
  ASSERT_TRUE(WriteFileText(path, "one\ntwo\n"));
  list_.Reload(true);
  EXPECT_EQ(listener.calls, 2);
}

// The outer guard keeps the writer waiting inside Reload, and IsMatch then takes the shared lock a
// second time on the same thread. With a lock that holds back new readers while a writer waits,
// IsMatch would wait for the writer and the writer for the outer guard, and the test would hang.
TEST_F(PatternListTest, AReaderTakesTheLockAgainWhileAWriterWaits) {
  list_.AddFeed(ConsoleFeed("a"));
  std::atomic<bool> writerDone{false};
  std::atomic<pid_t> writerThread{0};
  std::thread writer;
  {
    const auto outer = list_.LockShared();
    writer = std::thread([&] {
      // Stored before Reload, so the main thread has an id to watch by the time this thread can
      // block.
      writerThread = gettid();
      list_.Reload(true);
      writerDone = true;
    });
    // The writer is queued once its thread sleeps (on the lock).
    ASSERT_TRUE(WaitFor([&] { return IsThreadSleeping(writerThread.load()); }));
    EXPECT_TRUE(list_.IsMatch("a"));
    // Still false because the outer guard is held: the writer cannot have finished.
    EXPECT_FALSE(writerDone.load());
  }
  // The join has to come after the block that owns the guard. Inside it, the writer would wait for
  // the guard and this thread for the writer.
  writer.join();
  EXPECT_TRUE(writerDone.load());
}

TEST_F(PatternListTest, StoredFormWritesHashBeforeFeedsAndDataBeforeName) {
  list_.AddFeed(Registry::Instance().CreateKind<SyncIgnoreList::DefaultsFeed>());
  const std::string stored = StoredPatternList(list_);
  const ByteVector hash = list_.ComputeHash();
  // The stored form puts "hash" before "feeds" and so is not in the sorted key order of canonical
  // bencoding. The hash is 20 raw bytes and may contain zeros, hence the string built from
  // iterators.
  std::string expected =
      "d4:hash20:" + std::string(hash.begin(), hash.end()) + "5:feedsld4:datad8:patternsl";
  for (const char* name : SyncIgnoreList::kDefaultNames) {
    expected += std::to_string(std::strlen(name)) + ":" + name;
  }
  // The first two "e" close the pattern list and the data dictionary. The last three close the
  // feed, the list of feeds and the outer dictionary.
  expected += "ee4:name12:DefaultsFeedeee";
  EXPECT_EQ(stored, expected);

  // The npm package reads it; its canonical form differs only in key order.
  TempFolder folder;
  const std::string in = folder.Write("list.benc", stored);
  ASSERT_EQ(RunProgramToFile({"node", SourceDir() + "/tools/bencode-check.js", "decode", in,
                              folder / "canonical.benc"},
                             folder / "stdout.txt"),
            0);
  const BencEntity ours = BencEntity::Parse(stored.data(), stored.size());
  const ByteVector canonical = Bencoding::Serialize(ours);
  EXPECT_EQ(ReadFileText(folder / "canonical.benc"),
            std::string(canonical.begin(), canonical.end()));
}

// The CRC-32 of this text is 2897481452, which is above the signed 32-bit range and so is stored
// as 2897481452 - 4294967296 = -1397485844. The text itself is not stored, only its hash and
// patterns.
TEST_F(PatternListTest, ConsoleTextsStoreTheirHashAsA32BitInteger) {
  list_.AddFeed(ConsoleFeed("*.tmp\nfoo/bar\n"));
  list_.AddFeed(Registry::Instance().CreateKind<StreamWhiteList::AllFeed>());  // not stored
  EXPECT_NE(StoredPatternList(list_).find("d4:datad4:hashi-1397485844e8:patternsl5:*.tmp7:foo/bare"
                                          "e4:name20:ManagementClientFeede"),
            std::string::npos)
      << StoredPatternList(list_);
}

TEST_F(PatternListTest, RestoresFeedsByNameOrTypeIndexAndTellsAChangedHash) {
  PatternList source;
  source.AddFeed(ConsoleFeed("a\nb"));
  source.AddFeed(InternalFeed(".sync"));
  const std::string stored = StoredPatternList(source);

  PatternList restored;
  restored.Deserialize(BencEntity::Parse(stored.data(), stored.size()));
  EXPECT_EQ(restored.GetPatternTexts(), source.GetPatternTexts());
  EXPECT_FALSE(restored.IsChangedSinceLoad());
  // FindFeed returns the base type. The cast is valid because the lookup was by the type id of a
  // kind derived from MCFeed.
  const auto* console = static_cast<const PatternList::MCFeed*>(
      restored.FindFeed(Registry::TypeId<SyncIgnoreList::ManagementClientFeed>()));
  ASSERT_NE(console, nullptr);
  // The restored feed has the hash of the original text, although only patterns were stored with
  // it.
  EXPECT_EQ(console->GetTextHash(), PatternList::MCFeed::HashText("a\nb"));
  EXPECT_EQ(restored.FindFeed(Registry::TypeId<SyncIgnoreList::InternalsFeed>())->GetPriority(),
            64);

  // Elements by type index, unknown kinds and non-dictionaries skipped, a
  // hash that the rebuilt list does not have.
  const int64_t allFeed = static_cast<int64_t>(Registry::TypeId<StreamWhiteList::AllFeed>());
  // Four elements: the integer 5, a dictionary with an unknown name, the index of AllFeed and the
  // unknown index 12345. Only the third gives a feed, so the list becomes "*", whose hash is not
  // the 20 digits stored here.
  const std::string other =
      "d4:hash20:01234567890123456789"
      "5:feedsl"
      "i5e"
      "d4:name7:Unknowne"
      "d10:type_indexi" +
      std::to_string(allFeed) +
      "ee"
      "d10:type_indexi12345eeee";
  PatternList byIndex;
  byIndex.Deserialize(BencEntity::Parse(other.data(), other.size()));
  EXPECT_EQ(byIndex.GetPatternTexts(), (std::vector<std::string>{"*"}));
  EXPECT_TRUE(byIndex.IsChangedSinceLoad());

  // Without a stored hash there is nothing to compare with, so the list does not count as changed.
  const std::string noHash = "d5:feedslee";
  PatternList unhashed;
  unhashed.Deserialize(BencEntity::Parse(noHash.data(), noHash.size()));
  EXPECT_FALSE(unhashed.IsChangedSinceLoad());
}

struct KindCase {
  uint64_t typeId;
  const char* typeName;
  const char* name;
  bool serializable;
  bool regex;
};

// The id is a hash of the mangled type name, such as N14SyncIgnoreList12DefaultsFeedE, where each
// part follows its length. Renaming or moving a feed class therefore changes its id, and stored
// lists that refer to it by type_index would no longer find it.
TEST(PatternFeedRegistryTest, TypeIdsAreTheLibraryHashOfTheTypeNames) {
  // The registered name is separate from the class name: IgnoreListFeed goes by
  // "IgnoreListFileFeed". Stored lists use these names, so they must stay as they are.
  const KindCase kinds[] = {
      {Registry::TypeId<SyncIgnoreList::DefaultsFeed>(), "N14SyncIgnoreList12DefaultsFeedE",
       "DefaultsFeed", true, false},
      {Registry::TypeId<SyncIgnoreList::InternalsFeed>(), "N14SyncIgnoreList13InternalsFeedE",
       "InternalsFeed", true, false},
      {Registry::TypeId<SyncIgnoreList::IgnoreListFeed>(), "N14SyncIgnoreList14IgnoreListFeedE",
       "IgnoreListFileFeed", true, false},
      {Registry::TypeId<SyncIgnoreList::ManagementClientFeed>(),
       "N14SyncIgnoreList20ManagementClientFeedE", "ManagementClientFeed", true, false},
      {Registry::TypeId<StreamWhiteList::StreamWhiteListFeed>(),
       "N15StreamWhiteList19StreamWhiteListFeedE", "StreamWhiteListFileFeed", false, false},
      {Registry::TypeId<StreamWhiteList::DefaultsFeed>(), "N15StreamWhiteList12DefaultsFeedE",
       "StreamWhileListDefaultsFeed", false, false},
      {Registry::TypeId<StreamWhiteList::AllFeed>(), "N15StreamWhiteList7AllFeedE",
       "AllStreamsFeed", false, false},
      {Registry::TypeId<StreamWhiteList::CloudFilterNoneFeed>(),
       "N15StreamWhiteList19CloudFilterNoneFeedE", "StreamsCloudFilterNoneFeed", false, false},
      {Registry::TypeId<CustomDelaysList::DelaysListFileFeed>(),
       "N16CustomDelaysList18DelaysListFileFeedE", "DelaysListFileFeed", false, false},
      {Registry::TypeId<CustomDelaysList::DelaysListSettingsFeed>(),
       "N16CustomDelaysList22DelaysListSettingsFeedE", "DelaysListSettingsFeed", false, false},
      {Registry::TypeId<SharedLocksIgnoreList::ManagementClientFeed>(),
       "N21SharedLocksIgnoreList20ManagementClientFeedE", "SharedLocksManagementClientFeed", true,
       true},
  };
  const Registry& registry = Registry::Instance();
  for (const KindCase& kind : kinds) {
    EXPECT_EQ(kind.typeId, std::_Hash_bytes(kind.typeName, std::strlen(kind.typeName), 0xc70f6907))
        << kind.typeName;
    const auto feed = registry.CreateByName(kind.name);
    ASSERT_NE(feed, nullptr) << kind.name;
    EXPECT_EQ(feed->GetTypeId(), kind.typeId) << kind.name;
    EXPECT_STREQ(feed->GetName(), kind.name);
    EXPECT_EQ(feed->IsSerializable(), kind.serializable) << kind.name;
    EXPECT_EQ(feed->IsRegex(), kind.regex) << kind.name;
  }
  // Pins one id to a literal value, since the loop alone would not notice if the hash function
  // itself gave other numbers. The top bit is set, hence the negative signed form.
  EXPECT_EQ(static_cast<int64_t>(Registry::TypeId<SyncIgnoreList::DefaultsFeed>()),
            -1900799186944547250);
  // Unknown ids and names give null, not an error. FileFeed exists as a class but is not
  // registered under that name.
  EXPECT_EQ(registry.Create(0), nullptr);
  EXPECT_EQ(registry.CreateByName("FileFeed"), nullptr);
}

}  // namespace
