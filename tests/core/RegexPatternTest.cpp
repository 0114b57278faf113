// Regular-expression patterns and CompiledRegex: creation, the three subjects,
// per-thread match states, and agreement with grep -P (PCRE2) line for line.
#include "core/RegexPattern.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/RunTool.h"
#include "support/TempFolder.h"

namespace {

using RegexPattern = PatternList::RegexPattern;

TEST(RegexPatternTest, PairsOfBackslashesBecomeSlashes) {
  const auto pattern = RegexPattern::Create("a\\\\b", false);
  ASSERT_NE(pattern, nullptr);
  EXPECT_EQ(pattern->GetText(), "a/b");
  EXPECT_EQ(pattern->GetComponents().Size(), 2u);
  EXPECT_TRUE(pattern->MatchText("x/a/b"));
  // Three backslashes: one pair, then a lone backslash escaping 'b'.
  EXPECT_EQ(RegexPattern::Create("a\\\\\\b", false)->GetText(), "a/\\b");
}

TEST(RegexPatternTest, EmptyOrInvalidExpressionsMakeNoPattern) {
  EXPECT_EQ(RegexPattern::Create("", false), nullptr);
  EXPECT_EQ(RegexPattern::Create("(", false), nullptr);
  EXPECT_EQ(RegexPattern::Create("a[", false), nullptr);
  const CompiledRegex broken("(", false);
  EXPECT_TRUE(broken.GetError().IsError());
  EXPECT_NE(broken.GetError().message.find("missing closing parenthesis"), std::string::npos)
      << broken.GetError().message;
  EXPECT_GT(broken.GetError().system_error, 0);
  EXPECT_FALSE(broken.Match("(", 1));
}

TEST(RegexPatternTest, SubjectsOfTheThreePathForms) {
  const auto anchored = RegexPattern::Create("^a/b$", false);
  ASSERT_NE(anchored, nullptr);
  EXPECT_TRUE(anchored->MatchText("a/b"));
  EXPECT_FALSE(anchored->MatchText("/a/b"));  // the text exactly as passed
  const std::string text = "a/b";
  EXPECT_TRUE(anchored->MatchComponents(PathVectorT<std::string_view>::FromString(text, '/')));
  EXPECT_TRUE(anchored->MatchPath(PathVector::FromString(text, '/')));
  EXPECT_FALSE(anchored->IsNameOnly());
  EXPECT_FALSE(anchored->IsNegated());
  EXPECT_TRUE(anchored->PreMatchText("zzz"));
  const auto empty = RegexPattern::Create("^$", false);
  EXPECT_TRUE(empty->MatchComponents(PathVectorT<std::string_view>()));
}

TEST(RegexPatternTest, EqualByExpressionText) {
  EXPECT_TRUE(RegexPattern::Create("a.b", false)->IsEqual(*RegexPattern::Create("a.b", false)));
  EXPECT_FALSE(RegexPattern::Create("a.b", false)->IsEqual(*RegexPattern::Create("a.c", false)));
}

TEST(RegexPatternTest, ManyThreadsMatchAtOnceEachWithItsOwnState) {
  const CompiledRegex regex("(a|b)+c$", false);
  ASSERT_FALSE(regex.GetError().IsError());
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&regex, &wrong] {
      for (int i = 0; i < 2000; ++i) {
        if (!regex.Match("xababc", 6) || regex.Match("ababd", 5)) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Each thread keeps its states of recent expressions at hand: an expression
// made where a destroyed one lived, and more expressions than a thread keeps
// at hand used in turn, must each match with a state of their own.
TEST(RegexPatternTest, EveryExpressionMatchesWithItsOwnStateOnEveryThread) {
  for (int i = 0; i < 50; ++i) {
    const std::string digits = std::to_string(i);
    const auto regex = std::make_unique<CompiledRegex>(("^" + digits + "$").c_str(), false);
    ASSERT_TRUE(regex->Match(digits.data(), digits.size())) << i;
    ASSERT_FALSE(regex->Match("x", 1)) << i;
  }
  std::vector<std::unique_ptr<CompiledRegex>> expressions;
  for (int i = 0; i < 40; ++i) {
    expressions.push_back(
        std::make_unique<CompiledRegex>(("^a{" + std::to_string(i) + "}$").c_str(), false));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&expressions, &wrong, t] {
      for (int round = 0; round < 20; ++round) {
        for (size_t i = 0; i < expressions.size(); ++i) {
          const size_t length = (i + static_cast<size_t>(t + round)) % expressions.size();
          const std::string subject(length, 'a');
          if (expressions[i]->Match(subject.data(), subject.size()) != (length == i)) ++wrong;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Paths with upper and lower case, separators, dots and bytes above 127.
const std::vector<std::string> kPaths = {
    "a/b",
    "A/B",
    "docs/Report.PDF",
    "docs/report.pdf",
    "x/.git/config",
    "build/out.o",
    "src/main.cpp",
    "src/Main.CPP",
    "tmp/~lock.docx",
    "a.b.c",
    "photos/2024/IMG_0001.JPG",
    "photos/2024/img_0002.jpg",
    "deep/er/still/deeper/file",
    "caf\xc3\xa9/men\xc3\xbc",
    "space in/name .txt",
    "trailing.",
    "node_modules/x/index.js",
    "a/b/c/d/e/f",
    "0123/4567",
    "Thumbs.db",
};

const std::vector<std::string> kExpressions = {
    "\\.pdf$",
    "^src/",
    "(^|/)\\.git(/|$)",
    "[0-9]{4}",
    "^[^/]+$",
    "img_\\d+",
    "\\.(jpe?g|png)$",
    "e/f$",
    "^a",
    "\\xc3\\xa9",
    "\\s",
    "(?:^|/)node_modules(?:/|$)",
    "b.c",
    "^$",
    "d(?=e)",
    "^(?!src).*\\.cpp$",
};

// grep prints the numbers of the lines it matches.
std::set<size_t> GrepLines(const std::string& options, const std::string& expression,
                           const std::string& file) {
  const ToolResult result =
      RunTool({"env", "LC_ALL=C", "grep", "-n" + options, "--", expression, file});
  EXPECT_TRUE(result.exitCode == 0 || result.exitCode == 1) << expression;
  std::set<size_t> lines;
  size_t start = 0;
  while (start < result.output.size()) {
    size_t end = result.output.find('\n', start);
    if (end == std::string::npos) end = result.output.size();
    lines.insert(std::stoul(result.output.substr(start, end - start)) - 1);
    start = end + 1;
  }
  return lines;
}

TEST(RegexPatternTest, AgreesWithGrepPerlLineForLine) {
  TempFolder folder;
  std::string text;
  for (const std::string& path : kPaths) text += path + "\n";
  const std::string file = folder.Write("paths.txt", text);
  for (const bool caseless : {false, true}) {
    for (const std::string& expression : kExpressions) {
      const std::set<size_t> expected = GrepLines(caseless ? "iP" : "P", expression, file);
      const auto pattern = RegexPattern::Create(expression, caseless);
      ASSERT_NE(pattern, nullptr) << expression;
      for (size_t i = 0; i < kPaths.size(); ++i) {
        EXPECT_EQ(pattern->MatchText(kPaths[i]), expected.count(i) == 1)
            << expression << (caseless ? " (caseless)" : "") << " on '" << kPaths[i] << "'";
      }
    }
  }
}

}  // namespace
