/*
 * Runs a table of paths through NormalizePath, over real folders and a link made in a temporary
 * folder, and compares each result with the expected text.
 */
#include "fs/util/NormalizePath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/TempFolder.h"

namespace {

TEST(NormalizePathTest, CollapsesResolvesAndStripsLocalPaths) {
  TempFolder temp;
  const std::string& base = temp.Path();
  ASSERT_EQ(mkdir((temp / "a").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((temp / "a/b").c_str(), 0700), 0);
  ASSERT_EQ(symlink((temp / "a/b").c_str(), (temp / "link").c_str()), 0);
  char* current = getcwd(nullptr, 0);
  ASSERT_NE(current, nullptr);
  const std::string cwd = current;
  free(current);

  struct Case {
    std::string path;
    std::string normal;
  };
  // The link row needs link and a/b on disk, since it expects the folder behind the link. In the
  // missing row the text alone is folded: missing//x/../y/ gives missing/y.
  const Case cases[] = {
      {"", ""},
      {"/", "/"},
      {"///", "/"},
      {base + "//a///b//", base + "/a/b"},
      {base + "/a/./b/../b", base + "/a/b"},
      {base + "/link/", base + "/a/b"},
      {base + "/missing//x/../y/", base + "/missing/y"},
      {"missing-relative//x", cwd + "/missing-relative/x"},
      {"cloud://s3/r/b//", "cloud://s3/r/b"},
      {"cloud:/s3/./r", "cloud:/s3/./r"},
  };
  for (const Case& c : cases) EXPECT_EQ(NormalizePath(c.path), c.normal) << c.path;
}

}  // namespace
