#include "util/JsonObjectBuilder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "util/BencEntity.h"

namespace {

// The builder and a dictionary given the same members in the same order
// write the same text: keys in byte order, the first value of a key kept,
// values written as the dictionary's writer writes them.
TEST(JsonObjectBuilderTest, WritesWhatTheDictionaryOfTheSameMembersWrites) {
  BencEntity nested(BENC_LIST);
  nested.AsList().AppendString("a\"b");
  nested.AsList().AppendInt64(-3);
  JsonObjectBuilder builder;
  BencEntity dict(BENC_DICT);
  auto both = [&](auto&& insert) {
    insert(builder);
    insert(dict.AsDict());
  };
  both([](auto& out) { out.InsertInt64("zeta", std::numeric_limits<int64_t>::min()); });
  both([](auto& out) { out.InsertString("alpha", std::string("tab\there\0nul\xff", 13)); });
  both([](auto& out) { out.InsertInt("Zed", 7); });
  both([](auto& out) { out.InsertString("alpha", "second, dropped"); });
  both([](auto& out) { out.InsertBool("\xc3\xa9t\xc3\xa9", true); });
  both([](auto& out) { out.InsertInt("alphabet", 0); });
  builder.Insert("list", nested);
  dict.AsDict().InsertCopy("list", nested);
  both([](auto& out) { out.InsertString("", ""); });
  const std::string expected = dict.ToJson();
  std::string text = "[";
  builder.AppendTo(text);
  EXPECT_EQ(text, "[" + expected);
  // Emptied for the next object, which keeps nothing of the first.
  builder.InsertInt("b", 1);
  builder.InsertInt("a", 2);
  text.clear();
  builder.AppendTo(text);
  EXPECT_EQ(text, R"({"a":2,"b":1})");
  text.clear();
  builder.AppendTo(text);
  EXPECT_EQ(text, "{}");
}

// Records of one reply share their keys, and the order found for the first
// serves the next; keys that differ in any place are sorted again.
TEST(JsonObjectBuilderTest, EachRecordOfAListComesOutInItsOwnKeyOrder) {
  static const char* const kFirst[] = {"size", "id", "name", "id"};
  static const char* const kOther[] = {"size", "id", "aaa", "id"};
  JsonObjectBuilder builder;
  std::string text;
  for (int record = 0; record < 4; ++record) {
    const char* const* keys = record == 2 ? kOther : kFirst;
    for (int i = 0; i < 4; ++i) builder.InsertInt(keys[i], record * 10 + i);
    builder.AppendTo(text);
    text.push_back(' ');
  }
  EXPECT_EQ(text,
            R"({"id":1,"name":2,"size":0} {"id":11,"name":12,"size":10} )"
            R"({"aaa":22,"id":21,"size":20} {"id":31,"name":32,"size":30} )");
}

}  // namespace
