#include "util/PathUtil.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/LogCapture.h"
#include "support/TempFolder.h"

namespace {

// Takes over a malloc'ed text.
std::string Take(char* text) {
  if (text == nullptr) return "<null>";
  std::string copy(text);
  free(text);
  return copy;
}

std::string CurrentDirectory() {
  char buffer[4096];
  return getcwd(buffer, sizeof(buffer)) != nullptr ? std::string(buffer) : std::string();
}

TEST(ToAbsolutePath, NormalisesAbsolutePaths) {
  struct Case {
    const char* path;
    const char* expected;
  };
  const Case cases[] = {
      {"/a/./b", "/a/b"},
      {"/a//b", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"/a/b/", "/a/b/"},
      {"/", "/"},
      {"//", "/"},
      {"/a/..", "/"},
      {"/a/../", "/"},
      {"/a/b/.", "/a/b"},
      {"/a/b/../../..", "/"},
      {"/..a/b..", "/..a/b.."},
      {"", ""},
      {"cloud:s3/bucket//x/./y", "cloud:s3/bucket/x/y"},
      {"cloud:s3/../../x", "cloud:s3/x"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToAbsolutePath(c.path), c.expected) << c.path;
}

TEST(ToAbsolutePath, PutsTheCurrentDirectoryBeforeRelativePaths) {
  const std::string current = CurrentDirectory();
  ASSERT_FALSE(current.empty());
  EXPECT_EQ(ToAbsolutePath("x/y"), current + "/x/y");
  EXPECT_EQ(ToAbsolutePath("./x/"), current + "/x/");
  EXPECT_EQ(ToAbsolutePath("x/../.."), std::filesystem::path(current).parent_path().string());
}

TEST(PathJoin, AddsOneSlashBetweenNonEmptyParts) {
  EXPECT_EQ(PathJoin("a/", "b"), "a/b");
  EXPECT_EQ(PathJoin("a", "b"), "a/b");
  EXPECT_EQ(PathJoin("", "b"), "b");
  EXPECT_EQ(PathJoin("a", ""), "a");
  EXPECT_EQ(PathJoin("/", "b"), "/b");
  EXPECT_EQ(PathJoin("a", "/b"), "a//b");
}

TEST(JoinWithDot, JoinsNameAndExtension) {
  EXPECT_EQ(Take(JoinWithDot("file", "txt")), "file.txt");
  EXPECT_EQ(Take(JoinWithDot("file", nullptr)), "file");
  EXPECT_EQ(Take(JoinWithDot("file", "")), "file.");
  LogCapture capture;
  EXPECT_EQ(JoinWithDot(nullptr, "txt"), nullptr);
  EXPECT_EQ(capture.Count(), 1u);
}

TEST(PathJoinAlloc, KeepsAnAbsoluteNameOnlyWhenAsked) {
  EXPECT_EQ(Take(PathJoinAlloc("", "n", false)), "n");
  EXPECT_EQ(Take(PathJoinAlloc("d/", "n", false)), "d/n");
  EXPECT_EQ(Take(PathJoinAlloc("d", "/n", true)), "/n");
  EXPECT_EQ(Take(PathJoinAlloc("d", "/n", false)), "d//n");
  EXPECT_EQ(Take(PathJoinAlloc("d", "cloud:x/y", true)), "cloud:x/y");
  EXPECT_EQ(Take(PathJoinAlloc(nullptr, "n", true)), "n");
  EXPECT_EQ(Take(PathJoinAlloc("d", nullptr, true)), "d/");
}

TEST(PathCombineAlloc, AbsentOrEmptyPartsGiveTheOther) {
  EXPECT_EQ(Take(PathCombineAlloc(nullptr, "n")), "n");
  EXPECT_EQ(Take(PathCombineAlloc("", "n")), "n");
  EXPECT_EQ(Take(PathCombineAlloc("d", nullptr)), "d");
  EXPECT_EQ(Take(PathCombineAlloc("d", "")), "d");
  EXPECT_EQ(Take(PathCombineAlloc(nullptr, nullptr)), "");
  EXPECT_EQ(Take(PathCombineAlloc("d", "n")), "d/n");
  EXPECT_EQ(Take(PathCombineAlloc("d", "/n")), "/n");
  EXPECT_EQ(Take(PathAppendAlloc("d", "/n")), "d//n");
  EXPECT_EQ(Take(PathAppendAlloc("", "/n")), "/n");
}

TEST(PathParts, FileNameExtensionAndSuffix) {
  EXPECT_STREQ(GetFileName("/a/b.txt"), "b.txt");
  EXPECT_STREQ(GetFileName("b"), "b");
  EXPECT_STREQ(GetFileName("a/"), "");
  EXPECT_EQ(GetFileExtension("dir.d/file"), nullptr);
  EXPECT_STREQ(GetFileExtension(".bashrc"), "bashrc");
  EXPECT_STREQ(GetFileExtension("a/b.tar.gz"), "gz");
  EXPECT_STREQ(GetFileExtension("a/b."), "");
  EXPECT_EQ(SuffixAfterLast("a/b/c", '/'), "c");
  EXPECT_EQ(SuffixAfterLast("/abc", '/'), "abc");
  EXPECT_EQ(SuffixAfterLast("abc/", '/'), "");
  EXPECT_EQ(SuffixAfterLast("abc", '/'), "abc");
  EXPECT_EQ(SuffixAfterLast("", '/'), "");
}

TEST(NextPathComponent, WalksComponentsAndSkipsSlashRuns) {
  struct Case {
    const char* path;
    std::vector<std::string> components;
  };
  const Case cases[] = {
      {"//a//b", {"", "a", "b"}}, {"a/b/", {"a", "b"}}, {"a", {"a"}}, {"/", {""}}, {"", {}},
  };
  for (const Case& c : cases) {
    PathCursor cursor{c.path};
    std::vector<std::string> got;
    while (const char* component = NextPathComponent(cursor)) got.push_back(component);
    EXPECT_EQ(got, c.components) << c.path;
    EXPECT_EQ(cursor.rest, nullptr) << c.path;
    EXPECT_EQ(NextPathComponent(cursor), nullptr) << c.path;
  }
}

TEST(PathEdits, StripSlashesCutAndStripExtension) {
  struct Case {
    const char* path;
    const char* stripped;
    const char* cut;
  };
  const Case cases[] = {
      {"a///", "a//", "a//"},
      {"/a", "/a", "/"},
      {"ab/c", "ab/c", "ab/"},
      {"/a/b", "/a/b", "/a/"},
      {"/ab/c", "/ab/c", "/ab"},
      {"abc", "abc", "abc"},
      {"/abc/d//", "/abc/d", "/abc/d/"},
      {"///", "///", "///"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    std::string stripped = c.path;
    EXPECT_STREQ(StripTrailingSlashes(stripped.data()), c.stripped) << c.path;
    std::string cut = c.path;
    EXPECT_STREQ(CutAtLastSlash(cut.data()), c.cut) << c.path;
  }
  EXPECT_EQ(Take(StripExtensionDup("a/b.txt")), "a/b");
  EXPECT_EQ(Take(StripExtensionDup("a.d/b")), "a.d/b");
  EXPECT_EQ(Take(StripExtensionDup("b.tar.gz")), "b.tar");
  EXPECT_EQ(Take(StripExtensionDup(".rc")), "");
}

TEST(SplitPathAlloc, SplitsAtTheLastSlash) {
  struct Case {
    const char* path;
    const char* directory;
    const char* name;
  };
  const Case cases[] = {
      {"name", "", "name"},    {"/name", "", "name"}, {"a/", "a", ""},
      {"/a/b/c", "/a/b", "c"}, {"a//b", "a/", "b"},
  };
  for (const Case& c : cases) {
    char* directory = nullptr;
    char* name = nullptr;
    ASSERT_TRUE(SplitPathAlloc(c.path, &directory, &name)) << c.path;
    EXPECT_EQ(Take(directory), c.directory) << c.path;
    EXPECT_EQ(Take(name), c.name) << c.path;
  }
  char* directory = nullptr;
  char* name = nullptr;
  EXPECT_FALSE(SplitPathAlloc("", &directory, &name));
  EXPECT_FALSE(SplitPathAlloc(nullptr, &directory, &name));
  EXPECT_EQ(directory, nullptr);
  EXPECT_EQ(name, nullptr);
}

TEST(SkipPathPrefix, MatchesWholeComponentsWithoutCase) {
  struct Case {
    const char* text;
    const char* prefix;
    const char* rest;  // null: no match
  };
  const Case cases[] = {
      {"/Data/x/y", "/data", "x/y"},     {"/data//x", "/data", "x"}, {"/data", "/data", ""},
      {"/database/x", "/data", nullptr}, {"/data/x", "/data/", "x"}, {"/datax", "/dat", nullptr},
      {"/other", "/data", nullptr},      {"/da", "/data", nullptr},
  };
  for (const Case& c : cases) {
    const char* rest = SkipPathPrefix(c.text, c.prefix);
    if (c.rest == nullptr) {
      EXPECT_EQ(rest, nullptr) << c.text << " " << c.prefix;
    } else {
      ASSERT_NE(rest, nullptr) << c.text << " " << c.prefix;
      EXPECT_STREQ(rest, c.rest) << c.text << " " << c.prefix;
    }
  }
}

class PathUtilOnDisk : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return folder_ / name; }

  TempFolder folder_;
};

TEST_F(PathUtilOnDisk, MakeUniqueNameSkipsNamesInUseAndCreatesTheFile) {
  const std::string prefix = Path("state");
  const uint32_t now = static_cast<uint32_t>(time(nullptr));
  std::set<std::string> taken;
  for (uint32_t n = now; n <= now + 20; ++n) {
    const std::string name = prefix + "." + std::to_string(n) + ".tmp";
    std::ofstream(name) << "in use";
    taken.insert(name);
  }
  const std::string name = Take(MakeUniqueName(prefix.c_str(), "tmp"));
  EXPECT_EQ(taken.count(name), 0u) << name;
  EXPECT_EQ(name.rfind(prefix + ".", 0), 0u) << name;
  struct stat info;
  ASSERT_EQ(stat(name.c_str(), &info), 0) << name;
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_size, 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  for (const std::string& other : taken) {
    std::ifstream file(other);
    std::string content;
    std::getline(file, content);
    EXPECT_EQ(content, "in use") << other;
  }
}

TEST_F(PathUtilOnDisk, MakeUniqueNameNeverGivesTwoRacingCallersTheSameName) {
  const std::string prefix = Path("race");
  constexpr int kThreads = 8;
  constexpr int kNamesPerThread = 25;
  std::vector<std::vector<std::string>> names(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kNamesPerThread; ++i) {
        names[t].push_back(Take(MakeUniqueName(prefix.c_str(), "part")));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::set<std::string> unique;
  for (const auto& list : names) {
    for (const std::string& name : list) {
      EXPECT_NE(name, "<null>");
      EXPECT_TRUE(unique.insert(name).second) << "given twice: " << name;
    }
  }
  EXPECT_EQ(unique.size(), static_cast<size_t>(kThreads * kNamesPerThread));
}

TEST_F(PathUtilOnDisk, MakeUniqueNameFailsInsteadOfLoopingWhenNothingCanBeCreated) {
  const std::string prefix = Path("missing/state");
  errno = 0;
  EXPECT_EQ(MakeUniqueName(prefix.c_str(), "tmp"), nullptr);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(PathUtilOnDisk, CreateSubfolderMakesParentsAndReportsExisting) {
  const std::string parent = Path("p/q");
  errno = EBADF;
  EXPECT_EQ(CreateSubfolder(parent.c_str(), "web"), 0);
  EXPECT_EQ(errno, 0);
  EXPECT_TRUE(std::filesystem::is_directory(parent + "/web"));
  EXPECT_EQ(CreateSubfolder(parent.c_str(), "web"), EEXIST);
  std::ofstream(Path("file")) << "x";
  EXPECT_EQ(CreateSubfolder(Path("file").c_str(), "web"), ENOTDIR);
}

TEST_F(PathUtilOnDisk, CreateSubfolderTakesOneComponentOnly) {
  const std::string parent = Path("p");
  for (const char* name : {"", ".", "..", "../escape", "a/b", "/abs"}) {
    EXPECT_EQ(CreateSubfolder(parent.c_str(), name), EINVAL) << name;
  }
  EXPECT_FALSE(std::filesystem::exists(Path("escape")));
  EXPECT_FALSE(std::filesystem::exists(parent));
}

}  // namespace
