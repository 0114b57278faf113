// The console as a cluster's election witness: one witness per cluster id,
// the console's answer turned into the members it names, and a console that
// cannot be reached.
#include "orx/McWitness.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "core/RunContext.h"
#include "core/TransferSettings.h"
#include "orx/ManagedClient.h"
#include "util/BencEntity.h"

namespace {

// A cluster id of 20 bytes ending in 0x12 0xAB.
Scaleout::RemoteClusterID ClusterBytes() {
  ByteVector id;
  for (uint8_t i = 0; i < 18; ++i) id.push_back(static_cast<uint8_t>(0x40 + i));
  id.push_back(0x12);
  id.push_back(0xAB);
  return id;
}

PeerID Agent(uint8_t fill) {
  uint8_t bytes[PeerID::kSize];
  for (size_t i = 0; i < PeerID::kSize; ++i) bytes[i] = static_cast<uint8_t>(fill + i);
  return PeerID::FromBytes(bytes, sizeof bytes);
}

// The member form of agent in the cluster of ClusterBytes.
PeerID Member(const PeerID& agent) {
  const Scaleout::RemoteClusterID cluster = ClusterBytes();
  uint8_t bytes[PeerID::kSize];
  bytes[0] = 0x24;
  for (size_t i = 0; i < 9; ++i) bytes[1 + i] = cluster[cluster.size() - 9 + i];
  for (size_t i = 10; i < PeerID::kSize; ++i) bytes[i] = agent.data()[i];
  return PeerID::FromBytes(bytes, sizeof bytes);
}

struct Answer {
  Scaleout::FullRaftTerm term;
  std::vector<PeerID> members;
  int calls = 0;
};

BencEntity Payload(const std::string& clid, const std::vector<int64_t>& list,
                   const std::vector<std::pair<std::string, std::string>>& peers) {
  BencEntity payload(BENC_DICT);
  payload.InsertString("clid", clid);
  payload.InsertInt64("clv", 5);
  payload.InsertInt64("elv", 300);
  BencEntity* prev = payload.Insert("prev", BencEntity(BENC_DICT));
  BencEntity* ids = prev->AsDict().Insert("list", BencEntity(BENC_LIST));
  for (int64_t index : list) {
    BencEntity value;
    value.SetInt64(index);
    ids->AsList().Append(std::move(value));
  }
  BencEntity* table = prev->AsDict().Insert("peers", BencEntity(BENC_DICT));
  for (const auto& [key, value] : peers) table->AsDict().InsertString(key.c_str(), value);
  return payload;
}

TEST(McWitnessTest, OneClusterIdSharesOneWitnessWhileItIsHeld) {
  std::shared_ptr<McWitness> first = McWitness::GetClusterWitness("CLUSTER-A", 1, ClusterBytes());
  std::shared_ptr<McWitness> second = McWitness::GetClusterWitness("CLUSTER-A", 1, ClusterBytes());
  std::shared_ptr<McWitness> other = McWitness::GetClusterWitness("CLUSTER-B", 1, ClusterBytes());
  EXPECT_EQ(first, second);
  EXPECT_NE(first, other);
  int calls = 0;
  first->SetResultCallback([&calls](const Scaleout::FullRaftTerm&, const std::vector<PeerID>&) { ++calls; });
  first.reset();
  second.reset();
  // Released by both: a new request makes a new witness, without the old
  // one's callback.
  std::shared_ptr<McWitness> again = McWitness::GetClusterWitness("CLUSTER-A", 1, ClusterBytes());
  ASSERT_NE(again, nullptr);
  McWitness::ProcessElectedClusterLeader(Payload("CLUSTER-A", {}, {}).AsDict());
  EXPECT_EQ(calls, 0);
}

TEST(McWitnessTest, TheAnswerNamesTheMembersInListOrderWhateverTheIdForm) {
  std::shared_ptr<McWitness> witness = McWitness::GetClusterWitness("CLUSTER-C", 1, ClusterBytes());
  Answer answer;
  witness->SetResultCallback([&answer](const Scaleout::FullRaftTerm& term, const std::vector<PeerID>& members) {
    answer.term = term;
    answer.members = members;
    ++answer.calls;
  });
  const PeerID a = Agent(0x10);
  const PeerID b = Agent(0x60);
  McWitness::ProcessElectedClusterLeader(
      Payload("CLUSTER-C", {2, 0}, {{"0", a.ToHex()}, {"2", b.ToBase32()}}).AsDict());
  ASSERT_EQ(answer.calls, 1);
  EXPECT_EQ(answer.term, (Scaleout::FullRaftTerm{5, 300}));
  EXPECT_EQ(answer.members, (std::vector<PeerID>{Member(b), Member(a)}));

  // The hexadecimal and the Base32 form of one id give one member.
  EXPECT_EQ(McWitness::ParseConsolePeerId(a.ToHex()), McWitness::ParseConsolePeerId(a.ToBase32()));
  // A missing entry counts as the all-zero id's member.
  McWitness::ProcessElectedClusterLeader(Payload("CLUSTER-C", {7}, {}).AsDict());
  ASSERT_EQ(answer.calls, 2);
  EXPECT_EQ(answer.members, std::vector<PeerID>{Member(PeerID())});
}

TEST(McWitnessTest, AnAnswerForAnotherOrAGoneClusterChangesNothing) {
  int calls = 0;
  std::shared_ptr<McWitness> witness = McWitness::GetClusterWitness("CLUSTER-D", 1, ClusterBytes());
  witness->SetResultCallback([&calls](const Scaleout::FullRaftTerm&, const std::vector<PeerID>&) { ++calls; });
  McWitness::ProcessElectedClusterLeader(Payload("CLUSTER-NONE", {0}, {{"0", Agent(1).ToHex()}}).AsDict());
  BencEntity noClid(BENC_DICT);
  noClid.InsertInt64("clv", 1);
  McWitness::ProcessElectedClusterLeader(noClid.AsDict());
  EXPECT_EQ(calls, 0);
  witness.reset();
  McWitness::ProcessElectedClusterLeader(Payload("CLUSTER-D", {0}, {{"0", Agent(1).ToHex()}}).AsDict());
  EXPECT_EQ(calls, 0);
  // A cluster id too short for member ids: the answer is dropped.
  std::shared_ptr<McWitness> shortId =
      McWitness::GetClusterWitness("CLUSTER-E", 1, ByteVector("\x01\x02", 2));
  shortId->SetResultCallback([&calls](const Scaleout::FullRaftTerm&, const std::vector<PeerID>&) { ++calls; });
  McWitness::ProcessElectedClusterLeader(Payload("CLUSTER-E", {0}, {{"0", Agent(1).ToHex()}}).AsDict());
  EXPECT_EQ(calls, 0);
}

TEST(McWitnessTest, WithTheConsoleDownNothingIsSentAndNothingFails) {
  auto context = std::make_shared<RunContext>();
  context->settings = std::make_shared<TransferSettings>(context->settings.Get());
  auto client = std::make_shared<ManagedClient>(context);
  McWitness::SetClientForTests(client);
  std::shared_ptr<McWitness> witness = McWitness::GetClusterWitness("CLUSTER-F", 1, ClusterBytes());
  ASSERT_NE(client->GetState(), ManagedClient::CONNECTED);
  witness->ElectLeader(3, 257, 2);
  McWitness::SetClientForTests(nullptr);
  // No client at all: nothing either.
  witness->ElectLeader(3, 258, 2);
}

}  // namespace
