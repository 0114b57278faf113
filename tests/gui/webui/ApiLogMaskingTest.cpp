#include "gui/webui/ApiLogMasking.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>

#include "logging/LogSecrets.h"
#include "util/BencEntity.h"
#include "util/BencJsonParser.h"
#include "util/BencMask.h"
#include "util/UrlUtil.h"

namespace {

struct MaskCase {
  const char* input;
  const char* expected;
};

// The masking as the value model gives it: parsed, masked, written again.
std::string ThroughTheModel(const std::string& text) {
  BencJson::Parser parser;
  if (!parser.ParseText(text.data(), text.size())) return text;
  BencEntity& root = parser.Root();
  if (!root.IsList() || root.AsList().GetCount() == 0) return text;
  BencEntity& value = root.GetVectorUnchecked().front();
  value.RemoveSensitiveInfo();
  return value.ToJsonString();
}

// Random values as the agent's replies hold them, with keys that the
// masking acts on among plain ones, at any depth.
class ValueMaker {
 public:
  explicit ValueMaker(uint32_t seed) : random_(seed) {}

  BencEntity Make(int depth) {
    BencEntity value;
    switch (Pick(depth >= 4 ? 6 : 8)) {
      case 0:
        value.SetInt64(Int());
        break;
      case 1:
        value.SetDouble(Double());
        break;
      case 2:
      case 3: {
        const std::string text = Text();
        value.SetString(text.data(), text.size());
        break;
      }
      case 4:
        value.SetBool(Pick(2) == 0);
        break;
      case 5:
        value = BencEntity(BENC_NULL);
        break;
      case 6:
        value = BencEntity(BENC_LIST);
        for (int i = Pick(4); i > 0; --i) value.AsList().Append(Make(depth + 1));
        break;
      default:
        value = MakeDict(depth);
        break;
    }
    return value;
  }

  BencEntity MakeDict(int depth) {
    BencEntity value(BENC_DICT);
    for (int i = Pick(6); i > 0; --i) {
      const char* key = kKeys[Pick(sizeof(kKeys) / sizeof(kKeys[0]))];
      if (value.AsDict().Find(key) != nullptr) continue;
      // A secret is a string; any other value there is a fault of its
      // writer, which the model asserts: left to the model's own test.
      if (Bencoding::ClassifySensitiveKey(key) == Bencoding::SensitiveKeyKind::kSecret) {
        value.AsDict().InsertString(key, Secret());
      } else {
        value.AsDict().Insert(key, Make(depth + 1));
      }
    }
    return value;
  }

 private:
  static constexpr const char* kKeys[] = {
      "a",     "name",   "path", "secret",     "Secret",     "read_only", "key",
      "token", "password", "creds", "v",       "V",          "key_tokens", "Key_Tokens",
      "tokens", "x\xc3\xa9", "z", "",          "peer",       "\x7f",
  };

  int Pick(int count) { return static_cast<int>(random_() % static_cast<uint32_t>(count)); }

  int64_t Int() {
    switch (Pick(4)) {
      case 0:
        return std::numeric_limits<int64_t>::min();
      case 1:
        return std::numeric_limits<int64_t>::max();
      default:
        return static_cast<int64_t>(random_()) - (int64_t{1} << 31);
    }
  }

  double Double() {
    static const double kValues[] = {0.0,     -0.0, 0.1, 1.0 / 3, 2.5e-300,
                                     1e300,   -12345.0, 3.0, 1e21, 123456789012.5};
    return kValues[Pick(sizeof(kValues) / sizeof(kValues[0]))];
  }

  // Plain letters mostly, with the bytes the writer escapes or replaces.
  std::string Text() {
    static const std::string kPieces[] = {
        "abc",  "A",    "G",        "B",           "H",            "\"",     "\\",
        "/",    "\n",   "\x01",     "\x1f",        std::string(1, '\0'), "\xc3\xa9",
        "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xff", "\xed\xa0\x80", "\x7f", "0123456789abcdef"};
    std::string text;
    for (int i = Pick(6); i > 0; --i) text += kPieces[Pick(sizeof(kPieces) / sizeof(kPieces[0]))];
    return text;
  }

  const char* Secret() {
    static const char* kSecrets[] = {"AQWERTY", "BQWERTY", "GABC", "HABC", "DABC", "", "\"A"};
    return kSecrets[Pick(sizeof(kSecrets) / sizeof(kSecrets[0]))];
  }

  std::mt19937 random_;
};

// The agent's own replies take the one-pass road, and it gives what the
// model gives, byte for byte.
TEST(ApiLogMaskingTest, OwnRepliesAreMaskedInOnePassAsThroughTheModel) {
  ValueMaker maker(20261230);
  int masked = 0;
  for (int i = 0; i < 3000; ++i) {
    const std::string text = (i % 4 == 0 ? maker.Make(0) : maker.MakeDict(0)).ToJson();
    std::string fast = text;
    ASSERT_TRUE(MaskWrittenJson(fast)) << text;
    ASSERT_EQ(fast, ThroughTheModel(text)) << text;
    if (fast != text) ++masked;
    std::string usual = text;
    MaskSensitiveJson(usual);
    ASSERT_EQ(usual, fast);
  }
  // The values met masked keys often enough to mean something.
  EXPECT_GT(masked, 1000);
}

TEST(ApiLogMaskingTest, TextInAnotherFormIsLeftToTheModel) {
  const char* const kTexts[] = {
      R"({ "a":1})",                      // spacing
      "{\"a\":1}\n",                      // a trailing line end
      R"({"b":1,"a":2})",                 // keys out of order
      R"({"a":1,"a":2})",                 // a key twice
      R"({"secret":"A","secret":"B"})",   // a secret twice
      R"({"a\u0062":"AB"})",              // an escaped key
      R"({"secret\u0000x":"AB"})",        // a key cut at its NUL
      R"({"a":"\/"})",                    // escapes the writer does not use
      R"({"a":"\u0041"})",
      R"({"a":"\u000a"})",
      R"({"a":"\u001F"})",
      R"({"a":"\ud83d\ude00"})",
      R"({"a":1.50})",                    // doubles not in their shortest form
      R"({"a":1e5})",
      R"([-0])",
      R"([01])",
      R"([18446744073709551616])",        // beyond 64 bits
      R"([1.])",
      R"({"a":1}{"b":2})",                // two values
      "{\"a\":\"\x01\"}",                 // a raw control byte
      "{\"a\":\"\xff\"}",                 // not UTF-8
      "{\"a\":\"\xed\xa0\x80\"}",         // a surrogate in UTF-8
      "{\"a\":\"\\\0\"}",                 // a backslash before a NUL
      R"({"password":tru})",
      R"({"password":"x")",
      "",
  };
  for (const char* input : kTexts) {
    std::string text = input;
    EXPECT_FALSE(MaskWrittenJson(text)) << input;
    EXPECT_EQ(text, input);
    MaskSensitiveJson(text);
    EXPECT_EQ(text, ThroughTheModel(input)) << input;
  }
  // Nesting deeper than the one pass goes.
  const std::string deep = std::string(100, '[') + R"({"token":"t"})" + std::string(100, ']');
  std::string text = deep;
  EXPECT_FALSE(MaskWrittenJson(text));
  MaskSensitiveJson(text);
  EXPECT_EQ(text, std::string(100, '[') + R"({"token":"***"})" + std::string(100, ']'));
}

// What the one pass replaces where a walk is easy to get wrong: a
// credential's whole value, token texts only below "key_tokens" (any depth,
// any letter case), secrets by their first byte.
TEST(ApiLogMaskingTest, OnePassReplacesWhatTheModelMasks) {
  const MaskCase cases[] = {
      {R"({"creds":{"secret":"AB","x":[1,{"token":"t"}]},"z":"AB"})", R"({"creds":"***","z":"AB"})"},
      {R"({"key_tokens":[{"v":{"secret":"A"},"w":"x"},{"V":"y"}],"v":"kept"})",
       R"({"key_tokens":[{"v":"***","w":"x"},{"V":"***"}],"v":"kept"})"},
      {R"({"Key_Tokens":{"a":{"read_only":"BX","v":"t"}}})",
       R"({"Key_Tokens":{"a":{"read_only":"RO***","v":"***"}}})"},
      {R"({"key_tokens":"v","secret":"GAB"})", R"({"key_tokens":"v","secret":"RW***"})"},
      {R"([{"key":"HAB"},{"secret":"\"A"},{"secret":""}])",
       R"([{"key":"RO***"},{"secret":"***"},{"secret":"***"}])"},
      {R"({"a":"no secret here","b":[1,2.5,true,null,-7,"\u0001\n"]})",
       R"({"a":"no secret here","b":[1,2.5,true,null,-7,"\u0001\n"]})"},
  };
  for (const MaskCase& c : cases) {
    std::string text = c.input;
    EXPECT_TRUE(MaskWrittenJson(text)) << c.input;
    EXPECT_EQ(text, c.expected) << c.input;
    EXPECT_EQ(text, ThroughTheModel(c.input)) << c.input;
  }
}

TEST(ApiLogMaskingTest, JsonTextIsMaskedAndResortedOrKeptWhenNotJson) {
  const MaskCase cases[] = {
      // The secret's value goes, the other keys keep theirs and come out sorted.
      {R"({"z": 1, "secret": "QBCDEFGHIJKLMNOPQRSTUVWXYZ234567", "a": "x"})",
       R"({"a":"x","secret":"***","z":1})"},
      // Nested credentials are masked too.
      {R"({"folders":[{"name":"n","password":"hunter2"}]})",
       R"({"folders":[{"name":"n","password":"***"}]})"},
      // Looks like JSON but is not: logged as it is.
      {R"({"secret": "ABC", )", R"({"secret": "ABC", )"},
      {"plain text", "plain text"},
      {"", ""},
  };
  for (const MaskCase& c : cases) {
    std::string text = c.input;
    MaskSensitiveJson(text);
    EXPECT_EQ(text, c.expected) << c.input;
  }
}

TEST(ApiLogMaskingTest, QueryItemsWithSecretNamesAreReplacedByTheirNames) {
  const MaskCase cases[] = {
      {"name=anything&secret=ABCDEF", "name=anything&secret=[secret]"},
      {"action=getsyncfolders&token=t0k3n&t=1", "action=getsyncfolders&token=[token]&t=1"},
      {"Password=x", "Password=[Password]"},
      // Nothing sensitive: byte for byte unchanged, odd separators included.
      {"a=1&&b&c=", "a=1&&b&c="},
      // An empty name is not a secret name.
      {"=secret&x=1", "=secret&x=1"},
      // A sensitive word without "=" is not an item with a value.
      {"secret&a=1", "secret&a=1"},
  };
  for (const MaskCase& c : cases) {
    std::string text = c.input;
    MaskSensitiveQuery(text);
    EXPECT_EQ(text, c.expected) << c.input;
  }
}

// A client spells a query value as it likes: each byte written as itself
// when kept() says so, else as "%" and two digits of the given case; a blank
// as "+" when plusForBlank.
std::string ClientSpelling(const std::string& value, bool (*kept)(unsigned char), bool upper,
                           bool plusForBlank) {
  std::string out;
  for (const char c : value) {
    const auto byte = static_cast<unsigned char>(c);
    if (plusForBlank && byte == ' ') {
      out += '+';
    } else if (kept(byte)) {
      out += c;
    } else {
      out += '%';
      out += (upper ? "0123456789ABCDEF" : "0123456789abcdef")[byte >> 4];
      out += (upper ? "0123456789ABCDEF" : "0123456789abcdef")[byte & 0x0F];
    }
  }
  return out;
}

// A registered value (a web UI password) in a query item under a name that
// says nothing of a secret, in every spelling a browser, a script or a form
// gives it: masked whatever the spelling, the other items kept.
TEST(ApiLogMaskingTest, QueryValuesHoldingARegisteredSecretAreMaskedHoweverSpelled) {
  const std::string value = "QMw3b UI'pa!ss(w)*rd~9 x";
  LogSecrets::Instance().Add(value);
  struct Spelling {
    const char* client;
    std::string text;
  };
  const auto alnum = [](unsigned char c) { return std::isalnum(c) != 0; };
  const auto unreserved = [](unsigned char c) {
    return std::isalnum(c) != 0 || std::strchr("-._~", c) != nullptr;
  };
  const auto component = [](unsigned char c) {
    return std::isalnum(c) != 0 || std::strchr("-_.!~*'()", c) != nullptr;
  };
  const auto none = [](unsigned char) { return false; };
  const Spelling spellings[] = {
      {"the agent's query encoder", UrlEncode(value)},
      {"a form (blank as +)", ClientSpelling(value, unreserved, true, true)},
      {"a form, lower-case escapes", ClientSpelling(value, alnum, false, true)},
      {"a script's component encoder", ClientSpelling(value, component, true, false)},
      {"every byte, lower case", ClientSpelling(value, none, false, false)},
      {"only the blanks escaped",
       ClientSpelling(
           value, [](unsigned char c) { return c != ' '; }, true, false)},
  };
  for (const Spelling& spelling : spellings) {
    const std::string quoted = QuotedRequestUrl("/gui/?action=x&p=" + spelling.text + "&t=1");
    EXPECT_EQ(quoted, "/gui/?action=x&p=***&t=1") << spelling.client << ": " << spelling.text;
    std::string query = "p=" + spelling.text;
    MaskSensitiveQuery(query);
    EXPECT_EQ(query, "p=***") << spelling.client;
  }
  // The same spellings in a request's path, where "+" is itself.
  for (const Spelling& spelling : spellings) {
    if (spelling.text.find('+') != std::string::npos) continue;
    const std::string quoted = QuotedRequestUrl("/files/" + spelling.text + "/a.txt?t=1");
    EXPECT_EQ(quoted, "/files/***/a.txt?t=1") << spelling.client << ": " << spelling.text;
  }
  EXPECT_EQ(QuotedRequestUrl("/files/a+b%2Fc?q=%41"), "/files/a+b%2Fc?q=%41");
  // A value that holds no secret once decoded stays as it was spelled.
  std::string plain = "q=a+b%2Fc&r=%zz";
  MaskSensitiveQuery(plain);
  EXPECT_EQ(plain, "q=a+b%2Fc&r=%zz");
  LogSecrets::Instance().Remove(value);
}

}  // namespace
