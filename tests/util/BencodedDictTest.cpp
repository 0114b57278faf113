#include "util/BencodedDict.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "util/ByteVector.h"

// The operations under test write no log line but their non-fatal assertions,
// so a capture's line count is the number of assertions raised.

namespace {

std::vector<std::string> Keys(const BencEntity& dict) {
  std::vector<std::string> keys;
  for (const auto& entry : dict.GetMapUnchecked()) keys.push_back(entry.first);
  return keys;
}

TEST(BencodedDict, KeysAreKeptInUnsignedByteOrder) {
  BencEntity dict(BENC_DICT);
  for (const char* key : {"b", "a", "\xff", "B", "", "ab", "a\x7f", "\x80"}) {
    dict.InsertInt(key, 1);
  }
  EXPECT_EQ(Keys(dict),
            (std::vector<std::string>{"", "B", "a", "ab", "a\x7f", "b", "\x80", "\xff"}));
}

TEST(BencodedDict, KeysMatchAsCStrings) {
  BencEntity dict(BENC_DICT);
  const std::string first("a\0x", 3);
  const std::string second("a\0y", 3);
  BencEntity* stored = dict.InsertInt(first, 1);
  EXPECT_EQ(dict.InsertInt(second, 2), stored);
  EXPECT_EQ(dict.AsDict().GetInt("a", 0), 1);
  EXPECT_EQ(dict.Find(second), stored);
  // The key is stored as it was given.
  EXPECT_EQ(Keys(dict), std::vector<std::string>{first});

  EXPECT_EQ(dict.FindOrInsert(std::string("a\0z", 3), BencEntity()), stored);
  dict.Replace(second, BencEntity(BENC_LIST));
  EXPECT_TRUE(dict.Find("a")->IsList());
  dict.Delete(std::string("a\0w", 3));
  EXPECT_TRUE(dict.GetMapUnchecked().empty());

  // A stored key with bytes after its NUL against shorter and longer lookups.
  BencEntity* cut = dict.InsertInt(std::string("ab\0zz", 5), 1);
  EXPECT_EQ(dict.Find("ab"), cut);
  EXPECT_EQ(dict.Find("a"), nullptr);
  EXPECT_EQ(dict.Find("abc"), nullptr);
  EXPECT_EQ(dict.Find(std::string("ab\0", 3)), cut);
  dict.InsertInt("abc", 2);
  dict.InsertInt("aa", 3);
  EXPECT_EQ(Keys(dict), (std::vector<std::string>{"aa", std::string("ab\0zz", 5), "abc"}));
}

// One member of the insert family, applied under key.
struct InsertCase {
  const char* name;
  std::function<BencEntity*(BencodedDict&, const char* key)> insert;
  BencKind storedKind;
  std::string storedText;  // for the string kinds
};

const std::vector<InsertCase>& InsertCases() {
  static const char kViewed[] = "viewed";
  static const std::vector<InsertCase> cases = {
      {"Insert", [](BencodedDict& d, const char* k) { return d.Insert(k, BencEntity(BENC_LIST)); },
       BENC_LIST, ""},
      {"InsertCopy",
       [](BencodedDict& d, const char* k) { return d.InsertCopy(k, BencEntity(BENC_DICT)); },
       BENC_DICT, ""},
      {"Emplace",
       [](BencodedDict& d, const char* k) { return d.Emplace(k, BencEntity(BENC_STR)).first; },
       BENC_STR, ""},
      {"FindOrInsert",
       [](BencodedDict& d, const char* k) {
         BencEntity value;
         value.SetInt64(9);
         return d.FindOrInsert(k, std::move(value));
       },
       BENC_BIGINT, ""},
      {"InsertInt", [](BencodedDict& d, const char* k) { return d.InsertInt(k, -1); }, BENC_INT,
       ""},
      {"InsertInt64", [](BencodedDict& d, const char* k) { return d.InsertInt64(k, 1LL << 40); },
       BENC_BIGINT, ""},
      {"InsertBool", [](BencodedDict& d, const char* k) { return d.InsertBool(k, true); },
       BENC_BOOL, ""},
      {"InsertString", [](BencodedDict& d, const char* k) { return d.InsertString(k, "text"); },
       BENC_STR, "text"},
      {"InsertStringLength",
       [](BencodedDict& d, const char* k) { return d.InsertString(k, "text", 2); }, BENC_STR, "te"},
      {"InsertStdString",
       [](BencodedDict& d, const char* k) { return d.InsertString(k, std::string("a\0b", 3)); },
       BENC_STR, std::string("a\0b", 3)},
      {"InsertBytes",
       [](BencodedDict& d, const char* k) { return d.InsertBytes(k, "\x01\x02", 2); }, BENC_STR,
       "\x01\x02"},
      {"InsertByteVector",
       [](BencodedDict& d, const char* k) { return d.InsertByteVector(k, ByteVector("xyz", 3)); },
       BENC_STR, "xyz"},
      {"InsertEmptyByteVector",
       [](BencodedDict& d, const char* k) { return d.InsertByteVector(k, ByteVector()); }, BENC_STR,
       ""},
      {"InsertUtf8String",
       [](BencodedDict& d, const char* k) { return d.InsertUtf8String(k, "\xC3\xA9t\xC3\xA9"); },
       BENC_STR, "\xC3\xA9t\xC3\xA9"},
      {"InsertUtf8StringView",
       [](BencodedDict& d, const char* k) {
         return d.InsertUtf8String(k, std::string_view("abc", 2));
       },
       BENC_STR, "ab"},
      {"InsertUtf8EmptyView",
       [](BencodedDict& d, const char* k) { return d.InsertUtf8String(k, std::string_view()); },
       BENC_STR, ""},
      {"InsertStringView",
       [](BencodedDict& d, const char* k) { return d.InsertStringView(k, kViewed, 4); },
       BENC_STR_VIEW, "view"},
      {"InsertList", [](BencodedDict& d, const char* k) { return d.InsertList(k); }, BENC_LIST, ""},
      {"InsertDict", [](BencodedDict& d, const char* k) { return d.InsertDict(std::string(k)); },
       BENC_DICT, ""},
  };
  return cases;
}

TEST(BencodedDict, InsertFamilyStoresUnderAnAbsentKey) {
  for (const InsertCase& c : InsertCases()) {
    SCOPED_TRACE(c.name);
    LogCapture capture;
    BencEntity dict(BENC_DICT);
    dict.InsertInt("other", 1);
    BencEntity* stored = c.insert(dict, "key");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(dict.Find("key"), stored);
    EXPECT_EQ(stored->GetKind(), c.storedKind);
    if (c.storedKind == BENC_STR || c.storedKind == BENC_STR_VIEW) {
      EXPECT_EQ(stored->GetString(), c.storedText);
    }
    EXPECT_EQ(dict.AsDict().GetInt("other", 0), 1);
    EXPECT_EQ(capture.Count(), 0u);
  }
}

TEST(BencodedDict, InsertFamilyNeverOverwrites) {
  for (const InsertCase& c : InsertCases()) {
    SCOPED_TRACE(c.name);
    BencEntity dict(BENC_DICT);
    BencEntity* old = dict.InsertInt("key", 5);
    EXPECT_EQ(c.insert(dict, "key"), old);
    EXPECT_EQ(dict.GetMapUnchecked().size(), 1u);
    EXPECT_EQ(old->GetKind(), BENC_INT);
    EXPECT_EQ(old->GetInt(0), 5);
  }
}

TEST(BencodedDict, EmplaceSaysWhetherItStored) {
  BencEntity dict(BENC_DICT);
  const auto [first, inserted] = dict.Emplace("k", BencEntity(BENC_LIST));
  EXPECT_TRUE(inserted);
  const auto [second, again] = dict.Emplace("k", BencEntity(BENC_DICT));
  EXPECT_FALSE(again);
  EXPECT_EQ(first, second);
  EXPECT_TRUE(second->IsList());
}

TEST(BencodedDict, InsertCopyIsDeepAndInsertBorrowsNothing) {
  BencEntity source(BENC_DICT);
  source.InsertString("s", "x");
  BencEntity dict(BENC_DICT);
  BencEntity* copy = dict.InsertCopy("copy", source);
  source.Replace("s", BencEntity());
  EXPECT_EQ(copy->AsDict().GetString("s"), "x");

  // A dictionary copied into itself holds what it held before.
  dict.InsertCopy("self", dict);
  EXPECT_EQ(Keys(*dict.Find("self")), std::vector<std::string>{"copy"});
}

TEST(BencodedDict, ReplaceFamilyOverwrites) {
  BencEntity dict(BENC_DICT);
  BencEntity* old = dict.InsertInt("key", 5);
  BencEntity* replaced = dict.Replace("key", BencEntity(BENC_DICT));
  EXPECT_EQ(replaced, old);  // the entry stays; its value changes
  EXPECT_TRUE(dict.Find("key")->IsDict());

  BencEntity* added = dict.Replace(std::string("new"), BencEntity(BENC_LIST));
  EXPECT_EQ(dict.Find("new"), added);

  BencEntity text;
  text.SetString("copied");
  dict.ReplaceCopy("key", text);
  text.SetInt(0);
  EXPECT_EQ(dict.AsDict().GetString("key"), "copied");
}

TEST(BencodedDict, ReplaceWithAValueFromInsideTheOldEntry) {
  BencEntity dict(BENC_DICT);
  BencodedDict* outer = dict.InsertDict("a");
  outer->InsertDict("b")->InsertString("c", "kept");
  dict.Replace("a", std::move(*outer->Find("b")));
  EXPECT_EQ(dict.Find("a")->AsDict().GetString("c"), "kept");

  BencEntity other(BENC_DICT);
  other.InsertDict("a")->InsertString("b", "deep");
  other.ReplaceCopy("a", *other.Find("a")->FindKey("b"));
  EXPECT_EQ(other.AsDict().GetString("a"), "deep");

  // A dictionary copied into one of its own entries holds what it held before.
  other.ReplaceCopy("a", other);
  EXPECT_EQ(other.Find("a")->AsDict().GetString("a"), "deep");
}

TEST(BencodedDict, DeleteRemovesOnlyTheKey) {
  BencEntity dict(BENC_DICT);
  dict.InsertInt("a", 1);
  dict.InsertInt("b", 2);
  dict.Delete("a");
  dict.Delete("missing");
  EXPECT_EQ(Keys(dict), std::vector<std::string>{"b"});
}

// {int: -1, big: 4294967296, bool: true, false: false, str: "12", view: "7x",
//  neg: "-3", empty: "", list: [], none}
class DictGetters : public ::testing::Test {
 protected:
  DictGetters() : dict_(BENC_DICT) {
    dict_.InsertInt("int", -1);
    dict_.InsertInt64("big", 4294967296);
    dict_.InsertBool("bool", true);
    dict_.InsertBool("false", false);
    dict_.InsertString("str", "12");
    dict_.InsertStringView("view", kView, 2);
    dict_.InsertString("neg", "-3");
    dict_.InsertString("empty", "");
    dict_.InsertList("list");
    dict_.Insert("none", BencEntity());
  }

  const BencodedDict& Dict() const { return dict_; }

  static constexpr char kView[] = "7xyz";
  BencEntity dict_;
};

TEST_F(DictGetters, IntegerGetters) {
  struct Case {
    const char* key;
    int32_t asInt;
    uint32_t asUInt;
    int64_t asInt64;
  };
  const Case cases[] = {
      {"int", -1, 0xFFFFFFFFu, -1}, {"big", 0, 0, 4294967296}, {"bool", 77, 77, 77},
      {"str", 77, 77, 77},          {"view", 77, 77, 77},      {"list", 77, 77, 77},
      {"none", 77, 77, 77},         {"missing", 77, 77, 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(Dict().GetInt(c.key, 77), c.asInt);
    EXPECT_EQ(Dict().GetUInt(c.key, 77), c.asUInt);
    EXPECT_EQ(Dict().GetInt64(c.key, 77), c.asInt64);
  }
}

TEST_F(DictGetters, BooleanGetters) {
  struct Case {
    const char* key;
    int getBool;  // -1: the default
    int intAsBool;
    int boolParsed;
  };
  const Case cases[] = {
      {"int", 1, 1, 1},     {"big", 1, 0, 1},     {"bool", 1, -1, 1},      {"false", 0, -1, 0},
      {"str", -1, -1, 1},   {"view", -1, -1, -1}, {"neg", -1, -1, 1},      {"empty", -1, -1, -1},
      {"list", -1, -1, -1}, {"none", -1, -1, -1}, {"missing", -1, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    for (bool defaultValue : {false, true}) {
      auto expected = [defaultValue](int result) {
        return result < 0 ? defaultValue : result == 1;
      };
      EXPECT_EQ(Dict().GetBool(c.key, defaultValue), expected(c.getBool));
      EXPECT_EQ(Dict().GetIntAsBool(c.key, defaultValue), expected(c.intAsBool));
      EXPECT_EQ(Dict().GetBoolParsed(c.key, defaultValue), expected(c.boolParsed));
    }
  }
}

TEST_F(DictGetters, StringGetters) {
  LogCapture capture;
  EXPECT_EQ(Dict().GetStringRef("str"), "12");
  EXPECT_EQ(&Dict().GetStringRef("view"), &BencEntity::SharedEmptyString());
  EXPECT_EQ(&Dict().GetStringRef("int"), &BencEntity::SharedEmptyString());
  EXPECT_EQ(&Dict().GetStringRef("missing"), &BencEntity::SharedEmptyString());

  EXPECT_STREQ(Dict().GetCString("str"), "12");
  EXPECT_EQ(Dict().GetCString("view"), nullptr);
  EXPECT_EQ(Dict().GetCString("int"), nullptr);

  const std::string_view view = Dict().GetStringView("view");
  EXPECT_EQ(view.data(), kView);
  EXPECT_EQ(view.size(), 2u);
  EXPECT_EQ(Dict().GetStringView("str"), "12");
  EXPECT_EQ(Dict().GetStringView("int").data(), nullptr);
  EXPECT_EQ(Dict().GetStringView("missing").data(), nullptr);

  EXPECT_EQ(Dict().GetString("str"), "12");
  EXPECT_EQ(Dict().GetString("view"), "7x");
  EXPECT_EQ(Dict().GetString("int"), "");

  EXPECT_EQ(Dict().GetBytes("str"), ByteVector("12", 2));
  EXPECT_EQ(Dict().GetBytes("view"), ByteVector("7x", 2));
  EXPECT_TRUE(Dict().GetBytes("missing").empty());
  EXPECT_EQ(capture.Count(), 0u);
  EXPECT_TRUE(Dict().GetBytes("int").empty());
  EXPECT_EQ(capture.Count(), 1u);
}

TEST_F(DictGetters, FindAndGetAreTheSameLookup) {
  EXPECT_EQ(Dict().Find("int"), Dict().Get("int"));
  EXPECT_EQ(dict_.AsDict().Find(std::string("big")), dict_.AsDict().Get("big"));
  EXPECT_EQ(Dict().Find("missing"), nullptr);
  EXPECT_EQ(dict_.InsertDict("int")->GetInt(0), -1);  // the integer comes back
}

TEST(BencodedDict, NullKeyIsTheEmptyKey) {
  LogCapture capture;
  BencEntity dict(BENC_DICT);
  dict.InsertInt("", 3);
  EXPECT_EQ(dict.AsDict().GetInt(nullptr, 0), 3);
  EXPECT_EQ(dict.Find(nullptr), dict.Find(""));
  dict.Replace(nullptr, BencEntity(BENC_LIST));
  EXPECT_EQ(capture.Count(), 0u);

  BencEntity other(BENC_DICT);
  const BencEntity* stored = other.InsertInt(nullptr, 4);
  EXPECT_EQ(stored, other.Find(""));
  EXPECT_EQ(capture.Count(), 1u);
  other.Delete(nullptr);
  EXPECT_EQ(capture.Count(), 2u);
  EXPECT_TRUE(other.GetMapUnchecked().empty());
}

TEST(BencodedDict, OperationsOnAnotherKindAssertAndGiveTheirFallback) {
  const char view[] = "v";
  const std::vector<std::function<void(BencEntity&)>> operations = {
      [](BencEntity& e) { EXPECT_EQ(e.AsDict().Find("k"), nullptr); },
      [](BencEntity& e) { EXPECT_EQ(e.AsDict().GetInt("k", 6), 6); },
      [](BencEntity& e) { EXPECT_EQ(e.AsDict().GetString("k"), ""); },
      [](BencEntity& e) { EXPECT_TRUE(e.AsDict().GetBytes("k").empty()); },
      [](BencEntity& e) { EXPECT_EQ(e.InsertInt("k", 1), nullptr); },
      [](BencEntity& e) { EXPECT_EQ(e.InsertDict("k"), nullptr); },
      [&view](BencEntity& e) { EXPECT_EQ(e.InsertStringView("k", view, 1), nullptr); },
      [](BencEntity& e) { EXPECT_EQ(e.Emplace("k", BencEntity()).first, nullptr); },
      [](BencEntity& e) { EXPECT_EQ(e.FindOrInsert("k", BencEntity()), nullptr); },
      [](BencEntity& e) { EXPECT_EQ(e.Replace("k", BencEntity()), nullptr); },
      [](BencEntity& e) { EXPECT_EQ(e.ReplaceCopy("k", BencEntity()), nullptr); },
      [](BencEntity& e) { e.Delete("k"); },
  };
  const BencKind kinds[] = {BENC_NONE, BENC_INT, BENC_STR, BENC_LIST};
  for (BencKind kind : kinds) {
    for (size_t i = 0; i < operations.size(); ++i) {
      SCOPED_TRACE(testing::Message() << "kind " << kind << ", operation " << i);
      LogCapture capture;
      BencEntity value(kind);
      BencEntity before(value);
      operations[i](value);
      EXPECT_EQ(capture.Count(), 1u);
      EXPECT_TRUE(value.Equals(before));  // nothing stored
    }
  }
}

TEST(BencodedDictDeathTest, NullTextIsFatal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  BencEntity dict(BENC_DICT);
  EXPECT_DEATH(dict.InsertString("k", nullptr), "");
  EXPECT_DEATH(dict.InsertUtf8String("k", nullptr, 1), "");
  EXPECT_DEATH(dict.InsertBytes("k", nullptr, 1), "");
}

}  // namespace
