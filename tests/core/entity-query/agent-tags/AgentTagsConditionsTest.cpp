/*
 * Checks rules over agent tags that report through a callback. A rule is added under a key,
 * evaluated against the current tags, and evaluated again on Recheck. The callbacks append to one
 * list, so the tests can assert the results, their order and the absence of a call.
 */
#include "core/entity-query/agent-tags/AgentTagsConditions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logging/LogCategory.h"
#include "support/LogCapture.h"

namespace {

class AgentTagsConditionsTest : public testing::Test {
 protected:
  // Writes the result as "name:1" or "name:0". It keeps the name as a pointer, which suits the
  // literals passed here.
  AgentTagsConditions::Callback Recorder(const char* name) {
    return
        [this, name](bool result) { calls_.push_back(std::string(name) + (result ? ":1" : ":0")); };
  }
  // Replaces the whole tag set with one ENV tag. Conditions notice nothing until Add or Recheck is
  // called.
  void SetTag(const char* value) {
    tags_ = AgentTags();
    tags_.Set({"ENV", value, 1});
  }

  AgentTags tags_;
  // Reads tags_ through the reference at call time, so a later SetTag is seen. tags_ is declared
  // first and therefore outlives it.
  AgentTagsConditions conditions_{[this]() -> const AgentTags& { return tags_; }};
  std::vector<std::string> calls_;
};

TEST_F(AgentTagsConditionsTest, AddCallsBackOnNewKeysAndChangedResultsOnly) {
  SetTag("prod");
  struct Step {
    const char* text;
    bool success;
    std::vector<std::string> calls;
  };
  // The steps share one key, so their order matters. After "ENV=prod)" fails, the stored rule is
  // still "ENV=test" with result 0, which is why the last step makes no call.
  const Step steps[] = {
      {"ENV=prod", true, {"cb:1"}},  // a new key
      {"ENV=prod", true, {}},        // the same text: nothing
      {"ENV=pro.", true, {}},        // a changed text with the same result
      {"ENV=test", true, {"cb:0"}},  // a changed result
      {"ENV=prod)", false, {}},      // does not compile: the entry stays
      {"ENV=test  ", true, {}},      // trailing blanks compile
  };
  for (const Step& step : steps) {
    calls_.clear();
    EXPECT_EQ(conditions_.Add("pause_if", step.text, Recorder("cb")).success, step.success)
        << step.text;
    EXPECT_EQ(calls_, step.calls) << step.text;
  }
  EXPECT_FALSE(conditions_.Add("", "ENV=prod", Recorder("cb")).success);
  EXPECT_FALSE(conditions_.Add("pause_if", "", Recorder("cb")).success);

  // The stored rule wants "test", so the new tag turns 0 into 1 and gives one call. The second
  // Recheck finds the same result and stays silent.
  calls_.clear();
  SetTag("test");
  conditions_.Recheck(tags_);
  EXPECT_EQ(calls_, std::vector<std::string>{"cb:1"});
  conditions_.Recheck(tags_);
  EXPECT_EQ(calls_, std::vector<std::string>{"cb:1"});
}

TEST_F(AgentTagsConditionsTest, RemoveCallsBackFalseWhateverTheResult) {
  SetTag("test");
  ASSERT_TRUE(conditions_.Add("pause_if", "ENV=prod", Recorder("cb")).success);
  EXPECT_EQ(calls_, std::vector<std::string>{"cb:0"});
  calls_.clear();
  // The result was already false, yet removal reports false again. Removing the missing key
  // afterwards adds no call.
  conditions_.Remove("pause_if");
  EXPECT_EQ(calls_, std::vector<std::string>{"cb:0"});
  EXPECT_FALSE(conditions_.Has("pause_if"));
  conditions_.Remove("pause_if");
  EXPECT_EQ(calls_.size(), 1u);
}

TEST_F(AgentTagsConditionsTest, SyntaxErrorsNameTheRuleAndWhatWasLeft) {
  LogCapture log(LogCategory::kCore);
  struct Case {
    const char* key;
    const char* text;
    const char* error;
  };
  // The part that could not be parsed is appended directly to "syntax", with no space. The key
  // "pause_if" has its own wording.
  const Case cases[] = {
      {"pause_if", "ENV=prod)",
       "The pausing rule for this job has a wrong syntax). Please check the Job profile and "
       "correct the syntax settings"},
      {"other", "ENV=prod AND x",
       "The rule for this job has a wrong syntaxAND x. Please check the Job profile and correct "
       "the syntax settings"},
      {"pause_if", "env",
       "The pausing rule for this job has a wrong syntaxenv. Please check the Job profile and "
       "correct the syntax settings"},
  };
  for (const Case& test : cases) {
    const auto result = conditions_.Add(test.key, test.text, Recorder("cb"));
    EXPECT_FALSE(result.success) << test.text;
    EXPECT_EQ(result.error, test.error) << test.text;
  }
  // A rule that does not compile must not reach its callback.
  EXPECT_TRUE(calls_.empty());
  EXPECT_TRUE(log.Contains("AgentTags: can't compile ENV=prod): \"ENV=prod\" -> \")\""));
}

}  // namespace
