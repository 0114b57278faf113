// The flat text and XML-like forms of bencoded values, and the choice of a
// reply's form by content type.

#include <gtest/gtest.h>

#include <string>

#include "support/LogCapture.h"
#include "util/BencEntity.h"
#include "util/BencJsonParser.h"

namespace {

BencEntity FromJson(const char* json) {
  BencEntity value = JsonToBenc(json);
  EXPECT_NE(value.GetKind(), BENC_NONE) << json;
  return value;
}

TEST(BencTextForms, TextLinesByPath) {
  LogCapture capture;
  const struct {
    const char* json;
    const char* text;
  } cases[] = {
      {R"({"a":[1,2],"b":"x"})", "a.0=1\r\na.1=2\r\nb=x\r\n"},
      {R"({"b":{"d":true,"c":[[-5]]},"a":"raw \"text\"\n"})",
       "a=raw \"text\"\n\r\nb.c.0.0=-5\r\nb.d=true\r\n"},
      {R"([{"x":9000000000},[]])", "0.x=9000000000\r\n"},
      {"{}", ""},
      {"17", "17"},
      {"\"bare\"", "bare"},
      {"false", "false"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.json);
    EXPECT_EQ(FromJson(test.json).ToText(), test.text);
  }
  EXPECT_EQ(capture.Count(), 0u);
}

TEST(BencTextForms, TextPathsAreCutAt63Characters) {
  const std::string longKey(70, 'k');
  BencEntity dict(BENC_DICT);
  dict.InsertInt(longKey, 1);
  dict.InsertDict(std::string(61, 'n'))->InsertInt("leaf", 2);
  // The cut path keeps nothing of its "=" or ".", and the cut text is used as
  // it is, for lines and for prefixes alike.
  EXPECT_EQ(dict.ToText(), std::string(63, 'k') + "1\r\n" + std::string(61, 'n') + ".l2\r\n");
}

TEST(BencTextForms, TextOfKindsWithoutTextIsEmptyAndReported) {
  LogCapture capture;
  BencEntity dict(BENC_DICT);
  dict.Insert("n", BencEntity());
  BencEntity half;
  half.SetDouble(0.5);
  dict.Insert("d", std::move(half));
  dict.InsertInt("i", 1);
  EXPECT_EQ(dict.ToText(), "d=\r\ni=1\r\nn=\r\n");
  EXPECT_EQ(capture.Count(), 2u);
  EXPECT_TRUE(capture.Contains("BencTextForms.cpp:"));
}

TEST(BencTextForms, XmlElementsAreIndentedAndUrlEncoded) {
  LogCapture capture;
  BencEntity dict(BENC_DICT);
  dict.InsertInt("a", 5);
  dict.InsertList("l")->AppendInt(1);
  EXPECT_EQ(dict.ToXml("r"),
            "<r>\r\n"
            "  <a>5</a>\r\n"
            "  <l>\r\n"
            "    <item>1</item>\r\n"
            "  </l>\r\n"
            "</r>\r\n");

  BencEntity other(BENC_DICT);
  other.InsertString("a key", "a b/c\xC3\xA9");
  other.InsertString("empty", "");
  other.InsertList("none");
  other.InsertInt64("big", -9000000000);
  EXPECT_EQ(other.ToXml("root"),
            "<root>\r\n"
            "  <a%20key>a%20b/c%c3%a9</a%20key>\r\n"
            "  <big>-9000000000</big>\r\n"
            "  <empty></empty>\r\n"
            "  <none>\r\n"
            "  </none>\r\n"
            "</root>\r\n");
  EXPECT_EQ(capture.Count(), 0u);
}

TEST(BencTextForms, XmlIndentStopsAt24Blanks) {
  BencEntity root(BENC_LIST);
  BencEntity* level = &root;
  for (int depth = 1; depth <= 13; ++depth) level = &level->AppendList()->AsEntity();
  level->AppendInt(7);
  const std::string xml = root.ToXml("r");
  EXPECT_NE(xml.find("\r\n" + std::string(22, ' ') + "<item>\r\n"), std::string::npos);
  // Depth 12 and 13, and the integer at depth 14.
  EXPECT_NE(xml.find("\r\n" + std::string(24, ' ') + "<item>\r\n" + std::string(24, ' ') +
                     "<item>\r\n" + std::string(24, ' ') + "<item>7</item>\r\n"),
            std::string::npos);
  EXPECT_EQ(xml.find(std::string(25, ' ')), std::string::npos);
}

TEST(BencTextForms, XmlOfKindsWithoutContentIsAnEmptyElement) {
  LogCapture capture;
  BencEntity dict(BENC_DICT);
  dict.InsertBool("b", true);
  dict.Insert("n", BencEntity());
  EXPECT_EQ(dict.ToXml("r"), "<r>\r\n  <b></b>\r\n  <n></n>\r\n</r>\r\n");
  EXPECT_EQ(capture.Count(), 2u);
}

TEST(BencTextForms, ReplyFormByContentType) {
  BencEntity dict(BENC_DICT);
  dict.InsertInt("a", 1);
  const struct {
    const char* contentType;
    const char* callback;
    std::string body;
    const char* replyType;  // null: left as the caller set it
  } cases[] = {
      {"text/xml; charset=ISO-8859-1", nullptr, "<d>\r\n  <a>1</a>\r\n</d>\r\n",
       "text/xml; charset=UTF-8"},
      {"TEXT/XML", nullptr, R"({"a":1})", nullptr},
      {"text/ascii", "cb", "a=1\r\n", "text/ascii; charset=UTF-8"},
      {"application/jsonrequest", nullptr, R"({"a":1})", "application/jsonrequest"},
      {"application/json", nullptr, R"({"a":1})", nullptr},
      {nullptr, nullptr, R"({"a":1})", nullptr},
      {nullptr, "cb", R"(cb({"a":1});)", nullptr},
      {"application/jsonrequest", "jQuery_1.$x9", R"(jQuery_1.$x9({"a":1});)",
       "application/jsonrequest"},
      // A callback name that is no script name is ignored.
      {nullptr, "alert(document.cookie)//", R"({"a":1})", nullptr},
      {nullptr, "a b", R"({"a":1})", nullptr},
      {nullptr, "", R"({"a":1})", nullptr},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.contentType != nullptr ? test.contentType : "(none)");
    const char* replyType = "unchanged";
    EXPECT_EQ(dict.FormatForContentType(test.contentType, "d", &replyType, test.callback),
              test.body);
    EXPECT_STREQ(replyType, test.replyType != nullptr ? test.replyType : "unchanged");
  }
  const char* replyType = nullptr;
  EXPECT_EQ(BencEntity(BENC_DICT).FormatForContentType(nullptr, "d", &replyType, "cb"), "cb({});");
}

}  // namespace
