#pragma once

// Shared by the benchmarks that compare the agent with a program reading the
// same bytes from a file: reproducible bench data, the data written to a
// temporary file, and the CPU time of a program run over it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace BenchFile {

// size bytes (a multiple of 8) of xorshift output, the same on every run.
inline std::vector<unsigned char> MakeData(size_t size) {
  std::vector<unsigned char> bytes(size);
  uint64_t state = 0x9E3779B97F4A7C15u;
  for (size_t i = 0; i < bytes.size(); i += 8) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    for (size_t j = 0; j < 8; ++j) bytes[i + j] = static_cast<unsigned char>(state >> (8 * j));
  }
  return bytes;
}

// The bytes written to a temporary file under TMPDIR (else /tmp), removed
// when the object goes; Path() is empty when the file could not be written.
class TempFile {
 public:
  TempFile(const std::vector<unsigned char>& data, const char* name) {
    const char* folder = getenv("TMPDIR");
    path_ = std::string(folder != nullptr ? folder : "/tmp") + "/" + name + "-XXXXXX";
    const int descriptor = mkstemp(path_.data());
    if (descriptor < 0) {
      path_.clear();
      return;
    }
    size_t written = 0;
    while (written < data.size()) {
      const ssize_t result = write(descriptor, data.data() + written, data.size() - written);
      if (result <= 0) break;
      written += static_cast<size_t>(result);
    }
    close(descriptor);
    if (written != data.size()) {
      unlink(path_.c_str());
      path_.clear();
    }
  }
  ~TempFile() {
    if (!path_.empty()) unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// Runs the program (arguments[0], looked up in PATH) with its standard
// output sent to /dev/null; its CPU time (user and system, from wait4) in
// seconds, or -1 when it could not run or failed.
inline double ProgramCpuSeconds(std::vector<std::string> arguments) {
  std::vector<char*> argv;
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t child = 0;
  int status = 0;
  rusage usage{};
  const bool ran = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ) == 0 &&
                   wait4(child, &status, 0, &usage) == child && WIFEXITED(status) &&
                   WEXITSTATUS(status) == 0;
  posix_spawn_file_actions_destroy(&actions);
  if (!ran) return -1;
  const auto seconds = [](const timeval& time) {
    return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) * 1e-6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace BenchFile
