#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "support/CaseName.h"
#include "support/LogCapture.h"
#include "util/BencodedDict.h"

// Documents are written in a short notation: {key:value,...}, [value,...],
// integers, and 'text' strings; keys are bare or quoted ({'':1} has the empty
// key). Describe writes a value the same way, a reference as "&" and its
// target, so that a change report compares as one text.

namespace {

class Notation {
 public:
  explicit Notation(std::string_view text) : text_(text) {}

  BencEntity Value() {
    if (Take('{')) {
      BencEntity dict(BENC_DICT);
      while (!Take('}')) {
        std::string key = Key();
        EXPECT_TRUE(Take(':')) << "at " << position_;
        dict.FindOrInsert(std::move(key), Value());
        Take(',');
      }
      return dict;
    }
    if (Take('[')) {
      BencEntity list(BENC_LIST);
      while (!Take(']')) {
        list.Append(Value());
        Take(',');
      }
      return list;
    }
    BencEntity value;
    if (Peek() == '\'') {
      value.TakeString(Quoted());
    } else {
      value.SetInt64(std::stoll(Bare()));
    }
    return value;
  }

 private:
  char Peek() const { return position_ < text_.size() ? text_[position_] : '\0'; }
  bool Take(char c) {
    if (Peek() != c) return false;
    ++position_;
    return true;
  }
  std::string Key() { return Peek() == '\'' ? Quoted() : Bare(); }
  std::string Quoted() {
    Take('\'');
    const size_t end = text_.find('\'', position_);
    std::string text(text_.substr(position_, end - position_));
    position_ = end + 1;
    return text;
  }
  std::string Bare() {
    const size_t start = position_;
    while (position_ < text_.size() && std::string_view(":,}]").find(Peek()) == std::string::npos) {
      ++position_;
    }
    return std::string(text_.substr(start, position_ - start));
  }

  std::string_view text_;
  size_t position_ = 0;
};

BencEntity ParseNotation(std::string_view text) {
  return Notation(text).Value();
}

std::string Describe(const BencEntity& value) {
  switch (value.GetKind()) {
    case BENC_DICT: {
      std::string text = "{";
      for (const auto& [key, item] : value.GetMapUnchecked()) {
        if (text.size() > 1) text += ",";
        text += (key.empty() ? std::string("''") : key) + ":" + Describe(item);
      }
      return text + "}";
    }
    case BENC_LIST: {
      std::string text = "[";
      for (const BencEntity& item : value.GetVectorUnchecked()) {
        if (text.size() > 1) text += ",";
        text += Describe(item);
      }
      return text + "]";
    }
    case BENC_REF:
      return "&" + Describe(*value.GetReference());
    case BENC_STR:
      return "'" + value.GetString() + "'";
    default:
      return std::to_string(value.GetInt64(0));
  }
}

TEST(BencodedDictPaths, NotationRoundTrips) {
  const std::string text = "{'':[1,'a',{}],a:{b:-2},c:''}";
  EXPECT_EQ(Describe(ParseNotation(text)), text);
}

// ---- FindPath

TEST(BencodedDictPaths, FindPathFollowsDottedComponents) {
  const BencEntity document = ParseNotation("{'':3,a:{'':{c:2},b:1},n:{m:{k:'deep'}},x:4}");
  const struct {
    const char* path;
    const char* found;  // Describe of the value, or null
  } cases[] = {
      {"a.b", "1"},
      {"n.m.k", "'deep'"},
      {"a", "{'':{c:2},b:1}"},
      {"", "3"},             // the empty path is the empty key
      {"a..c", "2"},         // an empty component is the empty key too
      {"a.", "{c:2}"},       // and so is a trailing one
      {".", nullptr},        // the empty key holds no dictionary
      {"x.y", nullptr},      // through an integer
      {"a.b.c", nullptr},    // through an integer, one level down
      {"a.b.", nullptr},     //
      {"missing", nullptr},  //
      {"a.missing", nullptr},
      {"n.m.k.z", nullptr},  // through a string
      {"...........", nullptr},
      {"a.c", nullptr},  // c is only below the empty key
  };
  // Console input reaches the lookup: no path may raise an assertion.
  LogCapture capture;
  for (const auto& c : cases) {
    const BencEntity* found = document.AsDict().FindPath(c.path);
    if (c.found == nullptr) {
      EXPECT_EQ(found, nullptr) << c.path;
    } else {
      ASSERT_NE(found, nullptr) << c.path;
      EXPECT_EQ(Describe(*found), c.found) << c.path;
    }
  }
  EXPECT_EQ(capture.Count(), 0u);
}

TEST(BencodedDictPaths, FindPathGivesTheStoredValue) {
  BencEntity document = ParseNotation("{a:{b:1}}");
  BencEntity* found = document.AsDict().FindPath("a.b");
  ASSERT_NE(found, nullptr);
  found->SetInt(7);
  EXPECT_EQ(Describe(document), "{a:{b:7}}");
}

TEST(BencodedDictPaths, FindPathOnValuesThatAreNoDictionary) {
  LogCapture capture;
  for (const char* text : {"[1,2]", "5", "'a.b'"}) {
    const BencEntity value = ParseNotation(text);
    EXPECT_EQ(value.AsDict().FindPath(""), nullptr) << text;
    EXPECT_EQ(value.AsDict().FindPath("a.b"), nullptr) << text;
  }
  EXPECT_EQ(capture.Count(), 0u);
}

// ---- MergeChanges

struct MergeCase {
  const char* base;
  const char* update;
  const char* report;      // Describe of the report
  const char* mergedBase;  // Describe of the base afterwards
  size_t assertions = 0;   // non-fatal assertions expected
};

void PrintTo(const MergeCase& c, std::ostream* out) {
  *out << CaseName(std::string(c.base) + " + " + c.update);
}

class MergeChangesTest : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeChangesTest, ReportsWhatChanged) {
  const MergeCase& c = GetParam();
  BencEntity base = ParseNotation(c.base);
  BencEntity update = ParseNotation(c.update);
  LogCapture capture;
  const BencEntity report = BencodedDict::MergeChanges(base, update);
  EXPECT_EQ(Describe(report), c.report);
  EXPECT_EQ(Describe(base), c.mergedBase);
  EXPECT_EQ(capture.Count(), c.assertions);
}

INSTANTIATE_TEST_SUITE_P(
    BencodedDictPaths, MergeChangesTest,
    ::testing::Values(
        // Changed and added values below an unchanged one.
        MergeCase{"{a:1,b:{c:2}}", "{a:1,b:{c:3,d:4}}", "{b:{c:&3,d:&4}}", "{a:1,b:{c:3,d:4}}"},
        // Nothing new: nothing reported, nested dictionaries included.
        MergeCase{"{a:1,b:{c:[1,'x']}}", "{a:1,b:{c:[1,'x']}}", "{}", "{a:1,b:{c:[1,'x']}}"},
        MergeCase{"{}", "{}", "{}", "{}"},
        // Everything is new.
        MergeCase{"{}", "{a:{b:1},c:'x'}", "{a:&{b:1},c:&'x'}", "{a:{b:1},c:'x'}"},
        // Base entries the update lacks stay and are not reported.
        MergeCase{"{a:1,b:2,c:3}", "{b:5}", "{b:&5}", "{a:1,b:5,c:3}"},
        // New keys before, between and after the base's, in one ordered pass.
        MergeCase{"{b:1,d:2}", "{a:0,c:3,d:2,e:4}", "{a:&0,c:&3,e:&4}", "{a:0,b:1,c:3,d:2,e:4}"},
        MergeCase{"{'':1,aa:2,b:3}", "{'':1,a:9,ab:8,b:4,ba:7}", "{a:&9,ab:&8,b:&4,ba:&7}",
                  "{'':1,a:9,aa:2,ab:8,b:4,ba:7}"},
        // Lists and strings are compared whole and replaced whole.
        MergeCase{"{l:[1,2],s:'x'}", "{l:[1,3],s:'y'}", "{l:&[1,3],s:&'y'}", "{l:[1,3],s:'y'}"},
        MergeCase{"{l:[1,2]}", "{l:[1,2,3]}", "{l:&[1,2,3]}", "{l:[1,2,3]}"},
        // Three levels; an unchanged nested dictionary leaves no empty entry.
        MergeCase{"{a:{b:{c:1,d:2},e:{f:1}}}", "{a:{b:{c:1,d:5},e:{f:1}}}", "{a:{b:{d:&5}}}",
                  "{a:{b:{c:1,d:5},e:{f:1}}}"},
        // A kind change is asserted and the new value replaces the old.
        MergeCase{"{k:1,z:0}", "{k:{x:1},z:0}", "{k:&{x:1}}", "{k:{x:1},z:0}", 1},
        MergeCase{"{k:{x:1}}", "{k:'s'}", "{k:&'s'}", "{k:'s'}", 1},
        MergeCase{"{k:[1]}", "{k:{}}", "{k:&{}}", "{k:{}}", 1},
        // An empty update dictionary under an existing one changes nothing.
        MergeCase{"{k:{x:1}}", "{k:{}}", "{}", "{k:{x:1}}"}));

TEST(BencodedDictPaths, ReportReferencesPointIntoTheBase) {
  BencEntity base = ParseNotation("{a:1,b:{c:2}}");
  BencEntity update = ParseNotation("{a:5,b:{c:2,d:4},e:6}");
  const BencEntity report = BencodedDict::MergeChanges(base, update);
  EXPECT_EQ(report.AsDict().FindPath("a")->GetReference(), base.AsDict().FindPath("a"));
  EXPECT_EQ(report.AsDict().FindPath("b.d")->GetReference(), base.AsDict().FindPath("b.d"));
  EXPECT_EQ(report.AsDict().FindPath("e")->GetReference(), base.AsDict().FindPath("e"));
}

TEST(BencodedDictPaths, SkippedKeysAreNeitherMergedNorReported) {
  const std::string_view skipped[] = {"s", "t"};
  BencEntity base = ParseNotation("{a:1,s:1}");
  BencEntity update = ParseNotation("{a:2,s:2,sx:3,t:4,u:{s:5}}");
  const BencEntity report = BencodedDict::MergeChanges(base, update, skipped);
  // Only whole keys are skipped, and only at the top level.
  EXPECT_EQ(Describe(report), "{a:&2,sx:&3,u:&{s:5}}");
  EXPECT_EQ(Describe(base), "{a:2,s:1,sx:3,u:{s:5}}");

  BencEntity nestedBase = ParseNotation("{u:{s:1}}");
  BencEntity nestedUpdate = ParseNotation("{u:{s:2}}");
  EXPECT_EQ(Describe(BencodedDict::MergeChanges(nestedBase, nestedUpdate, skipped)), "{u:{s:&2}}");
}

// The status sender's use: the base is the last status sent, and each new
// status reports only what changed since.
TEST(BencodedDictPaths, SuccessiveMergesReportOnlyTheLatestChanges) {
  BencEntity sent(BENC_DICT);
  const struct {
    const char* status;
    const char* report;
  } steps[] = {
      {"{folders:{f1:{size:10,state:'sync'}},peers:2}",
       "{folders:&{f1:{size:10,state:'sync'}},peers:&2}"},
      {"{folders:{f1:{size:10,state:'sync'}},peers:2}", "{}"},
      {"{folders:{f1:{size:12,state:'sync'},f2:{size:1}},peers:2}",
       "{folders:{f1:{size:&12},f2:&{size:1}}}"},
      {"{folders:{f1:{size:12,state:'idle'},f2:{size:1}},peers:3}",
       "{folders:{f1:{state:&'idle'}},peers:&3}"},
  };
  for (const auto& step : steps) {
    BencEntity status = ParseNotation(step.status);
    EXPECT_EQ(Describe(BencodedDict::MergeChanges(sent, status)), step.report) << step.status;
    EXPECT_EQ(Describe(sent), Describe(ParseNotation(step.status)));
  }
}

TEST(BencodedDictPaths, KeysMatchAsTheDictionaryMatchesThem) {
  // Keys that differ only after a NUL are one key in a dictionary: the
  // update's value replaces the base's instead of being lost beside it.
  BencEntity base(BENC_DICT);
  base.InsertInt(std::string("k\0a", 3), 1);
  BencEntity update(BENC_DICT);
  update.InsertInt(std::string("k\0b", 3), 2);
  const BencEntity report = BencodedDict::MergeChanges(base, update);
  ASSERT_EQ(base.GetMapUnchecked().size(), 1u);
  EXPECT_EQ(base.AsDict().GetInt("k", 0), 2);
  EXPECT_EQ(report.AsDict().Find("k")->GetReference(), base.Find("k"));
}

TEST(BencodedDictPaths, MergeChangesOfValuesThatAreNoDictionary) {
  BencEntity list(BENC_LIST);
  BencEntity dict = ParseNotation("{a:1}");
  LogCapture capture;
  EXPECT_EQ(Describe(BencodedDict::MergeChanges(list, dict)), "{}");
  EXPECT_EQ(Describe(BencodedDict::MergeChanges(dict, list)), "{}");
  EXPECT_EQ(capture.Count(), 2u);
  EXPECT_EQ(Describe(dict), "{a:1}");
}

// ---- FromQueryString

struct QueryCase {
  const char* text;
  bool repeat;
  const char* parsed;  // Describe of the result
};

void PrintTo(const QueryCase& c, std::ostream* out) {
  *out << CaseName(std::string(c.text) + (c.repeat ? " repeat" : ""));
}

class FromQueryStringTest : public ::testing::TestWithParam<QueryCase> {};

TEST_P(FromQueryStringTest, ReadsPathAndParameters) {
  const QueryCase& c = GetParam();
  LogCapture capture;
  EXPECT_EQ(Describe(BencodedDict::FromQueryString(c.text, c.repeat)), c.parsed);
  EXPECT_EQ(capture.Count(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    BencodedDictPaths, FromQueryStringTest,
    ::testing::Values(QueryCase{"p?a=1&b=%41&a=2&c&=x&d=", true, "{p:{a:['1','2'],b:'A',d:''}}"},
                      QueryCase{"p?a=1&b=%41&a=2&c&=x&d=", false, "{p:{a:'2',b:'A',d:''}}"},
                      QueryCase{"/gui/?a=1&a=2&b=3&a=4", true, "{/gui/:{a:['1','2','4'],b:'3'}}"},
                      QueryCase{"k=v", true, "{'':{k:'v'}}"},
                      // Nothing after the "?": the text before it is read as the query.
                      QueryCase{"x?", true, "{'':{}}"}, QueryCase{"k=v?", true, "{'':{k:'v'}}"},
                      QueryCase{"?k=v", true, "{'':{k:'v'}}"}, QueryCase{"", true, "{'':{}}"},
                      QueryCase{"?", true, "{'':{}}"}, QueryCase{"p?&", true, "{p:{}}"},
                      QueryCase{"p?a=1&", true, "{p:{a:'1'}}"},
                      QueryCase{"p?&&a=1&&", true, "{p:{a:'1'}}"},
                      // Only the first "?" and the first "=" of an item cut.
                      QueryCase{"p?q?k=v=w", true, "{p:{q?k:'v=w'}}"},
                      // Values are decoded, keys are not.
                      QueryCase{"p?k%41=a+b%20c%2B", true, "{p:{k%41:'a b c+'}}"},
                      QueryCase{"p?a=%&b=%4", true, "{p:{a:'%',b:'%4'}}"},
                      QueryCase{"p?a=x%00y&b=%2", true, "{p:{a:'x',b:'%2'}}"},
                      QueryCase{"p?a=&a=&a=z", true, "{p:{a:['','','z']}}"}));

}  // namespace
