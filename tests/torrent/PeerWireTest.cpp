/*
 * Checks the wire helpers as plain functions over byte arrays, with no connection or network. The
 * cases cover writing handshakes, recognising an ident, choosing the length rule for a frame,
 * bounding payloads and converting bitfields. Expected values are spelled out as bytes or numbers,
 * so a change to the wire format shows up here directly.
 */
#include "torrent/PeerWire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/string/HexText.h"

namespace {

TEST(PeerWireTest, HandshakesHaveTheirBytes) {
  uint8_t hash[20];
  uint8_t peer[20];
  // The two fields get different values, so writing them in the wrong order would show in the
  // output.
  for (int i = 0; i < 20; ++i) {
    hash[i] = static_cast<uint8_t>(0xA0 + i);
    peer[i] = static_cast<uint8_t>(i);
  }
  uint8_t v1[PeerWire::kV1HandshakeSize];
  PeerWire::WriteV1Handshake(v1, hash, peer);
  EXPECT_EQ(UpperHex(v1, sizeof(v1)),
            "13566172"
            "6F6D696C"
            "656E7420"
            "70726F74"
            "6F636F6C"                                    // ident
            "0000000000100005"                            // options
            "A0A1A2A3A4A5A6A7A8A9AAABACADAEAFB0B1B2B3"    // info hash
            "000102030405060708090A0B0C0D0E0F10111213");  // peer id

  uint8_t v2[PeerWire::kV2PrefixSize];
  // The length follows the 20-byte ident as a big-endian word: 100 becomes 00000064.
  PeerWire::WriteV2Prefix(v2, 100);
  EXPECT_EQ(UpperHex(v2, sizeof(v2)),
            "13566172"
            "6F6D696C"
            "656E7420"
            "70726F74"
            "6F207632"
            "00000064");
}

TEST(PeerWireTest, IdentsAreToldApartByAllTwentyBytes) {
  struct Case {
    const char* text;
    PeerWire::Ident ident;
  };
  // The leading 0x13 is 19, the length of the text after it. The two valid idents share their
  // first 17 bytes and differ in the last three, so a shorter comparison could not separate them.
  const Case cases[] = {
      {"\x13Varomilent protocol", PeerWire::Ident::kVersion1},
      {"\x13Varomilent proto v2", PeerWire::Ident::kVersion2},
      {"\x13Varomilent proto v3", PeerWire::Ident::kWrong},
      {"\x13Varomilent protocoL", PeerWire::Ident::kWrong},
      {"\x14Varomilent protocol", PeerWire::Ident::kWrong},
      {"\x13varomilent proto v2", PeerWire::Ident::kWrong},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PeerWire::ClassifyIdent(reinterpret_cast<const uint8_t*>(c.text)), c.ident)
        << c.text + 1;
  }
}

TEST(PeerWireTest, EachIdHasItsLengthRuleAndTheIdIsLookedAtFirst) {
  using R = PeerWire::FrameRule;
  const uint64_t bound = PeerWire::PayloadBound(0);
  struct Case {
    uint8_t id;
    uint32_t n;
    R::Kind kind;
    uint32_t bytes;
  };
  // N counts the id byte, so a fixed frame of 4 bytes has N = 5, and a piece needs at least 9: the
  // id and 8 header bytes. The bound is 1064960 here: N = 1064961 is accepted with that many
  // payload bytes, and one more is bad. An unknown id stays unknown even with N = 0, which would
  // be bad for a known one.
  const Case cases[] = {
      {0, 1, R::kComplete, 0},
      {0, 0, R::kBad, 0},
      {3, 2, R::kBad, 0},
      {14, 1, R::kComplete, 0},
      {15, 1, R::kComplete, 0},
      {4, 5, R::kFixed, 4},
      {4, 0, R::kBad, 0},
      {21, 5, R::kFixed, 4},
      {21, 13, R::kBad, 0},
      {6, 13, R::kFixed, 12},
      {6, 5, R::kBad, 0},
      {8, 13, R::kFixed, 12},
      {16, 13, R::kFixed, 12},
      {7, 9, R::kPiece, 8},
      {7, 8, R::kBad, 0},
      {7, 9 + PeerWire::kMaxPieceData, R::kPiece, 8},
      {7, 10 + PeerWire::kMaxPieceData, R::kBad, 0},
      {7, 0xFFFFFFFF, R::kBad, 0},
      {5, 1, R::kPayload, 0},
      {5, 0, R::kBad, 0},
      {5, 0x80000000, R::kBad, 0},
      {20, static_cast<uint32_t>(bound + 1), R::kPayload, static_cast<uint32_t>(bound)},
      {22, static_cast<uint32_t>(bound + 2), R::kBad, 0},
      {23, 3, R::kPayload, 2},
      {24, 0xFFFFFFFF, R::kBad, 0},
      {9, 0, R::kUnknown, 0},
      {9, 13, R::kUnknown, 0},
      {13, 1, R::kUnknown, 0},
      {17, 5, R::kUnknown, 0},
      {19, 1, R::kUnknown, 0},
      {25, 1, R::kUnknown, 0},
      {255, 1, R::kUnknown, 0},
  };
  for (const Case& c : cases) {
    const R rule = PeerWire::RuleFor(c.id, c.n, bound);
    // The cast makes the id print as a number; a uint8_t would be streamed as a character.
    EXPECT_EQ(rule.kind, c.kind) << "id " << int(c.id) << " N " << c.n;
    if (rule.kind == c.kind) {
      EXPECT_EQ(rule.bytes, c.bytes) << "id " << int(c.id);
    }
  }
}

TEST(PeerWireTest, ThePayloadBoundCoversTheBitfieldOfTheLargestMetadata) {
  // 1064960 is the floor. 128 MiB / 160 is 838860, below it, so the floor holds; 1 GiB / 160 is
  // 6710886 and takes over.
  EXPECT_EQ(PeerWire::PayloadBound(0), (1u << 20) + 16384u);
  EXPECT_EQ(PeerWire::PayloadBound(uint64_t{128} << 20), (1u << 20) + 16384u);
  EXPECT_EQ(PeerWire::PayloadBound(uint64_t{1} << 30), (uint64_t{1} << 30) / 160);
}

TEST(PeerWireTest, BitfieldsMirrorEachByteAndClearTheSpareBits) {
  // Pieces 0, 1 and 9 of 10: C0 40 on the wire.
  const uint8_t agent[2] = {0x03, 0x02};
  uint8_t wire[2];
  PeerWire::ToWireBitfield(agent, wire, 10);
  EXPECT_EQ(UpperHex(wire, 2), "C040");
  // Spare bits set on either side come out clear.
  const uint8_t dirtyWire[2] = {0xC0, 0x7F};
  uint8_t back[2];
  PeerWire::FromWireBitfield(dirtyWire, back, 10);
  EXPECT_EQ(UpperHex(back, 2), "0302");
  const uint8_t dirtyAgent[2] = {0x03, 0xFE};
  PeerWire::ToWireBitfield(dirtyAgent, wire, 10);
  EXPECT_EQ(UpperHex(wire, 2), "C040");
  // The counter is an int because a uint8_t would wrap at 255 and never end the loop. Mirroring
  // twice must give the byte back.
  for (int byte = 0; byte < 256; ++byte) {
    const uint8_t mirror = PeerWire::kBitReverse[byte];
    ASSERT_EQ(PeerWire::kBitReverse[mirror], byte);
    ASSERT_EQ((mirror & 0x80) != 0, (byte & 1) != 0);
  }
}

}  // namespace
