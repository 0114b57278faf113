#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/LogCapture.h"
#include "util/HashContainer.h"

namespace {

ByteVector Bytes(std::vector<uint8_t> bytes) {
  return ByteVector(bytes.data(), bytes.size());
}

ByteVector Filled(size_t length, uint8_t value) {
  return Bytes(std::vector<uint8_t>(length, value));
}

TEST(HashContainer, KindFollowsFromContent) {
  ByteVector sha256 = Filled(32, 0);
  sha256[0] = 0x11;
  sha256[31] = 1;
  ByteVector zeroTail256 = Filled(32, 0x22);  // reads as a 20-byte hash
  for (size_t i = 24; i < 32; ++i) zeroTail256[i] = 0;
  ByteVector leadingZeros = Filled(20, 0);  // stored, but reads as empty
  leadingZeros[8] = 0x33;

  struct Case {
    const char* what;
    ByteVector bytes;
    size_t size;
    bool sha1;
  } cases[] = {
      {"sha1", Filled(20, 0xAB), 20, true},
      {"sha256", sha256, 32, false},
      {"zero 32", Filled(32, 0), 0, true},
      {"zero 20", Filled(20, 0), 0, true},
      {"empty", ByteVector(), 0, true},
      {"sha256 with zero tail", zeroTail256, 20, true},
      {"eight leading zeros", leadingZeros, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HashContainer hash(Filled(20, 0x5A));
    ASSERT_TRUE(hash.FromByteVector(c.bytes));
    EXPECT_EQ(hash.Size(), c.size);
    EXPECT_EQ(hash.IsSha1(), c.sha1);
    EXPECT_EQ(hash.IsEmpty(), c.size == 0);
    const ByteVector back = hash.ToByteVector();
    EXPECT_EQ(back.size(), c.size);
    EXPECT_TRUE(std::equal(back.begin(), back.end(), c.bytes.begin()));
    EXPECT_EQ(hash.GetView().length, c.size);
    EXPECT_EQ(hash.GetView().IsEmpty(), c.size == 0);
  }
}

TEST(HashContainer, BadLengthsAreRefused) {
  const HashContainer original(Filled(20, 0xAB));
  HashContainer hash = original;
  EXPECT_FALSE(hash.FromByteVector(Filled(16, 1)));
  EXPECT_TRUE(hash == original);

  LogCapture capture;
  EXPECT_FALSE(hash.Assign(Filled(21, 1).data(), 21));
  EXPECT_TRUE(hash.IsEmpty());
  EXPECT_TRUE(HashContainer(Filled(33, 1)).IsEmpty());
  EXPECT_EQ(capture.Count(), 2u);
  EXPECT_TRUE(capture.Contains("assert failed"));

  EXPECT_TRUE(hash.Assign(nullptr, 0));
  EXPECT_TRUE(hash.IsEmpty());
}

TEST(HashContainer, EmptyContainerGivesZeroHashOnRequest) {
  const HashContainer empty;
  EXPECT_TRUE(empty.ToByteVector().empty());
  EXPECT_EQ(empty.ToByteVectorOrZero(), Filled(20, 0));
  const HashContainer sha1(Filled(20, 7));
  EXPECT_EQ(sha1.ToByteVectorOrZero(), Filled(20, 7));
}

TEST(HashContainer, EqualityComparesAllBytes) {
  ByteVector other = Filled(32, 9);
  other[31] = 8;
  EXPECT_TRUE(HashContainer(Filled(32, 9)) == HashContainer(Filled(32, 9)));
  EXPECT_FALSE(HashContainer(Filled(32, 9)) == HashContainer(other));
  EXPECT_TRUE(HashContainer() == HashContainer(Filled(20, 0)));
}

TEST(HashView, LengthZeroIsEmptyWhateverThePointer) {
  const ByteVector bytes = Filled(20, 0xCD);
  EXPECT_TRUE((HashView{bytes.data(), 0}).IsEmpty());
  EXPECT_TRUE((HashView{bytes.data(), 0}).ToByteVector().empty());
  EXPECT_FALSE((HashView{bytes.data(), 20}).IsEmpty());
  EXPECT_EQ((HashView{bytes.data(), 20}).ToByteVector(), bytes);
  EXPECT_TRUE((HashView{Filled(20, 0).data(), 20}).IsEmpty());
}

}  // namespace
