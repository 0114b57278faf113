#include "crypto/Ed25519Signature.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>

#include "crypto/Ed25519Point.h"
#include "crypto/Ed25519Scalar.h"
#include "crypto/Ed25519Sha512.h"
#include "support/HexBytes.h"

namespace {

struct RfcVector {
  const char* name;
  const char* seed;
  const char* publicKey;
  const char* message;
  const char* signature;
};

// RFC 8032 section 7.1.
const RfcVector kRfcVectors[] = {
    {"TEST 1", "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60",
     "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b"
     "46"
     "bd25bf5f0595bbe24655141438e7a100b"},
    {"TEST 2", "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb",
     "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11"
     "d8"
     "c387b2eaeb4302aeeb00d291612bb0c00"},
    {"TEST 3", "c5aa8df43f9f837bedb7442f31dcb7b166d38535076f094b85ce3a2e0b4458f7",
     "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc"
     "65"
     "94a7c15e9716ed28dc027beceea1ec40a"},
    {"TEST 1024", "f5e5767cf153319517630f226876b86c8160cc583bc013744c6bf255f5cc0ee5",
     "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e",
     "08b8b2b733424243760fe426a4b54908632110a66c2f6591eabd3345e3e4eb98fa6e264bf09efe12ee50f8f54e9f7"
     "7b"
     "1e355f6c50544e23fb1433ddf73be84d879de7c0046dc4996d9e773f4bc9efe5738829adb26c81b37c93a1b270b20"
     "32"
     "9d658675fc6ea534e0810a4432826bf58c941efb65d57a338bbd2e26640f89ffbc1a858efcb8550ee3a5e1998bd17"
     "7e"
     "93a7363c344fe6b199ee5d02e82d522c4feba15452f80288a821a579116ec6dad2b3b310da903401aa62100ab5d1a"
     "36"
     "553e06203b33890cc9b832f79ef80560ccb9a39ce767967ed628c6ad573cb116dbefefd75499da96bd68a8a97b928"
     "a8"
     "bbc103b6621fcde2beca1231d206be6cd9ec7aff6f6c94fcd7204ed3455c68c83f4a41da4af2b74ef5c53f1d8ac70"
     "bd"
     "cb7ed185ce81bd84359d44254d95629e9855a94a7c1958d1f8ada5d0532ed8a5aa3fb2d17ba70eb6248e594e1a229"
     "7a"
     "cbbb39d502f1a8c6eb6f1ce22b3de1a1f40cc24554119a831a9aad6079cad88425de6bde1a9187ebb6092cf67bf2b"
     "13"
     "fd65f27088d78b7e883c8759d2c4f5c65adb7553878ad575f9fad878e80a0c9ba63bcbcc2732e69485bbc9c90bfbd"
     "62"
     "481d9089beccf80cfe2df16a2cf65bd92dd597b0707e0917af48bbb75fed413d238f5555a7a569d80c3414a8d0859"
     "dc"
     "65a46128bab27af87a71314f318c782b23ebfe808b82b0ce26401d2e22f04d83d1255dc51addd3b75a2b1ae078450"
     "4d"
     "f543af8969be3ea7082ff7fc9888c144da2af58429ec96031dbcad3dad9af0dcbaaaf268cb8fcffead94f3c7ca495"
     "e0"
     "56a9b47acdb751fb73e666c6c655ade8297297d07ad1ba5e43f1bca32301651339e22904cc8c42f58c30c04aafdb0"
     "38"
     "dda0847dd988dcda6f3bfd15c4b4c4525004aa06eeff8ca61783aacec57fb3d1f92b0fe2fd1a85f6724517b65e614"
     "ad"
     "6808d6f6ee34dff7310fdc82aebfd904b01e1dc54b2927094b2db68d6f903b68401adebf5a7e08d78ff4ef5d63653"
     "a6"
     "5040cf9bfd4aca7984a74d37145986780fc0b16ac451649de6188a7dbdf191f64b5fc5e2ab47b57f7f7276cd419c1"
     "7a"
     "3ca8e1b939ae49e488acba6b965610b5480109c8b17b80e1b7b750dfc7598d5d5011fd2dcc5600a32ef5b52a1ecc8"
     "20"
     "e308aa342721aac0943bf6686b64b2579376504ccc493d97e6aed3fb0f9cd71a43dd497f01f17c0e2cb3797aa2a2f"
     "25"
     "6656168e6c496afc5fb93246f6b1116398a346f1a641f3b041e989f7914f90cc2c7fff357876e506b50d334ba77c2"
     "25"
     "bc307ba537152f3f1610e4eafe595f6d9d90d11faa933a15ef1369546868a7f3a45a96768d40fd9d03412c091c631"
     "5c"
     "f4fde7cb68606937380db2eaaa707b4c4185c32eddcdd306705e4dc1ffc872eeee475a64dfac86aba41c0618983f8"
     "74"
     "1c5ef68d3a101e8a3b8cac60c905c15fc910840b94c00a0b9d0",
     "0aab4c900501b3e24d7cdf4663326a3a87df5e4843b2cbdb67cbf6e460fec350aa5371b1508f9f4528ecea23c436d"
     "94"
     "b5e8fcd4f681e30a6ac00a9704a188a03"},
    {"TEST SHA(abc)", "833fe62409237b9d62ec77587520911e9a759cec1d19755b7da901b96dca3d42",
     "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3fee"
     "bb"
     "d454d4423643ce80e2a9ac94fa54ca49f",
     "dc2a4459e7369633a52b1bf277839a00201009a3efbf3ecb69bea2186c26b58909351fc9ac90b3ecfdfbc7c66431e"
     "03"
     "03dca179c138ac17ad9bef1177331a704"},
};

// L, little-endian.
constexpr const char* kSignatureOrderHex =
    "edd3f55c1a631258d69cf7a2def9de1400000000000000000000000000000010";

ByteVector PublicKeyOf(const ByteVector& seed) {
  ByteVector publicKey;
  publicKey.resize(32);
  Ed25519::PublicKeyFromSeed(seed.data(), publicKey.data());
  return publicKey;
}

ByteVector Sign(const ByteVector& message, const ByteVector& seed, const ByteVector& publicKey) {
  ByteVector signature;
  signature.resize(64);
  Ed25519::SignWithSeed(message.data(), message.size(), seed.data(), publicKey.data(),
                        signature.data());
  return signature;
}

bool Check(const ByteVector& message, const ByteVector& publicKey, const ByteVector& signature) {
  const int result =
      Ed25519::CheckSignature(message.data(), message.size(), publicKey.data(), signature.data());
  EXPECT_TRUE(result == 0 || result == -1) << result;
  return result == 0;
}

using Key = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

ByteVector OpenSslSign(const ByteVector& message, const ByteVector& seed) {
  Key key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()),
          &EVP_PKEY_free);
  DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  ByteVector signature;
  signature.resize(64);
  size_t length = signature.size();
  EXPECT_EQ(EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get()), 1);
  EXPECT_EQ(
      EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()), 1);
  EXPECT_EQ(length, 64u);
  return signature;
}

bool OpenSslVerify(const ByteVector& message, const ByteVector& publicKey,
                   const ByteVector& signature) {
  Key key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()),
      &EVP_PKEY_free);
  if (!key) return false;
  DigestContext context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EXPECT_EQ(EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()), 1);
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

// S replaced by S + L, little-endian; below 2^254, so it still fits 32 bytes.
ByteVector WithOrderAddedToS(ByteVector signature) {
  const ByteVector order = HexBytes(kSignatureOrderHex);
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = signature[32 + i] + order[i] + carry;
    signature[32 + i] = static_cast<uint8_t>(sum);
    carry = sum >> 8;
  }
  return signature;
}

// A signature with a chosen first half R that the check must find valid when
// R is read as a point: with R the neutral point, S = k*a makes [S]B = R +
// [k]A hold whatever bytes stand for R in the challenge k.
ByteVector SignatureWithNeutralR(const ByteVector& rBytes, const ByteVector& message,
                                 const ByteVector& seed, const ByteVector& publicKey) {
  uint8_t expanded[64];
  Ed25519::Sha512 state;
  Ed25519::Sha512Init(state);
  Ed25519::Sha512Update(state, seed.data(), seed.size());
  Ed25519::Sha512Final(state, expanded);
  expanded[0] &= 0xF8;
  expanded[31] = static_cast<uint8_t>((expanded[31] & 0x7F) | 0x40);
  Ed25519::Scalar a;
  Ed25519::ScalarFromBytes(a, expanded, 32);

  uint8_t digest[64];
  Ed25519::Sha512Init(state);
  Ed25519::Sha512Update(state, rBytes.data(), 32);
  Ed25519::Sha512Update(state, publicKey.data(), 32);
  Ed25519::Sha512Update(state, message.data(), message.size());
  Ed25519::Sha512Final(state, digest);
  Ed25519::Scalar k;
  Ed25519::ScalarFromBytes(k, digest, sizeof(digest));
  Ed25519::Scalar s;
  Ed25519::ScalarMul(s, k, a);

  ByteVector signature = rBytes;
  signature.resize(64);
  Ed25519::ScalarToBytes(signature.data() + 32, s);
  return signature;
}

TEST(Ed25519Signature, RfcVectors) {
  for (const RfcVector& vector : kRfcVectors) {
    const ByteVector seed = HexBytes(vector.seed);
    const ByteVector message = HexBytes(vector.message);
    const ByteVector publicKey = PublicKeyOf(seed);
    EXPECT_EQ(publicKey, HexBytes(vector.publicKey)) << vector.name;
    const ByteVector signature = Sign(message, seed, publicKey);
    EXPECT_EQ(signature, HexBytes(vector.signature)) << vector.name;
    EXPECT_TRUE(Check(message, publicKey, signature)) << vector.name;
  }
}

// Random keys and every message length from 0 to 1000: the same signature
// bytes as OpenSSL, and each side accepts the other's.
TEST(Ed25519Signature, SignsAndVerifiesAsOpenSsl) {
  std::mt19937_64 random(10);
  for (size_t length = 0; length <= 1000; ++length) {
    const ByteVector seed = RandomBytes(random, 32);
    const ByteVector message = RandomBytes(random, length);
    const ByteVector publicKey = PublicKeyOf(seed);
    const ByteVector signature = Sign(message, seed, publicKey);
    const ByteVector reference = OpenSslSign(message, seed);
    ASSERT_EQ(signature, reference) << length;
    EXPECT_TRUE(Check(message, publicKey, reference)) << length;
    EXPECT_TRUE(OpenSslVerify(message, publicKey, signature)) << length;
  }
}

TEST(Ed25519Signature, RejectsScalarsAtOrAboveTheOrder) {
  const RfcVector& vector = kRfcVectors[1];
  const ByteVector message = HexBytes(vector.message);
  const ByteVector publicKey = HexBytes(vector.publicKey);
  const ByteVector signature = HexBytes(vector.signature);

  // S + L passes the equation after reduction but is not the canonical S.
  const ByteVector sPlusOrder = WithOrderAddedToS(signature);
  ASSERT_LT(sPlusOrder[63], 0x20);
  EXPECT_FALSE(Check(message, publicKey, sPlusOrder));
  EXPECT_FALSE(OpenSslVerify(message, publicKey, sPlusOrder));

  ByteVector sIsOrder = signature;
  const ByteVector order = HexBytes(kSignatureOrderHex);
  std::copy(order.begin(), order.end(), sIsOrder.begin() + 32);
  EXPECT_FALSE(Check(message, publicKey, sIsOrder));

  ByteVector topBits = signature;
  topBits[63] |= 0xE0;
  EXPECT_FALSE(Check(message, publicKey, topBits));
}

// Encodings that stand for the right point but are not canonical: with the
// neutral point as R (or as the key) the equation holds whatever bytes
// encode it, so only the canonical check can refuse them.
TEST(Ed25519Signature, RejectsNonCanonicalEncodings) {
  const ByteVector neutral =
      HexBytes("0100000000000000000000000000000000000000000000000000000000000000");
  const ByteVector neutralPlusP =
      HexBytes("eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f");
  const ByteVector neutralWithSign =
      HexBytes("0100000000000000000000000000000000000000000000000000000000000080");
  const ByteVector seed = HexBytes(kRfcVectors[0].seed);
  const ByteVector publicKey = HexBytes(kRfcVectors[0].publicKey);
  const ByteVector message = HexBytes("616263");

  EXPECT_TRUE(Check(message, publicKey, SignatureWithNeutralR(neutral, message, seed, publicKey)));
  EXPECT_FALSE(
      Check(message, publicKey, SignatureWithNeutralR(neutralPlusP, message, seed, publicKey)));
  EXPECT_FALSE(
      Check(message, publicKey, SignatureWithNeutralR(neutralWithSign, message, seed, publicKey)));

  // The neutral point as the key: R = [r]B with S = r holds for any message.
  // A key of small order is accepted, as RFC 8032 allows; its encodings that
  // are not canonical are not.
  ByteVector rAndS;
  rAndS.resize(64);
  Ed25519::Scalar r;
  Ed25519::ScalarFromBytes(r, HexBytes("07").data(), 1);
  Ed25519::Point rPoint;
  Ed25519::BasePointMultiply(rPoint, r);
  Ed25519::PointEncode(rAndS.data(), rPoint);
  Ed25519::ScalarToBytes(rAndS.data() + 32, r);
  EXPECT_TRUE(Check(message, neutral, rAndS));
  EXPECT_FALSE(Check(message, neutralPlusP, rAndS));
  EXPECT_FALSE(Check(message, neutralWithSign, rAndS));
}

TEST(Ed25519Signature, RejectsEveryFlippedBit) {
  const RfcVector& vector = kRfcVectors[2];
  const ByteVector message = HexBytes(vector.message);
  const ByteVector publicKey = HexBytes(vector.publicKey);
  const ByteVector signature = HexBytes(vector.signature);
  ASSERT_TRUE(Check(message, publicKey, signature));
  for (size_t bit = 0; bit < 8 * message.size(); ++bit) {
    ByteVector changed = message;
    changed[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(Check(changed, publicKey, signature)) << "message bit " << bit;
  }
  for (size_t bit = 0; bit < 8 * signature.size(); ++bit) {
    ByteVector changed = signature;
    changed[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(Check(message, publicKey, changed)) << "signature bit " << bit;
  }
  for (size_t bit = 0; bit < 8 * publicKey.size(); ++bit) {
    ByteVector changed = publicKey;
    changed[bit / 8] ^= static_cast<uint8_t>(1 << (bit % 8));
    EXPECT_FALSE(Check(message, changed, signature)) << "key bit " << bit;
  }
}

}  // namespace
