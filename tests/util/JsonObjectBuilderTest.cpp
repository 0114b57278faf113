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

}  // namespace
