// Gzip members: what gzip writes decodes; damaged members are refused.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>

#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "util/ByteVector.h"
#include "util/Gunzip.h"

namespace {

struct Gunzipped {
  bool ok;
  std::string bytes;
  size_t outLength;
};

// GunzipBuffer's result; GunzipInto, into a vector that held bytes before,
// must agree with it on every member.
Gunzipped Gunzip(const std::string& member) {
  size_t length = 12345;
  char* out = GunzipBuffer(member.data(), member.size(), &length);
  ByteVector into("stale", 5);
  const bool decoded = GunzipInto(member.data(), member.size(), kGunzipMaxSize, &into);
  EXPECT_EQ(decoded, out != nullptr);
  EXPECT_EQ(std::string(into.begin(), into.end()), out != nullptr ? std::string(out, length) : "");
  if (out == nullptr) return {false, std::string(), length};
  Gunzipped result{true, std::string(out, length), length};
  EXPECT_EQ(out[length], '\0');
  free(out);
  return result;
}

std::string Le32(uint32_t value) {
  std::string bytes;
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>(value >> (8 * i)));
  return bytes;
}

class GunzipAgainstGzip : public ::testing::Test {
 protected:
  // What gzip writes for bytes, with its extra options.
  std::string GzipOf(const std::string& bytes, const std::vector<std::string>& options = {}) {
    const std::string path = folder_.Write("input.txt", bytes);
    std::vector<std::string> arguments = {"gzip", "-c"};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.push_back(path);
    const ToolResult result = RunTool(arguments);
    EXPECT_EQ(result.exitCode, 0);
    return result.output;
  }

  // A member of gzip -n for bytes split into its deflate data and trailer.
  void Split(const std::string& bytes, std::string& deflate, std::string& trailer) {
    const std::string member = GzipOf(bytes, {"-n"});
    ASSERT_GE(member.size(), 18u);
    deflate = member.substr(10, member.size() - 18);
    trailer = member.substr(member.size() - 8);
  }

  TempFolder folder_;
};

TEST_F(GunzipAgainstGzip, DecodesWhatGzipWrites) {
  std::mt19937 random(1952);
  std::string noise(1 << 20, '\0');
  for (char& byte : noise) byte = static_cast<char>(random());
  std::string text;
  while (text.size() < (1u << 20))
    text += "folder " + std::to_string(random() % 1000) + " synced\n";
  text.resize(1 << 20);

  struct Case {
    const char* what;
    std::string bytes;
  } cases[] = {{"empty", ""},
               {"one byte", "x"},
               {"short text", text.substr(0, 1000)},
               {"1 MiB of noise", noise},
               {"1 MiB of text", text}};
  for (const Case& c : cases) {
    for (const std::vector<std::string>& options :
         {std::vector<std::string>{}, {"-n"}, {"-1"}, {"-9"}}) {
      SCOPED_TRACE(std::string(c.what) + (options.empty() ? "" : " " + options[0]));
      const Gunzipped result = Gunzip(GzipOf(c.bytes, options));
      ASSERT_TRUE(result.ok);
      EXPECT_EQ(result.outLength, c.bytes.size());
      EXPECT_TRUE(result.bytes == c.bytes);
    }
  }
}

TEST_F(GunzipAgainstGzip, SizeBoundIsFiveMiB) {
  const std::string atBound = GzipOf(std::string(kGunzipMaxSize, 'z'), {"-n"});
  EXPECT_EQ(Gunzip(atBound).outLength, kGunzipMaxSize);

  const std::string overBound = GzipOf(std::string(kGunzipMaxSize + 1, 'z'), {"-n"});
  const Gunzipped refused = Gunzip(overBound);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.outLength, 0u);

  // A trailer that states a negative size is refused too.
  std::string negative = atBound;
  negative.replace(negative.size() - 4, 4, Le32(0xFFFFFFF0u));
  EXPECT_FALSE(Gunzip(negative).ok);
  size_t dataLength = 0;
  int64_t statedSize = 0;
  ASSERT_NE(ParseGzipMember(negative.data(), negative.size(), &dataLength, &statedSize), nullptr);
  EXPECT_EQ(statedSize, -16);
}

TEST_F(GunzipAgainstGzip, HeaderFieldsAreWalked) {
  std::string deflate;
  std::string trailer;
  ASSERT_NO_FATAL_FAILURE(Split("header fields", deflate, trailer));
  const std::string fixed = std::string("\x1F\x8B\x08", 3);
  const std::string rest = std::string(6, '\0');  // MTIME, XFL, OS
  struct Case {
    const char* what;
    std::string member;
  } cases[] = {
      {"text flag", fixed + '\x01' + rest + deflate + trailer},
      {"extra field",
       fixed + '\x04' + rest + std::string("\x03\x00", 2) + "abc" + deflate + trailer},
      {"name and comment",
       fixed + '\x18' + rest + "name.txt" + '\0' + "a comment" + '\0' + deflate + trailer},
      {"header CRC", fixed + '\x02' + rest + "\x12\x34" + deflate + trailer},
      {"every field", fixed + '\x1E' + rest + std::string("\x01\x00", 2) + "e" + "n" + '\0' + "c" +
                          '\0' + "\x12\x34" + deflate + trailer},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Gunzipped result = Gunzip(c.member);
    ASSERT_TRUE(result.ok);
    EXPECT_EQ(result.bytes, "header fields");
    size_t dataLength = 0;
    int64_t statedSize = 0;
    const uint8_t* data =
        ParseGzipMember(c.member.data(), c.member.size(), &dataLength, &statedSize);
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(data), dataLength), deflate);
    EXPECT_EQ(statedSize, 13);
  }
}

TEST_F(GunzipAgainstGzip, DamagedMembersAreRefused) {
  std::string deflate;
  std::string trailer;
  ASSERT_NO_FATAL_FAILURE(Split("a member that gets damaged", deflate, trailer));
  const std::string header = std::string("\x1F\x8B\x08\x00", 4) + std::string(6, '\0');
  const std::string good = header + deflate + trailer;
  ASSERT_TRUE(Gunzip(good).ok);

  std::string badCrc = good;
  badCrc[badCrc.size() - 8] ^= 1;
  std::string badMethod = good;
  badMethod[2] = 9;
  std::string noNul = header + "name-without-end" + deflate.substr(0, 2);
  noNul[3] = 0x08;
  std::string extraPastEnd = good;
  extraPastEnd[3] = 0x04;
  extraPastEnd.replace(10, 2, std::string("\xFF\xFF", 2));
  std::string deflateDamaged = good;
  deflateDamaged[10] = static_cast<char>(deflateDamaged[10] | 0x06);  // reserved block type

  struct Case {
    const char* what;
    std::string member;
  } cases[] = {
      {"17 bytes", good.substr(0, 17)},
      {"wrong magic", "\x1F\x8C" + good.substr(2)},
      {"method 9", badMethod},
      {"name without NUL", noNul},
      {"extra field past the end", extraPastEnd},
      {"no deflate data", header + trailer},
      {"wrong CRC-32", badCrc},
      {"stated size one more", header + deflate + trailer.substr(0, 4) + Le32(27)},
      {"stated size one less", header + deflate + trailer.substr(0, 4) + Le32(25)},
      {"truncated deflate data", header + deflate.substr(0, deflate.size() - 1) + trailer},
      {"bytes between data and trailer", header + deflate + "junk" + trailer},
      {"damaged deflate data", deflateDamaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Gunzipped result = Gunzip(c.member);
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.outLength, 0u);
  }
}

}  // namespace
