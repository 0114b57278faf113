#include "fs/posix/FSBridgeImpl.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "support/TempFolder.h"

namespace {

TEST(FSBridgeImplTest, TheCanonicalPathIsCollapsedAndResolvedUnlessKeptAsIs) {
  TempFolder temp;
  const std::string& base = temp.Path();
  ASSERT_EQ(mkdir((temp / "a").c_str(), 0700), 0);
  ASSERT_EQ(mkdir((temp / "a/b").c_str(), 0700), 0);
  ASSERT_EQ(symlink((temp / "a/b").c_str(), (temp / "link").c_str()), 0);
  const std::string file = temp.Write("file", "x");
  const FSBridgeImpl bridge(0, "");

  struct Case {
    std::string path;
    bool keepAsIs;
    std::string canonical;
  };
  const Case cases[] = {
      {"", false, ""},
      {"/", false, "/"},
      {"/" + base + "//a///b/", false, base + "/a/b"},
      {"/" + base + "//a///b/", true, base + "/a/b"},
      {base + "/link", false, base + "/a/b"},
      {base + "/link", true, base + "/link"},
      {base + "/a/../a/./b", false, base + "/a/b"},
      {file + "/", false, file},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bridge.GetCanonicalPath(c.path, c.keepAsIs), c.canonical)
        << c.path << " keep " << c.keepAsIs;
  }
  EXPECT_EQ(bridge.ToNativePath("/x//y"), "/x//y");
  EXPECT_FALSE(bridge.IsCloud());
}

}  // namespace
