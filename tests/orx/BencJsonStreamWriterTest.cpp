#include "orx/BencJsonStreamWriter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "support/LogCapture.h"
#include "support/RunTool.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"

namespace {

std::string Written(const BencEntity& value) {
  BencJsonStreamWriter writer;
  writer.Write(value);
  return std::string(writer.Text());
}

// python3's reading of text, written back with sorted keys and \u escapes
// for everything but printable ASCII: the oracle of what text means.
std::string PythonReading(const std::string& text) {
  const ToolResult python =
      RunTool({"python3", "-c",
               "import json,sys\nprint(json.dumps(json.loads(sys.argv[1]),sort_keys=True,"
               "separators=(',',':')))",
               text});
  EXPECT_EQ(python.exitCode, 0) << text;
  return python.output.substr(0, python.output.empty() ? 0 : python.output.size() - 1);
}

TEST(BencJsonStreamWriterTest, KeysComeInByteOrderAndEveryKindHasItsForm) {
  BencEntity message(BENC_DICT);
  message.AsDict().InsertString("b", "x");
  message.AsDict().InsertInt("a", 1);
  message.AsDict().InsertString("m", "id");
  message.AsDict().InsertInt64("ts", -9007199254740993LL);
  BencodedList& list = message.AsDict().InsertList("l")->AsList();
  list.AppendBool(true);
  list.AppendBool(false);
  list.AppendDict();
  list.AppendList();
  BencEntity real;
  real.SetDouble(0.1);
  list.Append(std::move(real));
  BencEntity target(BENC_DICT);
  target.AsDict().InsertInt("r", 2);
  BencEntity reference;
  reference.SetReference(&target);
  list.Append(std::move(reference));
  EXPECT_EQ(Written(message),
            R"({"a":1,"b":"x","l":[true,false,{},[],0.10000000000000001,{"r":2}],"m":"id",)"
            R"("ts":-9007199254740993})");
}

TEST(BencJsonStreamWriterTest, StringsReadBackAsPythonReadsThem) {
  // Control bytes, the two escaped printable bytes, DEL and UTF-8 as it is.
  const std::string text = std::string("a\x01\x1f\b\t\n\f\r\"\\\x7f", 11) + "\xc3\xa9";
  BencEntity value(BENC_DICT);
  value.AsDict().InsertString("s", text);
  const std::string written = Written(value);
  EXPECT_EQ(written, "{\"s\":\"a\\u0001\\u001f\\b\\t\\n\\f\\r\\\"\\\\\x7f\xc3\xa9\"}");
  EXPECT_EQ(PythonReading(written), R"({"s":"a\u0001\u001f\b\t\n\f\r\"\\\u007f\u00e9"})");
}

// What a script prints or a disk names need not be UTF-8: each byte that is
// not part of a well-formed character reads as U+FFFD, so the console can
// parse the frame.
TEST(BencJsonStreamWriterTest, BytesThatAreNotUtf8BecomeTheReplacementCharacter) {
  const struct {
    std::string text;
    std::string reading;
  } kCases[] = {
      {"plain\xff", R"({"s":"plain\ufffd"})"},
      {"\xc3(", R"({"s":"\ufffd("})"},
      {"\xed\xa0\x80", R"({"s":"\ufffd\ufffd\ufffd"})"},
      {"a\xe2\x82", R"({"s":"a\ufffd\ufffd"})"},
      {"\xe2\x82\xac\xf0\x9f\x98\x80", R"({"s":"\u20ac\ud83d\ude00"})"},
  };
  for (const auto& [text, reading] : kCases) {
    BencEntity value(BENC_DICT);
    value.AsDict().InsertString("s", text);
    EXPECT_EQ(PythonReading(Written(value)), reading) << text;
  }
}

TEST(BencJsonStreamWriterTest, ValuesWithoutAFormBecomeNullNeverAnEmptyPlace) {
  LogCapture capture;
  BencEntity value(BENC_DICT);
  value.AsDict().Insert("none", BencEntity());
  BencEntity raw;
  const char bytes[] = "zz";
  raw.SetRawView(bytes, 2);
  value.AsDict().Insert("raw", std::move(raw));
  for (const double special : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    BencEntity real;
    real.SetDouble(special);
    value.AsDict().Insert(std::isnan(special) ? "nan" : "inf", std::move(real));
  }
  const std::string written = Written(value);
  EXPECT_EQ(written, R"({"inf":null,"nan":null,"none":null,"raw":null})");
  EXPECT_EQ(PythonReading(written), written);
}

TEST(BencJsonStreamWriterTest, TheLogCopyMasksEveryCredentialAtAnyDepthTheTextNone) {
  BencEntity plain(BENC_DICT);
  plain.AsDict().InsertString("m", "ping");
  BencJsonStreamWriter clean;
  clean.Write(plain);
  EXPECT_FALSE(clean.HasLogCopy());
  EXPECT_EQ(clean.LogText(), clean.Text());

  BencEntity message(BENC_DICT);
  message.AsDict().InsertString("client_token", "TOKEN");
  message.AsDict().InsertString("m", "id");
  BencodedDict& nested = message.AsDict().InsertDict("storage")->AsDict();
  nested.InsertString("Password", "pw");
  nested.InsertDict("secret")->AsDict().InsertString("token", "inner");
  nested.InsertString("x", "y");
  BencJsonStreamWriter writer;
  writer.Write(message);
  EXPECT_EQ(
      writer.Text(),
      R"({"client_token":"TOKEN","m":"id","storage":{"Password":"pw","secret":{"token":"inner"},"x":"y"}})");
  EXPECT_EQ(
      writer.LogText(),
      R"({"client_token":"***","m":"id","storage":{"Password":"***","secret":"***","x":"y"}})");
}

TEST(BencJsonStreamWriterTest, ALargeTextGrowsItsBufferKeepingTheHeaderRoom) {
  BencEntity message(BENC_DICT);
  const std::string big(100000, 'q');
  message.AsDict().InsertString("big", big);
  BencJsonStreamWriter writer(64);
  writer.Write(message);
  EXPECT_EQ(writer.Size(), BencJsonStreamWriter::kHeaderRoom + big.size() + 10);
  EXPECT_EQ(writer.Text(), "{\"big\":\"" + big + "\"}");
}

}  // namespace
