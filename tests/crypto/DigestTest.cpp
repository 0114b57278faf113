#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <random>
#include <string>

#include "crypto/CryptoFactory.h"
#include "crypto/HMAC256.h"
#include "crypto/Sha1.h"
#include "crypto/Sha2.h"

namespace {

std::string DigestLowerHex(const ByteVector& bytes) {
  std::string hex = bytes.ToString();
  for (char& c : hex) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return hex;
}

std::string Finish(BaseHash& hash) {
  ByteVector digest;
  digest.resize(hash.GetDigestSize());
  EXPECT_TRUE(hash.Final(digest.data(), digest.size()));
  return DigestLowerHex(digest);
}

std::string DigestOf(BaseHash& hash, const std::string& message) {
  hash.Update(message.data(), message.size());
  return Finish(hash);
}

ByteVector RandomData(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  ByteVector data;
  data.resize(size);
  for (unsigned char& byte : data) byte = static_cast<unsigned char>(random());
  return data;
}

// Feeds data in pieces split at random points through all three Update forms
// in turn: mostly short pieces (empty ones too, and ones that straddle the
// 64-byte blocks), now and then one that takes a random share of the rest.
void UpdateInChunks(BaseHash& hash, const ByteVector& data, uint32_t seed) {
  std::mt19937 random(seed);
  size_t offset = 0;
  for (int form = 0; offset < data.size(); form = (form + 1) % 3) {
    const size_t left = data.size() - offset;
    const size_t chunk =
        random() % 8 == 0 ? random() % (left + 1) : std::min<size_t>(left, random() % 300);
    const unsigned char* start = data.data() + offset;
    if (form == 0) hash.Update(start, chunk);
    if (form == 1) hash.Update(ByteVector(start, chunk));
    if (form == 2) hash.Update(reinterpret_cast<const char*>(start), chunk);
    offset += chunk;
  }
}

struct KnownDigest {
  std::string message;
  const char* sha1;
  const char* sha256;
};

const KnownDigest kKnownDigests[] = {
    {"", "da39a3ee5e6b4b0d3255bfef95601890afd80709",
     "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {"abc", "a9993e364706816aba3e25717850c26c9cd0d89d",
     "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1",
     "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {std::string(1000000, 'a'), "34aa973cd4c4daa4f61eeb2bdbad27316534016f",
     "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
};

TEST(Digest, StandardVectorsFromFactoryAndLocalObjects) {
  for (const KnownDigest& known : kKnownDigests) {
    const std::string label = known.message.substr(0, 10);
    std::unique_ptr<BaseHash> sha1 = CreateSha1();
    std::unique_ptr<BaseHash> sha2 = CreateSha2();
    EXPECT_EQ(DigestOf(*sha1, known.message), known.sha1) << label;
    EXPECT_EQ(DigestOf(*sha2, known.message), known.sha256) << label;
    Sha1 localSha1;
    Sha2 localSha2;
    EXPECT_EQ(DigestOf(localSha1, known.message), known.sha1) << label;
    EXPECT_EQ(DigestOf(localSha2, known.message), known.sha256) << label;
  }
}

TEST(Digest, SizesAndSupport) {
  EXPECT_EQ(CreateSha1()->GetDigestSize(), 20u);
  EXPECT_EQ(CreateSha2()->GetDigestSize(), 32u);
  EXPECT_EQ(HMAC256(ByteVector("k", 1)).GetDigestSize(), 32u);
  EXPECT_TRUE(CreateSha1()->IsSupported());
  EXPECT_TRUE(CreateSha2()->IsSupported());
  EXPECT_TRUE(HMAC256(ByteVector("k", 1)).IsSupported());
}

TEST(Digest, EmptyUpdatesAddNothing) {
  Sha2 sha2;
  sha2.Update(static_cast<const unsigned char*>(nullptr), 0)
      .Update(ByteVector())
      .Update("abc", 3)
      .Update(static_cast<const char*>(nullptr), 0);
  EXPECT_EQ(Finish(sha2), kKnownDigests[1].sha256);
}

TEST(Digest, ResetStartsAnIndependentDigest) {
  for (const auto& make : {std::function<std::unique_ptr<BaseHash>()>(CreateSha1),
                           std::function<std::unique_ptr<BaseHash>()>(CreateSha2)}) {
    std::unique_ptr<BaseHash> hash = make();
    const bool isSha1 = hash->GetDigestSize() == 20;
    const std::string abc = isSha1 ? kKnownDigests[1].sha1 : kKnownDigests[1].sha256;
    const std::string empty = isSha1 ? kKnownDigests[0].sha1 : kKnownDigests[0].sha256;

    hash->Update("unrelated", 9);
    Finish(*hash);
    hash->Reset();
    EXPECT_EQ(DigestOf(*hash, "abc"), abc);

    // Reset in the middle of a digest drops what came before.
    hash->Reset();
    hash->Update("partial", 7);
    hash->Reset();
    EXPECT_EQ(Finish(*hash), empty);
  }
}

TEST(Digest, FinishedDigestReportsFailureUntilReset) {
  Sha1 sha1;
  Finish(sha1);
  unsigned char out[Sha1::kDigestSize] = {0x5A};
  sha1.Update("more", 4);
  EXPECT_FALSE(sha1.Final(out, sizeof(out)));
  EXPECT_EQ(out[0], 0x5A);
  sha1.Reset();
  EXPECT_EQ(DigestOf(sha1, "abc"), kKnownDigests[1].sha1);
}

TEST(DigestDeathTest, FinalIntoAWrongSizeStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  unsigned char out[64];
  EXPECT_DEATH(Sha2().Final(out, 20), "");
  EXPECT_DEATH(Sha1().Final(out, 32), "");
}

// Compares with the system's own programs on data written to a private folder.
class DigestAgainstTools : public testing::Test {
 protected:
  void SetUp() override {
    char folder[] = "/tmp/qm-digest-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    folder_ = folder;
  }
  void TearDown() override {
    if (!path_.empty()) unlink(path_.c_str());
    rmdir(folder_.c_str());
  }

  void Write(const ByteVector& data) {
    path_ = folder_ + "/data";
    std::ofstream file(path_, std::ios::binary | std::ios::trunc);
    file.write(reinterpret_cast<const char*>(data.data()),
               static_cast<std::streamsize>(data.size()));
    ASSERT_TRUE(file.good());
  }

  // The first word the command prints for the data file.
  std::string Run(const std::string& command) {
    const std::string line = command + " < " + path_;
    FILE* pipe = popen(line.c_str(), "r");
    EXPECT_NE(pipe, nullptr) << line;
    if (pipe == nullptr) return "";
    char output[256] = {};
    const size_t got = fread(output, 1, sizeof(output) - 1, pipe);
    EXPECT_EQ(pclose(pipe), 0) << line;
    const std::string text(output, got);
    return text.substr(0, text.find_first_of(" \n"));
  }

  std::string folder_;
  std::string path_;
};

TEST_F(DigestAgainstTools, ChunkedDigestsEqualSha1sumAndSha256sum) {
  const size_t sizes[] = {0, 1, 55, 56, 63, 64, 65, 127, 4096, 100003, (1 << 20) + 7};
  for (const size_t size : sizes) {
    const ByteVector data = RandomData(size, static_cast<uint32_t>(size));
    Write(data);
    std::unique_ptr<BaseHash> sha1 = CreateSha1();
    Sha2 sha2;
    UpdateInChunks(*sha1, data, 1);
    UpdateInChunks(sha2, data, 2);
    EXPECT_EQ(Finish(*sha1), Run("sha1sum")) << size;
    EXPECT_EQ(Finish(sha2), Run("sha256sum")) << size;
  }
}

TEST_F(DigestAgainstTools, ChunkedHmacEqualsOpenssl) {
  for (const size_t keySize : {size_t{1}, size_t{32}, size_t{64}, size_t{65}, size_t{200}}) {
    const ByteVector key = RandomData(keySize, static_cast<uint32_t>(keySize) + 1000);
    const ByteVector data = RandomData(70001, static_cast<uint32_t>(keySize));
    Write(data);
    HMAC256 hmac(key);
    UpdateInChunks(hmac, data, 3);
    EXPECT_EQ(Finish(hmac),
              Run("openssl dgst -sha256 -mac HMAC -macopt hexkey:" + DigestLowerHex(key) + " -r"))
        << keySize;
  }
}

}  // namespace
