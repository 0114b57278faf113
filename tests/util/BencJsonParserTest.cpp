#include "util/BencJsonParser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace {

using BencJson::JSON_REJECT_NULL;
using BencJson::Parser;

// What a whole text gives: the value's JSON, or the error text.
struct Outcome {
  bool ok;
  std::string text;
};

Outcome Parse(const std::string& json, uint32_t options = 0) {
  Parser parser(options);
  if (!parser.ParseText(json.data(), json.size())) return {false, parser.Error()};
  EXPECT_EQ(parser.Error(), "");
  EXPECT_EQ(parser.Depth(), 1u);
  EXPECT_EQ(parser.Root().AsList().GetCount(), 1u);
  return {true, parser.Root().GetVectorUnchecked().front().ToJson()};
}

std::string Nested(size_t depth, const char* open, const char* close) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += open;
  text += "1";
  for (size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(BencJsonParser, ValuesOfEachKind) {
  const std::string json = "[1, 2.5, true, false, null, \"s\", -7, 1e2, {}, []]";
  Parser parser;
  ASSERT_TRUE(parser.ParseText(json.data(), json.size()));
  const BencEntity& list = parser.Root().GetVectorUnchecked().front();
  ASSERT_TRUE(list.IsList());
  const BencVector& items = list.GetVectorUnchecked();
  const BencKind kinds[] = {BENC_BIGINT, BENC_DOUBLE, BENC_BOOL,   BENC_BOOL, BENC_NONE,
                            BENC_STR,    BENC_BIGINT, BENC_DOUBLE, BENC_DICT, BENC_LIST};
  ASSERT_EQ(items.size(), std::size(kinds));
  for (size_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].GetKind(), kinds[i]) << i;
  EXPECT_EQ(items[0].GetInt64(0), 1);
  EXPECT_EQ(items[1].GetDouble(0), 2.5);
  EXPECT_TRUE(items[2].GetBool(false));
  EXPECT_FALSE(items[3].GetBool(true));
  EXPECT_EQ(items[5].GetStringRef(), "s");
  EXPECT_EQ(items[6].GetInt64(0), -7);
  EXPECT_EQ(items[7].GetDouble(0), 100.0);
}

TEST(BencJsonParser, TextsAndWhatTheyGive) {
  struct Case {
    std::string json;
    bool ok;
    std::string expected;  // the value's JSON, or the start of the error text
  };
  const Case cases[] = {
      // Members come out in key order, and every integer is a 64-bit one.
      {R"({"b":1,"a":2})", true, R"({"a":2,"b":1})"},
      {"5", true, "5"},
      {" 5 ", true, "5"},
      {"9223372036854775807", true, "9223372036854775807"},
      {"-9223372036854775808", true, "-9223372036854775808"},
      {"-9223372036854775809", false, "parse error: integer overflow"},
      {"[1,99999999999999999999999]", false, "parse error: integer overflow"},
      {"-1e400", false, "parse error: numeric (floating point) overflow"},
      {"[0.5," + std::string(100, '1') + ".5]", true, "[0.5,1.111111111111111e+99]"},
      {"9223372036854775808", false, "parse error: integer overflow"},
      // Nineteen digits fit 64 unsigned bits, twenty need another reading.
      {"[9999999999999999999]", false, "parse error: integer overflow"},
      {"[18446744073709551616]", false, "parse error: integer overflow"},
      {"[-1000000000000000000]", true, "[-1000000000000000000]"},
      {"[10000000000000000000.5]", true, "[1e+19]"},
      {"1e400", false, "parse error: numeric (floating point) overflow"},
      {"1e-400", true, "0.0"},
      {"-0.0", true, "-0.0"},
      {"-0", true, "0"},
      {"null", true, "null"},
      // A repeated key keeps its first value, except that booleans and
      // doubles replace it and containers of the same kind merge into it.
      {R"({"a":1,"a":2})", true, R"({"a":1})"},
      {R"({"a":true,"a":false})", true, R"({"a":false})"},
      {R"({"a":"x","a":2.5})", true, R"({"a":2.5})"},
      {R"({"a":1.5,"a":"x"})", true, R"({"a":1.5})"},
      {R"({"a":[1],"a":[2]})", true, R"({"a":[1,2]})"},
      {R"({"a":{"x":1,"z":[1]},"a":{"x":2,"y":3,"z":[2]}})", true,
       R"({"a":{"x":1,"y":3,"z":[1,2]}})"},
      {R"({"a":{},"a":null,"a":"s","a":7})", true, R"({"a":{}})"},
      {R"({"a":1,"a":{"b":2}})", false, "parse error: a repeated key changes the kind"},
      {R"({"a":[],"a":{}})", false, "parse error: a repeated key changes the kind"},
      {R"([{"a":1},{"a":2}])", true, R"([{"a":1},{"a":2}])"},
      // An escaped NUL ends a key but stays inside a string value.
      {R"({"a\u0000b":"c\u0000d"})", true, "{\"a\":\"c\\u0000d\"}"},
      {R"({"a\u0000b":1,"a":2})", true, R"({"a":1})"},
      // Keys of 16 bytes and more are cut at their NUL too, or kept whole.
      {R"({"abcdefghijklmnop\u0000q":1,"abcdefghijklmnopqrst\u0000":2})", true,
       R"({"abcdefghijklmnop":1,"abcdefghijklmnopqrst":2})"},
      {R"({"abcdefghijklmnopq":1,"abcdefghijklmnopq\u0000x":2})", true,
       R"({"abcdefghijklmnopq":1})"},
      {R"(["\u00e9\ud83d\ude00\/"])", true, "[\"\xC3\xA9\xF0\x9F\x98\x80/\"]"},
      // A lone surrogate reads as bytes that are not UTF-8, which JSON gives
      // as U+FFFD each: keys that differ only there are one key.
      {R"({"k\ude08":{"y":2},"k\ude00":{"z":3}})", true,
       "{\"k\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\":{\"y\":2,\"z\":3}}"},
      // YAJL's defaults: no comments, UTF-8 checked, one value, all of it.
      {"/* c */ 1", false, "lexical error: probable comment found"},
      {"[1, // c\n 2]", false, "lexical error: probable comment found"},
      {"[1 /* c */]", false, "lexical error: probable comment found"},
      {"\"\xFF\"", false, "lexical error: invalid bytes in UTF8 string."},
      {"\"\xC3\"", false, "lexical error: invalid bytes in UTF8 string."},
      {"{} x", false, "parse error: trailing garbage"},
      {"1 2", false, "parse error: trailing garbage"},
      {"", false, "parse error: premature EOF"},
      {"   ", false, "parse error: premature EOF"},
      {R"({"a":"x")", false, "parse error: premature EOF"},
      {R"({"a":12)", false, "parse error: premature EOF"},
      {R"({"a":)", false, "parse error: premature EOF"},
      {"[1,", false, "parse error: premature EOF"},
      {"\"abc", false, "parse error: premature EOF"},
      {"tru", false, "lexical error: invalid string in json text."},
      {"[1,]", false, "parse error: unallowed token"},
      {"{'a':1}", false, "lexical error: invalid char in json text."},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.json);
    const Outcome outcome = Parse(test.json);
    EXPECT_EQ(outcome.ok, test.ok) << outcome.text;
    if (test.ok) {
      EXPECT_EQ(outcome.text, test.expected);
    } else {
      EXPECT_EQ(outcome.text.rfind(test.expected, 0), 0u) << outcome.text;
      EXPECT_EQ(outcome.text.back(), '\n');
    }
  }
}

TEST(BencJsonParser, RejectedNullNamesItsKey) {
  const struct {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"a":{"b":null}})", "null value for 'b'"},
      {R"({"a":[1,null]})", "null value for ''"},
      {"[null]", "null value for ''"},
      {"null", "null value for ''"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.json);
    const Outcome outcome = Parse(test.json, JSON_REJECT_NULL);
    EXPECT_FALSE(outcome.ok);
    EXPECT_EQ(outcome.text, test.error);
  }
  EXPECT_TRUE(Parse(R"({"a":1})", JSON_REJECT_NULL).ok);
  // The key came in the piece before the null.
  Parser pieces(JSON_REJECT_NULL);
  ASSERT_TRUE(pieces.Feed(R"({"b":1,"a":)"));
  EXPECT_EQ(pieces.Root().ToJson(), R"([{"b":1}])");
  EXPECT_FALSE(pieces.Feed("null}"));
  EXPECT_EQ(pieces.Error(), "null value for 'a'");
}

TEST(BencJsonParser, PiecesOfAnySizeGiveTheWholeTextsValue) {
  // Unordered and repeated keys too: a key whose value is in the next piece
  // waits aside, and finds the earlier member of the same key when it comes.
  const std::string json =
      R"({"name":"caf\u00e9","list":[1,-2.75e-3,true,null,{"k":"v"}],"n":12345678901,)"
      R"("b":{"z":1},"name":"later","b":{"a":2},"n":false,"a":null})";
  const std::string expected = Parse(json).text;
  EXPECT_EQ(expected, R"({"a":null,"b":{"a":2,"z":1},"list":[1,-0.00275,true,null,{"k":"v"}],)"
                      "\"n\":false,\"name\":\"caf\xC3\xA9\"}");
  for (size_t piece : {1u, 2u, 3u, 7u}) {
    SCOPED_TRACE(piece);
    Parser parser;
    for (size_t at = 0; at < json.size(); at += piece) {
      ASSERT_TRUE(parser.Feed(json.data() + at, std::min(piece, json.size() - at)));
    }
    ASSERT_TRUE(parser.Feed(nullptr));
    EXPECT_EQ(parser.Depth(), 1u);
    EXPECT_EQ(parser.Root().GetVectorUnchecked().front().ToJson(), expected);
  }
}

TEST(BencJsonParser, DepthCountsOpenContainers) {
  Parser parser;
  ASSERT_TRUE(parser.Feed(R"({"a":[{"b":)"));
  EXPECT_EQ(parser.Depth(), 4u);
  // The containers are stored as soon as they open.
  EXPECT_EQ(parser.Root().ToJson(), R"([{"a":[{}]}])");
  ASSERT_TRUE(parser.Feed("1}]}"));
  EXPECT_EQ(parser.Depth(), 1u);
  // A NUL-terminated piece.
  Parser terminated;
  EXPECT_TRUE(terminated.Feed("[1]"));
  EXPECT_TRUE(terminated.Feed(nullptr));
  EXPECT_EQ(terminated.Root().ToJson(), "[[1]]");
}

// Objects whose keys come in no order, short and long enough to be put in
// order while they are read, with repeated keys among them: members in key
// order, the first value of a repeated key kept (a later object under it adds
// its members), every key found.
TEST(BencJsonParser, UnorderedKeysOfAnyNumberReadInOrder) {
  for (int keys : {3, 17, 40, 1000}) {
    SCOPED_TRACE(keys);
    std::string json = "{";
    std::map<std::string, int> expected;
    for (int i = 0; i < keys; ++i) {
      // A fixed walk over the keys that visits them out of order.
      const int key = (i * 7919) % keys;
      const std::string name = "k" + std::to_string(key);
      json += "\"" + name + "\":" + std::to_string(i) + ",";
      expected.emplace(name, i);
      if (i % 5 == 0) json += "\"" + name + "\":-1,";
    }
    json += "\"o\":{\"z\":1,\"a\":2},\"o\":{\"m\":3}}";
    const BencEntity value = JsonToBenc(json);
    ASSERT_TRUE(value.IsDict());
    std::vector<std::string> order;
    for (const auto& member : value.GetMapUnchecked()) order.push_back(member.first);
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(order.size(), expected.size() + 1);
    for (const auto& [name, number] : expected) {
      EXPECT_EQ(value.AsDict().GetInt64(name, -2), number) << name;
    }
    EXPECT_EQ(value.FindKey("o")->ToJson(), R"({"a":2,"m":3,"z":1})");
  }
}

// Numbers with a fraction or exponent give the double that strtod gives for
// the same text, to the bit: short and long, near the ends of the range,
// subnormal, and below the smallest subnormal.
TEST(BencJsonParser, DoublesReadAsStrtodReadsThem) {
  const char* const texts[] = {
      "0.1",
      "-0.0",
      "0.734",
      "1e2",
      "-2.75e-3",
      "1E+300",
      "123456789012345678901234567890.5",
      "0.30000000000000004441",
      "9007199254740993.0",
      "1.7976931348623157e308",
      "2.2250738585072011e-308",
      "4.9406564584124654e-324",
      "1e-310",
      "2e-324",
      "1e-400",
      "0.0000000000000000000000000000000000000000001e-300",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    const BencEntity value = JsonToBenc(std::string("[") + text + "]");
    ASSERT_TRUE(value.IsList());
    ASSERT_EQ(value.GetVectorUnchecked().size(), 1u);
    const BencEntity& number = value.GetVectorUnchecked().front();
    ASSERT_EQ(number.GetKind(), BENC_DOUBLE);
    const double expected = strtod(text, nullptr);
    const double read = number.GetDouble(-1);
    EXPECT_EQ(memcmp(&read, &expected, sizeof(double)), 0) << read << " " << expected;
  }
}

// Keys that come out of order, each repeated later among keys of other
// lengths and first letters, and an object met again under its key: the
// first value stays (a later boolean replaces it), the later object's
// members join the first, and a repeated key inside it is found too.
TEST(BencJsonParser, RepeatedKeysAmongUnorderedKeysAreFound) {
  const std::string json =
      R"({"type":"a","id":"b","ts":1,"folder":{"path":"p","files":2},"id":"c",)"
      R"("peers":[],"type":true,"ts":2,"message":"m","folder":{"size":3,"files":9,"path":"q"},)"
      R"("error":null,"message":2.5,"peers":[4]})";
  const Outcome outcome = Parse(json);
  ASSERT_TRUE(outcome.ok) << outcome.text;
  EXPECT_EQ(outcome.text, R"({"error":null,"folder":{"files":2,"path":"p","size":3},"id":"b",)"
                          R"("message":2.5,"peers":[4],"ts":1,"type":true})");
}

// A container left open by a piece of text sits among members that came out
// of order; the order is settled when the piece ends, and reading goes on
// into the same container.
TEST(BencJsonParser, OpenContainerSurvivesOrderingBetweenPieces) {
  Parser parser;
  ASSERT_TRUE(parser.Feed(R"({"d":1,"c":2,"b":{"y":)"));
  EXPECT_EQ(parser.Root().ToJson(), R"([{"b":{},"c":2,"d":1}])");
  EXPECT_EQ(parser.Root().GetVectorUnchecked().front().AsDict().GetInt("c", 0), 2);
  ASSERT_TRUE(parser.Feed(R"(1,"x":[2]},"a":3})"));
  ASSERT_TRUE(parser.Feed(nullptr));
  EXPECT_EQ(parser.Root().ToJson(), R"([{"a":3,"b":{"x":[2],"y":1},"c":2,"d":1}])");
}

TEST(BencJsonParser, TheFirstErrorStays) {
  Parser parser;
  EXPECT_FALSE(parser.Feed("[1,,"));
  const std::string first = parser.Error();
  EXPECT_EQ(first.rfind("parse error: unallowed token", 0), 0u) << first;
  EXPECT_FALSE(parser.Feed("2]"));
  EXPECT_FALSE(parser.Feed(nullptr));
  EXPECT_EQ(parser.Error(), first);

  Parser rejecting(JSON_REJECT_NULL);
  EXPECT_FALSE(rejecting.Feed("[null"));
  EXPECT_FALSE(rejecting.Feed("]"));
  EXPECT_EQ(rejecting.Error(), "null value for ''");
}

TEST(BencJsonParser, NestingStopsAt512Levels) {
  for (const auto& [open, close] : {std::pair{"[", "]"}, std::pair{"{\"a\":", "}"}}) {
    SCOPED_TRACE(open);
    const Outcome deepest = Parse(Nested(512, open, close));
    EXPECT_TRUE(deepest.ok) << deepest.text;
    EXPECT_EQ(deepest.text, Nested(512, open, close));
    for (size_t depth : {513u, 600u, 100000u}) {
      const Outcome outcome = Parse(Nested(depth, open, close));
      EXPECT_FALSE(outcome.ok);
      EXPECT_EQ(outcome.text, "parse error: more than 512 nested objects and arrays\n");
      EXPECT_EQ(JsonToBenc(Nested(depth, open, close)).GetKind(), BENC_NONE);
    }
  }
}

TEST(BencJsonParser, JsonToBencGivesTheValueOfCompleteTextsOnly) {
  const struct {
    const char* json;
    const char* expected;  // JSON of the result; null: the empty value
  } cases[] = {
      {R"({"a":"x","b":[1,{"c":2.5}]})", R"({"a":"x","b":[1,{"c":2.5}]})"},
      {"5", "5"},
      {"5 ", "5"},
      {"\"s\"", "\"s\""},
      {R"({"a":"x")", nullptr},
      {R"({"a":12)", nullptr},
      {R"({"a":[1,2)", nullptr},
      {"[", nullptr},
      {"{} x", nullptr},
      {"", nullptr},
      {"null", nullptr},
      {"\"\xFF\"", nullptr},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.json);
    const BencEntity value = JsonToBenc(test.json);
    if (test.expected == nullptr) {
      EXPECT_EQ(value.GetKind(), BENC_NONE);
    } else {
      EXPECT_EQ(value.ToJson(), test.expected);
    }
  }
}

TEST(BencJsonParser, ListAndDictionaryForms) {
  EXPECT_EQ(JsonToBencList("[1,[2]]").ToJson(), "[1,[2]]");
  for (const char* other : {R"({"a":1})", "1", "[1", "", "null"}) {
    SCOPED_TRACE(other);
    const BencEntity list = JsonToBencList(other);
    EXPECT_TRUE(list.IsList());
    EXPECT_EQ(list.AsList().GetCount(), 0u);
  }
  EXPECT_EQ(BencodedDict::FromJson(R"({"b":{"c":1},"a":true})").ToJson(),
            R"({"a":true,"b":{"c":1}})");
  for (const char* other : {"[1]", "\"x\"", "{\"a\":1", "{} x"}) {
    SCOPED_TRACE(other);
    const BencEntity dict = BencodedDict::FromJson(other);
    EXPECT_TRUE(dict.IsDict());
    EXPECT_TRUE(dict.GetMapUnchecked().empty());
  }
}

}  // namespace
