#include "util/Base64.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::string Encode(const std::string& bytes, bool lineBreaks, bool urlSafe) {
  size_t length = 12345;
  char* text = EncodeBase64(bytes.data(), bytes.size(), &length, lineBreaks, urlSafe);
  EXPECT_NE(text, nullptr);
  if (text == nullptr) return "<null>";
  std::string result(text);
  EXPECT_EQ(length, result.size());
  free(text);
  return result;
}

std::string Base64AsText(const ByteVector& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST(Base64Encode, LinesOfSixtyCharactersEndInCrLf) {
  const std::string full(45, 'x');
  const std::string line = Encode(full, false, false);
  ASSERT_EQ(line.size(), 60u);
  EXPECT_EQ(Encode(full, true, false), line + "\r\n");

  const std::string fortySix = Encode(std::string(46, 'x'), true, false);
  EXPECT_EQ(fortySix.size(), 68u);
  EXPECT_EQ(fortySix, line + "\r\neA==\r\n");

  EXPECT_EQ(Encode("", true, false), "");
  EXPECT_EQ(Encode("", false, false), "");
  EXPECT_EQ(Encode(std::string(90, 'x'), true, false), line + "\r\n" + line + "\r\n");
}

TEST(Base64Encode, TailIsPaddedInBothAlphabets) {
  struct Case {
    std::string bytes;
    bool urlSafe;
    std::string text;
  };
  const Case cases[] = {
      {"f", false, "Zg=="},
      {"fo", false, "Zm8="},
      {"foo", false, "Zm9v"},
      {"foobar", false, "Zm9vYmFy"},
      {"\xFB\xFF\xBF", false, "+/+/"},
      {"\xFB\xFF\xBF", true, "-_-_"},
      {"\xFB", true, "-w=="},
      {"\xFB\xFF", true, "-_8="},
  };
  for (const Case& c : cases) EXPECT_EQ(Encode(c.bytes, false, c.urlSafe), c.text) << c.text;
}

TEST(Base64Encode, NullDataGivesNullAndLeavesTheLengthAlone) {
  size_t length = 7;
  EXPECT_EQ(EncodeBase64(nullptr, 3, &length), nullptr);
  EXPECT_EQ(length, 7u);
  EXPECT_EQ(Base64EncodeString(nullptr, 3), "");
  EXPECT_EQ(Base64EncodeString(ByteVector()), "");
  EXPECT_EQ(Base64EncodeString(ByteVector("\x01\x02", 2)), "AQI=");
}

TEST(Base64Decode, TableOfTexts) {
  struct Case {
    std::string text;
    int32_t result;
    std::string bytes;
  };
  const Case cases[] = {
      {"Zm9vYmFy", 6, "foobar"},
      {"Zm9vYg==", 4, "foob"},
      {"Zm9vYg", 4, "foob"},  // padding is optional
      {"Zm9v YmFy", 6, "foobar"},
      {"Zm9v\nYmFy", 6, "foobar"},
      {"Zm9v\r\n\t\vYmFy\r\n", 6, "foobar"},
      {"Zm9v\fYmFy", -1, ""},  // form feed is not white space here
      {"Zm9v=YmFy", 3, "foo"},
      {"Zm8=Zm9v", 2, "fo"},
      {"+/+/", 3, "\xFB\xFF\xBF"},
      {"-_-_", 3, "\xFB\xFF\xBF"},
      {"+_-/", 3, "\xFB\xFF\xBF"},
      {"Zm9vY", -1, ""},  // one value left over
      {"====", -1, ""},
      {"", -1, ""},
      {" \n ", 0, ""},
      {"Zm9v*", -1, ""},
      {"Zm9v\x80", -1, ""},
      {std::string("Zm\0v", 4), -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    unsigned char buffer[64];
    const int32_t result =
        DecodeBase64ToBuffer(buffer, sizeof(buffer), c.text.data(), c.text.size());
    EXPECT_EQ(result, c.result);
    if (result >= 0) {
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<size_t>(result)), c.bytes);
    }
    EXPECT_EQ(Base64AsText(DecodeBase64(c.text)), c.bytes);
  }
}

TEST(Base64Decode, CapacityIsCheckedBeforeAnyByteIsWritten) {
  const std::string text = "Zm9vYmFy==";  // 8 characters after the cut: 6 bytes
  unsigned char buffer[8] = {0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA, 0xAA};
  EXPECT_EQ(DecodeBase64ToBuffer(buffer, 5, text.data(), text.size()), -1);
  EXPECT_EQ(buffer[0], 0xAA);
  EXPECT_EQ(DecodeBase64ToBuffer(buffer, 6, text.data(), text.size()), 6);
  EXPECT_EQ(buffer[6], 0xAA);
  EXPECT_EQ(DecodeBase64ToBuffer(buffer, size_t{1} << 31, text.data(), text.size()), -1);
  EXPECT_EQ(DecodeBase64ToBuffer(buffer, sizeof(buffer), nullptr, 4), -1);
}

TEST(Base64Decode, AppendKeepsWhatCameBeforeAFault) {
  ByteVector out(">", 1);
  EXPECT_EQ(DecodeBase64Append("Zm9vYmFy", out), 6);
  EXPECT_EQ(Base64AsText(out), ">foobar");

  ByteVector partial;
  EXPECT_EQ(DecodeBase64Append("Zm9vY", partial), -1);
  EXPECT_EQ(Base64AsText(partial), "foo");

  ByteVector untouched;
  EXPECT_EQ(DecodeBase64Append("===", untouched), -1);
  EXPECT_TRUE(untouched.empty());
  EXPECT_EQ(DecodeBase64Append("\r\n", untouched), 0);
}

TEST(Base64, RoundTripOfEveryByteValueInEveryForm) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (size_t length = 0; length <= bytes.size(); length += 17) {
    const std::string input = bytes.substr(bytes.size() - length);
    for (bool lineBreaks : {false, true}) {
      for (bool urlSafe : {false, true}) {
        const ByteVector decoded = DecodeBase64(Encode(input, lineBreaks, urlSafe));
        EXPECT_EQ(Base64AsText(decoded), input) << length << lineBreaks << urlSafe;
      }
    }
  }
}

}  // namespace
