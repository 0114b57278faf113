#include "util/Crc64.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>

#include "support/RunTool.h"
#include "support/TempFolder.h"

namespace {

uint64_t Crc(const std::string& bytes) {
  return Crc64::Update(Crc64::kInitial, bytes.data(), bytes.size());
}

std::string Hex(uint64_t value) {
  char text[17];
  std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// The check value xz records for bytes: the "block" line of
// `xz --robot --list -vv` holds it as its eleventh tab-separated field.
std::string XzCheck(const TempFolder& folder, const std::string& bytes) {
  const std::string input = folder.Write("input", bytes);
  EXPECT_EQ(RunTool({"xz", "--check=crc64", "--keep", "--force", input}).exitCode, 0);
  const ToolResult list = RunTool({"xz", "--robot", "--list", "-vv", input + ".xz"});
  EXPECT_EQ(list.exitCode, 0);
  std::istringstream lines(list.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("block\t", 0) != 0) continue;
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 11 && std::getline(fields, field, '\t'); ++i) {
    }
    return field;
  }
  ADD_FAILURE() << "no block line in: " << list.output;
  return "";
}

TEST(Crc64Test, CheckValueOfTheStandardInput) {
  EXPECT_EQ(Crc("123456789"), 0x995dc9bbdf1939faull);
  EXPECT_EQ(Crc(""), 0u);
}

TEST(Crc64Test, AgreesWithXzCheck) {
  TempFolder folder;
  std::string binary;
  for (int i = 0; i < 1000; ++i) binary += static_cast<char>((i * 131) & 0xFF);
  for (const std::string& bytes :
       {std::string("123456789"), std::string("a"), std::string(88, '\0'), binary}) {
    EXPECT_EQ(XzCheck(folder, bytes), Hex(Crc(bytes))) << bytes.size() << " bytes";
  }
}

TEST(Crc64Test, ContinuingEqualsTheWholeBuffer) {
  const std::string whole = "the quick brown fox";
  for (size_t split = 0; split <= whole.size(); ++split) {
    const uint64_t first = Crc64::Update(Crc64::kInitial, whole.data(), split);
    EXPECT_EQ(Crc64::Update(first, whole.data() + split, whole.size() - split), Crc(whole));
  }
}

}  // namespace
