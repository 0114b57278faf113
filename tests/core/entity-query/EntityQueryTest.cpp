#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/entity-query/EntityQueryOperations.h"
#include "core/entity-query/EntityQueryParse.h"
#include "core/entity-query/FilesQueryComparatorResult.h"
#include "fs/SyncFileEntry.h"
#include "logging/LogCategory.h"
#include "orx/actions/SharedLocksActionUtils.h"
#include "support/LogCapture.h"
#include "util/BencJsonParser.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"

namespace {

using namespace EntityQuery;

// Integer columns whose values the test sets; every call is recorded as
// "<column>:<value as JSON>". A matching files result carries the text
// "info-<column>". PrepareValue doubles integers, so that a test can tell the
// prepared value from the given one.
template <class T, class R>
class RecordingComparator : public Comparator<T, R> {
 public:
  std::map<std::string, int64_t, std::less<>> columns;
  std::vector<std::string> calls;

  void PrepareValue(std::string_view, std::string_view column, BencEntity& value) override {
    if (column == "doubled" && value.IsInteger()) value.SetInt64(value.GetInt64(0) * 2);
  }
  R Compare(const T&, std::string_view column, const BencEntity& value,
            const CompareOperation<T, R>& operation) override {
    calls.push_back(std::string(column) + ":" + value.ToJsonString());
    const int64_t held = columns.find(column)->second;
    const int64_t wanted = value.GetInt64(0);
    return Result(operation.Check(held < wanted ? -1 : held == wanted ? 0 : 1), column);
  }
  R Like(const T&, std::string_view column, const boost::regex& regex,
         const CompareOperation<T, R>&) override {
    calls.push_back(std::string(column) + ":like");
    return Result(boost::regex_match(std::to_string(columns.find(column)->second), regex), column);
  }
  R Substring(const T&, std::string_view column, const BencEntity&,
              const CompareOperation<T, R>&) override {
    calls.push_back(std::string(column) + ":substring");
    return R(false);
  }
  bool IsValidValue(std::string_view column, const BencEntity& value) override {
    return columns.find(column) != columns.end() && value.IsInteger();
  }

 private:
  R Result(bool matched, std::string_view column) const {
    R result(matched);
    if constexpr (std::is_same_v<R, FilesQueryComparatorResult>) {
      if (matched) result.Info().AsList().AppendString(("info-" + std::string(column)).c_str());
    }
    return result;
  }
};

using LockComparator = RecordingComparator<LockEntry, ComparatorResult>;
using FilesComparator = RecordingComparator<SyncFileEntry, FilesQueryComparatorResult>;

BencEntity Json(const std::string& text) {
  BencEntity value = JsonToBenc(text);
  EXPECT_NE(value.GetKind(), BENC_NONE) << text;
  return value;
}

std::shared_ptr<LockComparator> MakeLockComparator() {
  auto comparator = std::make_shared<LockComparator>();
  comparator->columns = {{"a", 1}, {"b", 2}, {"c", 3}, {"doubled", 4}};
  return comparator;
}

OperationPtr<LockEntry, ComparatorResult> ParseLock(const std::string& json,
                                                    std::shared_ptr<LockComparator> comparator) {
  return ParseOperation<LockEntry, ComparatorResult>(Json(json), comparator);
}

std::string Leaf(const char* op, const char* column, const char* value) {
  return std::string("{\"operator\":\"") + op + "\",\"operands\":{\"column\":\"" + column +
         "\",\"value\":" + value + "}}";
}

TEST(EntityQueryParse, RejectsEveryMalformedNode) {
  const std::string good = Leaf("=", "a", "1");
  const std::string cases[] = {
      Leaf("and", "a", "1"),
      "{\"operator\":\"and\",\"operands\":[" + good + "," + good + "]}",
      "{\"operator\":\"NOT \",\"operands\":" + good + "}",
      "{\"operator\":\"NOT\",\"operands\":[" + good + "]}",
      "{\"operator\":\"AND\",\"operands\":[]}",
      "{\"operator\":\"AND\",\"operands\":[" + good + "]}",
      "{\"operator\":\"OR\",\"operands\":[" + good + "]}",
      "{\"operator\":\"OR\",\"operands\":" + good + "}",
      "{\"operator\":\"AND\",\"operands\":[" + good + ",3]}",
      Leaf("IN", "a", "[]"),
      Leaf("IN", "a", "1"),
      Leaf("NOT IN", "a", "[]"),
      Leaf("IN", "a", "[1,\"x\"]"),
      Leaf("LIKE", "a", "1"),
      Leaf("=", "", "1"),
      "{\"operator\":\"=\",\"operands\":{\"column\":\"a\"}}",
      "{\"operator\":\"=\",\"operands\":[\"a\",1]}",
      "{\"operands\":{\"column\":\"a\",\"value\":1}}",
      Leaf("==", "a", "1"),
      Leaf("=", "a", "\"1\""),
      Leaf("=", "unknown", "1"),
  };
  for (const std::string& json : cases) {
    EXPECT_EQ(ParseLock(json, MakeLockComparator()), nullptr) << json;
  }
}

TEST(EntityQueryParse, BuildsDeepMixedTreesAndOneBadLeafAnywhereRejectsTheWhole) {
  const std::string deep =
      "{\"operator\":\"OR\",\"operands\":[{\"operator\":\"NOT\",\"operands\":"
      "{\"operator\":\"AND\",\"operands\":[" +
      Leaf("=", "a", "1") + "," + Leaf("LIKE", "b", "\"\"") +
      ",{\"operator\":\"BIT_OR\",\"operands\":[" + Leaf("IN", "c", "[1,3]") + "," +
      Leaf("SUBSTRING", "a", "5") + "]}]}}," + Leaf("NOT IN", "b", "[7]") + "]}";
  const auto tree = ParseLock(deep, MakeLockComparator());
  ASSERT_NE(tree, nullptr);
  EXPECT_TRUE(tree->IsValid());
  EXPECT_EQ(tree->ToJsonString(), Json(deep).ToJsonString());

  // The same tree with one leaf spoilt at the deepest level.
  std::string bad = deep;
  bad.replace(bad.find("[1,3]"), 5, "[]");
  EXPECT_EQ(ParseLock(bad, MakeLockComparator()), nullptr);
}

TEST(EntityQueryParse, ToJsonKeepsOtherKeysAndTheValueAsGiven) {
  const std::string json =
      "{\"getInfo\":\"x\",\"note\":[1,{\"k\":\"v\"}],\"operator\":\"AND\",\"operands\":["
      "{\"getInfo\":\"y\",\"operator\":\"=\",\"operands\":{\"column\":\"doubled\",\"value\":2}},"
      "{\"operator\":\"IN\",\"operands\":{\"column\":\"doubled\",\"value\":[2,8]},\"z\":null}]}";
  auto comparator = MakeLockComparator();
  const auto tree = ParseLock(json, comparator);
  ASSERT_NE(tree, nullptr);
  EXPECT_EQ(tree->ToJsonString(), Json(json).ToJsonString());
  // The comparator sees the prepared values: 2 doubled is the column's 4.
  EXPECT_TRUE(tree->Evaluate(LockEntry()).IsMatch());
  EXPECT_EQ(comparator->calls, (std::vector<std::string>{"doubled:4", "doubled:4"}));

  EXPECT_EQ((NoOperation<LockEntry, ComparatorResult>().ToJsonString()), "{}");
  EXPECT_TRUE((NoOperation<LockEntry, ComparatorResult>().Evaluate(LockEntry()).IsMatch()));
}

TEST(EntityQueryEvaluate, MultinaryOperatorsStopWhereTheyDecide) {
  struct Case {
    std::string json;
    bool matched;
    std::vector<std::string> calls;
  };
  const std::string yes = Leaf("=", "a", "1"), no = Leaf("=", "b", "1");
  const Case cases[] = {
      {"{\"operator\":\"OR\",\"operands\":[" + yes + "," + no + "]}", true, {"a:1"}},
      {"{\"operator\":\"OR\",\"operands\":[" + no + "," + no + "]}", false, {"b:1", "b:1"}},
      {"{\"operator\":\"AND\",\"operands\":[" + no + "," + yes + "]}", false, {"b:1"}},
      {"{\"operator\":\"AND\",\"operands\":[" + yes + "," + yes + "]}", true, {"a:1", "a:1"}},
      {"{\"operator\":\"BIT_OR\",\"operands\":[" + yes + "," + no + "," + yes + "]}",
       true,
       {"a:1", "b:1", "a:1"}},
      {"{\"operator\":\"BIT_OR\",\"operands\":[" + no + "," + no + "]}", false, {"b:1", "b:1"}},
      {"{\"operator\":\"NOT\",\"operands\":" + no + "}", true, {"b:1"}},
      {Leaf("IN", "b", "[1,2,3]"), true, {"b:1", "b:2"}},
      {Leaf("NOT IN", "b", "[1,2,3]"), false, {"b:1", "b:2"}},
      {Leaf("NOT IN", "b", "[1,3]"), true, {"b:1", "b:3"}},
      {Leaf("<=", "c", "3"), true, {"c:3"}},
      {Leaf(">", "c", "3"), false, {"c:3"}},
      {Leaf("!=", "c", "4"), true, {"c:4"}},
      {Leaf("LIKE", "c", "\"[0-3]\""), true, {"c:like"}},
      {Leaf("SUBSTRING", "c", "3"), false, {"c:substring"}},
  };
  for (const Case& test : cases) {
    auto comparator = MakeLockComparator();
    const auto tree = ParseLock(test.json, comparator);
    ASSERT_NE(tree, nullptr) << test.json;
    EXPECT_EQ(tree->Evaluate(LockEntry()).IsMatch(), test.matched) << test.json;
    EXPECT_EQ(comparator->calls, test.calls) << test.json;
  }
}

TEST(EntityQueryEvaluate, EmptyOperandListsAndUnknownOperatorsAreBuiltByHand) {
  using Multinary = MultinaryOperation<LockEntry, ComparatorResult>;
  using Unary = UnaryOperation<LockEntry, ComparatorResult>;
  const struct {
    const char* op;
    bool matched;
    bool valid;
  } cases[] = {
      {"AND", true, true}, {"OR", false, true}, {"BIT_OR", false, true}, {"and", false, false}};
  for (const auto& test : cases) {
    Multinary node(test.op, {}, BencEntity(BENC_DICT));
    EXPECT_EQ(node.Evaluate(LockEntry()).IsMatch(), test.matched) << test.op;
    EXPECT_EQ(node.IsValid(), test.valid) << test.op;
  }

  LogCapture log(LogCategory::kCore);
  Unary negation(
      "not",
      std::make_shared<Multinary>("OR", std::vector<OperationPtr<LockEntry, ComparatorResult>>{},
                                  BencEntity(BENC_DICT)),
      BencEntity(BENC_DICT));
  EXPECT_FALSE(negation.Evaluate(LockEntry()).IsMatch());
  EXPECT_FALSE(negation.IsValid());
  EXPECT_TRUE(log.Contains("QueryOperator: unknown unary operation \"not\""));
}

TEST(EntityQueryEvaluate, InvalidLeafNeverReachesTheComparatorAndMakesTheTreeInvalid) {
  LogCapture log(LogCategory::kCore);
  auto comparator = MakeLockComparator();
  const auto tree = ParseLock(
      "{\"operator\":\"NOT\",\"operands\":" + Leaf("LIKE", "path", "\"a(\"") + "}", comparator);
  ASSERT_NE(tree, nullptr);
  EXPECT_FALSE(tree->IsValid());
  EXPECT_TRUE(tree->Evaluate(LockEntry()).IsMatch());
  EXPECT_TRUE(comparator->calls.empty());
  bool logged = false;
  for (const std::string& line : log.Lines()) {
    const std::string prefix = "QueryOperator: invalid regex \"path\" -> a(, error: ";
    if (line.find(prefix) != std::string::npos && line.size() > line.find(prefix) + prefix.size()) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);

  // A value that only the constructor sees (callers other than the parser).
  CompareOperation<LockEntry, ComparatorResult> wrong("=", comparator, "a", Json("[\"x\"]"),
                                                      BencEntity(BENC_DICT));
  EXPECT_FALSE(wrong.IsValid());
  EXPECT_TRUE(log.Contains("QueryOperator: invalid value \"a\" -> \"[\"x\"]\", operation \"=\""));
  CompareOperation<LockEntry, ComparatorResult> unknown("~", comparator, "a", Json("1"),
                                                        BencEntity(BENC_DICT));
  EXPECT_FALSE(unknown.IsValid());
  EXPECT_TRUE(log.Contains("QueryOperator: invalid compare operation \"~\""));
}

TEST(EntityQueryEvaluate, FilesInformationIsFiledUnderTheNearestName) {
  auto comparator = std::make_shared<FilesComparator>();
  comparator->columns = {{"a", 1}, {"b", 2}};
  const std::string a = Leaf("=", "a", "1"), b = Leaf("=", "b", "2");
  const auto named = [](const FilesQueryComparatorResult& result) {
    std::string text;
    for (const auto& [name, list] : result.NamedInfo())
      text += name + "=" + list.ToJsonString() + ";";
    return text;
  };
  struct Case {
    std::string json;
    std::string info;
    std::string namedInfo;
  };
  const Case cases[] = {
      {"{\"getInfo\":\"x\",\"operator\":\"AND\",\"operands\":[" + a + "," + b + "]}", "[]",
       "x=[\"info-a\",\"info-b\"];"},
      {"{\"operator\":\"AND\",\"operands\":[" + a + "," + b + "]}", "[\"info-a\",\"info-b\"]", ""},
      {"{\"getInfo\":\"x\",\"operator\":\"BIT_OR\",\"operands\":[{\"getInfo\":\"y\",\"operator\":"
       "\"=\",\"operands\":{\"column\":\"a\",\"value\":1}}," +
           b + "]}",
       "[]", "x=[\"info-b\"];y=[\"info-a\"];"},
      {"{\"getInfo\":\"x\",\"operator\":\"NOT IN\",\"operands\":{\"column\":\"a\",\"value\":[5]}}",
       "[]", ""},
      {"{\"getInfo\":\"x\",\"operator\":\"NOT\",\"operands\":{\"operator\":\"NOT\",\"operands\":" +
           a + "}}",
       "[]", ""},
      {"{\"getInfo\":7,\"operator\":\"OR\",\"operands\":[" + b + "," + a + "]}", "[\"info-b\"]",
       ""},
  };
  for (const Case& test : cases) {
    const auto tree =
        ParseOperation<SyncFileEntry, FilesQueryComparatorResult>(Json(test.json), comparator);
    ASSERT_NE(tree, nullptr) << test.json;
    const FilesQueryComparatorResult result = tree->Evaluate(SyncFileEntry());
    EXPECT_TRUE(result.IsMatch()) << test.json;
    EXPECT_EQ(result.Info().ToJsonString(), test.info) << test.json;
    EXPECT_EQ(named(result), test.namedInfo) << test.json;
  }
}

TEST(EntityQueryEvaluate, AppendFlattenedDropsNestingAndEmptyValues) {
  BencEntity list(BENC_LIST);
  BencEntity value = Json("[[1,[2]],3]");
  value.AsList().ElementAt(0)->AsList().Append(BencEntity());
  FilesQueryComparatorResult::AppendFlattened(list, std::move(value));
  FilesQueryComparatorResult::AppendFlattened(list, BencEntity());
  FilesQueryComparatorResult::AppendFlattened(list, Json("\"t\""));
  EXPECT_EQ(list.ToJsonString(), "[1,2,3,\"t\"]");
}

}  // namespace
