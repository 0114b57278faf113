#pragma once

#include <memory>
#include <string>

#include "support/RunningProgram.h"
#include "support/TempFolder.h"

// Debian's nginx on 127.0.0.1 with a configuration and a port of its own
// (never the packaged service's), serving files the test writes into its
// document folder: keep-alive, gzip for text bodies, HEAD, ranges and
// conditional requests as nginx itself answers them. "/empty" answers 204.
// Stopped when the object goes.
class NginxServer {
 public:
  NginxServer();
  ~NginxServer();

  // Writes a file of the document folder.
  void Put(const std::string& name, const std::string& bytes);
  // The port once nginx listens; 0, failing the test, when it does not.
  int Port();
  std::string Url(const std::string& path);
  // The lines of nginx's access log so far: connection number, request
  // line, status.
  std::string AccessLog() const;

 private:
  TempFolder folder_;
  std::unique_ptr<RunningProgram> program_;
  int port_ = 0;
};
