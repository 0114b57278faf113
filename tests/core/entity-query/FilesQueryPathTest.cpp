#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "core/CoreLock.h"
#include "core/SyncMessageThread.h"
#include "core/entity-query/files/FilesQuery.h"
#include "core/entity-query/files/FilesQueryComparator.h"
#include "core/entity-query/files/FilesQueryPath.h"
#include "fs/AclMap.h"
#include "fs/SyncFileEntry.h"
#include "fs/SyncFilesController.h"
#include "fs/acl/FSAcl.h"
#include "support/FakeFilesController.h"
#include "support/LogCapture.h"
#include "util/BencJsonParser.h"

namespace {
namespace path_test {

std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string Leaf(const std::string& op, const std::string& column, const std::string& value) {
  return "{\"operator\":\"" + op + "\",\"operands\":{\"column\":\"" + column +
         "\",\"value\":" + value + "}}";
}

TEST(FilesQueryPath, ReplacingAndNormalizing) {
  struct Case {
    std::string in, from, to, out;
  };
  const Case replaced[] = {
      {"", "a", "b", ""},           {"aaa", "a", "aa", "aaaaaa"}, {"a/b/c", "/", "\\", "a\\b\\c"},
      {"abab", "ab", "", ""},       {"xyz", "q", "r", "xyz"},     {"abc", "", "x", "abc"},
  };
  for (const Case& test : replaced) {
    std::string s = test.in;
    StringReplaceAll(s, test.from, test.to);
    EXPECT_EQ(s, test.out) << test.in;
  }
  EXPECT_EQ(NormalizeQueryPath("docs\\a.txt", '/'), "docs/a.txt");
  EXPECT_EQ(NormalizeQueryPath("docs/a.txt", '\\'), "docs\\a.txt");
  EXPECT_EQ(NormalizeQueryPattern("docs/.*", '\\'), "docs\\\\.*");
  EXPECT_EQ(NormalizeQueryPattern("docs\\\\a\\.txt", '/'), "docs/a\\.txt");
}

// Every jump lands where it would in the joined text.
TEST(FilesQueryPath, CharactersWithRandomAccess) {
  const std::vector<std::string> names = {"ab", "", "cde", "f"};
  const auto list = PathVectorT<std::string_view>::FromString("ab/cde/f", '/');
  const std::string joined = "ab/cde/f";
  const PathCharIterator begin = PathCharIterator::Begin(list);
  const PathCharIterator end = PathCharIterator::End(list);
  ASSERT_EQ(end - begin, static_cast<std::ptrdiff_t>(joined.size()));
  for (size_t from = 0; from <= joined.size(); ++from) {
    for (size_t to = 0; to < joined.size(); ++to) {
      const PathCharIterator at = begin + static_cast<std::ptrdiff_t>(from);
      const auto step = static_cast<std::ptrdiff_t>(to) - static_cast<std::ptrdiff_t>(from);
      EXPECT_EQ(*(at + step), joined[to]) << from << " -> " << to;
      EXPECT_EQ(at[step], joined[to]);
    }
  }
  std::string walked;
  for (PathCharIterator at = begin; at != end; ++at) walked += *at;
  EXPECT_EQ(walked, joined);
  std::string back;
  for (PathCharIterator at = end; at != begin;) back.insert(back.begin(), *--at);
  EXPECT_EQ(back, joined);
  const PathVectorT<std::string_view> empty;
  EXPECT_EQ(PathCharIterator::End(empty) - PathCharIterator::Begin(empty), 0);
}

// Values as the "path" column prepares them for a folder at /data/share.
TEST(FilesQueryPath, ValuesTakeTheFoldersForm) {
  struct Case {
    char separator;
    const char* op;
    std::string value, prepared;
  };
  const Case cases[] = {
      {'/', "=", "docs\\a.txt", "docs/a.txt"},
      {'\\', "=", "docs/a.txt", "docs\\a.txt"},
      {'\\', "LIKE", "docs/.*", "docs\\\\.*"},
      {'/', "LIKE", "docs\\\\.*\\.txt", "docs/.*\\.txt"},
      {'/', "=", "/data/share/docs/a.txt", "docs/a.txt"},
      {'/', "IN", "/data/share/docs", "docs"},
      {'/', "=", "/data/share", ""},
      {'/', "=", "/data/share/", ""},
      // Only the root's whole components are cut.
      {'/', "=", "/data/sharex/y", "/data/sharex/y"},
      {'/', "=", "/other/a", "/other/a"},
      {'/', "LIKE", "/data/share/docs/.*", "docs/.*"},
  };
  for (const Case& test : cases) {
    FilesQueryComparator comparator(false);
    FilesQueryContext context;
    context.separator = test.separator;
    context.rootPath = "/data/share";
    comparator.SetContext(context);
    BencEntity value;
    value.SetString(test.value.c_str(), test.value.size());
    comparator.PrepareValue(test.op, "path", value);
    EXPECT_EQ(value.GetStringView(), test.prepared) << test.value << " with " << test.op;
  }
  // A root given with its trailing separator cuts the same.
  FilesQueryComparator comparator(false);
  FilesQueryContext context;
  context.rootPath = "/data/share/";
  comparator.SetContext(context);
  BencEntity value;
  value.SetString("/data/share/a", 13);
  comparator.PrepareValue("=", "path", value);
  EXPECT_EQ(value.GetStringView(), "a");
}

// A folder of entries walked by queries of the "path" column and the ACL
// columns, on the core thread.
class FilesQueryPathTest : public testing::Test {
 protected:
  FilesQueryPathTest() {
    SyncMessageThread::Instance().SetStopFlag(false);
    CoreClock::seconds.store(946100000);
    fake_.Controller().databaseLoaded = true;
    fake_.AddFile("doc", 1, 1700000000);
    fake_.AddFile("docs/a.txt", 1, 1700000000);
    fake_.AddFile("docs/a.txt.bak", 1, 1700000000);
    fake_.AddFile("docsx", 1, 1700000000);
    fake_.AddFile("B", 1, 1700000000);
  }

  // The paths (of those named) the query matches.
  std::vector<std::string> Matching(const std::string& json, bool caseInsensitive = false,
                                    const std::vector<std::string>& paths = {
                                        "doc", "docs", "docs/a.txt", "docs/a.txt.bak", "docsx",
                                        "B"}) {
    FilesQuery query =
        FilesQuery::Create(fake_.Shared(), JsonToBenc(json), 100, 0, caseInsensitive);
    EXPECT_TRUE(query.IsValid()) << json;
    std::vector<std::string> matched;
    if (!query.IsValid()) return matched;
    for (const std::string& path : paths) {
      SyncFileEntry* entry = fake_.Find(path);
      EXPECT_NE(entry, nullptr) << path;
      if (entry != nullptr && query.root->Evaluate(*entry).IsMatch()) matched.push_back(path);
    }
    return matched;
  }

  using Paths = std::vector<std::string>;
  ScopedCoreLock coreLock_;
  FakeFilesController fake_;
};

TEST_F(FilesQueryPathTest, ComparesAndSearchesThePathBelowTheRoot) {
  const std::string root = fake_.Controller().GetFolderRootPath();
  struct Case {
    std::string json;
    bool caseInsensitive;
    Paths matched;
  };
  const Case cases[] = {
      {Leaf("=", "path", Quoted("docs\\a.txt")), false, {"docs/a.txt"}},
      {Leaf("=", "path", Quoted(root + "/docs/a.txt")), false, {"docs/a.txt"}},
      {Leaf("=", "path", Quoted(root + "x/docs")), false, {}},
      {Leaf("=", "path", Quoted("/other/a")), false, {}},
      {Leaf("<", "path", Quoted("docs")), false, {"doc", "B"}},
      {Leaf(">", "path", Quoted("docs")), false, {"docs/a.txt", "docs/a.txt.bak", "docsx"}},
      {Leaf("=", "path", Quoted("DOCS/A.TXT")), true, {"docs/a.txt"}},
      {Leaf("=", "path", Quoted("DOCS/A.TXT")), false, {}},
      // Folded, "b" sorts after "a"; as bytes "B" sorts before it.
      {Leaf("<", "path", Quoted("a")), false, {"B"}},
      {Leaf("<", "path", Quoted("a")), true, {}},
      {Leaf("IN", "path", "[" + Quoted("doc") + "," + Quoted(root + "/docsx") + "]"), false,
       {"doc", "docsx"}},
      {Leaf("LIKE", "path", Quoted("a[.]txt$")), false, {"docs/a.txt"}},
      {Leaf("LIKE", "path", Quoted("^docs")), false,
       {"docs", "docs/a.txt", "docs/a.txt.bak", "docsx"}},
      {Leaf("LIKE", "path", Quoted("^DOCS/")), true, {"docs/a.txt", "docs/a.txt.bak"}},
      {Leaf("LIKE", "path", Quoted("^DOCS/")), false, {}},
      {Leaf("LIKE", "path", Quoted("docs\\\\a")), false, {"docs/a.txt", "docs/a.txt.bak"}},
      {Leaf("LIKE", "path", Quoted(root + "/doc$")), false, {"doc"}},
      {Leaf("LIKE", "path", Quoted("")), false, {"doc", "docs", "docs/a.txt", "docs/a.txt.bak",
                                                 "docsx", "B"}},
      {Leaf("LIKE", "size", Quoted(".*")), false, {}},
      {Leaf("SUBSTRING", "path", Quoted("doc")), false, {}},
  };
  for (const Case& test : cases) {
    EXPECT_EQ(Matching(test.json, test.caseInsensitive), test.matched)
        << test.json << (test.caseInsensitive ? " folding case" : "");
  }
}

// Plain patterns are tested without the expression engine (on the name
// alone where a "$"-anchored text decides): on every path the answer is the
// engine's own, folding case or not, names with a line break at their end
// and escapes that are no literals included.
TEST_F(FilesQueryPathTest, PlainPatternsAnswerAsTheEngineDoes) {
  std::vector<std::string> paths = {"doc", "docs", "docs/a.txt", "docs/a.txt.bak", "docsx", "B"};
  for (const char* path : {"a.log", "x/a.log", "x/A.LOG", "x/a.log.1", "x/b.log\n", "logs/a",
                           ".log", "x/log", "x$y", "x^y", "x.y", "xy", "x/y.LoG", "x/b.log\nz"}) {
    fake_.AddFile(path, 1, 1700000000);
    paths.push_back(path);
  }
  paths.push_back("x");
  paths.push_back("logs");
  const char* const patterns[] = {
      "\\.log$", "\\.LOG$", "log$",  "^x/",       "^X/",   "^x/a\\.log$", "log",     "LOG",
      "\\$y",    "x\\^",    "\\.", "x.y",       "^\\.log$", "g$", "",       "^",
      "$",        "^$",       "a\\.log\\.1", "x/a", "\\<x", "g\\'", "\\`x", "docs\\\\a",
      "b\\.log\\n", "b\\.log$",
  };
  for (const char* pattern : patterns) {
    for (const bool fold : {false, true}) {
      boost::regex::flag_type flags = boost::regex::perl;
      if (fold) flags |= boost::regex::icase;
      const boost::regex regex(NormalizeQueryPattern(pattern, '/'), flags);
      std::vector<std::string> expected;
      for (const std::string& path : paths) {
        if (boost::regex_search(path, regex,
                                boost::match_single_line | boost::match_any | boost::match_nosubs)) {
          expected.push_back(path);
        }
      }
      EXPECT_EQ(Matching(Leaf("LIKE", "path", Quoted(pattern)), fold, paths), expected)
          << pattern << (fold ? " folding case" : "");
    }
  }
}

TEST_F(FilesQueryPathTest, QueriesThatAreRefused) {
  LogCapture log(0xFFFFFFFF);
  const std::string refused[] = {
      Leaf("=", "fsError", Quoted("ERROR_NOT_A_KIND")),
      Leaf("!=", "feError", Quoted("ERROR_NOT_A_KIND")),
      Leaf("IN", "size", "[1,-1]"),
      Leaf("LIKE", "path", Quoted("(")),
      Leaf("=", "nosuch", "1"),
      Leaf("=", "path", "1"),
  };
  for (const std::string& json : refused) {
    EXPECT_FALSE(FilesQuery::Create(fake_.Shared(), JsonToBenc(json), 10, 0, false).IsValid())
        << json;
  }
  EXPECT_TRUE(log.Contains("QueryOperator: invalid regex"));
  // An unknown column without a value is a query that matches nothing.
  EXPECT_EQ(Matching("{\"operator\":\"=\",\"operands\":{\"column\":\"nosuch\"}}"), Paths());
}

TEST_F(FilesQueryPathTest, PosixAclFieldsCompareInKeyOrder) {
  AclMap acls;
  acls[FSAclBase::kPosix] = FSAcl::Create(
      JsonToBenc("{\"type\":0,\"uid\":1000,\"gid\":100,\"perm\":420,\"un\":\"ann\",\"gn\":\"staff\"}"));
  ASSERT_NE(acls[FSAclBase::kPosix], nullptr);
  fake_.Find("doc")->UpdateAclIds(acls, fake_.Share(), true);
  acls[FSAclBase::kPosix] = FSAcl::Create(
      JsonToBenc("{\"type\":0,\"uid\":1001,\"gid\":100,\"perm\":420,\"un\":\"bob\",\"gn\":\"staff\"}"));
  fake_.Find("docsx")->UpdateAclIds(acls, fake_.Share(), true);
  const Paths noAcl = {"docs", "docs/a.txt", "docs/a.txt.bak", "B"};
  struct Case {
    std::string json;
    Paths matched;
  };
  const Case cases[] = {
      {Leaf("=", "posixAcl", "{\"uid\":1000}"), {"doc"}},
      {Leaf("=", "posixAcl", "{\"gn\":\"staff\",\"uid\":1001}"), {"docsx"}},
      {Leaf("=", "posixAcl", "{\"gid\":100}"), {"doc", "docsx"}},
      {Leaf("<", "posixAcl", "{\"un\":\"b\"}"), {"doc"}},
      // Without an ACL of the kind an entry is greater.
      {Leaf(">", "posixAcl", "{\"uid\":1001}"),
       {"docs", "docs/a.txt", "docs/a.txt.bak", "B"}},
      {Leaf("=", "windowsAcl", "{\"sddl\":\"x\"}"), {}},
  };
  for (const Case& test : cases) EXPECT_EQ(Matching(test.json), test.matched) << test.json;
}

// A pattern that makes every search throw: each entry is no match, and the
// log holds at most ten of the errors and then how many more there were.
TEST_F(FilesQueryPathTest, ASearchThatThrowsIsLoggedAFewTimesPerQuery) {
  std::string deep;
  for (int i = 0; i < 4; ++i) deep += std::string(250, 'x') + "/";
  std::vector<SyncFileEntry*> entries;
  for (int i = 0; i < 13; ++i)
    entries.push_back(fake_.AddFile(deep + std::string(200, 'x') + std::to_string(i), 1, 1));
  LogCapture log;
  {
    FilesQuery query = FilesQuery::Create(
        fake_.Shared(), JsonToBenc(Leaf("LIKE", "path", Quoted("(.*.*)*y"))), 100, 0, false);
    ASSERT_TRUE(query.IsValid());
    for (SyncFileEntry* entry : entries) EXPECT_FALSE(query.Evaluate(*entry).IsMatch());
  }
  EXPECT_EQ(log.CountContaining("tregex_search error = "), 10u);
  EXPECT_TRUE(log.Contains("tregex_search: 3 further errors not logged"));
}

}  // namespace path_test
}  // namespace
