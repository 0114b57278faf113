#include "support/OpenSslServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "support/RunTool.h"
#include "support/TempFolder.h"
#include "support/WaitFor.h"

OpenSslServer::OpenSslServer(const std::string& folder, const std::string& name,
                             const std::vector<std::string>& arguments,
                             const std::string& accept)
    : outputPath_(folder + "/" + name + ".out") {
  // A port of its own is not repeated on s_server's ACCEPT line.
  const int given = atoi(accept.c_str() + accept.rfind(':') + 1);
  const std::string inputPath = folder + "/" + name + ".in";
  // Opened for reading and writing, the FIFO opens without waiting for the
  // server, and the server's read end never sees its end while we hold it.
  if (mkfifo(inputPath.c_str(), 0600) != 0 ||
      (input_ = open(inputPath.c_str(), O_RDWR | O_CLOEXEC)) < 0) {
    ADD_FAILURE() << "no FIFO " << inputPath;
    return;
  }
  std::string command = "exec stdbuf -oL openssl s_server -accept " + ShellQuoted(accept);
  for (const std::string& argument : arguments) command += " " + ShellQuoted(argument);
  command += " < " + ShellQuoted(inputPath);
  program_ = std::make_unique<RunningProgram>(std::vector<std::string>{"sh", "-c", command}, folder,
                                              outputPath_);
  if (given > 0) {
    if (WaitFor([&] {
          return Output().find("ACCEPT\n") != std::string::npos || !program_->IsRunning();
        }) &&
        program_->IsRunning()) {
      port_ = given;
    }
  }
}

OpenSslServer::~OpenSslServer() {
  if (input_ >= 0) close(input_);
  program_.reset();
}

int OpenSslServer::Port() {
  if (port_ > 0 || !program_) return port_;
  const std::string marker = "ACCEPT 127.0.0.1:";
  std::string output;
  WaitFor([&] {
    output = Output();
    return output.find('\n', output.find(marker)) != std::string::npos || !program_->IsRunning();
  });
  const size_t at = output.find(marker);
  if (at != std::string::npos) port_ = atoi(output.c_str() + at + marker.size());
  return port_;
}

int OpenSslServer::Connect() {
  const int port = Port();
  const int connection = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<uint16_t>(port));
  if (port <= 0 || connection < 0 ||
      connect(connection, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    ADD_FAILURE() << "cannot connect to s_server on port " << port << ": " << Output();
    if (connection >= 0) close(connection);
    return -1;
  }
  return connection;
}

std::string OpenSslServer::Output() const {
  return ReadFileText(outputPath_);
}

bool OpenSslServer::Type(const std::string& text) {
  return input_ >= 0 && write(input_, text.data(), text.size()) == ssize_t(text.size());
}
