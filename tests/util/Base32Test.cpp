#include "util/Base32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/LogCapture.h"

namespace {

std::string AsText(const ByteVector& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(Base32Encode, NeverPads) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {"f", "MY"},
      {"fo", "MZXQ"},
      {"foo", "MZXW6"},
      {"foob", "MZXW6YQ"},
      {"fooba", "MZXW6YTB"},
      {"foobar", "MZXW6YTBOI"},
      {"\xFF\xFF\xFF\xFF\xFF", "77777777"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EncodeBase32(c.bytes.data(), c.bytes.size()), c.text);
    const ByteVector vector(c.bytes.data(), c.bytes.size());
    EXPECT_EQ(EncodeBase32(vector), c.text);
    EXPECT_EQ(EncodeBase32Range(vector.data(), vector.data() + vector.size()), c.text);
  }
  EXPECT_EQ(EncodeBase32(nullptr, 5), "");
}

TEST(Base32Decode, StrictFieldDecoding) {
  unsigned char out[10];
  ASSERT_TRUE(DecodeBase32(out, sizeof(out), "MZXW6YTBmzxw6ytb", 16));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 10), "foobafooba");

  // Everything under the padding is written as zero bytes.
  memset(out, 0xAA, sizeof(out));
  ASSERT_TRUE(DecodeBase32(out, sizeof(out), "MY======", 8));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), std::string("f\0\0\0\0\xAA", 6));

  memset(out, 0xAA, sizeof(out));
  ASSERT_TRUE(DecodeBase32(out, sizeof(out), "MZ\0XW6YT", 8));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 6), std::string("\x66\x40\0\0\0\xAA", 6));

  EXPECT_TRUE(DecodeBase32(out, 0, "", 0));
}

TEST(Base32Decode, StrictRefusalLeavesTheBufferUntouched) {
  const char* texts[] = {"MZXW6YT8", "MZXW6YT1", "MZXW6 TB", "MZXW6YT-"};
  for (const char* text : texts) {
    unsigned char out[5] = {1, 2, 3, 4, 5};
    EXPECT_FALSE(DecodeBase32(out, sizeof(out), text, 8)) << text;
    EXPECT_EQ(out[0], 1);
    EXPECT_EQ(out[4], 5);
  }
}

TEST(Base32Decode, SizesOutsideTheRulesFailWithoutWriting) {
  LogCapture capture;
  unsigned char out[5] = {1, 2, 3, 4, 5};
  EXPECT_FALSE(DecodeBase32(out, sizeof(out), "MZXW6Y", 6));
  EXPECT_FALSE(DecodeBase32(out, 4, "MZXW6YTB", 8));
  EXPECT_FALSE(DecodeBase32(out, SIZE_MAX, "MZXW6YTB", 8));
  EXPECT_EQ(capture.Count(), 3u);  // caller errors are reported
  EXPECT_EQ(out[0], 1);

  // An over-long text is refused quietly: it may come from outside.
  capture.Clear();
  const std::string longText(kMaxBase32DecodeLength, 'A');
  std::vector<unsigned char> big(longText.size());
  EXPECT_FALSE(DecodeBase32(big.data(), big.size(), longText.data(), longText.size()));
  EXPECT_EQ(capture.Count(), 0u);
  const std::string justBelow(kMaxBase32DecodeLength - 8, 'A');
  EXPECT_TRUE(DecodeBase32(big.data(), big.size(), justBelow.data(), justBelow.size()));
}

TEST(Base32Decode, LenientReadsWhatPeopleType) {
  const std::string secret = "MZXW6YTBOI";
  EXPECT_EQ(AsText(DecodeBase32Lenient(secret)), "foobar");
  EXPECT_EQ(AsText(DecodeBase32Lenient("mzxw-6ytb oi\t\r\n")), "foobar");
  EXPECT_EQ(AsText(DecodeBase32LenientSpan("mzxw 6ytb-oi")), "foobar");
  EXPECT_EQ(AsText(DecodeBase32LenientSpan(std::string_view("MZXW6YTBOIxx", 10))), "foobar");
  // 0, 1 and 8 read as O, L and B.
  EXPECT_EQ(DecodeBase32Lenient("0018"), DecodeBase32Lenient("OOLB"));
  EXPECT_TRUE(DecodeBase32Lenient("MZXW6YTBOI======").empty());
  EXPECT_TRUE(DecodeBase32Lenient("MZXW9").empty());
  EXPECT_TRUE(DecodeBase32Lenient("").empty());
  EXPECT_TRUE(DecodeBase32LenientSpan(static_cast<const char*>(nullptr)).empty());
  // Bits that do not fill a byte are dropped: 32 characters give 20 bytes.
  EXPECT_EQ(DecodeBase32Lenient(std::string(32, 'A')).size(), 20u);
  EXPECT_EQ(DecodeBase32Lenient("MZX").size(), 1u);
}

}  // namespace
