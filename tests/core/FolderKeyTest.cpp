#include "core/FolderKey.h"

#include <gtest/gtest.h>

#include <cstdio>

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
