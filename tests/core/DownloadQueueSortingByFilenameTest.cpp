// The ordering by file-name rules: the rules text's parse and its errors,
// file priorities and their cache in the entries, and its comparator.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/CoreLock.h"
#include "core/DownloadQueueSortingByFilename.h"
#include "core/EntryTreeFixture.h"
#include "fs/FileEntryWeakPtr.h"
#include "fs/SyncFileEntry.h"
#include "support/LogCapture.h"

namespace {

// The message a construction from text throws; empty when it succeeds.
std::string ParseError(const std::string& text) {
  try {
    DownloadQueueSortingByFilename ordering(text);
  } catch (const std::exception& error) {
    return error.what();
  }
  return std::string();
}

// Names of the queue's entries, front first, joined by spaces.
std::string Names(const DownloadQueueSorting::Queue& queue) {
  std::string names;
  for (const FileEntryWeakPtr& ref : queue) {
    names += (names.empty() ? "" : " ") + ref.Get()->GetName();
  }
  return names;
}

struct ParseFailure {
  const char* text;
  const char* message;
};

TEST(DownloadQueueSortingByFilenameTest, RulesThatMakeNoOrderingThrowTheirMessage) {
  const std::string wrapped =
      "regex must be wrapped by forward slashes as delimiter with optional \"i\" modifier in the "
      "end";
  const ParseFailure cases[] = {
      {"", "rules string is empty after normalization"},
      {" \t\n\n# only a comment\n  \r\n", "rules string is empty after normalization"},
      {"/docs/", "there is no priority. error string: /docs/"},
      {"10", "there is missing regex after priority. error string: 10"},
      // A tab does not separate the priority from the expression.
      {"10\t/docs/", "there is missing regex after priority. error string: 10\t/docs/"},
      {"x1 /a/", "only numbers are allowed as a priority"},
      {"-1 /a/", "only numbers are allowed as a priority"},
      {"10 /a/\n20 /a/", "duplicated regexes not allowed"},
      {"1 /a/\n2 /a/", "duplicated regexes not allowed"},
      {"10 a", wrapped.c_str()},
      {"10 /a", wrapped.c_str()},
      {"10 /a/I", wrapped.c_str()},
      {"10 //", "regex body is empty"},
      {"10 /i", "regex body is empty"},
      // Beyond 64 bits: the standard conversion's own error.
      {"99999999999999999999999 /a/", "stoul"},
      // Every line's priority is looked at before any expression compiles.
      {"10 /[/\nx2 /b/", "only numbers are allowed as a priority"},
      // A missing separator ends the parse at its line, before the others.
      {"x1 /a/\n10", "there is missing regex after priority. error string: 10"},
  };
  for (const ParseFailure& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseError(c.text), c.message);
  }
  const std::string invalid = ParseError("10 /[/");
  EXPECT_EQ(invalid.rfind("invalid regex: /[/ regex error: ", 0), 0u) << invalid;
  EXPECT_GT(invalid.size(), std::strlen("invalid regex: /[/ regex error: "));
}

TEST(DownloadQueueSortingByFilenameTest, RulesAreKeptInTextOrderAndLogged) {
  LogCapture log(0xFFFFFFFFu);
  const DownloadQueueSortingByFilename ordering(
      "  # rules\r\n10 /a/\n\n20    /a/i  \r\n4294967306 /x y/\n");
  ASSERT_EQ(ordering.GetRules().size(), 3u);
  EXPECT_EQ(ordering.GetRules()[0].priority, 10u);
  EXPECT_EQ(ordering.GetRules()[1].priority, 20u);
  // Only the low 32 bits of 2^32 + 10.
  EXPECT_EQ(ordering.GetRules()[2].priority, 10u);
  EXPECT_TRUE(ordering.NeedsPriorityReset());
  EXPECT_TRUE(log.Contains("DownloadQueueSortingByFilename: regex=\"a\", priority=20"));
  EXPECT_TRUE(log.Contains("DownloadQueueSortingByFilename: regex=\"x y\", priority=10"));
}

struct PriorityCase {
  const char* rules;
  const char* path;
  uint32_t priority;
};

TEST(DownloadQueueSortingByFilenameTest, FirstMatchingRuleGivesThePriority) {
  const PriorityCase cases[] = {
      {"5 /\\.ini/", "conf/app.ini", 5},
      // Slashes and an "i" inside the body belong to the expression.
      {"5 /a/b/", "x/a/b/c", 5},
      {"5 /i/", "dir/file", 5},
      {"10 /REPORT/i", "docs/report.pdf", 10},
      {"10 /REPORT/", "docs/report.pdf", 0},
      // The first matching rule decides, not the highest number.
      {"1 /a/\n9 /ab/", "ab", 1},
      // A search, unless the body anchors itself.
      {"3 /b/", "abc", 3},
      {"3 /^b/", "abc", 0},
      {"3 /^a.*c$/", "abc", 3},
      {"10 /\\.pdf$/i", "docs/Report.PDF", 10},
      {"10 /\\.pdf$/i", "docs/report.pdf.txt", 0},
  };
  for (const PriorityCase& c : cases) {
    SCOPED_TRACE(std::string(c.rules) + " on " + c.path);
    EntryTreeFixture tree;
    SyncFileEntry* entry = tree.Entry(c.path);
    const DownloadQueueSortingByFilename ordering(c.rules);
    EXPECT_EQ(ordering.ComputeFilePriority(entry), c.priority);
    EXPECT_EQ(ordering.GetFilePriority(entry), c.priority);
    EXPECT_EQ(DownloadQueueSortingByFilename::GetKeptPriority(entry), c.priority);
  }
}

TEST(DownloadQueueSortingByFilenameTest, KeptPriorityIsReadUntilCleared) {
  EntryTreeFixture tree;
  SyncFileEntry* entry = tree.Entry("a.txt");
  EXPECT_EQ(DownloadQueueSortingByFilename("10 /a/").GetFilePriority(entry), 10u);
  // Another ordering reads what the entry keeps: installing one clears the
  // entries first.
  const DownloadQueueSortingByFilename other("10 /b/");
  EXPECT_EQ(other.GetFilePriority(entry), 10u);
  entry->SetDownloadOrderKey(DownloadQueueSortingByFilename::kNoPriority);
  EXPECT_EQ(other.GetFilePriority(entry), 0u);
  EXPECT_EQ(DownloadQueueSortingByFilename::GetKeptPriority(entry), 0u);
}

// 0xFFFFFFFF kept means "not computed": such a priority is computed again at
// every look-up and still orders right.
TEST(DownloadQueueSortingByFilenameTest, HighestPriorityIsRecomputedAndStillFirst) {
  ScopedCoreLock lock;
  EntryTreeFixture tree;
  SyncFileEntry* top = tree.Entry("top.bin");
  SyncFileEntry* plain = tree.Entry("plain.bin");
  const DownloadQueueSortingByFilename ordering("4294967295 /top/\n7 /plain/");
  DownloadQueueSorting::Queue queue(4);
  queue.push_back(FileEntryWeakPtr(plain));
  queue.push_back(FileEntryWeakPtr(top));
  ASSERT_TRUE(ordering.SortQueue(queue));
  EXPECT_EQ(Names(queue), "top.bin plain.bin");
  EXPECT_EQ(ordering.GetFilePriority(top), 4294967295u);
  EXPECT_EQ(DownloadQueueSortingByFilename::GetKeptPriority(plain), 7u);
}

TEST(DownloadQueueSortingByFilenameTest, QueueGoesByFallingPriority) {
  ScopedCoreLock lock;
  EntryTreeFixture tree;
  SyncFileEntry* none = tree.Entry("docs/none.txt");
  SyncFileEntry* five = tree.Entry("docs/five.txt");
  SyncFileEntry* ten = tree.Entry("docs/ten.txt");
  const DownloadQueueSortingByFilename ordering("5 /five/\n10 /ten/");
  DownloadQueueSorting::Queue queue(8);
  for (SyncFileEntry* entry : {none, five, ten, five}) queue.push_back(FileEntryWeakPtr(entry));
  ASSERT_TRUE(ordering.SortQueue(queue));
  EXPECT_EQ(Names(queue), "ten.txt five.txt none.txt");
  const DownloadQueueSorting::Comparator comp = ordering.GetQueueComparator();
  EXPECT_FALSE(comp(five, five));
  EXPECT_FALSE(comp(none, ten));
  EXPECT_TRUE(comp(ten, none));
}

// The expression library's matcher keeps a frame per repetition: a long path
// must neither overflow the core thread's stack nor stop the sort. Past the
// matcher's own limit the search counts as no match, and says so.
TEST(DownloadQueueSortingByFilenameTest, LongPathsAreMatchedWithoutGrowingTheStack) {
  LogCapture log(0xFFFFFFFFu);
  EntryTreeFixture tree;
  std::string name4096;
  for (size_t i = 0; i < 4096; ++i) name4096 += i % 2 == 0 ? 'a' : 'b';
  SyncFileEntry* path4096 = tree.Entry(name4096);
  ASSERT_EQ(path4096->GetRelativePath().size(), 4096u);
  const DownloadQueueSortingByFilename ordering("1 /(a|b)*/");
  EXPECT_EQ(ordering.GetFilePriority(path4096), 1u);

  const DownloadQueueSortingByFilename anchored("1 /^(a|b)*$/");
  std::string name60000;
  for (size_t i = 0; i < 60000; ++i) name60000 += i % 2 == 0 ? 'a' : 'b';
  SyncFileEntry* longest = tree.Entry(name60000);
  EXPECT_EQ(anchored.GetFilePriority(longest), 0u);
  EXPECT_TRUE(
      log.Contains("DownloadQueueSortingByFilename: regex=\"^(a|b)*$\" could not be "
                   "matched against"));
  EXPECT_TRUE(log.Contains("taken as no match"));
}

}  // namespace
