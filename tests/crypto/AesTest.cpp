/*
 * Holds the AES classes to outside references: the FIPS-197 block vectors and, for CBC, what the
 * openssl program makes of the same bytes in a file. Data travels as ByteVector and becomes a
 * std::string or lower-case hex for a comparison or a command line. A second group of tests is
 * about state: a refused key, a failed call, a rekey or parallel callers must not change later
 * results. Tests that compare ciphertext set a key first. The last test reads the object's memory
 * after its destructor has run.
 */
#include "crypto/Aes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "util/NumberText.h"

namespace {

ByteVector Hex(std::string_view text) {
  ByteVector bytes;
  HexToByteVector(text, bytes);
  return bytes;
}

ByteVector Bytes(const std::string& text) {
  return ByteVector(text.data(), text.size());
}

// The size is passed along with the pointer, so ciphertext containing zero bytes is kept whole.
std::string Text(const ByteVector& bytes) {
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Levels the letter case of ToString, so the result matches the lower-case vectors and can also be
// given to openssl's -K. The cast to unsigned char matters in general because tolower is undefined
// for negative values.
std::string LowerHex(const ByteVector& bytes) {
  std::string hex = bytes.ToString();
  for (char& c : hex) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
  return hex;
}

const ByteVector kKey128 = Hex("000102030405060708090a0b0c0d0e0f");
const ByteVector kKey256 = Hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");

// One cipher of either size behind the helpers the tests use.
struct Cipher {
  // Exactly one of the two pointers is set, by the constructor. The helpers pick the cipher by
  // testing aes128, so a null aes128 means that aes256 is the one in use.
  std::unique_ptr<Aes> aes128;
  std::unique_ptr<Aes256> aes256;

  // Only a 16-byte key selects Aes. Any other length goes to Aes256, where a wrong one shows up as
  // a failed SetKey expectation.
  explicit Cipher(const ByteVector& key) {
    if (key.size() == 16) {
      aes128 = std::make_unique<Aes>();
      EXPECT_TRUE(aes128->SetKey(key.data(), key.size()));
    } else {
      aes256 = std::make_unique<Aes256>();
      EXPECT_TRUE(aes256->SetKey(key.data(), key.size()));
    }
  }
  // The cast gives both branches of the conditional the common type BaseAes&. Without it the
  // compiler sees two sibling classes and finds no type for the result.
  BaseAes& Blocks() { return aes128 ? static_cast<BaseAes&>(*aes128) : *aes256; }
  ByteVector EncryptEcb(const ByteVector& in) {
    return aes128 ? aes128->EncryptEcb(in.data(), in.size())
                  : aes256->EncryptEcb(in.data(), in.size());
  }
  ByteVector EncryptCbc(const ByteVector& in) {
    return aes128 ? aes128->EncryptCbc(in.data(), in.size())
                  : aes256->EncryptCbc(in.data(), in.size());
  }
  ByteVector DecryptCbc(const ByteVector& in) {
    return aes128 ? aes128->DecryptCbc(in.data(), in.size())
                  : aes256->DecryptCbc(in.data(), in.size());
  }
};

// FIPS-197 appendix C.1 (AES-128) and C.3 (AES-256).
TEST(Aes, BlocksEqualTheFips197ExampleVectors) {
  struct Case {
    const ByteVector& key;
    const char* cipherText;
  };
  const ByteVector plain = Hex("00112233445566778899aabbccddeeff");
  for (const Case& c : {Case{kKey128, "69c4e0d86a7b0430d8cdb78070b4c55a"},
                        Case{kKey256, "8ea2b7ca516745bfeafc49904b496089"}}) {
    Cipher cipher(c.key);
    ByteVector out;
    out.resize(16);
    // 99 is a count that one block cannot produce, so reading 16 afterwards proves that the call
    // wrote the value.
    size_t produced = 99;
    ASSERT_TRUE(cipher.Blocks().EncryptBlocks(plain.data(), plain.size(), out.data(), produced));
    EXPECT_EQ(produced, 16u);
    EXPECT_EQ(LowerHex(out), c.cipherText);
    // ECB adds no padding here: 16 bytes in give the same 16 bytes as the raw block call.
    EXPECT_EQ(LowerHex(cipher.EncryptEcb(plain)), c.cipherText);

    ByteVector back;
    back.resize(16);
    ASSERT_TRUE(cipher.Blocks().DecryptBlocks(out.data(), out.size(), back.data(), produced));
    EXPECT_EQ(back, plain);
  }
}

TEST(Aes, BlocksRefuseAPartialBlockWithNoOutput) {
  Aes256 aes;
  // 20 bytes are one whole block and 4 bytes over. The count must come back as 0, not 16, so the
  // leading whole block is not processed on its own.
  const ByteVector in = Bytes(std::string(20, 'x'));
  ByteVector out;
  out.resize(20);
  size_t produced = 99;
  EXPECT_FALSE(aes.EncryptBlocks(in.data(), in.size(), out.data(), produced));
  EXPECT_EQ(produced, 0u);
  EXPECT_FALSE(aes.DecryptBlocks(in.data(), in.size(), out.data(), produced));
  EXPECT_EQ(produced, 0u);
  EXPECT_FALSE(Aes256::IsValidLength(in.data(), in.size()));
  // Unlike EncryptBlocks, which returns false, this form ends the process on a partial block. The
  // death test runs it in a child process, so the lines after it still execute.
  EXPECT_DEATH(aes.EncryptEcb(in.data(), in.size()), "");
  // No blocks at all is whole blocks: nothing in, nothing out.
  EXPECT_TRUE(aes.EncryptEcb(in.data(), 0).empty());
  EXPECT_TRUE(aes.DecryptEcb(nullptr, 0).empty());
}

// CBC with PKCS#7 padding and the zero IV, as the openssl program computes it
// from a file, both ways and for both key sizes.
TEST(Aes, CbcEqualsOpensslEncWithTheZeroIv) {
  TempFolder folder;
  // openssl takes the IV as hex: 32 digits for the 16 bytes of one block.
  const std::string zeroIv(32, '0');
  for (const ByteVector* key : {&kKey128, &kKey256}) {
    const std::string cipherName = key->size() == 16 ? "-aes-128-cbc" : "-aes-256-cbc";
    Cipher cipher(*key);
    // The lengths lie around the block boundary, where padding changes: 15 bytes get one byte of
    // padding, 16 get a whole extra block, 17 get 15 bytes.
    for (size_t length : {0, 1, 15, 16, 17, 100}) {
      std::string plain;
      for (size_t i = 0; i < length; ++i) plain.push_back(static_cast<char>('a' + i % 26));
      const std::string plainPath = folder.Write("plain", plain);
      const ToolResult openssl = RunTool(
          {"openssl", "enc", cipherName, "-K", LowerHex(*key), "-iv", zeroIv, "-in", plainPath});
      // Stops the test here if the tool could not do its work, as its output would then be no
      // reference.
      ASSERT_EQ(openssl.exitCode, 0);
      const ByteVector encrypted = cipher.EncryptCbc(Bytes(plain));
      EXPECT_EQ(Text(encrypted), openssl.output) << cipherName << " length " << length;
      // Padding is always added, so the size is the next multiple of 16 above the length: 0 gives
      // 16, 15 gives 16, 16 gives 32 and 100 gives 112.
      EXPECT_EQ(encrypted.size(), 16 * (length / 16 + 1));

      const std::string cipherPath = folder.Write("cipher", Text(encrypted));
      // The other direction: openssl has to accept the padding made here and return the plaintext.
      const ToolResult back = RunTool({"openssl", "enc", "-d", cipherName, "-K", LowerHex(*key),
                                       "-iv", zeroIv, "-in", cipherPath});
      ASSERT_EQ(back.exitCode, 0);
      EXPECT_EQ(back.output, plain);
      EXPECT_EQ(Text(cipher.DecryptCbc(encrypted)), plain);
    }
  }
}

// Long inputs are encrypted from where they lie rather than from a copy:
// lengths on both sides of that change, each call on the same object right
// after a short one, so that the kept chaining value is cancelled in every
// form.
TEST(Aes, CbcOfLongInputsEqualsOpensslEnc) {
  TempFolder folder;
  Aes256 aes;
  ASSERT_TRUE(aes.SetKey(kKey256.data(), kKey256.size()));
  const ByteVector shortPlain = Bytes("short");
  const ByteVector shortCipher = aes.EncryptCbc(shortPlain.data(), shortPlain.size());
  for (size_t length : {255, 256, 257, 4096, 70001}) {
    std::string plain;
    // The values run from 0 to 250 and repeat after 251 bytes, which is no multiple of 16, so
    // neighbouring blocks differ and a misplaced block would be noticed. The first three are 0,
    // 131 and 11 (262 % 251).
    for (size_t i = 0; i < length; ++i) plain.push_back(static_cast<char>(i * 131 % 251));
    const ToolResult openssl =
        RunTool({"openssl", "enc", "-aes-256-cbc", "-K", LowerHex(kKey256), "-iv",
                 std::string(32, '0'), "-in", folder.Write("plain", plain)});
    ASSERT_EQ(openssl.exitCode, 0);
    const ByteVector encrypted = aes.EncryptCbc(plain.data(), plain.size());
    EXPECT_EQ(Text(encrypted), openssl.output) << "length " << length;
    EXPECT_EQ(Text(aes.DecryptCbc(encrypted.data(), encrypted.size())), plain);
    // The short input again, now right after a long one: any chaining value left over from the
    // long call would change this result.
    EXPECT_EQ(aes.EncryptCbc(shortPlain.data(), shortPlain.size()), shortCipher);
  }
}

TEST(Aes, CbcIsDeterministicAndStartsLikeEcb) {
  Aes256 aes;
  ASSERT_TRUE(aes.SetKey(kKey256.data(), kKey256.size()));
  // The first 16 characters end with the exclamation marks and fill one block. The other 8 make
  // CBC add a second one.
  const ByteVector plain = Bytes("sixteen bytes!!!and more");
  const ByteVector first = aes.EncryptCbc(plain.data(), plain.size());
  EXPECT_EQ(first, aes.EncryptCbc(plain.data(), plain.size()));
  // CBC XORs the first plaintext block with the IV before encrypting it. A zero IV changes
  // nothing, so that block comes out exactly as in ECB.
  const ByteVector ecb = aes.EncryptEcb(plain.data(), 16);
  EXPECT_EQ(ByteVector(first.data(), 16), ecb);
}

TEST(Aes, DecryptCbcRefusesBadPaddingAndPartialBlocks) {
  Aes256 aes;
  ASSERT_TRUE(aes.SetKey(kKey256.data(), kKey256.size()));
  const ByteVector plain = Bytes("a secret");
  const ByteVector encrypted = aes.EncryptCbc(plain.data(), plain.size());

  // The last plaintext byte of a block is the last ciphertext byte of the one
  // before it, XORed: flipping it breaks the padding.
  ByteVector twoBlocks = aes.EncryptCbc(Bytes(std::string(20, 'p')).data(), 20);
  // Byte 15 ends the first ciphertext block. The second block holds 4 letters and twelve padding
  // bytes 0x0C, and the flip turns the last of them into 0x0D, which claims 13 padding bytes that
  // are not there.
  twoBlocks[15] ^= 0x01;
  ByteVector out = Bytes("not touched");
  EXPECT_FALSE(aes.DecryptCbc(twoBlocks.data(), twoBlocks.size(), out));
  // A failure empties the output, so a caller that ignores the result is not left with the earlier
  // content.
  EXPECT_TRUE(out.empty());
  EXPECT_TRUE(aes.DecryptCbc(encrypted.data(), encrypted.size() - 1).empty());
  EXPECT_TRUE(aes.DecryptCbc(nullptr, 0).empty());

  // An empty plaintext decrypts to empty too, and says so.
  const ByteVector emptyForm = aes.EncryptCbc(nullptr, 0);
  ASSERT_EQ(emptyForm.size(), 16u);
  out = Bytes("not touched");
  // The form with an output parameter is needed to tell this case from a failure, since the form
  // that returns the bytes gives an empty vector for both.
  EXPECT_TRUE(aes.DecryptCbc(emptyForm.data(), emptyForm.size(), out));
  EXPECT_TRUE(out.empty());
}

TEST(Aes, SetKeyOfAWrongLengthKeepsTheOldKey) {
  Aes256 aes;
  ASSERT_TRUE(aes.SetKey(kKey256.data(), kKey256.size()));
  const ByteVector plain = Bytes("kept key");
  const ByteVector encrypted = aes.EncryptCbc(plain.data(), plain.size());
  // One 33-byte buffer serves both wrong lengths: its first 31 bytes are one too few, all of it
  // one too many.
  const ByteVector other = Bytes(std::string(33, 'k'));
  EXPECT_FALSE(aes.SetKey(other.data(), 31));
  EXPECT_FALSE(aes.SetKey(other.data(), 33));
  EXPECT_EQ(aes.DecryptCbc(encrypted.data(), encrypted.size()), plain);
}

// The object keeps keyed library contexts between calls: a new key must reach
// every one of them, and a call must not carry a partial block or chaining
// state into the next.
TEST(Aes, CallsAfterAFailureAndARekeyStartAfresh) {
  // 40 bytes leave a partial last block for CBC to pad to 48. The ECB calls take only the first
  // 32, which are whole blocks.
  const ByteVector plain = Bytes(std::string(40, 's'));
  Aes256 fresh;
  ASSERT_TRUE(fresh.SetKey(kKey256.data(), kKey256.size()));
  const ByteVector cbc = fresh.EncryptCbc(plain.data(), plain.size());
  const ByteVector ecb = fresh.EncryptEcb(plain.data(), 32);

  Aes256 reused;
  const ByteVector otherKey = Bytes(std::string(32, 'o'));
  ASSERT_TRUE(reused.SetKey(otherKey.data(), otherKey.size()));
  const ByteVector underOther = reused.EncryptCbc(plain.data(), plain.size());
  ASSERT_FALSE(reused.EncryptEcb(plain.data(), 32).empty());
  ByteVector out;
  out.resize(plain.size());
  size_t produced = 0;
  // Refused for its 4 extra bytes, which must not stay behind in the context and join the next
  // call's input.
  EXPECT_FALSE(reused.EncryptBlocks(plain.data(), 20, out.data(), produced));
  ByteVector broken = underOther;
  // Changes the last ciphertext block itself, which garbles the whole of the last plaintext block
  // and with it the padding.
  broken.back() ^= 0x01;
  EXPECT_TRUE(reused.DecryptCbc(broken.data(), broken.size()).empty());

  ASSERT_TRUE(reused.SetKey(kKey256.data(), kKey256.size()));
  EXPECT_EQ(reused.EncryptCbc(plain.data(), plain.size()), cbc);
  EXPECT_EQ(reused.EncryptEcb(plain.data(), 32), ecb);
  EXPECT_EQ(reused.DecryptCbc(cbc.data(), cbc.size()), plain);
  EXPECT_EQ(reused.DecryptEcb(ecb.data(), ecb.size()), ByteVector(plain.data(), 32));
}

// The stored secrets' cipher is used from any thread without a lock.
TEST(Aes, OneObjectServesSeveralThreadsAtOnce) {
  Aes256 aes;
  ASSERT_TRUE(aes.SetKey(kKey256.data(), kKey256.size()));
  const ByteVector plain = Bytes("a stored secret of some length");
  const ByteVector expected = aes.EncryptCbc(plain.data(), plain.size());
  // ECB takes a path of its own to the library; the blocks are the first 16.
  const ByteVector blocks(plain.data(), 16);
  const ByteVector expectedEcb = aes.EncryptEcb(blocks.data(), blocks.size());
  // The threads only count mismatches, and the single expectation is checked after they have
  // ended. The counter is atomic because all four may increment it.
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // Captures by reference, which holds because every thread is joined before the captured locals
    // go out of scope.
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) {
        const ByteVector encrypted = aes.EncryptCbc(plain.data(), plain.size());
        if (encrypted != expected || aes.DecryptCbc(encrypted.data(), encrypted.size()) != plain) {
          ++wrong;
        }
        const ByteVector ecb = aes.EncryptEcb(blocks.data(), blocks.size());
        if (ecb != expectedEcb || aes.DecryptEcb(ecb.data(), ecb.size()) != blocks) ++wrong;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Aes, DestructionWipesTheKey) {
  // The object is built in a buffer that the test owns, so the memory is still there to look at
  // once the object has been destroyed.
  alignas(Aes256) unsigned char storage[sizeof(Aes256)];
  auto* aes = new (storage) Aes256();
  ASSERT_TRUE(aes->SetKey(kKey256.data(), kKey256.size()));
  // Key() points into the object itself, so the key's place can be kept as an offset into the
  // buffer and read again without the object.
  const size_t offset = static_cast<size_t>(aes->Key() - storage);
  ASSERT_LE(offset + 32, sizeof(storage));
  EXPECT_EQ(ByteVector(storage + offset, 32), kKey256);
  // Called by hand because the object was made with placement new: delete would try to free a
  // stack buffer.
  aes->~Aes256();
  EXPECT_EQ(ByteVector(storage + offset, 32), Bytes(std::string(32, '\xAA')));
}

}  // namespace
