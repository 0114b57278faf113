// Alignment with another cluster: how a remote member list is divided among
// this cluster's members, when a list counts as new, and the framed
// connection it arrives on.
#include "scale/ClusterAlignment.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "support/TunnelFakes.h"
#include "util/BencEntity.h"
#include "util/BigEndian.h"
#include "util/Bencoding.h"

namespace {

using Scaleout::AlignmentConnection;

// An id whose short id (its last two bytes) is shortId.
PeerID ShortIdPeer(uint16_t shortId, uint8_t kind = 0x24) {
  // Bytes the initializer does not name are zero, so two ids of one kind differ only in bytes 18
  // and 19: 0x3C4D puts 0x3C at 18 and 0x4D at 19.
  uint8_t bytes[PeerID::kSize] = {kind};
  bytes[18] = static_cast<uint8_t>(shortId >> 8);
  bytes[19] = static_cast<uint8_t>(shortId);
  return PeerID::FromBytes(bytes, sizeof bytes);
}

// Takes the cluster's place as the template argument. It counts the change notices, which is how
// the tests tell a list that was taken from one that was ignored.
struct FakeCluster {
  const ByteVector& GetLogTag() const { return tag; }
  void OnAlignmentChanged(const Scaleout::RemoteClusterID&) { ++changes; }
  ByteVector tag = ByteVector("7777", 4);
  int changes = 0;
};
using Alignment = Scaleout::ClusterAlignmentT<FakeCluster>;

// Builds a dictionary whose "members" list holds the ids as raw 20-byte strings in the order
// given, since order is part of what makes a list new. The list is filled in place through the
// pointer Insert returns. No ids give an empty list, which is not the same as a missing one.
BencEntity Members(const std::vector<PeerID>& ids) {
  BencEntity message(BENC_DICT);
  BencEntity* list = message.Insert("members", BencEntity(BENC_LIST));
  for (const PeerID& id : ids)
    list->AsList().AppendString(reinterpret_cast<const char*>(id.data()), PeerID::kSize);
  return message;
}

TEST(ClusterAlignmentTest, TheRemoteMembersAreDividedOverTheSamePositions) {
  struct Case {
    size_t n;
    size_t k;
    std::vector<std::vector<size_t>> expected;  // per key, the remote indexes
  };
  // Both sides are stretched over the same length and a key gets each remote member its part
  // touches. With N=3 and K=2, key 0 covers 0 to 1.5 and gets members 0 and 1, while key 1 covers
  // 1.5 to 3 and gets 1 and 2. So with unequal counts a remote member can fall to several keys.
  const Case cases[] = {
      {3, 2, {{0, 1}, {1, 2}}},
      {2, 3, {{0}, {0, 1}, {1}}},
      {4, 2, {{0, 1}, {2, 3}}},
      {3, 3, {{0}, {1}, {2}}},
      {1, 3, {{0}, {0}, {0}}},
      {0, 2, {{}, {}}},
      {5, 1, {{0, 1, 2, 3, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("N=" + std::to_string(c.n) + " K=" + std::to_string(c.k));
    std::set<PeerID> keys;
    // The short ids rise with j, so the sorted table is walked in the same order as the rows of
    // expected.
    for (size_t j = 0; j < c.k; ++j) keys.insert(ShortIdPeer(static_cast<uint16_t>(0x100 + j)));
    std::vector<PeerID> remote;
    for (size_t m = 0; m < c.n; ++m) remote.push_back(ShortIdPeer(static_cast<uint16_t>(0x900 + m), 0x25));
    const auto table = Scaleout::DivideAlignment(keys, remote);
    // A fatal check, because the loop below indexes expected by position. It also shows that N=0
    // still leaves one entry, with an empty set, for each key.
    ASSERT_EQ(table.size(), c.k);
    size_t j = 0;
    for (const auto& [key, set] : table) {
      std::set<PeerID> expected;
      for (size_t m : c.expected[j]) expected.insert(remote[m]);
      EXPECT_EQ(set, expected) << "key " << j;
      ++j;
    }
  }
}

TEST(ClusterAlignmentTest, OnlyAChangedListUpdatesTheAlignment) {
  LogCapture log;
  FakeCluster cluster;
  // The keys are passed in descending order and the logged table is ascending. Of the four-byte
  // cluster id only the last two bytes, ABCD, appear in the log.
  Alignment alignment(cluster, {ShortIdPeer(0x3C4D), ShortIdPeer(0x1A2B)}, ByteVector("\x01\x02\xAB\xCD", 4));
  const BencEntity list = Members({ShortIdPeer(0x5E6F), ShortIdPeer(0x7A8B), ShortIdPeer(0x9C0D)});
  alignment.OnMemberList(ShortIdPeer(0x4444), list.AsDict());
  alignment.OnMemberList(ShortIdPeer(0x4444), list.AsDict());
  // The repeated list is logged as received both times, but it makes one update and one notice.
  EXPECT_EQ(log.CountContaining("CL[7777] [ABCD]: got member list from 4444"), 2u);
  EXPECT_EQ(log.CountContaining("Updated alignment"), 1u);
  EXPECT_TRUE(log.Contains(
      "CL[7777] [ABCD]: Updated alignment { 1A2B: 5E6F, 7A8B }; { 3C4D: 7A8B, 9C0D }"));
  EXPECT_EQ(cluster.changes, 1);

  // Another order is another list.
  alignment.OnMemberList(ShortIdPeer(0x4444), Members({ShortIdPeer(0x9C0D), ShortIdPeer(0x7A8B), ShortIdPeer(0x5E6F)}).AsDict());
  EXPECT_EQ(cluster.changes, 2);
  // No "members" list: nothing changes.
  BencEntity other(BENC_DICT);
  // The key is present here but holds an integer, so a lookup by name alone would not be enough to
  // reject it.
  other.InsertInt("members", 3);
  alignment.OnMemberList(ShortIdPeer(0x4444), other.AsDict());
  EXPECT_EQ(cluster.changes, 2);
}

TEST(ClusterAlignmentTest, AnEmptyListKeepsTheKeysAndALaterListIsTakenAgain) {
  LogCapture log;
  FakeCluster cluster;
  Alignment alignment(cluster, {ShortIdPeer(0x0001), ShortIdPeer(0x0002)}, ByteVector("\xAB\xCD", 2));
  alignment.OnMemberList(ShortIdPeer(9), Members({ShortIdPeer(0x0A00), ShortIdPeer(0x0B00)}).AsDict());
  alignment.OnMemberList(ShortIdPeer(9), Members({}).AsDict());
  ASSERT_EQ(alignment.GetTable().size(), 2u);
  // Emptying the list is itself a change: the keys stay in the table with empty sets, and this is
  // the second of the three notices counted below.
  for (const auto& [key, set] : alignment.GetTable()) EXPECT_TRUE(set.empty());
  EXPECT_TRUE(log.Contains("Updated alignment { 0001:  }; { 0002:  }"));
  alignment.OnMemberList(ShortIdPeer(9), Members({ShortIdPeer(0x0C00)}).AsDict());
  EXPECT_EQ(cluster.changes, 3);
  // One remote member over two keys goes to both.
  for (const auto& [key, set] : alignment.GetTable()) EXPECT_EQ(set, std::set<PeerID>{ShortIdPeer(0x0C00)});
  // An element that is no 20-byte string stands for the all-zero id.
  BencEntity odd = Members({ShortIdPeer(0x0D00)});
  // The five-byte string keeps its position in the list instead of being skipped. Two elements
  // over two keys give one each, so the first key gets 0D00 and the second the default PeerID.
  odd.AsDict().Find("members")->AsList().AppendString("short");
  alignment.OnMemberList(ShortIdPeer(9), odd.AsDict());
  EXPECT_EQ(alignment.GetTable().begin()->second, (std::set<PeerID>{ShortIdPeer(0x0D00)}));
  EXPECT_EQ(alignment.GetTable().rbegin()->second, (std::set<PeerID>{PeerID()}));
}

// A list is kept and passed to every member: one longer than any cluster,
// however it is sent, changes nothing and costs one counted line.
TEST(ClusterAlignmentTest, AListLongerThanAnyClusterIsRefused) {
  LogCapture log;
  FakeCluster cluster;
  Alignment alignment(cluster, {ShortIdPeer(0x0001), ShortIdPeer(0x0002)},
                      ByteVector("\xAB\xCD", 2));
  const std::vector<PeerID> small = {ShortIdPeer(0x0A00)};
  alignment.OnMemberList(ShortIdPeer(9), Members(small).AsDict());
  ASSERT_EQ(cluster.changes, 1);
  // A frame's bound lets about 50,000 ids through.
  for (const size_t count : {size_t{257}, size_t{5000}, size_t{50000}}) {
    SCOPED_TRACE(count);
    std::vector<PeerID> many;
    // Fresh random ids make each list differ from the one before, so an unchanged table cannot be
    // explained by a repeated list.
    for (size_t i = 0; i < count; ++i) many.push_back(PeerID::NewRandom());
    alignment.OnMemberList(ShortIdPeer(9), Members(many).AsDict());
    EXPECT_EQ(cluster.changes, 1);
    // The one id of the small list was given to both keys, so each set must still equal that whole
    // list. Comparing inside EXPECT_TRUE prints only a size on failure, not thousands of ids.
    for (const auto& [key, set] : alignment.GetTable())
      EXPECT_TRUE(set == std::set<PeerID>(small.begin(), small.end())) << set.size() << " ids kept";
  }
  // Three refusals share a single log line.
  EXPECT_EQ(log.CountContaining("refused, more than 256"), 1u);
  // A cluster of the largest size is still taken.
  std::vector<PeerID> largest;
  // The limit is inclusive: 256 ids pass where 257 did not, and the earlier refusals do not block
  // a later valid list.
  for (size_t i = 0; i < 256; ++i) largest.push_back(PeerID::NewRandom());
  alignment.OnMemberList(ShortIdPeer(9), Members(largest).AsDict());
  EXPECT_EQ(cluster.changes, 2);
}

std::string Encoded(const BencEntity& value) {
  const ByteVector bytes = Bencoding::Serialize(value);
  return std::string(bytes.begin(), bytes.end());
}

// The four-byte big-endian length counts the body only: "i42e" becomes 00 00 00 04 and its four
// bytes, and an empty body becomes four zero bytes.
std::vector<uint8_t> Frame(const std::string& body) {
  std::vector<uint8_t> frame(4 + body.size());
  StoreBigEndian32(frame.data(), static_cast<uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), frame.begin() + 4);
  return frame;
}

// Runs one alignment over one connection whose far end is the wire the test feeds and reads.
// Nothing moves until the network is settled, so each step that posts work is followed by Settle.
class AlignmentConnectionTest : public ::testing::Test {
 protected:
  ~AlignmentConnectionTest() override {
    // The alignment goes first, and what its closing leaves to run is settled while the network
    // and the cluster it refers to still exist; the members are destroyed only after this body.
    alignment_.reset();
    network_.Settle();
  }
  // An accepted connection handed to the alignment once connected.
  void Accept() {
    auto* connection = new AlignmentConnection(&network_.Pool(), network_.Config());
    std::shared_ptr<AlignmentConnection> held = AlignmentConnection::Wrap(connection);
    wire_ = new WireEnd(&network_.Pool(), true);
    connection->BindWithNext(wire_);
    connection->StackInitialized();
    network_.Settle();
    wire_->Connect();
    network_.Settle();
    alignment_ = std::make_unique<Alignment>(cluster_, std::vector<PeerID>{ShortIdPeer(1), ShortIdPeer(2)},
                                             ByteVector("\x00\x07", 2));
    // The move leaves the fixture without a reference of its own. The id given here is the sender
    // named in the log lines for lists read from this connection.
    alignment_->AddConnection(ShortIdPeer(0x0E0E), std::move(held));
    network_.Settle();
  }

  LogCapture log_;
  HandDrivenNetwork network_;
  FakeCluster cluster_;
  std::unique_ptr<Alignment> alignment_;
  WireEnd* wire_ = nullptr;
};

TEST_F(AlignmentConnectionTest, TheOwnListGoesOutAndFramesAreReadHoweverTheyAreCut) {
  Accept();
  const std::vector<uint8_t> sent = wire_->TakeSent();
  const std::string own = Encoded(Members({ShortIdPeer(1), ShortIdPeer(2)}));
  // Equality with one frame also shows that nothing else was sent after the hand-over.
  EXPECT_EQ(sent, Frame(own));

  std::vector<uint8_t> stream = Frame("");                  // dropped: empty
  const std::vector<uint8_t> integer = Frame("i42e");       // dropped: no dictionary
  const std::vector<uint8_t> first = Frame(Encoded(Members({ShortIdPeer(0x0A00)})));
  const std::vector<uint8_t> second =
      Frame(Encoded(Members({ShortIdPeer(0x0A00), ShortIdPeer(0x0B00)})));
  for (const auto* part : {&integer, &first, &second}) stream.insert(stream.end(), part->begin(), part->end());
  // The length split over two reads, the body over several, two in one read.
  const size_t cuts[] = {2, 6, 9, 40, stream.size()};
  size_t at = 0;
  // Each cut is the end offset of a read. The empty frame fills bytes 0 to 3, the integer frame 4
  // to 11 and the first list 12 to 51, so the cuts at 2 and 6 fall inside lengths and those at 9
  // and 40 inside bodies. The last read ends the first list and brings the whole second one.
  for (size_t cut : cuts) {
    wire_->Feed(std::span<const uint8_t>(stream.data() + at, cut - at));
    network_.Settle();
    at = cut;
  }
  EXPECT_EQ(cluster_.changes, 2);
  // The empty body and the integer are each logged, and neither costs the connection, which is
  // still counted below.
  EXPECT_EQ(log_.CountContaining("not a dictionary"), 2u);
  EXPECT_EQ(log_.CountContaining("got member list from 0E0E"), 2u);
  EXPECT_EQ(alignment_->GetConnectionCount(), 1u);
}

TEST_F(AlignmentConnectionTest, AFrameAboveTheBoundClosesTheConnection) {
  Accept();
  std::vector<uint8_t> huge(4);
  // Only the length is sent, one above the bound, so the connection must close on the announced
  // size without waiting for a body.
  StoreBigEndian32(huge.data(), AlignmentConnection::kMaxFrameSize + 1);
  wire_->Feed(huge);
  network_.Settle();
  EXPECT_EQ(alignment_->GetConnectionCount(), 0u);
  EXPECT_EQ(cluster_.changes, 0);
}

}  // namespace
