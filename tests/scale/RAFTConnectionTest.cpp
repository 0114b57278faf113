// The election link on a hand-driven chain: how the framed stream is cut
// into packets whatever the reads, what a bad data size does, a backlog
// behind a busy core thread, and the packets the link and a member's links
// send, byte for byte.
#include "scale/RAFTConnection.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "logging/LogCategory.h"
#include "scale/RAFTConnections.h"
#include "support/BencBuilders.h"
#include "support/LogCapture.h"
#include "support/TunnelFakes.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"
#include "util/BencodedDict.h"
#include "util/LittleEndian.h"

namespace {

using Scaleout::FullRaftTerm;
using Scaleout::RaftCommand;
using Scaleout::RAFTConnection;
using Scaleout::RAFTConnections;
using Scaleout::RAFTPkt;

PeerID Member(uint8_t last) {
  uint8_t bytes[PeerID::kSize] = {0x24};
  bytes[19] = last;
  return PeerID::FromBytes(bytes, sizeof bytes);
}

std::vector<uint8_t> Wire(const ByteVector& bytes) {
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::string HexOf(const std::vector<uint8_t>& bytes) {
  return ByteVector(bytes.data(), bytes.size()).ToDebugString();
}

// Writes what reaches it as "<command> <version:term> <data>" and
// "state <n> <error>".
class LinkRecorder : public PipeConnection<RAFTPkt>::ConnectionListener {
 public:
  void PipeConnectionOnState(PipeConnection<RAFTPkt>*, DataPipe::State state,
                             const DataPipeError& error) override {
    events.push_back("state " + std::to_string(state) + " " + error.ToString());
  }
  void PipeConnectionOnPacket(PipeConnection<RAFTPkt>*, RAFTPkt&& packet) override {
    const Scaleout::RaftMessage message = RAFTPkt::ToMessage(packet);
    events.push_back(std::to_string(message.command) + " " + message.term.ToString() + " " +
                     std::string(message.payload.begin(), message.payload.end()));
  }
  std::vector<std::string> events;
};

class RAFTConnectionTest : public ::testing::Test {
 protected:
  ~RAFTConnectionTest() override { Release(); }

  // A link to Member(2) over a connected wire; listener may be null.
  std::shared_ptr<RAFTConnection> Open(LinkRecorder* listener) {
    std::shared_ptr<RAFTConnection> link =
        RAFTConnection::Create(&network_.Pool(), listener, Member(2), network_.Config());
    wire_ = new WireEnd(&network_.Pool(), false);
    link->BindWithNext(wire_);
    link->StackInitialized();
    network_.Settle();
    wire_->Connect();
    network_.Settle();
    link_ = link;
    return link;
  }
  void Release() {
    link_.reset();
    network_.Settle();
  }

  HandDrivenNetwork network_;
  std::shared_ptr<RAFTConnection> link_;
  WireEnd* wire_ = nullptr;
};

const char kConnected[] = "state 1 SE_NO_ERROR  error: ";

TEST_F(RAFTConnectionTest, TheStreamIsCutIntoPacketsHoweverTheReadsCutIt) {
  LinkRecorder recorder;
  Open(&recorder);
  const ByteVector payload("d1:vi3ee", 8);
  ByteVector stream = RAFTPkt::Make(RaftCommand::kVoteRequest, FullRaftTerm{5, 257});
  for (const ByteVector& part :
       {RAFTPkt::Make(RaftCommand::kConfig, FullRaftTerm{}, payload),
        RAFTPkt::Make(RaftCommand::kLeaderHeartbeat, FullRaftTerm{0x0102030405060708, 9}),
        RAFTPkt::Make(RaftCommand::kVoteReply, FullRaftTerm{1, 2}, ByteVector("x", 1))})
    stream.insert(stream.end(), part.begin(), part.end());
  const std::vector<std::string> expected = {kConnected, "3 5:257 ", "6 0:0 d1:vi3ee",
                                             "1 72623859790382856:9 ", "4 1:2 x"};
  // Every cut into three reads: headers and data split anywhere, a
  // header-only packet right before the next header, several in one read.
  for (size_t first = 0; first <= stream.size(); first += 3) {
    for (size_t second = first; second <= stream.size(); second += 5) {
      recorder.events.resize(1);
      wire_->Feed(std::span<const uint8_t>(stream.data(), first));
      wire_->Feed(std::span<const uint8_t>(stream.data() + first, second - first));
      wire_->Feed(std::span<const uint8_t>(stream.data() + second, stream.size() - second));
      network_.Settle();
      ASSERT_EQ(recorder.events, expected) << "cuts at " << first << " and " << second;
    }
  }
}

TEST_F(RAFTConnectionTest, AStreamEndingInsideAPacketDeliversNoPartOfIt) {
  for (const size_t keep : {size_t{10}, size_t{24}, size_t{30}}) {
    SCOPED_TRACE(keep);
    LinkRecorder recorder;
    Open(&recorder);
    const ByteVector whole =
        RAFTPkt::Make(RaftCommand::kConfig, FullRaftTerm{}, ByteVector("d1:vi3ee", 8));
    wire_->Feed(Wire(RAFTPkt::Make(RaftCommand::kVeto, FullRaftTerm{1, 1})));
    wire_->Feed(std::span<const uint8_t>(whole.data(), keep));
    wire_->DataPipeRaiseError(DataPipeError::WithText(SE_NET_STREAM_ERROR, "wire", "ended"));
    network_.Settle();
    ASSERT_EQ(recorder.events.size(), 3u);
    EXPECT_EQ(recorder.events[1], "10 1:1 ");
    EXPECT_EQ(recorder.events[2], "state 3 SE_NET_STREAM_ERROR  error: ended");
    Release();
  }
}

TEST_F(RAFTConnectionTest, ADataSizeAboveTheBoundClosesTheLinkBeforeAnythingIsRead) {
  for (const uint32_t size : {uint32_t{1} << 31, RAFTPkt::kMaxDataSize + 1, uint32_t{0xFFFFFFFF}}) {
    SCOPED_TRACE(size);
    LinkRecorder recorder;
    Open(&recorder);
    ByteVector bad = RAFTPkt::Make(RaftCommand::kConfig, FullRaftTerm{});
    StoreLittleEndian32(bad.data() + 4, size);
    wire_->Feed(Wire(bad));
    // What follows is never read as a packet.
    wire_->Feed(Wire(RAFTPkt::Make(RaftCommand::kVeto, FullRaftTerm{1, 1})));
    network_.Settle();
    ASSERT_EQ(recorder.events.size(), 2u);
    EXPECT_EQ(recorder.events[1], "state 3 SE_NET_STREAM_ERROR  error: data size " +
                                      std::to_string(size) + " above the limit");
    Release();
  }
}

TEST_F(RAFTConnectionTest, ABacklogBehindABusyCoreThreadKeepsItsOrderAndIsReportedOnce) {
  LogCapture capture(LogCategory::kNetwork | LogCategory::kDetail29);
  LinkRecorder recorder;
  Open(&recorder);
  // The core thread takes nothing while 300 packets arrive in many reads.
  for (uint32_t i = 0; i < 300; ++i) {
    wire_->Feed(Wire(RAFTPkt::Make(RaftCommand::kVoteRequest, FullRaftTerm{1, i})));
    network_.Pool().CommitPendingChange();
  }
  EXPECT_EQ(link_->RingHits(), 300u - 256u);
  network_.Settle();
  ASSERT_EQ(recorder.events.size(), 301u);
  for (uint32_t i = 0; i < 300; ++i) ASSERT_EQ(recorder.events[i + 1], "3 1:" + std::to_string(i) + " ");
  Release();
  EXPECT_EQ(capture.CountContaining("SLOW, ring hit count=44"), 1u);
  EXPECT_EQ(capture.CountContaining("SLOW, ring hit count"), 1u);
}

TEST_F(RAFTConnectionTest, WithoutABacklogNothingSlowIsReported) {
  LogCapture capture(LogCategory::kNetwork | LogCategory::kDetail29);
  LinkRecorder recorder;
  Open(&recorder);
  for (uint32_t i = 0; i < 300; ++i) {
    wire_->Feed(Wire(RAFTPkt::Make(RaftCommand::kVoteRequest, FullRaftTerm{1, i})));
    network_.Settle();
  }
  EXPECT_EQ(recorder.events.size(), 301u);
  Release();
  EXPECT_FALSE(capture.Contains("SLOW"));
}

TEST_F(RAFTConnectionTest, AMemberLinksSendOnThePrimaryLinkByteForByte) {
  Open(nullptr);
  RAFTConnections links;
  links.AddConnection(link_, nullptr);
  ASSERT_EQ(links.GetConnection(), link_);
  links.SendVoteRequest(FullRaftTerm{5, 257});
  links.SendHeartbeat(true, FullRaftTerm{1, 2});
  links.SendHeartbeat(false, FullRaftTerm{1, 3});
  links.SendVeto(FullRaftTerm{1, 4});
  links.SendConfigRequest(FullRaftTerm{1, 5});
  network_.Settle();
  EXPECT_EQ(HexOf(wire_->TakeSent()),
            "030000000000000001010000000000000500000000000000"
            "010000000000000002000000000000000100000000000000"
            "020000000000000003000000000000000100000000000000"
            "0A0000000000000004000000000000000100000000000000"
            "070000000000000005000000000000000100000000000000");

  // A vote reply leaves the receiver (Member(2)) out.
  links.SendVoteReply(FullRaftTerm{1, 6}, {Member(2)});
  network_.Settle();
  EXPECT_EQ(wire_->TakeSent().size(), RAFTPkt::kHeaderSize);
  links.SendVoteReply(FullRaftTerm{1, 6}, {Member(2), Member(3), Member(1)});
  network_.Settle();
  const std::vector<uint8_t> reply = wire_->TakeSent();
  ASSERT_EQ(reply.size(), RAFTPkt::kHeaderSize + 40);
  EXPECT_EQ(RAFTPkt::ReadHeader(reply.data()).dataSize, 40u);
  EXPECT_EQ(PeerID::FromBytes(reply.data() + 24, 20), Member(1));
  EXPECT_EQ(PeerID::FromBytes(reply.data() + 44, 20), Member(3));
}

TEST_F(RAFTConnectionTest, AConfigurationGoesOncePerVersionAndLinkWithoutTheSecret) {
  Open(nullptr);
  RAFTConnections links;
  links.AddConnection(link_, nullptr);
  BencEntity config(BENC_DICT);
  config.InsertString("secret", "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567");
  config.InsertString("local_peerid", "own");
  config.InsertString("type", "ha");
  config.InsertInt64("v", 4);
  EXPECT_TRUE(links.SendConfig(4, config.AsDict()));
  EXPECT_FALSE(links.SendConfig(4, config.AsDict()));
  network_.Settle();
  const std::vector<uint8_t> sent = wire_->TakeSent();
  ASSERT_GT(sent.size(), RAFTPkt::kHeaderSize);
  const RAFTPkt header = RAFTPkt::ReadHeader(sent.data());
  EXPECT_EQ(header.command, 6);
  EXPECT_EQ(header.term, FullRaftTerm{});
  EXPECT_EQ(header.dataSize, sent.size() - RAFTPkt::kHeaderSize);
  EXPECT_EQ(std::string(sent.begin() + 24, sent.end()), "d4:type2:ha1:vi4ee");
  EXPECT_TRUE(links.SendConfig(5, config.AsDict()));

  // A new primary link gets the same version again.
  LinkRecorder unused;
  std::shared_ptr<RAFTConnection> second =
      RAFTConnection::Create(&network_.Pool(), &unused, Member(2), network_.Config());
  WireEnd* wire = new WireEnd(&network_.Pool(), false);
  second->BindWithNext(wire);
  second->StackInitialized();
  network_.Settle();
  wire->Connect();
  network_.Settle();
  EXPECT_TRUE(links.RemoveConnection(link_, nullptr));
  links.AddConnection(second, nullptr);
  EXPECT_EQ(links.GetConnection(), second);
  EXPECT_TRUE(links.SendConfig(5, config.AsDict()));
  EXPECT_FALSE(links.SendConfig(5, config.AsDict()));
  network_.Settle();
  const std::vector<uint8_t> again = wire->TakeSent();
  ASSERT_GT(again.size(), RAFTPkt::kHeaderSize);
  EXPECT_EQ(std::string(again.begin() + 24, again.end()), "d4:type2:ha1:vi4ee");
  EXPECT_FALSE(links.RemoveConnection(link_, nullptr));
  EXPECT_TRUE(links.RemoveConnection(second, nullptr));
  EXPECT_EQ(links.GetConnection(), nullptr);
  second.reset();
  network_.Settle();
}

TEST_F(RAFTConnectionTest, APausedPoolGivesNoLink) {
  network_.Pool().Pause();
  network_.Settle();
  EXPECT_EQ(RAFTConnection::Create(&network_.Pool(), nullptr, Member(2), network_.Config()), nullptr);
  network_.Pool().Resume();
}

}  // namespace
