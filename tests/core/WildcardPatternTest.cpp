// Wildcard patterns: the classification, the anchored walk and the name test,
// the quick tests against the full test, and the name test against Python's
// fnmatch.
#include "core/WildcardPattern.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "support/RunTool.h"
#include "support/TempFolder.h"

namespace {

using WildcardPattern = PatternList::WildcardPattern;

struct MatchCase {
  const char* pattern;
  const char* path;
  bool matches;
};

constexpr MatchCase kMatchCases[] = {
    {".DS_Store", ".DS_Store", true},
    {".DS_Store", "a/.DS_Store", true},
    {".DS_Store", "a/.DS_Store/b", true},
    {"/a", "a", true},
    {"/a", "a/x", true},
    {"/a", "x/a", false},
    {"a/", "x/a", true},
    {"a", "x/a", true},
    {"a/b", "a/b/c", true},
    {"a/b", "a", false},
    {"a/**", "a", true},
    {"a/**", "a/x/y", true},
    {"**/b", "b", true},
    {"**/b", "x/b", true},
    {"**/b", "x/y/b/c", true},
    {"a/*/c", "a/x/c", true},
    {"a/*/c", "a/c", false},
    {"a/*/c", "a/x/y/c", false},
    {"a/**/c", "a/c", true},
    {"a/**/c", "a/x/y/c", true},
    {"**/x/y", "a/x/b/x/y", false},  // the walk takes 'x' at its first occurrence
    {"/**", "", true},
    {"/**", "q/r", true},
    {"**", "", false},
    {"**", "q/r", true},
    {"Thumbs.db", "thumbs.db", false},
    {".DS_Store?", ".DS_Store", false},
    {".DS_Store?", ".DS_Store1", true},
    {"?", "a", true},
    {"?", "ab", false},
    {"?x", "x", false},
    {"?x", "ax", true},
    {"~*", "~lock", true},
    {"~*", "d/~tmp/inner/file", true},
    {"*.tmp", "a/b/c.tmp", true},
    {" \t*.tmp\t ", "a/b/c.tmp", true},
    {"lost+found", "a/lost+found/b", true},
    {"!*", "anything", true},  // matches; negation is the list's business
    {"", "a", false},
    {"!", "a", false},
    {"///", "a", false},
    {"a//b", "a/b", true},
    {"/a", "/a", true},  // one leading '/' of the path is ignored
};

TEST(WildcardPatternTest, MatchesTheCasesInAllThreePathForms) {
  for (const MatchCase& c : kMatchCases) {
    const WildcardPattern pattern(c.pattern);
    const std::string path = c.path;
    EXPECT_EQ(pattern.MatchText(path), c.matches) << c.pattern << " on '" << path << "'";
    const size_t start = path.find_first_not_of('/');
    const std::string relative = start == std::string::npos ? "" : path.substr(start);
    EXPECT_EQ(pattern.MatchComponents(PathVectorT<std::string_view>::FromString(relative, '/')),
              c.matches)
        << c.pattern << " on '" << path << "'";
    EXPECT_EQ(pattern.MatchPath(PathVector::FromString(relative, '/')), c.matches)
        << c.pattern << " on '" << path << "'";
  }
}

struct ClassCase {
  const char* text;
  bool nameOnly;
  bool literal;
  bool prefix;
  bool suffix;
  bool negated;
  const char* affix;
  size_t components;
};

constexpr ClassCase kClassCases[] = {
    {"desktop.ini", true, true, false, false, false, "", 1},
    {"~*", true, false, true, false, false, "~", 1},
    {".Trash-*", true, false, true, false, false, ".Trash-", 1},
    {"._*", true, false, true, false, false, "._", 1},
    {".~lock.*", true, false, true, false, false, ".~lock.", 1},
    {".DS_Store?", true, false, true, false, false, ".DS_Store", 1},
    {"*.tmp", true, false, false, true, false, ".tmp", 1},
    {"*~", true, false, false, true, false, "~", 1},
    {"?x", true, false, false, true, false, "x", 1},
    {"*.tmp.*", true, false, false, false, false, "", 1},
    {"*", true, false, false, false, false, "", 1},
    {"?", true, false, false, false, false, "", 1},
    {"a?*", true, false, false, false, false, "", 1},
    {"a/b", false, false, false, false, false, "", 2},
    {"/a", false, false, false, false, false, "", 1},
    {"a/", true, true, false, false, false, "", 1},
    {"! x", true, true, false, false, true, "", 1},
    {"!/a/b/", false, false, false, false, true, "", 2},
    {"", false, false, false, false, false, "", 0},
};

TEST(WildcardPatternTest, ClassifiesNameOnlyPatternsForTheQuickTests) {
  for (const ClassCase& c : kClassCases) {
    const WildcardPattern pattern(c.text);
    EXPECT_EQ(pattern.IsNameOnly(), c.nameOnly) << c.text;
    EXPECT_EQ(pattern.IsLiteral(), c.literal) << c.text;
    EXPECT_EQ(pattern.IsPrefix(), c.prefix) << c.text;
    EXPECT_EQ(pattern.IsSuffix(), c.suffix) << c.text;
    EXPECT_EQ(pattern.IsNegated(), c.negated) << c.text;
    EXPECT_EQ(pattern.GetAffixText(), c.affix) << c.text;
    EXPECT_EQ(pattern.GetComponents().Size(), c.components) << c.text;
    EXPECT_EQ(pattern.GetText(), c.text);
  }
}

TEST(WildcardPatternTest, EqualityTakesTheTextAsWritten) {
  EXPECT_TRUE(WildcardPattern("*.tmp").IsEqual(WildcardPattern("*.tmp")));
  EXPECT_FALSE(WildcardPattern("*.tmp").IsEqual(WildcardPattern(" *.tmp")));
  EXPECT_FALSE(WildcardPattern("a").IsEqual(WildcardPattern("/a")));
}

// A random pattern of components over a small alphabet, so that paths over
// the same alphabet match often.
std::string RandomPattern(std::mt19937& random) {
  static const std::vector<std::string> kPieces = {"a",  "b",  "ab", "*",  "?",
                                                   "a*", "*b", "?a", "**", ".a"};
  std::string text;
  if (random() % 4 == 0) text += '!';
  if (random() % 3 == 0) text += '/';
  const size_t count = 1 + random() % 3;
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) text += '/';
    text += kPieces[random() % kPieces.size()];
  }
  return text;
}

std::string RandomPath(std::mt19937& random, const std::string& alphabet, size_t maxComponents) {
  std::string path;
  const size_t count = random() % (maxComponents + 1);
  for (size_t i = 0; i < count; ++i) {
    if (i > 0) path += '/';
    const size_t length = 1 + random() % 4;
    for (size_t j = 0; j < length; ++j) path += alphabet[random() % alphabet.size()];
  }
  return path;
}

TEST(WildcardPatternTest, QuickTestsNeverRejectWhatTheFullTestAccepts) {
  std::mt19937 random(1903);
  size_t accepted = 0;
  for (int round = 0; round < 20000; ++round) {
    const WildcardPattern pattern(RandomPattern(random));
    const std::string path = RandomPath(random, "ab.", 4);
    const PathVectorT<std::string_view> components =
        PathVectorT<std::string_view>::FromString(path, '/');
    const PathVector vector = PathVector::FromString(path, '/');
    const bool full = pattern.MatchText(path);
    ASSERT_EQ(pattern.MatchComponents(components), full) << pattern.GetText() << " " << path;
    ASSERT_EQ(pattern.MatchPath(vector), full) << pattern.GetText() << " " << path;
    if (!full) continue;
    ++accepted;
    ASSERT_TRUE(pattern.PreMatchText(path)) << pattern.GetText() << " " << path;
    ASSERT_TRUE(pattern.PreMatchComponents(components)) << pattern.GetText() << " " << path;
    ASSERT_TRUE(pattern.PreMatchPath(vector)) << pattern.GetText() << " " << path;
  }
  EXPECT_GT(accepted, 2000u);
}

// Python's fnmatch.fnmatchcase on each component, for a whole batch of
// "pattern TAB path" lines in one run: one '1' or '0' per line.
constexpr const char* kFnmatchScript = R"(
import fnmatch, sys
out = []
for line in open(sys.argv[1], 'rb').read().decode('ascii').split('\n'):
    if not line:
        continue
    pattern, path = line.split('\t')
    names = [c for c in path.split('/') if c]
    out.append('1' if any(fnmatch.fnmatchcase(n, pattern) for n in names) else '0')
print(''.join(out))
)";

TEST(WildcardPatternTest, NamePatternsAgreeWithPythonFnmatchOnEachComponent) {
  std::mt19937 random(77);
  const std::string patternBytes = "ab.~*?";
  std::string printable;
  for (char c = ' '; c <= '~'; ++c) {
    if (c != '/') printable += c;
  }
  std::vector<std::pair<std::string, std::string>> cases;
  std::string batch;
  for (int i = 0; i < 5000; ++i) {
    std::string pattern;
    const size_t length = 1 + random() % 6;
    for (size_t j = 0; j < length; ++j) pattern += patternBytes[random() % patternBytes.size()];
    // Paths mostly over the pattern's own bytes, so that matches are common.
    const std::string path = RandomPath(random, i % 3 == 0 ? printable : "ab.~", 3);
    cases.emplace_back(pattern, path);
    batch += pattern + "\t" + path + "\n";
  }
  TempFolder folder;
  const std::string batchPath = folder.Write("batch.txt", batch);
  const ToolResult result = RunTool({"python3", "-c", kFnmatchScript, batchPath});
  ASSERT_EQ(result.exitCode, 0);
  ASSERT_EQ(result.output.size(), cases.size() + 1);
  size_t matched = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    const WildcardPattern pattern(cases[i].first);
    ASSERT_TRUE(pattern.IsNameOnly());
    const bool ours = pattern.MatchText(cases[i].second);
    EXPECT_EQ(ours, result.output[i] == '1') << cases[i].first << " on '" << cases[i].second << "'";
    matched += ours ? 1 : 0;
  }
  EXPECT_GT(matched, 300u);
}

}  // namespace
