#include "core/PeerID.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "core/PeerVersion.h"
#include "util/Base32.h"

namespace {

PeerID Counting() {
  unsigned char bytes[PeerID::kSize];
  bytes[0] = 0x20;
  for (size_t i = 1; i < PeerID::kSize; ++i) bytes[i] = static_cast<unsigned char>(i);
  return PeerID::FromBytes(bytes, sizeof(bytes));
}

TEST(PeerIDTest, TextFormsOfKnownIds) {
  struct Case {
    const char* name;
    PeerID id;
    bool set;
    std::string hex;
    std::string base32;
  };
  const std::vector<Case> cases = {
      {"zero", PeerID(), false, std::string(40, '0'), std::string(32, 'A')},
      {"counting", Counting(), true, "200102030405060708090A0B0C0D0E0F10111213",
       "EAAQEAYEAUDAOCAJBIFQYDIOB4IBCEQT"},
      {"ones", PeerID::FromBytes(ByteVector(std::string(20, '\xFF').data(), 20)), true,
       std::string(40, 'F'), std::string(32, '7')},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    EXPECT_EQ(test.id.IsSet(), test.set);
    EXPECT_EQ(test.id.IsEmpty(), !test.set);
    EXPECT_EQ(test.id.ToHex(), test.hex);
    EXPECT_EQ(test.id.ToBase32(), test.base32);
    // The Base32 text reads back to the same 20 bytes.
    unsigned char decoded[PeerID::kSize];
    ASSERT_TRUE(DecodeBase32(decoded, sizeof(decoded), test.base32.data(), test.base32.size()));
    EXPECT_EQ(PeerID::FromBytes(decoded, sizeof(decoded)), test.id);
    EXPECT_EQ(PeerID::FromBytes(test.id.ToByteVector()), test.id);
  }
}

TEST(PeerIDTest, BytesOfAnotherLengthGiveTheEmptyId) {
  const std::string bytes(21, '\x42');
  for (size_t length : {size_t{0}, size_t{19}, size_t{21}}) {
    EXPECT_FALSE(PeerID::FromBytes(bytes.data(), length).IsSet()) << length;
  }
  EXPECT_FALSE(PeerID::FromBytes(nullptr, PeerID::kSize).IsSet());
}

TEST(PeerIDTest, NewIdsAreAgentIdsAndDiffer) {
  const PeerID first = PeerID::NewRandom();
  const PeerID second = PeerID::NewRandom();
  EXPECT_EQ(first.data()[0], PeerID::kKindAgent);
  EXPECT_EQ(second.data()[0], PeerID::kKindAgent);
  EXPECT_NE(first, second);
}

TEST(PeerIDTest, TheCurrentIdIsSharedByAllThreads) {
  const PeerID saved = PeerID::GetCurrent();
  const PeerID id = Counting();
  std::thread setter([&] { PeerID::SetCurrent(id); });
  setter.join();
  EXPECT_EQ(PeerID::GetCurrent(), id);
  PeerID::SetCurrent(saved);
}

TEST(PeerIDTest, OrderIsByteOrder) {
  unsigned char low[PeerID::kSize] = {0x20, 0x01};
  unsigned char high[PeerID::kSize] = {0x20, 0x02};
  EXPECT_LT(PeerID::FromBytes(low, sizeof(low)), PeerID::FromBytes(high, sizeof(high)));
  EXPECT_LT(PeerID(), PeerID::FromBytes(low, sizeof(low)));
}

TEST(PeerIDTest, FromStringReadsHexThenLenientBase32) {
  const PeerID counting = Counting();
  std::string lowerHex = counting.ToHex();
  for (char& c : lowerHex) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  std::string shortBytes(20, '\0');
  shortBytes[0] = 0x20;
  shortBytes[1] = 0x01;
  const PeerID shortId = PeerID::FromBytes(shortBytes.data(), shortBytes.size());
  std::string hexWithG = counting.ToHex();
  hexWithG[39] = 'G';
  const struct {
    const char* name;
    std::string text;
    PeerID expected;
  } kCases[] = {
      {"upper hex", counting.ToHex(), counting},
      {"lower hex", lowerHex, counting},
      {"base32", counting.ToBase32(), counting},
      {"lenient base32: lower case, dashes, space, 0 and 8",
       "eaaq-eaye auda-0caj-8ifq-ydio-b4ib-ceqt", counting},
      // Two bytes of Base32 fill the front only.
      {"short base32", EncodeBase32(shortBytes.data(), 2), shortId},
      // Forty characters that are not all hex digits are Base32; "9" is not.
      {"hex with 9 and G", hexWithG, PeerID()},
      {"empty", "", PeerID()},
      {"longer than 20 bytes", EncodeBase32(std::string(30, 'x').data(), 30),
       PeerID::FromBytes(std::string(20, 'x').data(), 20)},
  };
  for (const auto& c : kCases) EXPECT_EQ(PeerID::FromString(c.text), c.expected) << c.name;
}

TEST(PeerIDTest, SamePrefixComparesTheFirstTenBytes) {
  const PeerID base = Counting();
  std::string bytes(reinterpret_cast<const char*>(base.data()), PeerID::kSize);
  std::string tail = bytes, head = bytes;
  tail[19] = 0x7F;
  head[9] = 0x7F;
  EXPECT_TRUE(base.SamePrefix(PeerID::FromBytes(tail.data(), tail.size())));
  EXPECT_FALSE(base.SamePrefix(PeerID::FromBytes(head.data(), head.size())));
  EXPECT_TRUE(PeerID().SamePrefix(PeerID()));
}

TEST(PeerVersionTest, PacksMajorMinorPatchAndStartsAt120) {
  EXPECT_EQ(PeerVersion().Packed(), 0x01020000u);
  EXPECT_EQ(PeerVersion(4, 1, 1).Packed(), 0x04010001u);
  const PeerVersion version(2, 0, 9);
  EXPECT_EQ(version.Major(), 2u);
  EXPECT_EQ(version.Minor(), 0u);
  EXPECT_EQ(version.Patch(), 9u);
  // The thresholds peers are compared with.
  EXPECT_GT(PeerVersion(2, 0, 9), PeerVersion(2, 0, 8));
  EXPECT_GT(PeerVersion(2, 2, 0).Packed(), 0x0201FFFFu);
  EXPECT_LE(PeerVersion(2, 1, 9).Packed(), 0x0201FFFFu);
  EXPECT_EQ(PeerVersion(0x02000009), PeerVersion(2, 0, 9));
}

}  // namespace
