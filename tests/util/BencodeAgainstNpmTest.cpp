// Our bencoding against the npm bencode package (tools/bencode-check.js): it
// must read what we write, and we must read what it writes.
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "support/RunProgram.h"
#include "support/TempFolder.h"
#include "util/Bencoding.h"

namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), {});
}

void WriteFile(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string CheckScript() {
  return SourceDir() + "/tools/bencode-check.js";
}

// Values the package can hold without loss: integers within 2^53, keys in
// UTF-8 (it turns keys into JavaScript strings).
class NpmSafeValues {
 public:
  explicit NpmSafeValues(uint32_t seed) : random_(seed) {}

  BencEntity Make(int depth) {
    BencEntity value;
    switch (Below(depth >= 5 ? 4 : 6)) {
      case 0:
        value.SetInt64(Integer());
        break;
      case 1:
        value.SetInt(static_cast<int32_t>(random_()));
        break;
      case 2: {
        const std::string bytes = Bytes(Below(10) == 0 ? 3000 : 50);
        value.SetString(bytes.data(), bytes.size());
        break;
      }
      case 3: {
        static const std::string kViewed(256, '\x80');
        value.SetStringView(kViewed.data(), Below(kViewed.size()));
        break;
      }
      case 4:
        value = BencEntity(BENC_LIST);
        for (size_t n = Below(6); n > 0; --n) value.Append(Make(depth + 1));
        break;
      default:
        value = BencEntity(BENC_DICT);
        for (size_t n = Below(6); n > 0; --n) value.Insert(Key(), Make(depth + 1));
        break;
    }
    return value;
  }

 private:
  static constexpr int64_t kMaxSafe = (int64_t{1} << 53) - 1;

  size_t Below(size_t bound) { return random_() % bound; }

  int64_t Integer() {
    switch (Below(3)) {
      case 0:
        return static_cast<int64_t>(Below(200)) - 100;
      case 1:
        return static_cast<int64_t>(random_() % (2 * kMaxSafe + 1)) - kMaxSafe;
      default: {
        const int64_t edges[] = {0, kMaxSafe, -kMaxSafe, INT32_MIN, INT32_MAX};
        return edges[Below(5)];
      }
    }
  }

  std::string Bytes(size_t maxLength) {
    std::string bytes(Below(maxLength + 1), '\0');
    for (char& byte : bytes) byte = static_cast<char>(random_());
    return bytes;
  }

  std::string Key() {
    static const char* const kPieces[] = {
        "a",           "z", "0", ":", "e", "_", " ", "\xc3\xa9", "\xe4\xb8\xad", "\xf0\x9f\x98\x80",
        "\xef\xbd\x9e"};
    std::string key;
    for (size_t n = Below(9); n > 0; --n) key += kPieces[Below(std::size(kPieces))];
    return key;
  }

  std::mt19937_64 random_;
};

TEST(BencodeAgainstNpm, ThePackageReadsWhatWeWrite) {
  TempFolder folder;
  NpmSafeValues values(2024);
  BencEntity document(BENC_LIST);
  for (int i = 0; i < 400; ++i) document.Append(values.Make(1));
  const ByteVector written = Bencoding::Serialize(document);
  WriteFile((folder / "ours.benc"), std::string(written.begin(), written.end()));

  ASSERT_EQ(RunProgramToFile({"node", CheckScript(), "decode", (folder / "ours.benc"),
                        (folder / "theirs.benc")},
                       (folder / "stdout")),
            0);
  // The package's reading, written back in canonical form, is our own bytes:
  // ours are canonical already (keys in byte order, integers plain).
  EXPECT_EQ(ReadFile((folder / "theirs.benc")), std::string(written.begin(), written.end()));
}

TEST(BencodeAgainstNpm, WeReadWhatThePackageWrites) {
  TempFolder folder;
  for (const char* seed : {"1", "77", "4242"}) {
    ASSERT_EQ(RunProgramToFile({"node", CheckScript(), "generate", seed, "300",
                          (folder / "theirs.benc"), (folder / "canonical.benc")},
                         (folder / "stdout")),
              0);
    const std::string theirs = ReadFile((folder / "theirs.benc"));
    const std::string canonical = ReadFile((folder / "canonical.benc"));
    ASSERT_FALSE(theirs.empty());
    BencEntity copied;
    ASSERT_TRUE(Bencoding::ParseAll(theirs.data(), theirs.size(), copied)) << seed;
    const ByteVector rewritten = Bencoding::Serialize(copied);
    EXPECT_EQ(std::string(rewritten.begin(), rewritten.end()), canonical) << seed;

    BencEntity viewed;
    ASSERT_EQ(Bencoding::ParseInPlace(theirs.data(), theirs.size(), viewed),
              theirs.data() + theirs.size());
    EXPECT_TRUE(viewed.Equals(copied));
  }
}

}  // namespace
