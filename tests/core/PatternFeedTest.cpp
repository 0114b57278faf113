// Console-text feeds and list-file feeds: line rules, CRC-32, byte order mark,
// re-reading on a changed time or size, default files and the size bound.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "core/FileFeed.h"
#include "core/MCFeed.h"
#include "core/PatternFeedRegistry.h"
#include "core/SyncIgnoreList.h"
#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "util/BencEntity.h"

namespace {

using Registry = PatternList::FeedRegistry;
using Texts = std::vector<std::string>;

// A new feed for each call, so nothing carries over from one text to the next.
Texts ConsolePatterns(const std::string& text) {
  auto feed = Registry::Instance().CreateKind<SyncIgnoreList::ManagementClientFeed>();
  feed->SetText(text, true);
  bool changed = false;
  return feed->GetPatterns(changed);
}

// The patterns are normalised but the hash is not: CRC-32 runs over the raw text, so the CR bytes
// and the backslash count. Both texts end as "*.tmp" and "foo/bar", yet their hashes differ.
TEST(MCFeedTest, ConsoleTextsWithEitherLineEndsAndSeparatorsGiveEqualPatterns) {
  const std::string windows = "*.tmp\r\nfoo\\bar\r\n";
  const std::string unix = "*.tmp\nfoo/bar\n";
  EXPECT_EQ(ConsolePatterns(windows), (Texts{"*.tmp", "foo/bar"}));
  EXPECT_EQ(ConsolePatterns(unix), ConsolePatterns(windows));
  EXPECT_EQ(PatternList::MCFeed::HashText(windows), 1778865972u);
  EXPECT_EQ(PatternList::MCFeed::HashText(unix), 2897481452u);
  // Python's zlib gives the same numbers.
  const ToolResult python =
      RunTool({"python3", "-c",
               "import zlib; print(zlib.crc32(b'*.tmp\\r\\nfoo\\\\bar\\r\\n'), "
               "zlib.crc32(b'*.tmp\\nfoo/bar\\n'))"});
  EXPECT_EQ(python.output, "1778865972 2897481452\n");
}

// Once the line end is off, a console line is kept as it stands: the blanks around "b" stay, and a
// leading "#" is part of the pattern, while a list file drops such a line.
TEST(MCFeedTest, EmptyLinesAndEmptyTextsGiveNoPatterns) {
  EXPECT_EQ(ConsolePatterns("\r\n\r\na\n\n b \n"), (Texts{"a", " b "}));
  EXPECT_EQ(ConsolePatterns(""), Texts{});
  EXPECT_EQ(ConsolePatterns("#not a comment"), (Texts{"#not a comment"}));
}

// The carriage return is the last byte of the name "Icon\r" and must survive, where a console text
// loses the CR of a CRLF line end.
TEST(MCFeedTest, InternalNamesEndOnlyAtLineFeeds) {
  auto feed = Registry::Instance().CreateKind<SyncIgnoreList::InternalsFeed>();
  feed->SetText(".sync\nIcon\r", true);
  bool changed = false;
  EXPECT_EQ(feed->GetPatterns(changed), (Texts{".sync", "Icon\r"}));
  EXPECT_FALSE(changed);
}

// A file feed of the ignore list kind on a file of the test's folder.
class FileFeedTest : public ::testing::Test {
 protected:
  FileFeedTest() : feed_(Registry::Instance().CreateKind<SyncIgnoreList::IgnoreListFeed>()) {
    feed_->SetFilePath(folder_ / "IgnoreList");
  }

  Texts Read(bool* changedOut = nullptr) {
    bool changed = false;
    Texts texts = feed_->GetPatterns(changed);
    if (changedOut != nullptr) *changedOut = changed;
    return texts;
  }

  // EXPECT and not ASSERT, because the fatal macros return without a value and do not compile in a
  // function that returns Texts.
  Texts ReadBytes(const std::string& bytes) {
    EXPECT_TRUE(WriteFileText(feed_->GetFilePath(), bytes));
    return Read();
  }

  // Declared before feed_, so the folder exists when the constructor body builds the path, and is
  // destroyed after the feed.
  TempFolder folder_;
  std::unique_ptr<SyncIgnoreList::IgnoreListFeed> feed_;
};

struct FileCase {
  std::string bytes;
  Texts patterns;
};

// CR, LF and CRLF each end a line, and empty lines give no pattern. The byte order mark is dropped
// only when more bytes follow it. A "#" makes a comment only as the first byte, so " #p" stays a
// pattern.
TEST_F(FileFeedTest, LineRules) {
  const FileCase cases[] = {
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\rb\r", {"a", "b"}},
      {"a\n\n\r\n\rb", {"a", "b"}},
      {"\xEF\xBB\xBF"
       "a\nb",
       {"a", "b"}},
      {"\xEF\xBB\xBF", {"\xEF\xBB\xBF"}},  // exactly the mark: one pattern
      {"#c\n #p\np \n##\n", {" #p", "p "}},
      {std::string("a\nb\0c\nd", 7), {"a", "b"}},  // a NUL ends the file
      {"", {}},
  };
  for (const FileCase& c : cases) {
    // Each case is a new size or a new time, as the feed re-reads only then.
    ASSERT_TRUE(WriteFileText(feed_->GetFilePath(), "x"));
    // The feed now remembers a size of one byte, which no case has. Without this step "a\nb\n" and
    // "a\rb\r", both four bytes long, could pass for the same file if their times were equal.
    Read();
    EXPECT_EQ(ReadBytes(c.bytes), c.patterns) << c.bytes;
  }
}

TEST_F(FileFeedTest, ReReadsOnlyWhenTimeOrSizeChanged) {
  bool changed = false;
  ReadBytes("a\n");
  EXPECT_EQ(Read(&changed), (Texts{"a"}));
  EXPECT_FALSE(changed);
  // Same size, same time to the nanosecond: not read again.
  struct stat before;
  ASSERT_EQ(stat(feed_->GetFilePath().c_str(), &before), 0);
  ASSERT_TRUE(WriteFileText(feed_->GetFilePath(), "b\n"));
  // utimensat takes the access time first and the modification time second.
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(utimensat(AT_FDCWD, feed_->GetFilePath().c_str(), times, 0), 0);
  EXPECT_EQ(Read(&changed), (Texts{"a"}));
  EXPECT_FALSE(changed);
  // One nanosecond later: read again.
  struct timespec later[2] = {before.st_atim, before.st_mtim};
  // The nanoseconds must stay below 1000000000. 999999999 wraps to 0 within the same second, which
  // is still a different time.
  later[1].tv_nsec = (later[1].tv_nsec + 1) % 1000000000;
  ASSERT_EQ(utimensat(AT_FDCWD, feed_->GetFilePath().c_str(), later, 0), 0);
  EXPECT_EQ(Read(&changed), (Texts{"b"}));
  EXPECT_TRUE(changed);
}

TEST_F(FileFeedTest, AFileAboveTheSizeBoundFailsOnlyItsFeed) {
  ReadBytes("a\n");
  std::string big(PatternList::FileFeed::kMaxFileSize + 1, 'x');
  // An oversized file yields an empty list, not the "a" of the earlier read.
  EXPECT_EQ(ReadBytes(big), Texts{});
  big.resize(PatternList::FileFeed::kMaxFileSize - 2);
  // Replaces two bytes by two, so the length stays two below the bound and the same feed reads
  // again.
  big.replace(0, 2, "y\n");
  EXPECT_EQ(ReadBytes(big).front(), "y");
}

TEST_F(FileFeedTest, AMissingFileIsCreatedAgainAtTheNextRead) {
  const Texts defaults = Read();
  EXPECT_EQ(defaults.size(), SyncIgnoreList::kDefaultNameCount);
  // That unlink succeeds also proves that the first read created the file.
  ASSERT_EQ(unlink(feed_->GetFilePath().c_str()), 0);
  EXPECT_EQ(Read(), defaults);
  // A file that cannot be created leaves a new feed without patterns.
  auto orphan = Registry::Instance().CreateKind<SyncIgnoreList::IgnoreListFeed>();
  orphan->SetFilePath(folder_ / "missing-folder/IgnoreList");
  bool changed = false;
  EXPECT_EQ(orphan->GetPatterns(changed), Texts{});
  EXPECT_FALSE(changed);
}

TEST_F(FileFeedTest, StoredFormIsTheFilePathAlone) {
  BencEntity dict(BENC_DICT);
  feed_->Serialize(dict);
  EXPECT_EQ(dict.GetMapUnchecked().size(), 1u);
  EXPECT_EQ(dict.AsDict().GetString("file_path"), feed_->GetFilePath());
  auto restored = Registry::Instance().CreateKind<SyncIgnoreList::IgnoreListFeed>();
  restored->Deserialize(dict);
  EXPECT_EQ(restored->GetFilePath(), feed_->GetFilePath());
}

}  // namespace
