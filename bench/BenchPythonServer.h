#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

extern char** environ;

// A python3 server of the tests' tools, started with its arguments, which
// writes the port it listens on to portFile once it is ready; stopped by its
// process id. Port() is 0 when it did not start within 30 s.
class BenchPythonServer {
 public:
  BenchPythonServer(std::vector<std::string> arguments, std::string portFile)
      : portFile_(std::move(portFile)) {
    arguments.insert(arguments.begin(), "python3");
    std::vector<char*> argv;
    for (std::string& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0) pid_ = 0;
    for (int i = 0; i < 3000 && pid_ > 0 && Port() == 0; ++i) usleep(10000);
  }
  ~BenchPythonServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  BenchPythonServer(const BenchPythonServer&) = delete;
  BenchPythonServer& operator=(const BenchPythonServer&) = delete;

  int Port() const {
    std::ifstream file(portFile_);
    int port = 0;
    file >> port;
    return port;
  }

 private:
  std::string portFile_;
  pid_t pid_ = 0;
};
