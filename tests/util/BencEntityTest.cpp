#include "util/BencEntity.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "support/BencBuilders.h"
#include "support/LogCapture.h"

// The operations under test write no log line but their non-fatal assertions,
// so a capture's line count is the number of assertions raised.

namespace {

BencEntity View(const char* text) {
  BencEntity entity;
  entity.SetStringView(text, strlen(text));
  return entity;
}

TEST(BencEntity, IntegerGettersReadTheWordOfIntegerKindsOnly) {
  EXPECT_EQ(Int(-1).GetInt64(0), -1);
  EXPECT_EQ(Int(-1).GetInt(0), -1);
  EXPECT_EQ(Int64(4294967296).GetInt(5), 0);
  EXPECT_EQ(Int64(4294967296).GetInt64(5), 4294967296);
  EXPECT_TRUE(Int64(4294967296).GetBool(false));
  EXPECT_EQ(Int64(-2).GetInt(0), -2);

  // Booleans are not integers for GetInt and GetInt64, but GetBool reads them.
  EXPECT_EQ(Bool(true).GetInt(7), 7);
  EXPECT_EQ(Bool(true).GetInt64(7), 7);
  EXPECT_TRUE(Bool(true).GetBool(false));
  EXPECT_FALSE(Bool(false).GetBool(true));

  for (const BencEntity& other : {BencEntity(), Str("12"), View("1"), BencEntity(BENC_DICT)}) {
    EXPECT_EQ(other.GetInt(9), 9);
    EXPECT_EQ(other.GetInt64(9), 9);
    EXPECT_TRUE(other.GetBool(true));
  }
}

struct ParseCase {
  const char* text;
  bool reads;
  int64_t value;
};

TEST(BencEntity, TextsReadOnlyAsWholeStrictDecimals) {
  const ParseCase cases[] = {
      {"0012", true, 12},
      {"-0", true, 0},
      {"42", true, 42},
      {"-17", true, -17},
      {"9223372036854775807", true, INT64_MAX},
      {"-9223372036854775808", true, INT64_MIN},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"99999999999999999999", false, 0},
      {"+5", false, 0},
      {"5 ", false, 0},
      {" 5", false, 0},
      {"", false, 0},
      {"-", false, 0},
      {"--1", false, 0},
      {"1e3", false, 0},
      {"0x10", false, 0},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.text);
    for (const BencEntity& text : {Str(c.text), View(c.text)}) {
      const std::optional<int64_t> parsed = text.GetInt64FromString();
      ASSERT_EQ(parsed.has_value(), c.reads);
      if (c.reads) {
        EXPECT_EQ(*parsed, c.value);
      }
      EXPECT_EQ(text.GetIntParsed(-99), c.reads ? c.value : -99);
      EXPECT_EQ(text.GetBoolParsed(true), c.reads ? c.value != 0 : true);
      EXPECT_EQ(text.GetBoolParsed(false), c.reads && c.value != 0);
    }
  }
  // A NUL inside the text stops nothing: the text does not read whole.
  EXPECT_FALSE(Str(std::string("1\0", 2)).GetInt64FromString().has_value());
}

TEST(BencEntity, ParsedGettersByKind) {
  EXPECT_EQ(Int(-3).GetIntParsed(0), -3);
  EXPECT_EQ(Int64(1LL << 40).GetIntParsed(0), 1LL << 40);
  EXPECT_EQ(Bool(true).GetIntParsed(-1), -1);
  EXPECT_FALSE(Int(5).GetInt64FromString().has_value());
  EXPECT_FALSE(Bool(true).GetInt64FromString().has_value());
  EXPECT_TRUE(Bool(true).GetBoolParsed(false));
  EXPECT_FALSE(Int64(0).GetBoolParsed(true));
  EXPECT_TRUE(BencEntity().GetBoolParsed(true));
  EXPECT_FALSE(BencEntity(BENC_LIST).GetBoolParsed(false));
}

TEST(BencEntity, StringAccessByKind) {
  const std::string bytes("a\0b", 3);
  const BencEntity owned = Str(bytes);
  EXPECT_EQ(owned.GetKind(), BENC_STR);
  EXPECT_EQ(owned.GetString(), bytes);
  EXPECT_EQ(owned.GetStringRef(), bytes);
  EXPECT_EQ(owned.GetStringView(), bytes);
  EXPECT_EQ(owned.GetStringData(), owned.GetStringUnchecked().data());

  const char buffer[] = "viewed";
  BencEntity view;
  view.SetStringView(buffer, 4);
  EXPECT_EQ(view.GetString(), "view");
  EXPECT_EQ(view.GetStringData(), buffer);
  EXPECT_EQ(&view.GetStringRef(), &BencEntity::SharedEmptyString());

  const BencEntity number = Int(1);
  EXPECT_EQ(number.GetString(), "");
  EXPECT_EQ(&number.GetStringRef(), &BencEntity::SharedEmptyString());
  EXPECT_EQ(number.GetStringView().data(), nullptr);
}

TEST(BencEntity, StringDataOfANonStringAsserts) {
  LogCapture capture;
  EXPECT_EQ(Int(1).GetStringData(), nullptr);
  EXPECT_EQ(capture.Count(), 1u);
}

TEST(BencEntity, SettersCopyAndReplace) {
  BencEntity value(BENC_DICT);
  value.AsDict().InsertInt("a", 1);
  value.SetString("c-string");
  EXPECT_EQ(value.GetKind(), BENC_STR);
  EXPECT_EQ(value.GetString(), "c-string");

  value.SetString("abcdef", 3);
  EXPECT_EQ(value.GetString(), "abc");

  // The source may be the value's own bytes.
  value.SetString(value.GetStringData() + 1, 2);
  EXPECT_EQ(value.GetString(), "bc");
  value.TakeString(std::move(value.GetStringUnchecked()));
  EXPECT_EQ(value.GetString(), "bc");

  value.SetUtf8String("h\xC3\xA9llo");
  EXPECT_EQ(value.GetString(), "h\xC3\xA9llo");
  value.SetUtf8String("xyz", 2);
  EXPECT_EQ(value.GetString(), "xy");

  std::string big(1000, 'q');
  value.TakeString(std::move(big));
  EXPECT_EQ(value.GetString().size(), 1000u);

  value.SetInt(-1);
  EXPECT_EQ(value.GetKind(), BENC_INT);
  value.SetInt64(INT64_MIN);
  EXPECT_EQ(value.GetKind(), BENC_BIGINT);
  EXPECT_EQ(value.GetInt64(0), INT64_MIN);
  value.SetBool(true);
  EXPECT_EQ(value.GetKind(), BENC_BOOL);

  BencEntity target = Int(3);
  value.SetReference(&target);
  EXPECT_EQ(value.GetKind(), BENC_REF);
  EXPECT_EQ(value.GetReference(), &target);
  const char raw[] = {1, 2, 3};
  value.SetRawView(raw, sizeof(raw));
  EXPECT_EQ(value.GetKind(), BENC_RAW_VIEW);
  EXPECT_EQ(value.GetReference(), nullptr);
}

TEST(BencEntityDeathTest, NullTextIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BencEntity value;
  EXPECT_DEATH(value.SetString(nullptr), "");
  EXPECT_DEATH(value.SetUtf8String(nullptr, 3), "");
}

TEST(BencEntity, EmptyValuesOfEachKind) {
  EXPECT_EQ(BencEntity().GetKind(), BENC_NONE);
  EXPECT_TRUE(BencEntity(BENC_DICT).IsDict());
  EXPECT_TRUE(BencEntity(BENC_LIST).IsList());
  EXPECT_EQ(BencEntity(BENC_LIST).AsList().GetCount(), 0u);
  EXPECT_EQ(BencEntity(BENC_STR).GetStringRef(), "");
  EXPECT_EQ(BencEntity(BENC_BIGINT).GetInt64(5), 0);
  EXPECT_EQ(BencEntity(BENC_REF).GetReference(), nullptr);
}

TEST(BencEntity, EqualityAcrossKinds) {
  struct Case {
    BencEntity a;
    BencEntity b;
    bool equal;
  };
  BencEntity ref;
  ref.SetReference(nullptr);
  const Case cases[] = {
      {Int(1), Int64(1), true},
      {Int(1), Bool(true), true},
      {Bool(true), Int64(1), true},
      {Int(-1), Int64(-1), true},
      {Int(-1), Int64(0xFFFFFFFF), false},
      {Bool(false), Int(0), true},
      {Str("1"), Int(1), false},
      {Int(1), Str("1"), false},
      {Str("abc"), View("abc"), true},
      {View("abc"), Str("abc"), true},
      {Str("abc"), Str("abd"), false},
      {Str(std::string("a\0x", 3)), Str(std::string("a\0y", 3)), false},
      {Str("ab"), Str("abc"), false},
      {BencEntity(), BencEntity(), true},
      {BencEntity(), Int(0), false},
      {Int(0), BencEntity(), false},
      {BencEntity(BENC_LIST), BencEntity(BENC_LIST), true},
      {BencEntity(BENC_LIST), BencEntity(BENC_DICT), false},
      {BencEntity(BENC_DICT), BencEntity(BENC_DICT), true},
      {BencEntity(BENC_NULL), BencEntity(BENC_NULL), false},
      {BencEntity(BENC_DOUBLE), BencEntity(BENC_DOUBLE), false},
      {BencEntity(BENC_INVALID), BencEntity(BENC_INVALID), false},
      {BencEntity(BENC_RAW_VIEW), BencEntity(BENC_RAW_VIEW), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].a.Equals(cases[i].b), cases[i].equal);
  }
}

TEST(BencEntity, AReferenceEqualsNothingNotEvenItself) {
  BencEntity target = Int(4);
  BencEntity ref;
  ref.SetReference(&target);
  EXPECT_FALSE(ref.Equals(ref));
  EXPECT_FALSE(ref.Equals(target));
  EXPECT_FALSE(target.Equals(ref));
}

TEST(BencEntity, ContainersCompareElementByElement) {
  BencEntity first(BENC_DICT);
  first.InsertInt("a", 1);
  first.InsertString("b", "x");
  BencEntity second(BENC_DICT);
  second.InsertString("b", "x");
  second.InsertInt64("a", 1);
  EXPECT_TRUE(first.Equals(second));
  EXPECT_TRUE(second.Equals(first));

  second.InsertInt("c", 0);
  EXPECT_FALSE(first.Equals(second));
  EXPECT_FALSE(second.Equals(first));

  // Same size, a different key.
  BencEntity third(BENC_DICT);
  third.InsertInt("a", 1);
  third.InsertString("c", "x");
  EXPECT_FALSE(first.Equals(third));

  BencEntity list(BENC_LIST);
  list.AppendInt(1);
  list.AppendString("x");
  BencEntity other(BENC_LIST);
  other.AppendBool(true);
  other.AppendStringView("x", 1);
  EXPECT_TRUE(list.Equals(other));
  other.AppendDict();
  EXPECT_FALSE(list.Equals(other));
  list.AppendDict();
  EXPECT_TRUE(list.Equals(other));
  list.GetDict(2)->InsertInt("k", 1);
  EXPECT_FALSE(list.Equals(other));
}

// A document with one of each kind a copy carries.
BencEntity SampleDocument() {
  BencEntity document(BENC_DICT);
  document.InsertInt("int", -5);
  document.InsertInt64("big", 1LL << 40);
  document.InsertBool("bool", true);
  document.InsertString("str", std::string("a\0b", 3));
  BencodedList* list = document.AsDict().InsertList("list");
  list->AppendInt(1);
  list->AppendDict()->InsertString("deep", "x");
  document.InsertDict("empty");
  return document;
}

TEST(BencEntity, CopyIsDeep) {
  BencEntity original = SampleDocument();
  BencEntity copy(original);
  EXPECT_TRUE(copy.Equals(original));

  original.Find("list")->AsList().GetDict(1)->Replace("deep", Str("changed"));
  original.Find("str")->SetInt(0);
  EXPECT_EQ(copy.Find("list")->AsList().GetDict(1)->GetString("deep"), "x");
  EXPECT_EQ(copy.AsDict().GetString("str"), std::string("a\0b", 3));
  EXPECT_FALSE(copy.Equals(original));

  BencEntity assigned = Int(1);
  assigned = copy;
  EXPECT_TRUE(assigned.Equals(copy));
}

TEST(BencEntity, CopyOfAViewBorrowsTheSameBytes) {
  const char buffer[] = "shared";
  BencEntity view;
  view.SetStringView(buffer, 6);
  BencEntity copy(view);
  EXPECT_EQ(copy.GetKind(), BENC_STR_VIEW);
  EXPECT_EQ(copy.GetStringData(), buffer);
}

TEST(BencEntity, CopyOfAReferenceIsADeepCopyOfItsTarget) {
  LogCapture capture;
  BencEntity target = SampleDocument();
  BencEntity middle;
  middle.SetReference(&target);
  BencEntity ref;
  ref.SetReference(&middle);

  BencEntity copy(ref);
  EXPECT_EQ(capture.Count(), 1u);
  EXPECT_EQ(copy.GetKind(), BENC_DICT);
  EXPECT_TRUE(copy.Equals(target));
  target.Delete("int");
  EXPECT_EQ(copy.AsDict().GetInt("int", 0), -5);

  BencEntity dangling;
  dangling.SetReference(nullptr);
  EXPECT_EQ(BencEntity(dangling).GetKind(), BENC_NONE);
}

TEST(BencEntity, CopiesOfUncopyableKindsKeepOnlyTheKind) {
  const BencKind kinds[] = {BENC_INVALID, BENC_RAW_VIEW};
  for (BencKind kind : kinds) {
    SCOPED_TRACE(kind);
    LogCapture capture;
    const BencEntity source(kind);
    const BencEntity copied(source);
    EXPECT_EQ(copied.GetKind(), kind);
    EXPECT_EQ(capture.Count(), 1u);
  }
  LogCapture capture;
  const BencEntity null(BENC_NULL);
  EXPECT_EQ(BencEntity(null).GetKind(), BENC_NULL);
  EXPECT_EQ(capture.Count(), 0u);
}

TEST(BencEntity, DoublesKeepTheirBitsThroughCopiesAndMoves) {
  LogCapture capture;
  BencEntity value;
  value.SetDouble(-0.0);
  EXPECT_EQ(value.GetKind(), BENC_DOUBLE);
  EXPECT_TRUE(std::signbit(value.GetDouble(1)));
  value.SetDouble(2.5);
  const BencEntity copied(value);
  EXPECT_EQ(copied.GetDouble(0), 2.5);
  const BencEntity moved(std::move(value));
  EXPECT_EQ(moved.GetDouble(0), 2.5);
  EXPECT_EQ(capture.Count(), 0u);

  // Integers read as numbers; booleans, texts and empty values do not.
  EXPECT_EQ(Int(-3).GetDouble(0), -3.0);
  EXPECT_EQ(Int64(INT64_C(1) << 60).GetDouble(0), 1152921504606846976.0);
  EXPECT_EQ(Bool(true).GetDouble(7), 7.0);
  EXPECT_EQ(Str("1.5").GetDouble(7), 7.0);
  EXPECT_EQ(BencEntity().GetDouble(7), 7.0);
  // Doubles are no integers or booleans to the other getters.
  EXPECT_EQ(moved.GetInt64(9), 9);
  EXPECT_FALSE(moved.GetBool(false));
}

TEST(BencEntity, MoveTakesTheContentOver) {
  BencEntity text = Str("payload");
  BencEntity movedText(std::move(text));
  EXPECT_EQ(movedText.GetString(), "payload");
  EXPECT_EQ(text.GetKind(), BENC_STR);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(text.GetString(), "");

  BencEntity dict = SampleDocument();
  const BencEntity* inner = dict.Find("list");
  BencEntity movedDict(std::move(dict));
  EXPECT_EQ(movedDict.Find("list"), inner);  // nodes are taken, not copied
  EXPECT_TRUE(dict.IsDict());                // NOLINT(bugprone-use-after-move)
  EXPECT_TRUE(dict.GetMapUnchecked().empty());

  BencEntity list(BENC_LIST);
  list.AppendInt(1);
  BencEntity movedList(std::move(list));
  EXPECT_EQ(movedList.AsList().GetCount(), 1u);
  EXPECT_TRUE(list.IsList());  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(list.AsList().GetCount(), 0u);

  BencEntity target = Int(2);
  BencEntity ref;
  ref.SetReference(&target);
  BencEntity movedRef(std::move(ref));
  EXPECT_EQ(movedRef.GetReference(), &target);
  EXPECT_EQ(ref.GetKind(), BENC_REF);  // NOLINT(bugprone-use-after-move)
  EXPECT_EQ(ref.GetReference(), nullptr);

  BencEntity view = View("abc");
  BencEntity movedView(std::move(view));
  EXPECT_EQ(movedView.GetString(), "abc");
  EXPECT_EQ(view.GetString(), "abc");  // NOLINT(bugprone-use-after-move)

  LogCapture capture;
  BencEntity invalid(BENC_INVALID);
  BencEntity movedInvalid(std::move(invalid));
  EXPECT_EQ(movedInvalid.GetKind(), BENC_INVALID);
  EXPECT_EQ(capture.Count(), 1u);
}

TEST(BencEntity, AssignmentFromInsideTheValue) {
  BencEntity document = SampleDocument();
  document = std::move(*document.Find("list"));
  ASSERT_TRUE(document.IsList());
  EXPECT_EQ(document.AsList().GetInt(0, 0), 1);

  BencEntity again = SampleDocument();
  again = *again.Find("list")->AsList().GetDict(1)->AsEntity().Find("deep");
  EXPECT_EQ(again.GetString(), "x");
}

TEST(BencEntity, FreeMembersLeavesNone) {
  BencEntity document = SampleDocument();
  document.FreeMembers();
  EXPECT_EQ(document.GetKind(), BENC_NONE);
  BencEntity number = Int64(7);
  number.FreeMembers();
  EXPECT_EQ(number.GetKind(), BENC_NONE);
  EXPECT_EQ(number.GetInt64(-1), -1);
}

TEST(BencEntity, MakeOwnedSurvivesTheBufferBeingOverwritten) {
  char buffer[] = "alpha beta";
  BencEntity document(BENC_DICT);
  BencodedList* list = document.AsDict().InsertList("list");
  list->AppendStringView(buffer, 5);
  document.InsertStringView("key", buffer + 6, 4);
  document.InsertDict("nested")->InsertStringView("inner", buffer, 10);
  BencEntity target = View("ref");
  document.InsertDict("holder")->SetReference(&target);
  document.AsDict().Replace("raw", BencEntity())->SetRawView(buffer, 3);

  document.MakeOwned();
  memset(buffer, 'Z', sizeof(buffer) - 1);

  EXPECT_EQ(list->ElementAt(0)->GetKind(), BENC_STR);
  EXPECT_EQ(list->GetString(0), "alpha");
  EXPECT_EQ(document.AsDict().GetCString("key"), std::string("beta"));
  EXPECT_EQ(document.Find("nested")->AsDict().GetString("inner"), "alpha beta");
  // References and raw views are left alone.
  EXPECT_EQ(target.GetKind(), BENC_STR_VIEW);
  EXPECT_EQ(document.Find("raw")->GetKind(), BENC_RAW_VIEW);
}

TEST(BencEntity, FindKeyOnAnyKind) {
  LogCapture capture;
  BencEntity document = SampleDocument();
  ASSERT_NE(document.FindKey("int"), nullptr);
  EXPECT_EQ(document.FindKey("int")->GetInt(0), -5);
  EXPECT_EQ(document.FindKey(std::string("missing")), nullptr);
  EXPECT_EQ(Int(1).FindKey("int"), nullptr);
  EXPECT_EQ(BencEntity(BENC_LIST).FindKey("x"), nullptr);
  EXPECT_EQ(capture.Count(), 0u);
}

// Records the keys a walk meets, in order.
class WalkRecorder {
 public:
  explicit WalkRecorder(std::string stopAt = "") : stopAt_(std::move(stopAt)) {}
  BencEntity::WalkCallback Callback() {
    return [this](const std::string& key, BencEntity*) {
      keys_.push_back(key);
      return key != stopAt_;
    };
  }
  const std::vector<std::string>& Keys() const { return keys_; }

 private:
  std::string stopAt_;
  std::vector<std::string> keys_;
};

// {a: {b: 1, c: {d: 2}, e: 3}, f: [ {g: 4}, 5, [ {h: 6} ] ], i: 7}
BencEntity WalkDocument() {
  BencEntity document(BENC_DICT);
  BencodedDict* a = document.InsertDict("a");
  a->InsertInt("b", 1);
  a->InsertDict("c")->InsertInt("d", 2);
  a->InsertInt("e", 3);
  BencodedList* f = document.AsDict().InsertList("f");
  f->AppendDict()->InsertInt("g", 4);
  f->AppendInt(5);
  f->AppendList()->AppendDict()->InsertInt("h", 6);
  document.InsertInt("i", 7);
  return document;
}

TEST(BencEntity, WalkVisitsDictionaryEntriesInKeyOrder) {
  BencEntity document = WalkDocument();
  WalkRecorder recorder;
  document.Walk(recorder.Callback());
  EXPECT_EQ(recorder.Keys(),
            (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i"}));
}

TEST(BencEntity, WalkStopsOnlyTheDictionaryWhoseCallbackSaidNo) {
  struct Case {
    const char* stopAt;
    std::vector<std::string> keys;
  };
  const Case cases[] = {
      // b is the first key of a: c, d and e are skipped, the outer walk goes on.
      {"b", {"a", "b", "f", "g", "h", "i"}},
      // a itself is not descended into.
      {"a", {"a"}},
      {"c", {"a", "b", "c", "f", "g", "h", "i"}},
      {"g", {"a", "b", "c", "d", "e", "f", "g", "h", "i"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stopAt);
    BencEntity document = WalkDocument();
    WalkRecorder recorder(c.stopAt);
    document.Walk(recorder.Callback());
    EXPECT_EQ(recorder.Keys(), c.keys);
  }
}

TEST(BencEntity, WalkFollowsReferencesFromEntriesAndTheStart) {
  BencEntity shared(BENC_DICT);
  shared.InsertInt("x", 1);
  BencEntity document(BENC_DICT);
  document.InsertDict("r")->SetReference(&shared);
  // A list element that is a reference is not followed.
  document.AsDict().InsertList("l")->Append(BencEntity())->SetReference(&shared);

  WalkRecorder recorder;
  document.Walk(recorder.Callback());
  EXPECT_EQ(recorder.Keys(), (std::vector<std::string>{"l", "r", "x"}));

  BencEntity start;
  start.SetReference(&document);
  WalkRecorder fromReference;
  start.Walk(fromReference.Callback());
  EXPECT_EQ(fromReference.Keys(), recorder.Keys());
}

TEST(BencEntity, WalkDescendsIntoWhatTheCallbackLeft) {
  BencEntity document(BENC_DICT);
  document.InsertInt("a", 1);
  std::vector<std::string> keys;
  document.Walk([&keys](const std::string& key, BencEntity* value) {
    keys.push_back(key);
    if (key == "a") {
      *value = BencEntity(BENC_DICT);
      value->InsertInt("inside", 2);
    }
    return true;
  });
  EXPECT_EQ(keys, (std::vector<std::string>{"a", "inside"}));
  EXPECT_EQ(document.Find("a")->AsDict().GetInt("inside", 0), 2);
}

TEST(BencEntity, WalkOfAScalarAssertsAndVisitsNothing) {
  LogCapture capture;
  BencEntity number = Int(1);
  bool called = false;
  number.Walk([&called](const std::string&, BencEntity*) { return called = true; });
  EXPECT_FALSE(called);
  EXPECT_EQ(capture.Count(), 1u);
}

}  // namespace
