#include "support/ZipTool.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "support/RunTool.h"

std::string MakeZipWithTool(const TempFolder& folder,
                            const std::map<std::string, std::string>& files,
                            const std::vector<std::string>& options,
                            const std::string& archiveName) {
  const std::string tree = folder / "tree";
  std::error_code ignored;
  std::filesystem::remove_all(tree, ignored);
  std::filesystem::create_directories(tree, ignored);
  for (const auto& [name, contents] : files) {
    if (!name.empty() && name.back() == '/') {
      std::filesystem::create_directories(tree + "/" + name, ignored);
    } else {
      folder.Write("tree/" + name, contents);
    }
  }
  const std::string archive = folder / archiveName;
  std::filesystem::remove(archive, ignored);
  std::vector<std::string> arguments = {"zip", "-q", "-r"};
  arguments.insert(arguments.end(), options.begin(), options.end());
  arguments.push_back(archive);
  arguments.push_back(".");
  const ToolResult result = RunTool(arguments, tree);
  if (result.exitCode != 0) {
    ADD_FAILURE() << "zip exited with " << result.exitCode;
    return std::string();
  }
  return ReadFileText(archive);
}

namespace {

// Name lengths are 16-bit fields at lengthOffset; names start at nameOffset.
size_t FindHeader(const std::string& archive, const std::string& signature, size_t lengthOffset,
                  size_t nameOffset, const std::string& name) {
  for (size_t at = archive.find(signature); at != std::string::npos;
       at = archive.find(signature, at + 1)) {
    if (at + nameOffset + name.size() > archive.size()) break;
    const size_t nameLength = static_cast<uint8_t>(archive[at + lengthOffset]) |
                              (static_cast<uint8_t>(archive[at + lengthOffset + 1]) << 8);
    if (nameLength == name.size() && archive.compare(at + nameOffset, name.size(), name) == 0) {
      return at;
    }
  }
  return std::string::npos;
}

}  // namespace

size_t FindLocalHeader(const std::string& archive, const std::string& name) {
  return FindHeader(archive, std::string("PK\x03\x04", 4), 26, 30, name);
}

size_t FindCentralHeader(const std::string& archive, const std::string& name) {
  return FindHeader(archive, std::string("PK\x01\x02", 4), 28, 46, name);
}

uint32_t GetLe32(const std::string& bytes, size_t offset) {
  uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<uint8_t>(bytes[offset + i]);
  return value;
}

void PutLe32(std::string& bytes, size_t offset, uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
}

void PutLe16(std::string& bytes, size_t offset, uint16_t value) {
  bytes[offset] = static_cast<char>(value);
  bytes[offset + 1] = static_cast<char>(value >> 8);
}
