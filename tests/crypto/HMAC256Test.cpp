#include "crypto/HMAC256.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>

namespace {

ByteVector TextBytes(const std::string& text) {
  return ByteVector(text.data(), text.size());
}
ByteVector Repeated(unsigned char byte, size_t count) {
  return TextBytes(std::string(count, static_cast<char>(byte)));
}

std::string MacHex(const unsigned char* bytes, size_t length) {
  std::string hex = ByteVector(bytes, length).ToString();
  for (char& c : hex) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return hex;
}

struct Rfc4231Case {
  int number;
  ByteVector key;
  ByteVector data;
  // Case 5 gives only the first 128 bits.
  std::string mac;
};

std::vector<Rfc4231Case> Rfc4231Cases() {
  ByteVector case4Key;
  for (unsigned char byte = 1; byte <= 25; ++byte) case4Key.push_back(byte);
  return {
      {1, Repeated(0x0B, 20), TextBytes("Hi There"),
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {2, TextBytes("Jefe"), TextBytes("what do ya want for nothing?"),
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {3, Repeated(0xAA, 20), Repeated(0xDD, 50),
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
      {4, case4Key, Repeated(0xCD, 50),
       "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
      {5, Repeated(0x0C, 20), TextBytes("Test With Truncation"),
       "a3b6167473100ee06e0c796c2955552b"},
      {6, Repeated(0xAA, 131), TextBytes("Test Using Larger Than Block-Size Key - Hash Key First"),
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
      {7, Repeated(0xAA, 131),
       TextBytes("This is a test using a larger than block-size key and a larger than block-size "
                 "data. The key needs to be hashed before being used by the HMAC algorithm."),
       "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
  };
}

TEST(HMAC256, Rfc4231TestCases) {
  for (const Rfc4231Case& c : Rfc4231Cases()) {
    unsigned char mac[HMAC256::kDigestSize];
    HMAC256 whole(c.key);
    ASSERT_TRUE(whole.Update(c.data).Final(mac, sizeof(mac))) << c.number;
    EXPECT_EQ(MacHex(mac, sizeof(mac)).substr(0, c.mac.size()), c.mac) << "case " << c.number;

    // The same message one byte at a time, through the character form.
    HMAC256 bytewise(c.key);
    for (const unsigned char byte : c.data)
      bytewise.Update(reinterpret_cast<const char*>(&byte), 1);
    unsigned char again[HMAC256::kDigestSize];
    ASSERT_TRUE(bytewise.Final(again, sizeof(again)));
    EXPECT_EQ(0, memcmp(mac, again, sizeof(mac))) << "case " << c.number;
  }
}

TEST(HMAC256, EmptyKeyIsRefusedAndLeavesTheOutputUntouched) {
  HMAC256 hmac{ByteVector()};
  hmac.Update("data", 4);
  unsigned char mac[HMAC256::kDigestSize];
  memset(mac, 0x77, sizeof(mac));
  EXPECT_FALSE(hmac.Final(mac, sizeof(mac)));
  EXPECT_EQ(MacHex(mac, sizeof(mac)), std::string(64, '7'));
}

TEST(HMAC256, OneMessagePerObject) {
  HMAC256 hmac(TextBytes("Jefe"));
  unsigned char mac[HMAC256::kDigestSize];
  ASSERT_TRUE(hmac.Update("what do ya want for nothing?", 28).Final(mac, sizeof(mac)));
  unsigned char second[HMAC256::kDigestSize] = {};
  EXPECT_FALSE(hmac.Final(second, sizeof(second)));
  EXPECT_EQ(second[0], 0);
}

TEST(HMAC256DeathTest, ResetAndWrongOutputSizeStopTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(HMAC256(TextBytes("key")).Reset(), "");
  unsigned char out[20];
  EXPECT_DEATH(HMAC256(TextBytes("key")).Final(out, sizeof(out)), "");
}

}  // namespace
