// The ignore list, the stream white list and the delays list as whole
// objects: their feeds, built-in names, the list files they create and what
// they match.
#include "core/SyncIgnoreList.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/CustomDelaysList.h"
#include "core/PatternFeedRegistry.h"
#include "core/StreamWhiteList.h"
#include "core/TransferSettings.h"
#include "support/FakeMonotonicSeconds.h"
#include "support/RunTool.h"
#include "support/StoredPatternList.h"
#include "support/TempFolder.h"
#include "util/BencEntity.h"

namespace {

using Registry = PatternList::FeedRegistry;
using Texts = std::vector<std::string>;

// sha256sum prints the digest first and the file name after it. A SHA-256 digest is 256 / 4 = 64
// hex digits, so the cut leaves the digest alone.
std::string Sha256Of(const std::string& path) {
  const ToolResult result = RunTool({"sha256sum", path});
  return result.output.substr(0, 64);
}

// The setting's default internal names.
std::string DefaultInternals() {
  // The defaults must be registered before the name list is read from the settings.
  const auto settings = std::make_shared<TransferSettings>(nullptr);
  TransferSettings::RegisterDefaults(*settings);
  return settings->GetString(TransferSettings::kLowLevelIgnorelist);
}

// Each test gets its own empty folder and fake clock. The lists are locals of the test bodies, so
// they are gone before the folder is removed. No test here moves the clock; edits to a file are
// picked up through Reload(true).
class SyncIgnoreListTest : public ::testing::Test {
 protected:
  FakeMonotonicSeconds clock_;
  TempFolder folder_;
};

// The file is a 3-byte UTF-8 mark, the 212-byte header and 591 bytes of names and section lines,
// 806 in all. The digest pins every byte, so any change to the header or the names, even to the
// space before a line end, needs new sizes and a new digest.
TEST_F(SyncIgnoreListTest, ANewIgnoreListFileHoldsTheHeaderAndTheNames) {
  SyncIgnoreList list;
  const std::string path = folder_ / "IgnoreList";
  list.SetIgnoreFile(true, path);
  const std::string bytes = ReadFileText(path);
  EXPECT_EQ(bytes.size(), 806u);
  EXPECT_EQ(bytes.substr(0, 3), "\xEF\xBB\xBF");
  EXPECT_EQ(std::string(SyncIgnoreList::kIgnoreListHeader).size(), 212u);
  EXPECT_EQ(bytes.substr(3, 212), SyncIgnoreList::kIgnoreListHeader);
  EXPECT_NE(bytes.find("rules \n"), std::string::npos);
  EXPECT_NE(bytes.find("#\n# OS generated files #\n$RECYCLE.BIN\n"), std::string::npos);
  EXPECT_NE(bytes.find("\n**/#SynoRecycle\n**/#snapshot\n**/#recycle\n.!@#$recycle\nDfsrPrivate\n"),
            std::string::npos);
  EXPECT_EQ(Sha256Of(path), "2f9e3a81a771858c4e06e2e5dcd57f0ca7641a00029d554555f1c76a9c9ed4e9");
  EXPECT_EQ(list.GetPatternTexts().size(), SyncIgnoreList::kDefaultNameCount);
}

// Read back from the file, the three names that begin with '#' still ignore
// what the built-in names ignore.
TEST_F(SyncIgnoreListTest, TheFileIgnoresWhatTheBuiltInNamesIgnore) {
  // One list reads its names from the file it has just created, the other has an empty path and
  // uses the built-in names directly.
  SyncIgnoreList fromFile;
  fromFile.SetIgnoreFile(true, folder_ / "IgnoreList");
  SyncIgnoreList builtIn;
  builtIn.SetIgnoreFile(true, "");
  const char* const paths[] = {
      "#recycle",       "a/#snapshot/b", "x/#SynoRecycle",  "#recycle2",   "a/b.tmp",
      ".DS_Store",      "a/.DS_Store1",  "d/~x/f",          "desktop.ini", "Desktop.ini",
      "a/lost+found/b", "plain/file",    "a/.Trash-1000/f", "e.swp",       "f.tmp.chck",
      "@eaDir/t",       ".!@#$recycle",  "a#recycle",
  };
  for (const char* path : paths) {
    EXPECT_EQ(fromFile.IsIgnored(path), builtIn.IsIgnored(path)) << path;
  }
  // The loop only shows that the two lists agree, which two empty lists would do as well. These
  // two checks fix one ignored path and one that is not; the capital D keeps Desktop.ini out.
  EXPECT_TRUE(fromFile.IsIgnored("a/#snapshot/b"));
  EXPECT_FALSE(fromFile.IsIgnored("Desktop.ini"));
}

// The file is created by SetIgnoreFile, then overwritten and reloaded, so the user's three lines
// replace the default names. "!x.tmp" takes one name back out of "*.tmp", but "!.sync" has no
// effect on an internal name. "Icon\r" is not in the user's file, so its match comes from the
// internal names.
TEST_F(SyncIgnoreListTest, SetUpAsTheOwnerDoes) {
  SyncIgnoreList list;
  list.SetInternals(DefaultInternals());
  list.SetIgnoreFile(true, folder_ / "IgnoreList");
  ASSERT_TRUE(WriteFileText(folder_ / "IgnoreList", "*.tmp\n!x.tmp\n!.sync\n"));
  list.Reload(true);
  EXPECT_TRUE(list.IsIgnored("a/y.tmp"));
  EXPECT_FALSE(list.IsIgnored("x.tmp"));            // the user takes it back
  EXPECT_TRUE(list.IsIgnored(".sync/IgnoreList"));  // but not an internal name
  EXPECT_TRUE(list.IsIgnored("Icon\r"));

  // Disabled: only the internal names and the console's text stay.
  EXPECT_TRUE(list.SetManagementClientPatterns("*.log"));
  list.SetIgnoreFile(false, "");
  EXPECT_FALSE(list.IsIgnored("a/y.tmp"));
  EXPECT_TRUE(list.IsIgnored("a/y.log"));
  EXPECT_TRUE(list.IsIgnored("a/.sync"));
}

// The return value says whether the text differs from the installed one, so an empty text on a new
// list is no change. "\r\n" separates patterns, and the backslash in the second one counts as a
// path separator, which is why it matches b/c. An empty text later removes both patterns.
TEST_F(SyncIgnoreListTest, AConsoleTextIsInstalledOnlyWhenItChanged) {
  SyncIgnoreList list;
  EXPECT_FALSE(list.SetManagementClientPatterns(""));
  EXPECT_TRUE(list.SetManagementClientPatterns("a\r\nb\\c"));
  EXPECT_FALSE(list.SetManagementClientPatterns("a\r\nb\\c"));
  EXPECT_TRUE(list.IsIgnored("b/c"));
  EXPECT_TRUE(list.SetManagementClientPatterns(""));
  EXPECT_FALSE(list.IsIgnored("b/c"));
  EXPECT_EQ(list.GetPatternTexts(), Texts{});
}

// Restored built-in names are the built-in names alone: the list hashes as it
// was stored, so a restart does not report the list changed.
TEST_F(SyncIgnoreListTest, ARestoredListOfBuiltInNamesIsUnchanged) {
  // The list mixes internal names, built-in names and a console text, with no file path. Storing
  // the restored list again must give the same bytes, so a change in the order or number of its
  // feeds would show here.
  SyncIgnoreList list;
  list.SetInternals(DefaultInternals());
  list.SetIgnoreFile(true, "");
  EXPECT_TRUE(list.SetManagementClientPatterns("*.bak"));
  const std::string stored = StoredPatternList(list);

  SyncIgnoreList restored;
  restored.Deserialize(BencEntity::Parse(stored.data(), stored.size()));
  EXPECT_FALSE(restored.IsChangedSinceLoad());
  EXPECT_EQ(restored.GetPatternTexts(), list.GetPatternTexts());
  EXPECT_EQ(restored.ComputeHash(), list.ComputeHash());
  EXPECT_EQ(StoredPatternList(restored), stored);
}

TEST_F(SyncIgnoreListTest, StreamsListFileAndStreamNames) {
  StreamWhiteList list;
  const std::string path = folder_ / "StreamsList";
  auto feed = Registry::Instance().CreateKind<StreamWhiteList::StreamWhiteListFeed>();
  // The path is set while the test still owns the feed, since AddFeed takes it over. By the time
  // AddFeed returns, the missing file has been created.
  feed->SetFilePath(path);
  list.AddFeed(std::move(feed));
  const std::string bytes = ReadFileText(path);
  EXPECT_EQ(bytes.size(), 275u);
  EXPECT_EQ(std::string(StreamWhiteList::kStreamsListHeader).size(), 173u);
  EXPECT_EQ(Sha256Of(path), "fee0c239f0e6e3af59457c6223cbbbfee99e03627afe7ba1b5ac5cc6b7cd6e80");
  EXPECT_TRUE(list.IsMatch("com.apple.ResourceFork"));
  EXPECT_FALSE(list.IsMatch("com.apple.ResourceFork2"));
  // The "user." prefix is cut off before the rest is matched against the list. A listed name
  // without that prefix, or under "trusted.", is not carried.
  EXPECT_TRUE(list.IsAttributeCarried("user.com.apple.metadata:_kMDItemUserTags"));
  EXPECT_FALSE(list.IsAttributeCarried("com.apple.ResourceFork"));  // not the user namespace
  EXPECT_FALSE(list.IsAttributeCarried("trusted.com.apple.ResourceFork"));
  // Not stored: the stored form holds the hash and no feed.
  EXPECT_EQ(StoredPatternList(list).substr(StoredPatternList(list).size() - 10), "5:feedslee");

  ASSERT_TRUE(WriteFileText(path, "*\n"));
  list.Reload(true);
  EXPECT_TRUE(list.IsAttributeCarried("user.anything"));
}

// The same three names go through two opposite feeds: one matches them all, the other none. The
// defaults feed needs no file.
TEST_F(SyncIgnoreListTest, StreamFeedsForAllAndNone) {
  StreamWhiteList all;
  all.AddFeed(Registry::Instance().CreateKind<StreamWhiteList::AllFeed>());
  StreamWhiteList none;
  none.AddFeed(Registry::Instance().CreateKind<StreamWhiteList::CloudFilterNoneFeed>());
  StreamWhiteList defaults;
  defaults.AddFeed(Registry::Instance().CreateKind<StreamWhiteList::DefaultsFeed>());
  for (const char* name : {"com.apple.ResourceFork", "x", "a.b:c"}) {
    EXPECT_TRUE(all.IsMatch(name)) << name;
    EXPECT_FALSE(none.IsMatch(name)) << name;
  }
  EXPECT_EQ(defaults.GetPatternTexts().size(), 3u);
  EXPECT_TRUE(defaults.IsMatch("com.apple.metadata:kMDItemFinderComment"));
}

// Reuses the folder and clock under a test suite name of its own. FilePath is usable before Init,
// so a test can put a file in place first.
class CustomDelaysListTest : public SyncIgnoreListTest {
 protected:
  std::string FilePath() const { return folder_ / CustomDelaysList::kFileName; }
};

// Init creates the missing file as an empty JSON object behind a UTF-8 mark. A path that matches
// no pattern has delay 0.
TEST_F(CustomDelaysListTest, TheDefaultSettingAndAMissingFile) {
  CustomDelaysList list;
  const auto settings = std::make_shared<TransferSettings>(nullptr);
  TransferSettings::RegisterDefaults(*settings);
  list.Init(FilePath(), settings->GetString(TransferSettings::kFileDelay));
  EXPECT_EQ(ReadFileText(FilePath()), "\xEF\xBB\xBF{}");
  EXPECT_EQ(list.GetPatternTexts(), Texts{});
  EXPECT_EQ(list.GetDelay("a.tmp"), 0u);
}

// Patterns from the setting come first, then those of the file, each group sorted by name, and
// duplicates stay. The first match decides: "a" gives 7 and not the file's 3, "c.tmp" gives 11 and
// not 30. "n.log" meets "!n.log" first and ends at 0, although "*.log" with 9 would match later.
// The file's leading mark does not disturb parsing.
TEST_F(CustomDelaysListTest, SettingBeforeFileEachInNameOrder) {
  ASSERT_TRUE(WriteFileText(FilePath(), "\xEF\xBB\xBF{\"*.tmp\": 30, \"a\": 3, \"*.log\": 9}"));
  CustomDelaysList list;
  list.Init(FilePath(), "{\"b\":5,\"a\":7,\"*.tmp\":11,\"!n.log\":2}");
  EXPECT_EQ(list.GetPatternTexts(), (Texts{"!n.log", "*.tmp", "a", "b", "*.log", "*.tmp", "a"}));
  EXPECT_EQ(list.GetDelay("x/a"), 7u);  // the setting beats the file
  EXPECT_EQ(list.GetDelay("b"), 5u);
  EXPECT_EQ(list.GetDelay("c.tmp"), 11u);
  EXPECT_EQ(list.GetDelay("d.log"), 9u);
  EXPECT_EQ(list.GetDelay("n.log"), 0u);  // a negated first match
  EXPECT_EQ(list.GetDelay("other"), 0u);
}

// A negative delay counts as none rather than as some 136 years.
TEST_F(CustomDelaysListTest, NegativeAndNonIntegerDelaysAreZero) {
  ASSERT_TRUE(WriteFileText(FilePath(), "{\"*.x\": -1, \"*.y\": \"5\", \"*.z\": 4}"));
  CustomDelaysList list;
  list.Init(FilePath(), "{\"*.w\": -2147483648}");
  EXPECT_EQ(list.GetDelay("a.w"), 0u);
  EXPECT_EQ(list.GetDelay("a.x"), 0u);
  EXPECT_EQ(list.GetDelay("a.y"), 0u);
  EXPECT_EQ(list.GetDelay("a.z"), 4u);
}

// An array at the top level gives no patterns, and a second object after the first voids the whole
// setting, so not even "a" is kept. Each reload replaces the file's patterns instead of adding to
// them: after the second edit "c" is gone and "d" has its new delay.
TEST_F(CustomDelaysListTest, BrokenSourcesGiveNoPatternsAndEditsTakeEffect) {
  ASSERT_TRUE(WriteFileText(FilePath(), "[1, 2]"));
  CustomDelaysList list;
  list.Init(FilePath(), "{\"a\": 1} {\"b\": 2}");
  EXPECT_EQ(list.GetPatternTexts(), Texts{});
  ASSERT_TRUE(WriteFileText(FilePath(), "{\"c\": 8, \"d\": 9}"));
  list.Reload(true);
  EXPECT_EQ(list.GetDelay("d"), 9u);
  ASSERT_TRUE(WriteFileText(FilePath(), "{\"d\": 1}"));
  list.Reload(true);
  EXPECT_EQ(list.GetPatternTexts(), (Texts{"d"}));
  EXPECT_EQ(list.GetDelay("d"), 1u);
  EXPECT_EQ(list.GetDelay("c"), 0u);
}

}  // namespace
