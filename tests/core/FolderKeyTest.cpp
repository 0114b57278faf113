#include "core/FolderKey.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "core/PeerID.h"
#include "core/SyncSecret.h"

namespace {

std::string HexTail(const uint8_t* bytes, size_t size) {
  char text[5];
  std::snprintf(text, sizeof text, "%02X%02X", bytes[size - 2], bytes[size - 1]);
  return text;
}

}  // namespace

// The tag is printed into every log line of a folder, so it must be plain text
// whatever bytes the share id holds, and follow the folder's own peer id.
TEST(FolderKeyTest, TagIsTheShareIdTailAndThePeerIdTail) {
  for (int round = 0; round < 64; ++round) {
    const auto key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), 2);
    ASSERT_NE(key, nullptr);
    const ByteVector& shareId = key->GetShareId();
    EXPECT_EQ(key->GetTag(), HexTail(shareId.data(), shareId.size()) + ":0000");
    EXPECT_EQ(key->GetLogTag().size(), 9u);

    const PeerID peer = PeerID::NewRandom();
    key->SetPeerID(peer);
    EXPECT_EQ(key->GetTag(),
              HexTail(shareId.data(), shareId.size()) + ":" + HexTail(peer.data(), PeerID::kSize));
  }
  EXPECT_EQ(std::string(FolderKey::NoKeyTag().begin(), FolderKey::NoKeyTag().end()), "0000:0000");
}

// Every digest of a folder comes from its key's provider: SHA-1 for algorithm
// 1, SHA-256 for anything else, whichever purpose asks.
TEST(FolderKeyTest, HashProviderFollowsTheAlgorithm) {
  const struct {
    int32_t algorithm;
    int32_t providerAlgorithm;
    const char* abcDigest;
  } kCases[] = {
      {1, 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
      {2, 2, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {0, 2, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
  };
  for (const auto& c : kCases) {
    const auto key = FolderKey::FromSecretString(SyncSecret::GenerateNew(), c.algorithm);
    ASSERT_NE(key, nullptr);
    const HashProvider& provider = key->GetHashProvider();
    EXPECT_EQ(provider.GetAlgorithm(), c.providerAlgorithm);
    EXPECT_EQ(&provider, &HashProvider::ForAlgorithm(c.algorithm));
    std::unique_ptr<BaseHash> hashes[] = {provider.CreateTreeHash(), provider.CreateFileHash(),
                                          provider.CreatePieceHash()};
    for (auto& hash : hashes) {
      ASSERT_EQ(hash->GetDigestSize(), provider.GetDigestSize());
      hash->Update("abc", 3);
      std::vector<unsigned char> out(hash->GetDigestSize());
      ASSERT_TRUE(hash->Final(out.data(), out.size()));
      std::string hex;
      for (unsigned char b : out) {
        char two[3];
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
      }
      EXPECT_EQ(hex, c.abcDigest) << c.algorithm;
    }
  }
}
