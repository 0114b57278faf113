#include "net/SyncPacket.h"

#include <gtest/gtest.h>

#include <string>

#include "util/BencEntity.h"
#include "util/Bencoding.h"

namespace {

std::string SyncPacketTestText(const ByteVector& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(SyncPacket, KindAndBodyByTheMagicAlone) {
  struct Case {
    std::string bytes;
    int32_t detect;
    int32_t kind;
    bool parses;
  };
  const std::string nul(1, '\0');
  const Case cases[] = {
      {"", 2, 0, false},
      {"TEMR", 2, 0, false},
      {"XY", 2, 0, false},
      {"TEMRI", 1, 2, false},
      {"TEMRI" + nul, 1, 2, false},
      {"KOLVA" + nul + "d1:ai1ee", 1, 1, true},
      {"TEMRI" + nul + "d1:ai1ee", 1, 2, true},
      {"TEMRIxd1:ai1ee", 1, 2, true},  // the sixth byte is never examined
      {"TEMRI" + nul + "li1ee", 1, 2, false},
      {"TEMRI" + nul + "d1:a", 1, 2, false},
      {"temri" + nul + "de", 0, 0, true},
      {"XKOLVA", 0, 0, false},
      {std::string("\x16\x03\x01\x00\x05", 5), 0, 0, false},  // a TLS record opens otherwise
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.bytes);
    const auto* data = reinterpret_cast<const uint8_t*>(test.bytes.data());
    EXPECT_EQ(SyncPacket::Detect(data, test.bytes.size()), test.detect);
    EXPECT_EQ(SyncPacket::GetKind(data, test.bytes.size()), test.kind);
    BencEntity body;
    EXPECT_EQ(SyncPacket::ParseBody(data, test.bytes.size(), body), test.parses);
  }
}

TEST(SyncPacket, KindTwoHeaderIsTheMagicAndOneZero) {
  const ByteVector& header = SyncPacket::Kind2Header();
  EXPECT_EQ(SyncPacketTestText(header), std::string("TEMRI", 6));
  EXPECT_EQ(&header, &SyncPacket::Kind2Header());
  EXPECT_EQ(SyncPacket::Detect(header.data(), header.size()), 1);
  EXPECT_EQ(SyncPacket::GetKind(header.data(), header.size()), 2);
}

TEST(SyncPacket, BuiltPacketsReadBack) {
  ByteVector prefix;
  prefix.push_back('a');
  prefix.push_back('b');
  prefix.push_back('c');
  SyncPacket::AppendMagic(2, prefix);
  EXPECT_EQ(SyncPacketTestText(prefix), std::string("abcTEMRI", 9));

  const SyncPacket empty(BencEntity(BENC_DICT), 2);
  const uint8_t expected[] = {0x54, 0x45, 0x4D, 0x52, 0x49, 0x00, 0x64, 0x65};
  EXPECT_EQ(static_cast<const ByteVector&>(empty), ByteVector(expected, sizeof expected));

  BencEntity value(BENC_DICT);
  value.InsertInt("a", 1);
  const SyncPacket kind1(value, 1);
  EXPECT_EQ(SyncPacketTestText(kind1), std::string("KOLVA\0d1:ai1ee", 14));
  BencEntity read;
  ASSERT_TRUE(SyncPacket::ParseBody(kind1.data(), kind1.size(), read));
  EXPECT_EQ(Bencoding::Serialize(read), Bencoding::Serialize(value));
}

TEST(SyncPacketDeathTest, AnUnknownKindStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  ByteVector out;
  EXPECT_DEATH(SyncPacket::AppendMagic(3, out), "");
}

}  // namespace
