/*
 * Pins down how one typed setting value behaves: what input it takes, how it is written to a
 * dictionary, and how it is copied, compared and visited. The conversion tests hand tables of
 * labelled inputs to one shared checker, which runs Set on a new value per row and looks at the
 * result, the value and the change mask together. Later tests write values out and feed the
 * written form back through Set, so reading and writing are held to the same text forms. The last
 * two parts put the same calls under a process-wide comma locale and under concurrent readers with
 * a single writing thread.
 */
#include "core/TransferSettings.h"

#include <gtest/gtest.h>
#include <locale.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "support/BencBuilders.h"
#include "support/CompiledLocales.h"
#include "support/LogCapture.h"
#include "util/BencEntity.h"
#include "util/BencJsonParser.h"

namespace {

using Milliseconds = std::chrono::milliseconds;
using StringList = std::vector<std::string>;
template <typename T>
using TypedVal = TransferSettings::TypedVal<T>;

constexpr uint64_t kIndex = 7;
// Must not be zero: the table checks tell "mask gained the flags" from "mask untouched" by
// comparing against this value and 0.
constexpr uint32_t kFlags = 0x141;

// Takes a view rather than a C string so that a row can pass a length and keep an embedded NUL:
// {"1\0x", 3} arrives as three characters, where a bare literal would end after "1".
BencEntity Text(std::string_view text) {
  BencEntity value;
  value.TakeString(std::string(text));
  return value;
}

// JSON for structured inputs: lists and read-only forms.
BencEntity JsonValue(const char* json) {
  return JsonToBenc(json);
}

template <typename T>
struct SetCase {
  const char* label;
  BencEntity input;
  bool taken;
  T expected;  // the value after Set; the initial value when refused
};

// Set of each case on a fresh value holding initial: its result, the value
// afterwards, and the change mask, which gains the flags exactly when the
// stored value changed.
template <typename T>
void CheckSetCases(const T& initial, const std::vector<SetCase<T>>& cases) {
  LogCapture log;  // lists with a non-text element report an assertion
  for (const SetCase<T>& c : cases) {
    // A new value per row keeps rows independent; otherwise an accepted input would become the
    // starting point of the next row.
    TypedVal<T> value(kIndex, "key", kFlags, false, initial);
    uint32_t mask = 0;
    EXPECT_EQ(value.Set(&c.input, &mask), c.taken) << c.label;
    // For a refused row the expected field is not read, which is why such rows can hold {} or ""
    // there; the value is compared with the initial one instead.
    EXPECT_EQ(value.GetValue(), c.taken ? c.expected : initial) << c.label;
    // Being taken and changing the value are separate outcomes. Setting 5 on a value that already
    // holds 5 returns true, yet the mask has to stay 0.
    EXPECT_EQ(mask, c.taken && !(c.expected == initial) ? kFlags : 0u) << c.label;
    EXPECT_FALSE(value.IsReadOnly()) << c.label;
  }
}

TEST(TransferSettingsValue, BoolTakesBooleansFittingIntegersAndItsSixWords) {
  // Starts from false, so an accepted true shows up in both the value and the mask. 2^32 has 32
  // zero low bits, so cutting it down would quietly give false; the row demands a refusal instead.
  CheckSetCases<bool>(false, {
                                 {"boolean", Bool(true), true, true},
                                 {"integer 2", Int(2), true, true},
                                 {"64-bit 1", Int64(1), true, true},
                                 {"64-bit -1", Int64(-1), true, true},
                                 {"2^32: no 32-bit number", Int64(4294967296), false, false},
                                 {"\"True\"", Text("True"), true, true},
                                 {"\"true\"", Text("true"), true, true},
                                 {"\"1\"", Text("1"), true, true},
                                 {"\"yes\"", Text("yes"), false, false},
                                 {"\"TRUE\"", Text("TRUE"), false, false},
                                 {"\"1\" and more after a NUL", Text({"1\0x", 3}), false, false},
                                 {"empty text", Text(""), false, false},
                                 {"list", JsonValue("[1]"), false, false},
                             });
  // Starts from true, because an accepted false on an initial false would leave the value and the
  // mask just as they were.
  CheckSetCases<bool>(true, {
                                {"integer 0", Int(0), true, false},
                                {"\"0\"", Text("0"), true, false},
                                {"\"false\"", Text("false"), true, false},
                                {"\"False\"", Text("False"), true, false},
                            });
}

TEST(TransferSettingsValue, IntTakesNumbersThatFit32Bits) {
  // The accepted range runs from -2^31 to 2^32 - 1, with the upper half wrapping to negative:
  // 4294967295 - 4294967296 = -1. Beyond that, input is refused rather than truncated; 2^32 + 1
  // would otherwise come out as 1. Text follows the same range, with the base taken from its
  // prefix, so "010" is 8. The lowest int is spelled -2147483647 - 1 because 2147483648 does not
  // fit an int literal.
  CheckSetCases<int>(5, {
                            {"integer", Int(-7), true, -7},
                            {"64-bit that fits", Int64(4294967295), true, -1},
                            {"64-bit 2^32 + 1", Int64(4294967297), false, 5},
                            {"64-bit below -2^31", Int64(-2147483649), false, 5},
                            {"hexadecimal", Text("0x10"), true, 16},
                            {"octal", Text("010"), true, 8},
                            {"2^32 - 1 as text", Text("4294967295"), true, -1},
                            {"-2^31 as text", Text("-2147483648"), true, -2147483647 - 1},
                            {"2^32 as text", Text("4294967296"), false, 5},
                            {"hexadecimal 2^32 (low bits 0)", Text("0x100000000"), false, 5},
                            {"\"0x\"", Text("0x"), false, 5},
                            {"trailing letters", Text("12abc"), false, 5},
                            {"a NUL inside",
                             Text({"7\0"
                                   "9",
                                   3}),
                             false, 5},
                            {"empty text", Text(""), false, 5},
                            {"boolean", Bool(true), false, 5},
                            {"same value", Int(5), true, 5},
                        });
}

TEST(TransferSettingsValue, DoubleTakesOnlyWholeFiniteNumberTexts) {
  // Very small numbers split in two: the least subnormal is still a representable double and is
  // taken, while 0x1p-2000 lies below it, would collapse to zero and is refused. Hexadecimal text
  // counts as a number, 0x1.8p1 being 1.5 x 2 = 3. The integer row equals the initial 1.0, so
  // there only the return value shows the refusal.
  CheckSetCases<double>(1.0, {
                                 {"text 2.5", Text("2.5"), true, 2.5},
                                 {"negative", Text("-0.25"), true, -0.25},
                                 {"exponent", Text("1e-3"), true, 0.001},
                                 {"hexadecimal", Text("0x1.8p1"), true, 3.0},
                                 {"subnormal", Text("4.9406564584124654e-324"), true,
                                  std::numeric_limits<double>::denorm_min()},
                                 {"integer", Int(1), false, 1.0},
                                 {"\"0x\"", Text("0x"), false, 1.0},
                                 {"hexadecimal underflow", Text("0x1p-2000"), false, 1.0},
                                 {"overflow", Text("1e400"), false, 1.0},
                                 {"trailing letters", Text("1.5abc"), false, 1.0},
                                 {"comma", Text("1,5"), false, 1.0},
                                 {"nan", Text("nan"), false, 1.0},
                                 {"infinity", Text("inf"), false, 1.0},
                                 {"empty text", Text(""), false, 1.0},
                             });
}

TEST(TransferSettingsValue, DurationTakesOnlyDecimalDigitTexts) {
  // The bound is the largest signed 64-bit count. One more, 2^63, has to be refused and not wrap
  // to a negative duration. Signs, blanks and units fail too, so "+5" is no substitute for "5".
  CheckSetCases<Milliseconds>(
      Milliseconds(1), {
                           {"500", Text("500"), true, Milliseconds(500)},
                           {"2^63 - 1", Text("9223372036854775807"), true, Milliseconds(INT64_MAX)},
                           {"2^63", Text("9223372036854775808"), false, {}},
                           {"500ms", Text("500ms"), false, {}},
                           {"-5", Text("-5"), false, {}},
                           {"+5", Text("+5"), false, {}},
                           {"blank first", Text(" 5"), false, {}},
                           {"empty text", Text(""), false, {}},
                           {"integer", Int(1500), false, {}},
                       });
}

TEST(TransferSettingsValue, StringTakesTextsOnly) {
  // An empty text is a real value that replaces "old", not a sign of missing input. The NUL row is
  // compared over all three characters, so a copy that ended at the NUL would fail it.
  CheckSetCases<std::string>("old", {
                                        {"text", Text("new"), true, "new"},
                                        {"empty text", Text(""), true, ""},
                                        {"NUL kept", Text({"a\0b", 3}), true, {"a\0b", 3}},
                                        {"integer", Int(1), false, ""},
                                        {"list", JsonValue("[\"a\"]"), false, ""},
                                    });
}

TEST(TransferSettingsValue, StringListTakesListsAndJsonArrayTexts) {
  // An element that is not text becomes an empty string instead of being dropped, so the later
  // elements keep their positions: ["a",5,"c"] gives "a", "", "c". An empty array is accepted and
  // clears the list, whereas an object is refused even though it is valid JSON.
  CheckSetCases<StringList>(
      {"x"}, {
                 {"JSON array", Text("[\"a\",\"b\"]"), true, {"a", "b"}},
                 {"empty JSON array", Text("[]"), true, {}},
                 {"list", JsonValue("[\"c\"]"), true, {"c"}},
                 {"list with a number", JsonValue("[\"a\",5,\"c\"]"), true, {"a", "", "c"}},
                 {"not JSON", Text("a"), false, {}},
                 {"JSON object", Text("{\"a\":\"b\"}"), false, {}},
                 {"integer", Int(1), false, {}},
             });
}

TEST(TransferSettingsValue, ReadOnlyFormSetsTheValueAndTheFlag) {
  struct Case {
    const char* json;
    bool taken;
  };
  // A form is taken only when "ro" is present and true and "value" would itself be accepted. With
  // "ro" false or absent the whole form is refused, even if its value is a good number.
  const Case cases[] = {
      {R"({"ro":1,"value":3})", true},
      {R"({"ro":true,"value":"15"})", true},
      {R"({"ro":0,"value":3})", false},
      {R"({"ro":false,"value":3})", false},
      {R"({"value":3})", false},
      {R"({"ro":true})", false},
      {R"({"ro":true,"value":"x"})", false},
  };
  for (const Case& c : cases) {
    TypedVal<int> value(kIndex, "key", kFlags, false, 1);
    const BencEntity input = JsonValue(c.json);
    // The mask argument is optional; these calls pass null.
    EXPECT_EQ(value.Set(&input, nullptr), c.taken) << c.json;
    // The flag has to move together with the value. If {"ro":true,"value":"x"} set the flag before
    // its value was refused, the setting would end up locked on its old content.
    EXPECT_EQ(value.IsReadOnly(), c.taken) << c.json;
    if (!c.taken) {
      EXPECT_EQ(value.GetValue(), 1) << c.json;
    }
  }
  TypedVal<int> value(kIndex, "key", kFlags, false, 1);
  const BencEntity form = JsonValue(R"({"ro":1,"value":3})");
  ASSERT_TRUE(value.Set(&form, nullptr));
  EXPECT_EQ(value.GetValue(), 3);
  const BencEntity plain = Int(4);
  // Set does not look at the read-only flag, so a caller that wants to honour the flag must ask
  // IsReadOnly before it calls.
  ASSERT_TRUE(value.Set(&plain, nullptr)) << "the value itself keeps no one out";
  EXPECT_TRUE(value.IsReadOnly()) << "a plain value leaves the flag as it is";
}

TEST(TransferSettingsValue, DoublesAreWrittenInTheirShortestRoundTripForm) {
  struct Case {
    double number;
    const char* text;
  };
  const Case cases[] = {
      {0.5, "0.5"}, {0.1, "0.1"}, {2.0, "2"}, {-0.25, "-0.25"}, {1e300, "1e+300"}};
  for (const Case& c : cases) {
    BencEntity dict(BENC_DICT);
    // WriteAs stores under the key it is given, here "k", and not under the value's own name
    // "key", which Write uses in the loop below.
    TypedVal<double>(kIndex, "key", kFlags, false, c.number).WriteAs("k", dict);
    EXPECT_EQ(dict.AsDict().GetString("k"), c.text);
  }
  // Numbers that lose bits when too few digits are written. 0.1 + 0.2 needs 0.30000000000000004; a
  // shorter "0.3" would read back as a neighbouring double.
  const double hard[] = {0.1 + 0.2,
                         1.0 / 3.0,
                         DBL_MAX,
                         DBL_MIN,
                         -DBL_MIN,
                         DBL_EPSILON,
                         std::numeric_limits<double>::denorm_min(),
                         123456789.123456789};
  for (double number : hard) {
    BencEntity dict(BENC_DICT);
    TypedVal<double>(kIndex, "key", kFlags, false, number).Write(dict);
    TypedVal<double> back(kIndex, "key", kFlags, false, 0.0);
    ASSERT_TRUE(back.Set(dict.Find("key"), nullptr)) << dict.AsDict().GetString("key");
    // Exact equality is intended: a tolerance would hide the loss of the last bit that this loop
    // looks for.
    EXPECT_EQ(back.GetValue(), number) << dict.AsDict().GetString("key");
  }
}

// Every type written and read back gives an equal value; a key already in the
// dictionary keeps its entry except for lists.
TEST(TransferSettingsValue, WrittenFormsReadBackEqual) {
  std::vector<std::unique_ptr<TransferSettings::BaseVal>> values;
  values.push_back(std::make_unique<TypedVal<bool>>(1, "b", kFlags, false, true));
  values.push_back(std::make_unique<TypedVal<int>>(2, "i", kFlags, false, -1));
  values.push_back(std::make_unique<TypedVal<double>>(3, "d", kFlags, false, 0.8));
  values.push_back(
      std::make_unique<TypedVal<Milliseconds>>(4, "m", kFlags, false, Milliseconds(1500)));
  values.push_back(std::make_unique<TypedVal<std::string>>(5, "s", kFlags, false, "a;b"));
  values.push_back(
      std::make_unique<TypedVal<StringList>>(6, "l", kFlags, false, StringList{"x", "", "y"}));

  BencEntity dict(BENC_DICT);
  for (const auto& value : values) value->Write(dict);
  // Doubles and durations appear as text because Set takes those two types from text only. The
  // keys come out sorted, not in the order of the writes.
  EXPECT_EQ(dict.ToJson(), R"({"b":true,"d":"0.8","i":-1,"l":["x","","y"],"m":"1500","s":"a;b"})");
  for (const auto& value : values) {
    // Cloning through the base class gives a target of the right type without the loop having to
    // know T.
    const std::unique_ptr<TransferSettings::BaseVal> back = value->Clone();
    BencEntity other(BENC_DICT);
    value->Write(other);
    ASSERT_TRUE(back->Set(other.Find(value->GetName()), nullptr)) << value->GetName();
    EXPECT_TRUE(back->Equals(*value)) << value->GetName();
  }

  BencEntity existing =
      JsonValue(R"({"b":"old","d":"old","i":"old","l":"old","m":"old","s":"old"})");
  for (const auto& value : values) value->Write(existing);
  EXPECT_EQ(existing.ToJson(),
            R"({"b":"old","d":"old","i":"old","l":["x","","y"],"m":"old","s":"old"})");
}

TEST(TransferSettingsValue, CloneCopiesEverythingAndStandsAlone) {
  TypedVal<StringList> list(9, "names", kFlags, true, {"a", "b"});
  const std::unique_ptr<TransferSettings::BaseVal> copy = list.Clone();
  EXPECT_EQ(copy->GetIndex(), 9u);
  EXPECT_EQ(copy->GetName(), "names");
  EXPECT_EQ(copy->GetFlags(), kFlags);
  EXPECT_TRUE(copy->IsReadOnly());
  EXPECT_EQ(copy->GetType(), typeid(StringList));
  EXPECT_TRUE(copy->Equals(list));

  const BencEntity other = JsonValue(R"(["c"])");
  // The copy is read-only and still accepts a plain list. Checking the original afterwards shows
  // that the two share no storage.
  ASSERT_TRUE(copy->Set(&other, nullptr));
  EXPECT_FALSE(copy->Equals(list));
  // The extra parentheses keep the macro from splitting its argument at the comma inside the
  // braces.
  EXPECT_EQ(list.GetValue(), (StringList{"a", "b"}));

  TypedVal<bool> flag(1, "f", TS_FLAG_RESTART_CORE | TS_FLAG_CHANGED, false, true);
  EXPECT_TRUE(flag.Clone()->Equals(flag));
  EXPECT_TRUE(flag.RequiresCoreRestart());
  EXPECT_FALSE(TypedVal<bool>(1, "f", 0x241, false, true).RequiresCoreRestart());
}

TEST(TransferSettingsValue, EqualsWantsTheSameTypeAndValue) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Values are compared as ==  does it, so a NaN differs even from another NaN.
  EXPECT_FALSE(
      TypedVal<double>(1, "d", 1, false, nan).Equals(TypedVal<double>(1, "d", 1, false, nan)));
  // Index, name, flags and the read-only state all differ here and play no part in equality.
  EXPECT_TRUE(
      TypedVal<double>(1, "d", 1, false, 0.5).Equals(TypedVal<double>(2, "e", 3, true, 0.5)));
  // 1 == true and 1 == 1.0 hold in C++ after conversion, so the types have to be compared as well
  // as the values.
  EXPECT_FALSE(TypedVal<int>(1, "n", 1, false, 1).Equals(TypedVal<bool>(1, "n", 1, false, true)));
  EXPECT_FALSE(TypedVal<int>(1, "n", 1, false, 1).Equals(TypedVal<double>(1, "n", 1, false, 1.0)));
  // Lengths count: "ab" and "ab" followed by a NUL look alike as C strings but are different
  // values.
  EXPECT_FALSE(TypedVal<std::string>(1, "s", 1, false, "ab")
                   .Equals(TypedVal<std::string>(1, "s", 1, false, {"ab\0", 3})));
  // Lists are compared element by element; joining {"a", "b"} would make it look the same as
  // {"ab"}.
  EXPECT_FALSE(TypedVal<StringList>(1, "l", 1, false, {"a", "b"})
                   .Equals(TypedVal<StringList>(1, "l", 1, false, {"ab"})));
  EXPECT_FALSE(TypedVal<StringList>(1, "l", 1, false, {"a"})
                   .Equals(TypedVal<StringList>(1, "l", 1, false, {"a", ""})));
  EXPECT_TRUE(TypedVal<Milliseconds>(1, "m", 1, false, Milliseconds(3))
                  .Equals(TypedVal<Milliseconds>(1, "m", 1, false, Milliseconds(3))));
}

// Names the type each visit reached.
class KindVisitor : public TransferSettings::IVisitor {
 public:
  // One override per supported type, each leaving its own word in kind, so the word tells which
  // overload was reached.
  void Visit(const TypedVal<std::string>&) override { kind = "string"; }
  void Visit(const TypedVal<bool>&) override { kind = "boolean"; }
  void Visit(const TypedVal<int>&) override { kind = "number"; }
  void Visit(const TypedVal<double>&) override { kind = "double"; }
  void Visit(const TypedVal<StringList>&) override { kind = "stringList"; }
  void Visit(const TypedVal<Milliseconds>&) override { kind = "milliseconds"; }
  std::string kind;
};

TEST(TransferSettingsValue, AcceptCallsTheVisitOfItsType) {
  // One visitor serves all six calls. Consecutive checks expect different words, so an Accept that
  // called nothing would leave the previous word behind and fail.
  KindVisitor visitor;
  TypedVal<bool>(1, "", 1, false, true).Accept(visitor);
  EXPECT_EQ(visitor.kind, "boolean");
  TypedVal<int>(1, "", 1, false, 0).Accept(visitor);
  EXPECT_EQ(visitor.kind, "number");
  TypedVal<double>(1, "", 1, false, 0).Accept(visitor);
  EXPECT_EQ(visitor.kind, "double");
  TypedVal<Milliseconds>(1, "", 1, false, {}).Accept(visitor);
  EXPECT_EQ(visitor.kind, "milliseconds");
  TypedVal<std::string>(1, "", 1, false, "").Accept(visitor);
  EXPECT_EQ(visitor.kind, "string");
  TypedVal<StringList>(1, "", 1, false, {}).Accept(visitor);
  EXPECT_EQ(visitor.kind, "stringList");
}

// A process whose LC_NUMERIC writes "2,5": a German locale compiled into a
// folder of the test's own.
class TransferSettingsValueInCommaLocale : public testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string at once, since the next setlocale call may overwrite the buffer
    // returned here. It comes before the assertions because TearDown runs even when one of them
    // fails, and needs the name.
    saved_ = setlocale(LC_ALL, nullptr);
    ASSERT_NE(setlocale(LC_ALL, "de_DE.UTF-8"), nullptr);
    ASSERT_STREQ(localeconv()->decimal_point, ",");
  }
  // The locale belongs to the whole process, so without this later tests in the same run would
  // also see the comma.
  void TearDown() override { setlocale(LC_ALL, saved_.c_str()); }

  // As a member it is constructed before SetUp asks for the locale and destroyed after TearDown
  // has switched back.
  CompiledLocales locales_{{"de_DE.UTF-8"}};
  std::string saved_;
};

TEST_F(TransferSettingsValueInCommaLocale, DoublesAreReadAndWrittenWithAPoint) {
  // Confirms that the locale is really in force: strtod stops at the point and returns 2. Without
  // this the checks below could pass under a plain locale.
  EXPECT_EQ(strtod("2.5", nullptr), 2.0) << "the C library reads with the locale's comma";

  TypedVal<double> value(kIndex, "key", kFlags, false, 0.0);
  const BencEntity text = Text("2.5");
  ASSERT_TRUE(value.Set(&text, nullptr));
  EXPECT_EQ(value.GetValue(), 2.5);
  const BencEntity comma = Text("2,5");
  // The comma is refused even where the locale uses it, and the 2.5 set before survives, as the
  // written text below shows.
  EXPECT_FALSE(value.Set(&comma, nullptr));

  BencEntity dict(BENC_DICT);
  value.Write(dict);
  EXPECT_EQ(dict.AsDict().GetString("key"), "2.5");
}

// Readers on other threads see whole values while the owner replaces them:
// a torn or freed text would not read as one of the two, or ASan would stop.
TEST(TransferSettingsValue, TextsAndListsReadSoundlyWhileTheOwnerWrites) {
  // Both texts are too long for the inline buffer of the common string implementations, so
  // replacing one involves heap memory. Their different letters and lengths make a mixture
  // recognisable.
  const std::string first(200, 'a');
  const std::string second(300, 'b');
  TypedVal<std::string> text(kIndex, "text", kFlags, false, first);
  TypedVal<StringList> list(kIndex, "list", kFlags, false, {first});
  const TypedVal<std::string> reference(kIndex, "text", kFlags, false, second);

  std::atomic<bool> done{false};
  std::atomic<int> started{0};
  std::atomic<int> badReads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      started.fetch_add(1);
      // The body runs before done is tested, so each reader makes at least one pass however soon
      // the writer finishes.
      do {
        // Held in a local object, so both comparisons judge the same text even if the owner
        // replaces the value between them.
        const std::string seen = text.GetValue();
        if (seen != first && seen != second) badReads.fetch_add(1);
        const StringList seenList = list.GetValue();
        if (seenList.size() != 1 || (seenList[0] != first && seenList[0] != second)) {
          badReads.fetch_add(1);
        }
        // The results of these calls are not needed; they are here so that comparing, writing and
        // cloning also overlap with Set. The dictionary is local to the thread, which leaves the
        // two values as the shared objects.
        text.Equals(reference);
        BencEntity dict(BENC_DICT);
        list.Write(dict);
        text.Clone();
      } while (!done.load());
    });
  }
  while (started.load() < 4) std::this_thread::yield();

  // The second text comes first because the values start out holding the first. Each Set therefore
  // brings a real change: i = 0 stores second, i = 1 stores first, and so on.
  const BencEntity texts[] = {Text(second), Text(first)};
  BencEntity lists[2] = {BencEntity(BENC_LIST), BencEntity(BENC_LIST)};
  lists[0].AppendString(second.c_str());
  lists[1].AppendString(first.c_str());
  for (int i = 0; i < 20000; ++i) {
    EXPECT_TRUE(text.Set(&texts[i % 2], nullptr));
    EXPECT_TRUE(list.Set(&lists[i % 2], nullptr));
  }
  // Has to precede the joins, as the readers loop until they see it.
  done.store(true);
  for (std::thread& reader : readers) reader.join();
  EXPECT_EQ(badReads.load(), 0);
}

}  // namespace
