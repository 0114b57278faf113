#include "util/BencJsonWriter.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>

#include "support/BencBuilders.h"
#include "support/LogCapture.h"
#include "util/BencEntity.h"
#include "util/BencJsonParser.h"

namespace {

std::string Escaped(const std::string& bytes) {
  std::string out;
  BencJson::WriteContext context{&out};
  BencJson::WriteEscapedString(context, bytes.data(), bytes.size());
  return out;
}

TEST(BencJsonWriter, StringEscapes) {
  const auto replaced = [](size_t count) {
    std::string text;
    while (count-- > 0) text += "\xEF\xBF\xBD";
    return text;
  };
  const struct {
    std::string bytes;
    std::string json;
  } cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"\x01\x0B\x1F", R"("\u0001\u000b\u001f")"},
      {std::string("a\0b", 3), R"("a\u0000b")"},
      {"\"\\\b\t\n\f\r", R"("\"\\\b\t\n\f\r")"},
      {"a/b\x7F", "\"a/b\x7F\""},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
       "\"caf\xC3\xA9 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF\""},
      // Each byte of no well-formed character becomes U+FFFD: stray and cut
      // sequences, an overlong form, a surrogate, a value above U+10FFFF.
      {"\xFF\x80"
       "a\xE2\x82",
       "\"" + replaced(2) + "a" + replaced(2) + "\""},
      {"\xC1\xBF\xED\xA0\x80\xF4\x90\x80\x80", "\"" + replaced(9) + "\""},
      {"\x1Fx\x1Fyy\"", R"("\u001fx\u001fyy\"")"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.json);
    EXPECT_EQ(Escaped(test.bytes), test.json);
  }
  std::string out;
  BencJson::WriteContext context{&out};
  BencJson::WriteEscapedString(context, nullptr, 5);
  EXPECT_EQ(out, R"("")");
}

// Plain text is passed a word at a time: each byte that needs attention,
// and the plain neighbours of those, at every place of a word and across
// word ends.
TEST(BencJsonWriter, EscapesAtEveryPlaceOfAWord) {
  const struct {
    std::string bytes;
    std::string json;
  } specials[] = {
      {std::string(1, '\0'), "\\u0000"},
      {"\x1F", "\\u001f"},
      {"\"", "\\\""},
      {"\\", "\\\\"},
      {"\xC3\xA9", "\xC3\xA9"},
      {"\xFF", "\xEF\xBF\xBD"},
      {"\x7F", "\x7F"},
      {" ", " "},
      {"!", "!"},
      {"[]", "[]"},
      {"\n", "\\n"},
  };
  for (const auto& special : specials) {
    for (size_t at = 0; at <= 19; ++at) {
      const std::string before(at, 'a');
      const std::string after(19 - at, 'z');
      SCOPED_TRACE(special.json + " at " + std::to_string(at));
      EXPECT_EQ(Escaped(before + special.bytes + after),
                "\"" + before + special.json + after + "\"");
    }
  }
}

TEST(BencJsonWriter, ValuesOfEachKind) {
  BencEntity target = Int64(42);
  BencEntity reference;
  reference.SetReference(&target);
  BencEntity chain;
  chain.SetReference(&reference);
  BencEntity view;
  view.SetStringView("v\"w", 3);
  BencEntity bytes = Str(std::string("\0\xFF", 2));

  const struct {
    const BencEntity* value;
    const char* json;
  } cases[] = {
      {&target, "42"},
      {&reference, "42"},
      {&chain, "42"},
      {&view, R"("v\"w")"},
      {&bytes, "\"\\u0000\xEF\xBF\xBD\""},
  };
  for (const auto& test : cases) EXPECT_EQ(test.value->ToJson(), test.json);

  EXPECT_EQ(Int(-5).ToJson(), "-5");
  EXPECT_EQ(Int64(9000000000).ToJson(), "9000000000");
  EXPECT_EQ(Int64(std::numeric_limits<int64_t>::min()).ToJson(), "-9223372036854775808");
  BencEntity flag;
  flag.SetBool(true);
  EXPECT_EQ(flag.ToJson(), "true");
  flag.SetBool(false);
  EXPECT_EQ(flag.ToJsonString(), "false");
  EXPECT_EQ(BencEntity(BENC_NULL).ToJson(), "null");
  EXPECT_EQ(BencEntity().ToJson(), "null");
  EXPECT_EQ(BencEntity(BENC_LIST).ToJson(), "[]");
  EXPECT_EQ(BencEntity(BENC_DICT).ToJson(), "{}");
}

TEST(BencJsonWriter, ContainersAreCompactAndInKeyOrder) {
  BencEntity dict(BENC_DICT);
  dict.InsertInt("b", 1);
  BencEntity* list = dict.InsertList("a");
  list->AppendInt(1);
  list->Append(BencEntity());
  list->Append(Double(2.5));
  list->AppendDict();
  list->Append(BencEntity(BENC_NULL));
  dict.Insert("n", BencEntity());
  dict.Insert("d", Double(-0.125));
  // Keys are C strings: what follows a NUL is not part of the key.
  dict.InsertInt(std::string("k\0hidden", 8), 3);
  EXPECT_EQ(dict.ToJson(), R"({"a":[1,null,2.5,{},null],"b":1,"d":-0.125,"k":3,"n":null})");
}

TEST(BencJsonWriter, KindsJsonCannotHoldAreReportedAndWrittenAsNull) {
  LogCapture capture;
  BencEntity list(BENC_LIST);
  list.Append(BencEntity(BENC_INVALID));
  BencEntity raw;
  raw.SetRawView("xy", 2);
  list.Append(std::move(raw));
  BencEntity dangling;
  dangling.SetReference(nullptr);
  list.Append(std::move(dangling));
  list.AppendInt(1);
  // Moving the values in asserted too.
  capture.Clear();
  EXPECT_EQ(list.ToJson(), "[null,null,null,1]");
  ASSERT_EQ(capture.Count(), 3u);
  for (const std::string& line : capture.Lines()) {
    EXPECT_EQ(line.rfind("assert failed ", 0), 0u) << line;
    EXPECT_NE(line.find("BencJsonWriter.cpp:"), std::string::npos) << line;
  }
}

TEST(BencJsonWriter, DoublesInTheirShortestExactForm) {
  const struct {
    double value;
    const char* json;
  } cases[] = {
      {2.5, "2.5"},
      {0.1, "0.1"},
      {1.0, "1.0"},
      {-0.0, "-0.0"},
      {0.0, "0.0"},
      {100.0, "100.0"},
      {1e300, "1e+300"},
      {1e22, "1e+22"},
      {-1.5e-7, "-1.5e-07"},
      {123456.789, "123456.789"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992.0"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.json);
    EXPECT_EQ(Double(test.value).ToJson(), test.json);
  }
}

TEST(BencJsonWriter, EveryFiniteDoubleReadsBackWithItsBitsAndKind) {
  std::mt19937_64 random(7);
  for (int i = 0; i < 4000; ++i) {
    const double value = std::bit_cast<double>(random());
    if (!std::isfinite(value)) continue;
    const std::string json = Double(value).ToJson();
    const BencEntity back = JsonToBenc(json);
    ASSERT_EQ(back.GetKind(), BENC_DOUBLE) << json;
    ASSERT_EQ(std::bit_cast<uint64_t>(back.GetDouble(0)), std::bit_cast<uint64_t>(value)) << json;
  }
}

TEST(BencJsonWriter, ReadAndWrittenBackTextsAreStable) {
  const char* texts[] = {
      R"({"a":[1,2.5,true,false,null,"x"],"b":{"c":{}},"d":[]})",
      R"(["\u0000\u001f\"\\\/\b\f\n\r\t","\u00e9\ud83d\ude00",-9223372036854775808])",
      R"([1e-400,1E2,-0.0,0.30000000000000004,123456789012345678])",
      R"({"":"","\u0001":"\u007f"})",
      "null",
      "[[[[[]]]],{}]",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    BencJson::Parser parser;
    ASSERT_TRUE(parser.ParseText(text, strlen(text))) << parser.Error();
    const std::string written = parser.Root().GetVectorUnchecked().front().ToJson();
    BencJson::Parser again;
    ASSERT_TRUE(again.ParseText(written.data(), written.size())) << written;
    EXPECT_EQ(again.Root().GetVectorUnchecked().front().ToJson(), written);
  }
}

}  // namespace
