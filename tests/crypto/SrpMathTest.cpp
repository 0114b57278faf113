#include "crypto/SrpMath.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <array>
#include <iterator>
#include <string>
#include <vector>

#include "crypto/Sha1.h"
#include "crypto/SrpBigInteger.h"
#include "crypto/SrpGroup.h"

namespace {

using Bytes = std::vector<unsigned char>;

SrpBigInteger Hex(std::string text) {
  std::string digits;
  for (char c : text) {
    if (c != ' ' && c != '\n') digits += c;
  }
  BIGNUM* value = nullptr;
  EXPECT_GT(BN_hex2bn(&value, digits.c_str()), 0);
  return SrpBigInteger(value);
}

Bytes MathText(const std::string& text) {
  return Bytes(text.begin(), text.end());
}

::testing::AssertionResult Same(const BIGNUM* actual, const SrpBigInteger& expected) {
  if (BN_cmp(actual, expected.get()) == 0) return ::testing::AssertionSuccess();
  char* hex = BN_bn2hex(actual);
  auto failure = ::testing::AssertionFailure() << "got " << hex;
  OPENSSL_free(hex);
  return failure;
}

// The values of the SHA-1 test vectors of RFC 5054, appendix B, over the 1024-bit group of
// the built-in table.
class SrpMathTest : public testing::Test {
 protected:
  void SetUp() override {
    const SrpGroup* group = SrpEngine::GetBuiltinGroup(4);
    ASSERT_NE(group, nullptr);
    N = SrpEngine::BigIntegerFromBytes(group->modulus.data,
                                       static_cast<size_t>(group->modulus.length));
    g = SrpEngine::BigIntegerFromBytes(group->generator.data,
                                       static_cast<size_t>(group->generator.length));
    ASSERT_EQ(BN_MONT_CTX_set(montgomery.get(), N.get(), context.get()), 1);
    BN_set_flags(a.get(), BN_FLG_CONSTTIME);
    BN_set_flags(b.get(), BN_FLG_CONSTTIME);
  }

  SrpBigInteger New() { return SrpBigInteger(BN_new()); }

  SrpScratch context{BN_CTX_new()};
  SrpMontgomery montgomery{BN_MONT_CTX_new()};
  SrpBigInteger N;
  SrpBigInteger g;
  const Bytes I = MathText("alice");
  const Bytes P = MathText("password123");
  const Bytes s = {0xBE, 0xB2, 0x53, 0x79, 0xD1, 0xA8, 0x58, 0x1E,
                   0xB5, 0xA7, 0x27, 0x67, 0x3A, 0x24, 0x41, 0xEE};
  const SrpBigInteger k = Hex("7556AA04 5AEF2CDD 07ABAF0F 665C3E81 8913186F");
  const SrpBigInteger x = Hex("94B7555A ABE9127C C58CCF49 93DB6CF8 4D16C124");
  const SrpBigInteger v = Hex(
      "7E273DE8 696FFC4F 4E337D05 B4B375BE B0DDE156 9E8FA00A 9886D812 9BADA1F1 822223CA 1A605B53"
      "0E379BA4 729FDC59 F105B478 7E5186F5 C671085A 1447B52A 48CF1970 B4FB6F84 00BBF4CE BFBB1681"
      "52E08AB5 EA53D15C 1AFF87B2 B9DA6E04 E058AD51 CC72BFC9 033B564E 26480D78 E955A5E2 9E7AB245"
      "DB2BE315 E2099AFB");
  const SrpBigInteger a =
      Hex("60975527 035CF2AD 1989806F 0407210B C81EDC04 E2762A56 AFD529DD DA2D4393");
  const SrpBigInteger b =
      Hex("E487CB59 D31AC550 471E81F0 0F6928E0 1DDA08E9 74A004F4 9E61F5D1 05284D20");
  const SrpBigInteger A = Hex(
      "61D5E490 F6F1B795 47B0704C 436F523D D0E560F0 C64115BB 72557EC4 4352E890 3211C046 92272D8B"
      "2D1A5358 A2CF1B6E 0BFCF99F 921530EC 8E393561 79EAE45E 42BA92AE ACED8251 71E1E8B9 AF6D9C03"
      "E1327F44 BE087EF0 6530E69F 66615261 EEF54073 CA11CF58 58F0EDFD FE15EFEA B349EF5D 76988A36"
      "72FAC47B 0769447B");
  const SrpBigInteger B = Hex(
      "BD0C6151 2C692C0C B6D041FA 01BB152D 4916A1E7 7AF46AE1 05393011 BAF38964 DC46A067 0DD125B9"
      "5A981652 236F99D9 B681CBF8 7837EC99 6C6DA044 53728610 D0C6DDB5 8B318885 D7D82C7F 8DEB75CE"
      "7BD4FBAA 37089E6F 9C6059F3 88838E7A 00030B33 1EB76840 910440B1 B27AAEAE EB4012B7 D7665238"
      "A8E3FB00 4B117B58");
  const SrpBigInteger u = Hex("CE38B959 3487DA98 554ED47D 70A7AE5F 462EF019");
  const SrpBigInteger S = Hex(
      "B0DC82BA BCF30674 AE450C02 87745E79 90A3381F 63B387AA F271A10D 233861E3 59B48220 F7C4693C"
      "9AE12B0A 6F67809F 0876E2D0 13800D6C 41BB59B6 D5979B5C 00A172B4 A2A5903A 0BDCAF8A 709585EB"
      "2AFAFA8F 3499B200 210DCC1F 10EB3394 3CD67FC8 8A2F39A4 BE5BEC4E C0A3212D C346D7E4 74B29EDE"
      "8A469FFE CA686E5A");
};

TEST_F(SrpMathTest, Rfc5054VectorsForEveryValueOfTheExchange) {
  SrpBigInteger value = New();
  ASSERT_TRUE(SrpMath::Multiplier(N.get(), g.get(), value.get()));
  EXPECT_TRUE(Same(value.get(), k)) << "k";

  SrpMath::Digest privateKey;
  ASSERT_TRUE(SrpMath::PrivateKey(I, P, s, privateKey));
  SrpBigInteger secretX = SrpEngine::SecretFromBytes(privateKey.data(), privateKey.size());
  EXPECT_TRUE(Same(secretX.get(), x)) << "x";

  ASSERT_TRUE(SrpEngine::ModExp(value.get(), g.get(), secretX.get(), N.get(), context.get(),
                                montgomery.get()));
  EXPECT_TRUE(Same(value.get(), v)) << "v";

  ASSERT_TRUE(
      SrpEngine::ModExp(value.get(), g.get(), a.get(), N.get(), context.get(), montgomery.get()));
  EXPECT_TRUE(Same(value.get(), A)) << "A";

  ASSERT_TRUE(SrpMath::ServerPublic(k.get(), v.get(), b.get(), g.get(), N.get(), context.get(),
                                    montgomery.get(), value.get()));
  EXPECT_TRUE(Same(value.get(), B)) << "B";

  ASSERT_TRUE(SrpMath::Scrambler(A.get(), B.get(), N.get(), value.get()));
  EXPECT_TRUE(Same(value.get(), u)) << "u";

  ASSERT_TRUE(SrpMath::ClientPremaster(B.get(), k.get(), v.get(), a.get(), u.get(), x.get(),
                                       N.get(), context.get(), montgomery.get(), value.get()));
  EXPECT_TRUE(Same(value.get(), S)) << "the client's S";
  ASSERT_TRUE(SrpMath::ServerPremaster(A.get(), v.get(), u.get(), b.get(), N.get(), context.get(),
                                       montgomery.get(), value.get()));
  EXPECT_TRUE(Same(value.get(), S)) << "the server's S";
}

TEST_F(SrpMathTest, SessionKeyIsMgf1OverTheMinimalS) {
  std::array<unsigned char, SrpMath::kSessionKeySize> key;
  ASSERT_TRUE(SrpMath::SessionKey(S.get(), key));
  Bytes encoded(static_cast<size_t>(BN_num_bytes(S.get())));
  BN_bn2bin(S.get(), encoded.data());
  for (unsigned char counter = 0; counter < 2; ++counter) {
    Sha1 hash;
    const unsigned char counterBytes[4] = {0, 0, 0, counter};
    hash.Update(encoded.data(), encoded.size()).Update(counterBytes, 4);
    SrpMath::Digest expected;
    ASSERT_TRUE(hash.Final(expected.data(), expected.size()));
    EXPECT_EQ(Bytes(key.begin() + counter * 20, key.begin() + counter * 20 + 20),
              Bytes(expected.begin(), expected.end()));
  }
}

// A public value with leading zero bytes is padded back to L for u, whichever
// form it arrives in.
TEST_F(SrpMathTest, ScramblerPadsShortValues) {
  SrpBigInteger small = SrpEngine::BigIntegerFromWord(0x1234);
  SrpBigInteger value = New();
  ASSERT_TRUE(SrpMath::Scrambler(small.get(), B.get(), N.get(), value.get()));
  Bytes padded(128, 0);
  padded[126] = 0x12;
  padded[127] = 0x34;
  Bytes encodedB(128);
  BN_bn2binpad(B.get(), encodedB.data(), 128);
  Sha1 hash;
  hash.Update(padded.data(), padded.size()).Update(encodedB.data(), encodedB.size());
  SrpMath::Digest expected;
  ASSERT_TRUE(hash.Final(expected.data(), expected.size()));
  EXPECT_TRUE(Same(value.get(), SrpEngine::BigIntegerFromBytes(expected.data(), expected.size())));

  SrpBigInteger tooLong(BN_dup(N.get()));
  ASSERT_EQ(BN_lshift(tooLong.get(), tooLong.get(), 8), 1);
  EXPECT_FALSE(SrpMath::Scrambler(tooLong.get(), B.get(), N.get(), value.get()));
}

TEST_F(SrpMathTest, ServerRefusesDegenerateClientValues) {
  SrpBigInteger nMinusOne(BN_dup(N.get()));
  ASSERT_EQ(BN_sub_word(nMinusOne.get(), 1), 1);
  SrpBigInteger twiceN(BN_dup(N.get()));
  ASSERT_EQ(BN_lshift1(twiceN.get(), twiceN.get()), 1);
  SrpBigInteger nPlusOne(BN_dup(N.get()));
  ASSERT_EQ(BN_add_word(nPlusOne.get(), 1), 1);
  // A = v^-u mod N makes A * v^u = 1.
  SrpBigInteger inverse = New();
  SrpBigInteger vu = New();
  ASSERT_TRUE(SrpEngine::ModExp(vu.get(), v.get(), u.get(), N.get(), context.get(), nullptr));
  ASSERT_NE(BN_mod_inverse(inverse.get(), vu.get(), N.get(), context.get()), nullptr);
  SrpBigInteger minusInverse = New();
  ASSERT_EQ(BN_sub(minusInverse.get(), N.get(), inverse.get()), 1);

  SrpBigInteger zero = SrpEngine::BigIntegerFromWord(0);
  SrpBigInteger one = SrpEngine::BigIntegerFromWord(1);

  const BIGNUM* refused[] = {zero.get(),     one.get(),    nMinusOne.get(), N.get(),
                             nPlusOne.get(), twiceN.get(), inverse.get(),   minusInverse.get()};
  for (size_t i = 0; i < std::size(refused); ++i) {
    SCOPED_TRACE(i);
    SrpBigInteger value = New();
    EXPECT_FALSE(SrpMath::ServerPremaster(refused[i], v.get(), u.get(), b.get(), N.get(),
                                          context.get(), montgomery.get(), value.get()));
  }
}

}  // namespace
