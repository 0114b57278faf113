#include "util/Wildcard.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

TEST(WildcardMatch, Table) {
  struct Case {
    std::string pattern;
    std::string text;
    bool match;
  };
  const Case cases[] = {
      {"*", "", true},
      {"", "", true},
      {"", "a", false},
      {"a*", "a", true},
      {"*a*", "a", true},
      {"a*c", "abcbc", true},
      {"a*c", "abcb", false},
      {"?", "", false},
      {"?", "x", true},
      {"??", "x", false},
      {"*.txt", "notes.TXT", false},
      {"*.txt", "notes.txt", true},
      {"*.txt", ".txt", true},
      {"a**b", "ab", true},
      {"**", "anything", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"abc", "abcd", false},
      {"abc", "ab", false},
      {"*ab", "aab", true},
      {"*a*b*c*", "xxaxxbxxcxx", true},
      {"*a*b*c*", "xxcxxbxxaxx", false},
      {"[ab]", "a", false},  // no character classes
      {"\\*", "\\x", true},  // no escapes
      {std::string("a\0b", 3), std::string("a\0b", 3), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(WildcardMatch(c.pattern, c.text), c.match) << c.pattern << " / " << c.text;
  }
}

TEST(WildcardMatch, ViewsNeedNoTerminator) {
  const char buffer[] = "abcdef";
  EXPECT_TRUE(WildcardMatch(std::string_view(buffer, 2), std::string_view(buffer, 2)));
  EXPECT_TRUE(WildcardMatch("a?", std::string_view(buffer, 2)));
  EXPECT_FALSE(WildcardMatch("a?", std::string_view(buffer, 3)));
}

TEST(WildcardMatch, ManyStarsOnLongNamesStayCheap) {
  // A position set without merging grows combinatorially on this input.
  const std::string pattern = "*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b";
  const std::string name(4096, 'a');
  EXPECT_FALSE(WildcardMatch(pattern, name));
  EXPECT_TRUE(WildcardMatch(pattern, name + "b"));
}

// Reference: the plain recursive definition.
bool ReferenceMatch(std::string_view pattern, std::string_view text) {
  if (pattern.empty()) return text.empty();
  if (pattern[0] == '*') {
    return ReferenceMatch(pattern.substr(1), text) ||
           (!text.empty() && ReferenceMatch(pattern, text.substr(1)));
  }
  if (text.empty()) return false;
  if (pattern[0] != '?' && pattern[0] != text[0]) return false;
  return ReferenceMatch(pattern.substr(1), text.substr(1));
}

TEST(WildcardMatch, AgreesWithTheRecursiveDefinition) {
  std::mt19937 random(20240611);
  const char patternAlphabet[] = "ab*?";
  const char textAlphabet[] = "abc";
  for (int round = 0; round < 20000; ++round) {
    std::string pattern;
    std::string text;
    const int patternLength = static_cast<int>(random() % 8);
    const int textLength = static_cast<int>(random() % 10);
    for (int i = 0; i < patternLength; ++i) pattern.push_back(patternAlphabet[random() % 4]);
    for (int i = 0; i < textLength; ++i) text.push_back(textAlphabet[random() % 3]);
    ASSERT_EQ(WildcardMatch(pattern, text), ReferenceMatch(pattern, text))
        << pattern << " / " << text;
  }
}

}  // namespace
