#include "core/entity-query/agent-tags/AgentTagsGrammar.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "core/entity-query/agent-tags/AgentTagComparator.h"
#include "core/entity-query/agent-tags/AgentTagsConditions.h"
#include "logging/LogCategory.h"
#include "support/LogCapture.h"
#include "util/BencJsonParser.h"

namespace {

std::string Like(const char* column, const char* pattern) {
  return std::string("{\"operator\":\"LIKE\",\"operands\":{\"column\":\"") + column +
         "\",\"value\":\"" + pattern + "\"}}";
}

std::string Node(const char* op, const std::string& first, const std::string& second = "") {
  if (second.empty())
    return std::string("{\"operator\":\"") + op + "\",\"operands\":" + first + "}";
  return std::string("{\"operator\":\"") + op + "\",\"operands\":[" + first + "," + second + "]}";
}

// The tree's JSON text, or "" when the text does not compile.
std::string Compiled(const std::string& text) {
  AgentTagsCondition condition("The rule", text);
  if (!condition.IsValid()) return "";
  size_t stopped = 0;
  AgentTagsGrammar grammar;
  return grammar.Parse(text, &stopped)->ToJsonString();
}

TEST(AgentTagsGrammar, ReadsTheTreesOfOrderedChoice) {
  struct Case {
    std::string text;
    std::string tree;  // empty: fails to compile
  };
  const Case cases[] = {
      {"ENV=prod", Like("ENV", "prod")},
      {"A=1 AND B=2 OR C=3",
       Node("AND", Like("A", "1"), Node("OR", Like("B", "2"), Like("C", "3")))},
      {"(A=1 AND B=2) OR C=3",
       Node("OR", Node("AND", Like("A", "1"), Like("B", "2")), Like("C", "3"))},
      {"not A=1 AND B=2", Node("AND", Node("NOT", Like("A", "1")), Like("B", "2"))},
      {"A=1 ANDB=2", Node("AND", Like("A", "1"), Like("B", "2"))},
      {"A=1 AND_X=2", Node("AND", Like("A", "1"), Like("_X", "2"))},
      {"NOTE=x", Like("NOTE", "x")},
      {"Not A=1", Node("NOT", Like("A", "1"))},
      {"NOT(A=1)", Node("NOT", Like("A", "1"))},
      {"not\n(A=1)", Node("NOT", Like("A", "1"))},
      {"((A=1))", Like("A", "1")},
      {" \t( A=1 )\n ", Like("A", "1")},
      {"A=b=c", Like("A", "b=c")},
      {"ENV=(prod|stage)-[0-9]+", Like("ENV", "(prod|stage)-[0-9]+")},
      {"A=x\\ y", Like("A", "x\\\\ y")},
      {"A=", Like("A", "")},
      {"(A=x)", Like("A", "x")},
      {"env=prod", ""},
      {"ENV = prod", ""},
      {"notA=1", ""},
      {"not\nA=1", ""},
      {"A=1 OR", ""},
      {"OR A=1", ""},
      {"A=(p q)", ""},
      {"A=x)", ""},
      {"A=[", ""},
      {"B=1 AND A=[", ""},
      {"NOT A=[", ""},
      {"A=x\\", ""},
      {"", ""},
      {" \t\n", ""},
  };
  for (const Case& test : cases) {
    const std::string tree = test.tree.empty() ? "" : JsonToBenc(test.tree).ToJsonString();
    EXPECT_EQ(Compiled(test.text), tree) << test.text;
  }
}

TEST(AgentTagsGrammar, MatchesWholeValuesIgnoringCase) {
  struct Case {
    const char* condition;
    const char* value;  // null: the agent has no tag ENV
    bool matched;
  };
  const Case cases[] = {
      {"ENV=prod", "prod", true},
      {"ENV=prod", "PROD", true},
      {"ENV=prod", "production", false},
      {"ENV=prod", nullptr, false},
      {"ENV=prod.*", "production", true},
      {"ENV=", "", true},
      {"ENV=", "x", false},
      {"ENV=", nullptr, false},
      {"ENV=x\\ y", "x y", true},
      {"ENV=\"x\"", "\"x\"", true},
      {"ENV=\"x\"", "x", false},
      {"NOT ENV=prod", nullptr, true},
      {"ENV=\xE9t\xE9", "\xE9t\xE9", true},
  };
  for (const Case& test : cases) {
    AgentTags tags;
    tags.Set({"OTHER", "prod", 1});
    if (test.value != nullptr) tags.Set({"ENV", test.value, 1});
    AgentTagsCondition condition("The rule", test.condition);
    ASSERT_TRUE(condition.IsValid()) << test.condition;
    EXPECT_EQ(condition.Evaluate(tags), test.matched)
        << test.condition << " against " << (test.value ? test.value : "(none)");
  }
}

TEST(AgentTagsGrammar, AMatcherExceptionCountsAsNoMatchAndIsLogged) {
  LogCapture log;
  AgentTags tags;
  tags.Set({"A", std::string(5000, 'x'), 1});
  tags.Set({"B", "1", 1});
  AgentTagsCondition condition("The rule", "A=(x+x+)+y OR B=1");
  ASSERT_TRUE(condition.IsValid());
  EXPECT_TRUE(condition.Evaluate(tags)) << "the other comparison still counts";
  EXPECT_TRUE(log.Contains("tregex_match error = ")) << "no exception from the matcher";
}

// Tags are only matched by pattern; a comparison built by hand answers no
// match after a reported assertion instead of ending the agent.
TEST(AgentTagsGrammar, AComparisonOverTagsIsNoMatch) {
  LogCapture log;
  AgentTags tags;
  tags.Set({"ENV", "prod", 1});
  EntityQuery::CompareOperation<AgentTags, EntityQuery::ComparatorResult> compare(
      "=", std::make_shared<AgentTagComparator>(), "ENV", JsonToBenc("\"prod\""),
      BencEntity(BENC_DICT));
  ASSERT_TRUE(compare.IsValid());
  EXPECT_FALSE(compare.Evaluate(tags).IsMatch());
  EXPECT_TRUE(log.Contains("assert failed"));
}

TEST(AgentTagsGrammar, DeepNestingIsReadOnce) {
  std::string text;
  for (int i = 0; i < 40; ++i) text += "(";
  text += "A=1";
  for (int i = 0; i < 40; ++i) text += ")";
  std::string negations;
  for (int i = 0; i < 40; ++i) negations += "not (";
  negations += "A=1";
  auto reading = std::async(std::launch::async, [&] {
    return AgentTagsCondition("The rule", text).IsValid() &&
           !AgentTagsCondition("The rule", negations).IsValid();
  });
  ASSERT_EQ(reading.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "nested groups read again per level";
  EXPECT_TRUE(reading.get());

  // Beyond the nesting bound a condition fails instead of using up the stack.
  std::string deep(100000, '(');
  EXPECT_FALSE(AgentTagsCondition("The rule", deep + "A=1" + std::string(100000, ')')).IsValid());
  EXPECT_FALSE(AgentTagsCondition("The rule", "A=" + deep).IsValid());
}

}  // namespace
