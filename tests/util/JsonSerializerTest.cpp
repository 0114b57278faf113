#include "util/JsonSerializer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "net/util/SockAddr.h"
#include "support/LogCapture.h"
#include "util/Sha1Digest.h"

namespace {

std::string TextOf(const ByteVector& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

std::string Write(const std::function<void(JsonSerializer&)>& calls, ByteVector start = {}) {
  JsonSerializer writer(std::move(start));
  calls(writer);
  return TextOf(writer.TakeText());
}

TEST(JsonSerializer, SequencesAndTheirText) {
  const struct {
    const char* name;
    std::function<void(JsonSerializer&)> calls;
    const char* text;
  } cases[] = {
      {"members",
       [](JsonSerializer& w) {
         w.BeginObject().WriteCString("a").WriteInt(1).WriteCString("b").BeginArray();
         w.WriteInt(2).WriteInt(3).EndArray().EndObject();
       },
       R"({"a":1,"b":[2,3]})"},
      {"empty", [](JsonSerializer& w) { w.BeginObject().EndObject().BeginArray().EndArray(); },
       "{}[]"},
      {"string at the top", [](JsonSerializer& w) { w.WriteCString("x").WriteInt(1); }, ""},
      {"value before a key",
       [](JsonSerializer& w) { w.BeginObject().WriteInt(1).WriteBool(true).EndObject(); }, "{}"},
      {"objects in an array",
       [](JsonSerializer& w) {
         w.BeginArray().BeginObject().EndObject().BeginObject().EndObject();
         w.BeginArray().EndArray().WriteInt(1).EndArray();
       },
       "[{},{},[],1]"},
      {"objects at the top", [](JsonSerializer& w) { w.BeginObject().EndObject().BeginObject(); },
       "{}{"},
      {"strings as keys and values",
       [](JsonSerializer& w) {
         w.BeginObject().WriteString(std::string_view("k")).WriteString("v", 1);
         w.WriteString(ByteVector("l", 1)).BeginArray().WriteCString("x").WriteCString("y");
         w.EndArray().EndObject();
       },
       R"({"k":"v","l":["x","y"]})"},
      {"numbers",
       [](JsonSerializer& w) {
         w.BeginArray().WriteInt(INT32_MIN).WriteUInt(UINT32_MAX).WriteInt64(INT64_MIN);
         w.WriteInt64(INT64_MAX).WriteInt(0).WriteBool(false).EndArray();
       },
       "[-2147483648,4294967295,-9223372036854775808,9223372036854775807,0,false]"},
      {"raw values",
       [](JsonSerializer& w) {
         const ByteVector earlier("{\"x\":1}", 7);
         w.BeginObject().WriteCString("a").WriteRaw("null", 4).WriteCString("b");
         w.WriteRaw(earlier).WriteCString("c").WriteRaw(&earlier).EndObject();
       },
       R"({"a":null,"b":{"x":1},"c":{"x":1}})"},
      {"escapes",
       [](JsonSerializer& w) {
         w.BeginObject().WriteCString("k\x01\t").WriteCString("\"\\/\x1F\xC3\xA9").EndObject();
       },
       "{\"k\\u0001\\t\":\"\\\"\\\\/\\u001f\xC3\xA9\"}"},
      {"scopes",
       [](JsonSerializer& w) {
         JsonSerializer::ObjectScope outer(w);
         {
           JsonSerializer::ArrayScope list(w, "list");
           JsonSerializer::ObjectScope element(w);
         }
         JsonSerializer::ObjectScope inner(w, "inner");
         w.WriteCString("n").WriteInt(1);
       },
       R"({"list":[{}],"inner":{"n":1}})"},
      {"FinishValue moves on without writing",
       [](JsonSerializer& w) {
         w.BeginObject().WriteCString("a").FinishValue().WriteCString("b").WriteInt(2);
         w.EndObject();
       },
       R"({"a":,"b":2})"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(Write(test.calls), test.text);
  }
}

TEST(JsonSerializer, SocketAddressesAsTheirCompactBytes) {
  const std::string text = Write([](JsonSerializer& w) {
    w.BeginArray().WriteString(SockAddr(0x0A000001, 0x1F90)).EndArray();
  });
  // The port's low byte 0x90 is no UTF-8: U+FFFD stands for it.
  EXPECT_EQ(text, "[\"\\n\\u0000\\u0000\\u0001\\u001f\xEF\xBF\xBD\"]");
}

TEST(JsonSerializer, TextIsAppendedToWhatTheVectorHeld) {
  EXPECT_EQ(Write([](JsonSerializer& w) { w.BeginArray().WriteInt(1).EndArray(); },
                  ByteVector("prefix:", 7)),
            "prefix:[1]");
  JsonSerializer writer(ByteVector("x", 1));
  writer.BeginArray().EndArray();
  ByteVector copy("old", 3);
  writer.CopyTo(copy);
  EXPECT_EQ(TextOf(copy), "x[]");
  EXPECT_EQ(TextOf(writer.Text()), "x[]");
}

TEST(JsonSerializer, ReopenAppendsToAFinishedText) {
  const struct {
    const char* text;
    const char* after;
  } cases[] = {
      {"{}", R"({"ts":5})"},
      {R"({"a":1})", R"({"a":1,"ts":5})"},
      {"[]", "[5]"},
      {"[1]", "[1,5]"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.text);
    JsonSerializer writer(ByteVector(test.text, strlen(test.text)));
    ASSERT_TRUE(writer.Reopen());
    if (test.text[0] == '{') writer.WriteCString("ts");
    writer.WriteInt64(5);
    if (test.text[0] == '{') {
      writer.EndObject();
    } else {
      writer.EndArray();
    }
    EXPECT_EQ(TextOf(writer.Text()), test.after);
  }
}

TEST(JsonSerializer, MisuseIsReportedWithoutHarm) {
  LogCapture capture;
  for (const char* text : {"", "x", "\"s\"", "{", "{\"a\":1} ", "[}"}) {
    SCOPED_TRACE(text);
    JsonSerializer writer(ByteVector(text, strlen(text)));
    EXPECT_FALSE(writer.Reopen());
    EXPECT_EQ(TextOf(writer.Text()), text);
  }
  EXPECT_EQ(capture.Count(), 6u);

  capture.Clear();
  EXPECT_EQ(Write([](JsonSerializer& w) { w.EndObject().EndArray().BeginArray().EndArray(); }),
            "[]");
  EXPECT_EQ(capture.Count(), 2u);
  EXPECT_TRUE(capture.Contains("JsonSerializer.cpp:"));
}

class JsonSerializerFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-json-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    path_ = (folder_ / "events.json").string();
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  static std::string Read(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
  }

  std::filesystem::path folder_;
  std::string path_;
};

TEST_F(JsonSerializerFile, SaveReplacesTheFileAndKeepsThePreviousOne) {
  JsonSerializer first{ByteVector()};
  first.BeginObject().WriteCString("v").WriteInt(1).EndObject();
  ASSERT_TRUE(first.SaveToFile(path_.c_str()));
  EXPECT_EQ(Read(path_), R"({"v":1})");

  JsonSerializer second{ByteVector()};
  second.BeginArray().EndArray();
  ASSERT_TRUE(second.SaveToFile(path_.c_str()));
  EXPECT_EQ(Read(path_), "[]");
  EXPECT_EQ(Read(path_ + ".old"), R"({"v":1})");
  EXPECT_FALSE(std::filesystem::exists(path_ + ".new"));

  struct stat info {};
  ASSERT_EQ(stat(path_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(JsonSerializerFile, SaveIntoAMissingFolderFails) {
  JsonSerializer writer{ByteVector()};
  writer.BeginObject().EndObject();
  EXPECT_FALSE(writer.SaveToFile((folder_ / "missing" / "x.json").c_str()));
  EXPECT_FALSE(writer.SaveToFile(nullptr));
}

TEST(Sha1Digest, DigestOfBytes) {
  EXPECT_EQ(Sha1Digest(ByteVector("abc", 3)).ToString(),
            "A9993E364706816ABA3E25717850C26C9CD0D89D");
  EXPECT_EQ(Sha1Digest(ByteVector()).ToString(), "DA39A3EE5E6B4B0D3255BFEF95601890AFD80709");
}

}  // namespace
