/*
 * Feeds peer policies to a PeersPolicy from three directions, namely a list of id texts, a console
 * JSON object and a merge request with raw ids, then reads back which ids are listed, allowed and
 * at what priority. The policy keeps the allowed_peers level apart from the console's. With both
 * present the console's answers count, and the listener hears of the conflict and of its end.
 * Helpers build the JSON and the merge requests, so the tests differ in the order of calls and in
 * the expected map.
 */
#include "net/PeersPolicy.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/BencodedList.h"

namespace {

// Both counters only go up, so a test compares them with totals since its start. A second conflict
// is expected as 2, not as 1 again.
class PeersPolicyRecordingListener : public PeersPolicyContextListener {
 public:
  void OnPoliciesConflict() override { ++conflicts; }
  void OnPoliciesConflictCleared() override { ++resolved; }
  int conflicts = 0;
  int resolved = 0;
};

// Three ids in byte order A < B < C, and their texts: A and C as hex, B as
// Base32, both of which the console sends.
const PeerID kPolicyA = PeerID::FromString("20" + std::string(38, '1'));
const PeerID kPolicyB = PeerID::FromString("20" + std::string(38, '5'));
const PeerID kPolicyC = PeerID::FromString("20" + std::string(38, '9'));
// Initialisation within one source file runs from top to bottom, so the texts must stay below the
// ids they are made from.
const std::string kPolicyTextA = kPolicyA.ToHex();
const std::string kPolicyTextB = kPolicyB.ToBase32();
const std::string kPolicyTextC = kPolicyC.ToHex();

BencEntity PeersPolicyJson(const std::string& json) {
  return BencodedDict::FromJson(json);
}

BencEntity PeersPolicyConsoleABC() {
  // A is named under connections alone, B in the first group and C in the second, which gives the
  // priorities -1, 0 and 1.
  return PeersPolicyJson(R"({"connections": [")" + kPolicyTextA + R"("], "priority": [[")" +
                         kPolicyTextB + R"("], [")" + kPolicyTextC + R"("]]})");
}

using PeersPolicyList = std::optional<std::vector<PeerID>>;

class PeersPolicyTest : public ::testing::Test {
 protected:
  PeersPolicyRecordingListener listener_;
  // Declared after the listener it points to: members are destroyed in reverse order, so the
  // listener outlives the policy.
  PeersPolicy policy_{&listener_};
  // Empty console ids are reported as assertion failures.
  LogCapture log_{0xFFFFFFFFu};
};

TEST_F(PeersPolicyTest, AFreshPolicyAllowsEveryone) {
  EXPECT_TRUE(policy_.IsListed(kPolicyA));
  EXPECT_TRUE(policy_.IsAllowed(kPolicyA));
  // No list at all differs from an empty list: the first means that no policy is in force, the
  // second that a policy allows nobody.
  EXPECT_EQ(policy_.GetAllowedPeers(), PeersPolicyList());
  EXPECT_EQ(policy_.GetPriority(kPolicyA), -1);
  EXPECT_FALSE(policy_.HasPriorities());
}

TEST_F(PeersPolicyTest, ConsolePolicies) {
  const struct {
    const char* name;
    BencEntity peers;
    bool changed;
    // Expected priority of A, B, C and the zero id (-2: not listed).
    int priorities[4];
    // An absent list marks a case that leaves no policy in force.
    PeersPolicyList allowed;
    bool hasPriorities;
  } kCases[] = {
      {"connections and two groups",
       PeersPolicyConsoleABC(),
       true,
       {-1, 0, 1, -2},
       std::vector<PeerID>{kPolicyB, kPolicyC},
       true},
      {"no groups lists only the zero id",
       PeersPolicyJson(R"({"priority": []})"),
       true,
       {-2, -2, -2, -1},
       std::vector<PeerID>{},
       false},
      {"without a priority list nothing changes",
       PeersPolicyJson(R"({"connections": [")" + kPolicyTextA + R"("]})"),
       false,
       {-2, -2, -2, -2},
       PeersPolicyList{},
       false},
      {"the first priority of an id wins, empty texts and non-lists are skipped",
       PeersPolicyJson(R"({"connections": ["", 5], "priority": [")" + kPolicyTextA + R"(", [")" +
                       kPolicyTextA + R"(", ""], [")" + kPolicyTextA + R"(", ")" + kPolicyTextB +
                       R"("]]})"),
       true,
       {0, 1, -2, -2},
       std::vector<PeerID>{kPolicyA, kPolicyB},
       true},
  };
  // In the last case the priority array holds a bare text, then a group with A, then one with A
  // and B. The bare text takes up no number, so A gets 0 from the first real group, keeps it in
  // the next, and B gets 1.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // A policy of its own for each case, since SetFromConsole compares with the map already in
    // force.
    PeersPolicy policy(&listener_);
    EXPECT_EQ(policy.SetFromConsole(&c.peers), c.changed);
    const PeerID ids[] = {kPolicyA, kPolicyB, kPolicyC, PeerID()};
    for (int i = 0; i < 4; ++i) {
      const bool listed = c.priorities[i] != -2;
      // Without a policy the lookups answer true for everyone, so the -2 entries would not match;
      // such a case checks the priority alone.
      if (c.allowed.has_value()) {
        EXPECT_EQ(policy.IsListed(ids[i]), listed) << i;
        EXPECT_EQ(policy.IsAllowed(ids[i]), c.priorities[i] >= 0) << i;
      }
      // -1 is ambiguous: an id that is listed without a group and an id that is not listed both
      // read as -1.
      EXPECT_EQ(policy.GetPriority(ids[i]), listed ? c.priorities[i] : -1) << i;
    }
    EXPECT_EQ(policy.GetAllowedPeers(), c.allowed);
    EXPECT_EQ(policy.HasPriorities(), c.hasPriorities);
  }
  EXPECT_EQ(listener_.conflicts, 0);
}

TEST_F(PeersPolicyTest, TheConsoleLevelWinsAndBothLevelsAreAConflict) {
  const BencEntity peers = PeersPolicyConsoleABC();
  ASSERT_TRUE(policy_.SetFromConsole(&peers));
  EXPECT_FALSE(policy_.SetFromConsole(&peers));

  // allowed_peers is stored beside the console's level, which stays in force.
  policy_.SetAllowedPeers({kPolicyTextA});
  EXPECT_EQ(listener_.conflicts, 1);
  // A has priority -1 at the console's level, so it stays denied although allowed_peers now names
  // it.
  EXPECT_FALSE(policy_.IsAllowed(kPolicyA));
  EXPECT_EQ(policy_.GetPriority(kPolicyB), 0);

  // Clearing allowed_peers resolves it.
  policy_.SetAllowedPeers({});
  EXPECT_EQ(listener_.resolved, 1);
  EXPECT_EQ(policy_.GetPriority(kPolicyC), 1);

  // Dropping the console's policy while allowed_peers is set puts level 0
  // in force, which is a change.
  policy_.SetAllowedPeers({kPolicyTextA, kPolicyTextA, ""});
  EXPECT_EQ(listener_.conflicts, 2);
  EXPECT_TRUE(policy_.SetFromConsole(nullptr));
  EXPECT_EQ(listener_.resolved, 2);
  EXPECT_TRUE(policy_.IsAllowed(kPolicyA));
  EXPECT_TRUE(policy_.IsListed(PeerID()));
  EXPECT_FALSE(policy_.IsListed(kPolicyB));
  // The repeated text yields one entry, and the ids come back in byte order, not in the order
  // given.
  EXPECT_EQ(policy_.GetAllowedPeers(), PeersPolicyList(std::vector<PeerID>{PeerID(), kPolicyA}));
  // Removing levels does not lower the highest priority.
  EXPECT_TRUE(policy_.HasPriorities());
  // Nothing left to drop: no change.
  policy_.SetAllowedPeers({});
  EXPECT_FALSE(policy_.SetFromConsole(nullptr));
  EXPECT_EQ(policy_.GetAllowedPeers(), PeersPolicyList());
}

TEST_F(PeersPolicyTest, AConsoleLevelAddedOverAllowedPeersTakesOver) {
  policy_.SetAllowedPeers({kPolicyTextA});
  EXPECT_EQ(listener_.conflicts, 0);
  EXPECT_EQ(policy_.GetPriority(kPolicyA), 0);
  // A highest priority of 0 does not count as having priorities; it takes one above 0, such as C's
  // 1 in the console policy.
  EXPECT_FALSE(policy_.HasPriorities());
  // The same map as level 0's: in force now, but no change.
  const BencEntity same = PeersPolicyJson(R"({"priority": [[")" + kPolicyTextA + R"("]]})");
  // The return value tells whether the map in force differs, not whether a level was added. A at 0
  // replaces A at 0, hence false, yet the conflict is still reported.
  EXPECT_FALSE(policy_.SetFromConsole(&same));
  EXPECT_EQ(listener_.conflicts, 1);
  const BencEntity other = PeersPolicyConsoleABC();
  EXPECT_TRUE(policy_.SetFromConsole(&other));
  EXPECT_EQ(policy_.GetPriority(kPolicyA), -1);
  // A new allowed_peers waits behind the console's level.
  policy_.SetAllowedPeers({kPolicyTextC});
  // Priority 1 is from the console's second group; allowed_peers would have given C 0.
  EXPECT_EQ(policy_.GetPriority(kPolicyC), 1);
}

BencEntity PeersPolicyMergeRequest(const std::vector<std::pair<std::string, int>>& entries) {
  BencEntity request(BENC_DICT);
  BencodedList& list = request.AsDict().InsertList("peers_policy")->AsList();
  for (const auto& [peer, prio] : entries) {
    BencodedDict& entry = *list.AppendDict();
    entry.InsertBytes("peer", peer.data(), peer.size());
    // -100 is this helper's mark for an entry without a prio key.
    if (prio != -100) entry.InsertInt("prio", prio);
  }
  return request;
}

// Merge requests carry an id as its raw bytes, unlike the texts used for the console and
// allowed_peers.
std::string PeersPolicyBytes(const PeerID& id) {
  return std::string(reinterpret_cast<const char*>(id.data()), PeerID::kSize);
}

TEST_F(PeersPolicyTest, MergeAddsToTheCurrentMapAndSkipsIdsOfAnotherLength) {
  policy_.SetAllowedPeers({kPolicyTextA});
  // prio absent reads as 0; 19 and 21 bytes are no id.
  const std::string bytesB = PeersPolicyBytes(kPolicyB);
  policy_.MergePeersPolicy(PeersPolicyMergeRequest({{PeersPolicyBytes(kPolicyA), 2},
                                                    {bytesB, -100},
                                                    {bytesB.substr(0, 19), 5},
                                                    {bytesB + "x", 6}})
                               .AsDict());
  EXPECT_EQ(listener_.conflicts, 1);
  // The merged 2 replaces the 0 that A had from allowed_peers.
  EXPECT_EQ(policy_.GetPriority(kPolicyA), 2);
  EXPECT_EQ(policy_.GetPriority(kPolicyB), 0);
  EXPECT_EQ(policy_.GetAllowedPeers(), PeersPolicyList(std::vector<PeerID>{kPolicyA, kPolicyB}));
  // The short value's 19 bytes padded with a zero would name this id.
  std::string padded = bytesB.substr(0, 19);
  padded.push_back('\0');
  EXPECT_EQ(policy_.GetPriority(PeerID::FromBytes(padded.data(), padded.size())), -1);
  policy_.MergePeersPolicy(PeersPolicyMergeRequest({{PeersPolicyBytes(kPolicyC), 3}}).AsDict());
  EXPECT_TRUE(policy_.HasPriorities());
  // The second merge names C alone; A keeps its 2, so a merge builds on the earlier one instead of
  // replacing it.
  EXPECT_EQ(policy_.GetPriority(kPolicyA), 2);
}

}  // namespace
