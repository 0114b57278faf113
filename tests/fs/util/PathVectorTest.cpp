#include "fs/util/PathVector.h"

#include "fs/util/TokenVector.h"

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

// Assign gives what FromString gives, also on one path reused from case to
// case: from a cloud path back to another separator, and from more
// components than the path keeps in place back to a few.
TEST(PathVector, FromStringDropsEmptyPiecesAndKeepsTheRoot) {
  struct Case {
    std::string text;
    char separator;
    std::vector<std::string> components;
    std::string canonical;
  };
  const std::vector<std::string> many = {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j",
                                         "k", "l", "m", "n", "o", "p", "q", "r", "s", "t"};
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
      {"\\x\\y", '\\', {"\\", "x", "y"}, "\\x\\y"},
      {"a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s//t", '/', many,
       "a/b/c/d/e/f/g/h/i/j/k/l/m/n/o/p/q/r/s/t"},
      {"x/y", '/', {"x", "y"}, "x/y"},
  };
  PathVector reused;
  for (const Case& c : cases) {
    const PathVector path = PathVector::FromString(c.text, c.separator);
    reused.Assign(c.text, c.separator);
    for (const PathVector* made : {&path, static_cast<const PathVector*>(&reused)}) {
      EXPECT_EQ(Components(*made), c.components) << c.text;
      EXPECT_EQ(made->ToString(made->GetSeparator()), c.canonical) << c.text;
      EXPECT_EQ(made->GetLength(), c.canonical.size()) << c.text;
      EXPECT_EQ(made->IsEmpty(), c.components.empty()) << c.text;
    }
    EXPECT_EQ(reused.GetSeparator(), path.GetSeparator()) << c.text;
    EXPECT_TRUE(reused == path) << c.text;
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

// Edits of a path, each from a text: the text and components after it.
TEST(PathVector, EditsKeepTextAndComponentsTogether) {
  struct Case {
    const char* name;
    const char* text;
    void (*edit)(PathVector&);
    std::string after;
    std::vector<std::string> components;
  };
  const Case cases[] = {
      {"append after the root", "/", [](PathVector& p) { p.Append("a"); }, "//a", {"/", "a"}},
      {"append to empty", "", [](PathVector& p) { p.Append("a"); }, "a", {"a"}},
      {"append empty name", "a", [](PathVector& p) { p.Append(""); }, "a/", {"a", ""}},
      {"pop to the root", "/a", [](PathVector& p) { p.PopBack(); }, "/", {"/"}},
      {"pop the last", "a", [](PathVector& p) { p.PopBack(); }, "", {}},
      {"pop a relative", "a/b", [](PathVector& p) { p.PopBack(); }, "a", {"a"}},
      {"pop empty", "", [](PathVector& p) { p.PopBack(); }, "", {}},
      {"drop the root", "/a/b", [](PathVector& p) { p.RemovePrefix(1); }, "a/b", {"a", "b"}},
      {"drop two", "/a/b", [](PathVector& p) { p.RemovePrefix(2); }, "b", {"b"}},
      {"drop all", "/a/b", [](PathVector& p) { p.RemovePrefix(3); }, "", {}},
      {"drop none", "/a/b", [](PathVector& p) { p.RemovePrefix(0); }, "/a/b", {"/", "a", "b"}},
      {"longer last",
       "/a/b",
       [](PathVector& p) { p.SetLastComponent("ccc"); },
       "/a/ccc",
       {"/", "a", "ccc"}},
      {"shorter last",
       "/a/bbb",
       [](PathVector& p) { p.SetLastComponent("c"); },
       "/a/c",
       {"/", "a", "c"}},
      {"separator",
       "/a/b/c",
       [](PathVector& p) { p.SetSeparator('\\'); },
       "/a\\b\\c",
       {"/", "a", "b", "c"}},
      {"clear", "/a/b", [](PathVector& p) { p.Clear(); }, "", {}},
  };
  for (const Case& c : cases) {
    PathVector path = PathVector::FromString(c.text, '/');
    c.edit(path);
    EXPECT_EQ(path.GetText(), c.after) << c.name;
    EXPECT_EQ(Components(path), c.components) << c.name;
  }
  PathVector appended = PathVector::FromString("/", '/');
  appended.Append("a");
  EXPECT_EQ(appended.GetParentPath(), "/");
  EXPECT_EQ(appended.ToString('/'), "//a");
  EXPECT_EQ(appended.Join(), "/a");
  PathVector cleared = PathVector::FromString("a", ';');
  cleared.Clear();
  EXPECT_EQ(cleared.GetSeparator(), ';');
}

TEST(PathVector, ParentsPrefixesAndRootTests) {
  struct Case {
    const char* text;
    std::string parentPath;
    std::string subPath1;
    bool root;
    bool absolute;
    bool rootChild;
  };
  const Case cases[] = {
      {"", "", "", false, false, false},      {"/", "", "/", true, true, false},
      {"/a", "/", "/", false, true, true},    {"/a/b", "/a", "/", false, true, false},
      {"a/b", "a", "a", false, false, false}, {"a", "", "a", false, false, false},
  };
  for (const Case& c : cases) {
    const PathVector path = PathVector::FromString(c.text, '/');
    EXPECT_EQ(path.GetParentPath(), c.parentPath) << c.text;
    EXPECT_EQ(path.GetComponents().GetParentPath(), c.parentPath) << c.text;
    EXPECT_EQ(path.GetParent().GetText(), c.parentPath) << c.text;
    EXPECT_EQ(path.GetSubPath(path.IsEmpty() ? 0 : 1), c.subPath1) << c.text;
    EXPECT_EQ(path.IsRoot(), c.root) << c.text;
    EXPECT_EQ(path.IsAbsolute(), c.absolute) << c.text;
    EXPECT_EQ(path.IsRootChild(), c.rootChild) << c.text;
  }
  const PathVector path = PathVector::FromString("/a/b/c", '/');
  EXPECT_EQ(path.GetSubPath(0), "/a/b/c");
  EXPECT_EQ(path.GetSubPath(3), "/a/b");
  EXPECT_EQ(Components(path.GetParent()), (std::vector<std::string>{"/", "a", "b"}));
  EXPECT_EQ(PathVector::FromString("a", '\\').GetParent().GetSeparator(), '\\');
}

// Sixteen views stay in place; the seventeenth moves them all to the
// overflow vector, where they stay until the path is empty again.
TEST(PathVector, SeventeenthComponentMovesTheViews) {
  PathVector path;
  for (int i = 0; i < 16; ++i) path.Append("c" + std::to_string(i));
  EXPECT_TRUE(path.GetComponents().IsInPlace());
  path.Append("c16");
  EXPECT_FALSE(path.GetComponents().IsInPlace());
  EXPECT_EQ(path.Size(), 17u);
  EXPECT_EQ(path[0], "c0");
  EXPECT_EQ(path[16], "c16");
  const PathVector copy = path;
  EXPECT_EQ(copy, path);
  EXPECT_EQ(copy[16].data(), copy.GetText().data() + copy.GetText().size() - 3) << "rebased";
  path.PopBack();
  EXPECT_FALSE(path.GetComponents().IsInPlace()) << "never moved back";
  EXPECT_EQ(path.GetText(), copy.GetParentPath());
  while (!path.IsEmpty()) path.PopBack();
  path.Append("x");
  EXPECT_TRUE(path.GetComponents().IsInPlace());
  PathVector moved = PathVector(copy);
  PathVector target = std::move(moved);
  EXPECT_EQ(target, copy);
  EXPECT_TRUE(moved.IsEmpty());
}

TEST(PathVector, OrderIsComponentwise) {
  const auto less = [](const char* a, const char* b) {
    return PathVector::FromString(a, '/') < PathVector::FromString(b, '/');
  };
  EXPECT_TRUE(less("a/b", "a.b")) << "a is a prefix of a.b";
  EXPECT_FALSE(less("a.b", "a/b"));
  EXPECT_TRUE(less("a", "a/b"));
  EXPECT_TRUE(less("A", "a"));
  EXPECT_FALSE(less("a", "a"));
  EXPECT_TRUE(less("a/\x7f", "a/\xc3\xa9")) << "bytes compare unsigned";
  EXPECT_EQ(PathVector::FromString("a/b", '/'), PathVector::FromString("a;b", ';'));
}

TEST(PathVector, CharacterView) {
  const auto read = [](const PathVector& path) {
    std::string text;
    for (auto it = path.CharBegin(); it != path.CharEnd(); ++it) text += *it;
    return text;
  };
  PathVector root = PathVector::FromString("/", '/');
  root.Append("a");
  EXPECT_EQ(read(root), "//a");
  const PathVector path = PathVector::FromString("/ab/c", '/');
  EXPECT_EQ(read(path), "//ab/c");
  EXPECT_EQ(path.CharEnd() - path.CharBegin(), 6);
  EXPECT_EQ(*path.CharEnd(), 0);
  std::string backward;
  for (auto it = path.CharEnd(); it != path.CharBegin();) backward += *--it;
  EXPECT_EQ(backward, "c/ba//");
  const PathVector empty;
  EXPECT_EQ(empty.CharBegin(), empty.CharEnd());
  EXPECT_EQ(empty.CharBegin().GetPosition(), -1);
}

TEST(PathVectorT, ComponentListOverACallersText) {
  const std::string text = "/a//b/";
  const PathVectorT<std::string_view> list = PathVectorT<std::string_view>::FromString(text, '/');
  ASSERT_EQ(list.Size(), 3u);
  EXPECT_EQ(list[0].data(), text.data()) << "views into the caller's text";
  EXPECT_EQ(list[2], "b");
  EXPECT_EQ(text, "/a//b/");
  EXPECT_EQ(list.GetSpan(), "/a//b");
  EXPECT_EQ(list.Join(), "/a/b");
  EXPECT_EQ(list.Join(2), "/a");

  PathVectorT<std::string_view> split('/');
  EXPECT_FALSE(split.Split("/"));
  EXPECT_TRUE(split.IsEmpty());
  EXPECT_TRUE(split.Split(""));
  EXPECT_TRUE(split.Split("a/b"));
  EXPECT_FALSE(split.Split("c//d"));
  EXPECT_EQ(split.Join(), "a/b/c/d");
  const std::vector<std::string> strings = {"", "b"};
  EXPECT_EQ(PathVectorT<std::string_view>(strings, 0).Join(), "/b");
  const PathVectorT<std::string_view> range(split, 1, 3);
  EXPECT_EQ(range.Join(), "b/c");
  EXPECT_TRUE(PathVectorT<std::string_view>(split, 9, 12).IsEmpty());
  EXPECT_EQ(range.GetParent().Join(), "b");
  EXPECT_EQ(PathVectorT<std::string_view>(split, ';').Join(), "a;b;c;d");
}

// A cloud path keeps its text; its first component is the cloud root.
TEST(PathVector, CloudRootIsTheFirstComponent) {
  struct Case {
    const char* text;
    std::vector<std::string> components;
  };
  const Case cases[] = {
      {"cloud://s3/region/bucket/docs//a/", {"cloud://s3/region/bucket", "docs", "a"}},
      {"cloud://od/t/u/d/x", {"cloud://od/t/u/d", "x"}},
      {"cloud://s3/region", {"cloud://s3", "region"}},
      {"cloud:x", {"cloud:x"}},
  };
  for (const Case& c : cases) {
    const PathVector path = PathVector::FromString(c.text, '\\');
    EXPECT_EQ(Components(path), c.components) << c.text;
    EXPECT_EQ(path.GetText(), c.text);
    EXPECT_EQ(path.GetSeparator(), '/');
  }
}

TEST(TokenVector, SplitJoinAndWebPaths) {
  const TokenVector slashes("/a//b/", '/');
  EXPECT_EQ(slashes.GetTokens(), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(slashes.Join(0, true), "/a/b");
  EXPECT_EQ(slashes.Join(1, true), "/a");
  EXPECT_EQ(slashes.ToString(), "a/b");
  EXPECT_EQ(slashes.ToDebugString(), "a/b");
  const TokenVector semicolons("a;;b;", ';');
  EXPECT_EQ(semicolons.Size(), 2u);
  EXPECT_EQ(semicolons.ToString(), "a;b");
  const TokenVector none("", ';');
  EXPECT_TRUE(none.IsEmpty());
  EXPECT_EQ(none.Join(0, true), ";");
  EXPECT_EQ(none.Join(0, false), "");
  EXPECT_EQ(semicolons, TokenVector(std::vector<std::string>{"a", "b"}, ';'));
  EXPECT_FALSE(semicolons == TokenVector("a/b", '/'));
  TokenVector assigned("x", ';');
  assigned.Assign(";y;z");
  EXPECT_EQ(assigned.GetTokens(), (std::vector<std::string>{"y", "z"}));

  const WebPathVector web("/x/y");
  EXPECT_TRUE(web.IsAbsolute());
  EXPECT_EQ(web.GetPath(), "/x/y");
  EXPECT_EQ(web.ToString(), "x/y");
  EXPECT_EQ(web.GetParentPath(), "/x");
  EXPECT_EQ(WebPathVector("x").GetParentPath(), "");
  EXPECT_FALSE(WebPathVector("x/y") == web);
  EXPECT_EQ(WebPathVector("/x//y/"), web);
  EXPECT_FALSE(WebPathVector().IsAbsolute());
}

}  // namespace
