#include <gtest/gtest.h>

#include <string>

#include "util/BencodedDict.h"

namespace {

BencEntity Json(const std::string& text) {
  return BencodedDict::FromJson(text);
}

TEST(BencodedDictDiffTest, OnlyChangedKeysAndNestedChangesAreReported) {
  struct Case {
    const char* base;
    const char* update;
    const char* diff;
  };
  const Case cases[] = {
      {R"({})", R"({"a":1})", R"({"a":1})"},
      {R"({"a":1})", R"({"a":1})", R"({})"},
      {R"({"a":1,"b":2})", R"({"a":1})", R"({})"},
      {R"({"s":{"x":{"status":"a","n":1}}})", R"({"s":{"x":{"status":"b","n":1}}})",
       R"({"s":{"x":{"status":"b"}}})"},
      {R"({"l":[1,2]})", R"({"l":[1,3]})", R"({"l":[1,3]})"},
      {R"({"k":{"a":1}})", R"({"k":5})", R"({"k":5})"},
  };
  for (const Case& test : cases) {
    const BencEntity base = Json(test.base);
    const BencEntity update = Json(test.update);
    const BencEntity diff = BencodedDict::Diff(base.AsDict(), update.AsDict());
    EXPECT_EQ(diff.ToJson(), Json(test.diff).ToJson()) << test.base << " " << test.update;
  }
}

TEST(BencodedDictDiffTest, MergingTheDiffGivesTheUpdateAndLeavesBaseOnlyKeys) {
  BencEntity base = Json(R"({"gone":1,"s":{"x":{"status":"a","n":1}},"l":[1]})");
  const BencEntity update = Json(R"({"s":{"x":{"status":"b","n":1},"y":{}},"l":[2]})");
  const BencEntity diff = BencodedDict::Diff(base.AsDict(), update.AsDict());
  BencodedDict::MergeDiff(base.AsDict(), diff.AsDict());
  EXPECT_EQ(base.ToJson(),
            Json(R"({"gone":1,"l":[2],"s":{"x":{"n":1,"status":"b"},"y":{}}})").ToJson());
  EXPECT_EQ(BencodedDict::Diff(base.AsDict(), update.AsDict()).ToJson(), "{}");
}

}  // namespace
