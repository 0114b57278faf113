#include "transfer/PeerOrClusterID.h"

#include <gtest/gtest.h>

#include <string>

#include "support/HexBytes.h"
#include "support/RunTool.h"

namespace {

TEST(PeerOrClusterIDTest, AClusterIdReadsHexOfEitherCaseAndPrintsUpperCase) {
  const std::string lower = "00112233445566778899aabbccddeeff01234567";
  const std::string upper = "00112233445566778899AABBCCDDEEFF01234567";
  for (const std::string& text : {lower, upper}) {
    const auto id = PeerOrClusterID::FromString(text);
    ASSERT_TRUE(id.has_value());
    EXPECT_EQ(id->GetTag(), PeerOrClusterID::kCluster);
    EXPECT_EQ(id->ToBytes(), HexBytes(upper));
    EXPECT_EQ(id->ToHexString(), upper);
  }
  // Characters that are no hexadecimal digit count as 0.
  const auto odd = PeerOrClusterID::FromString("zz11223344556677889-aabbccddeeff0123456g");
  ASSERT_TRUE(odd.has_value());
  EXPECT_EQ(odd->ToHexString(), "00112233445566778890AABBCCDDEEFF01234560");
}

TEST(PeerOrClusterIDTest, A32CharacterTextIsAPeersBase32) {
  const std::string hex = "24A1B2C3D4E5F60718293A4B5C6D7E8F90A1B2C3";
  const ToolResult encoded = RunTool(
      {"python3", "-c",
       "import base64,sys; print(base64.b32encode(bytes.fromhex(sys.argv[1])).decode())", hex});
  ASSERT_EQ(encoded.exitCode, 0);
  const std::string base32 = encoded.output.substr(0, 32);
  const auto id = PeerOrClusterID::FromString(base32);
  ASSERT_TRUE(id.has_value());
  EXPECT_EQ(id->GetTag(), PeerOrClusterID::kPeer);
  EXPECT_EQ(id->ToHexString(), hex);
  EXPECT_EQ(id->ToBase32String(), base32);
  EXPECT_TRUE(id->Matches(PeerID::FromBytes(HexBytes(hex))));
  EXPECT_FALSE(id->Matches(PeerID::FromBytes(HexBytes("20" + hex.substr(2)))));
}

TEST(PeerOrClusterIDTest, OtherLengthsNameNothing) {
  for (const char* text : {"", "ABC", "0011223344556677889900112233445566778899AA",
                           "0011223344556677889900112233445566778"}) {
    EXPECT_FALSE(PeerOrClusterID::FromString(text).has_value()) << text;
  }
}

TEST(PeerOrClusterIDTest, AClusterMatchesKeyDerivedPeersOfItsKeyOnly) {
  // The cluster id's last nine bytes are 11 .. 99.
  const auto cluster = PeerOrClusterID::FromString("AAAAAAAAAAAAAAAAAAAAAA112233445566778899");
  ASSERT_TRUE(cluster.has_value());
  const std::string tail = "112233445566778899";
  const std::string agent = "0102030405060708090A";
  const struct {
    std::string peer;
    bool matches;
  } cases[] = {
      {"14" + tail + agent, true},
      {"24" + tail + agent, true},
      {"20" + tail + agent, false},
      {"25" + tail + agent, false},
      {"24" + std::string("112233445566778800") + agent, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(cluster->Matches(PeerID::FromBytes(HexBytes(c.peer))), c.matches) << c.peer;
  }
}

}  // namespace
