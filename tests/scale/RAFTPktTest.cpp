/*
 * Checks the Raft packet format: the 24-byte header byte for byte, the command bytes that are
 * accepted, and the payloads built for vote replies and for shared configuration. Packets made by
 * Make are read back with ReadHeader, so writing and reading are held to the same layout. The
 * tests share only the small id and hex helpers, no state.
 */
#include "scale/RAFTPkt.h"

#include <gtest/gtest.h>

#include "support/BencBuilders.h"
#include "util/BencEntity.h"
#include "util/Bencoding.h"

namespace {

using Scaleout::FullRaftTerm;
using Scaleout::RaftCommand;
using Scaleout::RAFTPkt;

// Ids made here differ only in the last of their 20 bytes, so their byte order follows last.
PeerID Id(uint8_t last) {
  uint8_t bytes[PeerID::kSize] = {0x24};
  bytes[19] = last;
  return PeerID::FromBytes(bytes, sizeof bytes);
}

std::string Hex(const ByteVector& bytes) {
  return bytes.ToDebugString();
}

TEST(RAFTPktTest, HeadersByteForByte) {
  // Numbers are little-endian: the command is the first byte, term 257 reads 01 01 00 00 at offset
  // 8, and version 5 fills the eight bytes from offset 16.
  EXPECT_EQ(Hex(RAFTPkt::Make(RaftCommand::kVoteRequest, FullRaftTerm{5, 257})),
            "030000000000000001010000000000000500000000000000");
  EXPECT_EQ(Hex(RAFTPkt::Make(RaftCommand::kVeto, FullRaftTerm{0x0102030405060708, 0xA0B0C0D0})),
            "0A00000000000000D0C0B0A0000000000807060504030201");
  const ByteVector packet = RAFTPkt::Make(RaftCommand::kLeaderHeartbeat, FullRaftTerm{9, 300});
  ASSERT_EQ(packet.size(), RAFTPkt::kHeaderSize);
  const RAFTPkt header = RAFTPkt::ReadHeader(packet.data());
  EXPECT_EQ(header.command, 1);
  EXPECT_EQ(header.dataSize, 0u);
  EXPECT_EQ(header.term, (FullRaftTerm{9, 300}));
}

TEST(RAFTPktTest, CommandsAreOneToSevenAndTen) {
  for (int command = 0; command < 256; ++command) {
    const bool expected = (command >= 1 && command <= 7) || command == 10;
    EXPECT_EQ(RAFTPkt::IsCommand(static_cast<uint8_t>(command)), expected) << command;
  }
}

TEST(RAFTPktTest, VoteReplyLeavesOutTheReceiver) {
  const PeerID receiver = Id(1);
  EXPECT_TRUE(RAFTPkt::VoteReplyData({receiver}, receiver).empty());
  // Three ids less the receiver leave two of 20 bytes each, hence 40.
  const ByteVector data = RAFTPkt::VoteReplyData({Id(3), receiver, Id(2)}, receiver);
  ASSERT_EQ(data.size(), 40u);
  const ByteVector packet = RAFTPkt::Make(RaftCommand::kVoteReply, FullRaftTerm{1, 2}, data);
  EXPECT_EQ(RAFTPkt::ReadHeader(packet.data()).dataSize, 40u);
  // Ascending order.
  EXPECT_EQ(PeerID::FromBytes(data.data(), 20), Id(2));
  EXPECT_EQ(PeerID::FromBytes(data.data() + 20, 20), Id(3));
}

TEST(RAFTPktTest, ConfigDataKeepsOnlyTheSharedKeys) {
  BencEntity config(BENC_DICT);
  config.InsertString("secret", "the cluster secret");
  config.InsertString("local_peerid", "own");
  config.InsertString("type", "ha");
  config.InsertString("name", "group");
  config.InsertString("peerid", "P");
  config.InsertInt64("v", int64_t{1} << 33);
  config.InsertDict("config");
  config.Insert("agents", BencEntity(BENC_LIST));
  const ByteVector data = RAFTPkt::ConfigData(config);
  EXPECT_EQ(DictKeysInOrder(data),
            (std::vector<std::string>{"agents", "config", "name", "peerid", "type", "v"}));
  // Searching the raw bytes also catches a dropped value that ended up under another key.
  const std::string text(data.begin(), data.end());
  EXPECT_EQ(text.find("the cluster secret"), std::string::npos);
  EXPECT_EQ(text.find("own"), std::string::npos);
}

}  // namespace
