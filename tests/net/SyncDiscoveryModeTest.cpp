#include "net/SyncDiscoveryMode.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/PeerID.h"
#include "support/PythonBencode.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"

namespace {

// A cluster id whose last nine bytes are 0xA1..0xA9.
ByteVector ModeTestClusterId(uint8_t last = 0xA9) {
  uint8_t id[] = {0x01, 0x02, 0x03, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0};
  id[sizeof id - 1] = last;
  return ByteVector(id, sizeof id);
}

// An id of a cluster whose key ends as ModeTestClusterId(last) (kind nibble
// 4), or a plain agent id (kind 0x20).
PeerID ModeTestPeer(bool clusterKind, uint8_t last = 0xA9, uint8_t tail = 1) {
  uint8_t bytes[PeerID::kSize] = {};
  bytes[0] = clusterKind ? 0x14 : 0x20;
  const ByteVector key = ModeTestClusterId(last);
  for (size_t i = 0; i < 9; ++i) bytes[1 + i] = key[key.size() - 9 + i];
  bytes[19] = tail;
  return PeerID::FromBytes(bytes, sizeof bytes);
}

std::unique_ptr<SyncDiscovery::Mode> ModeTestMake(int32_t id) {
  const ByteVector cluster = ModeTestClusterId();
  switch (id) {
    case 1:
      return std::make_unique<SyncDiscovery::ClusterExternalFollower>(cluster);
    case 2:
      return std::make_unique<SyncDiscovery::ClusterExternalLeader>(cluster);
    case 3:
      return std::make_unique<SyncDiscovery::ClusterInternalFollower>(cluster);
    case 4:
      return std::make_unique<SyncDiscovery::ClusterInternalLeader>(cluster);
    default:
      return std::make_unique<SyncDiscovery::Mode>();
  }
}

std::string ModeTestKeys(const SyncDiscovery::Mode& mode) {
  BencEntity dictionary(BENC_DICT);
  mode.WriteKeys(dictionary);
  return PythonDecodeBencode(Bencoding::Serialize(dictionary));
}

}  // namespace

// Which peers each mode keeps and creates: outside peers, own members,
// members of another cluster with and without the leader flag.
TEST(SyncDiscoveryModeTest, EachModeAllowsThePeersOfItsTable) {
  const PeerID outside = ModeTestPeer(false);
  const PeerID member = ModeTestPeer(true);
  const PeerID otherMember = ModeTestPeer(true, 0x55);
  struct Case {
    int32_t mode;
    bool outside, member, otherMember, otherLeader;  // AllowPeer
    bool newOutside, newMember, newOtherMember;      // AllowNewPeer
  };
  const Case cases[] = {
      {0, true, true, true, true, true, true, true},
      {1, false, false, false, false, false, false, false},
      {2, true, true, false, true, true, false, true},
      {3, false, true, false, false, false, true, false},
      {4, false, true, false, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    const auto mode = ModeTestMake(c.mode);
    EXPECT_EQ(mode->GetId(), c.mode);
    EXPECT_EQ(mode->AllowPeer(0, outside), c.outside);
    EXPECT_EQ(mode->AllowPeer(0, member), c.member);
    EXPECT_EQ(mode->AllowPeer(0, otherMember), c.otherMember);
    EXPECT_EQ(mode->AllowPeer(SyncDiscovery::Mode::kLeaderFlag, otherMember), c.otherLeader);
    EXPECT_EQ(mode->AllowNewPeer(outside), c.newOutside);
    EXPECT_EQ(mode->AllowNewPeer(member), c.newMember);
    EXPECT_EQ(mode->AllowNewPeer(otherMember), c.newOtherMember);
  }
}

// A cluster id too short to derive member ids from has no members, rather
// than stopping the agent.
TEST(SyncDiscoveryModeTest, AShortClusterIdHasNoMembers) {
  const SyncDiscovery::ClusterInternalFollower mode(ByteVector("\xA8\xA9", 2));
  EXPECT_FALSE(mode.AllowPeer(0, ModeTestPeer(true)));
  EXPECT_FALSE(mode.AllowNewPeer(ModeTestPeer(true)));
}

TEST(SyncDiscoveryModeTest, TheHandshakeKeysOfEachMode) {
  const std::string cm = "x'010203a1a2a3a4a5a6a7a8a9'";
  const std::string expected[] = {
      "{}\n", "{'cm': " + cm + "}\n", "{'cf': 4, 'cm': " + cm + "}\n", "{}\n", "{'cf': 4}\n",
  };
  for (int32_t id = 0; id <= 4; ++id) {
    SCOPED_TRACE(id);
    EXPECT_EQ(ModeTestKeys(*ModeTestMake(id)), expected[id]);
  }
}

// Each cluster mode turns into its partner with the same cluster id; the
// normal mode has no partner.
TEST(SyncDiscoveryModeTest, TransitionsGoToThePartnerWithTheClusterId) {
  const int32_t partners[] = {-1, 2, 1, 4, 3};
  EXPECT_EQ(ModeTestMake(0)->Transition(1), nullptr);
  EXPECT_TRUE(ModeTestMake(0)->GetClusterId().empty());
  for (int32_t id = 1; id <= 4; ++id) {
    SCOPED_TRACE(id);
    const auto next = ModeTestMake(id)->Transition(partners[id]);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->GetId(), partners[id]);
    EXPECT_EQ(next->GetClusterId(), ModeTestClusterId());
  }
}

TEST(SyncDiscoveryModeDeathTest, ATransitionToAnotherThanThePartnerStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(ModeTestMake(1)->Transition(3), "");
  EXPECT_DEATH(ModeTestMake(4)->Transition(2), "");
}
