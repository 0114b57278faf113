#include "util/Bencoding.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/UnexpectedErrors.h"
#include "logging/DebugOptions.h"
#include "logging/LogClass.h"
#include "logging/LogGlobal.h"
#include "support/BencBuilders.h"
#include "support/LogCapture.h"
#include "util/BencodedDict.h"

using namespace std::string_literals;

namespace {

BencEntity List(std::initializer_list<BencEntity> elements) {
  BencEntity list(BENC_LIST);
  for (const BencEntity& element : elements) list.Append(BencEntity(element));
  return list;
}

BencEntity Dict(std::initializer_list<std::pair<std::string, BencEntity>> entries) {
  BencEntity dict(BENC_DICT);
  for (const auto& [key, value] : entries) dict.Insert(key, BencEntity(value));
  return dict;
}

std::string WrittenBencode(const BencEntity& value) {
  const ByteVector bytes = Bencoding::Serialize(value);
  return std::string(bytes.begin(), bytes.end());
}

// Every string below value is of kind (keys are always owned); views lie
// inside [begin, end).
void ExpectStrings(const BencEntity& value, BencKind kind, const char* begin, const char* end) {
  if (value.IsString()) {
    EXPECT_EQ(value.GetKind(), kind);
    if (kind == BENC_STR_VIEW && value.GetStringView().size() != 0) {
      EXPECT_GE(value.GetStringView().data(), begin);
      EXPECT_LE(value.GetStringView().data() + value.GetStringView().size(), end);
    }
  } else if (value.IsList()) {
    for (const BencEntity& element : value.GetVectorUnchecked()) {
      ExpectStrings(element, kind, begin, end);
    }
  } else if (value.IsDict()) {
    for (const auto& entry : value.GetMapUnchecked()) ExpectStrings(entry.second, kind, begin, end);
  } else if (value.GetKind() != BENC_NONE) {
    EXPECT_EQ(value.GetKind(), BENC_BIGINT);
  }
}

// Both parsers over input. A failure must reset out; success must give the
// same value in both modes, with owned strings or views as the mode says.
struct ParseResult {
  bool parsed;
  size_t consumed;
  std::string written;  // the value written back; "-" for no value
};

ParseResult ParseBothWays(const std::string& input) {
  ParseResult results[2];
  for (int inPlace = 0; inPlace < 2; ++inPlace) {
    BencEntity out = Str("earlier");
    const char* begin = input.data();
    const char* end = begin + input.size();
    const char* stop = inPlace ? Bencoding::ParseInPlace(begin, input.size(), out)
                               : Bencoding::Parse(begin, out, end);
    ParseResult& result = results[inPlace];
    result.parsed = stop != nullptr;
    if (!result.parsed) {
      EXPECT_EQ(out.GetKind(), BENC_NONE);
      continue;
    }
    result.consumed = static_cast<size_t>(stop - begin);
    if (input.empty()) {
      // Nothing read: the output is left as it was.
      EXPECT_EQ(out.GetStringView(), "earlier");
      result.written = "-";
      continue;
    }
    ExpectStrings(out, inPlace ? BENC_STR_VIEW : BENC_STR, begin, end);
    result.written = WrittenBencode(out);
  }
  EXPECT_EQ(results[0].parsed, results[1].parsed);
  if (results[0].parsed && results[1].parsed) {
    EXPECT_EQ(results[0].consumed, results[1].consumed);
    EXPECT_EQ(results[0].written, results[1].written);
  }
  return results[0];
}

// ---- Writing ----

TEST(BencodingWriter, WritesEachKindAsBencoding) {
  BencEntity view;
  static const char kBytes[] = "viewed";
  view.SetStringView(kBytes, 6);
  BencEntity small;
  small.SetInt(-5);
  BencEntity yes;
  yes.SetBool(true);
  BencEntity no;
  no.SetBool(false);
  const std::string longText(1000, 'x');
  const struct {
    BencEntity value;
    std::string bytes;
  } cases[] = {
      {Dict({{"b", Int64(1)}, {"a", Int64(2)}}), "d1:ai2e1:bi1ee"},
      {yes, "i1e"},
      {no, "i0e"},
      {small, "i-5e"},
      {Int64(0), "i0e"},
      {Int64(INT64_MAX), "i9223372036854775807e"},
      {Int64(INT64_MIN), "i-9223372036854775808e"},
      {Str(""), "0:"},
      {Str("a\0b"s), "3:a\0b"s},
      {view, "6:viewed"},
      {Str(longText), "1000:" + longText},
      {BencEntity(BENC_LIST), "le"},
      {BencEntity(BENC_DICT), "de"},
      {List({Int64(1), Str("spam"), List({}), Dict({{"k", List({Int64(-1)})}})}),
       "li1e4:spamled1:kli-1eeee"},
      // Key order is unsigned byte order; a key is written whole, bytes after
      // a NUL included.
      {Dict({{"\xff", Int64(1)}, {"B", Int64(2)}, {"a\0z"s, Int64(3)}, {"", Int64(4)}}),
       "d0:i4e1:Bi2e3:a\0zi3e1:\xffi1ee"s},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WrittenBencode(c.value), c.bytes);
  }
}

TEST(BencodingWriter, KindsWithoutBencodingAreReportedAndLeftOut) {
  BencEntity target = Int64(7);
  BencEntity reference;
  reference.SetReference(&target);
  BencEntity raw;
  raw.SetRawView("raw", 3);
  BencEntity list(BENC_LIST);
  list.Append(Int64(1));
  list.Append(BencEntity(BENC_DOUBLE));
  list.Append(BencEntity(BENC_NULL));
  list.Append(BencEntity(BENC_INVALID));
  list.Append(std::move(reference));
  list.Append(std::move(raw));
  BencEntity dict(BENC_DICT);
  dict.Insert("a", BencEntity(BENC_NULL));
  dict.Insert("b", Int64(2));
  dict.Insert("c", BencEntity(BENC_DOUBLE));

  LogCapture capture(0xFFFFFFFF);
  EXPECT_EQ(WrittenBencode(list), "li1ee");
  EXPECT_EQ(capture.Count(), 5u);
  // The entry goes as a whole: a key without its value would break the rest.
  EXPECT_EQ(WrittenBencode(dict), "d1:bi2ee");
  EXPECT_EQ(capture.Count(), 7u);
  BencEntity parsed;
  EXPECT_TRUE(Bencoding::ParseAll("d1:bi2ee", 8, parsed));
}

TEST(BencodingWriterDeathTest, WritingNoValueEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BencEntity list(BENC_LIST);
  list.Append(BencEntity());
  EXPECT_DEATH(WrittenBencode(list), "");
  EXPECT_DEATH(WrittenBencode(BencEntity()), "");
}

TEST(BencodingWriter, SerializeToAppendsAndSerializeStartsWithRoom) {
  ByteVector out(reinterpret_cast<const unsigned char*>("xy"), 2);
  Bencoding::SerializeTo(out, Str("spam"));
  Bencoding::SerializeTo(out, Int64(3));
  EXPECT_EQ(std::string(out.begin(), out.end()), "xy4:spami3e");
  EXPECT_GE(Bencoding::Serialize(Int64(1)).capacity(), 4096u);

  // Growth past the reserved room keeps every byte.
  BencEntity big(BENC_LIST);
  for (int i = 0; i < 3000; ++i) big.Append(Str(std::string(static_cast<size_t>(i % 50), 'q')));
  const ByteVector bytes = Bencoding::Serialize(big);
  BencEntity back;
  ASSERT_TRUE(Bencoding::ParseAll(reinterpret_cast<const char*>(bytes.data()), bytes.size(), back));
  EXPECT_TRUE(back.Equals(big));
}

TEST(BencodedDictSerialize, WritesADictionaryAndAnythingElseWithAnAssertion) {
  LogCapture capture(0xFFFFFFFF);
  const ByteVector dict = Dict({{"a", Int64(1)}}).AsDict().Serialize();
  EXPECT_EQ(std::string(dict.begin(), dict.end()), "d1:ai1ee");
  EXPECT_EQ(capture.Count(), 0u);
  const ByteVector list = List({Int64(1)}).AsDict().Serialize();
  EXPECT_EQ(std::string(list.begin(), list.end()), "li1ee");
  EXPECT_EQ(capture.Count(), 1u);
}

// ---- Parsing ----

TEST(BencodingParser, ReadsTokensAsTheAgentAlwaysHas) {
  const std::string digits20 = "12345678901234567890";
  const struct {
    std::string input;
    bool parsed;
    std::string written;  // "-": no value
    size_t consumed;
  } cases[] = {
      {"", true, "-", 0},
      // Integers.
      {"i42e", true, "i42e", 4},
      {"i-0e", true, "i0e", 4},
      {"i007e", true, "i7e", 5},
      {"i-007e", true, "i-7e", 6},
      {"i42", true, "i42e", 3},
      {"i42x", true, "i42e", 3},
      {"i42:", true, "i42e", 3},
      {"ie", false, "", 0},
      {"i-e", false, "", 0},
      {"i+1e", false, "", 0},
      {"i e", false, "", 0},
      {"i", false, "", 0},
      {"i-", false, "", 0},
      {"i99999999999999999999e", true, "i0e", 22},
      {"i9223372036854775807e", true, "i9223372036854775807e", 21},
      {"i-9223372036854775808e", true, "i-9223372036854775808e", 22},
      {"i9223372036854775808e", true, "i0e", 21},
      {"i-9223372036854775809e", true, "i0e", 22},
      // Around the 18 digits that are read without a range check.
      {"i999999999999999999e", true, "i999999999999999999e", 20},
      {"i-999999999999999999e", true, "i-999999999999999999e", 21},
      {"i9999999999999999999e", true, "i0e", 21},
      {"i000000000000000000009e", true, "i9e", 23},
      // More than 13 sign and digit characters before ":": the first 13,
      // and reading goes on at the 15th character after the "i".
      {"i12345678901234:", true, "i1234567890123e", 15},
      {"i-1234567890123:", true, "i-123456789012e", 15},
      {"i" + digits20 + ":", true, "i1234567890123e", 15},
      {"i1234567890123:", true, "i1234567890123e", 14},
      {"i-123456789012:", true, "i-123456789012e", 14},
      // Strings.
      {"4:spam", true, "4:spam", 6},
      {"04:spam", true, "4:spam", 7},
      {"0:", true, "0:", 2},
      {":", true, "0:", 1},
      {"4:spamtail", true, "4:spam", 6},
      {"3:a\0b"s, true, "3:a\0b"s, 5},
      {"5:spam", false, "", 0},
      {"-1:x", false, "", 0},
      {"+1:x", false, "", 0},
      {"4x:spam", false, "", 0},
      {"spam", false, "", 0},
      {"4", false, "", 0},
      {"4294967296:", true, "0:", 11},
      {"4294967296:x", true, "0:", 11},
      {"99999999999999999999999:", true, "0:", 24},
      {"4294967295:abc", false, "", 0},
      {"e", false, "", 0},
      {"x", false, "", 0},
      // Lists and dictionaries.
      {"le", true, "le", 2},
      {"de", true, "de", 2},
      {"l", false, "", 0},
      {"d", false, "", 0},
      {"li1e", false, "", 0},
      {"li1ei2ee", true, "li1ei2ee", 8},
      {"l4:spami42elee", true, "l4:spami42elee", 14},
      {"li42xe", false, "", 0},
      {"di1ei2ee", false, "", 0},
      {"dlei1ee", false, "", 0},
      {"ddei1ee", false, "", 0},
      {"d1:ai1e1:ai2ee", true, "d1:ai1ee", 14},
      {"d1:bi1e1:ai2ee", true, "d1:ai2e1:bi1ee", 14},
      // Keys match as C strings: "a\0x" is the key "a" seen before.
      {"d1:ai1e3:a\0xi2ee"s, true, "d1:ai1ee", 16},
      {"d1:a", false, "", 0},
      {"d1:ai1e", false, "", 0},
      {"d1:ale", false, "", 0},
      {"d1:alee", true, "d1:alee", 7},
      {"d0:0:e", true, "d0:0:e", 6},
      {"d:i1ee", true, "d0:i1ee", 6},
      {"i1ei2e", true, "i1e", 3},
  };
  LogCapture capture(0xFFFFFFFF);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.input));
    const ParseResult result = ParseBothWays(c.input);
    ASSERT_EQ(result.parsed, c.parsed);
    if (!c.parsed) continue;
    EXPECT_EQ(result.written, c.written);
    EXPECT_EQ(result.consumed, c.consumed);
  }
  // The parsers themselves log nothing, failures included.
  EXPECT_EQ(capture.Count(), 0u);
}

// depth copies of open (which opens opened containers), inner, and the "e"s
// that close them all.
std::string Nested(const std::string& open, const std::string& inner, size_t depth,
                   size_t opened = 1) {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  text.append(depth * opened, 'e');
  return text;
}

TEST(BencodingParser, NestingStopsAt512Levels) {
  EXPECT_TRUE(ParseBothWays(Nested("l", "", 512)).parsed);
  EXPECT_FALSE(ParseBothWays(Nested("l", "", 513)).parsed);
  EXPECT_TRUE(ParseBothWays(Nested("d1:k", "i1e", 512)).parsed);
  EXPECT_FALSE(ParseBothWays(Nested("d1:k", "i1e", 513)).parsed);
  EXPECT_TRUE(ParseBothWays(Nested("ld1:k", "i1e", 256, 2)).parsed);
  EXPECT_FALSE(ParseBothWays(Nested("ld1:k", "le", 256, 2)).parsed);
  // The depth counts open containers, not how many came before.
  std::string wide = "l";
  for (int i = 0; i < 100; ++i) wide += Nested("l", "i1e", 511);
  wide += "e";
  EXPECT_TRUE(ParseBothWays(wide).parsed);
  // A hostile depth fails without running the stack out.
  EXPECT_FALSE(ParseBothWays(std::string(1000000, 'l')).parsed);
  EXPECT_FALSE(ParseBothWays(Nested("d0:", "", 1000000)).parsed);
}

TEST(BencodingParser, EntryPointsReadOnlyTheFirstValue) {
  const std::string twoValues = "i1ei2e";
  BencEntity value;
  EXPECT_EQ(Bencoding::Parse(twoValues.data(), value, twoValues.data() + twoValues.size()),
            twoValues.data() + 3);
  EXPECT_EQ(value.GetInt64(0), 1);
  EXPECT_FALSE(Bencoding::ParseAll(twoValues.data(), twoValues.size(), value));
  EXPECT_TRUE(Bencoding::ParseAll("i1e", 3, value));
  EXPECT_FALSE(Bencoding::ParseAll("i1", 1, value));
  BencEntity nothing;
  EXPECT_TRUE(Bencoding::ParseAll("", 0, nothing));
  EXPECT_EQ(nothing.GetKind(), BENC_NONE);

  EXPECT_EQ(Bencoding::ParseByteVector(ByteVector(), value), nullptr);
  const ByteVector bytes("4:spamx", 7);
  EXPECT_EQ(Bencoding::ParseByteVector(bytes, value),
            reinterpret_cast<const char*>(bytes.data()) + 6);
  EXPECT_EQ(value.GetKind(), BENC_STR);
  EXPECT_EQ(value.GetStringView(), "spam");
}

TEST(BencodingParser, DictionaryAndValueConstructors) {
  LogCapture capture(0xFFFFFFFF);
  bool parsed = true;
  BencEntity notDict = BencodedDict::Parse("i1e", 3, &parsed);
  EXPECT_FALSE(parsed);
  EXPECT_TRUE(notDict.IsDict());
  EXPECT_TRUE(notDict.GetMapUnchecked().empty());
  BencEntity broken = BencodedDict::Parse("d1:a", 4, &parsed);
  EXPECT_FALSE(parsed);
  EXPECT_TRUE(broken.IsDict());
  const std::string text = "d1:a4:spame";
  BencEntity dict = BencodedDict::Parse(text.data(), text.size(), &parsed);
  EXPECT_TRUE(parsed);
  EXPECT_EQ(dict.Find("a")->GetKind(), BENC_STR_VIEW);
  EXPECT_EQ(dict.Find("a")->GetStringView().data(), text.data() + 6);
  EXPECT_TRUE(BencodedDict::Parse(text.data(), text.size()).IsDict());

  BencEntity integer = BencodedDict::FromBytes("i1e", 3);
  EXPECT_EQ(integer.GetKind(), BENC_BIGINT);
  EXPECT_EQ(integer.GetInt64(0), 1);
  BencEntity copied = BencodedDict::FromBytes(text.data(), text.size());
  EXPECT_EQ(copied.Find("a")->GetKind(), BENC_STR);
  EXPECT_EQ(capture.Count(), 0u);
  BencEntity empty = BencodedDict::FromBytes("", 0);
  EXPECT_TRUE(empty.IsDict());
  EXPECT_EQ(capture.Count(), 1u);
  EXPECT_TRUE(BencodedDict::FromBytes("d", 1).IsDict());

  BencEntity view = BencEntity::Parse(text.data() + 4, 6);
  EXPECT_EQ(view.GetKind(), BENC_STR_VIEW);
  EXPECT_EQ(view.GetStringView(), "spam");
  EXPECT_EQ(BencEntity::Parse("x", 1).GetKind(), BENC_NONE);
  EXPECT_EQ(BencEntity::Parse("", 0).GetKind(), BENC_NONE);
}

TEST(BencodingParserDeathTest, AFailureStopsTheProcessWhenDecodeErrorsAreListed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::function<void()> failures[] = {
      [] {
        const char* text = "i";
        BencEntity out;
        Bencoding::Parse(text, out, text + 1);
      },
      [] {
        BencEntity out;
        Bencoding::ParseInPlace("l", 1, out);
      },
      [] { BencodedDict::Parse("d", 1); },
      [] {
        BencEntity out;
        Bencoding::ParseCompressed(out, "junk", 4, 100);
      },
  };
  for (const auto& failure : failures) {
    EXPECT_DEATH(
        {
          LogStartEarly();
          DebugOptions::Create();
          setenv("QUORVEX_SYNC_UNEXPECTED_ERRORS", "BencodingDecode", 1);
          UnexpectedErrors::Init();
          failure();
        },
        "Unexpected errors: unexpected error BencodingDecode, stop");
  }
}

// ---- Round trips ----

class RandomValues {
 public:
  explicit RandomValues(uint32_t seed) : random_(seed) {}

  BencEntity Make(int depth) {
    switch (Below(depth >= 6 ? 5 : 7)) {
      case 0:
        return Int64(RandomInteger());
      case 1: {
        BencEntity value;
        value.SetInt(static_cast<int32_t>(random_()));
        return value;
      }
      case 2: {
        BencEntity value;
        value.SetBool(Below(2) == 0);
        return value;
      }
      case 3:
        return Str(Bytes(Below(8) == 0 ? 2000 : 40, true));
      case 4: {
        static const std::string kViewed(4096, 'v');
        BencEntity value;
        value.SetStringView(kViewed.data(), Below(100));
        return value;
      }
      case 5: {
        BencEntity list(BENC_LIST);
        for (size_t n = Below(6); n > 0; --n) list.Append(Make(depth + 1));
        return list;
      }
      default: {
        BencEntity dict(BENC_DICT);
        for (size_t n = Below(6); n > 0; --n) dict.Insert(Bytes(10, false), Make(depth + 1));
        return dict;
      }
    }
  }

 private:
  size_t Below(size_t bound) { return random_() % bound; }

  int64_t RandomInteger() {
    switch (Below(3)) {
      case 0:
        return static_cast<int64_t>(Below(100)) - 50;
      case 1:
        return static_cast<int64_t>(random_());
      default: {
        const int64_t edges[] = {0, INT64_MIN, INT64_MAX, INT32_MIN, INT32_MAX, -1};
        return edges[Below(6)];
      }
    }
  }

  // Keys have no NUL: a NUL would make two random keys the same key.
  std::string Bytes(size_t maxLength, bool withNul) {
    std::string bytes(Below(maxLength + 1), '\0');
    for (char& byte : bytes) {
      byte = static_cast<char>(withNul ? random_() : 1 + random_() % 255);
    }
    return bytes;
  }

  std::mt19937_64 random_;
};

TEST(BencodingRoundTrip, RandomValuesReadBackEqualInBothModes) {
  RandomValues values(42);
  for (int round = 0; round < 300; ++round) {
    const BencEntity value = values.Make(0);
    const std::string bytes = WrittenBencode(value);
    for (int inPlace = 0; inPlace < 2; ++inPlace) {
      BencEntity back;
      const char* stop = inPlace
                             ? Bencoding::ParseInPlace(bytes.data(), bytes.size(), back)
                             : Bencoding::Parse(bytes.data(), back, bytes.data() + bytes.size());
      ASSERT_EQ(stop, bytes.data() + bytes.size());
      EXPECT_TRUE(back.Equals(value)) << round;
      EXPECT_EQ(WrittenBencode(back), bytes);
    }
  }
}

// ---- Damaged input ----

// A folder's state as a peer might send it, damaged in every way a byte can be.
class BencodingDamage : public ::testing::Test {
 protected:
  void SetUp() override {
    BencEntity files(BENC_LIST);
    for (int i = 0; i < 4; ++i) {
      files.Append(Dict({{"name", Str("file-" + std::to_string(i) + ".txt")},
                         {"size", Int64(1000 * i - 1)},
                         {"hash", Str(std::string(20, static_cast<char>(0xA0 + i)))},
                         {"tags", List({Str("x"), Int64(i)})}}));
    }
    document_ =
        WrittenBencode(Dict({{"files", files}, {"peer", Str("peer\0id"s)}, {"version", Int64(3)}}));
  }

  std::string document_;
};

TEST_F(BencodingDamage, EveryTruncationFails) {
  ASSERT_TRUE(ParseBothWays(document_).parsed);
  for (size_t length = 1; length < document_.size(); ++length) {
    EXPECT_FALSE(ParseBothWays(document_.substr(0, length)).parsed) << length;
  }
}

TEST_F(BencodingDamage, EveryChangedByteFailsOrReadsAStableValue) {
  const char replacements[] = {'e', ':', '9', '0', 'i', 'l', 'd', '-', 'x', '\0', '\xff'};
  for (size_t position = 0; position < document_.size(); ++position) {
    for (char replacement : replacements) {
      std::string damaged = document_;
      damaged[position] = replacement;
      const ParseResult result = ParseBothWays(damaged);
      if (!result.parsed) continue;
      // What was read writes and reads back the same.
      const ParseResult again = ParseBothWays(result.written);
      EXPECT_TRUE(again.parsed);
      EXPECT_EQ(again.written, result.written);
    }
  }
}

TEST_F(BencodingDamage, HostileLengthsFailWithoutAllocatingThem) {
  const std::string cases[] = {
      "d4:name4294967295:" + document_,
      "l2147483648:abce",
      "d4294967290:ke",
      "d1:k" + std::string(100000, '9') + ":xe",
  };
  for (const std::string& input : cases) {
    EXPECT_FALSE(ParseBothWays(input).parsed);
  }
}

}  // namespace
