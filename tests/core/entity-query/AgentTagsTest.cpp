#include "core/entity-query/AgentTags.h"

#include <gtest/gtest.h>

#include "core/CoreClock.h"
#include "util/BencStreamWriter.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"

namespace {

BencEntity List(std::initializer_list<std::pair<const char*, const char*>> items) {
  BencEntity list(BENC_LIST);
  for (const auto& [name, value] : items) {
    BencodedDict* item = list.AsList().AppendDict();
    if (name != nullptr) item->InsertString("name", name);
    if (value != nullptr) item->InsertString("value", value);
  }
  return list;
}

TEST(AgentTags, SettingTheSameValueKeepsItsTimeAndAnotherValueReplacesIt) {
  AgentTags tags;
  tags.Set({"site", "east", 5});
  tags.Set({"site", "east", 9});
  EXPECT_EQ(tags.Find("site").modified, 5);
  tags.Set({"site", "west", 9});
  EXPECT_EQ(tags.Find("site").value, "west");
  EXPECT_EQ(tags.Find("site").modified, 9);
  EXPECT_EQ(tags.Find("absent").name, "");
}

TEST(AgentTags, FromJsonReadsInNameOrderAndRejectsAWholeListForOneBadElement) {
  struct Case {
    BencEntity list;
    bool accepted;
    std::string json;
  };
  BencEntity notADict(BENC_LIST);
  notADict.AsList().AppendString("site");
  const Case cases[] = {
      {List({}), true, "[]"},
      {List({{"zone", "b"}, {"area", nullptr}}), true,
       "[{\"modified\":0,\"name\":\"area\",\"value\":\"\"},"
       "{\"modified\":0,\"name\":\"zone\",\"value\":\"b\"}]"},
      {List({{"zone", "b"}, {"zone", "c"}}), true,
       "[{\"modified\":0,\"name\":\"zone\",\"value\":\"c\"}]"},
      {List({{"zone", "b"}, {"", "c"}}), false, ""},
      {List({{"zone", "b"}, {nullptr, "c"}}), false, ""},
      {std::move(notADict), false, ""},
      {BencEntity(BENC_DICT), false, ""},
  };
  for (const Case& test : cases) {
    const std::optional<AgentTags> tags = AgentTags::FromJson(test.list);
    ASSERT_EQ(tags.has_value(), test.accepted) << test.list.ToJson();
    if (tags) {
      EXPECT_EQ(tags->ToJsonText(), test.json);
    }
  }
}

TEST(AgentTags, MergeAddsAndUpdatesStampsMissingTimesAndKeepsTheRest) {
  CoreClock::Update();
  AgentTags tags;
  tags.Set({"a", "1", 3});
  AgentTags update;
  update.Set({"b", "2", 0});
  update.Set({"a", "1", 8});
  tags.Merge(update);
  ASSERT_EQ(tags.GetTags().size(), 2u);
  EXPECT_EQ(tags.Find("a").modified, 3);
  EXPECT_EQ(tags.Find("b").value, "2");
  EXPECT_EQ(tags.Find("b").modified, CachedWallClockSeconds());
}

TEST(AgentTags, EqualityIgnoresTimesAndTheStreamFormKeepsItsKeyOrder) {
  AgentTags first, second;
  first.Set({"x", "1", 1});
  second.Set({"x", "1", 2});
  EXPECT_TRUE(first == second);
  second.Set({"y", "", 0});
  EXPECT_FALSE(first == second);

  BencStreamWriter writer;
  writer.AddToken(BencStreamWriter::kDictStart);
  second.Serialize(writer);
  writer.AddToken(BencStreamWriter::kDictEnd);
  const ByteVector bytes = writer.TakeBuffer();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            "d4:tagsld4:name1:x5:value1:18:modifiedi2eed4:name1:y5:value0:8:modifiedi0eeee");
}

}  // namespace
