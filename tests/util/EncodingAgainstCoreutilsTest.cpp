// Our Base64 and Base32 against the coreutils programs on random bytes.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "util/Base32.h"
#include "util/Base64.h"

extern char** environ;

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
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "qm-encodings-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    inputPath_ = (folder_ / "input").string();
  }

  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  // The standard output of the tool run on bytes written to a file; fails the
  // test when the tool cannot run or exits with an error.
  std::string RunOn(const std::string& bytes, std::vector<std::string> arguments) {
    {
      std::ofstream file(inputPath_, std::ios::binary | std::ios::trunc);
      file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    arguments.push_back(inputPath_);
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    int pipeEnds[2];
    if (pipe2(pipeEnds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe";
      return std::string();
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeEnds[1]);
    std::string output;
    if (spawned == 0) {
      char buffer[65536];
      for (ssize_t got; (got = read(pipeEnds[0], buffer, sizeof(buffer))) != 0;) {
        if (got < 0) {
          if (errno == EINTR) continue;
          break;
        }
        output.append(buffer, static_cast<size_t>(got));
      }
    }
    close(pipeEnds[0]);
    int status = 0;
    if (spawned != 0 || waitpid(child, &status, 0) != child || !WIFEXITED(status) ||
        WEXITSTATUS(status) != 0) {
      ADD_FAILURE() << arguments[0] << " did not run cleanly";
    }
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

  std::filesystem::path folder_;
  std::string inputPath_;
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
