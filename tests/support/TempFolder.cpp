#include "support/TempFolder.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

TempFolder::TempFolder() {
  // Not "qm-test-": read through its dash with a random part that begins
  // with an "s", that name is seven letters of the tests' secret marker
  // ("QMTESTSECRET"), and a leak test reading a log that names a work
  // folder found a piece of a secret the agent never wrote.
  std::string pattern = (std::filesystem::temp_directory_path() / "qm-work-XXXXXX").string();
  if (mkdtemp(pattern.data()) != nullptr) {
    path_ = std::filesystem::canonical(pattern).string();
  } else {
    ADD_FAILURE() << "mkdtemp failed";
  }
}

TempFolder::~TempFolder() {
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

std::string TempFolder::Write(const std::string& name, const std::string& bytes) const {
  const std::string path = *this / name;
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  if (WriteFileText(path, bytes)) return path;
  ADD_FAILURE() << "cannot write " << path;
  return std::string();
}

// In blocks: the tests build without optimisation and with sanitizers, where
// taking a file a character at a time read 2.5 to 5 MB a second, and the
// waits that poll an agent's full debug log read it again on every turn.
std::string ReadFileText(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::string text;
  std::string block(size_t{1} << 16, '\0');
  while (file.read(block.data(), static_cast<std::streamsize>(block.size())) ||
         file.gcount() > 0) {
    text.append(block.data(), static_cast<size_t>(file.gcount()));
  }
  return text;
}

bool WriteFileText(const std::string& path, const std::string& bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(file.flush());
}

bool PathExists(const std::string& path) {
  struct stat status {};
  return lstat(path.c_str(), &status) == 0;
}

std::vector<std::string> ListNames(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

int PermissionBits(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return -1;
  return static_cast<int>(info.st_mode & 07777);
}

int RunCommand(const std::string& command, std::string* output) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char buffer[4096];
  size_t got;
  while ((got = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output->append(buffer, got);
  const int status = pclose(pipe);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
