#include "net/ServerAddressList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/TempFolder.h"
#include "util/BencStreamWriter.h"

namespace {

using Addresses = ServerAddressList::Addresses;

Addresses MakeGroup(const std::vector<std::string>& texts) {
  Addresses group;
  for (const std::string& text : texts) group.emplace_back(text);
  return group;
}

ServerAddressList MakeList(size_t groupCount) {
  std::vector<Addresses> groups;
  for (size_t i = 0; i < groupCount; ++i) groups.push_back(MakeGroup({"s" + std::to_string(i)}));
  ServerAddressList list;
  list.Set(std::move(groups));
  return list;
}

std::string ServerListHex(const uint8_t* bytes, size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

size_t IndexOf(const ServerAddressList& list, const ServerAddressList::Group& group) {
  return static_cast<size_t>(&group - list.GetGroups().data());
}

TEST(ServerAddressListTest, GroupsWithoutAddressesAreDroppedAndTheRestWritten) {
  ServerAddressList list;
  // The addresses of a group come out sorted by their text.
  list.Set({MakeGroup({}), MakeGroup({"b.c:2", "a:1"}), MakeGroup({}), MakeGroup({"e:5", "d:3"})});
  ASSERT_EQ(list.GetGroups().size(), 2u);
  BencStreamWriter writer;
  list.Serialize(writer);
  const ByteVector bytes = writer.TakeBuffer();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
            "ld5:addrsl3:a:15:b.c:2eed5:addrsl3:d:33:e:5eee");

  list.Set({MakeGroup({}), MakeGroup({"a:1"}), MakeGroup({})});
  EXPECT_EQ(list.GetGroups().size(), 1u);
  list.Set({});
  BencStreamWriter empty;
  list.Serialize(empty);
  const ByteVector emptyBytes = empty.TakeBuffer();
  EXPECT_EQ(std::string(emptyBytes.begin(), emptyBytes.end()), "le");
}

TEST(ServerAddressListTest, AGroupIsKeyedByItsFirstAddressAndSortedByKey) {
  ServerAddressList list;
  list.Set({MakeGroup({"192.0.2.20:3000"}),
            MakeGroup({"[2001:db8::c000:20a]:4000", "192.0.2.99:1"}),
            MakeGroup({"tracker.example:3000"})});
  const std::vector<ServerAddressList::Group>& groups = list.GetGroups();
  ASSERT_EQ(groups.size(), 3u);
  // The unresolved name keys 0 and sorts first.
  EXPECT_EQ(groups[0].keyAddress, 0u);
  EXPECT_EQ(groups[0].keyPort, 0);
  // The IPv6 address came first: its last four bytes are the key
  // (192.0.2.10), although the IPv4 address sorts before it.
  EXPECT_EQ(groups[1].keyAddress, 0xC000020Au);
  EXPECT_EQ(groups[1].keyPort, 4000);
  EXPECT_EQ(groups[1].addresses[0].HostString(), "192.0.2.99:1");
  EXPECT_EQ(ServerListHex(groups[1].digest.data(), groups[1].digest.size()),
            "cf030ea1e1a96b679f4f1634f36c4fb8450c076f");
  EXPECT_EQ(groups[2].keyAddress, 0xC0000214u);
  EXPECT_EQ(groups[2].keyPort, 3000);
}

TEST(ServerAddressListTest, WithNoGroupOrOneTheChoicesNeedNoHash) {
  const uint8_t shareId[20] = {1, 2, 3};
  const ServerAddressList none = MakeList(0);
  EXPECT_TRUE(none.ChooseForShare(shareId, sizeof shareId, true).empty());
  EXPECT_TRUE(none.ChooseForPeers(shareId, shareId).empty());
  const ServerAddressList one = MakeList(1);
  EXPECT_TRUE(one.ChooseForShare(nullptr, 0, false).empty());
  EXPECT_EQ(&one.ChooseForShare(shareId, sizeof shareId, false), &one.GetGroups()[0]);
  EXPECT_EQ(&one.ChooseForShare(shareId, sizeof shareId, true), &one.GetGroups()[0]);
  EXPECT_EQ(&one.ChooseForPeers(shareId, shareId), &one.GetGroups()[0]);
  // Groups of equal key are at equal distance: the first of them wins.
  const ServerAddressList three = MakeList(3);
  EXPECT_EQ(&three.ChooseForShare(shareId, sizeof shareId, true), &three.GetGroups()[0]);
}

// Both share choices against python3's hashlib over the groups' keys.
TEST(ServerAddressListTest, TheShareChoicesAreThoseThatPythonComputes) {
  ServerAddressList list;
  std::vector<Addresses> groups;
  for (int i = 0; i < 6; ++i) {
    groups.push_back(
        MakeGroup({"192.0.2." + std::to_string(10 + i * 37) + ":" + std::to_string(3000 + i)}));
  }
  groups.push_back(MakeGroup({"[2001:db8::1:2]:443"}));
  list.Set(std::move(groups));
  std::string input;
  for (const ServerAddressList::Group& group : list.GetGroups()) {
    input += std::to_string(group.keyAddress) + ":" + std::to_string(group.keyPort) + " ";
  }
  input += "\n";
  std::vector<std::pair<size_t, size_t>> ours;
  for (uint8_t seed = 0; seed < 24; ++seed) {
    uint8_t shareId[32];
    for (size_t i = 0; i < sizeof shareId; ++i)
      shareId[i] = static_cast<uint8_t>(seed * 31 + i * i);
    const size_t length = 20 + seed % 13;
    input += ServerListHex(shareId, length) + "\n";
    ours.emplace_back(IndexOf(list, list.ChooseForShare(shareId, length, true)),
                      IndexOf(list, list.ChooseForShare(shareId, length, false)));
  }
  TempFolder folder;
  const std::string path = folder.Write("cases", input);
  const char* script =
      "import hashlib, struct, sys\n"
      "lines = open(sys.argv[1]).read().split('\\n')\n"
      "keys = [tuple(map(int, k.split(':'))) for k in lines[0].split()]\n"
      "def top(b): return struct.unpack('>I', hashlib.sha1(b).digest()[:4])[0]\n"
      "for share in (bytes.fromhex(l) for l in lines[1:] if l):\n"
      "  a = top(share)\n"
      "  near = min(range(len(keys)), key=lambda i: (abs(a - top(struct.pack('>I', keys[i][0]))), "
      "i))\n"
      "  best, low = -1, 0xFFFFFFFF\n"
      "  for i, (k, p) in enumerate(keys):\n"
      "    v = top(share + struct.pack('>IH', k, p))\n"
      "    if v < low: best, low = i, v\n"
      "  print(near, best)\n";
  std::string output;
  ASSERT_TRUE(RunProgram({"python3", "-c", script, path}, output));
  std::string expected;
  for (const auto& [nearest, rendezvous] : ours) {
    expected += std::to_string(nearest) + " " + std::to_string(rendezvous) + "\n";
  }
  EXPECT_EQ(output, expected);
}

// Bytes 12 to 19 of each id, read little-endian and combined, pick the
// group; either peer finds the same one.
TEST(ServerAddressListTest, ChooseForPeersUsesTheLastEightBytesOfBothIds) {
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
    EXPECT_EQ(&list.ChooseForPeers(first, second), &list.GetGroups()[c.index]);
    EXPECT_EQ(&list.ChooseForPeers(second, first), &list.GetGroups()[c.index]);
  }
  // Equal bytes cancel out.
  uint8_t same[ServerAddressList::kIdSize];
  for (size_t i = 0; i < sizeof(same); ++i) same[i] = static_cast<uint8_t>(i * 37);
  EXPECT_EQ(&list.ChooseForPeers(same, same), &list.GetGroups()[0]);
  EXPECT_TRUE(MakeList(0).ChooseForPeers(same, same).empty());
}

}  // namespace
