#pragma once

#include <memory>
#include <string>
#include <vector>

#include "support/RunningProgram.h"

// `openssl s_server` on a free loopback port (or the accept address given),
// started in folder with arguments after its "-accept", line-buffered, its
// output in folder/name.out.
// Its standard input is a FIFO (folder/name.in) that the object holds open,
// since s_server ends with its input. Stopped when the object goes.
class OpenSslServer {
 public:
  OpenSslServer(const std::string& folder, const std::string& name,
                const std::vector<std::string>& arguments,
                const std::string& accept = "127.0.0.1:0");
  ~OpenSslServer();
  OpenSslServer(const OpenSslServer&) = delete;
  OpenSslServer& operator=(const OpenSslServer&) = delete;

  // The port once the server says it listens; 0 when it ended first or did
  // not say so within the deadline.
  int Port();
  // A new blocking TCP connection to it; -1, failing the test, when none.
  int Connect();
  // Its output so far.
  std::string Output() const;
  // Text on its standard input: s_server sends a line to its peer, and a
  // line of "r" alone asks for a renegotiation. False when it cannot be
  // written.
  bool Type(const std::string& text);

 private:
  std::string outputPath_;
  int input_ = -1;
  std::unique_ptr<RunningProgram> program_;
  int port_ = 0;
};
