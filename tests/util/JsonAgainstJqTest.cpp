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
#include <random>
#include <string>
#include <vector>

#include "net/util/SockAddr.h"
#include "support/BencBuilders.h"
#include "support/RunTool.h"
#include "util/BencEntity.h"
#include "util/BencJsonParser.h"
#include "util/JsonSerializer.h"

namespace {

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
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

// Bytes that belong to no well-formed UTF-8 character become U+FFFD, one for
// each byte, so that jq and our reader both take the text and read the same.
TEST_F(JsonAgainstJq, BytesThatAreNoUtf8BecomeReplacementCharacters) {
  const struct {
    std::string bytes;
    const char* expected;
  } cases[] = {
      {"a\xFF", R"("a\ufffd")"},
      {"\xC0\x80", R"("\ufffd\ufffd")"},                        // overlong NUL
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},              // a surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},    // above U+10FFFF
      {"\xE2\x82x\xE2\x82", R"("\ufffd\ufffdx\ufffd\ufffd")"},  // cut sequences
      {"\xF4\x8F\xBF\xBF\xEF\xBF\xBF", R"("\udbff\udfff\uffff")"},
  };
  for (const auto& test : cases) {
    const std::string ours = Str(test.bytes).ToJson();
    Check(ours, test.expected);
    JsonSerializer writer{ByteVector()};
    writer.BeginArray().WriteString(test.bytes).EndArray();
    const ByteVector text = writer.TakeText();
    Check(std::string(text.begin(), text.end()), std::string("[") + test.expected + "]");
  }
}

// One of the byte strings below: pieces that make every case common
// (printable and escaped ASCII, whole characters of each length, and the
// bytes that break them: stray and cut sequences, surrogates, overlong forms,
// values above U+10FFFF, bytes of any value).
std::string RandomPiece(std::mt19937_64& random) {
  const auto below = [&random](uint32_t bound) { return static_cast<uint32_t>(random() % bound); };
  const auto encode = [](uint32_t value) {
    std::string bytes;
    if (value < 0x800) {
      bytes = {static_cast<char>(0xC0 | (value >> 6)), static_cast<char>(0x80 | (value & 0x3F))};
    } else if (value < 0x10000) {
      bytes = {static_cast<char>(0xE0 | (value >> 12)),
               static_cast<char>(0x80 | ((value >> 6) & 0x3F)),
               static_cast<char>(0x80 | (value & 0x3F))};
    } else {
      bytes = {static_cast<char>(0xF0 | (value >> 18)),
               static_cast<char>(0x80 | ((value >> 12) & 0x3F)),
               static_cast<char>(0x80 | ((value >> 6) & 0x3F)),
               static_cast<char>(0x80 | (value & 0x3F))};
    }
    return bytes;
  };
  const uint32_t firsts[] = {0x80, 0x800, 0x10000};
  const uint32_t ends[] = {0x800, 0x10000, 0x110000};
  const size_t kind = below(3);
  const uint32_t character = firsts[kind] + below(ends[kind] - firsts[kind]);
  switch (below(9)) {
    case 0:
      return std::string(1, static_cast<char>(0x20 + below(0x5F)));
    case 1:
      return std::string(1, "\"\\\x7F"[below(3)]);
    case 2:
      return std::string(1, static_cast<char>(below(0x20)));
    case 3:
    case 4:
      return encode(character);
    case 5:
      return encode(character).substr(0, 1 + kind - below(static_cast<uint32_t>(kind) + 1));
    case 6:
      return std::string(1, static_cast<char>(0x80 + below(0x80)));
    case 7: {
      // A surrogate, an overlong form of an ASCII or 2-byte value, or a
      // value above U+10FFFF, each in the form a careless encoder writes.
      const uint32_t surrogate = 0xD800 + below(0x800);
      const uint32_t ascii = below(0x80);
      const std::string forms[] = {
          encode(surrogate),
          {static_cast<char>(0xC0 | (ascii >> 6)), static_cast<char>(0x80 | (ascii & 0x3F))},
          {'\xE0', static_cast<char>(0x80 | below(0x20)), static_cast<char>(0x80 | below(0x40))},
          {static_cast<char>(0xF4 + below(4)), static_cast<char>(0x90 + below(0x30)), '\x80',
           '\x80'},
      };
      return forms[below(4)];
    }
    default: {
      std::string bytes;
      for (uint32_t count = 1 + below(4); count > 0; --count)
        bytes.push_back(static_cast<char>(below(256)));
      return bytes;
    }
  }
}

std::string RandomBytes(std::mt19937_64& random) {
  std::string bytes;
  for (size_t pieces = random() % 10; pieces > 0; --pieces) bytes += RandomPiece(random);
  return bytes;
}

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    hex.push_back(kDigits[static_cast<unsigned char>(c) >> 4]);
    hex.push_back(kDigits[static_cast<unsigned char>(c) & 0x0F]);
  }
  return hex;
}

// Reads lines of strings in hexadecimal ("." before each): pairs of a key and
// a value, and after them, when the count is odd, one more value. Writes for
// each line the JSON text of [[value, {key: value}], ..., value] with Python's
// own writer, in ASCII, each byte that is no UTF-8 read as U+FFFD.
constexpr char kExpectedTexts[] = R"(import codecs, json, sys
codecs.register_error("perbyte", lambda e: ("\ufffd" * (e.end - e.start), e.end))
for line in open(sys.argv[1]):
    texts = [bytes.fromhex(t[1:]).decode("utf-8", "perbyte") for t in line.split()]
    out = [[texts[i + 1], {texts[i]: texts[i + 1]}] for i in range(0, len(texts) - 1, 2)]
    if len(texts) % 2:
        out.append(texts[-1])
    print(json.dumps(out, ensure_ascii=True))
)";

// Random byte strings, UTF-8 or not, as keys and values through every JSON
// writer: jq and our reader both take each text and read in it what they
// read in Python's text of the same strings.
TEST_F(JsonAgainstJq, RandomByteStringsThroughEveryWriter) {
  const uint64_t seed = std::random_device()();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);

  std::string ours;
  std::string lines;
  const auto add = [&](const std::string& text, const std::vector<std::string>& strings) {
    ours += text + "\n";
    for (const std::string& bytes : strings) lines += " ." + Hex(bytes);
    lines += "\n";
  };
  for (int round = 0; round < 100; ++round) {
    std::vector<std::pair<std::string, std::string>> pairs(random() % 5);
    // A digit and a colon first, so that no key is one that the sanitised
    // text masks or writes in hexadecimal.
    for (size_t i = 0; i < pairs.size(); ++i) {
      pairs[i].first = std::to_string(i) + ":" + RandomBytes(random);
      pairs[i].second = RandomBytes(random);
    }

    // Dictionary keys are C strings: they end at their first NUL.
    BencEntity values(BENC_LIST);
    std::vector<std::string> cutKeys;
    for (const auto& [key, value] : pairs) {
      auto* pair = values.AppendList();
      pair->AppendString(value.data(), value.size());
      pair->AppendDict()->InsertString(key, value);
      cutKeys.push_back(key.c_str());
      cutKeys.push_back(value);
    }
    add(values.ToJson(), cutKeys);
    add(values.ToJsonString(), cutKeys);
    add(values.ToSanitizedJson(), cutKeys);

    JsonSerializer writer{ByteVector()};
    std::vector<std::string> streamed;
    {
      JsonSerializer::ArrayScope outer(writer);
      for (const auto& [key, value] : pairs) {
        JsonSerializer::ArrayScope pair(writer);
        writer.WriteString(value).BeginObject().WriteString(key).WriteString(value).EndObject();
        streamed.push_back(key);
        streamed.push_back(value);
      }
      const SockAddr address(static_cast<uint32_t>(random()), static_cast<uint16_t>(random()));
      writer.WriteString(address);
      uint8_t compact[SockAddr::kMaxCompactSize];
      streamed.emplace_back(reinterpret_cast<const char*>(compact),
                            address.ToCompact(compact, true));
    }
    const ByteVector text = writer.TakeText();
    add(std::string(text.begin(), text.end()), streamed);
  }

  const std::string oursPath = (folder_ / "ours.json").string();
  const std::string linesPath = (folder_ / "strings.txt").string();
  const std::string scriptPath = (folder_ / "expected.py").string();
  for (const auto& [path, bytes] : {std::pair{oursPath, ours}, std::pair{linesPath, lines},
                                    std::pair{scriptPath, std::string(kExpectedTexts)}}) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(file.good()) << path;
  }
  const ToolResult expected = RunTool({"python3", scriptPath, linesPath});
  ASSERT_EQ(expected.exitCode, 0);
  const std::string expectedPath = (folder_ / "expected.json").string();
  {
    std::ofstream file(expectedPath, std::ios::binary | std::ios::trunc);
    file << expected.output;
  }

  // jq reads the texts as one stream, one line of output for each.
  const ToolResult jqOurs = RunTool({"jq", "-c", "-S", ".", oursPath});
  const ToolResult jqExpected = RunTool({"jq", "-c", "-S", ".", expectedPath});
  ASSERT_EQ(jqOurs.exitCode, 0);
  ASSERT_EQ(jqExpected.exitCode, 0);
  const std::vector<std::string> oursRead = Lines(jqOurs.output);
  const std::vector<std::string> expectedRead = Lines(jqExpected.output);
  const std::vector<std::string> oursTexts = Lines(ours);
  const std::vector<std::string> expectedTexts = Lines(expected.output);
  ASSERT_EQ(oursRead.size(), oursTexts.size());
  ASSERT_EQ(expectedRead.size(), oursTexts.size());
  ASSERT_EQ(expectedTexts.size(), oursTexts.size());
  for (size_t i = 0; i < oursTexts.size(); ++i) {
    SCOPED_TRACE(oursTexts[i]);
    EXPECT_EQ(oursRead[i], expectedRead[i]);
    BencJson::Parser parser;
    ASSERT_TRUE(parser.ParseText(oursTexts[i].data(), oursTexts[i].size())) << parser.Error();
    EXPECT_EQ(parser.Root().ToJson(), JsonToBencList("[" + expectedTexts[i] + "]").ToJson());
  }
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
