#include "util/PathMacros.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/Settings.h"

namespace {

// Restores the folders storage path every test leaves behind.
class PathMacrosFixture : public ::testing::Test {
 protected:
  void TearDown() override { Settings::SetFoldersStoragePath(""); }
};

// "%HOME%" and "%DOWNLOADS%" are fixed at their first use in a process, so
// cases that depend on HOME run in a freshly started copy of the test program.
class PathMacrosFreshProcess : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Ends the process with 0 when actual equals expected, else prints both.
[[noreturn]] void ExitComparing(const std::string& actual, const std::string& expected) {
  if (actual == expected) std::exit(0);
  std::fprintf(stderr, "got [%s] expected [%s]\n", actual.c_str(), expected.c_str());
  std::exit(1);
}

TEST_F(PathMacrosFreshProcess, DownloadsIsTheProductFolderInHome) {
  EXPECT_EXIT(
      {
        setenv("HOME", "/home/u", 1);
        const ExpandedPath expanded = ExpandPathMacros("%DOWNLOADS%", {});
        if (!expanded.error.empty()) ExitComparing(expanded.error, "");
        ExitComparing(expanded.path, "/home/u/Quorvex Marlund Agent");
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        setenv("HOME", "/home/u/", 1);
        ExitComparing(ReplacePathMacros("%HOME%x and %HOME%y", {}), "/home/u/x and /home/u/y");
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(PathMacrosFreshProcess, UnsetHomeLeavesDownloadsAsTheBareName) {
  EXPECT_EXIT(
      {
        unsetenv("HOME");
        ExitComparing(ReplacePathMacros("%DOWNLOADS%/x", {}), "Quorvex Marlund Agent/x");
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        unsetenv("HOME");
        const ExpandedPath expanded = ExpandPathMacros("%HOME%/%FOLDERS_STORAGE%/a", {});
        if (expanded.path != "%HOME%/%FOLDERS_STORAGE%/a") ExitComparing(expanded.path, "");
        ExitComparing(expanded.error,
                      "Cannot build folder path, undefined path macro: %FOLDERS_STORAGE%, "
                      "%HOME%");
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(PathMacrosFixture, ReplacementTable) {
  struct Case {
    const char* path;
    PathMacroMap caller;
    const char* expected;
  };
  const Case cases[] = {
      {"", {}, ""},
      {"/data/%home%/x", {}, "/data/%home%/x"},
      {"/data/%UNKNOWN%", {}, "/data/%UNKNOWN%"},
      {"%A%/%A%/%A%", {{"%A%", "a"}}, "a/a/a"},
      {"%A%", {{"%A%", "%B%"}, {"%B%", "b"}}, "b"},
      {"%B%", {{"%A%", "a"}, {"%B%", "%A%"}}, "a"},
      // Its own token in the value: one more copy per pass, 16 passes.
      {"%A%", {{"%A%", "x%A%"}}, "xxxxxxxxxxxxxxxx%A%"},
      {"cloud:/a/b", {{"/", "|"}}, "cloud:/a/b"},
      {"/a/b", {{"/", "|"}}, "|a|b"},
      {"x/cloud:/a", {{"/", "|"}}, "x|cloud:|a"},
      // An empty token would otherwise prepend its value on every pass.
      {"a", {{"", "x"}}, "a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const ExpandedPath expanded = ExpandPathMacros(c.path, c.caller);
    EXPECT_EQ(expanded.path, c.expected);
    EXPECT_EQ(expanded.error, "");
  }
}

TEST_F(PathMacrosFixture, CallerMacrosWinExceptUserProfile) {
  setenv("HOME", "/home/profile", 1);
  const PathMacroMap macros =
      PathMacros::Build({{"%HOME%", "/mine"}, {"%USERPROFILE%", "/theirs"}});
  EXPECT_EQ(macros.at("%HOME%"), "/mine");
  EXPECT_EQ(macros.at("%USERPROFILE%"), "/home/profile");
  EXPECT_EQ(macros.size(), 4u);
  EXPECT_EQ(ReplacePathMacros("%HOME%|%USERPROFILE%", {{"%HOME%", "/mine"}}),
            "/mine|/home/profile");
  EXPECT_EQ(PathMacros::BuildUserProfile(), (PathMacroMap{{"%USERPROFILE%", "/home/profile"}}));
}

TEST_F(PathMacrosFixture, UndefinedMacrosLeaveThePathAndSayWhich) {
  const ExpandedPath storage = ExpandPathMacros("%FOLDERS_STORAGE%/photos", {});
  EXPECT_EQ(storage.path, "%FOLDERS_STORAGE%/photos");
  EXPECT_EQ(storage.error,
            "Default folder location is not yet selected on the Agent, undefined path macro "
            "%FOLDERS_STORAGE%");
  EXPECT_EQ(storage.error.size(), 96u);

  const ExpandedPath two =
      ExpandPathMacros("%Z%/%FOLDERS_STORAGE%/%A%", {{"%Z%", ""}, {"%A%", ""}});
  EXPECT_EQ(two.path, "%Z%/%FOLDERS_STORAGE%/%A%");
  EXPECT_EQ(two.error,
            "Cannot build folder path, undefined path macro: %A%, %FOLDERS_STORAGE%, %Z%");
  EXPECT_EQ(FindUndefinedPathMacros("%Z%", {{"%Z%", ""}, {"%A%", ""}}),
            std::vector<std::string>{"%Z%"});

  const ExpandedPath one = ExpandPathMacros("/x/%EMPTY%", {{"%EMPTY%", ""}});
  EXPECT_EQ(one.error, "Cannot build folder path, undefined path macro: %EMPTY%");

  Settings::SetFoldersStoragePath("/srv/folders");
  EXPECT_EQ(GetFoldersStoragePath(), "/srv/folders");
  const ExpandedPath selected = ExpandPathMacros("%FOLDERS_STORAGE%/photos", {});
  EXPECT_EQ(selected.path, "/srv/folders/photos");
  EXPECT_EQ(selected.error, "");
}

}  // namespace
