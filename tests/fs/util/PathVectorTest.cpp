#include "fs/util/PathVector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Components(const PathVector& path) {
  std::vector<std::string> components;
  for (size_t i = 0; i < path.Size(); ++i) components.emplace_back(path[i]);
  return components;
}

TEST(PathVector, FromStringDropsEmptyPiecesAndKeepsTheRoot) {
  struct Case {
    std::string text;
    char separator;
    std::vector<std::string> components;
    std::string canonical;
  };
  const Case cases[] = {
      {"", 0, {}, ""},
      {"/", '/', {"/"}, "/"},
      {"//", '/', {"/"}, "/"},
      {"/a//b/", '/', {"/", "a", "b"}, "/a/b"},
      {"a/b/", '/', {"a", "b"}, "a/b"},
      {"/home/a", 0, {"/", "home", "a"}, "/home/a"},
      {"a", '/', {"a"}, "a"},
      {"\\x\\\\y", '\\', {"\\", "x", "y"}, "\\x\\y"},
      {"a/b", '\\', {"a/b"}, "a/b"},
      {"cloud:s3/b//k/", '\\', {"cloud:s3", "b", "k"}, "cloud:s3/b//k/"},
  };
  for (const Case& c : cases) {
    const PathVector path = PathVector::FromString(c.text, c.separator);
    EXPECT_EQ(Components(path), c.components) << c.text;
    EXPECT_EQ(path.ToString(path.GetSeparator()), c.canonical) << c.text;
    EXPECT_EQ(path.GetLength(), c.canonical.size()) << c.text;
    EXPECT_EQ(path.IsEmpty(), c.components.empty()) << c.text;
  }
  EXPECT_EQ(PathVector::FromString("", 0).GetSeparator(), '/');
  EXPECT_EQ(PathVector(0).GetSeparator(), '/');
  EXPECT_EQ(PathVector::FromString("cloud:x", '\\').GetSeparator(), '/');
}

TEST(PathVector, JoinAndToStringWithAnotherSeparator) {
  const PathVector path = PathVector::FromString("/a/b", '/');
  EXPECT_EQ(path.Join(), "/a/b");
  EXPECT_EQ(path.Join(2), "/a");
  EXPECT_EQ(path.Join(1), "/");
  EXPECT_EQ(path.Join(9), "/a/b");
  EXPECT_EQ(path.ToString('\\'), "/\\a\\b");
  EXPECT_EQ(PathVector::FromString("a/b", '/').ToString(':'), "a:b");
  EXPECT_EQ(PathVector().Join(), "");
}

TEST(PathVector, CopiesKeepTheirComponents) {
  PathVector original = PathVector::FromString("/x/yy/z", '/');
  PathVector copy = original;
  PathVector moved = std::move(original);
  original = PathVector::FromString("/other", '/');
  EXPECT_EQ(Components(copy), (std::vector<std::string>{"/", "x", "yy", "z"}));
  EXPECT_EQ(Components(moved), (std::vector<std::string>{"/", "x", "yy", "z"}));
}

TEST(PathVector, EqualityComparesComponentsOnly) {
  EXPECT_EQ(PathVector::FromString("/a//b", '/'), PathVector::FromString("/a/b/", '/'));
  EXPECT_EQ(PathVector::FromString("a/b", '/'), PathVector::FromString("a\\b", '\\'));
  EXPECT_FALSE(PathVector::FromString("A", '/') == PathVector::FromString("a", '/'));
  EXPECT_FALSE(PathVector::FromString("/a", '/') == PathVector::FromString("a", '/'));
  EXPECT_FALSE(PathVector::FromString("a/b", '/') == PathVector::FromString("a", '/'));
}

TEST(PathVector, IsAncestorOfWantsAProperPrefixOfComponents) {
  struct Case {
    const char* ancestor;
    const char* path;
    bool result;
  };
  const Case cases[] = {
      {"/a", "/a/b", true},    {"/a/b", "/a/b", false}, {"/a/b", "/a", false}, {"/a", "/ab", false},
      {"", "/a", true},        {"", "", false},         {"a", "/a/b", false},  {"/", "/a", true},
      {"/a/", "/a/b/c", true}, {"/A", "/a/b", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(
        PathVector::FromString(c.ancestor, '/').IsAncestorOf(PathVector::FromString(c.path, '/')),
        c.result)
        << c.ancestor << " " << c.path;
  }
}

TEST(PathVector, AbsoluteForms) {
  const std::string current = std::filesystem::current_path().string();
  const PathVector relative = PathVector::FromString("x/../y", '/');
  EXPECT_EQ(MakeAbsolutePathVector(relative).ToString('/'), current + "/y");
  EXPECT_EQ(MakeAbsolutePathVector("/a/./b/../c/", 0).ToString('/'), "/a/c");
  EXPECT_EQ(MakeAbsolutePathVector("", '/').Size(), 0u);
  EXPECT_TRUE(PathVector::FromString(current, '/').IsAncestorOfAbsolute(relative));
  EXPECT_FALSE(PathVector::FromString(current, '/').IsAncestorOf(relative));
  EXPECT_TRUE(PathVector::FromString("/a", '/').IsAncestorOfAbsolute(
      PathVector::FromString("/a/b/../c", '/')));
  EXPECT_FALSE(
      PathVector::FromString("/a", '/').IsAncestorOfAbsolute(PathVector::FromString("/a/..", '/')));
}

}  // namespace
