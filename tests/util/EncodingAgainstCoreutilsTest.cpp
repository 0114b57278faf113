// Our Base64 and Base32 against the coreutils programs on random bytes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "support/RunProgram.h"
#include "support/TempFolder.h"
#include "util/Base32.h"
#include "util/Base64.h"

namespace {

std::string WithCrLf(const std::string& text) {
  std::string result;
  result.reserve(text.size() + text.size() / 30);
  for (char c : text) {
    if (c == '\n') result.push_back('\r');
    result.push_back(c);
  }
  return result;
}

std::string Without(std::string text, char c) {
  text.erase(std::remove(text.begin(), text.end(), c), text.end());
  return text;
}

class EncodingAgainstCoreutils : public ::testing::Test {
 protected:
  // The standard output of the tool run on bytes written to a file; fails the
  // test when the tool cannot run or exits with an error.
  std::string RunOn(const std::string& bytes, std::vector<std::string> arguments) {
    const std::string inputPath = folder_ / "input";
    {
      std::ofstream file(inputPath, std::ios::binary | std::ios::trunc);
      file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    arguments.push_back(inputPath);
    std::string output;
    if (!RunProgram(arguments, output)) ADD_FAILURE() << arguments[0] << " did not run cleanly";
    return output;
  }

  static std::vector<std::string> RandomInputs() {
    std::mt19937 random(4648);
    std::vector<size_t> lengths;
    for (size_t length = 0; length <= 300; ++length) lengths.push_back(length);
    for (size_t length : {1000u, 4096u, 65543u, (1u << 20) + 1}) lengths.push_back(length);
    std::vector<std::string> inputs;
    for (size_t length : lengths) {
      std::string bytes(length, '\0');
      for (char& byte : bytes) byte = static_cast<char>(random());
      inputs.push_back(std::move(bytes));
    }
    return inputs;
  }

  TempFolder folder_;
};

std::string Base64Of(const std::string& bytes, bool lineBreaks, bool urlSafe) {
  size_t length = 0;
  char* text = EncodeBase64(bytes.data(), bytes.size(), &length, lineBreaks, urlSafe);
  if (text == nullptr) return "<null>";
  std::string result(text, length);
  free(text);
  return result;
}

std::string AsText(const ByteVector& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

TEST_F(EncodingAgainstCoreutils, Base64WithLineBreaks) {
  for (const std::string& bytes : RandomInputs()) {
    SCOPED_TRACE(bytes.size());
    const std::string tool = RunOn(bytes, {"base64", "-w", "60"});
    const std::string ours = Base64Of(bytes, true, false);
    ASSERT_EQ(ours, WithCrLf(tool));
    ASSERT_EQ(AsText(DecodeBase64(ours)), bytes);
    ASSERT_EQ(AsText(DecodeBase64(tool)), bytes);
    ASSERT_EQ(Base64EncodeString(bytes.data(), bytes.size()), Without(tool, '\n'));
  }
}

TEST_F(EncodingAgainstCoreutils, Base64UrlSafe) {
  for (const std::string& bytes : RandomInputs()) {
    SCOPED_TRACE(bytes.size());
    const std::string tool = RunOn(bytes, {"basenc", "--base64url", "-w", "0"});
    const std::string ours = Base64Of(bytes, false, true);
    ASSERT_EQ(ours, tool);
    ASSERT_EQ(AsText(DecodeBase64(ours)), bytes);
    ASSERT_EQ(AsText(DecodeBase64(Without(ours, '='))), bytes);
  }
}

TEST_F(EncodingAgainstCoreutils, Base32WithoutPadding) {
  for (const std::string& bytes : RandomInputs()) {
    SCOPED_TRACE(bytes.size());
    const std::string tool = RunOn(bytes, {"base32", "-w", "0"});
    const std::string ours = EncodeBase32(bytes.data(), bytes.size());
    ASSERT_EQ(ours, Without(tool, '='));
    ASSERT_EQ(AsText(DecodeBase32Lenient(ours)), bytes);
    if (tool.size() < kMaxBase32DecodeLength) {
      // The strict decoder takes the padded form and writes whole groups.
      std::string decoded(tool.size() / 8 * 5, '\x55');
      ASSERT_TRUE(DecodeBase32(decoded.data(), decoded.size(), tool.data(), tool.size()));
      ASSERT_EQ(decoded.substr(0, bytes.size()), bytes);
      ASSERT_EQ(decoded.substr(bytes.size()), std::string(decoded.size() - bytes.size(), '\0'));
    }
  }
}

}  // namespace
