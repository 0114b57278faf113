/*
 * Exercises the length-prefixed bencoded handshake that precedes a tunnel, and the hand-over of
 * the link, with bytes already read from it, to the tunnel. Most cases run on a hand-driven
 * network: bytes are fed into a fake wire end, settling runs the queued work, and the recorded
 * callback events and sent bytes are compared. The last case joins two agents over the in-process
 * pool's own thread. The registry of incoming checks, the discovery finder and the test config are
 * static, so whatever a case installs must be cleared before the objects it refers to go away.
 */
#include "net/TunnelCheckConnection.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../support/FolderKeyWithPeer.h"
#include "../support/LogCapture.h"
#include "../support/QuotaTicker.h"
#include "../support/RegisteredDiscovery.h"
#include "../support/TunnelFakes.h"
#include "../support/WaitFor.h"
#include "core/RunContext.h"
#include "net/ConnectionFactory.h"
#include "net/InProcPool.h"
#include "net/SyncDiscovery.h"
#include "net/TunnelConnectionImpl.h"
#include "util/BencEntity.h"
#include "util/BencodedDict.h"
#include "util/BigEndian.h"

namespace {

// What a check tells its callback, as lines: "data", "reply <bencoded
// dictionary>", "connected", "error <code name> <message>".
class RecordingCheckCallback : public TunnelCheckConnectionCallback {
 public:
  // Here and in the two handlers below, the event is stored before the hook runs, so whatever the
  // hook sets off is listed after it.
  void OnTunnelCheckData(TunnelCheckConnection* check) override {
    events.push_back("data");
    if (onData) onData(check);
  }
  void OnTunnelCheckReply(TunnelCheckConnection* check, const BencodedDict& reply) override {
    // The reply is encoded again instead of kept as received, so tests that compare it with their
    // input must write that input exactly as Serialize does.
    const ByteVector bytes = reply.Serialize();
    events.push_back("reply " + std::string(bytes.begin(), bytes.end()));
    if (onReply) onReply(check, reply);
  }
  void OnTunnelCheckConnected(TunnelCheckConnection* check) override {
    events.push_back("connected");
    if (onConnected) onConnected(check);
  }
  void OnTunnelCheckError(TunnelCheckConnection*, const DataPipeError& error) override {
    events.push_back(std::string("error ") + SyncErrorToName(error.code) + " " + error.message);
  }

  std::vector<std::string> events;
  // Hooks are optional: an empty one is skipped and the event is still recorded.
  std::function<void(TunnelCheckConnection*)> onData;
  std::function<void(TunnelCheckConnection*)> onConnected;
  std::function<void(TunnelCheckConnection*, const BencodedDict&)> onReply;
};

// The frame is a 4-byte big-endian body length followed by the body; the length does not count
// itself. For "de" that gives 00 00 00 02 64 65.
std::vector<uint8_t> TunnelCheckFrame(const std::string& body) {
  std::vector<uint8_t> frame(4 + body.size());
  StoreBigEndian32(frame.data(), static_cast<uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), frame.begin() + 4);
  return frame;
}

// Raw bytes, not hex. The explicit length keeps a zero byte inside the id from ending the string.
std::string TunnelCheckPeerBytes(const PeerID& peer) {
  return std::string(reinterpret_cast<const char*>(peer.data()), PeerID::kSize);
}

// A bencoded dictionary of exactly size bytes.
std::string TunnelCheckDictOfSize(size_t size) {
  // The length digits take up room too, so the padding is searched for. The total is 6 + digits +
  // pad: 10229 letters with their 5 digits make 10240 bytes. Some sizes cannot be reached: 9
  // letters give 16 bytes and 10 give 18, so 17 ends in the failure below.
  for (size_t pad = 0; pad < size; ++pad) {
    std::string body = "d1:x" + std::to_string(pad) + ":" + std::string(pad, 'a') + "e";
    if (body.size() == size) return body;
  }
  ADD_FAILURE() << "no dictionary of " << size << " bytes";
  return "de";
}

// The last release calls DataPipe::Delete instead of a plain delete expression. Tests settle the
// network after a release before they count pipes.
std::shared_ptr<TunnelCheckConnection> TunnelCheckShared(TunnelCheckConnection* check) {
  return std::shared_ptr<TunnelCheckConnection>(check, &DataPipe::Delete);
}

void AppendBytes(std::vector<uint8_t>* to, const std::vector<uint8_t>& bytes) {
  to->insert(to->end(), bytes.begin(), bytes.end());
}

// Checks on a WireEnd of a hand-driven pool whose core queue is the test's
// thread; the checks that ProcessIncoming makes use that queue too.
class TunnelCheckTest : public ::testing::Test {
 public:
  TunnelCheckTest() { TunnelCheckConnection::SetConfigForTests(&network_.Config()); }
  ~TunnelCheckTest() override {
    // The order matters. Both owners let go first, then settling runs the work this queued while
    // finder and config are still installed. Those two are cleared last: they are static and refer
    // to this fixture, so they would otherwise dangle after it.
    outgoing_.reset();
    TunnelCheckConnection::CloseAll();
    network_.Settle();
    TunnelCheckConnection::SetDiscoveryFinder(nullptr);
    TunnelCheckConnection::SetConfigForTests(nullptr);
  }

  // An outgoing check to remote_ on a connected wire, owned by outgoing_.
  TunnelCheckConnection* StartOutgoing() {
    // The assignment releases an earlier check, but only after the new one has been built. From
    // then on wire_ points at the newest wire.
    outgoing_ = TunnelCheckShared(new TunnelCheckConnection(&network_.Pool(), network_.Config(),
                                                            &callback_, remote_, PeerID(), 30));
    Wire(outgoing_.get(), false);
    return outgoing_.get();
  }

  // A registered incoming check on a connected wire whose chain knows
  // shareId_.
  TunnelCheckConnection* StartIncoming(const PeerID& expectedLocal = PeerID()) {
    // No callback and no remote peer are given: an incoming check learns whom to report to from
    // the finder, by its share id.
    auto check = TunnelCheckShared(new TunnelCheckConnection(&network_.Pool(), network_.Config(),
                                                             nullptr, PeerID(), expectedLocal, 30));
    // Read before the move empties the pointer. The registry is the owner from here on, so raw is
    // valid only until the check is dropped, or as long as a taker holds it.
    TunnelCheckConnection* raw = check.get();
    TunnelCheckConnection::Register(std::move(check));
    Wire(raw, true);
    // Has to be in place before the handshake is fed, because the finder is asked with this id.
    wire_->GetInfo()->SetShareId(shareId_);
    return raw;
  }

  // The finder answers discovery_ (own id own_) for shareId_.
  void InstallDiscovery() {
    TunnelCheckConnection::SetDiscoveryFinder(
        [this](const ByteVector& shareId, const PeerID& expectedLocal, PeerID* own) {
          finderCalls_.push_back(shareId == shareId_ ? expectedLocal.ToHex() : "other share");
          // Both returns are cast to the same base pointer, since a lambda without a declared
          // return type must deduce a single type. An unknown share returns before own is written.
          if (shareId != shareId_) return static_cast<TunnelCheckConnectionCallback*>(nullptr);
          *own = own_;
          return static_cast<TunnelCheckConnectionCallback*>(&discovery_);
        });
  }

  // Settles before returning, so a test can check events and sent bytes right after the call.
  void Feed(const std::vector<uint8_t>& bytes) {
    wire_->Feed(bytes);
    network_.Settle();
  }

  // Declared first and therefore destroyed last, after the members that may still hold pipes of
  // its pool.
  HandDrivenNetwork network_;
  RecordingCheckCallback callback_;
  RecordingCheckCallback discovery_;
  const PeerID remote_ = TunnelTestPeer(2);
  const PeerID own_ = TunnelTestPeer(7);
  const ByteVector shareId_ = ByteVector("0123456789abcdefghij", 20);
  std::vector<std::string> finderCalls_;
  std::shared_ptr<TunnelCheckConnection> outgoing_;
  // Not owned here. It goes stale once the chain it belongs to has closed.
  WireEnd* wire_ = nullptr;

 private:
  void Wire(TunnelCheckConnection* check, bool incoming) {
    wire_ = new WireEnd(&network_.Pool(), incoming);
    // The chain is bound and initialised before the wire connects, so that the connected event
    // finds a complete stack to travel up.
    check->BindWithNext(wire_);
    check->StackInitialized();
    network_.Settle();
    wire_->Connect();
    network_.Settle();
  }
};

// The body has 37 bytes and the frame 41. Rounds 0 to 41 cut it in two, with one half empty at
// either end, and the extra round 42 feeds single bytes. Each round must give the same two events,
// so a partial length or body may not produce a reply.
TEST_F(TunnelCheckTest, TheHandshakeArrivesWholeHoweverTheReadsCutIt) {
  const std::string body = "d1:m13:tunnel_accept1:v10:4.1.1.2449e";
  const std::vector<uint8_t> frame = TunnelCheckFrame(body);
  // Every cut, the length's three included, and one byte at a time.
  for (size_t cut = 0; cut <= frame.size() + 1; ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    callback_.events.clear();
    StartOutgoing();
    if (cut <= frame.size()) {
      Feed(std::vector<uint8_t>(frame.begin(), frame.begin() + cut));
      Feed(std::vector<uint8_t>(frame.begin() + cut, frame.end()));
    } else {
      for (uint8_t byte : frame) Feed({byte});
    }
    EXPECT_EQ(callback_.events, (std::vector<std::string>{"connected", "reply " + body}));
    // Release and settle within the round, so that nothing left over from this check can land in
    // the next round's events.
    outgoing_.reset();
    network_.Settle();
  }
}

// The limit is inclusive and applies to the body alone: 10240 bytes pass although the frame has
// 10244, and 10241 are refused.
TEST_F(TunnelCheckTest, AHandshakeOverTenKibibytesIsRefusedAsInvalid) {
  LogCapture log(kTunnelTestLogMask);
  const std::string largest = TunnelCheckDictOfSize(TunnelCheckConnection::kMaxHandshakeSize);
  StartOutgoing();
  Feed(TunnelCheckFrame(largest));
  EXPECT_EQ(callback_.events, (std::vector<std::string>{"connected", "reply " + largest}));

  // One byte more: the outgoing check keeps its callback (it ends at its
  // time-out), an incoming one is dropped and closes.
  callback_.events.clear();
  StartOutgoing();
  std::vector<uint8_t> stream =
      TunnelCheckFrame(TunnelCheckDictOfSize(TunnelCheckConnection::kMaxHandshakeSize + 1));
  // A valid frame follows the oversized one. If the check skipped the bad body and went on
  // parsing, a "reply de" would show up in the events.
  AppendBytes(&stream, TunnelCheckFrame("de"));
  // The length through the lower pipe's read target, the rest offered.
  Feed(std::vector<uint8_t>(stream.begin(), stream.begin() + 2));
  Feed(std::vector<uint8_t>(stream.begin() + 2, stream.end()));
  EXPECT_EQ(callback_.events, (std::vector<std::string>{"connected"}));
  EXPECT_TRUE(outgoing_->HasCallback());
  // The refused bytes are not kept for a tunnel either.
  EXPECT_EQ(outgoing_->ExtraDataBlocks(), 0u);
  EXPECT_TRUE(log.Contains("][0042]: handshake size=10241 is too large, aborting"));
  EXPECT_TRUE(log.Contains("][0042]: received an invalid benc-packet"));
  // The outgoing check and its wire must be gone before the incoming half, or the final pipe count
  // could not be zero.
  outgoing_.reset();
  network_.Settle();

  InstallDiscovery();
  StartIncoming();
  Feed(stream);
  EXPECT_TRUE(TunnelCheckConnection::PendingTunnelChecks().empty());
  // The discovery is installed and knows the share, yet it is not asked: the size is refused
  // before the finder is consulted.
  EXPECT_TRUE(finderCalls_.empty());
  EXPECT_TRUE(discovery_.events.empty());
  EXPECT_EQ(network_.Pool().PipeCount(), 0);
}

TEST_F(TunnelCheckTest, ARefusedIncomingCheckSendsTheErrorDictionaryAndCloses) {
  InstallDiscovery();
  // The refusal is made from inside the reply callback, so the check has to cope with being closed
  // while it is still delivering its handshake.
  discovery_.onReply = [](TunnelCheckConnection* check, const BencodedDict& reply) {
    if (reply.GetString("m") == "tunnel_connect")
      check->CloseWithError(DataPipeError(SE_NET_PEER_DISALLOWED));
  };
  // Three different peers keep the roles apart: 9 is the expected local id handed to the finder, 7
  // the own id it answers with, and 2 the sender named in the handshake.
  const PeerID expected = TunnelTestPeer(9);
  StartIncoming(expected);
  const std::string connect = "d1:m14:tunnel_connect1:p20:" + TunnelCheckPeerBytes(remote_) + "e";
  Feed(TunnelCheckFrame(connect));

  EXPECT_EQ(finderCalls_, (std::vector<std::string>{expected.ToHex()}));
  EXPECT_EQ(discovery_.events, (std::vector<std::string>{"reply " + connect}));
  // "p" is the own id of the discovery that refused.
  EXPECT_EQ(wire_->TakeSent(),
            TunnelCheckFrame("d4:codei3e1:m5:error7:message15:Peer disallowed1:p20:" +
                             TunnelCheckPeerBytes(own_) + "e"));
  EXPECT_TRUE(TunnelCheckConnection::PendingTunnelChecks().empty());
  // The link closes once the dictionary has gone out.
  network_.SetSecond(network_.Second() + 1);
  EXPECT_EQ(network_.Pool().PipeCount(), 0);
}

TEST_F(TunnelCheckTest, ErrorCodesTravelAsWireCodesBothWays) {
  // wire is the number sent under "code" and read is the error restored from it. They mirror each
  // other except for the time-out, which has no wire code of its own: it travels as 1 and comes
  // back as SE_UNKNOWN_ERROR, while its message text survives.
  struct Case {
    DataPipeError error;
    std::string wire;
    SYNC_ERROR read;
    std::string message;
  };
  const std::vector<Case> cases = {
      {DataPipeError(SE_NET_REQUEST_RESTART), "2", SE_NET_REQUEST_RESTART,
       "SE_NET_REQUEST_RESTART"},
      {DataPipeError(SE_NET_PEER_DISALLOWED), "3", SE_NET_PEER_DISALLOWED, "Peer disallowed"},
      {DataPipeError::WithText(SE_NET_PROTOCOL_DISABLED, "SyncDiscovery",
                               "Protocol TCP is disabled"),
       "4", SE_NET_PROTOCOL_DISABLED, "Protocol TCP is disabled"},
      {DataPipeError(SE_NET_TIMEOUT), "1", SE_UNKNOWN_ERROR, SyncErrorToMessage(SE_NET_TIMEOUT)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.wire);
    StartOutgoing();
    outgoing_->SendError(c.error);
    network_.Settle();
    const std::vector<uint8_t> sent = wire_->TakeSent();
    // Asserted, not expected: the next line reads the four length bytes and must not run on a
    // shorter buffer.
    ASSERT_GT(sent.size(), 4u);
    ASSERT_EQ(LoadBigEndian32(sent.data()), sent.size() - 4);
    const BencEntity dictionary = BencodedDict::FromBytes(sent.data() + 4, sent.size() - 4);
    EXPECT_EQ(dictionary.AsDict().GetString("m"), "error");
    // The default of -1 matches no expected code, so a missing entry fails instead of passing for
    // one of them.
    EXPECT_EQ(std::to_string(dictionary.AsDict().GetInt64("code", -1)), c.wire);
    // An outgoing check sends the peer it was built with; the incoming one in the test above sends
    // the id its finder supplied.
    EXPECT_EQ(dictionary.AsDict().GetString("p"), TunnelCheckPeerBytes(remote_));
    const DataPipeError read = TunnelCheckConnection::ErrorFromDict(dictionary);
    EXPECT_EQ(read.code, c.read);
    EXPECT_EQ(read.component, "SyncDiscovery");
    EXPECT_EQ(read.message, c.message);
    outgoing_.reset();
    network_.Settle();
  }
  // Received codes that no error has, and none, read as the unknown error.
  for (const char* body : {"d4:codei7e1:m5:errore", "d1:m5:errore", "d4:codei1e1:m5:errore"}) {
    SCOPED_TRACE(body);
    const BencEntity dictionary = BencodedDict::FromBytes(body, strlen(body));
    EXPECT_EQ(TunnelCheckConnection::ErrorFromDict(dictionary).code, SE_UNKNOWN_ERROR);
  }
}

// The table expects an absent pn or sc to read as 0 and an absent pc as 1. A received sc never
// comes out above 1: 5 gives 1 and 0 stays 0. The value -1 becomes 65535 as uint16_t and so also
// gives 1, where a signed comparison would have kept the -1.
TEST_F(TunnelCheckTest, TheReplySettlesTheStreamValues) {
  struct Case {
    std::string reply;
    uint16_t pn, sc, pc;
  };
  const std::vector<Case> cases = {
      {"de", 0, 0, 1},
      {"d2:pci3e2:pni7e2:sci5ee", 7, 1, 3},
      {"d2:sci1ee", 0, 1, 1},
      {"d2:sci0ee", 0, 0, 1},
      // Compared as unsigned 16-bit values.
      {"d2:scie-1ee", 0, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    StartOutgoing();
    Feed(TunnelCheckFrame(c.reply));
    EXPECT_EQ(outgoing_->GetPn(), c.pn);
    EXPECT_EQ(outgoing_->GetNegotiatedSc(), c.sc);
    EXPECT_EQ(outgoing_->GetPc(), c.pc);
    outgoing_.reset();
    network_.Settle();
  }
}

TEST_F(TunnelCheckTest, ACheckEndsWithOneReportOfHowItEnded) {
  struct Case {
    std::string name;
    // Takes the fixture because wire_ is replaced in each round; the lambda has to read it after
    // StartOutgoing has run.
    std::function<void(TunnelCheckTest&)> end;
    // The trailing space in the error reports is the separator in front of an empty message.
    std::string report;
  };
  // The first case enters the error state with an empty error and is reported as an empty
  // dictionary, not as an error. The last one moves the clock 31 seconds in one step, past the
  // time-out.
  const std::vector<Case> cases = {
      {"ended without an error code",
       [](TunnelCheckTest& t) { t.wire_->DataPipeOnState(nullptr, DataPipe::kError, {}); },
       "reply de"},
      {"transport error",
       [](TunnelCheckTest& t) { t.wire_->DataPipeRaiseError(DataPipeError(SE_CONNECTION_EOF)); },
       "error SE_CONNECTION_EOF "},
      {"no handshake within net_default_timeout",
       [](TunnelCheckTest& t) { t.network_.SetSecond(t.network_.Second() + 31); },
       "error SE_NET_TIMEOUT "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    callback_.events.clear();
    StartOutgoing();
    c.end(*this);
    network_.Settle();
    EXPECT_EQ(callback_.events, (std::vector<std::string>{"connected", c.report}));
    // The check lets go of its callback after the report. That is why the release below adds no
    // third event.
    EXPECT_FALSE(outgoing_->HasCallback());
    outgoing_.reset();
    network_.Settle();
    EXPECT_EQ(callback_.events.size(), 2u);
  }
  // An incoming check that ends before its handshake reports to the
  // discovery of its share.
  InstallDiscovery();
  // No "connected" is expected for this one: the discovery is looked up only when there is
  // something to report, which here is the error.
  StartIncoming();
  wire_->DataPipeRaiseError(DataPipeError(SE_CONNECTION_EOF));
  network_.Settle();
  EXPECT_EQ(discovery_.events, (std::vector<std::string>{"error SE_CONNECTION_EOF "}));
  EXPECT_TRUE(TunnelCheckConnection::PendingTunnelChecks().empty());
}

// Order is the point here. One packet arrives in the same read as the handshake, a second while
// the tunnel is being set up, and a third once it runs; the tunnel must see them in that order.
TEST_F(TunnelCheckTest, TunnelBytesThatCameWithTheHandshakeReachTheTunnelFirst) {
  using Traits = TunnelConnectionVersion2Traits;
  std::vector<std::string> events;
  RecordingTunnelListener listener(&network_.Pool(), &events);
  listener.keep = false;
  TunnelConnection* tunnel = nullptr;
  bool done = false;
  const auto open = [](TunnelCommand command, uint32_t id) {
    return BuildTunnelPacket<Traits>(static_cast<uint8_t>(command), id);
  };
  callback_.onReply = [&](TunnelCheckConnection* check, const BencodedDict&) {
    // Built inside the reply callback, while the check is still handling the read that brought the
    // handshake. outgoing_ is already set, since StartOutgoing returned before any bytes were fed.
    tunnel = new TunnelConnectionImpl<Traits>(
        &network_.Pool(), network_.Config(), std::make_shared<RunContext>(),
        TunnelConnection::Peers{remote_, own_, 0x04000000}, &listener, 30, 100, SockAddr(), false);
    tunnel->StackInitialized(outgoing_, [&done] { done = true; });
    // Arrives before the tunnel is in place: kept behind the first bytes.
    wire_->Feed(open(TunnelCommand::kPeerMessageConnection, 2));
    // The first of the two blocks is the packet behind the handshake, so leftover bytes are put
    // aside before the reply callback is called.
    EXPECT_EQ(check->ExtraDataBlocks(), 2u);
  };
  StartOutgoing();
  std::vector<uint8_t> stream = TunnelCheckFrame("d1:m13:tunnel_accepte");
  AppendBytes(&stream, open(TunnelCommand::kPeerConnection, 1));
  Feed(stream);
  ASSERT_NE(tunnel, nullptr);
  EXPECT_TRUE(done);
  // Both kept blocks have been passed on, and the packet fed next goes to the tunnel without
  // stopping in the check.
  EXPECT_EQ(outgoing_->ExtraDataBlocks(), 0u);
  Feed(open(TunnelCommand::kDirectTorrent, 3));
  EXPECT_EQ(listener.commands, (std::vector<TunnelCommand>{TunnelCommand::kPeerConnection,
                                                           TunnelCommand::kPeerMessageConnection,
                                                           TunnelCommand::kDirectTorrent}));
  // The check lets go of the chain: its release leaves the tunnel running.
  outgoing_.reset();
  network_.Settle();
  // States are ordered, so anything below kError means that the tunnel has neither failed nor
  // closed.
  EXPECT_LT(tunnel->GetState(), DataPipe::kError);
  EXPECT_EQ(listener.errors, 0);
  tunnel->DeletePipePtr();
}

TEST_F(TunnelCheckTest, TheBytesKeptBehindTheHandshakeAreBounded) {
  StartOutgoing();
  Feed(TunnelCheckFrame("d1:m13:tunnel_accepte"));
  // 16 MiB wait for a tunnel; a byte more breaks the stream.
  const std::vector<uint8_t> mebibyte(1 << 20, 0x5A);
  for (int i = 0; i < 16; ++i) Feed(mebibyte);
  EXPECT_EQ(outgoing_->ExtraDataBlocks(), 16u);
  EXPECT_EQ(outgoing_->GetState(), DataPipe::kConnected);
  Feed({1});
  EXPECT_EQ(outgoing_->GetState(), DataPipe::kError);
  EXPECT_EQ(outgoing_->GetError().code, SE_NET_STREAM_ERROR);
  EXPECT_EQ(outgoing_->GetError().message, "too much data behind the handshake");
  // The byte that broke the limit was not stored.
  EXPECT_EQ(outgoing_->ExtraDataBlocks(), 16u);
}

// Follows a check from the discovery to its adopter: the discovery gets the handshake, and after
// AttachToPeer the events go to the peer.
TEST_F(TunnelCheckTest, AnAdoptedCheckTellsItsPeerOnceWhenTunnelBytesArrive) {
  InstallDiscovery();
  RecordingCheckCallback peer;
  SockAddr address = SockAddr::Any(false);
  address.SetPort(3000);
  std::shared_ptr<TunnelCheckConnection> adopted;
  discovery_.onReply = [&](TunnelCheckConnection* check, const BencodedDict&) {
    // Taking the check moves ownership from the registry to the test. Without this reference
    // nothing would keep it alive after the handshake.
    adopted = TunnelCheckConnection::TakeFromRegistry(check);
    check->AttachToPeer(&peer, 77, address);
    check->Send(BencodedDict::FromBytes("d1:m13:tunnel_accepte", 21));
  };
  peer.onData = [&](TunnelCheckConnection* check) {
    // These run inside the callback, so the peer value and address must already be set when the
    // first data event is delivered.
    EXPECT_EQ(check->GetPeerValue(), 77u);
    EXPECT_EQ(check->GetRemoteAddress(), address);
    EXPECT_TRUE(check->IsAdopted());
  };
  StartIncoming();
  Feed(TunnelCheckFrame("d1:m14:tunnel_connecte"));
  ASSERT_NE(adopted, nullptr);
  EXPECT_TRUE(TunnelCheckConnection::PendingTunnelChecks().empty());
  // Taken before tunnel bytes are fed, so it holds just the answer sent from the reply callback.
  const std::vector<uint8_t> sent = wire_->TakeSent();
  EXPECT_EQ(sent, TunnelCheckFrame("d1:m13:tunnel_accepte"));
  Feed(TunnelTestBytes("first"));
  Feed(TunnelTestBytes("second"));
  // Two feeds give one event. The bytes of the second are still kept, as the block count shows.
  EXPECT_EQ(peer.events, (std::vector<std::string>{"data"}));
  EXPECT_EQ(adopted->ExtraDataBlocks(), 2u);
  // The found discovery heard the handshake only.
  EXPECT_EQ(discovery_.events.size(), 1u);
  adopted.reset();
  network_.Settle();
  EXPECT_EQ(network_.Pool().PipeCount(), 0);
}

TEST_F(TunnelCheckTest, AnIncomingCheckWithoutItsDiscoveryIsDropped) {
  // No share id in the chain, then a share id nobody has.
  for (const bool withShareId : {false, true}) {
    SCOPED_TRACE(withShareId ? "unknown share" : "no share id");
    finderCalls_.clear();
    InstallDiscovery();
    // Assembled by hand because StartIncoming would give the wire the known share id.
    auto check = TunnelCheckShared(new TunnelCheckConnection(&network_.Pool(), network_.Config(),
                                                             nullptr, PeerID(), PeerID(), 30));
    TunnelCheckConnection* raw = check.get();
    TunnelCheckConnection::Register(std::move(check));
    wire_ = new WireEnd(&network_.Pool(), true);
    raw->BindWithNext(wire_);
    raw->StackInitialized();
    network_.Settle();
    wire_->Connect();
    if (withShareId) wire_->GetInfo()->SetShareId(ByteVector("another share", 13));
    Feed(TunnelCheckFrame("d1:m14:tunnel_connecte"));
    // Without a share id the finder is not called at all; with an unknown one it is called once
    // and finds nothing. The check is dropped either way, together with its wire.
    EXPECT_EQ(finderCalls_,
              withShareId ? std::vector<std::string>{"other share"} : std::vector<std::string>{});
    EXPECT_TRUE(TunnelCheckConnection::PendingTunnelChecks().empty());
    EXPECT_EQ(network_.Pool().PipeCount(), 0);
  }
}

TEST_F(TunnelCheckTest, TheRegistryHoldsIncomingChecksUntilTakenOrDropped) {
  // The registry is static, so it is emptied first to make the counts below start from zero.
  TunnelCheckConnection::CloseAll();
  // An outgoing check made directly is not in the registry, so taking it yields null; outgoing_
  // remains its owner.
  EXPECT_EQ(TunnelCheckConnection::TakeFromRegistry(StartOutgoing()), nullptr);
  TunnelCheckConnection* first = StartIncoming();
  // Remembered now, because the next StartIncoming overwrites wire_.
  WireEnd* firstWire = wire_;
  TunnelCheckConnection* second = StartIncoming();
  EXPECT_EQ(TunnelCheckConnection::PendingTunnelChecks().size(), 2u);
  std::shared_ptr<TunnelCheckConnection> taken = TunnelCheckConnection::TakeFromRegistry(first);
  EXPECT_EQ(taken.get(), first);
  EXPECT_EQ(TunnelCheckConnection::PendingTunnelChecks().size(), 1u);
  TunnelCheckConnection::DropFromRegistry(second);
  network_.Settle();
  EXPECT_TRUE(TunnelCheckConnection::PendingTunnelChecks().empty());
  // The taken one still runs; the dropped one closed with its wire.
  EXPECT_EQ(first->GetState(), DataPipe::kConnected);
  EXPECT_EQ(firstWire->GetState(), DataPipe::kConnected);
  // Two chains of a check and its wire are left, the outgoing one and the taken one: 2 + 2 = 4.
  EXPECT_EQ(network_.Pool().PipeCount(), 4);
  taken.reset();
  outgoing_.reset();
  network_.Settle();
  EXPECT_EQ(network_.Pool().PipeCount(), 0);
}

TEST_F(TunnelCheckTest, AcceptedPipesBecomeRegisteredChecksUnlessThePoolIsPaused) {
  LogCapture log(kTunnelTestLogMask);
  const auto context = std::make_shared<RunContext>();
  // Paused: released without a word.
  network_.Pool().Pause();
  network_.Settle();
  // The pipe is handed over even when it is turned away: the test never deletes it, and the count
  // still falls to zero.
  TunnelCheckConnection::ProcessIncoming(context, new WireEnd(&network_.Pool(), true), true,
                                         PeerID());
  network_.Settle();
  EXPECT_TRUE(TunnelCheckConnection::PendingTunnelChecks().empty());
  EXPECT_EQ(network_.Pool().PipeCount(), 0);
  EXPECT_EQ(log.Count(), 0u);
  network_.Pool().Resume();

  // Posted from a network thread, taken on the core thread.
  auto* accepted = new WireEnd(&network_.Pool(), true);
  // With false the accept is only queued, so the registry stays empty until the network is
  // settled.
  TunnelCheckConnection::ProcessIncoming(context, accepted, false, TunnelTestPeer(3));
  EXPECT_TRUE(TunnelCheckConnection::PendingTunnelChecks().empty());
  network_.Settle();
  ASSERT_EQ(TunnelCheckConnection::PendingTunnelChecks().size(), 1u);
  TunnelCheckConnection* check = TunnelCheckConnection::PendingTunnelChecks().begin()->get();
  EXPECT_EQ(check->GetExpectedLocalPeer(), TunnelTestPeer(3));
  // An encryption pipe has been placed above the accepted one, which stays at the bottom of the
  // chain.
  EXPECT_NE(check->GetEncryptionPipe(), nullptr);
  EXPECT_EQ(check->GetBottomPipe(), accepted);
  EXPECT_FALSE(check->IsOutgoing());
  EXPECT_TRUE(log.Contains("][0000]: accepted tunnel ehp="));
  TunnelCheckConnection::CloseAll();
  network_.Settle();
  EXPECT_EQ(network_.Pool().PipeCount(), 0);
}

TEST_F(TunnelCheckTest, APipeClosedBeforeItsAcceptGivesACheckThatEndsAtOnce) {
  LogCapture log(kTunnelTestLogMask);
  InstallDiscovery();
  auto* accepted = new WireEnd(&network_.Pool(), true);
  // Set before the failure, so that the check can still find the discovery to report to.
  accepted->GetInfo()->SetShareId(shareId_);
  // The check is made here, but the accept on its pipe waits for the network queue. Raising the
  // error before settling puts the failure exactly in that gap.
  TunnelCheckConnection::ProcessIncoming(std::make_shared<RunContext>(), accepted, true, PeerID());
  // Fails before the network thread runs the accept.
  accepted->DataPipeRaiseError(DataPipeError(SE_CONNECTION_EOF));
  network_.Settle();
  EXPECT_TRUE(log.Contains("][0000]: Accept() called for already closed pipe, error " +
                           std::to_string(SE_CONNECTION_EOF)));
  // One error and no "connected": the check ends through its normal report instead of vanishing
  // silently.
  EXPECT_EQ(discovery_.events, (std::vector<std::string>{"error SE_CONNECTION_EOF "}));
  EXPECT_TRUE(TunnelCheckConnection::PendingTunnelChecks().empty());
  EXPECT_EQ(network_.Pool().PipeCount(), 0);
}

// A tunnel's owner on a real network thread: the commands of the sockets the
// remote opened, each refused.
class TunnelCheckTunnelOwner : public TunnelConnectionListener {
 public:
  void OnTunnelError(TunnelConnection*) override { errors.fetch_add(1); }
  bool OnTunnelSocketAccepted(TunnelConnection*, TunnelledSocket*, TunnelCommand command) override {
    // The list is filled on the network thread and polled by the test thread, so both sides take
    // the lock.
    std::lock_guard<std::mutex> hold(lock_);
    commands_.push_back(command);
    return false;
  }
  // Returns a copy made under the lock; a reference would let the caller read while the network
  // thread appends.
  std::vector<TunnelCommand> Commands() {
    std::lock_guard<std::mutex> hold(lock_);
    return commands_;
  }

  std::atomic<int> errors{0};

 private:
  std::mutex lock_;
  std::vector<TunnelCommand> commands_;
};

// Two agents in one process: an outgoing check opened through the connection
// factory over the in-process pool's own thread, SRP chosen on both sides,
// the accepting side's check found by the share id its encryption learnt,
// adopted, and both links handed to tunnels; the first virtual socket's open
// reaches the accepting tunnel through the bytes its check kept.
TEST(TunnelCheckInProcTest, AnOutgoingAndAnAcceptedCheckBecomeTheTwoEndsOfATunnel) {
  using Traits = TunnelConnectionVersion2Traits;
  QuotaTicker quota;
  // Core work waits in this queue until the test calls RunAll; no thread here drains it on its
  // own.
  QueuedThreadConfig core;
  TunnelCheckConnection::SetConfigForTests(&core);
  ConnectionFactory::SetNetworkStarted(true);
  InProcPool* pool = ConnectionFactory::GetInProcPool();
  ASSERT_NE(pool, nullptr);
  const PeerID a = TunnelTestPeer(0x21);
  const PeerID b = TunnelTestPeer(0x22);
  pool->Listen(a);
  const SockAddr target = pool->Listen(b).address;
  const std::shared_ptr<FolderKey> keyA = MakeKeyWithPeerID(a);
  // Both keys hold the same secret under different peer ids, so two distinct peers of one share
  // meet.
  const std::shared_ptr<FolderKey> keyB = FolderKey::CreateWithSecret(*keyA, keyA->GetSecret());
  keyB->SetPeerID(b);
  // What the accepting side's encryption finds the share by.
  std::shared_ptr<SyncDiscovery> registered = CreateDiscoveryForKey(keyB);
  const auto context = std::make_shared<RunContext>();

  // One recorder for each role: initiator hears the outgoing check, acceptor stands in for the
  // discovery of the accepting side, and adopter is the peer the accepted check is attached to.
  RecordingCheckCallback initiator, acceptor, adopter;
  std::vector<std::string> finderCalls;
  TunnelCheckConnection::SetDiscoveryFinder(
      [&](const ByteVector& shareId, const PeerID& expectedLocal, PeerID* own) {
        finderCalls.push_back(expectedLocal.ToHex());
        *own = b;
        return shareId == keyB->GetShareId() ? &acceptor : nullptr;
      });
  const std::string connect = "d1:m14:tunnel_connect1:p20:" + TunnelCheckPeerBytes(a) + "e";
  const std::string accept = "d1:m13:tunnel_accepte";
  std::shared_ptr<TunnelCheckConnection> outgoing, adopted;
  TunnelConnection* tunnelA = nullptr;
  TunnelConnection* tunnelB = nullptr;
  TunnelCheckTunnelOwner ownerA, ownerB;
  DataPipe* socketTop = new DataPipe(pool);
  // The hooks form a chain: connected sends tunnel_connect; the acceptor adopts the check and
  // answers tunnel_accept; that reply builds tunnel A, which opens a virtual socket; the open
  // arrives at the adopted check as data, and this event builds tunnel B.
  initiator.onConnected = [&](TunnelCheckConnection* check) {
    check->Send(BencodedDict::FromBytes(connect.data(), connect.size()));
  };
  acceptor.onReply = [&](TunnelCheckConnection* check, const BencodedDict&) {
    adopted = TunnelCheckConnection::TakeFromRegistry(check);
    check->AttachToPeer(&adopter, 1, SockAddr());
    check->Send(BencodedDict::FromBytes(accept.data(), accept.size()));
  };
  initiator.onReply = [&](TunnelCheckConnection* check, const BencodedDict&) {
    tunnelA = new TunnelConnectionImpl<Traits>(check->GetPool(), core, context,
                                               TunnelConnection::Peers{b, a, 0x04000000}, &ownerA,
                                               30, 100, SockAddr(), false);
    tunnelA->StackInitialized(outgoing, [&] {
      // Opened from the completion callback, because the socket needs a tunnel that is already in
      // place on the link.
      tunnelA->ConnectVirtualSocket(socketTop, TunnelCommand::kPeerMessageConnection,
                                    keyA->GetShareId(), TunnelledSocket::Timeout::kNone);
    });
  };
  adopter.onData = [&](TunnelCheckConnection* check) {
    tunnelB = new TunnelConnectionImpl<Traits>(check->GetPool(), core, context,
                                               TunnelConnection::Peers{a, b, 0x04000000}, &ownerB,
                                               30, 100, SockAddr(), false);
    // Nothing is sent from this side. The open that caused the data event sits in the check's kept
    // bytes and reaches the tunnel from there.
    tunnelB->StackInitialized(adopted, [] {});
  };

  // Port 0, as discovery passes it: the address's own.
  outgoing =
      TunnelCheckConnection::Connect(target, TRANSPORT::INPROC, 0, &initiator, keyA, b, context);
  ASSERT_NE(outgoing, nullptr);
  EXPECT_TRUE(outgoing->IsOutgoing());
  EXPECT_EQ(TunnelCheckConnection::PendingTunnelChecks().size(), 1u);
  // The predicate drains the core queue itself on each poll, since the handshake steps that run
  // there could not advance otherwise.
  EXPECT_TRUE(WaitFor([&] {
    core.RunAll();
    return ownerB.Commands().size() == 1;
  }));
  EXPECT_EQ(ownerB.Commands(), std::vector<TunnelCommand>{TunnelCommand::kPeerMessageConnection});
  EXPECT_EQ(initiator.events, (std::vector<std::string>{"connected", "reply " + accept}));
  EXPECT_EQ(acceptor.events, (std::vector<std::string>{"reply " + connect}));
  EXPECT_EQ(adopter.events, (std::vector<std::string>{"data"}));
  EXPECT_EQ(finderCalls, (std::vector<std::string>{b.ToHex()}));
  EXPECT_TRUE(TunnelCheckConnection::PendingTunnelChecks().empty());
  EXPECT_EQ(ownerA.errors.load() + ownerB.errors.load(), 0);

  socketTop->DeletePipePtr();
  // The tunnels are null if the handshake did not get far enough. The wait above does not stop the
  // test, so the cleanup has to allow for that.
  if (tunnelA != nullptr) tunnelA->DeletePipePtr();
  if (tunnelB != nullptr) tunnelB->DeletePipePtr();
  outgoing.reset();
  adopted.reset();
  // Pipes close on the pool's thread and may need core work on the way, so the queue is drained
  // until none is left. The pool is destroyed only after that.
  EXPECT_TRUE(WaitFor([&] {
    core.RunAll();
    return pool->PipeCount() == 0;
  }));
  // Runs what was queued between the last drain and the count reaching zero, while the objects it
  // may refer to still exist.
  core.RunAll();
  registered.reset();
  // The finder captures locals and the config is one, so both static pointers are cleared before
  // this scope ends.
  TunnelCheckConnection::SetDiscoveryFinder(nullptr);
  TunnelCheckConnection::SetConfigForTests(nullptr);
  ConnectionFactory::DestroyInProcPool();
  ConnectionFactory::SetNetworkStarted(false);
}

}  // namespace
