/*
 * Compares OsFile's folder listings, free space, folder sizes and tree copies with what ls and df
 * print or with sizes known beforehand. Lines splits tool output for these comparisons, and
 * ExpectSameSpace repeats a reading until df's values bracket it. Two situations need a process of
 * their own: a death-test child whose folder reads are made to fail, and a run of this program as
 * nobody, which gets its folder through an environment variable because the fixture exists in the
 * parent.
 */
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "fs/util/OsFile.h"
#include "support/RunAsNobody.h"
#include "support/RunTool.h"
#include "support/ScopedEnv.h"
#include "support/SystemCallFilter.h"
#include "support/TempFolder.h"

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  // The newline that ends the text adds no empty line: "a\nb\n" gives two lines.
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// What df prints as the available bytes of the volume of path.
int64_t DfAvailable(const std::string& path) {
  const std::vector<std::string> lines =
      Lines(RunTool({"df", "-B1", "--output=avail", path}).output);
  // df prints a heading and then the number, hence two lines. Anything else gives -2, which
  // differs from the -1 of GetFreeSpace, so a failed df cannot agree with a failed call.
  return lines.size() == 2 ? std::stoll(lines[1]) : -2;
}

// Other programs write to the same volume: ours lies between df's readings
// before and after it, or, where a write and a delete both fell between
// them, the next try brackets it.
template <typename Ours>
void ExpectSameSpace(Ours ours, const std::string& path) {
  int64_t after = 0;
  int64_t mine = 0;
  for (int attempt = 0; attempt < 20; ++attempt) {
    const int64_t before = DfAvailable(path);
    mine = ours();
    after = DfAvailable(path);
    if (std::min(before, after) <= mine && mine <= std::max(before, after)) return;
  }
  // Reached after 20 misses. Equal values would have returned inside the loop, so this expectation
  // fails here and prints both numbers.
  EXPECT_EQ(mine, after) << path;
}

class OsFileListingTest : public ::testing::Test {
 protected:
  std::string Path(const std::string& name) const { return folder_ / name; }

  TempFolder folder_;
};

}  // namespace

// The names in readdir order, as ls prints them unsorted; hidden names only
// with the flag.
TEST_F(OsFileListingTest, GetFileListGivesWhatLsPrints) {
  for (const char* name : {"a", ".b", "c", "..d", "e f"}) folder_.Write(name, "x");
  std::filesystem::create_directory(Path("sub"));
  std::vector<std::string> names;
  ASSERT_EQ(GetFileList(&names, folder_.Path().c_str(), true), 0);
  EXPECT_EQ(names, Lines(RunTool({"ls", "-A", "-U", "-1", folder_.Path()}).output));
  std::vector<std::string> visible;
  ASSERT_EQ(GetFileList(&visible, folder_.Path().c_str(), false), 0);
  EXPECT_EQ(visible, Lines(RunTool({"ls", "-U", "-1", folder_.Path()}).output));
  std::vector<std::string> none;
  // The error number itself is the result, not -1 with errno set.
  EXPECT_EQ(GetFileList(&none, Path("missing").c_str(), true), ENOENT);
  EXPECT_TRUE(none.empty());

  // FindFiles appends: the entry already in the list has to stay in front of what it finds.
  std::vector<std::string> found = {"kept"};
  ASSERT_TRUE(OsFile::FindFiles(&found, folder_.Path(), "*"));
  std::vector<std::string> expected = {"kept"};
  expected.insert(expected.end(), names.rbegin(), names.rend());
  EXPECT_EQ(found, expected) << "every name, last listed first";
  std::vector<std::string> matching;
  ASSERT_TRUE(OsFile::FindFiles(&matching, folder_.Path(), "?"));
  // Directory order depends on the file system, so the matches are sorted before they are compared
  // with a fixed list.
  std::sort(matching.begin(), matching.end());
  EXPECT_EQ(matching, (std::vector<std::string>{"a", "c"}));
  std::vector<std::string> nothing = {"kept"};
  // No match is a success and a missing folder a failure; neither touches the list.
  EXPECT_TRUE(OsFile::FindFiles(&nothing, folder_.Path(), "*.none"));
  EXPECT_FALSE(OsFile::FindFiles(&nothing, Path("missing"), "*"));
  EXPECT_EQ(nothing, (std::vector<std::string>{"kept"}));
}

TEST(OsFileNames, DotAndFilteredNames) {
  struct Case {
    const char* name;
    bool dot;
    // Indexed by the kind given to IsFilteredName. By the rows below, kind 0 filters nothing, 1
    // the names that start with a dot, 2 "." and the names that start with two dots, 3 just "."
    // and "..". So "..x" is filtered by 1 and 2, but ".x" by 1 alone.
    bool filtered[4];
  };
  const Case cases[] = {
      {".", true, {false, true, true, true}},     {"..", true, {false, true, true, true}},
      {"...", false, {false, true, true, false}}, {"..x", false, {false, true, true, false}},
      {".x", false, {false, true, false, false}}, {"x", false, {false, false, false, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(OsFile::IsDotName(c.name), c.dot) << c.name;
    for (int kind = 0; kind < 4; ++kind) {
      EXPECT_EQ(OsFile::IsFilteredName(kind, c.name), c.filtered[kind]) << c.name << " " << kind;
    }
  }
}

TEST_F(OsFileListingTest, IsDirectoryEmptyCountsNoHiddenEntry) {
  // Starts at -1 so that the 0 expected next must have been written by the call.
  int error = -1;
  EXPECT_TRUE(OsFile::IsDirectoryEmpty(folder_.Path().c_str(), &error));
  EXPECT_EQ(error, 0);
  folder_.Write(".hidden", "x");
  std::filesystem::create_directory(Path(".folder"));
  EXPECT_TRUE(OsFile::IsDirectoryEmpty(folder_.Path().c_str(), &error));
  folder_.Write("visible", "");
  // False stands for both "not empty" and "could not be read"; error tells them apart, 0 here
  // against ENOENT and ENOTDIR below.
  EXPECT_FALSE(OsFile::IsDirectoryEmpty(folder_.Path().c_str(), &error));
  EXPECT_EQ(error, 0);
  EXPECT_FALSE(OsFile::IsDirectoryEmpty(Path("missing").c_str(), &error));
  EXPECT_EQ(error, ENOENT);
  EXPECT_FALSE(OsFile::IsDirectoryEmpty(Path("visible").c_str(), &error));
  EXPECT_EQ(error, ENOTDIR);
}

// Death-test child: every read of a folder fails, as on a damaged file
// system. A listing that broke off is no proof of an empty folder.
[[noreturn]] void ListWithFailingReads(const std::string& folder) {
  // Each step leaves with its own exit code, so a failed death test tells which call accepted the
  // broken listing; 2 means the refusal could not be set up.
  if (!RefuseSystemCalls({{SYS_getdents64, EIO}})) _exit(2);
  int error = 0;
  if (OsFile::IsDirectoryEmpty(folder.c_str(), &error)) _exit(3);
  if (error != EIO) _exit(4);
  std::vector<std::string> names;
  if (GetFileList(&names, folder.c_str(), true) != EIO) _exit(5);
  if (OsFile::FindFiles(&names, folder, "*")) _exit(6);
  _exit(0);
}

TEST_F(OsFileListingTest, FailedReadOfAFolderIsNotEmptiness) {
  // With a hidden entry alone the folder would count as empty if it were read properly, so the
  // expected false can come only from the failed read.
  folder_.Write(".hidden", "x");
  EXPECT_EXIT(ListWithFailingReads(folder_.Path()), ::testing::ExitedWithCode(0), "");
}

// The questions of ListingsAsAnotherUser asked by nobody, in a child started
// through setpriv: the disabled test below is what it runs.
TEST_F(OsFileListingTest, FolderTheUserMayNotRead) {
  ASSERT_EQ(chmod(folder_.Path().c_str(), 0755), 0);
  folder_.Write("closed/.hidden", "x");
  // 0711 lets others pass through the folder but not list it: the path resolves for nobody, and
  // reading the names gives EACCES.
  ASSERT_EQ(chmod(Path("closed").c_str(), 0711), 0);
  const ScopedEnv fixture("QM_LISTING_OTHER_USER_FOLDER", folder_.Path().c_str());
  const ToolResult result = RunThisProgramAsNobody("OsFileListingAsAnotherUser.*");
  EXPECT_EQ(result.exitCode, 0) << result.output;
  // A filter that matches no test also exits with 0, so the output must show that one test really
  // ran.
  EXPECT_NE(result.output.find("[  PASSED  ] 1 test"), std::string::npos) << result.output;
}

TEST(OsFileListingAsAnotherUser, DISABLED_ListingsAsAnotherUser) {
  const char* folder = getenv("QM_LISTING_OTHER_USER_FOLDER");
  ASSERT_NE(folder, nullptr);
  // The superuser could read the folder whatever its bits, and the refusals below would not occur.
  ASSERT_NE(geteuid(), 0u);
  const std::string closed = std::string(folder) + "/closed";
  int error = 0;
  EXPECT_FALSE(OsFile::IsDirectoryEmpty(closed.c_str(), &error));
  EXPECT_EQ(error, EACCES);
  std::vector<std::string> names;
  EXPECT_EQ(GetFileList(&names, closed.c_str(), true), EACCES);
}

TEST_F(OsFileListingTest, SpaceAsDfReports) {
  ExpectSameSpace([this] { return OsFile::GetFreeSpace(folder_.Path().c_str()); }, folder_.Path());
  ExpectSameSpace([] { return OsFile::GetFreeSpace("/dev/shm"); }, "/dev/shm");
  // GetFreeSpace needs an existing path, whereas GetAvailableSpace climbs to the nearest existing
  // folder.
  EXPECT_EQ(OsFile::GetFreeSpace(Path("missing").c_str()), -1);
  // Five levels below the last folder that exists: that folder's volume.
  ExpectSameSpace([this] { return OsFile::GetAvailableSpace(Path("a/b/c/d/e")); }, folder_.Path());
  ExpectSameSpace([] { return OsFile::GetAvailableSpace("/dev/shm/a/b/c/d/e"); }, "/dev/shm");
  EXPECT_EQ(OsFile::GetAvailableSpace("cloud:x"), 9223372036854775807);
  EXPECT_EQ(OsFile::GetAvailableSpace("cloud://s3/region/bucket/key"), OsFile::kUnlimitedSpace);
  EXPECT_EQ(OsFile::GetAvailableSpace(""), -1);
  // No component of this relative path exists, and the climb does not fall back to the current
  // folder.
  EXPECT_EQ(OsFile::GetAvailableSpace("no-such-relative/a/b"), -1);
}

TEST_F(OsFileListingTest, FolderSizeCountsFilesBelowNotLinkedOnes) {
  folder_.Write("tree/a", std::string(100, 'a'));
  folder_.Write("tree/.h", std::string(7, 'h'));
  folder_.Write("tree/sub/deeper/b", std::string(1000, 'b'));
  folder_.Write("large", std::string(50000, 'l'));
  ASSERT_EQ(symlink(Path("large").c_str(), Path("tree/link").c_str()), 0);
  // Followed, this link would lead back into tree without end, and the one before it would add
  // 50000. The sum is 100 + 7 + 1000 = 1107.
  ASSERT_EQ(symlink(Path("tree").c_str(), Path("tree/sub/loop").c_str()), 0);
  EXPECT_EQ(OsFile::GetFolderSize(Path("tree")), 1107);
  EXPECT_EQ(OsFile::GetFolderSize(Path("tree") + "/"), 1107);
  EXPECT_EQ(OsFile::GetFolderSize(Path("large")), 0);
  EXPECT_EQ(OsFile::GetFolderSize(""), 0);
}

TEST_F(OsFileListingTest, CopyTreeCopiesFilesAndFoldersWithTheirBits) {
  folder_.Write("from/a", "alpha");
  folder_.Write("from/.hidden", "h");
  folder_.Write("from/locked/inner", "inside");
  ASSERT_EQ(chmod(Path("from/a").c_str(), 0640), 0);
  ASSERT_EQ(chmod(Path("from/locked").c_str(), 0555), 0);
  ASSERT_EQ(symlink("a", Path("from/link").c_str()), 0);
  EXPECT_TRUE(OsFile::CopyTree(Path("from"), Path("to/deep")));
  EXPECT_EQ(ReadFileText(Path("to/deep/a")), "alpha");
  EXPECT_EQ(PermissionBits(Path("to/deep/a")), 0640);
  EXPECT_EQ(ReadFileText(Path("to/deep/.hidden")), "h");
  EXPECT_EQ(ReadFileText(Path("to/deep/locked/inner")), "inside");
  EXPECT_EQ(PermissionBits(Path("to/deep/locked")) & 0222, 0) << "read-only after its content";
  // symlink_status looks at the name itself. A plain exists would follow a copied link to a and
  // could not tell it from a file.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(Path("to/deep/link"))));
  EXPECT_FALSE(OsFile::CopyTree(Path("from/a"), Path("x")));
  EXPECT_FALSE(OsFile::CopyTree("", Path("x")));
  EXPECT_FALSE(OsFile::CopyTree(Path("from"), ""));
  // Write permission comes back so that a user bound by it can empty these folders at cleanup.
  ASSERT_EQ(chmod(Path("from/locked").c_str(), 0755), 0);
  ASSERT_EQ(chmod(Path("to/deep/locked").c_str(), 0755), 0);
}
