#include "crypto/Secrets.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace {

TEST(Secrets, WipeMemoryWritesThePatternOverExactlyTheGivenBytes) {
  std::vector<unsigned char> bytes = {1, 2, 3, 4, 5, 6};
  Secrets::WipeMemory(bytes.data() + 1, 4);
  EXPECT_EQ(bytes, (std::vector<unsigned char>{1, 0xAA, 0xAA, 0xAA, 0xAA, 6}));
  Secrets::WipeMemory(bytes.data(), 0);
  EXPECT_EQ(bytes[0], 1);
  Secrets::WipeMemory(nullptr, 0);
}

// A text that lives inside the std::string object is copied by a move: the
// source's own bytes must not keep the clear text.
TEST(Secrets, TakingATextOverLeavesNoClearCopyBehind) {
  for (const std::string& clear : {std::string("short pw"), std::string(100, 'p')}) {
    std::string source = clear;
    const char* sourceBytes = source.data();
    const bool sameBuffer = clear.size() > std::string().capacity();
    Secrets::String secret(std::move(source));
    EXPECT_EQ(secret.Text(), clear);
    EXPECT_TRUE(source.empty());
    if (sameBuffer) {
      EXPECT_EQ(secret.Text().data(), sourceBytes) << "a heap buffer is handed over, not copied";
    } else {
      // The emptied source keeps its terminator in the first byte.
      EXPECT_EQ(std::string(sourceBytes + 1, clear.size() - 1),
                std::string(clear.size() - 1, '\xAA'));
    }
  }
}

TEST(Secrets, WipeKeepsTheLengthAndStoredFormIsTheTextWithoutAKey) {
  Secrets::String secret(std::string("Aq7Zr2"));
  EXPECT_EQ(secret.ToStored(), "Aq7Zr2");
  secret.Wipe();
  EXPECT_EQ(secret.Text(), std::string(6, '\xAA'));

  Secrets::String empty{std::string()};
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(empty.ToStored(), "");
}

}  // namespace
