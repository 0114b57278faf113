#include "net/RelayConnection.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "net/NetQuota.h"
#include "net/RelaySocket.h"
#include "util/QuotaBucket.h"
#include "support/LogCapture.h"
#include "support/RelayTestPacket.h"
#include "support/TunnelFakes.h"

namespace {

constexpr uint32_t kRelayLinkLogMask = 0xFFFFFFFFu;

// One relay packet as written on the wire, with any byte 8.
std::vector<uint8_t> RelayLinkPacket(uint8_t type, uint32_t id, const PeerID& peer,
                                     const std::string& payload = "", uint8_t fixed = 2) {
  std::vector<uint8_t> bytes = RelayTestPacket(
      type, id, peer,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
  bytes[8] = fixed;
  return bytes;
}

struct RelayLinkSent {
  uint32_t length;
  uint32_t id;
  uint8_t type;
  PeerID peer;
  bool operator==(const RelayLinkSent&) const = default;
};

// The headers of a stream of whole packets (payload skipped); a damaged
// stream fails the test.
std::vector<RelayLinkSent> RelayLinkHeaders(const std::vector<uint8_t>& bytes) {
  std::vector<RelayLinkSent> headers;
  size_t at = 0;
  while (at < bytes.size()) {
    if (bytes.size() - at < Relay::PacketHeader::kSize) {
      ADD_FAILURE() << "a header cut at " << at;
      break;
    }
    const Relay::PacketHeader header = Relay::PacketHeader::Read(bytes.data() + at);
    EXPECT_EQ(bytes[at + 8], 2);
    headers.push_back({header.length, header.id, header.type, header.peer});
    if (header.length < Relay::PacketHeader::kSize || bytes.size() - at < header.length) {
      ADD_FAILURE() << "a packet cut at " << at;
      break;
    }
    at += header.length;
  }
  return headers;
}

// The registry's side of a link in these tests: records the state reports
// and keeps (or refuses) accepted sockets with a reader above each.
class RelayLinkRecorder : public Relay::ConnectionListener {
 public:
  RelayLinkRecorder(ConnectionPool* pool, std::vector<std::string>* events)
      : pool_(pool), events_(events) {}
  void OnRelayConnectionState(const ConfigAddress&, TRANSPORT, uint64_t, DataPipe::State state,
                              const DataPipeError& error) override {
    states.push_back(std::to_string(state) + " " + SyncErrorToName(error.code));
  }
  bool OnIncomingSocket(Relay::Socket* socket) override {
    if (!keep) return false;
    auto* reader = new SocketReader(pool_, "in" + std::to_string(socket->GetKey().id), events_);
    reader->BindAbove(socket);
    readers.push_back(reader);
    accepted.push_back(socket);
    return true;
  }

  bool keep = true;
  std::vector<std::string> states;
  std::vector<Relay::Socket*> accepted;
  std::vector<SocketReader*> readers;

 private:
  ConnectionPool* pool_;
  std::vector<std::string>* events_;
};

// A relay link on a WireEnd of a hand-driven pool, owned as the registry
// owns it; the wire is not connected yet.
class RelayLinkTest : public ::testing::Test {
 protected:
  RelayLinkTest() : recorder_(&network_.Pool(), &events_) {
    wire_ = new WireEnd(&network_.Pool(), false);
    auto* link = new Relay::Connection(&network_.Pool(), relay_, TRANSPORT::TCP, self_, &recorder_,
                                       30, NetQuota::NoLinks(), network_.Config());
    link->SeedIdCounter(0xFFFFFFFE);
    link_.reset(link, [](Relay::Connection* pipe) { DataPipe::Delete(pipe); });
    link->BindWithNext(wire_);
    link->StackInitialized();
    network_.Settle();
  }
  ~RelayLinkTest() override {
    for (SocketReader* reader : recorder_.readers) reader->DeletePipePtr();
    for (SocketReader* reader : readers_) reader->DeletePipePtr();
    link_.reset();
    network_.Settle();
  }

  // An outgoing socket to remote with a reader above it, started.
  Relay::Socket* Open(const PeerID& remote, const std::string& name) {
    auto* socket = new Relay::Socket(&network_.Pool(), TRANSPORT::PROXY, relay_.GetSockAddr(),
                                     Relay::ConnectionID{remote, 0}, NetQuota::NoLinks(), false);
    socket->SetLink(link_);
    auto* reader = new SocketReader(&network_.Pool(), name, &events_);
    reader->BindWithNext(socket);
    reader->StackInitialized();
    readers_.push_back(reader);
    network_.Settle();
    return socket;
  }
  void Feed(const std::vector<uint8_t>& bytes) {
    wire_->Feed(bytes);
    network_.Settle();
  }

  HandDrivenNetwork network_;
  std::vector<std::string> events_;
  RelayLinkRecorder recorder_;
  ConfigAddress relay_{SockAddr(0x7F000001u, 3328)};
  PeerID self_ = TunnelTestPeer(0x21);
  PeerID remote_ = TunnelTestPeer(0x22);
  WireEnd* wire_ = nullptr;
  std::shared_ptr<Relay::Connection> link_;
  std::vector<SocketReader*> readers_;
};

TEST_F(RelayLinkTest, RegisterComesFirstThenTheWaitingConnectsInOrder) {
  const PeerID other = TunnelTestPeer(0x23);
  Relay::Socket* first = Open(remote_, "a");
  Relay::Socket* second = Open(other, "b");
  EXPECT_TRUE(wire_->TakeSent().empty()) << "nothing before the link connects";
  wire_->Connect();
  network_.Settle();
  const std::vector<uint8_t> sent = wire_->TakeSent();
  ASSERT_GE(sent.size(), 30u);
  const std::vector<uint8_t> registerPacket(sent.begin(), sent.begin() + 30);
  EXPECT_EQ(registerPacket, RelayLinkPacket(Relay::kRegister, 0xFFFFFFFF, self_));
  // The counter wraps: the ids follow 0xFFFFFFFE.
  EXPECT_EQ(RelayLinkHeaders(sent),
            (std::vector<RelayLinkSent>{{30, 0xFFFFFFFF, Relay::kRegister, self_},
                                        {30, 0xFFFFFFFF, Relay::kConnect, remote_},
                                        {30, 0, Relay::kConnect, other}}));
  EXPECT_EQ(first->GetKey(), (Relay::ConnectionID{remote_, 0xFFFFFFFF}));
  EXPECT_EQ(second->GetKey(), (Relay::ConnectionID{other, 0}));
  // Once connected, a CONNECT leaves at once.
  Open(remote_, "c");
  EXPECT_EQ(RelayLinkHeaders(wire_->TakeSent()),
            (std::vector<RelayLinkSent>{{30, 1, Relay::kConnect, remote_}}));
  EXPECT_EQ(recorder_.states, (std::vector<std::string>{"1 SE_NO_ERROR"}));
}

TEST_F(RelayLinkTest, PacketsReachTheirSocketsAndUnknownDataIsAnsweredWithClose) {
  wire_->Connect();
  network_.Settle();
  Open(remote_, "a");
  wire_->TakeSent();
  std::vector<uint8_t> stream;
  auto add = [&stream](const std::vector<uint8_t>& packet) {
    stream.insert(stream.end(), packet.begin(), packet.end());
  };
  const PeerID stranger = TunnelTestPeer(0x29);
  add(RelayLinkPacket(Relay::kAccept, 0xFFFFFFFF, remote_));
  // Byte 8 is not read.
  add(RelayLinkPacket(Relay::kData, 0xFFFFFFFF, remote_, "hello ", 0x77));
  add(RelayLinkPacket(Relay::kData, 0xFFFFFFFF, remote_, ""));
  add(RelayLinkPacket(Relay::kData, 5, stranger, "for nobody"));
  add(RelayLinkPacket(Relay::kData, 0xFFFFFFFF, remote_, "world"));
  add(RelayLinkPacket(Relay::kAccept, 9, stranger));
  add(RelayLinkPacket(Relay::kClose, 0xFFFFFFFF, remote_));
  add(RelayLinkPacket(Relay::kData, 0xFFFFFFFF, remote_, "late"));
  // Cut into pieces of 7 bytes: headers arrive split over deliveries.
  for (size_t at = 0; at < stream.size(); at += 7) {
    const size_t end = std::min(stream.size(), at + 7);
    Feed(std::vector<uint8_t>(stream.begin() + at, stream.begin() + end));
  }
  std::string data;
  std::vector<std::string> others;
  for (const std::string& event : events_) {
    if (event.rfind("a data ", 0) == 0) {
      data += event.substr(7);
    } else {
      others.push_back(event);
    }
  }
  EXPECT_EQ(data, "hello world");
  EXPECT_EQ(others, (std::vector<std::string>{"a state 1 SE_NO_ERROR", "a state 3 SE_CONNECTION_EOF"}));
  // DATA for nobody (twice: the stranger's and the closed socket's) gets
  // CLOSE with its own key; the unknown ACCEPT gets nothing.
  EXPECT_EQ(RelayLinkHeaders(wire_->TakeSent()),
            (std::vector<RelayLinkSent>{{30, 5, Relay::kClose, stranger},
                                        {30, 0xFFFFFFFF, Relay::kClose, remote_}}));
  EXPECT_LT(link_->GetState(), DataPipe::kError);
}

TEST_F(RelayLinkTest, AWriteLargerThanOnePacketIsCutAtThirtyTwoMebibytes) {
  wire_->Connect();
  network_.Settle();
  Relay::Socket* socket = Open(remote_, "a");
  wire_->TakeSent();
  std::vector<uint8_t> big(33554433, 0x5A);
  big.back() = 0xA5;
  EXPECT_TRUE(socket->Write(std::span<const uint8_t>(big)));
  const std::vector<uint8_t> sent = wire_->TakeSent();
  EXPECT_EQ(RelayLinkHeaders(sent),
            (std::vector<RelayLinkSent>{{33554462, 0xFFFFFFFF, Relay::kData, remote_},
                                        {31, 0xFFFFFFFF, Relay::kData, remote_}}));
  ASSERT_EQ(sent.size(), big.size() + 60);
  EXPECT_EQ(sent.back(), 0xA5);
  EXPECT_EQ(sent[33554462 + 30], 0xA5);
}

// The types the agent never accepts and a length inside the header end the
// link; every socket gets the error.
TEST_F(RelayLinkTest, UnexpectedTypesAndShortLengthsFailTheLinkAndEverySocket) {
  struct Case {
    uint8_t type;
    uint32_t length;
    const char* line;
    const char* error;
  };
  const Case kCases[] = {
      {0, 30, "Relay: got unexpected packet 0", "unknown packet"},
      {1, 30, "Relay: got unexpected packet 1", "unknown packet"},
      {6, 30, "Relay: got unexpected packet 6", "unknown packet"},
      {255, 30, "Relay: got unexpected packet 255", "unknown packet"},
      {4, 29, nullptr, "packet shorter than its header"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(static_cast<int>(c.type));
    HandDrivenNetwork network;
    std::vector<std::string> events;
    RelayLinkRecorder recorder(&network.Pool(), &events);
    LogCapture log(kRelayLinkLogMask);
    auto* wire = new WireEnd(&network.Pool(), false);
    std::shared_ptr<Relay::Connection> link(
        new Relay::Connection(&network.Pool(), relay_, TRANSPORT::TCP, self_, &recorder, 30,
                              NetQuota::NoLinks(), network.Config()),
        [](Relay::Connection* pipe) { DataPipe::Delete(pipe); });
    link->BindWithNext(wire);
    link->StackInitialized();
    network.Settle();
    wire->Connect();
    network.Settle();
    auto* socket = new Relay::Socket(&network.Pool(), TRANSPORT::PROXY, relay_.GetSockAddr(),
                                     Relay::ConnectionID{remote_, 0}, NetQuota::NoLinks(), false);
    socket->SetLink(link);
    auto* reader = new SocketReader(&network.Pool(), "a", &events);
    reader->BindWithNext(socket);
    reader->StackInitialized();
    network.Settle();
    std::vector<uint8_t> packet = RelayLinkPacket(c.type, 1, remote_);
    Relay::WriteHeaderLength(packet.data(), c.length);
    // What follows is never read as a packet.
    const std::vector<uint8_t> after = RelayLinkPacket(Relay::kConnect, 3, remote_);
    packet.insert(packet.end(), after.begin(), after.end());
    wire->Feed(packet);
    network.Settle();
    EXPECT_EQ(link->GetState(), DataPipe::kError);
    EXPECT_EQ(link->GetError().ToString(),
              std::string("SE_NET_STREAM_ERROR Relay::Connection error: ") + c.error);
    if (c.line != nullptr) {
      EXPECT_TRUE(log.Contains(c.line));
    }
    EXPECT_EQ(events, (std::vector<std::string>{"a state 3 SE_NET_STREAM_ERROR"}));
    EXPECT_TRUE(recorder.accepted.empty());
    EXPECT_EQ(recorder.states.back(), "3 SE_NET_STREAM_ERROR");
    reader->DeletePipePtr();
    link.reset();
    network.Settle();
  }
}

TEST_F(RelayLinkTest, IncomingConnectionsAreAcceptedOnceAndHoldTheirBytesUntilTheyStart) {
  LogCapture log(kRelayLinkLogMask);
  wire_->Connect();
  network_.Settle();
  wire_->TakeSent();
  recorder_.keep = true;
  std::vector<uint8_t> stream = RelayLinkPacket(Relay::kConnect, 77, remote_);
  const std::vector<uint8_t> early = RelayLinkPacket(Relay::kData, 77, remote_, "early ");
  const std::vector<uint8_t> again = RelayLinkPacket(Relay::kConnect, 77, remote_);
  stream.insert(stream.end(), early.begin(), early.end());
  stream.insert(stream.end(), again.begin(), again.end());
  Feed(stream);
  ASSERT_EQ(recorder_.accepted.size(), 1u);
  Relay::Socket* socket = recorder_.accepted[0];
  EXPECT_TRUE(socket->IsInputHeld());
  char tag[8];
  std::snprintf(tag, sizeof(tag), "%04X", static_cast<unsigned>(remote_.ShortTag()));
  EXPECT_TRUE(log.Contains(std::string("Relay: incoming connection id is already in use, ") + tag +
                           ":77"));
  // One ACCEPT: the second CONNECT is not answered.
  EXPECT_EQ(RelayLinkHeaders(wire_->TakeSent()),
            (std::vector<RelayLinkSent>{{30, 77, Relay::kAccept, remote_}}));
  EXPECT_EQ(events_, (std::vector<std::string>{"in77 state 1 SE_NO_ERROR"}))
      << "data is held until the chain starts";
  Feed(RelayLinkPacket(Relay::kData, 77, remote_, "then late"));
  recorder_.readers[0]->StackInitialized();
  network_.Settle();
  Feed(RelayLinkPacket(Relay::kData, 77, remote_, " and live"));
  std::string data;
  for (const std::string& event : events_) {
    if (event.rfind("in77 data ", 0) == 0) data += event.substr(10);
  }
  EXPECT_EQ(data, "early then late and live");
  EXPECT_EQ(socket->GetTransport(), TRANSPORT::PROXY);

  // The owner's close writes one CLOSE.
  recorder_.readers[0]->DeletePipePtr();
  recorder_.readers.clear();
  network_.Settle();
  EXPECT_EQ(RelayLinkHeaders(wire_->TakeSent()),
            (std::vector<RelayLinkSent>{{30, 77, Relay::kClose, remote_}}));
}

TEST_F(RelayLinkTest, ARefusedIncomingConnectionIsClosedAtOnce) {
  wire_->Connect();
  network_.Settle();
  wire_->TakeSent();
  recorder_.keep = false;
  Feed(RelayLinkPacket(Relay::kConnect, 8, remote_));
  EXPECT_EQ(RelayLinkHeaders(wire_->TakeSent()),
            (std::vector<RelayLinkSent>{{30, 8, Relay::kAccept, remote_},
                                        {30, 8, Relay::kClose, remote_}}));
  EXPECT_LT(link_->GetState(), DataPipe::kError);
}

TEST_F(RelayLinkTest, OnlyALinkWithoutConnectedSocketsTimesOut) {
  wire_->Connect();
  network_.Settle();
  Open(remote_, "a");
  Feed(RelayLinkPacket(Relay::kAccept, 0xFFFFFFFF, remote_));
  // A connected socket keeps the idle link up through two time-outs.
  for (int64_t second = 1; second <= 70; ++second) network_.SetSecond(network_.Second() + 1);
  network_.Settle();
  EXPECT_LT(link_->GetState(), DataPipe::kError) << link_->GetError().ToString();
  // Without it, the link fails after the time-out.
  Feed(RelayLinkPacket(Relay::kClose, 0xFFFFFFFF, remote_));
  for (int64_t second = 1; second <= 29; ++second) network_.SetSecond(network_.Second() + 1);
  network_.Settle();
  EXPECT_LT(link_->GetState(), DataPipe::kError);
  for (int64_t second = 1; second <= 3; ++second) network_.SetSecond(network_.Second() + 1);
  network_.Settle();
  EXPECT_EQ(link_->GetState(), DataPipe::kError);
  EXPECT_EQ(link_->GetError().code, SE_NET_TIMEOUT);
}

TEST_F(RelayLinkTest, SocketsWithoutALiveLinkFailWithProtocolDisabled) {
  // No link at all.
  auto* orphan = new Relay::Socket(&network_.Pool(), TRANSPORT::PROXY, relay_.GetSockAddr(),
                                   Relay::ConnectionID{remote_, 0}, NetQuota::NoLinks(), false);
  auto* reader = new SocketReader(&network_.Pool(), "orphan", &events_);
  reader->BindWithNext(orphan);
  reader->StackInitialized();
  readers_.push_back(reader);
  network_.Settle();
  // A link that failed after the socket was handed out.
  wire_->Connect();
  network_.Settle();
  auto* late = new Relay::Socket(&network_.Pool(), TRANSPORT::PROXY, relay_.GetSockAddr(),
                                 Relay::ConnectionID{remote_, 0}, NetQuota::NoLinks(), false);
  late->SetLink(link_);
  Feed(RelayLinkPacket(0, 1, remote_));
  auto* second = new SocketReader(&network_.Pool(), "late", &events_);
  second->BindWithNext(late);
  second->StackInitialized();
  readers_.push_back(second);
  network_.Settle();
  EXPECT_EQ(events_, (std::vector<std::string>{"orphan state 3 SE_NET_PROTOCOL_DISABLED",
                                               "late state 3 SE_NET_PROTOCOL_DISABLED"}));
  EXPECT_TRUE(wire_->TakeSent().size() == 30) << "only REGISTER";
}

}  // namespace

namespace {

// A relay socket under an upload limit sends what the bucket grants and
// the rest, in order, on later passes.
TEST_F(RelayLinkTest, AnUploadAllowanceSendsItsShareAndTheRestInOrderLater) {
  int64_t now = 5000000000;
  Quota::Bucket upload([&now] { return now; });
  // Precise ticks 10 ms apart at 100,000 bytes per second grant 1,000
  // bytes each.
  auto tick = [&] {
    now += 10000000;
    upload.TickPrecise(100000.0f, Quota::Bucket::kNoLimit);
  };
  wire_->Connect();
  network_.Settle();
  auto* socket = new Relay::Socket(&network_.Pool(), TRANSPORT::PROXY, relay_.GetSockAddr(),
                                   Relay::ConnectionID{remote_, 0}, Quota::Links{&upload, nullptr},
                                   false);
  socket->SetLink(link_);
  auto* reader = new SocketReader(&network_.Pool(), "a", &events_);
  reader->BindWithNext(socket);
  reader->StackInitialized();
  network_.Settle();
  wire_->TakeSent();
  tick();
  std::vector<uint8_t> bytes(5000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 13);
  EXPECT_FALSE(socket->Write(std::span<const uint8_t>(bytes)));
  EXPECT_TRUE(socket->IsOutputPending());
  std::vector<uint8_t> sent = wire_->TakeSent();
  ASSERT_EQ(RelayLinkHeaders(sent).size(), 1u);
  EXPECT_EQ(RelayLinkHeaders(sent)[0].length, 1030u);
  std::vector<uint8_t> payload(sent.begin() + 30, sent.end());
  // A further write joins the queue behind what waits.
  const std::vector<uint8_t> tail = {1, 2, 3};
  EXPECT_FALSE(socket->Write(std::span<const uint8_t>(tail)));
  for (int round = 0; round < 10 && socket->IsOutputPending(); ++round) {
    tick();
    socket->FlushPendingWriteData();
    const std::vector<uint8_t> more = wire_->TakeSent();
    for (const RelayLinkSent& header : RelayLinkHeaders(more)) {
      EXPECT_LE(header.length, 1030u);
    }
    // Payload only: each packet is a header and its bytes.
    size_t at = 0;
    while (at < more.size()) {
      const uint32_t length = Relay::PacketHeader::Read(more.data() + at).length;
      payload.insert(payload.end(), more.begin() + at + 30, more.begin() + at + length);
      at += length;
    }
  }
  EXPECT_FALSE(socket->IsOutputPending());
  bytes.insert(bytes.end(), tail.begin(), tail.end());
  EXPECT_EQ(payload, bytes);
  // The socket leaves the bucket before the bucket goes.
  reader->DeletePipePtr();
  network_.Settle();
}

}  // namespace
