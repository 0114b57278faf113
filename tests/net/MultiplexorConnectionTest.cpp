/*
 * Feeds hand-built packets into a multiplexed tunnel over a fake wire and checks what its virtual
 * sockets deliver and what the tunnel writes back. The typed test runs one busy stream for both
 * protocol versions, uncut and then cut in many places, and demands identical results. The fixture
 * tests use version 2 and cover id assignment, closing in mid-payload, errors from below and
 * oversized packets. Work on the hand-driven network runs when Settle is called, so a check comes
 * after it. The listener keeps the readers of sockets opened by the remote, and the tests must
 * delete those readers themselves.
 */
#include "net/MultiplexorConnection.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "../support/LogCapture.h"
#include "../support/TunnelFakes.h"
#include "logging/LogCategory.h"
#include "net/TunnelConnectionImpl.h"

namespace {

using V1 = TunnelConnectionVersion1Traits;
using V2 = TunnelConnectionVersion2Traits;

// Data packets for a payload, cut as the version's writer would.
template <typename Traits>
void AppendMultiplexorData(std::vector<uint8_t>& stream, uint32_t id, const std::string& text) {
  // Version 1 splits the text into pieces of at most kMaxDataPayload; otherwise the whole text is
  // one packet. The loop tests its condition last, so an empty text still produces one empty data
  // packet, and a step of 0 cannot loop forever.
  size_t step = text.size();
  if constexpr (Traits::kVersion == 1) step = Traits::kMaxDataPayload;
  size_t at = 0;
  do {
    const std::string part = text.substr(at, step);
    const std::vector<uint8_t> packet =
        BuildTunnelPacket<Traits>(TunnelPacketHeader::kData, id, TunnelTestBytes(part));
    stream.insert(stream.end(), packet.begin(), packet.end());
    at += step;
  } while (at < text.size());
}

// Puts the payload into a single packet whatever the version, which suits control packets; longer
// data goes through AppendMultiplexorData.
template <typename Traits>
void AppendMultiplexorPacket(std::vector<uint8_t>& stream, uint8_t type, uint32_t id,
                             const std::string& payload = "") {
  const std::vector<uint8_t> packet = BuildTunnelPacket<Traits>(type, id, TunnelTestBytes(payload));
  stream.insert(stream.end(), packet.begin(), packet.end());
}

// Adjacent data events of one reader joined: how the bytes were cut into
// offers is not a delivery.
std::vector<std::string> JoinedMultiplexorEvents(const std::vector<std::string>& events) {
  std::vector<std::string> joined;
  for (const std::string& event : events) {
    // The compared prefix runs through the word data and its trailing space, 8 characters for "s7
    // data hel". A following "s7 data lo" has the same prefix, so the two become "s7 data hello".
    // An event of another reader in between keeps them apart, so the order across readers is still
    // checked.
    const size_t data = event.find(" data ");
    if (data != std::string::npos && !joined.empty() &&
        joined.back().compare(0, data + 6, event, 0, data + 6) == 0) {
      joined.back() += event.substr(data + 6);
      continue;
    }
    joined.push_back(event);
  }
  return joined;
}

// The remote's side of a busy stream: two opens, data in runs, data for an
// unknown id, an empty data packet, an accept for nobody, a close, a ping.
template <typename Traits>
std::vector<uint8_t> BusyMultiplexorStream() {
  std::vector<uint8_t> stream;
  std::string big;
  // 1500 bytes of repeating alphabet make a lost, doubled or swapped piece visible in the
  // comparison. The typed test rebuilds the same text, so both loops must stay alike.
  for (int i = 0; i < 1500; ++i) big += static_cast<char>('a' + i % 26);
  // Id 7 is opened by a command packet with a payload and id 9 by a plain open. Both are expected
  // to be accepted in the same way.
  AppendMultiplexorPacket<Traits>(stream, TunnelPacketHeader::kFirstCommand + 1, 7, "abc");
  AppendMultiplexorPacket<Traits>(stream, TunnelPacketHeader::kOpen, 9);
  AppendMultiplexorData<Traits>(stream, 7, "hello");
  AppendMultiplexorData<Traits>(stream, 11, "nobody reads this!!!");
  AppendMultiplexorData<Traits>(stream, 9, "");
  AppendMultiplexorData<Traits>(stream, 7, big);
  AppendMultiplexorData<Traits>(stream, 9, "to nine!!!");
  AppendMultiplexorPacket<Traits>(stream, TunnelPacketHeader::kAccept, 12);
  AppendMultiplexorPacket<Traits>(stream, TunnelPacketHeader::kClose, 9);
  // Id 9 was closed just before, so this data belongs to an unknown connection: it is logged and
  // dropped, and the stream must go on to "tail!" for 7.
  AppendMultiplexorData<Traits>(stream, 9, "after close");
  AppendMultiplexorData<Traits>(stream, 7, "tail!");
  AppendMultiplexorPacket<Traits>(stream, TunnelPacketHeader::kPing, 0);
  return stream;
}

// The outcome of one run: joined deliveries in order, and the raw bytes the tunnel wrote before it
// was torn down.
struct MultiplexorRun {
  std::vector<std::string> events;
  std::vector<uint8_t> sent;
};

// Feeds the stream in the given pieces to a fresh tunnel whose owner keeps
// every socket.
template <typename Traits>
MultiplexorRun RunMultiplexorPieces(const std::vector<uint8_t>& stream,
                                    const std::vector<size_t>& cuts, size_t chunk) {
  MultiplexorRun run;
  // The cuts are ascending offsets where one piece ends and the next begins. For a 40-byte stream,
  // cuts 10 and 25 feed bytes 0-9, 10-24 and 25-39; no cuts feed it whole.
  HandDrivenNetwork network;
  RecordingTunnelListener listener(&network.Pool(), &run.events);
  // A chunk of 0 makes the readers take offered bytes directly; another value makes them read
  // through buffers of that size.
  listener.chunk = chunk;
  TunnelOnWire<Traits> link(network, &listener);
  size_t at = 0;
  for (size_t cut : cuts) {
    link.wire->Feed(std::span<const uint8_t>(stream.data() + at, cut - at));
    at = cut;
  }
  link.wire->Feed(std::span<const uint8_t>(stream.data() + at, stream.size() - at));
  network.Settle();
  // Taken before the release, so packets caused by the teardown do not count as answers to the
  // stream.
  run.sent = link.wire->TakeSent();
  // The listener still points at this same vector, so events of the teardown below are appended
  // after the join. That is how 7, which the stream never closes, gets its final state 3 event.
  run.events = JoinedMultiplexorEvents(run.events);
  link.Release();
  // The owner kept the sockets, so their readers outlive the tunnel and are deleted here; the last
  // Settle lets the work this causes run while the network still exists.
  for (SocketReader* reader : listener.readers) reader->DeletePipePtr();
  network.Settle();
  return run;
}

template <typename Traits>
class MultiplexorCutTest : public ::testing::Test {};
using MultiplexorVersions = ::testing::Types<V1, V2>;
// Instantiates the test below once for each version's traits.
TYPED_TEST_SUITE(MultiplexorCutTest, MultiplexorVersions);

TYPED_TEST(MultiplexorCutTest, TheStreamCutAtEveryByteGivesTheSameDeliveries) {
  using Traits = TypeParam;
  const std::vector<uint8_t> stream = BusyMultiplexorStream<Traits>();
  for (size_t chunk : {size_t{0}, size_t{5}}) {
    SCOPED_TRACE(chunk == 0 ? "taking offers" : "reading through 5-byte buffers");
    LogCapture capture(kTunnelTestLogMask);
    // The uncut run is checked against literal expectations first, then serves as the reference
    // for the cut runs.
    const MultiplexorRun whole = RunMultiplexorPieces<Traits>(stream, {}, chunk);
    std::string big;
    for (int i = 0; i < 1500; ++i) big += static_cast<char>('a' + i % 26);
    // Every payload is a multiple of the buffer's size: both readers see the
    // same bytes.
    EXPECT_EQ(whole.events,
              (std::vector<std::string>{"s7 state 1 SE_NO_ERROR", "s9 state 1 SE_NO_ERROR",
                                        "s7 data hello" + big, "s9 data to nine!!!",
                                        "s9 state 3 SE_CONNECTION_EOF", "s7 data tail!",
                                        "s7 state 3 SE_CONNECTION_EOF"}));
    // The accepts, then nothing for the data, the unknown id or the ping.
    EXPECT_EQ(ParseTunnelPackets<Traits>(whole.sent),
              (std::vector<TunnelTestPacket>{{2, 7, {}}, {2, 9, {}}}));
    // Type 3 is data and type 2 an accept. Ids 11 and 12 were never opened, while 9 was already
    // closed.
    EXPECT_TRUE(capture.Contains("]: got packet 3 for unknown connection id=11"));
    EXPECT_TRUE(capture.Contains("]: got packet 2 for unknown connection id=12"));
    EXPECT_TRUE(capture.Contains("]: got packet 3 for unknown connection id=9"));
    capture.Clear();
    // Starting at 1 and stopping before the size keeps both pieces non-empty. The cut thus falls
    // once at each inner position, including inside headers.
    for (size_t cut = 1; cut < stream.size(); ++cut) {
      const MultiplexorRun cutRun = RunMultiplexorPieces<Traits>(stream, {cut}, chunk);
      ASSERT_EQ(cutRun.events, whole.events) << "cut at " << cut;
      ASSERT_EQ(cutRun.sent, whole.sent) << "cut at " << cut;
    }
    // A fixed seed lets a failing round be repeated. Pieces are 1 to 40 bytes long, so a round can
    // split one packet several times, which the single cuts above cannot.
    std::mt19937 random(58);
    for (int round = 0; round < 50; ++round) {
      std::vector<size_t> cuts;
      size_t at = 0;
      while (true) {
        at += std::uniform_int_distribution<size_t>(1, 40)(random);
        // Leaves before storing the offset, so the last cut lies inside the stream and the
        // remainder fed at the end is never empty.
        if (at >= stream.size()) break;
        cuts.push_back(at);
      }
      ASSERT_EQ(RunMultiplexorPieces<Traits>(stream, cuts, chunk).events, whole.events)
          << "round " << round;
    }
  }
}

// One version-2 tunnel whose owner keeps the remote's sockets.
class MultiplexorTest : public ::testing::Test {
 protected:
  // No tunnel exists until Start, because the peer ids must be chosen per test.
  MultiplexorTest() : listener_(&network_.Pool(), &events_) {}
  // Copes with what a test already took down: link_ may be reset, and a reader deleted by the test
  // must have been set to null in the list, or it would be deleted twice.
  ~MultiplexorTest() override {
    if (link_ != nullptr) link_->Release();
    for (SocketReader* reader : listener_.readers) {
      if (reader != nullptr) reader->DeletePipePtr();
    }
    network_.Settle();
  }

  // By default the local id is the smaller one, so the tunnel's own sockets get ids without the
  // top bit.
  void Start(const PeerID& local = TunnelTestPeer(1), const PeerID& remote = TunnelTestPeer(2)) {
    link_ = std::make_unique<TunnelOnWire<V2>>(network_, &listener_,
                                               TunnelWireOptions{.local = local, .remote = remote});
  }
  TunnelConnectionImpl<V2>* Tunnel() { return link_->tunnel; }
  // Settles after feeding, so the effects of the bytes can be checked as soon as this returns.
  void Feed(const std::vector<uint8_t>& bytes) {
    link_->wire->Feed(bytes);
    network_.Settle();
  }
  void FeedPacket(uint8_t type, uint32_t id, const std::string& payload = "") {
    Feed(BuildTunnelPacket<V2>(type, id, TunnelTestBytes(payload)));
  }
  // Takes the packets out of the wire: a second call returns only what was written since, and a
  // bare call discards what came before.
  std::vector<TunnelTestPacket> Sent() { return ParseTunnelPackets<V2>(link_->wire->TakeSent()); }
  // Our own socket, with a reader named name above it.
  TunnelledSocket* Open(const std::string& name, SocketReader** reader) {
    *reader = new SocketReader(&network_.Pool(), name, &events_);
    // The caller owns the reader and must delete it, since it is not in the listener's list.
    // Settling lets the open packet go out before the return.
    TunnelledSocket* socket =
        Tunnel()->ConnectVirtualSocket(*reader, TunnelCommand::kPeerMessageConnection, ByteVector(),
                                       TunnelledSocket::Timeout::kNone);
    network_.Settle();
    return socket;
  }

  HandDrivenNetwork network_;
  std::vector<std::string> events_;
  RecordingTunnelListener listener_;
  std::unique_ptr<TunnelOnWire<V2>> link_;
};

TEST_F(MultiplexorTest, TheGreaterPeerOpensOnlyTopBitIdsAndConsecutiveIdsSkipThoseInUse) {
  for (bool greater : {true, false}) {
    SCOPED_TRACE(greater ? "local id greater" : "local id smaller");
    Start(TunnelTestPeer(greater ? 9 : 1), TunnelTestPeer(5));
    // The two sides draw from separate halves of the id space, so simultaneous opens cannot
    // collide. With seed 100 the greater side's first id is 0x80000065, the smaller side's 101.
    const uint32_t half = greater ? 0x80000000u : 0;
    Tunnel()->SeedIdCounter(100);
    SocketReader* first = nullptr;
    SocketReader* second = nullptr;
    EXPECT_EQ(Open("a", &first)->GetId(), half + 101);
    EXPECT_EQ(Open("b", &second)->GetId(), half + 102);
    // Drawing again from 100: 101 and 102 are in use.
    Tunnel()->SeedIdCounter(100);
    SocketReader* third = nullptr;
    EXPECT_EQ(Open("c", &third)->GetId(), half + 103);
    // The counter wraps within the side's half.
    Tunnel()->SeedIdCounter(0x7FFFFFFE);
    SocketReader* fourth = nullptr;
    EXPECT_EQ(Open("d", &fourth)->GetId(), half + 0);
    // This also empties the record, so the next check sees just the four closes, in the order the
    // readers are deleted.
    EXPECT_EQ(Sent().size(), 4u);  // one open each
    for (SocketReader* reader : {first, second, third, fourth}) reader->DeletePipePtr();
    network_.Settle();
    EXPECT_EQ(
        Sent(),
        (std::vector<TunnelTestPacket>{
            {4, half + 101, {}}, {4, half + 102, {}}, {4, half + 103, {}}, {4, half + 0, {}}}));
    EXPECT_FALSE(Tunnel()->IsIdInUse(half + 101));
    link_->Release();
    // Drops the tunnel so that the second pass starts with a new one and the destructor does not
    // release it again.
    link_.reset();
  }
}

TEST_F(MultiplexorTest, AnOwnersCloseDuringAPayloadSkipsTheRestOfItAndSendsOneClose) {
  Start();
  FeedPacket(TunnelPacketHeader::kOpen, 7);
  FeedPacket(TunnelPacketHeader::kOpen, 9);
  Sent();
  // Forty of a hundred bytes for 7 arrive, then its owner lets it go.
  std::vector<uint8_t> packet =
      BuildTunnelPacket<V2>(TunnelPacketHeader::kData, 7, std::vector<uint8_t>(100, 'x'));
  // A version 2 header takes 10 bytes, so this feeds the header and the first 40 payload bytes.
  Feed(std::vector<uint8_t>(packet.begin(), packet.begin() + 10 + 40));
  listener_.readers[0]->DeletePipePtr();
  listener_.readers[0] = nullptr;
  network_.Settle();
  // The other 60 bytes have no reader any more but must still be consumed. Otherwise the tunnel
  // would take payload for a header, and the packet for 9 would not be found.
  Feed(std::vector<uint8_t>(packet.begin() + 10 + 40, packet.end()));
  FeedPacket(TunnelPacketHeader::kData, 9, "next");
  EXPECT_EQ(events_, (std::vector<std::string>{"s7 state 1 SE_NO_ERROR", "s9 state 1 SE_NO_ERROR",
                                               "s7 data " + std::string(40, 'x'), "s9 data next"}));
  // One close for 7; a later state change of the gone socket sends nothing.
  EXPECT_EQ(Sent(), (std::vector<TunnelTestPacket>{{4, 7, {}}}));
  EXPECT_EQ(Tunnel()->SocketCount(), 1u);
  EXPECT_FALSE(Tunnel()->IsIdInUse(7));
  listener_.readers[1]->DeletePipePtr();
  listener_.readers[1] = nullptr;
  network_.Settle();
  EXPECT_EQ(Sent(), (std::vector<TunnelTestPacket>{{4, 9, {}}}));
}

TEST_F(MultiplexorTest, AnErrorBelowReachesEverySocketWithTheSameErrorAndEmptiesTheTable) {
  Start();
  FeedPacket(TunnelPacketHeader::kOpen, 7);
  FeedPacket(TunnelPacketHeader::kOpen, 9);
  SocketReader* ours = nullptr;
  Open("ours", &ours);
  // Removes the events of opening, leaving only what the error causes.
  events_.clear();
  link_->wire->DataPipeRaiseError(DataPipeError::WithText(SE_NET_TIMEOUT, "Wire", "gone"));
  network_.Settle();
  // Sorted because the order in which the sockets learn of the error is not part of the check.
  std::sort(events_.begin(), events_.end());
  EXPECT_EQ(events_,
            (std::vector<std::string>{"ours state 3 SE_NET_TIMEOUT", "s7 state 3 SE_NET_TIMEOUT",
                                      "s9 state 3 SE_NET_TIMEOUT"}));
  EXPECT_EQ(Tunnel()->SocketCount(), 0u);
  EXPECT_EQ(listener_.errors, 1);
  // Nothing that arrives afterwards reaches anyone.
  FeedPacket(TunnelPacketHeader::kOpen, 21);
  EXPECT_EQ(listener_.accepted.size(), 2u);
  ours->DeletePipePtr();
}

TEST_F(MultiplexorTest, AChainClosingBelowWithSocketsLeftFailsThemFirst) {
  Start();
  FeedPacket(TunnelPacketHeader::kOpen, 7);
  SocketReader* ours = nullptr;
  Open("ours", &ours);
  events_.clear();
  // The tunnel is deleted with its chain: its owner never releases it.
  link_->wire->CloseFromBelow();
  link_->tunnel = nullptr;
  link_.reset();
  network_.Settle();
  std::sort(events_.begin(), events_.end());
  EXPECT_EQ(events_, (std::vector<std::string>{"ours state 3 SE_CONNECTION_EOF",
                                               "s7 state 3 SE_CONNECTION_EOF"}));
  EXPECT_EQ(listener_.errors, 1);
  ours->DeletePipePtr();
}

TEST_F(MultiplexorTest, ASkipOfMoreThan32MebibytesIsAStreamError) {
  LogCapture capture(kTunnelTestLogMask);
  Start();
  std::vector<uint8_t> header(10);
  // The length written includes the 10 header bytes, so the payload is 33554433 bytes, one more
  // than 32 MiB. Id 77 was never opened, so the payload would have to be skipped. The header alone
  // triggers the error; no payload byte is fed.
  V2::Write(header.data(), 33554433 + 10, TunnelPacketHeader::kData, 77);
  Feed(header);
  EXPECT_TRUE(capture.Contains(
      "raised error SE_NET_STREAM_ERROR MultiplexorConnection error: Packet too large"));
  EXPECT_EQ(Tunnel()->GetState(), DataPipe::kError);
}

TEST_F(MultiplexorTest, AnOpenOnAFailedTunnelGetsItsErrorAndSendsNothing) {
  Start();
  // Does not go through Open, which would settle and finish the opening before the error could be
  // raised.
  auto* reader = new SocketReader(&network_.Pool(), "late", &events_);
  TunnelledSocket* socket = Tunnel()->ConnectVirtualSocket(
      reader, TunnelCommand::kPeerMessageConnection, ByteVector(), TunnelledSocket::Timeout::kNone);
  // The failure is on the network thread before the open task.
  link_->wire->DataPipeRaiseError(DataPipeError::WithText(SE_NET_TIMEOUT, "Wire", "gone"));
  // The id is already assigned when the call returns. It is kept to check that the failed open
  // gives it back.
  const uint32_t id = socket->GetId();
  network_.Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"late state 3 SE_NET_TIMEOUT"}));
  EXPECT_TRUE(Sent().empty());
  EXPECT_FALSE(Tunnel()->IsIdInUse(id));
  reader->DeletePipePtr();
}

}  // namespace
