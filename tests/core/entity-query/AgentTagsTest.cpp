#include "core/entity-query/AgentTags.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/CoreClock.h"
#include "logging/LogCategory.h"
#include "support/LogCapture.h"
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

// A set is bounded in count and in bytes: 45,000 tags of 5 MB were taken.
TEST(AgentTags, FromJsonRefusesAListBeyondItsBounds) {
  const auto many = [](size_t count, size_t valueBytes) {
    BencEntity list(BENC_LIST);
    for (size_t i = 0; i < count; ++i) {
      BencodedDict* item = list.AsList().AppendDict();
      char name[32];
      snprintf(name, sizeof(name), "t%05zu", i);
      item->InsertString("name", name);
      item->InsertString("value", std::string(valueBytes, 'v').c_str());
    }
    return list;
  };
  const size_t nameBytes = 6;
  const size_t fullValue = AgentTags::kMaxTagsBytes / 8 - nameBytes;
  struct Case {
    size_t count;
    size_t valueBytes;
    bool accepted;
  };
  const Case cases[] = {
      {AgentTags::kMaxTags, 1, true}, {AgentTags::kMaxTags + 1, 1, false}, {45000, 100, false},
      {8, fullValue, true},  // exactly the byte bound
      {8, fullValue + 1, false},
  };
  LogCapture log(LogCategory::kCore);
  for (const Case& c : cases) {
    const std::optional<AgentTags> tags = AgentTags::FromJson(many(c.count, c.valueBytes));
    EXPECT_EQ(tags.has_value(), c.accepted) << c.count << " tags of " << c.valueBytes;
    if (tags) {
      EXPECT_EQ(tags->GetTags().size(), c.count);
    }
  }
  EXPECT_TRUE(log.Contains("AgentTags: 45000 tags refused: at most 1000 tags of 65536 bytes"));
}

TEST(AgentTags, SetUpdateAndEqualityFollowNamesAndValuesOnly) {
  CoreClock::Update();
  const int64_t now = CachedWallClockSeconds();
  struct Case {
    const char* what;
    std::vector<AgentTag> held;
    std::vector<AgentTag> update;
    std::string expected;
  };
  const Case cases[] = {
      {"the same value keeps its modified",
       {{"a", "1", 3}},
       {{"a", "1", 8}},
       "[{\"modified\":3,\"name\":\"a\",\"value\":\"1\"}]"},
      {"another value takes the new modified",
       {{"a", "1", 3}},
       {{"a", "2", 8}},
       "[{\"modified\":8,\"name\":\"a\",\"value\":\"2\"}]"},
      {"a new name joins, the others stay",
       {{"a", "1", 3}},
       {{"b", "2", 4}},
       "[{\"modified\":3,\"name\":\"a\",\"value\":\"1\"},"
       "{\"modified\":4,\"name\":\"b\",\"value\":\"2\"}]"},
      {"a modified of 0 takes the current time",
       {{"a", "1", 3}},
       {{"b", "2", 0}},
       "[{\"modified\":3,\"name\":\"a\",\"value\":\"1\"},{\"modified\":" + std::to_string(now) +
           ",\"name\":\"b\",\"value\":\"2\"}]"},
  };
  for (const Case& test : cases) {
    AgentTags tags, update;
    for (const AgentTag& tag : test.held) tags.Set(tag);
    for (const AgentTag& tag : test.update) update.Set(tag);
    tags.Update(update);
    EXPECT_EQ(tags.ToJsonText(), test.expected) << test.what;
  }

  AgentTags first, second;
  first.Set({"x", "1", 1});
  second.Set({"x", "1", 2});
  EXPECT_TRUE(first == second) << "modified is not compared";
  second.Set({"y", "", 0});
  EXPECT_FALSE(first == second);
}

TEST(AgentTags, LookUpsAndReplacementsWriteTheirDebugLines) {
  LogCapture log(LogCategory::kCore);
  AgentTags tags;
  tags.Set({"a", "1", 3});
  EXPECT_EQ(tags.Find("zz").name, "");
  EXPECT_TRUE(log.Contains("AgentTags: not found tag zz"));

  AgentTags other;
  other.Set({"b", "2", 4});
  tags = other;
  EXPECT_TRUE(
      log.Contains("AgentTags: update agent tags, old: "
                   "[{\"modified\":3,\"name\":\"a\",\"value\":\"1\"}], new: "
                   "[{\"modified\":4,\"name\":\"b\",\"value\":\"2\"}]"));
  log.Clear();
  AgentTags& self = tags;
  tags = self;
  EXPECT_EQ(log.Count(), 0u) << "assigning a set to itself does nothing";
  EXPECT_EQ(tags.Find("b").value, "2");

  tags.Update(other);
  EXPECT_TRUE(
      log.Contains("AgentTags: update agent tags [{\"modified\":4,\"name\":\"b\","
                   "\"value\":\"2\"}] with new values "));
  EXPECT_TRUE(log.Contains("AgentTags: new agent tags: "));
}

TEST(AgentTags, SavedListsKeepTheirGoodElements) {
  LogCapture log(LogCategory::kCore);
  BencEntity list = List({{"zone", "b"}, {"", "c"}, {"area", "d"}});
  list.AsList().AppendString("loose");
  EXPECT_FALSE(AgentTags::FromJson(list).has_value());
  const AgentTags kept = AgentTags::FromSavedJson(list);
  EXPECT_EQ(kept.ToJsonText(),
            "[{\"modified\":0,\"name\":\"area\",\"value\":\"d\"},"
            "{\"modified\":0,\"name\":\"zone\",\"value\":\"b\"}]");
  EXPECT_TRUE(log.Contains("AgentTags: invalid agent tags: {\"name\":\"\",\"value\":\"c\"}"));
  EXPECT_TRUE(log.Contains("AgentTags: invalid agent tags: \"loose\""));
}

// What python3 writes for the tags b (modified 2) and a (modified 0), keys in
// the order the stored state keeps them.
std::string PythonWrittenTags() {
  const char* script =
      "import sys\n"
      "def s(t): return str(len(t)).encode() + b':' + t.encode()\n"
      "out = b'd' + s('tags') + b'l'\n"
      "for n, v, m in [('a', '', 0), ('b', 'x y', 2)]:\n"
      "    out += b'd' + s('name') + s(n) + s('value') + s(v) + s('modified') + b'i%de' % m + "
      "b'e'\n"
      "out += b'ee'\n"
      "sys.stdout.buffer.write(out)\n";
  const std::string command = "python3 -c \"" + std::string(script) + "\"";
  FILE* pipe = popen(command.c_str(), "r");
  std::string bytes;
  if (pipe == nullptr) return bytes;
  char buffer[256];
  size_t read;
  while ((read = fread(buffer, 1, sizeof(buffer), pipe)) > 0) bytes.append(buffer, read);
  pclose(pipe);
  return bytes;
}

TEST(AgentTags, WriteToGivesTheBytesPythonWrites) {
  AgentTags tags;
  tags.Set({"b", "x y", 2});
  tags.Set({"a", "", 0});
  BencStreamWriter writer;
  writer.AddToken(BencStreamWriter::kDictStart);
  tags.WriteTo(writer);
  writer.AddToken(BencStreamWriter::kDictEnd);
  const ByteVector bytes = writer.TakeBuffer();
  const std::string expected = PythonWrittenTags();
  ASSERT_FALSE(expected.empty());
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected);
}

}  // namespace
