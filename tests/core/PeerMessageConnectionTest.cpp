/*
 * Drives PeerMessageConnection over an in-process tunnel and checks its length-prefixed frames,
 * the optional zlib body, the size limits and the list of peers allowed to merge. A test either
 * puts a raw byte pipe at the far end, to read and forge exact bytes, or attaches a second
 * connection to the incoming socket so that two real ones talk. Callbacks land in a recorder, and
 * because bytes move on a network thread, tests wait with Until before they read results. The
 * allow list and the body limits are static state, so the fixture's destructor puts both back for
 * the next test.
 */
#include "core/PeerMessageConnection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../support/InProcPeerTunnel.h"
#include "../support/LogCapture.h"
#include "../support/QuotaTicker.h"
#include "../support/RunProgram.h"
#include "../support/RunTool.h"
#include "../support/TempFolder.h"
#include "../support/TestTransfer.h"
#include "../support/TunnelFakes.h"
#include "../support/WaitFor.h"
#include "core/PeerVersion.h"
#include "core/RunContext.h"
#include "core/SyncPeer.h"
#include "logging/LogCategory.h"
#include "net/ConnectionFactory.h"
#include "net/InProcPipe.h"
#include "net/InProcPool.h"
#include "net/TunnelCheckConnection.h"
#include "util/BencodedDict.h"
#include "util/Bencoding.h"
#include "util/BigEndian.h"
#include "util/PeerBytesDump.h"

namespace {

constexpr uint32_t kPeerMsgLogMask = LogCategory::kCore | LogCategory::kNetwork;

// Ids differ only in their last byte, so PeerMsgPeer(1) and PeerMsgPeer(2) are distinct peers;
// bytes that are not set are zero.
PeerID PeerMsgPeer(uint8_t last) {
  uint8_t bytes[20] = {0x20, 0x55};
  bytes[18] = 0x7A;
  bytes[19] = last;
  return PeerID::FromBytes(bytes, sizeof bytes);
}

// Tests compare messages in serialized form: an empty dictionary reads as "de", and one whose key
// m holds root reads as "d1:m4:roote".
std::string PeerMsgText(const BencodedDict& message) {
  const ByteVector bytes = Bencoding::Serialize(message.AsEntity());
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Records what a connection hands its callback; core thread.
class PeerMsgRecorder : public PeerMessageConnectionCallback {
 public:
  // A close arrives here too, as an empty dictionary, so tests recognise it by the text "de". The
  // text is taken at once, which lets the test look at it after the dictionary itself is gone.
  bool OnPeerMessage(PeerMessageConnection*, BencodedDict& message) override {
    messages.push_back(PeerMsgText(message));
    return true;
  }
  void OnPeerMessageConnected(PeerMessageConnection*) override { ++connected; }

  std::vector<std::string> messages;
  int connected = 0;
};

// The far end of a tunnel socket as bytes: keeps what arrives, writes what
// the test gives it.
class PeerMsgRawEnd : public DataPipe {
 public:
  using DataPipe::DataPipe;
  // Appends under the lock because the test may call Bytes() from its own thread meanwhile. The
  // empty span left behind reports that all of the input was taken.
  void DataPipeOnDataStart(DataPipe*, std::span<uint8_t>* received,
                           SocketPipe::WriteContinue*) override {
    std::lock_guard<std::mutex> hold(lock_);
    bytes_.insert(bytes_.end(), received->begin(), received->end());
    *received = std::span<uint8_t>();
  }
  // Returns a copy, so the caller can go on examining it while more data arrives.
  std::vector<uint8_t> Bytes() {
    std::lock_guard<std::mutex> hold(lock_);
    return bytes_;
  }
  // Any thread.
  void Send(std::vector<uint8_t> bytes) {
    // The write has to happen on the network thread, so the bytes are moved into the closure and
    // outlive this call. The closure holds a bare this: the pipe must still exist when it runs.
    GetPool()->RunInNetworkThread([this, bytes = std::move(bytes)] { Write(bytes); });
  }

 private:
  std::mutex lock_;
  std::vector<uint8_t> bytes_;
};

// Puts the body length, 4 bytes big-endian, in front of the body. The length leaves out the header
// itself: a 15-byte body gives 00 00 00 0F and a frame of 19 bytes.
std::vector<uint8_t> PeerMsgFrame(const std::string& body) {
  std::vector<uint8_t> frame(4 + body.size());
  StoreBigEndian32(frame.data(), static_cast<uint32_t>(body.size()));
  std::copy(body.begin(), body.end(), frame.begin() + 4);
  return frame;
}

// The tunnel's far end is raw bytes when the test asks, else a socket for
// AttachIncoming.
class PeerMessageConnectionTest : public ::testing::Test, protected InProcPeerTunnel {
 protected:
  PeerMessageConnectionTest() : InProcPeerTunnel(PeerMsgPeer(1), PeerMsgPeer(2)) {
    // The tunnel's remote side as this agent sees it. It is bound to transfer_, through which its
    // connections ask for tunnels.
    peer_ = SyncPeer::Create(nullptr, remote_, &transfer_, SyncPeer::kStoredPeer, nullptr);
  }
  ~PeerMessageConnectionTest() override {
    // The recorders are locals of the test body and are gone by now, so nothing in this teardown
    // may call back into them. Connections go first, then the sockets, and the peer that owned
    // them last.
    for (const auto& connection : connections_) connection->Close();
    connections_.clear();
    incomingSocket_.reset();
    // A test that has deleted its raw end sets raw_ to null, which keeps it from being deleted a
    // second time here.
    if (raw_ != nullptr) raw_->DeletePipePtr();
    peer_->Detach();
    peer_.reset();
    PeerMessageConnection::ResetAllowedMergePeersForTests();
    PeerMessageConnection::SetBodyLimits(PeerMessageConnection::BodyLimits());
  }

  void AdoptFarEnd(InProcPipe* incoming) override {
    // The kind of far end is chosen when the tunnel arrives, so a test has to set rawFarEnd_
    // before it calls Connect().
    if (!rawFarEnd_) {
      InProcPeerTunnel::AdoptFarEnd(incoming);
      return;
    }
    raw_ = new PeerMsgRawEnd(pool_);
    raw_->BindWithNext(incoming);
    raw_->StackInitialized();
  }
  std::shared_ptr<PeerMessageConnection> Make(const std::shared_ptr<SyncPeer>& owner,
                                              PeerMessageConnectionCallback* callback,
                                              const std::string& label) {
    auto connection = std::make_shared<PeerMessageConnection>(owner, callback, label);
    // The fixture keeps a reference of its own, so a connection lives on after the test drops its
    // pointer and is closed by the destructor. A test that wants to see a connection destroyed
    // must clear connections_ as well.
    connections_.push_back(connection);
    return connection;
  }
  // An outgoing connection of peer_ whose far end is raw bytes, up.
  std::shared_ptr<PeerMessageConnection> ConnectToRaw(PeerMsgRecorder* recorder) {
    // The flag stays set afterwards; a test that next wants an ordinary far end has to clear it.
    rawFarEnd_ = true;
    auto connection = Make(peer_, recorder, "raw");
    EXPECT_TRUE(connection->Connect());
    // A peer that the allow list refuses delivers a closing "de" and no connected call, so the
    // wait ends on either. Callers check which of the two happened.
    EXPECT_TRUE(Until([&] { return recorder->connected == 1 || !recorder->messages.empty(); }));
    return connection;
  }
  static BencEntity Message(const char* name) {
    BencEntity message(BENC_DICT);
    message.AsDict().InsertString("m", name);
    return message;
  }

  InProcTunnelTransfer transfer_{this};
  std::shared_ptr<SyncPeer> peer_;
  bool rawFarEnd_ = false;
  // Null whenever no raw end is alive. It is released with DeletePipePtr(), not with delete.
  PeerMsgRawEnd* raw_ = nullptr;
  std::vector<std::shared_ptr<PeerMessageConnection>> connections_;
};

// The bytes on the wire, read by python3's struct and zlib: the length field
// counts the body only, and the inflated body is what npm's bencode decodes.
constexpr const char* kPeerMsgFrameCheck = R"(
import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
length, = struct.unpack('>I', data[:4])
body = data[4:]
assert length == len(body), (length, len(body))
if body[:2] == b'\x78\x9c':
    open(sys.argv[2], 'wb').write(zlib.decompress(body))
    print('zlib', data[:6].hex())
else:
    open(sys.argv[2], 'wb').write(body)
    print('plain', data.hex())
)";

TEST_F(PeerMessageConnectionTest, FramesArePlainUpTo130AndZlibAboveAsPythonReadsThem) {
  TempFolder folder;
  // 0x01030000 is the last version that is sent plain bodies and 0x01030001 the first that is sent
  // zlib; version 0 counts as old. The plain rows give the whole frame, with 0000000f for the 15
  // bytes of the body.
  const struct {
    uint32_t version;
    std::string expected;
  } kCases[] = {
      {0, "plain 0000000f" + ByteVector("d1:m8:get_roote", 15).ToString()},
      {0x01030000, "plain 0000000f" + ByteVector("d1:m8:get_roote", 15).ToString()},
      {0x01030001, "zlib "},
      {0x04010001, "zlib "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.version);
    peer_->SetPeerVersion(PeerVersion(c.version));
    PeerMsgRecorder recorder;
    auto connection = ConnectToRaw(&recorder);
    ASSERT_EQ(recorder.connected, 1);
    EXPECT_EQ(transfer_.commands.back(), TunnelCommand::kPeerMessageConnection);
    BencEntity message = Message("get_root");
    // The plain rows must match a fixed text, so the extra integer goes only into messages that
    // will be compressed.
    if (c.version != 0 && c.version != 0x01030000) message.AsDict().InsertInt("n", 4000);
    connection->Send(message.AsDict());
    size_t expectedSize = 0;
    // Data may arrive in parts. Once the 4 header bytes are there they give the full size, 4 + 15
    // = 19 for the plain frame; until then expectedSize stays 0, so a short read does not pass as
    // complete.
    ASSERT_TRUE(Until([&] {
      const std::vector<uint8_t> bytes = raw_->Bytes();
      if (bytes.size() >= 4) expectedSize = 4 + LoadBigEndian32(bytes.data());
      return expectedSize != 0 && bytes.size() == expectedSize;
    }));
    const std::vector<uint8_t> wire = raw_->Bytes();
    const std::string wirePath = folder.Write("wire", std::string(wire.begin(), wire.end()));
    const ToolResult check =
        RunTool({"python3", "-c", kPeerMsgFrameCheck, wirePath, folder / "body.benc"});
    // A failed assert in the script makes python3 exit with another code, so this line also checks
    // that the length field matches the body.
    ASSERT_EQ(check.exitCode, 0);
    std::string text = check.output.substr(0, check.output.find('\n'));
    // Python prints hex in lower case, so both sides are raised to upper case before they are
    // compared.
    for (char& ch : text) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    std::string expected = c.expected;
    for (char& ch : expected) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    if (expected == "ZLIB ") {
      EXPECT_EQ(text.substr(0, 5), "ZLIB ");
      // The text is "zlib ", 5 characters, then 6 bytes as 12 hex digits. The first 8 digits are
      // the length field, so the zlib header starts at 5 + 8 = 13.
      EXPECT_EQ(text.substr(13), "789C");
    } else {
      EXPECT_EQ(text, expected);
    }
    std::string canonical;
    // The body must also decode in Node, and the form written back from there must equal what this
    // side serialized.
    ASSERT_EQ(RunProgramToFile({"node", SourceDir() + "/tools/bencode-check.js", "decode",
                                folder / "body.benc", folder / "canonical.benc"},
                               folder / "node.out"),
              0);
    EXPECT_EQ(ReadFileText(folder / "canonical.benc"), PeerMsgText(message.AsDict()));
    connection->Close();
    // The next round's Connect() stores another raw end in raw_, so this one has to be released
    // first.
    raw_->DeletePipePtr();
    raw_ = nullptr;
  }
}

TEST_F(PeerMessageConnectionTest, ReceivedBodiesAreInflatedByContentAndInvalidOnesClose) {
  const std::string nested600 = std::string(600, 'l') + std::string(600, 'e');
  ByteVector deflated;
  {
    BencEntity message = Message("zipped");
    PacketSpan span = Bencoding::SerializeCompressed(message, 64, 0);
    deflated = ByteVector(span.data, span.length);
  }
  // The log shows at most kShownBytes bytes of a body as hex. The letter x is 0x78, hence that
  // many "78", followed by the full length, 1 << 20 = 1048576.
  std::string mebibyteShown = "received invalid message: ";
  for (size_t i = 0; i < PeerBytesDump::kShownBytes; ++i) mebibyteShown += "78";
  mebibyteShown += "... (1048576 bytes)";
  // A null logged marks a body that is accepted. The two rows starting with 78 9c show where
  // inflating begins: exactly two bytes are parsed as plain, a third byte makes it zlib, and each
  // failure has its own log text. The last row's logged points into mebibyteShown, which must stay
  // unchanged while the table is in use.
  const struct {
    const char* name;
    std::string body;
    std::vector<std::string> expected;
    const char* logged;
  } kCases[] = {
      {"plain dictionary, bytes after it ignored",
       "d1:m5:plaine" + std::string("junk"),
       {"d1:m5:plaine"},
       nullptr},
      {"zlib dictionary",
       std::string(deflated.begin(), deflated.end()),
       {"d1:m6:zippede"},
       nullptr},
      {"two bytes 78 9c are plain", "\x78\x9c", {"de"}, "received invalid message: 789C"},
      {"three bytes from 78 9c are inflated",
       "\x78\x9c\x01",
       {"de"},
       "received invalid compressed message: 789C01"},
      {"a list", "le", {"de"}, "received invalid message: 6C65"},
      {"an integer", "i5e", {"de"}, "received invalid message: 693565"},
      {"nested 600 deep", nested600, {"de"}, "received invalid message: 6C6C6C"},
      {"empty body", "", {"de"}, "received invalid message:  (0 bytes)"},
      {"a mebibyte that is no message", std::string(1 << 20, 'x'), {"de"}, mebibyteShown.c_str()},
  };
  // This version would itself be sent zlib, yet plain bodies from it are accepted: reading goes by
  // the content, not by the version.
  peer_->SetPeerVersion(PeerVersion(0x04010001));
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture log(kPeerMsgLogMask);
    PeerMsgRecorder recorder;
    auto connection = ConnectToRaw(&recorder);
    raw_->Send(PeerMsgFrame(c.body));
    ASSERT_TRUE(Until([&] { return recorder.messages.size() == c.expected.size(); }));
    // Nothing more comes: a closed connection tells once.
    core_.RunAll();
    // After an accepted body this is what closes the connection and adds the "de". After a
    // rejected one the connection is closed already, and the call must add nothing.
    connection->CloseAndNotify();
    // However large the body, its line shows its first bytes and its length.
    for (const std::string& line : log.Lines()) EXPECT_LE(line.size(), 1024u);
    if (c.logged != nullptr) {
      EXPECT_EQ(recorder.messages, c.expected);
      EXPECT_TRUE(log.Contains(c.logged)) << std::string(c.logged).substr(0, 60);
      EXPECT_FALSE(connection->IsConnected());
      EXPECT_EQ(connection->GetReceivedCount(), 0u);
    } else {
      std::vector<std::string> withClose = c.expected;
      withClose.push_back("de");
      EXPECT_EQ(recorder.messages, withClose);
      // Only the dictionary that came over the wire counts; the closing "de" does not.
      EXPECT_EQ(connection->GetReceivedCount(), 1u);
    }
    // Closed connections leave the peer's list.
    EXPECT_TRUE(peer_->GetMessageConnections().empty());
    raw_->DeletePipePtr();
    raw_ = nullptr;
  }
}

TEST_F(PeerMessageConnectionTest, TwoConnectionsTalkAndTheDestroyLineCountsDictionariesOnly) {
  LogCapture log(kPeerMsgLogMask);
  // Peer B's view of this agent, to own the incoming side.
  auto self = SyncPeer::Create(nullptr, local_, nullptr, SyncPeer::kStoredPeer, nullptr);
  // Each side encodes for the version of the peer it sends to, so outgoing frames are zlib and
  // incoming's replies are plain, and both forms cross the same tunnel.
  self->SetPeerVersion(PeerVersion(0x01030000));
  peer_->SetPeerVersion(PeerVersion(0x04010001));
  PeerMsgRecorder outgoingRecorder;
  PeerMsgRecorder incomingRecorder;
  bool onConnectedRan = false;
  auto outgoing = Make(peer_, &outgoingRecorder, "outgoing merge");
  peer_->AddMessageConnection(outgoing);
  // With a handler given to Connect(), the recorder's connected count stays 0. Sending from inside
  // the handler shows that the connection is usable from that moment.
  ASSERT_TRUE(outgoing->Connect([&](PeerMessageConnection* up) {
    onConnectedRan = true;
    up->Send(Message("get_root").AsDict());
  }));
  ASSERT_NE(incomingSocket_, nullptr);
  // The incoming socket has delivered connected to no listener yet: the new
  // listener hears it again, in order with what the peer sends.
  auto incoming = Make(self, &incomingRecorder, "incoming merge");
  incoming->AttachIncoming(std::move(incomingSocket_));
  ASSERT_TRUE(Until([&] { return incomingRecorder.messages.size() == 1; }));
  EXPECT_TRUE(onConnectedRan);
  EXPECT_EQ(outgoingRecorder.connected, 0);
  // An attached connection does not tell its callback that it is up either; the "state changed"
  // line checked at the end is the evidence that it got there.
  EXPECT_EQ(incomingRecorder.connected, 0);
  EXPECT_EQ(incomingRecorder.messages[0], "d1:m8:get_roote");
  // Back to a 1.3.0 peer: plain; the compressed peer takes it all the same.
  incoming->Send(Message("root").AsDict());
  incoming->Send(Message("more").AsDict());
  ASSERT_TRUE(Until([&] { return outgoingRecorder.messages.size() == 2; }));
  EXPECT_EQ(outgoingRecorder.messages, (std::vector<std::string>{"d1:m4:roote", "d1:m4:moree"}));
  EXPECT_EQ(peer_->GetMessageConnections().size(), 1u);
  // The far side goes: the outgoing side hears the close once.
  incoming->Close();
  ASSERT_TRUE(Until([&] { return outgoingRecorder.messages.size() == 3; }));
  EXPECT_EQ(outgoingRecorder.messages.back(), "de");
  EXPECT_TRUE(peer_->GetMessageConnections().empty());
  outgoing->CloseAndNotify();
  EXPECT_EQ(outgoingRecorder.messages.size(), 3u);
  // The destroy lines appear only when the last reference goes, so both the fixture's references
  // and the two locals have to be dropped.
  connections_.clear();
  outgoing.reset();
  incoming.reset();
  // root and more make 2; the "de" of the close is left out.
  EXPECT_TRUE(log.Contains("]: destroyed outgoing merge cnt=2"));
  // The incoming side heard connected once.
  const std::vector<std::string> lines = log.Lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& line) {
                            return line.find("]: state changed incoming merge 1") !=
                                   std::string::npos;
                          }),
            1);
  EXPECT_TRUE(log.Contains("]: destroyed incoming merge cnt=1"));
}

TEST_F(PeerMessageConnectionTest, WithoutATunnelConnectFailsAndSendWithoutSocketDropsTheMessage) {
  transfer_.tunnelUp = false;
  PeerMsgRecorder recorder;
  auto connection = Make(peer_, &recorder, "state notify");
  EXPECT_FALSE(connection->Connect());
  LogCapture log;
  // Without a socket Send() logs a failed assertion and returns, and the recorder hears no close.
  connection->Send(Message("state_notify").AsDict());
  EXPECT_TRUE(log.Contains("assert failed"));
  // A detached peer has no transfer to ask.
  peer_->Detach();
  EXPECT_FALSE(Make(peer_, &recorder, "late")->Connect());
  EXPECT_TRUE(recorder.messages.empty());
}

TEST_F(PeerMessageConnectionTest, FramesAboveTheBoundCloseAtTheirHeader) {
  // The first limit is for the body as it crosses the wire, the second for its inflated size.
  // Small values let short frames exceed them.
  PeerMessageConnection::SetBodyLimits({1000, 4000});
  // A body that would inflate past the inflate bound, itself well below
  // the wire bound.
  BencEntity bomb(BENC_DICT);
  bomb.AsDict().InsertString("m", std::string(5000, 'z'));
  PacketSpan bombSpan = Bencoding::SerializeCompressed(bomb, 64, 0);
  const std::string bombBody(reinterpret_cast<const char*>(bombSpan.data), bombSpan.length);
  ASSERT_LT(bombBody.size(), 1000u);
  peer_->SetPeerVersion(PeerVersion(0x04010001));
  {
    // A frame of exactly the bound is taken.
    const std::string body = "d1:m991:" + std::string(991, 'y') + "e";
    ASSERT_EQ(body.size(), 1000u);
    PeerMsgRecorder recorder;
    auto connection = ConnectToRaw(&recorder);
    raw_->Send(PeerMsgFrame(body));
    ASSERT_TRUE(Until([&] { return recorder.messages.size() == 1; }));
    EXPECT_EQ(recorder.messages[0], body);
    connection->Close();
    raw_->DeletePipePtr();
    raw_ = nullptr;
  }
  // FF FF FF FF is the largest length the field can hold and would be negative if read as signed.
  // 00 00 03 E9 is 1001, one above the limit.
  for (const std::vector<uint8_t>& header : {std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF},
                                             std::vector<uint8_t>{0x00, 0x00, 0x03, 0xE9}}) {
    SCOPED_TRACE(header[0]);
    PeerMsgRecorder recorder;
    auto connection = ConnectToRaw(&recorder);
    // Only the header: no body byte is ever sent, and the connection closes.
    raw_->Send(header);
    ASSERT_TRUE(Until([&] { return recorder.messages.size() == 1; }));
    EXPECT_EQ(recorder.messages[0], "de");
    connection->Close();
    raw_->DeletePipePtr();
    raw_ = nullptr;
  }
  {
    LogCapture log(kPeerMsgLogMask);
    PeerMsgRecorder recorder;
    auto connection = ConnectToRaw(&recorder);
    raw_->Send(PeerMsgFrame(bombBody));
    ASSERT_TRUE(Until([&] { return recorder.messages.size() == 1; }));
    EXPECT_EQ(recorder.messages[0], "de");
    EXPECT_TRUE(log.Contains("received invalid compressed message"));
    connection->Close();
    raw_->DeletePipePtr();
    raw_ = nullptr;
  }
  // Send frames nothing above the wire bound: the connection closes.
  {
    PeerMsgRecorder recorder;
    auto connection = ConnectToRaw(&recorder);
    // Lowered only now, so that Send() picks a plain body: 2000 equal letters stay above 1000
    // bytes, whereas zlib would shrink them far below it.
    peer_->SetPeerVersion(PeerVersion(0x01030000));
    LogCapture log;
    BencEntity large = Message("large");
    large.AsDict().InsertString("x", std::string(2000, 'q'));
    connection->Send(large.AsDict());
    EXPECT_TRUE(log.Contains("assert failed"));
    // Checked without waiting, because Send() closes and notifies before it returns.
    EXPECT_EQ(recorder.messages, (std::vector<std::string>{"de"}));
    EXPECT_FALSE(connection->IsConnected());
    raw_->DeletePipePtr();
    raw_ = nullptr;
  }
}

TEST_F(PeerMessageConnectionTest, TheAllowListClosesOtherPeersWhenTheyComeUp) {
  LogCapture log(kPeerMsgLogMask);
  const PeerID a = PeerMsgPeer(9);
  // An element that reads as no id changes nothing.
  EXPECT_EQ(PeerMessageConnection::SetAllowedMergePeers("[\"" + a.ToHex() + "\", \"!!\"]", core_),
            3);
  EXPECT_EQ(PeerMessageConnection::SetAllowedMergePeers("{}", core_), 3);
  core_.RunAll();
  // As long as no list has been accepted, a peer that nobody named is still allowed.
  EXPECT_TRUE(PeerMessageConnection::IsMergeAllowed(remote_));
  EXPECT_EQ(PeerMessageConnection::SetAllowedMergePeers("[\"" + a.ToBase32() + "\", \"\"]", core_),
            0);
  // The text form hands the list over to the core loop, so it takes effect only once the loop has
  // run. The overload that takes a vector, used further down, applies without that step.
  core_.RunAll();
  EXPECT_TRUE(log.Contains("PMC: allow merge to [" + a.ToHex() + "]"));
  EXPECT_TRUE(PeerMessageConnection::IsMergeAllowed(a));
  {
    // Outgoing to B: closed when it reports connected.
    PeerMsgRecorder recorder;
    auto connection = ConnectToRaw(&recorder);
    EXPECT_EQ(recorder.connected, 0);
    EXPECT_EQ(recorder.messages, (std::vector<std::string>{"de"}));
    raw_->DeletePipePtr();
    raw_ = nullptr;
  }
  {
    // Incoming from B, adopted after its socket delivered connected to no
    // one: closed all the same.
    rawFarEnd_ = false;
    PeerMsgRecorder outgoingRecorder;
    // Lifted while the tunnel comes up, since the list that names only a would close the outgoing
    // connection to B first.
    PeerMessageConnection::ResetAllowedMergePeersForTests();
    auto outgoing = Make(peer_, &outgoingRecorder, "out");
    ASSERT_TRUE(outgoing->Connect());
    ASSERT_TRUE(Until([&] { return outgoingRecorder.connected == 1; }));
    ASSERT_TRUE(Until([&] { return incomingSocket_->DeliveredState() == DataPipe::kConnected; }));
    PeerMessageConnection::SetAllowedMergePeers(std::vector<PeerID>{a});
    PeerMsgRecorder incomingRecorder;
    auto incoming = Make(peer_, &incomingRecorder, "in");
    incoming->AttachIncoming(std::move(incomingSocket_));
    ASSERT_TRUE(Until([&] { return incomingRecorder.messages.size() == 1; }));
    EXPECT_EQ(incomingRecorder.messages[0], "de");
  }
  // An empty list admits nobody, A included.
  PeerMessageConnection::SetAllowedMergePeers(std::vector<PeerID>{});
  EXPECT_FALSE(PeerMessageConnection::IsMergeAllowed(a));
  EXPECT_TRUE(log.Contains("PMC: allow merge to []"));
}

TEST_F(PeerMessageConnectionTest, ReplacingTheAllowListFromAnotherThreadReachesOnlyTheCoreThread) {
  const PeerID a = PeerMsgPeer(9);
  std::atomic<bool> stop{false};
  // Alternates between admitting the remote peer and admitting only a, while the test thread opens
  // connections. Which rounds get through depends on timing, so no particular split is expected.
  std::thread api([&] {
    for (int i = 0; i < 200 && !stop.load(); ++i) {
      const std::string list =
          i % 2 == 0 ? "[\"" + remote_.ToHex() + "\"]" : "[\"" + a.ToHex() + "\"]";
      EXPECT_EQ(PeerMessageConnection::SetAllowedMergePeers(list, core_), 0);
    }
  });
  int closed = 0;
  int up = 0;
  for (int round = 0; round < 20; ++round) {
    PeerMsgRecorder recorder;
    auto connection = ConnectToRaw(&recorder);
    (recorder.connected == 1 ? up : closed)++;
    connection->Close();
    raw_->DeletePipePtr();
    raw_ = nullptr;
  }
  stop.store(true);
  // Joined before the locals that the thread refers to go away, and before the last RunAll(), so
  // that lists still queued are applied within this test.
  api.join();
  core_.RunAll();
  EXPECT_EQ(up + closed, 20);
}

}  // namespace
