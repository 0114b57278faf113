#include "net/ServerAddressList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "util/BencStreamWriter.h"

namespace {

using Group = ServerAddressList::Group;

Group MakeGroup(const std::vector<std::string>& texts) {
  Group group;
  for (const std::string& text : texts) group.emplace_back(text);
  return group;
}

ServerAddressList MakeList(size_t groupCount) {
  std::vector<Group> groups;
  for (size_t i = 0; i < groupCount; ++i) groups.push_back(MakeGroup({"s" + std::to_string(i)}));
  ServerAddressList list;
  list.Assign(std::move(groups));
  return list;
}

TEST(ServerAddressListTest, GroupsWithoutAddressesAreDroppedAndTheRestWritten) {
  ServerAddressList list;
  list.Assign({MakeGroup({}), MakeGroup({"a:1", "b.c:2"}), MakeGroup({}), MakeGroup({"d:3"})});
  ASSERT_EQ(list.GetGroups().size(), 2u);
  BencStreamWriter writer;
  list.WriteBencoded(writer);
  const ByteVector bytes = writer.TakeBuffer();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "ld5:addrsl3:a:15:b.c:2eed5:addrsl3:d:3eee");

  list.Assign({});
  BencStreamWriter empty;
  list.WriteBencoded(empty);
  const ByteVector emptyBytes = empty.TakeBuffer();
  EXPECT_EQ(std::string(emptyBytes.begin(), emptyBytes.end()), "le");
}

TEST(ServerAddressListTest, PickByHashGivesTheEmptyGroupTheOnlyGroupOrForNowTheFirst) {
  const ByteVector shareId(std::string(20, 'x').data(), 20);
  const ServerAddressList none = MakeList(0);
  EXPECT_TRUE(none.PickByHash(shareId, true).empty());
  const ServerAddressList one = MakeList(1);
  EXPECT_TRUE(one.PickByHash(ByteVector(), false).empty());
  EXPECT_EQ(&one.PickByHash(shareId, false), &one.GetGroups()[0]);

  const ServerAddressList three = MakeList(3);
  LogCapture capture(0xFFFFFFFF);
  EXPECT_EQ(&three.PickByHash(shareId, true), &three.GetGroups()[0]);
  EXPECT_TRUE(
      capture.Contains("ServerAddressList: choice among 3 groups not built, using the first"));
}

// Bytes 12 to 19 of each id, read little-endian and combined, pick the
// group; either peer finds the same one.
TEST(ServerAddressListTest, PickByIdsUsesTheLastEightBytesOfBothIds) {
  struct Case {
    const char* name;
    size_t at;
    uint8_t value;
    size_t index;
  };
  // With 7 groups, 1 << 56 (a one in the last byte) lands on group 4, where
  // a big-endian reading would give 1.
  const Case cases[] = {
      {"nothing set", 0, 0, 0},
      {"bytes before 12 do not count", 11, 0xFF, 0},
      {"byte 12 is the lowest", 12, 3, 3},
      {"byte 19 is the highest", 19, 1, 4},
  };
  const ServerAddressList list = MakeList(7);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint8_t first[ServerAddressList::kIdSize] = {};
    uint8_t second[ServerAddressList::kIdSize] = {};
    first[c.at] = c.value;
    second[5] = 0x55;
    EXPECT_EQ(&list.PickByIds(first, second), &list.GetGroups()[c.index]);
    EXPECT_EQ(&list.PickByIds(second, first), &list.GetGroups()[c.index]);
  }
  // Equal bytes cancel out.
  uint8_t same[ServerAddressList::kIdSize];
  for (size_t i = 0; i < sizeof(same); ++i) same[i] = static_cast<uint8_t>(i * 37);
  EXPECT_EQ(&list.PickByIds(same, same), &list.GetGroups()[0]);
  EXPECT_TRUE(MakeList(0).PickByIds(same, same).empty());
}

}  // namespace
