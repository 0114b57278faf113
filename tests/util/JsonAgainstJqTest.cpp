// Every JSON text our writers produce is read by jq, which must accept it and
// see the structure the text was meant to hold.

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "util/BencEntity.h"
#include "util/BencJsonParser.h"
#include "util/JsonSerializer.h"

namespace {

BencEntity Int64(int64_t value) {
  BencEntity entity;
  entity.SetInt64(value);
  return entity;
}

BencEntity Double(double value) {
  BencEntity entity;
  entity.SetDouble(value);
  return entity;
}

BencEntity Str(const std::string& text) {
  BencEntity entity;
  entity.SetString(text.data(), text.size());
  return entity;
}

BencEntity Bool(bool value) {
  BencEntity entity;
  entity.SetBool(value);
  return entity;
}

std::string AllControlBytes() {
  std::string bytes;
  for (int c = 0; c < 0x20; ++c) bytes.push_back(static_cast<char>(c));
  return bytes + "\x7F";
}

std::string AllControlBytesEscaped() {
  std::string json = "\"";
  for (int c = 0; c < 0x20; ++c) {
    char escape[8];
    snprintf(escape, sizeof(escape), "\\u%04X", c);
    json += escape;
  }
  return json + "\\u007F\"";
}

class JsonAgainstJq : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-jq-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // jq's compact, key-sorted reading of the text; fails the test when jq
  // rejects it. "jq -e" also checks that the text is not null or false.
  std::string Jq(const std::string& json) {
    const std::string path = (folder_ / "input.json").string();
    {
      std::ofstream file(path, std::ios::binary | std::ios::trunc);
      file.write(json.data(), static_cast<std::streamsize>(json.size()));
    }
    const bool nullOrFalse = json == "null" || json == "false";
    const std::string command =
        std::string("jq ") + (nullOrFalse ? "" : "-e ") + "-c -S . '" + path + "' 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
      ADD_FAILURE() << "cannot run jq";
      return std::string();
    }
    std::string output;
    char buffer[4096];
    for (size_t got; (got = fread(buffer, 1, sizeof(buffer), pipe)) > 0;)
      output.append(buffer, got);
    const int status = pclose(pipe);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "jq rejects " << json << ": " << output;
    return output;
  }

  // jq reads in our text what it reads in the expected text, and so does
  // our reader.
  void Check(const std::string& ours, const std::string& expected) {
    SCOPED_TRACE(ours);
    EXPECT_EQ(Jq(ours), Jq(expected));
    BencJson::Parser parser;
    ASSERT_TRUE(parser.ParseText(ours.data(), ours.size())) << parser.Error();
    EXPECT_EQ(parser.Root().ToJson(), JsonToBencList("[" + expected + "]").ToJson());
  }

  std::filesystem::path folder_;
};

TEST_F(JsonAgainstJq, ValuesWrittenAsJson) {
  BencEntity mixed(BENC_DICT);
  mixed.InsertString("name", "caf\xC3\xA9 \"quoted\"");
  mixed.Insert("nothing", BencEntity());
  mixed.Insert("half", Double(0.5));
  BencEntity* items = mixed.InsertList("items");
  items->AppendInt(1);
  items->AppendDict()->InsertBool("ok", true);
  items->Append(BencEntity(BENC_NULL));
  items->AppendList()->AppendList();
  mixed.InsertString("a\"b\\c\n", "key escapes");
  BencEntity target(BENC_DICT);
  target.InsertInt("t", 3);
  BencEntity reference;
  reference.SetReference(&target);
  BencEntity view;
  view.SetStringView("viewed\t", 7);

  struct Case {
    BencEntity value;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({Str(AllControlBytes()), AllControlBytesEscaped()});
  cases.push_back(
      {Str("\"quotes\" \\back\\slashes\\ /slash/"), R"("\"quotes\" \\back\\slashes\\ \/slash\/")"});
  cases.push_back({Str("\xC3\xA9\xE4\xB8\xAD\xF0\x9F\x98\x80"), R"("\u00e9\u4e2d\ud83d\ude00")"});
  cases.push_back({Str(""), R"("")"});
  cases.push_back({BencEntity(BENC_LIST), "[ ]"});
  cases.push_back({BencEntity(BENC_DICT), "{ }"});
  cases.push_back({Int64(0), "0"});
  cases.push_back({Int64(-1), "-1"});
  cases.push_back({Int64(9000000000), "9000000000"});
  cases.push_back({Int64(std::numeric_limits<int64_t>::max()), "9223372036854775807"});
  cases.push_back({Int64(std::numeric_limits<int64_t>::min()), "-9223372036854775808"});
  cases.push_back({Double(2.5), "2.5"});
  cases.push_back({Double(1.0), "1.0"});
  cases.push_back({Double(-0.0), "-0.0"});
  cases.push_back({Double(1e300), "1E300"});
  cases.push_back({Double(5e-324), "4.9406564584124654e-324"});
  cases.push_back({Double(0.1), "0.1"});
  cases.push_back({Double(-123456.789e-20), "-1.23456789e-15"});
  cases.push_back({Double(std::numeric_limits<double>::quiet_NaN()), "null"});
  cases.push_back({BencEntity(), "null"});
  cases.push_back({BencEntity(BENC_NULL), "null"});
  cases.push_back({Bool(false), "false"});
  cases.push_back({Bool(true), "true"});
  cases.push_back({std::move(mixed),
                   R"({"name":"café \"quoted\"","nothing":null,"half":0.5,
                       "items":[1,{"ok":true},null,[[]]],"a\"b\\c\n":"key escapes"})"});
  cases.push_back({std::move(reference), R"({"t":3})"});
  cases.push_back({std::move(view), R"("viewed\t")"});

  for (const Case& test : cases) {
    const std::string ours = test.value.ToJson();
    Check(ours, test.expected);
    // What our reader makes of our text is written back as the same text.
    EXPECT_EQ(JsonToBenc(ours).ToJson(), ours);
  }
}

// Strings pass bytes from 0x80 up unchanged, UTF-8 or not: jq reads a stray
// byte as U+FFFD, while our reader, which checks UTF-8, refuses the text.
TEST_F(JsonAgainstJq, BytesThatAreNoUtf8PassUnchanged) {
  const std::string ours = Str("a\xFF").ToJson();
  EXPECT_EQ(ours, "\"a\xFF\"");
  EXPECT_EQ(Jq(ours), Jq(R"("a\ufffd")"));
  EXPECT_EQ(JsonToBenc(ours).GetKind(), BENC_NONE);
}

TEST_F(JsonAgainstJq, TextsOfTheStreamingWriter) {
  const struct {
    std::function<void(JsonSerializer&)> calls;
    const char* expected;
  } cases[] = {
      {[](JsonSerializer& w) {
         w.BeginObject().WriteCString("a").WriteInt(1).WriteCString("b").BeginArray();
         w.WriteInt(2).WriteInt(3).EndArray().EndObject();
       },
       R"({"a":1,"b":[2,3]})"},
      {[](JsonSerializer& w) {
         const std::string controls = AllControlBytes();
         w.BeginObject().WriteString(controls).WriteString(controls).EndObject();
       },
       nullptr},
      {[](JsonSerializer& w) {
         w.BeginArray().WriteInt(INT32_MIN).WriteUInt(UINT32_MAX).WriteInt64(INT64_MIN);
         w.WriteBool(true).WriteCString("\xC3\xA9\\\"").BeginObject().EndObject();
         w.BeginArray().EndArray().EndArray();
       },
       R"([-2147483648,4294967295,-9223372036854775808,true,"é\\\"",{},[]])"},
      {[](JsonSerializer& w) {
         JsonSerializer::ObjectScope message(w);
         JsonSerializer::ArrayScope events(w, "events");
         for (int i = 0; i < 3; ++i) {
           JsonSerializer::ObjectScope event(w);
           w.WriteCString("id").WriteInt(i).WriteCString("path").WriteCString("/a\tb");
         }
       },
       R"({"events":[{"id":0,"path":"/a\tb"},{"id":1,"path":"/a\tb"},
                     {"id":2,"path":"/a\tb"}]})"},
  };
  for (const auto& test : cases) {
    JsonSerializer writer{ByteVector()};
    test.calls(writer);
    const ByteVector text = writer.TakeText();
    const std::string ours(text.begin(), text.end());
    if (test.expected != nullptr) {
      Check(ours, test.expected);
    } else {
      const std::string key = AllControlBytesEscaped();
      Check(ours, "{" + key + ":" + key + "}");
    }
  }

  JsonSerializer reopened(ByteVector("{\"a\":1}", 7));
  ASSERT_TRUE(reopened.Reopen());
  reopened.WriteCString("ts").WriteInt64(1700000000123).WriteCString("confirmId");
  reopened.WriteCString("7").EndObject();
  const ByteVector text = reopened.TakeText();
  Check(std::string(text.begin(), text.end()), R"({"a":1,"confirmId":"7","ts":1700000000123})");
}

}  // namespace
